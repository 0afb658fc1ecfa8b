// A program run that is handed a secret only once it says it is ready: its standard output is
// watched for the first line that begins with a marker, and what the feeder answers for that line
// is written to its standard input once, before standard input is closed. Nothing is written when
// the feeder answers nothing, the time runs out or the program ends first.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "ssh/child_process.hpp"

namespace tavlin::ssh {

// A finished (or stopped) run: both output streams, the exit code (none when a signal ended it)
// and whether the time limit stopped it.
struct ProcessRun {
    std::string out;
    std::string err;
    std::optional<int> exit_code;
    bool timed_out = false;
    // The marker line came (or the feeder answered) when the time was already up: nothing was
    // written.
    bool input_not_given = false;
};

// Called with the first output line that begins with the marker (without its line feed).
using MarkerFeeder = std::function<std::optional<SecretText>(std::string_view line)>;

// Runs argv (the program first, looked up on PATH) with piped standard streams, SSH_AGENT_PID
// removed from its environment and `env` applied, as the leader of a process group recorded in
// process::child_groups(); at the limit the group is killed. Each output stream keeps at most
// 4 MiB. A program that cannot be started ends with exit code 127, as a shell reports it.
ProcessRun run_with_marker_input(std::string_view marker, const std::vector<std::string>& argv,
                                 const std::vector<EnvChange>& env, std::chrono::milliseconds limit,
                                 const MarkerFeeder& feeder);

}  // namespace tavlin::ssh
