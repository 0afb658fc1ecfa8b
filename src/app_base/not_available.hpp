// What is not written yet answers with a plain refusal naming it, never with a success that did
// nothing: page commands with not_available_yet, command modes, bridge host operations and tools
// with the Failure of not_available.
#pragma once

#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tavlin::app_base {

inline CommandError not_available_yet(std::string_view command) {
    return text_error(std::string(command) + " is not available yet.");
}

inline constexpr std::string_view not_available_code = "not_available";

// `what` is the subject of a sentence: "The vault command", "Calling a tool".
inline Failure not_available(std::string_view what) {
    return failure_with_message(not_available_code,
                                std::string(what) + " is not available in this build yet.");
}

}  // namespace tavlin::app_base
