// The multi-call dispatcher: which command mode, if any, the process arguments name; the shared
// context of the bridge subcommands; the signal handler of the command modes; and the askpass
// client that ssh and sudo start with a prompt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tavlin::credentials {
class AgentSession;
}

namespace tavlin::bridge {

// ---- texts -----------------------------------------------------------------------------------

namespace texts {
inline constexpr std::string_view note_prefix = "tavlin: ";
inline constexpr std::string_view not_connected =
    "Tavlin Zuzid on this computer is not connected to a Tavlin account yet. Open the app and press "
    "Connect first.";
inline constexpr std::string_view agent_tools_off =
    "Agent tools are off on this computer. Turn them on in Tavlin Zuzid: Settings → Agent tools.";
}  // namespace texts

// Exit code of a bridge subcommand refused because this computer is not connected or its agent
// tools are off.
inline constexpr int exit_not_configured = 78;

// ---- the choice of mode ----------------------------------------------------------------------

enum class ModeKind { none, ssh_wrapper, askpass, vault, bridge };

// The bridge subcommands, in the order they are tested.
enum class Subcommand { mcp, ssh, sign, sign_out, agent_status };

struct ModeChoice {
    ModeKind kind = ModeKind::none;
    Subcommand subcommand = Subcommand::mcp;  // bridge only
    // The mode's own arguments. ssh-wrapper: argv[2] onward as the system gave them (bytes).
    // askpass: the prompt, argv[1] as text. vault: argv[2] onward as text. bridge: the arguments
    // after the subcommand as text (argv[1] onward when started as tavlin-sign).
    std::vector<std::string> args;

    friend bool operator==(const ModeChoice&, const ModeChoice&) = default;
};

// The dispatch order as a pure function of the process arguments (bytes, program path first)
// and whether each of the two askpass variables is present (any value, also empty).
ModeChoice choose_mode(const std::vector<std::string>& args, bool askpass_socket_set, bool askpass_token_set);

// The last component of a program path as the dispatcher reads it: none for "", "/", a path whose
// last component is "..", and paths made only of "." and separators.
std::optional<std::string> program_name(std::string_view path);

// ---- the context of the bridge subcommands ----------------------------------------------------

// What app_channel_call gives: the reply, or why there is none.
struct AppCall {
    enum class Kind : std::uint8_t { reply, could_not_connect, failed };
    Kind kind = Kind::failed;
    Json reply;
};

// A bridge process's handle on the running desktop application's door. The client itself comes
// with the door; until then no context holds one and every ask goes unanswered.
class AppChannel {
public:
    virtual ~AppChannel() = default;
    // Sends one ask and gives the application's JSON reply; none for every failure.
    virtual std::optional<Json> app_channel_ask(const Json& request, std::chrono::seconds limit) = 0;
    // The same, telling a door that could not be reached (no application runs) from any other
    // failure. A channel that cannot tell them apart answers every failure as failed.
    virtual AppCall app_channel_call(const Json& request, std::chrono::seconds limit) {
        if (auto reply = app_channel_ask(request, limit)) return {AppCall::Kind::reply, std::move(*reply)};
        return {};
    }
};

// What a bridge subcommand runs with. Read-only once built, except the session slot and `joined`.
struct BridgeContext {
    std::string server_origin;
    // The display name of this computer's agent-tools client.
    std::string client_name;
    // Builds this process's own agent session the first time one is needed.
    std::function<std::shared_ptr<credentials::AgentSession>()> session_maker;
    // None when the configuration directory is unknown (and, for now, always).
    std::shared_ptr<AppChannel> app_channel;
    // Set when the last sign-in through the application joined one already open there.
    std::atomic<bool> joined{false};

    // The set-once session slot: filled by session_maker on first use, then shared. None while
    // there is no maker.
    std::shared_ptr<credentials::AgentSession> agent_session();

private:
    std::mutex session_mutex_;
    std::shared_ptr<credentials::AgentSession> session_;
};

// "Tavlin Zuzid on " and the first 60 characters of the computer's name; "Tavlin Zuzid agent tools"
// when there is no name or it is empty.
std::string agent_tools_client_name(const std::optional<std::string>& computer_name);

// ---- the dispatcher --------------------------------------------------------------------------

// `args` are the process arguments as the system gave them, program path first, as bytes that
// need not be text. Runs the command mode they name to its end and answers its exit code; none
// when they name no command mode (the desktop application starts). Called once, on the main
// thread, before any other thread exists.
std::optional<int> run_helper_mode(const std::vector<std::string>& args);

// The signal handler of the bridge subcommands: ends and reaps every recorded child process group,
// then lets the signal end the process.
void on_helper_signal(int signal);

// Installs on_helper_signal for SIGINT, SIGTERM and SIGHUP (empty mask, no flags).
void install_helper_signals();

// ---- the askpass client ----------------------------------------------------------------------

inline constexpr std::chrono::seconds askpass_answer_limit{120};
inline constexpr std::size_t askpass_prompt_characters = 1024;

// The prompt as the askpass server is sent it: carriage returns and line feeds removed, at most
// the first 1024 characters of what remains.
std::string askpass_prompt(std::string_view prompt);

// Asks the askpass server at `socket_path` with `token` and `prompt`; on an answer "1" + secret,
// writes the secret and a line feed to `out_fd`. Answers the exit code: 0 for a secret written,
// 1 for everything else. Writes nothing to standard error.
int run_askpass_client(const std::string& socket_path, const std::string& token, std::string_view prompt,
                       int out_fd);

}  // namespace tavlin::bridge
