/*
 * Talks to a browser's DevTools endpoint over loopback: it lists the targets with a small HTTP
 * client, picks a tab and sends it commands over a WebSocket. open_tab_session runs the steps in
 * order: list, choose, check the socket URL, take the tab's lock, connect, shake hands. After that
 * cdp_call writes one command and reads frames until the answer with its id arrives, keeping
 * leftover bytes in the session's read_buffer. Socket reads and writes go through read_piece_by
 * and write_all_by, which hold them to a fixed deadline. Once session.broken is set nothing here
 * clears it, and cdp_call refuses further commands.
 */
#include "browser/cdp.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "app_base/state.hpp"
#include "browser/devtools_pipe.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/words.hpp"
#include "credentials/call_control.hpp"
#include "platform/paths.hpp"

namespace tavlin::browser {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kHeadLimit = 65'536;
// kHeadLimit counts the bytes before the blank line; the extra four are "\r\n\r\n", so a head of
// exactly 65,536 bytes still fits.
constexpr std::size_t kHeadBuffered = kHeadLimit + 4;
// Bounds a body however it is framed: by Content-Length, by chunks as they add up, or by the peer
// closing.
constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;
constexpr std::size_t kChunkLineLimit = 1024;
constexpr std::size_t kTrailerLimit = 65'536;
constexpr std::size_t kHttpRead = 16 * 1024;
constexpr std::size_t kHandshakeRead = 4096;
constexpr std::size_t kHandshakeHeadLimit = 65'536;
constexpr std::size_t kFrameRead = 64 * 1024;
// The list budget and the handshake budget are spent one after the other, not shared.
constexpr auto kListBudget = 10s;
constexpr auto kHandshakeBudget = 10s;
constexpr auto kCloseBudget = 1s;

Failure not_loopback(std::string_view message) {
    return failure(cdp_texts::code_not_loopback, message);
}

// The sizes are compared first, so lower-cased copies are made only of texts that could match.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

// Strips spaces and tabs only, the blanks HTTP allows around a header value; an all-blank text
// ends up empty.
std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The host of an absolute URL exactly as it is written: between "//" (after any user info) and
// the port, the path, the query or the fragment.
std::string_view host_as_written(std::string_view text) {
    const auto slashes = text.find("//");
    if (slashes == std::string_view::npos) return {};
    std::string_view rest = text.substr(slashes + 2);
    // A backslash ends the host too. With none of the four present find_first_of gives npos, and
    // min keeps the whole rest.
    rest = rest.substr(0, std::min(rest.size(), rest.find_first_of("/?#\\")));
    // The last "@" ends the user info, so an earlier one stays part of it: "a@b@localhost:9222"
    // leaves "localhost:9222".
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    // The brackets are kept, so "[::1]:9222" gives "[::1]". Without a closing "]" find returns
    // npos, npos + 1 wraps to 0 and the result is empty, which matches no accepted host.
    if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
    return rest.substr(0, rest.find(':'));
}

// Time left before the deadline; zero or less when it passed.
Steady::duration time_left(Deadline deadline) {
    return deadline - Steady::now();
}

// A socket timeout for the time left, rounded up: the kernel reads zero as "wait for ever".
std::chrono::microseconds socket_timeout(Steady::duration left) {
    auto micros = std::chrono::ceil<std::chrono::microseconds>(left);
    return std::max(micros, std::chrono::microseconds(1));
}

IoKind kind_of(const IoError& error) {
    return io_kind_from_errno(error.code.value());
}

}  // namespace

// ---- words --------------------------------------------------------------------------------------

std::string_view io_kind_word(IoKind kind) {
    // Leaving out a default lets the compiler warn when a new kind has no word; the return after
    // the switch covers a value outside the enum.
    switch (kind) {
        case IoKind::not_found:
            return "NotFound";
        case IoKind::permission_denied:
            return "PermissionDenied";
        case IoKind::connection_refused:
            return "ConnectionRefused";
        case IoKind::connection_reset:
            return "ConnectionReset";
        case IoKind::connection_aborted:
            return "ConnectionAborted";
        case IoKind::not_connected:
            return "NotConnected";
        case IoKind::addr_in_use:
            return "AddrInUse";
        case IoKind::addr_not_available:
            return "AddrNotAvailable";
        case IoKind::network_unreachable:
            return "NetworkUnreachable";
        case IoKind::host_unreachable:
            return "HostUnreachable";
        case IoKind::broken_pipe:
            return "BrokenPipe";
        case IoKind::already_exists:
            return "AlreadyExists";
        case IoKind::would_block:
            return "WouldBlock";
        case IoKind::invalid_input:
            return "InvalidInput";
        case IoKind::timed_out:
            return "TimedOut";
        case IoKind::write_zero:
            return "WriteZero";
        case IoKind::interrupted:
            return "Interrupted";
        case IoKind::unexpected_eof:
            return "UnexpectedEof";
        case IoKind::out_of_memory:
            return "OutOfMemory";
        case IoKind::other:
            return "Other";
    }
    return "Other";
}

// Several errno values fold into one kind, so the errno can't be recovered from an IoKind. A value
// not listed becomes other.
IoKind io_kind_from_errno(int err) {
    switch (err) {
        case ENOENT:
            return IoKind::not_found;
        case EACCES:
        case EPERM:
            return IoKind::permission_denied;
        case ECONNREFUSED:
            return IoKind::connection_refused;
        case ECONNRESET:
            return IoKind::connection_reset;
        case ECONNABORTED:
            return IoKind::connection_aborted;
        case ENOTCONN:
            return IoKind::not_connected;
        case EADDRINUSE:
            return IoKind::addr_in_use;
        case EADDRNOTAVAIL:
            return IoKind::addr_not_available;
        case ENETUNREACH:
        case ENETDOWN:
            return IoKind::network_unreachable;
        case EHOSTUNREACH:
        case EHOSTDOWN:
            return IoKind::host_unreachable;
        case EPIPE:
            return IoKind::broken_pipe;
        case EEXIST:
            return IoKind::already_exists;
        // A socket timeout that expired: the deadline passed during the read or write.
        case EAGAIN:
        case ETIMEDOUT:
            return IoKind::timed_out;
        // These report an operation still under way, so they stay apart from timed_out; handshake
        // and await_answer still treat both kinds as a timeout.
        case EINPROGRESS:
        case EALREADY:
            return IoKind::would_block;
        case EINVAL:
        case EAFNOSUPPORT:
        case EPROTONOSUPPORT:
            return IoKind::invalid_input;
        case EINTR:
            return IoKind::interrupted;
        case ENOMEM:
        case ENOBUFS:
            return IoKind::out_of_memory;
        default:
            return IoKind::other;
    }
}

