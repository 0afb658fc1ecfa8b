// Byte buffers and views, and the conversions to and from text that every caller needs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes of a text, without copying.
inline ByteView byte_view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline Bytes to_bytes(std::string_view s) {
    ByteView v = byte_view(s);
    return Bytes(v.begin(), v.end());
}

// Bytes read as a text, without copying; the caller decides whether they are valid UTF-8.
inline std::string_view text_view(ByteView b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

inline std::string to_string(ByteView b) {
    return std::string(text_view(b));
}

}  // namespace tavlin
