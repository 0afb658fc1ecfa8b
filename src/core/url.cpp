#include "core/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace tavlin {
namespace {

std::unexpected<Failure> invalid() { return std::unexpected(failure(kInvalidUrl, "not a URL")); }

bool ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool ascii_hex(char32_t c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
}

// ---- percent-encoding ----------------------------------------------------------------------

enum class EncodeSet { fragment, special_query, path, userinfo };

// Whether an ASCII code point is percent-encoded in `set` (everything outside printable ASCII
// always is).
bool in_encode_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::special_query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                   c == '}';
        case EncodeSet::userinfo:
            return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
    if (!in_encode_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    std::string bytes;
    append_utf8(bytes, c);
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
}

std::string encode(std::u32string_view in, EncodeSet set) {
    std::string out;
    for (char32_t c : in) append_encoded(out, c, set);
    return out;
}

// '%' and two hex digits become that byte; any other '%' stays as it is.
std::string percent_decode(std::string_view in) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && ascii_hex(in[i + 1]) && ascii_hex(in[i + 2])) {
            out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// ---- punycode (RFC 3492) ---------------------------------------------------------------------

constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                        kInitialN = 128;

std::uint32_t adapt(std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
        delta /= kBase - kTMin;
        k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

char digit_char(std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::string> punycode_encode(std::u32string_view input) {
    std::string out;
    for (char32_t c : input)
        if (c < 0x80) out += static_cast<char>(c);
    const std::size_t basic = out.size();
    std::size_t handled = basic;
    if (basic > 0) out += '-';
    std::uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
    while (handled < input.size()) {
        std::uint32_t m = 0x10FFFF + 1;
        for (char32_t c : input)
            if (c >= n && c < m) m = c;
        const std::uint64_t step = std::uint64_t{m - n} * (handled + 1);
        if (delta + step > 0xFFFFFFFFu) return std::nullopt;
        delta += static_cast<std::uint32_t>(step);
        n = m;
        for (char32_t c : input) {
            if (c < n && ++delta == 0) return std::nullopt;
            if (c != n) continue;
            std::uint32_t q = delta;
            for (std::uint32_t k = kBase;; k += kBase) {
                const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
                if (q < t) break;
                out += digit_char(t + (q - t) % (kBase - t));
                q = (q - t) / (kBase - t);
            }
            out += digit_char(q);
            bias = adapt(delta, static_cast<std::uint32_t>(handled + 1), handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

std::optional<std::u32string> punycode_decode(std::string_view input) {
    std::u32string out;
    const auto delimiter = input.rfind('-');
    std::size_t pos = 0;
    if (delimiter != std::string_view::npos) {
        for (std::size_t i = 0; i < delimiter; ++i) out += static_cast<char32_t>(input[i]);
        pos = delimiter + 1;
    }
    std::uint32_t n = kInitialN, i = 0, bias = kInitialBias;
    while (pos < input.size()) {
        const std::uint32_t old_i = i;
        std::uint32_t w = 1;
        for (std::uint32_t k = kBase;; k += kBase) {
            if (pos >= input.size()) return std::nullopt;
            const char c = input[pos++];
            std::uint32_t digit;
            if (c >= 'a' && c <= 'z')
                digit = static_cast<std::uint32_t>(c - 'a');
            else if (c >= '0' && c <= '9')
                digit = static_cast<std::uint32_t>(c - '0') + 26;
            else
                return std::nullopt;
            if (std::uint64_t{digit} * w + i > 0xFFFFFFFFu) return std::nullopt;
            i += digit * w;
            const std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
            if (digit < t) break;
            if (std::uint64_t{w} * (kBase - t) > 0xFFFFFFFFu) return std::nullopt;
            w *= kBase - t;
        }
        const auto length = static_cast<std::uint32_t>(out.size() + 1);
        bias = adapt(i - old_i, length, old_i == 0);
        if (i / length > 0x10FFFF - n) return std::nullopt;
        n += i / length;
        i %= length;
        out.insert(out.begin() + i, static_cast<char32_t>(n));
        ++i;
    }
    return out;
}

// ---- hosts ---------------------------------------------------------------------------------

// The few letters outside ASCII whose place in a host name is known here without the standard's
// tables: each maps to itself or (capitals) to one lower-case letter, and none combines with
// another code point, so the mapped label is already in its normal form.
std::optional<char32_t> map_letter(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || ascii_digit(c) || c == '-' || c == '_') return c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;   // Latin-1 capitals
    if (c >= 0xDF && c <= 0xFF && c != 0xF7) return c;          // Latin-1 small letters, sharp s
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;              // Cyrillic capitals Ѐ-Џ
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;              // Cyrillic capitals А-Я
    if (c >= 0x430 && c <= 0x45F) return c;                     // Cyrillic small letters
    return std::nullopt;
}

// One label of a domain in its ASCII form, or none when it is refused.
std::optional<std::string> label_to_ascii(std::u32string_view label) {
    std::u32string mapped;
    bool ascii = true;
    for (char32_t c : label) {
        auto m = map_letter(c);
        if (!m) return std::nullopt;
        if (*m >= 0x80) ascii = false;
        mapped += *m;
    }
    std::string out;
    if (ascii) {
        for (char32_t c : mapped) out += static_cast<char>(c);
        if (!out.starts_with("xn--")) return out;
        // An encoded label is taken only when it decodes to letters known here and encodes back
        // to exactly itself.
        auto decoded = punycode_decode(std::string_view(out).substr(4));
        if (!decoded || decoded->empty()) return std::nullopt;
        bool wide = false;
        for (char32_t c : *decoded) {
            auto m = map_letter(c);
            if (!m || *m != c) return std::nullopt;
            if (c >= 0x80) wide = true;
        }
        if (!wide || punycode_encode(*decoded) != out.substr(4)) return std::nullopt;
        return out;
    }
    if (mapped.size() >= 4 && mapped.substr(0, 4) == U"xn--") return std::nullopt;
    auto encoded = punycode_encode(mapped);
    if (!encoded) return std::nullopt;
    return "xn--" + *encoded;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// An IPv4 number in decimal, octal (leading 0) or hex (0x); values past 2^32 are kept as 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        unsigned digit;
        if (radix == 16 && ascii_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && ascii_digit(c))
            digit = static_cast<unsigned>(c - '0');
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = static_cast<unsigned>(c - '0');
        else
            return std::nullopt;
        value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 32);
    }
    return value;
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::string> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
    auto end = [&](std::size_t i) { return i >= in.size(); };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (!end(p)) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && !end(p) && ascii_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.' && !end(p)) {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            unsigned seen = 0;
            while (!end(p)) {
                std::optional<unsigned> v4;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (end(p) || !ascii_digit(at(p))) return std::nullopt;
                while (!end(p) && ascii_digit(at(p))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!v4)
                        v4 = number;
                    else if (*v4 == 0)
                        return std::nullopt;
                    else
                        v4 = *v4 * 10 + number;
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        }
        if (!end(p) && at(p) == ':') {
            ++p;
            if (end(p)) return std::nullopt;
        } else if (!end(p)) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }

    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> run_start;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            run_start = i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool skipping = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (skipping && address[i] == 0) continue;
        skipping = false;
        if (run_start == i) {
            out += i == 0 ? "::" : ":";
            skipping = true;
            continue;
        }
        std::string hex;
        std::uint16_t v = address[i];
        do {
            hex.insert(hex.begin(), kHex[v & 0xF]);
            v = static_cast<std::uint16_t>(v >> 4);
        } while (v != 0);
        out += hex;
        if (i != 7) out += ':';
    }
    return out + "]";
}

struct Host {
    std::string text;
    UrlHostKind kind;
};

std::optional<Host> parse_host(std::string_view in) {
    if (in.starts_with('[')) {
        if (!in.ends_with(']') || in.size() < 2) return std::nullopt;
        auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
        if (!v6) return std::nullopt;
        return Host{*v6, UrlHostKind::ipv6};
    }
    const auto domain = utf8_code_points(percent_decode(in));
    if (!domain) return std::nullopt;
    std::string ascii;
    std::size_t start = 0;
    while (true) {
        const auto dot = domain->find(U'.', start);
        const auto label = std::u32string_view(*domain).substr(start, dot == std::u32string::npos ? dot : dot - start);
        auto converted = label_to_ascii(label);
        if (!converted) return std::nullopt;
        ascii += *converted;
        if (dot == std::u32string::npos) break;
        ascii += '.';
        start = dot + 1;
    }
    if (ascii.empty()) return std::nullopt;
    if (ends_in_number(ascii)) {
        auto v4 = parse_ipv4(ascii);
        if (!v4) return std::nullopt;
        return Host{*v4, UrlHostKind::ipv4};
    }
    return Host{ascii, UrlHostKind::domain};
}

// ---- the address -----------------------------------------------------------------------------

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_single_dot(std::u32string_view s) { return s == U"." || s == U"%2e" || s == U"%2E"; }

bool is_double_dot(std::u32string_view s) {
    if (s.size() < 2) return false;
    std::u32string lower(s);
    for (auto& c : lower)
        if (c == 'E') c = 'e';
    return lower == U".." || lower == U".%2e" || lower == U"%2e." || lower == U"%2e%2e";
}

bool slash(char32_t c) { return c == '/' || c == '\\'; }

}  // namespace

Result<Url> parse_url(std::string_view text) {
    auto code_points = utf8_code_points(text);
    if (!code_points) return invalid();
    std::u32string in = std::move(*code_points);
    // Leading and trailing controls and blanks go; tabs and line breaks go everywhere.
    in.erase(in.begin(), std::ranges::find_if(in, [](char32_t c) { return c > 0x20; }));
    while (!in.empty() && in.back() <= 0x20) in.pop_back();
    std::erase_if(in, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });

    Url url;
    std::size_t p = 0;
    if (in.empty() || !ascii_alpha(in[0])) return invalid();
    while (p < in.size() && (ascii_alpha(in[p]) || ascii_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
        url.scheme += ascii_lower(static_cast<char>(in[p]));
        ++p;
    }
    if (p == in.size() || in[p] != ':') return invalid();
    ++p;
    const auto default_port_of_scheme = default_port(url.scheme);
    if (!default_port_of_scheme)
        return std::unexpected(failure_with_message(kUrlSchemeNotRead, "addresses of the scheme " + url.scheme + " are not read"));

    // Any run of slashes and backslashes stands before the authority of a web address.
    while (p < in.size() && slash(in[p])) ++p;
    std::size_t authority_end = p;
    while (authority_end < in.size() && !slash(in[authority_end]) && in[authority_end] != '?' && in[authority_end] != '#')
        ++authority_end;
    std::u32string_view authority = std::u32string_view(in).substr(p, authority_end - p);
    p = authority_end;

    if (const auto at = authority.rfind(U'@'); at != std::u32string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(U':');
        url.username = encode(userinfo.substr(0, colon), EncodeSet::userinfo);
        if (colon != std::u32string_view::npos) url.password = encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
        authority.remove_prefix(at + 1);
    }

    // The port follows the last ':' that is not inside brackets.
    std::size_t host_end = authority.size();
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') in_brackets = true;
        if (authority[i] == ']') in_brackets = false;
        if (authority[i] == ':' && !in_brackets) {
            host_end = i;
            break;
        }
    }
    std::string host_text;
    for (char32_t c : authority.substr(0, host_end)) append_utf8(host_text, c);
    if (host_text.empty()) return invalid();
    auto host = parse_host(host_text);
    if (!host) return invalid();
    url.host = std::move(host->text);
    url.host_kind = host->kind;

    if (host_end < authority.size()) {
        const auto digits = authority.substr(host_end + 1);
        std::uint32_t port = 0;
        for (char32_t c : digits) {
            if (!ascii_digit(c)) return invalid();
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return invalid();
        }
        if (!digits.empty() && port != *default_port_of_scheme) url.port = static_cast<std::uint16_t>(port);
    }

    // The path: segments between slashes (a backslash counts as one), dot segments resolved.
    std::vector<std::string> segments;
    if (p < in.size() && slash(in[p])) ++p;
    std::u32string segment;
    while (true) {
        const bool at_end = p >= in.size() || in[p] == '?' || in[p] == '#';
        if (at_end || slash(in[p])) {
            const bool more = !at_end;
            if (is_double_dot(segment)) {
                if (!segments.empty()) segments.pop_back();
                if (!more) segments.emplace_back();
            } else if (is_single_dot(segment)) {
                if (!more) segments.emplace_back();
            } else {
                segments.push_back(encode(segment, EncodeSet::path));
            }
            segment.clear();
            if (at_end) break;
            ++p;
            continue;
        }
        segment += in[p++];
    }
    for (const auto& s : segments) url.path += "/" + s;

    if (p < in.size() && in[p] == '?') {
        ++p;
        const auto hash = in.find(U'#', p);
        const auto query = std::u32string_view(in).substr(p, hash == std::u32string::npos ? hash : hash - p);
        url.query = encode(query, EncodeSet::special_query);
        p += query.size();
    }
    if (p < in.size() && in[p] == '#') url.fragment = encode(std::u32string_view(in).substr(p + 1), EncodeSet::fragment);

    url.href = url.scheme + "://";
    if (!url.username.empty() || !url.password.empty()) {
        url.href += url.username;
        if (!url.password.empty()) url.href += ":" + url.password;
        url.href += "@";
    }
    url.href += url.host;
    if (url.port) url.href += ":" + std::to_string(*url.port);
    url.href += url.path;
    if (url.query) url.href += "?" + *url.query;
    if (url.fragment) url.href += "#" + *url.fragment;
    return url;
}

}  // namespace tavlin
