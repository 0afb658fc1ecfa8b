// The redactor as it was before its searches went a block at a time: the reference the test holds
// the faster one to, output for output.
#include "terminal_safety/redact_reference.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <utility>

#include "core/text.hpp"

namespace tavlin::terminal_safety::reference {
namespace {

enum class Kind { secret, private_key, jwt, high_entropy, released, typed_secret };

// "‹" (U+2039) and "›" (U+203A) are three bytes each.
constexpr std::string_view kMarkerOpen = "\xE2\x80\xB9hidden:";
constexpr std::string_view kMarkerClose = "\xE2\x80\xBA";

constexpr std::string_view kPromptWords[] = {"password", "passphrase", "verification code", "one-time code",
                                             "otp"};
constexpr std::string_view kKeyNames[] = {"password", "passwd",  "secret",     "token",      "api_key",
                                          "apikey",   "api-key", "access_key", "secret_key", "private_key"};
// The last characters of the key names: a key word ending otherwise names none.
constexpr std::string_view kKeyNameEnds = "dtny";
static_assert(std::all_of(std::begin(kKeyNames), std::end(kKeyNames), [](std::string_view name) {
    return kKeyNameEnds.find(name.back()) != std::string_view::npos;
}));
constexpr std::string_view kAuthorizationSchemes[] = {"bearer", "basic", "token", "digest"};
constexpr std::string_view kCloudKeyPrefixes[] = {"AKIA", "ASIA", "AGPA", "AIDA",
                                                  "AROA", "ANPA", "ANVA", "APKA"};
constexpr std::string_view kDatabaseClients[] = {"mysql", "mysqldump", "mysqladmin", "mariadb",
                                                 "mariadb-dump"};

constexpr std::size_t kMaxColonDistance = 40;
constexpr std::size_t kMinReleasedChars = 4;
constexpr std::size_t kMinJwtBytes = 30;
constexpr std::size_t kMinBearerBytes = 8;
constexpr std::size_t kCloudKeyBytes = 20;
constexpr std::size_t kMinHighEntropyLineBytes = 40;
constexpr std::size_t kMinHighEntropyTokenBytes = 32;
constexpr double kMinEntropyBits = 4.0;
constexpr std::size_t kMaxEatenEquals = 2;

struct Span {
    std::size_t begin;
    std::size_t end;
    friend bool operator==(const Span&, const Span&) = default;
};

// The kinds a run noted.
class Noted {
public:
    void note(Kind kind) { seen_[static_cast<std::size_t>(kind)] = true; }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < seen_.size(); ++i)
            if (seen_[i]) out.emplace_back(hidden_kinds[i]);
        return out;
    }

private:
    std::array<bool, std::size(hidden_kinds)> seen_{};
};

void append_marker(std::string& out, Kind kind) {
    out += kMarkerOpen;
    out += hidden_kinds[static_cast<std::size_t>(kind)];
    out += kMarkerClose;
}

// ---- character classes (letters and digits are ASCII) ------------------------------------------

// One bit per class, looked up per byte: the scans below run over whole scrollbacks.
enum ClassBit : std::uint8_t {
    kAlnum = 1,
    kWordChar = 2,      // whole-word search: letter, digit, "_"
    kKeyWordChar = 4,   // letter, digit, "-", ".", "_" (also the JWT token characters)
    kSchemeChar = 8,    // letter, digit, "+", "-", "."
    kEntropyChar = 16,  // letter, digit, "+", "-", "_"
    kBase64Char = 32,   // letter, digit, "+", "/", "="
};

constexpr std::array<std::uint8_t, 256> kClasses = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        std::uint8_t bits = 0;
        if (alnum) bits |= kAlnum | kWordChar | kKeyWordChar | kSchemeChar | kEntropyChar | kBase64Char;
        if (c == '_') bits |= kWordChar | kKeyWordChar | kEntropyChar;
        if (c == '-') bits |= kKeyWordChar | kSchemeChar | kEntropyChar;
        if (c == '.') bits |= kKeyWordChar | kSchemeChar;
        if (c == '+') bits |= kSchemeChar | kEntropyChar | kBase64Char;
        if (c == '/' || c == '=') bits |= kBase64Char;
        table[static_cast<std::size_t>(c)] = bits;
    }
    return table;
}();

