// What the probes over the real GTK shell share: they report on standard output, one line per
// fact, from whichever thread learns it, and end with "exit <code>" or "failed <why>".
#pragma once

#include <iostream>
#include <mutex>
#include <string>
#include <variant>

#include "platform/shell.hpp"

namespace tavlin::probe {

// One whole line at a time, so that lines from two threads never interleave.
inline void say(const std::string& line) {
    static std::mutex print_mutex;
    std::lock_guard lock(print_mutex);
    std::cout << line << std::endl;
}

// Runs the shell until the application exits; answers the exit code, or 1 when it could not run.
inline int run_and_report(platform::App& app, const platform::ShellConfig& config) {
    auto code = app.run(config, [](platform::App&, const platform::RunEvent& event) {
        if (const auto* exit = std::get_if<platform::Exit>(&event)) say("exit " + std::to_string(exit->code));
    });
    if (!code) {
        say("failed " + code.error().text);
        return 1;
    }
    return *code;
}

}  // namespace tavlin::probe
