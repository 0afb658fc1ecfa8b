// The own agent browser's DevTools, reachable only through this program. The browser is started
// with its DevTools on a pipe (it reads commands on its descriptor 3 and writes answers and
// events on its descriptor 4, each message a JSON text ending in a NUL byte), so it listens on no
// port. The application holds that pipe and relays it on a Unix socket inside the browser's 0700
// profile folder, to peers that pass the door's check (this program, our user): each connection
// attaches to tabs as sessions of its own, may ask in them only what the page driver asks, has its
// command ids mapped to the pipe's, and sees only its own sessions' answers and events. The bridges
// drive the tab through that socket, and check in turn that this program serves it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "browser/cdp.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"
#include "credentials/client_hooks.hpp"
#include "platform/peer_check.hpp"

namespace tavlin::browser {

// The own agent browser's address: it names the application rather than a port.
inline constexpr std::string_view own_devtools_address = "tavlin-vault://agent-browser";
inline constexpr std::string_view own_devtools_socket_name = "tavlin-devtools.sock";

namespace pipe_texts {
inline constexpr std::string_view code_not_ours = "agent_browser_not_ours";
inline constexpr std::string_view not_ours =
    "the agent browser's socket is not served by Tavlin Zuzid, so nothing was sent to it (another program "
    "may have put a socket of its own in its place). Ask the person to press Stop, then Start in Tavlin "
    "Zuzid: Settings \u2192 Security \u2192 Agent tools \u2192 Agent browser, then call again.";
// {} are the socket's path and the serving process ("process 123", or "an unknown process").
inline constexpr std::string_view not_ours_line =
    "tavlin: agent browser: {} is served by {}, not by Tavlin Zuzid; nothing was sent to it\n";
// The relay's answer to a command that is not for the connection that sent it.
inline constexpr std::string_view refused = "not for this connection";
}  // namespace pipe_texts

// What a connection may ask in the session of a tab it attached: the page driver's commands,
// nothing more. Anything else is answered with an error under the command's id.
std::span<const std::string_view> relay_tab_methods();

bool is_own_devtools_address(std::string_view address);
// The relay's socket for the data directory: <data>/agent-browser/profile/tavlin-devtools.sock.
std::filesystem::path own_devtools_socket(const std::filesystem::path& data_dir);

// ---- the application's side ----------------------------------------------------------------

// One browser's pipe and the relay in front of it. Dropping it stops the relay, closes every
// connection and the pipe, and removes the socket file.
class DevToolsPipe {
public:
    // `to_browser` is the write end the browser reads as its descriptor 3; `from_browser` the read
    // end of its descriptor 4.
    static Result<std::unique_ptr<DevToolsPipe>> open(sys::Fd to_browser, sys::Fd from_browser);
    ~DevToolsPipe();
    DevToolsPipe(const DevToolsPipe&) = delete;
    DevToolsPipe& operator=(const DevToolsPipe&) = delete;

    // Whether the browser has answered a command of ours: the first call sends one, and every
    // call waits at most `wait` for its answer.
    bool answered(std::chrono::milliseconds wait);

    // Listens on `socket_path` (a stale socket there is replaced) for peers that pass `check`.
    Result<void> serve(const std::filesystem::path& socket_path, const platform::PeerCheck& check);

private:
    struct Connection;
    DevToolsPipe() = default;
    void read_browser();
    void accept_peers();
    void serve_peer(std::shared_ptr<Connection> peer);
    void from_browser(Json message);
    bool to_browser(const Json& message);
    void drop_peer(const std::shared_ptr<Connection>& peer);

    sys::Fd to_browser_;
    sys::Fd from_browser_;
    std::mutex write_mutex_;  // one message at a time on the pipe

    std::mutex mutex_;
    std::condition_variable answered_cv_;
    std::uint64_t next_id_ = 0;
    std::optional<std::uint64_t> probe_id_;
    bool probe_answered_ = false;
    // Pipe id → (peer, its own id, whether the command attaches); a peer of null is ours.
    struct Pending {
        std::shared_ptr<Connection> peer;
        Json peer_id;
        bool attach = false;
    };
    std::map<std::uint64_t, Pending> pending_;
    std::map<std::string, std::weak_ptr<Connection>> sessions_;
    std::vector<std::shared_ptr<Connection>> peers_;

    const platform::PeerCheck* check_ = nullptr;
    sys::Fd listener_;
    std::filesystem::path socket_path_;
    std::atomic<bool> stopping_{false};
    NativeThread reader_;
    NativeThread acceptor_;
    std::vector<NativeThread> peer_threads_;
};

// ---- the bridge's side ---------------------------------------------------------------------

// A connection to the relay and the tab session it attached, used by one thread at a time.
struct PipeSession {
    sys::Fd socket;
    std::string read_buffer;
    bool broken = false;
    credentials::ClientHooks call;  // of it only the call's CallControl is read
    std::chrono::milliseconds command_limit{10'000};
    std::uint64_t last_id = 0;
    std::optional<std::string> session_id;  // the tab's, once attached
};

// The answer's "result" of one command, within the same limits as a WebSocket tab's commands.
// Commands go to the attached tab; before the attach, to the browser.
Result<Json> pipe_call(PipeSession& session, std::string_view method, Json params);
// Shuts the connection down both ways; the relay detaches the tab.
void close_pipe_session(PipeSession& session);

// The relay's connections below check first that this program serves the socket (as the relay
// checks them): another program of our user could have put a socket of its own at the path. One
// that is not ours is refused, agent_browser_not_ours with a line on standard error, before
// anything is sent to it.

// The own browser's targets in the form of a DevTools target list ({"id", "type", "url"}).
Result<std::vector<Json>> list_own_targets(const std::filesystem::path& socket_path,
                                           std::chrono::milliseconds budget);

struct OpenedPipeTab {
    PipeSession session;
    TabLock lock;
};
// Chooses the tab as a WebSocket open does, takes its lock and attaches to it.
Result<OpenedPipeTab> open_pipe_tab(const std::filesystem::path& socket_path, std::string_view sign_in_url,
                                    const std::optional<std::string>& approval_page,
                                    credentials::ClientHooks call,
                                    const std::optional<std::filesystem::path>& data_dir);

}  // namespace tavlin::browser
