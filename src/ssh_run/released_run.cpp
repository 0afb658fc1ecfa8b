// The run of a released login for the runs that carry secrets: the server found (its lookups
// asked ahead), its ssh prepared and checked before Corvane is asked, and ssh run with the
// login Corvane released.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/later_cleanup.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/host_pin.hpp"
#include "ssh/host_trust.hpp"
#include "ssh/key_agent.hpp"
#include "ssh/private_dir.hpp"
#include "ssh/vault_agent.hpp"
#include "ssh_run/command_line.hpp"
#include "ssh_run/env_file.hpp"
#include "ssh_run/env_run.hpp"
#include "ssh_run/prepare.hpp"
#include "ssh_run/released_secrets.hpp"

namespace tavlin::ssh_run {
namespace {

// A missing text and an empty one both come back as none, so a caller that finds a value knows the
// secret is not empty.
template <class J>
std::optional<SecretText> secret_member(const J& object, std::string_view key) {
    const std::optional<std::string_view> text = member_text_view(object, key);
    if (!text || text->empty()) return std::nullopt;
    return SecretText(*text);
}

SecretBytes secret_bytes(std::string_view text) {
    return SecretBytes(byte_view(text));
}

}  // namespace

// Reading cannot fail: a missing or odd member leaves its field at a default, and the callers
// decide what that means. The password is the one secret kept as plain empty text instead of none,
// so its users test empty() and not has_value().
template <class J>
ReleasedLogin read_released_login(const J& login) {
    ReleasedLogin read;
    if (const auto methods = login.is_object() ? login.find("methods") : login.end();
        methods != login.end() && methods->is_array())
        for (const J& word : *methods) {
            // A word that is no text or that login_method does not know is skipped, and a method
            // named twice is kept once, in the order of its first mention.
            if (!word.is_string()) continue;
            // The text is taken by reference as the JSON type's own string type, which differs
            // between the two instantiations; the view built from its data and size is what
            // login_method can take from either.
            const auto& text = word.template get_ref<const typename J::string_t&>();
            if (const std::optional<LoginMethod> code =
                    login_method(std::string_view(text.data(), text.size()));
                code && std::find(read.methods.begin(), read.methods.end(), *code) == read.methods.end())
                read.methods.push_back(*code);
        }
    read.username = text_of(login, "username").value_or("");
    read.password = SecretText(member_text_view(login, "password").value_or(""));
    keep_released_secret(read.password.view());
    // An empty login id counts as no id, which later makes released_login_plan fall back to the
    // default plan.
    if (std::optional<std::string> id = text_of(login, "login_id"); id && !id->empty())
        read.login_id = std::move(id);
    // Only the exact word all_of sets this; an absent rule or another word leaves it false.
    read.all_of = member_text_view(login, "rule") == std::optional<std::string_view>("all_of");
    read.code = secret_member(login, "code");
    if (read.code) keep_released_secret(read.code->view());
    if (login.is_object())
        if (const auto key = login.find("key"); key != login.end() && key->is_object()) {
            read.key_material = secret_member(*key, "key_material");
            read.passphrase = secret_member(*key, "passphrase");
        }
    // Only the presence of the member counts; its value is not looked at.
    read.key_withheld = login.is_object() && login.contains("key_withheld");
    return read;
}

// The template's body lives in this source file, so other files can link only to the
// instantiations named here. Reading a login from another JSON type needs a line of its own.
template ReleasedLogin read_released_login<Json>(const Json&);
template ReleasedLogin read_released_login<SecretJson>(const SecretJson&);

// Turns the released login into the plan ssh signs in with. The methods follow the fixed order
// below and not the release's: password, key in the login becomes key, password in the plan. A
// login without an id or without a known method gets the default plan.
LoginPlan released_login_plan(const ReleasedLogin& login, const Json& server_item) {
    if (!login.login_id || login.methods.empty()) return default_login_plan();
    LoginPlan plan;
    // Candidate order: certificate, key, password, one-time code.
    for (const LoginMethod code :
         {LoginMethod::certificate, LoginMethod::key, LoginMethod::password, LoginMethod::totp})
        if (std::find(login.methods.begin(), login.methods.end(), code) != login.methods.end())
            plan.methods.push_back(code);
    plan.login_id = login.login_id;
    plan.all_of = login.all_of;
    // Set by the key material itself, not by the key method: a login that lists key but came
    // without material leaves this false.
    plan.agent_key = login.key_material.has_value();
    // The ids of the item's other logins are collected for the plan. Entries without a login_id
    // are passed over, and so is the login that was released.
    if (const auto logins = server_item.is_object() ? server_item.find("ssh_logins") : server_item.end();
        logins != server_item.end() && logins->is_array())
        for (const Json& other : *logins)
            if (std::optional<std::string> id = text_of(other, "login_id"); id && id != login.login_id)
                plan.other_logins.push_back(*id);
    return plan;
}

// The limit is captured by value, so the runner can be kept after this call; each run it makes
// gets the same limit.
MarkerRunner marker_runner(std::chrono::milliseconds limit) {
    return [limit](std::string_view marker, const std::vector<std::string>& argv,
                   const std::vector<ssh::EnvChange>& env, const ssh::MarkerFeeder& feeder) {
        return ssh::run_with_marker_input(marker, argv, env, limit, feeder);
    };
}

// Gathers what is known of the server before a login is released: item, granted host, jump route,
// pinned fingerprint and system. The first lookup that fails ends the search with its error.
// config_read and prepared_at are left alone here; check_ssh_preparation sets them.
Result<ReleasedRunServer> find_released_run_server(credentials::Lookups& client, std::string_view server,
                                                   const std::optional<std::string>& ssh_config,
                                                   const ssh::SshSettingsReader& reader) {
    ReleasedRunServer found;
    found.server = TRY(find_server_item(client, server));
    const Json& item = found.server.item;
    found.granted_host = TRY(ssh::granted_ssh_host(item));
    found.title = text_of(item, "title").value_or("");
    if (const std::optional<JumpRef> named = TRY(server_jump(item))) {
        // Gives the jump route the user from this computer's ssh configuration, read through the
        // same reader as the rest of the search. It holds the reader by reference, so it must not
        // be kept beyond this call.
        const DefaultUser default_user = [&](std::string_view host, std::uint16_t port) {
            return ssh_login_user_from_config(host, port, reader);
        };
        found.jump =
            TRY(resolve_jump_route(client, found.server.item_id, named->item_id, item, default_user));
    }
    // An empty fingerprint in the item is treated as no pin at all.
    if (std::optional<std::string> pin = text_of(item, "host_fingerprint"); pin && !pin->empty())
        found.host_fingerprint = std::move(pin);
    std::tie(found.ssh_host, found.port) = ssh::split_host_port(found.granted_host);
    found.windows = server_os(item) == ServerOs::windows;
    if (ssh_config) found.extra_options = {"-F", *ssh_config};
    return found;
}

// The entry is copied out under the lock, so the caller holds nothing that a later found or forget
// on another thread could change.
std::optional<ServerNames::Found> ServerNames::last(std::string_view name) {
    std::lock_guard lock(mutex_);
    const auto it = names_.find(name);
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

// Remembers which item a name led to, and whether the name was a title: it was one when it differs
// from the item id. The map is bounded by emptying it: with 256 names kept, a 257th clears them
// all and is then stored alone, while renewing a name already kept clears nothing.
void ServerNames::found(std::string_view name, std::string_view item_id) {
    constexpr std::size_t most = 256;
    std::lock_guard lock(mutex_);
    if (names_.size() >= most && !names_.contains(name)) names_.clear();
    names_.insert_or_assign(std::string(name), Found{std::string(item_id), name != item_id});
}

void ServerNames::forget(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (const auto it = names_.find(name); it != names_.end()) names_.erase(it);
}

// The object is not deleted at exit, so a thread still searching while statics are destroyed finds
// it alive.
ServerNames& server_names() {
    static ServerNames* names = new ServerNames();
    return *names;
}

namespace {

// One lookup started at once on a thread of its own, answered to the first call that asks for it.
// The answer does not wait for one that is never asked for: its thread is handed to the later
// clean-up, so it still ends before the process does.
class LookupAhead {
public:
    LookupAhead() = default;
    // The slot is shared by this object and the thread, so the thread can still store its answer
    // after the object was moved or destroyed.
    explicit LookupAhead(std::function<Result<Json>()> work) : slot_(std::make_shared<Slot>()) {
        try {
            thread_ = std::jthread([slot = slot_, work = std::move(work)] {
                // The lookup runs without the lock; only storing the answer is guarded.
                Result<Json> answer = work();
                std::lock_guard lock(slot->mutex);
                slot->answer.emplace(std::move(answer));
                slot->ready.notify_all();
            });
        } catch (const std::system_error&) {
            // No thread could be started. Without a slot take() answers none, and the caller makes
            // the lookup itself, as if nothing had been asked ahead.
            slot_.reset();
        }
    }
    LookupAhead(LookupAhead&&) = default;
    LookupAhead& operator=(LookupAhead&& other) noexcept {
        // The old thread must be handed over before it is replaced: assigning to a joinable
        // std::jthread joins it, which would hold this call until the old lookup ended.
        hand_over();
        slot_ = std::move(other.slot_);
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~LookupAhead() { hand_over(); }

    // The answer, once; none when nothing was started or it was taken already.
    std::optional<Result<Json>> take() {
        if (!slot_) return std::nullopt;
        // Emptying slot_ is what makes the answer available once; the local pointer keeps the slot
        // alive while this call waits on it.
        const std::shared_ptr<Slot> slot = std::exchange(slot_, nullptr);
        std::unique_lock lock(slot->mutex);
        // The predicate also covers an answer stored before the wait began, whose notification
        // nobody heard.
        slot->ready.wait(lock, [&] { return slot->answer.has_value(); });
        std::optional<Result<Json>> answer = std::move(slot->answer);
        lock.unlock();
        // Its work is done: the thread only has to end.
        if (thread_.joinable()) thread_.join();
        return answer;
    }

private:
    struct Slot {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<Result<Json>> answer;
    };

    void hand_over() {
        // The closure does nothing when called. It owns the thread, and destroying it joins the
        // thread, so the waiting happens in the clean-up and not here.
        if (thread_.joinable()) clean_up_later([thread = std::move(thread_)] {});
    }

    std::shared_ptr<Slot> slot_;
    std::jthread thread_;
};

// The lookups of a server's search, some of them asked for ahead.
class LookupsAhead final : public credentials::Lookups {
public:
    // Starts up to two lookups at once. Each thread holds its own pointer to the inner client, so
    // the client outlives a lookup that is still running when this object is gone.
    LookupsAhead(std::shared_ptr<credentials::Lookups> inner, bool list_servers,
                 std::optional<std::string> described)
        : inner_(std::move(inner)), described_id_(std::move(described)) {
        if (list_servers)
            listing_ = LookupAhead([inner = inner_, args = server_listing()] {
                return inner->call_tool("list_credentials", args);
            });
        if (described_id_)
            described_ =
                LookupAhead([inner = inner_, id = *described_id_] { return inner->describe_credential(id); });
    }

    // Only the exact listing asked ahead is answered from it, and only the first time; a repeat or
    // any other call goes to the inner client. An error from the lookup ahead is handed back as
    // the answer and not tried again.
    Result<Json> call_tool(std::string_view name, const Json& arguments) override {
        if (name == "list_credentials" && arguments == server_listing())
            if (std::optional<Result<Json>> listed = listing_.take()) return std::move(*listed);
        return inner_->call_tool(name, arguments);
    }
    // Matching on the id makes a wrong guess harmless to the result: if the title now leads to
    // another item, that item is described afresh and the answer fetched ahead goes unused.
    Result<Json> describe_credential(std::string_view item_id) override {
        if (described_id_ && item_id == *described_id_)
            if (std::optional<Result<Json>> described = described_.take()) return std::move(*described);
        return inner_->describe_credential(item_id);
    }
    Result<Json> describe_login(std::string_view item_id, credentials::OptText login_id) override {
        return inner_->describe_login(item_id, login_id);
    }

private:
    // The listing find_server_item asks for when the name is no item id.
    static Json server_listing() { return Json{{"type", "server"}}; }

    std::shared_ptr<credentials::Lookups> inner_;
    std::optional<std::string> described_id_;
    LookupAhead listing_, described_;
};

}  // namespace

// Runs the same search as find_released_run_server, with lookups guessed from the name's last
// result. A new name starts the listing; a name last seen as a title starts the listing and the
// description of its item; a name last seen as an item id starts neither.
Result<ReleasedRunServer> find_released_run_server_ahead(const std::shared_ptr<credentials::Lookups>& client,
                                                         std::string_view server,
                                                         const std::optional<std::string>& ssh_config,
                                                         const ssh::SshSettingsReader& reader,
                                                         ServerNames& names) {
    const std::string name(trim_space(server));
    const std::optional<ServerNames::Found> last = names.last(name);
    // A name that was an item id is described at once and needs no listing; a title needs both.
    const bool was_id = last && !last->by_title;
    // A blank name, or one check_not_device_only refuses, starts no listing ahead; the search
    // itself still runs and gives the error.
    const bool searchable = !name.empty() && check_not_device_only(name).has_value();
    LookupsAhead lookups(client, searchable && !was_id,
                         last && last->by_title ? std::optional<std::string>(last->item_id) : std::nullopt);
    Result<ReleasedRunServer> found = find_released_run_server(lookups, server, ssh_config, reader);
    // The result corrects the memory for the next run. Any failure forgets the name, so a stale
    // item id is not described ahead again.
    if (found)
        names.found(name, found->server.item_id);
    else
        names.forget(name);
    return found;
}

// Starts reading the server's ssh settings on another thread. The words must be built just as
// check_ssh_preparation builds them, or it will not use the reading. As the future comes from
// std::async, dropping its last copy waits for the reading to end.
SettingsReading read_config_words(const ReleasedRunServer& server, const ExecuteContext& context) {
    return std::async(std::launch::async, context.ssh_g,
                      run_config_words(server.ssh_host, server.port, server.extra_options))
        .share();
}

// Goes through the ssh set-up in a private directory of its own, so that a failure shows before a
// login is released. Only when each step succeeds does it write to the server: the settings it
// read and the time.
Result<void> check_ssh_preparation(ReleasedRunServer& server, const ExecuteContext& context,
                                   const std::optional<SettingsReading>& reading) {
    // A jump route is checked hop by hop when it runs.
    if (server.jump) return {};
    // Made for the check only: removed after it, while the run goes on.
    const ssh::LaterRemovedDir checked{TRY(ssh::make_private_dir())};
    const ssh::PrivateDir& dir = *checked.dir;
    const std::vector<std::string> words =
        run_config_words(server.ssh_host, server.port, server.extra_options);
    ssh::SshSettingsMemo memo{words, context.ssh_g};
    // The memo takes the reading started earlier for the very words it was made for and reads
    // other words directly. A failed early reading is not final: the settings are read once more.
    // The lambda holds locals by reference, so the reader must not outlive this call.
    if (reading)
        memo.reader = [&](const std::vector<std::string>& w) -> Result<ssh::SshDestination> {
            if (w != words) return context.ssh_g(w);
            Result<ssh::SshDestination> read = reading->get();
            return read ? read : context.ssh_g(w);
        };
    // Taken before the memo is moved away, since the cell is the only way left to reach the
    // settings it read.
    const std::shared_ptr<ssh::SshSettingsMemo::Cell> read = memo.cell;
    const ssh::SshSettingsReader ssh_g = ssh::memo_ssh_settings(std::move(memo));
    const std::vector<std::string> hop =
        TRY(ssh::write_run_ssh_config(server.extra_options, words, ssh_g, dir));
    using PinFunction = Result<std::vector<std::string>> (*)(
        unsigned, const std::vector<std::string>&, const std::optional<std::string>&, const std::string&,
        const std::vector<std::string>&, const ssh::SshSettingsReader&, const ssh::PrivateDir&);
    // A pin function in the context takes precedence. The cast picks one signature of
    // pin_host_key, which a bare name could not do if it has overloads.
    const ssh::PinHostKey pin = context.pin_host_key
                                    ? context.pin_host_key
                                    : ssh::PinHostKey(static_cast<PinFunction>(&ssh::pin_host_key));
    // The options this gives are dropped; here only its success or its error counts.
    TRY(ssh::host_key_options({hop, server.granted_host, words}, server.host_fingerprint, dir, ssh_g, pin));
    std::lock_guard lock(read->mutex);
    if (read->settings) server.config_read = {words, *read->settings};
    // Taken last, so the age that run_with_released_login measures starts when the checks ended.
    server.prepared_at = std::chrono::steady_clock::now();
    return {};
}

namespace {

// The login a server's last release named, by the server's item: the next run's final words are
// read ahead with it, since a server's releases name the same login run after run.
struct LastLogin {
    // Kept to notice an item that now points elsewhere: a login remembered for another granted
    // host is not used.
    std::string granted_host;
    std::string user;
    LoginPlan plan;
};
// Guards last_logins, which a run writes and a reading ahead, possibly on another thread, looks
// up.
std::mutex last_logins_mutex;
std::map<std::string, LastLogin> last_logins;

// The request of a run on `server` signed in as `user` with `plan`, `remote` as its command.
SshRunRequest released_run_request(const ReleasedRunServer& server, const std::string& user,
                                   const LoginPlan& plan, const std::string& remote) {
    // The fingerprint goes into the new request only with a jump route, but is set on the request
    // below in both cases.
    SshRunRequest request =
        new_ssh_run_request(server.server.item_id, server.title, server.granted_host, server.ssh_host,
                            server.port, user, server.server.item, server.jump, server.extra_options,
                            server.jump ? server.host_fingerprint : std::nullopt, remote);
    request.login_plan = plan;
    request.host_fingerprint = server.host_fingerprint;
    // Built from the plan, so these words replace any the new request came with.
    request.ssh_argv = login_ssh_argv(server.ssh_host, server.port, user, remote, plan);
    return request;
}

}  // namespace

// Guesses that the next release names the same login as the last one. It gives null when the
// server had no release in this process or its granted host has changed since, and the run then
// goes on without words read ahead.
std::shared_ptr<const FinalWordsAhead> read_final_words_ahead(const ReleasedRunServer& server,
                                                              const std::string& remote,
                                                              const SettingsReading& config,
                                                              const ExecuteContext& context) {
    std::optional<LastLogin> last;
    {
        // The login is copied out and the lock released before the reading starts, so a slow
        // reading does not hold up other runs.
        std::lock_guard lock(last_logins_mutex);
        if (auto found = last_logins.find(server.server.item_id);
            found != last_logins.end() && found->second.granted_host == server.granted_host)
            last = found->second;
    }
    if (!last) return nullptr;
    return read_final_words_ahead(released_run_request(server, last->user, last->plan, remote), config,
                                  context);
}

std::future<std::shared_ptr<const FinalWordsAhead>> start_final_words_ahead(const ReleasedRunServer& server,
                                                                            const std::string& remote,
                                                                            const SettingsReading& config,
                                                                            const ExecuteContext& context) {
    // Everything is captured by value, because the work may still go on after the caller's own
    // objects are gone.
    return beside_or_at_once([server, remote, config, context] {
        return read_final_words_ahead(server, remote, config, context);
    });
}

// Makes a request from the released login, gives execute_ssh_run hooks that answer from that
// login, and runs ssh through the marker runner. The result is an error, a finished run, or a run
// whose host key was refused after ssh had already given output.
Result<ReleasedRun> run_with_released_login(const std::shared_ptr<credentials::CredentialClient>& client,
                                            const std::shared_ptr<const RunNotifier>& notifier,
                                            const ReleasedRunServer& server, const ReleasedLogin& login,
                                            const std::string& remote, std::string_view marker,
                                            const ssh::MarkerFeeder& feeder, const MarkerRunner& runner,
                                            const std::filesystem::path& own_path,
                                            const std::optional<std::string>& approval_id,
                                            const ExecuteContext& context) {
    // The login user: the sealed login's when it is a login name; else the item's, or this
    // computer's ssh default only when neither names one.
    const Json& item = server.server.item;
    std::string user;
    if (ssh::is_valid_login_name(login.username)) {
        user = login.username;
        // Needed only on this branch: resolve_login_user is told about Windows itself.
        TRY(check_user_for_os(user, server.windows));
    } else {
        std::optional<std::string> default_user;
        if (!text_of(item, "ssh_user"))
            default_user = ssh_login_user_from_config(server.ssh_host, server.port, context.ssh_g);
        user = TRY(resolve_login_user(item, std::nullopt, default_user, server.windows));
    }
    const LoginPlan plan = released_login_plan(login, item);
    {
        // Remembered before the run and whatever its result, for the next read_final_words_ahead.
        // The block ends the lock here, so it is not held while ssh runs.
        std::lock_guard lock(last_logins_mutex);
        last_logins[server.server.item_id] = {server.granted_host, user, plan};
    }

    SshRunRequest request = released_run_request(server, user, plan, remote);
    request.approval_id = approval_id;
    // A copy, since the hooks set below carry this login's secrets and must not reach the caller's
    // context.
    ExecuteContext run_context = context;
    // What was read a moment ago serves the run; after a wait for the person it is read again.
    if (std::chrono::steady_clock::now() - server.prepared_at < prepared_reads_fresh) {
        request.described_item = item;
        if (server.config_read)
            request.config_read = {server.config_read->first, settings_read(server.config_read->second)};
        request.final_words_ahead = server.final_words_ahead;
    }
    // ssh's prompts are answered from the sealed login, never by a new release.
    auto password = std::make_shared<const SecretText>(login.password);
    // The hooks share ownership of these copies, so they do not depend on the caller's login
    // staying alive.
    auto code = std::make_shared<const std::optional<SecretText>>(login.code);
    run_context.answerers = [password, code](const SshRunRequest& run) {
        RunAnswerers made;
        // An answerer is set only when the plan can take a password and the release carried one;
        // otherwise the slot stays empty.
        if (login_takes_password(run.login_plan, true) && !password->empty())
            made.answers.password = [password, released = made.released]() -> Result<SecretBytes> {
                // Noted as released before it is handed out, so there is no moment when ssh has
                // the password and the run's record lacks it.
                released->add(password->view());
                return secret_bytes(password->view());
            };
        if (*code)
            made.answers.one_time_code = [code, released = made.released]() -> Result<SecretBytes> {
                released->add((*code)->view());
                return secret_bytes((*code)->view());
            };
        return made;
    };
    // The login's own key, when it signs in with one and the release carries it.
    auto key = std::make_shared<const std::optional<SecretText>>(login.key_material);
    auto passphrase = std::make_shared<const std::optional<SecretText>>(login.passphrase);
    // Starts an agent for the released key. A null agent, which is no error, means there is no key
    // to offer: the release had no material, or the plan does not use the key method.
    run_context.login_key = [key, passphrase, calls = ssh::credential_calls_for(client),
                             own_path](const SshRunRequest& run) -> Result<std::shared_ptr<ssh::KeyAgent>> {
        const auto& methods = run.login_plan.methods;
        if (!*key || std::find(methods.begin(), methods.end(), LoginMethod::key) == methods.end())
            return std::shared_ptr<ssh::KeyAgent>();
        // Stays none when the release had no passphrase, so the agent is not given an empty one.
        std::optional<SecretBytes> phrase;
        if (*passphrase) phrase = secret_bytes((*passphrase)->view());
        auto agent = TRY(ssh::start_login_key_agent(
            byte_view((*key)->view()), std::move(phrase), [calls] { return calls->confirm_sign_in(); },
            ssh::KeyAgentSettings{.askpass_program = own_path}, false));
        // Set before the agent is handed back, so whoever receives it already sees the
        // restriction.
        if (calls->hooks().login_key_only) agent->login_key_only.store(true);
        return agent;
    };

    // ssh runs with the marker; what it gave back is kept even when the run is refused afterwards.
    // The output stays whole: the caller masks it and only then cuts it to what an answer holds.
    std::optional<ssh::ProcessRun> captured;
    // Captures locals by reference, so it may be called only while this function runs. The output
    // is copied into the outcome before the run is moved into captured; the other way round the
    // outcome would be empty.
    const RunClosure closure = [&](const std::vector<std::string>& argv,
                                   const std::vector<ssh::EnvChange>& env) {
        ssh::ProcessRun run = runner(marker, argv, env, feeder);
        PipedOutcome outcome;
        outcome.stdout_text = run.out;
        outcome.stderr_text = run.err;
        outcome.exit_code = run.exit_code;
        outcome.timed_out = run.timed_out;
        captured = std::move(run);
        return outcome;
    };
    run_context.mask_kept_secrets = false;
    Result<RunOutcome> ran = execute_ssh_run(request, client, notifier, closure, own_path, run_context);

    ReleasedRun result;
    if (!ran) {
        const std::string& code_word = ran.error().code;
        const bool host_key = code_word.starts_with("host_key_");
        // Only a host key refusal that came after ssh ran keeps its output, returned beside the
        // error. The same refusal before ssh started, or any other error, is returned as a plain
        // error.
        if (!captured || !host_key) return std::unexpected(ran.error());
        result.run = std::move(*captured);
        result.host_key_refusal = ran.error();
        return result;
    }
    // The output and status come from the outcome execute_ssh_run returned, not from the captured
    // copy. The captured run is needed only for input_not_given, which the outcome was not given.
    result.run.out = std::move(ran->run.stdout_text);
    result.run.err = std::move(ran->run.stderr_text);
    result.run.exit_code = ran->run.exit_code;
    result.run.timed_out = ran->run.timed_out;
    result.run.input_not_given = captured && captured->input_not_given;
    // ssh exits with 255 for its own failures, such as a refused login, so the note is passed on
    // only then. A remote command can also exit with 255, so the status alone does not prove a
    // failed login.
    if (ran->run.exit_code == 255) result.login_note = ran->note;
    return result;
}

}  // namespace tavlin::ssh_run
