#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

#include "core/files.hpp"
#include "not_available.hpp"

namespace tavlin {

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
void loopback_answer(PendingAnswer, bool) {}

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

}  // namespace tavlin
