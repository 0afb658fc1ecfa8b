// The reason phrases of the HTTP statuses this program answers with or reads.
#pragma once

#include <optional>
#include <string_view>

namespace tavlin {

// The standard reason phrase of an HTTP status; nothing for one the program does not name.
std::optional<std::string_view> http_reason_phrase(unsigned status);

}  // namespace tavlin
