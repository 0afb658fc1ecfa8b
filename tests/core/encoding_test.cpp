/*
 * Holds the base64, base64url and hex codecs to fixed tables of text and bytes, to round trips
 * over many lengths, and to lists of text they must refuse with a set error code. Base64 is held
 * to a single spelling for each byte string, so a decoder that grew lenient would fail here even
 * while its round trips still passed. The forms that write into a caller's buffer are measured
 * against the forms that return a whole value, so the tables for the latter vouch for both.
 */
#include "core/encoding.hpp"

#include <gtest/gtest.h>

namespace tavlin {
namespace {

// One byte string with its three spellings, so each row serves encoding and decoding alike. The
// base64url column carries no padding and the hex column is lowercase, because the decoders refuse
// anything else.
struct Known {
    Bytes bytes;
    std::string base64;
    std::string base64url;
    std::string hex;
};

// RFC 4648 section 10, and bytes that land on the two characters where the alphabets differ.
const Known kKnown[] = {
    {to_bytes(""), "", "", ""},
    {to_bytes("f"), "Zg==", "Zg", "66"},
    {to_bytes("fo"), "Zm8=", "Zm8", "666f"},
    {to_bytes("foo"), "Zm9v", "Zm9v", "666f6f"},
    {to_bytes("foob"), "Zm9vYg==", "Zm9vYg", "666f6f62"},
    {to_bytes("fooba"), "Zm9vYmE=", "Zm9vYmE", "666f6f6261"},
    {to_bytes("foobar"), "Zm9vYmFy", "Zm9vYmFy", "666f6f626172"},
    {Bytes{0xfb, 0xff, 0xbf}, "+/+/", "-_-_", "fbffbf"},
    {Bytes{0xfb, 0xff}, "+/8=", "-_8", "fbff"},
    {Bytes{0x00, 0x10, 0x83, 0x10, 0x51, 0x87}, "ABCDEFGH", "ABCDEFGH", "001083105187"},
};

TEST(Encoding, KnownValuesBothWays) {
    for (const auto& k : kKnown) {
        SCOPED_TRACE(k.hex);
        EXPECT_EQ(base64_encode(k.bytes), k.base64);
        EXPECT_EQ(base64url_encode(k.bytes), k.base64url);
        EXPECT_EQ(hex_encode(k.bytes), k.hex);
        // The result is compared directly with the bytes: a refusal holds no value, so it counts
        // as unequal and is reported without ending the loop.
        EXPECT_EQ(base64_decode(k.base64), k.bytes);
        EXPECT_EQ(base64url_decode(k.base64url), k.bytes);
        EXPECT_EQ(hex_decode(k.hex), k.bytes);
    }
}

TEST(Encoding, RoundTripsEveryLengthAndByte) {
    // Lengths from 0 to 70 take in the empty input and every remainder by three, which decides
    // whether base64 ends in no, one or two padding characters.
    for (std::size_t n = 0; n <= 70; ++n) {
        Bytes b(n);
        // The subtraction wraps in unsigned arithmetic and the cast keeps the low byte: at i = 7
        // it is 255 - 259, which gives 0xfc. The step of 37 is odd, so no byte repeats within a
        // buffer.
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0xff - i * 37);
        EXPECT_EQ(base64_decode(base64_encode(b)), b) << n;
        EXPECT_EQ(base64url_decode(base64url_encode(b)), b) << n;
        EXPECT_EQ(hex_decode(hex_encode(b)), b) << n;
    }
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
    EXPECT_EQ(base64url_decode(base64url_encode(all)), all);
    EXPECT_EQ(hex_decode(hex_encode(all)), all);
}

// The text is a view, not a C string, so a case can hold NUL characters with an explicit length.
// The second field only labels a failed check.
struct Refused {
    std::string_view text;
    const char* why;
};

TEST(Encoding, Base64RefusesAllButTheOneSpelling) {
    // "Zh==" shows the loose bits: 'h' stands for 33, or 100001, and only its top two bits belong
    // to the byte, so the trailing 0001 must be refused or it would decode to "f" just as "Zg=="
    // does. The NUL case needs its length of 8, since a plain literal would end at "Zm9v", which
    // is valid.
    const Refused cases[] = {
        {"Zg", "padding missing"},
        {"Zm8", "padding missing"},
        {"Zg=", "padding short"},
        {"Zm8==", "padding too long"},
        {"Zm9v=", "padding after a full group"},
        {"Zm9v====", "a group of padding"},
        {"Zg==Zg==", "padding inside"},
        {"Zm=v", "padding inside"},
        {"=Zm9", "padding first"},
        {"Z===", "one character cannot hold a byte"},
        {"====", "padding only"},
        {"Zh==", "trailing bits not zero"},
        {"Zm9=", "trailing bits not zero"},
        {"-_8=", "URL-safe alphabet"},
        {"Zm9v\n", "white space"},
        {" Zm9v", "white space"},
        {"Zm 9v", "white space"},
        {"Zm9v\r\n", "white space"},
        {"Zm\xc3\xa9", "outside ASCII"},
        {"Zm9.", "outside the alphabet"},
        {std::string_view("Zm9v\0\0\0\0", 8), "NUL characters"},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text);
        // Ends the test at the first text wrongly accepted, because error() may only be read from
        // a result that holds no value.
        ASSERT_FALSE(r.has_value()) << c.why;
        EXPECT_EQ(r.error().code, "invalid_base64") << c.why;
    }
}

