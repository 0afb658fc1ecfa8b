#include "terminal/terminal_relay.hpp"

namespace tavlin::terminal {

// The relay is not built yet: there is no viewer to serve and no server to report to.
void run_relay_host(std::shared_ptr<RelayShared>, RelayContext) {}
void serve_terminal_relay(platform::App, std::shared_ptr<RelayQueue>, std::shared_ptr<RelayShared>,
                          TerminalLockCounter::Receiver) {}
void report_terminal_locked(platform::App) {}

void count_terminal_lock(platform::App& app, TerminalLockCounter& counter) {
    counter.modify([](std::uint64_t& n) { ++n; });
    // A report that cannot be started is lost; the count above still reaches the relay. One that
    // runs holds only the application's handle: a report cut short by the process's end is lost.
    if (auto thread = start_thread("", 0, [app] { report_terminal_locked(app); })) thread->detach();
}

void follow_channel_lock_for_relay(agent_channel::UnlockReceiver unlock,
                                   std::shared_ptr<TerminalLockCounter> counter) {
    while (const auto until = unlock.next()) {
        if (!*until) counter->modify([](std::uint64_t& n) { ++n; });
    }
}

}  // namespace tavlin::terminal
