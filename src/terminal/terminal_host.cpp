/*
 * Keeps the running terminal sessions in a shared table, carries their bytes both ways, ends them,
 * and makes the terminal's calls to Corvane. An open notes the table's generation, asks Corvane
 * for an id, spawns the process and registers it; a reader thread then runs pump_output, which
 * feeds the scrollback and the attached sink and writes queued input. An end first takes sessions
 * out of the map, then stops their processes, then tells sinks, Corvane and the Palavine listener.
 * Generation counters settle the races: an open or a status answer that began before a lock,
 * sign-out or switch reset is refused or dropped. The rest handles the Palavine opt-in file, the
 * shells opened through it and their tray and window notices.
 */
#include "terminal/terminal_host.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <array>

#include "app_base/not_available.hpp"
#include "app_base/state.hpp"
#include "app_base/window.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/runtime.hpp"
#include "platform/paths.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_local.hpp"

namespace tavlin::terminal {

// Remembers, for the whole process, that Corvane refused a status body holding "palavine_local"
// but took it without that member. status_request sets it, leaves the member out while it is set,
// and clears it once an answer mentions the member.
std::atomic<bool> palavine_local_left_out{false};

// ---- end causes ---------------------------------------------------------------------------------

namespace {

// Indexed by the numeric value of EndCause, so the order here and in the enum must stay the same:
// end_cause_word reads by that number and end_cause_from_word casts the index back. The same words
// go to Corvane as the reason of an end and to the page, so changing one changes both exchanges.
constexpr std::array<std::string_view, 9> end_words = {
    "closed", "exit", "lock", "sign_out", "quit", "access_ended", "network", "host_gone", "policy"};

// The pattern is a runtime value, so the compiler does not check it: it must be a valid fmt
// pattern for one argument, or fmt throws.
std::string with_value(std::string_view pattern, std::string_view value) {
    return fmt::format(fmt::runtime(pattern), value);
}

}  // namespace

std::string_view end_cause_word(EndCause cause) {
    return end_cause_word_of_code(static_cast<std::uint8_t>(cause));
}

// A code past the table reads as "closed" instead of failing: 2 gives "lock", 9 gives "closed".
std::string_view end_cause_word_of_code(std::uint8_t code) {
    return code < end_words.size() ? end_words[code] : end_words[0];
}

// An exact, case-sensitive match. A word outside the table gives none, which lets
// read_heartbeat_ends pass over reasons it does not know.
std::optional<EndCause> end_cause_from_word(std::string_view word) {
    for (std::size_t i = 0; i < end_words.size(); ++i)
        if (end_words[i] == word) return static_cast<EndCause>(i);
    return std::nullopt;
}

// ---- sinks and scrollback -----------------------------------------------------------------------

bool WebviewSink::out(std::uint64_t seq, std::string_view bytes) {
    // The output is cut at read boundaries, so a chunk may end inside a UTF-8 character and may
    // hold control bytes. Base64 carries such bytes unchanged and needs no JSON escaping, which is
    // why the message can be put together by plain appending.
    std::string message = fmt::format(R"({{"t":"out","seq":{},"data":")", seq);
    message += base64_encode(byte_view(bytes));
    message += "\"}";
    // False, for a missing channel as for a failed send, makes push_output drop this sink and
    // start counting the session as unattended.
    return channel_.send && channel_.send(std::move(message)).has_value();
}

void WebviewSink::ended(EndCause cause) {
    if (channel_.send)
        (void)channel_.send(fmt::format(R"({{"t":"ended","reason":"{}"}})", end_cause_word(cause)));
}

// A ring: start_ is the index of the oldest byte and size_ the number held, and ring_ must already
// have its full length. With a limit of 10, start 0 and size 8, appending 5 bytes writes 2 at
// index 8, then 3 at index 0; size_ reaches 13, so start_ becomes 3 and size_ goes back to 10.
void Scrollback::append(std::string_view bytes) {
    // Input that fills the ring alone replaces everything, so just its tail is kept and the ring
    // starts again at 0. This also bounds the loop below to at most two copies.
    if (bytes.size() >= scrollback_limit) {
        bytes = bytes.substr(bytes.size() - scrollback_limit);
        std::copy(bytes.begin(), bytes.end(), ring_.begin());
        start_ = 0;
        size_ = scrollback_limit;
        return;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t end = (start_ + size_) % scrollback_limit;
        // One copy stops at the ring's physical end; what is left goes to the front on the next
        // pass.
        const std::size_t room = std::min(bytes.size() - done, scrollback_limit - end);
        std::copy_n(bytes.data() + done, room, ring_.begin() + static_cast<std::ptrdiff_t>(end));
        done += room;
        size_ += room;
        // The bytes above the limit have overwritten the oldest ones, so the start moves on by
        // that excess.
        if (size_ > scrollback_limit) {
            start_ = (start_ + size_ - scrollback_limit) % scrollback_limit;
            size_ = scrollback_limit;
        }
    }
}

std::string Scrollback::contents() const {
    std::string out;
    out.reserve(size_);
    // The part from start_ to the physical end is the older one and comes first. With a limit of
    // 10, start 3 and size 10, that is 7 bytes from index 3, then 3 from index 0. When the
    // contents do not wrap, the second append adds nothing.
    const std::size_t first = std::min(size_, scrollback_limit - start_);
    out.append(ring_, start_, first);
    out.append(ring_, 0, size_ - first);
    return out;
}

// ---- the calls to Corvane -------------------------------------------------------------------------

namespace {

constexpr std::string_view open_path = "/vault/desktop/terminal/open";
constexpr std::string_view heartbeat_path = "/vault/desktop/terminal/heartbeat";
constexpr std::string_view end_path = "/vault/desktop/terminal/end";
constexpr std::string_view suggestion_path = "/vault/desktop/terminal/suggestion";
constexpr std::string_view status_path = "/vault/desktop/terminal/status";

Failure unexpected_shape() {
    return failure(texts::host::unexpected_answer, texts::host::not_documented_shape);
}

bool has_member(const Json& body, std::string_view name) {
    return body.is_object() && body.contains(name);
}

}  // namespace

// Checks the types of the id, host and port and the ranges of the id and port before anything is
// built, so a caller gets a whole OpenedTerminal or a failure. The id must be 1 to 64 bytes long.
// The host is checked here for being a string and no further.
Result<OpenedTerminal> read_opened_terminal(const Json& answer) {
    if (!answer.is_object()) return std::unexpected(unexpected_shape());
    const auto id = answer.find("session_id");
    const auto host = answer.find("host");
    const auto port = answer.find("port");
    if (id == answer.end() || !id->is_string() || host == answer.end() || !host->is_string() ||
        port == answer.end())
        return std::unexpected(unexpected_shape());
    const auto& text = id->get_ref<const std::string&>();
    if (text.empty() || text.size() > 64) return std::unexpected(unexpected_shape());
    // A JSON integer only: 22.0 and -1 are no port.
    if (!port->is_number_integer()) return std::unexpected(unexpected_shape());
    // The JSON library keeps signed and unsigned integers apart, so each is compared in its own
    // type: an unsigned value beyond the signed range would otherwise turn negative before the
    // check. 65535 passes; 65536 and -1 are refused. The cast to 16 bits below relies on this.
    if (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535
                                   : (port->get<std::int64_t>() < 0 || port->get<std::int64_t>() > 65535))
        return std::unexpected(unexpected_shape());
    OpenedTerminal opened{text, host->get<std::string>(),
                          static_cast<std::uint16_t>(port->get<std::int64_t>()), false};
    // Optional: when it is missing or not a boolean, the value stays false and the answer is still
    // accepted.
    if (const auto asks = answer.find("asks_every_use"); asks != answer.end() && asks->is_boolean())
        opened.asks_every_use = asks->get<bool>();
    return opened;
}

// Reads leniently, unlike read_opened_terminal: an entry that is malformed or has an unknown
// reason is skipped, and the others still count. An answer without a usable "end" list ends
// nothing.
HeartbeatEnds read_heartbeat_ends(const Json& answer) {
    HeartbeatEnds ends;
    if (!answer.is_object()) return ends;
    const auto list = answer.find("end");
    if (list == answer.end() || !list->is_array()) return ends;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        const auto id = entry.find("session_id");
        const auto reason = entry.find("reason");
        if (id == entry.end() || !id->is_string() || reason == entry.end() || !reason->is_string()) continue;
        if (auto cause = end_cause_from_word(reason->get_ref<const std::string&>()))
            ends.emplace_back(id->get<std::string>(), *cause);
    }
    return ends;
}

