// The last step before a run's command starts on this computer: the plan of its ssh through the
// vault agent, the agent itself, the wrapper directory whose shims send every ssh the command
// starts through the vault's checks, one more confirmation of the sign-in, and then the caller's
// runner with the final command line and the agent's socket. Whatever the runner does, the agent
// stops and the wrapper directory goes when it returns.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "ssh/agent_plan.hpp"
#include "ssh/credential_calls.hpp"
#include "ssh/key_agent.hpp"
#include "ssh/run_config.hpp"
#include "ssh/vault_agent.hpp"

namespace tavlin::ssh {

namespace texts {
inline constexpr std::string_view use_not_confirmed = "use_not_confirmed";
inline constexpr std::string_view use_not_confirmed_command =
    "Tavlin could not confirm just now that this computer's agent sign-in is the same one, is still active "
    "and may "
    "be used, so this command was not started.";
inline constexpr std::string_view run_agent_socket_not_opened = "the agent socket could not be opened";
}  // namespace texts

// What the caller settles of the run's AgentState after the plan.
struct AgentSettings {
    // The plan's login-key-first choice and key agent are kept when this is false.
    bool replace_login = false;
    bool login_key_first = true;
    std::shared_ptr<KeyAgent> key_agent = {};
    bool run_approved = false;
    AgentMode mode = AgentMode::interactive;
};

// Starts the final command line with SSH_AUTH_SOCK set to the agent's socket; its exit code.
using WrappedRunner =
    std::function<int(const std::vector<std::string>& command, const std::filesystem::path& agent_socket)>;

// A "use_not_confirmed" failure gets the message of a command that was not started (its repeat
// flag kept); any other failure passes unchanged.
Failure use_not_confirmed_failure(Failure failure);

// The runner's exit code, or the failure of the first step that failed (nothing started then).
// `server_name` names the server in the refusal of a run with no untapped sign-in.
Result<int> prepare_ssh_wrapper(std::shared_ptr<CredentialCalls> client, PlanRequest request,
                                const AgentSettings& settings, NoteSink note_sink,
                                const SshSettingsReader& ssh_g, const std::optional<std::string>& server_name,
                                const WrappedRunner& runner);

}  // namespace tavlin::ssh
