/*
 * Shares one browser's DevTools pipe among several local connections, and holds the client side
 * that talks to this relay. A reader thread takes NUL-ended JSON messages from the browser and
 * routes them by id or sessionId. An acceptor thread admits peers on a Unix socket and gives each
 * a thread that filters its commands and renumbers them for the browser. The routing tables are
 * shared under mutex_, and writes take locks of their own. On the client side, open_pipe_tab picks
 * a target, takes its lock and attaches, after which pipe_call carries the tab's commands.
 */
#include "browser/devtools_pipe.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace tavlin::browser {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// How often the relay's threads look whether they are to stop.
constexpr int kStopCheckMs = 100;
constexpr std::size_t kReadPiece = 64 * 1024;

// What a connection may ask of the browser itself.
constexpr std::array<std::string_view, 3> browser_methods = {"Target.getTargets", "Target.attachToTarget",
                                                             "Browser.getVersion"};
// What it may ask in the session of a tab it attached: what the page driver sends. A tab's session
// speaks the browser's whole protocol: it could open tabs, read every cookie of the profile, or
// attach to other pages and drive them.
constexpr std::array<std::string_view, 9> tab_methods = {
    "DOM.describeNode",       "DOM.getNodeForLocation",   "DOM.resolveNode",
    "Input.dispatchKeyEvent", "Page.createIsolatedWorld", "Page.getFrameTree",
    "Page.navigate",          "Runtime.callFunctionOn",   "Runtime.evaluate"};

bool listed(std::span<const std::string_view> methods, std::string_view method) {
    return std::ranges::find(methods, method) != methods.end();
}

// Takes the first NUL-terminated message off `buffer`, searching from `scanned` on; none while
// it has not come whole.
std::optional<std::string> take_message(std::string& buffer, std::size_t& scanned) {
    // Bytes already searched are not searched again. With "abc" in the buffer and no NUL, scanned
    // becomes 3; once "d" and a NUL arrive, the search starts at 3, finds the end at 4, returns
    // "abcd" and erases five bytes. It then goes back to 0, because the bytes after that message
    // have not been looked at.
    const auto end = buffer.find('\0', scanned);
    if (end == std::string::npos) {
        scanned = buffer.size();
        return std::nullopt;
    }
    std::string message = buffer.substr(0, end);
    buffer.erase(0, end + 1);
    scanned = 0;
    return message;
}

// JSON strings must escape a NUL, so the one added here can only be the end of the message. Gives
// an empty string when the message cannot be written as text, which to_browser and
// Connection::send check for before they write.
std::string framed(const Json& message) {
    auto text = write_json(message);
    if (!text) return {};
    std::string out = std::move(*text);
    out.push_back('\0');
    return out;
}

// A Unix socket's path holds at most 107 bytes. A longer one (a deep home folder) is reached
// through a descriptor of its folder: /proc/self/fd/N/name names the same file.
struct SocketAddress {
    sockaddr_un address{};
    sys::Fd folder;  // kept open while the address is used
};
sys::IoResult<SocketAddress> socket_address(const fs::path& path) {
    SocketAddress out;
    if (auto direct = sys::unix_address(path)) {
        out.address = *direct;
        return out;
    }
    // O_PATH gives a handle that serves only for path lookups, which is all the /proc/self/fd
    // route needs. The address built from it contains the descriptor's number, so it stops working
    // once the folder is closed.
    const int folder = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::unexpected(io_error_from_errno(errno));
    out.folder = sys::Fd(folder);
    out.address =
        TRY(sys::unix_address(fs::path("/proc/self/fd") / std::to_string(folder) / path.filename()));
    return out;
}

// Guards the get<std::uint64_t>() calls on ids: a message whose id is negative, fractional or a
// string counts as having none.
bool unsigned_id(const Json& message) {
    const auto it = message.find("id");
    return it != message.end() && it->is_number_unsigned();
}

}  // namespace

std::span<const std::string_view> relay_tab_methods() {
    return tab_methods;
}

bool is_own_devtools_address(std::string_view address) {
    return address == own_devtools_address;
}

fs::path own_devtools_socket(const fs::path& data_dir) {
    return data_dir / "agent-browser" / "profile" / own_devtools_socket_name;
}

// ---- the application's side ----------------------------------------------------------------

