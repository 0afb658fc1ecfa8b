#include "terminal_safety/redact.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/text.hpp"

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

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_alnum(char c) {
    return is_letter(c) || is_digit(c);
}
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_quote(char c) {
    return c == '"' || c == '\'';
}
bool is_word_char(char c) {
    return is_alnum(c) || c == '_';
}
bool is_key_word_char(char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '_';
}
bool is_scheme_char(char c) {
    return is_alnum(c) || c == '+' || c == '-' || c == '.';
}
bool is_jwt_char(char c) {
    return is_alnum(c) || c == '-' || c == '.' || c == '_';
}
bool is_entropy_char(char c) {
    return is_alnum(c) || c == '+' || c == '-' || c == '_';
}
bool is_base64_line_char(char c) {
    return is_alnum(c) || c == '+' || c == '/' || c == '=';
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

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- shared scans --------------------------------------------------------------------------------

// The start offsets of the whole-word occurrences of `word` (lower case) in `lowered` (the text
// with its ASCII letters lowered). Occurrences do not overlap; bytes beyond ASCII are boundaries.
std::vector<std::size_t> find_words(std::string_view lowered, std::string_view word) {
    std::vector<std::size_t> found;
    for (std::size_t at = lowered.find(word); at != std::string_view::npos;
         at = lowered.find(word, at + word.size())) {
        const std::size_t end = at + word.size();
        const bool before = at > 0 && is_word_char(lowered[at - 1]);
        const bool after = end < lowered.size() && is_word_char(lowered[end]);
        if (!before && !after) found.push_back(at);
    }
    return found;
}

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
std::string rewrite_lines(std::string_view text, Rule&& rule, bool& changed) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t feed = text.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
        const std::string_view line = text.substr(start, end - start);
        if (std::optional<std::string> replaced = rule(line, start)) {
            out += *replaced;
            changed = true;
        } else {
            out += line;
        }
        if (feed == std::string_view::npos) break;
        out += '\n';
        start = feed + 1;
    }
    return out;
}

struct TokenVerdict {
    bool hit = false;
    std::size_t eat = 0;
};

// Every maximal run of class characters through `test` (the token and the text after it); a hit
// becomes the marker, and the `eat` bytes after the token go with it.
template <class InClass, class Test>
std::string rewrite_tokens(std::string_view text, InClass&& in_class, Test&& test, Kind kind, bool& changed) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t run = i;
        while (i < text.size() && !in_class(text[i])) ++i;
        out += text.substr(run, i - run);
        if (i == text.size()) break;
        const std::size_t token_start = i;
        while (i < text.size() && in_class(text[i])) ++i;
        const std::string_view token = text.substr(token_start, i - token_start);
        const TokenVerdict verdict = test(token, text.substr(i));
        if (verdict.hit) {
            append_marker(out, kind);
            i += std::min(verdict.eat, text.size() - i);
            changed = true;
        } else {
            out += token;
        }
    }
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
    for (std::size_t at = text.find(head, from); at != std::string_view::npos; at = text.find(head, at + 1)) {
        const std::size_t label_start = at + head.size();
        const std::size_t close = text.find("-----", label_start);
        if (close == std::string_view::npos) continue;
        if (is_private_key_label(text.substr(label_start, close - label_start))) return Span{at, close + 5};
    }
    return std::nullopt;
}

