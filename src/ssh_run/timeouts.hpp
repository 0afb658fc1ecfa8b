// What a run that ran out of time tells the agent: the note of a foreground run stopped at its
// limit, and the wording of an approval the person did not give in time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "ssh_run/lookup.hpp"

namespace tavlin::ssh_run {

namespace texts::timeouts {
inline constexpr std::string_view sudo_not_given =
    "The time was up before sudo's password was given, so it was not given and the command did not run.";
inline constexpr std::string_view posix_stopped =
    "Stopped waiting after {} s; the command may still be running on the server: {}.";
inline constexpr std::string_view windows_stopped =
    "Stopped waiting after {} s and closed this computer's ssh connection. Tavlin Zuzid does not stop the "
    "command on "
    "a Windows server, so it (and anything it started) may still be running there: check with tasklist "
    "before "
    "running it again; {}.";
inline constexpr std::string_view approval_timed_out = "approval_timed_out";
inline constexpr std::string_view waited_for = "{} — it waited for: {}";
}  // namespace texts::timeouts

std::optional<std::string> timeout_note(ShellKind shell, bool stopped, bool input_not_given,
                                        long long seconds);
Failure explain_timed_out(Failure failure, const std::optional<std::string>& notice);

}  // namespace tavlin::ssh_run