struct DevToolsPipe::Connection {
    sys::Fd socket;
    // Two threads write to one peer: the pipe's reader with answers and events, and the peer's own
    // thread with refusals. Without this lock their messages could mix on the socket.
    std::mutex write_mutex;
    // The tab sessions this connection attached. serve_peer picks the allowed methods by it, and
    // drop_peer uses it to detach the tabs; the pipe's sessions_ maps the same ids back to the
    // connection.
    std::vector<std::string> sessions;  // under the pipe's mutex

    void send(const Json& message) {
        std::string bytes = framed(message);
        const std::lock_guard lock(write_mutex);
        if (!bytes.empty()) (void)sys::send_all(socket.get(), bytes);
        wipe(bytes);
    }
};

Result<std::unique_ptr<DevToolsPipe>> DevToolsPipe::open(sys::Fd to_browser, sys::Fd from_browser) {
    std::unique_ptr<DevToolsPipe> pipe(new DevToolsPipe());
    pipe->to_browser_ = std::move(to_browser);
    pipe->from_browser_ = std::move(from_browser);
    DevToolsPipe* self = pipe.get();
    // The thread starts last because it reads from_browser_ at once. The plain pointer stays good:
    // the object is on the heap, and its destructor joins the thread.
    pipe->reader_ = TRY(start_thread("tavlin-agent-browser-pipe", 0, [self] { self->read_browser(); }));
    return pipe;
}

DevToolsPipe::~DevToolsPipe() {
    stopping_ = true;
    {
        // stopping_ is set before this lock is taken, so a waiter in answered() either sees it or
        // is already waiting when the notify comes. The lock has to be free again before the
        // joins, since the peer threads need it in drop_peer.
        const std::lock_guard lock(mutex_);
        for (const auto& peer : peers_) (void)sys::shutdown(peer->socket.get(), SHUT_RDWR);
    }
    answered_cv_.notify_all();
    // The acceptor is joined first because it is what adds to peer_threads_; after that the vector
    // can be walked without the lock. A thread idle in its poll notices stopping_ within 100 ms.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& thread : peer_threads_)
        if (thread.joinable()) thread.join();
    if (reader_.joinable()) reader_.join();
    if (!socket_path_.empty()) (void)sys::unlink(socket_path_);
}

bool DevToolsPipe::to_browser(const Json& message) {
    std::string bytes = framed(message);
    // The probe, the peer threads and drop_peer all write to the same pipe, so each message goes
    // out whole under this lock. The result is false both when the message could not be turned
    // into text and when the write failed.
    const std::lock_guard lock(write_mutex_);
    const bool sent = !bytes.empty() && sys::write_all_to_pipe(to_browser_.get(), bytes).has_value();
    // A message may carry text for a page's field.
    wipe(bytes);
    return sent;
}

// Asks the browser for its version once and waits up to `wait` for the result. Later calls send
// nothing more and wait for that same probe, so the caller can poll with short waits. It also
// returns early, with false, when the pipe is being stopped.
bool DevToolsPipe::answered(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!probe_id_) {
        const std::uint64_t id = ++next_id_;
        probe_id_ = id;
        // A Pending without a peer marks a command of the pipe's own. It is entered before the
        // command is sent, because the reader may see the answer before this thread runs on.
        pending_[id] = Pending{};
        lock.unlock();
        if (!to_browser(Json{{"id", id}, {"method", "Browser.getVersion"}, {"params", Json::object()}}))
            return false;
        lock.lock();
    }
    answered_cv_.wait_for(lock, wait, [&] { return probe_answered_ || stopping_.load(); });
    return probe_answered_;
}

void DevToolsPipe::read_browser() {
    std::string buffer;
    std::size_t scanned = 0;
    std::array<char, kReadPiece> piece;
    while (!stopping_) {
        pollfd p{from_browser_.get(), POLLIN, 0};
        const auto ready = sys::poll(std::span(&p, 1), kStopCheckMs);
        if (!ready) break;
        if (*ready == 0) continue;
        const auto got = sys::read(from_browser_.get(), piece);
        if (!got || *got == 0) break;
        buffer.append(piece.data(), *got);
        // One read may bring several messages or only part of one. Whole ones are passed on here
        // and a remainder waits in the buffer; text that is not a JSON object is dropped without
        // ending the loop.
        while (auto message = take_message(buffer, scanned)) {
            auto parsed = parse_json<Json>(*message);
            wipe(*message);
            if (parsed && parsed->is_object()) from_browser(std::move(*parsed));
        }
        // A browser that sends more than a message may hold without ending it is not followed.
        if (buffer.size() > kMaxCdpMessage) break;
    }
    wipe(buffer);
    // The browser is gone: nobody can be answered any more.
    const std::lock_guard lock(mutex_);
    // Only the sockets are shut down here. Each peer's own thread then reads the end of its
    // stream, leaves its loop and removes the connection through drop_peer.
    for (const auto& peer : peers_) (void)sys::shutdown(peer->socket.get(), SHUT_RDWR);
}

