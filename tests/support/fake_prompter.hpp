// tests/e2e/fake_prompter.py in a process of its own: it answers gnome-keyring's unlock prompts on
// the test's session bus in place of the desktop's prompter, and notes every prompt it got.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "support/ready_process.hpp"
#include "support/temp_home.hpp"

namespace tavlin::test_support {

class FakePrompter {
public:
    // `answer` is "accept" (the keyring's password) or "dismiss".
    explicit FakePrompter(const std::string& answer)
        : process_({"/usr/bin/python3", std::string(TAVLIN_SOURCE_DIR) + "/tests/e2e/fake_prompter.py",
                    answer, "--record", record().string()}) {}
    FakePrompter(const FakePrompter&) = delete;
    FakePrompter& operator=(const FakePrompter&) = delete;

    bool ready() const { return process_.ready(); }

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
    ReadyProcess process_;
};

}  // namespace tavlin::test_support
