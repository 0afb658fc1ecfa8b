/*
 * Checks what a caller of the blocking HTTP client sees: the bytes it sends, and the answer or
 * transport word it gets back. The tests move outwards, from plain functions that build bodies and
 * limits, to local sockets that refuse or never answer, to a server that plays scripted replies
 * over TLS. Against that server a test scripts a route, makes the call, then reads the server's
 * log to see what went out and on which connection. Log entries are compared by index, so the
 * calls in a test must keep their order and number.
 */
#include "credentials/https.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "credentials/corvane_control.hpp"
#include "credentials/local_sockets.hpp"
#include "support/env_guard.hpp"

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;
using testing::closed_port_url;
using testing::SilentListener;

// ---- no peer ----------------------------------------------------------------------------------

TEST(BlockingHttpWords, EveryTransportWordIsItsText) {
    const std::pair<Transport, std::string_view> cases[] = {
        {Transport::connect, "connect"},     {Transport::builder, "builder"},
        {Transport::timeout, "timeout"},     {Transport::decode, "decode"},
        {Transport::too_large, "too_large"}, {Transport::runtime, "runtime"},
        {Transport::transport, "transport"},
    };
    for (const auto& [t, word] : cases) EXPECT_EQ(transport_word(t), word);
}

TEST(BlockingHttpWords, JsonBytesAreCompactWithMembersInByteOrder) {
    // Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62), and "é" last because its UTF-8
    // form starts with 0xC3. The escape in the input comes out as the raw two bytes, not as an
    // escape again.
    Json value = Json::parse(R"({"b": 1, "a": [true, null, "x y"], "\u00e9": {}, "B": 2.5})");
    EXPECT_EQ(json_bytes(value), R"({"B":2.5,"a":[true,null,"x y"],"b":1,"é":{}})");
    EXPECT_EQ(json_bytes(Json::object()), "{}");
    // A text that is not UTF-8 cannot be written: no bytes at all, never half a document.
    EXPECT_EQ(json_bytes(Json{{"k", std::string("\xff")}}), "");
}

TEST(BlockingHttpWords, FormsAreWrittenAsTheUrlStandardWritesThem) {
    EXPECT_EQ(form_urlencode({}), "");
    EXPECT_EQ(form_urlencode({{"grant_type", "refresh_token"}, {"client_id", "c 1"}}),
              "grant_type=refresh_token&client_id=c+1");
    // Names are encoded as well as values. A literal plus must become %2B, since a bare plus
    // already stands for a space.
    EXPECT_EQ(form_urlencode({{"a&b", "c=d+e/f?"}}), "a%26b=c%3Dd%2Be%2Ff%3F");
    // The tilde is encoded here although general URL encoding leaves it alone, so a generic
    // percent-encoder would not pass.
    EXPECT_EQ(form_urlencode({{"kept", "*-._aZ09"}, {"encoded", "~!'()"}}),
              "kept=*-._aZ09&encoded=%7E%21%27%28%29");
    // A pair of empty strings still writes its "=", and text outside ASCII is encoded byte by
    // byte, so the two bytes of "é" give %C3%A9.
    EXPECT_EQ(form_urlencode({{"", ""}, {"x", "\xc3\xa9\n"}}), "=&x=%C3%A9%0A");
}

TEST(BlockingHttpWords, ConnectTimeOutIsHalfTheTotalButAtLeastTwoSeconds) {
    // The half is rounded down: 5 gives 2 and 31 gives 15. Totals of 0 and 1 are raised to 2,
    // which leaves the connect limit longer than the total.
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 2},  {1, 2},   {4, 2},  {5, 2},
                                                             {10, 5}, {30, 15}, {31, 15}};
    for (const auto& [total, connect] : cases) EXPECT_EQ(connect_timeout_seconds(total), connect) << total;
}

// Runs the call once and pairs its result with the time it took. The steady clock keeps a change
// of the system time from upsetting the bounds checked on it.
template <class F>
std::pair<HttpResult, std::chrono::steady_clock::duration> timed(F&& call) {
    const auto start = std::chrono::steady_clock::now();
    HttpResult result = call();
    return {std::move(result), std::chrono::steady_clock::now() - start};
}

