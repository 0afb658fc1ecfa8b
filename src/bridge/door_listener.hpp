// The door socket (bridge/borrow.hpp names its path) as the application serves it: the
// listener, the check that a peer is this program, and the exchange on one connection. A connection carries
// one ask (one JSON line of at most 256 KiB, read within 10 seconds of the check) and one answer (one compact
// JSON object and a line feed); then the application shuts its side down.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app_base/diag.hpp"
#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"
#include "platform/peer_check.hpp"

namespace tavlin::bridge {

namespace texts {
inline constexpr std::string_view door_did_not_start = "tavlin: the agent bridge door did not start ({})";
inline constexpr std::string_view not_this_app = "not_this_app";
inline constexpr std::string_view own_bridge_only = "This door answers Tavlin Zuzid's own bridge only.";
inline constexpr std::string_view bad_request = "bad_request";
inline constexpr std::string_view not_in_time = "The ask did not arrive in time.";
inline constexpr std::string_view one_json_line = "One JSON line, please.";
inline constexpr std::string_view unavailable = "unavailable";
inline constexpr std::string_view could_not_answer = "Tavlin Zuzid could not answer.";
inline constexpr std::string_view refused_line = "agent bridge door: refused process {}: {}";
}  // namespace texts

// The most an ask may hold, line feed included, and the read buffer.
inline constexpr std::size_t door_ask_limit = 262'144;
inline constexpr std::size_t door_read_buffer = 8'192;
// How long a peer that passed the check has to send its whole ask.
inline constexpr std::chrono::seconds door_read_limit{10};

// {"code", "message", "ok": false}.
Json answer_refused(std::string_view code, std::string_view message);

// Answers one ask; runs on a pool thread and may block as long as it needs.
using DoorHandler = std::function<Json(Json ask)>;

// Starts a handler's work on a thread of its own (or a pool's); false when none could start.
// Work dropped without being run counts the same.
using HandlerStarter = std::function<bool(std::move_only_function<void()> work)>;

// The real starter: a growing pool of blocking threads.
HandlerStarter blocking_pool_starter();

// What connections share: the clock of the read limit, the peer check and the starter of the
// handler's work. Shared, because a connection may outlive whoever started the door.
struct DoorSettings {
    std::shared_ptr<Clock> clock = std::shared_ptr<Clock>(&SteadyClock::shared(), [](Clock*) {});
    std::shared_ptr<const platform::PeerCheck> peers = std::shared_ptr<const platform::PeerCheck>(
        &platform::PeerCheck::this_program(), [](const platform::PeerCheck*) {});
    HandlerStarter start_handler = blocking_pool_starter();
    // Told one line when a process of this program is refused (the diagnostic log).
    std::function<void(std::string_view line)> note = [](std::string_view line) {
        app_base::write_diag_line(line);
    };
};

// Makes the parent directories, removes whatever is at the path, binds and listens there and
// makes the socket file 0600. A path too long for a Unix socket address fails. The listener
// blocks in accept.
sys::IoResult<sys::Fd> open_door(const std::filesystem::path& path);

// Accepts until accept fails (shutting the listener down ends it so). For each connection: the
// peer check (a stranger is answered "not_this_app" and nothing is read), the read of one line
// (on a thread of the connection's own unless it has already arrived whole), the handler on a
// thread of its own with "peer_pid" set from the socket ("unavailable" when that thread cannot
// start or drops the work), the answer, and the close. A connection whose
// reading thread cannot start is closed unanswered. Passing conditions (a signal, an aborted
// connection, a shortage of descriptors or memory) do not end it.
IoError serve_door_on(int listener, DoorHandler handler, DoorSettings settings);

}  // namespace tavlin::bridge
