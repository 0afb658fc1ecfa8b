#include "core/process_memory.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

namespace tavlin {
namespace {

struct Closing {
    std::mutex mutex;
    bool closed = false;
    int openings = 0;
};

Closing& closing() {
    static Closing* const state = new Closing;
    return *state;
}

Failure refused(const char* what) {
    return failure_with_message("memory_not_closed", std::string(what) + ": " + std::strerror(errno));
}

// The bytes this end sent on a Unix stream socket that the peer has not read yet; none when the
// kernel does not say.
std::optional<int> unread_by_peer(int fd) {
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) != 0) return std::nullopt;
    return queued;
}

}  // namespace

Result<void> close_process_memory() {
    Closing& state = closing();
    std::lock_guard lock(state.mutex);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0) return std::unexpected(refused("setrlimit(RLIMIT_CORE)"));
    if (state.openings == 0 && ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return std::unexpected(refused("prctl(PR_SET_DUMPABLE)"));
    state.closed = true;
    return {};
}

bool process_memory_closed() {
    Closing& state = closing();
    std::lock_guard lock(state.mutex);
    return state.closed;
}

PeerCheckOpening::PeerCheckOpening() {
    Closing& state = closing();
    std::lock_guard lock(state.mutex);
    if (!state.closed) return;
    if (state.openings++ == 0) (void)::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    open_ = true;
}

void PeerCheckOpening::close() {
    if (!open_) return;
    open_ = false;
    Closing& state = closing();
    std::lock_guard lock(state.mutex);
    if (--state.openings == 0) (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void PeerCheckOpening::close_once_checked(int fd, std::chrono::milliseconds limit) {
    if (!open_) return;
    // The kernel wakes no one when the peer reads, so that is looked at between short waits for
    // an answer or the end of the connection, which poll does report.
    constexpr int step_ms = 1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const std::optional<int> sent = unread_by_peer(fd);
    for (;;) {
        const std::optional<int> unread = unread_by_peer(fd);
        if (!sent || !unread || *unread < *sent || *unread == 0) break;
        pollfd watched{fd, POLLIN | POLLRDHUP, 0};
        const int ready = ::poll(&watched, 1, step_ms);
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    close();
}

}  // namespace tavlin
