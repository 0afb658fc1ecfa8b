/*
 * Turns an address into its parsed, normalised form, tests that form, and hands it to the opener.
 * The page commands take the opener from the application and call the overloads that accept one;
 * those run their check and pass its result to open_checked. A refusal therefore returns before
 * the opener is touched.
 */
#include "app/export_page.hpp"

#include <algorithm>

#include "app_base/state.hpp"
#include "core/url.hpp"

namespace tavlin::app {
namespace {

std::unexpected<CommandError> refuse(std::string_view text) {
    return std::unexpected(text_error(text));
}

CommandResult<void> open_checked(platform::Opener& opener, const CommandResult<std::string>& checked) {
    if (!checked) return std::unexpected(checked.error());
    if (auto opened = opener.open(*checked); !opened)
        return std::unexpected(CommandError::Shell{opened.error()});
    return {};
}

}  // namespace

CommandResult<std::string> check_authorize_url(std::string_view text) {
    if (text.size() > kMaxUrlBytes) return refuse(kNotAUrlText);
    auto url = parse_url(text);
    // An address whose scheme could not be read gets the same refusal as a wrong host; other parse
    // failures are "not a URL".
    if (!url) return refuse(url.error().code == kUrlSchemeNotRead ? kOnlySignInPageText : kNotAUrlText);
    if (url->scheme != "https" || url->host_kind != UrlHostKind::domain ||
        std::ranges::find(app_base::sign_in_hosts, url->host) == app_base::sign_in_hosts.end())
        return refuse(kOnlySignInPageText);
    return std::move(url->href);
}

CommandResult<std::string> check_export_page_url(std::string_view text) {
    // Every refusal has the same text, so the page cannot learn which test an address failed.
    if (text.size() > kExportPageMaxBytes) return refuse(kOnlyExportPageText);
    auto url = parse_url(text);
    if (!url || url->scheme != "https" || !url->username.empty() || !url->password.empty() ||
        url->host_kind != UrlHostKind::domain)
        return refuse(kOnlyExportPageText);
    // Trailing dots are dropped for the tests only, so "localhost." is refused like "localhost",
    // and "intranet." counts as a name without a dot. The address returned below is not shortened.
    std::string_view name = url->host;
    while (name.ends_with('.')) name.remove_suffix(1);
    if (name == "localhost" || name.ends_with(".localhost") || name.ends_with(".local") ||
        name.find('.') == std::string_view::npos)
        return refuse(kOnlyExportPageText);
    return std::move(url->href);
}

CommandResult<void> open_authorize(platform::Opener& opener, std::string_view url) {
    return open_checked(opener, check_authorize_url(url));
}

CommandResult<void> open_export_page(platform::Opener& opener, std::string_view url) {
    return open_checked(opener, check_export_page_url(url));
}

// The opener argument selects the overload above, so this does not call itself.
CommandResult<void> open_authorize(platform::App& app, std::string url) {
    return open_authorize(app.opener(), url);
}

CommandResult<void> open_export_page(platform::App& app, std::string url) {
    return open_export_page(app.opener(), url);
}

}  // namespace tavlin::app
