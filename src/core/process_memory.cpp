#include "core/process_memory.hpp"

#include <poll.h>
#include <sys/resource.h>

#include <mutex>
#include <optional>
#include <string>

#include "core/sys.hpp"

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

Failure refused(const char* what, const IoError& error) {
    return failure_with_message("memory_not_closed", std::string(what) + ": " + io_error_text(error));
}

}  // namespace

Result<void> close_process_memory() {
    Closing& state = closing();
    std::lock_guard lock(state.mutex);
    if (auto limited = sys::set_resource_limit(RLIMIT_CORE, 0); !limited)
        return std::unexpected(refused("setrlimit(RLIMIT_CORE)", limited.error()));
    if (state.openings == 0) {
        if (auto closed = sys::set_dumpable(false); !closed)
            return std::unexpected(refused("prctl(PR_SET_DUMPABLE)", closed.error()));
    }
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
    if (state.openings++ == 0) (void)sys::set_dumpable(true);
    open_ = true;
}

void PeerCheckOpening::close() {
    if (!open_) return;
    open_ = false;
    Closing& state = closing();
    std::lock_guard lock(state.mutex);
    if (--state.openings == 0) (void)sys::set_dumpable(false);
}

void PeerCheckOpening::close_once_checked(int fd, std::chrono::milliseconds limit) {
    if (!open_) return;
    // The kernel wakes no one when the peer reads, so that is looked at between short waits for
    // an answer or the end of the connection, which poll does report.
    constexpr int step_ms = 1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The bytes sent that the peer has not read yet; none when the kernel does not say.
    const auto sent = sys::unread_by_peer(fd);
    for (;;) {
        const auto unread = sys::unread_by_peer(fd);
        if (!sent || !unread || *unread < *sent || *unread == 0) break;
        pollfd watched{fd, POLLIN | POLLRDHUP, 0};
        const auto ready = sys::poll({&watched, 1}, step_ms);
        if (!ready || *ready > 0) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    close();
}

}  // namespace tavlin