bool in_class(char c, ClassBit bit) {
    return (kClasses[static_cast<std::uint8_t>(c)] & bit) != 0;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
    return in_class(c, kAlnum);
}
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_quote(char c) {
    return c == '"' || c == '\'';
}
bool is_word_char(char c) {
    return in_class(c, kWordChar);
}

std::uint8_t byte_at(std::string_view s, std::size_t i) {
    return static_cast<std::uint8_t>(s[i]);
}

// The byte length of the Unicode white-space character that starts at `i`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
    const std::uint8_t b = byte_at(s, i);
    if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
    if (b == 0xC2 && i + 1 < s.size()) {
        const std::uint8_t c = byte_at(s, i + 1);
        return c == 0x85 || c == 0xA0 ? 2 : 0;
    }
    if (b < 0xE1 || b > 0xE3 || i + 2 >= s.size()) return 0;
    const std::uint8_t c = byte_at(s, i + 1);
    const std::uint8_t d = byte_at(s, i + 2);
    if (b == 0xE1) return c == 0x9A && d == 0x80 ? 3 : 0;  // U+1680
    if (b == 0xE3) return c == 0x80 && d == 0x80 ? 3 : 0;  // U+3000
    if (c == 0x80) return (d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF ? 3 : 0;
    return c == 0x81 && d == 0x9F ? 3 : 0;  // U+205F
}

// The byte length of the Unicode white-space character that ends just before `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    for (std::size_t length = 1; length <= 3 && length <= end; ++length)
        if (space_at(s, end - length) == length) return length;
    return 0;
}

// The first offset at or after `from` where a white-space character or a quote begins.
std::size_t value_end(std::string_view s, std::size_t from) {
    std::size_t i = from;
    while (i < s.size() && !is_quote(s[i]) && space_at(s, i) == 0) ++i;
    return i;
}

bool begins_hidden(std::string_view s, std::size_t at) {
    return s.substr(std::min(at, s.size())).starts_with(kMarkerOpen);
}