TEST(BlockingHttpLocal, RequestsThatCannotBeBuiltFailWithBuilderAndSendNothing) {
    // The listener is there to notice a connection: every call below has to fail before a socket
    // is opened, which the last check confirms.
    SilentListener server;
    auto http = make_blocking_http();
    const std::string url = server.url("/mcp/credentials");

    // In turn: nothing, no scheme, a path without a host, a scheme other than HTTP, and a space
    // inside the host.
    for (const std::string bad_url :
         {"", "not a url", "/relative/path", "ftp://127.0.0.1/", "https://exa mple.com/"}) {
        EXPECT_EQ(http->get_json(bad_url), std::unexpected(Transport::builder)) << bad_url;
        EXPECT_EQ(http->post_form(bad_url, {{"a", "b"}}), std::unexpected(Transport::builder)) << bad_url;
    }
    // The first four rows break the name, the rest the value. The row with a NUL gives its length,
    // because a plain literal would end at the NUL and leave the valid value "a". The last row
    // puts a good header first, so checking just the first one would not be enough. The offending
    // pair is last in each row, which is why the failure text prints back().
    const Pairs bad_headers[] = {
        {{"Bad Name", "v"}},
        {{"", "v"}},
        {{"X:Y", "v"}},
        {{"X\n", "v"}},
        {{"X-Ok", "a\nb"}},
        {{"X-Ok", "a\rb"}},
        {{"X-Ok", "a\r\nX-Injected: 1"}},
        {{"X-Ok", std::string("a\0b", 3)}},
        {{"X-Ok", "a\x7f"}},
        {{"X-Ok", "\x01"}},
        {{"X-Good", "fine"}, {"X-Ok", "tail\n"}},
    };
    for (const Pairs& headers : bad_headers) {
        EXPECT_EQ(http->post_json_small(url, Json::object(), std::nullopt, headers, 5),
                  std::unexpected(Transport::builder))
            << headers.back().first << ": " << headers.back().second;
    }
    // A bearer token is a header value too.
    EXPECT_EQ(http->post_json_large(url, Json::object(), std::string("tok\nen"), {}, 5),
              std::unexpected(Transport::builder));
    EXPECT_FALSE(server.connected());
}

TEST(BlockingHttpLocal, NothingListeningIsConnect) {
    auto http = make_blocking_http();
    const std::string url = closed_port_url();
    // A refused connection must give its own word at once, apart from the word for a time-out.
    EXPECT_EQ(http->get_json(url), std::unexpected(Transport::connect));
    EXPECT_EQ(http->post_json_small(url, Json::object(), std::nullopt, {}, 5),
              std::unexpected(Transport::connect));
}

TEST(BlockingHttpLocal, ATimeOutOfZeroHasAlreadyPassed) {
    SilentListener server;
    auto http = make_blocking_http();
    // libcurl takes a time-out of zero to mean no limit, so a zero handed straight to it would
    // leave this call hanging on the silent listener. The client has to answer by itself, without
    // connecting.
    EXPECT_EQ(http->get_json_within(server.url(), 0), std::unexpected(Transport::timeout));
    EXPECT_FALSE(server.connected());
}

// libcurl reports the connect limit and the total limit with one code; which limit was due tells
// them apart.
TEST(BlockingHttpLocal, TheTotalLimitEndingWhileConnectingIsTimeout) {
    SilentListener server;  // the TLS handshake never completes
    auto http = make_blocking_http();
    // One second: the connect limit is still two, so the total limit comes first.
    const auto [result, elapsed] = timed([&] { return http->get_json_within(server.url(), 1); });
    EXPECT_EQ(result, std::unexpected(Transport::timeout));
    // The lower bound shows that the limit really ran; the upper one leaves two seconds for a slow
    // machine.
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 3s);
    // The TCP connection was accepted, so the time was spent in the TLS handshake, which still
    // counts as connecting.
    EXPECT_TRUE(server.connected());
}

