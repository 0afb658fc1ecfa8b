// The ssh_run tool's published definition and the reading of its arguments: one command line on
// a server item of the vault, a time limit of at most one call's wait, and the optional login,
// user, approval, elevation, background and Windows-shell choices.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "ssh_run/lookup.hpp"

namespace tavlin::ssh_run {

namespace texts::arguments {
inline constexpr std::string_view invalid_arguments = "invalid_arguments";
inline constexpr std::string_view command_required =
    "command is required: one command line to run on the server";
inline constexpr std::string_view longer_work =
    "for longer work, start it in the background on the server (nohup <command> > <log file> 2>&1 &) and "
    "read the "
    "log with a later ssh_run";
inline constexpr std::string_view windows_longer_work =
    "on a Windows server, run longer work with background: true and read it with ssh_run_status (a POSIX "
    "background "
    "command line does not run in cmd)";
inline constexpr std::string_view timeout_message =
    "timeout_s is a whole number of seconds from 1 to {}, the longest one call can wait; {}; {}";
inline constexpr std::string_view user_message = "user is a login name";
inline constexpr std::string_view login_message = "login is one of the server's login ids";
inline constexpr std::string_view approval_id_message = "approval_id is the one this tool answered";
inline constexpr std::string_view elevate_message =
    "elevate is \"sudo\" (run the command as root), or leave it out";
inline constexpr std::string_view background_message = "background is true or false";
inline constexpr std::string_view background_root =
    "a command run as root (elevate) is not started in the background";
inline constexpr std::string_view shell_message =
    "shell is \"cmd\" or \"powershell\" (a Windows server only), or leave it out";
inline constexpr std::string_view timeout_description =
    "Seconds to wait for the command (default {}, at most {}: one call's wait); {}.";
}  // namespace texts::arguments

// The longest wait of one call, and the default.
inline constexpr int max_timeout_s = 45;

// The checked arguments of one run.
struct SshRunArguments {
    std::string server = {};
    std::string command = {};
    std::optional<std::string> user = {};
    std::optional<std::string> ssh_config = {};
    std::optional<std::string> login = {};
    std::optional<std::string> approval_id = {};
    std::optional<std::string> elevate = {};
    std::optional<std::string> run_id = {};
    bool answer_approvals = true;
    bool background = false;
    std::optional<ShellKind> shell = {};
};

struct ReadArguments {
    SshRunArguments arguments;
    std::chrono::seconds timeout{max_timeout_s};
};

// Reads a tools/call's arguments for ssh_run; "invalid_arguments" with the first refusal.
Result<ReadArguments> read_ssh_run_arguments(const Json& arguments,
                                             const std::optional<std::string>& ssh_config);

// The tool's definition as the tool list shows it.
Json ssh_run_tool_schema();

}  // namespace tavlin::ssh_run