// An HttpFault holds either an IoKind from the socket or an HttpProblem from reading the answer.
// The IoKind is tried first, so the std::get below finds the other one.
std::string_view http_fault_word(const HttpFault& fault) {
    if (const auto* kind = std::get_if<IoKind>(&fault)) return io_kind_word(*kind);
    switch (std::get<HttpProblem>(fault)) {
        case HttpProblem::bad_header:
            return "BadHeader";
        case HttpProblem::no_status:
            return "NoStatus";
        case HttpProblem::too_large:
            return "TooLarge";
        case HttpProblem::cut_short:
            return "CutShort";
        case HttpProblem::bad_length:
            return "BadLength";
        case HttpProblem::bad_chunk:
            return "BadChunk";
    }
    return "BadHeader";
}

// ---- addresses ----------------------------------------------------------------------------------

Result<DevToolsUrl> parse_devtools_url(std::string_view text, std::string_view scheme) {
    // An address must pass each test in turn: it parses, has the wanted scheme, names a loopback
    // host in an accepted spelling, and carries no user name or password. A fragment is not copied
    // into the result.
    auto url = parse_url(text);
    if (!url) {
        // A scheme the parser can't read gets the same message as a wrong one, since both are put
        // right by using the expected scheme.
        if (url.error().code == kUrlSchemeNotRead)
            return std::unexpected(
                not_loopback(fmt::format("{}{}://", cdp_texts::url_scheme_prefix, scheme)));
        return std::unexpected(not_loopback(cdp_texts::url_not_a_url));
    }
    if (url->scheme != scheme)
        return std::unexpected(not_loopback(fmt::format("{}{}://", cdp_texts::url_scheme_prefix, scheme)));
    // The host as the parser leaves it, and as it is written: "LOCALHOST" and a written-out IPv6
    // loopback read as loopback too, but only these three spellings are taken.
    std::string host = url->host;
    // Dropping the first and last characters turns "[::1]" into "::1", the form that
    // connect_loopback hands to getaddrinfo.
    if (url->host_kind == UrlHostKind::ipv6) host = host.substr(1, host.size() - 2);
    const bool named = host == "127.0.0.1" || host == "localhost" || host == "::1";
    const std::string_view written = host_as_written(text);
    // The parsed host must be one of the three, and the written text must equal it byte for byte,
    // with the brackets put back for IPv6. So "LOCALHOST", read as "localhost", passes the first
    // test and fails the second.
    if (!named || written != (host == "::1" ? std::string_view("[::1]") : std::string_view(host)))
        return std::unexpected(not_loopback(cdp_texts::url_not_loopback));
    if (!url->username.empty() || !url->password.empty())
        return std::unexpected(not_loopback(cdp_texts::url_credentials));
    DevToolsUrl parts;
    parts.host = std::move(host);
    // One default serves both schemes used here, as http and ws share port 80.
    parts.port = url->port.value_or(80);
    parts.path = url->path.empty() ? "/" : url->path;
    // The query stays joined to the path because the WebSocket request line and the lock's file
    // name use the two together; list_devtools_targets cuts it off again.
    if (url->query) parts.path += "?" + *url->query;
    return parts;
}

// Checks the address as http but returns it as text, not as parsed parts. Trailing slashes are
// cut, so two spellings that differ only there come out equal.
Result<std::string> check_devtools_url(std::string_view address) {
    if (address.empty()) return std::unexpected(not_loopback(cdp_texts::url_not_configured));
    TRY(parse_devtools_url(address, "http"));
    while (!address.empty() && address.back() == '/') address.remove_suffix(1);
    return std::string(address);
}

// An IPv6 host holds colons itself, so brackets keep the port apart: "::1" and 9222 give
// "[::1]:9222".
std::string host_port_text(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

bool is_sign_in_target(const Json& target) {
    if (!target.is_object()) return false;
    const auto* type = text_member(target, "type");
    if (type == nullptr || *type != "page") return false;
    const auto* url = text_member(target, "url");
    if (url == nullptr || url->size() < 11) return true;
    return url->compare(0, 11, "devtools://") != 0;
}

// ---- socket primitives --------------------------------------------------------------------------

IoKindResult<sys::Fd> connect_loopback(std::string_view host, std::uint16_t port, Deadline deadline) {
    // Tries the resolved addresses in order and returns the first socket that connects. An address
    // outside loopback is skipped even when the name resolved to it, so the decision rests on the
    // address and not on the name.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string name(host);
    const std::string service = std::to_string(port);
    if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr)
        return std::unexpected(IoKind::not_found);
    // Owns the nodes that the loop below walks, so it has to outlive the loop.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    std::optional<IoKind> last;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        auto address = sys::inet_address(a->ai_addr, a->ai_addrlen);
        if (!address || !address->is_loopback()) continue;
        // A passed deadline ends the whole search, as no later address could be tried in time
        // either.
        if (time_left(deadline) <= Steady::duration::zero()) return std::unexpected(IoKind::timed_out);
        auto attempt = [&]() -> IoKindResult<sys::Fd> {
            auto fd = sys::socket(a->ai_family, SOCK_STREAM);
            if (!fd) return std::unexpected(kind_of(fd.error()));
            // Non-blocking for the connect only, so that poll can bound the wait instead of the
            // kernel's own connect timeout.
            if (auto nb = sys::set_nonblocking(fd->get(), true); !nb)
                return std::unexpected(kind_of(nb.error()));
            auto connected = sys::connect(fd->get(), *address);
            if (!connected) {
                const int err = connected.error().code.value();
                // After EINTR the connect goes on in the background just as after EINPROGRESS.
                // Both therefore wait for the socket to become writable instead of connecting a
                // second time.
                if (err != EINPROGRESS && err != EINTR) return std::unexpected(io_kind_from_errno(err));
                for (;;) {
                    const auto left = time_left(deadline);
                    if (left <= Steady::duration::zero()) return std::unexpected(IoKind::timed_out);
                    // Less than a millisecond would be cut to 0 and make poll return at once, so
                    // the floor of 1 keeps the loop from spinning. The cap of 1 << 30 below keeps
                    // the value within int.
                    const auto wait = std::max<long long>(
                        1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
                    pollfd p{fd->get(), POLLOUT, 0};
                    auto ready =
                        sys::poll(std::span(&p, 1), static_cast<int>(std::min<long long>(wait, 1 << 30)));
                    if (!ready) return std::unexpected(kind_of(ready.error()));
                    if (*ready > 0) break;
                }
                // Writable means only that the connect has ended. A refused one wakes poll as
                // well, and the pending socket error tells the two apart.
                if (auto ended = sys::socket_error(fd->get()); !ended)
                    return std::unexpected(kind_of(ended.error()));
            }
            // write_all_by and read_piece_by need a blocking socket with timeouts. Left
            // non-blocking, a read with no data yet would give EAGAIN at once, which is reported
            // as timed_out.
            if (auto b = sys::set_nonblocking(fd->get(), false); !b)
                return std::unexpected(kind_of(b.error()));
            return std::move(*fd);
        };
        auto fd = attempt();
        if (fd) return fd;
        last = fd.error();
    }
    // Gives the error of the last address tried, or not_found when the name led to no loopback
    // address.
    return std::unexpected(last.value_or(IoKind::not_found));
}

