// The agent-tools sign-in of this computer with one server origin, as one process holds it.
//
// An AgentSession is the handle through which everything reads or changes the kept sign-in of an
// origin: the browser sign-in, access tokens and refresh, standing, sign-out. It holds the
// origin's fixed settings, the token store and in-memory state under the session lock. Changes
// that other processes could race with are made under the cross-process refresh lock as well.
//
// Sign-ins this computer is done with are never just forgotten: their client gets a retired
// marker (so no process here uses it again), their refresh token is listed as an ending in the
// kept record, and a background worker revokes it and, once the server confirms, marks the
// client ended.
//
// PendingWork is the process's record of sign-in work still in flight (a refresh, a sign-in being
// completed, a revocation) and of new tokens the store refused to write, so that the process
// ends without cutting a write of the kept record in half.
//
// Lock order: a registry's mutex (released before its action runs), the session lock, the
// kept-record cache's mutex, the refresh lock (a file lock, cross-process), the token store. The
// revocations-in-flight mutex and PendingWork's mutex are leaves.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_base/state.hpp"
#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "credentials/discovery.hpp"
#include "credentials/https.hpp"
#include "credentials/sign_in_mark.hpp"
#include "credentials/token_store.hpp"
#include "platform/shell.hpp"

namespace tavlin::credentials {

namespace texts {
inline constexpr std::string_view retire_unavailable = "retire_unavailable";
inline constexpr std::string_view retire_unavailable_message =
    "this computer could not record that it is done with an agent sign-in";
inline constexpr std::string_view retired_dir = "agent-tools-retired";
inline constexpr std::string_view client_name_prefix = "Tavlin Zuzid on ";
inline constexpr std::string_view client_name_default = "Tavlin Zuzid agent tools";
inline constexpr std::string_view ended_marker = "ended\n";
}  // namespace texts

// ---- pending session work ----------------------------------------------------------------------

// How long the end of a process waits for sign-in work still in flight.
inline constexpr std::chrono::seconds session_drain_limit{15};

struct UnsavedSignIn;

// Sign-in work of this process that changes the kept sign-in record, and new records the store
// refused to write. Once a drain has begun no new work is admitted (revocations excepted), so the
// process can end without cutting a write of that record in half.
class PendingWork {
public:
    explicit PendingWork(Clock& clock = SteadyClock::shared()) : clock_(clock) {}
    PendingWork(const PendingWork&) = delete;
    PendingWork& operator=(const PendingWork&) = delete;

