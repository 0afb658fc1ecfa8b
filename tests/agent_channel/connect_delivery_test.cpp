/*
 * Checks how the answer of an OAuth sign-in is handed back to the agent that asked for it.
 * deliver_redirect() takes a bare address and either calls it over loopback HTTP or gives it to
 * the system opener; deliver_connect() also needs a waiting connect and may turn on agent tools
 * before the call. Both get their side effects passed in, so the tests record opened and called
 * addresses and choose the status the agent returns. loopback_listening() is tried against a real
 * socket.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "agent_channel/channel_fixture.hpp"
#include "agent_channel/connect.hpp"

namespace tavlin::agent_channel {
namespace {

// Reports success without launching anything, so a test sees exactly what would have reached the
// desktop.
struct RecordingOpener : platform::Opener {
    std::vector<std::string> opened;
    platform::ShellResult open(std::string_view target) override {
        opened.emplace_back(target);
        return {};
    }
};

// The function from call() keeps a pointer to this object, which must therefore outlive it. It
// reads `status` at each call, so a test can change the answer later; an empty status stands for
// an agent that could not be reached.
struct Calls {
    std::vector<std::string> urls;
    std::optional<std::uint16_t> status = 200;
    AgentCall call() {
        return [this](std::string_view url) {
            urls.emplace_back(url);
            return status;
        };
    }
};

std::string outcome(const CommandResult<void>& r) {
    return r ? "ok" : r.error().text();
}

TEST(RedirectDelivery, ByScheme) {
    const std::string cannot = "That answer cannot be handed to an agent from this computer.";
    struct Case {
        std::string url, want, opened, called;
    };
    // Plain http is called directly and needs a loopback host with an explicit port. https and an
    // app's own scheme such as cursor go to the opener, but script, file and network-share schemes
    // do not. An empty code, a fragment or a user name in the address is refused before either
    // route is taken.
    for (const Case& c : std::vector<Case>{
             {"http://localhost/cb?code=x", cannot, "", ""},
             {"http://localhost:5000/cb?code=x", "ok", "", "http://localhost:5000/cb?code=x"},
             {"http://[::1]:5000/cb?error=denied", "ok", "", "http://[::1]:5000/cb?error=denied"},
             {"http://example.com:5000/cb?code=x", cannot, "", ""},
             {"https://agent.example/cb?code=x", "ok", "https://agent.example/cb?code=x", ""},
             {"https://agent.example/cb?code=", cannot, "", ""},
             {"https://agent.example/cb?code=x#f", cannot, "", ""},
             {"https://u:p@agent.example/cb?code=x", cannot, "", ""},
             {"cursor://auth/cb?code=x", "ok", "cursor://auth/cb?code=x", ""},
             {"javascript:alert(1)?code=x", cannot, "", ""},
             {"file:///etc/passwd?code=x", cannot, "", ""},
             {"smb://server/share?code=x", cannot, "", ""},
             {"sftp://server/x?code=x", cannot, "", ""},
             {"trash:///?code=x", cannot, "", ""},
             {"not a url", cannot, "", ""},
         }) {
        RecordingOpener opener;
        Calls calls;
        calls.status = 500;  // the status of a plain redirect is not read
        EXPECT_EQ(outcome(deliver_redirect(opener, c.url, calls.call())), c.want) << c.url;
        // An empty expected string means nothing was opened, and likewise for the calls below.
        EXPECT_EQ(opener.opened.empty() ? "" : opener.opened[0], c.opened) << c.url;
        EXPECT_EQ(calls.urls.empty() ? "" : calls.urls[0], c.called) << c.url;
    }
}

TEST(LoopbackListening, OnlyLoopbackNamesAndRealPorts) {
    sys::Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname() then writes it
    // back into the same structure in network byte order.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    socklen_t size = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &size);
    const std::string port = std::to_string(ntohs(a.sin_port));
    EXPECT_TRUE(loopback_listening("127.0.0.1:" + port, 700ms));
    EXPECT_TRUE(loopback_listening("localhost:" + port, 700ms));
    // The port must be plain digits from 1 to 65535: a sign, an empty port and 65536 all fail. The
    // other hosts are refused even with the port that is really listening.
    for (const std::string& bad :
         std::vector<std::string>{"127.0.0.1:0", "127.0.0.1", "127.0.0.1:65536", "example.com:" + port,
                                  "10.0.0.1:" + port, "127.0.0.1:+" + port, "127.0.0.1:"})
        EXPECT_FALSE(loopback_listening(bad, 700ms)) << bad;
    // The same address that passed above must now fail, which shows that the socket is probed and
    // not just the text parsed.
    listener.close();
    EXPECT_FALSE(loopback_listening("127.0.0.1:" + port, 700ms));
}

class ConnectDelivery : public ChannelFixture {
protected:
    // Puts a connect in the waiting list directly, as if the route had already accepted it with
    // redirect port 4567. emplace() keeps an existing entry, so an id can be used again only after
    // its delivery has removed it.
    void pending(const std::string& id, bool turn_on) {
        std::lock_guard g(channel_->pending_connects_mutex);
        channel_->pending_connects.emplace(
            id, ConnectEntry{nullptr, "Agent", app_base::AgentToolsMark{}, unix_time_.load(), 4567, turn_on});
    }
    CommandResult<void> deliver(const std::string& id, const std::string& url) {
        return deliver_connect(app_, *channel_, id, url, calls_.call(),
                               [this](const app_base::AgentToolsMark&) {
                                   ++turned_on_;
                                   return turn_on_result_;
                               });
    }
    Calls calls_;
    int turned_on_ = 0;
    CommandResult<void> turn_on_result_{};
};

TEST_F(ConnectDelivery, TheAddressMustBeTheConnectsOwnAndTheConnectIsUsedOnce) {
    const std::string not_ours = "That answer is not for this computer's agent.";
    for (const std::string& url :
         std::vector<std::string>{"http://127.0.0.1:4568/cb?code=x", "http://[::1]:4567/cb?code=x",
                                  "https://127.0.0.1:4567/cb?code=x", "http://u@127.0.0.1:4567/cb?code=x",
                                  "http://127.0.0.1/cb?code=x"}) {
        // A wrong address uses up the connect too: the second delivery is correct in every part
        // and still finds nothing waiting. This also lets the next round add the same id again.
        pending("pc-1", false);
        EXPECT_EQ(outcome(deliver("pc-1", url)), not_ours) << url;
        EXPECT_EQ(outcome(deliver("pc-1", "http://127.0.0.1:4567/cb?code=x")),
                  "That connect is not waiting any more.");
    }
    EXPECT_TRUE(calls_.urls.empty());
    pending("pc-2", false);
    // Here the agent's status counts, unlike in a plain redirect: 500 is a failed sign-in, 302 is
    // a success, and no status means that nobody was listening.
    calls_.status = 500;
    EXPECT_EQ(outcome(deliver("pc-2", "http://localhost:4567/cb?code=x")),
              "The agent could not finish signing in. Ask it to connect again.");
    pending("pc-3", false);
    calls_.status = 302;
    EXPECT_EQ(outcome(deliver("pc-3", "http://localhost:4567/cb?code=x")), "ok");
    pending("pc-4", false);
    calls_.status.reset();
    EXPECT_EQ(outcome(deliver("pc-4", "http://localhost:4567/cb?code=x")),
              "The agent was not listening any more.");
}

TEST_F(ConnectDelivery, TurningOnComesFirstAndFailsClosed) {
    pending("pc-1", true);
    // The error parameter wins over the code next to it, so this counts as a refusal.
    EXPECT_EQ(outcome(deliver("pc-1", "http://127.0.0.1:4567/cb?error=denied&code=x")), "ok");
    EXPECT_EQ(turned_on_, 0) << "a refusal leaves agent tools alone, and the agent learns of it";
    EXPECT_EQ(calls_.urls.size(), 1u);

    pending("pc-2", true);
    EXPECT_EQ(outcome(deliver("pc-2", "http://127.0.0.1:4567/cb?code=abc")), "ok");
    EXPECT_EQ(turned_on_, 1);
    EXPECT_EQ(stored().activity.front().outcome, "agent_tools_on");
    EXPECT_EQ(stored().activity.front().agent, "Agent");

    pending("pc-3", true);
    // When turning on fails, the agent must not get the code. The call count therefore stays at 2,
    // from pc-1 and pc-2.
    turn_on_result_ = std::unexpected(text_error("changed"));
    EXPECT_EQ(outcome(deliver("pc-3", "http://127.0.0.1:4567/cb?code=abc")),
              "Tavlin Zuzid could not turn on agent tools on this computer, so the agent was not told. Turn "
              "them on "
              "in Settings \u2192 Agents, then ask again.");
    EXPECT_EQ(calls_.urls.size(), 2u) << "the agent is not called";
}

}  // namespace
}  // namespace tavlin::agent_channel
