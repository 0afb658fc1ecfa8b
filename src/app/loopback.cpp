#include "app/loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "core/files.hpp"
#include "core/url.hpp"
#include "tavlin_config.hpp"
#include "app/not_available.hpp"

namespace tavlin::app {

namespace {

struct Listening {
    sys::Fd socket;
    std::uint16_t port;
};

sys::IoResult<Listening> open_listener() {
    sys::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return sys::last_error();
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return sys::last_error();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return sys::last_error();
    if (::listen(socket.get(), 128) != 0) return sys::last_error();
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0)
        return sys::last_error();
    return Listening{std::move(socket), ntohs(bound.sin_port)};
}

// Moves the sign-in on to a new generation and hands back what the old one held, so that the
// caller answers the browser after the lock is released: no network write under the lock.
std::optional<PendingAnswer> move_on(Loopback& state, std::optional<sys::Fd> listener) {
    std::lock_guard lock(state.mutex);
    ++state.generation;
    state.listener = std::move(listener);  // drops (closes) the one held before
    return std::exchange(state.pending, std::nullopt);
}

}  // namespace

// Without the answer pages the browser is let go without one; nothing holds a callback until
// loopback_wait is built, so this is not reached yet.
namespace {

// True when the callback's query names an "error" parameter (the sign-in page reports a refusal
// that way), whatever its value.
bool names_error(std::string_view target) {
    const auto question = target.find('?');
    if (question == std::string_view::npos) return false;
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (pair.substr(0, pair.find('=')) == "error") return true;
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return false;
}

// The address to send the browser to, when it is the vault's own web page over https; none sends
// the plain closing page instead, so a callback can never redirect the browser elsewhere.
std::optional<std::string> vault_page(std::string_view address) {
    if (address.size() > kMaxUrlBytes) return std::nullopt;
    auto url = parse_url(address);
    if (!url || url->scheme != "https" || url->host != config::vault_web_host) return std::nullopt;
    if (!url->username.empty() || !url->password.empty()) return std::nullopt;
    for (const unsigned char c : url->href)
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    return url->href;
}

}  // namespace

std::string loopback_answer_text(const PendingAnswer& pending, bool ok) {
    const bool failed = !ok || names_error(pending.target);
    if (auto there = vault_page(failed ? pending.connect_failed : pending.connected))
        return "HTTP/1.1 302 Found\r\nLocation: " + *there +
               "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    const std::string page = std::string(loopback_texts::close_tab_page);
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(page.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page;
}

void loopback_answer(PendingAnswer pending, bool ok) {
    const std::string answer = loopback_answer_text(pending, ok);
    std::string_view rest = answer;
    // The browser may have gone already; nothing is left to tell it then. MSG_NOSIGNAL keeps a
    // closed connection from raising SIGPIPE, which would end the whole application.
    while (!rest.empty()) {
        const ssize_t sent = ::send(pending.connection.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
}

CommandResult<OrderedJson> loopback_listen(Loopback& state) {
    auto listening = open_listener();
    if (!listening) return std::unexpected(CommandError(listening.error()));
    const std::uint16_t port = listening->port;
    if (auto pending = move_on(state, std::move(listening->socket)))
        loopback_answer(std::move(*pending), false);
    OrderedJson answer = OrderedJson::object();
    write_port_entry(answer, port);
    return answer;
}

CommandResult<void> loopback_finish(bool ok, Loopback& state) {
    if (auto pending = move_on(state, std::nullopt)) loopback_answer(std::move(*pending), ok);
    return {};
}

CommandResult<std::string> loopback_wait(std::string, std::string, std::string, Loopback&) {
    return std::unexpected(not_available_yet("loopback_wait"));
}

}  // namespace tavlin::app