// Sends the whole text or fails. After a failure the peer may already hold part of it, so a new
// message can't simply follow on the same stream.
IoKindResult<void> write_all_by(int socket, std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        const auto left = time_left(deadline);
        if (left <= Steady::duration::zero()) return std::unexpected(IoKind::timed_out);
        // The kernel's timeout covers a single call. Setting it anew from the time left keeps many
        // short writes from adding up past the deadline.
        if (auto set = sys::set_socket_timeout(socket, SO_SNDTIMEO, socket_timeout(left)); !set)
            return std::unexpected(kind_of(set.error()));
        auto sent = sys::send_once(socket, bytes);
        if (!sent) {
            // Going round again passes the deadline check, so repeated signals can't stretch the
            // wait.
            if (sent.error().code.value() == EINTR) continue;
            return std::unexpected(kind_of(sent.error()));
        }
        // Without this a call that takes no bytes would be repeated until the deadline.
        if (*sent == 0) return std::unexpected(IoKind::write_zero);
        bytes.remove_prefix(*sent);
    }
    return {};
}

// Appends what one successful recv returns, at most max_bytes and never more than kFrameRead,
// after the bytes already in buffer. true means that at least one byte came; false means that the
// peer closed its side and buffer is unchanged.
IoKindResult<bool> read_piece_by(int socket, std::string& buffer, std::size_t max_bytes, Deadline deadline) {
    std::array<char, kFrameRead> piece;
    max_bytes = std::min(max_bytes, piece.size());
    for (;;) {
        const auto left = time_left(deadline);
        if (left <= Steady::duration::zero()) return std::unexpected(IoKind::timed_out);
        if (auto set = sys::set_socket_timeout(socket, SO_RCVTIMEO, socket_timeout(left)); !set)
            return std::unexpected(kind_of(set.error()));
        auto got = sys::recv_once(socket, std::span(piece.data(), max_bytes));
        if (!got) {
            if (got.error().code.value() == EINTR) continue;
            return std::unexpected(kind_of(got.error()));
        }
        if (*got == 0) return false;
        buffer.append(piece.data(), *got);
        return true;
    }
}

// ---- the HTTP exchange --------------------------------------------------------------------------

namespace {

using HttpResult = std::expected<void, HttpFault>;

// The bytes of one exchange, read as they are needed.
struct Reader {
    // Not owned: http_get keeps the descriptor open for the whole exchange.
    int socket;
    Deadline deadline;
    std::string buffer;
    std::size_t at = 0;  // the first byte not yet taken

    std::size_t buffered() const { return buffer.size() - at; }

    // Reads one more piece: false when the peer closed.
    std::expected<bool, HttpFault> more() {
        // Taken bytes are dropped only when nothing unread is left, so no bytes have to be moved.
        // Views into buffer may be stale after this method.
        if (at > 0 && at == buffer.size()) {
            buffer.clear();
            at = 0;
        }
        auto got = read_piece_by(socket, buffer, kHttpRead, deadline);
        if (!got) return std::unexpected(HttpFault(got.error()));
        return *got;
    }

    // Until `n` bytes are buffered; CutShort when the peer closes first.
    HttpResult need(std::size_t n) {
        // Counts from at, so bytes that came with an earlier read are included, and an n of 0
        // reads nothing.
        while (buffered() < n) {
            auto got = more();
            if (!got) return std::unexpected(got.error());
            if (!*got) return std::unexpected(HttpFault(HttpProblem::cut_short));
        }
        return {};
    }