void DevToolsPipe::from_browser(Json message) {
    WipeAtExit<Json> wipe_message(message);
    std::shared_ptr<Connection> peer;
    if (unsigned_id(message)) {
        const std::lock_guard lock(mutex_);
        const std::uint64_t id = message["id"].get<std::uint64_t>();
        const auto found = pending_.find(id);
        // Such an id belongs to a peer that has since been dropped, or to a detach command, which
        // drop_peer sends without an entry in pending_.
        if (found == pending_.end()) return;
        Pending pending = std::move(found->second);
        pending_.erase(found);
        if (!pending.peer) {
            if (probe_id_ && id == *probe_id_) {
                // An error answer leaves this false, so answered() goes on waiting until its time
                // is up.
                probe_answered_ = message.contains("result");
                answered_cv_.notify_all();
            }
            return;
        }
        peer = std::move(pending.peer);
        if (pending.attach) {
            const auto result = message.find("result");
            if (result != message.end() && result->is_object())
                if (const std::string* session = text_member(*result, "sessionId")) {
                    // The session is recorded before the attach answer is sent on, so the peer's
                    // first command in the new tab already finds it as its own.
                    sessions_[*session] = peer;
                    peer->sessions.push_back(*session);
                }
        }
        // The peer gets back the id it chose: a command it sent as 5 and the relay forwarded as 42
        // is answered as 42 by the browser and as 5 here.
        message["id"] = std::move(pending.peer_id);
    } else {
        const std::string* session = text_member(message, "sessionId");
        // An event that names no session concerns no attached tab and goes to nobody.
        if (!session) return;
        const std::lock_guard lock(mutex_);
        const auto found = sessions_.find(*session);
        if (found == sessions_.end()) return;
        // sessions_ does not keep a connection alive, so this gives null once the peer is gone.
        peer = found->second.lock();
        if (!peer) return;
    }
    // mutex_ is free by now. A peer that is slow to read can hold up this reader thread, but not
    // the threads that need the tables.
    peer->send(message);
}

Result<void> DevToolsPipe::serve(const fs::path& socket_path, const platform::PeerCheck& check) {
    const auto failed = [](const IoError& error) {
        return std::unexpected(failure_with_message("socket_unavailable", io_error_text(error)));
    };
    const auto address = socket_address(socket_path);
    if (!address) return failed(address.error());
    // bind fails on a path that already exists, so a socket file left from an earlier run is
    // removed first. That there is none is no error.
    if (auto removed = sys::unlink(socket_path);
        !removed && removed.error().code != std::errc::no_such_file_or_directory)
        return failed(removed.error());
    auto listener = sys::socket(AF_UNIX, SOCK_STREAM);
    if (!listener) return failed(listener.error());
    if (auto bound = sys::bind(listener->get(), address->address); !bound) return failed(bound.error());
    // Recorded as soon as bind has made the file, so that the destructor removes it even when a
    // later step fails.
    socket_path_ = socket_path;
    // The mode is narrowed before listen, and until listen no connection is taken, so nobody gets
    // in under the wider permissions.
    if (auto restricted = sys::chmod(socket_path, 0600); !restricted) return failed(restricted.error());
    if (auto listening = sys::listen(listener->get(), 16); !listening) return failed(listening.error());
    listener_ = std::move(*listener);
    // Only the address is kept, so the caller's PeerCheck must outlive the pipe.
    check_ = &check;
    DevToolsPipe* self = this;
    acceptor_ = TRY(start_thread("tavlin-agent-browser-relay", 0, [self] { self->accept_peers(); }));
    return {};
}