    // Holds one piece of admitted work; dropping it ends the work and wakes a waiting drain.
    class Guard {
    public:
        Guard(Guard&& other) noexcept : work_(std::exchange(other.work_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard();

    private:
        friend class PendingWork;
        explicit Guard(PendingWork* work) : work_(work) {}
        PendingWork* work_;
    };

    // Admits work, or none while the process is draining.
    std::optional<Guard> enter();
    // Counts work whatever the draining flag says (a revocation must be confirmed even then).
    Guard enter_always();

    // Refuses new work from now on, waits until no work is in flight or `limit` has passed on
    // the clock, then writes the unsaved records, trying again about once a second until none is
    // left or the limit has passed. True when nothing was in flight and nothing is left unsaved.
    // The refusal stays after it returns.
    bool drain(Clock::duration limit);
    // Admits work again after a drain.
    void reopen();

    std::size_t in_flight() const;
    bool draining() const;

    // The unsaved list: `record` takes the place of `replaced` (every entry that is that object).
    void keep_unsaved(const std::shared_ptr<UnsavedSignIn>& replaced, std::shared_ptr<UnsavedSignIn> record);
    void forget_unsaved(const std::shared_ptr<UnsavedSignIn>& record);
    std::vector<std::shared_ptr<UnsavedSignIn>> unsaved() const;

private:
    void leave();

    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    std::size_t in_flight_ = 0;
    bool draining_ = false;
    std::vector<std::shared_ptr<UnsavedSignIn>> unsaved_;
};

// The process's one record, on the real clock.
PendingWork& pending_work();

// drain() of the process's record for at most session_drain_limit; blocks the calling thread. The
// command modes call it before they exit, the application at its exit and before an update.
void drain_session_work();
// drain() with no waiting: true when nothing is in flight or unsaved.
bool settle_session_work();
// Admits session work again.
void clear_session_drain();
// The same as clear_session_drain (an update that failed to install keeps the process).
void reopen_session_work();

// ---- the session -------------------------------------------------------------------------------

// The marker directory of retired clients of one origin.
struct RetiredMarkers {
    std::optional<std::filesystem::path> dir;  // none when there is no data directory
    std::string origin;
    FileOps* ops = &RealFileOps::shared();
};

// The marker file of a client: 32 lowercase hex digits of the SHA-256 of origin, "\n", client_id.
std::optional<std::filesystem::path> marker_path(const RetiredMarkers& markers, std::string_view client_id);

// What a session is built from; the revocation worker copies it for its own temporary session.
struct SessionSettings {
    std::string origin;
    std::vector<std::string> sign_in_hosts;  // the maker's sign-in host and API host
    std::vector<std::string> page_hosts;     // those and the vault web host
    std::string client_name;
    std::optional<std::filesystem::path> data_dir;  // none without a home directory
    Clock::duration standing_wait = std::chrono::milliseconds(300);
    std::function<MarkRead()> mark_source;
    // True when state.json lists this origin in agent_tools_left.
    std::function<bool()> origin_left;
    std::function<app_base::PersonMatch(std::string_view person)> person_check;
    std::function<std::optional<std::string>()> device_person;
    FileOps* file_ops = &RealFileOps::shared();
    std::shared_ptr<BlockingHttp> http;
    // The monotonic clock of waits and deadlines.
    std::shared_ptr<Clock> clock;
    // Wall-clock Unix seconds; 0 before 1970.
    std::function<double()> unix_clock;
    PendingWork* pending = &pending_work();
};

// The settings of `origin` for this computer: the configured hosts, state.json's readers, the
// data directory from HOME, the real clocks and a new BlockingHttp.
SessionSettings default_session_settings(std::string origin, const std::optional<std::string>& computer_name);

// The access token the session hands out, with the kept record it belongs to.
struct CachedAccess {
    std::string token;
    std::string client_id;
    std::optional<std::string> sign_in;
    std::optional<std::string> agent_tools_mark;
    std::optional<std::string> was;
    double expiry = 0;  // Unix seconds
    // Backed by the kept record (every refresh); false for a sign-in kept in memory only.
    bool backed = false;
};

// The "email" claim a token named, the sign-in it was seen under and state.json's device person
// at that time: what the disconnect check reads.
struct EmailClaimRecord {
    std::string email;
    std::optional<std::string> sign_in;
    std::optional<std::string> device_person;
};

// What the session lock guards.
struct SessionState {
    std::optional<ServerMetadata> metadata;
    std::optional<ClientRegistration> client;
    std::optional<CachedAccess> cached;
    std::optional<EmailClaimRecord> email_claim;
    // New tokens this session still has to write (also on the process's unsaved list).
    std::shared_ptr<UnsavedSignIn> unsaved;
};

// The endings whose revocation worker runs in this process.
struct Revocations {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Ending> running;
};

class AgentSession {
public:
    AgentSession(SessionSettings settings, std::shared_ptr<TokenStore> store,
                 std::array<std::uint8_t, 32> key);
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    const SessionSettings& settings() const { return settings_; }
    const std::string& origin() const { return settings_.origin; }
    TokenStore& store() const { return *store_; }
    const std::shared_ptr<TokenStore>& store_ptr() const { return store_; }
    RetiredMarkers markers() const;
    PendingWork& pending() const { return *settings_.pending; }
    Clock& clock() const { return *settings_.clock; }
    double unix_now() const { return settings_.unix_clock(); }
    MarkRead read_mark() const;

    // The session lock and what it guards.
    class Locked {
    public:
        SessionState& state() { return *state_; }
        SessionState* operator->() { return state_; }
        void unlock() { lock_.unlock(); }

    private:
        friend class AgentSession;
        Locked(std::unique_lock<std::mutex> lock, SessionState* state)
            : lock_(std::move(lock)), state_(state) {}
        std::unique_lock<std::mutex> lock_;
        SessionState* state_;
    };
    Locked lock();
    // None when another thread holds the lock.
    std::optional<Locked> try_lock();

    // The kept record as the first turn-off hook read it.
    std::mutex cache_mutex;
    std::optional<KeptSignIn> kept_cache;

    // Sign-outs and disconnects running on this session.
    std::atomic<std::uint64_t> sign_out_count{0};

