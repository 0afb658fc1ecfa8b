// The wrapper directory of a run and the ssh-wrapper mode that its shims start.
//
// A run's ssh, scp, sftp, rsync and git must reach the network only through the vault's checks.
// The wrapper directory is put first on PATH and holds shims: two-line scripts that re-enter this
// executable as `ssh-wrapper <dir> <tool> <real program>`. The mode examines the tool's words and
// environment, rewrites any ssh it can name to its shim, refuses what it cannot check, and then
// replaces itself with the real program. Nothing here calls setenv: a started program's
// environment is a list built for execve.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/sys.hpp"
#include "ssh/agent_plan.hpp"
#include "ssh/child_process.hpp"
#include "ssh/run_config.hpp"

namespace tavlin::ssh {

namespace texts {
inline constexpr std::string_view ssh_wrapper_unavailable = "ssh_wrapper_unavailable";
inline constexpr std::string_view ssh_wrapper_unavailable_message =
    "this computer could not prepare a safe ssh for this command, so nothing was started";
inline constexpr std::string_view ssh_setting_not_checked = "ssh_setting_not_checked";
inline constexpr std::string_view ssh_setting_not_checked_message =
    "a setting here names ssh by its full path in a way that Tavlin Zuzid can't check, so this login was not "
    "started. In GIT_SSH_COMMAND, core.sshCommand (also in a file that git includes, or in a template), "
    "RSYNC_RSH and rsync's -e, write ssh first, as just \"ssh\"";
inline constexpr std::string_view ssh_g_no_hostname =
    "ssh -G did not say where this ssh connects, so it was not started";
inline constexpr std::string_view wrapper_dir_prefix = "tavlin-ssh-wrap-";
inline constexpr std::string_view wrapper_note_prefix = "tavlin: ssh: ";
inline constexpr std::string_view entity_not_found = "entity not found";
}  // namespace texts

// The exit codes of the mode: a refusal or failure, and a program that could not be started.
inline constexpr int exit_wrapper_refused = 255;
inline constexpr int exit_not_started = 127;

// The four options that keep ssh from sharing a connection, as eight words.
const std::vector<std::string>& no_sharing_options();

// A program to start in place of the wrapper: its path (a bare name is looked up on the command's
// PATH), an optional argv[0] of its own, its arguments and the changes to this process's
// environment (applied in order; the last change of a name wins).
struct WrapCommand {
    std::string program;
    std::optional<std::string> argv0 = {};
    std::vector<std::string> args = {};
    std::vector<EnvChange> env = {};

    void set_env(std::string name, std::string value) { env.push_back({std::move(name), std::move(value)}); }
    void remove_env(std::string name) { env.push_back({std::move(name), std::nullopt}); }
    // The value the command will see: its own last change, else this process's environment.
    std::optional<std::string> env_value(std::string_view name) const;
};

Failure wrapper_unavailable();
Failure setting_not_checked();

// ---- paths -------------------------------------------------------------------------------------

// True when both paths have the same components (a trailing or doubled slash makes no difference).
bool same_components(std::string_view a, std::string_view b);
// True when `path` is `dir` or lies below it, compared component by component.
bool starts_with_components(std::string_view path, std::string_view dir);

Result<void> check_wrapper_dir(const std::string& dir);
std::string path_entries_without_dir(std::string_view path_value, std::string_view dir);
std::string path_with_dir_first(std::string_view dir, std::string_view path_value);
std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value);
std::optional<std::string> find_real_program(const std::string& dir, std::string_view name,
                                             std::string_view path_value);
bool is_executable(const std::string& path);

// ---- shims -------------------------------------------------------------------------------------

// "#!/bin/sh", then exec of the own program in ssh-wrapper mode with the four words quoted.
Result<std::string> shim_text(std::string_view own_program, std::string_view dir, std::string_view tool,
                              std::string_view real_program);
// Creates the shim new (O_EXCL) with mode 0700.
sys::IoResult<void> write_wrapper_shim(std::string_view own_program, std::string_view dir,
                                       const std::string& shim_path, std::string_view tool,
                                       std::string_view real_program);
Result<std::string> install_shim(const std::string& dir, std::string_view tool,
                                 const std::string& real_program);
std::string refused_ssh_path(const std::string& dir);

// ---- ssh command texts -------------------------------------------------------------------------

struct SshCommandCheck {
    enum class Kind { unchanged, refused, rewritten };
    Kind kind = Kind::unchanged;
    std::string text = {};  // the new text when rewritten
    friend bool operator==(const SshCommandCheck&, const SshCommandCheck&) = default;
};

