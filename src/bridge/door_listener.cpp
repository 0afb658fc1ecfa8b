#include "bridge/door_listener.hpp"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "platform/paths.hpp"
#include "ssh/local_socket.hpp"

namespace tavlin::bridge {
namespace {

// What the handler and the clock of one door share with its connections.
struct Door {
    DoorHandler handler;
    DoorSettings settings;
};

// How a read of the ask stopped.
enum class ReadEnd {
    finished,     // a line feed, the end of the stream, or the limit
    failed,       // a read error
    would_block,  // nothing more has come yet (reads that do not wait only)
};

// Reads on after `bytes` up to and including the first line feed, to the limit or to the end of
// the stream. What follows the line feed in the same read is dropped: one connection carries one
// ask. With MSG_DONTWAIT in `flags` it takes only what has already arrived.
ReadEnd read_line_into(int fd, std::string& bytes, int flags) {
    char buffer[door_read_buffer];
    while (bytes.size() < door_ask_limit) {
        const std::size_t want = std::min(sizeof buffer, door_ask_limit - bytes.size());
        const auto n = sys::recv(fd, {buffer, want}, flags);
        if (!n) {
            const int error = n.error().code.value();
            return (flags & MSG_DONTWAIT) != 0 && (error == EAGAIN || error == EWOULDBLOCK)
                       ? ReadEnd::would_block
                       : ReadEnd::failed;
        }
        if (*n == 0) return ReadEnd::finished;
        const std::string_view got(buffer, *n);
        if (const auto lf = got.find('\n'); lf != std::string_view::npos) {
            bytes.append(got.substr(0, lf + 1));
            return ReadEnd::finished;
        }
        bytes.append(got);
    }
    return ReadEnd::finished;
}

// What the reading thread hands back.
struct LineRead {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool failed = false;
    std::string bytes;
};

// Every byte, repeating short and interrupted writes (any other failure ends the writing
// silently), then the end of the connection. Closing ends the sending side as the peer sees it, in
// the same step that frees the descriptor, so no descriptor of an answered connection lingers.
// `flags` may add MSG_DONTWAIT for an answer written where nothing may wait (a fresh
// connection's buffer holds a short answer whole).
void finish_connection(sys::Fd stream, const Json& answer, int flags = 0) {
    auto text = write_json(answer);
    if (!text) text = write_json(answer_refused(texts::unavailable, texts::could_not_answer));
    if (text) {
        text->push_back('\n');
        (void)sys::send_all(stream.get(), *text, flags);
    }
    (void)stream.close();
}

// The ask as the handler gets it from a finished read, or the refusal that answers it instead.
std::expected<Json, Json> ask_from(const std::string& bytes, bool failed,
                                   const platform::PeerIdentity& peer) {
    if (failed || !utf8_valid(bytes))
        return std::unexpected(answer_refused(texts::bad_request, texts::not_in_time));
    auto parsed = parse_json<Json>(trim_space(bytes));
    if (!parsed) return std::unexpected(answer_refused(texts::bad_request, texts::one_json_line));
    Json ask = std::move(*parsed);
    if (ask.is_object()) {
        ask.erase("peer_pid");
        if (peer.pid) ask["peer_pid"] = *peer.pid;
    }
    return ask;
}

// The rest of an ask that had not fully arrived when the peer passed the check, read on a thread
// of its own within the read limit counted from `checked`.
std::expected<Json, Json> read_rest_of_ask(int fd, std::string bytes, const platform::PeerIdentity& peer,
                                           Clock& clock, Clock::time_point checked) {
    const auto deadline = checked + door_read_limit;
    auto read = std::make_shared<LineRead>();
    read->bytes = std::move(bytes);
    auto reader = start_thread("tavlin-door-read", 0, [fd, read] {
        std::string got = std::move(read->bytes);
        const bool failed = read_line_into(fd, got, 0) == ReadEnd::failed;
        {
            std::lock_guard lock(read->mutex);
            read->bytes = std::move(got);
            read->failed = failed;
            read->done = true;
        }
        read->done_cv.notify_all();
    });
    if (!reader) return std::unexpected(answer_refused(texts::unavailable, texts::could_not_answer));
    bool in_time = false;
    {
        std::unique_lock lock(read->mutex);
        in_time = clock.wait_until(lock, read->done_cv, deadline, [&read] { return read->done; });
    }
    // A peer still sending when the time is up: its reader sees the end of the stream.
    if (!in_time) (void)sys::shutdown(fd, SHUT_RD);
    reader->join();
    if (!in_time) return std::unexpected(answer_refused(texts::bad_request, texts::not_in_time));
    return ask_from(read->bytes, read->failed, peer);
}

// The handler's work on one ask: it answers and ends the connection. Work dropped without being
// run ends the connection too, answered "unavailable".
class HandlerJob {
public:
    HandlerJob(sys::Fd stream, Json ask, std::shared_ptr<const Door> door)
        : stream_(std::move(stream)), ask_(std::move(ask)), door_(std::move(door)) {}
    HandlerJob(HandlerJob&&) noexcept = default;
    HandlerJob& operator=(HandlerJob&&) = delete;
    ~HandlerJob() {
        if (stream_.valid())
            finish_connection(std::move(stream_),
                              answer_refused(texts::unavailable, texts::could_not_answer));
    }

