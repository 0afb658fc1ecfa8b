// The application's side of the door socket "agent-bridge.sock", through which bridge processes
// ask the running application: announce themselves, borrow its agent-tools access token, have
// requests signed with the device key, learn and confirm its agent sign-in, have it sign the
// agent tools in or out, and show a note to the person.
//
// `Lent` is what the application lends out, in four parts, each behind a mutex of its own: the
// sign-ins bridges run through the application, the table of announced bridges, the agent
// session of the saved server origin, and the generation of the "agent-tap" note. No ask holds
// two of them at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_channel/judge.hpp"
#include "bridge/modes.hpp"
#include "bridge/saved_origin.hpp"
#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/desktop_client.hpp"
#include "credentials/session.hpp"
#include "credentials/sign_in.hpp"
#include "credentials/sources.hpp"
#include "platform/shell.hpp"

namespace tavlin::bridge {

namespace texts {
inline constexpr std::string_view other_tier = "Tavlin Zuzid here is connected to another tier.";
// The messages of these two are the command modes' own (bridge/modes.hpp).
inline constexpr std::string_view not_connected_code = "not_connected";
inline constexpr std::string_view agent_tools_off_code = "agent_tools_off";
inline constexpr std::string_view which_process = "Tavlin Zuzid could not tell which process asked.";
inline constexpr std::string_view check_names_sign_in = "A check names its sign-in.";
inline constexpr std::string_view needs_site_host =
    "Tavlin Zuzid needs the site's host to start its agent browser.";
inline constexpr std::string_view not_signed_here = "not_signed_here";
inline constexpr std::string_view signs_only_own =
    "Tavlin Zuzid signs only this computer's own SSH describe and release.";
inline constexpr std::string_view invalid_arguments = "invalid_arguments";
inline constexpr std::string_view names_exact_body = "A signature names the exact body.";
inline constexpr std::string_view unknown_ask = "unknown_ask";
inline constexpr std::string_view does_not_answer = "Tavlin Zuzid does not answer that.";
inline constexpr std::string_view tap_reason = "tap:";

inline constexpr std::string_view sign_in_expired = "sign_in_expired";
inline constexpr std::string_view sign_in_expired_message =
    "That sign-in is not waiting any more. Ask again.";
inline constexpr std::string_view sign_in_timed_out = "sign_in_timed_out";
inline constexpr std::string_view sign_in_timed_out_message = "the sign-in was not finished in time";
inline constexpr std::string_view sign_in_busy = "sign_in_busy";
inline constexpr std::string_view sign_in_busy_message =
    "Other sign-ins are waiting on this computer. Finish or close them, then ask again.";
}  // namespace texts

// The paths of the server origin whose requests the application signs for a bridge. "execute"
// is signed only with an empty body: the bridge's client learns the device's id that way.
inline constexpr std::string_view signed_paths[] = {
    "/mcp/credentials", "/mcp/credentials/release", "/mcp/credentials/secret-to-server",
    "/mcp/credentials/sign-in-refused", "/mcp/credentials/execute"};
inline constexpr std::string_view execute_path = "/mcp/credentials/execute";

// How long "tell"'s note stays, and the longest text it shows.
inline constexpr std::chrono::seconds tap_note_life{600};
inline constexpr std::size_t tap_note_chars = 240;

// Sign-ins through the application: swept this long after they were made; a later completer
// waits at most as long; a sweep waits this long for a running completer; a new one begins only
// while at most this many are left after the sweep.
inline constexpr std::uint64_t app_sign_in_life = 690;
inline constexpr std::chrono::seconds app_sign_in_wait{690};
inline constexpr std::chrono::seconds app_sign_in_sweep_wait{1};
inline constexpr std::size_t app_sign_ins_kept = 3;

// The bridge table holds at most this many entries.
inline constexpr std::size_t bridge_table_size = 256;

// One announced bridge process.
struct BridgeEntry {
    std::string version;               // at most 32 characters, may be empty
    std::optional<std::string> agent;  // at most 80 characters
    std::int32_t pid = 0;
    bool stale = false;
    std::uint64_t seq = 0;

    friend bool operator==(const BridgeEntry&, const BridgeEntry&) = default;
};

// A sign-in a bridge began through the application, shared by the table and every ask that
// completes it. Its begun sign-in is taken out by exactly one completer (or by a sweep); its
// result is written once and wakes every waiter.
struct AppPendingSignIn {
    std::string url;
    credentials::MarkRead pinned_mark;
    std::uint64_t created = 0;  // Unix seconds

    std::mutex state_mutex;
    std::optional<credentials::BegunSignIn> begun;  // none once taken
    // Set by the completer that took the begun sign-in: its bridge had handed the address to this
    // application's window (else it opened the person's browser).
    bool in_window = false;

