/*
 * Works out which login shell to start on this computer, starts it in a pseudo-terminal and enters
 * it in the shared session table. The choice is a function of a LaunchInputs value: one function
 * gathers that value from the running process, and another turns it into a program, an environment
 * and a folder, or into nothing. Opening a shell keeps a strict order: resolve the launch, check
 * the limit, spawn, clone the reader, register the session, start the thread that pumps its
 * output, and last confirm that the terminal is still unlocked. A failure on the way returns a
 * Failure instead of a session id.
 */
#include "terminal/terminal_local.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "terminal/ssh_terminal.hpp"

// POSIX leaves this declaration to the program. The array ends with a null pointer and its entries
// are NAME=value strings.
extern char** environ;

namespace tavlin::terminal {

namespace {

// Compared by exact letter case. SHELL, TERM and COLORTERM are missing because the launch writes
// its own values for them. Keep the array size equal to the number of names: a spare slot would be
// an empty name, which an entry such as "=x" would match.
constexpr std::array<std::string_view, 16> allowed_names = {"HOME",
                                                            "USER",
                                                            "LOGNAME",
                                                            "PATH",
                                                            "LANG",
                                                            "LANGUAGE",
                                                            "TMPDIR",
                                                            "TZ",
                                                            "DISPLAY",
                                                            "WAYLAND_DISPLAY",
                                                            "XDG_RUNTIME_DIR",
                                                            "XDG_SESSION_TYPE",
                                                            "XDG_CURRENT_DESKTOP",
                                                            "XDG_DATA_DIRS",
                                                            "XDG_CONFIG_DIRS",
                                                            "DBUS_SESSION_BUS_ADDRESS"};

// The last resort, tried from left to right once the SHELL variable and the account's shell have
// both failed. These are not looked up in /etc/shells.
constexpr std::array<std::string_view, 3> fallback_shells = {"/bin/zsh", "/bin/bash", "/bin/sh"};

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               // Adding 32 maps 'A' (65) to 'a' (97). The fold ignores the locale, and bytes
               // outside A to Z compare as they are.
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The path tests that need no file system.
bool plausible_program_path(std::string_view path) {
    // An embedded NUL would cut the path short at c_str(), so the file tested would not be the
    // file named by the whole string.
    if (path.empty() || path.find('\0') != std::string_view::npos || path.front() != '/') return false;
    std::size_t start = 0;
    // Walks the pieces between slashes: "/bin/../sh" yields "", "bin" and then "..", which refuses
    // it. For a path without "..", the last piece sets start to size + 1, which ends the loop.
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

bool runnable(const LaunchInputs& inputs, const std::string& path) {
    // With no executable_file function set, no path counts as runnable. The text tests run first,
    // so that function sees plausible paths only.
    return plausible_program_path(path) && inputs.executable_file && inputs.executable_file(path);
}

// An agent socket of the person's own: absolute, and inside no folder of this application.
bool acceptable_agent_socket(std::string_view value) {
    if (value.empty() || value.find('\0') != std::string_view::npos) return false;
    // Three forms count as absolute: a leading slash, the Windows pipe prefix, and a drive letter
    // with colon and backslash.
    const bool absolute =
        value.front() == '/' || (value.size() > 8 && value.starts_with("\\\\.\\pipe\\")) ||
        (value.size() >= 3 && ascii_letter(value[0]) && value[1] == ':' && value[2] == '\\');
    if (!absolute) return false;
    std::size_t start = 0;
    while (start <= value.size()) {
        // Both kinds of slash split the value, whichever form it has. "/run/tavlin-1/agent" is
        // refused at its second named part, since the test is on how a part begins.
        const auto cut = value.find_first_of("/\\", start);
        const auto end = cut == std::string_view::npos ? value.size() : cut;
        const std::string_view part = value.substr(start, end - start);
        if (part == ".." || part.starts_with("tavlin") || part.starts_with(".tavlin")) return false;
        start = end + 1;
    }
    return true;
}

// The first match in environment order wins when a name occurs twice.
std::optional<std::string> find_value(const ShellEnvironment& env, std::string_view name, bool ignore_case) {
    for (const auto& [key, value] : env)
        if (ignore_case ? ascii_iequal(key, name) : key == name) return value;
    return std::nullopt;
}

}  // namespace

// Settles the shell, then the home folder, then builds the environment; it gives nothing when no
// shell is runnable or no home folder passes. The file system is reached through the two functions
// in the inputs alone, so a caller can supply its own.
std::optional<ShellLaunch> local_shell_launch(const LaunchInputs& inputs) {
    const ShellEnvironment& env = inputs.environment;

    // No list and an empty list differ. When /etc/shells could not be read, the SHELL variable
    // needs no listing; when it was read but names no path, that variable is refused whatever it
    // holds.
    std::optional<std::vector<std::string>> listed;
    if (inputs.etc_shells) {
        listed.emplace();
        std::string_view rest = *inputs.etc_shells;
        while (!rest.empty()) {
            const auto newline = rest.find('\n');
            const std::string_view line = trim_space(rest.substr(0, newline));
            // Comments and blank lines fall out here, since an entry must begin with a slash: "#
            // shells" is skipped and "/bin/sh" is kept.
            if (!line.empty() && line.front() == '/') listed->emplace_back(line);
            rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
        }
    }

    std::optional<std::string> shell;
    // The SHELL variable comes first but has to be both listed and runnable. The account's own
    // shell has to be runnable only.
    if (auto own = find_value(env, "SHELL", false);
        own && (!listed || std::ranges::find(*listed, *own) != listed->end()) && runnable(inputs, *own))
        shell = own;
    else if (inputs.account.shell && runnable(inputs, *inputs.account.shell))
        shell = inputs.account.shell;
    else
        for (std::string_view candidate : fallback_shells)
            if (runnable(inputs, std::string(candidate))) {
                shell = std::string(candidate);
                break;
            }
    if (!shell) return std::nullopt;

    auto home_ok = [&](const std::optional<std::string>& dir) {
        return dir && !dir->empty() && dir->front() == '/' && inputs.directory && inputs.directory(*dir);
    };
    // The order is the reverse of the shell's: the account's home comes before the HOME variable.
    // Either must be an existing folder by the directory function.
    std::optional<std::string> home;
    if (home_ok(inputs.account.home))
        home = inputs.account.home;
    else if (auto own_home = find_value(env, "HOME", false); home_ok(own_home))
        home = own_home;
    if (!home) return std::nullopt;

    ShellEnvironment out;
    // The name is matched in any letter case and written back in capitals. The agent's process id
    // comes along only with an accepted socket, and only if it is made of digits.
    if (auto sock = find_value(env, "SSH_AUTH_SOCK", true); sock && acceptable_agent_socket(*sock)) {
        out.emplace_back("SSH_AUTH_SOCK", *sock);
        if (auto pid = find_value(env, "SSH_AGENT_PID", true);
            pid && !pid->empty() && std::ranges::all_of(*pid, [](char c) { return c >= '0' && c <= '9'; }))
            out.emplace_back("SSH_AGENT_PID", *pid);
    }
    for (const auto& [name, value] : env)
        if (std::ranges::find(allowed_names, name) != allowed_names.end() ||
            (name.size() >= 3 && name.starts_with("LC_")))
            out.emplace_back(name, value);
    // The allow-list let the inherited HOME through, so it is removed before the chosen one is
    // added; otherwise the shell could get two.
    std::erase_if(out, [](const auto& entry) { return entry.first == "HOME"; });
    out.emplace_back("HOME", *home);
    out.emplace_back("SHELL", *shell);
    // An inherited PATH counts only if it has text. Empty entries are erased before the default
    // goes in, so none stands ahead of it.
    if (std::ranges::none_of(out, [](const auto& e) { return e.first == "PATH" && !e.second.empty(); })) {
        std::erase_if(out, [](const auto& entry) { return entry.first == "PATH"; });
        out.emplace_back("PATH", texts::local::default_path);
    }
    out.emplace_back("TERM", "xterm-256color");
    out.emplace_back("COLORTERM", "truecolor");
    return ShellLaunch{{*shell, "-l"}, std::move(out), *home};
}

bool is_runnable_file(std::string_view path) {
    if (!plausible_program_path(path)) return false;
    struct stat info {};
    // stat follows links, so a link to a runnable program passes, while a folder with execute bits
    // fails the regular file test below.
    if (::stat(std::string(path).c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

LaunchInputs this_process_launch_inputs() {
    LaunchInputs inputs;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        // Splitting at the first equals sign keeps later ones in the value: "A=b=c" becomes A with
        // "b=c".
        const auto eq = text.find('=');
        if (eq == std::string_view::npos || !utf8_valid(text)) continue;
        inputs.environment.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    if (auto bytes = read_regular_file("/etc/shells", 1 << 20)) inputs.etc_shells = to_string(*bytes);

    // getpwuid_r puts the strings it points to in this buffer, so they are copied into inputs
    // before it goes out of scope. A result of 0 with a null found means the user has no entry.
    std::string buffer(16384, '\0');
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        if (found->pw_shell) inputs.account.shell = found->pw_shell;
        if (found->pw_dir) inputs.account.home = found->pw_dir;
    }
#ifdef TAVLIN_TEST_HOOKS
    // A test's login shell reads the profile of a home of the test's own, not the machine's: what a
    // real profile does at start (a tool's lock left behind, say) must not decide whether it passes.
    if (const char* home = std::getenv("TAVLIN_TEST_ACCOUNT_HOME"); home != nullptr && *home != '\0')
        inputs.account.home = home;
#endif
    inputs.executable_file = [](const std::string& path) { return is_runnable_file(path); };
    inputs.directory = [](const std::string& path) {
        // The overload with an error code answers false for a folder that cannot be examined,
        // where the other would throw.
        std::error_code error;
        return std::filesystem::is_directory(path, error);
    };
    return inputs;
}

std::optional<ShellLaunch> local_shell_launch() {
    return local_shell_launch(this_process_launch_inputs());
}

std::string new_local_session_id() {
    std::array<std::uint8_t, 12> bytes{};
    (void)sys::random_bytes(bytes);
    // 12 bytes give 24 hex digits, so an id is 30 characters long.
    return "local-" + hex_encode(bytes);
}

Result<std::string> open_local_shell(Terminal& terminal, const std::shared_ptr<SessionTable>& table,
                                     std::string_view session, std::uint16_t columns, std::uint16_t rows,
                                     std::shared_ptr<OutputSink> sink,
                                     const std::function<std::optional<ShellLaunch>()>& launch) {
    const Failure missing = failure(texts::local::shell_missing, texts::local::shell_missing_message);
    const std::optional<ShellLaunch> shell = launch ? launch() : local_shell_launch();
    if (!shell) return std::unexpected(missing);
    // Read before the spawn and handed to register_session below. Reading it afterwards would hide
    // a change made while the shell was starting.
    const std::uint64_t generation = table->open_generation.load();
    // Tested ahead of the spawn, so an open refused for the limit starts no process.
    if (count_local_shells(*table) >= local_shell_limit)
        return std::unexpected(failure_with_message(
            texts::host::too_many,
            fmt::format(fmt::runtime(texts::host::too_many_message), local_shell_limit)));
    // A launch function passed in by the caller need not have gone through local_shell_launch, so
    // the absolute paths are checked again here.
    if (shell->words.empty() || shell->words.front().empty() || shell->words.front().front() != '/' ||
        shell->working_dir.empty() || shell->working_dir.front() != '/')
        return std::unexpected(missing);
    const auto [c, r] = clamp_size(columns, rows);

    auto shell_failed = [](std::string_view text) {
        return failure_with_message(texts::local::shell_failed,
                                    fmt::format(fmt::runtime(texts::local::shell_failed_message), text));
    };
    auto child =
        table->spawner->spawn_shell_in_pty(shell->words, c, r, shell->environment, shell->working_dir);
    if (!child)
        return std::unexpected(shell_failed(child.error().text.empty() ? io_error_text(child.error().error)
                                                                       : child.error().text));
    auto reader = clone_reader(*child);
    if (!reader) {
        // The child is not in the table yet, so ending it falls to this function.
        kill_child(*child);
        return std::unexpected(shell_failed(io_error_text(reader.error())));
    }

    // The entry is filled in completely before it is registered, because from then on others can
    // reach it through the table.
    auto entry = std::make_shared<TerminalSession>();
    entry->local = true;
    entry->environment = shell->environment;
    entry->child.emplace(std::move(*child));
    entry->sink = std::move(sink);
    const std::string id = new_local_session_id();
    TRY(register_session(*table, id, entry, generation));

    // The thread holds the table and the entry by shared pointer, so both outlive this call. The
    // lambda is mutable so that the reader can be moved on into pump_output.
    auto thread =
        start_thread(texts::local::reader_thread, 0, [table, id, entry, r = std::move(*reader)]() mutable {
            pump_output(*table, id, entry, std::move(r));
        });
    if (!thread) {
        // Nothing would ever read it: the shell ends now rather than linger unseen.
        end_session(*table, id, EndCause::exit);
        return std::unexpected(failure_with_message(
            texts::local::shell_failed,
            fmt::format(fmt::runtime(texts::local::not_readable_message), thread.error().message)));
    }
    thread->detach();
    // Asked last, since the terminal may have been locked while the shell was being started and
    // registered.
    return confirm_still_unlocked(terminal, *table, session, id);
}

}  // namespace tavlin::terminal