    void operator()() {
        Json answer;
        try {
            answer = door_->handler(std::move(ask_));
        } catch (const std::exception&) {
            answer = answer_refused(texts::unavailable, texts::could_not_answer);
        }
        finish_connection(std::move(stream_), answer);
    }

private:
    sys::Fd stream_;
    Json ask_;
    std::shared_ptr<const Door> door_;
};

// Hands the ask to the handler's thread, which answers it; a thread that cannot start answers
// "unavailable" as the work is dropped.
void hand_to_handler(sys::Fd stream, Json ask, const std::shared_ptr<const Door>& door) {
    (void)door->settings.start_handler(HandlerJob(std::move(stream), std::move(ask), door));
}

void answer_on_thread(sys::Fd stream, std::string bytes, platform::PeerIdentity peer,
                      Clock::time_point checked, const std::shared_ptr<const Door>& door) {
    auto ask = read_rest_of_ask(stream.get(), std::move(bytes), peer, *door->settings.clock, checked);
    if (!ask) {
        finish_connection(std::move(stream), ask.error());
        return;
    }
    hand_to_handler(std::move(stream), std::move(*ask), door);
}

// One accepted connection, on the accepting thread for as long as nothing has to wait: the peer
// check, and the ask when it has already arrived whole (as a bridge sends it at once) goes
// straight to the handler's thread. An ask still coming is read on a thread of the connection's
// own, so a slow peer never holds up the door.
void take_connection(sys::Fd stream, const std::shared_ptr<const Door>& door) {
    const int fd = stream.get();
    const platform::PeerIdentity peer = door->settings.peers->check(fd);
    if (!peer.ours) {
        if (!peer.why_refused.empty() && door->settings.note)
            door->settings.note(
                fmt::format(fmt::runtime(texts::refused_line), peer.pid.value_or(0), peer.why_refused));
        finish_connection(std::move(stream), answer_refused(texts::not_this_app, texts::own_bridge_only),
                          MSG_DONTWAIT);
        return;
    }
    const auto checked = door->settings.clock->now();
    std::string bytes;
    const ReadEnd end = read_line_into(fd, bytes, MSG_DONTWAIT);
    if (end != ReadEnd::would_block) {
        auto ask = ask_from(bytes, end == ReadEnd::failed, peer);
        if (!ask) {
            finish_connection(std::move(stream), ask.error(), MSG_DONTWAIT);
            return;
        }
        hand_to_handler(std::move(stream), std::move(*ask), door);
        return;
    }
    auto thread =
        start_thread("tavlin-door", 0,
                     [stream = std::move(stream), bytes = std::move(bytes), peer, checked, door]() mutable {
                         answer_on_thread(std::move(stream), std::move(bytes), peer, checked, door);
                     });
    // No thread for it: the connection is closed unanswered. One that runs holds its connection
    // and the door's shared state, and answers nobody once the process has ended.
    if (thread) thread->detach();
}

}  // namespace

Json answer_refused(std::string_view code, std::string_view message) {
    return Json{{"code", code}, {"message", message}, {"ok", false}};
}

HandlerStarter blocking_pool_starter() {
    auto pool = std::make_shared<BlockingPool>();
    return [pool](std::move_only_function<void()> work) { return pool->post(std::move(work)); };
}

sys::IoResult<sys::Fd> open_door(const std::filesystem::path& path) {
    if (auto made = platform::make_private_folder(path.parent_path()); !made)
        return std::unexpected(made.error());
    (void)sys::unlink(path);
    auto listener = ssh::listen_private_socket(path);
    if (!listener) return listener;
    // Accept blocks: the door waits for bridges without waking.
    if (auto blocking = sys::set_nonblocking(listener->get(), false); !blocking)
        return std::unexpected(blocking.error());
    return listener;
}

IoError serve_door_on(int listener, DoorHandler handler, DoorSettings settings) {
    const std::atomic<bool> never{false};
    auto door = std::make_shared<const Door>(Door{std::move(handler), std::move(settings)});
    auto ended = ssh::accept_until_stopped(listener, never, ssh::kAcceptPause, [&door](sys::Fd connection) {
        take_connection(std::move(connection), door);
    });
    return ended ? io_error_from_errno(ECANCELED) : ended.error();
}

}  // namespace tavlin::bridge
