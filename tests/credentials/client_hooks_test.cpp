/*
 * Checks two properties of a hooks set: a new one holds nothing, and a copy of it works on the
 * same slots as the original. The test reads the slots of a new set, writes values through a copy,
 * and then looks for them through the first set.
 */
#include "credentials/client_hooks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/clock.hpp"
#include "credentials/run_budget.hpp"

namespace tavlin::credentials {
namespace {

TEST(ClientHooks, StartEmptyAndAreSharedByCopies) {
    ClientHooks slots = new_bridge_slots();
    EXPECT_EQ(slots.pending_approval_text.get(), std::nullopt);
    EXPECT_EQ(slots.use_confirmed_at.get(), std::nullopt);
    EXPECT_EQ(slots.run_approvals.get(), nullptr);
    // The holder exists from the start and only the flag inside it is null. ASSERT is needed
    // because the next line goes through the pointer.
    ASSERT_NE(slots.newest_done_flag, nullptr);
    EXPECT_EQ(slots.newest_done_flag->load(), nullptr);
    EXPECT_EQ(slots.approval_waits.get(), nullptr);
    EXPECT_EQ(slots.pinned_mark, std::nullopt);
    EXPECT_EQ(slots.mark_source, nullptr);
    EXPECT_EQ(slots.call_control, nullptr);
    EXPECT_EQ(slots.sign_in_pin, nullptr);

    ClientHooks copy = slots;
    const auto approvals = std::make_shared<RunApprovalState>();
    const auto done = std::make_shared<std::atomic<bool>>(true);
    const auto waits = std::make_shared<std::atomic<std::size_t>>(2);
    copy.pending_approval_text.set("approval");
    copy.use_confirmed_at.set(Clock::time_point(std::chrono::seconds(5)));
    copy.run_approvals.set(approvals);
    copy.newest_done_flag->store(done);
    copy.approval_waits.set(waits);
    EXPECT_EQ(slots.pending_approval_text.get(), "approval");
    EXPECT_EQ(slots.use_confirmed_at.get(), Clock::time_point(std::chrono::seconds(5)));
    EXPECT_EQ(slots.run_approvals.get(), approvals);
    // Shared pointers compare by address, so this shows the same flag object, not merely another
    // true.
    EXPECT_EQ(slots.newest_done_flag->load(), done);
    EXPECT_EQ(slots.approval_waits.get(), waits);

    // A new set shares nothing with the first.
    EXPECT_EQ(new_bridge_slots().pending_approval_text.get(), std::nullopt);
}

}  // namespace
}  // namespace tavlin::credentials
