/*
 * Checks the text rules that turn hosts, URLs, vault items and local addresses into forms that can
 * be compared for equality. Most tests run a table of inputs against expected results, where an
 * empty optional stands for a refusal. The rules build on each other: host names are normalized
 * first, ports are then added or dropped, and the hosts of an item are collected from the results.
 * The last tests cover network labels, CIDR ranges and the address probe, which is checked only
 * for properties that hold on whatever machine runs it.
 */
#include "agent_channel/net.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavlin::agent_channel {
namespace {

using Texts = std::vector<std::string>;

// The type decides which fields are read for hosts, so callers vary the type and the fields while
// the id and title stay fixed.
local_vault::LocalItem item(std::string type, Json fields) {
    local_vault::LocalItem it;
    it.id = "local-1";
    it.item_type = std::move(type);
    it.title = "T";
    it.fields = std::move(fields);
    return it;
}

TEST(AgentNet, HostNamesAreNormalizedOrRefused) {
    // A label may have 63 bytes and a whole name 253: three labels of 63, three dots and 61 more
    // make 189 + 3 + 61. The table adds one byte to each limit to see the refusal.
    const std::string label63(63, 'a');
    const std::string long_name =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');  // 253
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Accepted names lose their case and one trailing dot, and IPv6 addresses lose their brackets
    // and take their shortest form, so equal hosts compare equal. Brackets around a name are
    // refused. The non-ASCII literal is split in two because the "c" that follows would otherwise
    // be read as another digit of the hex escape.
    for (const Case& c : std::vector<Case>{
             {"Example.COM.", "example.com"},
             {"a-b.example", "a-b.example"},
             {label63 + ".com", label63 + ".com"},
             {long_name, long_name},
             {long_name + "b", std::nullopt},
             {std::string(64, 'a') + ".com", std::nullopt},
             {"under_score.com", std::nullopt},
             {"-lead.com", std::nullopt},
             {"trail-.com", std::nullopt},
             {"a..b", std::nullopt},
             {".", std::nullopt},
             {"", std::nullopt},
             {"ex ample.com", std::nullopt},
             {"b\xC3\xBC"
              "cher.de",
              std::nullopt},
             {"192.168.1.1", "192.168.1.1"},
             {"[2001:DB8:0:0::5]", "2001:db8::5"},
             {"2001:db8::5", "2001:db8::5"},
             {"[[::1]]", "::1"},
             {"[example.com]", std::nullopt},
         })
        EXPECT_EQ(normalize_host_name(c.in), c.out) << c.in;
}

TEST(AgentNet, TypedHostsReadAsHostTexts) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Port 443 is left out of the result, so a host with and without it reads the same; other
    // ports are written in plain decimal, as "+080" becomes 80. An IPv6 address needs brackets
    // here, since its own colons could not be told from the one before a port. Ports run from 1 to
    // 65535, and a colon with nothing after it is refused.
    for (const Case& c : std::vector<Case>{
             {"db.example.com", "db.example.com"},
             {" DB.example.com:5432 \t", "db.example.com:5432"},
             {"db.example.com:443", "db.example.com"},
             {"db.example.com:+080", "db.example.com:80"},
             {"[2001:db8::5]:5432", "[2001:db8::5]:5432"},
             {"[2001:db8::5]", "[2001:db8::5]"},
             {"2001:db8::5", std::nullopt},
             {"[2001:db8::5]x", std::nullopt},
             {"[2001:db8::5", std::nullopt},
             {":5432", std::nullopt},
             {"db.example.com:0", std::nullopt},
             {"db.example.com:65535", "db.example.com:65535"},
             {"db.example.com:65536", std::nullopt},
             {"db.example.com:", std::nullopt},
             {"db.example.com:-1", std::nullopt},
             {"db .example.com", std::nullopt},
             {"db.example.com/x", std::nullopt},
             {"user@db.example.com", std::nullopt},
             {"*.example.com", std::nullopt},
             {"", std::nullopt},
             {"   ", std::nullopt},
         })
        EXPECT_EQ(parse_host_port(c.in), c.out) << c.in;

    // 260 bytes at most, measured after trimming.
    const std::string host = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') +
                             "." + std::string(59, 'd');                    // 251
    // With its four spaces this input has 261 bytes, so it passes only if they are trimmed before
    // the length is measured.
    EXPECT_EQ(parse_host_port("  " + host + ":65535  "), host + ":65535");  // 257
    // The leading zeros count towards the length although they vanish from the result: 251 + 1 + 8
    // is 260, and one more zero below goes over.
    EXPECT_EQ(parse_host_port(host + ":00065535"), host + ":65535");        // 260
    EXPECT_FALSE(parse_host_port(host + ":000065535"));                     // 261
}

