// Page commands whose module is not written yet answer with this refusal, so the page shows a
// plain failure naming the command instead of a success that did nothing.
#pragma once

#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tavlin::app {

inline CommandError not_available_yet(std::string_view command) {
    return text_error(std::string(command) + " is not available yet.");
}

}  // namespace tavlin::app
