// Runs through a jump host: the server's ssh carries the jump host's own ssh as its ProxyCommand.
// Each hop has its own ssh configuration, pinned host keys, vault agent and askpass service; the
// jump's ssh finds its agent and askpass through variables the server's ssh holds under the
// "TAVLIN_JUMP_" prefix, which the ProxyCommand hands on under their plain names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "ssh/child_process.hpp"

namespace tavlin::ssh {

namespace texts::jump {
inline constexpr std::string_view env_prefix = "TAVLIN_JUMP_";
inline constexpr std::string_view placeholder_command = "x";
inline constexpr std::string_view proxy_option_prefix = "ProxyCommand=";
inline constexpr std::string_view needs_recorded_run = "jump_needs_recorded_run";
inline constexpr std::string_view needs_recorded_run_message =
    "A run through a jump host is one recorded run the person approves once, and Corvane does not record SSH "
    "commands yet (CREDENTIAL_EXEC_SSH_ENABLED), so it was not run. An interactive login through a jump host "
    "is "
    "not offered.";
inline constexpr std::string_view agent_not_opened = "the agent socket could not be opened ({})";
}  // namespace texts::jump

// The variables the jump's ssh gets from the server's ssh, in this order.
inline constexpr std::string_view jump_env_names[] = {"SSH_AUTH_SOCK", "SSH_ASKPASS", "TAVLIN_ASKPASS_SOCKET",
                                                      "TAVLIN_ASKPASS_TOKEN"};

// The fields of a jump route the command lines are built from.
struct JumpHop {
    std::string ssh_host;
    std::uint16_t port = 22;
    std::string user;
};

// A copy of `list` with `words` inserted after its first word, in their order.
std::vector<std::string> insert_after_program(const std::vector<std::string>& list,
                                              const std::vector<std::string>& words);

// `words` inserted after the first word; with a target, "-W" and the target right before "--"
// (at the end without "--"); then the options that forbid connection sharing.
std::vector<std::string> jump_proxy_argv(const std::vector<std::string>& list,
                                         const std::vector<std::string>& words,
                                         const std::optional<std::string>& target);

// The jump host's ssh: the fixed base words for its host, port and user without a command (and so
// without "-t"), then jump_proxy_argv with `words` and the target.
std::vector<std::string> jump_host_command(const JumpHop& jump, const std::vector<std::string>& words,
                                           const std::optional<std::string>& target);

// The ProxyCommand value: `env_program` ("env", or the path of the env a run looked up in a
// trusted folder, since the proxy's shell would look a bare "env" up on PATH and hand it the
// jump's askpass socket), the four variables taken from their prefixed names (with
// SSH_ASKPASS_REQUIRE="force" after SSH_ASKPASS), then every word of the jump command with each
// "%" doubled (ssh expands "%" tokens in a ProxyCommand) and single-quoted.
Result<std::string> jump_proxy_command(const std::vector<std::string>& jump_words,
                                       std::string_view env_program = "env");

// The variables of the server's ssh that carry the jump's agent and askpass: the prefixed
// SSH_AUTH_SOCK with the jump agent's socket, then each of the four names found in the jump's
// askpass environment, prefixed. SSH_ASKPASS_REQUIRE is not carried.
std::vector<EnvChange> jump_agent_env(std::string_view jump_agent_socket,
                                      const std::vector<EnvChange>& jump_askpass_env);

// A failed start of a vault agent as "socket_unavailable" naming the system's error.
Failure agent_start_failure(std::string_view error_text);

// "jump_needs_recorded_run" when a run through a jump host has no remote command.
std::optional<Failure> jump_needs_command(const std::optional<std::string>& remote_command);

}  // namespace tavlin::ssh
