// Text forms of bytes: base64 (RFC 4648 section 4, padded), base64url (section 5, unpadded) and
// lowercase hex. Each reader accepts exactly the form its writer produces and nothing else, so a
// value has one spelling: no white space, no foreign alphabet, no missing or extra padding, no
// non-zero bits left over in the last character.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/failure.hpp"

namespace tavlin {

// Failure codes of the readers.
inline constexpr std::string_view kInvalidBase64 = "invalid_base64";
inline constexpr std::string_view kInvalidHex = "invalid_hex";

// Standard alphabet ('+', '/'), always padded with '=' to a multiple of four characters.
std::string base64_encode(ByteView bytes);
Result<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet ('-', '_'), never padded. Readers of peers that pad strip the '='
// themselves before calling; this reader refuses it.
std::string base64url_encode(ByteView bytes);
Result<Bytes> base64url_decode(std::string_view text);

// Two lowercase digits per byte. Reading is lowercase only; callers that must accept
// capitals fold the case themselves.
std::string hex_encode(ByteView bytes);
Result<Bytes> hex_decode(std::string_view text);

}  // namespace tavlin
