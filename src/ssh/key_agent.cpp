/*
 * Holds a login's SSH key in an ssh-agent started for one run, and obtains that key through a
 * release that may need a person's approval. release_login_key asks the client, opens the sealed
 * answer and passes the key through start_login_key_agent to start_key_agent, which yields a
 * connected KeyAgent. When approval is needed, a caller without a run record waits for it, while
 * one with a record gets "tap_answered" and must repeat the call. Between the two calls the
 * approval and its one-time key stay in KeptKeyApprovals. Each agent's connection and the table
 * have their own mutex.
 */
#include "ssh/key_agent.hpp"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "ssh/agent_wire.hpp"
#include "ssh/child_process.hpp"
#include "ssh/local_socket.hpp"

namespace tavlin::ssh {

Failure key_agent_unavailable(std::string_view detail) {
    return failure_with_message(texts::key_agent_unavailable,
                                fmt::format(fmt::runtime(texts::key_agent_unavailable_message), detail));
}

Failure public_half_failure() {
    return failure(texts::socket_unavailable, texts::public_half_not_written);
}

KeyAgent::~KeyAgent() {
    stop_key_agent(*this);
}

// Taking the mutex first lets an exchange in progress end before its connection goes; later
// requests then fail with "the key agent went away". The pid is set back to -1 so that a second
// stop, such as the destructor after an explicit call, does not signal a pid the system may have
// given to another process.
void stop_key_agent(KeyAgent& agent) {
    {
        std::lock_guard lock(agent.connection_mutex);
        agent.connection.reset();
    }
    if (agent.process > 0) {
        kill_and_wait(agent.process);
        agent.process = -1;
    }
    remove_private_dir(agent.dir);
}

namespace {

bool child_has_ended(pid_t pid) {
    // WNOHANG makes this a poll. The outer result tells whether waitpid worked, the inner one
    // whether the child ended; an error counts as still running, and the caller's deadline then
    // ends the wait.
    const auto status = sys::waitpid(pid, WNOHANG);
    return status && status->has_value();
}

// Lets a start that failed go: whatever it started is stopped and its directory removed.
Result<std::shared_ptr<KeyAgent>> failed(std::shared_ptr<KeyAgent>& agent, Failure f) {
    agent.reset();
    return std::unexpected(std::move(f));
}

// The order of steps matters: ssh-add reaches the agent by its socket path, so the path must exist
// until ssh-add has ended, and our own connection must be open before the path is unlinked. From
// the moment `agent` exists, each failure goes through failed(), which lets the destructor clean
// up.
Result<std::shared_ptr<KeyAgent>> start_key_agent_once(ByteView key_material, const AskpassServer& askpass,
                                                       const KeyAgentPrograms& programs) {
    std::vector<EnvChange> env = askpass_env(askpass);
    auto dir = make_private_dir_of_kind("key");
    if (!dir) return std::unexpected(key_agent_unavailable(texts::no_private_directory));
    auto agent = std::make_shared<KeyAgent>();
    agent->dir = std::move(*dir);
    agent->socket_path = agent->dir.path() / "key.sock";

    // "-D" keeps ssh-agent in the foreground, so the pid kept here is the agent itself and not a
    // parent that forks and exits.
    auto started =
        spawn_child({.argv = {programs.agent.path, "-D", "-a", agent->socket_path.string()}, .env = {}});
    if (!started) return failed(agent, key_agent_unavailable(texts::agent_not_started));
    agent->process = started->pid;

    Clock& clock = SteadyClock::shared();
    // Five seconds in steps of 20 ms allow about 250 connection attempts before the start is given
    // up.
    const auto deadline = clock.now() + kKeyAgentSocketWait;
    for (;;) {
        // ssh-agent binds its socket before it listens: the file is there a moment before a
        // connection is taken, and ssh-add started in that moment would fail as if the key were bad.
        if (connect_socket(agent->socket_path)) break;
        // An ssh-agent that ended is reaped here, and never signalled again by its pid.
        const bool ended = child_has_ended(agent->process);
        if (ended) agent->process = -1;
        if (ended || clock.now() >= deadline)
            return failed(agent, key_agent_unavailable(texts::agent_no_socket));
        clock.sleep_for(kKeyAgentSocketStep);
    }

    // Added to the askpass variables, this makes ssh-add load the key into the agent just started
    // and not into one the user already runs.
    env.push_back({"SSH_AUTH_SOCK", agent->socket_path.string()});
    env.push_back({"SSH_AGENT_PID", std::nullopt});
    // "-" makes ssh-add read the key from stdin, so it never needs a file; "-t 300" makes the
    // agent drop the key after five minutes.
    auto add =
        spawn_child({.argv = {programs.add.path, "-q", "-t", "300", "-"}, .env = env, .in = Stdio::pipe});
    if (!add) return failed(agent, key_agent_unavailable(texts::add_not_started));
    if (!add->in.valid()) {
        // The KeyAgent does not own ssh-add, so failed() would leave it running; it has to be
        // ended and reaped here.
        kill_and_wait(add->pid);
        return failed(agent, key_agent_unavailable(texts::add_no_stdin));
    }
    {
        // The key with a line end added when it has none (an empty key is a single line end).
        const bool ends_line = !key_material.empty() && key_material.back() == '\n';
        // One byte more is reserved only when the line end is missing: "abc" takes 4 bytes,
        // "abc\n" also takes 4, and an empty key takes 1.
        SecretBytes handed(key_material.size() + (ends_line ? 0 : 1));
        std::copy(key_material.begin(), key_material.end(), handed.span().begin());
        if (!ends_line) handed.span()[key_material.size()] = '\n';
        // The result is kept and tested only after the pipe is closed. The close gives ssh-add its
        // end of input; without it ssh-add would go on reading and the wait below would not
        // return.
        const bool written = static_cast<bool>(sys::write_all(add->in.get(), text_view(handed.view())));
        (void)add->in.close();
        if (!written) {
            kill_and_wait(add->pid);
            return failed(agent, key_agent_unavailable(texts::key_not_handed));
        }
    }
    auto status = process::wait(add->pid);
    if (!status) return failed(agent, key_agent_unavailable(texts::add_not_finished));
    // A non-zero exit gets the code key_not_loaded, the one start_key_agent looks at to see
    // whether askpass recorded a better reason.
    if (exit_code_of(*status) != 0)
        return failed(agent, failure(texts::key_not_loaded, texts::key_not_loaded_message));

    // The earlier connections in the wait loop were probes and were dropped at once; this one is
    // kept for the agent's whole life.
    auto connection = connect_socket(agent->socket_path);
    if (!connection) return failed(agent, key_agent_unavailable(texts::agent_went_away));
    agent->connection = std::move(*connection);
    // From here the one connection is the only way to this ssh-agent.
    if (::unlink(agent->socket_path.c_str()) != 0)
        return failed(agent, key_agent_unavailable(texts::socket_not_closed));

    auto identities = list_key_agent_identities(*agent);
    if (!identities) return failed(agent, identities.error());
    // Covers an ssh-add that reported success although the agent lists nothing, and also an agent
    // that answers the list request with another message type.
    if (identities->empty()) return failed(agent, failure(texts::key_not_loaded, texts::key_not_accepted));
    agent->identities = std::move(*identities);
    return agent;
}

}  // namespace

Result<KeyAgentPrograms> find_key_agent_programs() {
    // Only a program that is not found is reworded; other lookup errors reach the caller
    // unchanged.
    const auto found = [](std::string_view name, std::string_view not_started) -> Result<TrustedProgram> {
        auto program = find_trusted_program(name);
        if (!program && program.error().code == tavlin::texts::program_not_found)
            return std::unexpected(key_agent_unavailable(not_started));
        return program;
    };
    KeyAgentPrograms programs{.agent = TRY(found("ssh-agent", texts::agent_not_started)), .add = {}};
    programs.add = TRY(found("ssh-add", texts::add_not_started));
    return programs;
}

Result<std::shared_ptr<KeyAgent>> start_key_agent(ByteView key_material, const AskpassServer& askpass,
                                                  const KeyAgentPrograms& programs) {
    auto agent = start_key_agent_once(key_material, askpass, programs);
    // Success and failures other than key_not_loaded pass straight through, since a refused
    // passphrase shows up as ssh-add failing to load the key.
    if (agent || agent.error().code != texts::key_not_loaded) return agent;
    // A passphrase the release side refused is the better reason than the key not loading.
    if (auto recorded = recorded_login_failure(askpass)) {
        // The recorded failure replaces key_not_loaded when it may be repeated or has one of these
        // two codes. With another recorded failure the caller still sees key_not_loaded.
        if (recorded->may_repeat || recorded->code == "use_not_confirmed" ||
            recorded->code == credentials::texts::sign_in_changed)
            return std::unexpected(*recorded);
    }
    return agent;
}

Result<Bytes> key_agent_request(KeyAgent& agent, ByteView request) {
    // Held for the whole exchange, so that two threads cannot mix their frames or read each
    // other's answers.
    std::lock_guard lock(agent.connection_mutex);
    if (!agent.connection) return std::unexpected(key_agent_unavailable(texts::agent_went_away));
    // The connection is taken out and put back only after a complete answer. After a failed write,
    // a timeout or a bad frame it is dropped, so a late answer can't be taken for the answer to
    // the next request. The socket file is gone by then, so there is no reconnecting: later
    // requests fail at the check above.
    sys::Fd connection = std::move(*agent.connection);
    agent.connection.reset();
    const int fd = connection.get();
    (void)sys::set_receive_timeout(fd, std::chrono::seconds(kKeyAgentRequestSeconds));
    if (!write_frame(fd, request)) return std::unexpected(key_agent_unavailable(texts::agent_went_away));
    auto answer = read_frame(fd);
    if (!answer) {
        return std::unexpected(key_agent_unavailable(answer.error() == FrameError::bad_length
                                                         ? texts::agent_answered_unexpected
                                                         : texts::agent_did_not_answer));
    }
    agent.connection = std::move(connection);
    return std::move(*answer);
}

Result<std::vector<KeyAgentIdentity>> list_key_agent_identities(KeyAgent& agent) {
    const Bytes request{kAgentRequestIdentities};
    const Bytes answer = TRY(key_agent_request(agent, request));
    std::vector<KeyAgentIdentity> identities;
    // Another message type counts as an agent with no identities, not as an error.
    if (answer.empty() || answer[0] != kAgentIdentitiesAnswer) return identities;
    WireReader reader(ByteView(answer).subspan(1));
    auto count = reader.u32();
    if (!count) return std::unexpected(key_agent_unavailable(texts::list_malformed));
    // The count comes from the answer, so it is capped before the loop: with 20 announced, 16 are
    // read and the other 4 are left unread.
    const std::uint32_t taken = std::min<std::uint32_t>(*count, kKeyAgentIdentityLimit);
    for (std::uint32_t i = 0; i < taken; ++i) {
        auto blob = reader.string();
        auto comment = blob ? reader.string() : std::nullopt;
        // An entry cut short fails the whole list: a count of 2 with data for one identity returns
        // no identities at all.
        if (!blob || !comment) return std::unexpected(key_agent_unavailable(texts::list_malformed));
        identities.push_back({Bytes(blob->begin(), blob->end()), utf8_lossy(text_view(*comment))});
    }
    return identities;
}

Result<std::shared_ptr<KeyAgent>> start_login_key_agent(ByteView key_material,
                                                        std::optional<SecretBytes> passphrase,
                                                        ReleaseCheck check, const KeyAgentSettings& settings,
                                                        bool login_key_only) {
    AskpassAnswers answers;
    if (passphrase) {
        // The passphrase is shared with the callback, which is used after this block has ended;
        // each call hands out a fresh copy and leaves the original in place.
        SharedSecret shared = share_secret(std::move(*passphrase));
        answers.key_passphrase = [shared]() -> Result<SecretBytes> {
            SecretBytes copy(shared->size());
            std::copy(shared->view().begin(), shared->view().end(), copy.span().begin());
            return copy;
        };
    }
    // Looked up once: the ssh-add started is the one the askpass server answers.
    const KeyAgentPrograms programs = TRY(find_key_agent_programs());
    auto askpass = start_askpass_server(std::move(answers), std::move(check), settings.askpass_program,
                                        program_id(programs.add));
    if (!askpass) return std::unexpected(askpass_start_failure());
    auto agent = start_key_agent(key_material, **askpass, programs);
    // The server has to run until start_key_agent returns, because ssh-add asks it for the
    // passphrase and recorded_login_failure reads from it afterwards. It is stopped before the
    // result is tested, so success and failure both end it.
    stop_askpass_server(**askpass);
    if (!agent) return agent;
    if (login_key_only) (*agent)->login_key_only.store(true);
    return agent;
}

// ---- kept approvals ----------------------------------------------------------------------------

ReuseAnswer check_release_with_client(CredentialCalls& client, std::string_view sign_in) {
    // Bound to the same sign-in gives usable, unless that sign-in has changed. Bound to a
    // different one gives changed. With no bound sign-in the answer is changed if the client knows
    // of a change, and otherwise unconfirmed, which callers must not treat as usable.
    const auto current = client.bound_sign_in();
    if (current && *current == sign_in)
        return client.sign_in_has_changed(sign_in) ? ReuseAnswer::changed : ReuseAnswer::usable;
    if (current) return ReuseAnswer::changed;
    return client.sign_in_has_changed(sign_in) ? ReuseAnswer::changed : ReuseAnswer::unconfirmed;
}

// The caller must hold mutex_. An entry exactly 600 seconds old is already dropped.
void KeptKeyApprovals::drop_old_locked() {
    const Clock::time_point now = clock_->now();
    std::erase_if(entries_, [&](const auto& entry) { return now - entry.second.kept_at >= kLifetime; });
}

// Returns a copy, so the caller can question the client without holding the lock. The entry may
// change meanwhile, which is why still_same or take_if_same has to follow before the copy is used.
std::optional<KeptKeyApproval> KeptKeyApprovals::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    return found->second;
}

