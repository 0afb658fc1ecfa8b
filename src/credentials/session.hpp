// The agent-tools sign-in as the desktop side and the command modes share it: the process-wide
// record of sign-in work in flight that must finish before the process ends, the clean-up of
// sign-ins left from earlier runs, and the list of running agent bridges.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"

namespace tavlin::credentials {

// How long the end of a process waits for sign-in work still in flight.
inline constexpr std::chrono::seconds session_drain_limit{15};

// Sign-in work of this process that changes the kept sign-in record (a refresh in flight, a
// sign-in being completed). Once a drain has begun, no new work is admitted, so the process can
// end without cutting a write of that record in half.
class PendingWork {
public:
    explicit PendingWork(Clock& clock = SteadyClock::shared()) : clock_(clock) {}
    PendingWork(const PendingWork&) = delete;
    PendingWork& operator=(const PendingWork&) = delete;

    // Holds one piece of admitted work; dropping it ends the work and wakes a waiting drain.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : work_(std::exchange(other.work_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        friend class PendingWork;
        explicit Guard(PendingWork* work) : work_(work) {}
        PendingWork* work_;
    };

    // Admits work, or none while the process is draining.
    std::optional<Guard> enter();

    // Refuses new work from now on, then waits until no work is in flight or `limit` has passed
    // on the clock. True when nothing was left in flight. The refusal stays after it returns.
    bool drain(Clock::duration limit);
    // Admits work again after a drain (an update that failed to install keeps the process).
    void reopen();

    std::size_t in_flight() const;
    bool draining() const;

private:
    void leave();

    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t in_flight_ = 0;
    bool draining_ = false;
};

// The process's one record, on the real clock.
PendingWork& pending_work();

// Drains the process's record for at most session_drain_limit; blocks the calling thread.
void drain_session_work();
void reopen_session_work();

// Settles agent-tools sign-outs left over from earlier runs within `seconds`; answers the
// agent-tools state number 0 to 3 (0: nothing left to settle). Never fails.
std::uint8_t change_agent_tools_locked(std::uint64_t seconds);

// Tries within `seconds` to end or confirm the kept sign-in for `origin`; answers 3 when nothing
// could be settled, else 0 to 2.
std::uint8_t settle_sign_in_hook(std::string_view origin, std::uint64_t seconds);

// Turns agent tools off on this computer; answers the state number of the sign-out (0 when no
// work was left to the background). Never fails.
std::uint8_t turn_agent_tools_off(platform::App& app);

// Page command: one object per running agent bridge process.
CommandResult<OrderedJson> agent_sessions();

}  // namespace tavlin::credentials
