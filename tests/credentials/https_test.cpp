#include "credentials/https.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;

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
    EXPECT_EQ(form_urlencode({{"a&b", "c=d+e/f?"}}), "a%26b=c%3Dd%2Be%2Ff%3F");
    EXPECT_EQ(form_urlencode({{"kept", "*-._aZ09"}, {"encoded", "~!'()"}}), "kept=*-._aZ09&encoded=%7E%21%27%28%29");
    EXPECT_EQ(form_urlencode({{"", ""}, {"x", "\xc3\xa9\n"}}), "=&x=%C3%A9%0A");
}

TEST(BlockingHttpWords, ConnectTimeOutIsHalfTheTotalButAtLeastTwoSeconds) {
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 2}, {1, 2}, {4, 2}, {5, 2},
                                                             {10, 5}, {30, 15}, {31, 15}};
    for (const auto& [total, connect] : cases) EXPECT_EQ(connect_timeout_seconds(total), connect) << total;
}

// A listening socket on 127.0.0.1 that never accepts: the kernel completes TCP connections into
// its queue, but no TLS handshake and no answer ever comes.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "no listening socket";
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string url(std::string_view path = "/") const {
        return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Whether any client connected.
    bool connected() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (just released by a socket bound to it).
std::string closed_port_url() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
}

template <class F>
std::pair<HttpResult, std::chrono::steady_clock::duration> timed(F&& call) {
    const auto start = std::chrono::steady_clock::now();
    HttpResult result = call();
    return {std::move(result), std::chrono::steady_clock::now() - start};
}

TEST(BlockingHttpLocal, RequestsThatCannotBeBuiltFailWithBuilderAndSendNothing) {
    SilentListener server;
    auto http = make_blocking_http();
    const std::string url = server.url("/mcp/credentials");

    for (const std::string bad_url : {"", "not a url", "/relative/path", "ftp://127.0.0.1/", "https://exa mple.com/"}) {
        EXPECT_EQ(http->get_json(bad_url), std::unexpected(Transport::builder)) << bad_url;
        EXPECT_EQ(http->post_form(bad_url, {{"a", "b"}}), std::unexpected(Transport::builder)) << bad_url;
    }
    const Pairs bad_headers[] = {
        {{"Bad Name", "v"}},      {{"", "v"}},           {{"X:Y", "v"}},          {{"X\n", "v"}},
        {{"X-Ok", "a\nb"}},       {{"X-Ok", "a\rb"}},    {{"X-Ok", "a\r\nX-Injected: 1"}},
        {{"X-Ok", std::string("a\0b", 3)}},             {{"X-Ok", "a\x7f"}},     {{"X-Ok", "\x01"}},
        {{"X-Good", "fine"}, {"X-Ok", "tail\n"}},
    };
    for (const Pairs& headers : bad_headers) {
        EXPECT_EQ(http->post_json_small(url, Json::object(), std::nullopt, headers, 5), std::unexpected(Transport::builder))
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
    EXPECT_EQ(http->get_json(url), std::unexpected(Transport::connect));
    EXPECT_EQ(http->post_json_small(url, Json::object(), std::nullopt, {}, 5), std::unexpected(Transport::connect));
}

TEST(BlockingHttpLocal, ATimeOutOfZeroHasAlreadyPassed) {
    SilentListener server;
    auto http = make_blocking_http();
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
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 2s);
    EXPECT_TRUE(server.connected());
}

TEST(BlockingHttpLocal, TheConnectLimitEndingFirstIsConnect) {
    SilentListener server;
    auto http = make_blocking_http();
    // Four seconds: the connect limit of two ends the handshake first.
    const auto [result, elapsed] = timed(
        [&] { return http->post_json_small(server.url(), Json::object(), std::string("t"), {}, 4); });
    EXPECT_EQ(result, std::unexpected(Transport::connect));
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 4s);
}

}  // namespace
}  // namespace tavlin::credentials
