/*
 * Checks the parsing and verifying of minisign keys and signatures against the fixtures made by
 * the real tool. Fixture text goes through the parsers, and the parsed key and signature go to
 * minisign_verify together with the message bytes. The tests then alter one thing at a time,
 * either in the parsed struct, to exercise verification, or in the file text, to exercise the
 * parser. Refusals are told apart by error code: malformed key, malformed signature, wrong key, or
 * not verified.
 */
#include "app/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "app/minisign_fixtures.hpp"
#include "core/encoding.hpp"
#include "tavlin_config.hpp"

namespace tavlin::app {
namespace {

using namespace minisign_fixtures;

// Parses the fixture afresh for each call, so a test can change its own copy. The result is
// unwrapped without a check, so the fixture has to parse.
MinisignPublicKey key() {
    return parse_minisign_public_key(public_key_file).value();
}
MinisignSignature signature(std::string_view file) {
    return parse_minisign_signature(file).value();
}

// Swaps the first occurrence only. The expectation names a pattern that is no longer in the
// fixture; without it, the replace at npos would just throw std::out_of_range.
std::string replaced(std::string_view text, std::string_view from, std::string_view to) {
    std::string out(text);
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    out.replace(at, from.size(), to);
    return out;
}

TEST(Minisign, ToolSignaturesOfBothKindsVerify) {
    const auto prehashed = signature(prehashed_signature);
    const auto legacy = signature(legacy_signature);
    EXPECT_TRUE(prehashed.prehashed);
    EXPECT_FALSE(legacy.prehashed);
    // The prefix is taken off and the tabs stay, since the comment is itself signed and has to be
    // kept byte for byte.
    EXPECT_EQ(prehashed.trusted_comment, "timestamp:1700000000\tfile:msg.txt\thashed");
    EXPECT_TRUE(minisign_verify(key(), prehashed, byte_view(message)));
    EXPECT_TRUE(minisign_verify(key(), legacy, byte_view(message)));
}

TEST(Minisign, KeyIdReadsAsTheToolPrintsIt) {
    EXPECT_EQ(minisign_key_id_text(key().key_id), "FD9B952C2ED50DE5");
    EXPECT_EQ(minisign_key_id_text(signature(prehashed_signature).key_id), "FD9B952C2ED50DE5");
}

TEST(Minisign, SettingFormIsTheBase64OfTheWholeFile) {
    const auto decoded = decode_minisign_public_key(base64_encode(byte_view(public_key_file)));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->public_key, key().public_key);
    EXPECT_EQ(decode_minisign_public_key("not base64!").error().code, kInvalidMinisignKey);
    // The key this build trusts for updates has that form too.
    const std::string_view configured = config::update_public_key;
    // The file is a comment line of 56 bytes and a key line of 57, line feeds included. Those 113
    // bytes make 38 base64 groups of four characters, 152 in all.
    EXPECT_EQ(configured.size(), 152u);
    EXPECT_TRUE(decode_minisign_public_key(configured));
}

// Each case changes one thing a signature binds; none may still verify.
TEST(Minisign, AnythingAlteredFailsToVerify) {
    // Same length, one letter changed, so only the content can give it away.
    const std::string altered_message = replaced(message, "update", "updatf");
    for (std::string_view file : {prehashed_signature, legacy_signature}) {
        // Names the signature file under test when a check in the loop fails.
        SCOPED_TRACE(std::string(file.substr(0, 160)));
        const auto sig = signature(file);

        auto result = minisign_verify(key(), sig, byte_view(altered_message));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, kMinisignNotVerified);

        // Each change starts from a fresh copy of the good signature, so a refusal can come from
        // that one change alone.
        auto comment_changed = sig;
        // The message still matches its signature here; what fails is the global signature, which
        // covers the trusted comment, and the message text says so.
        comment_changed.trusted_comment += " extra";
        result = minisign_verify(key(), comment_changed, byte_view(message));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "the signature's trusted comment was altered");

        // A prehashed signature read as a legacy one (and the reverse) signs other bytes.
        auto kind_swapped = sig;
        kind_swapped.prehashed = !sig.prehashed;
        EXPECT_FALSE(minisign_verify(key(), kind_swapped, byte_view(message)));

        auto truncated = sig;
        truncated.signature.pop_back();
        EXPECT_FALSE(minisign_verify(key(), truncated, byte_view(message)));
    }
}