// The first occurrence of `needle` at or after `from`. The C library's search skips ahead by
// more than one byte where it can, which a first-byte search over common letters cannot.
std::size_t find_text(std::string_view text, std::string_view needle, std::size_t from = 0) {
    if (from > text.size()) return std::string_view::npos;
    const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
    return hit == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// ---- shared scans --------------------------------------------------------------------------------

// A text with its ASCII letters lowered (the same byte offsets), for the case-insensitive searches.
class LoweredText {
public:
    explicit LoweredText(std::string_view text) : lowered_(text) {
        // Eight bytes at a time: a byte from "A" to "Z" (its top bit clear) gets the bit 0x20.
        constexpr std::uint64_t ones = 0x0101010101010101;
        constexpr std::uint64_t tops = 0x80 * ones;
        char* data = lowered_.data();
        std::size_t i = 0;
        for (; i + 8 <= lowered_.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            const std::uint64_t low = word & ~tops;
            const std::uint64_t at_least_a = low + (0x80 - 'A') * ones;
            const std::uint64_t above_z = low + (0x7F - 'Z') * ones;
            const std::uint64_t upper = at_least_a & ~above_z & ~word & tops;
            word |= upper >> 2;
            std::memcpy(data + i, &word, 8);
        }
        for (; i < lowered_.size(); ++i) {
            const auto c = static_cast<std::uint8_t>(data[i]);
            if (c >= 'A' && c <= 'Z') data[i] = static_cast<char>(c + ('a' - 'A'));
        }
    }
    std::string_view text() const { return lowered_; }

    // For each of `words` (lower case, holding a letter), the start offsets of its whole-word
    // occurrences, ascending: the character before and the one after are no word characters,
    // and bytes beyond ASCII count as boundaries. No entry of the tables overlaps itself, so
    // going on one byte after an occurrence finds the same ones as going on from its end.
    // Each word is looked for at the places of its rarest letter in everyday text, one walk
    // per letter for all the words that chose it.
    std::vector<std::vector<std::size_t>> find_words(std::span<const std::string_view> words) const {
        static constexpr std::string_view kRareFirst = "zqxjkvbpygfwmucldrhsnioate";
        std::vector<std::size_t> pick(words.size());
        for (std::size_t w = 0; w < words.size(); ++w) {
            std::size_t best = kRareFirst.size();
            for (std::size_t k = 0; k < words[w].size(); ++k) {
                const std::size_t rank = kRareFirst.find(words[w][k]);
                if (rank < best) best = rank, pick[w] = k;
            }
            assert(best < kRareFirst.size());
        }
        std::vector<std::vector<std::size_t>> found(words.size());
        const char* const data = lowered_.data();
        const std::size_t size = lowered_.size();
        // The words that chose the letter walked, with what a place is checked against first.
        struct Candidate {
            std::size_t word;
            std::size_t pick;
            std::size_t size;
            char first;
            char last;
        };
        std::vector<Candidate> group;
        for (std::size_t first = 0; first < words.size(); ++first) {
            const char letter = words[first][pick[first]];
            bool walked = false;
            for (std::size_t w = 0; w < first; ++w) walked = walked || words[w][pick[w]] == letter;
            if (walked) continue;
            group.clear();
            for (std::size_t w = first; w < words.size(); ++w)
                if (words[w][pick[w]] == letter)
                    group.push_back({w, pick[w], words[w].size(), words[w].front(), words[w].back()});
            for (const void* hit = std::memchr(data, letter, size); hit != nullptr;) {
                const auto place = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
                for (const Candidate& c : group) {
                    if (place < c.pick) continue;
                    const std::size_t at = place - c.pick;
                    const std::size_t end = at + c.size;
                    // The first and last letters first: most places of a common letter fail there,
                    // at less cost than a call.
                    if (end > size || data[at] != c.first || data[end - 1] != c.last ||
                        std::memcmp(data + at, words[c.word].data(), c.size) != 0)
                        continue;
                    if (at > 0 && is_word_char(data[at - 1])) continue;
                    if (end < size && is_word_char(data[end])) continue;
                    found[c.word].push_back(at);
                }
                hit = place + 1 < size ? std::memchr(data + place + 1, letter, size - place - 1) : nullptr;
            }
        }
        return found;
    }

private:
    std::string lowered_;
};

std::size_t skip_blanks(std::string_view text, std::size_t p) {
    while (p < text.size() && is_blank(text[p])) ++p;
    return std::min(p, text.size());
}

std::optional<Span> value_span(std::string_view text, std::size_t start) {
    if (start < text.size() && is_quote(text[start])) ++start;
    if (start >= text.size() || begins_hidden(text, start)) return std::nullopt;
    const std::size_t end = value_end(text, start);
    if (end == start) return std::nullopt;
    return Span{start, end};
}

bool has_mixed_classes(std::string_view s) {
    bool lower = false, upper = false, digit = false;
    for (char c : s) {
        lower = lower || (c >= 'a' && c <= 'z');
        upper = upper || (c >= 'A' && c <= 'Z');
        digit = digit || is_digit(c);
    }
    return lower && upper && digit;
}

// Each line (without its line feed; a carriage return stays) through `rule`, which answers a
// replacement or nothing.
template <class Rule>
std::string rewrite_lines(std::string owned, Rule&& rule, bool& changed) {
    const std::string_view text = owned;
    std::string out;
    std::size_t copied = 0;  // text[copied, start) is still to be appended
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
        if (std::optional<std::string> replaced = rule(text.substr(start, end - start))) {
            if (out.empty()) out.reserve(text.size());
            out += text.substr(copied, start - copied);
            out += *replaced;
            copied = end;
            changed = true;
        }
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
    if (copied == 0) return owned;
    out += text.substr(copied);
    return out;
}

// The line around byte `at`: from after the line feed before it to the next line feed.
Span line_around(std::string_view text, std::size_t at) {
    const std::size_t before = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    const std::size_t begin = before == std::string_view::npos ? 0 : before + 1;
    const std::size_t feed = text.find('\n', at);
    return {begin, feed == std::string_view::npos ? text.size() : feed};
}

struct TokenVerdict {
    bool hit = false;
    std::size_t eat = 0;
};

// Every maximal run of class characters through `test` (the token and the text after it); a hit
// becomes the marker, and the `eat` bytes after the token go with it. The test never hits a
// token shorter than `min_length`, so the walk passes over stretches that cannot hold one.
template <class Test>
std::string rewrite_tokens(std::string owned, ClassBit token_class, std::size_t min_length, Test&& test,
                           Kind kind, bool& changed) {
    const std::string_view text = owned;
    assert(min_length > 0);
    std::string out;
    std::size_t copied = 0;  // text[copied, i) is still to be appended
    // i is 0 or follows a byte outside the class, so no token starts before i and runs past it.
    std::size_t i = 0;
    while (i + min_length <= text.size()) {
        // A token long enough that starts in [i, i + min_length) holds the byte i + min_length - 1;
        // the shorter ones before it are passed over unread.
        const std::size_t probe = i + min_length - 1;
        if (!in_class(text[probe], token_class)) {
            i = probe + 1;
            continue;
        }
        std::size_t token_start = probe;
        while (token_start > i && in_class(text[token_start - 1], token_class)) --token_start;
        i = probe + 1;
        while (i < text.size() && in_class(text[i], token_class)) ++i;
        const std::string_view token = text.substr(token_start, i - token_start);
        const TokenVerdict verdict = token.size() < min_length ? TokenVerdict{} : test(token, text.substr(i));
        if (verdict.hit) {
            if (out.empty()) out.reserve(text.size());
            out += text.substr(copied, token_start - copied);
            append_marker(out, kind);
            i += std::min(verdict.eat, text.size() - i);
            copied = i;
            changed = true;
            // Eaten bytes are outside the class; without any, the byte at i is.
            if (verdict.eat == 0 && i < text.size()) ++i;
        } else if (i < text.size()) {
            ++i;
        }
    }
    if (copied == 0) return owned;
    out += text.substr(copied);
    return out;
}

// ---- step 1: private-key blocks -------------------------------------------------------------------

bool is_private_key_label(std::string_view label) {
    if (label.size() < 11 || !label.ends_with("PRIVATE KEY")) return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c) || c == ' '; });
}

