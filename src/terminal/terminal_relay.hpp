// The host side of the end-to-end encrypted terminal relay, through which a remote viewer
// attaches to this computer's terminal sessions, and the reports of a terminal lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent_channel/channel.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"
#include "terminal/terminal_host.hpp"

namespace tavlin::terminal {

// Counts the locks the relay must tell its viewers about; setup makes it at 0.
using TerminalLockCounter = Watch<std::uint64_t>;

// The relay's view of the terminal host, and the parts of the relay context around it. Like the
// session table's helpers they keep no application handle.
struct RelayHost {
    std::shared_ptr<SessionTable> table;
};
struct TerminalHelloSigner {};
struct TerminalAttachHandler {};

struct RelayContext {
    RelayHost host;
    TerminalHelloSigner signer;
    std::shared_ptr<RelayQueue> sender;
    TerminalAttachHandler attach;
};

// State shared by the relay's thread and its socket task.
struct RelayShared {};

// Body of the thread "tavlin-terminal-relay".
void run_relay_host(std::shared_ptr<RelayShared> shared, RelayContext context);

// Serves the relay's WebSocket to the server for the life of the process. Returns at once while
// the relay is not built.
void serve_terminal_relay(platform::App app, std::shared_ptr<RelayQueue> queue,
                          std::shared_ptr<RelayShared> shared, TerminalLockCounter::Receiver locks);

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

}  // namespace tavlin::terminal
