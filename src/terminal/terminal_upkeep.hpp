// The terminal upkeep, its clock and the terminal lock: the checks each second that end sessions
// nobody listens to, whose process exited, or that Corvane or the access window no longer allow,
// and the count and report of a lock that the relay tells its viewers about.
#pragma once

#include <cstdint>
#include <memory>

#include "agent_channel/channel.hpp"
#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"
#include "terminal/terminal_host.hpp"

namespace tavlin::terminal {

// Counts the locks the relay must tell its viewers about; setup makes it at 0.
using TerminalLockCounter = Watch<std::uint64_t>;

// True when the session has had no listener for more than 30 seconds before `now`.
bool unattended_too_long(TerminalSession& session, Clock::time_point now);

// One pass of the terminal upkeep at `now`: sessions nobody listens to, processes that exited,
// the access window and Corvane's status while local shells are open, and the heartbeat of the
// sessions Corvane knows. run_terminal_clock makes one each second.
void terminal_upkeep_pass(SessionTable& table, Clock::time_point now);

// Body of a thread: tells the server that the terminal was locked.
void report_terminal_locked(platform::App app);

// "vault-lock" listener: whatever the reason, counts the lock and starts a report of it on a
// thread of its own.
void count_terminal_lock(platform::App& app, TerminalLockCounter& counter);

// Counts a lock each time the unlock window closes. Blocks until the watch closes: give it a
// thread of its own.
void follow_channel_lock_for_relay(agent_channel::UnlockReceiver unlock,
                                   std::shared_ptr<TerminalLockCounter> counter);

// Body of the thread "tavlin-terminal-clock": checks the sessions against the clock every second
// while the table lives.
void run_terminal_clock(std::weak_ptr<SessionTable> table);

}  // namespace tavlin::terminal