KeptKeyApprovals::Take KeptKeyApprovals::still_same(const std::string& key, const KeptKeyApproval& seen) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    auto found = entries_.find(key);
    if (found == entries_.end()) return Take::gone;
    // kept_at is compared as well, since an approval kept again under the same sign-in is a
    // different entry.
    if (found->second.sign_in != seen.sign_in || found->second.kept_at != seen.kept_at) return Take::other;
    return Take::taken;
}

// Comparing and erasing under one lock makes an approval single-use: if two threads saw the same
// entry, one gets taken and the other gone, or other if a new entry was kept in between.
KeptKeyApprovals::Take KeptKeyApprovals::take_if_same(const std::string& key, const KeptKeyApproval& seen) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    auto found = entries_.find(key);
    if (found == entries_.end()) return Take::gone;
    if (found->second.sign_in != seen.sign_in || found->second.kept_at != seen.kept_at) return Take::other;
    entries_.erase(found);
    return Take::taken;
}

void KeptKeyApprovals::keep(const std::string& key, KeptKeyApproval entry) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    // Whatever kept_at the caller passed is overwritten, so keeping an entry again starts a new
    // 600 seconds.
    entry.kept_at = clock_->now();
    // Replacing an existing key doesn't grow the table, so nothing is evicted for it. A new key at
    // 32 entries first removes the oldest, leaving 31, and then brings it back to 32.
    if (!entries_.contains(key) && entries_.size() >= kCapacity) {
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.kept_at < oldest->second.kept_at) oldest = it;
        entries_.erase(oldest);
    }
    entries_.insert_or_assign(key, std::move(entry));
}

