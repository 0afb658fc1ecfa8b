// Checks that the person at the computer is its owner, for the page: when the person asked the
// page to, it keeps its window covered each time it comes back until such a check succeeds.
// Neither command unlocks anything in the core.
#pragma once

#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/owner_check.hpp"

namespace tavlin::local_vault {

namespace biometric_texts {
inline constexpr std::string_view kind_available = "touch_id";
inline constexpr std::string_view kind_none = "none";
inline constexpr std::string_view not_available =
    "Your fingerprint or password is not available on this computer: ";
inline constexpr std::string_view no_answer = "Could not ask the system.";
inline constexpr std::string_view default_reason = "open Tavlin Zuzid";
}  // namespace biometric_texts

// A reason reaches the system's prompt with its control characters dropped and cut to this many
// characters; one with nothing but white space left is the default reason.
inline constexpr std::size_t kBiometricReasonChars = 120;
std::string clean_biometric_reason(std::string_view reason);

// `available`, `kind` and `reason` (null when available). Never fails: an impossible check is
// an answer, not an error.
CommandResult<OrderedJson> biometric_status(platform::OwnerCheck& check);
// True only when the person was confirmed.
CommandResult<bool> biometric_verify(platform::OwnerCheck& check, std::string_view reason);

// Page commands, each with a check of its own.
CommandResult<OrderedJson> biometric_status();
CommandResult<bool> biometric_verify(std::string reason);

}  // namespace tavlin::local_vault