    std::mutex result_mutex;
    std::condition_variable wake;
    std::optional<Result<void>> result;
};

// Writes the outcome unless one is written already, and wakes every waiter.
void settle_pending_sign_in(AppPendingSignIn& entry, const Result<void>& outcome);

// What the asks do with the application's agent session and the device key. The members default
// to the real operations; tests put in their own.
struct LendEnv {
    std::function<BridgeState()> bridge_state = read_bridge_state;
    std::function<bool()> agent_tools_on = bridge::agent_tools_on;
    SavedOriginCache::Maker make_session = credentials::new_agent_session;
    // The device's request signer from state.json; none without a paired device.
    std::function<std::shared_ptr<const credentials::RequestSigner>()> request_signer;

    std::function<Result<credentials::SignedToken>(credentials::AgentSession&)> access_token;
    std::function<bool(credentials::AgentSession&)> is_signed_in;
    std::function<credentials::PeekedSignIn(credentials::AgentSession&)> peek_sign_in;
    std::function<credentials::Standing(credentials::AgentSession&, std::string_view)> agent_standing;
    std::function<void(credentials::AgentSession&)> refresh_sign_in;
    // newer_kept, or the failure.
    std::function<Result<bool>(credentials::AgentSession&)> sign_out;
    std::function<Result<credentials::BegunSignIn>(credentials::AgentSession&)> begin_sign_in;
    std::function<Result<void>(credentials::AgentSession&, credentials::BegunSignIn)> finish_sign_in;

    // The application's agent browser: which one agents drive ("agent_browser"), and its own one
    // started for an agent's sign-in with the release evidence ("agent_browser_start").
    std::function<Result<Json>(platform::App&)> agent_browser;
    std::function<Result<std::string>(platform::App&, std::string_view host,
                                      const std::optional<Json>& evidence)>
        start_agent_browser;

    // Shows the window for a reason (it decides whether now).
    std::function<void(const platform::App&, std::string_view reason)> show_window;

    // The monotonic clock of the sign-in waits and of the note's life, and Unix seconds.
    std::shared_ptr<Clock> clock;
    std::function<std::uint64_t()> unix_now;

    // The real operations, this computer's files and the real clocks.
    static LendEnv real();
};

class Lent {
public:
    Lent() : Lent(LendEnv::real()) {}
    explicit Lent(LendEnv env) : env(std::move(env)) {}
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;

    const LendEnv env;

    // Sign-ins begun through the application, by id
    std::mutex sign_ins_mutex;
    std::map<std::string, std::shared_ptr<AppPendingSignIn>, std::less<>> sign_ins;

    // Announced bridges, by process id
    std::mutex bridges_mutex;
    std::map<std::int32_t, BridgeEntry> bridges;

    // The agent session of the saved server origin
    SavedOriginCache saved_origin;

    // The generation of the "agent-tap" note; shared with the threads that end a note
    std::shared_ptr<agent_channel::AgentTapNotices> taps = std::make_shared<agent_channel::AgentTapNotices>();
};

// The application's agent session for the origin saved in state.json; none without one.
std::shared_ptr<credentials::AgentSession> saved_origin_context(Lent& lent);

// The answer to one door ask (the listener has set "peer_pid"). May block: locks, the keyring,
// the server, the sign-in wait.
Json handle_door_ask(const Json& ask, platform::App& app, Lent& lent);

// {"ok": true} and the members; {"code", "message", "ok": false} of a failure.
Json answer_ok(Json members = Json::object());
Json answer_failure(const Failure& failure);

// The sign-ins bridges run through the application. A begin joins only a sign-in that a completer
// waits for, whose address its bridge has shown (in the window or the browser, as `in_window`
// says); one begun and never completed (its bridge gave up before showing it) is not joined: the
// next bridge begins its own, so no bridge points the person at an approval nobody can see.
struct AppSignInStart {
    std::string id;
    std::string url;
    bool joined = false;
    bool in_window = false;  // joined only: where the joined sign-in waits
};
Result<AppSignInStart> begin_app_sign_in(Lent& lent, credentials::AgentSession& session);
// `in_window`: the completing bridge handed the address to the window (the ask's "in_window").
Result<void> complete_app_sign_in(Lent& lent, std::string_view id, credentials::AgentSession& session,
                                  bool in_window = false);

// Page command: one object per running agent bridge process.
CommandResult<OrderedJson> agent_sessions(Lent& lent);

// Serves the door socket for the life of the application; returns when the door fails, after
// one line on standard error.
void serve_door(platform::App app);

}  // namespace tavlin::bridge
