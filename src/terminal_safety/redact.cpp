#include "terminal_safety/redact.hpp"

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
#include "terminal_safety/text_search.hpp"

namespace tavlin::terminal_safety {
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

// The byte length of the Unicode white-space character that starts at `i`, or 0: the bytes
// from 0x21 to 0x7F (most of a terminal's text) answered at once, the others below.
std::size_t space_at_other(std::string_view s, std::size_t i);
std::size_t space_at(std::string_view s, std::size_t i) {
    const std::uint8_t b = byte_at(s, i);
    return b > 0x20 && b < 0x80 ? 0 : space_at_other(s, i);
}

std::size_t space_at_other(std::string_view s, std::size_t i) {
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

// The first offset at or after `from` where a white-space character or a quote begins. Every
// place inside a run without either has the run's end as its answer, so the last run read is
// kept: a run of many signs (`token=token=…`, `Authorization:Authorization:…`) is read once, not
// once per sign, as long as the places are asked for in ascending order.
class ValueEnds {
public:
    explicit ValueEnds(std::string_view s) : s_(s) {}
    std::size_t operator()(std::size_t from) {
        if (from >= run_begin_ && from <= run_end_) return run_end_;
        std::size_t i = from;
        while (i < s_.size() && !is_quote(s_[i]) && space_at(s_, i) == 0) ++i;
        run_begin_ = from;
        run_end_ = i;
        return i;
    }

private:
    std::string_view s_;
    std::size_t run_begin_ = 1;
    std::size_t run_end_ = 0;
};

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

template <class F>
PlaceSink place_sink(F& f) {
    return {[](void* context, std::size_t at) { (*static_cast<F*>(context))(at); }, &f};
}
template <class F>
RunSink run_sink(F& f) {
    return {
        [](void* context, std::size_t begin, std::size_t end) { (*static_cast<F*>(context))(begin, end); },
        &f};
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether `text` at `at` holds `lower` (lower case) with its ASCII letters in either case.
bool holds_folded(std::string_view text, std::size_t at, std::string_view lower) {
    if (at > text.size() || text.size() - at < lower.size()) return false;
    for (std::size_t k = 0; k < lower.size(); ++k)
        if (ascii_lower(text[at + k]) != lower[k]) return false;
    return true;
}

// For each of `words` (lower case, holding a letter), the start offsets of its whole-word
// occurrences in either case, ascending: the character before and the one after are no word
// characters, and bytes beyond ASCII count as boundaries. Each word is found by three of its bytes
// compared a block at a time on the text itself, then read whole where all three are; words that
// begin with the same four bytes are found together, by three of those.
std::vector<std::vector<std::size_t>> find_words(std::string_view text,
                                                 std::span<const std::string_view> words) {
    constexpr std::size_t kShared = 4;
    std::vector<std::vector<std::size_t>> found(words.size());
    const TextSearch& search = text_search();
    std::vector<std::size_t> group;
    for (std::size_t w = 0; w < words.size(); ++w) {
        const std::string_view word = words[w];
        const auto shares = [&](std::size_t other) {
            return word.size() >= kShared && words[other].size() >= kShared &&
                   words[other].substr(0, kShared) == word.substr(0, kShared);
        };
        bool done = false;
        for (std::size_t earlier = 0; earlier < w && !done; ++earlier) done = shares(earlier);
        if (done) continue;
        group.clear();
        for (std::size_t other = w; other < words.size(); ++other)
            if (other == w || shares(other)) group.push_back(other);
        auto check = [&](std::size_t at) {
            if (at > 0 && is_word_char(text[at - 1])) return;
            for (std::size_t g : group) {
                const std::string_view candidate = words[g];
                if (!holds_folded(text, at, candidate)) continue;
                if (at + candidate.size() < text.size() && is_word_char(text[at + candidate.size()]))
                    continue;
                found[g].push_back(at);
            }
        };
        const std::string_view probed = group.size() > 1 ? word.substr(0, kShared) : word;
        search.find_probe(text.data(), text.size(), word_probe(probed), place_sink(check));
    }
    return found;
}

// Every occurrence of `needle` (not empty), ascending, overlapping ones included.
std::vector<std::size_t> find_all(std::string_view text, std::string_view needle) {
    std::vector<std::size_t> places;
    auto check = [&](std::size_t at) {
        if (std::memcmp(text.data() + at, needle.data(), needle.size()) == 0) places.push_back(at);
    };
    text_search().find_probe(text.data(), text.size(), word_probe(needle, true), place_sink(check));
    return places;
}

// A text rebuilt from pieces of an earlier one and markers, its size reserved once.
class Rebuilt {
public:
    Rebuilt(std::string_view from, std::size_t markers) : from_(from) {
        out_.reserve(from.size() + markers * (kMarkerOpen.size() + kMarkerClose.size() + 12));
    }
    // The earlier text up to `at`, then the marker; the earlier text resumes at `resume`.
    void mark(std::size_t at, std::size_t resume, Kind kind) {
        out_.append(from_, copied_, at - copied_);
        append_marker(out_, kind);
        copied_ = resume;
    }
    std::string finish() && {
        out_.append(from_, copied_);
        return std::move(out_);
    }

private:
    std::string_view from_;
    std::string out_;
    std::size_t copied_ = 0;
};

std::size_t skip_blanks(std::string_view text, std::size_t p) {
    while (p < text.size() && is_blank(text[p])) ++p;
    return std::min(p, text.size());
}

std::optional<Span> value_span(std::string_view text, std::size_t start, ValueEnds& value_end) {
    if (start < text.size() && is_quote(text[start])) ++start;
    if (start >= text.size() || begins_hidden(text, start)) return std::nullopt;
    const std::size_t end = value_end(start);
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

// Every maximal run of the class at least `min_length` long through `test` (the token and the
// text after it); a hit becomes the marker, and the `eat` bytes after the token go with it (they
// are outside the class, so no later run holds them).
template <class Test>
std::vector<Span> token_hits(std::string_view text, RunClass run_class, std::size_t min_length, Test&& test) {
    std::vector<Span> hits;
    auto at_run = [&](std::size_t begin, std::size_t end) {
        const TokenVerdict verdict = test(text.substr(begin, end - begin), text.substr(end));
        if (verdict.hit) hits.push_back({begin, end + std::min(verdict.eat, text.size() - end)});
    };
    text_search().find_runs(text.data(), text.size(), run_class, min_length, run_sink(at_run));
    return hits;
}

// `hits` ascending and apart, each replaced by the marker.
std::string replace_hits(std::string owned, std::span<const Span> hits, Kind kind) {
    if (hits.empty()) return owned;
    Rebuilt out(owned, hits.size());
    for (const Span& hit : hits) out.mark(hit.begin, hit.end, kind);
    return std::move(out).finish();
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
    // Most texts hold no block at all: one search a block at a time tells.
    if (find_all(text, "-----BEGIN ").empty()) return std::string(text);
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
        const std::vector<std::size_t> places = find_all(text, value);
        if (places.empty()) continue;
        Rebuilt out(text, places.size());
        // Left to right, none overlapping one before.
        std::size_t kept = 0;
        for (std::size_t at : places) {
            if (at < kept) continue;
            out.mark(at, at + value.size(), Kind::released);
            kept = at + value.size();
        }
        text = std::move(out).finish();
        noted.note(Kind::released);
    }
    return text;
}

// ---- step 3: typed secrets ----------------------------------------------------------------------------

// `pairs` are the line's prompt words (offsets into the line), sorted by start, then end.
std::optional<std::string> typed_secret_line(std::string_view line, std::span<const Span> pairs) {
    for (const Span& pair : pairs) {
        // Only a colon within reach counts: the search stops there, not at the line's end, which a
        // line of many prompt words without a colon would otherwise reach once per word.
        const std::size_t reach = line.substr(pair.end, kMaxColonDistance + 1).find(':');
        if (reach == std::string_view::npos) continue;
        const std::size_t colon = pair.end + reach;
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
    std::vector<Span> pairs;
    const auto found = find_words(text, kPromptWords);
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

// Every token the rule hides begins with "eyJ": the tokens are read from each "eyJ" that starts
// a run of token characters.
std::vector<Span> jwt_hits(std::string_view text) {
    std::vector<Span> hits;
    std::size_t done = 0;
    for (std::size_t at : find_all(text, "eyJ")) {
        if (at < done || (at > 0 && in_run_class(text[at - 1], RunClass::key_word))) continue;
        std::size_t end = at + 3;
        while (end < text.size() && in_run_class(text[end], RunClass::key_word)) ++end;
        if (is_jwt_token(text.substr(at, end - at), {}).hit) hits.push_back({at, end});
        done = end;
    }
    return hits;
}

// ---- step 5: secret spans ---------------------------------------------------------------------------------

constexpr std::string_view kAuthorizationHeader = "authorization";
constexpr std::string_view kBearerWord = "bearer";

// `headers` are the places of the word "authorization".
void authorization_spans(std::string_view text, std::span<const std::size_t> headers, ValueEnds& value_end,
                         std::vector<Span>& spans) {
    static constexpr std::string_view kHeader = kAuthorizationHeader;
    for (std::size_t a : headers) {
        const std::size_t p = skip_blanks(text, a + kHeader.size());
        if (p >= text.size() || text[p] != ':') continue;
        const std::size_t b = skip_blanks(text, p + 1);
        std::size_t start = b;
        for (std::string_view scheme : kAuthorizationSchemes) {
            if (holds_folded(text, b, scheme)) {
                const std::size_t after = b + scheme.size();
                if (after < text.size() && is_blank(text[after])) start = skip_blanks(text, after);
                break;
            }
        }
        if (std::optional<Span> span = value_span(text, start, value_end)) spans.push_back(*span);
    }
}

// A key word is followed by an optional quote, blanks and then ":" or "=": each of those
// signs, looked at backwards, names the one key word that may precede it.
void key_value_span(std::string_view text, std::size_t sign, ValueEnds& value_end, std::vector<Span>& spans) {
    std::size_t end = sign;
    while (end > 0 && is_blank(text[end - 1])) --end;
    if (end > 0 && is_quote(text[end - 1])) --end;
    if (end == 0 || !in_class(text[end - 1], kKeyWordChar)) return;
    if (kKeyNameEnds.find(ascii_lower(text[end - 1])) == std::string_view::npos) return;
    std::size_t start = end - 1;
    while (start > 0 && in_class(text[start - 1], kKeyWordChar)) --start;
    const std::string_view key = text.substr(start, end - start);
    if (std::none_of(std::begin(kKeyNames), std::end(kKeyNames), [&](std::string_view name) {
            return name.size() <= key.size() && holds_folded(key, key.size() - name.size(), name);
        }))
        return;
    if (std::optional<Span> span = value_span(text, skip_blanks(text, sign + 1), value_end))
        spans.push_back(*span);
}

// `c` is the place of a "://".
void url_password_span(std::string_view text, std::size_t c, std::vector<Span>& spans) {
    if (c == 0 || !in_class(text[c - 1], kSchemeChar)) return;
    const std::size_t authority = c + 3;
    std::size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           space_at(text, end) == 0)
        ++end;
    const std::string_view host_part = text.substr(authority, end - authority);
    const std::size_t at = host_part.rfind('@');
    if (at == std::string_view::npos) return;
    const std::size_t colon = host_part.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) return;
    if (begins_hidden(text, authority + colon + 1)) return;
    spans.push_back({authority + colon + 1, authority + at});
}

// `k` is the place of an "A" with an "A" three bytes later, as every prefix has.
void cloud_key_span(std::string_view text, std::size_t k, std::vector<Span>& spans) {
    if (k + kCloudKeyBytes > text.size()) return;
    if (k > 0 && is_alnum(text[k - 1])) return;
    if (k + kCloudKeyBytes < text.size() && is_alnum(text[k + kCloudKeyBytes])) return;
    const std::string_view prefix = text.substr(k, 4);
    if (std::find(std::begin(kCloudKeyPrefixes), std::end(kCloudKeyPrefixes), prefix) ==
        std::end(kCloudKeyPrefixes))
        return;
    const std::string_view rest = text.substr(k + 4, kCloudKeyBytes - 4);
    if (std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'A' && c <= 'Z') || is_digit(c); }))
        spans.push_back({k, k + kCloudKeyBytes});
}

