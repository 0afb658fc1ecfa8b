#include "core/url.hpp"

#include <dlfcn.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace tavlin {
namespace {

std::unexpected<Failure> invalid() {
    return std::unexpected(failure(kInvalidUrl, "not a URL"));
}

bool ascii_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool ascii_hex(char32_t c) {
    return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
unsigned hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(ascii_lower(c) - 'a' + 10);
}

// ---- percent-encoding ----------------------------------------------------------------------

enum class EncodeSet { fragment, special_query, query, path, userinfo, c0_control };

// Whether an ASCII code point is percent-encoded in `set` (everything outside printable ASCII
// always is).
bool in_encode_set(char32_t c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::special_query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
        case EncodeSet::query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::c0_control:
            return false;
        case EncodeSet::path:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
                   c == '{' || c == '}';
        case EncodeSet::userinfo:
            return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
                   c == '@' || (c >= '[' && c <= '^') || c == '|';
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

std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && ascii_hex(text[i + 1]) &&
                   ascii_hex(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// ---- hosts ---------------------------------------------------------------------------------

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

// No name the DNS can look up is longer; a host past either is refused before it is decoded, so
// the mapping tables never see it.
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxHostBytes = 253;

// The host text as it stands in the address, before percent escapes or the mapping are undone:
// each label (split at '.' and at the ideographic and full-width full stops, which the mapping
// turns into '.') at most 63 bytes, the whole at most 253 besides one final dot.
bool within_dns_lengths(std::string_view host) {
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.size() > kMaxHostBytes) return false;
    static constexpr std::string_view kStops[] = {".", "\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
    std::size_t label = 0;
    for (std::size_t i = 0; i < host.size();) {
        std::size_t stop = 0;
        for (std::string_view s : kStops)
            if (host.substr(i).starts_with(s)) stop = s.size();
        if (stop != 0) {
            label = 0;
            i += stop;
            continue;
        }
        if (++label > kMaxLabelBytes) return false;
        ++i;
    }
    return true;
}

// What a host name may hold once it is in its ASCII form. The standard allows more ASCII
// punctuation ("a!b.com"), but no name the DNS or a certificate can carry holds it, so it is
// refused here.
bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || ascii_digit(c) || c == '-' || c == '_' ||
           c == '.';
}

bool needs_mapping(std::string_view domain) {
    for (unsigned char c : domain)
        if (c >= 0x80) return true;
    for (std::string_view label : split_dots(domain))
        if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
            label[2] == '-' && label[3] == '-')
            return true;
    return false;
}

// libidn2's two functions, from the library opened when the first host name needs it: the
// command modes that ssh and agents start many times a minute read only ASCII host names, and
// would otherwise pay for binding the library (and libunistring under it) at every start. None
// when it cannot be loaded; such names are then refused.
struct IdnApi {
    decltype(&idn2_lookup_u8) lookup_u8 = nullptr;
    decltype(&idn2_free) free = nullptr;
};

const IdnApi* idn_api() {
    static const std::optional<IdnApi> loaded = []() -> std::optional<IdnApi> {
        void* library = dlopen("libidn2.so.0", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return std::nullopt;
        IdnApi api{.lookup_u8 = reinterpret_cast<decltype(&idn2_lookup_u8)>(dlsym(library, "idn2_lookup_u8")),
                   .free = reinterpret_cast<decltype(&idn2_free)>(dlsym(library, "idn2_free"))};
        if (api.lookup_u8 == nullptr || api.free == nullptr) {
            dlclose(library);
            return std::nullopt;
        }
        return api;  // stays loaded for the process
    }();
    return loaded ? &*loaded : nullptr;
}

// A domain (UTF-8, percent escapes undone) in its lower-case ASCII form, as browsers make it:
// UTS #46 processing, non-transitional (so "ß" stays itself and is encoded), through libidn2.
// A name of plain ASCII labels is only lowered, as the URL standard says; one with any other
// letter, or with an "xn--" label, is mapped, normalised, checked (bidirectional text, joiners,
// the encoded labels' punycode) and encoded by the library. Whatever it refuses is refused.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // The library reads a C string and maps ASCII only by lowering it: any other ASCII byte
    // (a NUL above all, which would cut the name short) is refused before it is asked.
    for (char c : domain)
        if (static_cast<unsigned char>(c) < 0x80 && !host_char(c)) return std::nullopt;
    std::string ascii;
    if (!needs_mapping(domain)) {
        for (char c : domain) ascii += ascii_lower(c);
        return ascii;
    }
    const IdnApi* idn = idn_api();
    if (idn == nullptr) return std::nullopt;
    const std::string input(domain);
    char* output = nullptr;
    const int rc = idn->lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&output), IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK || output == nullptr) {
        idn->free(output);
        return std::nullopt;
    }
    ascii = output;
    idn->free(output);
    for (char c : ascii)
        if (!host_char(c) || (c >= 'A' && c <= 'Z')) return std::nullopt;
    return ascii;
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
    if (!within_dns_lengths(in)) return std::nullopt;
    const std::string domain = percent_decode(in);
    if (!utf8_valid(domain)) return std::nullopt;
    const auto converted = domain_to_ascii(domain);
    if (!converted) return std::nullopt;
    const std::string& ascii = *converted;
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