void DevToolsPipe::accept_peers() {
    while (!stopping_) {
        pollfd p{listener_.get(), POLLIN, 0};
        const auto ready = sys::poll(std::span(&p, 1), kStopCheckMs);
        if (!ready) return;
        if (*ready == 0) continue;
        auto accepted = sys::accept(listener_.get());
        if (!accepted) continue;
        // Only this program of our user drives the browser; anyone else is hung up on at once.
        if (!check_->check(accepted->get()).ours) continue;
        // A peer that stops reading holds up nobody else for long.
        if (!sys::set_send_timeout(accepted->get(), std::chrono::seconds(10))) continue;
        auto peer = std::make_shared<Connection>();
        peer->socket = std::move(*accepted);
        const std::lock_guard lock(mutex_);
        // The destructor sets stopping_ before it takes this lock. A new peer is therefore either
        // in peers_ in time to be shut down there, or is let go here without a thread.
        if (stopping_) return;
        peers_.push_back(peer);
        DevToolsPipe* self = this;
        auto thread = start_thread("tavlin-agent-browser-peer", 0, [self, peer] { self->serve_peer(peer); });
        if (thread)
            peer_threads_.push_back(std::move(*thread));
        else
            std::erase(peers_, peer);
    }
}

void DevToolsPipe::serve_peer(std::shared_ptr<Connection> peer) {
    std::string buffer;
    std::size_t scanned = 0;
    std::array<char, kReadPiece> piece;
    while (!stopping_) {
        pollfd p{peer->socket.get(), POLLIN, 0};
        const auto ready = sys::poll(std::span(&p, 1), kStopCheckMs);
        if (!ready) break;
        if (*ready == 0) continue;
        const auto got = sys::recv(peer->socket.get(), piece);
        if (!got || *got == 0) break;
        buffer.append(piece.data(), *got);
        // Counts everything received and not yet taken, before messages are split off; above 32
        // MiB the connection is ended.
        bool fault = buffer.size() > kMaxCdpMessage;
        while (!fault) {
            auto text = take_message(buffer, scanned);
            if (!text) break;
            auto parsed = parse_json<Json>(*text);
            wipe(*text);
            // A message without a usable id cannot be answered, so a malformed one ends the whole
            // connection instead of being refused.
            if (!parsed || !parsed->is_object() || !unsigned_id(*parsed) || !text_member(*parsed, "method")) {
                fault = true;
                break;
            }
            Json message = std::move(*parsed);
            WipeAtExit<Json> wipe_message(message);
            const std::string method = *text_member(message, "method");
            const std::string* session = text_member(message, "sessionId");
            std::unique_lock lock(mutex_);
            // There are three cases. A sessionId this peer attached allows tab_methods, no
            // sessionId at all allows browser_methods, and anything else is refused, such as
            // another peer's session. So Runtime.evaluate needs a session, while Target.getTargets
            // is refused inside one. Asking contains, not just the pointer, also refuses a
            // sessionId that is there but is not text.
            const bool own_session =
                session && std::ranges::find(peer->sessions, *session) != peer->sessions.end();
            const bool allowed = own_session
                                     ? listed(tab_methods, method)
                                     : !message.contains("sessionId") && listed(browser_methods, method);
            if (!allowed) {
                lock.unlock();
                peer->send(Json{{"id", message["id"]},
                                {"error", {{"code", -32601}, {"message", pipe_texts::refused}}}});
                continue;
            }
            const std::uint64_t id = ++next_id_;
            // Peers number their commands independently, so two of them may both use 1; the
            // relay's own counter keeps their answers apart. The entry is made before sending, as
            // the answer can come at once.
            pending_[id] = Pending{peer, message["id"], method == "Target.attachToTarget"};
            // The pipe write must not run under mutex_. If the browser were slow to read, the
            // reader thread could not route its output meanwhile, and each side could end up
            // waiting for the other.
            lock.unlock();
            message["id"] = id;
            if (!to_browser(message)) fault = true;
        }
        if (fault) break;
    }
    wipe(buffer);
    drop_peer(peer);
}

