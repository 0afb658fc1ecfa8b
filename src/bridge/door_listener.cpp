#include "bridge/door_listener.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "ssh/local_socket.hpp"

namespace tavlin::bridge {
namespace {

// What the reading thread hands back.
struct LineRead {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool failed = false;
    std::string bytes;
};

// Reads up to and including the first line feed, to the limit or to the end of the stream. What
// follows the line feed in the same read is dropped: one connection carries one ask.
void read_line(int fd, LineRead& read) {
    std::string bytes;
    bool failed = false;
    char buffer[door_read_buffer];
    while (bytes.size() < door_ask_limit) {
        const std::size_t want = std::min(sizeof buffer, door_ask_limit - bytes.size());
        const ssize_t n = ::recv(fd, buffer, want, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break;
        const std::string_view got(buffer, static_cast<std::size_t>(n));
        if (const auto lf = got.find('\n'); lf != std::string_view::npos) {
            bytes.append(got.substr(0, lf + 1));
            break;
        }
        bytes.append(got);
    }
    {
        std::lock_guard lock(read.mutex);
        read.bytes = std::move(bytes);
        read.failed = failed;
        read.done = true;
    }
    read.done_cv.notify_all();
}

// Every byte, repeating short and interrupted writes; any other failure ends it silently.
void send_answer(int fd, const Json& answer) {
    auto text = write_json(answer);
    if (!text) text = write_json(answer_refused(texts::unavailable, texts::could_not_answer));
    if (!text) return;
    text->push_back('\n');
    std::string_view left = *text;
    while (!left.empty()) {
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        left.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The ask as the handler gets it, or the refusal that answers it instead.
std::expected<Json, Json> read_ask(int fd, const platform::PeerIdentity& peer, Clock& clock) {
    const auto refused = [](std::string_view code, std::string_view message) {
        return std::unexpected(answer_refused(code, message));
    };
    const auto deadline = clock.now() + door_read_limit;
    LineRead read;
    auto reader = start_thread("tavlin-door-read", 0, [fd, &read] { read_line(fd, read); });
    if (!reader) return refused(texts::unavailable, texts::could_not_answer);
    bool in_time = false;
    {
        std::unique_lock lock(read.mutex);
        in_time = clock.wait_until(lock, read.done_cv, deadline, [&read] { return read.done; });
    }
    // A peer still sending when the time is up: its reader sees the end of the stream.
    if (!in_time) (void)::shutdown(fd, SHUT_RD);
    reader->join();
    if (!in_time || read.failed || !utf8_valid(read.bytes)) return refused(texts::bad_request, texts::not_in_time);
    auto parsed = parse_json<Json>(trim_space(read.bytes));
    if (!parsed) return refused(texts::bad_request, texts::one_json_line);
    Json ask = std::move(*parsed);
    if (ask.is_object()) {
        ask.erase("peer_pid");
        if (peer.pid) ask["peer_pid"] = *peer.pid;
    }
    return ask;
}

Json run_handler(Json ask, const DoorHandler& handler, const HandlerStarter& start) {
    std::packaged_task<Json()> work([ask = std::move(ask), handler]() mutable { return handler(std::move(ask)); });
    auto answer = work.get_future();
    if (!start([work = std::move(work)]() mutable { work(); }))
        return answer_refused(texts::unavailable, texts::could_not_answer);
    try {
        return answer.get();
    } catch (const std::exception&) {
        // The work was dropped unanswered, or the handler broke down.
        return answer_refused(texts::unavailable, texts::could_not_answer);
    }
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
    if (auto made = sys::mkdir_p(path.parent_path(), 0777); !made) return std::unexpected(made.error());
    (void)sys::unlink(path);
    auto listener = ssh::listen_private_socket(path);
    if (!listener) return listener;
    // Accept blocks: the door waits for bridges without waking.
    const int flags = ::fcntl(listener->get(), F_GETFL);
    if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return sys::last_error();
    return listener;
}

IoError serve_door_on(int listener, DoorHandler handler, DoorSettings settings) {
    const std::atomic<bool> never{false};
    auto shared = std::make_shared<const std::pair<DoorHandler, DoorSettings>>(std::move(handler), std::move(settings));
    auto ended = ssh::accept_until_stopped(listener, never, ssh::kAcceptPause, [&shared](sys::Fd connection) {
        auto thread = start_thread("tavlin-door", 0, [shared, connection = std::move(connection)]() mutable {
            answer_door_connection(std::move(connection), shared->first, shared->second);
        });
        if (thread) thread->detach();
    });
    return ended ? io_error_from_errno(ECANCELED) : ended.error();
}

void answer_door_connection(sys::Fd stream, const DoorHandler& handler, const DoorSettings& settings) {
    const int fd = stream.get();
    const platform::PeerIdentity peer = settings.peers->check(fd);
    Json answer;
    if (!peer.ours) {
        answer = answer_refused(texts::not_this_app, texts::own_bridge_only);
    } else if (auto ask = read_ask(fd, peer, *settings.clock)) {
        answer = run_handler(std::move(*ask), handler, settings.start_handler);
    } else {
        answer = std::move(ask.error());
    }
    send_answer(fd, answer);
    (void)::shutdown(fd, SHUT_WR);
}

}  // namespace tavlin::bridge
