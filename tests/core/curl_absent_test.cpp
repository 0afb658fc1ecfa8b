// The HTTP clients where libcurl cannot be loaded. These run only under the curl_absent CTest
// entry, which covers the library's file with an empty one in a mount namespace of the run's own;
// anywhere else the library loads and they skip.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "app/http_client.hpp"
#include "core/curl_setup.hpp"
#include "credentials/https.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"
#include "tavlin-vault-cli/src/files/vault_cli.hpp"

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

// The machine client's calls answer "runtime", and a push ends with it.
TEST_F(CurlAbsent, AMachinePushEndsWithRuntime) {
    const test_support::TempDir dir("tavlin-curl-absent-");
    const auto config = dir.path() / "machine-client.json";
    test_support::write_bytes(config,
                              R"({"api_origin":"http://127.0.0.1:9","token_url":"http://127.0.0.1:9/t",)"
                              R"("client_id":"c","client_secret":"s","resource":"r"})");
    ASSERT_EQ(::chmod(config.c_str(), 0600), 0);
    test_support::write_bytes(dir.path() / "f.bin", "x");
    std::string out;
    std::string err;
    const vault_cli::VaultCliParts parts{.wire = vault_cli::curl_machine_wire(),
                                         .clock = SteadyClock::shared(),
                                         .env = [](std::string_view) { return std::nullopt; },
                                         .out = [&out](std::string_view text) { out.append(text); },
                                         .err = [&err](std::string_view text) { err.append(text); }};
    const int code = vault_cli::run_vault_cli({"push", "--item", "I", "--edge", "E", "--file",
                                               (dir.path() / "f.bin").string(), "--config", config.string()},
                                              parts);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, "tavlin: runtime\n");
    EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace tavlin
