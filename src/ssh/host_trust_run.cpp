/*
 * Signs in to one server with the OpenSSH client, runs a remote command there and turns the ssh
 * output into a step result. The step settles the host key first, so a key that cannot be pinned
 * ends it before any login secret is used. It then starts the agents for a login key and an
 * askpass server for a password, and runs ssh against them. While ssh runs, the probe feeder
 * decides between a cancel and a commit through one atomic flag. The guard is shared by these
 * parts, so they test the same session and the first refusal recorded is the one returned.
 */
#include "ssh/host_trust_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/sys.hpp"
#include "ssh/askpass.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/key_agent.hpp"
#include "ssh/private_dir.hpp"
#include "ssh/vault_agent.hpp"

namespace tavlin::ssh {

namespace t = texts::host_trust_run;
namespace ht = texts::host_trust;
namespace hk = texts::host_keys;

// An unset session_guard counts as a session that holds, so a guard made without one refuses
// nothing.
Result<void> TrustRunGuard::check() {
    if (!session_guard) return {};
    return session_guard();
}

// The first failure stays and later ones are dropped, since what follows a refusal is usually only
// its consequence.
void TrustRunGuard::record(const Failure& f) {
    std::lock_guard lock(mutex);
    if (!failure) failure = f;
}

std::optional<Failure> TrustRunGuard::recorded() {
    std::lock_guard lock(mutex);
    return failure;
}

std::optional<SecretText> trust_probe_feeder(std::string_view, TrustRunGuard& guard, CancelFlag& cancel,
                                             TrustInputLock& lock, std::string_view password) {
    // The session is tested before the flag is touched, so a refusal here leaves the run
    // uncommitted.
    if (!guard.check()) return std::nullopt;
    TrustRunState expected = TrustRunState::running;
    // This exchange settles the race with a cancel: whichever side moves the flag away from
    // running first wins. On failure, expected holds the actual state, so a run already committed
    // goes on and a cancelled one gets no input.
    if (!cancel.compare_exchange_strong(expected, TrustRunState::committed) &&
        expected != TrustRunState::committed)
        return std::nullopt;
    {
        // Set before the input is returned, so go_written means that the go line was handed to the
        // runner, not that the server received it.
        std::lock_guard held(lock.mutex);
        lock.go_written = true;
    }
    SecretText input;
    // The 4 extra bytes are the two of "GO" and the two line feeds, so the buffer need not grow
    // while it holds the password.
    input.reserve(password.size() + 4);
    input += ht::go_line;
    input += '\n';
    input += password;
    input += '\n';
    return input;
}

// These members are defined here because the header only forward-declares VaultAgent, and the
// unique_ptr needs the complete type to destroy it.
TrustLoginAgent::TrustLoginAgent() = default;
TrustLoginAgent::TrustLoginAgent(TrustLoginAgent&&) noexcept = default;
TrustLoginAgent& TrustLoginAgent::operator=(TrustLoginAgent&&) noexcept = default;
// The vault agent goes first because it signs through the key agent. A moved-from object holds
// null pointers and stops nothing.
TrustLoginAgent::~TrustLoginAgent() {
    if (vault_agent) vault_agent->stop();
    if (key_agent) stop_key_agent(*key_agent);
}

namespace {

// The algorithm name a key blob begins with (a 32-bit big-endian length and that many bytes).
std::optional<std::string> blob_algorithm(ByteView blob) {
    // Four bytes are needed for the length, and this test also keeps blob.size() - 4 below from
    // wrapping around.
    if (blob.size() < 4) return std::nullopt;
    // For example, 00 00 00 0b gives length 11, and the next 11 bytes are then "ssh-ed25519".
    const std::uint32_t length = (std::uint32_t(blob[0]) << 24) | (std::uint32_t(blob[1]) << 16) |
                                 (std::uint32_t(blob[2]) << 8) | std::uint32_t(blob[3]);
    if (length == 0 || length > blob.size() - 4) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(blob.data() + 4), length);
    // The name is written into a one-line public key file later, so anything but a plain key type
    // is refused.
    if (!is_plain_key_type(name)) return std::nullopt;
    return name;
}

}  // namespace

