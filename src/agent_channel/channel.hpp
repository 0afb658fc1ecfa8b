// The agent channel: a loopback HTTP listener on which paired credential bridges ask for this
// computer's own items and this program's bridge hands agents' connects to the window. This
// module holds the channel's managed state, the listener and its address file, the reading of
// one request per connection, the router with its two small signed routes, and the page commands
// that open the unlock window and answer what waits for the person.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent_channel/auth.hpp"
#include "agent_channel/judge.hpp"
#include "app_base/agent_tools.hpp"
#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"
#include "platform/shell.hpp"

namespace tavlin::agent_channel {

// The unlock window: the Unix time until which the channel may release, or none while locked.
// Every send wakes the subscribers; the lock watches act when the value is none.
using UnlockWatch = Watch<std::optional<std::uint64_t>>;
using UnlockReceiver = UnlockWatch::Receiver;

// The longest unlock window the page may open at once.
inline constexpr std::uint64_t max_unlock_seconds = 3600;

// The person's answer to a pairing request.
enum class PairDecision { Unanswered, Allowed, Declined };

// The one pairing request that waits for the person; it lives 300 seconds from its start, or
// until the next start of any bridge replaces it.
struct PendingPairing {
    std::string id;  // "pq-" and 32 lowercase hex digits
    std::string client_id;
    std::string name;  // cleaned; may be empty
    std::string code;
    std::shared_ptr<Watch<PairDecision>> decision;
    std::uint64_t started = 0;
};

// The sending half of a use prompt's answer: one send, then it is dropped. Dropping it without a
// send ends the release's wait as unanswered; a send after the release stopped waiting does nothing.
using UseAnswerSender = std::unique_ptr<Watch<std::optional<bool>>>;

// A connect handed or being handed to the window, until its sign-in is delivered.
struct ConnectEntry {
    UseAnswerSender answer;  // none once taken
    std::string client_name;
    app_base::AgentToolsMark agent_tools_mark;
    std::uint64_t created_at = 0;
    std::uint16_t redirect_port = 0;
    bool turn_on_agent_tools = false;
};

inline constexpr std::chrono::seconds kConnectWait{20};
inline constexpr std::uint64_t kPairingLifetimeSeconds = 300;
inline constexpr std::chrono::seconds kUnlockWait{60};
inline constexpr std::chrono::seconds kUsePromptWait{120};
inline constexpr std::chrono::seconds kPairingWait{60};

// Managed state of the agent channel. It starts locked, with each start of the application.
// No two of its mutexes are ever held together, and none while waiting for the person.
struct Channel {
    UnlockWatch unlocked_until{std::nullopt};

    std::mutex seen_nonces_mutex;
    ReplayCache seen_nonces;

    std::mutex use_prompts_mutex;
    std::map<std::string, UseAnswerSender> use_prompts;

    std::mutex pending_pairing_mutex;
    std::optional<PendingPairing> pending_pairing;

    std::mutex pending_connects_mutex;
    std::map<std::string, ConnectEntry> pending_connects;

    // Starts the application's own agent browser for an agent's sign-in with the release
    // evidence ("/v1/agent-browser/start"); set at set-up, none refuses the route.
    std::function<Result<std::string>(platform::App&, std::string_view host,
                                      const std::optional<Json>& evidence)>
        start_agent_browser;

