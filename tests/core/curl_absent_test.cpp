// The HTTP clients where libcurl cannot be loaded. These run only under the curl_absent CTest
// entry, which covers the library's file with an empty one in a mount namespace of the run's own;
// anywhere else the library loads and they skip.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "app/http_client.hpp"
#include "core/curl_setup.hpp"
#include "credentials/https.hpp"

namespace tavlin {
namespace {

class CurlAbsent : public ::testing::Test {
protected:
    void SetUp() override {
        const char* flag = std::getenv("TAVLIN_TEST_CURL_HIDDEN");
        if (flag == nullptr || std::string_view(flag) != "1")
            GTEST_SKIP() << "runs under the curl_absent test";
        // Without this the checks below would pass for a library that never was hidden.
        ASSERT_FALSE(load_curl(std::string(curl_soname))) << "libcurl loads: it was not hidden";
    }
};

// Every call fails the way a failed set-up does, quickly and without a crash, and the text that
// carries details says what the loader said.
TEST_F(CurlAbsent, EveryCallFailsAsAFailedSetUpWithTheLoadersReason) {
    ASSERT_FALSE(curl_ready());
    const std::string reason = curl_setup().error();
    EXPECT_NE(reason.find("libcurl.so.4"), std::string::npos) << reason;
    EXPECT_NE(reason.find("file too short"), std::string::npos) << reason;

    auto got = app::http_get("https://127.0.0.1:9/feed.json", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, app::kHttpFailed);
    EXPECT_EQ(got.error().message, "the HTTP library could not be started: " + reason);

    const auto http = credentials::make_blocking_http();
    EXPECT_EQ(http->get_json("https://127.0.0.1:9/x"), std::unexpected(credentials::Transport::runtime));
    EXPECT_EQ(http->post_form("https://127.0.0.1:9/x", {{"a", "b"}}),
              std::unexpected(credentials::Transport::runtime));
    EXPECT_EQ(http->post_json_small("https://127.0.0.1:9/x", Json::object(), std::string("token"), {}, 5),
              std::unexpected(credentials::Transport::runtime));
    // Asked again, the same answer: the failure is kept, not retried on every call.
    EXPECT_FALSE(curl_ready());
    EXPECT_EQ(curl_setup().error(), reason);
}

}  // namespace
}  // namespace tavlin
