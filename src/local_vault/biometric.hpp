// Checks that the person at the computer is its owner, for the page: when the person asked the
// page to, it keeps its window covered each time it comes back until such a check succeeds.
// Neither command unlocks anything in the core.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/owner_check.hpp"

namespace tavlin::local_vault {

namespace biometric_texts {
inline constexpr std::string_view kind_available = "touch_id";
inline constexpr std::string_view kind_none = "none";
// The reason the page shows for a check that cannot be made. The system's own words (a bus that
// could not be reached, a service that is missing) tell a person nothing they can act on: they
// go to the diagnostic log after not_available_note.
inline constexpr std::string_view not_available =
    "This computer has no fingerprint reader with a finger enrolled for you, or its fingerprint "
    "service isn’t running. Set up your fingerprint in the system settings, then open Tavlin Zuzid "
    "again.";
inline constexpr std::string_view not_available_note = "fingerprint check not available: ";
// The answer of a status check that stopped abnormally.
inline constexpr std::string_view no_answer = "Could not ask the system.";
inline constexpr std::string_view default_reason = "open Tavlin Zuzid";
}  // namespace biometric_texts

// A reason reaches the system's prompt with its control characters dropped and cut to this many
// characters; one with nothing but white space left is the default reason.
inline constexpr std::size_t kBiometricReasonChars = 120;
std::string clean_biometric_reason(std::string_view reason);

// `available`, `kind` and `reason` (null when available). Never fails: an impossible check is
// an answer, not an error; what the system said of it is handed to `note`.
CommandResult<OrderedJson> biometric_status(platform::OwnerCheck& check,
                                            const std::function<void(std::string_view)>& note);
// True only when the person was confirmed.
CommandResult<bool> biometric_verify(platform::OwnerCheck& check, std::string_view reason);

// Page commands, each with a check of its own.
CommandResult<OrderedJson> biometric_status();
CommandResult<bool> biometric_verify(std::string reason);

}  // namespace tavlin::local_vault
