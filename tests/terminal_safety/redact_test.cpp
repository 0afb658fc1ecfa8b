#include "terminal_safety/redact.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "terminal_safety/redact_reference.hpp"
#include "terminal_safety/text_search.hpp"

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

// `unit` repeated to at least `bytes` bytes.
std::string repeated(std::string_view unit, std::size_t bytes) {
    std::string text;
    while (text.size() < bytes) text += unit;
    return text;
}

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
        // Runs of many signs: every sign's value reaches to the run's end, and the first one hides
        // it all. A scrollback of them once read each run again for every sign in it.
        {repeated("token=", 65'536), {}, "token=" + M("secret"), {"secret"}},
        {repeated("Authorization:", 65'536), {}, "Authorization:" + M("secret"), {"secret"}},
        {"password" + std::string(40, '.') + ": hunter22",
         {},
         "password" + std::string(40, '.') + ": " + M("typed_secret"),
         {"typed_secret"}},
        {"password" + std::string(41, '.') + ": hunter22",
         {},
         "password" + std::string(41, '.') + ": hunter22",
         {}},
        {repeated("password ", 65'536), {}, repeated("password ", 65'536), {}},
        {repeated("password ", 65'536) + ": hunter22",
         {},
         repeated("password ", 65'536) + ": " + M("typed_secret"),
         {"typed_secret"}},
        {"token=a'token=b c token=d",
         {},
         "token=" + M("secret") + "'token=" + M("secret") + " c token=" + M("secret"),
         {"secret"}},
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

// ---- the block searches against plain byte searches, and the redactor against its earlier self ----

// A text in a block of exactly its size, so that a search reading past its end is caught (under
// the address sanitizer) rather than reading the spare room of a string.
struct ExactText {
    explicit ExactText(std::string_view text) : size(text.size()), bytes(new char[text.size()]) {
        std::copy(text.begin(), text.end(), bytes.get());
    }
    std::size_t size;
    std::unique_ptr<char[]> bytes;
};

std::string random_search_text(std::mt19937_64& random) {
    // Mostly the bytes the searches look at, with runs long enough to cross blocks.
    static constexpr std::string_view kBytes = "aAbBpPzZ09:=+/-._ \n\r\x80\xE2\xFF";
    std::string text;
    const std::size_t length = random() % 260;
    while (text.size() < length) {
        const char c = kBytes[random() % kBytes.size()];
        text.append(random() % 4 == 0 ? 1 + random() % 45 : 1, c);
    }
    text.resize(length);
    return text;
}

std::vector<std::size_t> plain_probe(std::string_view text, const WordProbe& probe) {
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i + probe.size <= text.size(); ++i) {
        bool hit = true;
        for (int k = 0; k < 3; ++k)
            hit = hit &&
                  (static_cast<std::uint8_t>(text[i + probe.offset[k]]) | probe.fold[k]) == probe.byte[k];
        if (hit) places.push_back(i);
    }
    return places;
}

std::vector<std::size_t> plain_signs(std::string_view text) {
    std::vector<std::size_t> places;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == ':' || text[i] == '=' || (text[i] == 'A' && i + 3 < text.size() && text[i + 3] == 'A'))
            places.push_back(i);
    return places;
}

using Runs = std::vector<std::pair<std::size_t, std::size_t>>;

Runs plain_runs(std::string_view text, RunClass run_class, std::size_t min_length) {
    const auto member = [&](char c) {
        const auto b = static_cast<unsigned char>(c);
        const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        const std::string_view extras = run_class == RunClass::base64    ? "+/="
                                        : run_class == RunClass::entropy ? "+-_"
                                                                         : "-._";
        return alnum || extras.find(c) != std::string_view::npos;
    };
    Runs runs;
    for (std::size_t i = 0; i < text.size();) {
        if (!member(text[i])) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && member(text[end])) ++end;
        if (end - i >= min_length) runs.emplace_back(i, end);
        i = end;
    }
    return runs;
}

TEST(Redact, SearchesAnswerWhatPlainSearchesAnswer) {
    const std::vector<std::string_view> words = {
        "password", "otp", "verification code", "mysql", "a", "ab", ":=", "A-z9", "bearer"};
    for (const std::size_t width : {std::size_t{16}, std::size_t{32}}) {
        const TextSearch* search = text_search_of_width(width);
        if (search == nullptr) {
            ADD_FAILURE() << "this processor runs no searches " << width << " bytes at a time";
            continue;
        }
        ASSERT_EQ(search->width, width);
        std::mt19937_64 random(width);
        for (int round = 0; round < 4000; ++round) {
            const std::string text = random_search_text(random);
            const ExactText exact(text);
            SCOPED_TRACE(testing::Message() << "width " << width << " round " << round);

            const std::string_view word = words[random() % words.size()];
            const WordProbe probe = word_probe(word);
            std::vector<std::size_t> places;
            auto add = [&](std::size_t at) { places.push_back(at); };
            const PlaceSink sink{[](void* c, std::size_t at) { (*static_cast<decltype(add)*>(c))(at); },
                                 &add};
            search->find_probe(exact.bytes.get(), exact.size, probe, sink);
            ASSERT_EQ(places, plain_probe(text, probe)) << word;

            places.clear();
            search->find_signs(exact.bytes.get(), exact.size, sink);
            ASSERT_EQ(places, plain_signs(text));

            const auto run_class = static_cast<RunClass>(random() % 3);
            const std::size_t min_length = 1 + random() % 50;
            Runs runs;
            auto add_run = [&](std::size_t begin, std::size_t end) { runs.emplace_back(begin, end); };
            search->find_runs(exact.bytes.get(), exact.size, run_class, min_length,
                              {[](void* c, std::size_t begin, std::size_t end) {
                                   (*static_cast<decltype(add_run)*>(c))(begin, end);
                               },
                               &add_run});
            ASSERT_EQ(runs, plain_runs(text, run_class, min_length)) << min_length;
        }
    }
    // Either case of a letter is found, and only that letter.
    const WordProbe probe = word_probe("Otp");
    EXPECT_EQ(plain_probe("oTP OTP otp 0tp o\x54p", probe), (std::vector<std::size_t>{0, 4, 8, 16}));
}

TEST(Redact, AnswersWhatTheEarlierRedactorAnswered) {
    std::mt19937_64 random(20261220);
    const std::vector<std::string> pieces = {"password",
                                             "PassWord:",
                                             "Verification Code",
                                             "one-time code",
                                             "OTP",
                                             " ",
                                             "\t",
                                             "\n",
                                             "\r\n",
                                             ":",
                                             "=",
                                             "\"",
                                             "'",
                                             "token",
                                             "API_KEY",
                                             "db_passwd",
                                             "Bearer ",
                                             "AUTHORIZATION:",
                                             "basic ",
                                             "Digest ",
                                             "://",
                                             "https://u:",
                                             "@",
                                             "/",
                                             "mysql",
                                             "MariaDB-dump",
                                             "-p",
                                             "AKIA",
                                             "ASIA",
                                             "ANVA",
                                             "ABCDEFGHIJ012345",
                                             "eyJ",
                                             "eyJhbGciOi.eyJzdWIi.c2lnbmF0dX",
                                             ".",
                                             "-----BEGIN ",
                                             "-----END ",
                                             "RSA PRIVATE KEY",
                                             "-----",
                                             "aB3",
                                             "QUJDREVGR0hJSktMTU5PUFFSU1RVVldY",
                                             "abcdefghijklmnopABCDEFGH01234567",
                                             "+",
                                             "_",
                                             "==",
                                             "\xE2\x80\xB9hidden:",
                                             "\xE2\x80\xBA",
                                             "\xC2\xA0",
                                             "\xE2\x80\xA8",
                                             "\xFF",
                                             "\xC3",
                                             "x",
                                             "r3leased!"};
    const std::string_view released[] = {"r3leased!", "aB3aB3", "abcd1234"};
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        const auto length = random() % 120;
        for (std::size_t i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
        const auto values = std::span(released).first(random() % 4);
        const Redacted got = redact_terminal_text(text, values);
        const Redacted before = reference::redact_terminal_text(text, values);
        ASSERT_EQ(got.text, before.text) << round << ": " << text;
        ASSERT_EQ(got.hidden, before.hidden) << round;
    }
}

}  // namespace
}  // namespace tavlin::terminal_safety
