/*
 * Turns bytes into base64, base64url or lowercase hex text and back. The base64 functions share
 * one encoder and one decoder and differ in the alphabet, the table, the padding flag and the
 * message they pass. Decoding takes two steps: base64_shape judges length and padding and works
 * out the output size, then decode_base64_to checks the characters and writes the bytes. The inner
 * writers work through raw pointers and check no bounds, so their callers size or check the buffer
 * first.
 */
#include "core/encoding.hpp"

#include <array>
#include <cstdint>

namespace tavlin {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHexDigits = "0123456789abcdef";

constexpr std::int8_t kNotInAlphabet = -1;

// Character → value, kNotInAlphabet for everything else (including '=' and white space).
using DecodeTable = std::array<std::int8_t, 256>;

// Inverts an alphabet: each character's position becomes its value, at most 63 here, so it fits
// the signed type beside the negative marker. The cast to unsigned matters because a plain char
// may be negative and would index outside the table.
constexpr DecodeTable make_table(std::string_view alphabet) {
    DecodeTable t{};
    t.fill(kNotInAlphabet);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<std::uint8_t>(alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}

constexpr DecodeTable kStandardTable = make_table(kStandardAlphabet);
constexpr DecodeTable kUrlTable = make_table(kUrlAlphabet);
constexpr DecodeTable kHexTable = make_table(kHexDigits);

// Three bytes make four characters. For 5 bytes, rest is 2: padded gives 4 + 4 = 8, unpadded gives
// 4 + 3 = 7.
std::size_t encoded_length(std::size_t bytes, bool pad) {
    const std::size_t rest = bytes % 3;
    return bytes / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
}

// Writes exactly encoded_length(in.size(), pad) characters at `out`.
void encode_base64_to(ByteView in, std::string_view alphabet, bool pad, char* out) {
    const std::uint8_t* p = in.data();
    const std::size_t whole = in.size() / 3 * 3;
    for (std::size_t i = 0; i < whole; i += 3, out += 4) {
        // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: 4d 61 6e gives 19,
        // 22, 5, 46, which is "TWFu".
        const std::uint32_t n = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        out[0] = alphabet[(n >> 18) & 63];
        out[1] = alphabet[(n >> 12) & 63];
        out[2] = alphabet[(n >> 6) & 63];
        out[3] = alphabet[n & 63];
    }
    const std::size_t rest = in.size() - whole;
    if (rest == 0) return;
    // The missing low bytes count as zero, so the last character's spare bits are zero, as the
    // decoder demands. The single byte 4d gives 19 and 16, "TQ", and with padding "TQ==".
    std::uint32_t n = std::uint32_t{p[whole]} << 16;
    if (rest == 2) n |= std::uint32_t{p[whole + 1]} << 8;
    *out++ = alphabet[(n >> 18) & 63];
    *out++ = alphabet[(n >> 12) & 63];
    if (rest == 2) *out++ = alphabet[(n >> 6) & 63];
    if (pad)
        for (std::size_t k = rest; k < 3; ++k) *out++ = '=';
}

std::string encode_base64(ByteView in, std::string_view alphabet, bool pad) {
    std::string out(encoded_length(in.size(), pad), '\0');
    encode_base64_to(in, alphabet, pad, out.data());
    return out;
}

// A text's characters without their padding, and how many bytes they decode to.
struct Base64Shape {
    std::string_view data;
    std::size_t bytes;
};

// Looks at length and trailing '=' only; foreign characters are left for decode_base64_to. "TQ=="
// becomes "TQ" with 1 byte, "TWE=" becomes "TWE" with 2. Without `padded` a '=' stays in the data
// and fails the table lookup later.
Result<Base64Shape> base64_shape(std::string_view text, bool padded, std::string_view form) {
    if (padded) {
        if (text.size() % 4 != 0) return std::unexpected(failure(kInvalidBase64, form));
        // At most two '=' and only at the end; any other '=' is outside the alphabet.
        for (int k = 0; k < 2 && !text.empty() && text.back() == '='; ++k) text.remove_suffix(1);
    }
    const std::size_t rest = text.size() % 4;
    // One character holds six bits: not a byte.
    if (rest == 1) return std::unexpected(failure(kInvalidBase64, form));
    return Base64Shape{text, text.size() / 4 * 3 + (rest == 0 ? 0 : rest - 1)};
}

// Needs a shape from base64_shape and room for shape.bytes at `out`. Groups before a bad character
// are already written when it refuses.
Result<void> decode_base64_to(const Base64Shape& shape, const DecodeTable& table, std::uint8_t* out,
                              std::string_view form) {
    const auto refuse = [&] { return std::unexpected(failure(kInvalidBase64, form)); };
    // Widened to a signed 32-bit value so that the marker stays negative and one OR over a group
    // finds it.
    const auto value = [&](char c) -> std::int32_t { return table[static_cast<std::uint8_t>(c)]; };
    const char* in = shape.data.data();
    const std::size_t whole = shape.data.size() / 4 * 4;
    for (std::size_t i = 0; i < whole; i += 4, out += 3) {
        const std::int32_t a = value(in[i]), b = value(in[i + 1]), c = value(in[i + 2]), d = value(in[i + 3]);
        // kNotInAlphabet is the only negative value.
        if ((a | b | c | d) < 0) return refuse();
        const auto n = static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d);
        out[0] = static_cast<std::uint8_t>(n >> 16);
        out[1] = static_cast<std::uint8_t>(n >> 8);
        out[2] = static_cast<std::uint8_t>(n);
    }
    const std::size_t rest = shape.data.size() - whole;
    if (rest == 0) return {};
    // At least two characters are left here, since base64_shape refuses a remainder of one. A
    // missing third counts as 0, which cannot disturb the sign test.
    const std::int32_t a = value(in[whole]), b = value(in[whole + 1]);
    const std::int32_t c = rest == 3 ? value(in[whole + 2]) : 0;
    if ((a | b | c) < 0) return refuse();
    // Bits left over from the last character must be zero, else two texts would read as one value.
    if (rest == 2 ? (b & 15) != 0 : (c & 3) != 0) return refuse();
    // For "TQ", a is 19 and b is 16: 19 * 4 + 1 = 77, the byte 4d. "TR" has b = 17, whose low four
    // bits are not zero, so it was refused above.
    out[0] = static_cast<std::uint8_t>((a << 2) | (b >> 4));
    if (rest == 3) out[1] = static_cast<std::uint8_t>(((b & 15) << 4) | (c >> 2));
    return {};
}

// The buffer gets its final size before decoding; on a refusal it is dropped, so no partial result
// reaches the caller.
Result<Bytes> decode_base64(std::string_view text, const DecodeTable& table, bool padded,
                            std::string_view form) {
    const Base64Shape shape = TRY(base64_shape(text, padded, form));
    Bytes out(shape.bytes);
    TRY(decode_base64_to(shape, table, out.data(), form));
    return out;
}

constexpr std::string_view kStandardForm = "not standard base64 with padding";

Failure wrong_buffer() {
    return failure(kWrongBufferSize, "the buffer is not the size of the encoded value");
}

}  // namespace

