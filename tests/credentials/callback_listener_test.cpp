#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "credentials/loopback.hpp"

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;

// ---- the request --------------------------------------------------------------------------------

std::string get(std::string target, std::string host, std::string extra = "") {
    // `target` goes in as it is, so the caller does any percent-encoding. The final line break
    // closes the head, so `extra` must end each of its header lines with its own "\r\n".
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

TEST(CallbackRequest, OnlyAGetOfTheCallbackForThisPortAndStateIsValid) {
    const std::uint16_t port = 4242;
    const std::string host = "127.0.0.1:4242";
    struct Case {
        std::string name;
        std::string head;
        // Empty when the request must be refused. Otherwise it holds the kind, the decoded value
        // and the target exactly as received.
        std::optional<CallbackRequest> parsed;
    };
    using Kind = CallbackRequest::Kind;
    // A valid request has one matching state and either one non-empty code or one error, in any
    // order; an error may be empty. Decoding touches only the value: "a%2Bb+c" gives "a+b c",
    // since %2B is a plus and a bare plus is a blank, while the target keeps its raw form. The
    // host is compared without regard to case and with outer blanks dropped, but its port must be
    // there and match.
    const std::vector<Case> cases = {
        {"code", get("/callback?state=s&code=c", host),
         CallbackRequest{Kind::code, "c", "/callback?state=s&code=c"}},
        {"localhost in capitals", get("/callback?state=s&code=c", "LOCALHOST:4242"),
         CallbackRequest{Kind::code, "c", "/callback?state=s&code=c"}},
        {"percent-decoded", get("/callback?state=s&code=a%2Bb+c", host),
         CallbackRequest{Kind::code, "a+b c", "/callback?state=s&code=a%2Bb+c"}},
        {"an empty error", get("/callback?state=s&error=", host),
         CallbackRequest{Kind::error, "", "/callback?state=s&error="}},
        {"an error", get("/callback?error=access_denied&state=s", host),
         CallbackRequest{Kind::error, "access_denied", "/callback?error=access_denied&state=s"}},
        {"a host header in another case",
         "GET /callback?state=s&code=c HTTP/1.0\r\nhOsT:  127.0.0.1:4242 \r\n\r\n",
         CallbackRequest{Kind::code, "c", "/callback?state=s&code=c"}},
        {"favicon", get("/favicon.ico", host), std::nullopt},
        {"another path", get("/callbackx?state=s&code=c", host), std::nullopt},
        {"two states", get("/callback?state=s&state=s&code=c", host), std::nullopt},
        {"the wrong state", get("/callback?state=t&code=c", host), std::nullopt},
        {"no state", get("/callback?code=c", host), std::nullopt},
        {"code and error", get("/callback?state=s&code=c&error=x", host), std::nullopt},
        {"an empty code", get("/callback?state=s&code=", host), std::nullopt},
        {"two codes", get("/callback?state=s&code=c&code=d", host), std::nullopt},
        {"neither", get("/callback?state=s", host), std::nullopt},
        {"host without port", get("/callback?state=s&code=c", "127.0.0.1"), std::nullopt},
        {"another port", get("/callback?state=s&code=c", "127.0.0.1:4243"), std::nullopt},
        {"two hosts", get("/callback?state=s&code=c", host, "Host: " + host + "\r\n"), std::nullopt},
        {"no host", "GET /callback?state=s&code=c HTTP/1.1\r\n\r\n", std::nullopt},
        {"a blank before the colon", "GET /callback?state=s&code=c HTTP/1.1\r\nHost : 127.0.0.1:4242\r\n\r\n",
         std::nullopt},
        {"POST", "POST /callback?state=s&code=c HTTP/1.1\r\nHost: 127.0.0.1:4242\r\n\r\n", std::nullopt},
        {"HTTP/2", "GET /callback?state=s&code=c HTTP/2\r\nHost: 127.0.0.1:4242\r\n\r\n", std::nullopt},
        {"two blanks", "GET  /callback?state=s&code=c HTTP/1.1\r\nHost: 127.0.0.1:4242\r\n\r\n",
         std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_callback_request(c.head, port, "s"), c.parsed) << c.name;
    // An empty expected state makes every callback invalid.
    EXPECT_EQ(parse_callback_request(get("/callback?state=&code=c", host), port, ""), std::nullopt);
}

TEST(CallbackAnswers, ThePagesAreExactlyTheirBytes) {
    const std::string closing = html_answer("200 OK", loopback_texts::close_tab_page);
    // The body starts after the first empty line; the 4 skips the two line breaks that mark it.
    const auto body_of = [](const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); };
    EXPECT_EQ(body_of(closing).size(), 159u);
    // The same 232 stands in the Content-Length below, so a change to the page's wording changes
    // both.
    EXPECT_EQ(body_of(out_of_date_answer()).size(), 232u);
    EXPECT_EQ(
        out_of_date_answer(),
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 232\r\n"
        "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n"
        "<!doctype html><meta charset=utf-8><title>Tavlin Zuzid</title><p style=\"font:16px system-ui;"
        "margin:3em\">This sign-in page is out of date or was already used, so it changed nothing. Go back "
        "to Tavlin Zuzid and use the newest one.</p>");
}

// ---- the listener on a real socket --------------------------------------------------------------

struct Listening {
    // Owns the socket until it is moved into a listener.
    sys::Fd socket;
    std::uint16_t port;
};

// Binds with port 0, so the system picks a free port and tests can run side by side; getsockname
// then fills in which one it was. The socket already listens on return, so browsers can connect
// before anything accepts them.
Listening listen_here() {
    sys::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(s.get(), 128), 0);
    ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len);
    // The port in the address is in network byte order and must be turned round before it is used
    // as a number.
    return {std::move(s), ntohs(a.sin_port)};
}

