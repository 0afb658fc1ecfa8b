#include "ssh_run/execute.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <future>

#include "core/later_cleanup.hpp"
#include "core/sys.hpp"
#include "core/trusted_program.hpp"
#include "ssh/askpass.hpp"
#include "ssh/credential_calls.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/host_pin.hpp"
#include "ssh/host_trust.hpp"
#include "ssh/jump.hpp"
#include "ssh/key_agent.hpp"
#include "ssh/prepare_wrapper.hpp"
#include "ssh_run/askpass_release.hpp"
#include "ssh_run/command_line.hpp"
#include "ssh_run/prepare.hpp"
#include "ssh_run/released_secrets.hpp"
#include "ssh_run/sudo.hpp"

namespace tavlin::ssh_run {
namespace {

namespace k = texts::execute;

constexpr auto approval_life = std::chrono::seconds(600);

// Stops the run's askpass server (wiping what it handed out) however the run ends. Nothing asks it
// anything once ssh has ended, so the stop is left to the later clean-up and the answer does not
// wait for it; the same holds for the key agent and the run's folder.
struct AskpassStop {
    std::shared_ptr<ssh::AskpassServer> server;
    ~AskpassStop() {
        if (server) clean_up_later([s = std::move(server)] { ssh::stop_askpass_server(*s); });
    }
};

struct KeyAgentStop {
    std::shared_ptr<ssh::KeyAgent> agent;
    ~KeyAgentStop() {
        if (agent) clean_up_later([a = std::move(agent)] { ssh::stop_key_agent(*a); });
    }
};

// A hop's vault agent.
struct VaultAgentStop {
    std::unique_ptr<ssh::VaultAgent> agent;
    ~VaultAgentStop() {
        if (agent) clean_up_later([a = std::shared_ptr<ssh::VaultAgent>(std::move(agent))] { a->stop(); });
    }
};

ssh::NoteSink stderr_notes() {
    return std::make_shared<const std::function<void(std::string_view)>>([](std::string_view line) {
        std::string text = "tavlin: ";
        text.append(line).push_back('\n');
        (void)sys::write_all(STDERR_FILENO, text);
    });
}

// The login's own key, loaded into a key agent when the login signs in with a key agents may use.
Result<std::shared_ptr<ssh::KeyAgent>> login_key_agent(const SshRunRequest& request,
                                                       const std::shared_ptr<ssh::CredentialCalls>& calls,
                                                       const std::shared_ptr<const RunNotifier>& notifier,
                                                       const std::filesystem::path& own_path) {
    std::shared_ptr<ssh::LoginKeyRunRecord> run;
    if (request.approval_state) {
        run = std::make_shared<ssh::LoginKeyRunRecord>();
        run->call_key = request.approval_state->call_key;
    }
    const ssh::LoginKeyRelease release{
        .client = calls,
        .server_item = request.item_id,
        .host = request.granted_host,
        .server_name = request.title,
        .login = {.login_id = request.login_plan.login_id,
                  .methods = request.login_plan.methods,
                  .usable_methods = usable_methods(request.login_plan, true)},
        .approval_notice =
            [notifier](std::string_view text) {
                if (notifier) notifier->notify_run(text);
            },
        .settings = {.askpass_program = own_path},
        .run = run,
        .run_mark = request.run_mark,
    };
    auto outcome = ssh::release_login_key(release);
    if (!outcome) {
        // An approval met here goes back to the agent like a release's.
        if (run && request.approval_state) {
            std::lock_guard lock(run->mutex);
            if (run->release_answer) {
                SharedAsk& ask = *request.approval_state->ask;
                std::lock_guard ask_lock(ask.mutex);
                ask.answer = std::move(run->release_answer);
                ask.words = run->purpose;
            }
        }
        return std::unexpected(outcome.error());
    }
    if (auto* agent = std::get_if<std::shared_ptr<ssh::KeyAgent>>(&*outcome)) return std::move(*agent);
    return std::shared_ptr<ssh::KeyAgent>();
}

std::string fill(std::string_view pattern, std::string_view value) {
    return fmt::format(fmt::runtime(pattern), value);
}

ssh::PinHostKey pin_or_default(const ExecuteContext& context) {
    if (context.pin_host_key) return context.pin_host_key;
    return
        [](unsigned n, const std::vector<std::string>& options, const std::optional<std::string>& fingerprint,
           const std::string& host, const std::vector<std::string>& w, const ssh::SshSettingsReader& reader,
           const ssh::PrivateDir& d) {
            return ssh::pin_host_key(n, options, fingerprint, host, w, reader, d);
        };
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// `ssh -G` for two word lists at the same time (the hops' reads do not depend on each other);
// both answers, in the order asked.
std::pair<Result<ssh::SshDestination>, Result<ssh::SshDestination>> read_both(
    const ssh::SshSettingsReader& reader, const std::vector<std::string>& first,
    const std::vector<std::string>& second) {
    auto second_read = std::async(std::launch::async, [&] { return reader(second); });
    Result<ssh::SshDestination> first_read = reader(first);
    return {std::move(first_read), second_read.get()};
}

// One hop's vault agent plan for the hop's final command words, rebuilt with the run's mode.
Result<std::shared_ptr<ssh::AgentState>> plan_hop_agent(const std::shared_ptr<ssh::CredentialCalls>& calls,
                                                        const SshRunRequest& hop,
                                                        std::vector<std::string> command,
                                                        const std::optional<std::string>& expected_proxy,
                                                        const std::shared_ptr<ssh::KeyAgent>& key_agent,
                                                        const ssh::SshSettingsReader& ssh_g,
                                                        const ExecuteContext& context) {
    const ssh::AgentMode mode = run_agent_mode(hop.login_plan, context.agent_call, key_agent != nullptr);
    const ssh::PlanRequest request{
        .command = std::move(command), .server_item = hop.item_id, .described_item = hop.described_item};
    auto planned = TRY(ssh::plan_agent_ssh(ssh::list_signing_keys_ahead(calls, request, mode, key_agent),
                                           request, expected_proxy, stderr_notes(), ssh_g));
    auto state = TRY(ssh::take_agent_state(std::move(planned), ssh::LoginKeyOrder::first, key_agent, mode,
                                           hop.approval_id.has_value()));
    TRY(ssh::check_untapped_sign_in(*state, hop.title));
    return state;
}

// The reading of words started before their configuration file is written: the context's, else
// ssh's own when the context reads with ssh (a reading started ahead of it must give what it
// would), else none.
ssh::SshSettingsLaterReader later_reader(const ExecuteContext& context) {
    if (context.ssh_g_later) return context.ssh_g_later;
    using Plain = Result<ssh::SshDestination> (*)(const std::vector<std::string>&);
    const Plain* target = context.ssh_g.target<Plain>();
    if (target == nullptr || *target != &ssh::read_ssh_destination) return {};
    return ssh::read_ssh_destination_config_later;
}

// The words with their program word replaced by the run's ssh.
std::vector<std::string> with_program(std::vector<std::string> words, const std::string& program) {
    if (!words.empty()) words.front() = program;
    return words;
}

// The words a direct run's ssh runs with: the request's, started as `program` (the run's ssh from
// a folder only root may change), its host-key options (which use the run's configuration and pin
// its host key) right after the program name.
Result<std::vector<std::string>> run_ssh_argv(const SshRunRequest& request, const ssh::RunConfigFile& config,
                                              const std::vector<std::string>& words,
                                              const ssh::PrivateDir& dir, const ssh::SshSettingsReader& ssh_g,
                                              const ExecuteContext& context, const std::string& program) {
    const ssh::HostKeyOptions keys =
        TRY(ssh::host_key_options({config.options, request.granted_host, words}, request.host_fingerprint,
                                  dir, ssh_g, pin_or_default(context)));
    std::vector<std::string> argv = with_program(request.ssh_argv, program);
    std::vector<std::string> options = keys.base;
    options.insert(options.end(), keys.host_keys.begin(), keys.host_keys.end());
    argv.insert(argv.begin() + 1, options.begin(), options.end());
    return argv;
}

// An elevated run whose login takes a password from the vault: ssh's own password prompt is
// served by the sudo feeder's release, so one release serves both ssh and sudo.
void use_feeder_for_password(RunAnswerers& answerers, const SshRunRequest& request) {
    if (!request.sudo_feeder || request.login_key_file || !answerers.answers.password) return;
    answerers.answers.password = [released = answerers.released,
                                  source = use_sudo_password(request.sudo_feeder)]() -> Result<SecretBytes> {
        SecretBytes value = TRY(source());
        released->add(std::string_view(reinterpret_cast<const char*>(value.view().data()), value.size()));
        return value;
    };
}

// Every value the run's answerers handed out replaced in both streams, then (unless the caller
// masks the output itself) every value the process keeps; a stream the runner cut at its cap also
// loses the part of a value that the cut left at its end.
void redact_run_output(PipedOutcome& run, const std::vector<ReleasedValues*>& released, bool kept) {
    const auto cut_of = [&](const std::string& text) {
        return run.truncated && text.size() >= run_output_cap ? OutputCut::end : OutputCut::none;
    };
    const OutputCut out_cut = cut_of(run.stdout_text), err_cut = cut_of(run.stderr_text);
    for (ReleasedValues* values : released) {
        run.stdout_text = values->redact(std::move(run.stdout_text));
        run.stderr_text = values->redact(std::move(run.stderr_text));
    }
    if (!kept) return;
    run.stdout_text = mask_kept_secrets(std::move(run.stdout_text), out_cut);
    run.stderr_text = mask_kept_secrets(std::move(run.stderr_text), err_cut);
}

}  // namespace

bool login_refused(const PipedOutcome& run, const std::vector<std::string>& logins) {
    if (run.exit_code != 255 || !run.stdout_text.empty()) return false;
    const std::string said = fmt::format(": {} (", ssh::texts::host_trust::permission_denied);
    const auto refuses = [&](std::string_view line) {
        const std::size_t at = line.find(said);
        if (at == std::string_view::npos || !line.ends_with(").")) return false;
        return logins.empty() || std::any_of(logins.begin(), logins.end(), [&](const std::string& login) {
                   return line.substr(0, at).ends_with(login) &&
                          (at == login.size() || line[at - login.size() - 1] == ' ');
               });
    };
    std::string_view rest = run.stderr_text;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (refuses(line)) return true;
    }
    return false;
}

namespace {

// The logins of a run's hops as ssh names them when it is refused, "<user>@<host>" with the user
// and host name `ssh -G` read for each hop's words; none when a hop's reading lacks them.
std::vector<std::string> refused_logins(const std::vector<Result<ssh::SshDestination>>& hops) {
    std::vector<std::string> logins;
    for (const Result<ssh::SshDestination>& read : hops) {
        if (!read) return {};
        const auto user = read->find("user"), host = read->find("hostname");
        if (user == read->end() || host == read->end() || user->second.empty() || host->second.empty())
            return {};
        logins.push_back(user->second + "@" + host->second);
    }
    return logins;
}

}  // namespace

std::vector<std::string> run_config_words(const std::string& ssh_host, std::uint16_t port,
                                          const std::vector<std::string>& extra_options) {
    std::vector<std::string> words = ssh::ssh_command_base(ssh_host, port, "probe", "true");
    words.insert(words.begin() + 1, extra_options.begin(), extra_options.end());
    return words;
}

RunClosure plain_run_closure(std::chrono::nanoseconds limit) {
    return [limit](const std::vector<std::string>& argv, const std::vector<ssh::EnvChange>& env) {
        return run_piped_command(argv, env, limit, run_output_cap);
    };
}

std::shared_ptr<const FinalWordsAhead> read_final_words_ahead(const SshRunRequest& request,
                                                              SettingsReading settings,
                                                              const ExecuteContext& context) {
    const ssh::SshSettingsLaterReader read_later = later_reader(context);
    if (request.jump_route || request.host_fingerprint || !read_later) return nullptr;
    // The words read ahead are the run's only when they name the ssh the run will look up.
    const auto run_ssh = find_trusted_program("ssh");
    if (!run_ssh) return nullptr;
    auto dir = ssh::make_private_dir();
    if (!dir) return nullptr;
    auto ahead = std::make_shared<FinalWordsAhead>();
    // Removed by the later clean-up when the last holder lets go, as the run's own folder is.
    const auto held = std::make_shared<ssh::LaterRemovedDir>(std::move(*dir));
    ahead->dir = std::shared_ptr<const ssh::PrivateDir>(held, &*held->dir);
    ahead->extra_options = request.extra_options;
    auto config = ssh::name_run_ssh_config(request.extra_options, *ahead->dir);
    if (!config) return nullptr;
    ahead->config = std::move(*config);
    const std::vector<std::string> words =
        run_config_words(request.ssh_host, request.port, request.extra_options);
    // Without a pin the host-key options read nothing, so nothing waits for the answer here.
    const ssh::SshSettingsReader known = [&](const std::vector<std::string>& w) {
        return w == words ? settings.get() : context.ssh_g(w);
    };
    auto argv = run_ssh_argv(request, ahead->config, words, *ahead->dir, known, context, run_ssh->path);
    if (!argv) return nullptr;
    ahead->words = ssh::add_no_shared_connection_options(*argv);
    // The run takes the reading only when the text it was given is the one the run writes.
    ahead->reading = std::async(std::launch::async, [read_later, settings, words = ahead->words,
                                                     path = ahead->config.path]() {
                         FinalWordsAhead::Reading read;
                         read.settings = read_later(words, path, [&]() -> Result<std::string> {
                             read.config_text = ssh::run_ssh_config_text(TRY(settings.get()));
                             return *read.config_text;
                         });
                         return read;
                     }).share();
    return ahead;
}

Result<RunOutcome> execute_ssh_run(const SshRunRequest& request,
                                   std::shared_ptr<credentials::CredentialClient> client,
                                   std::shared_ptr<const RunNotifier> notifier, const RunClosure& closure,
                                   const std::filesystem::path& own_path, const ExecuteContext& context) {
    // A run through a jump host takes its own course.
    if (request.jump_route)
        return run_through_jump_host(request, client, notifier, closure, own_path, context);

    // The ssh the run starts, looked up once, only in folders that root alone may change: another
    // program of the person's could have put an "ssh" in a folder of theirs that PATH names first.
    const TrustedProgram run_ssh = TRY(find_trusted_program("ssh"));

    // The askpass server answers ssh's prompts with the values the run releases, and only while
    // the run's root is that ssh.
    RunAnswerers answerers =
        context.answerers ? context.answerers(request) : askpass_answerers(client, request, notifier);
    use_feeder_for_password(answerers, request);
    const std::shared_ptr<ReleasedValues> released = answerers.released;
    auto started = ssh::start_askpass_server(
        std::move(answerers.answers), [client] { return client->confirm_sign_in(); }, own_path,
        ssh::program_id(run_ssh));
    if (!started) return std::unexpected(ssh::askpass_start_failure());
    const AskpassStop askpass{*started};
    const std::vector<ssh::EnvChange> askpass_env = ssh::askpass_env(*askpass.server);

    // The run's private directory, its ssh configuration and the host-key options of its pin: the
    // directory and the file's name of a reading made ahead for this server's options.
    const FinalWordsAhead* ahead = request.final_words_ahead.get();
    if (ahead && (ahead->extra_options != request.extra_options || ahead->taken.exchange(true)))
        ahead = nullptr;
    // The run's own folder (its ssh configuration and pinned known_hosts).
    ssh::LaterRemovedDir own_dir;
    if (!ahead) own_dir.dir = TRY(ssh::make_private_dir());
    const ssh::PrivateDir& dir = ahead ? *ahead->dir : *own_dir.dir;
    const std::vector<std::string> words =
        run_config_words(request.ssh_host, request.port, request.extra_options);
    // One `ssh -G` answer for these words serves the configuration, the pin and the explanation:
    // the preparation's, when it read these very words (it may still be under way).
    const bool prepared_words = request.config_read && request.config_read->first == words;
    ssh::SshSettingsMemo memo{words, context.ssh_g};
    if (prepared_words)
        memo.reader = [reading = request.config_read->second, reader = context.ssh_g](
                          const std::vector<std::string>& w) -> Result<ssh::SshDestination> {
            Result<ssh::SshDestination> read = reading.get();
            return read ? read : reader(w);
        };
    const ssh::SshSettingsReader ssh_g = ssh::memo_ssh_settings(std::move(memo));
    // With the preparation's reading (it may still be under way) and no pin that needs it first,
    // the final words' reading starts at once and takes the configuration's text when it is there.
    const ssh::SshSettingsLaterReader read_later = later_reader(context);
    const bool read_early = prepared_words && !request.host_fingerprint && read_later;
    const ssh::RunConfigFile config =
        ahead ? ahead->config : TRY(ssh::name_run_ssh_config(request.extra_options, dir));
    const auto config_text = [&]() -> Result<std::string> {
        return ssh::run_ssh_config_text(TRY(ssh_g(words)));
    };
    if (!read_early) TRY(ssh::write_run_ssh_config_file(config.path, TRY(config_text())));
    const std::vector<std::string> argv =
        TRY(run_ssh_argv(request, config, words, dir, ssh_g, context, run_ssh.path));
    // The words the plan reads: ssh's own, with its refusal of shared connections.
    const std::vector<std::string> final_words = ssh::add_no_shared_connection_options(argv);
    ssh::SshSettingsMemo final_memo{final_words, context.ssh_g};
    if (read_early && ahead && ahead->words == final_words) {
        // The reading made ahead is ssh's answer for these words once the file holds its text.
        const std::string text = TRY(config_text());
        TRY(ssh::write_run_ssh_config_file(config.path, text));
        const FinalWordsAhead::Reading& read = ahead->reading.get();
        if (read.config_text == text && read.settings) final_memo.cell->settings = *read.settings;
    } else if (read_early) {
        auto early = std::async(std::launch::async,
                                [&] { return read_later(final_memo.words, config.path, config_text); });
        Result<std::string> text = config_text();
        Result<ssh::SshDestination> read = early.get();
        TRY(ssh::write_run_ssh_config_file(config.path, TRY(std::move(text))));
        if (read) final_memo.cell->settings = std::move(*read);
    }
    const ssh::SshSettingsReader final_ssh_g = ssh::memo_ssh_settings(std::move(final_memo));

    // The login's own key agent, and how the vault agent signs in with it.
    const std::shared_ptr<ssh::CredentialCalls> calls = ssh::credential_calls_for(client);
    const KeyAgentStop key_agent{context.login_key
                                     ? TRY(context.login_key(request))
                                     : TRY(login_key_agent(request, calls, notifier, own_path))};
    const ssh::AgentMode mode =
        run_agent_mode(request.login_plan, context.agent_call, key_agent.agent != nullptr);

    // ssh runs behind the vault agent of the run's plan.
    PipedOutcome outcome;
    const ssh::WrappedRunner runner = [&](const std::vector<std::string>& command,
                                          const std::filesystem::path& agent_socket) {
        std::vector<ssh::EnvChange> env = askpass_env;
        env.push_back({"SSH_AUTH_SOCK", agent_socket.string()});
        outcome = closure(command, env);
        return outcome.exit_code.value_or(255);
    };
    TRY(ssh::prepare_ssh_wrapper(
        calls,
        ssh::PlanRequest{
            .command = argv, .server_item = request.item_id, .described_item = request.described_item},
        ssh::AgentSettings{.replace_login = true,
                           .login_key_first = true,
                           .key_agent = key_agent.agent,
                           .run_approved = request.approval_id.has_value(),
                           .mode = mode},
        stderr_notes(), final_ssh_g, request.title, runner));

    // No released value, nor one this process released before, reaches the agent through the
    // program's output.
    redact_run_output(outcome, {released.get()}, context.mask_kept_secrets);

    // A host key ssh refused is said in the person's words, naming the key it was shown.
    const std::vector<ssh::PinnedHop> hops = {{.label = request.title,
                                               .host = request.granted_host,
                                               .destination_words = words,
                                               .pin = request.host_fingerprint}};
    if (auto refused =
            ssh::explain_ssh_failure(outcome.exit_code, outcome.stderr_text, hops, dir.path(), ssh_g))
        return std::unexpected(std::move(*refused));

    // The outcome, with a note on the login only when the server let ssh in nowhere.
    RunOutcome result{.run = std::move(outcome)};
    result.password_asked = ssh::password_was_asked(*askpass.server);
    const bool refused =
        result.run.exit_code == 255 && login_refused(result.run, refused_logins({final_ssh_g(final_words)}));
    if (auto kept = client->confirmed_sign_in(); kept && result.run.exit_code == 255) {
        result.note = failure_text(*kept);
        return result;
    }
    if (auto recorded = ssh::recorded_login_failure(*askpass.server);
        recorded && recorded->code != "password_not_stored" && recorded->code != "totp_not_stored") {
        result.note = recorded_failure_text(request, *recorded, request.title);
        // A process outside the run that asked for its secrets is what the person must hear of.
        if (refused && request.login_problem && recorded->code != ssh::texts::askpass_peer_refused)
            result.note = request.login_problem;
    }
    if (!result.note && refused && request.login_plan.login_id)
        result.note = login_failure_text(request.title, request.login_plan, true, result.password_asked,
                                         ssh::code_was_asked(*askpass.server));
    if (!result.note && refused && request.login_key_file)
        result.note = fill(texts::release::key_file_note, request.title);
    return result;
}

SshRunRequest jump_hop_request(const SshRunRequest& request) {
    const JumpRoute& jump = *request.jump_route;
    SshRunRequest hop;
    hop.item_id = jump.item_id;
    hop.title = jump.title;
    hop.granted_host = jump.granted_host;
    hop.ssh_host = jump.ssh_host;
    hop.port = jump.port;
    hop.user = jump.user;
    hop.login_plan = jump.login_plan;
    hop.login_key_file = jump.key_file;
    hop.host_fingerprint = jump.host_fingerprint;
    hop.approval_id = request.approval_id;
    hop.approved_at = request.approved_at;
    hop.approval_state = request.approval_state;
    hop.run_mark = request.via_run_mark;
    hop.remote_command = request.remote_command;
    // The jump's description goes with the server's: a run that reads its server afresh (one kept
    // while the person approved it) reads its jump host afresh too.
    if (request.described_item) hop.described_item = jump.described_item;
    return hop;
}

Result<RunOutcome> run_through_jump_host(const SshRunRequest& request,
                                         std::shared_ptr<credentials::CredentialClient> client,
                                         std::shared_ptr<const RunNotifier> notifier,
                                         const RunClosure& closure, const std::filesystem::path& own_path,
                                         const ExecuteContext& context) {
    // A run through a jump host needs a command for the server.
    if (auto refused = ssh::jump_needs_command(request.remote_command))
        return std::unexpected(std::move(*refused));
    // Both hops' ssh and the env that starts the jump's, looked up once in folders only root may
    // change: the proxy's shell would look a bare name up on PATH and hand it the jump's secrets.
    const TrustedProgram run_ssh = TRY(find_trusted_program("ssh"));
    const TrustedProgram env_program = TRY(find_trusted_program("env"));
    const SshRunRequest jump = jump_hop_request(request);
    const ssh::JumpHop jump_hop{jump.ssh_host, jump.port, jump.user};
    const std::optional<std::string> target = request.jump_route->via_host.value_or(request.granted_host);

    const ssh::LaterRemovedDir own_dir{TRY(ssh::make_private_dir())};
    const ssh::PrivateDir& dir = *own_dir.dir;

    // A plan without a login id leaves the base list's defaults.
    const auto login_options = [](const LoginPlan& plan) {
        return plan.login_id ? auth_method_options(plan, true) : std::vector<std::string>{};
    };
    const std::vector<std::string> server_login = login_options(request.login_plan);
    const std::vector<std::string> jump_login = login_options(jump.login_plan);

    // Each hop's words for its destination check: the server's as ssh reaches it through the jump.
    const std::vector<std::string> server_base = with_program(
        ssh::ssh_command_base(request.ssh_host, request.port, request.user, *request.remote_command),
        run_ssh.path);
    const std::vector<std::string> server_words =
        ssh::jump_proxy_argv(server_base, joined(server_login, request.extra_options), std::nullopt);
    const std::vector<std::string> jump_words = with_program(
        ssh::jump_host_command(jump_hop, joined(jump_login, request.extra_options), target), run_ssh.path);

    // One `ssh -G` answer per hop serves its destination check, its configuration and its pin.
    const ssh::SshSettingsReader ssh_g =
        ssh::memo_ssh_settings({server_words, ssh::memo_ssh_settings({jump_words, context.ssh_g})});

    // Both hops are read at once and checked in order: the server's refusal comes first.
    const auto [server_read, jump_read] = read_both(ssh_g, server_words, jump_words);
    for (const auto& [read, declared] :
         {std::pair{&server_read, &request.granted_host}, std::pair{&jump_read, &jump.granted_host}}) {
        const ssh::SshDestination destination = TRY(*read);
        TRY(ssh::check_ssh_destination(destination, *declared));
        TRY(ssh::refuse_shared_connection(destination));
    }

    // Each hop's own ssh configuration.
    const std::vector<std::string> jump_hop_options =
        TRY(ssh::write_run_ssh_config(request.extra_options, jump_words, ssh_g, dir));
    const std::vector<std::string> server_hop_options =
        TRY(ssh::write_run_ssh_config(request.extra_options, server_words, ssh_g, dir));

    // Both pins are looked up at once; the jump's refusal comes first.
    const ssh::PinHostKey pin = pin_or_default(context);
    auto server_pinned = std::async(std::launch::async, [&] {
        return pin(1, server_hop_options, request.jump_run_fingerprint, request.granted_host, server_words,
                   ssh_g, dir);
    });
    Result<std::vector<std::string>> jump_pinned =
        pin(0, jump_hop_options, jump.host_fingerprint, jump.granted_host, jump_words, ssh_g, dir);
    Result<std::vector<std::string>> server_pinned_keys = server_pinned.get();
    const std::vector<std::string> jump_keys = TRY(std::move(jump_pinned));
    const std::vector<std::string> server_keys = TRY(std::move(server_pinned_keys));

    // The jump host's final command becomes the server's proxy command.
    const std::vector<std::string> jump_options =
        joined(joined(ssh::base_ssh_options(), jump_login), jump_keys);
    const std::vector<std::string> jump_final =
        with_program(ssh::jump_host_command(jump_hop, jump_options, target), run_ssh.path);
    const std::string proxy_command = TRY(ssh::jump_proxy_command(jump_final, env_program.path));
    std::vector<std::string> server_options =
        joined(joined(ssh::base_ssh_options(), server_login), server_keys);
    server_options.push_back("-o");
    server_options.push_back(std::string(ssh::texts::jump::proxy_option_prefix) + proxy_command);

    const std::vector<std::string> argv = ssh::jump_proxy_argv(server_base, server_options, std::nullopt);

    // Each hop's key agent and vault-agent plan.
    const std::shared_ptr<ssh::CredentialCalls> calls = ssh::credential_calls_for(client);
    const KeyAgentStop jump_key{TRY(login_key_agent(jump, calls, notifier, own_path))};
    const KeyAgentStop server_key{context.login_key
                                      ? TRY(context.login_key(request))
                                      : TRY(login_key_agent(request, calls, notifier, own_path))};
    // Each plan reads `ssh -G` for its hop's final words: both are read at once beforehand, each
    // with the text its hop's file was written with (ssh's answer may be kept for that text), and
    // each plan takes its own answer (the jump's plan still comes first).
    const ssh::SshSettingsLaterReader read_later = later_reader(context);
    const ssh::SshSettingsReader final_reader =
        [&](const std::vector<std::string>& words) -> Result<ssh::SshDestination> {
        if (!read_later) return context.ssh_g(words);
        const bool jump_hop = words == jump_final;
        const std::vector<std::string>& destination = jump_hop ? jump_words : server_words;
        return read_later(
            words, (jump_hop ? jump_hop_options : server_hop_options).back(),
            [&]() -> Result<std::string> { return ssh::run_ssh_config_text(TRY(ssh_g(destination))); });
    };
    const auto [jump_final_read, server_final_read] = read_both(final_reader, jump_final, argv);
    const ssh::SshSettingsReader final_ssh_g =
        [&](const std::vector<std::string>& words) -> Result<ssh::SshDestination> {
        if (words == jump_final) return jump_final_read;
        if (words == argv) return server_final_read;
        return context.ssh_g(words);
    };
    auto jump_state =
        TRY(plan_hop_agent(calls, jump, jump_final, std::nullopt, jump_key.agent, final_ssh_g, context));
    auto server_state =
        TRY(plan_hop_agent(calls, request, argv, proxy_command, server_key.agent, final_ssh_g, context));

    // One askpass server for each hop.
    RunAnswerers jump_answerers = askpass_answerers(client, jump, notifier);
    const std::shared_ptr<ReleasedValues> jump_released = jump_answerers.released;
    // Both ask from below the server's ssh, the run's root.
    auto jump_started = ssh::start_askpass_server(
        std::move(jump_answerers.answers), [client] { return client->confirm_sign_in(); }, own_path,
        ssh::program_id(run_ssh));
    if (!jump_started) return std::unexpected(ssh::askpass_start_failure());
    const AskpassStop jump_askpass{*jump_started};
    RunAnswerers server_answerers =
        context.answerers ? context.answerers(request) : askpass_answerers(client, request, notifier);
    use_feeder_for_password(server_answerers, request);
    const std::shared_ptr<ReleasedValues> server_released = server_answerers.released;
    auto server_started = ssh::start_askpass_server(
        std::move(server_answerers.answers), [client] { return client->confirm_sign_in(); }, own_path,
        ssh::program_id(run_ssh));
    if (!server_started) return std::unexpected(ssh::askpass_start_failure());
    const AskpassStop server_askpass{*server_started};

    // The vault agents, declared after the askpass servers so that they stop first.
    auto jump_started_agent = ssh::start_vault_agent(std::move(jump_state), ssh::new_stop_flag());
    if (!jump_started_agent)
        return std::unexpected(ssh::agent_start_failure(io_error_text(jump_started_agent.error())));
    const VaultAgentStop jump_agent{std::move(*jump_started_agent)};
    auto server_started_agent = ssh::start_vault_agent(std::move(server_state), ssh::new_stop_flag());
    if (!server_started_agent)
        return std::unexpected(ssh::agent_start_failure(io_error_text(server_started_agent.error())));
    const VaultAgentStop server_agent{std::move(*server_started_agent)};

    // The server's ssh gets the server's askpass server and agent; the jump's ssh, started through
    // the proxy command, gets its own.
    std::vector<ssh::EnvChange> env = ssh::askpass_env(*server_askpass.server);
    env.push_back({"SSH_AUTH_SOCK", server_agent.agent->socket_path().string()});
    const std::vector<ssh::EnvChange> jump_env =
        ssh::jump_agent_env(jump_agent.agent->socket_path().string(), ssh::askpass_env(*jump_askpass.server));
    env.insert(env.end(), jump_env.begin(), jump_env.end());

    // The sign-in is confirmed just before ssh starts.
    if (auto confirmed = calls->confirm_sign_in(); !confirmed)
        return std::unexpected(ssh::use_not_confirmed_failure(std::move(confirmed.error())));
    PipedOutcome outcome = closure(argv, env);

    // No released value of either hop, nor one this process released before, reaches the agent
    // through the output.
    redact_run_output(outcome, {jump_released.get(), server_released.get()}, context.mask_kept_secrets);

    // A host key ssh refused is said in the person's words, for the hop that refused it.
    const std::vector<ssh::PinnedHop> hops = {{.label = jump.title,
                                               .host = jump.granted_host,
                                               .destination_words = jump_words,
                                               .pin = jump.host_fingerprint},
                                              {.label = request.title,
                                               .host = request.granted_host,
                                               .destination_words = server_words,
                                               .pin = request.jump_run_fingerprint}};
    if (auto refused =
            ssh::explain_ssh_failure(outcome.exit_code, outcome.stderr_text, hops, dir.path(), ssh_g))
        return std::unexpected(std::move(*refused));

    // The outcome, with a note on why a login failed: the server's first, then the jump's.
    RunOutcome result{.run = std::move(outcome)};
    const bool exit_255 = result.run.exit_code == 255;
    const bool refused =
        exit_255 && login_refused(result.run, refused_logins({jump_final_read, server_final_read}));
    const auto counted = [](const std::optional<Failure>& recorded) {
        return recorded && recorded->code != "password_not_stored" && recorded->code != "totp_not_stored";
    };
    bool peer_refused = false;
    if (auto recorded = ssh::recorded_login_failure(*server_askpass.server); counted(recorded)) {
        result.note = recorded_failure_text(request, *recorded, request.title);
        peer_refused = recorded->code == ssh::texts::askpass_peer_refused;
    } else if (auto recorded_jump = ssh::recorded_login_failure(*jump_askpass.server);
               counted(recorded_jump)) {
        result.note = recorded_failure_text(jump, *recorded_jump, jump.title);
        peer_refused = recorded_jump->code == ssh::texts::askpass_peer_refused;
    }
    if (exit_255) {
        if (auto kept = client->confirmed_sign_in())
            result.note = failure_text(*kept);
        else if (refused && request.login_problem && !peer_refused)
            result.note = request.login_problem;
    }
    if (!result.note && refused) {
        if (jump.login_key_file)
            result.note = fill(texts::release::key_file_note, jump.title);
        else if (request.login_key_file)
            result.note = fill(texts::release::key_file_note, request.title);
    }
    if (!result.note && refused) {
        if (jump.login_plan.login_id)
            result.note = login_failure_text(jump.title, jump.login_plan, true,
                                             ssh::password_was_asked(*jump_askpass.server),
                                             ssh::code_was_asked(*jump_askpass.server));
        if (!result.note && request.login_plan.login_id)
            result.note = login_failure_text(request.title, request.login_plan, true,
                                             ssh::password_was_asked(*server_askpass.server),
                                             ssh::code_was_asked(*server_askpass.server));
    }

    // The agents, askpass servers, key agents and directory go as their owners leave scope.
    result.password_asked =
        ssh::password_was_asked(*jump_askpass.server) || ssh::password_was_asked(*server_askpass.server);
    return result;
}

bool keep_after_failure(const SshRunRequest& request, const Failure& failure, bool started,
                        Clock::time_point now) {
    if (started) return false;
    if (!server_not_reached(failure.code) && !failure.may_repeat) return false;
    if (!request.approval_state || !request.approval_id) return false;
    return !request.approved_at || now - *request.approved_at < approval_life;
}

Result<RunOutcome> run_prepared_once(const SshRunRequest& request,
                                     std::shared_ptr<credentials::CredentialClient> client,
                                     std::shared_ptr<const RunNotifier> notifier, const RunClosure& closure,
                                     const std::filesystem::path& own_path, const ExecuteContext& context) {
    bool started = false, sign_in_changed = false, not_confirmed = false;
    const RunClosure guarded = [&](const std::vector<std::string>& argv,
                                   const std::vector<ssh::EnvChange>& env) {
        if (request.approval_state && request.approval_state->check_approval_id) {
            if (const auto sign_in = credentials::bound_sign_in(*client)) {
                switch (kept_approval_check(*client, *sign_in)) {
                    case ReuseAnswer::changed:
                        sign_in_changed = true;
                        break;
                    case ReuseAnswer::unconfirmed:
                        not_confirmed = true;
                        break;
                    case ReuseAnswer::usable:
                        break;
                }
            } else {
                not_confirmed = true;
            }
        }
        if (sign_in_changed || not_confirmed) return PipedOutcome{};
        started = true;
        return closure(argv, env);
    };
    Result<RunOutcome> result = execute_ssh_run(request, client, notifier, guarded, own_path, context);
    if (result && sign_in_changed) result = std::unexpected(credentials::sign_in_changed_failure(false));
    if (result && not_confirmed) result = std::unexpected(failure(k::use_not_confirmed, k::not_given));
    if (result) return result;

    Failure failed = result.error();
    const bool keep = keep_after_failure(request, failed, started, context.waiting->clock().now());
    if (keep) keep_waiting_run(*client, request.approval_state->call_key, request, *context.waiting);
    if (failed.may_repeat && failed.code == k::use_not_confirmed && keep)
        return std::unexpected(Failure{
            failed.code,
            fmt::format(fmt::runtime(k::kept_until), failed.message,
                        std::chrono::duration_cast<std::chrono::minutes>(WaitingSshRuns::entry_life).count()),
            true});
    if (failed.code == k::use_not_confirmed && request.approval_state &&
        request.approval_state->agent_approval_id && !started)
        return std::unexpected(credentials::sign_in_changed_failure(false));
    return std::unexpected(std::move(failed));
}

}  // namespace tavlin::ssh_run