void DevToolsPipe::drop_peer(const std::shared_ptr<Connection>& peer) {
    std::vector<std::string> sessions;
    {
        const std::lock_guard lock(mutex_);
        std::erase(peers_, peer);
        // These entries share ownership of the connection and would keep it alive. With them gone,
        // late answers find no entry and are dropped.
        std::erase_if(pending_, [&](const auto& entry) { return entry.second.peer == peer; });
        // Moved out so that the detach commands below can be written with mutex_ free.
        sessions = std::move(peer->sessions);
        for (const auto& session : sessions) sessions_.erase(session);
    }
    (void)sys::shutdown(peer->socket.get(), SHUT_RDWR);
    // The tabs it attached are let go; their answers are nobody's.
    for (const auto& session : sessions) {
        std::uint64_t id = 0;
        {
            const std::lock_guard lock(mutex_);
            id = ++next_id_;
        }
        (void)to_browser(
            Json{{"id", id}, {"method", "Target.detachFromTarget"}, {"params", {{"sessionId", session}}}});
    }
}

// ---- the bridge's side ---------------------------------------------------------------------

namespace {

// The relay could not be reached: the browser's endpoint message with the I/O kind.
Failure not_reached(IoKind kind) {
    return failure_with_message(
        cdp_texts::code_unreachable,
        fmt::format(fmt::runtime(cdp_texts::endpoint_not_reached), io_kind_word(kind)));
}

Result<PipeSession> connect_relay(const fs::path& socket_path) {
    // Has to stay in scope until connect returns, because it may own the folder descriptor that
    // the address goes through.
    const auto address = socket_address(socket_path);
    if (!address) return std::unexpected(not_reached(io_kind_from_errno(address.error().code.value())));
    auto socket = sys::socket(AF_UNIX, SOCK_STREAM);
    if (!socket) return std::unexpected(not_reached(io_kind_from_errno(socket.error().code.value())));
    // The relay checks through /proc that this program connects (a closed worker through its
    // keeper, as the door does).
    if (auto connected = sys::connect(socket->get(), address->address); !connected)
        return std::unexpected(not_reached(io_kind_from_errno(connected.error().code.value())));
    // And this side checks the same of the process that serves it, before anything is sent.
    const platform::PeerIdentity server = platform::PeerCheck::this_program().check(socket->get());
    if (!server.ours) {
        const std::string who = server.pid ? fmt::format("process {}", *server.pid) : "an unknown process";
        (void)sys::write_all(STDERR_FILENO,
                             fmt::format(fmt::runtime(pipe_texts::not_ours_line), socket_path.string(), who));
        return std::unexpected(failure(pipe_texts::code_not_ours, pipe_texts::not_ours));
    }
    PipeSession session;
    session.socket = std::move(*socket);
    return session;
}

}  // namespace

// Sends one command and reads until the answer with its id arrives, passing over everything else.
// The deadline covers the write and all the reads together, not each one.
Result<Json> pipe_call(PipeSession& session, std::string_view method, Json params) {
    WipeAtExit<Json> wipe_params(params);
    const std::uint64_t id = ++session.last_id;
    const Deadline deadline = cdp_command_deadline(session.call, session.command_limit);
    if (session.broken) return std::unexpected(cdp_outcome_failure(CdpOutcome::closed, method));
    if (params.is_null()) params = Json::object();
    Json message{{"id", id}, {"method", method}, {"params", params}};
    WipeAtExit<Json> wipe_message(message);
    // Absent until a tab is attached; without it the command is for the browser itself.
    if (session.session_id) message["sessionId"] = *session.session_id;
    std::string bytes = framed(message);
    const auto written = write_all_by(session.socket.get(), bytes, deadline);
    wipe(bytes);
    if (!written) {
        // After a failed write part of the message may already be on the socket, and another one
        // would run into it. So even a timeout ends the session here, unlike a timeout while
        // reading.
        session.broken = true;
        const bool late = written.error() == IoKind::timed_out || written.error() == IoKind::would_block;
        return std::unexpected(cdp_outcome_failure(late ? CdpOutcome::timeout : CdpOutcome::closed, method));
    }
    // Starts at 0 because read_buffer may still hold messages from an earlier call.
    std::size_t scanned = 0;
    for (;;) {
        while (auto text = take_message(session.read_buffer, scanned)) {
            if (!utf8_valid(*text)) {
                session.broken = true;
                return std::unexpected(cdp_outcome_failure(CdpOutcome::protocol, method));
            }
            auto parsed = parse_json<Json>(*text);
            // Events and late answers are skipped. If command 3 timed out, its answer is passed
            // over while command 4 waits for its own.
            if (!parsed || !parsed->is_object() || !unsigned_id(*parsed) ||
                (*parsed)["id"].get<std::uint64_t>() != id)
                continue;
            return cdp_answer(*parsed, method);
        }
        // Whole messages have been taken out by now, so this limits a single message that has not
        // ended.
        if (session.read_buffer.size() > kMaxCdpMessage) {
            session.broken = true;
            return std::unexpected(cdp_outcome_failure(CdpOutcome::protocol, method));
        }
        const auto got = read_piece_by(session.socket.get(), session.read_buffer, kReadPiece, deadline);
        if (!got) {
            // The session stays usable: what has been read remains in read_buffer, and the late
            // answer will be skipped by its id.
            if (got.error() == IoKind::timed_out || got.error() == IoKind::would_block)
                return std::unexpected(cdp_outcome_failure(CdpOutcome::timeout, method));
            session.broken = true;
            return std::unexpected(cdp_outcome_failure(CdpOutcome::closed, method));
        }
        if (!*got) {
            session.broken = true;
            return std::unexpected(cdp_outcome_failure(CdpOutcome::closed, method));
        }
    }
}

