// The redactor of terminal text: before a terminal's text leaves this computer (the assistant's
// window, an AI run's output), every secret it recognises is replaced by a visible marker
// "‹hidden:<kind>›" naming the kind of secret. Plain byte scans over UTF-8, no pattern engine:
// private-key blocks, values the vault released, what was typed at a password or code prompt,
// JSON Web Tokens, credentials in headers, key = value pairs, URLs and database client options,
// cloud access key identifiers, and long random-looking tokens.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin::terminal_safety {

// The six kinds, in this order wherever a list of them is built.
inline constexpr std::string_view hidden_kinds[] = {"secret",       "private_key", "jwt",
                                                    "high_entropy", "released",    "typed_secret"};

struct Redacted {
    std::string text;
    // The kinds hidden, each at most once, in the order of hidden_kinds.
    std::vector<std::string> hidden;

    friend bool operator==(const Redacted&, const Redacted&) = default;
};

// The text with its secrets masked. `released` are the forms of every value the vault released
// to the session or the run (matched exactly as passed; those shorter than 4 characters are not
// looked for). Never fails; any bytes, ill-formed UTF-8 included, give a result.
Redacted redact_terminal_text(std::string_view text, std::span<const std::string_view> released);

}  // namespace tavlin::terminal_safety
