#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "ssh/key_agent.hpp"

namespace tavlin::ssh_run {
namespace {

using namespace std::chrono_literals;

// The login-key table under the filter the MCP server applies after each call: an approval kept
// under a sign-in found changed is gone, whatever its age; the others only age out.
TEST(KeptKeyApprovalsFilter, EntriesOfAChangedSignInGoAndTheRestAgeOut) {
    struct Case {
        std::string key, sign_in;
        std::chrono::seconds age;
        bool stays;
    };
    const std::vector<Case> cases = {
        {"fresh-same", "s1", 0s, true},     {"old-same", "s1", 599s, true},
        {"aged-same", "s1", 600s, false},   {"fresh-changed", "s2", 0s, false},
        {"old-changed", "s2", 599s, false}, {"unbound", "", 0s, false},
    };
    FakeClock clock;
    ssh::KeptKeyApprovals table(clock);
    // Kept oldest first, so that every entry has its age when the filter runs.
    std::vector<Case> by_age = cases;
    std::ranges::sort(by_age, [](const Case& a, const Case& b) { return a.age > b.age; });
    std::chrono::seconds now{0};
    const std::chrono::seconds oldest = by_age.front().age;
    for (const Case& c : by_age) {
        clock.advance((oldest - c.age) - now);
        now = oldest - c.age;
        table.keep(c.key, ssh::KeptKeyApproval{"ap-" + c.key, nullptr, "pk", c.sign_in, {}});
    }
    clock.advance(oldest - now);

    table.retain([](std::string_view sign_in) { return sign_in == "s1"; });
    for (const Case& c : cases) EXPECT_EQ(table.find(c.key).has_value(), c.stays) << c.key;

    // A filter that keeps every sign-in removes only what aged meanwhile.
    clock.advance(1s);
    table.retain([](std::string_view) { return true; });
    EXPECT_TRUE(table.find("fresh-same"));
    EXPECT_FALSE(table.find("old-same"));
}

}  // namespace
}  // namespace tavlin::ssh_run
