#include "credentials/session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "core/clock.hpp"

namespace tavlin::bridge {
namespace {

using namespace std::chrono_literals;

TEST(PendingWork, DrainWithNothingInFlightEndsAtOnceAndRefusesNewWork) {
    FakeClock clock;
    credentials::PendingWork work(clock);
    EXPECT_TRUE(work.drain(credentials::session_drain_limit));
    EXPECT_TRUE(work.draining());
    EXPECT_FALSE(work.enter().has_value());
    work.reopen();
    EXPECT_TRUE(work.enter().has_value());
}

TEST(PendingWork, DrainGivesUpAfterFifteenSecondsOfWorkInFlight) {
    FakeClock clock;
    credentials::PendingWork work(clock);
    auto guard = work.enter();
    ASSERT_TRUE(guard.has_value());
    auto drained =
        std::async(std::launch::async, [&] { return work.drain(credentials::session_drain_limit); });

    clock.await_waiters(1);
    clock.advance(15s - 1ms);
    // Woken to look at its deadline, it waits again: the limit has not passed yet.
    clock.await_waiters(1);
    EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout);
    clock.advance(1ms);
    EXPECT_FALSE(drained.get());
    EXPECT_EQ(work.in_flight(), 1u);
}

TEST(PendingWork, DrainEndsAsSoonAsTheLastWorkEnds) {
    FakeClock clock;
    credentials::PendingWork work(clock);
    auto first = work.enter();
    auto second = work.enter();
    auto drained =
        std::async(std::launch::async, [&] { return work.drain(credentials::session_drain_limit); });
    clock.await_waiters(1);
    first.reset();
    clock.await_waiters(1);
    EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout);
    second.reset();
    EXPECT_TRUE(drained.get());
}

TEST(AgentToolsClientName, NamesTheComputerInSixtyCharacters) {
    EXPECT_EQ(credentials::agent_tools_client_name(std::nullopt), "Tavlin Zuzid agent tools");
    EXPECT_EQ(credentials::agent_tools_client_name(""), "Tavlin Zuzid agent tools");
    EXPECT_EQ(credentials::agent_tools_client_name("Ana's laptop"), "Tavlin Zuzid on Ana's laptop");
    // Characters, not bytes: sixty two-byte letters are kept whole.
    std::string seventy;
    for (int i = 0; i < 70; ++i) seventy += "é";
    std::string sixty;
    for (int i = 0; i < 60; ++i) sixty += "é";
    EXPECT_EQ(credentials::agent_tools_client_name(seventy), "Tavlin Zuzid on " + sixty);
}

}  // namespace
}  // namespace tavlin::bridge
