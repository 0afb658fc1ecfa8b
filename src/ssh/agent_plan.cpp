/*
 * Plans how a command signs in over ssh through the program's own agent, then starts that command.
 * The plan settles one declared target, from a server's grant or the asked host, reads the ssh
 * settings that would apply, and refuses those that lead elsewhere or reuse another connection.
 * What passes goes into an AgentState, which the agent works from. The order is
 * list_signing_keys_ahead (optional, to save a wait), plan_agent_ssh with the client it returns,
 * check_untapped_sign_in once the caller has filled in the state's mode and key agent, and
 * run_with_vault_agent_env last.
 */
#include "ssh/agent_plan.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "ssh/child_process.hpp"

namespace tavlin::ssh {
namespace {

// The ssh option letters that take an argument. A letter missing here would be read as a plain
// flag, its argument would be taken for the destination, and a later -F could be overlooked.
constexpr std::string_view kArgumentLetters = "BbcDEeFIiJLlmOoPpQRSWw";

// The server's describe answer opts in to ssh certificates.
bool takes_certificates(const Json& described) {
    // Anything but an object whose opted_in array holds that exact string counts as not opted in,
    // so an answer of another shape leaves the plan without a certificate.
    if (!described.is_object()) return false;
    auto opted = described.find("opted_in");
    return opted != described.end() && opted->is_array() &&
           std::any_of(opted->begin(), opted->end(),
                       [](const Json& v) { return v.is_string() && v == "ssh_certificates"; });
}

// Changes ASCII letters alone, whatever the locale, and leaves other bytes as they are. That is
// enough for the ssh keywords compared here, such as "None" or "NO".
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The name is looked up as given, so callers pass it in the lower-case spelling that the
// destination's keys use.
std::optional<std::string> setting(const SshDestination& destination, std::string_view name) {
    auto found = destination.find(std::string(name));
    if (found == destination.end()) return std::nullopt;
    return found->second;
}

// ssh takes the word none as switching a proxy off, so it counts the same as no setting at all.
bool absent_or_none(const SshDestination& destination, std::string_view name) {
    auto value = setting(destination, name);
    return !value || lower(*value) == "none";
}

}  // namespace

// Walks the words as ssh does, starting after the program's name. For "ssh -vF a host -F b ls -F
// c" it gives a and b: options may still follow the destination, but from ls on the words belong
// to the remote command, and its -F is not ssh's.
std::vector<std::string> ssh_config_file_arguments(const std::vector<std::string>& words) {
    std::vector<std::string> files;
    bool options_done = false;
    bool have_destination = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (!options_done && word == "--") {
            options_done = true;
            continue;
        }
        // A lone "-" is too short to be an option and counts as a plain word.
        if (!options_done && word.size() > 1 && word[0] == '-') {
            for (std::size_t j = 1; j < word.size(); ++j) {
                // Flags without an argument may be bundled before one that takes it, so in "-vF"
                // the v is passed over and F is reached.
                if (kArgumentLetters.find(word[j]) == std::string_view::npos) continue;
                std::string argument;
                // The argument is the rest of the word, as in "-Fconfig", or else the whole next
                // word, which ++i consumes so that it is not taken for the destination. With
                // neither, it stays empty.
                if (j + 1 < word.size())
                    argument = word.substr(j + 1);
                else if (i + 1 < words.size())
                    argument = words[++i];
                if (word[j] == 'F') files.push_back(argument);
                // The rest of the word was the argument, so its letters must not be read as
                // further options.
                break;
            }
            continue;
        }
        // The first plain word is the destination; a second one ends ssh's own arguments.
        if (have_destination) break;  // the remote command begins
        have_destination = true;
    }
    return files;
}

