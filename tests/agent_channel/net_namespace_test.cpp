// The local address probe in network namespaces that tests/agent_channel/run-in-netns makes;
// elsewhere these tests skip, and their CTest entries fail a skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agent_channel/judge.hpp"
#include "agent_channel/net.hpp"

namespace tavlin::agent_channel {
namespace {

using Texts = std::vector<std::string>;

// An unset variable gives a null pointer and counts as no match, so on an ordinary machine both
// tests skip. The kind must match the whole value.
bool in_namespace(std::string_view kind) {
    const char* given = std::getenv("TAVLIN_TEST_NETNS");
    return given && kind == given;
}

// The datagrams this network namespace has sent, IPv4 and IPv6.
std::pair<long, long> udp_sent() {
    std::map<std::string, long> counts;
    // The IPv4 file gives two rows that start with "Udp:", first the column names and then the
    // values. Column i of one row therefore names column i of the other, and column 0 is the row
    // label. The colon in the prefix keeps "UdpLite:" rows out.
    std::ifstream snmp("/proc/net/snmp");
    std::vector<std::vector<std::string>> udp_rows;
    for (std::string line; std::getline(snmp, line);) {
        if (!line.starts_with("Udp:")) continue;
        std::istringstream words(line);
        udp_rows.emplace_back(std::istream_iterator<std::string>(words),
                              std::istream_iterator<std::string>());
    }
    if (udp_rows.size() >= 2)
        for (std::size_t i = 1; i < udp_rows[0].size() && i < udp_rows[1].size(); ++i)
            counts[udp_rows[0][i]] = std::stol(udp_rows[1][i]);
    std::ifstream snmp6("/proc/net/snmp6");
    for (std::string name, value; snmp6 >> name >> value;) counts[name] = std::stol(value);
    // A counter that was not found makes at() throw, so the test fails instead of comparing two
    // zeros.
    return {counts.at("OutDatagrams"), counts.at("Udp6OutDatagrams")};
}

// Judges one release in which the grant's client, item, use, host and device condition stay fixed,
// so the cases differ only in the network limit and the local addresses.
std::expected<Judgement, Refusal> judge_with(Networks networks, const Texts& local) {
    local_vault::LocalItem login;
    login.id = "local-login";
    login.item_type = "login";
    login.fields = {{"urls", {"https://mail.example.com/"}}};
    LocalGrant grant;
    grant.id = "lg-1";
    grant.client_id = "bridge";
    grant.items = {GrantItem{"local-login", "T", "login", {"use"}, {"browser"}, {"mail.example.com"}}};
    grant.conditions.networks = std::move(networks);
    grant.conditions.devices = "any";
    return judge_release({grant}, {login},
                         Ask{"local-login", "browser_sign_in", "https://mail.example.com/", {}, {}}, "bridge",
                         1, local);
}

TEST(AgentNetVeth, ProbeFindsTheRoutedAddressesAndSendsNothing) {
    if (!in_namespace("veth")) GTEST_SKIP() << "runs inside run-in-netns veth";
    // The counters belong to the namespace, so traffic elsewhere on the host does not disturb the
    // comparison around the probe.
    const auto before = udp_sent();
    const Texts found = local_address_probe();
    EXPECT_EQ(udp_sent(), before);
    EXPECT_EQ(found, (Texts{"192.168.77.5", "2001:db8:1:2::5"}));
    const Texts labels = local_network_labels(found);
    EXPECT_EQ(labels, (Texts{"192.168.77.0/24", "2001:db8:1:2::/64"}));
    // One matching address is enough: only the IPv6 label is listed here, and the IPv4 address
    // does not spoil it.
    EXPECT_TRUE(judge_with({.mode = "this", .local = {"2001:db8:1:2::/64"}}, found));
    EXPECT_TRUE(judge_with({.mode = "chosen", .cidrs = {"192.168.0.0/16"}}, found));
    EXPECT_EQ(judge_with({.mode = "this", .local = {"192.168.1.0/24"}}, found).error().code, "network");
}

TEST(AgentNetLoopback, ProbeFindsNothingAndNetworkLimitsRefuse) {
    if (!in_namespace("loopback")) GTEST_SKIP() << "runs inside run-in-netns loopback";
    const Texts found = local_address_probe();
    EXPECT_EQ(found, Texts{});
    EXPECT_EQ(local_network_labels(found), Texts{});
    EXPECT_EQ(judge_with({.mode = "this", .local = {"127.0.0.0/24"}}, found).error().code, "network");
    // Even ranges that cover every address refuse, because there is no local address to put in
    // them.
    EXPECT_EQ(judge_with({.mode = "chosen", .cidrs = {"0.0.0.0/0", "::/0"}}, found).error().code, "network");
    EXPECT_TRUE(judge_with({.mode = "any"}, found));
}

}  // namespace
}  // namespace tavlin::agent_channel