std::optional<Span> find_pem_line(std::string_view text, std::string_view word, std::size_t from) {
    std::string head = "-----";
    head += word;
    head += ' ';
    for (std::size_t at = find_text(text, head, from); at != std::string_view::npos;
         at = find_text(text, head, at + 1)) {
        const std::size_t label_start = at + head.size();
        const std::size_t close = find_text(text, "-----", label_start);
        if (close == std::string_view::npos) continue;
        if (is_private_key_label(text.substr(label_start, close - label_start))) return Span{at, close + 5};
    }
    return std::nullopt;
}

std::string hide_private_keys(std::string_view text, Noted& noted) {
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t cursor = 0;
    while (const std::optional<Span> begin = find_pem_line(text, "BEGIN", cursor)) {
        out += text.substr(cursor, begin->begin - cursor);
        append_marker(out, Kind::private_key);
        noted.note(Kind::private_key);
        const std::optional<Span> end = find_pem_line(text, "END", begin->end);
        cursor = end ? end->end : text.size();
    }
    out += text.substr(cursor);
    return out;
}

// ---- step 2: released values ------------------------------------------------------------------------

std::string hide_released(std::string text, std::span<const std::string_view> released, Noted& noted) {
    std::vector<std::string_view> values;
    for (std::string_view value : released)
        if (utf8_length(value) >= kMinReleasedChars) values.push_back(value);
    std::stable_sort(values.begin(), values.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    for (std::string_view value : values) {
        std::size_t at = find_text(text, value);
        if (at == std::string::npos) continue;
        std::string out;
        std::size_t kept = 0;
        out.reserve(text.size());
        for (; at != std::string::npos; at = find_text(text, value, kept)) {
            out.append(text, kept, at - kept);
            append_marker(out, Kind::released);
            kept = at + value.size();
        }
        out.append(text, kept);
        text = std::move(out);
        noted.note(Kind::released);
    }
    return text;
}

// ---- step 3: typed secrets ----------------------------------------------------------------------------

// `pairs` are the line's prompt words (offsets into the line), sorted by start, then end.
std::optional<std::string> typed_secret_line(std::string_view line, std::span<const Span> pairs) {
    for (const Span& pair : pairs) {
        const std::size_t colon = line.find(':', pair.end);
        if (colon == std::string_view::npos || colon - pair.end > kMaxColonDistance) continue;
        const std::size_t v = skip_blanks(line, colon + 1);
        std::size_t end = line.size();
        while (end > v) {
            const std::size_t space = space_before(line, end);
            if (space == 0) break;
            end -= space;
        }
        if (end == v || begins_hidden(line, v)) return std::nullopt;
        std::string out(line.substr(0, v));
        append_marker(out, Kind::typed_secret);
        out += line.substr(end);
        return out;
    }
    return std::nullopt;
}

// Line by line; the prompt words are looked for in the whole text at once (a word holds no line
// feed, so each occurrence lies in one line, as a search line by line would find it).
std::string hide_typed_secrets(std::string owned, Noted& noted) {
    const std::string_view text = owned;
    const LoweredText lowered(text);
    std::vector<Span> pairs;
    const auto found = lowered.find_words(kPromptWords);
    for (std::size_t w = 0; w < found.size(); ++w)
        for (std::size_t at : found[w]) pairs.push_back({at, at + kPromptWords[w].size()});
    if (pairs.empty()) return owned;
    std::stable_sort(pairs.begin(), pairs.end(), [](const Span& a, const Span& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t copied = 0;
    for (std::size_t next = 0; next < pairs.size();) {
        const Span line = line_around(text, pairs[next].begin);
        std::vector<Span> in_line;
        for (; next < pairs.size() && pairs[next].begin < line.end; ++next)
            in_line.push_back({pairs[next].begin - line.begin, pairs[next].end - line.begin});
        if (std::optional<std::string> replaced =
                typed_secret_line(text.substr(line.begin, line.end - line.begin), in_line)) {
            out += text.substr(copied, line.begin - copied);
            out += *replaced;
            copied = line.end;
            noted.note(Kind::typed_secret);
        }
    }
    if (copied == 0) return owned;
    out += text.substr(copied);
    return out;
}

// ---- step 4: JSON Web Tokens ----------------------------------------------------------------------------

TokenVerdict is_jwt_token(std::string_view token, std::string_view) {
    if (token.size() < kMinJwtBytes || !token.starts_with("eyJ")) return {};
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = token.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? token.size() : dot;
        if (end == start) return {};
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return {.hit = parts == 3, .eat = 0};
}

// ---- step 5: secret spans ---------------------------------------------------------------------------------

constexpr std::string_view kAuthorizationHeader = "authorization";
constexpr std::string_view kBearerWord = "bearer";

// `headers` are the places of the word "authorization".
void authorization_spans(std::string_view text, const LoweredText& lowered,
                         std::span<const std::size_t> headers, std::vector<Span>& spans) {
    static constexpr std::string_view kHeader = kAuthorizationHeader;
    for (std::size_t a : headers) {
        const std::size_t p = skip_blanks(text, a + kHeader.size());
        if (p >= text.size() || text[p] != ':') continue;
        const std::size_t b = skip_blanks(text, p + 1);
        std::size_t start = b;
        for (std::string_view scheme : kAuthorizationSchemes) {
            if (lowered.text().substr(b).starts_with(scheme)) {
                const std::size_t after = b + scheme.size();
                if (after < text.size() && is_blank(text[after])) start = skip_blanks(text, after);
                break;
            }
        }
        if (std::optional<Span> span = value_span(text, start)) spans.push_back(*span);
    }
}

// A key word is followed by an optional quote, blanks and then ":" or "=": each of those
// signs, looked at backwards, names the one key word that may precede it.
void key_value_spans(std::string_view text, const LoweredText& lowered, std::vector<Span>& spans) {
    const auto at_sign = [&](std::size_t sign) {
        std::size_t end = sign;
        while (end > 0 && is_blank(text[end - 1])) --end;
        if (end > 0 && is_quote(text[end - 1])) --end;
        if (end == 0 || !in_class(text[end - 1], kKeyWordChar)) return;
        std::size_t start = end - 1;
        while (start > 0 && in_class(text[start - 1], kKeyWordChar)) --start;
        const std::string_view key = lowered.text().substr(start, end - start);
        if (kKeyNameEnds.find(key.back()) == std::string_view::npos ||
            std::none_of(std::begin(kKeyNames), std::end(kKeyNames),
                         [&](std::string_view name) { return key.ends_with(name); }))
            return;
        if (std::optional<Span> span = value_span(text, skip_blanks(text, sign + 1))) spans.push_back(*span);
    };
    // The spans are sorted before they are applied: the order they are found in is free.
    for (char sign : {':', '='})
        for (std::size_t at = text.find(sign); at != std::string_view::npos; at = text.find(sign, at + 1))
            at_sign(at);
}

void url_password_spans(std::string_view text, std::vector<Span>& spans) {
    for (std::size_t c = text.find("://"); c != std::string_view::npos; c = text.find("://", c + 3)) {
        if (c == 0 || !in_class(text[c - 1], kSchemeChar)) continue;
        const std::size_t authority = c + 3;
        std::size_t end = authority;
        while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
               space_at(text, end) == 0)
            ++end;
        const std::string_view host_part = text.substr(authority, end - authority);
        const std::size_t at = host_part.rfind('@');
        if (at == std::string_view::npos) continue;
        const std::size_t colon = host_part.substr(0, at).find(':');
        if (colon == std::string_view::npos || colon + 1 == at) continue;
        if (begins_hidden(text, authority + colon + 1)) continue;
        spans.push_back({authority + colon + 1, authority + at});
    }
}

// Line by line: the clients are looked for in the whole text at once (as for the prompt words).
// `found` are the places of each database client, in table order.
void database_password_spans(std::string_view text, std::span<const std::vector<std::size_t>> found,
                             std::vector<Span>& spans) {
    std::vector<std::size_t> ends;
    for (std::size_t w = 0; w < found.size(); ++w)
        for (std::size_t at : found[w]) ends.push_back(at + kDatabaseClients[w].size());
    std::sort(ends.begin(), ends.end());
    std::size_t line_end = 0;
    bool any_line = false;
    for (std::size_t from : ends) {
        // The smallest end of a line comes first; the line's others are passed over.
        if (any_line && from <= line_end) continue;
        line_end = line_around(text, from == 0 ? 0 : from - 1).end;
        any_line = true;
        for (std::size_t i = from; i < line_end;) {
            if (const std::size_t space = space_at(text, i); space > 0) {
                i += space;
                continue;
            }
            const std::size_t token = i;
            while (i < line_end && space_at(text, i) == 0) ++i;
            if (i - token >= 3 && text.substr(token).starts_with("-p") && !begins_hidden(text, token + 2))
                spans.push_back({token + 2, i});
        }
    }
}

void cloud_key_spans(std::string_view text, std::vector<Span>& spans) {
    // Every prefix begins with "A".
    for (std::size_t k = text.find('A'); k != std::string_view::npos && k + kCloudKeyBytes <= text.size();
         k = text.find('A', k + 1)) {
        if (k > 0 && is_alnum(text[k - 1])) continue;
        if (k + kCloudKeyBytes < text.size() && is_alnum(text[k + kCloudKeyBytes])) continue;
        const std::string_view prefix = text.substr(k, 4);
        if (std::find(std::begin(kCloudKeyPrefixes), std::end(kCloudKeyPrefixes), prefix) ==
            std::end(kCloudKeyPrefixes))
            continue;
        const std::string_view rest = text.substr(k + 4, kCloudKeyBytes - 4);
        if (std::all_of(rest.begin(), rest.end(),
                        [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); }))
            spans.push_back({k, k + kCloudKeyBytes});
    }
}

// `words` are the places of the word "bearer".
void bearer_spans(std::string_view text, std::span<const std::size_t> words, std::vector<Span>& spans) {
    static constexpr std::string_view kWord = kBearerWord;
    for (std::size_t a : words) {
        const std::size_t s = skip_blanks(text, a + kWord.size());
        if (s == a + kWord.size()) continue;
        if (std::optional<Span> span = value_span(text, s);
            span && span->end - span->begin >= kMinBearerBytes)
            spans.push_back(*span);
    }
}

std::string hide_secret_spans(std::string owned, Noted& noted) {
    const std::string_view text = owned;
    const LoweredText lowered(text);
    // The words of the rules, found in one walk: the header, "bearer", then the database clients.
    static const std::vector<std::string_view> kWords = [] {
        std::vector<std::string_view> words{kAuthorizationHeader, kBearerWord};
        words.insert(words.end(), std::begin(kDatabaseClients), std::end(kDatabaseClients));
        return words;
    }();
    const auto found = lowered.find_words(kWords);
    std::vector<Span> spans;
    authorization_spans(text, lowered, found[0], spans);
    key_value_spans(text, lowered, spans);
    url_password_spans(text, spans);
    database_password_spans(text, std::span(found).subspan(2), spans);
    cloud_key_spans(text, spans);
    bearer_spans(text, found[1], spans);
    if (spans.empty()) return owned;
    noted.note(Kind::secret);
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
    std::string out;
    out.reserve(text.size() + 256);
    std::size_t cursor = 0;
    for (const Span& span : spans) {
        // Spans are not merged: one that starts inside an earlier one is dropped whole.
        if (span.begin < cursor) continue;
        out += text.substr(cursor, span.begin - cursor);
        append_marker(out, Kind::secret);
        cursor = span.end;
    }
    out += text.substr(cursor);
    return out;
}

// ---- steps 6 and 7: high entropy ------------------------------------------------------------------------

std::optional<std::string> high_entropy_line(std::string_view line) {
    if (line.size() < kMinHighEntropyLineBytes) return std::nullopt;
    if (!std::all_of(line.begin(), line.end(), [](char c) { return in_class(c, kBase64Char); }) ||
        !has_mixed_classes(line))
        return std::nullopt;
    std::string out;
    append_marker(out, Kind::high_entropy);
    return out;
}

double shannon_entropy(std::string_view token) {
    std::array<std::size_t, 256> counts{};
    for (char c : token) ++counts[static_cast<std::uint8_t>(c)];
    const auto total = static_cast<double>(token.size());
    double entropy = 0.0;
    for (std::size_t count : counts) {
        if (count == 0) continue;
        const double p = static_cast<double>(count) / total;
        entropy -= p * std::log2(p);
    }
    return entropy;
}

TokenVerdict is_high_entropy_token(std::string_view token, std::string_view after) {
    if (token.size() < kMinHighEntropyTokenBytes || !has_mixed_classes(token)) return {};
    if (shannon_entropy(token) < kMinEntropyBits) return {};
    std::size_t eat = 0;
    while (eat < kMaxEatenEquals && eat < after.size() && after[eat] == '=') ++eat;
    return {.hit = true, .eat = eat};
}

}  // namespace

Redacted redact_terminal_text(std::string_view input, std::span<const std::string_view> released) {
    Noted noted;
    std::string text = hide_private_keys(input, noted);
    text = hide_released(std::move(text), released, noted);

    text = hide_typed_secrets(std::move(text), noted);

    bool changed = false;
    // Every token the rule hides begins with "eyJ".
    if (find_text(text, "eyJ") != std::string::npos)
        text = rewrite_tokens(std::move(text), kKeyWordChar, kMinJwtBytes, is_jwt_token, Kind::jwt, changed);
    if (changed) noted.note(Kind::jwt);

    text = hide_secret_spans(std::move(text), noted);

    changed = false;
    text = rewrite_lines(std::move(text), high_entropy_line, changed);
    text = rewrite_tokens(std::move(text), kEntropyChar, kMinHighEntropyTokenBytes, is_high_entropy_token,
                          Kind::high_entropy, changed);
    if (changed) noted.note(Kind::high_entropy);

    return {.text = std::move(text), .hidden = noted.kinds()};
}

}  // namespace tavlin::terminal_safety::reference
