/*
 * Checks the DevTools client in layers: address parsing, tab choice and lock names as plain
 * function calls, then HTTP answers, socket sessions and tab locks against a fake endpoint run as
 * a Python child process. The fixture starts that process anew for each test, reads the port it
 * wrote and puts the scenario name in the URL path, so the path decides how the peer behaves. A
 * session test opens a tab, sends commands, then reads the fake's frame log to see what really
 * crossed the socket. Sockets and locks are held by the opened tab, so the order in which tabs are
 * opened, unlocked and closed matters within a test.
 */
#include "browser/cdp.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "credentials/call_control.hpp"
#include "support/ready_process.hpp"
#include "support/temp_home.hpp"

namespace tavlin::browser {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// ---- addresses ------------------------------------------------------------------------------------

TEST(CdpUrl, AddressesAndSocketUrls) {
    struct Case {
        std::string text;
        std::string scheme;
        std::optional<DevToolsUrl> parts;  // none: refused with `message`
        std::string message;
    };
    const std::string scheme_http = "the DevTools URL must be http://";
    const std::string loopback = std::string(cdp_texts::url_not_loopback);
    // The accepted rows fix the normal form: brackets go from an IPv6 host, a missing port becomes
    // 80, a missing path becomes "/", the query stays and the fragment is dropped. So
    // "/devtools/?x=1#f" is kept as "/devtools/?x=1".
    const Case cases[] = {
        {"http://127.0.0.1:9222/", "http", DevToolsUrl{"127.0.0.1", 9222, "/"}, ""},
        {"http://localhost:9222/devtools/?x=1#f", "http", DevToolsUrl{"localhost", 9222, "/devtools/?x=1"},
         ""},
        {"http://[::1]:9222", "http", DevToolsUrl{"::1", 9222, "/"}, ""},
        {"http://127.0.0.1", "http", DevToolsUrl{"127.0.0.1", 80, "/"}, ""},
        {"ws://127.0.0.1:9222/devtools/page/AB", "ws", DevToolsUrl{"127.0.0.1", 9222, "/devtools/page/AB"},
         ""},
        {"https://127.0.0.1:9222", "http", std::nullopt, scheme_http},
        {"ws://127.0.0.1:9222", "http", std::nullopt, scheme_http},
        {"http://127.0.0.1:9222/devtools/page/AB", "ws", std::nullopt, "the DevTools URL must be ws://"},
        {"chrome://version", "http", std::nullopt, scheme_http},
        {"not a url", "http", std::nullopt, "the DevTools URL is not a URL"},
        {"http://192.168.1.5:9222", "http", std::nullopt, loopback},
        {"http://127.0.0.2:9222", "http", std::nullopt, loopback},
        {"http://localhost.:9222", "http", std::nullopt, loopback},
        // Loopback too, but not written as one of the three.
        {"http://LOCALHOST:9222", "http", std::nullopt, loopback},
        {"http://[0:0:0:0:0:0:0:1]:9222", "http", std::nullopt, loopback},
        {"http://2130706433:9222", "http", std::nullopt, loopback},
        {"http://user:pw@127.0.0.1:9222", "http", std::nullopt,
         "the DevTools URL must not carry credentials"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_devtools_url(c.text, c.scheme);
        if (c.parts) {
            ASSERT_TRUE(parsed) << parsed.error().message;
            EXPECT_EQ(*parsed, *c.parts);
        } else {
            ASSERT_FALSE(parsed);
            // Each refusal has the same code, whatever the reason, so callers can tell them apart
            // by the message alone. An address that is not a URL at all also comes back as
            // cdp_url_not_loopback.
            EXPECT_EQ(parsed.error(), failure("cdp_url_not_loopback", c.message));
        }
    }
}

TEST(CdpUrl, CheckedAddressLosesTrailingSlashes) {
    EXPECT_EQ(check_devtools_url("http://127.0.0.1:9222//").value(), "http://127.0.0.1:9222");
    EXPECT_EQ(check_devtools_url("").error(),
              failure("cdp_url_not_loopback", "the DevTools URL is not configured"));
    // An IPv6 host is stored without brackets, so they have to be put back here; otherwise the
    // port could not be told from the address's own colons.
    EXPECT_EQ(host_port_text("::1", 9222), "[::1]:9222");
    EXPECT_EQ(host_port_text("localhost", 80), "localhost:80");
}

TEST(CdpTargets, SignInTargets) {
    struct Case {
        const char* target;
        bool sign_in;
    };
    const Case cases[] = {
        {R"({"type":"page","url":"https://example.test/"})", true},
        {R"({"type":"page"})", true},
        {R"({"type":"page","url":7})", true},
        {R"({"type":"page","url":"devtools:/"})", true},
        {R"({"type":"page","url":"devtools://devtools/inspector.html"})", false},
        {R"({"type":"service_worker","url":"https://example.test/sw.js"})", false},
        {R"({"type":"browser_ui","url":"chrome://omnibox-popup.top-chrome/"})", false},
        {R"({"url":"https://example.test/"})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_sign_in_target(Json::parse(c.target)), c.sign_in) << c.target;
}

TEST(CdpTargets, TabChoice) {
    // Parses each text into the vector form choose_tab_target takes, keeping the order, since the
    // expected results are positions in it.
    const auto list = [](std::initializer_list<const char*> items) {
        std::vector<Json> out;
        for (const char* item : items) out.push_back(Json::parse(item));
        return out;
    };
    const auto worker = R"({"type":"service_worker","url":"https://shop.test/login"})";
    const auto devtools = R"({"type":"page","url":"devtools://devtools/x"})";
    const auto other = R"({"type":"page","url":"https://other.test/"})";
    const auto same_host = R"({"type":"page","url":"https://shop.test/home"})";
    const auto exact = R"({"type":"page","url":"https://shop.test/login?next=1"})";
    const auto approval = R"({"type":"page","url":"https://vault.test/approve/?q=2#x"})";
    // `chosen` is an index into the full list, with unsuitable targets still counted; none means
    // that no target qualifies.
    struct Case {
        std::vector<Json> targets;
        std::optional<std::string> approval_page;
        std::optional<std::size_t> chosen;
    };
    // The rows rank the choices: a page matching the approval page wins, then the exact sign-in
    // url, then the same host, then some other page. A worker is passed over even when its url has
    // the right path, so {worker, other} gives 1. The approval page is matched without trailing
    // slash, query or fragment: ".../approve" finds ".../approve/?q=2#x". When it matches nothing,
    // the exact url wins again, which gives 0 in the last row.
    const Case cases[] = {
        {list({other, exact}), std::nullopt, 1},
        {list({other, same_host}), std::nullopt, 1},
        {list({same_host, exact}), std::nullopt, 1},
        {list({worker, other}), std::nullopt, 1},
        {list({devtools, worker}), std::nullopt, std::nullopt},
        {list({exact, approval}), "https://vault.test/approve", 1},
        {list({exact, approval}), "https://vault.test/elsewhere", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_tab_target(c.targets, "https://shop.test/login?next=1", c.approval_page), c.chosen);
}

TEST(CdpTargets, LockSlots) {
    // The first byte of SHA-256("9222\n/devtools/page/AB") is 0xb6: slot 0xb6 & 63 = 54.
    EXPECT_EQ(tab_lock_file_name(9222, "/devtools/page/AB"), "54.lock");
    // Runs many ports through one path to reach many slots. The name must stay two digits plus
    // ".lock", 7 characters, so a slot below 10 needs its leading zero; masking with 63 keeps the
    // number within 0 to 63.
    for (int port = 1; port < 200; ++port) {
        const auto name = tab_lock_file_name(static_cast<std::uint16_t>(port), "/p?q");
        ASSERT_EQ(name.size(), 7u);
        EXPECT_LE(std::stoi(name.substr(0, 2)), 63);
    }
}

// An edit that makes either text longer or shorter has to change its number here as well.
TEST(CdpTexts, LongTextsHaveTheirLength) {
    EXPECT_EQ(utf8_length(cdp_texts::tab_not_checked), 242u);
    EXPECT_EQ(utf8_length(cdp_texts::tab_busy), 299u);
}

// Two errno values may share a word: EACCES and EPERM both read PermissionDenied. EAGAIN reads as
// TimedOut because that is what a socket call reports when its time limit runs out. The write_zero
// kind is passed directly, without an errno.
TEST(CdpIo, KindWords) {
    EXPECT_EQ(io_kind_word(io_kind_from_errno(ECONNREFUSED)), "ConnectionRefused");
    EXPECT_EQ(io_kind_word(io_kind_from_errno(EPIPE)), "BrokenPipe");
    EXPECT_EQ(io_kind_word(io_kind_from_errno(EACCES)), "PermissionDenied");
    EXPECT_EQ(io_kind_word(io_kind_from_errno(EPERM)), "PermissionDenied");
    EXPECT_EQ(io_kind_word(io_kind_from_errno(EAGAIN)), "TimedOut");
    EXPECT_EQ(io_kind_word(io_kind_from_errno(ECONNRESET)), "ConnectionReset");
    EXPECT_EQ(io_kind_word(io_kind_from_errno(EADDRNOTAVAIL)), "AddrNotAvailable");
    EXPECT_EQ(io_kind_word(IoKind::write_zero), "WriteZero");
    EXPECT_EQ(http_fault_word(HttpFault(HttpProblem::bad_chunk)), "BadChunk");
}

TEST(CdpIo, NonLoopbackNamesAreNeverTried) {
    auto socket = connect_loopback("192.0.2.1", 80, Steady::now() + 2s);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error(), IoKind::not_found);
}

TEST(CdpIo, NothingListening) {
    int port = 0;
    {
        // A port that was bound and is free again.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so sin_port is 0 and bind lets the kernel pick a free port; getsockname then
        // reads back which one it was. The socket never listens, so once it is closed a connection
        // to that port is refused at once.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t size = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
        ::close(fd);
    }
    // The message carries the kind word in brackets, here from ECONNREFUSED, so this also checks
    // the way from errno to the user's text.
    auto list = list_devtools_targets(fmt::format("http://127.0.0.1:{}", port), 2s);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message,
              "the browser's DevTools endpoint could not be reached (ConnectionRefused); start Chrome with "
              "--remote-debugging-port");
}

// ---- against the fake endpoint ----------------------------------------------------------------

class FakeDevTools : public ::testing::Test {
protected:
    void SetUp() override {
        // The child gets two paths: where to write its port, and where to log the frames it
        // receives.
        process_.emplace(std::vector<std::string>{
            "/usr/bin/python3", std::string(TAVLIN_SOURCE_DIR) + "/tests/e2e/browser/fake_devtools.py",
            (dir_.path() / "port").string(), log_path().string()});
        // The port file is read only after the child has reported ready; read earlier, it could
        // still be absent or empty.
        ASSERT_TRUE(process_->ready());
        std::ifstream in(dir_.path() / "port");
        in >> port_;
        // A missing or unreadable number leaves port_ at 0. Stopping here keeps the tests from
        // building addresses with port 0.
        ASSERT_GT(port_, 0);
    }

    std::filesystem::path log_path() const { return dir_.path() / "frames.log"; }
    std::string address(std::string_view path = "") const {
        return fmt::format("http://127.0.0.1:{}{}", port_, path);
    }
    // Handed to open_tab_session as the place for tab locks. It is the same folder for each open
    // within a test, which is what lets two opens of one tab collide; the type is optional because
    // having no folder is a case of its own.
    std::optional<std::filesystem::path> data_dir() const { return dir_.path() / "data"; }

    // Fetches without the target list on top, so a test sees the HttpFault itself instead of the
    // failure text made from it. The budget becomes an absolute deadline at the moment of the
    // call.
    std::expected<HttpAnswer, HttpFault> get(std::string_view path, std::chrono::milliseconds budget = 5s) {
        return http_get("127.0.0.1", static_cast<std::uint16_t>(port_), path, Steady::now() + budget);
    }

    // The scenario goes into the address path and the sign-in url stays the same, so the fake's
    // behaviour is the one thing that differs between two opens. The hooks carry a call's time
    // limit when a test sets one.
    Result<OpenedTab> open(std::string_view scenario, credentials::ClientHooks call = {}) {
        return open_tab_session(address(fmt::format("/t/{}", scenario)), "https://example.test/",
                                std::nullopt, std::move(call), data_dir());
    }

    // The frames the fake received on sockets of one scenario: opcode, masked, payload in hex.
    std::vector<std::string> frames(std::string_view scenario) const {
        std::vector<std::string> out;
        // A log that does not exist yet simply gives an empty list, so callers assert the size
        // before they index into the result.
        std::ifstream in(log_path());
        // The space after the name is part of the match: without it, "ping" would also pick up the
        // lines of "ping126". Name and space are then cut off, leaving for example "1 1 7b..." for
        // a masked text frame.
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(std::string(scenario) + " "))
                out.push_back(line.substr(scenario.size() + 1));
        return out;
    }

    // Declared before process_, so it is destroyed after it: the child is gone before the folder
    // holding its log is removed.
    test_support::TempDir dir_{"cdp-fake-"};
    // Optional because the child can be started only in SetUp, once its arguments are known.
    std::optional<test_support::ReadyProcess> process_;
    int port_ = 0;
};

TEST_F(FakeDevTools, TargetListPaths) {
    struct Case {
        std::string path;
        std::string fetched;
    };
    // The list path is appended to the address's own path, after the query is dropped and a
    // trailing slash is folded in: "/devtools/?x=1" asks for "/devtools/json/list", with no double
    // slash.
    const Case cases[] = {
        {"/", "/json/list"},
        {"", "/json/list"},
        {"/devtools/", "/devtools/json/list"},
        {"/devtools/?x=1", "/devtools/json/list"},
        {"/?x=1", "/json/list"},
    };
    for (const auto& c : cases) {
        auto list = list_devtools_targets(address(c.path), 5s);
        ASSERT_TRUE(list) << c.path << ": " << list.error().message;
        ASSERT_EQ(list->size(), 1u);
        // The fake puts the path it was asked for into the target's url, so the request line can
        // be checked from this side.
        EXPECT_EQ(list->front().at("url"), c.fetched) << c.path;
    }
}

TEST_F(FakeDevTools, TargetListAnswers) {
    auto fallback = list_devtools_targets(address("/s/fallback"), 5s);
    ASSERT_TRUE(fallback) << fallback.error().message;
    EXPECT_EQ(fallback->front().at("id"), "from-json");
    auto mixed = list_devtools_targets(address("/s/mixed"), 5s);
    ASSERT_TRUE(mixed);
    // The whole vector is compared, so an entry let through beside the wanted one would fail too.
    EXPECT_EQ(*mixed, std::vector<Json>{Json::parse(R"({"id":"only"})")});
    EXPECT_EQ(list_devtools_targets(address("/s/object"), 5s).error(),
              failure("cdp_unreachable", "the browser's DevTools endpoint did not answer a target list"));
    EXPECT_EQ(list_devtools_targets(address("/s/status500"), 5s).error(),
              failure("cdp_unreachable", "the browser's DevTools endpoint answered 500"));
    auto to_close = list_devtools_targets(address("/s/to-close"), 5s);
    ASSERT_TRUE(to_close);
    EXPECT_EQ(to_close->front().at("id"), "closed");
}

TEST_F(FakeDevTools, Framing) {
    struct Case {
        std::string scenario;
        std::optional<std::string> body;  // none: the fault below
        std::string fault;
    };
    // A row has either a body, which must arrive exactly with status 200, or a fault word. The
    // fault is compared by its word, so a fault of the wrong kind fails as well as a missing one.
    const Case cases[] = {
        {"cl-plus", "[]", ""},
        {"chunk-ext", "hello", ""},
        {"chunk-trailer", "[]", ""},
        {"http10", "[]", ""},
        {"cl-over", std::nullopt, "TooLarge"},
        {"cl-minus", std::nullopt, "BadLength"},
        {"cl-blank", std::nullopt, "BadLength"},
        {"cl-twice", std::nullopt, "BadLength"},
        {"cl-overflow", std::nullopt, "BadLength"},
        {"cl-short", std::nullopt, "CutShort"},
        {"both", std::nullopt, "BadLength"},
        {"te-gzip", std::nullopt, "BadLength"},
        {"chunk-lf", std::nullopt, "BadChunk"},
        {"chunk-space", std::nullopt, "BadChunk"},
        {"chunk-line-long", std::nullopt, "TooLarge"},
        {"chunk-over", std::nullopt, "TooLarge"},
        {"http2", std::nullopt, "NoStatus"},
        {"code4", std::nullopt, "NoStatus"},
        {"name-space", std::nullopt, "BadHeader"},
        {"not-utf8", std::nullopt, "BadHeader"},
        {"head-huge", std::nullopt, "TooLarge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        // The answers that keep their socket open must end by their own framing, long before this.
        const auto started = Steady::now();
        auto answer = get(fmt::format("/s/{}/json/list", c.scenario), 5s);
        // With a 5 s budget, a reader that waited for the peer to hang up would take the full 5 s
        // and miss this 3 s bound, even if it returned the right body.
        EXPECT_LT(Steady::now() - started, 3s);
        if (c.body) {
            ASSERT_TRUE(answer) << http_fault_word(answer.error());
            EXPECT_EQ(answer->status, 200);
            EXPECT_EQ(answer->body, *c.body);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(http_fault_word(answer.error()), c.fault);
        }
    }
}

// A body of 8 * 1024 * 1024 = 8388608 bytes must still be accepted whole. The budget is 20 s
// instead of 5 s because of the amount of data.
TEST_F(FakeDevTools, LargestBody) {
    auto answer = get("/s/cl-max/json/list", 20s);
    ASSERT_TRUE(answer) << http_fault_word(answer.error());
    EXPECT_EQ(answer->body.size(), 8u * 1024 * 1024);
}

TEST_F(FakeDevTools, SilentPeerSpendsTheBudget) {
    const auto started = Steady::now();
    auto list = list_devtools_targets(address("/s/silent"), 800ms);
    const auto took = Steady::now() - started;
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), failure("cdp_unreachable",
                                    "the browser's DevTools endpoint could not be reached (TimedOut); start "
                                    "Chrome with --remote-debugging-port"));
    // The 10 ms below 800 ms allows for timer rounding. The upper bound shows that the budget
    // covers the listing as a whole: a second request with a fresh 800 ms would bring it to about
    // 1600 ms.
    EXPECT_GE(took, 790ms);
    EXPECT_LT(took, 900ms);
}

TEST_F(FakeDevTools, LocalhostTriesEachAddress) {
    // localhost may name ::1 first, where nothing listens; 127.0.0.1 then serves.
    auto list = list_devtools_targets(fmt::format("http://localhost:{}/", port_), 5s);
    ASSERT_TRUE(list) << list.error().message;
    auto tab = open_tab_session(fmt::format("http://localhost:{}/t/answer", port_), "https://example.test/",
                                std::nullopt, {}, data_dir());
    ASSERT_FALSE(tab);
    EXPECT_EQ(tab.error(), failure("cdp_url_not_loopback", std::string(cdp_texts::socket_elsewhere)));
}

// ---- the session ----------------------------------------------------------------------------------

TEST_F(FakeDevTools, CommandsAndAnswers) {
    auto tab = open("answer");
    ASSERT_TRUE(tab) << tab.error().message;
    auto& session = tab->session;
    auto first = cdp_call(session, "Runtime.evaluate", Json{{"expression", "1+1"}});
    ASSERT_TRUE(first) << first.error().message;
    // The fake returns the method and params it received as the result, so this checks the request
    // as well as the answer.
    EXPECT_EQ(first->at("method"), "Runtime.evaluate");
    EXPECT_EQ(first->at("params"), Json({{"expression", "1+1"}}));
    // 16-bit and 64-bit lengths both ways.
    for (int pad : {200, 70'000}) {
        // The string makes our own frame long and `pad` asks for an equally long answer. A length
        // of 200 is over the 125 that fit in 7 bits and takes the 16-bit form; 70000 is over 65535
        // and takes the 64-bit form.
        auto big = cdp_call(session, "Big.answer", Json{{"pad", pad}, {"x", std::string(pad, 'y')}});
        ASSERT_TRUE(big) << big.error().message;
        EXPECT_EQ(big->at("pad").get<std::string>().size(), static_cast<std::size_t>(pad));
    }
    // Ids count up from 1 by one for each command: one evaluate and two big answers make 3.
    EXPECT_EQ(session.last_id, 3u);
    // Every frame of ours is masked; the first carries the command with its keys in order.
    const auto seen = frames("answer");
    ASSERT_EQ(seen.size(), 3u);
    // Opcode 1 is a text frame and the second 1 says it was masked, which WebSocket requires of a
    // client.
    for (const auto& f : seen) EXPECT_TRUE(f.starts_with("1 1 "));
    const std::string first_text = R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1+1"}})";
    // The first 4 characters, "1 1 ", are skipped. Comparing the bytes rather than parsed JSON is
    // what makes the order of the keys count.
    EXPECT_EQ(seen[0].substr(4), hex_encode(byte_view(first_text)));
}

TEST_F(FakeDevTools, SocketUrlFromTheAddress) {
    // No webSocketDebuggerUrl: ws://{host:port}/devtools/page/{id}, here the id "answer".
    auto tab = open("no-ws-url");
    ASSERT_TRUE(tab) << tab.error().message;
    EXPECT_TRUE(cdp_call(tab->session, "Page.enable", {}));
}

TEST_F(FakeDevTools, SocketElsewhere) {
    EXPECT_EQ(open("other-port").error(),
              failure("cdp_url_not_loopback", std::string(cdp_texts::socket_elsewhere)));
    // The code is the same as above but the text differs: here the socket url itself fails the
    // loopback rule, so the message is the one for such an address.
    EXPECT_EQ(open("not-loopback").error(),
              failure("cdp_url_not_loopback", "the DevTools URL must name 127.0.0.1, localhost or ::1"));
}

TEST_F(FakeDevTools, Handshakes) {
    struct Case {
        std::string scenario;
        std::string reason;
    };
    // The reason word is set into one fixed sentence, so a broken handshake and a peer that hangs
    // up during it differ in that word alone.
    const Case cases[] = {
        {"upgrade-200", "WebSocketProtocolError"},
        {"wrong-accept", "WebSocketProtocolError"},
        {"upgrade-close", "WebSocketClosed"},
    };
    for (const auto& c : cases) {
        auto tab = open(c.scenario);
        ASSERT_FALSE(tab) << c.scenario;
        EXPECT_EQ(tab.error(),
                  failure("cdp_unreachable", fmt::format("the browser's DevTools socket refused the "
                                                         "connection ({})",
                                                         c.reason)));
    }
    // The lock of a failed open is free again.
    auto again = open("answer");
    EXPECT_TRUE(again) << again.error().message;
}

// Bytes read past the end of the upgrade answer already belong to the first frame. They must go
// into the session's buffer; if they were dropped, this command would wait for an answer that had
// already come.
TEST_F(FakeDevTools, FrameGluedToTheHead) {
    auto tab = open("glued");
    ASSERT_TRUE(tab) << tab.error().message;
    auto answer = cdp_call(tab->session, "Page.enable", {});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, Json({{"glued", true}}));
}

TEST_F(FakeDevTools, Answers) {
    struct Case {
        std::string scenario;
        // Holding a Result lets one comparison cover both outcomes, the answer's JSON and the full
        // failure.
        Result<Json> expected;
    };
    const Case cases[] = {
        {"event-first", Json{{"after", "event"}}},
        {"other-id", Json{{"own", true}}},
        {"ping", Json{{"ponged", true}}},
        {"fragments", Json{{"joined", "one two three"}}},
        {"error", std::unexpected(failure("cdp_error", "the browser refused Page.x (code -32601)"))},
        {"error-nocode", std::unexpected(failure("cdp_error", "the browser refused Page.x (code ?)"))},
        {"no-result", std::unexpected(failure("cdp_error", "the browser gave no answer to Page.x"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        auto tab = open(c.scenario);
        ASSERT_TRUE(tab) << tab.error().message;
        auto answer = cdp_call(tab->session, "Page.x", {});
        EXPECT_EQ(answer, c.expected);
        // A refusal's message is built from the method and the code, with "?" when no code came.
        // The marker word must not turn up in it.
        if (!answer) {
            EXPECT_EQ(answer.error().message.find("canary"), std::string::npos);
        }
        // A refused or empty answer concerns one command. The frames were sound, so the session
        // must stay usable.
        EXPECT_FALSE(tab->session.broken);
    }
    // Our pong carried the ping's payload.
    const auto ping = frames("ping");
    // The first frame is the command, the second our pong. Opcode 10 is a pong, and WebSocket
    // requires it to repeat the ping's payload.
    ASSERT_EQ(ping.size(), 2u);
    EXPECT_EQ(ping[1], "10 1 " + hex_encode(byte_view("are-you-there")));
}

TEST_F(FakeDevTools, BrokenSessions) {
    const std::string protocol = "the browser's DevTools socket broke the protocol during Page.x";
    const std::string closed = "the browser's DevTools socket closed during Page.x";
    struct Case {
        std::string scenario;
        std::string message;
    };
    // One row ends with the peer's close and the others with a breach of the framing rules. Both
    // kinds leave the session broken, but the message tells them apart.
    const Case cases[] = {
        {"close", closed},
        {"masked", protocol},
        {"ping126", protocol},
        {"rsv", protocol},
        {"lone-continuation", protocol},
        {"not-utf8", protocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario);
        auto tab = open(c.scenario);
        ASSERT_TRUE(tab) << tab.error().message;
        EXPECT_EQ(cdp_call(tab->session, "Page.x", {}).error(), failure("cdp_unreachable", c.message));
        EXPECT_TRUE(tab->session.broken);
        // Every later command fails at once, without touching the socket.
        const auto started = Steady::now();
        // The broken flag is checked before anything is sent, so the wording is "closed" even
        // after a protocol error.
        EXPECT_EQ(cdp_call(tab->session, "Page.y", {}).error(),
                  failure("cdp_unreachable", "the browser's DevTools socket closed during Page.y"));
        EXPECT_LT(Steady::now() - started, 50ms);
    }
    // The browser's close was answered with its status code only (1001).
    std::this_thread::sleep_for(200ms);
    const auto close = frames("close");
    // Two frames are Page.x and our close; Page.y is not among them. In the second one 8 is the
    // close opcode and 03e9 is 1001 in hex. The pause before reading gives the fake time to log
    // it.
    ASSERT_EQ(close.size(), 2u);
    EXPECT_EQ(close[1], "8 1 03e9");
}

TEST_F(FakeDevTools, LateAnswerIsIgnored) {
    auto tab = open("late");
    ASSERT_TRUE(tab) << tab.error().message;
    // Shortened so that the timeout comes quickly; it is set back to 5 s below, or the second
    // command would have to beat the same 500 ms.
    tab->session.command_limit = 500ms;
    EXPECT_EQ(cdp_call(tab->session, "Page.slow", {}).error(),
              failure("cdp_timeout", "the browser did not answer Page.slow in time"));
    // A timeout says nothing about the framing, so the session goes on. The overdue answer to id 1
    // may still arrive, and the next command has to skip it by its id and wait for id 2.
    EXPECT_FALSE(tab->session.broken);
    tab->session.command_limit = 5s;
    auto second = cdp_call(tab->session, "Page.next", {});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, Json({{"id_was", 2}}));
}

// A frame from the browser as the session reads it: unmasked, FIN set, a 7-bit length.
std::string browser_frame(std::string_view text) {
    // 0x81 is the FIN bit 0x80 plus opcode 1 for text. The size goes straight into the length
    // byte, so `text` must be at most 125 bytes: 126 and 127 announce a longer length field, and a
    // set top bit would mean a masked frame.
    std::string frame{'\x81', static_cast<char>(text.size())};
    return frame + std::string(text);
}

TEST(CdpFrames, ManySmallFramesBeforeTheAnswerAreWalkedOnce) {
    // A busy page sends events by the thousand before an answer: 1 MiB of them already in the
    // buffer, the answer cut short there, its rest and a later event still on the socket.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    // Kept open to the end of the test; closed early, it would look to the session like a browser
    // that hung up.
    sys::Fd browser(ends[1]);
    // Built by hand with no handshake, so the buffer can be filled before the first command. Its
    // first id is 1, which is why the prepared answer carries that id.
    CdpSession session;
    session.socket = sys::Fd(ends[0]);
    // The text is 19 bytes and the frame 21, so the loop adds 49933 frames to reach 1 MiB.
    // Removing each from the front of the buffer by itself would shift up to 1 MiB every time.
    const std::string event = browser_frame(R"({"method":"Page.e"})");
    while (session.read_buffer.size() < 1024 * 1024) session.read_buffer += event;
    const std::string answer = browser_frame(R"({"id":1,"result":{"n":1}})");
    const std::string later = browser_frame(R"({"method":"Page.later"})");
    // Cuts inside the payload: 2 header bytes and 3 of the 25 text bytes. The reader must notice
    // that the frame is incomplete, keep those 5 bytes and join the other 22 to them.
    session.read_buffer += answer.substr(0, 5);
    const std::string rest = answer.substr(5) + later;
    // Written before the command is sent, so no second thread is needed: the bytes wait in the
    // socket until the session reads. The command itself is never read at this end.
    ASSERT_EQ(::write(browser.get(), rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));

    auto got = cdp_call(session, "Page.x", {});
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, Json({{"n", 1}}));
    EXPECT_FALSE(session.broken);
    // What was taken is gone; the event after the answer waits for the next command.
    EXPECT_EQ(session.read_buffer, later);
}

TEST_F(FakeDevTools, CallTimeLeftBoundsEachCommand) {
    // `left` is the time the call still has when its deadline is set, and `waits` is how long an
    // unanswered command should last: the larger of `left` and 1 s.
    struct Case {
        std::chrono::milliseconds left;
        std::chrono::milliseconds waits;
    };
    // A call with little or no time left still gives each command 1 s.
    for (const Case c : {Case{200ms, 1000ms}, Case{0ms, 1000ms}, Case{2000ms, 2000ms}}) {
        auto clock = credentials::uptime_clock();
        credentials::ClientHooks hooks;
        // Taken just before the deadline is computed, so time measured from here cannot come out
        // shorter than the time the call was given.
        const auto deadline_set = Steady::now();
        hooks.call_control = std::make_shared<credentials::CallControl>(clock, clock->now() + c.left);
        auto tab = open("silent", hooks);
        ASSERT_TRUE(tab) << tab.error().message;
        const auto started = Steady::now();
        EXPECT_EQ(cdp_call(tab->session, "Page.x", {}).error().code, "cdp_timeout");
        const auto ended = Steady::now();
        // The call's own time runs from when it was set, the opening of the tab included; the
        // floor of 1 s runs from the command.
        const auto from = c.left > 1000ms ? deadline_set : started;
        // With 2000 ms left and an opening that took 100 ms, the command waits about 1900 ms;
        // measured from deadline_set that is 2000 ms again. For 200 ms and 0 ms the floor counts
        // from the command itself. The 20 ms is timer slack.
        EXPECT_GE(ended - from, c.waits - 20ms);
        // Measured from the command in each case, as time spent on opening can only shorten the
        // wait.
        EXPECT_LT(ended - started, c.waits + 300ms);
    }
}

TEST_F(FakeDevTools, CloseSendsOneNormalClose) {
    auto tab = open("answer");
    ASSERT_TRUE(tab);
    ASSERT_TRUE(cdp_call(tab->session, "Page.enable", {}));
    close_cdp_session(tab->session);
    // The first close marks the session broken, so this second one must send nothing; the count of
    // two frames below, command and close, would otherwise be three.
    close_cdp_session(tab->session);
    EXPECT_TRUE(tab->session.broken);
    std::this_thread::sleep_for(200ms);
    const auto seen = frames("answer");
    ASSERT_EQ(seen.size(), 2u);
    // A close frame, masked, with status 1000 (03e8 in hex), the normal closure.
    EXPECT_EQ(seen[1], "8 1 03e8");

    // A broken session sends nothing on close. (The first tab's lock goes first: the two paths
    // may share a lock slot, which is chosen from the port.)
    unlock_tab(tab->lock);
    auto masked = open("masked");
    ASSERT_TRUE(masked);
    // The command must fail first: that is what marks the session broken before it is closed.
    EXPECT_FALSE(cdp_call(masked->session, "Page.x", {}));
    close_cdp_session(masked->session);
    std::this_thread::sleep_for(200ms);
    // The one frame is Page.x; a close frame would have made it two.
    EXPECT_EQ(frames("masked").size(), 1u);
}

TEST_F(FakeDevTools, TabLock) {
    auto first = open("answer");
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(open("answer").error(), failure("browser_tab_busy", std::string(cdp_texts::tab_busy)));
    // Another tab in another slot is free.
    const auto slot = [&](std::string_view name) {
        return tab_lock_file_name(static_cast<std::uint16_t>(port_), fmt::format("/ws/{}", name));
    };
    // There are 64 slots and the port changes from run to run, so two tabs can share one by
    // chance. If "event-first" falls into the slot of "answer", the other name is used; the
    // assertion below catches the rare run where both do.
    const char* other_tab = slot("event-first") != slot("answer") ? "event-first" : "other-id";
    ASSERT_NE(slot(other_tab), slot("answer"));
    auto other = open(other_tab);
    ASSERT_TRUE(other) << other.error().message;

    const auto folder = *data_dir() / "agent-browser-tabs";
    struct stat st {};
    ASSERT_EQ(
        ::stat((folder / tab_lock_file_name(static_cast<std::uint16_t>(port_), "/ws/answer")).c_str(), &st),
        0);
    // The mask leaves the permission bits: read and write for the owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Frees the lock while the first session's socket is still open, so it is the lock and not the
    // connection that makes a tab busy.
    unlock_tab(first->lock);
    auto again = open("answer");
    EXPECT_TRUE(again) << again.error().message;
}

// When no lock can be taken the open is refused rather than carried on without one, and with its
// own code, so that it is not mistaken for a busy tab.
TEST_F(FakeDevTools, TabLockNotChecked) {
    const Failure not_checked = failure("browser_tab_not_checked", std::string(cdp_texts::tab_not_checked));
    EXPECT_EQ(open_tab_session(address("/t/answer"), "https://example.test/", std::nullopt, {}, std::nullopt)
                  .error(),
              not_checked);
    // A regular file where the data folder should be, so no lock folder can be made beneath it.
    // The temporary stream is closed at the end of the statement, so the file is there before the
    // open.
    std::ofstream(dir_.path() / "file") << "x";
    EXPECT_EQ(open_tab_session(address("/t/answer"), "https://example.test/", std::nullopt, {},
                               dir_.path() / "file")
                  .error(),
              not_checked);
}

}  // namespace
}  // namespace tavlin::browser