void KeptKeyApprovals::forget(const std::function<bool(const std::string& key)>& test) {
    // `test` runs with the mutex held, so it must not call back into this table.
    std::lock_guard lock(mutex_);
    drop_old_locked();
    std::erase_if(entries_, [&](const auto& entry) { return test(entry.first); });
}

void KeptKeyApprovals::retain(const std::function<bool(std::string_view sign_in)>& keep) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    // The reverse of forget: here true means the entry stays. This callback too runs under the
    // mutex.
    std::erase_if(entries_, [&](const auto& entry) { return !keep(entry.second.sign_in); });
}

std::size_t KeptKeyApprovals::size() {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    return entries_.size();
}

KeptKeyApprovals& kept_key_approvals() {
    static KeptKeyApprovals* table = new KeptKeyApprovals();  // outlives every thread at exit
    return *table;
}

void forget_kept_key_approvals(const std::function<bool(const std::string& key)>& test) {
    kept_key_approvals().forget(test);
}

// ---- release of a login's own key --------------------------------------------------------------

void remember_login_key_release(LoginKeyRunRecord& run, Json answer, std::string purpose) {
    // Answer and purpose are set under one lock, so a reader that takes the same mutex sees a
    // matching pair.
    std::lock_guard lock(run.mutex);
    run.release_answer = std::move(answer);
    run.purpose = std::move(purpose);
}

