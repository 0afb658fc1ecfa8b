#pragma once

#include "terminal_safety/redact.hpp"

namespace tavlin::terminal_safety::reference {

// What the redactor answered before its searches went a block at a time.
Redacted redact_terminal_text(std::string_view text, std::span<const std::string_view> released);

}  // namespace tavlin::terminal_safety::reference
