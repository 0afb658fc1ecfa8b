#include "credentials/loopback.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "app/registry.hpp"
#include "core/url.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/page_call.hpp"

namespace tavlin::credentials {
namespace {

using platform::Answer;

// Connects to 127.0.0.1:port; the errno of a refused connection, or 0 with the socket kept.
struct Dial {
    int error = 0;
    sys::Fd socket;
};

Dial dial(std::uint16_t port) {
    Dial d;
    d.socket = sys::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // The kernel completes a loopback connect into the listener's queue, so success means only
    // that someone listens, not that anyone has accepted. errno is read straight after, before
    // another call can overwrite it.
    if (::connect(d.socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        d.error = errno;
    return d;
}

// Expects an answer whose single member is the port. EXPECT does not end the function, so a failed
// answer returns 0 before its value is touched, and a caller can test for 0.
std::uint16_t port_of(const CommandResult<OrderedJson>& answer) {
    EXPECT_TRUE(answer.has_value());
    if (!answer) return 0;
    EXPECT_EQ(answer->size(), 1u);
    return answer->at("port").get<std::uint16_t>();
}

// Takes the mutex itself, so call it with the lock free; the tests lock the state only after this
// has returned.
std::uint64_t generation(Loopback& state) {
    std::lock_guard lock(state.mutex);
    return state.generation;
}

TEST(Loopback, ListenOpensAPortOnLoopbackThatAcceptsConnections) {
    Loopback state;
    const std::uint16_t port = port_of(loopback_listen(state));
    ASSERT_NE(port, 0);
    EXPECT_EQ(dial(port).error, 0);
    EXPECT_EQ(generation(state), 1u);
}

TEST(Loopback, SecondListenGivesANewPortAndClosesTheFirst) {
    Loopback state;
    const std::uint16_t first = port_of(loopback_listen(state));
    const std::uint16_t second = port_of(loopback_listen(state));
    EXPECT_NE(first, second);
    // The refusal shows that the first socket is really closed: one that was merely forgotten
    // would still complete the connect in its queue.
    EXPECT_EQ(dial(first).error, ECONNREFUSED);
    EXPECT_EQ(dial(second).error, 0);
    EXPECT_EQ(generation(state), 2u);
}

TEST(Loopback, FinishClosesTheListenerAndOnlyRaisesTheCounterWhenIdle) {
    Loopback state;
    const std::uint16_t port = port_of(loopback_listen(state));
    ASSERT_TRUE(loopback_finish(true, state).has_value());
    EXPECT_EQ(dial(port).error, ECONNREFUSED);
    // One for the listen and one for the finish.
    EXPECT_EQ(generation(state), 2u);

    // Nothing open, nothing held: a finish changes nothing but the counter.
    ASSERT_TRUE(loopback_finish(false, state).has_value());
    EXPECT_EQ(generation(state), 3u);
    std::lock_guard lock(state.mutex);
    EXPECT_FALSE(state.listener.has_value());
    EXPECT_FALSE(state.pending.has_value());
}

// Everything the peer wrote before closing, or none when it did not close within 5 s.
std::optional<std::string> read_until_closed(int fd) {
    std::string received;
    char buffer[512];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The 5 s apply to each wait and start again after every piece that arrives. A timeout and
        // a failed poll both give none.
        if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return received;
        // A reset also ends the stream: a TCP peer that closes with input still unread may send a
        // reset, and what came before it still counts. Other read errors give none.
        if (n < 0) return errno == ECONNRESET ? std::optional(received) : std::nullopt;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

TEST(Loopback, ListenAndFinishLetGoOfAHeldBrowserConnection) {
    for (const bool finish : {true, false}) {
        Loopback state;
        const std::uint16_t port = port_of(loopback_listen(state));
        Dial browser = dial(port);
        ASSERT_EQ(browser.error, 0);
        {
            // The browser's callback, as a wait would have kept it for the finish.
            std::lock_guard lock(state.mutex);
            // The dial above has already put a connection in the queue, so the accept finds one
            // without waiting.
            const int accepted = ::accept4(state.listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
            ASSERT_GE(accepted, 0);
            // The pending answer takes over the accepted descriptor. Its target carries a code and
            // no error, so only the outcome decides between the paired and the failed page.
            state.pending = PendingAnswer{"/callback?state=s&code=c", "https://vault.tavlin.ai/paired",
                                          "https://vault.tavlin.ai/failed", sys::Fd(accepted)};
        }
        if (finish)
            ASSERT_TRUE(loopback_finish(true, state).has_value());
        else
            port_of(loopback_listen(state));
        {
            std::lock_guard lock(state.mutex);
            EXPECT_FALSE(state.pending.has_value());
        }
        // A finished sign-in sends the browser on; a listen gives the held one up as failed.
        const auto received = read_until_closed(browser.socket.get());
        ASSERT_TRUE(received.has_value()) << (finish ? "finish" : "listen");
        // Only the first two header lines are compared here; the full header block is checked in
        // the table of AnswerSendsTheBrowserOnlyToTheVaultPage.
        EXPECT_TRUE(received->starts_with(
            finish ? "HTTP/1.1 302 Found\r\nLocation: https://vault.tavlin.ai/paired\r\n"
                   : "HTTP/1.1 302 Found\r\nLocation: https://vault.tavlin.ai/failed\r\n"))
            << *received;
    }
}

// A browser connection held by a listener of `state`, and the browser's end of it.
struct Held {
    Dial browser;
    sys::Fd connection;
};

// Starts a new listener in the state, connects to it and accepts the connection, but leaves
// `pending` alone: both ends belong to the returned value. The lock is taken only after
// loopback_listen has returned.
Held hold_a_browser(Loopback& state) {
    Held held{dial(port_of(loopback_listen(state))), sys::Fd()};
    EXPECT_EQ(held.browser.error, 0);
    std::lock_guard lock(state.mutex);
    held.connection = sys::Fd(::accept4(state.listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(held.connection.valid());
    return held;
}

// Blocks SIGPIPE in this thread while it lives, so that a raised one waits to be looked at
// instead of ending the test; whatever is left raised is taken back before it unblocks.
class HeldSigpipe {
public:
    // The mask belongs to the thread, and a SIGPIPE from a write goes to the thread that wrote, so
    // this covers only writes made on the thread that created the object.
    HeldSigpipe() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, &before_);
    }
    ~HeldSigpipe() {
        (void)take();
        // Puts back the saved mask instead of just unblocking SIGPIPE, so a thread that had it
        // blocked before keeps it blocked.
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    HeldSigpipe(const HeldSigpipe&) = delete;
    HeldSigpipe& operator=(const HeldSigpipe&) = delete;

    // Whether a SIGPIPE was raised since the last look; takes it.
    static bool take() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // A zero timeout makes the wait a mere look: it removes a pending SIGPIPE and returns it,
        // or fails at once when there is none. The signal must be blocked for this. Pending
        // SIGPIPEs do not queue up, so one take clears them.
        const timespec now{};
        return ::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE;
    }

private:
    sigset_t before_{};
};

// Connections whose browser is gone by the time the answer is written, each of which fails a
// write with EPIPE.
TEST(Loopback, AnswerToABrowserThatIsGoneIsDroppedWithoutSigpipe) {
    const HeldSigpipe held_sigpipe;
    struct Case {
        const char* what;
        // Called twice for each case, as the plain write and the answer each need a connection
        // that nobody has written to yet.
        std::function<sys::Fd(Loopback&)> make;
    };
    const Case cases[] = {
        {"the browser reset the connection",
         [](Loopback& state) {
             Held held = hold_a_browser(state);
             // Lingering for zero seconds makes the close below send a reset instead of an orderly
             // end.
             const linger reset{1, 0};
             ::setsockopt(held.browser.socket.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
             held.browser.socket = sys::Fd();
             // Waits until the reset has arrived. Poll reports errors whatever events were asked
             // for.
             pollfd p{held.connection.get(), POLLIN, 0};
             EXPECT_EQ(::poll(&p, 1, 5000), 1);
             // Reading SO_ERROR also clears it. Left in place, it would make the next write fail
             // with ECONNRESET and raise no signal; once cleared, the write fails with EPIPE.
             int error = 0;
             socklen_t length = sizeof error;
             ::getsockopt(held.connection.get(), SOL_SOCKET, SO_ERROR, &error, &length);
             EXPECT_EQ(error, ECONNRESET);
             return std::move(held.connection);
         }},
        {"the browser closed and the connection was shut down",
         [](Loopback& state) {
             Held held = hold_a_browser(state);
             // After a mere close by the browser, a first write could still succeed. Shutting down
             // our own end as well makes the very first write fail with EPIPE.
             held.browser.socket = sys::Fd();
             ::shutdown(held.connection.get(), SHUT_RDWR);
             return std::move(held.connection);
         }},
        {"the other end of a local socket closed",
         [](Loopback&) {
             // Needs no listener: on a local socket the write fails as soon as the other end is
             // closed.
             int ends[2] = {-1, -1};
             EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
             ::close(ends[1]);
             return sys::Fd(ends[0]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loopback state;
        // The case is real: a plain write to such a connection raises SIGPIPE.
        const sys::Fd plain = c.make(state);
        EXPECT_FALSE(sys::write_all(plain.get(), "HTTP/1.1 200 OK\r\n\r\n"));
        // The look also takes the signal, so the check after loopback_answer sees only what that
        // call raised.
        EXPECT_TRUE(HeldSigpipe::take());

        PendingAnswer gone{"/callback?code=c", "https://vault.tavlin.ai/ok", "", c.make(state)};
        loopback_answer(std::move(gone), true);
        EXPECT_FALSE(HeldSigpipe::take());
    }
}

TEST(Loopback, AnswerSendsTheBrowserOnlyToTheVaultPage) {
    // Doubles as a marker: a case that starts with this expects the page shown in the tab instead
    // of a redirect, and the loop then checks the page's body too.
    const std::string page = "HTTP/1.1 200 OK";
    // A vault page address of `bytes` bytes: 8 KiB at most are read.
    const auto vault_page_of = [](std::size_t bytes) {
        // The base has 24 characters, so an address of 8192 bytes gets 8168 letters after it. A
        // size below 24 would wrap the subtraction.
        const std::string base = "https://vault.tavlin.ai/";
        return base + std::string(bytes - base.size(), 'v');
    };
    struct Case {
        std::string target, connected, failed;
        bool ok;
        std::string starts;
    };
    // An `error` parameter, even without a value, outweighs a true `ok` and leads to the failed
    // page. An address is followed only with https, the exact host, the default port, and no user,
    // query or fragment; otherwise the page is shown. Line breaks vanish and the space becomes %20
    // when the address is parsed, so it cannot add a header line. An explicit :443 is dropped as
    // the default.
    const Case cases[] = {
        {"/callback?code=c&state=s", "https://vault.tavlin.ai/ok", "https://vault.tavlin.ai/no", true,
         "HTTP/1.1 302 Found\r\nLocation: https://vault.tavlin.ai/ok\r\n"},
        {"/callback?code=c&state=s", "https://vault.tavlin.ai/ok", "https://vault.tavlin.ai/no", false,
         "HTTP/1.1 302 Found\r\nLocation: https://vault.tavlin.ai/no\r\n"},
        {"/callback?state=s&error=access_denied", "https://vault.tavlin.ai/ok", "https://vault.tavlin.ai/no",
         true, "HTTP/1.1 302 Found\r\nLocation: https://vault.tavlin.ai/no\r\n"},
        {"/callback?error", "https://vault.tavlin.ai/ok", "https://vault.tavlin.ai/no", true,
         "HTTP/1.1 302 Found\r\nLocation: https://vault.tavlin.ai/no\r\n"},
        // "errors" is another parameter.
        {"/callback?errors=1", "https://vault.tavlin.ai/ok", "https://vault.tavlin.ai/no", true,
         "HTTP/1.1 302 Found\r\nLocation: https://vault.tavlin.ai/ok\r\n"},
        {"/callback?code=c", "https://elsewhere.example/ok", "", true, page},
        {"/callback?code=c", "http://vault.tavlin.ai/ok", "", true, page},
        {"/callback?code=c", "https://user:pw@vault.tavlin.ai/ok", "", true, page},
        {"/callback?code=c", "https://vault.tavlin.ai.example/ok", "", true, page},
        {"/callback?code=c", "https://vault.tavlin.ai/ok\r\nSet-Cookie: a=b", "", true,
         "HTTP/1.1 302 Found\r\nLocation: https://vault.tavlin.ai/okSet-Cookie:%20a=b\r\n"},
        {"/callback?code=c", "not a url", "", true, page},
        {"/callback?code=c", vault_page_of(kMaxUrlBytes), "", true,
         "HTTP/1.1 302 Found\r\nLocation: " + vault_page_of(kMaxUrlBytes) + "\r\n"},
        {"/callback?code=c", vault_page_of(kMaxUrlBytes + 1), "", true, page},
        // Nothing the vault page's address carries may steer the browser further.
        {"/callback?code=c", "https://vault.tavlin.ai:8443/ok", "", true, page},
        {"/callback?code=c", "https://vault.tavlin.ai/ok?next=https://elsewhere.example", "", true, page},
        {"/callback?code=c", "https://vault.tavlin.ai/ok#x", "", true, page},
        {"/callback?code=c", "https://vault.tavlin.ai:443/ok", "", true,
         "HTTP/1.1 302 Found\r\nLocation: https://vault.tavlin.ai/ok\r\nContent-Length: 0\r\nCache-Control: "
         "no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        // Building the text needs no connection, so the descriptor stays empty.
        const PendingAnswer pending{c.target, c.connected, c.failed, sys::Fd()};
        const std::string answer = loopback_answer_text(pending, c.ok);
        EXPECT_TRUE(answer.starts_with(c.starts)) << c.target << " " << c.connected << "\n" << answer;
        if (c.starts == page) {
            EXPECT_TRUE(
                answer.ends_with("\r\n\r\n<!doctype html><meta charset=utf-8><title>Tavlin Zuzid</title>"
                                 "<p style=\"font:16px system-ui;margin:3em\">You can close this tab and go "
                                 "back to Tavlin Zuzid.</p>"));
        }
    }
}

class LoopbackCommands : public ::testing::Test {
protected:
    // The commands find their state through the app, so the tests can look through `state_` at the
    // same object the commands change.
    void SetUp() override { app_.manage(state_); }

    // Sends a command as a page would and returns what landed in the box. With no answer there,
    // the caller gets the error "no answer", which fails its checks instead of reading an empty
    // optional.
    Answer call(const std::string& command, Json args) {
        auto box = std::make_shared<test_support::AnswerBox>();
        auto page_call = test_support::page_call(command, std::move(args), box);
        EXPECT_TRUE(app::handle_invoke(app_, page_call));
        return box->answer().value_or(Answer::error("no answer"));
    }

    std::shared_ptr<Loopback> state_ = std::make_shared<Loopback>();
    platform::App app_{std::make_shared<platform::headless::HeadlessShell>()};
};

TEST_F(LoopbackCommands, PageGetsThePortAsCompactJson) {
    const Answer answer = call("loopback_listen", Json());
    ASSERT_TRUE(answer.ok);
    const auto port = Json::parse(answer.text).at("port").get<std::uint16_t>();
    // Building the text again from the parsed port pins its exact form: no spaces, no further
    // member, and a number rather than a string.
    EXPECT_EQ(answer.text, "{\"port\":" + std::to_string(port) + "}");
    EXPECT_EQ(dial(port).error, 0);
    EXPECT_EQ(call("loopback_finish", Json{{"ok", true}}), Answer::success("null"));
    EXPECT_EQ(dial(port).error, ECONNREFUSED);
}

TEST_F(LoopbackCommands, FinishWithoutABooleanLeavesTheSignInAlone) {
    const auto port = Json::parse(call("loopback_listen", Json()).text).at("port").get<std::uint16_t>();
    // Missing, the text "true" and null: nothing is converted to a boolean.
    for (const Json& args : {Json::object(), Json{{"ok", "true"}}, Json{{"ok", nullptr}}}) {
        const Answer answer = call("loopback_finish", args);
        EXPECT_FALSE(answer.ok) << args.dump();
        EXPECT_NE(answer.text.find("`ok`"), std::string::npos) << answer.text;
    }
    // Still 1 from the listen, and the port still answers, so the arguments were refused before
    // the finish touched the state.
    EXPECT_EQ(generation(*state_), 1u);
    EXPECT_EQ(dial(port).error, 0);
}

}  // namespace
}  // namespace tavlin::credentials
