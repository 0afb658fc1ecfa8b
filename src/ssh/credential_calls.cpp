#include "ssh/credential_calls.hpp"

#include <fmt/format.h>

namespace tavlin::ssh {

Result<std::optional<std::string>> current_sign_in_key(CredentialCalls& client) {
    if (auto bound = client.bound_sign_in()) return bound;
    if (client.hooks().has_mark_source)
        return std::unexpected(failure(texts::sign_in_unknown, texts::sign_in_unknown_message));
    return std::optional<std::string>();
}

Failure sign_in_changed_failure(bool started) {
    return failure_with_message(
        texts::sign_in_changed,
        fmt::format(fmt::runtime(texts::sign_in_changed_message),
                    started ? texts::call_may_have_started : texts::call_had_not_started));
}

bool server_not_reached(std::string_view code) {
    return code == "cvn_unreachable" || code == "use_not_asked" || code == "cvn_error";
}

std::string approval_show(const Json& answer) {
    if (!answer.is_object()) return {};
    if (auto show = answer.find("show"); show != answer.end() && show->is_string()) return show->get<std::string>();
    if (auto number = answer.find("display_number"); number != answer.end()) {
        if (number->is_string()) return number->get<std::string>();
        if (number->is_number()) return number->dump();
    }
    return {};
}

}  // namespace tavlin::ssh
