#include "credentials/client_hooks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/clock.hpp"

namespace tavlin::credentials {
namespace {

TEST(ClientHooks, StartEmptyAndAreSharedByCopies) {
    ClientHooks slots = new_bridge_slots();
    EXPECT_EQ(slots.slot_a.get(), std::nullopt);
    EXPECT_EQ(slots.use_confirmed_at.get(), std::nullopt);
    EXPECT_EQ(slots.slot_c.get().link, nullptr);
    EXPECT_EQ(slots.slot_c.get().text, std::nullopt);
    EXPECT_EQ(slots.shared_value->load(), nullptr);
    EXPECT_EQ(slots.slot_d.get(), nullptr);
    EXPECT_EQ(slots.pinned_mark, std::nullopt);
    EXPECT_EQ(slots.mark_source, nullptr);
    EXPECT_EQ(slots.call_control, nullptr);
    EXPECT_EQ(slots.sign_in_pin, nullptr);

    ClientHooks copy = slots;
    auto value = std::make_shared<int>(3);
    copy.slot_a.set("approval");
    copy.use_confirmed_at.set(Clock::time_point(std::chrono::seconds(5)));
    copy.slot_c.with([&](LinkAndText& c) { c.text = "id"; });
    copy.shared_value->store(value);
    copy.slot_d.set(value);
    EXPECT_EQ(slots.slot_a.get(), "approval");
    EXPECT_EQ(slots.use_confirmed_at.get(), Clock::time_point(std::chrono::seconds(5)));
    EXPECT_EQ(slots.slot_c.get().text, "id");
    EXPECT_EQ(slots.shared_value->load(), value);
    EXPECT_EQ(slots.slot_d.get(), value);

    // A new set, or a single new slot, shares nothing with the first.
    EXPECT_EQ(new_bridge_slots().slot_a.get(), std::nullopt);
    EXPECT_EQ(new_slot_a().get(), std::nullopt);
}

}  // namespace
}  // namespace tavlin::credentials