// Refuses a config file that can be read only once. The file is read for the plan and again when
// ssh runs, and a pipe drained by the first reading would leave ssh with other settings than those
// judged.
Result<void> check_config_file_argument(const std::filesystem::path& path) {
    const Failure once = failure(texts::ssh_config_read_once, texts::ssh_config_read_once_message);
    // Normalised first, so that a spelling such as "/dev/./fd/63" is matched as "/dev/fd/63".
    const std::filesystem::path normal = path.lexically_normal();
    const std::string text = normal.string();
    // True for the root itself or a path below it. The slash is required, so "/dev/fd/63" is under
    // "/dev/fd" and "/dev/fdx" is not.
    auto under = [&](std::string_view root) {
        return text == root ||
               (text.size() > root.size() && text.starts_with(root) && text[root.size()] == '/');
    };
    if (under("/dev/fd") || under("/proc")) return std::unexpected(once);
    if (text == "/dev/stdin" || text == "/dev/stdout" || text == "/dev/stderr") return std::unexpected(once);
    // A character device, which the file type test below would refuse, but it reads as empty each
    // time.
    if (text == "/dev/null") return {};
    // stat follows symbolic links, so a link is judged by what it points to: one to a named pipe
    // is refused.
    struct stat info {};
    if (::stat(normal.c_str(), &info) != 0) return {};  // ssh will say it is missing
    if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) return {};
    return std::unexpected(once);
}

// Requires that ssh goes straight to declared_target, which must already be in the form
// parse_host_arg gives, since the two are compared as text.
Result<void> check_ssh_destination(const SshDestination& destination, std::string_view declared_target) {
    for (std::string_view name : {"proxyjump", "proxycommand"}) {
        if (!absent_or_none(destination, name))
            return std::unexpected(
                failure_with_message(texts::jump_host_not_supported,
                                     fmt::format(fmt::runtime(texts::through_jump_host), declared_target)));
    }
    std::string host = setting(destination, "hostname").value_or("");
    const std::string port = setting(destination, "port").value_or("22");
    // An IPv6 address needs brackets before a port is added: "::1" with port 22 becomes
    // "[::1]:22".
    if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
    const std::string composed = host + ":" + port;
    // An address that cannot be parsed is refused like one that differs.
    auto parsed = parse_host_arg(composed);
    if (!parsed || *parsed != declared_target)
        return std::unexpected(failure_with_message(
            texts::destination_mismatch,
            fmt::format(fmt::runtime(texts::connects_elsewhere), composed, declared_target)));
    return {};
}

// As check_ssh_destination, but lets one proxy through: the command the caller expects, compared
// character for character. With no expected command, no proxy is allowed.
Result<void> check_jump_destination(const SshDestination& destination, std::string_view declared_target,
                                    const std::optional<std::string>& expected_proxy_command) {
    if (!expected_proxy_command) return check_ssh_destination(destination, declared_target);
    const auto proxy = setting(destination, "proxycommand");
    if (!absent_or_none(destination, "proxyjump") || !proxy || *proxy != *expected_proxy_command)
        return std::unexpected(failure_with_message(
            texts::jump_host_not_supported,
            fmt::format(fmt::runtime(texts::through_unnamed_jump_host), declared_target)));
    // The proxy has been accepted, so a copy without it goes through the direct check, which still
    // compares host and port with the target.
    SshDestination direct = destination;
    direct["proxycommand"] = "none";
    return check_ssh_destination(direct, declared_target);
}

// A control path lets ssh join a connection that is already signed in, and then the agent would
// not be asked at all.
Result<void> refuse_control_path(const SshDestination& destination) {
    const auto path = setting(destination, "controlpath");
    if (path && !path->empty() && lower(*path) != "none")
        return std::unexpected(failure(texts::shared_connection, texts::shared_connection_message));
    return {};
}

// Also refuses a ControlMaster that is on, such as "auto" or "ask", since this ssh would then
// offer its own connection to others.
Result<void> refuse_shared_connection(const SshDestination& destination) {
    TRY(refuse_control_path(destination));
    const auto master = setting(destination, "controlmaster");
    if (master && !master->empty() && lower(*master) != "no" && lower(*master) != "false")
        return std::unexpected(failure(texts::shared_connection, texts::shared_connection_message));
    return {};
}

