// The two browser tools as the desktop tool dispatcher hands them on. fill_in_my_chrome goes
// straight to its handler. sign_in_browser first needs the DevTools address of an agent browser
// on this computer: the running application says which one, or, when it does not answer, the
// bridge chooses by itself; when only the application's own agent browser could serve, Corvane
// releases the login for this sign-in first and the application starts that browser with the
// release as its evidence. Both tools end with one line on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::ssh_run {

namespace browser_texts {
inline constexpr std::string_view invalid_arguments = "invalid_arguments";
inline constexpr std::string_view item_id_rule = "item_id is the stored login's item id";
inline constexpr std::string_view url_rule = "url is the sign-in page, an https:// address";
inline constexpr std::string_view approval_rule = "approval_id is the one this tool answered";
inline constexpr std::string_view code_unreadable = "agent_browser_unreadable";
inline constexpr std::string_view unreadable =
    "The agent browser saved in Tavlin Zuzid could not be read, so nothing was asked or typed. In Tavlin "
    "Zuzid, open Settings \u2192 Security \u2192 Agent tools, then save the agent browser again or clear it.";
inline constexpr std::string_view code_needs_app = "agent_browser_needs_app";
inline constexpr std::string_view needs_app =
    "An agent browser is saved in Tavlin Zuzid, which is not open (or did not answer), so nothing was asked "
    "or typed. Ask the person to open Tavlin Zuzid on this computer, then call again.";
inline constexpr std::string_view code_not_started = "agent_browser_not_started";
inline constexpr std::string_view not_started =
    "Tavlin's own agent browser isn't running on this computer, so nothing was asked or typed. Ask the "
    "person to press Start in Tavlin Zuzid: Settings \u2192 Security \u2192 Agent tools \u2192 Agent "
    "browser, then call again.";
inline constexpr std::string_view code_not_configured = "cdp_not_configured";
inline constexpr std::string_view not_configured =
    "this computer has no agent browser configured: ask the person to start Chrome with "
    "--remote-debugging-port, then save its address (like http://localhost:9222) in Tavlin Zuzid: Settings "
    "\u2192 Security \u2192 Agent tools \u2192 Agent browser. (With none saved there, {} in this MCP "
    "server's environment is used.)";
inline constexpr std::string_view environment_name = "TAVLIN_CDP_URL";
inline constexpr std::string_view code_out_of_time = "call_out_of_time";
inline constexpr std::string_view out_of_time =
    "there was not enough time left in this call to start the agent browser";
inline constexpr std::string_view code_evidence_missing = "release_evidence_missing";
inline constexpr std::string_view evidence_missing =
    "Corvane's answer carried no receipt to start Tavlin Zuzid's agent browser for this sign-in, so it was "
    "not started and nothing was typed. Ask the person to press Start in Tavlin Zuzid (Settings \u2192 "
    "Security \u2192 Agent tools \u2192 Agent browser), then call again.";
inline constexpr std::string_view will_start = "Tavlin Zuzid will start its agent browser";
inline constexpr std::string_view started_line =
    "tavlin: sign_in_browser: host={} Tavlin's own agent browser started for this call\n";
inline constexpr std::string_view refused_line = "tavlin: {} refused ({})\n";
inline constexpr std::string_view waits_line = "tavlin: {} waits on the person's tap (approval {})\n";
inline constexpr std::string_view sign_in_line = "tavlin: sign_in_browser: {}\n";
inline constexpr std::string_view fill_line = "tavlin: fill_in_my_chrome: host={} outcome={}\n";
}  // namespace browser_texts

// The app's door ask "agent_browser" waits at most this long.
inline constexpr std::chrono::seconds agent_browser_ask_limit{5};
// The start path needs this much of the call left before it asks Corvane.
inline constexpr std::chrono::seconds start_time_needed{45};

// The release evidence the application checks before it starts its own browser for a host.
struct StartEvidence {
    std::string operation;
    std::string item_id;
    std::string host;
    std::string approval_id;
    std::string receipt;
    std::uint64_t released_at = 0;

    friend bool operator==(const StartEvidence&, const StartEvidence&) = default;
};

// The choice of an address when the application did not make it.
struct BrowserChoice {
    std::optional<std::string> address;
    std::optional<std::string> note;
};

// The handler's inputs besides the client.
struct BrowserSignIn {
    std::string address;
    std::string item_id;
    std::string url;
    std::optional<std::string> approval_id;
    // The release got while the application started its browser, used instead of a new one.
    std::optional<Json> kept_release;
};

// What the browser tools use of the application, the browser code and this computer's files; the
// bridge gives the real one, tests their own.
class BrowserSide {
public:
    virtual ~BrowserSide() = default;
    virtual std::optional<std::filesystem::path> data_dir() = 0;
    virtual bool own_browser_allowed() = 0;
    // TAVLIN_CDP_URL when it is set, valid UTF-8 and not empty.
    virtual std::optional<std::string> environment_address() = 0;
    // The app's answer to "agent_browser" within the limit; none when no app answered.
    virtual std::optional<Json> ask_agent_browser() = 0;
    virtual Result<Json> check_app_answer(const Json& answer) = 0;
    virtual Result<std::string> check_devtools_address(std::string_view address) = 0;
    // The bridge's own choice (nothing of the own browser consulted).
    virtual Result<BrowserChoice> pick_address(const Result<std::optional<std::string>>& saved,
                                               const std::optional<std::string>& environment) = 0;
    virtual Result<Url> parse_sign_in_url(std::string_view url) = 0;
    virtual Result<std::string> start_agent_browser(std::string_view host, const StartEvidence& evidence) = 0;
    virtual Result<Json> sign_in(credentials::CredentialClient& client, const BrowserSignIn& sign_in) = 0;
    virtual Result<Json> fill_in_my_chrome(credentials::CredentialClient& client, const Json& arguments) = 0;
    virtual std::uint64_t unix_now() = 0;
    // One line to standard error.
    virtual void warn(std::string_view line) = 0;
};

// The evidence of a release for this sign-in; none unless every part holds.
std::optional<StartEvidence> browser_start_evidence(const Json& release, std::string_view item_id,
                                                    std::string_view host,
                                                    const std::optional<std::string>& approval_id,
                                                    std::uint64_t now);

// An approval answer of the handler as the tool's approval answer; anything else unchanged.
Result<Json> browser_approval_answer(Result<Json> outcome, std::string_view url,
                                     const std::optional<std::string>& approval_id);

Result<Json> sign_in_browser_call(credentials::CredentialClient& client, BrowserSide& side,
                                  const Json& arguments);
Result<Json> fill_in_my_chrome_call(credentials::CredentialClient& client, BrowserSide& side,
                                    const Json& arguments);

}  // namespace tavlin::ssh_run
