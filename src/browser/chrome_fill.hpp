// The fill_in_my_chrome tool: has the person's own everyday Chrome sign a site in through their
// browser extension, by way of Corvane. Nothing runs in a browser of this computer's making.
#pragma once

#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::browser {

namespace chrome_fill_texts {
inline constexpr std::string_view invalid_arguments = "invalid_arguments";
inline constexpr std::string_view one_object = "the arguments are one object: item_id, url[, approval_id]";
inline constexpr std::string_view unknown_argument =
    "unknown argument {}: this tool takes item_id, url and approval_id only";
inline constexpr std::string_view item_required = "item_id is required";
inline constexpr std::string_view url_required = "url is required";
inline constexpr std::string_view url_https = "url is an https:// sign-in page";
inline constexpr std::string_view approval_text = "approval_id is a string";
inline constexpr std::string_view where = "in the person's own Chrome";
}  // namespace chrome_fill_texts

// Checks the arguments (nothing is sent when they do not hold), then asks Corvane once; an
// approval answer says where the sign-in will happen.
Result<Json> handle_fill_in_my_chrome(credentials::WebSignIns& client, const Json& arguments);

}  // namespace tavlin::browser