bool answer_needs_approval(const Json& answer) {
    return is_true(answer, "approval_required") || is_true(answer, "approval_pending");
}

namespace {

// Empty fields are kept: "a||b" gives "a", "" and "b", and an empty text gives one empty field.
// The views point into `text`, which must outlive them.
std::vector<std::string_view> split_bars(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        fields.push_back(
            text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) return fields;
        start = bar + 1;
    }
}

// A non-empty string member of the opened plaintext, as secret bytes.
std::optional<SecretBytes> secret_member(const SecretJson& object, std::string_view key) {
    const auto member = object.find(key);
    // An empty string counts as absent, so an empty passphrase is the same as none and an empty
    // key is refused by the caller.
    if (member == object.end() || !member->is_string() || member->get_ref<const SecretString&>().empty())
        return std::nullopt;
    return SecretBytes(byte_view(secret_view(member->get_ref<const SecretString&>())));
}

Failure approval_asked_again() {
    return failure("unexpected_answer", "Corvane asked for approval again");
}

std::string approval_words(const Json& answer) {
    if (answer.is_object()) {
        if (auto show = answer.find("show");
            show != answer.end() && show->is_string() && !show->get_ref<const std::string&>().empty())
            return show->get<std::string>();
    }
    return std::string(texts::approve_on_authenticator);
}