TEST(Minisign, AnotherKeysSignatureIsRefused) {
    const auto other = signature(other_key_signature);
    // It is a good signature, only not by our key.
    EXPECT_TRUE(
        minisign_verify(parse_minisign_public_key(other_public_key_file).value(), other, byte_view(message)));

    // Mismatching key ids have an error code of their own, and its text names both keys.
    auto result = minisign_verify(key(), other, byte_view(message));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, kMinisignKeyMismatch);
    EXPECT_EQ(result.error().message,
              "the signature was made by key CB5AC1BDF7D72616, not by key FD9B952C2ED50DE5");

    // Claiming our key's id does not make it ours.
    auto claimed = other;
    // With the ids now equal, the id comparison passes and the signature check itself has to
    // refuse.
    claimed.key_id = key().key_id;
    result = minisign_verify(key(), claimed, byte_view(message));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, kMinisignNotVerified);
}

TEST(Minisign, SignatureFileLayout) {
    // Puts a carriage return before each line feed, as a file saved with Windows line ends has.
    const std::string crlf = [] {
        std::string out;
        for (char c : prehashed_signature) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    }();
    const std::string no_final_newline(prehashed_signature.substr(0, prehashed_signature.size() - 1));
    const std::string line2 =
        "RUTlDdUuLJWb/ZxEMNqCU7TzoUfBPHrNR4LMjgLhCyb+aY6ncmmD1PfuQek0NsMIwjfAiphSYBmfTNK4gHE74OrPKx/"
        "hkFOXqQQ=";
    struct Case {
        std::string name;
        std::string file;
        bool accepted;
    };
    // Each entry breaks one rule of the four-line layout. Cutting at "qoPm" drops the whole fourth
    // line. A signature line is 100 characters for 74 bytes, so its first 96 are still good base64
    // but hold only 72 bytes: the length is refused, not the alphabet.
    const Case cases[] = {
        {"as written", std::string(prehashed_signature), true},
        {"CRLF line ends", crlf, true},
        {"no final line end", no_final_newline, true},
        {"a fifth line", std::string(prehashed_signature) + "extra\n", false},
        {"three lines", std::string(prehashed_signature.substr(0, prehashed_signature.rfind("qoPm"))), false},
        {"blank line between", replaced(prehashed_signature, "\ntrusted", "\n\ntrusted"), false},
        {"untrusted prefix missing", replaced(prehashed_signature, "untrusted comment: ", "comment: "),
         false},
        {"trusted prefix missing", replaced(prehashed_signature, "trusted comment: timestamp", "timestamp"),
         false},
        {"signature line not base64", replaced(prehashed_signature, line2, "!" + line2.substr(1)), false},
        {"signature line too short", replaced(prehashed_signature, line2, line2.substr(0, 96)), false},
        // "EE" in place of "ED": 0x45 0x44 is "RUQ"/"RUT"..., 0x45 0x45 starts "RUV".
        {"unknown algorithm", replaced(prehashed_signature, "RUTl", "RUVl"), false},
        {"global signature cut", replaced(prehashed_signature, "CA==", ""), false},
        {"far too long", std::string(prehashed_signature) + std::string(10000, 'x'), false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_minisign_signature(c.file);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (parsed) {
            // An accepted variant must also verify: a carriage return left in the trusted comment
            // would parse but break the global signature.
            EXPECT_TRUE(minisign_verify(key(), *parsed, byte_view(message))) << c.name;
        } else {
            EXPECT_EQ(parsed.error().code, kInvalidMinisignSignature) << c.name;
        }
    }
}

TEST(Minisign, PublicKeyFileLayout) {
    const std::string line = "RWTlDdUuLJWb/d6rxxdEgtgAVjR1TBiIOOQ74Mmq75ZHieK44NPG7m32";
    struct Case {
        std::string name;
        std::string file;
        bool accepted;
    };
    // The "not base64" entry keeps the length of 56 and spoils one character. "AAAA" adds one
    // whole group, three bytes too many, which is still good base64.
    const Case cases[] = {
        {"as written", std::string(public_key_file), true},
        {"key line alone", line + "\n", false},
        {"no comment prefix", replaced(public_key_file, "untrusted comment: ", ""), false},
        {"not base64", replaced(public_key_file, line, line.substr(0, 55) + "*"), false},
        // A signature line where a key belongs: right alphabet, wrong length.
        {"wrong length", replaced(public_key_file, line, line + "AAAA"), false},
        // "ED" is a signature kind, never a key kind.
        {"prehashed kind", replaced(public_key_file, "RWTl", "RUTl"), false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_minisign_public_key(c.file);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
        if (!parsed) {
            EXPECT_EQ(parsed.error().code, kInvalidMinisignKey) << c.name;
        }
    }
}

}  // namespace
}  // namespace tavlin::app