TEST(AgentNet, PageAddressesGiveTheirHttpsHost) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Only https addresses give a host, and user information before the host is refused even when
    // just a password is present. Path, query and fragment are dropped, and the port stays only
    // when it is not 443.
    for (const Case& c : std::vector<Case>{
             {"https://Mail.Example.COM./login", "mail.example.com"},
             {"https://mail.example.com:443/", "mail.example.com"},
             {"https://mail.example.com:8443/x?y#z", "mail.example.com:8443"},
             {"https://[2001:db8::5]:9000/", "[2001:db8::5]:9000"},
             {"http://mail.example.com/", std::nullopt},
             {"https://ana@mail.example.com/", std::nullopt},
             {"https://:pw@mail.example.com/", std::nullopt},
             {"https://under_score.example/", std::nullopt},
             {"mail.example.com", std::nullopt},
             {"file:///etc/passwd", std::nullopt},
         })
        EXPECT_EQ(https_url_host(c.in), c.out) << c.in;
    // Unlike https_url_host, url_origin takes other schemes too and returns the port as a number,
    // filled in from the scheme when the URL has none: 80 for ws.
    const auto origin = url_origin("ws://Example.com/");
    ASSERT_TRUE(origin);
    EXPECT_EQ(origin->scheme, "ws");
    EXPECT_EQ(origin->host, "example.com");
    EXPECT_EQ(origin->port, 80);
}

// A database service wins over an ssh service listed before it. A missing port is filled in for
// postgres (5432) and mysql (3306) but not for ssh, which then gives no service. A port that is a
// number or text out of range refuses the service, while a fraction such as 5.5 is treated as if
// no port were given.
TEST(AgentNet, ServerServicePicksADatabaseAndItsPort) {
    struct Case {
        std::string name;
        Json fields;
        std::optional<std::string> host_text;  // of the service, when it reads
        std::string protocol = {};
    };
    // The capitals show that the host is normalized on the way out.
    const Json one_address = Json::array({{{"host", "DB.example.com"}}});
    const std::vector<Case> cases{
        {"postgres without a port",
         {{"addresses", one_address}, {"services", {{{"protocol", "postgres"}}}}},
         "db.example.com:5432",
         "postgres"},
        {"mysql without a port",
         {{"addresses", one_address}, {"services", {{{"protocol", "mysql"}}}}},
         "db.example.com:3306",
         "mysql"},
        {"ssh first, postgres second",
         {{"addresses", one_address},
          {"services", {{{"protocol", "ssh"}, {"port", 22}}, {{"protocol", "postgres"}, {"port", "+6543"}}}}},
         "db.example.com:6543",
         "postgres"},
        {"ssh only",
         {{"addresses", one_address}, {"services", {{{"protocol", "ssh"}, {"port", 22}}}}},
         "db.example.com:22",
         "ssh"},
        {"ssh only without a port",
         {{"addresses", one_address}, {"services", {{{"protocol", "ssh"}}}}},
         std::nullopt},
        {"address index past the list falls back to the first",
         {{"addresses", one_address}, {"services", {{{"protocol", "postgres"}, {"address", 3}}}}},
         "db.example.com:5432",
         "postgres"},
        {"second address",
         {{"addresses", {{{"host", "a.example"}}, {{"host", "b.example"}}}},
          {"services", {{{"protocol", "mysql"}, {"address", 1}, {"port", 3307}}}}},
         "b.example:3307",
         "mysql"},
        {"port past 65535",
         {{"addresses", one_address}, {"services", {{{"protocol", "postgres"}, {"port", 70000}}}}},
         std::nullopt},
        {"port text past 65535",
         {{"addresses", one_address},
          {"services", {{{"protocol", "postgres"}, {"port", "99999999999999999999999"}}}}},
         std::nullopt},
        {"port of another kind takes the default",
         {{"addresses", one_address}, {"services", {{{"protocol", "postgres"}, {"port", 5.5}}}}},
         "db.example.com:5432",
         "postgres"},
        {"no services", {{"addresses", one_address}, {"services", Json::array()}}, std::nullopt},
        {"no addresses", {{"services", {{{"protocol", "postgres"}}}}}, std::nullopt},
        {"empty addresses",
         {{"addresses", Json::array()}, {"services", {{{"protocol", "postgres"}}}}},
         std::nullopt},
        {"bad host",
         {{"addresses", {{{"host", "bad host"}}}}, {"services", {{{"protocol", "postgres"}}}}},
         std::nullopt},
    };
    for (const Case& c : cases) {
        const auto service = server_service(c.fields);
        EXPECT_EQ(service.has_value(), c.host_text.has_value()) << c.name;
        // Both optionals are dereferenced below, so both must hold a value; a mismatch has already
        // been reported by the line above.
        if (!service || !c.host_text) continue;
        EXPECT_EQ(host_port_text(service->host, service->port), *c.host_text) << c.name;
        EXPECT_EQ(service->protocol, c.protocol) << c.name;
    }
}