bool is_single_dot(std::u32string_view s) {
    return s == U"." || s == U"%2e" || s == U"%2E";
}

bool is_double_dot(std::u32string_view s) {
    if (s.size() < 2) return false;
    std::u32string lower(s);
    for (auto& c : lower)
        if (c == 'E') c = 'e';
    return lower == U".." || lower == U".%2e" || lower == U"%2e." || lower == U"%2e%2e";
}

bool slash(char32_t c) {
    return c == '/' || c == '\\';
}

// The path from `p` (just past its first separator) to the query or fragment: each segment
// encoded, "." dropped and ".." taking the one before it. Leaves `p` at the end of the path. The
// path is written as it is read: ".." cuts it back to its last "/", one list of segments fewer
// (a long path's segments took many times its size).
template <class Separator>
std::string resolved_path(std::u32string_view in, std::size_t& p, Separator separator) {
    std::string path;
    for (std::size_t start = p;; ++p) {
        const bool at_end = p >= in.size() || in[p] == '?' || in[p] == '#';
        if (!at_end && !separator(in[p])) continue;
        const std::u32string_view segment = in.substr(start, p - start);
        const bool more = !at_end;
        if (is_double_dot(segment)) {
            if (const std::size_t last = path.rfind('/'); last != std::string::npos) path.resize(last);
            if (!more) path += '/';
        } else if (is_single_dot(segment)) {
            if (!more) path += '/';
        } else {
            path += '/';
            for (char32_t c : segment) append_encoded(path, c, EncodeSet::path);
        }
        if (at_end) break;
        start = p + 1;
    }
    return path;
}

// The text as code points, without leading and trailing controls and blanks, and without tabs
// and line breaks anywhere; none when it is not UTF-8.
std::optional<std::u32string> trimmed_code_points(std::string_view text) {
    auto code_points = utf8_code_points(text);
    if (!code_points) return std::nullopt;
    std::u32string in = std::move(*code_points);
    in.erase(in.begin(), std::ranges::find_if(in, [](char32_t c) { return c > 0x20; }));
    while (!in.empty() && in.back() <= 0x20) in.pop_back();
    std::erase_if(in, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });
    return in;
}