// The connect succeeds as soon as the system has queued the connection, even if no wait has
// accepted it yet.
sys::Fd connect_to(std::uint16_t port) {
    sys::Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return s;
}

// Everything the listener wrote before it closed; none when it did not close within `limit`.
std::optional<std::string> answer_of(const sys::Fd& s, std::chrono::milliseconds limit = 5000ms) {
    std::string received;
    char buffer[1024];
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Worked out anew each time round, so that an answer arriving in small pieces cannot
        // stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{s.get(), POLLIN, 0};
        // The first test must come before the poll: a negative timeout would make poll wait
        // without end.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        const ssize_t n = ::read(s.get(), buffer, sizeof buffer);
        // A read error such as a reset counts as closed too. An empty string therefore means
        // closed without an answer, while no value means still open.
        if (n <= 0) return received;
        received.append(buffer, static_cast<std::size_t>(n));
    }
}

// ASSERT needs a function returning void. A failure ends only this helper, and the calling test
// runs on.
void send_text(const sys::Fd& s, std::string_view text) {
    ASSERT_TRUE(sys::write_all(s.get(), text));
}

// Gives each test its own listener on a fresh port, expecting the state "s".
class Listener : public ::testing::Test {
protected:
    void SetUp() override {
        auto l = listen_here();
        port = l.port;
        auto opened = open_callback_listener(std::move(l.socket), "s");
        ASSERT_TRUE(opened);
        listener = std::move(*opened);
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    // Starts the wait on another thread. The deadline is worked out there, from the clock at that
    // moment, so a fake clock must not be advanced before the thread has got that far. `clock` is
    // held by reference and must outlive the returned future.
    auto wait(Clock& clock, Clock::duration limit, std::function<bool()> cancel = {}) {
        return std::async(std::launch::async, [this, &clock, limit, cancel] {
            return wait_for_callback(*listener, clock, clock.now() + limit, cancel);
        });
    }

    std::uint16_t port = 0;
    std::unique_ptr<CallbackListener> listener;
};

TEST_F(Listener, InvalidRequestsGetTheOutOfDatePageAndTheWaitGoesOn) {
    // A browser that came before the wait began waits in the backlog.
    const sys::Fd early = connect_to(port);
    send_text(early, get("/favicon.ico", host()));
    auto waited = wait(SteadyClock::shared(), 30s);
    // Each head fails for a different reason: the state, a host without its port, the method. All
    // three get the same page, which does not tell the browser what was wrong.
    for (const std::string& head :
         {get("/callback?state=wrong&code=c", host()), get("/callback?state=s&code=c", "127.0.0.1"),
          "POST /callback?state=s&code=c HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"}) {
        const sys::Fd browser = connect_to(port);
        send_text(browser, head);
        const auto answer = answer_of(browser);
        ASSERT_TRUE(answer) << head;
        EXPECT_EQ(*answer, out_of_date_answer()) << head;
    }
    // The connection made before the wait was picked up from the queue and treated like the
    // others.
    EXPECT_EQ(answer_of(early), out_of_date_answer());
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);

