/*
 * Feeds raw bytes through a local socket pair to the request reader and compares the parsed
 * request, or the complete HTTP refusal that comes back as the error. head() builds a request that
 * is valid except for what a test changes, read_from() sends it from a second thread while the
 * reader runs on the test's own, and refusal_of() cuts the result down to its code. Two tests use
 * a slow and a silent sender to check the time limit. The listener tests cover the sorting of
 * accept errors and the address file, which can be written until publishing is stopped.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent_channel/channel.hpp"
#include "agent_channel/judge.hpp"
#include "support/temp_home.hpp"

namespace tavlin::agent_channel {
namespace {

using namespace std::chrono_literals;
// Must match the 41234 spelled out in head() and the raw requests, since the reader checks the
// Host header against it and would answer host_refused.
constexpr std::uint16_t kPort = 41234;

struct Pair {
    sys::Fd ours, theirs;
};
Pair socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {sys::Fd(fds[0]), sys::Fd(fds[1])};
}

// Sends `bytes`, closes the sending side when asked, and reads one request.
std::expected<ChannelRequest, std::string> read_from(std::string_view bytes, bool close_after = true,
                                                     Clock::duration limit = 2s) {
    Pair p = socket_pair();
    // Declared after the pair, so on return it is destroyed and joined first, and both descriptors
    // outlive the sending thread.
    std::jthread writer([&] {
        std::size_t at = 0;
        while (at < bytes.size()) {
            // send may take fewer bytes than offered, hence the offset. MSG_NOSIGNAL turns a
            // closed peer into an error return instead of a SIGPIPE that would end the test
            // process.
            const ssize_t n = ::send(p.theirs.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        // Ends the stream but keeps the descriptor open. The reader then sees end of input, which
        // makes a one-byte body declared as two a bad_request; without this the same bytes would
        // run into the time limit.
        if (close_after) ::shutdown(p.theirs.get(), SHUT_WR);
    });
    return read_channel_request(p.ours.get(), kPort, SteadyClock::shared(), limit);
}

// `extra` must bring a CRLF for each header line it adds, because the blank line that ends the
// head follows directly. An empty `length` leaves Content-Length out, and the default 2 fits the
// body {}.
std::string head(std::string_view extra, std::string_view line = "POST /v1/hello HTTP/1.1",
                 std::string_view length = "2") {
    std::string out(line);
    out += "\r\nHost: 127.0.0.1:41234\r\nContent-Type: application/json\r\n";
    if (!length.empty()) out += "Content-Length: " + std::string(length) + "\r\n";
    out += extra;
    out += "\r\n";
    return out;
}

std::string refusal_of(const std::expected<ChannelRequest, std::string>& r) {
    if (r) return "accepted";
    const auto at = r.error().find("\"code\":\"");
    // An error without a code is returned whole, so that a failed comparison shows it.
    if (at == std::string::npos) return r.error();
    // The searched text is 8 characters long with its quotes, so the value starts 8 further on and
    // runs to the next quote.
    const auto start = at + 8;
    return r.error().substr(start, r.error().find('"', start) - start);
}

TEST(ChannelAnswer, BytesOfARefusal) {
    const std::string body = channel_error_body("browser_refused", channel_texts::bridge_only);
    // Pinned first because the expected answer below has Content-Length: 92 as a literal.
    ASSERT_EQ(body.size(), 92u);
    EXPECT_EQ(
        channel_answer(403, body),
        "HTTP/1.1 403 Forbidden\r\nContent-Type: application/json\r\nContent-Length: 92\r\nCache-Control: "
        "no-store\r\nConnection: close\r\n\r\n" +
            body);
    // The optional pair becomes one more header, after Connection and before the blank line.
    EXPECT_EQ(
        channel_answer(200, "{}", std::pair{std::string_view("X-Tavlin-Signature"), std::string_view("ab")}),
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nCache-Control: "
        "no-store\r\nConnection: close\r\nX-Tavlin-Signature: ab\r\n\r\n{}");
    // 302 has no phrase of its own and falls back to Error, the text 500 also gets.
    for (auto [status, reason] :
         std::vector<std::pair<std::uint16_t, std::string_view>>{{200, "OK"},
                                                                 {202, "Accepted"},
                                                                 {400, "Bad Request"},
                                                                 {401, "Unauthorized"},
                                                                 {403, "Forbidden"},
                                                                 {404, "Not Found"},
                                                                 {405, "Method Not Allowed"},
                                                                 {409, "Conflict"},
                                                                 {413, "Payload Too Large"},
                                                                 {423, "Locked"},
                                                                 {429, "Too Many Requests"},
                                                                 {500, "Error"},
                                                                 {302, "Error"}})
        EXPECT_EQ(channel_reason(status), reason) << status;
}

TEST(ChannelReader, AGoodRequestIsParsedAsSent) {
    // The blanks around AbC must go while its capitals stay, and %20 must remain undecoded in the
    // path.
    const auto r = read_from(head("X-Tavlin-Nonce:   AbC  \r\n", "POST /v1/hello?q=%20 HTTP/1.1") + "{}");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->method, "POST");
    EXPECT_EQ(r->path, "/v1/hello?q=%20");
    EXPECT_EQ(r->body, "{}");
    EXPECT_EQ(*r->header("x-tavlin-nonce"), "AbC");
    EXPECT_EQ(*r->header("content-type"), "application/json");
}

// A request with several faults gets the code of the check that comes first: Origin together with
// Host: localhost is browser_refused, not host_refused.
TEST(ChannelReader, RefusalsInTheirOrder) {
    struct Case {
        std::string what;
        std::string bytes;
        std::string code;
    };
    const std::string body = "{}";
    // Limits are tested on both sides. A declared body of 65536 is accepted, while 65537 is
    // refused before any body arrives. 18446744073709551615 is the largest 64-bit value, so it
    // parses and is too large; one more does not parse and is a bad request. The long header line
    // costs 5 bytes besides its padding (the name, colon, blank and CRLF), so the subtraction
    // makes a head of exactly 16384 bytes, final blank line included.
    const std::vector<Case> cases = {
        {"origin", head("Origin: https://example.com\r\n") + body, "browser_refused"},
        {"origin in capitals", head("ORIGIN: null\r\n") + body, "browser_refused"},
        {"sec-fetch-mode", head("Sec-Fetch-Mode: cors\r\n") + body, "browser_refused"},
        {"sec-fetch-site", head("sec-fetch-site: none\r\n") + body, "browser_refused"},
        {"origin before host",
         "POST /v1/hello HTTP/1.1\r\nHost: localhost:41234\r\nOrigin: x\r\nContent-Type: application/json\r\n"
         "Content-Length: 2\r\n\r\n{}",
         "browser_refused"},
        {"localhost",
         "POST /v1/hello HTTP/1.1\r\nHost: localhost:41234\r\nContent-Type: "
         "application/json\r\nContent-Length: "
         "2\r\n\r\n{}",
         "host_refused"},
        {"no port",
         "POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
         "2\r\n\r\n{}",
         "host_refused"},
        {"other port",
         "POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:41235\r\nContent-Type: "
         "application/json\r\nContent-Length: "
         "2\r\n\r\n{}",
         "host_refused"},
        {"no host",
         "POST /v1/hello HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}",
         "host_refused"},
        {"chunked", head("Transfer-Encoding: chunked\r\n") + body, "bad_request"},
        {"get", head("", "GET /v1/hello HTTP/1.1") + body, "method_not_allowed"},
        {"post in small letters", head("", "post /v1/hello HTTP/1.1") + body, "method_not_allowed"},
        {"text/plain",
         "POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:41234\r\nContent-Type: text/plain\r\nContent-Length: "
         "2\r\n\r\n{}",
         "bad_request"},
        {"capitals and charset",
         "POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:41234\r\nContent-Type:  APPLICATION/JSON ; "
         "charset=utf-8\r\n"
         "Content-Length: 2\r\n\r\n{}",
         "accepted"},
        {"no length", head("", "POST /v1/hello HTTP/1.1", ""), "bad_request"},
        {"negative length", head("", "POST /v1/hello HTTP/1.1", "-2") + body, "bad_request"},
        {"plus length", head("", "POST /v1/hello HTTP/1.1", "+2") + body, "accepted"},
        {"bare plus", head("", "POST /v1/hello HTTP/1.1", "+") + body, "bad_request"},
        {"past 64 bits", head("", "POST /v1/hello HTTP/1.1", "18446744073709551616") + body, "bad_request"},
        {"64 bits", head("", "POST /v1/hello HTTP/1.1", "18446744073709551615") + body, "too_large"},
        {"65537 before any body", head("", "POST /v1/hello HTTP/1.1", "65537"), "too_large"},
        {"65536", head("", "POST /v1/hello HTTP/1.1", "65536") + std::string(65536, 'x'), "accepted"},
        {"two hosts", head("host: 127.0.0.1:41234\r\n") + body, "bad_request"},
        {"line without colon", head("Nothing here\r\n") + body, "bad_request"},
        {"HTTP/1.0", head("", "POST /v1/hello HTTP/1.0") + body, "bad_request"},
        {"two blanks", head("", "POST  /v1/hello HTTP/1.1") + body, "bad_request"},
        {"one blank", head("", "POST /v1/hello") + body, "bad_request"},
        {"path without slash", head("", "POST v1/hello HTTP/1.1") + body, "bad_request"},
        {"body one longer", head("") + "{} ", "bad_request"},
        {"body short then end", head("") + "{", "bad_request"},
        {"head never ends", "POST /v1/hello HTTP/1.1\r\nX: " + std::string(16400, 'a'), "too_large"},
        {"head exactly at the limit",
         head("X: " + std::string(16384 - head("").size() - 5, 'a') + "\r\n") + body, "accepted"},
        {"invalid utf-8", head("X-Name: \xff\r\n") + body, "bad_request"},
        {"nothing", "", "bad_request"},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal_of(read_from(c.bytes)), c.code) << c.what;
}

TEST(ChannelReader, EveryRefusalCarriesTheOneMessageAndItsStatus) {
    const auto origin = read_from(head("Origin: x\r\n") + "{}");
    ASSERT_FALSE(origin);
    // The sentence is written out instead of taken from channel_texts, so an edit of that constant
    // shows up here.
    EXPECT_EQ(
        origin.error(),
        channel_answer(403, channel_error_body("browser_refused",
                                               "This channel answers Tavlin's credential bridge only.")));
    // The error is a complete HTTP answer, so its status line can be checked directly: too_large
    // goes with 413, method_not_allowed with 405 and bad_request with 400.
    EXPECT_TRUE(read_from(head("", "POST /v1/hello HTTP/1.1", "65537"))
                    .error()
                    .starts_with("HTTP/1.1 413 Payload Too Large\r\n"));
    EXPECT_TRUE(read_from(head("", "GET /v1/hello HTTP/1.1") + "{}")
                    .error()
                    .starts_with("HTTP/1.1 405 Method Not Allowed\r\n"));
    EXPECT_TRUE(read_from(head("Transfer-Encoding: chunked\r\n") + "{}")
                    .error()
                    .starts_with("HTTP/1.1 400 Bad Request\r\n"));
}

TEST(ChannelReader, OneDeadlineCoversTheWholeRead) {
    // Bytes that keep coming do not stretch the time: the deadline is taken once.
    Pair p = socket_pair();
    std::jthread trickle([&](std::stop_token stop) {
        // These are 102 bytes, one short of the declared body. At 20 ms each they take about 2 s
        // to send, and 300 ms cover roughly 15 of them. A limit that restarted with each byte
        // would outlast the sending and break the 1 s bound below.
        const std::string bytes = head("") + "{";
        for (char c : bytes) {
            if (stop.stop_requested()) return;
            (void)::send(p.theirs.get(), &c, 1, MSG_NOSIGNAL);
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    const auto r = read_channel_request(p.ours.get(), kPort, SteadyClock::shared(), 300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    // Without the stop, joining the thread at the end of the test would wait until the remaining
    // bytes are sent.
    trickle.request_stop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              channel_answer(400, R"({"code":"timeout","message":"The request did not arrive in time."})"));
    EXPECT_LT(took, 1s);
}

TEST(ChannelReader, SilenceEndsInTimeout) {
    // The sending side stays open; shutting it would end the stream and give bad_request, as in
    // the `nothing` case.
    const auto r = read_from("", false, 200ms);
    EXPECT_EQ(refusal_of(r), "timeout");
}

}  // namespace
}  // namespace tavlin::agent_channel

namespace tavlin::agent_channel {
namespace {

// A listener that is itself unusable ends the loop. A shortage of descriptors or memory would fail
// again at once, so it calls for a pause. The remaining errors concern one connection or a passing
// condition, and accepting goes on directly.
TEST(ChannelListener, OnlyABrokenListenerEndsTheAcceptLoop) {
    for (int e : {EBADF, EINVAL, ENOTSOCK}) EXPECT_EQ(after_accept_error(e), AcceptStep::End) << e;
    for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM}) EXPECT_EQ(after_accept_error(e), AcceptStep::Pause) << e;
    for (int e : {EINTR, ECONNABORTED, EPROTO, EAGAIN, ENETDOWN, EHOSTUNREACH, ENETUNREACH, EPERM})
        EXPECT_EQ(after_accept_error(e), AcceptStep::Retry) << e;
}

TEST(ChannelListener, BindsLoopbackAndPublishesTheCompactAddress) {
    auto listener = bind_agent_channel();
    ASSERT_TRUE(listener) << listener.error();
    // The real port is only checked for being nonzero; the file below gets made-up numbers so that
    // its exact text can be compared.
    EXPECT_NE(listener->port, 0);
    const test_support::TempDir scratch("channel-publish-");
    const auto& dir = scratch.path();
    ASSERT_TRUE(publish_agent_channel(dir, 4711, 53122));
    std::ifstream in(dir / "agent-channel.json");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Comparing the whole text makes the key order, the absence of blanks and the missing final
    // newline part of the format.
    EXPECT_EQ(text, R"({"pid":4711,"port":53122,"v":1})");
}

// Once the exit has removed the address file, a listener that starts late publishes nothing: the
// file would name a port nobody serves. (The stop is for the whole process; each test runs in a
// process of its own.)
TEST(ChannelListener, NothingIsPublishedOnceTheExitHasBegun) {
    const test_support::TempDir scratch("channel-publish-late-");
    const auto& dir = scratch.path();
    ASSERT_TRUE(publish_agent_channel(dir, 4711, 53122));
    bool forgot = false;
    // The callback has run by the time the call returns, so it can capture the local flag by
    // reference.
    stop_publishing_agent_channel([&] {
        forgot = true;
        ASSERT_TRUE(test_support::remove_tree(dir / "agent-channel.json"));
    });
    EXPECT_TRUE(forgot);
    EXPECT_FALSE(publish_agent_channel(dir, 4711, 53123));
    EXPECT_FALSE(std::filesystem::exists(dir / "agent-channel.json"));
}

}  // namespace
}  // namespace tavlin::agent_channel