TEST(BlockingHttpLocal, TheConnectLimitEndingFirstIsConnect) {
    SilentListener server;
    auto http = make_blocking_http();
    // Four seconds: the connect limit of two ends the handshake first.
    const auto [result, elapsed] =
        timed([&] { return http->post_json_small(server.url(), Json::object(), std::string("t"), {}, 4); });
    EXPECT_EQ(result, std::unexpected(Transport::connect));
    // Half of four is two, so the call ends between the connect limit and the total. Reaching four
    // seconds would mean that the total limit had ended it.
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 4s);
}

// ---- against the Corvane stand-in ------------------------------------------------------------

class BlockingHttpCorvane : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the control object and the client are not
    // carried over. The macro has to come first, as the next line already uses the control object.
    void SetUp() override {
        TAVLIN_NEEDS_CORVANE(corvane_);
        api_ = corvane_->api_origin();
    }

    std::optional<testing::CorvaneControl> corvane_;
    std::string api_;
    std::shared_ptr<BlockingHttp> http_ = make_blocking_http();
};

// Builds the expected side of a case. The location stays empty because the loop over the cases
// compares status, body and www_authenticate but not location.
HttpAnswer answer(std::uint16_t status, std::optional<Json> body = std::nullopt,
                  std::optional<std::string> www_authenticate = std::nullopt) {
    return HttpAnswer{.status = status,
                      .body = std::move(body),
                      .www_authenticate = std::move(www_authenticate),
                      .location = std::nullopt};
}

// Header pairs as the stand-in's scripts take them: an array of [name, value] arrays.
Json headers(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    // An array rather than an object keeps the order and lets a name appear twice, which the case
    // with two WWW-Authenticate headers needs.
    Json out = Json::array();
    for (const auto& [name, value] : pairs) out.push_back(Json::array({name, value}));
    return out;
}

// A JSON string document of exactly `size` bytes, as the stand-in's "body_size" writes it.
Json string_of_size(std::size_t size) {
    // The two quotes count towards the size: 262,144 bytes are 262,142 letters and two quotes. A
    // size below 2 would wrap around, as the type is unsigned.
    return Json(std::string(size - 2, 'a'));
}

