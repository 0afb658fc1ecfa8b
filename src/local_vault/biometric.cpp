/*
 * Answers the page's two questions about an owner check: can one be made here, and was the person
 * confirmed. The overloads that take an OwnerCheck hold the logic, so it can run against any
 * implementation; the ones without ask the platform for a check per call and pass it on. Verifying
 * doesn't ask for the status first, and its reason is cleaned before the check sees it.
 */
#include "local_vault/biometric.hpp"

#include <array>

#include "app_base/diag.hpp"
#include "core/text.hpp"

namespace tavlin::local_vault {
namespace {

// The UTF-8 forms of the Unicode white space that can remain once control characters are gone.
constexpr std::array<std::string_view, 19> kWhiteSpace = {
    " ",
    "\xC2\xA0",      // no-break space
    "\xE1\x9A\x80",  // ogham space mark
    "\xE2\x80\x80",
    "\xE2\x80\x81",
    "\xE2\x80\x82",
    "\xE2\x80\x83",
    "\xE2\x80\x84",
    "\xE2\x80\x85",
    "\xE2\x80\x86",
    "\xE2\x80\x87",
    "\xE2\x80\x88",
    "\xE2\x80\x89",
    "\xE2\x80\x8A",  // en quad .. hair space
    "\xE2\x80\xA8",
    "\xE2\x80\xA9",  // line and paragraph separators
    "\xE2\x80\xAF",  // narrow no-break space
    "\xE2\x81\x9F",  // medium mathematical space
    "\xE3\x80\x80",  // ideographic space
};

// Takes one known space off the front per round, so a no-break space followed by a plain one needs
// two rounds. The first other character ends it with false; empty text counts as white space.
bool only_white_space(std::string_view text) {
    while (!text.empty()) {
        bool found = false;
        for (std::string_view space : kWhiteSpace) {
            if (text.starts_with(space)) {
                text.remove_prefix(space.size());
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace

// Cleaning comes before the test because dropping control characters can leave nothing but spaces.
std::string clean_biometric_reason(std::string_view reason) {
    std::string kept = clean_text(reason, kBiometricReasonChars);
    if (only_white_space(kept)) return std::string(biometric_texts::default_reason);
    return kept;
}

CommandResult<OrderedJson> biometric_status(platform::OwnerCheck& check,
                                            const std::function<void(std::string_view)>& note) {
    OrderedJson out = OrderedJson::object();
    const auto available = check.available();
    out["available"] = available.has_value();
    if (available) {
        out["kind"] = biometric_texts::kind_available;
        out["reason"] = nullptr;
        return out;
    }
    out["kind"] = biometric_texts::kind_none;
    const std::string& why = available.error().description;
    // Calling an empty std::function throws, so a caller may pass none and the system's words are
    // then dropped.
    if (note)
        note(std::string(biometric_texts::not_available_note) + (why.empty() ? "no reason given" : why));
    out["reason"] = biometric_texts::not_available;
    return out;
}

CommandResult<bool> biometric_verify(platform::OwnerCheck& check, std::string_view reason) {
    return check.verify(clean_biometric_reason(reason));
}

CommandResult<OrderedJson> biometric_status() {
    return biometric_status(*platform::make_owner_check(), app_base::write_diag_line);
}

CommandResult<bool> biometric_verify(std::string reason) {
    return biometric_verify(*platform::make_owner_check(), reason);
}

}  // namespace tavlin::local_vault
