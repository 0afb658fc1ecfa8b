// A bridge process's side of the door: the socket client that asks the running desktop
// application, and everything a bridge borrows from the application while it runs and does itself
// when it does not: the agent-tools sign-in, the session source and the credential client over it,
// the request signer, the sign-out, the agent browser.
//
// An application that is not running is never an error in itself: each operation falls back to
// this process's own session or signer, and says what to do where no fallback exists.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/modes.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"
#include "credentials/sources.hpp"
#include "ssh/signer.hpp"
#include "ssh_run/browser_calls.hpp"

namespace tavlin::bridge {

struct McpServerState;

namespace texts {
inline constexpr std::string_view door_socket_name = "agent-bridge.sock";
inline constexpr std::string_view app_answer_unavailable = "unavailable";
inline constexpr std::string_view app_answer_unexpected = "Tavlin Zuzid did not answer as expected.";
inline constexpr std::string_view sign_in_failed_code = "sign_in_failed";
inline constexpr std::string_view app_did_not_start_sign_in = "Tavlin Zuzid did not start the sign-in.";
inline constexpr std::string_view app_closed_during_sign_in =
    "Tavlin Zuzid closed before the sign-in finished. Open it, then ask again.";
inline constexpr std::string_view sign_in_finished_once = "this sign-in was already waited for";
inline constexpr std::string_view agent_browser_not_started = "agent_browser_not_started";
inline constexpr std::string_view agent_browser_not_started_message =
    "Tavlin's own agent browser isn't running on this computer, so nothing was asked or typed. Ask the "
    "person to "
    "press Start in Tavlin Zuzid: Settings → Security → Agent tools → Agent browser, then call again.";
inline constexpr std::string_view agent_browser_did_not_start = "agent_browser_did_not_start";
inline constexpr std::string_view agent_browser_did_not_start_message =
    "Tavlin Zuzid didn't say where its agent browser is.";
inline constexpr std::string_view guidance_joined =
    "Tavlin Zuzid's approval window is already open for another agent's sign-in — approve it there, then on "
    "your "
    "phone.";
inline constexpr std::string_view guidance_joined_browser =
    "this computer's agent tools are already being signed in to Tavlin in your browser, for another agent "
    "— approve there.";
inline constexpr std::string_view guidance_handed_head = "open Tavlin Zuzid ";
inline constexpr std::string_view guidance_handed_tail =
    ", approve this computer's agent tools there, then on your phone.";
inline constexpr std::string_view guidance_browser =
    "sign this computer's agent tools in to Tavlin — your browser opens; approve there.";
}  // namespace texts

// ---- the door client -------------------------------------------------------------------------

// Door asks and their time limits.
inline constexpr std::chrono::seconds sign_in_begin_limit{40};
inline constexpr std::chrono::seconds sign_in_complete_limit{720};
inline constexpr std::chrono::seconds kept_sign_in_limit{3};
inline constexpr std::chrono::seconds confirm_limit{7};
inline constexpr std::chrono::seconds agent_browser_start_limit{45};
// The bridge commands' "hello", "sign_out" and "signed_in".
inline constexpr std::chrono::seconds mode_ask_limit{40};
// An ask is given at most this long to be written, whatever the caller's limit.
inline constexpr std::chrono::seconds door_send_limit{10};
// The longest answer line read, line feed included.
inline constexpr std::size_t door_answer_limit = 262'144;

// "agent-bridge.sock" in the application data directory, or in the runtime folder when that
// path is too long for a socket (platform::socket_path_for); the application and every bridge
// compute the same. A failure when the data directory is unknown or no place fits.
Result<std::filesystem::path> door_socket_path();

// The door of the application at `path`: one Unix stream connection per ask. The connect is
// bounded by the send limit (a door whose backlog is full counts as nobody there); the answer is
// waited for up to the caller's limit.
class DoorChannel final : public AppChannel {
public:
    explicit DoorChannel(std::filesystem::path path) : path_(std::move(path)) {}

    std::optional<Json> app_channel_ask(const Json& ask, std::chrono::seconds limit) override;
    AppCallResult app_channel_call(const Json& ask, std::chrono::seconds limit) override;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The channel on door_socket_path(); none, with a note on standard error, when it has no path.
std::shared_ptr<AppChannel> make_app_channel();

// {"op", "origin": the context's server origin} with the members of `extra` when it is an object
// (anything else is dropped). Written, as every Json, with its keys in ascending byte order.
Json build_ask(const BridgeContext& context, std::string_view op, Json extra);

// Sends build_ask through the context's channel; none when there is no channel or no answer.
std::optional<Json> ask_app(const BridgeContext& context, std::string_view op, Json extra,
                            std::chrono::seconds limit);

// The answer itself when it is an object whose "ok" is true; otherwise its "code" and "message"
// ("unavailable" / "Tavlin Zuzid did not answer as expected." for what is missing).
Result<Json> check_app_answer(const Json& answer);

// ---- the sign-in through the application -------------------------------------------------------

// A begun agent-tools sign-in: the address the person opens, and a finisher that waits for the
// sign-in to end. The finisher runs once; a second call fails.
class PendingSignIn {
public:
    using Finisher = std::move_only_function<Result<void>()>;
    // `in_window` says whether the application's window holds the approval: for a joined
    // sign-in the application tells; for one begun here the caller notes it once the window took
    // the address, and the finisher of a sign-in through the application then tells the
    // application (sign_in_complete's "in_window"), so that bridges joining it say the same.
    PendingSignIn(std::string address, Finisher finisher,
                  std::shared_ptr<std::atomic<bool>> in_window = nullptr)
        : address_(std::move(address)), finisher_(std::move(finisher)), in_window_(std::move(in_window)) {}
    PendingSignIn(PendingSignIn&&) noexcept = default;
    PendingSignIn& operator=(PendingSignIn&&) noexcept = default;