    // Every wait for the person goes through this clock, and every time of a record through
    // unix_time; tests put fakes here.
    Clock* clock = &SteadyClock::shared();
    std::function<std::uint64_t()> unix_time = [] { return unix_now(); };
};

// A site's host as an agent browser start names it: 1 to 253 ASCII letters, digits, '-', '.',
// ':', '[' and ']'.
bool is_agent_browser_host(std::string_view host);

// True while the current Unix time is strictly earlier than the unlock deadline the page last
// set; false when locked or when the channel is not managed.
bool vault_unlocked(const platform::App& app);
bool unlocked_at(const Channel& channel, std::uint64_t unix_time);

// "vault-lock" listener: whatever the reason, closes the unlock window, waking every watch.
void clear_channel_unlock(platform::App& app, const std::string& payload_json);

// Page command: opens the window for `seconds` (at most max_unlock_seconds) from now, or closes
// it when `unlocked` is false. The page does not read the answer.
CommandResult<void> agent_channel_lock_state(bool unlocked, std::uint64_t seconds, Channel& channel);

// Page commands answering a pending prompt (`allow`) or a pending agent connect (`handed`).
CommandResult<void> agent_channel_answer(std::string id, bool allow, Channel& channel);
CommandResult<void> agent_connect_answer(std::string id, bool handed, Channel& channel);

// Ends every pending connect whose agent-tools sign-in is gone and tells the page which.
void emit_agent_connects_ended(platform::App& app);
// Whether a connect made under `pinned` has ended now that the mark is `current`.
bool connect_ended(const app_base::AgentToolsMark& pinned, const app_base::AgentToolsMark& current);

// ---- answers -----------------------------------------------------------------------------------

namespace channel_texts {
inline constexpr std::string_view address_file = "agent-channel.json";
inline constexpr std::string_view did_not_start = "tavlin: the agent channel did not start ({})";
inline constexpr std::string_view no_address = "could not resolve to any address";
inline constexpr std::string_view ending = "the application is ending";
inline constexpr std::string_view bridge_only = "This channel answers Tavlin's credential bridge only.";
inline constexpr std::string_view code_timeout = "timeout";
inline constexpr std::string_view timeout = "The request did not arrive in time.";
inline constexpr std::string_view code_bad_request = "bad_request";
inline constexpr std::string_view code_too_large = "too_large";
inline constexpr std::string_view code_host_refused = "host_refused";
inline constexpr std::string_view code_browser_refused = "browser_refused";
inline constexpr std::string_view code_method_not_allowed = "method_not_allowed";
inline constexpr std::string_view code_not_found = "not_found";
inline constexpr std::string_view not_found = "No such door.";
inline constexpr std::string_view code_unavailable = "unavailable";
inline constexpr std::string_view unavailable = "Tavlin Zuzid could not read its agent access.";
}  // namespace channel_texts

// The reason text of a status ("OK", "Not Found", ...; "Error" for one not in the table).
std::string_view channel_reason(std::uint16_t status);

// The whole answer: status line, the fixed headers, the extra header when given, the body.
std::string channel_answer(std::uint16_t status, std::string_view body,
                           std::optional<std::pair<std::string_view, std::string_view>> extra = std::nullopt);

// ---- one connection ----------------------------------------------------------------------------

inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kMaxHead = 16384;
inline constexpr std::uint64_t kMaxBody = 65536;
inline constexpr std::chrono::seconds kRequestTime{10};

// Reads one request from `fd` within `limit` of the clock's now and checks it against the
// listener's `port`. A refusal comes as the complete answer bytes to send.
std::expected<ChannelRequest, std::string> read_channel_request(int fd, std::uint16_t port, Clock& clock,
                                                                Clock::duration limit = kRequestTime);

// Writes every byte (again after an interruption); then shuts the sending side down and closes.
// A failed write, or one that takes nothing, closes at once. Nothing is reported.
void send_channel_answer(sys::Fd connection, std::string_view answer);

// Whether the kernel says the socket at the other end of `connection` is one this user made.
bool from_this_user(int connection);

// The task of one accepted connection: the peer's owner, then read, route, answer, close.
void handle_channel_connection(platform::App app, sys::Fd connection, std::uint16_t port);

// The answer to one complete request. May wait for the person before answering.
std::string route_channel_request(platform::App& app, const ChannelRequest& request);

// ---- pairing -----------------------------------------------------------------------------------

namespace pairing_texts {
inline constexpr std::string_view prompt_event = "agent-channel-prompt";
inline constexpr std::string_view changed_event = "agent-channel-changed";
inline constexpr std::string_view unnamed = "A credential bridge";
inline constexpr std::string_view code_invalid_arguments = "invalid_arguments";
inline constexpr std::string_view start_shape = "A pairing names its client, its name and a code.";
inline constexpr std::string_view client_id_invalid = "The client id is not one.";
inline constexpr std::string_view code_not_six_digits = "The pairing code is six digits.";
inline constexpr std::string_view finish_shape = "A pairing's finish names its request and code.";
inline constexpr std::string_view code_expired = "pairing_expired";
inline constexpr std::string_view expired = "That pairing request is not waiting any more. Start again.";
inline constexpr std::string_view code_declined = "pairing_declined";
inline constexpr std::string_view declined = "The person did not allow this bridge on this computer.";
inline constexpr std::string_view code_not_kept = "pairing_not_kept";
inline constexpr std::string_view not_kept = "Tavlin Zuzid could not keep this pairing.";
inline constexpr std::string_view too_many =
    "This computer has as many paired bridges as it can. Remove one first.";
inline constexpr std::string_view not_waiting = "That request is not waiting any more.";
}  // namespace pairing_texts

// Control characters dropped, the first 80 characters kept, then trimmed.
std::string clean_bridge_name(std::string_view name);

// Replaces any pairing of the same client id and name and puts `pairing` first; refuses, changing
// nothing, while 20 others are kept.
Result<void> put_pairing_first(AgentStore& store, Pairing pairing);

// "/v1/pair/start" and "/v1/pair/finish"; the finish waits up to 60 s for the person. A start
// replaces whatever request waits, of this bridge or of another: a start that nobody finishes, or
// one a stray process made under any name, must not keep the person's next pairing out for the
// five minutes a request lives. The replaced request's prompt can no longer be answered, and its
// finish ends as one that was never answered.
StatusBody start_pairing(platform::App& app, Channel& channel, std::string_view body);
StatusBody finish_pairing(platform::App& app, Channel& channel, std::string_view body);

// ---- release -----------------------------------------------------------------------------------

namespace release_texts {
inline constexpr std::string_view locked_event = "agent-channel-locked";
inline constexpr std::string_view code_invalid_arguments = "invalid_arguments";
inline constexpr std::string_view invalid_arguments = "A release names an item and an operation.";
inline constexpr std::string_view code_locked = "locked";
inline constexpr std::string_view locked = "Unlock Tavlin Zuzid on this computer, then ask again.";
inline constexpr std::string_view code_unavailable = "unavailable";
inline constexpr std::string_view unavailable = "Tavlin Zuzid could not read this computer's own items.";
inline constexpr std::string_view code_declined = "approval_declined";
inline constexpr std::string_view declined = "The person declined this use.";
inline constexpr std::string_view code_timed_out = "approval_timed_out";
inline constexpr std::string_view timed_out = "The person did not approve this use in time.";
inline constexpr std::string_view code_no_grant = "no_grant";
inline constexpr std::string_view grant_changed = "The grant changed while the person was asked. Ask again.";
inline constexpr std::string_view code_record_failed = "record_failed";
inline constexpr std::string_view record_failed =
    "Tavlin Zuzid could not record this use, so nothing was released.";
inline constexpr std::string_view outcome_released = "released";
}  // namespace release_texts

// Reads a release's body strictly; none when it is not an Ask.
std::optional<Ask> read_ask(std::string_view body);

// "/v1/release" for the verified pairing: waits for an unlocked vault (60 s) and for the person
// (120 s) when the grant asks; the body of a 200 holds the released values.
StatusBody release_route(platform::App& app, Channel& channel, const Pairing& pairing, std::string_view body);

// ---- the listener ------------------------------------------------------------------------------

struct ChannelListener {
    sys::Fd socket;
    std::uint16_t port = 0;
};

// Binds 127.0.0.1 on a port the system chooses, SO_REUSEADDR, backlog 128. The failure's text
// is what the "did not start" line shows.
std::expected<ChannelListener, std::string> bind_agent_channel();

// {"pid":<pid>,"port":<port>,"v":1}, replacing "agent-channel.json" in `dir` atomically.
CommandResult<void> publish_agent_channel(const std::filesystem::path& dir, pid_t pid, std::uint16_t port);

// The exit's side of the address file: from now on nothing publishes it, and `forget` (which
// removes the file) runs while no publish is under way. A listener that starts late, after the
// exit has begun, would otherwise leave a file naming a port nobody serves.
void stop_publishing_agent_channel(const std::function<void()>& forget);

// What the accept loop does after accept(2) failed with `error`.
enum class AcceptStep { Retry, Pause, End };
AcceptStep after_accept_error(int error);

// Binds the channel's loopback listener, writes "agent-channel.json" and serves requests for the
// life of the process; a failure writes the "did not start" line to standard error and ends it.
void serve_agent_channel(platform::App app);

}  // namespace tavlin::agent_channel
