#include "ssh/local_socket.hpp"

#include <cerrno>
#include <optional>
#include <thread>

#include "ssh/private_dir.hpp"

namespace tavlin::ssh {

namespace {

// A name beside a socket's path to bind at first, with its address.
struct Binding {
    std::filesystem::path path;
    sockaddr_un address;
};

// None when no random name can be had or it would not fit a socket address.
std::optional<Binding> binding_beside(const std::filesystem::path& path) {
    const auto suffix = random_u64_hex();
    if (!suffix) return std::nullopt;
    std::filesystem::path name = path.parent_path() / ("." + suffix->substr(0, 8));
    auto address = sys::unix_address(name);
    if (!address) return std::nullopt;
    return Binding{std::move(name), *address};
}

}  // namespace

sys::IoResult<sys::Fd> listen_private_socket(const std::filesystem::path& path) {
    const sockaddr_un address = TRY(sys::unix_address(path));
    sys::Fd fd = TRY(sys::socket(AF_UNIX, SOCK_STREAM));
    // Linux gives the bound file the socket's own mode less the umask: set before the bind, the
    // file is the owner's alone from its first moment, not only after the chmod that follows.
    TRY(sys::fchmod(fd.get(), 0600));
    // Bound under another name and moved to `path` once listening: a client that finds the file
    // can connect at once, where a file bound in place refuses connections until listen.
    const std::optional<Binding> first = binding_beside(path);
    const std::filesystem::path& bound = first ? first->path : path;
    TRY(sys::bind(fd.get(), first ? first->address : address));
    auto listening = [&]() -> sys::IoResult<void> {
        TRY(sys::chmod(bound, 0600));
        TRY(sys::listen(fd.get(), 64));
        if (first) TRY(sys::rename(bound, path));
        return {};
    }();
    if (!listening) {
        if (first) (void)sys::unlink(bound);
        return std::unexpected(listening.error());
    }
    TRY(sys::set_nonblocking(fd.get(), true));
    return fd;
}

sys::IoResult<sys::Fd> connect_socket(const std::filesystem::path& path) {
    const sockaddr_un address = TRY(sys::unix_address(path));
    sys::Fd fd = TRY(sys::socket(AF_UNIX, SOCK_STREAM));
    TRY(sys::connect(fd.get(), address));
    return fd;
}

sys::IoResult<void> accept_until_stopped(int listener, const std::atomic<bool>& stop,
                                         std::chrono::milliseconds pause,
                                         const std::function<void(sys::Fd)>& on_connection) {
    while (!stop.load()) {
        // Woken by a connection at once; the pause only bounds how long a stop goes unseen when
        // nobody wakes the loop.
        pollfd waiting{.fd = listener, .events = POLLIN, .revents = 0};
        const int ready = TRY(sys::poll({&waiting, 1}, static_cast<int>(pause.count())));
        if (ready == 0 || stop.load()) continue;
        auto connection = sys::accept(listener);
        if (connection) {
            // A listener's non-blocking flag is not inherited by accept4 on Linux; made sure anyway.
            if (!sys::set_nonblocking(connection->get(), false)) continue;
            on_connection(std::move(*connection));
            continue;
        }
        switch (connection.error().code.value()) {
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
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
                return std::unexpected(connection.error());
        }
    }
    return {};
}

void wake_accept_loop(const std::filesystem::path& path) {
    const auto address = sys::unix_address(path);
    if (!address) return;
    auto fd = sys::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK);
    if (fd) (void)sys::connect(fd->get(), *address);
}

}  // namespace tavlin::ssh
