// Text forms of bytes: base64 (RFC 4648 section 4, padded), base64url (section 5, unpadded) and
// lowercase hex. Each reader accepts exactly the form its writer produces and nothing else, so a
// value has one spelling: no white space, no foreign alphabet, no missing or extra padding, no
// non-zero bits left over in the last character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/failure.hpp"

namespace tavlin {

// Failure codes of the readers.
inline constexpr std::string_view kInvalidBase64 = "invalid_base64";
inline constexpr std::string_view kInvalidHex = "invalid_hex";
// A buffer handed to base64_encode_into or base64_decode_into that is not the value's size.
inline constexpr std::string_view kWrongBufferSize = "wrong_buffer_size";

// Standard alphabet ('+', '/'), always padded with '=' to a multiple of four characters.
std::string base64_encode(ByteView bytes);
Result<Bytes> base64_decode(std::string_view text);

// The same two forms for large values, without a buffer in between: the encoding of `bytes`
// written into `out`, which holds exactly base64_encoded_size(bytes.size()) characters; and the
// bytes of `text` decoded into `out`, which holds exactly what base64_decoded_size answered for
// it. Decoding refuses what base64_decode refuses; `out` may then hold part of the bytes. A
// buffer of another size is refused (kWrongBufferSize) before anything is written.
std::size_t base64_encoded_size(std::size_t bytes);
Result<void> base64_encode_into(ByteView bytes, std::span<char> out);
// How many bytes the text decodes to, told from its length and padding alone; a text whose length
// or padding no standard base64 text has is refused here already.
Result<std::size_t> base64_decoded_size(std::string_view text);
Result<void> base64_decode_into(std::string_view text, std::span<std::uint8_t> out);

// URL-safe alphabet ('-', '_'), never padded. Readers of peers that pad strip the '='
// themselves before calling; this reader refuses it.
std::string base64url_encode(ByteView bytes);
Result<Bytes> base64url_decode(std::string_view text);

// Two lowercase digits per byte. Reading is lowercase only; callers that must accept
// capitals fold the case themselves.
std::string hex_encode(ByteView bytes);
Result<Bytes> hex_decode(std::string_view text);

}  // namespace tavlin