    const std::string& address() const { return address_; }
    // The application's window took the address (ask_connect answered handed).
    void note_in_window() {
        if (in_window_) in_window_->store(true);
    }
    bool in_window() const { return in_window_ && in_window_->load(); }
    Result<void> finish();

private:
    std::string address_;
    Finisher finisher_;
    std::shared_ptr<std::atomic<bool>> in_window_;
};

// Begins the sign-in in the application ("sign_in_begin", 40 s), or, with no application, in this
// process's own session. Sets the context's `joined` from the application's answer.
Result<PendingSignIn> sign_in_via_app(BridgeContext& context);

// Where the guidance of session_or_sign_in goes, and who takes the address.
struct SignInGuidance {
    // Lines for standard error, each without its "tavlin: " and line feed.
    std::function<void(std::string_view)> note;
    // Hands the address to the application's window through the agent channel.
    std::function<bool(std::string_view address, std::string_view client_name)> hand_to_window;
    std::function<void(std::string_view address)> open_browser;
};
// Standard error, ask_connect and open_in_browser.
SignInGuidance default_guidance();

// Makes sure a bridge command is signed in: an access token (dropped) means yes; a
// "sign_in_required" begins a sign-in, tells the person where to approve it and waits for it.
Result<void> session_or_sign_in(BridgeContext& context, const SignInGuidance& guidance = default_guidance());

// The session-source asks: the kept sign-in ("signed_in" with "which": "kept", 3 s) and the
// standing of a sign-in ("confirm", 7 s); a door nobody serves falls back to the own session.
credentials::PeekedSignIn kept_sign_in_via_app(BridgeContext& context);
credentials::Standing standing_via_app(BridgeContext& context, std::string_view sign_in);

// ---- the bridge's session source ----------------------------------------------------------------

namespace texts {
inline constexpr std::string_view app_gave_no_token =
    "Tavlin Zuzid answered no access token; the sign-in is kept";
}  // namespace texts

// How long the token asks wait for the application.
inline constexpr std::chrono::seconds app_token_limit{40};

Result<credentials::SignedToken> bridge_token_with_details(BridgeContext& context);
Result<std::string> bridge_token_text(BridgeContext& context);
void bridge_refresh(BridgeContext& context);

// The bridge context as a source.
std::shared_ptr<credentials::SessionSource> bridge_session_source(std::shared_ptr<BridgeContext> context);

// ---- the bridge's credential client ------------------------------------------------------------

// The client of a bridge process: the bridge's session source (the running application first, the
// process's own sign-in without one) and a signer that asks the application to sign, else signs
// with this computer's own device key.
std::shared_ptr<credentials::RemoteCredentialClient> bridge_credential_client(
    std::shared_ptr<BridgeContext> context, std::shared_ptr<credentials::BlockingHttp> http);

// The bridge's request signer. With a door, the application is asked ("sign" with the method, the
// URL and the body in base64) and exactly three header pairs of its answer are the headers (any
// other answer gives none); with no answer, this process's own device signer (made once from
// state.json) signs.
std::shared_ptr<const credentials::RequestSigner> sign_request_via_app(std::shared_ptr<AppChannel> channel);

// Whether this computer's agent tools are signed in: the application's "signed_in" answer, else
// this process's own sign-in.
bool agent_status_signed_in(BridgeContext& context);

// ---- the command modes --------------------------------------------------------------------------

// The bridge command's sign-out: the application's ("sign_out", 40 s) when it answers, else this
// process's own session's.
Result<bool> sign_out_agent_tools(BridgeContext& context);

// The credential client of the command-line modes: the bridge's client with the agent-tools mark
// read once, so that agent tools switched off or on meanwhile stop its later calls.
std::shared_ptr<credentials::RemoteCredentialClient> cli_credential_client(
    std::shared_ptr<BridgeContext> context);

// The signer's client: `signed_in` first (the mode's sign-in check, which tells the person what to
// do), then the command line's client as the SSH code asks it.
ssh::SignerClientMaker signer_client_maker(std::shared_ptr<BridgeContext> context,
                                           std::function<Result<void>()> signed_in);

// ---- the agent browser -----------------------------------------------------------------------

// The release evidence that lets the application start its own agent browser for a host.
using Released = ssh_run::StartEvidence;

// The DevTools address of the application's own agent browser, started for `host`.
Result<std::string> ask_app_start_agent_browser(BridgeContext& context, std::string_view host,
                                                const Released& released);

// ---- what a run receives ---------------------------------------------------------------------

// Called by a call waiting for the person's phone with what the person is to be told.
using ProgressHook = std::function<void(std::string_view text)>;

struct RunContext {
    std::shared_ptr<BridgeContext> bridge;
    std::shared_ptr<McpServerState> server;        // none for the ssh command
    std::shared_ptr<const ProgressHook> progress;  // none for the ssh command
};

std::shared_ptr<const RunContext> new_run_context(std::shared_ptr<BridgeContext> bridge,
                                                  std::shared_ptr<McpServerState> server = nullptr,
                                                  std::shared_ptr<const ProgressHook> progress = nullptr);

}  // namespace tavlin::bridge