TEST(AgentNet, AnItemsOwnHostsComeOnceInTheirOrder) {
    // The http address keeps its port 80, because only 443 is left out. The two https addresses
    // differ in path and case but reduce to one host, which is listed once, at its first position.
    // The number and the text that is no URL are skipped without losing the rest.
    EXPECT_EQ(item_own_hosts(item("login", {{"urls",
                                             {"http://example.com/", "https://example.com/a",
                                              "https://EXAMPLE.com/b", 7, "nonsense"}}})),
              (Texts{"example.com:80", "example.com"}));
    // Here the entries are host texts, not URLs, and an explicit 443 makes a duplicate of the bare
    // name while 8443 stays a separate host.
    EXPECT_EQ(item_own_hosts(item("api_secret", {{"allowed_hosts",
                                                  {"api.example.com", "API.example.com:443", "not a host",
                                                   "api.example.com:8443"}}})),
              (Texts{"api.example.com", "api.example.com:8443"}));
    // A server's host comes with the port that its protocol implies, so the item needs no port of
    // its own.
    EXPECT_EQ(item_own_hosts(item("server", {{"addresses", {{{"host", "db.example.com"}}}},
                                             {"services", {{{"protocol", "postgres"}}}}})),
              (Texts{"db.example.com:5432"}));
    // A type that has no hosts gives none even when it carries a urls field, and a urls field that
    // is a single text instead of a list gives none either.
    EXPECT_EQ(item_own_hosts(item("secure_note", {{"urls", {"https://example.com/"}}})), Texts{});
    EXPECT_EQ(item_own_hosts(item("login", {{"urls", "https://example.com/"}})), Texts{});
}

TEST(AgentNet, NetworkLabelsAndChosenRanges) {
    EXPECT_EQ(local_network_labels({"192.168.1.57", "2001:db8:1:2:aaaa::1", "nonsense"}),
              (Texts{"192.168.1.0/24", "2001:db8:1:2::/64"}));

    struct Case {
        Texts local;
        Texts cidrs;
        bool in;
    };
    for (const Case& c : std::vector<Case>{
             {{"10.20.30.40"}, {"10.0.0.0/8"}, true},
             {{"10.20.30.40"}, {" 10.0.0.0/8 "}, true},
             {{"10.20.30.40"}, {"10.0.0.0/+8"}, true},
             {{"11.0.0.1"}, {"10.0.0.0/8"}, false},
             {{"192.168.1.57"}, {"192.168.1.0/24"}, true},
             {{"192.168.2.57"}, {"192.168.1.0/24"}, false},
             {{"10.0.0.1"}, {"10.0.0.1/abc"}, true},
             {{"10.0.0.2"}, {"10.0.0.1/abc"}, false},
             {{"10.0.0.2"}, {"10.0.0.1/"}, false},
             {{"10.0.0.1"}, {"10.0.0.1"}, true},
             {{"10.0.0.1"}, {"10.0.0.0/40"}, false},
             {{"10.0.0.1"}, {"10.0.0.0/33"}, false},
             {{"10.0.0.1"}, {"0.0.0.0/0"}, true},
             {{"2001:db8::1"}, {"0.0.0.0/0"}, false},
             {{"2001:db8::1"}, {"::/0"}, true},
             {{"2001:db8:1:2::5"}, {"2001:db8:1:2::/64"}, true},
             {{"2001:db8:1:3::5"}, {"2001:db8:1:2::/64"}, false},
             {{"2001:db8::1"}, {"2001:db8::/129"}, false},
             {{"10.0.0.1"}, {"host.example", "10.0.0.0/8"}, true},
             {{"2001:db8::1", "10.0.0.1"}, {"10.0.0.0/31"}, true},
             {{}, {"0.0.0.0/0"}, false},
             {{"10.0.0.1"}, {}, false},
         })
        EXPECT_EQ(in_chosen_networks(c.local, c.cidrs), c.in)
            << (c.local.empty() ? "" : c.local[0]) << " in " << (c.cidrs.empty() ? "" : c.cidrs[0]);
}

TEST(AgentNet, ProbeGivesAtMostOneUsableAddressOfEachFamily) {
    // What the probe finds depends on the machine, and an empty list is a valid result, so no
    // exact address is expected here.
    const Texts found = local_address_probe();
    ASSERT_LE(found.size(), 2u);
    int families_seen = 0;
    for (const std::string& address : found) {
        // An in6_addr has 16 bytes, enough for inet_pton to write an address of either family.
        in6_addr buffer{};
        const bool v4 = ::inet_pton(AF_INET, address.c_str(), &buffer) == 1;
        const bool v6 = ::inet_pton(AF_INET6, address.c_str(), &buffer) == 1;
        EXPECT_TRUE(v4 || v6) << address;
        EXPECT_FALSE(address.starts_with("127.")) << address;
        EXPECT_NE(address, "::1");
        EXPECT_NE(address, "0.0.0.0");
        // IPv4 adds 1 and IPv6 adds 10, so the sum tells how many of each were seen: 11 is one of
        // each, while two IPv4 addresses would give 2 and two IPv6 addresses 20.
        families_seen += v4 ? 1 : 10;
    }
    EXPECT_TRUE(families_seen == 0 || families_seen == 1 || families_seen == 10 || families_seen == 11)
        << "an IPv4 address first, then an IPv6 one";
    // The sum is the same in either order, so the order needs its own check: an IPv4 text has no
    // colon, and an IPv6 text has one.
    if (found.size() == 2) {
        EXPECT_EQ(found[0].find(':'), std::string::npos);
    }
}

}  // namespace
}  // namespace tavlin::agent_channel
