#include "platform/peer_check.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/sys.hpp"

// Kernels from 6.5 hand out a pidfd of the peer; Debian 12's headers predate it.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tavlin::platform {
namespace {

// Taken while the program loads, before anything could replace the file under its path.
const std::optional<ExecutableId> start_executable = executable_id("/proc/self/exe");

// The peer's pidfd; none where the kernel has no such option. `failed` is set when the kernel
// has it but refused.
sys::Fd peer_pidfd(int socket, bool& failed) {
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && size == sizeof pidfd && pidfd >= 0)
        return sys::Fd(pidfd);
    failed = errno != ENOPROTOOPT;
    return {};
}

bool still_alive(int pidfd) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

}  // namespace

std::optional<ExecutableId> executable_id(const char* path) {
    struct stat st{};
    if (::stat(path, &st) != 0) return std::nullopt;
    return ExecutableId{st.st_dev, st.st_ino};
}

const PeerCheck& PeerCheck::this_program() {
    static const PeerCheck check(start_executable);
    return check;
}

PeerIdentity PeerCheck::check(int socket) const {
    PeerIdentity out;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return out;
    if (credentials.pid > 0) out.pid = credentials.pid;
    if (!self_ || !out.pid || credentials.uid != ::geteuid()) return out;
    bool refused = false;
    const sys::Fd pidfd = peer_pidfd(socket, refused);
    if (refused) return out;
    const std::string exe = "/proc/" + std::to_string(*out.pid) + "/exe";
    if (executable_id(exe.c_str()) != self_) return out;
    if (pidfd.valid() && !still_alive(pidfd.get())) return out;
    out.ours = true;
    return out;
}

}  // namespace tavlin::platform