// Each step that can fail comes before the state is made, so a failure returns no half-filled
// state. The certificate is asked for last, after the command and its destination have passed, so
// a refused plan leaves no certificate issued.
Result<std::shared_ptr<AgentState>> plan_agent_ssh(std::shared_ptr<CredentialCalls> client,
                                                   const PlanRequest& request,
                                                   const std::optional<std::string>& expected_proxy_command,
                                                   NoteSink note_sink, const SshSettingsReader& runner) {
    std::optional<std::string> declared_target;
    std::optional<std::string> pinned;
    bool certificate_mode = false;
    if (request.server_item) {
        // A description the caller already holds saves the call.
        Json described;
        if (request.described_item)
            described = *request.described_item;
        else
            described =
                TRY(client->call_tool("describe_credential", Json{{"item_id", *request.server_item}}));
        const std::string granted = TRY(granted_ssh_host(described));
        if (auto fingerprint = text_of(described, "host_fingerprint"); fingerprint && !fingerprint->empty())
            pinned = fingerprint;
        certificate_mode = takes_certificates(described);
        // A host named along with a server may only repeat the granted one; it cannot widen the
        // grant.
        if (request.host) {
            const std::string asked = TRY(parse_host_arg(*request.host));
            if (asked != granted)
                return std::unexpected(failure_with_message(
                    texts::host_not_granted,
                    fmt::format(fmt::runtime(texts::host_not_granted_plan), asked, granted)));
        }
        declared_target = granted;
    } else if (request.host) {
        // Without a server item the asked host is the target, with no pinned fingerprint and no
        // certificate.
        declared_target = TRY(parse_host_arg(*request.host));
    } else if (!request.sshsig_only) {
        // A request for signatures alone may go without a host. It then has no declared target,
        // and the destination checks below are skipped.
        return std::unexpected(failure(texts::invalid_arguments, texts::name_the_host));
    }

    if (request.command.empty() || std::any_of(request.command.begin(), request.command.end(),
                                               [](const std::string& w) { return w.empty(); }))
        return std::unexpected(failure(texts::invalid_arguments, texts::name_the_command));

    KnownHostsSettings known_hosts = default_known_hosts_settings();
    if (declared_target) {
        SshDestination destination;
        if (is_ssh_program(request.command) && request.command.size() > 1) {
            // Checked before the runner is handed the same command, because reading the settings
            // would already use up a file that can be read once.
            for (const std::string& file : ssh_config_file_arguments(request.command))
                TRY(check_config_file_argument(file));
            destination = TRY(runner(request.command));
            TRY(check_jump_destination(destination, *declared_target, expected_proxy_command));
            TRY(refuse_shared_connection(destination));
        } else {
            // Another program, or ssh without arguments, has no ssh arguments to read, so the
            // settings are those of a plain ssh to the declared target.
            std::string host;
            std::string port = "22";
            const std::string& target = *declared_target;
            // For "[::1]:2222" the "]:" is at 4, which gives host "::1" and port "2222". Looking
            // for the first colon would cut inside the address, so brackets are tried first.
            const std::size_t close = target.find("]:");
            if (target.starts_with('[') && close != std::string::npos) {
                host = target.substr(1, close - 1);
                port = target.substr(close + 2);
            } else if (const std::size_t colon = target.find(':'); colon != std::string::npos) {
                host = target.substr(0, colon);
                port = target.substr(colon + 1);
            } else {
                host = target;
            }
            destination = TRY(runner({"ssh", "-p", port, host}));
            TRY(refuse_control_path(destination));
        }
        known_hosts = known_hosts_settings(destination);
    }

    std::shared_ptr<const IssuedCertificate> certificate;
    if (certificate_mode && request.server_item) {
        // Holds its own reference to the client, which is moved into the state further down.
        const CertificateToolCall tool =
            [client](std::string_view name, const std::string& item_id, const std::string& public_key,
                     const std::optional<std::string>& approval_id) -> Result<Json> {
            Json arguments{{"item_id", item_id}, {"public_key", public_key}};
            if (approval_id) arguments["approval_id"] = *approval_id;
            return client->call_tool(name, arguments);
        };
        // Both the shared sink and the function in it may be unset, and either way the line is
        // dropped.
        auto show = [note_sink](std::string_view line) {
            if (note_sink && *note_sink) (*note_sink)(line);
        };
        certificate = TRY(request_ssh_certificate(tool, *request.server_item, show));
    }

    auto state = std::make_shared<AgentState>();
    state->known_hosts = std::move(known_hosts);
    state->declared_target = declared_target;
    state->key_item = request.key_item;
    // With a certificate the server item is left out of the state, as the sign-in then rests on
    // the certificate.
    if (!certificate) {
        state->server_item = request.server_item;
        // The server's grant was read above for this very plan: the agent does not ask Corvane
        // for it again while ssh waits for its identities.
        if (request.server_item) {
            state->granted_server_target_known = true;
            state->granted_server_target = declared_target;
        }
    }
    state->certificate = std::move(certificate);
    // ssh asks the agent for its identities itself, so for ssh a listing made early can be kept
    // for that first request.
    state->list_on_start = is_ssh_program(request.command);
    set_pinned_fingerprint(*state, pinned);
    state->client = std::move(client);
    state->note_sink = std::move(note_sink);
    return state;
}