// The scheme up to the ':' in lower case, leaving `p` past the ':'; empty when there is none.
std::string read_scheme(std::u32string_view in, std::size_t& p) {
    std::string scheme;
    if (in.empty() || !ascii_alpha(in[0])) return {};
    while (p < in.size() &&
           (ascii_alpha(in[p]) || ascii_digit(in[p]) || in[p] == '+' || in[p] == '-' || in[p] == '.')) {
        scheme += ascii_lower(static_cast<char>(in[p]));
        ++p;
    }
    if (p == in.size() || in[p] != ':') return {};
    ++p;
    return scheme;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
    // Leading and trailing controls and blanks go; tabs and line breaks go everywhere.
    const auto trimmed = trimmed_code_points(text);
    if (!trimmed) return invalid();
    const std::u32string& in = *trimmed;

    Url url;
    std::size_t p = 0;
    url.scheme = read_scheme(in, p);
    if (url.scheme.empty()) return invalid();
    const auto default_port_of_scheme = default_port(url.scheme);
    if (!default_port_of_scheme)
        return std::unexpected(failure_with_message(
            kUrlSchemeNotRead, "addresses of the scheme " + url.scheme + " are not read"));

    // Any run of slashes and backslashes stands before the authority of a web address.
    while (p < in.size() && slash(in[p])) ++p;
    std::size_t authority_end = p;
    while (authority_end < in.size() && !slash(in[authority_end]) && in[authority_end] != '?' &&
           in[authority_end] != '#')
        ++authority_end;
    std::u32string_view authority = std::u32string_view(in).substr(p, authority_end - p);
    p = authority_end;

    if (const auto at = authority.rfind(U'@'); at != std::u32string_view::npos) {
        const auto userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(U':');
        url.username = encode(userinfo.substr(0, colon), EncodeSet::userinfo);
        if (colon != std::u32string_view::npos)
            url.password = encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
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
    if (p < in.size() && slash(in[p])) ++p;
    url.path = resolved_path(in, p, slash);

    if (p < in.size() && in[p] == '?') {
        ++p;
        const auto hash = in.find(U'#', p);
        const auto query = std::u32string_view(in).substr(p, hash == std::u32string::npos ? hash : hash - p);
        url.query = encode(query, EncodeSet::special_query);
        p += query.size();
    }
    if (p < in.size() && in[p] == '#')
        url.fragment = encode(std::u32string_view(in).substr(p + 1), EncodeSet::fragment);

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

Result<NonWebUrl> parse_non_web_url(std::string_view text) {
    if (text.size() > kMaxUrlBytes) return invalid();
    const auto trimmed = trimmed_code_points(text);
    if (!trimmed) return invalid();
    const std::u32string_view in = *trimmed;
    NonWebUrl url;
    std::size_t p = 0;
    url.scheme = read_scheme(in, p);
    if (url.scheme.empty() || default_port(url.scheme) || url.scheme == "file") return invalid();

    const auto plain_slash = [](char32_t c) { return c == '/'; };
    if (in.substr(p).starts_with(U"//")) {
        url.has_host = true;
        p += 2;
        std::size_t end = p;
        while (end < in.size() && in[end] != '/' && in[end] != '?' && in[end] != '#') ++end;
        std::u32string_view authority = in.substr(p, end - p);
        p = end;
        if (const auto at = authority.rfind(U'@'); at != std::u32string_view::npos) {
            // A user name and a password keep the ':' between them.
            const auto userinfo = authority.substr(0, at);
            const auto colon = userinfo.find(U':');
            url.userinfo = encode(userinfo.substr(0, colon), EncodeSet::userinfo);
            if (colon != std::u32string_view::npos)
                url.userinfo += ":" + encode(userinfo.substr(colon + 1), EncodeSet::userinfo);
            authority.remove_prefix(at + 1);
            if (authority.empty()) return invalid();
        }
        std::u32string_view host = authority;
        if (const auto colon = authority.rfind(U':'); colon != std::u32string_view::npos) {
            host = authority.substr(0, colon);
            std::uint32_t port = 0;
            const auto digits = authority.substr(colon + 1);
            for (char32_t c : digits) {
                if (!ascii_digit(c)) return invalid();
                port = port * 10 + static_cast<std::uint32_t>(c - '0');
                if (port > 65535) return invalid();
            }
            if (!digits.empty()) url.port = static_cast<std::uint16_t>(port);
            if (host.empty()) return invalid();
        }
        constexpr std::u32string_view forbidden = U" #/:<>?@[\\]^|";
        if (std::ranges::any_of(
                host, [&](char32_t c) { return c < 0x20 || forbidden.find(c) != std::u32string_view::npos; }))
            return invalid();
        url.host = encode(host, EncodeSet::c0_control);
        if (p < in.size() && in[p] == '/') {
            ++p;
            url.path = resolved_path(in, p, plain_slash);
        }
    } else if (p < in.size() && in[p] == '/') {
        ++p;
        url.path = resolved_path(in, p, plain_slash);
    } else {
        std::size_t end = p;
        while (end < in.size() && in[end] != '?' && in[end] != '#') ++end;
        url.path = encode(in.substr(p, end - p), EncodeSet::c0_control);
        p = end;
    }
    if (p < in.size() && in[p] == '?') {
        ++p;
        std::size_t end = p;
        while (end < in.size() && in[end] != '#') ++end;
        url.query = encode(in.substr(p, end - p), EncodeSet::query);
        p = end;
    }
    if (p < in.size() && in[p] == '#') url.fragment = encode(in.substr(p + 1), EncodeSet::fragment);

    url.href = url.scheme + ":";
    if (url.has_host) {
        url.href += "//";
        if (!url.userinfo.empty()) url.href += url.userinfo + "@";
        url.href += url.host;
        if (url.port) url.href += ":" + std::to_string(*url.port);
    } else if (url.path.starts_with("//")) {
        url.href += "/.";
    }
    url.href += url.path;
    if (url.query) url.href += "?" + *url.query;
    if (url.fragment) url.href += "#" + *url.fragment;
    return url;
}

FormPairs form_pairs(std::string_view query) {
    FormPairs pairs;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        pairs.emplace_back(form_decode(piece.substr(0, eq)),
                           eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
    }
    return pairs;
}

}  // namespace tavlin