void close_pipe_session(PipeSession& session) {
    if (!session.socket.valid()) return;
    // Later calls now fail as closed without touching the socket. The relay sees the end of the
    // stream and detaches the tabs this connection had attached.
    session.broken = true;
    (void)sys::shutdown(session.socket.get(), SHUT_RDWR);
}

Result<std::vector<Json>> list_own_targets(const fs::path& socket_path, std::chrono::milliseconds budget) {
    PipeSession session = TRY(connect_relay(socket_path));
    session.command_limit = budget;
    const Json result = TRY(pipe_call(session, "Target.getTargets", Json::object()));
    close_pipe_session(session);
    std::vector<Json> targets;
    const auto infos = result.find("targetInfos");
    if (infos == result.end() || !infos->is_array())
        return std::unexpected(failure(cdp_texts::code_unreachable, cdp_texts::endpoint_no_list));
    for (const Json& info : *infos) {
        if (!info.is_object()) continue;
        Json target = Json::object();
        // The browser's targetId becomes "id", the name open_pipe_tab reads, next to the type and
        // url.
        target["id"] = std::string(text_or(info, "targetId"));
        target["type"] = std::string(text_or(info, "type"));
        target["url"] = std::string(text_or(info, "url"));
        targets.push_back(std::move(target));
    }
    return targets;
}

Result<OpenedPipeTab> open_pipe_tab(const fs::path& socket_path, std::string_view sign_in_url,
                                    const std::optional<std::string>& approval_page,
                                    credentials::ClientHooks call, const std::optional<fs::path>& data_dir) {
    // The listing uses a connection of its own, which is closed again before the tab's is opened.
    const auto targets = TRY(list_own_targets(socket_path, 10s));
    const auto chosen = choose_tab_target(targets, sign_in_url, approval_page);
    if (!chosen) return std::unexpected(failure(cdp_texts::code_no_page, cdp_texts::no_page));
    const std::string id(text_or(targets[*chosen], "id"));

    OpenedPipeTab opened;
    // The same 64 slots as a tab of a browser on a port: port 0 is no port's.
    opened.lock = TRY(take_tab_lock(data_dir, 0, "/devtools/page/" + id));
    // The lock is taken before this connection is made, so a sign-in that finds the tab busy never
    // attaches to it. If a later step fails, `opened` is destroyed with both the lock and the
    // socket.
    opened.session = TRY(connect_relay(socket_path));
    // With flatten, the tab's messages carry their sessionId at the top level, which is where the
    // relay looks when it routes and filters them.
    const Json attached =
        TRY(pipe_call(opened.session, "Target.attachToTarget", Json{{"targetId", id}, {"flatten", true}}));
    const std::string* session_id = text_member(attached, "sessionId");
    if (!session_id || session_id->empty())
        return std::unexpected(failure_with_message(
            cdp_texts::code_error,
            fmt::format(fmt::runtime(cdp_texts::call_no_answer), "Target.attachToTarget")));
    // Set only after attaching: the relay accepts Target.attachToTarget only in a message without
    // a sessionId.
    opened.session.session_id = *session_id;
    opened.session.call = std::move(call);
    return opened;
}

}  // namespace tavlin::browser