// Stops a run that must sign in without a person's tap when nothing could do so. plan_agent_ssh
// sets neither mode nor key_agent, so both must be in the state before this call. A certificate or
// a key the key agent holds is enough, and then nothing is listed.
Result<void> check_untapped_sign_in(AgentState& state, const std::optional<std::string>& server_name) {
    if (state.mode == AgentMode::interactive) return {};
    note_agent_event("judged");
    const bool key_agent_holds = state.key_agent && !state.key_agent->identities.empty();
    if (state.mode == AgentMode::require_granted && !state.certificate && !key_agent_holds) {
        auto identities = TRY(list_agent_identities(state));
        if (identities.empty()) {
            note_agent_event(texts::no_untapped_sign_in);
            start_refusal_report(state, texts::no_untapped_sign_in, std::nullopt);
            const std::string server =
                server_name ? "\"" + *server_name + "\"" : std::string(texts::this_server);
            return std::unexpected(failure_with_message(
                texts::no_untapped_sign_in,
                fmt::format(fmt::runtime(texts::no_untapped_sign_in_message), server,
                            state.run_approved ? texts::outcome_run_approved : texts::outcome_nobody_asked)));
        }
        if (state.list_on_start) {
            // Read moments before ssh starts: it answers ssh's first identities request.
            std::lock_guard lock(state.first_listing_mutex);
            state.first_listing = std::move(identities);
        }
    }
    return {};
}

namespace {

// One object serves both the early request and the comparison in call_tool, so the two cannot
// drift apart.
const Json& signing_keys_query() {
    static const Json query{{"type", "signing_key"}};
    return query;
}

// The client whose first signing-key listing was asked when it was made.
class ListedAhead final : public CredentialCalls {
public:
    // The listing runs on a thread of its own while other calls go to the same client, so that
    // client must bear calls from two threads. The lambda copies inner_ because the parameter has
    // been moved from by then.
    explicit ListedAhead(std::shared_ptr<CredentialCalls> inner)
        : inner_(std::move(inner)), listing_(std::async(std::launch::async, [client = inner_] {
              return client->call_tool("list_credentials", signing_keys_query());
          })) {}

