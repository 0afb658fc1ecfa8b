#include "app/app_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "support/file_bytes.hpp"
#include "tavlin_config.hpp"

namespace tavlin::app {
namespace {

// The page's build reads its servers and the policy from page-settings.json; the core serves the
// page under the policy of tavlin_config.hpp. Both come from one settings file and must agree.
TEST(PageSettings, AgreeWithTheCoreAndTheServedPolicy) {
    const auto text = test_support::read_bytes(std::filesystem::path(TAVLIN_BINARY_DIR) / "generated" /
                                               "page-settings.json");
    auto settings = parse_json<Json>(text);
    ASSERT_TRUE(settings && settings->is_object()) << text;
    EXPECT_EQ(*settings, Json({{"console", std::string("https://") + config::sign_in_host},
                               {"api", std::string("https://") + config::api_host},
                               {"accountHost", std::string("https://") + config::vault_web_host},
                               {"feed", std::string("https://") + config::download_host},
                               {"csp", config::content_security_policy}}));

    auto shell = build_app_configuration();
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->csp, config::content_security_policy);
    EXPECT_EQ(shell->csp,
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: "
              "https://api.tavlin.ai; "
              "object-src 'none'; frame-ancestors 'none'; connect-src 'self' https://api.tavlin.ai "
              "https://tavlin.ai");
}

}  // namespace
}  // namespace tavlin::app
