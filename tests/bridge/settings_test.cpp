#include "bridge/settings.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "platform/headless/headless_shell.hpp"

namespace tavlin::bridge {
namespace {

using platform::headless::HeadlessShell;
using platform::headless::Op;

TEST(PublishAgentTools, SetsTheCleanUpFlagsFromTheOutcomeAndTellsThePage) {
    struct Case {
        std::uint8_t state;
        bool cleanup_unfinished, revoke_unconfirmed, revoke_lost;
    };
    for (const Case& c : {Case{0, false, false, false}, Case{1, false, true, true},
                          Case{2, false, true, false}, Case{3, true, false, false}}) {
        auto shell = std::make_shared<HeadlessShell>();
        platform::App app(shell);
        auto unfinished = std::make_shared<Unfinished>();
        unfinished->cleanup_unfinished = !c.cleanup_unfinished;
        unfinished->revoke_unconfirmed = !c.revoke_unconfirmed;
        unfinished->revoke_lost = !c.revoke_lost;
        unfinished->save_unproven = true;
        app.manage(unfinished);

        publish_agent_tools(app, c.state);

        EXPECT_EQ(unfinished->cleanup_unfinished.load(), c.cleanup_unfinished) << int(c.state);
        EXPECT_EQ(unfinished->revoke_unconfirmed.load(), c.revoke_unconfirmed) << int(c.state);
        EXPECT_EQ(unfinished->revoke_lost.load(), c.revoke_lost) << int(c.state);
        EXPECT_TRUE(unfinished->save_unproven.load()) << "only the switch itself sets save_unproven";
        const auto emitted = shell->records_of(Op::emit);
        ASSERT_EQ(emitted.size(), 1u);
        EXPECT_EQ(emitted[0].target, "agent-tools");
        EXPECT_TRUE(emitted[0].detail.is_null());
    }
}

}  // namespace
}  // namespace tavlin::bridge
