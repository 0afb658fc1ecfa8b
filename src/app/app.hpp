// The spine of the executable: the choice between a command mode and the desktop application,
// and the desktop application's assembly, start-up and exit over a shell.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.hpp"
// The spine's users reach the window, tray and lock operations through this header too.
#include "app/window.hpp"

namespace tavlin::app {

// Told the name of each step of assembly, setup and exit as it begins ("setup:tray",
// "exit:drain_session_work", ...). Only the headless driver listens; the real program passes none.
using StepTrace = std::function<void(std::string_view step)>;

// Closes the process's memory for good before anything is read or started: the variables that
// would load code into it go (platform/code_loading, which may start the process anew without
// the loader's), then the process splits into a keeper and a closed worker
// (core/process_memory) and goes on as the worker. A failure of the split is noted
// on standard error and the process goes on alone.
void close_memory_at_start();

// The two faces the entry chooses between, and the wait that follows a command mode.
struct EntryFaces {
    // Runs the command mode the arguments name and answers its exit code; none when they name none.
    std::function<std::optional<int>(const std::vector<std::string>& args)> run_helper_mode;
    std::function<void()> drain_session_work;
    // Runs the desktop application; the real one ends the process itself (end_process).
    std::function<int()> run_desktop;
    // Called first, before either face: the real entry closes the process's memory.
    std::function<void()> close_memory = close_memory_at_start;
};

// Offers the arguments (bytes as the system gave them, program path first) to the command modes;
// after a mode, drains session work and answers the mode's code; otherwise runs the desktop face.
int run_entry(const std::vector<std::string>& args, const EntryFaces& faces);

// Assembles the desktop application over `shell` (plugins, managed state, handlers, the
// configuration built on a thread with an 8 MiB stack) and runs its loop. Answers the exit code;
// the caller ends the process with it at once (end_process).
int run_app(std::shared_ptr<platform::Shell> shell, StepTrace trace = {});

// The setup hook: runs once on the loop thread when the loop is ready. A failure stops the process.
platform::ShellResult setup_app(platform::App& app, const StepTrace& trace = {});

// Reopen (shows the main window when none is visible) and the exit sequence.
void on_run_event(platform::App& app, const platform::RunEvent& event, const StepTrace& trace = {});

// ---- exit ------------------------------------------------------------------------------------

// Deletes "agent-channel.json" in `data_dir` when its "pid" is `own_pid`; leaves it otherwise
// (another instance's file, a pid that is not a non-negative integer, a file that is not JSON).
void forget_agent_channel_file(const std::filesystem::path& data_dir, pid_t own_pid);

// Ends the process with `code` after flushing standard output and error. Static objects are not
// destroyed: the desktop face's detached threads are still running and must not see them go.
[[noreturn]] void end_process(int code);

// The status of a process that stops because start-up could not complete.
inline constexpr int start_failed_status = 101;

}  // namespace tavlin::app