    // One line up to "\r\n", at most `limit` bytes before it.
    std::expected<std::string, HttpFault> line(std::size_t limit) {
        std::size_t searched = 0;
        for (;;) {
            const auto view = std::string_view(buffer).substr(at);
            // Starts at the last byte searched before, because "\r" may have ended the previous
            // piece and "\n" may begin the new one.
            const auto end = view.find("\r\n", searched > 0 ? searched - 1 : 0);
            if (end != std::string_view::npos) {
                if (end > limit) return std::unexpected(HttpFault(HttpProblem::too_large));
                std::string text(view.substr(0, end));
                at += end + 2;
                return text;
            }
            // With limit + 1 bytes and no ending, the line may still be limit bytes long with "\r"
            // as the last one. One byte more proves it too long.
            if (view.size() > limit + 1) return std::unexpected(HttpFault(HttpProblem::too_large));
            searched = view.size();
            auto got = more();
            if (!got) return std::unexpected(got.error());
            if (!*got) return std::unexpected(HttpFault(HttpProblem::cut_short));
        }
    }
};

// These are the characters HTTP allows in a header name; a blank, a control character or a byte
// above ASCII is refused.
bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A decimal Content-Length: an optional "+", then digits only.
std::optional<std::uint64_t> parse_length(std::string_view text) {
    // Only one "+" is taken off: from_chars reads neither a second "+" nor a "-" into an unsigned
    // value. A number past 64 bits is an error too and gives no length.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Reads hexadecimal digits without a prefix: "1a" is 26, while "0x1a" stops after the "0" and is
// refused, as is a size followed by a blank.
std::optional<std::uint64_t> parse_chunk_size(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::expected<HttpAnswer, HttpFault> exchange(int socket, std::string_view host, std::uint16_t port,
                                              std::string_view path, Deadline deadline) {
    // Runs one GET on a connection just opened for it. The body of a 200 answer is framed by
    // Content-Length, by chunks, or by the peer closing when neither header is there.
    const std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: application/json\r\nConnection: close\r\n\r\n",
                    path, host_port_text(host, port));
    if (auto written = write_all_by(socket, request, deadline); !written)
        return std::unexpected(HttpFault(written.error()));

    Reader in{socket, deadline, {}, 0};
    std::size_t head_end = std::string::npos;
    for (;;) {
        // Goes back over the last three bytes, since "\r\n\r\n" may be split between two reads.
        const std::size_t from = in.buffer.size() >= 3 ? in.buffer.size() - 3 : 0;
        auto got = in.more();
        if (!got) return std::unexpected(got.error());
        if (!*got) return std::unexpected(HttpFault(HttpProblem::cut_short));
        head_end = in.buffer.find("\r\n\r\n", from);
        if (head_end != std::string::npos) break;
        if (in.buffer.size() > kHeadBuffered) return std::unexpected(HttpFault(HttpProblem::too_large));
    }
    // A single read can bring the blank line together with bytes past the limit, so the size is
    // tested here as well as in the loop.
    if (head_end > kHeadLimit) return std::unexpected(HttpFault(HttpProblem::too_large));
    // This is a copy because the views in lines point into it, while in.buffer goes on growing and
    // may move.
    const std::string head = in.buffer.substr(0, head_end);
    in.at = head_end + 4;
    if (!utf8_valid(head)) return std::unexpected(HttpFault(HttpProblem::bad_header));

    std::vector<std::string_view> lines;
    for (std::string_view rest = head;;) {
        const auto end = rest.find("\r\n");
        // When no "\r\n" is left, end is npos and substr takes the rest, so lines holds at least
        // one element even for an empty head.
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }

    std::string_view status_line = lines.front();
    if (!status_line.starts_with("HTTP/1.1 ") && !status_line.starts_with("HTTP/1.0 "))
        return std::unexpected(HttpFault(HttpProblem::no_status));
    // Nine is the length of "HTTP/1.1 ". From "HTTP/1.1 200 OK" this leaves "200 OK", and the code
    // is "200".
    status_line.remove_prefix(9);
    const std::string_view code = status_line.substr(0, status_line.find(' '));
    unsigned status = 0;
    if (code.size() != 3 ||
        std::from_chars(code.data(), code.data() + code.size(), status).ptr != code.data() + code.size() ||
        status > 65'535)
        return std::unexpected(HttpFault(HttpProblem::no_status));
    HttpAnswer answer{static_cast<std::uint16_t>(status), {}};
    // Other answers come back with an empty body and their headers unread: list_devtools_targets
    // looks only at the status, to try its second path or to name it in the failure.
    if (status != 200) return answer;

    std::optional<std::string_view> content_length;
    std::optional<std::string_view> transfer_encoding;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        // A header folded onto a second line is refused as well: that line has no colon, or its
        // name part starts with a blank, which is_token_char turns down.
        if (colon == std::string_view::npos || colon == 0)
            return std::unexpected(HttpFault(HttpProblem::bad_header));
        const auto name = lines[i].substr(0, colon);
        if (!std::all_of(name.begin(), name.end(), is_token_char))
            return std::unexpected(HttpFault(HttpProblem::bad_header));
        const auto value = trim_blanks(lines[i].substr(colon + 1));
        const std::string lower = ascii_lowercase(name);
        auto* slot = lower == "content-length"      ? &content_length
                     : lower == "transfer-encoding" ? &transfer_encoding
                                                    : nullptr;
        if (slot == nullptr) continue;
        // A repeated header is refused even when both values agree, so the length never depends on
        // which of them is read.
        if (slot->has_value()) return std::unexpected(HttpFault(HttpProblem::bad_length));
        *slot = value;
    }

    // Each header would set the end of the body in its own way, so neither is preferred over the
    // other.
    if (content_length && transfer_encoding) return std::unexpected(HttpFault(HttpProblem::bad_length));
    if (content_length) {
        const auto length = parse_length(*content_length);
        if (!length) return std::unexpected(HttpFault(HttpProblem::bad_length));
        // Tested before the body is read, so a huge announced length is never buffered. It also
        // makes the casts to size_t below lossless.
        if (*length > kBodyLimit) return std::unexpected(HttpFault(HttpProblem::too_large));
        // The body ends by its length: the browser keeps the socket open after answering.
        TRY(in.need(static_cast<std::size_t>(*length)));
        answer.body = in.buffer.substr(in.at, static_cast<std::size_t>(*length));
        return answer;
    }
    if (transfer_encoding) {
        if (!ascii_iequal(*transfer_encoding, "chunked"))
            return std::unexpected(HttpFault(HttpProblem::bad_length));
        for (;;) {
            auto size_line = TRY(in.line(kChunkLineLimit));
            // What follows ";" is a chunk extension and is ignored. "4;x=1" gives 4: need then
            // waits for 6 bytes, four go to the body and the last two must be "\r\n".
            const auto size = parse_chunk_size(std::string_view(size_line).substr(0, size_line.find(';')));
            if (!size) return std::unexpected(HttpFault(HttpProblem::bad_chunk));
            // The body never exceeds kBodyLimit, so this subtraction can't wrap, whereas adding a
            // huge *size to the body's size could.
            if (*size > kBodyLimit - answer.body.size())
                return std::unexpected(HttpFault(HttpProblem::too_large));
            if (*size == 0) break;
            TRY(in.need(static_cast<std::size_t>(*size) + 2));
            answer.body.append(in.buffer, in.at, static_cast<std::size_t>(*size));
            in.at += static_cast<std::size_t>(*size);
            if (in.buffer.compare(in.at, 2, "\r\n") != 0)
                return std::unexpected(HttpFault(HttpProblem::bad_chunk));
            in.at += 2;
        }
        // After the zero chunk come trailer lines up to an empty one. They are read and dropped;
        // without trailers the first line is already the empty one.
        std::size_t trailers = 0;
        for (;;) {
            if (trailers > kTrailerLimit) return std::unexpected(HttpFault(HttpProblem::too_large));
            auto trailer = TRY(in.line(kTrailerLimit - trailers));
            trailers += trailer.size() + 2;
            // The two bytes of "\r\n" can carry the total past what line() allowed. Stopping here
            // keeps kTrailerLimit - trailers from wrapping in the next round.
            if (trailers > kTrailerLimit) return std::unexpected(HttpFault(HttpProblem::too_large));
            if (trailer.empty()) break;
        }
        return answer;
    }
    for (;;) {
        // Tested before each read, so the buffer overshoots the limit by at most one piece of
        // kHttpRead bytes.
        if (in.buffered() > kBodyLimit) return std::unexpected(HttpFault(HttpProblem::too_large));
        auto got = in.more();
        if (!got) return std::unexpected(got.error());
        if (!*got) break;
    }
    if (in.buffered() > kBodyLimit) return std::unexpected(HttpFault(HttpProblem::too_large));
    answer.body = in.buffer.substr(in.at);
    return answer;
}

}  // namespace

// Opens a connection for each request, in keeping with the "Connection: close" that exchange
// sends. Connecting and exchanging share the one deadline.
std::expected<HttpAnswer, HttpFault> http_get(std::string_view host, std::uint16_t port,
                                              std::string_view path, Deadline deadline) {
    auto socket = connect_loopback(host, port, deadline);
    if (!socket) return std::unexpected(HttpFault(socket.error()));
    return exchange(socket->get(), host, port, path, deadline);
}

Result<std::vector<Json>> list_devtools_targets(std::string_view address, std::chrono::milliseconds budget) {
    // The own browser listens on no port: its targets come through the application.
    if (is_own_devtools_address(address)) {
        // Without a data folder the path of the browser's socket can't be formed, which is
        // reported as an unreachable endpoint with the word NotFound.
        const auto data_dir = app_base::data_dir_from_home();
        if (!data_dir)
            return std::unexpected(failure_with_message(
                cdp_texts::code_unreachable,
                fmt::format(fmt::runtime(cdp_texts::endpoint_not_reached), io_kind_word(IoKind::not_found))));
        return list_own_targets(own_devtools_socket(*data_dir), budget);
    }
    // Taken once, so the second request below gets only what the first one left of the budget.
    const Deadline deadline = Steady::now() + budget;
    const auto checked = TRY(check_devtools_url(address));
    const auto url = TRY(parse_devtools_url(checked, "http"));
    // The query goes before the slashes do: "/base/?x=1" becomes "/base/" and then "/base", asked
    // for as "/base/json/list". A bare "/" becomes empty and gives "/json/list".
    std::string_view prefix = std::string_view(url.path).substr(0, url.path.find('?'));
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);

