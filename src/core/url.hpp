// Web addresses, read the way browsers read them (the WHATWG URL standard), for the addresses
// this program is asked to open or fetch.
//
// Only the web schemes (http, https, ws, wss, ftp) are read in full; of any other address only
// the scheme is recognised. The reader fails closed: an accepted address always has the scheme,
// host, port, path, query and fragment a browser would give it, and `href` is its normalised
// text; a refused one may still be one a browser would open. Host names go through UTS #46
// (non-transitional, as browsers do it) in libidn2, so "ελληνικά.gr" and "xn--hxargifdar.gr"
// both read as the latter and full-width letters as their ASCII selves. The library is opened
// when the first such name is read; where it cannot be loaded, those names are refused.
// Refused on purpose:
//   - host names whose ASCII form holds other than letters, digits, '-', '_' and '.';
//   - labels the library refuses where the URL standard is laxer (an emoji, a hyphen at either
//     end or in the third and fourth place of an international label, an "xn--" label whose
//     punycode decodes to ASCII alone);
//   - a label over 63 bytes or a host over 253, as written, before anything is decoded;
//   - input that is not valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"

namespace tavlin {

// The text is no absolute address, or one this reader refuses.
inline constexpr std::string_view kInvalidUrl = "invalid_url";
// An address of a scheme other than the web schemes: only `scheme` is known of it.
inline constexpr std::string_view kUrlSchemeNotRead = "url_scheme_not_read";

enum class UrlHostKind : std::uint8_t { domain, ipv4, ipv6 };

struct Url {
    std::string scheme;    // lower case, without the ':'
    std::string username;  // percent-encoded, as in `href`; empty when absent
    std::string password;  // percent-encoded; empty when absent
    // A domain in lower-case ASCII (international names in punycode, trailing dots kept), an IPv4
    // address in dotted decimal, or an IPv6 address in its short form within brackets.
    std::string host;
    UrlHostKind host_kind = UrlHostKind::domain;
    std::optional<std::uint16_t> port;    // none when absent or the scheme's default
    std::string path;                     // "/" and its segments, percent-encoded; never empty
    std::optional<std::string> query;     // without the '?'
    std::optional<std::string> fragment;  // without the '#'
    std::string href;                     // the whole normalised address

    friend bool operator==(const Url&, const Url&) = default;
};

// The longest address taken from outside (a page command, the update feed) where the command
// sets no limit of its own; a longer text is refused before it is read. No address this program
// is asked to open or fetch comes near it.
inline constexpr std::size_t kMaxUrlBytes = 8 * 1024;

// Reads an absolute address. Fails with kInvalidUrl (message "not a URL"), or with
// kUrlSchemeNotRead (the message names the scheme) for an address of another scheme.
Result<Url> parse_url(std::string_view text);

// An address of a scheme that is not a web one, read and serialised as the URL standard reads
// such addresses: "scheme://host/path?query#fragment" (an opaque host, its case kept, and the
// path's dot segments resolved) or "scheme:path?query#fragment" (an opaque path). Only the
// percent-encoding the standard adds is applied; nothing is decoded. Bracketed hosts, forbidden
// host characters and the web schemes are refused (the last are read by parse_url).
struct NonWebUrl {
    std::string scheme;  // lower case
    bool has_host = false;
    std::string userinfo;  // encoded, without the '@'; empty when absent
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    std::string href;

    friend bool operator==(const NonWebUrl&, const NonWebUrl&) = default;
};
Result<NonWebUrl> parse_non_web_url(std::string_view text);

// The name-value pairs of an application/x-www-form-urlencoded text (a query without its "?"):
// "+" is a blank, "%" and two hex digits that byte, any other "%" stays; empty pieces are skipped
// and a piece without "=" has an empty value. The bytes are as decoded, not checked as UTF-8.
using FormPairs = std::vector<std::pair<std::string, std::string>>;
FormPairs form_pairs(std::string_view query);

}  // namespace tavlin