// Posts the status body and, when that fails, tries smaller ones: first without "palavine_local",
// then empty. "not_enabled" stops the sequence, as it is a real answer and no complaint about the
// body. Given {"palavine_local": true}, a failure leads straight to {}; if that succeeds, later
// calls leave the member out from the start.
Result<Json> status_request(const std::function<Result<Json>(const Json& body)>& post, const Json& given) {
    const Json empty = Json::object();
    Json body = given.is_object() ? given : empty;
    if (palavine_local_left_out.load()) body.erase("palavine_local");

    // An answer that mentions the member shows that Corvane knows it, so the next call sends it
    // again.
    auto settle = [](Result<Json> result) {
        if (result && has_member(*result, "palavine_local")) palavine_local_left_out.store(false);
        return result;
    };
    Result<Json> first = post(body);
    if (first || first.error().code == texts::host::not_enabled) return settle(std::move(first));

    if (has_member(body, "palavine_local")) {
        body.erase("palavine_local");
        // Without the member nothing is left, so the smaller body and the empty one are the same
        // request and one retry is enough.
        if (body.empty()) {
            Result<Json> bare = post(empty);
            if (bare) palavine_local_left_out.store(true);
            return settle(std::move(bare));
        }
        Result<Json> smaller = post(body);
        if (smaller) {
            palavine_local_left_out.store(true);
            return settle(std::move(smaller));
        }
        if (smaller.error().code == texts::host::not_enabled) return smaller;
        // A success here does not set the flag: the body without the member failed too, so the
        // member was not shown to be the cause.
        return settle(post(empty));
    }
    // The first request was already the empty one; repeating it would gain nothing.
    if (body.empty()) return first;
    return settle(post(empty));
}

// An empty opener, post or opt-in function is replaced by the application's real one, so a caller
// passes just those it wants to substitute. The host is held weakly, so these calls do not keep it
// alive; status() copes with its absence.
DesktopTerminalCalls::DesktopTerminalCalls(std::shared_ptr<Terminal> terminal,
                                           std::weak_ptr<TerminalHost> host, ClientOpener opener,
                                           TerminalPost post, std::function<bool()> opted_in)
    : terminal_(std::move(terminal)),
      host_(std::move(host)),
      opener_(opener ? std::move(opener) : ClientOpener([](std::string session) {
          return credentials::open_desktop_client(session);
      })),
      post_(post ? std::move(post) : TerminalPost(credentials::desktop_post)),
      opted_in_(opted_in ? std::move(opted_in) : std::function<bool()>(palavine_opt_in_on)) {}

// Gives a client for the current access session and remembers that session. With may_use_kept, the
// remembered one stands in once the current one is gone: if a heartbeat ran under session A and
// the vault then locks, end() can still reach Corvane with A. If no session was ever seen here,
// the answer is "vault_locked" in both cases.
Result<credentials::DesktopClient> DesktopTerminalCalls::client(bool may_use_kept) {
    std::optional<std::string> session = current_terminal_session(*terminal_, unix_now());
    {
        // Held just for the exchange of kept_, and released before the opener runs, so a slow
        // opener does not hold up other threads' calls.
        std::lock_guard lock(kept_mutex_);
        if (session)
            kept_ = session;
        else if (may_use_kept)
            session = kept_;
    }
    if (!session) return std::unexpected(failure(texts::host::vault_locked, texts::host::unlock_to_use));
    auto opened = opener_(std::move(*session));
    // Whatever the opener's error, callers see the code "desktop_unpaired"; the opener's own
    // message is passed on.
    if (!opened) return std::unexpected(failure(texts::host::desktop_unpaired, opened.error().message));
    return opened;
}

Result<OpenedTerminal> DesktopTerminalCalls::open_with(const std::string& item_id,
                                                       const std::optional<std::string>& cert_serial,
                                                       const std::optional<std::string>& ticket) {
    const auto desktop = TRY(client(false));
    Json body = {{"item_id", item_id}};
    if (cert_serial) body["cert_serial"] = *cert_serial;
    if (ticket) body["ticket"] = *ticket;
    const Json answer = TRY(post_(desktop, open_path, std::move(body)));
    return read_opened_terminal(answer);
}

Result<HeartbeatEnds> DesktopTerminalCalls::heartbeat(const std::vector<std::string>& sessions) {
    const auto desktop = TRY(client(false));
    const Json answer = TRY(post_(desktop, heartbeat_path, Json{{"session_ids", sessions}}));
    return read_heartbeat_ends(answer);
}

Result<void> DesktopTerminalCalls::end(const std::string& session_id, EndCause cause) {
    // May use the kept session, because a lock is itself a cause of ends and the current session
    // can be gone by the time they are told.
    const auto desktop = TRY(client(true));
    TRY(post_(desktop, end_path, Json{{"session_id", session_id}, {"reason", end_cause_word(cause)}}));
    return {};
}

Result<void> DesktopTerminalCalls::suggestion(const std::string& session_id, const std::string& program,
                                              const std::string& digest, std::uint64_t length) {
    const auto desktop = TRY(client(false));
    TRY(post_(
        desktop, suggestion_path,
        Json{{"session_id", session_id}, {"program", program}, {"sha256", digest}, {"length", length}}));
    return {};
}

// Signs an empty POST to the server's root to obtain the device header and hands back that one
// header's value. A missing client, signer, signature or header gives none. The kept session may
// be used, so it also works after a lock.
std::optional<std::string> DesktopTerminalCalls::device_header() {
    auto desktop = client(true);
    if (!desktop || !desktop->signer) return std::nullopt;
    const auto headers = desktop->signer->sign_device_request("POST", desktop->server_origin + "/", {});
    if (!headers) return std::nullopt;
    for (const auto& [name, value] : *headers)
        if (name == "X-Tavlin-Device") return value;
    return std::nullopt;
}

bool DesktopTerminalCalls::session_check() {
    return current_terminal_session(*terminal_, unix_now()).has_value();
}