    auto answer = http_get(url.host, url.port, fmt::format("{}/json/list", prefix), deadline);
    // Only a 404 leads to the shorter path; a transport fault or another status is reported as it
    // stands.
    if (answer && answer->status == 404)
        answer = http_get(url.host, url.port, fmt::format("{}/json", prefix), deadline);
    if (!answer)
        return std::unexpected(failure_with_message(
            cdp_texts::code_unreachable,
            fmt::format(fmt::runtime(cdp_texts::endpoint_not_reached), http_fault_word(answer.error()))));
    if (answer->status != 200)
        return std::unexpected(
            failure_with_message(cdp_texts::code_unreachable,
                                 fmt::format(fmt::runtime(cdp_texts::endpoint_answered), answer->status)));
    auto list = parse_json<Json>(answer->body);
    if (!list || !list->is_array())
        return std::unexpected(failure(cdp_texts::code_unreachable, cdp_texts::endpoint_no_list));
    // Elements that are not objects are dropped and the order is kept. An index from
    // choose_tab_target therefore refers to this list and not to the array the browser sent.
    std::vector<Json> targets;
    for (auto& element : *list)
        if (element.is_object()) targets.push_back(std::move(element));
    return targets;
}

// ---- choosing the tab and its lock --------------------------------------------------------------

namespace {

// Equality goes member by member. The query, the fragment and the user info have no member, so
// pages that differ only there count as the same.
struct PageAddress {
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;
    friend bool operator==(const PageAddress&, const PageAddress&) = default;
};

// Scheme, host, port and path without its trailing "/"; all empty for a text that is no URL.
PageAddress page_address(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return {};
    std::string_view path = url->path;
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // A path cut down to nothing is put back as "/", so a URL with a bare "/" and one without a
    // path compare equal.
    return {url->scheme, url->host, url->port, path.empty() ? "/" : std::string(path)};
}

std::optional<std::string> url_host(std::string_view text) {
    auto url = parse_url(text);
    if (!url) return std::nullopt;
    return url->host;
}

}  // namespace

std::optional<std::size_t> choose_tab_target(const std::vector<Json>& targets, std::string_view sign_in_url,
                                             const std::optional<std::string>& approval_page) {
    // Four rules are tried and the first hit wins: the approval page, the exact sign-in URL, the
    // same host as the sign-in URL, then the first page that will do. Within a rule the earlier
    // target wins. The result is an index into targets.
    if (approval_page) {
        const PageAddress wanted = page_address(*approval_page);
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const auto* type = text_member(targets[i], "type");
            if (type == nullptr || *type != "page") continue;
            const auto* url = text_member(targets[i], "url");
            if (page_address(url ? std::string_view(*url) : std::string_view()) == wanted) return i;
        }
    }
    std::vector<std::size_t> pages;
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (is_sign_in_target(targets[i])) pages.push_back(i);
    for (std::size_t i : pages) {
        const auto* url = text_member(targets[i], "url");
        if (url != nullptr && *url == sign_in_url) return i;
    }
    // This rule is skipped when sign_in_url doesn't parse. A page whose own URL doesn't parse
    // gives nullopt, which never equals a host.
    if (const auto host = url_host(sign_in_url)) {
        for (std::size_t i : pages) {
            const auto* url = text_member(targets[i], "url");
            if (url != nullptr && url_host(*url) == host) return i;
        }
    }
    if (!pages.empty()) return pages.front();
    return std::nullopt;
}

std::string tab_lock_file_name(std::uint16_t port, std::string_view path) {
    const std::string text = fmt::format("{}\n{}", port, path);
    auto digest = sha256(byte_view(text));
    // A failed digest falls back to slot 0, so the tab is still locked, only under a name that
    // others may share.
    const unsigned slot = digest ? (digest->front() & 63) : 0;
    return fmt::format("{:02}.lock", slot);
}

