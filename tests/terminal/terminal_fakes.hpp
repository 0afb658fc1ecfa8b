// Test doubles of the terminal host's helpers: calls to Corvane that record what they were asked,
// a sink that records what it was given, and sessions over real programs in pseudo-terminals.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/pty.hpp"
#include "terminal/terminal_host.hpp"

namespace tavlin::terminal::test {

// The answers are plain members that a test sets beforehand, and what was asked is kept for later
// checks. The recording methods take the mutex because the host may call from its own threads
// while a test looks on.
class RecordingCalls final : public TerminalCalls {
public:
    Result<OpenedTerminal> open_with(const std::string&, const std::optional<std::string>&,
                                     const std::optional<std::string>&) override {
        // Opening through this double fails, so sessions are made with session_running or a real
        // local shell instead.
        return std::unexpected(failure("not_available", ""));
    }
    Result<HeartbeatEnds> heartbeat(const std::vector<std::string>& sessions) override {
        std::lock_guard lock(mutex);
        heartbeats.push_back(sessions);
        return heartbeat_answer;
    }
    Result<void> end(const std::string& id, EndCause cause) override {
        std::lock_guard lock(mutex);
        ends.emplace_back(id, cause);
        return {};
    }
    Result<void> suggestion(const std::string&, const std::string&, const std::string&,
                            std::uint64_t) override {
        return {};
    }
    std::optional<std::string> device_header() override { return std::nullopt; }
    bool session_check() override {
        std::lock_guard lock(mutex);
        return unlocked;
    }
    Result<bool> status() override {
        std::lock_guard lock(mutex);
        ++status_calls;
        return status_answer;
    }
    Result<std::string> open_local(const std::string&) override { return std::unexpected(failure("x", "")); }

    // Copies under the lock, so the result can be examined while further ends arrive. Reading the
    // member directly needs the mutex or no thread still calling.
    std::vector<std::pair<std::string, EndCause>> ended() {
        std::lock_guard lock(mutex);
        return ends;
    }

    std::mutex mutex;
    std::vector<std::pair<std::string, EndCause>> ends;
    std::vector<std::vector<std::string>> heartbeats;
    Result<HeartbeatEnds> heartbeat_answer = HeartbeatEnds{};
    Result<bool> status_answer = true;
    int status_calls = 0;
    bool unlocked = true;
};

class RecordingSink final : public OutputSink {
public:
    bool out(std::uint64_t seq, std::string_view bytes) override {
        std::lock_guard lock(mutex);
        // The chunk is kept even when accept is false, so a test can see what was offered to a
        // sink that refuses.
        chunks.emplace_back(seq, std::string(bytes));
        return accept;
    }
    void ended(EndCause cause) override {
        std::lock_guard lock(mutex);
        causes.push_back(cause);
    }
    // A copy made under the lock, for the same reason as ended().
    std::vector<EndCause> ended_with() {
        std::lock_guard lock(mutex);
        return causes;
    }

    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::string>> chunks;
    std::vector<EndCause> causes;
    bool accept = true;
};

// A session whose process is `words` in a pseudo-terminal (none when `words` is empty).
inline std::shared_ptr<TerminalSession> session_running(const std::vector<std::string>& words,
                                                        bool local = false, bool palavine = false) {
    auto session = std::make_shared<TerminalSession>();
    session->local = local;
    session->palavine = palavine;
    if (!words.empty()) {
        auto child = ssh::PtySpawner().spawn_in_pty(words, 80, 24);
        // A failed spawn is not reported here: the session simply has no child, and pid_of then
        // gives -1.
        if (child) session->child.emplace(std::move(*child));
    }
    return session;
}

inline pid_t pid_of(TerminalSession& session) {
    // The child can be taken away by another thread, so it is looked at under its own mutex.
    std::lock_guard lock(session.child_mutex);
    return session.child ? session.child->pid() : -1;
}

// True once nothing runs under the pid any more (it was reaped).
inline bool gone(pid_t pid) {
    // Signal 0 delivers nothing and just asks whether the pid exists. A child that has exited but
    // was not reaped still exists, so ESRCH means reaped; EPERM would mean someone is there. The
    // check on pid keeps out -1 and 0, which kill takes as many processes.
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace tavlin::terminal::test
