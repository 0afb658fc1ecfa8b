// The multi-call dispatcher: which command mode, if any, the process arguments name; the shared
// context of the bridge subcommands; the signal handler of the command modes; and the askpass
// client that ssh and sudo start with a prompt.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "ssh/child_process.hpp"
#include "ssh_run/piped_run.hpp"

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
    "Agent tools are off on this computer. Turn them on in Tavlin Zuzid: Settings → Security.";

// The ssh command.
inline constexpr std::string_view ssh_note_prefix = "tavlin: ssh: ";
inline constexpr std::string_view ssh_unknown_argument = "unknown argument {}";
inline constexpr std::string_view ssh_usage =
    "usage: tavlin-vault ssh [--host HOST | --item SERVER [--user U]] [--key ITEM] [--sshsig] -- COMMAND…";
inline constexpr std::string_view ssh_name_the_host =
    "invalid_arguments: name the host (--host), a granted server (--item) or --sshsig, and the command after "
    "--";
inline constexpr std::string_view ssh_for_stored_server =
    "invalid_arguments: --no-wait and --approval are for a stored server (--item)";
inline constexpr std::string_view agent_channel_file = "agent-channel.json";

// sign-out and agent-status.
inline constexpr std::string_view tools_signed_out = "this computer's agent tools are signed out";
inline constexpr std::string_view newer_sign_in_kept =
    "a newer sign-in was made while this ran, so it was kept: this computer's agent tools are still signed "
    "in. Run "
    "sign-out again to end it";
inline constexpr std::string_view status_tools_on = "agent tools: on";
inline constexpr std::string_view status_connected_to = "connected to: ";
inline constexpr std::string_view status_signed_in = "signed in: ";
inline constexpr std::string_view status_kept_in = "kept in: ";
inline constexpr std::string_view kept_by_app = "keyring (held by Tavlin Zuzid)";
// The bridge's own store as a person on this system calls it ("memory" stays "memory").
inline constexpr std::string_view kept_in_keyring = "keyring";
}  // namespace texts

// Exit code of a bridge subcommand refused because this computer is not connected or its agent
// tools are off.
inline constexpr int exit_not_configured = 78;

// ---- the choice of mode ----------------------------------------------------------------------

enum class ModeKind { none, ssh_wrapper, askpass, vault, bridge, help, version };

// The bridge subcommands, in the order they are tested.
enum class Subcommand { mcp, ssh, sign, sign_out, agent_status };

struct ModeChoice {
    ModeKind kind = ModeKind::none;
    Subcommand subcommand = Subcommand::mcp;  // bridge only
    // The mode's own arguments. ssh-wrapper: argv[2] onward as the system gave them (bytes).
    // askpass: the prompt, argv[1] as text. vault: argv[2] onward as text. bridge: the arguments
    // after the subcommand as text (argv[1] onward when started as tavlin-sign). help: none for
    // the program's help, else the mode whose help was asked for ("--help" or "-h" right after
    // its name), whatever the computer's state.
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

// What app_channel_call gives: the application's answer, or why there is none.
struct AppCallResult {
    enum class Kind : std::uint8_t {
        answer,  // one JSON value (any kind)
        no_app,  // nobody listens on the door, or the door said the asker is not this program's bridge
        failed,  // the door was reached but the exchange did not complete
    };
    Kind kind = Kind::failed;
    Json answer;
};

// A bridge process's handle on the running desktop application's door (bridge/borrow holds the
// socket client). Shared between the bridge's threads; each ask is an exchange of its own.
class AppChannel {
public:
    virtual ~AppChannel() = default;
    // Sends one ask and gives the application's JSON answer; none for every failure.
    virtual std::optional<Json> app_channel_ask(const Json& ask, std::chrono::seconds limit) = 0;
    // The same, telling a door nobody serves (no application runs) from any other failure. A
    // channel that cannot tell them apart answers every failure as failed.
    virtual AppCallResult app_channel_call(const Json& ask, std::chrono::seconds limit) {
        if (auto answer = app_channel_ask(ask, limit))
            return {AppCallResult::Kind::answer, std::move(*answer)};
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
    // None when the configuration directory is unknown.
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

// ---- sign-out and agent-status ------------------------------------------------------------------

// `tavlin-vault sign-out`: one line on standard error; 0 when signed out, 1 otherwise.
int run_sign_out_subcommand(BridgeContext& context);

// The four lines of `tavlin-vault agent-status`, each with its line feed.
std::string agent_status_report(BridgeContext& context);

// ---- the ssh command --------------------------------------------------------------------------

inline constexpr int exit_refused_command_line = 2;
inline constexpr int exit_not_started = 127;

// The ssh command's options; a later repeat of an option replaces the earlier value.
struct SshOptions {
    std::vector<std::string> words = {};  // the command, after "--"
    std::optional<std::string> host = {};
    std::optional<std::string> key = {};
    std::optional<std::string> item = {};
    std::optional<std::string> user = {};
    std::optional<std::string> approval = {};
    bool sshsig = false;
    bool no_wait = false;

    friend bool operator==(const SshOptions&, const SshOptions&) = default;
};

// The command line's checks, before anything is asked or run: the options, or the text for
// standard error (its lines with their line feeds) of a refusal, whose exit code is 2.
std::expected<SshOptions, std::string> parse_ssh_options(const std::vector<std::string>& args);

// What the ssh command runs with; tests replace the parts that reach the person or the vault.
struct SshModeParts {
    // Makes sure this computer's agent tools are signed in (session_or_sign_in).
    std::function<Result<void>(BridgeContext&)> signed_in;
    // The run through this program's own ssh wrapper (a host, --sshsig, or an item with the
    // person's own ssh command): its exit code or a failure.
    std::function<Result<int>(const std::shared_ptr<BridgeContext>&, const SshOptions&)> wrapper_run;
    // The run of a command on a stored server.
    std::function<Result<int>(const std::shared_ptr<BridgeContext>&, const SshOptions&)> item_run;
    // Standard error.
    std::function<void(std::string_view text)> err;
};
SshModeParts default_ssh_mode_parts();

// `tavlin-vault ssh`: the exit code; notes go to standard error.
int run_ssh_subcommand(const std::shared_ptr<BridgeContext>& context, const std::vector<std::string>& args,
                       const SshModeParts& parts = default_ssh_mode_parts());

// Hands a sign-in's address to the running application's window through the agent channel
// named by agent-channel.json; true only when the window took it ({"handed": true}).
bool ask_connect(std::string_view address, std::string_view client_name, bool turn_on_agent_tools);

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