TEST(Encoding, Base64UrlRefusesPaddingStandardAlphabetAndLooseBits) {
    // "+/8" carries the same bits as the accepted "-_8", so only the alphabet sets them apart. In
    // "Zm9" the '9' is 61, or 111101, and its last two bits are left over and not zero.
    const Refused cases[] = {
        {"Zg==", "padding is the caller's to strip"},
        {"Zm8=", "padding is the caller's to strip"},
        {"Zg=", "padding is the caller's to strip"},
        {"+/8", "standard alphabet"},
        {"Zm9v/w", "standard alphabet"},
        {"Z", "one character cannot hold a byte"},
        {"Zm9vY", "one character cannot hold a byte"},
        {"Zh", "trailing bits not zero"},
        {"Zm9", "trailing bits not zero"},
        {" Zg", "white space"},
        {"Zg\n", "white space"},
    };
    for (const auto& c : cases) {
        auto r = base64url_decode(c.text);
        ASSERT_FALSE(r.has_value()) << c.why;
        EXPECT_EQ(r.error().code, "invalid_base64") << c.why;
    }
}

TEST(Encoding, HexReadsLowercaseOnly) {
    // "AB" has an even length and fails on case alone, while "0x00" and "-1" would pass a decoder
    // built on a number parser that takes prefixes or signs.
    const char* refused[] = {"0", "abc", "AB", "aB", "0G", "zz", "0x00", " 00", "00 ", "ab cd", "-1"};
    for (const char* text : refused) {
        auto r = hex_decode(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().code, "invalid_hex");
    }
}

TEST(Encoding, Base64IntoBuffersAgreesWithTheWholeForms) {
    for (std::size_t n = 0; n <= 70; ++n) {
        Bytes b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 89 + 7);
        const std::string text = base64_encode(b);
        // The filler is outside the base64 alphabet, so a position left unwritten shows up in the
        // comparison.
        std::string written(base64_encoded_size(n), '?');
        ASSERT_TRUE(base64_encode_into(b, written)) << n;
        EXPECT_EQ(written, text) << n;
        EXPECT_EQ(base64_decoded_size(text), n) << n;
        Bytes read(n, 0xee);
        ASSERT_TRUE(base64_decode_into(text, read)) << n;
        EXPECT_EQ(read, b) << n;
    }
}

TEST(Encoding, Base64IntoBuffersRefusesWhatTheWholeFormRefuses) {
    const std::string_view refused[] = {
        "Zg",   "Zm8",  "Zg=",  "Zm8==", "Zm9v=", "Zm9v====", "Zg==Zg==", "Zm=v",  "=Zm9",
        "Z===", "====", "Zh==", "Zm9=",  "-_8=",  "Zm9v\n",   " Zm9v",    "Zm 9v", "Zm9v\r\n",
    };
    for (const std::string_view text : refused) {
        SCOPED_TRACE(text);
        ASSERT_FALSE(base64_decode(text));
        const auto size = base64_decoded_size(text);
        // A refusal may come from the size or from the decoding, and both must give the same code.
        // Without the continue below, a size that was refused would be read as a value.
        if (!size) {
            EXPECT_EQ(size.error().code, kInvalidBase64);
            continue;
        }
        // Told only by its characters: the size was read off the length and padding.
        Bytes out(*size);
        const auto read = base64_decode_into(text, out);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, kInvalidBase64);
    }
}

TEST(Encoding, Base64IntoABufferOfAnotherSizeWritesNothing) {
    // Three bytes encode to four characters, so this buffer is one short. The decoding case below
    // errs the other way, with four bytes of room for three: the size must match exactly, and the
    // filler must survive.
    std::string small(3, '?');
    EXPECT_EQ(base64_encode_into(to_bytes("foo"), small).error().code, kWrongBufferSize);
    EXPECT_EQ(small, "???");
    Bytes big(4, 0xee);
    EXPECT_EQ(base64_decode_into("Zm9v", big).error().code, kWrongBufferSize);
    EXPECT_EQ(big, Bytes(4, 0xee));
}

}  // namespace
}  // namespace tavlin