// Gives up the file lock while the TabLock itself lives on. Closing the session doesn't do this:
// close_cdp_session leaves the lock alone.
void unlock_tab(TabLock& lock) {
    lock.file.reset();
}

Result<TabLock> take_tab_lock(const std::optional<std::filesystem::path>& data_dir, std::uint16_t port,
                              std::string_view path) {
    // Without a working lock the tab is refused, not opened unlocked. A missing data folder, a
    // private folder that can't be made and a lock file that can't be tried all end here.
    const auto not_checked = [] {
        return std::unexpected(failure(cdp_texts::code_tab_not_checked, cdp_texts::tab_not_checked));
    };
    if (!data_dir) return not_checked();
    const auto folder = *data_dir / cdp_texts::tab_lock_folder;
    if (!platform::make_private_folder(folder)) return not_checked();
    auto lock = FileLock::try_exclusive(folder / tab_lock_file_name(port, path));
    if (!lock) return not_checked();
    // The outer result says whether the lock could be tried, the inner value whether it was
    // obtained. Empty means that another holder has it.
    if (!*lock) return std::unexpected(failure(cdp_texts::code_tab_busy, cdp_texts::tab_busy));
    return TabLock{std::move(*lock)};
}

namespace {

// The reason is a word from io_kind_word or one of the WebSocket words given in handshake.
Failure refused(std::string_view reason) {
    return failure_with_message(cdp_texts::code_unreachable,
                                fmt::format(fmt::runtime(cdp_texts::socket_refused), reason));
}

// The answer head's headers: lower-cased names, trimmed values, the first of each name.
std::optional<std::string> header_value(const std::vector<std::string_view>& lines, std::string_view name) {
    // Starts at 1 to pass over the status line. The name must be given in lower case, since only
    // the header's side is lowered. Unlike in exchange, a line without a colon is passed over and
    // not refused.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        if (ascii_lowercase(trim_space(lines[i].substr(0, colon))) == name)
            return std::string(trim_space(lines[i].substr(colon + 1)));
    }
    return std::nullopt;
}

Result<void> handshake(CdpSession& session, const DevToolsUrl& socket_url, Deadline deadline) {
    // The key is new for each handshake, and the server has to answer with a value derived from
    // it, which ties the answer to this request.
    auto key_bytes = TRY(random_bytes(16));
    const std::string key = base64_encode(key_bytes);
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "{}\r\nSec-WebSocket-Version: 13\r\n\r\n",
        socket_url.path, host_port_text(socket_url.host, socket_url.port), key);
    if (auto written = write_all_by(session.socket.get(), request, deadline); !written)
        return std::unexpected(refused(io_kind_word(written.error())));

    std::string received;
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
        if (time_left(deadline) <= Steady::duration::zero())
            return std::unexpected(failure(cdp_texts::code_timeout, cdp_texts::handshake_timeout));
        const std::size_t from = received.size() >= 3 ? received.size() - 3 : 0;
        auto got = read_piece_by(session.socket.get(), received, kHandshakeRead, deadline);
        if (!got) {
            // An expired wait gets the timeout code, while other socket errors are reported as a
            // refused socket with their own word.
            if (got.error() == IoKind::timed_out || got.error() == IoKind::would_block)
                return std::unexpected(failure(cdp_texts::code_timeout, cdp_texts::handshake_timeout));
            return std::unexpected(refused(io_kind_word(got.error())));
        }
        if (!*got) return std::unexpected(refused("WebSocketClosed"));
        head_end = received.find("\r\n\r\n", from);
        if (head_end == std::string::npos && received.size() > kHandshakeHeadLimit)
            return std::unexpected(refused("WebSocketProtocolError"));
    }
    // Replacing invalid bytes can change the length, so head_end is an offset into received only
    // and must not be applied to head.
    const std::string head = utf8_lossy(std::string_view(received).substr(0, head_end));
    std::vector<std::string_view> lines;
    for (std::string_view rest = head;;) {
        const auto end = rest.find("\r\n");
        lines.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 2);
    }
    std::string_view status = lines.front();
    const auto first_space = status.find(' ');
    // From "HTTP/1.1 101 Switching Protocols" this keeps "101 Switching Protocols", of which the
    // test below takes "101". A line without a space leaves it empty and is refused.
    const std::string_view code =
        first_space == std::string_view::npos ? std::string_view() : status.substr(first_space + 1);
    const auto expected_accept = TRY(websocket::accept_value(key));
    // Upgrade has to equal "websocket" apart from case, while Connection may be a list such as
    // "keep-alive, Upgrade" and is searched. The accept value is base64, where case matters, so it
    // is compared exactly.
    if (code.substr(0, code.find(' ')) != "101" ||
        ascii_lowercase(header_value(lines, "upgrade").value_or("")) != "websocket" ||
        ascii_lowercase(header_value(lines, "connection").value_or("")).find("upgrade") ==
            std::string::npos ||
        header_value(lines, "sec-websocket-accept").value_or("") != expected_accept)
        return std::unexpected(refused("WebSocketProtocolError"));
    // Bytes of a first frame that came with the head are its start.
    session.read_buffer = received.substr(head_end + 4);
    return {};
}

}  // namespace

Result<OpenedTab> open_tab_session(std::string_view address, std::string_view sign_in_url,
                                   const std::optional<std::string>& approval_page,
                                   credentials::ClientHooks call) {
    // Uses the data folder found from the home folder; the other overload lets the caller name the
    // folder that holds the tab locks.
    return open_tab_session(address, sign_in_url, approval_page, std::move(call),
                            app_base::data_dir_from_home());
}