// Asks Corvane whether the terminal is on and whether local shells are allowed, and stores the
// second in the host. The result is the local-shell answer, or "not_enabled" when the terminal is
// off.
Result<bool> DesktopTerminalCalls::status() {
    const auto host = host_.lock();
    // Read before the request goes out: if the switches are cleared while it is under way,
    // set_local_allowed sees a newer generation and drops the late answer.
    const std::uint64_t generation = host ? host->switch_generation.load() : 0;
    const auto desktop = TRY(client(false));
    Result<Json> answer = status_request([&](const Json& body) { return post_(desktop, status_path, body); },
                                         palavine_status_body(opted_in_()));
    // A "not_enabled" failure counts as an answer of off and goes on, so the stored permission is
    // withdrawn. Other failures return early and leave that permission as it was.
    bool enabled = false;
    if (answer)
        enabled = answer->is_object() && answer->value("enabled", Json()) == Json(true);
    else if (answer.error().code != texts::host::not_enabled)
        return std::unexpected(answer.error());
    // Compared with the JSON value true itself, so a missing member, 1 or "true" does not allow
    // local shells.
    const bool allowed = enabled && answer->is_object() && answer->value("local_shell", Json()) == Json(true);
    if (host) host->set_local_allowed(generation, allowed);
    if (!enabled) return std::unexpected(failure(texts::host::not_enabled, texts::host::not_turned_on));
    return allowed;
}

// Checks no more than that the id is a string; open_palavine_shell tests its form before using it.
Result<std::string> DesktopTerminalCalls::open_local(const std::string& ticket) {
    const auto desktop = TRY(client(false));
    const Json answer = TRY(post_(desktop, open_path, Json{{"target", "local"}, {"ticket", ticket}}));
    if (!answer.is_object() || !answer.contains("session_id") || !answer["session_id"].is_string())
        return std::unexpected(unexpected_shape());
    return answer["session_id"].get<std::string>();
}

// A table without AI runs (the tests' calls) asks nothing.
Result<Json> TerminalCalls::execute(const Json&) {
    return std::unexpected(app_base::not_available("The AI running a command in a terminal tab"));
}
Result<void> TerminalCalls::report(const Json&) {
    return std::unexpected(app_base::not_available("The AI running a command in a terminal tab"));
}

Result<Json> DesktopTerminalCalls::execute(const Json& body) {
    constexpr std::string_view execute_path = "/vault/desktop/terminal/execute";
    const auto desktop = TRY(client(false));
    return post_(desktop, execute_path, body);
}

Result<void> DesktopTerminalCalls::report(const Json& body) {
    constexpr std::string_view execute_path = "/vault/desktop/terminal/execute";
    // Posts to the same path as execute(), but may use the kept session, so a report can still go
    // out after the vault has locked.
    const auto desktop = TRY(client(true));
    TRY(post_(desktop, execute_path, body));
    return {};
}

// ---- the table ----------------------------------------------------------------------------------

void install_local_shell_starter(const std::shared_ptr<SessionTable>& table,
                                 std::shared_ptr<RelayQueue> queue) {
    std::lock_guard lock(table->mutex);
    table->local_shell = LocalShellStarter{table};
    table->queue = std::move(queue);
}

// Hands out shared ownership, so the session object outlives its removal from the map. A caller
// may therefore hold a session that has just been ended and must allow for a missing or stopped
// child.
std::shared_ptr<TerminalSession> find_terminal_session(SessionTable& table, const std::string& id) {
    std::lock_guard lock(table.sessions_mutex);
    const auto found = table.sessions.find(id);
    return found == table.sessions.end() ? nullptr : found->second;
}

// A snapshot for an early refusal. register_session counts again under the lock that also covers
// the insertion, and that count decides.
std::size_t count_local_shells(SessionTable& table) {
    std::lock_guard lock(table.sessions_mutex);
    return static_cast<std::size_t>(
        std::ranges::count_if(table.sessions, [](const auto& entry) { return entry.second->local; }));
}

