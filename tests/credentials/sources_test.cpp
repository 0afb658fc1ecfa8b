/*
 * Checks that the function returned by finish_sign_in_later can finish a begun sign-in only once,
 * with a changed mark cutting the wait short.
 */
#include "credentials/sources.hpp"

#include <gtest/gtest.h>

#include "credentials/session_fixture.hpp"
#include "credentials/sign_in.hpp"
#include "credentials/standing.hpp"

namespace tavlin::credentials {
namespace {

using namespace testing;

TEST(FinishSignInLater, RunsOnce) {
    SessionFixture f;
    auto session = f.session();
    f.http->on(sign_in_base + "/oauth/register", [](const SeenRequest&) {
        return HttpResult(FakeHttp::json(201, {{"client_id", "c"}}));
    });
    auto begun = begin_sign_in(*session);
    ASSERT_TRUE(begun);
    auto later = finish_sign_in_later(session, std::move(*begun));
    f.set_mark(valid_mark(mark_b));  // ends the wait at once
    // The first call uses up the begun sign-in, so the second has nothing left to wait on and
    // fails with another error.
    EXPECT_EQ(later().error().code, "sign_in_ended");
    EXPECT_EQ(later().error(), failure("sign_in_failed", "the loopback could not wait"));
}

}  // namespace
}  // namespace tavlin::credentials