Result<OpenedTab> open_tab_session(std::string_view address, std::string_view sign_in_url,
                                   const std::optional<std::string>& approval_page,
                                   credentials::ClientHooks call,
                                   const std::optional<std::filesystem::path>& data_dir) {
    // The budget given here is for listing only. The handshake's clock starts further down, so a
    // slow list doesn't shorten it.
    const auto targets = TRY(list_devtools_targets(address, kListBudget));
    const auto chosen = choose_tab_target(targets, sign_in_url, approval_page);
    if (!chosen) return std::unexpected(failure(cdp_texts::code_no_page, cdp_texts::no_page));
    const Json& target = targets[*chosen];

    const auto checked = TRY(check_devtools_url(address));
    const auto endpoint = TRY(parse_devtools_url(checked, "http"));
    std::string socket_text;
    // The socket URL that the target itself names comes first. Without one it is built from the
    // endpoint and the target's id: an id of "A1" gives the path "/devtools/page/A1".
    if (const auto* named = text_member(target, "webSocketDebuggerUrl"); named != nullptr && !named->empty())
        socket_text = *named;
    else
        socket_text = fmt::format("ws://{}/devtools/page/{}", host_port_text(endpoint.host, endpoint.port),
                                  text_or(target, "id"));
    const auto socket_url = TRY(parse_devtools_url(socket_text, "ws"));
    if (socket_url.host != endpoint.host || socket_url.port != endpoint.port)
        return std::unexpected(failure(cdp_texts::code_not_loopback, cdp_texts::socket_elsewhere));

    OpenedTab opened;
    // Taken before the socket is opened, so a tab in use gets no second connection. The lock sits
    // in opened, so a failure in a later step drops it together with the session.
    opened.lock = TRY(take_tab_lock(data_dir, socket_url.port, socket_url.path));

    const Deadline deadline = Steady::now() + kHandshakeBudget;
    auto socket = connect_loopback(socket_url.host, socket_url.port, deadline);
    if (!socket)
        return std::unexpected(failure_with_message(
            cdp_texts::code_unreachable,
            fmt::format(fmt::runtime(cdp_texts::socket_not_opened), io_kind_word(socket.error()))));
    opened.session.socket = std::move(*socket);
    TRY(handshake(opened.session, socket_url, deadline));
    // Set only after the handshake, which is held to kHandshakeBudget alone. From here on
    // cdp_command_deadline takes the call's remaining time into account.
    opened.session.call = std::move(call);
    return opened;
}

// ---- frames and commands ------------------------------------------------------------------------

std::expected<void, CdpOutcome> send_ws_frame(CdpSession& session, std::uint8_t opcode, ByteView payload,
                                              Deadline deadline) {
    // When encoding fails nothing has been sent, yet the session is given up and the outcome is
    // closed.
    auto frame = websocket::encode_client_frame(opcode, payload);
    if (!frame) {
        session.broken = true;
        return std::unexpected(CdpOutcome::closed);
    }
    auto written = write_all_by(session.socket.get(), *frame, deadline);
    // A frame may carry text typed into a page (a password): no copy of it stays behind.
    wipe(*frame);
    if (!written) {
        // Even a timeout breaks the session here: part of the frame may be out, and the browser
        // would read the next frame as the rest of this one.
        session.broken = true;
        const bool late = written.error() == IoKind::timed_out || written.error() == IoKind::would_block;
        return std::unexpected(late ? CdpOutcome::timeout : CdpOutcome::closed);
    }
    return {};
}

Result<Json> cdp_answer(const Json& message, std::string_view method) {
    // A null error counts as none. Of a real one only an integer code reaches the message, with
    // "?" for a missing or other one; the browser's own error text is left out.
    if (const auto* error = member(message, "error"); error != nullptr && !error->is_null()) {
        std::string code = "?";
        if (error->is_object()) {
            // Signed and unsigned values are read as their own type, so -32000 keeps its sign and
            // a code above the signed 64-bit range keeps its value.
            if (const auto* c = member(*error, "code"); c != nullptr && c->is_number_integer())
                code = c->is_number_unsigned() ? std::to_string(c->get<std::uint64_t>())
                                               : std::to_string(c->get<std::int64_t>());
        }
        return std::unexpected(failure_with_message(
            cdp_texts::code_error, fmt::format(fmt::runtime(cdp_texts::call_refused), method, code)));
    }
    // A result that is missing or not an object is a failure, so a successful return is an object
    // whose members can be looked up.
    if (const auto* result = member(message, "result"); result != nullptr && result->is_object())
        return *result;
    return std::unexpected(failure_with_message(
        cdp_texts::code_error, fmt::format(fmt::runtime(cdp_texts::call_no_answer), method)));
}

namespace {

std::expected<Json, Failure> answer_of(const Json& message, std::string_view method) {
    return cdp_answer(message, method);
}

// The answer of command `id`, or how its transport ended.
std::expected<Json, std::variant<CdpOutcome, Failure>> await_answer(CdpSession& session, std::uint64_t id,
                                                                    std::string_view method,
                                                                    Deadline deadline) {
    using Outcome = std::variant<CdpOutcome, Failure>;
    const auto end = [&](CdpOutcome outcome) {
        // A timeout while waiting leaves the session usable, because the late answer carries an
        // older id and the next cdp_call passes over it. After the other outcomes the stream can't
        // be continued.
        if (outcome != CdpOutcome::timeout) session.broken = true;
        return std::unexpected(Outcome(outcome));
    };
    // The frames are walked with an offset, and what was taken is erased once: before more bytes
    // are read, and when the answer or an outcome ends the wait.
    struct Taken {
        std::string& buffer;
        std::size_t at = 0;
        // exchange hands the offset to erase and sets it to 0, so the destructor removes nothing
        // twice after an earlier call.
        void erase() { buffer.erase(0, std::exchange(at, 0)); }
        ~Taken() { erase(); }
    } taken{session.read_buffer};
    for (;;) {
        // Tested for each frame, so a steady flow of events can't hold the wait open past the
        // deadline, even when they are already buffered.
        if (time_left(deadline) <= Steady::duration::zero()) return end(CdpOutcome::timeout);
        auto frame = websocket::take_server_frame(session.read_buffer, taken.at, kMaxCdpMessage);
        if (!frame) return end(CdpOutcome::protocol);
        if (!*frame) {
            // Only part of a frame is left at this point. Erasing the finished ones moves that
            // part to the front with offset 0, and the read appends to it.
            taken.erase();
            auto got = read_piece_by(session.socket.get(), session.read_buffer, kFrameRead, deadline);
            if (!got) {
                if (got.error() == IoKind::timed_out || got.error() == IoKind::would_block)
                    return end(CdpOutcome::timeout);
                return end(CdpOutcome::closed);
            }
            if (!*got) return end(CdpOutcome::closed);
            continue;
        }
        websocket::Frame& f = **frame;
        if (f.opcode == websocket::opcode::pong) continue;
        if (f.opcode == websocket::opcode::ping) {
            // The pong carries the ping's payload back under the command's own deadline. When
            // sending fails, send_ws_frame has already marked the session broken, even for a
            // timeout.
            if (auto sent = send_ws_frame(session, websocket::opcode::pong, byte_view(f.payload), deadline);
                !sent)
                return end(sent.error());
            continue;
        }
        if (f.opcode == websocket::opcode::close) {
            // Only the two status bytes are echoed, not the reason text behind them. A close frame
            // without a payload gets an empty one back.
            const std::string_view status = std::string_view(f.payload).substr(0, 2);
            (void)send_ws_frame(session, websocket::opcode::close, byte_view(status), deadline);
            return end(CdpOutcome::closed);
        }
        // The fragment belongs to the session, so a message whose first frames came before a
        // timeout can be completed during the next call.
        auto message = session.fragment.add(std::move(f));
        if (!message) return end(CdpOutcome::protocol);
        if (!*message) continue;
        // Invalid UTF-8 ends the session, while valid text that is not a JSON object is merely
        // passed over.
        if (!utf8_valid((*message)->payload)) return end(CdpOutcome::protocol);
        auto json = parse_json<Json>((*message)->payload);
        if (!json || !json->is_object()) continue;
        const auto* answer_id = member(*json, "id");
        // Events carry no id and are dropped here; nothing keeps them for a later call.
        if (answer_id == nullptr || !answer_id->is_number_integer() || answer_id->is_number_float()) continue;
        // Negative ids are ruled out before the unsigned read below, where -1 would turn into
        // 18,446,744,073,709,551,615 and be compared as that.
        if (!answer_id->is_number_unsigned() && answer_id->get<std::int64_t>() < 0) continue;
        if (answer_id->get<std::uint64_t>() != id) continue;
        auto answer = answer_of(*json, method);
        // A refusal by the browser ends this command only: the session is not marked broken and
        // can take the next one.
        if (!answer) return std::unexpected(Outcome(std::move(answer.error())));
        return std::move(*answer);
    }
}

}  // namespace