std::string hide_private_keys(std::string_view text, Noted& noted) {
    std::string out;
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
        std::size_t at = text.find(value);
        if (at == std::string::npos) continue;
        std::string out;
        std::size_t kept = 0;
        for (; at != std::string::npos; at = text.find(value, kept)) {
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

std::optional<std::string> typed_secret_line(std::string_view line) {
    const std::string lowered = ascii_lower(line);
    std::vector<Span> pairs;
    for (std::string_view word : kPromptWords)
        for (std::size_t at : find_words(lowered, word)) pairs.push_back({at, at + word.size()});
    std::stable_sort(pairs.begin(), pairs.end(), [](const Span& a, const Span& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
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

void authorization_spans(std::string_view text, std::string_view lowered, std::vector<Span>& spans) {
    static constexpr std::string_view kHeader = "authorization";
    for (std::size_t a : find_words(lowered, kHeader)) {
        const std::size_t p = skip_blanks(text, a + kHeader.size());
        if (p >= text.size() || text[p] != ':') continue;
        const std::size_t b = skip_blanks(text, p + 1);
        std::size_t start = b;
        for (std::string_view scheme : kAuthorizationSchemes) {
            if (lowered.substr(b).starts_with(scheme)) {
                const std::size_t after = b + scheme.size();
                if (after < text.size() && is_blank(text[after])) start = skip_blanks(text, after);
                break;
            }
        }
        if (std::optional<Span> span = value_span(text, start)) spans.push_back(*span);
    }
}

void key_value_spans(std::string_view text, std::string_view lowered, std::vector<Span>& spans) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_key_word_char(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && is_key_word_char(text[i])) ++i;
        const std::string_view key = lowered.substr(start, i - start);
        const bool named = std::any_of(std::begin(kKeyNames), std::end(kKeyNames),
                                       [&](std::string_view name) { return key.ends_with(name); });
        if (!named) continue;
        std::size_t p = i;
        if (p < text.size() && is_quote(text[p])) ++p;
        p = skip_blanks(text, p);
        if (p < text.size() && (text[p] == ':' || text[p] == '='))
            if (std::optional<Span> span = value_span(text, skip_blanks(text, p + 1))) spans.push_back(*span);
    }
}

void url_password_spans(std::string_view text, std::vector<Span>& spans) {
    for (std::size_t c = text.find("://"); c != std::string_view::npos; c = text.find("://", c + 3)) {
        if (c == 0 || !is_scheme_char(text[c - 1])) continue;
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

void database_password_spans(std::string_view text, std::string_view lowered, std::vector<Span>& spans) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t feed = text.find('\n', start);
        const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
        const std::string_view line = text.substr(start, end - start);
        const std::string_view lowered_line = lowered.substr(start, end - start);
        std::optional<std::size_t> from;
        for (std::string_view client : kDatabaseClients) {
            const std::vector<std::size_t> found = find_words(lowered_line, client);
            for (std::size_t at : found)
                from = std::min(from.value_or(at + client.size()), at + client.size());
        }
        for (std::size_t i = from.value_or(line.size()); i < line.size();) {
            if (const std::size_t space = space_at(line, i); space > 0) {
                i += space;
                continue;
            }
            const std::size_t token = i;
            while (i < line.size() && space_at(line, i) == 0) ++i;
            if (i - token >= 3 && line.substr(token).starts_with("-p") && !begins_hidden(line, token + 2))
                spans.push_back({start + token + 2, start + i});
        }
        if (feed == std::string_view::npos) break;
        start = feed + 1;
    }
}

void cloud_key_spans(std::string_view text, std::vector<Span>& spans) {
    for (std::size_t k = 0; k + kCloudKeyBytes <= text.size(); ++k) {
        if (text[k] != 'A') continue;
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

void bearer_spans(std::string_view text, std::string_view lowered, std::vector<Span>& spans) {
    static constexpr std::string_view kWord = "bearer";
    for (std::size_t a : find_words(lowered, kWord)) {
        const std::size_t s = skip_blanks(text, a + kWord.size());
        if (s == a + kWord.size()) continue;
        if (std::optional<Span> span = value_span(text, s);
            span && span->end - span->begin >= kMinBearerBytes)
            spans.push_back(*span);
    }
}

std::string hide_secret_spans(std::string_view text, Noted& noted) {
    const std::string lowered = ascii_lower(text);
    std::vector<Span> spans;
    authorization_spans(text, lowered, spans);
    key_value_spans(text, lowered, spans);
    url_password_spans(text, spans);
    database_password_spans(text, lowered, spans);
    cloud_key_spans(text, spans);
    bearer_spans(text, lowered, spans);
    if (spans.empty()) return std::string(text);
    noted.note(Kind::secret);
    std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());
    std::string out;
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
    if (!std::all_of(line.begin(), line.end(), is_base64_line_char) || !has_mixed_classes(line))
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

    bool changed = false;
    text = rewrite_lines(
        text, [](std::string_view line, std::size_t) { return typed_secret_line(line); }, changed);
    if (changed) noted.note(Kind::typed_secret);

    changed = false;
    text = rewrite_tokens(text, is_jwt_char, is_jwt_token, Kind::jwt, changed);
    if (changed) noted.note(Kind::jwt);

    text = hide_secret_spans(text, noted);

    changed = false;
    text = rewrite_lines(
        text, [](std::string_view line, std::size_t) { return high_entropy_line(line); }, changed);
    text = rewrite_tokens(text, is_entropy_char, is_high_entropy_token, Kind::high_entropy, changed);
    if (changed) noted.note(Kind::high_entropy);

    return {.text = std::move(text), .hidden = noted.kinds()};
}

}  // namespace tavlin::terminal_safety
