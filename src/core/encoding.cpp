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

std::string encode_base64(ByteView in, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    std::size_t rest = in.size() - i;
    if (rest == 0) return out;
    std::uint32_t n = std::uint32_t{in[i]} << 16;
    if (rest == 2) n |= std::uint32_t{in[i + 1]} << 8;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (rest == 2) out += alphabet[(n >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
    return out;
}

Result<Bytes> decode_base64(std::string_view text, const DecodeTable& table, bool padded,
                            std::string_view form) {
    auto refuse = [&] { return std::unexpected(failure(kInvalidBase64, form)); };
    if (padded) {
        if (text.size() % 4 != 0) return refuse();
        // At most two '=' and only at the end; any other '=' is outside the alphabet below.
        for (int k = 0; k < 2 && !text.empty() && text.back() == '='; ++k) text.remove_suffix(1);
    }
    if (text.size() % 4 == 1) return refuse();

    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        std::int8_t v = table[static_cast<std::uint8_t>(c)];
        if (v == kNotInAlphabet) return refuse();
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Bits left over from the last character must be zero, else two texts would read as one value.
    if (acc != 0) return refuse();
    return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) {
    return encode_base64(bytes, kStandardAlphabet, true);
}

Result<Bytes> base64_decode(std::string_view text) {
    return decode_base64(text, kStandardTable, true, "not standard base64 with padding");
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
        if (hi == kNotInAlphabet || lo == kNotInAlphabet) return refuse();
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

}  // namespace tavlin