// Loads the key into a key agent, writes its public half to a file in dir and puts a vault agent
// in front of the key agent. On a failure after the key agent has started, the destructor of the
// local agent object stops it.
Result<TrustLoginAgent> start_trust_login_agent(const SecretText& key_material,
                                                const std::optional<SecretText>& passphrase,
                                                std::string_view ssh_host,
                                                const std::optional<std::string>& pin,
                                                const KnownHostsSettings& known_hosts,
                                                const TrustRunContext& context, const PrivateDir& dir) {
    std::string target = TRY(parse_host_arg(ssh_host));
    if (!context.door_client)
        return std::unexpected(
            failure("not_available", "The trust door's agent client is not available in this build yet."));
    std::optional<SecretBytes> phrase;
    if (passphrase) phrase = SecretBytes(byte_view(passphrase->view()));
    const SecretBytes material(byte_view(key_material.view()));
    std::shared_ptr<TrustRunGuard> guard = context.guard;
    // The lambda holds its own reference to the guard, so the check stays valid for as long as the
    // key agent keeps it. Without a guard it passes.
    ReleaseCheck check = [guard]() -> Result<void> { return guard ? guard->check() : Result<void>{}; };
    TrustLoginAgent agent;
    agent.key_agent = TRY(start_login_key_agent(material.view(), std::move(phrase), check,
                                                KeyAgentSettings{context.program}, true));
    // This must come before front(), which is undefined on an empty list.
    if (agent.key_agent->identities.empty())
        return std::unexpected(failure(t::key_not_loaded, t::key_not_listed));
    const Bytes& blob = agent.key_agent->identities.front().key_blob;
    const std::optional<std::string> algorithm = blob_algorithm(blob);
    if (!algorithm) return std::unexpected(failure(t::key_not_loaded, t::key_not_offered));
    TRY(check_temp_dir_path(dir.path()));

    const std::optional<std::string> hex = random_u64_hex();
    if (!hex) return std::unexpected(public_half_failure());
    agent.key_file = dir.path() / fmt::format("{}{}.pub", t::login_key_file_prefix, *hex);
    // The usual public key line, algorithm then base64 blob. ssh can take such a file as an
    // identity and ask the agent for the signature, so the private key is never written here.
    const std::string line = fmt::format("{} {}\n", *algorithm, base64_encode(blob));
    // O_EXCL makes an existing file of that name an error instead of overwriting it. The result of
    // close is tested too, since a write error may only show up there.
    auto file = sys::open(agent.key_file, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!file || !sys::write_all(file->get(), line) || !file->close())
        return std::unexpected(public_half_failure());

    auto state = std::make_shared<AgentState>();
    state->known_hosts = known_hosts;
    // The login key signs only a login to this server (its host key checked against the pin).
    state->declared_target = std::move(target);
    // Set on the state before start_vault_agent, so the agent has the pin from its first request.
    set_pinned_fingerprint(*state, pin);
    state->key_agent = agent.key_agent;
    state->login_key_first = true;
    state->client = context.door_client ? context.door_client() : nullptr;
    auto started = start_vault_agent(state, new_stop_flag());
    if (!started) return std::unexpected(vault_agent_start_failure());
    agent.vault_agent = std::move(*started);
    return agent;
}