    // A head split over several packets is read whole.
    const sys::Fd browser = connect_to(port);
    const std::string head = get("/callback?state=s&code=the-code", host());
    // The first piece is just "GET /callb", which breaks off in the middle of the path.
    send_text(browser, head.substr(0, 10));
    // The pause makes it likely that the two pieces arrive in separate reads.
    std::this_thread::sleep_for(50ms);
    send_text(browser, head.substr(10));
    auto callback = waited.get();
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->second.value, "the-code");
    // The connection is held, not answered.
    EXPECT_EQ(answer_of(browser, 100ms), std::nullopt);

    // Later callbacks within 300 ms get the given answer; the listener is closed afterwards.
    const sys::Fd late = connect_to(port);
    send_text(late, get("/callback?state=s&code=again", host()));
    // Takes over the listener, so the fixture's pointer is empty from here on.
    answer_late_callbacks(std::move(listener), html_answer("200 OK", "late"));
    EXPECT_EQ(answer_of(late), html_answer("200 OK", "late"));
    // Made by hand because connect_to expects success, and here the connect has to fail.
    sys::Fd refused(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_NE(::connect(refused.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
}

TEST_F(Listener, ASilentConnectionIsClosedAfterTwoSecondsWithoutAnAnswer) {
    auto waited = wait(SteadyClock::shared(), 30s);
    const sys::Fd silent = connect_to(port);
    const auto start = std::chrono::steady_clock::now();
    const auto answer = answer_of(silent, 5000ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer);
    // An empty text, not a missing one: the connection was closed and nothing was written to it.
    EXPECT_EQ(*answer, "");
    // The timer starts just after the connect, so the measured time can be a little under 2 s. The
    // upper bound leaves room for a slow machine yet stays below the 5 s limit of answer_of.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 3500ms);
    // A head that never ends within 64 KiB is dropped too.
    const sys::Fd endless = connect_to(port);
    (void)sys::write_all(endless.get(), "GET /callback?" + std::string(70'000, 'a'));
    // 70,000 letters are more than the 65,536 bytes of 64 KiB. The result of the write is ignored,
    // since the listener may close before all of it is sent.
    EXPECT_EQ(answer_of(endless), "");

    // Neither dropped connection ended the wait, so a proper callback still gets through. An error
    // callback is a result like a code, not a failure of the wait.
    const sys::Fd browser = connect_to(port);
    send_text(browser, get("/callback?state=s&error=access_denied", host()));
    const auto callback = waited.get();
    ASSERT_TRUE(callback);
    EXPECT_EQ(callback->second.kind, CallbackRequest::Kind::error);
}

TEST_F(Listener, EndsAtItsDeadlineOrWhenCancelled) {
    FakeClock clock;
    auto waited = wait(clock, 300s);
    // Gives the thread time to read the clock. If the advance came first, the deadline would lie
    // 300 s after it and the wait would not end.
    std::this_thread::sleep_for(50ms);
    clock.advance(300s);
    EXPECT_EQ(waited.get(), std::nullopt);

    std::atomic<bool> stop{false};
    // `stop` is declared before the future that uses it, so it is still there when the thread
    // reads it.
    auto cancelled = wait(SteadyClock::shared(), 30s, [&] { return stop.load(); });
    stop = true;
    // One second is far below the 30 s limit, so only the cancel can have ended the wait.
    EXPECT_EQ(cancelled.wait_for(1s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), std::nullopt);
}

TEST(ListenerReaders, AConnectionWhoseReaderCannotStartIsClosedAndNotCounted) {
    auto l = listen_here();
    const std::uint16_t port = l.port;
    std::atomic<int> refused{0};
    // The third argument is what starts a reader. It returns false without running the work it was
    // given, as if no thread could be had.
    auto listener = open_callback_listener(std::move(l.socket), "s", [&](std::move_only_function<void()>&&) {
        ++refused;
        return false;
    });
    ASSERT_TRUE(listener);
    const sys::Fd browser = connect_to(port);
    send_text(browser, get("/callback?state=s&code=c", "127.0.0.1:" + std::to_string(port)));
    FakeClock clock;
    auto waited = std::async(std::launch::async,
                             [&] { return wait_for_callback(**listener, clock, clock.now() + 1s, {}); });
    EXPECT_EQ(answer_of(browser), "");  // closed unanswered
    EXPECT_GE(refused.load(), 1);
    // The reader was never started, so it must not take up a place among the active ones.
    EXPECT_EQ((*listener)->reading(), 0u);
    clock.advance(1s);
    EXPECT_EQ(waited.get(), std::nullopt);
}

// ---- the page commands --------------------------------------------------------------------------

std::uint16_t listen_port(Loopback& state) {
    const auto answer = loopback_listen(state);
    EXPECT_TRUE(answer);
    return answer ? answer->at("port").get<std::uint16_t>() : 0;
}

TEST(LoopbackWait, AnswersTheCallbackAddressAndHoldsTheBrowserUntilFinished) {
    // Each turn has its own Loopback, since a finished sign-in has used up its listener.
    for (const bool ok : {true, false}) {
        Loopback state;
        const std::uint16_t port = listen_port(state);
        auto waited = std::async(std::launch::async, [&] {
            return loopback_wait("https://vault.tavlin.ai/connected", "https://vault.tavlin.ai/failed", "s",
                                 state);
        });
        // A second wait at the same time is refused at once.
        std::this_thread::sleep_for(20ms);
        // The first wait has taken the listener, so the second finds none and fails without
        // waiting.
        EXPECT_EQ(loopback_wait("a", "b", "s", state).error().text(), "not listening");

        const sys::Fd browser = connect_to(port);
        send_text(browser, get("/callback?state=s&code=c", "127.0.0.1:" + std::to_string(port)));
        // The wait returns the full address the browser asked for, query included, while that
        // browser is still without an answer.
        EXPECT_EQ(waited.get().value(),
                  "http://127.0.0.1:" + std::to_string(port) + "/callback?state=s&code=c");
        // Must come after the wait has returned: a finish during the wait cancels it instead of
        // answering the browser.
        ASSERT_TRUE(loopback_finish(ok, state));
        const auto answer = answer_of(browser);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(
            answer->starts_with(std::string("HTTP/1.1 302 Found\r\nLocation: https://vault.tavlin.ai/") +
                                (ok ? "connected" : "failed")))
            << *answer;
    }
}

TEST(LoopbackWait, AnErrorCallbackEndsOnTheFailedPageWhateverTheFinishSays) {
    Loopback state;
    const std::uint16_t port = listen_port(state);
    auto waited = std::async(std::launch::async, [&] {
        return loopback_wait("https://vault.tavlin.ai/connected", "https://vault.tavlin.ai/failed", "s",
                             state);
    });
    const sys::Fd browser = connect_to(port);
    send_text(browser, get("/callback?state=s&error=access_denied", "127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(waited.get());
    // The page says the sign-in went well, but the callback carried an error, and the error wins.
    ASSERT_TRUE(loopback_finish(true, state));
    EXPECT_TRUE(answer_of(browser)->starts_with(
        "HTTP/1.1 302 Found\r\nLocation: https://vault.tavlin.ai/failed\r\n"));
}

TEST(LoopbackWait, AFinishWhileWaitingCancelsIt) {
    Loopback state;
    listen_port(state);
    auto waited = std::async(std::launch::async, [&] { return loopback_wait("a", "b", "s", state); });
    // Lets the wait begin first, because the finish is meant to meet a wait in progress.
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(loopback_finish(false, state));
    EXPECT_EQ(waited.get().error().text(), "sign-in cancelled");
    // The listener went with the wait: the page has to listen again.
    EXPECT_EQ(loopback_wait("a", "b", "s", state).error().text(), "not listening");
}

TEST(LoopbackWait, TimesOutAfterFiveMinutes) {
    FakeClock clock;
    // Runs on the fake clock, so five minutes pass in one step.
    Loopback state(clock);
    const std::uint16_t port = listen_port(state);
    auto waited = std::async(std::launch::async, [&] { return loopback_wait("a", "b", "", state); });
    // With no expected state every callback is out of date.
    const sys::Fd browser = connect_to(port);
    // The state sent is empty like the expected one, and the two being equal must still not be
    // enough.
    send_text(browser, get("/callback?state=&code=c", "127.0.0.1:" + std::to_string(port)));
    // Reading this answer first also shows that the wait is under way before the clock moves.
    EXPECT_EQ(answer_of(browser), out_of_date_answer());
    clock.advance(300s);
    EXPECT_EQ(waited.get().error().text(), "sign-in timed out");
}

TEST(LoopbackWait, ABrowserNeverFinishedIsSentToTheFailedPageAfterAMinute) {
    FakeClock clock;
    Loopback state(clock);
    const std::uint16_t port = listen_port(state);
    auto waited = std::async(std::launch::async, [&] {
        return loopback_wait("https://vault.tavlin.ai/connected", "https://vault.tavlin.ai/failed", "s",
                             state);
    });
    const sys::Fd browser = connect_to(port);
    send_text(browser, get("/callback?state=s&code=c", "127.0.0.1:" + std::to_string(port)));
    // The wait is over and the browser is held, but no finish follows in this test.
    ASSERT_TRUE(waited.get());
    // The one-minute limit must be waiting on the clock before it moves, or the minute would be
    // counted from too late a time.
    clock.await_waiters(1);
    clock.advance(59s);
    // At 59 s the connection must still be open; the 100 ms here are real time, not the fake
    // clock's.
    EXPECT_EQ(answer_of(browser, 100ms), std::nullopt);
    // 59 s and 1 s make the full minute, and reaching it is enough to send the failed page.
    clock.advance(1s);
    EXPECT_TRUE(answer_of(browser)->starts_with(
        "HTTP/1.1 302 Found\r\nLocation: https://vault.tavlin.ai/failed\r\n"));
}

}  // namespace
}  // namespace tavlin::credentials