    Result<Json> call_tool(std::string_view name, const Json& arguments) override {
        if (name == "list_credentials" && arguments == signing_keys_query()) {
            std::unique_lock lock(mutex_);
            if (listing_.valid()) {
                // Moving the future out leaves listing_ invalid, so one caller gets the early
                // answer, even if it is a failure, and later ones ask anew. The lock is released
                // before get(), which may wait for the network.
                std::future<Result<Json>> listing = std::move(listing_);
                lock.unlock();
                return listing.get();
            }
        }
        return inner_->call_tool(name, arguments);
    }
    // From here on calls pass straight through. A method added to CredentialCalls with a default
    // body must be forwarded here too, or it would not reach the wrapped client.
    Result<void> confirm_sign_in() override { return inner_->confirm_sign_in(); }
    Result<void> confirm_use() override { return inner_->confirm_use(); }
    Result<Json> report_sign_in_refused(std::string_view server_item, std::string_view code,
                                        const std::optional<std::string>& key_item) override {
        return inner_->report_sign_in_refused(server_item, code, key_item);
    }
    Result<std::vector<Bytes>> sign_with_vault_key(std::string_view key_item, std::string_view algorithm,
                                                   const std::vector<Bytes>& digests, std::string_view label,
                                                   const std::function<void(std::string_view)>& note,
                                                   bool may_ask) override {
        return inner_->sign_with_vault_key(key_item, algorithm, digests, label, note, may_ask);
    }
    ClientHooks hooks() override { return inner_->hooks(); }
    Result<void> start_call() override { return inner_->start_call(); }
    Result<void> check_sign_in_unchanged() override { return inner_->check_sign_in_unchanged(); }
    std::optional<std::string> bound_sign_in() override { return inner_->bound_sign_in(); }
    bool sign_in_has_changed(std::string_view sign_in) override {
        return inner_->sign_in_has_changed(sign_in);
    }
    Result<Json> release_key(std::string_view item_id, std::string_view operation, std::string_view host,
                             std::string_view login_id, std::string_view public_key,
                             std::string_view approval_id) override {
        return inner_->release_key(item_id, operation, host, login_id, public_key, approval_id);
    }
    Result<Json> release_key_once(std::string_view item_id, std::string_view operation, std::string_view host,
                                  std::string_view login_id, std::string_view public_key,
                                  std::string_view approval_id) override {
        return inner_->release_key_once(item_id, operation, host, login_id, public_key, approval_id);
    }
    Result<Json> release_key_for(std::string_view item_id, std::string_view operation, std::string_view host,
                                 std::string_view login_id, std::string_view public_key,
                                 const std::optional<std::string>& run_mark) override {
        return inner_->release_key_for(item_id, operation, host, login_id, public_key, run_mark);
    }
    Result<OneTimeKey> one_time_key() override { return inner_->one_time_key(); }
    Result<SecretBytes> open_sealed_answer(const OneTimeKey& key, const Json& sealed,
                                           std::string_view aad) override {
        return inner_->open_sealed_answer(key, sealed, aad);
    }

private:
    // Must stay declared before listing_: members are initialised in this order, and the listing's
    // thread is given a copy of this one.
    std::shared_ptr<CredentialCalls> inner_;
    std::mutex mutex_;
    // Comes from std::async, so destroying this object with the listing unclaimed waits until the
    // call has ended.
    std::future<Result<Json>> listing_;
};

}  // namespace

std::shared_ptr<CredentialCalls> list_signing_keys_ahead(std::shared_ptr<CredentialCalls> client,
                                                         const PlanRequest& request, AgentMode mode,
                                                         const std::shared_ptr<KeyAgent>& key_agent) {
    // The same conditions under which check_untapped_sign_in lists, as far as they are known
    // before the plan: a certificate is known only from a server described beforehand.
    const bool lists =
        client && mode == AgentMode::require_granted && is_ssh_program(request.command) &&
        !(key_agent && !key_agent->identities.empty()) &&
        (!request.server_item || (request.described_item && !takes_certificates(*request.described_item)));
    // Where no listing is sure to be wanted, or there is no client, the caller gets back what it
    // passed.
    if (!lists) return client;
    return std::make_shared<ListedAhead>(std::move(client));
}

// Runs the command on this process's own streams and returns its exit code: 127 when there is no
// command or it cannot be started, 1 when its end gives no code.
int run_with_vault_agent_env(const std::vector<std::string>& command,
                             const std::filesystem::path& agent_socket) {
    if (command.empty()) return 127;
    const SpawnOptions options{
        .argv = command,
        .env = {{"SSH_AUTH_SOCK", agent_socket.string()}, {"SSH_AGENT_PID", std::nullopt}},
        .in = Stdio::inherit,
        .out = Stdio::inherit,
        .err = Stdio::inherit};
    // A starting value that the first attempt replaces.
    sys::IoResult<Child> child = std::unexpected(io_error_from_errno(ETXTBSY));
    // The system refuses to run a program file that is still open for writing, which usually
    // passes soon. A hundred tries 20 ms apart allow about two seconds; any other error ends the
    // loop at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        child = spawn_child(options);
        if (child || child.error().code != std::errc::text_file_busy) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!child) {
        const std::string line = fmt::format(fmt::runtime(texts::program_not_started), command.front(),
                                             io_error_text(child.error()));
        std::fwrite(line.data(), 1, line.size(), stderr);
        return 127;
    }
    auto status = process::wait(child->pid);
    if (!status) return 1;
    return exit_code_of(*status).value_or(1);
}

}  // namespace tavlin::ssh
