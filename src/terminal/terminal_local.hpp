// Local shells: a login shell of the person's own account in a pseudo-terminal, with an
// allow-listed environment (never an agent socket of this application), in the home folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "terminal/terminal_host.hpp"

namespace tavlin::terminal {

struct Terminal;

namespace texts::local {
inline constexpr std::string_view shell_missing = "shell_missing";
inline constexpr std::string_view shell_missing_message =
    "This computer has no shell Tavlin Zuzid can start.";
inline constexpr std::string_view shell_failed = "shell_failed";
inline constexpr std::string_view shell_failed_message =
    "Your shell could not be started on this computer ({}).";
inline constexpr std::string_view not_readable_message = "the terminal could not be read ({})";
inline constexpr std::string_view job_failed_message = "Your shell could not be started. Try again.";
inline constexpr std::string_view local_not_enabled =
    "Opening a terminal on this computer is not turned on for you.";
inline constexpr std::string_view default_path = "/usr/bin:/bin:/usr/sbin:/sbin";
inline constexpr std::string_view reader_thread = "tavlin-terminal-local";
}  // namespace texts::local

// What a local shell is started with.
struct ShellLaunch {
    std::vector<std::string> words;  // the shell's absolute path, then "-l"
    ShellEnvironment environment;
    std::string working_dir;
    friend bool operator==(const ShellLaunch&, const ShellLaunch&) = default;
};

// The account's entry in the user database.
struct AccountEntry {
    std::optional<std::string> shell;
    std::optional<std::string> home;
};

// Everything the choice of a shell reads, so that the choice is a function of it.
struct LaunchInputs {
    ShellEnvironment environment;           // in environment order
    std::optional<std::string> etc_shells;  // the text of /etc/shells; none when it cannot be read
    AccountEntry account;
    // File tests, following links: a regular file with an execute bit; a directory.
    std::function<bool(const std::string&)> executable_file;
    std::function<bool(const std::string&)> directory;
};

std::optional<ShellLaunch> local_shell_launch(const LaunchInputs& inputs);
// The same over this process: its environment (entries that are not UTF-8 are skipped),
// /etc/shells, the account of the real user id and the file system.
std::optional<ShellLaunch> local_shell_launch();
LaunchInputs this_process_launch_inputs();

// Not empty, no NUL, absolute, no ".." component, and a runnable regular file (after links).
bool is_runnable_file(std::string_view path);

// "local-" and the lowercase hex of 12 random bytes.
std::string new_local_session_id();

// The blocking open of a window local shell: its session id once it is entered, read and still
// unlocked.
Result<std::string> open_local_shell(Terminal& terminal, const std::shared_ptr<SessionTable>& table,
                                     std::string_view session, std::uint16_t columns, std::uint16_t rows,
                                     std::shared_ptr<OutputSink> sink,
                                     const std::function<std::optional<ShellLaunch>()>& launch = {});

}  // namespace tavlin::terminal