// Returns an empty string when there is no id; the path with a run record refuses that, because a
// repeated call could not name its approval.
std::string approval_id_of(const Json& answer) {
    if (answer.is_object()) {
        if (auto id = answer.find("approval_id"); id != answer.end() && id->is_string())
            return id->get<std::string>();
    }
    return {};
}

bool contains_code(const std::vector<LoginMethod>& codes, LoginMethod code) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// The one-time public key as a release request carries it: base64url without padding, the form
// Corvane seals for.
std::string public_key_text(const OneTimeKey& key) {
    return base64url_encode(key.public_key);
}

Result<LoginKeyOutcome> start_released_key(const LoginKeyRelease& release, OpenedLoginKey opened) {
    CredentialCalls& client = *release.client;
    // The check below holds its own reference, so the client stays alive for as long as the
    // askpass server may call it.
    std::shared_ptr<CredentialCalls> held = release.client;
    auto agent = start_login_key_agent(
        opened.key_material.view(), std::move(opened.passphrase),
        [held]() { return held->confirm_sign_in(); }, release.settings, false);
    if (!agent) return std::unexpected(agent.error());
    if (client.hooks().login_key_only) (*agent)->login_key_only.store(true);
    return LoginKeyOutcome(std::move(*agent));
}

}  // namespace