    const std::shared_ptr<Revocations>& revocations() const { return revocations_; }
    const std::array<std::uint8_t, 32>& fingerprint_key() const { return fingerprint_key_; }

private:
    SessionSettings settings_;
    std::shared_ptr<TokenStore> store_;
    std::shared_ptr<Revocations> revocations_ = std::make_shared<Revocations>();
    std::mutex mutex_;
    SessionState state_;
    std::array<std::uint8_t, 32> fingerprint_key_;
};

// A session over these settings and store: draws the fingerprint key and adopts the kept
// record's client. Fails only when the system gives no random bytes.
Result<std::shared_ptr<AgentSession>> make_agent_session(SessionSettings settings,
                                                         std::shared_ptr<TokenStore> store);
// The session of `origin` for this computer, over the default settings and token store.
Result<std::shared_ptr<AgentSession>> new_agent_session(std::string origin,
                                                        const std::optional<std::string>& computer_name);

// ---- retired clients ---------------------------------------------------------------------------

// A marker's content, read once without following a link; none when it cannot be read.
std::optional<std::string> read_marker(const std::filesystem::path& path);

// Whether the client's marker exists (looked at without following a link); "retire_unavailable"
// when that cannot be told.
Result<bool> client_retired(const RetiredMarkers& markers, std::string_view client_id);

struct RetireGuard {
    std::filesystem::path marker;
    std::filesystem::path dir;
    std::string content;
    FileOps* ops;
    bool created;  // the marker was absent before
};
// A refusal of retire_client, and whether the client counts as retired anyway.
struct RetireRefused {
    bool counted_retired;
};
std::expected<RetireGuard, RetireRefused> retire_client(const RetiredMarkers& markers,
                                                        std::string_view client_id);
// What undoing a retirement did to the marker it created.
enum class UndoneRetire : std::uint8_t { removed, not_removed, removed_not_durable };
UndoneRetire undo_retire(const RetireGuard& guard);

// Starts the revocation worker of the ending unless one runs for it in this process.
void spawn_revocation(AgentSession& session, const Ending& ending);
enum class ClientEndMark : std::uint8_t {
    in_use,  // not marked: another sign-in or ending still uses the client
    marked,  // the client's marker says it ended
    failed,
};
ClientEndMark mark_client_ended(AgentSession& session, TokenStore& store, std::string_view client_id,
                                const Ending& ending);

// ---- agent-tools changes -----------------------------------------------------------------------

// The per-origin registry of one agent-tools change: builds a session the first time an origin
// is asked for and runs the action on it. Origins outside the allowed server origins answer
// settled; an origin whose session cannot be made could not be looked at.
class SessionRegistry {
public:
    using Action = std::function<app_base::SettleAnswer(AgentSession&, std::uint64_t seconds)>;
    using Maker = std::function<Result<std::shared_ptr<AgentSession>>(const std::string& origin)>;

    SessionRegistry(Action action, Maker maker, std::vector<std::string> allowed);
    app_base::SettleAnswer operator()(std::string_view origin, std::uint64_t seconds);

private:
    Action action_;
    Maker maker_;
    std::vector<std::string> allowed_;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<AgentSession>, std::less<>> sessions_;
};

// A registry over the default sessions and app_base::api_origin_allow_list().
std::shared_ptr<SessionRegistry> with_agent_session(SessionRegistry::Action action);

// The two actions: an agent-tools change settles a stale sign-in and its endings; turning agent
// tools off also removes a kept client that nothing signed in with. Within `seconds`. Either
// answers not looked at when what is left unsettled is so because the keyring could not be read.
app_base::SettleAnswer change_hook(AgentSession& session, std::uint64_t seconds);
app_base::SettleAnswer turn_off_hook(AgentSession& session, std::uint64_t seconds);

// Settles every origin through `registry` within `seconds` and records the outcome in
// state.json (app_base::apply_agent_tools_change); answers the agent-tools state.
app_base::AgentToolsState apply_agent_tools_change_with(const std::shared_ptr<SessionRegistry>& registry,
                                                        std::uint64_t seconds);

// Settles agent-tools sign-outs left from earlier runs within `seconds` and records the outcome
// in state.json; answers the agent-tools state. Never fails.
app_base::AgentToolsState change_agent_tools_locked(std::uint64_t seconds);

// The name this computer's agent-tools client registers under: "Tavlin Zuzid on " and the first
// 60 characters of the computer's name; "Tavlin Zuzid agent tools" when there is no name or it
// is empty.
std::string agent_tools_client_name(const std::optional<std::string>& computer_name);

}  // namespace tavlin::credentials