namespace {

Failure refusal_of(EndCause recorded) {
    switch (recorded) {
        case EndCause::lock:
            return failure(texts::host::vault_locked, texts::host::locked_while_opening);
        case EndCause::sign_out:
            return failure(texts::host::signed_out, texts::host::signed_out_while_opening);
        case EndCause::quit:
            return failure(texts::host::quit, texts::host::quit_while_opening);
        case EndCause::policy:
            return failure(texts::host::not_enabled, texts::host::policy_while_opening);
        default:
            return failure(texts::host::ended, texts::host::stopped_while_opening);
    }
}

// Kills one session's process, its grace on the table's clock.
void kill_session_child(SessionTable& table, TerminalSession& session) {
    std::lock_guard lock(session.child_mutex);
    if (session.child) kill_child(*session.child, table.clock, table.hang_up_grace);
    session.input.clear();  // nothing reads it any more
}

using Taken = std::vector<std::pair<std::string, std::shared_ptr<TerminalSession>>>;

// An end is counted from before its sessions leave the table until their processes are stopped,
// so whoever finds them gone can wait for that.
void begin_ending(SessionTable& table) {
    std::lock_guard lock(table.endings_mutex);
    ++table.endings;
}

// Notified with the lock held, so await_endings cannot return between the change of the count and
// the notice.
void end_ending(SessionTable& table) {
    std::lock_guard lock(table.endings_mutex);
    --table.endings;
    table.endings_done.notify_all();
}

// Takes the entries whose id and session `wanted` accepts out of the map.
template <class Wanted>
Taken take_sessions(SessionTable& table, Wanted wanted) {
    Taken taken;
    std::lock_guard lock(table.sessions_mutex);
    for (auto it = table.sessions.begin(); it != table.sessions.end();) {
        // The predicate runs under sessions_mutex, so it must not call anything that takes that
        // lock, such as find_terminal_session.
        if (wanted(it->first, *it->second)) {
            taken.emplace_back(it->first, std::move(it->second));
            it = table.sessions.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

// Takes the entry of `id` out of the map, only while it is `only` when that is given.
std::shared_ptr<TerminalSession> take_session(SessionTable& table, const std::string& id,
                                              const TerminalSession* only) {
    std::lock_guard lock(table.sessions_mutex);
    const auto found = table.sessions.find(id);
    // The identity check keeps a late end from hitting the wrong session: a reader thread whose
    // session has already gone must not remove another one registered under the same id since.
    if (found == table.sessions.end() || (only && found->second.get() != only)) return nullptr;
    auto session = std::move(found->second);
    table.sessions.erase(found);
    return session;
}

// Every process is hung up before any is waited for, then they share one grace: programs that
// ignore the hang-up cost that grace once, not once each. What still runs then is killed.
void stop_processes(SessionTable& table, const Taken& taken) {
    std::vector<pid_t> hung_up;
    for (const auto& [id, session] : taken) {
        std::lock_guard lock(session->child_mutex);
        session->input.clear();  // nothing reads it any more
        // A reaped child's pid may already belong to another process, so it must be neither
        // signalled nor waited for.
        if (!session->child || session->child->reaped()) continue;
        hang_up_child(*session->child);
        hung_up.push_back(session->child->pid());
    }
    // Waits with no child_mutex held, so a write or resize on one of these sessions is not stuck
    // for the whole grace.
    const std::vector<pid_t> ended =
        hung_up.empty() ? std::vector<pid_t>{} : await_ends(hung_up, table.clock, table.hang_up_grace);
    for (const auto& [id, session] : taken) {
        std::lock_guard lock(session->child_mutex);
        if (session->child)
            finish_child(*session->child, std::ranges::find(ended, session->child->pid()) != ended.end());
    }
}

// What follows the process's end: runs stopped, released values wiped, the listener and Corvane
// told.
void tell_ended(SessionTable& table, const std::string& id, TerminalSession& session, EndCause cause) {
    {
        // Each lock is taken in its own block and released before the next, so no two of them are
        // held together and no lock order arises between them.
        std::lock_guard lock(session.cancel_mutex);
        for (const auto& flag : session.cancel_flags)
            if (flag) flag->store(true);
    }
    {
        std::lock_guard lock(session.released_mutex);
        session.released.clear();  // SecretBytes wipes what it held
    }
    {
        std::lock_guard lock(session.sink_mutex);
        // The sink is taken out while its lock is held, so it hears of the end once, and later
        // output from the reader thread finds no sink.
        if (auto sink = std::exchange(session.sink, nullptr)) sink->ended(cause);
    }
    // Window-local sessions are not reported to Corvane. For the others the result is ignored,
    // since the process is already stopped and there is nothing left to undo.
    if (!session.window_local() && table.calls) (void)table.calls->end(id, cause);
    // Comes after the session has left the map, because the listener is given the list read from
    // the table and that list must no longer hold it.
    if (session.palavine) notify_palavine_listener(table);
}

// Ends sessions already out of the map; the end was counted by begin_ending.
void finish_sessions(SessionTable& table, const Taken& taken, EndCause cause) {
    // Processes stop before anyone is told, so a reported end is a real one. The count falls last,
    // so await_endings also waits for the telling.
    stop_processes(table, taken);
    for (const auto& [id, session] : taken) tell_ended(table, id, *session, cause);
    end_ending(table);
}

// The count must rise before the sessions are taken; otherwise a waiter could find the map empty
// and the count zero while processes still run.
template <class Wanted>
void end_wanted(SessionTable& table, EndCause cause, Wanted wanted) {
    begin_ending(table);
    finish_sessions(table, take_sessions(table, wanted), cause);
}

void end_this_session(SessionTable& table, const std::string& id, const TerminalSession& only,
                      EndCause cause) {
    // Counted even if the session turns out to be gone: finish_sessions with an empty list then
    // just takes the count back.
    begin_ending(table);
    Taken taken;
    if (auto session = take_session(table, id, &only)) taken.emplace_back(id, std::move(session));
    finish_sessions(table, taken, cause);
}

// The first steps of an end of everything: from here on an open that began earlier is refused
// with the cause.
void record_end_of_everything(SessionTable& table, EndCause cause) {
    {
        // The cause is stored before the generation rises, so an open that notices the new
        // generation finds the cause that belongs to it.
        std::lock_guard lock(table.cause_mutex);
        table.recorded_cause = cause;
    }
    table.open_generation.fetch_add(1);
}

}  // namespace

// Puts a spawned session in the table, or stops its process and gives the refusal. `generation`
// must have been read when the open began. It is compared under sessions_mutex, and an end of
// everything raises it before taking sessions under that same lock: so either the open is refused
// here, or its entry is already in the map for that end to take.
Result<void> register_session(SessionTable& table, const std::string& id,
                              const std::shared_ptr<TerminalSession>& session, std::uint64_t generation) {
    std::optional<Failure> refused;
    EndCause cause = EndCause::closed;
    bool tell_corvane = true;
    {
        std::lock_guard lock(table.sessions_mutex);
        if (table.open_generation.load() != generation) {
            {
                std::lock_guard cause_lock(table.cause_mutex);
                cause = table.recorded_cause;
            }
            refused = refusal_of(cause);
        } else if (session->local &&
                   static_cast<std::size_t>(std::ranges::count_if(table.sessions, [](const auto& entry) {
                       return entry.second->local;
                   })) >= local_shell_limit) {
            refused = failure_with_message(
                texts::host::too_many,
                with_value(texts::host::too_many_message, std::to_string(local_shell_limit)));
        } else if (table.sessions.contains(id)) {
            // The id is the live session's: replacing it would leave that process running
            // unreachable, and Corvane must not hear that it ended.
            refused = unexpected_shape();
            tell_corvane = false;
        } else {
            table.sessions.emplace(id, session);
            return {};
        }
    }
    // Done after sessions_mutex is released, because a kill may last the whole hang-up grace and
    // would block every lookup in the table.
    kill_session_child(table, *session);
    if (tell_corvane && !session->window_local() && table.calls) (void)table.calls->end(id, cause);
    return std::unexpected(std::move(*refused));
}

// Run after the session is registered: a lock that came during the open either ended the session
// already or is noticed here. The text is compared too, so locking and unlocking again with a new
// access session also ends it. In both cases the caller gets "vault_locked".
Result<std::string> confirm_still_unlocked(Terminal& terminal, SessionTable& table, std::string_view session,
                                           std::string id) {
    const auto current = current_terminal_session(terminal, unix_now());
    if (current && *current == session) return id;
    end_session(table, id, EndCause::lock);
    return std::unexpected(failure(texts::host::vault_locked, texts::host::locked_while_opening));
}

namespace {

// POSIX lets these two error codes differ, so both are checked.
bool would_block(const IoError& error) {
    return error.code == std::errc::resource_unavailable_try_again ||
           error.code == std::errc::operation_would_block;
}

// Writes what the session holds for its program as far as the pseudo-terminal takes it; a master
// that fails for good takes nothing more, so its input is dropped (and wiped).
void drain_input(TerminalSession& session) {
    std::lock_guard lock(session.child_mutex);
    if (session.input.empty()) return;
    if (!session.child || session.child->reaped()) {
        session.input.clear();
        return;
    }
    // A full pseudo-terminal counts as success and leaves the rest queued for the next time there
    // is room; other errors drop the queue.
    if (!session.input.write_to(session.child->master())) session.input.clear();
}

}  // namespace

void PendingInput::push(std::string_view bytes) {
    // An empty chunk would block the queue: write_to would write zero bytes, take that as no
    // progress and return before reaching the chunks behind it.
    if (bytes.empty()) return;
    chunks_.emplace_back(byte_view(bytes));
    size_ += bytes.size();
}

// Writes chunks in order until the queue is empty or the descriptor takes no more. front_taken_ is
// how much of the first chunk has gone: if 4 of 10 bytes are taken, those 4 are wiped,
// front_taken_ becomes 4 and size_ falls by 4, and the next call starts at the fifth byte.
sys::IoResult<void> PendingInput::write_to(int fd) {
    while (!chunks_.empty()) {
        SecretBytes& front = chunks_.front();
        const auto left = front.span().subspan(front_taken_);
        auto took = sys::write(fd, std::string_view(reinterpret_cast<const char*>(left.data()), left.size()));
        if (!took) {
            // No room is no failure here: the rest stays queued, and pump_output watches the
            // master until it can go on.
            if (would_block(took.error())) return {};
            return std::unexpected(took.error());
        }
        if (*took == 0) return {};
        // Wiped as soon as it is written, not when the chunk ends, so typed secrets stay in memory
        // no longer than needed.
        wipe(left.first(*took));
        front_taken_ += *took;
        size_ -= *took;
        if (front_taken_ == front.size()) {
            chunks_.pop_front();
            front_taken_ = 0;
        }
    }
    return {};
}

void PendingInput::clear() {
    chunks_.clear();  // each chunk wipes itself
    front_taken_ = 0;
    size_ = 0;
}

sys::Fd new_wake_fd() {
    // Non-blocking, so neither ringing nor clearing it can stall a thread; close-on-exec, so
    // programs started later do not inherit it. If it cannot be made, the descriptor is invalid,
    // which send_to_session checks before ringing.
    return sys::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// The session's reader loop: waits for output, for a ring of the wake descriptor and, while input
// is queued, for room to write. It returns when the output ends or fails, and then ends the
// session with the cause "exit".
void pump_output(SessionTable& table, const std::string& id, const std::shared_ptr<TerminalSession>& session,
                 FdReader reader) {
    std::string buffer(output_read_size, '\0');
    // Stays -1 when there is no child, and then room for input is not watched.
    int master = -1;
    {
        std::lock_guard lock(session->child_mutex);
        if (session->child) master = session->child->master();
    }
    for (;;) {
        // The loop also writes the input the program did not take at once, as room comes: the
        // writer rings the wake descriptor so that the master is watched for room from then on.
        bool waiting = false;
        {
            std::lock_guard lock(session->child_mutex);
            waiting = !session->input.empty();
        }
        std::array<pollfd, 3> fds{pollfd{reader.fd(), POLLIN, 0},
                                  pollfd{session->input_wake.get(), POLLIN, 0}, pollfd{master, POLLOUT, 0}};
        // Room is watched just while input waits. An idle terminal nearly always has room, so
        // watching it all the time would make poll return at once, again and again.
        const std::size_t count = waiting && master >= 0 ? 3 : 2;
        if (!sys::poll(std::span(fds.data(), count), -1)) break;
        if (fds[1].revents & POLLIN) {
            // Reading resets the event counter, so several rings since the last pass cost one
            // wake-up. Left unread, it would make the next poll return immediately.
            std::uint64_t rung = 0;
            (void)!::read(fds[1].fd, &rung, sizeof rung);
        }
        // Errors on the master also lead here, not just room, so that drain_input can fail on the
        // write and drop input that has nowhere to go.
        if (count == 3 && fds[2].revents != 0) drain_input(*session);
        // Woken for input alone: there is nothing to read, so the loop looks at the queue again.
        if (fds[0].revents == 0) continue;
        auto got = reader.read(buffer);
        if (!got && would_block(got.error())) continue;  // the master is shared, and non-blocking
        // On Linux, reading a master whose program side is closed fails with an I/O error, so an
        // error is as normal an ending as zero bytes.
        if (!got || *got == 0) break;
        push_output(*session, std::string_view(buffer.data(), *got), table.clock);
    }
    // Ends this very session and not whatever holds the id now. If another end has already taken
    // it, nothing is left to stop or tell.
    end_this_session(table, id, *session, EndCause::exit);
}

// Adds output to the scrollback first, so it is kept even when no sink is attached or the sink
// refuses it. Each call then takes the next sequence number, starting one above the stored
// counter, whether or not a sink receives it.
void push_output(TerminalSession& session, std::string_view bytes, Clock& clock) {
    {
        std::lock_guard lock(session.scrollback_mutex);
        session.scrollback.append(bytes);
    }
    const std::uint64_t seq = session.output_seq.fetch_add(1) + 1;
    // The sink is copied and called outside its lock, so a slow receiver does not block attaching,
    // detaching or an end.
    std::shared_ptr<OutputSink> sink;
    {
        std::lock_guard lock(session.sink_mutex);
        sink = session.sink;
    }
    if (!sink || sink->out(seq, bytes)) return;
    const auto now = clock.now();
    {
        std::lock_guard lock(session.sink_mutex);
        // Only the sink that refused: one attached meanwhile stays.
        if (session.sink == sink) session.sink.reset();
    }
    std::lock_guard lock(session.unattended_mutex);
    // The first moment is kept, so the unattended time runs from when the session lost its viewer
    // and not from the latest output.
    if (!session.unattended_since) session.unattended_since = now;
}

// Replaces a sink already there without telling it, and stops the unattended time. Output from
// before the attach is not sent from here; it is in the scrollback.
Result<void> attach_sink(SessionTable& table, const std::string& id, std::shared_ptr<OutputSink> sink) {
    auto session = find_terminal_session(table, id);
    if (!session) return std::unexpected(failure(texts::host::not_found, texts::host::session_ended));
    {
        std::lock_guard lock(session->sink_mutex);
        session->sink = std::move(sink);
    }
    std::lock_guard lock(session->unattended_mutex);
    session->unattended_since.reset();
    return {};
}

// The caller gives the time. An earlier unattended time stays, so detaching twice does not restart
// the count.
void detach_sink(SessionTable& table, const std::string& id, Clock::time_point now) {
    auto session = find_terminal_session(table, id);
    if (!session) return;
    {
        std::lock_guard lock(session->sink_mutex);
        session->sink.reset();
    }
    std::lock_guard lock(session->unattended_mutex);
    if (!session->unattended_since) session->unattended_since = now;
}

namespace {

Failure write_failure(std::string_view why) {
    return failure_with_message(texts::host::write_failed,
                                with_value(texts::host::write_failed_message, why));
}

}  // namespace

// Writes as much as the pseudo-terminal takes at once and queues the rest for pump_output, so the
// caller does not wait on a program that is not reading. Success therefore means accepted, not yet
// read.
Result<void> send_to_session(TerminalSession& session, std::string_view bytes) {
    std::unique_lock lock(session.child_mutex, std::defer_lock);
    // Waits for a limited time, because an end can hold this lock through its hang-up grace.
    if (!lock.try_lock_for(child_lock_wait)) return std::unexpected(write_failure(texts::host::busy));
    if (!session.child) return {};
    // Refused whole rather than cut: half a paste typed into a shell is worse than none.
    if (bytes.size() > pending_input_limit - session.input.size())
        return std::unexpected(write_failure(texts::host::not_reading));
    const int master = session.child->master();
    // Set once, on the first write. The reader shares this setting, which is why pump_output
    // treats a read that would block as a reason to go round again.
    if (!session.master_nonblocking) {
        if (auto set = sys::set_nonblocking(master, true); !set)
            return std::unexpected(write_failure(io_error_text(set.error())));
        session.master_nonblocking = true;
    }
    std::string_view rest = bytes;
    // Behind queued input nothing may overtake it.
    while (session.input.empty() && !rest.empty()) {
        auto took = sys::write(master, rest);
        if (!took) {
            if (would_block(took.error())) break;
            return std::unexpected(write_failure(io_error_text(took.error())));
        }
        if (*took == 0) break;
        rest.remove_prefix(*took);
    }
    if (rest.empty()) return {};
    session.input.push(rest);
    const std::uint64_t one = 1;
    // The reader may be asleep in a poll that does not watch for room. The ring makes it look at
    // the queue again and add the master to what it watches.
    if (session.input_wake.valid()) (void)!::write(session.input_wake.get(), &one, sizeof one);
    return {};
}

Result<void> write_to_session(SessionTable& table, const std::string& id, std::string_view bytes) {
    auto session = find_terminal_session(table, id);
    if (!session) return std::unexpected(failure(texts::host::not_found, texts::host::session_ended));
    auto sent = send_to_session(*session, bytes);
    // A lock held that long was an end: the session is gone by now.
    if (!sent && find_terminal_session(table, id) != session)
        return std::unexpected(failure(texts::host::not_found, texts::host::session_ended));
    return sent;
}

// Keeps sizes within 10 to 1000 columns and 2 to 500 rows: 5 by 1 becomes 10 by 2, 2000 by 600
// becomes 1000 by 500, and 80 by 24 stays.
std::pair<std::uint16_t, std::uint16_t> clamp_size(std::uint16_t columns, std::uint16_t rows) {
    return {std::clamp<std::uint16_t>(columns, 10, 1000), std::clamp<std::uint16_t>(rows, 2, 500)};
}

Result<void> resize_session(SessionTable& table, const std::string& id, std::uint16_t columns,
                            std::uint16_t rows) {
    auto session = find_terminal_session(table, id);
    if (!session) return std::unexpected(failure(texts::host::not_found, texts::host::session_ended));
    const auto [c, r] = clamp_size(columns, rows);
    std::unique_lock lock(session->child_mutex, std::defer_lock);
    if (!lock.try_lock_for(child_lock_wait)) {
        // When the wait for the lock runs out, the table tells the two cases apart: a session no
        // longer there under this id has ended, while one still there is just busy.
        if (find_terminal_session(table, id) != session)
            return std::unexpected(failure(texts::host::not_found, texts::host::session_ended));
        return std::unexpected(failure_with_message(
            texts::host::resize_failed, with_value(texts::host::resize_failed_message, texts::host::busy)));
    }
    if (!session->child) return {};
    if (auto resized = resize_child(*session->child, c, r); !resized)
        return std::unexpected(failure_with_message(
            texts::host::resize_failed,
            with_value(texts::host::resize_failed_message, io_error_text(resized.error()))));
    return {};
}

void end_session(SessionTable& table, const std::string& id, EndCause cause) {
    end_sessions(table, {id}, cause);
}

// Walks the map and not the list, so ids that are unknown or given twice do no harm, and the
// sessions named share one hang-up grace.
void end_sessions(SessionTable& table, const std::vector<std::string>& ids, EndCause cause) {
    end_wanted(table, cause, [&](const std::string& id, const TerminalSession&) {
        return std::ranges::find(ids, id) != ids.end();
    });
}

void end_all(SessionTable& table, EndCause cause) {
    record_end_of_everything(table, cause);
    end_wanted(table, cause, [](const std::string&, const TerminalSession&) { return true; });
}

// When this returns, the sessions have left the map and opens under way will be refused, but
// processes may still be stopping on another thread; await_endings waits for them. The thread's
// closure shares ownership of the table, so the table lives until it is done.
void end_all_soon(const std::shared_ptr<SessionTable>& table, EndCause cause) {
    record_end_of_everything(*table, cause);
    begin_ending(*table);
    auto taken = std::make_shared<Taken>(
        take_sessions(*table, [](const std::string&, const TerminalSession&) { return true; }));
    auto finish = [table, taken, cause] { finish_sessions(*table, *taken, cause); };
    // Still runs finish, because the ending was already counted and must be taken back.
    if (taken->empty()) return finish();
    auto thread = start_thread(texts::host::end_thread, 0, finish);
    // Without a thread the end happens here: late, but every process still ends.
    if (!thread) return finish();
    thread->detach();
}

// Waits until no end is in progress, including those other threads began. It must not be called
// from inside an end, for example from a sink's ended(), since that end's own count falls only
// afterwards.
void await_endings(SessionTable& table) {
    std::unique_lock lock(table.endings_mutex);
    table.endings_done.wait(lock, [&] { return table.endings == 0; });
}

// Leaves open_generation and the recorded cause alone: sessions to servers go on, and an open
// under way is not refused because of this call.
void end_local_sessions(SessionTable& table, EndCause cause) {
    end_wanted(table, cause,
               [](const std::string&, const TerminalSession& session) { return session.local; });
}

std::vector<std::string> palavine_session_list(SessionTable& table) {
    std::vector<std::string> ids;
    std::lock_guard lock(table.sessions_mutex);
    for (const auto& [id, session] : table.sessions)
        if (session->palavine) ids.push_back(id);
    return ids;  // the map keeps ids in byte order
}

void notify_palavine_listener(SessionTable& table) {
    // The listener is copied out and called without the lock, so it may take its time or be
    // replaced meanwhile. The list is read from the table at the time of the call.
    std::shared_ptr<const PalavineListener> listener;
    {
        std::lock_guard lock(table.palavine_mutex);
        listener = table.palavine_listener;
    }
    if (listener && *listener) (*listener)(palavine_session_list(table));
}

// ---- the managed state --------------------------------------------------------------------------

bool TerminalHost::local_allowed() {
    std::lock_guard lock(local_mutex);
    return local_shell_allowed;
}

bool TerminalHost::palavine_offered() {
    std::lock_guard lock(palavine_mutex);
    return palavine_shell_offered;
}

std::optional<bool> TerminalHost::enabled() {
    std::lock_guard lock(enabled_mutex);
    return last_enabled;
}

void TerminalHost::set_enabled(bool on) {
    std::lock_guard lock(enabled_mutex);
    last_enabled = on;
}

// Stores the answer only if no clear_switches came after `generation` was read: read at 4, cleared
// to 5 by a lock, an answer for 4 is dropped. The check sits inside the lock, so a clear that
// starts just after it still overwrites the value.
void TerminalHost::set_local_allowed(std::uint64_t generation, bool allowed) {
    std::lock_guard lock(local_mutex);
    if (switch_generation.load() == generation) local_shell_allowed = allowed;
}

void TerminalHost::set_palavine_offered(std::uint64_t generation, bool offered) {
    std::lock_guard lock(palavine_mutex);
    if (switch_generation.load() == generation) palavine_shell_offered = offered;
}

void TerminalHost::clear_switches() {
    // Raised before the values are reset; the other way round, an old answer could pass the check
    // and switch a value on again after its reset.
    switch_generation.fetch_add(1);
    {
        std::lock_guard lock(local_mutex);
        local_shell_allowed = false;
    }
    std::lock_guard lock(palavine_mutex);
    palavine_shell_offered = false;
}

void install_session_table(const platform::App& app, std::shared_ptr<SessionTable> table) {
    if (auto host = app.state<TerminalHost>()) {
        std::lock_guard lock(host->table_mutex);
        host->table = std::move(table);
    }
}

std::shared_ptr<SessionTable> session_table(const platform::App& app) {
    auto host = app.state<TerminalHost>();
    if (!host) return nullptr;
    std::lock_guard lock(host->table_mutex);
    return host->table;
}

void clear_terminal_switches(const platform::App& app) {
    if (auto host = app.state<TerminalHost>()) host->clear_switches();
}

// Blocks until the processes are stopped, including those of ends begun elsewhere;
// end_all_terminals_soon is the variant that does not wait for them.
void end_all_terminals(const platform::App& app, EndCause cause) {
    auto table = session_table(app);
    if (!table) return;
    end_all(*table, cause);
    await_endings(*table);
}

void end_all_terminals_soon(const platform::App& app, EndCause cause) {
    if (auto table = session_table(app)) end_all_soon(table, cause);
}

void await_terminal_endings(const platform::App& app) {
    if (auto table = session_table(app)) await_endings(*table);
}

void terminals_on_lock(platform::App& app, const std::string& payload_json) {
    clear_terminal_switches(app);
    // The payload is JSON text, so the word is compared with its quotes. Anything but "quit"
    // counts as a lock.
    end_all_terminals_soon(app, payload_json == "\"quit\"" ? EndCause::quit : EndCause::lock);
}

// Blocks on the channel until it yields nothing more, so it needs a thread of its own. An unlocked
// state is passed over; a locked one clears the switches first, so that no new local shell is
// allowed while the running ones are being stopped.
void watch_channel_for_terminals(platform::App app, agent_channel::UnlockReceiver unlock) {
    while (const auto until = unlock.next()) {
        if (*until) continue;
        clear_terminal_switches(app);
        end_all_terminals(app, EndCause::lock);
    }
}

// ---- the Palavine opt-in file -------------------------------------------------------------------

std::optional<std::filesystem::path> local_shell_opt_in_path() {
    auto dir = platform::data_dir();
    if (!dir) return std::nullopt;
    return *dir / texts::host::opt_in_file;
}

namespace {

bool usable(const std::optional<OptInIdentity>& identity) {
    return identity && !identity->device_id.empty() && identity->device_person &&
           !identity->device_person->empty();
}

}  // namespace

std::optional<OptInIdentity> stored_opt_in_identity() {
    const app_base::Stored stored = app_base::load_stored_or_default();
    if (!stored.device) return std::nullopt;
    return OptInIdentity{stored.device->device_id, stored.device_person};
}

// Turning off deletes the file; a file already missing is no error, and no paired identity is
// needed. Turning on needs both a device id and a person, and stores them with the setting so that
// it holds for that pairing alone.
CommandResult<void> write_local_shell_opt_in(const std::filesystem::path& path, bool on,
                                             const std::optional<OptInIdentity>& identity) {
    if (!on) {
        std::error_code error;
        std::filesystem::remove(path, error);
        if (error) return std::unexpected(CommandError(IoError{error}));
        return {};
    }
    if (!usable(identity)) return std::unexpected(text_error(texts::host::not_paired));
    if (auto made = sys::mkdir_p(path.parent_path(), 0777); !made)
        return std::unexpected(CommandError(made.error()));
    OrderedJson record;
    record["device_id"] = identity->device_id;
    record["on"] = true;
    record["person"] = *identity->device_person;
    return write_file_atomic(path, record.dump(), 0600);
}

// Anything unexpected reads as off: no usable identity, a missing or unreadable file, bad JSON, or
// another device or person. A record written for device "d1" is off once the computer is paired as
// "d2", even though it still says "on".
bool read_local_shell_opt_in(const std::filesystem::path& path,
                             const std::optional<OptInIdentity>& identity) {
    if (!usable(identity)) return false;
    auto bytes = read_regular_file(path, 4096);
    if (!bytes) return false;
    auto json = parse_json<Json>(text_view(*bytes));
    if (!json || !json->is_object()) return false;
    const Json& file = *json;
    return file.value("on", Json()) == Json(true) &&
           file.value("device_id", Json()) == Json(identity->device_id) &&
           file.value("person", Json()) == Json(*identity->device_person);
}

bool palavine_opt_in_on() {
    const auto path = local_shell_opt_in_path();
    return path && read_local_shell_opt_in(*path, stored_opt_in_identity());
}

Json palavine_status_body(bool on) {
    return Json{{"palavine_local", on}};
}

// No tray entry without shells; 1 gives the singular text and 3 gives "Palavine is using 3 shells
// on this computer". The label for ending them is built from the same text.
std::optional<app_base::LocalShellTray> local_shell_tray_for(std::size_t shells) {
    if (shells == 0) return std::nullopt;
    std::string tooltip = shells == 1 ? std::string("Palavine is using a shell on this computer")
                                      : fmt::format("Palavine is using {} shells on this computer", shells);
    std::string end_label = tooltip + " \u2014 End";
    return app_base::LocalShellTray{std::move(tooltip), std::move(end_label)};
}

void publish_local_shell_status(platform::App& app) {
    std::vector<std::string> ids;
    if (auto table = session_table(app)) ids = palavine_session_list(*table);
    // The guard on the tray state is a temporary that goes at the end of this statement, so the
    // refresh asked for next does not run into it.
    app_base::lock_tray_state()->local_shell = local_shell_tray_for(ids.size());
    app_base::request_tray_refresh(app);
    (void)app.emit(texts::palavine::event, Json{{"sessions", ids}}.dump());
}

// ---- Palavine shells ----------------------------------------------------------------------------

namespace {

namespace pal = texts::palavine;

Failure not_opted_in(std::string_view message) {
    return failure(pal::not_opted_in, message);
}

void kill_child_of(SessionTable& table, TerminalSession& session) {
    std::lock_guard lock(session.child_mutex);
    if (session.child) kill_child(*session.child, table.clock, table.hang_up_grace);
}

struct NoticedList {
    std::mutex mutex;
    std::vector<std::string> ids;
};

}  // namespace

// "tl_" followed by 1 to 61 ASCII letters, digits, "-" or "_": "tl_a" passes, "tl_" alone does
// not.
bool valid_palavine_session_id(std::string_view id) {
    return id.size() >= 4 && id.size() <= 64 && id.starts_with("tl_") && std::ranges::all_of(id, [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
           });
}

// The opt-in and the launch details are passed as functions, so they are read when a shell is
// opened and not when the context is made.
PalavineShellContext palavine_shell_context(const platform::App& app) {
    return PalavineShellContext{session_table(app), app.state<Terminal>(),
                                [] { return palavine_opt_in_on(); }, [] { return local_shell_launch(); }};
}

// Registers the shell only while palavine_generation is what it was when the open began. It looks
// again after registering: a stop that listed the shells just before this one entered the map
// would miss it, and the second look ends it then.
Result<void> insert_palavine_session(SessionTable& table, const std::string& id,
                                     const std::shared_ptr<TerminalSession>& session,
                                     std::uint64_t open_generation, std::uint64_t palavine_generation) {
    if (table.palavine_generation.load() == palavine_generation) {
        TRY(register_session(table, id, session, open_generation));
        if (table.palavine_generation.load() == palavine_generation) return {};
        end_session(table, id, EndCause::policy);
        return std::unexpected(not_opted_in(pal::stopped_while));
    }
    // The session has not entered the table, so no end will reach it: its process is killed and
    // Corvane told right here.
    kill_child_of(table, *session);
    if (table.calls) (void)table.calls->end(id, EndCause::policy);
    return std::unexpected(not_opted_in(pal::stopped_while));
}

// Opens a shell on this computer for Palavine. The local checks come first, so an open refused by
// them leaves no session at Corvane; then come the id, the process, the registration and the
// reader thread.
Result<std::string> open_palavine_shell(const PalavineShellContext& context,
                                        const PalavineOpenRequest& request,
                                        std::shared_ptr<OutputSink> sink) {
    if (!context.table) return std::unexpected(failure(texts::host::not_enabled, texts::host::not_turned_on));
    SessionTable& table = *context.table;
    // Read before the opt-in, so that a stop which raises it after the opt-in was read is noticed,
    // either below or when the session is inserted.
    const std::uint64_t palavine_generation = table.palavine_generation.load();
    const bool opted_in = context.opted_in && context.opted_in();
    const std::optional<std::string> session =
        context.terminal ? current_terminal_session(*context.terminal, unix_now()) : std::nullopt;
    if (!opted_in) return std::unexpected(not_opted_in(pal::turn_on));
    if (!session) return std::unexpected(failure(texts::host::vault_locked, pal::locked_here));
    const Failure missing = failure(texts::local::shell_missing, texts::local::shell_missing_message);
    const std::optional<ShellLaunch> shell = context.launch ? context.launch() : std::nullopt;
    if (!shell) return std::unexpected(missing);
    const std::uint64_t open_generation = table.open_generation.load();
    if (table.palavine_generation.load() != palavine_generation)
        return std::unexpected(not_opted_in(pal::stopped_before));
    if (count_local_shells(table) >= local_shell_limit)
        return std::unexpected(failure_with_message(
            texts::host::too_many,
            with_value(texts::host::too_many_message, std::to_string(local_shell_limit))));
    // The program and the working folder must be absolute paths, so that neither depends on the
    // search path or on the application's current folder.
    if (shell->words.empty() || shell->words.front().empty() || shell->words.front().front() != '/' ||
        shell->working_dir.empty() || shell->working_dir.front() != '/')
        return std::unexpected(missing);

    const std::string id = TRY(table.calls->open_local(request.ticket));
    if (!valid_palavine_session_id(id)) return std::unexpected(unexpected_shape());

    auto shell_failed = [](std::string_view pattern, std::string_view text) {
        return failure_with_message(texts::local::shell_failed, with_value(pattern, text));
    };
    const auto [columns, rows] = clamp_size(request.columns, request.rows);
    auto child = table.spawner->spawn_shell_in_pty(shell->words, columns, rows, shell->environment,
                                                   shell->working_dir);
    // Stays empty on either failure, a spawn or a reader that could not be made, so both share the
    // refusal below. A child that started but cannot be read is killed first.
    std::optional<FdReader> reader;
    std::string why;
    if (!child) {
        why = child.error().text.empty() ? io_error_text(child.error().error) : child.error().text;
    } else if (auto cloned = clone_reader(*child); !cloned) {
        kill_child(*child);
        why = io_error_text(cloned.error());
    } else {
        reader.emplace(std::move(*cloned));
    }
    // Corvane already holds an open session under this id, so it is told of the end before the
    // failure is returned.
    if (!reader) {
        (void)table.calls->end(id, EndCause::exit);
        return std::unexpected(shell_failed(texts::local::shell_failed_message, why));
    }

    // Filled in completely before it is inserted: once in the map, other threads can reach it, and
    // the fields are set here without their locks.
    auto entry = std::make_shared<TerminalSession>();
    entry->local = true;
    entry->palavine = true;
    entry->environment = shell->environment;
    entry->child.emplace(std::move(*child));
    entry->sink = std::move(sink);
    TRY(insert_palavine_session(table, id, entry, open_generation, palavine_generation));
    // Comes after the insertion, as the listener works from the table's list.
    notify_palavine_listener(table);

    // The thread holds shares of the table and the entry, so both outlive this call and the
    // session's removal from the map.
    auto thread = start_thread(pal::reader_thread, 0,
                               [table = context.table, id, entry, r = std::move(*reader)]() mutable {
                                   pump_output(*table, id, entry, std::move(r));
                               });
    if (!thread) {
        // A shell nobody reads could never be seen or ended: it ends now, and Corvane hears it.
        end_session(table, id, EndCause::exit);
        return std::unexpected(shell_failed(texts::local::not_readable_message, thread.error().message));
    }
    thread->detach();
    return id;
}

// Hides window-local sessions from a relay viewer by answering as if they did not exist. An
// unknown id passes here; the operation that follows has to report it.
Result<void> relay_session_guard(SessionTable& table, const std::string& id) {
    if (auto session = find_terminal_session(table, id); session && session->window_local())
        return std::unexpected(failure(texts::host::not_found, pal::not_found_here));
    return {};
}

void end_palavine_shells(SessionTable& table, EndCause cause) {
    end_sessions(table, palavine_session_list(table), cause);
}

// Shows a notice for each shell not seen before and refreshes the tray and page on every call, so
// shells that ended disappear there too. `throttle` is held by reference and must outlive the
// listener.
PalavineListener palavine_listener(platform::App app, std::weak_ptr<SessionTable> weak,
                                   app_base::AttentionThrottle& throttle) {
    auto noticed = std::make_shared<NoticedList>();
    return [app, weak, noticed, &throttle](const std::vector<std::string>& given) {
        std::vector<std::string> fresh;
        {
            // Calls can come from several threads at once. Reading the table's list inside this
            // lock keeps a delayed call from putting back an older list, which would announce the
            // same shell twice. With "a" noticed and "a" and "b" running, just "b" is fresh.
            std::lock_guard lock(noticed->mutex);
            const auto table = weak.lock();
            std::vector<std::string> current = table ? palavine_session_list(*table) : given;
            for (const auto& id : current)
                if (std::ranges::find(noticed->ids, id) == noticed->ids.end()) fresh.push_back(id);
            noticed->ids = std::move(current);
        }
        for (const auto& id : fresh) {
            // The throttle governs bringing the window forward; the notification below is sent for
            // each fresh shell regardless.
            if (throttle.admit(std::string(pal::notice_reason) + id) && app.window(app_base::main_window)) {
                // Brought forward without taking the focus from what the person is doing.
                (void)app.run_on_main([](platform::App& a) {
                    auto window = a.window(app_base::main_window);
                    if (!window) return;
                    // A visibility that cannot be read counts as hidden, so the window is shown.
                    if (auto visible = window->is_visible(); !visible || !*visible)
                        (void)window->show_inactive();
                    (void)window->request_attention();
                });
            }
            (void)app.notifier().notify(pal::notice_title, pal::notice_body);
        }
        (void)app.run_on_main([](platform::App& a) { publish_local_shell_status(a); });
    };
}

void install_palavine_listener(SessionTable& table, PalavineListener listener) {
    std::lock_guard lock(table.palavine_mutex);
    table.palavine_listener = std::make_shared<const PalavineListener>(std::move(listener));
}

// The offer lies in the presence of a boolean "opted_in", not in its value: {"opted_in": false} is
// still an offer, while a missing member or another type is none.
bool palavine_offer_in(const Json& answer, bool enabled) {
    if (!enabled || !answer.is_object()) return false;
    const auto offer = answer.find("palavine_local");
    if (offer == answer.end() || !offer->is_object()) return false;
    const auto opted = offer->find("opted_in");
    return opted != offer->end() && opted->is_boolean();
}

Json palavine_status(const platform::App& app) {
    const auto host = app.state<TerminalHost>();
    std::vector<std::string> ids;
    if (auto table = session_table(app)) ids = palavine_session_list(*table);
    return Json{
        {"on", palavine_opt_in_on()}, {"offered", host && host->palavine_offered()}, {"sessions", ids}};
}

// Tells Corvane the current opt-in and takes the offer from its answer. "not_enabled" withdraws
// the offer; other failures leave it as it was. The generation is read before the post, so an
// answer that arrives after a lock is dropped.
void sync_palavine_opt_in(TerminalHost& host, const std::function<Result<Json>(const Json& body)>& post,
                          bool opted_in) {
    const std::uint64_t generation = host.switch_generation.load();
    const Result<Json> answer = status_request(post, palavine_status_body(opted_in));
    if (answer) {
        const bool enabled = answer->is_object() && answer->value("enabled", Json()) == Json(true);
        host.set_palavine_offered(generation, palavine_offer_in(*answer, enabled));
    } else if (answer.error().code == texts::host::not_enabled) {
        host.set_palavine_offered(generation, false);
    }
}

void sync_palavine_opt_in(const platform::App& app, const std::string& session) {
    const auto host = app.state<TerminalHost>();
    if (!host) return;
    auto client = credentials::open_desktop_client(session);
    if (!client) return;
    sync_palavine_opt_in(
        *host, [&](const Json& body) { return credentials::desktop_post(*client, pal::status_path, body); },
        palavine_opt_in_on());
}

// Needs a successful answer with "relay" set to the JSON value true; a failed request or any other
// value means no relay.
bool relay_allowed(const std::function<Result<Json>(const Json& body)>& post, bool opted_in) {
    const Result<Json> answer = status_request(post, palavine_status_body(opted_in));
    return answer && answer->is_object() && answer->value("relay", Json()) == Json(true);
}

bool relay_allowed(const platform::App&, const std::string& session) {
    auto client = credentials::open_desktop_client(session);
    if (!client) return false;
    return relay_allowed(
        [&](const Json& body) { return credentials::desktop_post(*client, pal::status_path, body); },
        palavine_opt_in_on());
}

}  // namespace tavlin::terminal