Result<OpenedLoginKey> open_sealed_login_key(CredentialCalls& client, const Json& answer,
                                             const OneTimeKey& key, std::string_view item_id,
                                             std::string_view login_id) {
    const Json sealed = answer.is_object() && answer.contains("sealed") ? answer["sealed"] : Json();
    std::string aad;
    if (sealed.is_object()) {
        if (auto found = sealed.find("aad"); found != sealed.end() && found->is_string())
            aad = found->get<std::string>();
    }
    // A missing "aad" leaves the text empty, which splits into one field and fails the count
    // below.
    const auto fields = split_bars(aad);
    // Checked before anything is opened, so an answer sealed for another item or login is refused.
    // For item "i7" and login "l2", "v1|ssh_agent_key|a|i7|l2|b" passes; swapped ids, an empty
    // third or sixth field, or a seventh field do not.
    if (fields.size() != 6 || fields[0] != "v1" || fields[1] != "ssh_agent_key" || fields[2].empty() ||
        fields[3] != item_id || fields[4] != login_id || fields[5].empty())
        return std::unexpected(failure(texts::seal_invalid, texts::sealed_for_other));
    SecretBytes plaintext = TRY(client.open_sealed_answer(key, sealed, aad));
    const Result<SecretJson> parsed = parse_json<SecretJson>(text_view(plaintext.view()));
    if (!parsed || !parsed->is_object())
        return std::unexpected(failure(texts::seal_invalid, texts::sealed_key_not_read));
    std::optional<SecretBytes> material = secret_member(*parsed, "key_material");
    if (!material) return std::unexpected(failure(texts::seal_invalid, texts::sealed_holds_no_key));
    OpenedLoginKey opened;
    opened.key_material = std::move(*material);
    opened.passphrase = secret_member(*parsed, "passphrase");
    return opened;
}

