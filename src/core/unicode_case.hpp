// Unicode's full lower-case mapping without language rules (ICU's root locale), the mapping a
// browser's String.prototype.toLowerCase makes. ICU is loaded on the first text that needs it:
// the command modes, which start many times a minute, would otherwise bind its libraries at every
// start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlin {

// The text lower-cased: ASCII letters directly, anything else through ICU, whose final-sigma and
// dotted-capital-I rules then hold. Ill-formed UTF-8 bytes are kept as they are. None when the
// text is not plain ASCII and ICU cannot be loaded.
std::optional<std::string> unicode_lower_case(std::string_view text);

// Whether ICU's case mapping could be loaded (loading it on the first call).
bool unicode_case_available();

}  // namespace tavlin