// The signs of key = value pairs, URL passwords and cloud keys, found in one walk.
void sign_spans(std::string_view text, ValueEnds& value_end, std::vector<Span>& spans) {
    static_assert(std::all_of(std::begin(kCloudKeyPrefixes), std::end(kCloudKeyPrefixes),
                              [](std::string_view prefix) { return prefix[0] == 'A' && prefix[3] == 'A'; }));
    auto at_sign = [&](std::size_t at) {
        const char c = text[at];
        if (c == 'A') {
            cloud_key_span(text, at, spans);
            return;
        }
        key_value_span(text, at, value_end, spans);
        if (c == ':' && text.substr(at + 1, 2) == "//") url_password_span(text, at, spans);
    };
    text_search().find_signs(text.data(), text.size(), place_sink(at_sign));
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

// `words` are the places of the word "bearer".
void bearer_spans(std::string_view text, std::span<const std::size_t> words, ValueEnds& value_end,
                  std::vector<Span>& spans) {
    static constexpr std::string_view kWord = kBearerWord;
    for (std::size_t a : words) {
        const std::size_t s = skip_blanks(text, a + kWord.size());
        if (s == a + kWord.size()) continue;
        if (std::optional<Span> span = value_span(text, s, value_end);
            span && span->end - span->begin >= kMinBearerBytes)
            spans.push_back(*span);
    }
}

std::string hide_secret_spans(std::string owned, Noted& noted) {
    const std::string_view text = owned;
    // The words of the rules, found in one walk: the header, "bearer", then the database clients.
    static const std::vector<std::string_view> kWords = [] {
        std::vector<std::string_view> words{kAuthorizationHeader, kBearerWord};
        words.insert(words.end(), std::begin(kDatabaseClients), std::end(kDatabaseClients));
        return words;
    }();
    const auto found = find_words(text, kWords);
    std::vector<Span> spans;
    ValueEnds value_end(text);
    authorization_spans(text, found[0], value_end, spans);
    sign_spans(text, value_end, spans);
    database_password_spans(text, std::span(found).subspan(2), spans);
    bearer_spans(text, found[1], value_end, spans);
    if (spans.empty()) return owned;
    noted.note(Kind::secret);
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
    Rebuilt out(text, spans.size());
    std::size_t cursor = 0;
    for (const Span& span : spans) {
        // Spans are not merged: one that starts inside an earlier one is dropped whole.
        if (span.begin < cursor) continue;
        out.mark(span.begin, span.end, Kind::secret);
        cursor = span.end;
    }
    return std::move(out).finish();
}

// ---- steps 6 and 7: high entropy ------------------------------------------------------------------------

// A line of at least 40 Base64 characters with lower and upper case letters and digits: a run of
// them that reaches from one line feed (or the text's start) to the next (or its end).
std::vector<Span> high_entropy_lines(std::string_view text) {
    std::vector<Span> lines;
    auto at_run = [&](std::size_t begin, std::size_t end) {
        if (begin > 0 && text[begin - 1] != '\n') return;
        if (end < text.size() && text[end] != '\n') return;
        if (has_mixed_classes(text.substr(begin, end - begin))) lines.push_back({begin, end});
    };
    text_search().find_runs(text.data(), text.size(), RunClass::base64, kMinHighEntropyLineBytes,
                            run_sink(at_run));
    return lines;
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

// The lines first, then the tokens of the text with those lines hidden: a token lies in one line,
// so the tokens looked at are those outside the hidden lines.
std::string hide_high_entropy(std::string owned, Noted& noted) {
    const std::string_view text = owned;
    const std::vector<Span> lines = high_entropy_lines(text);
    std::vector<Span> hits;
    std::size_t next_line = 0;
    auto test = [&](std::string_view token, std::string_view after) -> TokenVerdict {
        const auto begin = static_cast<std::size_t>(token.data() - text.data());
        while (next_line < lines.size() && lines[next_line].end < begin) ++next_line;
        if (next_line < lines.size() && lines[next_line].begin <= begin) return {};
        return is_high_entropy_token(token, after);
    };
    const std::vector<Span> tokens = token_hits(text, RunClass::entropy, kMinHighEntropyTokenBytes, test);
    if (lines.empty() && tokens.empty()) return owned;
    noted.note(Kind::high_entropy);
    std::merge(lines.begin(), lines.end(), tokens.begin(), tokens.end(), std::back_inserter(hits),
               [](const Span& a, const Span& b) { return a.begin < b.begin; });
    return replace_hits(std::move(owned), hits, Kind::high_entropy);
}

}  // namespace

Redacted redact_terminal_text(std::string_view input, std::span<const std::string_view> released) {
    Noted noted;
    std::string text = hide_private_keys(input, noted);
    text = hide_released(std::move(text), released, noted);

    text = hide_typed_secrets(std::move(text), noted);

    const std::vector<Span> tokens = jwt_hits(text);
    if (!tokens.empty()) noted.note(Kind::jwt);
    text = replace_hits(std::move(text), tokens, Kind::jwt);
    text = hide_secret_spans(std::move(text), noted);
    text = hide_high_entropy(std::move(text), noted);

    return {.text = std::move(text), .hidden = noted.kinds()};
}

}  // namespace tavlin::terminal_safety
