/*
 * Pins the rules of a table that keeps an approval id under a key, bound to a sign-in, so that a
 * later call can use it once. Reuse hands the stored sign-in to a check and acts on the answer:
 * usable takes the entry out, unconfirmed leaves it, changed removes it. Fixture and table share a
 * fake clock, so ages are exact and nothing waits. Some checks alter the table while they run, to
 * play the part of another thread.
 */
#include "credentials/kept_approvals.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;

struct KeptApprovalsTest : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Must stay below the clock: members are built in order of declaration, and the table takes
    // the clock.
    KeptApprovals table{clock};

    Result<std::optional<std::string>> reuse(const std::string& key,
                                             ReuseAnswer answer = ReuseAnswer::usable) {
        return table.reuse_kept_approval(key, [answer](std::string_view) { return answer; });
    }
    // The approval id a usable reuse gives ("" for none); fails the test on a Failure.
    std::string used(const std::string& key) {
        auto got = reuse(key);
        EXPECT_TRUE(got.has_value());
        // The first test is for a Failure, the second for an empty optional inside a good result.
        return got && *got ? **got : "";
    }
};

TEST_F(KeptApprovalsTest, AnApprovalIsUsedOnceAndOnlyWhileYoungerThanTenMinutes) {
    table.keep_approval("k", "ap1", "s1");
    std::string seen;
    auto first = table.reuse_kept_approval("k", [&](std::string_view s) {
        seen = s;
        return ReuseAnswer::usable;
    });
    EXPECT_EQ(seen, "s1");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, std::optional<std::string>("ap1"));
    EXPECT_EQ(used("k"), "");

    table.keep_approval("k", "ap2", "s1");
    // One millisecond short of ten minutes still counts; exactly 600 seconds, as below, does not.
    clock->advance(599s + 999ms);
    EXPECT_EQ(used("k"), "ap2");
    table.keep_approval("k", "ap3", "s1");
    clock->advance(600s);
    EXPECT_EQ(used("k"), "");
    EXPECT_EQ(table.size(), 0u);
}

TEST_F(KeptApprovalsTest, NothingIsKeptUnbound) {
    table.keep_approval("k", "ap1", "s1");
    // Keeping without a sign-in stores nothing and also removes what the key held, so the size
    // falls from 1 to 0.
    table.keep_approval("k", "ap2", std::nullopt);
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(used("k"), "");
}

TEST_F(KeptApprovalsTest, AFullTableEvictsTheOldestForANewKeyOnly) {
    // Fills the table to its limit of 32, one second apart so that each entry has its own age.
    for (int i = 0; i < 32; ++i) {
        table.keep_approval("k" + std::to_string(i), "ap", "s");
        clock->advance(1s);
    }
    table.keep_approval("k5", "again", "s");  // an existing key: nothing evicted
    EXPECT_EQ(table.size(), 32u);
    EXPECT_TRUE(table.take_kept_approval("k0").has_value());
    // Back in the table as one of the newest, so the next new key pushes out k1 and not k0.
    table.keep_approval("k0", "ap", "s");
    table.keep_approval("new", "ap", "s");  // evicts k1, now the oldest
    EXPECT_EQ(table.size(), 32u);
    EXPECT_FALSE(table.take_kept_approval("k1").has_value());
    EXPECT_EQ(table.take_kept_approval("k5")->approval_id, "again");
}

TEST_F(KeptApprovalsTest, WhatTheCheckSays) {
    table.keep_approval("k", "ap", "s1");
    auto unconfirmed = reuse("k", ReuseAnswer::unconfirmed);
    ASSERT_FALSE(unconfirmed.has_value());
    EXPECT_EQ(unconfirmed.error().code, "use_not_asked");
    EXPECT_EQ(unconfirmed.error().message, texts::use_not_asked_message);
    EXPECT_EQ(table.size(), 1u);  // kept for a later try

    auto changed = reuse("k", ReuseAnswer::changed);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().code, "sign_in_changed");
    EXPECT_TRUE(changed.error().message.find("The earlier call had not started.") != std::string::npos);
    // A changed sign-in removes the entry, so even a usable check finds nothing now.
    EXPECT_EQ(used("k"), "");
}

TEST_F(KeptApprovalsTest, AnEntryChangedWhileTheCheckRanIsNotUsed) {
    table.keep_approval("k", "ap1", "s1");
    auto got = table.reuse_kept_approval("k", [&](std::string_view) {
        clock->advance(1s);
        // The check calls back into the table, so a plain mutex held across it would deadlock
        // here.
        table.keep_approval("k", "ap2", "s1");  // another thread kept anew meanwhile
        return ReuseAnswer::usable;
    });
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, "use_not_asked");
    // The newer entry survives the failed reuse.
    EXPECT_EQ(table.take_kept_approval("k")->approval_id, "ap2");

    table.keep_approval("k", "ap3", "s1");
    auto gone = table.reuse_kept_approval("k", [&](std::string_view) {
        table.take_kept_approval("k");  // used by another thread meanwhile
        return ReuseAnswer::usable;
    });
    ASSERT_TRUE(gone.has_value());
    // An entry that is gone reads as none kept, not as a Failure.
    EXPECT_FALSE(gone->has_value());
}

TEST_F(KeptApprovalsTest, ForgetAndRetain) {
    table.keep_approval("release|approval|a", "1", "s1");
    table.keep_approval("release|approval|b", "2", "s2");
    table.keep_approval("execute|body|c", "3", "s2");
    // True means forget here, but true means keep in retain below. Both entries left belong to s2,
    // so retain then empties the table.
    table.forget_kept_approvals([](std::string_view key) { return key == "release|approval|a"; });
    EXPECT_EQ(table.size(), 2u);
    table.retain([](std::string_view sign_in) { return sign_in != "s2"; });
    EXPECT_EQ(table.size(), 0u);

    table.keep_approval("old", "1", "s1");
    clock->advance(600s);
    table.keep_approval("young", "2", "s1");
    table.retain([](std::string_view) { return true; });  // only the aged one goes
    EXPECT_EQ(table.size(), 1u);
    EXPECT_TRUE(table.take_kept_approval("young").has_value());
}

TEST(ServerNotReached, OnlyTheThreeWordsThatMeanNoAnswer) {
    for (std::string_view code : {"cvn_unreachable", "use_not_asked", "cvn_error"})
        EXPECT_TRUE(server_not_reached(code));
    // A longer and a shorter form of a listed word are refused, so the match is on the whole word.
    for (std::string_view code : {"cvn_unreachable_x", "cvn", "approval_timed_out", ""})
        EXPECT_FALSE(server_not_reached(code));
}

}  // namespace
}  // namespace tavlin::credentials
