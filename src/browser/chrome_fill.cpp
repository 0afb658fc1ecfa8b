/*
 * Validates the arguments object of one tool call and passes it on as a single browser_sign_in
 * request. The checks go from the object's shape and its member names to each value, and the first
 * that does not hold ends the call with an invalid_arguments failure, so the client is reached
 * only with arguments that passed.
 */
#include "browser/chrome_fill.hpp"

#include <fmt/format.h>

#include "core/url.hpp"

namespace tavlin::browser {

namespace t = chrome_fill_texts;

namespace {

Failure refused(std::string_view message) {
    return failure(t::invalid_arguments, message);
}

}  // namespace

Result<Json> handle_fill_in_my_chrome(credentials::WebSignIns& client, const Json& arguments) {
    if (!arguments.is_object()) return std::unexpected(refused(t::one_object));
    for (const auto& [key, value] : arguments.items())
        if (key != "item_id" && key != "url" && key != "approval_id")
            return std::unexpected(failure_with_message(t::invalid_arguments,
                                                        fmt::format(fmt::runtime(t::unknown_argument), key)));
    const std::string* item_id = text_member(arguments, "item_id");
    if (!item_id || item_id->empty() || item_id->size() > 64)
        return std::unexpected(refused(t::item_required));
    const std::string* url = text_member(arguments, "url");
    if (!url || url->empty() || url->size() > 2048) return std::unexpected(refused(t::url_required));
    const auto parsed = parse_url(*url);
    if (!parsed || parsed->scheme != "https" || !parsed->username.empty() || !parsed->password.empty())
        return std::unexpected(refused(t::url_https));
    credentials::OptText approval_id;
    // Presence is tested apart from the value, so an approval_id given as an empty string is
    // refused instead of counting as absent. Left out, it stays unset.
    if (arguments.contains("approval_id")) {
        const std::string* given = text_member(arguments, "approval_id");
        if (!given || given->empty() || given->size() > 64) return std::unexpected(refused(t::approval_text));
        approval_id = *given;
    }
    Json answer = TRY(client.browser_sign_in(*item_id, *url, approval_id));
    if (is_true(answer, "approval_required")) answer["where"] = std::string(t::where);
    return answer;
}

}  // namespace tavlin::browser
