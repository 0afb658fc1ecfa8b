// Hosts and networks, compared one way everywhere in the agent channel and the grants.
//
// A host text is a normalized host name or address (an IPv6 address in brackets), followed by a
// colon and the decimal port unless the port is 443: example.com, example.com:8443,
// [2001:db8::5]:5432. Host texts are compared whole, byte for byte, with no wildcards. Every
// reader here fails closed: what it cannot read with certainty is none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "local_vault/store.hpp"

namespace tavlin::agent_channel {

// ASCII only, lower case, one trailing dot dropped; an IPv4 or IPv6 address (brackets around it
// are dropped) in its standard text form; otherwise 1 to 253 characters of dot-separated labels,
// each 1 to 63 of a-z, 0-9 and "-", with no "-" at either end.
std::optional<std::string> normalize_host_name(std::string_view text);

// The host text of a normalized host and a port.
std::string host_port_text(std::string_view host, std::uint16_t port);

struct HostPort {
    std::string host;  // normalized, without brackets
    std::uint16_t port = 443;
};

// A typed "host" or "host:port" ("[v6]" or "[v6]:port" for IPv6; a bare IPv6 address is refused),
// trimmed, 1 to 260 bytes, without blanks, tabs, "/", "?", "#", "@", "*" or "\"; a port from 1 to
// 65535. The first form gives its parts, the second its host text.
std::optional<HostPort> parse_host_port_parts(std::string_view text);
std::optional<std::string> parse_host_port(std::string_view text);

struct UrlOrigin {
    std::string scheme;
    std::string host;  // normalized
    std::uint16_t port = 0;
};

// A web address's scheme, host and port (explicit, or the scheme's default); none for one that
// does not parse, has a user part, or no host.
std::optional<UrlOrigin> url_origin(std::string_view text);
// The host text of an https:// address, or none.
std::optional<std::string> https_url_host(std::string_view text);

struct ServerService {
    std::string host;  // normalized
    std::uint16_t port = 0;
    std::string protocol;  // empty when the service names none
};

// A server item's service: the first postgres or mysql service, else the first; its address
// (index into "addresses", 0 when unusable) and port (the protocol's default when unset).
std::optional<ServerService> server_service(const Json& fields);

// The host texts an item may be used with, without repeats, in their order: a login's page
// addresses, a server's service, an api_secret's allowed hosts. Entries that do not read are left
// out.
std::vector<std::string> item_own_hosts(const local_vault::LocalItem& item);

// The addresses this computer would send from, learnt by connecting a datagram socket (which
// sends nothing) to a documentation address of each family: an IPv4 address first, then an IPv6
// one, each only when there is one that is neither unspecified nor loopback.
std::vector<std::string> local_address_probe();

// For each address its network: a.b.c.0/24 for IPv4, the /64 prefix for IPv6.
std::vector<std::string> local_network_labels(const std::vector<std::string>& addresses);

// True when some address lies in some of the ranges ("address" or "address/prefix"); unreadable
// ranges are skipped, a prefix too large for the family matches nothing.
bool in_chosen_networks(const std::vector<std::string>& addresses, const std::vector<std::string>& cidrs);

// True for an optional "+" followed by at least one decimal digit, and nothing else.
bool is_decimal_text(std::string_view text);
// Reads "+"? and decimal digits (at least one) as a number no larger than `max`.
std::optional<std::uint64_t> read_decimal(std::string_view text, std::uint64_t max);

}  // namespace tavlin::agent_channel
