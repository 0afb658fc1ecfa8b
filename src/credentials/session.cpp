/*
 * Runs the agent sign-in session of an origin: its locked state, the marker files of retired
 * clients, background revocation, and the hooks for agent-tools changes. Work that must not be cut
 * off enters the process-wide PendingWork; a drain turns ordinary newcomers away, waits for what
 * is in flight, then retries unsaved sign-ins until its deadline. A revocation works in a
 * temporary session and updates the shared store under the refresh lock. The registry makes a
 * session for an allowed origin on first use and passes it to a hook, which retires stale sign-ins
 * under the session lock and releases it before finishing the change.
 */
#include "credentials/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "app_base/not_available.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "credentials/tokens.hpp"
#include "tavlin_config.hpp"

namespace tavlin::credentials {

namespace fs = std::filesystem;
using app_base::AgentToolsState;

// ---- pending session work ----------------------------------------------------------------------

PendingWork::Guard::~Guard() {
    if (work_) work_->leave();
}

// Gives none once a drain has begun, so the caller must handle a refusal. The check and the count
// share one lock, so no work can slip in between drain setting its flag and looking at the count.
std::optional<PendingWork::Guard> PendingWork::enter() {
    std::lock_guard lock(mutex_);
    if (draining_) return std::nullopt;
    ++in_flight_;
    return Guard(this);
}

PendingWork::Guard PendingWork::enter_always() {
    std::lock_guard lock(mutex_);
    ++in_flight_;
    return Guard(this);
}

void PendingWork::leave() {
    {
        std::lock_guard lock(mutex_);
        --in_flight_;
    }
    ended_.notify_all();
}

// Both stages share one deadline. True needs no work in flight when the first wait ended and an
// empty unsaved list after it. With a limit of zero, saving still gets one round before the
// deadline check gives false. The draining flag stays set until reopen.
bool PendingWork::drain(Clock::duration limit) {
    const auto deadline = clock_.now() + limit;
    bool idle = false;
    {
        std::unique_lock lock(mutex_);
        draining_ = true;
        idle = clock_.wait_until(lock, ended_, deadline, [this] { return in_flight_ == 0; });
    }
    for (;;) {
        // Walks a copy of the list, because forget_unsaved takes the mutex itself and erases from
        // the original.
        for (const auto& record : unsaved()) {
            // Saved, or no longer wanted: off the list. The session's own slot keeps it until its
            // next settle, which then finds it written or obsolete.
            if (save_unsaved_locked(*record) != UnsavedSave::not_now) forget_unsaved(record);
        }
        {
            std::lock_guard lock(mutex_);
            if (unsaved_.empty()) return idle;
        }
        const auto now = clock_.now();
        if (now >= deadline) return false;
        // Never sleeps past the deadline: with 2.5 seconds left and saves that take no time,
        // further rounds come at 1, 2 and 2.5 seconds, the last one at the deadline itself.
        clock_.sleep_until(std::min(now + std::chrono::seconds(1), deadline));
    }
}

void PendingWork::reopen() {
    std::lock_guard lock(mutex_);
    draining_ = false;
}

std::size_t PendingWork::in_flight() const {
    std::lock_guard lock(mutex_);
    return in_flight_;
}

bool PendingWork::draining() const {
    std::lock_guard lock(mutex_);
    return draining_;
}

void PendingWork::keep_unsaved(const std::shared_ptr<UnsavedSignIn>& replaced,
                               std::shared_ptr<UnsavedSignIn> record) {
    std::lock_guard lock(mutex_);
    if (replaced) std::erase(unsaved_, replaced);
    unsaved_.push_back(std::move(record));
}

void PendingWork::forget_unsaved(const std::shared_ptr<UnsavedSignIn>& record) {
    std::lock_guard lock(mutex_);
    std::erase(unsaved_, record);
}

std::vector<std::shared_ptr<UnsavedSignIn>> PendingWork::unsaved() const {
    std::lock_guard lock(mutex_);
    return unsaved_;
}

PendingWork& pending_work() {
    // Never destroyed: threads that end with the process may still hold guards at exit.
    static auto* work = new PendingWork();
    return *work;
}

void drain_session_work() {
    (void)pending_work().drain(session_drain_limit);
}

// Does not wait for work in flight, but leaves the process draining as a full drain does: enter
// refuses until clear_session_drain.
bool settle_session_work() {
    return pending_work().drain(Clock::duration::zero());
}

void clear_session_drain() {
    pending_work().reopen();
}

void reopen_session_work() {
    clear_session_drain();
}

// ---- the session -------------------------------------------------------------------------------

std::optional<fs::path> marker_path(const RetiredMarkers& markers, std::string_view client_id) {
    if (!markers.dir) return std::nullopt;
    // The newline keeps origin and client id apart, so that "ab" with "c" and "a" with "bc" hash
    // differently. The first 16 digest bytes make a file name of 32 hex characters, whatever
    // characters the client id holds.
    const auto digest = sha256(to_bytes(markers.origin + "\n" + std::string(client_id)));
    if (!digest) return std::nullopt;
    return *markers.dir / hex_encode(ByteView(digest->data(), 16));
}

SessionSettings default_session_settings(std::string origin,
                                         const std::optional<std::string>& computer_name) {
    SessionSettings s;
    s.sign_in_hosts = app_base::sign_in_host_list();
    s.page_hosts = s.sign_in_hosts;
    s.page_hosts.emplace_back(config::vault_web_host);
    s.client_name = agent_tools_client_name(computer_name);
    s.data_dir = app_base::data_dir_from_home();
    s.mark_source = read_sign_in_mark;
    // Captures its own copy of the origin, since the parameter is moved into the settings further
    // down; that move must stay after this line.
    s.origin_left = [origin] { return app_base::origin_left_on(origin); };
    s.person_check = [](std::string_view person) { return app_base::device_person_matches(person); };
    s.device_person = [] { return app_base::read_device_person(); };
    s.http = make_blocking_http();
    s.clock = std::shared_ptr<Clock>(&SteadyClock::shared(), [](Clock*) {});
    s.unix_clock = [] {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        if (since.count() < 0) return 0.0;
        return std::chrono::duration<double>(since).count();
    };
    s.origin = std::move(origin);
    return s;
}

AgentSession::AgentSession(SessionSettings settings, std::shared_ptr<TokenStore> store,
                           std::array<std::uint8_t, 32> key)
    : settings_(std::move(settings)), store_(std::move(store)), fingerprint_key_(key) {}

RetiredMarkers AgentSession::markers() const {
    RetiredMarkers m;
    if (settings_.data_dir) m.dir = *settings_.data_dir / texts::retired_dir;
    m.origin = settings_.origin;
    m.ops = settings_.file_ops;
    return m;
}

MarkRead AgentSession::read_mark() const {
    if (settings_.mark_source) return settings_.mark_source();
    MarkRead unreadable;
    unreadable.kind = MarkRead::Kind::invalid;
    return unreadable;
}

AgentSession::Locked AgentSession::lock() {
    return Locked(std::unique_lock(mutex_), &state_);
}

std::optional<AgentSession::Locked> AgentSession::try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return Locked(std::move(lock), &state_);
}