Failure cdp_outcome_failure(CdpOutcome outcome, std::string_view method) {
    switch (outcome) {
        case CdpOutcome::timeout:
            return failure_with_message(cdp_texts::code_timeout,
                                        fmt::format(fmt::runtime(cdp_texts::call_timeout), method));
        case CdpOutcome::protocol:
            return failure_with_message(cdp_texts::code_unreachable,
                                        fmt::format(fmt::runtime(cdp_texts::call_protocol), method));
        case CdpOutcome::closed:
            // Goes on to the return after the switch, which thereby also covers a value outside
            // the enum.
            break;
    }
    return failure_with_message(cdp_texts::code_unreachable,
                                fmt::format(fmt::runtime(cdp_texts::call_closed), method));
}

Deadline cdp_command_deadline(const credentials::ClientHooks& call, std::chrono::milliseconds command_limit) {
    // Take a command_limit of 30 s: without a time limit on the call it stays 30 s, with 5 s left
    // it becomes 5 s, and 200 ms left is raised to 1 s. The raise never goes past command_limit,
    // so a limit of 500 ms stays at 500 ms.
    Steady::duration limit = command_limit;
    if (const auto left = credentials::time_left(call.call_control))
        limit = std::min<Steady::duration>(limit, std::max<Steady::duration>(*left, 1s));
    return Steady::now() + limit;
}

Result<Json> cdp_call(CdpSession& session, std::string_view method, Json params) {
    // Ids rise by one within a session, which lets await_answer tell a late answer from its own.
    // Nothing here locks the session, so calls on it must not overlap: each would drop the other's
    // answer.
    const std::uint64_t id = ++session.last_id;
    // One deadline covers both sending the command and waiting for its answer.
    const Deadline deadline = cdp_command_deadline(session.call, session.command_limit);

    // The params may hold text typed into a page (a password): the copies made here are wiped.
    WipeAtExit<Json> wipe_params(params);
    // A command without parameters is sent with an empty object, not with null.
    if (params.is_null()) params = Json::object();
    auto method_text = json_string_literal(method);
    auto params_text = write_json(params);
    if (!method_text || !params_text)
        return std::unexpected(!method_text ? method_text.error() : params_text.error());
    // The method literal brings its own quotes, so the template has none around it. With id 3,
    // "Page.enable" and no params the text is {"id":3,"method":"Page.enable","params":{}}.
    std::string message =
        fmt::format(R"({{"id":{},"method":{},"params":{}}})", id, *method_text, *params_text);
    wipe(*params_text);
    // A broken session is refused without touching the socket, since its stream may have stopped
    // in the middle of a frame.
    if (session.broken) {
        wipe(message);
        return std::unexpected(cdp_outcome_failure(CdpOutcome::closed, method));
    }
    auto sent = send_ws_frame(session, websocket::opcode::text, byte_view(message), deadline);
    // Comes before the look at sent, so that a failed send leaves no copy in message either.
    wipe(message);
    if (!sent) return std::unexpected(cdp_outcome_failure(sent.error(), method));
    auto answer = await_answer(session, id, method, deadline);
    if (!answer) {
        // A CdpOutcome tells how the transport ended and is put into words here; a Failure is the
        // browser's own answer and passes through unchanged.
        if (auto* outcome = std::get_if<CdpOutcome>(&answer.error()))
            return std::unexpected(cdp_outcome_failure(*outcome, method));
        return std::unexpected(std::get<Failure>(std::move(answer.error())));
    }
    return std::move(*answer);
}

void close_cdp_session(CdpSession& session) {
    // Sends a close frame if the stream is still whole, then shuts the socket down both ways
    // without waiting for a reply. The descriptor stays in the session, and a second call sends no
    // frame and only repeats the shutdown.
    if (!session.socket.valid()) return;
    if (!session.broken) {
        // 0x03E8 is 1000, the WebSocket status for a normal closure, with the high byte first.
        static constexpr std::array<std::uint8_t, 2> normal{0x03, 0xE8};
        (void)send_ws_frame(session, websocket::opcode::close, normal, Steady::now() + kCloseBudget);
    }
    // From here on cdp_call answers with the closed failure instead of writing to the socket.
    session.broken = true;
    (void)sys::shutdown(session.socket.get(), SHUT_RDWR);
}

}  // namespace tavlin::browser
