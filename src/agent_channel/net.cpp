/*
 * Reduces hosts from typed text, web addresses and stored item fields to one normalized spelling,
 * and compares this computer's addresses with network ranges. The host readers split their input
 * into a host and a port, pass the host through normalize_host_name, and leave the joining to
 * host_port_text, so equal destinations end up as equal strings. The network functions turn
 * address text into binary form first and then work on its bytes. Failure travels as an empty
 * optional, which the list-building functions turn into a skipped entry. No state is kept between
 * calls.
 */
#include "agent_channel/net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "core/sys.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace tavlin::agent_channel {
namespace {

constexpr std::size_t kMaxHostNameChars = 253;
constexpr std::size_t kMaxLabelChars = 63;
// A name of 253 characters, a trailing dot, a colon and a five-digit port come to exactly 260.
constexpr std::size_t kMaxHostPortBytes = 260;

// Upper case is missing on purpose: normalize_host_name lowers the text before the labels are
// checked.
bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_host_name(std::string_view text) {
    if (text.empty() || text.size() > kMaxHostNameChars) return false;
    std::size_t start = 0;
    while (true) {
        // For "example.com" the first label is "example", then start becomes 8 and the last label
        // is "com". In "a..b" the second search finds the dot at start itself, so the label is
        // empty and the name is refused. After a final dot start equals the size, which substr
        // still accepts, and the empty label is refused the same way.
        const std::size_t dot = text.find('.', start);
        const std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.empty() || label.size() > kMaxLabelChars || label.front() == '-' || label.back() == '-' ||
            !std::ranges::all_of(label, is_label_char))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// An address of one family in the system's binary form.
struct Address {
    int family = AF_UNSPEC;
    // An IPv4 address sits at the front and the bytes after it stay zero.
    std::array<std::uint8_t, 16> bytes{};
    std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<Address> read_address(std::string_view text, int family) {
    const auto address = sys::inet_address(family, text, 0);
    if (!address) return std::nullopt;
    Address a;
    a.family = family;
    std::ranges::copy(address->host_bytes(), a.bytes.begin());
    return a;
}

// IPv4 is tried first; text that reads as neither family gives none, which normalize_host_name
// takes as a sign to try it as a name.
std::optional<Address> read_any_address(std::string_view text) {
    if (auto v4 = read_address(text, AF_INET)) return v4;
    return read_address(text, AF_INET6);
}

std::string address_text(const Address& a) {
    char out[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(a.family, a.bytes.data(), out, sizeof out)) return {};
    return out;
}

// True when the first `bits` bits of both addresses are equal.
bool same_prefix(const Address& a, const Address& b, unsigned bits) {
    const unsigned whole = bits / 8;
    if (!std::equal(a.bytes.begin(), a.bytes.begin() + whole, b.bytes.begin())) return false;
    const unsigned rest = bits % 8;
    // This return also keeps a 128-bit prefix in bounds: whole is then 16, one past the last byte.
    if (rest == 0) return true;
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

// Any other scheme has no default, so url_origin refuses such an address unless it names its port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

std::optional<std::uint16_t> protocol_default_port(std::string_view protocol) {
    if (protocol == "postgres") return 5432;
    if (protocol == "mysql") return 3306;
    return std::nullopt;
}

// Takes the pointer from member() as it is: a null pointer or a value that is not a string simply
// does not match.
bool is_text(const Json* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// A linear search that keeps the order in which texts were first seen.
void add_once(std::vector<std::string>& list, std::string text) {
    if (std::ranges::find(list, text) == list.end()) list.push_back(std::move(text));
}

// The own address of a datagram socket of `family` connected to a documentation address; none
// when there is no route, or only the unspecified or the loopback address.
std::optional<std::string> probe_family(int family) {
    const auto fd = sys::socket(family, SOCK_DGRAM);
    if (!fd) return std::nullopt;
    const auto target = sys::inet_address(family, family == AF_INET ? "192.0.2.1" : "2001:db8::1", 9);
    if (!target || !sys::bind(fd->get(), sys::any_address(family))) return std::nullopt;
    // Connecting a datagram socket sends nothing: the system only picks the route and the address
    // it would send from.
    if (!sys::connect(fd->get(), *target)) return std::nullopt;
    // Read only after the connect, since the bind to the unspecified address left the choice of
    // source address to the system.
    const auto own = sys::local_address(fd->get());
    if (!own || own->family() != family || own->is_loopback() || own->is_unspecified()) return std::nullopt;
    Address a;
    a.family = family;
    std::ranges::copy(own->host_bytes(), a.bytes.begin());
    const std::string text = address_text(a);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

// Only one plus sign is removed, so "++5" and a lone "+" are refused.
bool is_decimal_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max) {
    if (!is_decimal_text(text)) return std::nullopt;
    // from_chars does not accept a leading plus, so it has to go before the conversion.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits comes back as an error from from_chars, and a smaller one is
    // still held to `max`: with 65535, "+0443" reads as 443 and "70000" is refused.
    if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

std::optional<std::string> normalize_host_name(std::string_view text) {
    // The cast matters where char is signed: bytes above 0x7F would otherwise be negative and pass
    // the test.
    if (text.empty() ||
        std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
        return std::nullopt;
    std::string host(text);
    std::ranges::transform(host, host.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    // Only one dot goes: "example.com.." still ends in a dot here and fails later on its empty
    // last label.
    if (host.ends_with('.')) host.pop_back();

    // The text without brackets serves only the attempt to read an address. The name check below
    // uses `host`, so brackets around something that is not an address are refused there.
    std::string_view bare = host;
    while (bare.starts_with('[')) bare.remove_prefix(1);
    while (bare.ends_with(']')) bare.remove_suffix(1);
    // Writing the address back from its bytes merges its spellings: "[2001:DB8:0:0::5]" becomes
    // "2001:db8::5".
    if (auto address = read_any_address(bare)) return address_text(*address);

    if (!is_host_name(host)) return std::nullopt;
    return host;
}

std::string host_port_text(std::string_view host, std::uint16_t port) {
    std::string out;
    // A normalized host holds a colon only when it is an IPv6 address; the brackets keep its
    // colons apart from the one before the port.
    if (host.find(':') != std::string_view::npos) {
        out = "[" + std::string(host) + "]";
    } else {
        out = std::string(host);
    }
    // Leaving out 443 gives "example.com" and "example.com:443" the same text, which whole-text
    // comparison depends on.
    if (port != 443) out += ":" + std::to_string(port);
    return out;
}

std::optional<HostPort> parse_host_port_parts(std::string_view text) {
    text = trim_space(text);
    if (text.empty() || text.size() > kMaxHostPortBytes) return std::nullopt;
    // Refuses whole web addresses, user parts and wildcards here, before any splitting.
    if (text.find_first_of(" \t/?#@*\\") != std::string_view::npos) return std::nullopt;

    std::string_view host;
    std::optional<std::string_view> port;
    if (text.starts_with('[')) {
        // In "[2001:db8::5]:5432" the closing bracket is at 12, so the host is the 11 characters
        // after the opening one and ":5432" is left for the port.
        const std::size_t close = text.find(']', 1);
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        const std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return std::nullopt;
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = text.find(':');
        if (colon != std::string_view::npos) {
            // More than one colon: an IPv6 address without brackets, which is not accepted.
            if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
            // A colon with nothing after it still sets `port`, to empty text, which read_decimal
            // refuses; it does not fall back to 443.
            port = text.substr(colon + 1);
        }
        host = text.substr(0, colon);
    }

    std::uint16_t number = 443;
    if (port) {
        const auto read = read_decimal(*port, 65535);
        if (!read || *read == 0) return std::nullopt;
        number = static_cast<std::uint16_t>(*read);
    }
    auto normalized = normalize_host_name(host);
    if (!normalized) return std::nullopt;
    return HostPort{std::move(*normalized), number};
}

std::optional<std::string> parse_host_port(std::string_view text) {
    const auto parts = parse_host_port_parts(text);
    if (!parts) return std::nullopt;
    return host_port_text(parts->host, parts->port);
}

std::optional<UrlOrigin> url_origin(std::string_view text) {
    const auto url = parse_url(text);
    if (!url || !url->username.empty() || !url->password.empty() || url->host.empty()) return std::nullopt;
    // An explicit port wins over the scheme's default.
    const auto port = url->port ? url->port : default_port(url->scheme);
    if (!port) return std::nullopt;
    auto host = normalize_host_name(url->host);
    if (!host) return std::nullopt;
    return UrlOrigin{url->scheme, std::move(*host), *port};
}

std::optional<std::string> https_url_host(std::string_view text) {
    const auto origin = url_origin(text);
    if (!origin || origin->scheme != "https") return std::nullopt;
    return host_port_text(origin->host, origin->port);
}

std::optional<ServerService> server_service(const Json& fields) {
    const Json* addresses = member(fields, "addresses");
    if (!addresses || !addresses->is_array()) return std::nullopt;
    const Json* services = member(fields, "services");
    if (!services || !services->is_array() || services->empty()) return std::nullopt;

    // The first entry stands unless a postgres or mysql service is found, and the first of those
    // ends the search.
    const Json* chosen = &services->front();
    for (const Json& service : *services) {
        const Json* protocol = member(service, "protocol");
        if (is_text(protocol, "postgres") || is_text(protocol, "mysql")) {
            chosen = &service;
            break;
        }
    }
    if (!chosen->is_object()) return std::nullopt;

    std::string protocol;
    if (const Json* p = member(*chosen, "protocol"); p && p->is_string()) protocol = p->get<std::string>();
    std::size_t index = 0;
    // An index past the end leaves 0 in place: with two addresses, 5 selects the first.
    if (const auto a = number_member<std::size_t>(*chosen, "address"); a && *a < addresses->size())
        index = *a;
    // Since an unusable index has already become 0, this holds only when the address list is
    // empty.
    if (index >= addresses->size()) return std::nullopt;
    const Json* host = member((*addresses)[index], "host");
    if (!host || !host->is_string()) return std::nullopt;
    auto normalized = normalize_host_name(host->get_ref<const std::string&>());
    if (!normalized) return std::nullopt;

    // A stored port past 65535 means nothing a server could listen on: the server is not read.
    std::optional<std::uint16_t> port;
    const Json* given = member(*chosen, "port");
    // The unsigned test comes first because a value above the signed range would turn negative
    // when read as int64. It has to count as given, so that it is refused below as too large
    // instead of being replaced by a default.
    const bool given_integer = given && given->is_number_integer() &&
                               (given->is_number_unsigned() || given->get<std::int64_t>() >= 0);
    const bool given_digits =
        given && given->is_string() && is_decimal_text(given->get_ref<const std::string&>());
    if (given_integer) {
        const auto value = given->get<std::uint64_t>();
        if (value > 65535) return std::nullopt;
        port = static_cast<std::uint16_t>(value);
    } else if (given_digits) {
        const auto value = read_decimal(given->get_ref<const std::string&>(), 65535);
        if (!value) return std::nullopt;
        port = static_cast<std::uint16_t>(*value);
    } else {
        // Reached when the port is missing, negative, or neither an integer nor digits. For a
        // protocol other than postgres and mysql there is no default, and the service is refused.
        port = protocol_default_port(protocol);
    }
    if (!port) return std::nullopt;
    return ServerService{std::move(*normalized), *port, std::move(protocol)};
}

std::vector<std::string> item_own_hosts(const local_vault::LocalItem& item) {
    std::vector<std::string> hosts;
    if (item.item_type == "login") {
        const Json* urls = member(item.fields, "urls");
        if (!urls || !urls->is_array()) return hosts;
        for (const Json& url : *urls) {
            if (!url.is_string()) continue;
            if (const auto origin = url_origin(url.get_ref<const std::string&>()))
                add_once(hosts, host_port_text(origin->host, origin->port));
        }
    } else if (item.item_type == "server") {
        if (const auto service = server_service(item.fields))
            hosts.push_back(host_port_text(service->host, service->port));
    } else if (item.item_type == "api_secret") {
        const Json* allowed = member(item.fields, "allowed_hosts");
        if (!allowed || !allowed->is_array()) return hosts;
        for (const Json& host : *allowed) {
            if (!host.is_string()) continue;
            if (auto text = parse_host_port(host.get_ref<const std::string&>()))
                add_once(hosts, std::move(*text));
        }
    }
    return hosts;
}

std::vector<std::string> local_address_probe() {
    std::vector<std::string> found;
    // A family without a usable address adds nothing, so the result holds from zero to two
    // entries.
    for (const int family : {AF_INET, AF_INET6})
        if (auto address = probe_family(family)) found.push_back(std::move(*address));
    return found;
}

std::vector<std::string> local_network_labels(const std::vector<std::string>& addresses) {
    std::vector<std::string> labels;
    for (const std::string& text : addresses) {
        // Unreadable addresses are skipped and repeats are kept, so positions in the result need
        // not match those in the input.
        auto address = read_any_address(text);
        if (!address) continue;
        if (address->family == AF_INET) {
            labels.push_back(std::to_string(address->bytes[0]) + "." + std::to_string(address->bytes[1]) +
                             "." + std::to_string(address->bytes[2]) + ".0/24");
        } else {
            // Clearing the last eight bytes leaves the 64-bit network part: 2001:db8:1:2:3::9
            // becomes "2001:db8:1:2::/64".
            std::fill(address->bytes.begin() + 8, address->bytes.end(), 0);
            labels.push_back(address_text(*address) + "/64");
        }
    }
    return labels;
}

bool in_chosen_networks(const std::vector<std::string>& addresses, const std::vector<std::string>& cidrs) {
    for (const std::string& local_text : addresses) {
        const auto local = read_any_address(local_text);
        if (!local) continue;
        const unsigned family_bits = local->family == AF_INET ? 32 : 128;
        for (const std::string& cidr : cidrs) {
            const std::string_view entry = trim_space(cidr);
            const std::size_t slash = entry.find('/');
            std::optional<std::uint64_t> prefix;
            if (slash != std::string_view::npos)
                prefix = read_decimal(entry.substr(slash + 1), std::numeric_limits<std::uint32_t>::max());
            // The range is read in the local address's own family, so an IPv4 address is never
            // compared with an IPv6 range.
            const auto range = read_address(entry.substr(0, slash), local->family);
            if (!range) continue;
            // Without a slash every bit counts, so the entry matches just that one address.
            const std::uint64_t bits = prefix.value_or(family_bits);
            // Keeps a prefix such as /64 from being applied to an IPv4 address, and upholds the
            // limit same_prefix relies on.
            if (bits > family_bits) continue;
            if (same_prefix(*local, *range, static_cast<unsigned>(bits))) return true;
        }
    }
    return false;
}

}  // namespace tavlin::agent_channel