std::string base64_encode(ByteView bytes) {
    return encode_base64(bytes, kStandardAlphabet, true);
}

Result<Bytes> base64_decode(std::string_view text) {
    return decode_base64(text, kStandardTable, true, kStandardForm);
}

std::size_t base64_encoded_size(std::size_t bytes) {
    return encoded_length(bytes, true);
}

Result<void> base64_encode_into(ByteView bytes, std::span<char> out) {
    // The encoder writes exactly this many characters without looking at the span, so the size
    // must match before it runs.
    if (out.size() != encoded_length(bytes.size(), true)) return std::unexpected(wrong_buffer());
    encode_base64_to(bytes, kStandardAlphabet, true, out.data());
    return {};
}

Result<std::size_t> base64_decoded_size(std::string_view text) {
    // The characters themselves are not checked, so a text can get a size here and still be
    // refused by base64_decode_into.
    return TRY(base64_shape(text, true, kStandardForm)).bytes;
}

Result<void> base64_decode_into(std::string_view text, std::span<std::uint8_t> out) {
    // The size is worked out again from the text, so the bounds do not depend on what the caller
    // computed earlier.
    const Base64Shape shape = TRY(base64_shape(text, true, kStandardForm));
    if (out.size() != shape.bytes) return std::unexpected(wrong_buffer());
    return decode_base64_to(shape, kStandardTable, out.data(), kStandardForm);
}

std::string base64url_encode(ByteView bytes) {
    return encode_base64(bytes, kUrlAlphabet, false);
}

Result<Bytes> base64url_decode(std::string_view text) {
    return decode_base64(text, kUrlTable, false, "not unpadded base64url");
}

std::string hex_encode(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // High half first: the byte 4d becomes '4' and then 'd'.
    for (std::uint8_t b : bytes) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 15];
    }
    return out;
}

Result<Bytes> hex_decode(std::string_view text) {
    auto refuse = [] { return std::unexpected(failure(kInvalidHex, "not lowercase hex")); };
    if (text.size() % 2 != 0) return refuse();
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::int8_t hi = kHexTable[static_cast<std::uint8_t>(text[i])];
        std::int8_t lo = kHexTable[static_cast<std::uint8_t>(text[i + 1])];
        // Both digits are tested before they are joined, because a marker shifted into the byte
        // would pass as data. Capitals fail here, as the table holds lowercase digits only.
        if (hi == kNotInAlphabet || lo == kNotInAlphabet) return refuse();
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

}  // namespace tavlin