Result<std::shared_ptr<AgentSession>> make_agent_session(SessionSettings settings,
                                                         std::shared_ptr<TokenStore> store) {
    std::array<std::uint8_t, 32> key{};
    TRY(random_fill(key));
    auto session = std::make_shared<AgentSession>(std::move(settings), std::move(store), key);
    // A store that cannot be read, or a client that does not parse, leaves the session without a
    // client but does not stop it from being made.
    if (auto kept = session->store().read(session->origin()); kept && kept->client) {
        if (auto client = read_client(*kept->client)) session->lock()->client = std::move(*client);
    }
    return session;
}

Result<std::shared_ptr<AgentSession>> new_agent_session(std::string origin,
                                                        const std::optional<std::string>& computer_name) {
    return make_agent_session(default_session_settings(std::move(origin), computer_name), make_token_store());
}

// ---- retired clients ---------------------------------------------------------------------------

namespace {

Failure retire_unavailable() {
    return failure(texts::retire_unavailable, texts::retire_unavailable_message);
}

}  // namespace

// None covers a missing file, a refused link and a read error alike, so it does not prove that no
// marker exists; client_retired answers that.
std::optional<std::string> read_marker(const fs::path& path) {
    auto bytes = read_regular_file(path, 64 * 1024, FinalLink::refuse);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

namespace {

// Replaces the marker's content; the rename replaces a link in its place rather than writing
// through it.
sys::IoResult<void> write_marker(FileOps& ops, const fs::path& path, std::string_view content) {
    const auto outcome = replace_file_atomically(ops, path, content);
    if (const auto* failed = std::get_if<NotReplaced>(&outcome)) return std::unexpected(failed->error);
    if (const auto* unsynced = std::get_if<ReplacedNotSynced>(&outcome))
        return std::unexpected(unsynced->error);
    return {};
}

}  // namespace

Result<bool> client_retired(const RetiredMarkers& markers, std::string_view client_id) {
    const auto path = marker_path(markers, client_id);
    if (!path) return std::unexpected(retire_unavailable());
    struct stat st {};
    // lstat does not follow links, so a link counts as a marker even when it points nowhere.
    // ENOENT alone means not retired; another error, such as a directory that may not be searched,
    // is a failure.
    if (::lstat(path->c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(retire_unavailable());
}

// Puts a durable marker in place and gives the guard that undo_retire needs to take it back. The
// flag in RetireRefused says that a marker stands or may stand: true when the look itself failed,
// when one existed before, or when removing the new one was not confirmed on disk.
std::expected<RetireGuard, RetireRefused> retire_client(const RetiredMarkers& markers,
                                                        std::string_view client_id) {
    const auto existed = client_retired(markers, client_id);
    if (!existed) return std::unexpected(RetireRefused{true});
    const fs::path marker = *marker_path(markers, client_id);
    const fs::path dir = *markers.dir;
    FileOps& ops = *markers.ops;
    if (!ops.create_dirs(dir)) return std::unexpected(RetireRefused{*existed});

    const std::string content = markers.origin + "\n";
    RetireGuard guard{marker, dir, content, markers.ops, !*existed};
    auto written = [&]() -> sys::IoResult<void> {
        // A marker with other content, such as the one mark_client_ended writes, is replaced by
        // the origin line. The syncs below run even when the content already matches, because an
        // earlier attempt may have written it without making it durable.
        bool already = false;
        if (*existed) {
            auto held = read_marker(marker);
            already = held && *held == content;
        }
        if (!already) TRY(write_marker(ops, marker, content));
        TRY(ops.sync_file(marker));
        TRY(ops.sync_dir(dir));
        // The directory may have been made just now, and its own entry lives in the parent.
        return ops.sync_dir(dir.parent_path());
    }();
    if (written) return guard;
    if (*existed) return std::unexpected(RetireRefused{true});
    // This call created the marker, so it takes it back. A removal that is not durable still
    // reports true, as the marker could reappear after a crash.
    return std::unexpected(RetireRefused{undo_retire(guard) != UndoneRetire::removed});
}

// Leaves a marker that stood before the guard's own call, since it records an earlier retirement.
// A file already gone counts as removed, and the directory sync then decides whether that is
// durable.
UndoneRetire undo_retire(const RetireGuard& guard) {
    if (!guard.created) return UndoneRetire::not_removed;
    if (auto removed = guard.ops->remove_file(guard.marker);
        !removed && removed.error().code != std::errc::no_such_file_or_directory)
        return UndoneRetire::not_removed;
    return guard.ops->sync_dir(guard.dir) ? UndoneRetire::removed : UndoneRetire::removed_not_durable;
}

// ---- revocation --------------------------------------------------------------------------------

namespace {

void finish_revocation(const std::shared_ptr<Revocations>& revocations, const Ending& ending) {
    {
        std::lock_guard lock(revocations->mutex);
        if (const auto it = std::ranges::find(revocations->running, ending); it != revocations->running.end())
            revocations->running.erase(it);
    }
    revocations->changed.notify_all();
}

// One ending, on a thread of its own, in a temporary session of its own so that the shared
// session's state is not touched.
void revoke_in_background(SessionSettings settings, std::shared_ptr<TokenStore> store,
                          std::shared_ptr<Revocations> revocations, Ending ending) {
    {
        // The memory store keeps this session's writes out of the shared store, which is used
        // directly below. The settings are copied, not moved, because taking the refresh lock
        // still needs them.
        AgentSession temporary(settings, std::make_shared<MemoryStore>(), {});
        RevokeResult revoked;
        {
            auto locked = temporary.lock();
            revoked = revoke_refresh_token(temporary, locked.state(), ending);
        }
        const auto client = read_client(ending.client);
        auto lock =
            take_refresh_lock(settings.data_dir, settings.origin, std::chrono::seconds(30), *settings.clock);
        // The ending leaves the shared store once it is revoked and its client is marked or found
        // in use, all under the refresh lock. Otherwise it stays listed, so the token is not lost
        // to a later attempt.
        if (lock && revoked == RevokeResult::ended && client) {
            if (mark_client_ended(temporary, *store, client->client_id, ending) != ClientEndMark::failed)
                (void)store->forget_ending(settings.origin, ending);
        }
    }
    finish_revocation(revocations, ending);
}

}  // namespace

// Looking in running and adding to it happen under one lock, so two callers with the same ending
// cannot both start a thread for it.
void spawn_revocation(AgentSession& session, const Ending& ending) {
    const auto& revocations = session.revocations();
    {
        std::lock_guard lock(revocations->mutex);
        if (std::ranges::find(revocations->running, ending) != revocations->running.end()) return;
        revocations->running.push_back(ending);
    }
    // Counted even while the process drains: a revocation under way is finished before it ends.
    auto guard = std::make_shared<PendingWork::Guard>(session.pending().enter_always());
    // This frame and the thread share the guard, and the work counts as in flight until both let
    // go. The thread drops its copy after finish_revocation, so the entry has left running before
    // the count falls.
    auto started = start_thread(
        "", 0,
        [settings = session.settings(), store = session.store_ptr(), revocations, ending, guard]() mutable {
            revoke_in_background(std::move(settings), std::move(store), std::move(revocations),
                                 std::move(ending));
            guard.reset();
        });
    if (!started) {
        // No thread will remove the entry, and left in place it would turn away later attempts at
        // this ending.
        finish_revocation(revocations, ending);
        return;
    }
    // Outlives a stop only inside the pending work it entered, which the process waits out before it ends.
    started->detach();
}

// Marks the client as ended unless another listed ending, or a kept sign-in with a different
// refresh token, still uses it. A client that cannot be read might be this one, so it counts as in
// use. A store that cannot be read gives failed.
ClientEndMark mark_client_ended(AgentSession& session, TokenStore& store, std::string_view client_id,
                                const Ending& ending) {
    const auto listed = store.endings(session.origin());
    if (!listed) return ClientEndMark::failed;
    for (const Ending& other : *listed) {
        if (other == ending) continue;
        const auto client = read_client(other.client);
        if (!client || client->client_id == client_id) return ClientEndMark::in_use;
    }
    const auto kept = store.read(session.origin());
    if (!kept) return ClientEndMark::failed;
    if (kept->has_sign_in() && kept->refresh != ending.refresh) {
        const auto client = read_client(*kept->client);
        if (!client || client->client_id == client_id) return ClientEndMark::in_use;
    }
    const RetiredMarkers markers = session.markers();
    const auto marker = marker_path(markers, client_id);
    if (!marker) return ClientEndMark::failed;
    if (auto held = read_marker(*marker); held && *held == texts::ended_marker) return ClientEndMark::marked;
    const auto outcome = replace_file_atomically(*markers.ops, *marker, texts::ended_marker);
    // A marker that was replaced but not synced counts as marked here, while write_marker treats
    // the same outcome as an error because retiring needs durability.
    return std::holds_alternative<NotReplaced>(outcome) ? ClientEndMark::failed : ClientEndMark::marked;
}

// ---- agent-tools changes -----------------------------------------------------------------------

SessionRegistry::SessionRegistry(Action action, Maker maker, std::vector<std::string> allowed)
    : action_(std::move(action)), maker_(std::move(maker)), allowed_(std::move(allowed)) {}

app_base::SettleAnswer SessionRegistry::operator()(std::string_view origin, std::uint64_t seconds) {
    if (std::ranges::find(allowed_, origin) == allowed_.end()) return AgentToolsState::settled;
    std::shared_ptr<AgentSession> session;
    {
        // The maker runs under the lock, so two callers cannot make two sessions for one origin; a
        // failed make is not stored and the next call tries again. The action runs after the lock
        // is released, so a slow origin does not hold up the others.
        std::lock_guard lock(mutex_);
        if (const auto it = sessions_.find(origin); it != sessions_.end()) {
            session = it->second;
        } else {
            auto made = maker_(std::string(origin));
            if (!made) return app_base::not_looked;
            session = *made;
            sessions_.emplace(std::string(origin), session);
        }
    }
    return action_(*session, seconds);
}

std::shared_ptr<SessionRegistry> with_agent_session(SessionRegistry::Action action) {
    return std::make_shared<SessionRegistry>(
        std::move(action), [](const std::string& origin) { return new_agent_session(origin, std::nullopt); },
        app_base::api_origin_allow_list());
}

namespace {

// Unsettled, told apart by whether the keyring answers for this origin at all: where it cannot
// be read, nothing was seen that could be left.
app_base::SettleAnswer unsettled_at(AgentSession& session) {
    if (!session.store().read(session.origin())) return app_base::not_looked;
    return AgentToolsState::unsettled;
}

}  // namespace

// The deadline is fixed before the session lock is waited for, so that wait and the retiring both
// use up time that finish_agent_tools_change would otherwise have.
app_base::SettleAnswer change_hook(AgentSession& session, std::uint64_t seconds) {
    const auto wait = std::chrono::seconds(seconds);
    const auto deadline = session.clock().now() + wait;
    bool settled = false;
    {
        auto locked = session.lock();
        settled = retire_stale_sign_in(session, locked.state(), wait);
    }
    return settled ? finish_agent_tools_change(session, deadline) : unsettled_at(session);
}

// Goes further than change_hook by also clearing what an unfinished sign-in left. It compares a
// first look, from the cache or else the store, with what is kept after retiring; if the two
// differ or the first look failed, the record is left alone.
app_base::SettleAnswer turn_off_hook(AgentSession& session, std::uint64_t seconds) {
    const auto wait = std::chrono::seconds(seconds);
    const auto deadline = session.clock().now() + wait;
    auto locked = session.lock();
    std::optional<KeptSignIn> cached;
    {
        std::lock_guard cache(session.cache_mutex);
        if (!session.kept_cache) {
            if (auto kept = session.store().read(session.origin())) session.kept_cache = std::move(*kept);
        }
        cached = session.kept_cache;
    }
    const bool settled = retire_stale_sign_in(session, locked.state(), wait);
    const auto read = read_kept_sign_in(session);
    if (!read) return unsettled_at(session);
    // A client registered by a sign-in that never finished, unchanged since the first look:
    // nothing will use it, so it goes too.
    if (read->state == KeptState::none && (read->kept.client || read->kept.refresh) && cached &&
        read->kept == *cached) {
        bool replaced = true;
        {
            auto lock = take_refresh_lock(session, wait);
            if (!lock) return AgentToolsState::unsettled;
            locked->client.reset();
            // The record just read is passed as the expected one, and a refused replacement makes
            // the answer unsettled. The session's own client is dropped even when this step is
            // skipped.
            if (settled)
                replaced = session.store().replace_if(session.origin(), read->kept, KeptSignIn{}).has_value();
        }  // the refresh lock first, then the session lock
        locked.unlock();
        return settled && replaced ? finish_agent_tools_change(session, deadline)
                                   : AgentToolsState::unsettled;
    }
    locked.unlock();
    return settled ? finish_agent_tools_change(session, deadline) : unsettled_at(session);
}

AgentToolsState apply_agent_tools_change_with(const std::shared_ptr<SessionRegistry>& registry,
                                              std::uint64_t seconds) {
    return app_base::apply_agent_tools_change(
        [registry](std::string_view origin, std::uint64_t s) { return (*registry)(origin, s); }, seconds);
}

// Builds a new registry for this call, so sessions are not carried over from an earlier change.
AgentToolsState change_agent_tools_locked(std::uint64_t seconds) {
    return apply_agent_tools_change_with(with_agent_session(change_hook), seconds);
}

namespace {

// The computer's name is cut to this many characters in the client's name.
constexpr std::size_t client_name_characters = 60;

}  // namespace

// Counts code points, not bytes: a name of 61 two-byte characters is cut to 60, which is 120
// bytes, and no character is split. If decoding fails even after the lossy repair, the result is
// the bare prefix.
std::string agent_tools_client_name(const std::optional<std::string>& computer_name) {
    if (!computer_name || computer_name->empty()) return std::string(texts::client_name_default);
    std::string name;
    std::size_t kept = 0;
    for (const char32_t cp : utf8_code_points(utf8_lossy(*computer_name)).value_or(std::u32string{})) {
        if (kept++ == client_name_characters) break;
        append_utf8(name, cp);
    }
    return std::string(texts::client_name_prefix) + name;
}

}  // namespace tavlin::credentials