// Ends in one of three ways: a failure when the run could not be set up, an early result when the
// host key is unknown or does not match, or a full result once ssh has run. The mode is not used
// here.
Result<TrustStepResult> run_trust_server_step(const TrustPlan& plan, TrustLogin& login, TrustMode,
                                              std::string_view action, const std::string& remote_command,
                                              const TrustRunContext& context) {
    if (!context.pin_host_key)
        return std::unexpected(
            failure("not_available", "Pinning a server's host key is not available in this build yet."));
    const auto [host, port] = split_host_port(plan.ssh_host);
    // The ssh started is the one looked up here, and the one the askpass server answers.
    const TrustedProgram ssh = TRY(find_trusted_program("ssh"));
    PrivateDir dir = TRY(make_private_dir());

    // One `ssh -G` answer serves every step of the run.
    const std::vector<std::string> probe_words =
        ssh_command_base(host, port, t::probe_user, std::string(t::probe_command));
    SshSettingsReader reader = memo_ssh_settings(SshSettingsMemo{probe_words, context.reader});
    const std::vector<std::string> config_options = TRY(write_run_ssh_config({}, probe_words, reader, dir));

    // The host-key options carry the run's own configuration ("-F"), so the person's
    // ~/.ssh/config cannot steer this run to another host or through a proxy.
    auto pinned = host_key_options(HostKeyRoute{config_options, plan.ssh_host, probe_words},
                                   plan.host_fingerprint, dir, reader, context.pin_host_key);
    if (!pinned) {
        // A revoked key is a failure with its own message, and a mismatch is first tested for a
        // revoked pin so that it gets that message too. Only a plain unknown or mismatch becomes
        // an early result, with the code as its reason; other codes pass through unchanged.
        const std::string& code = pinned.error().code;
        if (code == hk::host_key_revoked)
            return std::unexpected(revoked_pin_failure(plan.server, plan.host_fingerprint.value_or("")));
        if (code == hk::host_key_mismatch &&
            pin_is_revoked(plan.host_fingerprint, plan.ssh_host, probe_words, reader))
            return std::unexpected(revoked_pin_failure(plan.server, plan.host_fingerprint.value_or("")));
        if (code == hk::host_key_unknown || code == hk::host_key_mismatch) {
            TrustStepResult early;
            early.early = true;
            early.outcome = ht::failed;
            early.reason = code;
            return early;
        }
        return std::unexpected(pinned.error());
    }

    const SshDestination destination = TRY(reader(probe_words));
    const KnownHostsSettings known_hosts = known_hosts_settings(destination);

    std::optional<TrustLoginAgent> agent;
    if (login.key_material) {
        agent = TRY(start_trust_login_agent(*login.key_material, login.passphrase, plan.ssh_host,
                                            plan.host_fingerprint, known_hosts, context, dir));
    }
    const IdentityOptions identity = identity_options(
        agent ? std::optional<IdentityKey>(IdentityKey{agent->key_file, agent->vault_agent->socket_path()})
              : std::nullopt);
    // The key agent has the key by now, so the login's copies are dropped before ssh starts
    // instead of being kept for the whole run.
    login.key_material.reset();
    login.passphrase.reset();

    std::vector<std::string> inserted = {"-o", "LogLevel=ERROR"};
    inserted.insert(inserted.end(), identity.words.begin(), identity.words.end());
    // With a key and no password, ssh is held to public key login, so it does not go on to methods
    // that would ask for an answer nobody can give.
    if (agent && login.password.empty())
        inserted.insert(inserted.end(), {"-o", "PreferredAuthentications=publickey"});
    inserted.insert(inserted.end(), pinned->base.begin(), pinned->base.end());
    inserted.insert(inserted.end(), pinned->host_keys.begin(), pinned->host_keys.end());
    std::vector<std::string> argv = ssh_command_base(host, port, login.username, remote_command);
    // The options go right after the program name, ahead of everything else in the command. ssh
    // keeps the first value it gets for an option, so these win over a later duplicate.
    argv.insert(argv.begin() + 1, inserted.begin(), inserted.end());
    argv = add_no_shared_connection_options(argv);
    // Starts the very program whose id is given to the askpass server below, with no second search
    // of the path.
    argv.front() = ssh.path;

    std::shared_ptr<TrustRunGuard> guard = context.guard ? context.guard : std::make_shared<TrustRunGuard>();
    std::shared_ptr<AskpassServer> askpass;
    std::vector<EnvChange> env;
    if (!login.password.empty()) {
        // The askpass server gets its own copy, because it is still running when login.password is
        // cleared after the run.
        auto shared = std::make_shared<SecretText>(login.password);
        AskpassAnswers answers;
        answers.password = [shared]() -> Result<SecretBytes> {
            return SecretBytes(byte_view(shared->view()));
        };
        auto started = start_askpass_server(
            std::move(answers), [guard]() { return guard->check(); }, context.program, program_id(ssh));
        if (!started) return std::unexpected(askpass_start_failure());
        askpass = std::move(*started);
        env = askpass_env(*askpass);
    }
    // Set with or without a key, so that ssh does not inherit the person's own agent socket from
    // this process.
    env.push_back({"SSH_AUTH_SOCK", agent ? agent->vault_agent->socket_path().string() : std::string()});
    // Without a password there is no askpass server, so prompting through a helper is turned off.
    // SSH_ASKPASS and DISPLAY are cleared as well, for ssh clients that do not know
    // SSH_ASKPASS_REQUIRE.
    if (login.password.empty()) {
        env.push_back({"SSH_ASKPASS_REQUIRE", "never"});
        env.push_back({"SSH_ASKPASS", ""});
        env.push_back({"DISPLAY", ""});
    }

    auto input_lock = std::make_shared<TrustInputLock>();
    std::shared_ptr<CancelFlag> cancel =
        context.cancel ? context.cancel : std::make_shared<CancelFlag>(TrustRunState::running);
    const SecretText& password = login.password;
    // The feeder reads the password through a view and captures locals by reference, so
    // login.password may only be cleared after the runner returns.
    ProcessRun run = context.runner(ht::probe_marker, argv, env, context.limit, [&](std::string_view line) {
        return trust_probe_feeder(line, *guard, *cancel, *input_lock, password.view());
    });
    login.password = SecretText();

    TrustStepResult result;
    const TrustReading reading = read_trust_markers(run.out, run.err, run.exit_code, run.timed_out, action);
    result.outcome = reading.outcome;
    result.reason = reading.reason;
    const std::vector<PinnedHop> hops = {
        PinnedHop{plan.server, plan.ssh_host, probe_words, plan.host_fingerprint}};
    // A host key refusal overrides what the markers said, while any other refusal leaves that
    // reading as it is.
    if (const std::optional<Failure> refusal =
            explain_ssh_failure(run.exit_code, run.err, hops, dir.path(), reader)) {
        const bool key_code = refusal->code == hk::host_key_mismatch ||
                              refusal->code == hk::host_key_unknown || refusal->code == hk::host_key_revoked;
        if (key_code) {
            result.outcome = ht::failed;
            result.reason = std::string(refusal->code == hk::host_key_mismatch ? hk::host_key_mismatch
                                                                               : hk::host_key_unknown);
            std::optional<std::string> seen;
            // Index 0 is the only hop in the list above. The read is capped at 65536 bytes, and
            // seen stays empty when there is no record; it has to happen before the directory is
            // removed.
            if (auto bytes = read_regular_file(seen_record_path(dir.path(), 0), 1 << 16))
                seen = std::string(bytes->begin(), bytes->end());
            result.presented = first_fingerprint_line(seen);
        }
    }
    // Moved only now, because the marker reading above still needed the output.
    result.out = std::move(run.out);
    {
        std::lock_guard held(input_lock->mutex);
        result.go_written = input_lock->go_written;
    }

    if (askpass) {
        // Taken before the guard is read below, so a refusal by the askpass server reaches the
        // result unless an earlier one was recorded.
        if (auto failed = recorded_login_failure(*askpass)) guard->record(*failed);
        stop_askpass_server(*askpass);
    }
    // The agents are stopped before the directory with their key file is removed.
    agent.reset();
    remove_private_dir(dir);
    result.recorded = guard->recorded();
    return result;
}

}  // namespace tavlin::ssh
