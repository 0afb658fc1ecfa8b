// A stand-in for xdg-open, first on PATH while it lives, and a look at this process's children, so
// tests of the opener see what it was handed, how it answers each way xdg-open can end, and that
// no child is left behind.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin::test_support {

class FakeXdgOpen {
public:
    // `then` is the shell script's last line, run after the argument is written down:
    // "exit 4", "exec sleep 10", "kill -9 $$".
    explicit FakeXdgOpen(std::string_view then) : dir_("tavlin-xdg-open-") {
        const auto script = dir_.path() / "xdg-open";
        {
            std::ofstream out(script);
            out << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << argument_file().string() << "\"\n" << then << "\n";
        }
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        env_.set("PATH", dir_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    }

    // What the last run was handed as its one argument; "" before any run.
    std::string argument() const { return read_bytes(argument_file()); }

private:
    std::filesystem::path argument_file() const { return dir_.path() / "argument"; }

    TempDir dir_;
    EnvGuard env_;
};

struct Child {
    pid_t pid = 0;
    char state = '?';  // as in /proc/<pid>/stat: 'Z' for a zombie
};

// This process's children, from /proc.
inline std::vector<Child> children() {
    std::vector<Child> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_bytes(entry.path() / "stat");
        // "pid (comm) state ppid ...": the name may hold anything, so read after its last ')'.
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) continue;
        const char state = stat[close + 2];
        const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
        if (ppid == ::getpid()) found.push_back({static_cast<pid_t>(std::stol(name)), state});
    }
    return found;
}

}  // namespace tavlin::test_support
