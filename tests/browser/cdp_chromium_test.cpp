// The DevTools client against a real headless Chromium, started once for the suite by
// tests/e2e/browser/chromium.py, which names its address in TAVLIN_TEST_DEVTOOLS.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "browser/cdp.hpp"
#include "support/temp_home.hpp"

namespace tavlin::browser {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class CdpChromium : public ::testing::Test {
protected:
    void SetUp() override {
        const char* address = std::getenv("TAVLIN_TEST_DEVTOOLS");
        if (address == nullptr) GTEST_SKIP() << "runs inside tests/e2e/browser/chromium.py";
        address_ = address;
        endpoint_ = parse_devtools_url(address_, "http").value();
    }

    // Opens a tab on `url` (PUT /json/new?url) and waits until the list shows it.
    std::string new_tab(const std::string& url) {
        const auto deadline = Steady::now() + 10s;
        auto socket = connect_loopback(endpoint_.host, endpoint_.port, deadline);
        EXPECT_TRUE(socket);
        if (!socket) return {};
        const auto request = fmt::format("PUT /json/new?{} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                         url, host_port_text(endpoint_.host, endpoint_.port));
        EXPECT_TRUE(write_all_by(socket->get(), request, deadline));
        std::string answer;
        EXPECT_TRUE(read_piece_by(socket->get(), answer, 16384, deadline));
        while (Steady::now() < deadline) {
            const auto targets = list_devtools_targets(address_, 5s).value();
            for (const auto& target : targets)
                if (target.value("url", "") == url) {
                    opened_.push_back(target.at("id").get<std::string>());
                    return opened_.back();
                }
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "no tab on " << url;
        return {};
    }

    void TearDown() override {
        for (const auto& id : opened_)
            (void)http_get(endpoint_.host, endpoint_.port, "/json/close/" + id, Steady::now() + 5s);
    }

    Result<OpenedTab> open(std::string_view address, std::string_view sign_in_url) {
        return open_tab_session(address, sign_in_url, std::nullopt, {}, dir_.path());
    }

    std::string address_;
    DevToolsUrl endpoint_;
    std::vector<std::string> opened_;
    test_support::TempDir dir_{"cdp-chromium-"};
};

// The page's text once it has loaded.
Result<std::string> body_text(CdpSession& session) {
    const auto until = Steady::now() + 5s;
    for (;;) {
        auto answer = TRY(cdp_call(
            session, "Runtime.evaluate",
            Json{{"expression", "document.readyState == 'complete' ? document.body.textContent : ''"},
                 {"returnByValue", true}}));
        auto text = answer.at("result").at("value").get<std::string>();
        if (!text.empty() || Steady::now() > until) return text;
        std::this_thread::sleep_for(50ms);
    }
}

TEST_F(CdpChromium, TheSignInTabIsChosen) {
    new_tab("data:text/html,signin");
    new_tab("data:text/html,other");
    // The newest tab comes first in the browser's list; the sign-in url's is chosen all the same.
    auto list = list_devtools_targets(address_, 5s);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->front().value("url", ""), "data:text/html,other");
    auto tab = open(address_, "data:text/html,signin");
    ASSERT_TRUE(tab) << tab.error().message;
    EXPECT_EQ(body_text(tab->session).value(), "signin");
    auto sum =
        cdp_call(tab->session, "Runtime.evaluate", Json{{"expression", "1+1"}, {"returnByValue", true}});
    ASSERT_TRUE(sum) << sum.error().message;
    EXPECT_EQ(sum->at("result").at("value"), 2);
    auto refused = cdp_call(tab->session, "Page.noSuchMethod", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), failure("cdp_error", "the browser refused Page.noSuchMethod (code -32601)"));
    close_cdp_session(tab->session);
    EXPECT_EQ(cdp_call(tab->session, "Runtime.evaluate", {}).error().code, "cdp_unreachable");
}

TEST_F(CdpChromium, ASecondOpenOfTheTabIsBusy) {
    new_tab("data:text/html,busy");
    {
        auto first = open(address_, "data:text/html,busy");
        ASSERT_TRUE(first) << first.error().message;
        auto second = open(address_, "data:text/html,busy");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), failure("browser_tab_busy", std::string(cdp_texts::tab_busy)));
        EXPECT_EQ(body_text(first->session).value(), "busy");
    }
    // The first driver is gone, and its lock with it.
    auto again = open(address_, "data:text/html,busy");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(body_text(again->session).value(), "busy");
}

TEST_F(CdpChromium, LocalhostReachesTheBrowser) {
    // The browser listens on 127.0.0.1 only: "localhost" reaches it once ::1 has refused. It names
    // the tab's socket after the Host it was asked with, so the socket is on the address given;
    // a socket named with 127.0.0.1 for a localhost address is refused (the fake peer's case).
    new_tab("data:text/html,local");
    const auto localhost = fmt::format("http://localhost:{}", endpoint_.port);
    auto list = list_devtools_targets(localhost, 5s);
    ASSERT_TRUE(list) << list.error().message;
    for (const auto& target : *list) {
        if (target.contains("webSocketDebuggerUrl")) {
            EXPECT_TRUE(target.at("webSocketDebuggerUrl")
                            .get<std::string>()
                            .starts_with(fmt::format("ws://localhost:{}/", endpoint_.port)));
        }
    }
    auto tab = open(localhost, "data:text/html,local");
    ASSERT_TRUE(tab) << tab.error().message;
    EXPECT_EQ(body_text(tab->session).value(), "local");
}

}  // namespace
}  // namespace tavlin::browser