Result<LoginKeyOutcome> release_login_key(const LoginKeyRelease& release) {
    CredentialCalls& client = *release.client;
    KeptKeyApprovals& table = release.kept ? *release.kept : kept_key_approvals();
    // The key must be both a method of the login and one this run may use; otherwise the caller
    // gets NoKeyNeeded without the client being asked.
    if (!release.login.login_id || !contains_code(release.login.methods, LoginMethod::key) ||
        !contains_code(release.login.usable_methods, LoginMethod::key))
        return LoginKeyOutcome(NoKeyNeeded{});
    const std::string& login_id = *release.login.login_id;
    const std::string purpose = fmt::format(fmt::runtime(texts::login_key_purpose), release.server_name);

    std::optional<KeptKeyApproval> kept;
    std::string kept_key;
    if (release.run) {
        // The separator keeps the two parts apart: "ab" with "c" and "a" with "bc" give different
        // keys. With the server item in it, the two logins of a jump run under one call have
        // separate entries.
        kept_key = release.run->call_key + '\x1f' + release.server_item;
        // These checks come before the table is touched, so a failure here leaves a kept approval
        // for the next try.
        TRY(client.confirm_use());
        (void)client.hooks();
        TRY(client.start_call());
        if (auto seen = table.find(kept_key)) {
            const ReuseAnswer answer = check_release_with_client(client, seen->sign_in);
            // An unconfirmed sign-in only looks, so the approval stays for a later attempt. Usable
            // and changed both remove it: the first because it is about to be spent, the second
            // because it must not be used again.
            const KeptKeyApprovals::Take look = answer == ReuseAnswer::unconfirmed
                                                    ? table.still_same(kept_key, *seen)
                                                    : table.take_if_same(kept_key, *seen);
            // Another thread replaced the entry after it was read, so the answer from the client
            // says nothing about the new one. An entry that is gone is no error: the release goes
            // on as a first request.
            if (look == KeptKeyApprovals::Take::other)
                return std::unexpected(failure(texts::use_not_asked, texts::use_not_asked_message));
            if (look == KeptKeyApprovals::Take::taken) {
                if (answer == ReuseAnswer::changed)
                    return std::unexpected(credentials::sign_in_changed_failure(false));
                if (answer == ReuseAnswer::unconfirmed)
                    return std::unexpected(failure(texts::use_not_asked, texts::use_not_asked_message));
                kept = std::move(seen);
            }
        }
    }

    std::shared_ptr<const OneTimeKey> key;
    std::string public_key;
    // An approval goes with the public key it was asked for, and only the matching one-time key
    // opens the answer, so a repeated call must reuse both.
    if (kept) {
        key = kept->key;
        public_key = kept->public_key;
    } else {
        key = std::make_shared<const OneTimeKey>(TRY(client.one_time_key()));
        public_key = public_key_text(*key);
    }

    Result<Json> asked = kept ? client.release_key_once(release.server_item, texts::run_with_secret,
                                                        release.host, login_id, public_key, kept->approval_id)
                              : client.release_key_for(release.server_item, texts::run_with_secret,
                                                       release.host, login_id, public_key, release.run_mark);
    if (!asked) {
        // The approval was taken out of the table above, so it has to be put back here or the
        // person would be asked again. It is bound to the sign-in the client has now, and without
        // one it is not kept. Other errors leave it spent.
        if (kept && credentials::server_not_reached(asked.error().code)) {
            // Corvane never answered: the approval may still be used by the same call again.
            if (auto sign_in = client.bound_sign_in()) {
                KeptKeyApproval again = *kept;
                again.sign_in = *sign_in;
                table.keep(kept_key, std::move(again));
            }
        }
        return std::unexpected(asked.error());
    }
    Json answer = std::move(*asked);

    if (!answer_needs_approval(answer)) {
        OpenedLoginKey opened =
            TRY(open_sealed_login_key(client, answer, *key, release.server_item, login_id));
        return start_released_key(release, std::move(opened));
    }
    // An approval already given must not lead to a new request. An answer that is only pending
    // goes on and is kept again below with the same one-time key.
    if (kept && is_true(answer, "approval_required")) return std::unexpected(approval_asked_again());

    const std::string notice = approval_words(answer) + " (" + purpose + ")";
    if (!release.run) {
        // The notice goes out before the next call, which is the one made with the approval's id;
        // afterwards would be too late to act on it.
        if (release.approval_notice) release.approval_notice(notice);
        Json waited = TRY(client.release_key(release.server_item, texts::run_with_secret, release.host,
                                             login_id, public_key, approval_id_of(answer)));
        // One round is the limit: a second demand for approval is an error, not a loop.
        if (answer_needs_approval(waited)) return std::unexpected(approval_asked_again());
        OpenedLoginKey opened =
            TRY(open_sealed_login_key(client, waited, *key, release.server_item, login_id));
        return start_released_key(release, std::move(opened));
    }

    const std::string approval_id = approval_id_of(answer);
    if (approval_id.empty()) return std::unexpected(failure("unexpected_answer", texts::approval_names_none));
    const std::optional<std::string> sign_in = TRY(current_sign_in_key(client));
    if (release.approval_notice) release.approval_notice(notice);
    if (sign_in) {
        // The empty last member is kept_at, which keep() fills in.
        table.keep(kept_key, KeptKeyApproval{approval_id, key, public_key, *sign_in, {}});
    } else {
        // An approval is never kept unbound to a sign-in.
        table.forget([&](const std::string& k) { return k == kept_key; });
    }
    // Stored after the approval is kept, so whoever reads the answer and repeats the call finds
    // the entry. The failure returned next is a signal that the record holds the answer for the
    // agent.
    remember_login_key_release(*release.run, answer, purpose);
    return std::unexpected(failure(texts::tap_answered, texts::tap_answered_message));
}

Result<JumpKeyAgents> run_with_login_key(const LoginKeyRelease& first_login,
                                         const LoginKeyRelease& second_login,
                                         std::optional<std::shared_ptr<KeyAgent>> first) {
    JumpKeyAgents agents;
    // NoKeyNeeded becomes a null pointer, so users of JumpKeyAgents must test both members.
    auto agent_of = [](LoginKeyOutcome& outcome) -> std::shared_ptr<KeyAgent> {
        if (auto* agent = std::get_if<std::shared_ptr<KeyAgent>>(&outcome)) return std::move(*agent);
        return nullptr;
    };
    // A given `first` may itself hold null, meaning that login was settled without a key; only an
    // absent one leads to a release.
    if (first) {
        agents.first = std::move(*first);
    } else {
        LoginKeyOutcome outcome = TRY(release_login_key(first_login));
        agents.first = agent_of(outcome);
    }
    auto second = release_login_key(second_login);
    if (!second) return std::unexpected(second.error());  // the first key agent goes with `agents`
    agents.second = agent_of(*second);
    return agents;
}

}  // namespace tavlin::ssh
