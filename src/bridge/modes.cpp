#include "bridge/modes.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <system_error>
#include <utility>

#include "bridge/borrow.hpp"
#include "bridge/mcp_stdio.hpp"
#include "bridge/settings.hpp"
#include "bridge/usage.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/process_memory.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "credentials/credential_client.hpp"
#include "credentials/https.hpp"
#include "credentials/session.hpp"
#include "credentials/sign_out.hpp"
#include "credentials/sources.hpp"
#include "platform/paths.hpp"
#include "ssh/child_process.hpp"
#include "ssh/private_dir.hpp"
#include "ssh/signer.hpp"
#include "ssh/wrapper.hpp"
#include "ssh_run/cli_run.hpp"
#include "ssh_run/lookup.hpp"
#include "ssh_run/notifier.hpp"
#include "tavlin-vault-cli/src/files/vault_cli.hpp"

namespace tavlin::bridge {
namespace {

constexpr std::string_view askpass_socket_variable = "TAVLIN_ASKPASS_SOCKET";
constexpr std::string_view askpass_token_variable = "TAVLIN_ASKPASS_TOKEN";
constexpr std::chrono::seconds short_tell_limit{3};

struct SubcommandName {
    std::string_view name;
    Subcommand subcommand;
};

constexpr std::array<SubcommandName, 5> subcommand_table = {{
    {"mcp", Subcommand::mcp},
    {"ssh", Subcommand::ssh},
    {"sign", Subcommand::sign},
    {"sign-out", Subcommand::sign_out},
    {"agent-status", Subcommand::agent_status},
}};

// One note line on standard error.
void note(std::string_view text) {
    std::string line;
    line.reserve(texts::note_prefix.size() + text.size() + 1);
    line.append(texts::note_prefix).append(text).push_back('\n');
    (void)sys::write_all(STDERR_FILENO, line);
}

std::vector<std::string> text_args(const std::vector<std::string>& args, std::size_t from) {
    std::vector<std::string> out;
    for (std::size_t i = from; i < args.size(); ++i) out.push_back(utf8_lossy(args[i]));
    return out;
}

bool asks_for_help(std::string_view arg) {
    return arg == "--help" || arg == "-h";
}

bool env_present(std::string_view name) {
    return std::getenv(std::string(name).c_str()) != nullptr;
}

// The signer holds the standard streams for its whole run. It signs in first (the person is told
// where to approve), then signs through the command line's credential client.
int run_sign_subcommand(const std::shared_ptr<BridgeContext>& context, const std::vector<std::string>& args) {
    const ssh::SignerClientMaker client =
        signer_client_maker(context, [context] { return session_or_sign_in(*context); });
    ::flockfile(stdin);
    ::flockfile(stdout);
    ::flockfile(stderr);
    const int code =
        ssh::sign_cli_main(args, client, ssh::SignerIo{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO});
    ::funlockfile(stderr);
    ::funlockfile(stdout);
    ::funlockfile(stdin);
    return code;
}

int run_subcommand(Subcommand subcommand, const std::vector<std::string>& args) {
    // The pairing check comes before anything of the subcommand runs.
    const BridgeState state = read_bridge_state();
    if (state.agent_tools_live && !state.server_origin) {
        note(texts::not_connected);
        return exit_not_configured;
    }
    if (!state.agent_tools_live && !(subcommand == Subcommand::mcp && state.server_origin)) {
        note(texts::agent_tools_off);
        return exit_not_configured;
    }

    auto context = std::make_shared<BridgeContext>();
    context->server_origin = *state.server_origin;
    context->client_name = credentials::agent_tools_client_name(state.device_name);
    context->session_maker = credentials::bridge_session_maker(context->server_origin, context->client_name);
    context->app_channel = make_app_channel();

    install_helper_signals();

    switch (subcommand) {
        case Subcommand::mcp:
            serve_mcp_stdio(context, state.agent_tools_live);
            return 0;
        case Subcommand::ssh:
            return run_ssh_subcommand(context, args);
        case Subcommand::sign:
            return run_sign_subcommand(context, args);
        case Subcommand::sign_out:
            return run_sign_out_subcommand(*context);
        case Subcommand::agent_status: {
            const std::string report = agent_status_report(*context);
            (void)sys::write_all(STDOUT_FILENO, report);
            return 0;
        }
    }
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The choice of mode

std::optional<std::string> program_name(std::string_view path) {
    std::optional<std::string_view> last;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty() && part != ".") last = part;
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    if (!last || *last == "..") return std::nullopt;
    return std::string(*last);
}

ModeChoice choose_mode(const std::vector<std::string>& args, bool askpass_socket_set,
                       bool askpass_token_set) {
    // The wrapper reads its arguments as the system gave them: a wrapped program's arguments need
    // not be text.
    if (args.size() >= 5 && args[1] == "ssh-wrapper")
        return {ModeKind::ssh_wrapper, {}, std::vector<std::string>(args.begin() + 2, args.end())};

    // Every later test reads text.
    const std::vector<std::string> text = text_args(args, 0);

    // ssh and sudo start the askpass program with the prompt as its only argument.
    if (askpass_socket_set && askpass_token_set && text.size() == 2)
        return {ModeKind::askpass, {}, {text[1]}};

    // No arguments at all: the application.
    if (text.empty()) return {};

    // The machine client.
    if (text.size() >= 2 && text[1] == "vault") {
        if (text.size() >= 3 && asks_for_help(text[2])) return {ModeKind::help, {}, {"vault"}};
        return {ModeKind::vault, {}, text_args(args, 2)};
    }

    // The signer is started under its own name.
    const auto name = program_name(text[0]);
    if (!name) return {};
    if (*name == "tavlin-sign") {
        if (text.size() >= 2 && asks_for_help(text[1])) return {ModeKind::help, {}, {"sign"}};
        return {ModeKind::bridge, Subcommand::sign, text_args(args, 1)};
    }

    // A command mode named by the first argument; anything else is the application.
    if (text.size() == 1) return {};
    // Asked for the help or the version, the program answers on the terminal rather than open a
    // window: it must work without a display.
    if (asks_for_help(text[1])) return {ModeKind::help, {}, {}};
    if (text[1] == "--version") return {ModeKind::version, {}, {}};
    for (const auto& entry : subcommand_table) {
        if (text[1] != entry.name) continue;
        // Only right after the mode's name: later, "--help" may be a word of a remote command.
        if (text.size() >= 3 && asks_for_help(text[2])) return {ModeKind::help, {}, {text[1]}};
        return {ModeKind::bridge, entry.subcommand, text_args(args, 2)};
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// The context

std::shared_ptr<credentials::AgentSession> BridgeContext::agent_session() {
    std::lock_guard lock(session_mutex_);
    if (!session_ && session_maker) session_ = session_maker();
    return session_;
}

// ---------------------------------------------------------------------------------------------
// The dispatcher

std::optional<int> run_helper_mode(const std::vector<std::string>& args) {
    const ModeChoice choice =
        choose_mode(args, env_present(askpass_socket_variable), env_present(askpass_token_variable));
    // Every command mode may come to hold a secret: a password on its way to ssh, a released value,
    // a token.
    if (choice.kind != ModeKind::none)
        if (auto closed = close_process_memory(); !closed) note(failure_text(closed.error()));
    switch (choice.kind) {
        case ModeKind::none:
            return std::nullopt;
        case ModeKind::ssh_wrapper:
            return ssh::run_ssh_wrapper_mode(choice.args);
        case ModeKind::askpass: {
            // Both variables were present a moment ago; the process has no other thread that
            // could have taken them away.
            const char* socket = std::getenv(askpass_socket_variable.data());
            const char* token = std::getenv(askpass_token_variable.data());
            if (!socket || !token) return 1;
            // ssh reads the answer to its end and then waits for this process: neither waits for
            // the release of the worker's memory.
            end_keeper_first(run_askpass_client(socket, token, choice.args.front(), STDOUT_FILENO));
        }
        case ModeKind::vault:
            return vault_cli::vault_cli_main(choice.args);
        case ModeKind::bridge:
            return run_subcommand(choice.subcommand, choice.args);
        case ModeKind::help:
            return choice.args.empty() ? print_usage() : print_mode_usage(choice.args.front());
        case ModeKind::version:
            return print_version();
    }
    return std::nullopt;
}

void on_helper_signal(int signal) {
    process::child_groups().end_all();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void install_helper_signals() {
    struct sigaction action {};
    action.sa_handler = on_helper_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// ---------------------------------------------------------------------------------------------
// sign-out and agent-status

int run_sign_out_subcommand(BridgeContext& context) {
    const auto signed_out = sign_out_agent_tools(context);
    if (!signed_out) {
        note(failure_text(signed_out.error()));
        return 1;
    }
    note(*signed_out ? texts::newer_sign_in_kept : texts::tools_signed_out);
    return *signed_out ? 1 : 0;
}

std::string agent_status_report(BridgeContext& context) {
    // The hello does not wait for the sign-in check: with both asks under way at once the report
    // waits for one exchange with the application, not two in a row.
    const auto ask_hello = [&context] {
        return ask_app(context, "hello", Json::object(), mode_ask_limit).has_value();
    };
    std::optional<std::future<bool>> hello;
    try {
        hello = std::async(std::launch::async, ask_hello);
    } catch (const std::system_error&) {
        // No thread for it: asked after the check instead.
    }
    const bool signed_in = agent_status_signed_in(context);
    const bool app_answered = hello ? hello->get() : ask_hello();
    std::string kept_in;
    if (app_answered) {
        kept_in = texts::kept_by_app;
    } else {
        const auto own = context.agent_session();
        const std::string_view name = own ? own->store().name() : credentials::make_token_store()->name();
        kept_in = name == "keychain" ? texts::kept_in_keyring : name;
    }
    std::string report;
    report.append(texts::status_tools_on).push_back('\n');
    report.append(texts::status_connected_to).append(context.server_origin).push_back('\n');
    report.append(texts::status_signed_in).append(signed_in ? "yes" : "no").push_back('\n');
    report.append(texts::status_kept_in).append(kept_in).push_back('\n');
    return report;
}

// ---------------------------------------------------------------------------------------------
// The ssh command

std::expected<SshOptions, std::string> parse_ssh_options(const std::vector<std::string>& args) {
    const auto refused = [](std::string_view text) {
        return std::unexpected(std::string(texts::ssh_note_prefix).append(text).append("\n"));
    };
    SshOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        std::optional<std::string>* value = nullptr;
        if (arg == "--host")
            value = &options.host;
        else if (arg == "--item")
            value = &options.item;
        else if (arg == "--user")
            value = &options.user;
        else if (arg == "--key")
            value = &options.key;
        else if (arg == "--approval")
            value = &options.approval;
        if (value && i + 1 < args.size()) {
            *value = args[++i];
        } else if (arg == "--no-wait") {
            options.no_wait = true;
        } else if (arg == "--sshsig") {
            options.sshsig = true;
        } else if (arg == "--") {
            options.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        } else {
            return refused(fmt::format(fmt::runtime(texts::ssh_unknown_argument), arg) + "\n" +
                           std::string(texts::ssh_usage));
        }
    }
    if (!options.item && options.words.empty()) return refused(texts::ssh_name_the_host);
    if (!options.host && !options.item && !options.sshsig) return refused(texts::ssh_name_the_host);
    if ((options.approval || options.no_wait) && !options.item) return refused(texts::ssh_for_stored_server);
    if (options.host)
        if (auto host = ssh::parse_host_arg(*options.host); !host) return refused(failure_text(host.error()));
    return options;
}

SshModeParts default_ssh_mode_parts() {
    return SshModeParts{
        .signed_in = [](BridgeContext& context) { return session_or_sign_in(context); },
        .wrapper_run = [](const std::shared_ptr<BridgeContext>& context,
                          const SshOptions& options) -> Result<int> {
            const auto client = cli_credential_client(context);
            // A stored server named by id or title: the wrapper is given its id.
            std::optional<std::string> item;
            if (options.item) item = TRY(ssh_run::find_server_item(*client, *options.item)).item_id;
            return ssh_run::run_ssh_wrapper_for_cli(client,
                                                    ssh_run::WrapperRunOptions{.words = options.words,
                                                                               .host = options.host,
                                                                               .key = options.key,
                                                                               .item = item,
                                                                               .sshsig = options.sshsig});
        },
        .item_run = [](const std::shared_ptr<BridgeContext>& context,
                       const SshOptions& options) -> Result<int> {
            const auto run = new_run_context(context);
            // The person's notices also show in the running application while the run waits.
            auto notifier = std::make_shared<const ssh_run::RunNotifier>(
                [bridge = run->bridge](const std::optional<std::string>& text) {
                    (void)ask_app(*bridge, "tell", Json{{"text", text ? Json(*text) : Json(nullptr)}},
                                  short_tell_limit);
                },
                nullptr, std::make_shared<ssh_run::NoticeSlot>());
            std::string command;
            for (const auto& word : options.words) {
                if (!command.empty()) command.push_back(' ');
                command.append(word);
            }
            ssh_run::CliRunContext cli;
            cli.interactive_closure = ssh_run::run_in_terminal;
            return ssh_run::run_ssh_for_cli(
                cli_credential_client(context), *options.item, command, options.user, std::move(notifier),
                options.no_wait || options.approval.has_value(), options.approval, cli);
        },
        .err = [](std::string_view text) { (void)sys::write_all(STDERR_FILENO, text); },
    };
}

int run_ssh_subcommand(const std::shared_ptr<BridgeContext>& context, const std::vector<std::string>& args,
                       const SshModeParts& parts) {
    const auto options = parse_ssh_options(args);
    if (!options) {
        parts.err(options.error());
        return exit_refused_command_line;
    }
    const auto failed = [&](const Failure& f) {
        parts.err(std::string(texts::ssh_note_prefix).append(failure_text(f)).append("\n"));
        return 1;
    };
    if (auto signed_in = parts.signed_in(*context); !signed_in) return failed(signed_in.error());
    // A stored server runs the command itself, unless the command is the person's own ssh, which
    // goes through the wrapper like a host given by hand.
    const bool item_run = options->item && !ssh::is_ssh_program(options->words);
    const auto ran = item_run ? parts.item_run(context, *options) : parts.wrapper_run(context, *options);
    if (!ran) return failed(ran.error());
    return *ran;
}

bool ask_connect(std::string_view address, std::string_view client_name, bool turn_on_agent_tools) {
    Json body = {{"authorize_url", std::string(address)}, {"client_name", std::string(client_name)}};
    if (turn_on_agent_tools) body["turn_on_agent_tools"] = true;
    const auto dir = platform::data_dir();
    if (!dir) return false;
    constexpr std::uint64_t file_limit = 1 << 20;
    const auto bytes = read_regular_file(*dir / texts::agent_channel_file, file_limit);
    if (!bytes) return false;
    const auto file = parse_json<Json>(text_view(*bytes));
    if (!file || !file->is_object()) return false;
    const auto port = number_member<std::int64_t>(*file, "port");
    if (!port || *port < 0) return false;
    const auto answer = credentials::post_json(fmt::format("http://127.0.0.1:{}/v1/connect", *port), body,
                                               std::nullopt, {}, 40, credentials::kSmallAnswerLimit);
    if (!answer || !answer->body || !answer->body->is_object()) return false;
    return is_true(*answer->body, "handed");
}

// ---------------------------------------------------------------------------------------------
// The askpass client

std::string askpass_prompt(std::string_view prompt) {
    std::string out;
    std::size_t kept = 0;
    // The lossy copy is well formed, so it always decodes.
    for (const char32_t cp : utf8_code_points(utf8_lossy(prompt)).value_or(std::u32string{})) {
        if (kept == askpass_prompt_characters) break;
        if (cp == U'\r' || cp == U'\n') continue;
        append_utf8(out, cp);
        ++kept;
    }
    return out;
}

int run_askpass_client(const std::string& socket_path, const std::string& token, std::string_view prompt,
                       int out_fd) {
    if (!utf8_valid(token)) return 1;

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must fit with its terminating zero.
    if (socket_path.empty() || socket_path.size() >= sizeof(address.sun_path)) return 1;
    std::memcpy(address.sun_path, socket_path.data(), socket_path.size());

    sys::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return 1;
    int connected;
    do {
        connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (connected < 0 && errno == EINTR);
    if (connected < 0) return 1;

    timeval limit{};
    limit.tv_sec = askpass_answer_limit.count();
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));

    const std::string shown = askpass_prompt(prompt);
    SecretText ask;
    ask.reserve(token.size() + shown.size() + 2);
    ask.append(token).append("\n").append(shown).append("\n");
    if (!sys::write_all(socket.get(), ask.view())) return 1;

    // An askpass answer is one line; more than this is no answer. It is read in pieces into
    // wiping memory, and the buffer of each read is wiped however the read ends.
    constexpr std::size_t answer_cap = 1u << 20;
    SecretText answer;
    struct Piece {
        std::array<char, 4096> bytes{};
        ~Piece() { wipe_memory(bytes.data(), bytes.size()); }
    } piece;
    for (;;) {
        const ssize_t n = ::read(socket.get(), piece.bytes.data(), piece.bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 1;  // a read error or the 120 s limit
        if (n == 0) break;
        if (answer.size() + static_cast<std::size_t>(n) > answer_cap) return 1;
        answer.append(std::string_view(piece.bytes.data(), static_cast<std::size_t>(n)));
    }

    int code = 1;
    if (!answer.empty() && answer.view().front() == '1') {
        const std::string_view secret = answer.view().substr(1);
        code = sys::write_all(out_fd, secret) && sys::write_all(out_fd, "\n") ? 0 : 1;
    }
    return code;
}

}  // namespace tavlin::bridge