bool names_ssh_by_path(std::string_view text);
bool is_shell_plain_word(std::string_view word);
Result<SshCommandCheck> rewrite_ssh_command(const std::string& dir, std::string_view text,
                                            std::string_view path_value);
// As a replacement value: none keeps the old value.
Result<std::optional<std::string>> rewrite_rsh_value(const std::string& dir, std::string_view text,
                                                     std::string_view path_value);
std::optional<std::string> person_git_ssh_command();
Result<void> wrap_tool_env(const std::string& dir, WrapCommand& command, std::string_view path_value);

// ---- the mode ----------------------------------------------------------------------------------

// Reads `ssh -G` for ssh's words (the program first); read_ssh_destination in production.
using DestinationReader = std::function<Result<SshDestination>(const std::vector<std::string>& words)>;

// Tests an -F value as given (texts of agent_plan): ssh_config_read_once when ssh could read it
// only once.
Result<void> check_config_value(std::string_view value);

// The command each tool but git becomes, with PATH not yet set.
Result<WrapCommand> build_ssh_command(const std::string& dir, const std::string& real,
                                      const std::vector<std::string>& args, const DestinationReader& reader);
Result<WrapCommand> build_scp_command(const std::string& dir, const std::string& real,
                                      const std::vector<std::string>& args, std::string_view path_value,
                                      std::string_view value_letters);
Result<WrapCommand> build_rsync_command(const std::string& dir, const std::string& real,
                                        const std::vector<std::string>& args, std::string_view path_value);
Result<WrapCommand> run_wrapped_tool(const std::string& dir, const std::vector<std::string>& args,
                                     std::string_view path_value);

// The whole choice for one tool, PATH included.
Result<WrapCommand> build_wrapped_command(const std::string& dir, std::string_view tool,
                                          const std::string& real, const std::vector<std::string>& args,
                                          std::string_view path_value, const DestinationReader& reader);

// The text of an exec failure, "entity not found" for ENOENT.
std::string exec_error_kind(int error);

// Replaces this process with the command (retrying text-file-busy); gives errno when it could not.
int exec_wrap_command(const WrapCommand& command);

// The mode: args are the process's arguments from argv[2] on (dir, tool, real program, ...).
// Returns only when nothing was started.
int run_ssh_wrapper_mode(const std::vector<std::string>& args);

}  // namespace tavlin::ssh

namespace tavlin::ssh {

namespace texts {
inline constexpr std::string_view ssh_not_found =
    "ssh was not found on this computer, so nothing was started";
inline constexpr std::string_view temporary_folder_noexec =
    "no program may be started from this computer's temporary folder ({}; it may be mounted noexec), so "
    "nothing "
    "was started. Set TMPDIR to a folder of yours where programs may be started, and try again";
}  // namespace texts

// The wrapper directory of one run, with its "live" file held open and locked (flock, which
// belongs to the open file, not to the process: another thread's sweep cannot take it). Dropping
// it removes the tree and then lets the lock go.
class LockedWrapperDir {
public:
    LockedWrapperDir(std::string path, sys::Fd live) : path_(std::move(path)), live_(std::move(live)) {}
    LockedWrapperDir(LockedWrapperDir&& other) noexcept
        : path_(std::exchange(other.path_, std::string())), live_(std::move(other.live_)) {}
    // Takes over the other's directory; one held before is forgotten, not removed.
    LockedWrapperDir& operator=(LockedWrapperDir&& other) noexcept {
        path_ = std::exchange(other.path_, std::string());
        live_ = std::move(other.live_);
        return *this;
    }
    ~LockedWrapperDir() { release_locked_dir(*this); }

    const std::string& path() const { return path_; }
    std::string run_shim() const { return path_ + "/run"; }
    friend void release_locked_dir(LockedWrapperDir& dir);

private:
    std::string path_;
    sys::Fd live_;
};

// Removes the old wrapper directories in `base` that no run owns: those whose "live" can be
// locked, and those without "live" modified more than a day before `now`.
void sweep_wrapper_dirs(const std::string& base, std::time_t now);

// A run's wrapper directory under TMPDIR (or /tmp), with shims for the tools on `path_value`.
Result<LockedWrapperDir> make_run_wrapper_dir(std::string_view path_value);

// The first word (when present), then the words.
std::vector<std::string> wrapped_command_line(const std::optional<std::string>& first,
                                              const std::vector<std::string>& words);

}  // namespace tavlin::ssh
