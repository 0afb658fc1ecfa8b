/*
 * Ends terminal sessions that should no longer run and passes on the news of a lock. A clock
 * thread makes one upkeep pass a second, and each pass works from the cheapest grounds to the
 * dearest: sessions without a listener, processes that have exited, the access window and status
 * behind local shells, then the heartbeat for the rest. A step that finds access locked ends every
 * session and stops the pass. Locks themselves are counted in a watched number, from the vault's
 * lock event and from the unlock channel, and the event also starts a one-off report to the
 * server.
 */
#include "terminal/terminal_upkeep.hpp"

#include <mutex>
#include <thread>

#include "core/curl_setup.hpp"
#include "core/runtime.hpp"
#include "credentials/desktop_client.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_sessions.hpp"

namespace tavlin::terminal {

namespace {

using namespace std::chrono_literals;

// These failures mean that access itself is gone, so callers end every session. Other failures,
// such as an unreachable server, leave the sessions running until a later pass.
bool ends_as_lock(const Failure& f) {
    return f.code == "vault_locked" || f.code == "step_up_required" || f.code == "browser_unauthorized";
}

// Claims the throttle for a call at `now`: true when it was unset or 30 whole seconds old.
bool claim(std::mutex& mutex, std::optional<Clock::time_point>& last, Clock::time_point now) {
    // Test and update happen under one lock, so two callers cannot both claim the same slot. The
    // time is noted before the call is made, so a call that fails also waits out the 30 seconds.
    std::lock_guard lock(mutex);
    if (last && now - *last < 30s) return false;
    last = now;
    return true;
}

}  // namespace

bool unattended_too_long(TerminalSession& session, Clock::time_point now) {
    std::lock_guard lock(session.unattended_mutex);
    // The limit is strict: a session unattended for exactly 30 seconds is kept until a later pass.
    return session.unattended_since && now > *session.unattended_since &&
           now - *session.unattended_since > 30s;
}

void terminal_upkeep_pass(SessionTable& table, Clock::time_point now) {
    std::vector<std::string> unattended;
    std::vector<std::pair<std::string, std::shared_ptr<TerminalSession>>> all;
    {
        // The loop only collects ids, so no session is ended while the map is being walked or its
        // mutex held.
        std::lock_guard lock(table.sessions_mutex);
        for (const auto& [id, session] : table.sessions)
            if (unattended_too_long(*session, now)) unattended.push_back(id);
    }
    end_sessions(table, unattended, EndCause::network);

    {
        // The copied shared pointers keep each session alive through the checks below, even if
        // another thread takes it out of the table.
        std::lock_guard lock(table.sessions_mutex);
        all.assign(table.sessions.begin(), table.sessions.end());
    }
    std::vector<std::string> local;
    for (const auto& [id, session] : all) {
        bool exited = false;
        {
            std::lock_guard lock(session->child_mutex);
            exited = session->child && child_has_exited(*session->child);
        }
        if (exited) {
            bool end_now = false;
            {
                // The first pass to see the exit only notes the time. A pass at least 500 ms later
                // ends the session, so with one pass a second an exit seen at 10 s is acted on at
                // about 11 s.
                std::lock_guard lock(session->exited_mutex);
                if (!session->exited_since)
                    session->exited_since = now;
                else
                    end_now = now - *session->exited_since >= 500ms;
            }
            if (end_now) end_session(table, id, EndCause::exit);
        }
        // A session ended just above is still listed here, so the table is looked at again before
        // anything is asked.
        if (session->local) local.push_back(id);
    }

    bool still_open = false;
    {
        std::lock_guard lock(table.sessions_mutex);
        still_open = !table.sessions.empty();
    }
    if (!local.empty() && still_open) {
        // The access check runs on every pass while a local shell is listed; only the status call
        // below is held to one in 30 seconds.
        if (!table.calls->session_check()) {
            end_all(table, EndCause::lock);
            return;
        }
        if (claim(table.status_mutex, table.last_status_check, now)) {
            const Result<bool> status = table.calls->status();
            // A plain no, or "not_enabled", ends the local shells alone, while a lock failure ends
            // everything.
            if ((status && !*status) || (!status && status.error().code == "not_enabled")) {
                end_sessions(table, local, EndCause::policy);
            } else if (!status && ends_as_lock(status.error())) {
                end_all(table, EndCause::lock);
                return;
            }
        }
    }

    std::vector<std::string> reported;
    {
        // Read afresh, because the steps above may have ended sessions since the earlier copy.
        std::lock_guard lock(table.sessions_mutex);
        for (const auto& [id, session] : table.sessions)
            if (!session->window_local()) reported.push_back(id);
    }
    // The empty list is tested first so that it does not use up the 30-second slot.
    if (reported.empty() || !claim(table.heartbeat_mutex, table.last_heartbeat, now)) return;
    const Result<HeartbeatEnds> answer = table.calls->heartbeat(reported);
    if (answer) {
        for (const auto& [id, cause] : *answer) end_session(table, id, cause);
    } else if (answer.error().code == "not_enabled") {
        end_all(table, EndCause::policy);
    } else if (ends_as_lock(answer.error())) {
        end_all(table, EndCause::lock);
    }
}

void run_terminal_clock(std::weak_ptr<SessionTable> weak) {
    for (;;) {
        std::this_thread::sleep_for(1s);
        // The strong pointer lasts for one pass only. While the thread sleeps it holds nothing, so
        // the table can be destroyed and the loop ends at its next wake.
        const auto table = weak.lock();
        if (!table) return;
        terminal_upkeep_pass(*table, table->clock.now());
    }
}

void report_terminal_locked(platform::App app) {
    std::string session;
    if (auto terminal = app.state<Terminal>())
        session = current_terminal_session(*terminal, unix_now()).value_or("");
    auto client = credentials::open_desktop_client(session);
    if (!client) return;
    (void)credentials::desktop_post(*client, "/vault/desktop/terminal/locked", Json::object());
    release_crypto_thread_state();
}

void count_terminal_lock(platform::App& app, TerminalLockCounter& counter) {
    counter.modify([](std::uint64_t& n) { ++n; });
    // A report that cannot be started is lost; the count above still reaches the relay. One that
    // runs holds only the application's handle: a report cut short by the process's end is lost.
    if (auto thread = start_thread("", 0, [app] { report_terminal_locked(app); })) thread->detach();
}

void follow_channel_lock_for_relay(agent_channel::UnlockReceiver unlock,
                                   std::shared_ptr<TerminalLockCounter> counter) {
    // An empty result means that the watch has closed and ends the loop; a value that holds no
    // unlock time counts as one lock.
    while (const auto until = unlock.next()) {
        if (!*until) counter->modify([](std::uint64_t& n) { ++n; });
    }
}

}  // namespace tavlin::terminal