TEST_F(BlockingHttpCorvane, AnswersAndTransportWordsOfScriptedRoutes) {
    enum class Call { get, post_small, post_large, post_form };
    // One scripted reply and what the call must make of it. The members after expected have
    // defaults, so a row names them just where it differs, and it must then give them in this
    // order.
    struct Case {
        std::string what;
        Json script;
        // Holds either the answer to compare field by field or the transport word the call must
        // fail with.
        HttpResult expected;
        Call call = Call::get;
        // Goes to the GET and the JSON calls; the form POST is called without a time-out. The
        // default is above the 8 seconds of the next member, so a call that merely ran into its
        // own time-out fails the row as well.
        std::uint64_t seconds = 10;
        // The call must end before this, well ahead of any stall in the script.
        std::chrono::seconds within = 8s;
    };
    // Longer than the 400 characters the client keeps, so the expected value is a cut one.
    const std::string visible500(500, 'v');
    // A body that does not parse is no failure: "{} x" gives status 200 with an empty body. A
    // WWW-Authenticate value with a byte above 0x7e is dropped whole, and a later header of that
    // name does not replace it. Small JSON POSTs, form POSTs and GETs stop at 262,144 bytes, while
    // the large JSON POST takes 262,145. A body that ends early is decode, a connection closed
    // without an answer is transport, and a stall at either stage is timeout.
    const Case cases[] = {
        {"a JSON object", {{"body_json", {{"ok", true}}}}, answer(200, Json{{"ok", true}})},
        {"JSON with white space after it", {{"body", "[1] \r\n\t"}}, answer(200, Json{1})},
        {"JSON with something after it", {{"body", "{} x"}}, answer(200)},
        {"JSON that is not UTF-8", {{"body_b64", "IoAi"}}, answer(200)},
        {"members given twice", {{"body", R"({"a":1,"a":2})"}}, answer(200, Json{{"a", 2}})},
        {"an empty 500", {{"status", 500}, {"body", ""}}, answer(500)},
        {"an HTML error page",
         {{"status", 502}, {"body", "<html><body>Bad gateway</body></html>"}},
         answer(502)},
        {"a 204", {{"status", 204}}, answer(204)},
        {"a 404 with a detail",
         {{"status", 404}, {"body_json", {{"detail", "no"}}}},
         answer(404, Json{{"detail", "no"}})},
        {"www-authenticate of 500 characters",
         {{"status", 401}, {"headers", headers({{"WWW-Authenticate", visible500}})}},
         answer(401, std::nullopt, visible500.substr(0, 400))},
        {"www-authenticate with tabs",
         {{"status", 401}, {"headers", headers({{"www-authenticate", "Bearer\terror=\"invalid_token\""}})}},
         answer(401, std::nullopt, "Bearer\terror=\"invalid_token\"")},
        {"www-authenticate with a byte above 0x7e",
         {{"status", 401}, {"headers", headers({{"WWW-Authenticate", "Bearer realm=\"\u0080\""}})}},
         answer(401)},
        {"only the first www-authenticate counts",
         {{"status", 401},
          {"headers", headers({{"WWW-Authenticate", "Bearer \u00ff"}, {"WWW-Authenticate", "Basic"}})}},
         answer(401)},
        // The limits: an answer exactly as long as the limit passes, one byte more does not.
        {"a body of exactly 262,144 bytes", {{"body_size", 262'144}}, answer(200, string_of_size(262'144))},
        {"a chunked body of exactly 262,144 bytes",
         {{"body_size", 262'144}, {"chunked", true}, {"chunk_size", 10'000}},
         answer(200, string_of_size(262'144))},
        {"a body of 262,145 bytes", {{"body_size", 262'145}}, std::unexpected(Transport::too_large)},
        {"a chunked body passing 262,144 bytes",
         {{"body_size", 262'145}, {"chunked", true}, {"chunk_size", 10'000}},
         std::unexpected(Transport::too_large)},
        // The stated length alone refuses the answer: the body that never comes is not awaited.
        {"Content-Length 262,145 and no body",
         {{"content_length", 262'145}, {"body", ""}, {"stall_after_head", 30}},
         std::unexpected(Transport::too_large),
         Call::get,
         10,
         3s},
        {"the same to a small JSON POST",
         {{"content_length", 262'145}, {"body", ""}, {"stall_after_head", 30}},
         std::unexpected(Transport::too_large),
         Call::post_small,
         10,
         3s},
        {"the same to a form POST",
         {{"content_length", 262'145}, {"body", ""}, {"stall_after_head", 30}},
         std::unexpected(Transport::too_large),
         Call::post_form,
         10,
         3s},
        {"262,145 bytes to a large JSON POST",
         {{"body_size", 262'145}},
         answer(200, string_of_size(262'145)),
         Call::post_large},
        {"a body that breaks off",
         {{"body", "{\"a\": 1234567890}"}, {"cut_after", 5}},
         std::unexpected(Transport::decode)},
        {"a chunked body that breaks off",
         {{"body", "{\"a\": 1234567890}"}, {"chunked", true}, {"chunk_size", 4}, {"cut_after", 8}},
         std::unexpected(Transport::decode)},
        {"a stated length longer than the body",
         {{"body", "{}"}, {"content_length", 50}, {"cut_after", 2}},
         std::unexpected(Transport::decode)},
        {"no answer at all", {{"drop", true}}, std::unexpected(Transport::transport)},
        {"no head within the time-out",
         {{"stall_before", 30}},
         std::unexpected(Transport::timeout),
         Call::get,
         2,
         5s},
        {"a body that stalls past the time-out",
         {{"body", "{}"}, {"content_length", 2}, {"stall_after_head", 30}},
         std::unexpected(Transport::timeout),
         Call::post_large,
         2,
         5s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The rows share one route, so the script of the row before has to go first.
        corvane_->post("/script/clear");
        corvane_->script("/route", c.script);
        const std::string url = api_ + "/route";
        const auto [result, elapsed] = timed([&] {
            switch (c.call) {
                case Call::get:
                    return http_->get_json_within(url, c.seconds);
                case Call::post_small:
                    return http_->post_json_small(url, Json::object(), "t", {}, c.seconds);
                case Call::post_large:
                    return http_->post_json_large(url, Json::object(), "t", {}, c.seconds);
                case Call::post_form:
                    return http_->post_form(url, {{"a", "b"}});
            }
            // Each enumerator returns inside the switch; this line gives the lambda a value on the
            // path after it.
            return HttpResult(std::unexpected(Transport::transport));
        });
        if (c.expected) {
            // Has to be an ASSERT, since the lines below read the answer. A failure here ends the
            // whole test, and the remaining rows do not run.
            ASSERT_TRUE(result) << transport_word(result.error());
            EXPECT_EQ(result->status, c.expected->status);
            EXPECT_EQ(result->body, c.expected->body);
            EXPECT_EQ(result->www_authenticate, c.expected->www_authenticate);
        } else {
            // Comparing words instead of enumerators makes a mismatch readable. The error is read
            // only when there is no answer.
            EXPECT_EQ(result.has_value() ? "(an answer)" : transport_word(result.error()),
                      transport_word(c.expected.error()));
        }
        EXPECT_LT(elapsed, c.within);
    }
}

TEST_F(BlockingHttpCorvane, ARedirectComesBackAsItIsAndItsTargetIsNeverFetched) {
    // The script sets no number of times and serves both calls below, the GET and the POST.
    corvane_->script(
        "/moved", {{"status", 302}, {"headers", headers({{"Location", api_ + "/landing"}})}, {"body", ""}});
    auto result = http_->get_json(api_ + "/moved");
    ASSERT_TRUE(result) << transport_word(result.error());
    EXPECT_EQ(result->status, 302);
    auto posted = http_->post_json_large(api_ + "/moved", Json::object(), std::nullopt, {}, 10);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 302);
    const auto log = corvane_->log();
    ASSERT_EQ(log.size(), 2u);
    // Two entries for two calls, both for the first address: a followed redirect would have added
    // one for the landing page.
    for (const Json& entry : log) EXPECT_EQ(entry["target"], "/moved");
}

TEST_F(BlockingHttpCorvane, HeadersGoInTheirOrderWithAnEmptyBearerAndNoExpect) {
    const std::string token = "tok-secret-0123456789";
    // A body above 1 MiB, where libcurl would otherwise ask "Expect: 100-continue" and wait.
    Json big = {{"blob", std::string(1'100'000, 'x')}};
    ::testing::internal::CaptureStderr();
    // The token is an empty string, not nullopt, so an Authorization header with nothing after
    // "Bearer " is expected. The members are given as b, a and must arrive as a, b.
    auto empty =
        http_->post_json_small(api_ + "/vault/desktop/none", Json{{"b", 1}, {"a", "x y"}}, std::string(),
                               {{"X-Second", "2"}, {"X-First", "1"}, {"Accept", "text/plain"}}, 10);
    auto large = http_->post_json_large(api_ + "/vault/desktop/none", big, token, {{"X-Tab", "a\tb"}}, 30);
    auto form = http_->post_form(api_ + "/oauth/token",
                                 {{"grant_type", "refresh_token"}, {"refresh_token", "a b&c"}});
    auto get = http_->get_json(api_ + "/.well-known/oauth-protected-resource/mcp/credentials");
    // Nothing of the call, the token least of all, reaches standard error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Comes after the capture has been ended, so an early return here cannot leave standard error
    // redirected.
    ASSERT_TRUE(empty && large && form && get);

    const auto log = corvane_->log();
    ASSERT_EQ(log.size(), 4u);
    // Keeps order and repeats, as a map would not: the first request carries Accept twice.
    auto names_and_values = [](const Json& entry) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const Json& pair : entry["headers"]) out.emplace_back(pair.at(0), pair.at(1));
        return out;
    };
    // Takes the list by value, so the caller's copy stays whole. Names are matched exactly,
    // including case.
    auto without = [](std::vector<std::pair<std::string, std::string>> headers,
                      std::initializer_list<std::string_view> names) {
        std::erase_if(headers, [&](const auto& h) {
            for (std::string_view n : names)
                if (h.first == n) return true;
            return false;
        });
        return headers;
    };
    using H = std::vector<std::pair<std::string, std::string>>;
    // Host and Content-Length are the HTTP library's own; everything else is ours, in order.
    EXPECT_EQ(without(names_and_values(log[0]), {"Host", "Content-Length"}),
              (H{{"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"Authorization", "Bearer "},
                 {"X-Second", "2"},
                 {"X-First", "1"},
                 {"Accept", "text/plain"}}));
    EXPECT_EQ(log[0]["body"], R"({"a":"x y","b":1})");
    // The whole list is compared, so an Expect header on this large body would show up as an extra
    // entry.
    EXPECT_EQ(without(names_and_values(log[1]), {"Host", "Content-Length"}),
              (H{{"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"Authorization", "Bearer " + token},
                 {"X-Tab", "a\tb"}}));
    // The name, quotes and braces add 11 bytes to the 1,100,000 letters, so the header must say
    // 1100011.
    EXPECT_EQ(testing::logged_header(log[1], "Content-Length"), std::to_string(json_bytes(big).size()));
    EXPECT_EQ(without(names_and_values(log[2]), {"Host", "Content-Length"}),
              (H{{"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}}));
    EXPECT_EQ(log[2]["body"], "grant_type=refresh_token&refresh_token=a+b%26c");
    // Content-Length is not filtered out here, so a GET that sent one would fail.
    EXPECT_EQ(without(names_and_values(log[3]), {"Host"}), (H{{"Accept", "application/json"}}));
    EXPECT_EQ(log[3]["method"], "GET");
}

TEST_F(BlockingHttpCorvane, LaterCallsResumeTheTlsSessionOnConnectionsOfTheirOwn) {
    const std::string url = api_ + "/.well-known/oauth-protected-resource/mcp/credentials";
    // Leaves a TLS session behind for the two calls that follow.
    ASSERT_TRUE(http_->get_json(url));
    // Another client of the process, and a call from another thread, find the session too.
    ASSERT_TRUE(
        make_blocking_http()->post_json_small(api_ + "/vault/desktop/none", Json::object(), "t", {}, 10));
    // Joined at once, so the third request is finished before the log is read.
    std::thread([&] { EXPECT_TRUE(http_->get_json(url)); }).join();
    const auto log = corvane_->log();
    ASSERT_EQ(log.size(), 3u);
    // The second call came from a new client object and the third from a new thread, so the
    // session must be shared by the process and not belong to either.
    EXPECT_EQ(log[1]["tls_resumed"], true);
    EXPECT_EQ(log[2]["tls_resumed"], true);
}

// The socket descriptors the process holds, with whether each closes on exec.
std::map<int, bool> open_sockets() {
    std::map<int, bool> sockets;
    // Listing the directory opens a descriptor of its own, but that is a directory and the socket
    // test below drops it. A descriptor closed in the meantime fails fstat and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            sockets[fd] = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    return sockets;
}

TEST_F(BlockingHttpCorvane, RepeatableCallsKeepAConnectionThatNoOtherCallUses) {
    const std::string url = api_ + "/vault/desktop/none";
    const auto repeatable = [&] { return http_->post_json_repeatable(url, Json::object(), "t", {}, 10); };
    // Sockets that are already open are recorded first, so just those the call leaves behind are
    // judged.
    const std::map<int, bool> before = open_sockets();
    ASSERT_TRUE(repeatable());
    // What stays open now (the connection, libcurl's own socket pair) must not reach ssh started
    // later.
    std::size_t kept = 0;
    for (const auto& [fd, closes_on_exec] : open_sockets())
        if (!before.contains(fd)) {
            ++kept;
            EXPECT_TRUE(closes_on_exec) << "socket " << fd;
        }
    // A lower bound, because libcurl may hold sockets besides the kept connection.
    EXPECT_GE(kept, 1u);
    ASSERT_TRUE(repeatable());
    // Placed between two repeatable calls: it must open a connection of its own and leave the kept
    // one usable for the next call.
    ASSERT_TRUE(http_->post_json_large(url, Json::object(), "t", {}, 10));
    ASSERT_TRUE(repeatable());
    // Two at once (each answer held back a second, so they overlap) never share one connection.
    corvane_->script("/slow", {{"times", 2}, {"stall_before", 1}, {"body", "{}"}});
    const auto slow = [&] {
        return http_->post_json_repeatable(api_ + "/slow", Json::object(), "t", {}, 10);
    };
    std::thread other([&] { EXPECT_TRUE(slow()); });
    EXPECT_TRUE(slow());
    other.join();

    const auto log = corvane_->log();
    // Four calls in sequence and the two slow ones. The last two may be logged in either order, so
    // they are compared just with each other.
    ASSERT_EQ(log.size(), 6u);
    EXPECT_EQ(log[1]["connection"], log[0]["connection"]);
    EXPECT_NE(log[2]["connection"], log[0]["connection"]);
    EXPECT_EQ(log[3]["connection"], log[0]["connection"]);
    EXPECT_NE(log[4]["connection"], log[5]["connection"]);
}

TEST_F(BlockingHttpCorvane, ACallGoesOutOnceEvenWhenItsKeptConnectionDies) {
    // libcurl would send the request again on a new connection, unseen by the caller, whose own
    // repeat would then be a third send: the call fails as unanswered after its one send instead.
    const std::string url = api_ + "/route";
    // Sets up the kept connection, so that the drop below hits a reused one, the case in which
    // libcurl would resend.
    ASSERT_TRUE(http_->post_json_repeatable(api_ + "/vault/desktop/none", Json::object(), "t", {}, 10));
    // One drop only: the caller's repeat further down finds it used up and gets an answer.
    corvane_->script("/route", {{"times", 1}, {"drop", true}});
    EXPECT_EQ(http_->post_json_repeatable(url, Json::object(), "t", {}, 10),
              std::unexpected(Transport::transport));
    auto log = corvane_->log();
    // A hidden resend would make this three.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1]["connection"], log[0]["connection"]);
    EXPECT_EQ(log[1]["status"], "dropped");
    // The caller's repeat is one send, on a new connection, and is answered.
    const HttpResult again = http_->post_json_repeatable(url, Json::object(), "t", {}, 10);
    ASSERT_TRUE(again) << transport_word(again.error());
    log = corvane_->log();
    ASSERT_EQ(log.size(), 3u);
    // The dropped connection must not be taken up again.
    EXPECT_NE(log[2]["connection"], log[1]["connection"]);
    EXPECT_EQ(log[2]["body"], log[1]["body"]);
    // A call that may not go twice reports the same drop as a failure.
    corvane_->script("/route", {{"times", 1}, {"drop", true}});
    EXPECT_EQ(http_->post_json_large(url, Json::object(), "t", {}, 10),
              std::unexpected(Transport::transport));
    // Exactly one more than before, so this call was not resent either.
    EXPECT_EQ(corvane_->log().size(), 4u);
}

TEST_F(BlockingHttpCorvane, ARefusedHeaderSendsNothing) {
    // The first header is valid, so the refusal must come before anything is written and not when
    // the bad one is reached.
    auto result = http_->post_json_small(api_ + "/vault/desktop/none", Json::object(), "t",
                                         {{"X-Fine", "1"}, {"X-Split", "a\r\nX-Injected: 1"}}, 10);
    EXPECT_EQ(result, std::unexpected(Transport::builder));
    EXPECT_TRUE(corvane_->log().empty());
}

TEST_F(BlockingHttpCorvane, AHostTheCertificateDoesNotNameIsConnect) {
    // The stand-in's own port under a name its certificate lacks: TLS refuses it.
    const std::string port = std::to_string(corvane_->https_port());
    // The extra name is appended to the map already set, because the call to the known host below
    // still needs its own entry.
    test_support::EnvGuard env("TAVLIN_TEST_HOST_MAP", std::string(std::getenv("TAVLIN_TEST_HOST_MAP")) +
                                                           ",unnamed.tavlin.test=127.0.0.1:" + port);
    EXPECT_EQ(http_->get_json("https://unnamed.tavlin.test/"), std::unexpected(Transport::connect));
    // The same port under a name it holds answers.
    EXPECT_TRUE(http_->get_json(api_ + "/.well-known/oauth-protected-resource/mcp/credentials"));
    // The refused handshake never got as far as a request, so the log holds just the call that was
    // answered.
    EXPECT_EQ(corvane_->log().size(), 1u);
}

}  // namespace
}  // namespace tavlin::credentials
