#include "credentials/sign_out.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "credentials/disconnect_lock.hpp"
#include "credentials/session_fixture.hpp"

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;
using namespace testing;

const Failure unfinished{
    "sign_out_unfinished",
    "this computer could not sign its agent tools out (another Tavlin process is busy, or the "
    "saved sign-in could not be removed); try again"};

class SignOut : public ::testing::Test {
protected:
    void SetUp() override {
        f.http->on(sign_in_base + "/oauth/revoke",
                   [](const SeenRequest&) { return HttpResult(FakeHttp::json(200, Json::object())); });
    }
    SessionFixture f;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<AgentSession> session = f.session_on(clock);
    std::size_t revocations() { return f.http->seen(sign_in_base + "/oauth/revoke").size(); }
};

TEST_F(SignOut, NothingKept) {
    EXPECT_EQ(sign_out_session(*session), false);
    EXPECT_EQ(f.store->read(test_origin).value(), KeptSignIn{});
    EXPECT_EQ(f.pending->in_flight(), 0u);
    EXPECT_EQ(session->sign_out_count.load(), 0u);
}

TEST_F(SignOut, AKeptSignInIsEmptiedRetiredAndRevoked) {
    f.keep(f.kept());
    EXPECT_EQ(sign_out_session(*session), false);
    EXPECT_EQ(f.store->read(test_origin).value(), KeptSignIn{});
    EXPECT_TRUE(client_retired(f.markers(), "client-1").value());
    f.await_work();
    ASSERT_EQ(revocations(), 1u);
    EXPECT_EQ(form_value(f.http->seen(sign_in_base + "/oauth/revoke").at(0), "token"), "refresh-1");
    EXPECT_EQ(session->sign_out_count.load(), 0u);
}

TEST_F(SignOut, AClientRetiredAlreadyIsEmptiedWithoutANewEnding) {
    f.keep(f.kept());
    ASSERT_TRUE(retire_client(f.markers(), "client-1"));
    EXPECT_EQ(sign_out_session(*session), false);
    EXPECT_EQ(f.store->read(test_origin).value(), KeptSignIn{});
    EXPECT_TRUE(f.store->endings(test_origin).value().empty());
    EXPECT_EQ(f.pending->in_flight(), 0u);
    EXPECT_EQ(revocations(), 0u);
}

TEST_F(SignOut, ALockHeldOverThirtySecondsLeavesItUnfinished) {
    f.keep(f.kept());
    auto held = take_refresh_lock(f.settings().data_dir, test_origin, 0s, *clock);
    ASSERT_TRUE(held);
    auto signing_out = std::async(std::launch::async, [&] { return sign_out_session(*session); });
    for (int i = 0; i < 1500; ++i) {
        clock->await_waiters(1);
        clock->advance(20ms);
    }
    EXPECT_EQ(signing_out.get().error(), unfinished);
    EXPECT_EQ(f.store->read(test_origin).value(), f.kept());
}

TEST_F(SignOut, ASignInStoredMeanwhileIsKept) {
    auto held = take_refresh_lock(f.settings().data_dir, test_origin, 0s, *clock);
    ASSERT_TRUE(held);
    auto signing_out = std::async(std::launch::async, [&] { return sign_out_session(*session); });
    clock->await_waiters(1);
    // Another process completes a sign-in while this one waits.
    f.keep(f.kept());
    ASSERT_EQ(::pwrite(held->fd(), "stamp", 5, 0), 5);
    held = std::unexpected(Failure{});
    clock->advance(20ms);
    EXPECT_EQ(signing_out.get(), true);
    EXPECT_EQ(f.store->read(test_origin).value(), f.kept());
    EXPECT_EQ(revocations(), 0u);
}

}  // namespace
}  // namespace tavlin::credentials
