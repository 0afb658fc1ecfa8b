#include "terminal_safety/redact.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tavlin::terminal_safety {
namespace {

std::string M(std::string_view kind) {
    return "\xE2\x80\xB9hidden:" + std::string(kind) + "\xE2\x80\xBA";
}

using Kinds = std::vector<std::string>;

struct Case {
    std::string text;
    std::vector<std::string_view> released;
    std::string expected;
    Kinds hidden;
};

TEST(Redact, TheMarkerIsThirteenBytesLongerThanItsKind) {
    EXPECT_EQ(M("secret").size(), 19u);
}

TEST(Redact, Table) {
    const std::string jwt30 = "eyJhbGciOi.eyJzdWIi.c2lnbmF0dX";
    const std::string distinct32 = "abcdefghijklmnopABCDEFGH01234567";
    const std::vector<Case> cases = {
        {"", {}, "", {}},
        {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk\nAAAA\n-----END OPENSSH PRIVATE "
         "KEY-----\ndone",
         {},
         M("private_key") + "\ndone",
         {"private_key"}},
        {"key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\nrest",
         {},
         "key:\n" + M("private_key"),
         {"private_key"}},
        {"-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
         {},
         "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
         {}},
        {"-----BEGIN rsa private key-----\nMIIE", {}, "-----BEGIN rsa private key-----\nMIIE", {}},
        {"abc and wxyz", {"abc", "wxyz"}, "abc and " + M("released"), {"released"}},
        {"got s3cr3t, s3cr", {"s3cr", "s3cr3t"}, "got " + M("released") + ", " + M("released"), {"released"}},
        {"Password: hunter22", {}, "Password: " + M("typed_secret"), {"typed_secret"}},
        {"Password:", {}, "Password:", {}},
        {"Password:  \t", {}, "Password:  \t", {}},
        {"password was changed: yes", {}, "password was changed: " + M("typed_secret"), {"typed_secret"}},
        {"Password: hunter22\r\nnext", {}, "Password: " + M("typed_secret") + "\r\nnext", {"typed_secret"}},
        {"db_password: s3cret", {}, "db_password: " + M("secret"), {"secret"}},
        {"PASSWORD=hunter2 more", {}, "PASSWORD=" + M("secret") + " more", {"secret"}},
        {"{\"api_key\": \"k-123\"}", {}, "{\"api_key\": \"" + M("secret") + "\"}", {"secret"}},
        {"curl -H 'Authorization: Bearer abc123def' https://api.example.com",
         {},
         "curl -H 'Authorization: Bearer " + M("secret") + "' https://api.example.com",
         {"secret"}},
        {"Authorization: Basic dXNlcjpwYXNz", {}, "Authorization: Basic " + M("secret"), {"secret"}},
        {"Bearer abcdefg", {}, "Bearer abcdefg", {}},
        {"Bearer abcdefgh", {}, "Bearer " + M("secret"), {"secret"}},
        {"ssh://deploy:hunter22@example.com/x",
         {},
         "ssh://deploy:" + M("secret") + "@example.com/x",
         {"secret"}},
        {"ssh://deploy@example.com", {}, "ssh://deploy@example.com", {}},
        {"mysql -u root -phunter22 shop", {}, "mysql -u root -p" + M("secret") + " shop", {"secret"}},
        {"mysql -u root -p db", {}, "mysql -u root -p db", {}},
        {"id AKIAIOSFODNN7EXAMPLE ok", {}, "id " + M("secret") + " ok", {"secret"}},
        {"id xAKIAIOSFODNN7EXAMPLE ok", {}, "id xAKIAIOSFODNN7EXAMPLE ok", {}},
        {"id AKIAIOSFODNn7EXAMPLE ok", {}, "id AKIAIOSFODNn7EXAMPLE ok", {}},
        {jwt30, {}, M("jwt"), {"jwt"}},
        {jwt30.substr(0, 29), {}, jwt30.substr(0, 29), {}},
        {"eyJhbGciOiJIUzI1NiIs.InR5cCI6IkpXVCJ9", {}, "eyJhbGciOiJIUzI1NiIs.InR5cCI6IkpXVCJ9", {}},
        {"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2\nok",
         {},
         M("high_entropy") + "\nok",
         {"high_entropy"}},
        {"abcdefghij0123456789abcdefghij0123456789", {}, "abcdefghij0123456789abcdefghij0123456789", {}},
        {distinct32 + "==", {}, M("high_entropy"), {"high_entropy"}},
        {distinct32 + "===", {}, M("high_entropy") + "=", {"high_entropy"}},
        {distinct32 + "= x", {}, M("high_entropy") + " x", {"high_entropy"}},
        // Sixteen characters twice each: exactly 4.0 bits per character.
        {"abcdefghABCD0123abcdefghABCD0123", {}, M("high_entropy"), {"high_entropy"}},
        // Fifteen twice and one other twice over: fewer than 16 distinct characters.
        {"abcdefghABCD012aabcdefghABCD012a", {}, "abcdefghABCD012aabcdefghABCD012a", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Redacted got = redact_terminal_text(c.text, c.released);
        EXPECT_EQ(got.text, c.expected);
        EXPECT_EQ(got.hidden, c.hidden);
    }
}

TEST(Redact, SpansAreSortedAndNeverMerged) {
    // The key rule sees "token" with the rest of the address as its value, the address rule the
    // password alone: with equal starts the shorter span wins, so the host stays visible.
    EXPECT_EQ(redact_terminal_text("https://token:abc12345@host.example/x", {}).text,
              "https://token:" + M("secret") + "@host.example/x");
    // A span that starts inside an earlier one is dropped whole, even where it reaches further.
    EXPECT_EQ(redact_terminal_text("token=https://u:pw1234@host.example/x", {}).text, "token=" + M("secret"));
    EXPECT_EQ(redact_terminal_text("see https://u:pw1234@host.example/x token=abc", {}).text,
              "see https://u:" + M("secret") + "@host.example/x token=" + M("secret"));
}

TEST(Redact, AlreadyHiddenValuesAreLeftAlone) {
    const Redacted got =
        redact_terminal_text("Password: s3cret99", std::vector<std::string_view>{"s3cret99"});
    EXPECT_EQ(got.text, "Password: " + M("released"));
    EXPECT_EQ(got.hidden, (Kinds{"released"}));
}

TEST(Redact, AllSixKindsAreListedInTableOrder) {
    const std::string text =
        "Password: typed1\n"
        "value r3l3ased!\n"
        "x eyJhbGciOi.eyJzdWIi.c2lnbmF0dX y\n"
        "-----BEGIN EC PRIVATE KEY-----\nMHc\n-----END EC PRIVATE KEY-----\n"
        "t abcdefghijklmnopABCDEFGH01234567 t\n"
        "token=abcd1234\n";
    const std::string_view released[] = {"r3l3ased!"};
    const Redacted got = redact_terminal_text(text, released);
    EXPECT_EQ(got.hidden,
              (Kinds{"secret", "private_key", "jwt", "high_entropy", "released", "typed_secret"}));
    EXPECT_EQ(got.text, "Password: " + M("typed_secret") + "\nvalue " + M("released") + "\nx " + M("jwt") +
                            " y\n" + M("private_key") + "\nt " + M("high_entropy") +
                            " t\ntoken=" + M("secret") + "\n");
}

TEST(Redact, RandomBytesNeverFaultAndTextWithoutASecretComesBackAsItWas) {
    std::mt19937_64 random(20261219);
    // Words the rules look for, so the random texts reach every step.
    const std::vector<std::string> pieces = {"password",
                                             "Password:",
                                             " ",
                                             "\t",
                                             "\n",
                                             "\r",
                                             ":",
                                             "=",
                                             "\"",
                                             "'",
                                             "token",
                                             "Bearer ",
                                             "authorization:",
                                             "basic ",
                                             "://",
                                             "@",
                                             "/",
                                             "mysql",
                                             "-p",
                                             "AKIA",
                                             "ABCDEFGHIJ012345",
                                             "eyJ",
                                             ".",
                                             "-----BEGIN ",
                                             "-----END ",
                                             "RSA PRIVATE KEY",
                                             "-----",
                                             "aB3",
                                             "\xE2\x80\xB9hidden:",
                                             "\xC2\xA0",
                                             "\xE2\x80\xA8",
                                             "\xFF",
                                             "\xC3",
                                             "\xE2\x80",
                                             "=="};
    const std::string_view released[] = {"abcd", "aB3aB3", "\xFF\xFF\xFF\xFF"};
    for (int round = 0; round < 10000; ++round) {
        std::string text;
        const auto length = random() % 200;
        const bool from_pieces = round % 2 == 0;
        for (std::size_t i = 0; i < length; ++i) {
            if (from_pieces)
                text += pieces[random() % pieces.size()];
            else
                text += static_cast<char>(random() % 256);
        }
        const Redacted got = redact_terminal_text(text, released);
        if (got.hidden.empty()) ASSERT_EQ(got.text, text) << round;
        // Bytes that no rule can read as a secret: no ASCII letter or digit, no ":" and no "=".
        std::string plain;
        for (char c : text) {
            const auto b = static_cast<unsigned char>(c);
            const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
            if (!alnum && c != ':' && c != '=') plain += c;
        }
        const Redacted untouched = redact_terminal_text(plain, {});
        ASSERT_EQ(untouched.text, plain) << round;
        ASSERT_TRUE(untouched.hidden.empty()) << round;
    }
}

}  // namespace
}  // namespace tavlin::terminal_safety
