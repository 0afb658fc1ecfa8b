// Opening web pages in the person's browser for the page, which cannot open one itself: the
// maker's sign-in page, and public https pages such as another service's export page. Each
// address is read as a browser reads it and checked on the result, and what is opened is the
// normalised address, never the text the page sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "platform/shell.hpp"

namespace tavlin::app {

inline constexpr std::string_view kNotAUrlText = "not a URL";
inline constexpr std::string_view kOnlySignInPageText = "only the Tavlin sign-in page can be opened";
inline constexpr std::string_view kOnlyExportPageText = "only an https export page can be opened";
// An export page address is at most this many bytes as the page sent it.
inline constexpr std::size_t kExportPageMaxBytes = 2048;

// The normalised address when it is https on exactly one of app_base::sign_in_hosts; a text over
// kMaxUrlBytes is "not a URL" unread.
CommandResult<std::string> check_authorize_url(std::string_view url);
// The normalised address when it is a public https page: at most 2048 bytes, no user name or
// password, a domain name (no IP address) that is not this computer's or the local network's.
CommandResult<std::string> check_export_page_url(std::string_view url);

// Page commands: check the address, then hand it to the opener.
CommandResult<void> open_authorize(platform::App& app, std::string url);
CommandResult<void> open_export_page(platform::App& app, std::string url);
CommandResult<void> open_authorize(platform::Opener& opener, std::string_view url);
CommandResult<void> open_export_page(platform::Opener& opener, std::string_view url);

}  // namespace tavlin::app
