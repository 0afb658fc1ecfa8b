// The wrapped git: the real git with the wrapper's environment, an exec path of shims so that
// every sub-program git starts (upload-pack, remote helpers, git itself) re-enters the wrapper,
// and the check of core.sshCommand, which git would otherwise take from its configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "ssh/child_process.hpp"

namespace tavlin::ssh {

struct WrapCommand;

// A question to the real git: stdin and stderr on /dev/null, GIT_SSH_COMMAND and
// TAVLIN_SSH_WRAP_GIT removed, GIT_EXEC_PATH the given one (removed when empty).
struct GitQuery {
    std::vector<std::string> argv;  // the real git first
    std::vector<EnvChange> env;
    std::optional<std::string> cwd = {};
};

struct GitQueryResult {
    enum class Kind { found, not_found, failed };
    Kind kind = Kind::failed;
    std::string text = {};        // found: the output less trailing ASCII whitespace
    std::string raw_output = {};  // the output as printed
    std::optional<int> exit_code = {};
};

std::size_t leading_git_options(const std::vector<std::string>& args);
bool keep_git_argument(std::size_t index, std::size_t leading, std::string_view argument);
GitQuery git_query_command(const std::string& real_git, const std::string& exec_path,
                           std::vector<std::string> args);
GitQuery git_query_outside_repository(GitQuery query);
Result<GitQueryResult> run_git_query(const GitQuery& query);

std::string git_exec_shim_dir(const std::string& dir, const std::string& real_git,
                              const std::string& real_exec_path);
Result<std::string> build_git_exec_shim_dir(const std::string& dir, const std::string& real_git,
                                            const std::string& real_exec_path);

// core.sshCommand
std::optional<std::string> resolve_config_path(const std::optional<std::string>& home, std::string_view value,
                                               const std::optional<std::string>& naming_file);
bool is_core_ssh_command_key(std::string_view key);
void refuse_git_ssh(const std::string& dir, WrapCommand& command);
Result<void> apply_git_ssh_command(const std::string& dir, std::string_view value,
                                   std::string_view path_value, WrapCommand& command);
Result<void> check_git_ssh_setting(const std::string& dir, const std::string& real_git,
                                   const std::string& real_exec_path,
                                   const std::vector<std::string>& forwarded, std::string_view path_value,
                                   WrapCommand& command);

// The command that replaces the wrapper for the tools "git" and "git:<subcommand>".
Result<WrapCommand> run_git_wrapper(const std::string& dir, const std::string& real_git,
                                    const std::vector<std::string>& args, std::string_view path_value);

}  // namespace tavlin::ssh
