// tests/e2e/fake_prompter.py in a process of its own: it answers gnome-keyring's unlock prompts on
// the test's session bus in place of the desktop's prompter, and notes every prompt it got.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

extern char** environ;

namespace tavlin::test_support {

class FakePrompter {
public:
    // `answer` is "accept" (the keyring's password) or "dismiss".
    explicit FakePrompter(const std::string& answer) {
        const std::string script = std::string(TAVLIN_SOURCE_DIR) + "/tests/e2e/fake_prompter.py";
        std::vector<std::string> args = {"/usr/bin/python3", script, answer, "--record", record().string()};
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
        // Its first line, "ready", once it owns the prompter's name; nothing for long is a failure.
        std::string line;
        char c;
        pollfd wait{out[0], POLLIN, 0};
        while (::poll(&wait, 1, 20'000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        ready_ = line == "ready";
    }
    ~FakePrompter() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    FakePrompter(const FakePrompter&) = delete;
    FakePrompter& operator=(const FakePrompter&) = delete;

    bool ready() const { return ready_; }

    // How many prompts it answered so far.
    std::size_t prompts() const {
        std::ifstream in(record());
        std::size_t count = 0;
        for (std::string line; std::getline(in, line);) ++count;
        return count;
    }

private:
    std::filesystem::path record() const { return dir_.path() / "prompts.jsonl"; }
    TempDir dir_{"tavlin-prompter-"};
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace tavlin::test_support
