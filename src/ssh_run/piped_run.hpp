// The piped runner of plain runs: one local program (ssh with the run's words) with standard input
// on the null device, both output streams collected up to a cap each, ended at a time limit, and
// what was cut short said in words at the end of standard error. The program's process group is
// recorded in child_groups() while it runs, so the command modes' signal handler can end it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "ssh/child_process.hpp"

namespace tavlin::ssh_run {

namespace texts::runner {
inline constexpr std::string_view could_not_start = "{} could not be started";
inline constexpr std::string_view no_reader_thread =
    "tavlin: this computer could not start a thread to read the output, so it stopped its own side. What it "
    "was "
    "asked to do may have started: check that before you run it again.";
inline constexpr std::string_view output_held_open =
    "tavlin: another process kept this command's output open, so it was read for only {} seconds after the "
    "command "
    "ended. Anything later is missing.";
inline constexpr std::string_view line_cut_at_limit =
    "tavlin: the command was stopped at its time limit in the middle of a line, so that unfinished line is "
    "left out.";
inline constexpr std::string_view line_cut_at_end =
    "tavlin: what the command left running here was ended with it, in the middle of a line, so that "
    "unfinished "
    "line is left out.";
}  // namespace texts::runner

// The cap of each output stream of an agent's run.
inline constexpr std::size_t run_output_cap = 65536;

struct PipedOutcome {
    std::string stdout_text = {};
    std::string stderr_text = {};
    std::optional<int> exit_code = {};  // only when the program exited by itself
    bool truncated = false;
    bool timed_out = false;
    // A run fed after a marker line: the line came when the time was already up, so nothing was
    // written.
    bool input_not_given = false;
};

// Never fails: a program that cannot be started is an outcome with exit code 127.
PipedOutcome run_piped_command(const std::vector<std::string>& argv, const std::vector<ssh::EnvChange>& env,
                               std::chrono::nanoseconds limit, std::size_t cap,
                               Clock& clock = SteadyClock::shared());

}  // namespace tavlin::ssh_run
