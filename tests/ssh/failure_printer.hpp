// Failures print as their text form in the SSH suites' messages.
#pragma once

#include <ostream>

#include "core/failure.hpp"

namespace tavlin {
inline void PrintTo(const Failure& f, std::ostream* os) {
    *os << failure_text(f) << (f.may_repeat ? " (may repeat)" : "");
}
}  // namespace tavlin
