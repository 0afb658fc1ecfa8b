#include "ssh/local_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tavlin::ssh {
namespace {

std::optional<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty() || text.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

sys::IoResult<void> set_blocking(int fd, bool blocking) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return sys::last_error();
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) != 0) return sys::last_error();
    return {};
}

}  // namespace

sys::IoResult<sys::Fd> listen_private_socket(const std::filesystem::path& path) {
    auto address = address_of(path);
    if (!address) return std::unexpected(io_error_from_errno(ENAMETOOLONG));
    sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return sys::last_error();
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) return sys::last_error();
    if (::chmod(path.c_str(), 0600) != 0) return sys::last_error();
    if (::listen(fd.get(), 64) != 0) return sys::last_error();
    if (auto done = set_blocking(fd.get(), false); !done) return std::unexpected(done.error());
    return fd;
}

sys::IoResult<sys::Fd> connect_socket(const std::filesystem::path& path) {
    auto address = address_of(path);
    if (!address) return std::unexpected(io_error_from_errno(ENAMETOOLONG));
    sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return sys::last_error();
    for (;;) {
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) return fd;
        if (errno != EINTR) return sys::last_error();
    }
}

sys::IoResult<void> accept_until_stopped(int listener, const std::atomic<bool>& stop, std::chrono::milliseconds pause,
                          const std::function<void(sys::Fd)>& on_connection) {
    while (!stop.load()) {
        // Woken by a connection at once; the pause only bounds how long a stop goes unseen when
        // nobody wakes the loop.
        pollfd waiting{.fd = listener, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(pause.count()));
        if (ready < 0 && errno != EINTR) return sys::last_error();
        if (ready <= 0 || stop.load()) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            sys::Fd connection(fd);
            // A listener's non-blocking flag is not inherited by accept4 on Linux; made sure anyway.
            if (!set_blocking(connection.get(), true)) continue;
            on_connection(std::move(connection));
            continue;
        }
        switch (errno) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                break;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // The connection stays waiting, so poll would answer at once: pause instead.
                std::this_thread::sleep_for(pause);
                break;
            default:
                return sys::last_error();
        }
    }
    return {};
}

void wake_accept_loop(const std::filesystem::path& path) {
    auto address = address_of(path);
    if (!address) return;
    sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return;
    (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
}

}  // namespace tavlin::ssh
