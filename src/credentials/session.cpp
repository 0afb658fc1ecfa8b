#include "credentials/session.hpp"

#include "app/not_available.hpp"

namespace tavlin::credentials {

PendingWork::Guard::~Guard() {
    if (work_) work_->leave();
}

std::optional<PendingWork::Guard> PendingWork::enter() {
    std::lock_guard lock(mutex_);
    if (draining_) return std::nullopt;
    ++in_flight_;
    return Guard(this);
}

void PendingWork::leave() {
    {
        std::lock_guard lock(mutex_);
        --in_flight_;
    }
    ended_.notify_all();
}

bool PendingWork::drain(Clock::duration limit) {
    const auto deadline = clock_.now() + limit;
    std::unique_lock lock(mutex_);
    draining_ = true;
    return clock_.wait_until(lock, ended_, deadline, [this] { return in_flight_ == 0; });
}

void PendingWork::reopen() {
    std::lock_guard lock(mutex_);
    draining_ = false;
}

std::size_t PendingWork::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

bool PendingWork::draining() const {
    std::lock_guard lock(mutex_);
    return draining_;
}

PendingWork& pending_work() {
    // Never destroyed: threads that end with the process may still hold guards at exit.
    static auto* work = new PendingWork();
    return *work;
}

void drain_session_work() {
    pending_work().drain(session_drain_limit);
}

void reopen_session_work() {
    pending_work().reopen();
}

// No build of this program can leave an agent-tools sign-out unsettled yet (agent tools cannot
// be turned on), so there is nothing to settle.
std::uint8_t change_agent_tools_locked(std::uint64_t) {
    return 0;
}

// Nothing can be ended or confirmed without the sign-in itself.
std::uint8_t settle_sign_in_hook(std::string_view, std::uint64_t) {
    return 3;
}

// The sign-out itself cannot run yet; report it as not finished rather than done.
std::uint8_t turn_agent_tools_off(platform::App&) {
    return 3;
}

CommandResult<OrderedJson> agent_sessions() {
    return std::unexpected(app::not_available_yet("agent_sessions"));
}

}  // namespace tavlin::credentials
