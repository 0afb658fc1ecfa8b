#include "ssh/host_trust_run.hpp"

#include <gtest/gtest.h>

namespace tavlin::ssh {
namespace {

TEST(TrustProbeFeeder, CommitsBeforeGo) {
    struct Case {
        std::uint8_t flag;
        bool session_ok;
        bool fed;
        std::uint8_t flag_after;
    };
    const std::vector<Case> cases = {
        {0, true, true, 2}, {2, true, true, 2}, {1, true, false, 1}, {0, false, false, 0},
    };
    for (const Case& c : cases) {
        TrustRunGuard guard;
        guard.session_guard = [&]() -> Result<void> {
            if (c.session_ok) return {};
            return std::unexpected(failure("vault_locked", "locked"));
        };
        CancelFlag cancel(c.flag);
        TrustInputLock lock;
        const auto input = trust_probe_feeder("TAVLIN-PROBE ok me=tvz-sudo", guard, cancel, lock, "pw");
        EXPECT_EQ(input.has_value(), c.fed) << int(c.flag);
        if (input) {
            EXPECT_EQ(std::string(*input), "GO\npw\n");
        }
        EXPECT_EQ(lock.go_written, c.fed);
        EXPECT_EQ(cancel.load(), c.flag_after);
        EXPECT_FALSE(guard.recorded());
    }
}

TEST(TrustProbeFeeder, AKeyLoginSendsAnEmptyPasswordLine) {
    TrustRunGuard guard;
    CancelFlag cancel(0);
    TrustInputLock lock;
    EXPECT_EQ(std::string(*trust_probe_feeder("TAVLIN-PROBE ok", guard, cancel, lock, "")), "GO\n\n");
}

}  // namespace
}  // namespace tavlin::ssh
