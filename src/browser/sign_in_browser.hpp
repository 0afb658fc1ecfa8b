// The sign_in_browser tool's handler: opens the chosen tab of the agent browser, runs the
// login-fill engine on it with values Corvane releases for this one call, closes the tab and
// shapes what the agent is told. No answer, failure or standard-error line carries a value.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/login_fill.hpp"
#include "browser/page_driver.hpp"
#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::browser {

namespace sign_in_texts {
inline constexpr std::string_view invalid_arguments = "invalid_arguments";
inline constexpr std::string_view item_required = "item_id is required";
inline constexpr std::string_view not_a_url = "url is not a URL";
inline constexpr std::string_view not_web = "url must be an http:// or https:// address with a host";
inline constexpr std::string_view code_use_not_confirmed = "use_not_confirmed";
inline constexpr std::string_view use_not_confirmed =
    "Tavlin could not check just now whether this computer's agent sign-in may still be used, so this step "
    "of the page was not done. What was typed and not sent was cleared where the page still had it. An "
    "earlier step may have been sent: look at the page before you do anything else.";
inline constexpr std::string_view again_with_approval =
    " Call this again within 2 minutes in exactly the same way, with the same approval_id: that can use the "
    "same approval. Later, the person may have to approve it again.";
inline constexpr std::string_view again_in_a_moment = " Try again in a moment.";
inline constexpr std::string_view result_line = "tavlin: sign_in_browser: item={} host={} result={}\n";
inline constexpr std::string_view approval_line = "tavlin: sign_in_browser: item={} host={} {}\n";
// The origin a value was put into, as the browser confirmed it.
inline constexpr std::string_view filled_line = "tavlin: sign_in_browser: item={} filled {}\n";
}  // namespace sign_in_texts

// An http or https URL with a host; invalid_arguments otherwise.
Result<Url> parse_sign_in_url(std::string_view text);
// The host as written in the URL (an IPv6 address without its brackets); empty when none.
std::string url_host_text(std::string_view url);

// Where approvals were asked: (approval_id, url) → the page the tab showed, for 600 s of uptime,
// at most 32 entries. Shared by every call of the process.
class ApprovalPages {
public:
    static constexpr std::size_t capacity = 32;
    static constexpr Clock::duration life = std::chrono::seconds(600);

    explicit ApprovalPages(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

    // Keeps the page's address without its query, fragment, user name and password; an address
    // that does not parse is not kept.
    void record(std::string_view approval_id, std::string_view url, std::string_view page);
    std::optional<std::string> find(const std::optional<std::string>& approval_id, std::string_view url);
    std::size_t size();

private:
    struct Entry {
        std::string approval_id;
        std::string url;
        std::string page;
        Clock::time_point created;
    };
    void sweep();

    std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The process's table, on the uptime clock.
ApprovalPages& approval_pages();

// What the handler drives and where it writes; the defaults are the real browser, the thread's
// sleeps, the process table and standard error.
struct SignInBrowserEnv {
    std::function<Result<std::unique_ptr<PageDriver>>(std::string_view address, std::string_view url,
                                                      const std::optional<std::string>& approval_page,
                                                      credentials::ClientHooks hooks)>
        open = open_devtools_session;
    PageClock* page_clock = nullptr;
    ApprovalPages* pages = nullptr;
    std::function<void(std::string_view)> warn;
    // The answer to a call whose time ran out, given its approval and whether something typed may
    // have gone out; the agent bridge gives its own. Without it the failure is the answer.
    std::function<Json(const std::optional<std::string>& approval_id, bool may_have_sent)> cut;
};

struct SignInRequest {
    std::string address;
    std::string item_id;
    std::string url;
    std::optional<std::string> approval_id;
    FillTiming timing;
    // The release got while starting the own browser for this call, used instead of a new one.
    std::optional<Json> kept_release;
};

// The tool's answer object, Corvane's approval answer (turned into the tool's by the caller), or
// a failure.
Result<Json> handle_sign_in_browser(credentials::CredentialClient& client, const SignInRequest& request,
                                    const SignInBrowserEnv& env = {});

// Adds "note" to an object answer when there is a note.
Result<Json> add_answer_note(Result<Json> answer, const std::optional<std::string>& note);

}  // namespace tavlin::browser
