// A helper program (a fake service in Python, say) in a process of its own for one test: started
// with its standard output on a pipe, ready once its first line reads "ready", ended by SIGTERM
// and reaped when the object goes. One that outlives SIGTERM by 10 s is killed, and the test fails
// (it would otherwise hold the test until CTest's timeout, with nothing said of why).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tavlin::test_support {

class ReadyProcess {
public:
    // Waits at most 20 s for the first line; a helper that says nothing in that time is not ready.
    explicit ReadyProcess(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (spawned != 0) {
            pid_ = -1;
            ::close(out[0]);
            return;
        }
        std::string line;
        char c;
        pollfd wait{out[0], POLLIN, 0};
        while (::poll(&wait, 1, 20'000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        ready_ = line == "ready";
    }
    ~ReadyProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            // Its pidfd reads ready once it has ended.
            const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
            pollfd gone{ended, POLLIN, 0};
            const bool in_time = ended >= 0 && ::poll(&gone, 1, 10'000) == 1;
            if (ended >= 0) ::close(ended);
            if (in_time) {
                ::waitpid(pid_, &status, 0);
                return;
            }
            ADD_FAILURE() << "the helper process " << pid_ << " did not end on SIGTERM";
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    ReadyProcess(const ReadyProcess&) = delete;
    ReadyProcess& operator=(const ReadyProcess&) = delete;

    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace tavlin::test_support
