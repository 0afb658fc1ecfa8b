/*
 * Catches the browser's sign-in callback on a loopback port and keeps that browser waiting until
 * the outcome is known. loopback_listen opens the port and stores the socket, and loopback_wait
 * takes it and accepts connections, whose request heads are read by short-lived threads into a
 * shared queue and checked by the waiting thread. The matching connection is then parked in the
 * Loopback, to be answered by loopback_finish, by a newer loopback_listen or by a release thread
 * after a minute. The generation number, changed under the Loopback's mutex, tells waits and
 * release threads that their sign-in has been replaced or ended. Answers are written only after
 * that mutex is released.
 */
#include "credentials/loopback.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string_view>
#include <utility>

#include "core/files.hpp"
#include "core/runtime.hpp"
#include "core/url.hpp"
#include "tavlin_config.hpp"

namespace tavlin::credentials {

using namespace std::chrono_literals;

namespace {

// At most this many connections are read at once.
constexpr std::size_t most_reading = 16;
constexpr std::size_t most_head_bytes = 65'535;
// For the whole head, not for each read, so a sender that trickles bytes cannot hold a reader
// longer.
constexpr auto head_limit = 2s;
// The longest wait_for_callback sleeps before it looks again at the deadline, the cancel test and
// new connections.
constexpr auto round_wait = 20ms;

// ---- text -------------------------------------------------------------------------------------

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < bytes.size()) {
        const unsigned char c = at(i);
        std::size_t length = 0;
        // The range allowed for the second byte only; later bytes may be anything from 0x80 to
        // 0xbf. Narrowing it for four lead bytes refuses overlong forms (e0, f0), surrogates (ed)
        // and values above U+10FFFF (f4).
        unsigned char low = 0x80, high = 0xbf;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Lead bytes c0, c1 and f5 to ff match no branch and keep length 0, as does a stray
        // continuation byte, so each is replaced on its own.
        if (c >= 0xc2 && c <= 0xdf)
            length = 2;
        else if (c >= 0xe0 && c <= 0xef) {
            length = 3;
            if (c == 0xe0) low = 0xa0;
            if (c == 0xed) high = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            length = 4;
            if (c == 0xf0) low = 0x90;
            if (c == 0xf4) high = 0x8f;
        }
        // Counts the bytes that form a valid beginning. For e2 82 41 it stops at 2: those two
        // bytes become one U+FFFD and the 41 is read afresh as "A".
        std::size_t good = 0;
        if (length != 0) {
            good = 1;
            while (good < length && i + good < bytes.size()) {
                const unsigned char next = at(i + good);
                const unsigned char lo = good == 1 ? low : 0x80, hi = good == 1 ? high : 0xbf;
                if (next < lo || next > hi) break;
                ++good;
            }
        }
        if (length != 0 && good == length) {
            out.append(bytes.substr(i, length));
            i += length;
        } else {
            out += "\xef\xbf\xbd";
            // At least one byte is skipped, or a byte that cannot begin a sequence would keep the
            // loop here for good.
            i += std::max<std::size_t>(good, 1);
        }
    }
    return out;
}

// The query pairs of "http://127.0.0.1" and the target, or none when that is no URL.
std::optional<FormPairs> target_pairs(std::string_view target) {
    // A request target is only a path and query, so it needs an origin in front before it parses
    // as a URL.
    const auto url = parse_url("http://127.0.0.1" + std::string(target));
    if (!url) return std::nullopt;
    // No query is a valid target with no pairs, which is different from a target that does not
    // parse.
    if (!url->query) return FormPairs{};
    // What the browser sent need not be text: the listener reads it as text, lossily.
    FormPairs pairs = form_pairs(*url->query);
    for (auto& [name, value] : pairs) {
        name = lossy_utf8(name);
        value = lossy_utf8(value);
    }
    return pairs;
}

// Folds only A to Z, so the result does not depend on the process locale.
bool ascii_equal_fold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

std::string_view trim_blanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// ---- sockets ----------------------------------------------------------------------------------

struct Listening {
    sys::Fd socket;
    std::uint16_t port;
};

// Binding port 0 lets the system pick a free port, so the number has to be read back from the
// bound socket.
sys::IoResult<Listening> open_listener() {
    sys::Fd socket = TRY(sys::socket(AF_INET, SOCK_STREAM));
    TRY(sys::set_reuse_address(socket.get()));
    TRY(sys::bind(socket.get(), sys::loopback_address(AF_INET, 0)));
    TRY(sys::listen(socket.get(), 128));
    const std::uint16_t port = TRY(sys::local_address(socket.get())).port();
    return Listening{std::move(socket), port};
}

}  // namespace

// ---- the callback listener ----------------------------------------------------------------------

struct CallbackListener::Queue {
    // Guards everything below. The listener and each reader thread share ownership of the queue,
    // so it stays valid for a reader that finishes after the listener is gone.
    std::mutex mutex;
    std::condition_variable arrived;
    // Each connection with its request head, already turned into valid UTF-8, in the order the
    // heads were completed.
    std::deque<std::pair<sys::Fd, std::string>> requests;
    // Connections handed to a reader and not yet finished: raised by the accepting thread, lowered
    // by the reader.
    std::size_t reading = 0;
    bool open = true;  // somebody still takes requests off the queue
};

namespace {

// A connection's thread: reads the request head within 2 seconds and 64 KiB and queues it; the
// connection is closed without an answer otherwise.
void read_request_head(sys::Fd connection, const std::shared_ptr<CallbackListener::Queue>& queue) {
    std::string bytes;
    bool whole = false;
    // The loop below relies on poll for its time limit. When the mode cannot be set nothing is
    // read, but the code after the loop still runs and lowers the reader count.
    if (sys::set_nonblocking(connection.get(), false)) {
        const auto deadline = std::chrono::steady_clock::now() + head_limit;
        char buffer[4096];
        for (;;) {
            // Rounded up, so 0.4 ms left becomes a poll of 1 ms rather than a poll of 0 that
            // returns at once; the count reaches 0 only when the deadline has come.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{connection.get(), POLLIN, 0};
            const auto ready = sys::poll({&p, 1}, static_cast<int>(left.count()));
            if (!ready) break;
            if (*ready == 0) continue;  // the time left is looked at above
            const auto n = sys::read(connection.get(), buffer);
            // An error or the end of the stream before the blank line leaves the head incomplete,
            // and the connection is dropped.
            if (!n || *n == 0) break;
            bytes.append(buffer, *n);
            // Searches all bytes so far, since the four-byte end mark may be split between two
            // reads.
            if (bytes.find("\r\n\r\n") != std::string::npos) {
                whole = true;
                break;
            }
            // Tested after the search, so a head that is completed by the read that crosses the
            // limit still counts as whole.
            if (bytes.size() > most_head_bytes) break;
        }
    }
    {
        // Queueing and lowering the count share one lock, so nobody holding it sees a completed
        // head that is neither being read nor queued. A connection that is not queued closes when
        // this function returns.
        std::lock_guard lock(queue->mutex);
        if (whole && queue->open) queue->requests.emplace_back(std::move(connection), lossy_utf8(bytes));
        --queue->reading;
    }
    queue->arrived.notify_all();
}

}  // namespace

CallbackListener::CallbackListener(sys::Fd socket, std::uint16_t port, std::string expected,
                                   ReaderStarter starter)
    : socket_(std::move(socket)),
      port_(port),
      expected_(std::move(expected)),
      queue_(std::make_shared<Queue>()),
      starter_(std::move(starter)) {}

CallbackListener::~CallbackListener() {
    std::deque<std::pair<sys::Fd, std::string>> dropped;
    {
        // Once open is false, a reader that finishes later drops its connection instead of
        // queueing it. The queued connections are swapped out and close after the lock is
        // released.
        std::lock_guard lock(queue_->mutex);
        queue_->open = false;
        dropped.swap(queue_->requests);
    }
}

std::size_t CallbackListener::reading() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->reading;
}

// True means "call again": a connection was dealt with and another may be waiting. False means
// that none is waiting, that 16 are already being read, or that accepting failed. The listening
// socket must be non-blocking, or the last call of a round would hang.
bool CallbackListener::accept_waiting_connection() {
    {
        // The limit is tested here and the count raised further down under a second lock. With one
        // accepting thread the count can only fall in between, so 16 is never passed.
        std::lock_guard lock(queue_->mutex);
        if (queue_->reading >= most_reading) return false;
    }
    auto accepted = sys::accept_from(socket_.get());
    // ECONNABORTED concerns one peer that left before it was accepted; the next connection may be
    // fine, so the caller goes on.
    if (!accepted) return accepted.error().code.value() == ECONNABORTED;
    sys::Fd connection = std::move(accepted->connection);
    if (!accepted->peer.is_loopback()) return true;  // closed at once, without an answer
    {
        // Counted before the thread exists, because a fast reader could otherwise lower the count
        // before it was raised.
        std::lock_guard lock(queue_->mutex);
        ++queue_->reading;
    }
    // Holds the queue and not the listener, so the reader never touches a listener that has been
    // destroyed.
    std::move_only_function<void()> body = [connection = std::move(connection), queue = queue_]() mutable {
        read_request_head(std::move(connection), queue);
    };
    bool started = false;
    if (starter_) {
        started = starter_(std::move(body));
    } else if (auto thread = start_thread("", 0, std::move(body))) {
        // Counted in the queue's readers, which the listener waits out before it goes.
        thread->detach();
        started = true;
    }
    if (!started) {
        // No thread reads it: no longer counted as being read, and closed unanswered with the
        // body that holds it.
        std::lock_guard lock(queue_->mutex);
        --queue_->reading;
    }
    body = nullptr;
    return true;
}

sys::IoResult<std::unique_ptr<CallbackListener>> open_callback_listener(sys::Fd socket,
                                                                        std::string expected_state,
                                                                        ReaderStarter starter) {
    // wait_for_callback accepts until nothing is waiting, and only a non-blocking socket can
    // report that.
    TRY(sys::set_nonblocking(socket.get(), true));
    const std::uint16_t port = TRY(sys::local_address(socket.get())).port();
    return std::unique_ptr<CallbackListener>(
        new CallbackListener(std::move(socket), port, std::move(expected_state), std::move(starter)));
}

// Gives a request only when the request line, Host header, path, state and outcome all fit;
// anything else gives none, and the waiting side answers that with the out-of-date page.
std::optional<CallbackRequest> parse_callback_request(std::string_view head, std::uint16_t port,
                                                      std::string_view expected_state) {
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    std::vector<std::string_view> parts;
    for (std::string_view rest = request_line;;) {
        // Splits at every single blank, so two blanks in a row make an empty part and the line
        // fails the count of three.
        const auto blank = rest.find(' ');
        parts.push_back(rest.substr(0, blank));
        if (blank == std::string_view::npos) break;
        rest.remove_prefix(blank + 1);
    }
    if (parts.size() != 3 || parts[0] != "GET" || !parts[2].starts_with("HTTP/1.")) return std::nullopt;
    const std::string_view target = parts[1];

    std::vector<std::string_view> hosts;
    if (line_end != std::string_view::npos) {
        std::string_view rest = head.substr(line_end + 2);
        while (!rest.empty()) {
            const auto end = rest.find("\r\n");
            const std::string_view line = rest.substr(0, end);
            // The blank line ends the headers; whatever follows it is not looked at.
            if (line.empty()) break;
            const auto colon = line.find(':');
            if (colon != std::string_view::npos && ascii_equal_fold(line.substr(0, colon), "host"))
                hosts.push_back(trim_blanks(line.substr(colon + 1)));
            if (end == std::string_view::npos) break;
            rest.remove_prefix(end + 2);
        }
    }
    const std::string port_text = std::to_string(port);
    if (hosts.size() != 1 || !(ascii_equal_fold(hosts[0], "127.0.0.1:" + port_text) ||
                               ascii_equal_fold(hosts[0], "localhost:" + port_text)))
        return std::nullopt;
    // The path is compared as sent, without decoding, so "/callback/" is refused. An empty
    // expected state is refused too, since a bare "state=" would match it.
    if (target.substr(0, target.find('?')) != "/callback" || expected_state.empty()) return std::nullopt;

    const auto pairs = target_pairs(target);
    if (!pairs) return std::nullopt;
    // Collected in lists so that a repeated parameter is noticed instead of the first or last one
    // winning.
    std::vector<std::string> states, codes, errors;
    for (const auto& [name, value] : *pairs) {
        if (name == "state") states.push_back(value);
        if (name == "code") codes.push_back(value);
        if (name == "error") errors.push_back(value);
    }
    if (states.size() != 1 || states[0] != expected_state) return std::nullopt;
    // One non-empty code with no error is a success, and one error with no code, even an empty
    // error, is a refusal. A code together with an error, or two codes, fits neither case.
    if (codes.size() == 1 && !codes[0].empty() && errors.empty())
        return CallbackRequest{CallbackRequest::Kind::code, codes[0], std::string(target)};
    if (codes.empty() && errors.size() == 1)
        return CallbackRequest{CallbackRequest::Kind::error, errors[0], std::string(target)};
    return std::nullopt;
}

// The message goes into the page unescaped, so it must already be valid HTML; the calls here pass
// fixed texts. Content-Length counts bytes, not characters.
std::string html_answer(std::string_view status, std::string_view message) {
    const std::string body = std::string(loopback_texts::page_head) + std::string(message) +
                             std::string(loopback_texts::page_tail);
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n" + body;
}

std::string out_of_date_answer() {
    return html_answer(loopback_texts::bad_request, loopback_texts::out_of_date);
}

// Takes the connection over, so it is closed on return. Failures are ignored: the browser was the
// only one to tell, and the sign-in does not depend on its having received the page.
void send_answer(sys::Fd connection, std::string_view bytes) {
    (void)sys::set_send_timeout(connection.get(), std::chrono::seconds(1));
    // A browser that is gone gives EPIPE, never a SIGPIPE that would end the program.
    (void)sys::send_all(connection.get(), bytes);
    (void)sys::shutdown(connection.get(), SHUT_WR);
}

std::optional<std::pair<sys::Fd, CallbackRequest>> wait_for_callback(CallbackListener& listener, Clock& clock,
                                                                     Clock::time_point deadline,
                                                                     const std::function<bool()>& cancel) {
    // Readers fill this queue; the calling thread accepts, takes heads off and parses them.
    const auto& queue = listener.queue_;
    for (;;) {
        // Looked at once a round, so a cancel is normally noticed within about 20 ms.
        if (clock.now() >= deadline || (cancel && cancel())) return std::nullopt;
        while (listener.accept_waiting_connection()) {
        }
        std::optional<std::pair<sys::Fd, std::string>> arrived;
        {
            std::unique_lock lock(queue->mutex);
            // The readers also notify when they drop a connection; the predicate keeps such a
            // wake-up from ending the wait early.
            queue->arrived.wait_for(lock, round_wait, [&] { return !queue->requests.empty(); });
            if (!queue->requests.empty()) {
                arrived.emplace(std::move(queue->requests.front()));
                queue->requests.pop_front();
            }
        }
        if (!arrived) continue;
        // A request that does not fit is answered and the wait goes on, so a stray one, such as
        // for an icon, does not end the sign-in. Parsing and answering happen without the queue's
        // lock.
        if (auto request = parse_callback_request(arrived->second, listener.port_, listener.expected_))
            return std::pair{std::move(arrived->first), std::move(*request)};
        send_answer(std::move(arrived->first), out_of_date_answer());
    }
}

// Owns the listener, so the port closes on return. For up to about 300 ms it answers connections
// that would otherwise be cut off: a matching callback gets the given answer, any other request
// the out-of-date page.
void answer_late_callbacks(std::unique_ptr<CallbackListener> listener, std::string answer) {
    const auto& queue = listener->queue_;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 300ms) {
        const bool accepted = listener->accept_waiting_connection();
        std::optional<std::pair<sys::Fd, std::string>> arrived;
        {
            std::unique_lock lock(queue->mutex);
            queue->arrived.wait_for(lock, 10ms, [&] { return !queue->requests.empty(); });
            if (!queue->requests.empty()) {
                arrived.emplace(std::move(queue->requests.front()));
                queue->requests.pop_front();
            }
        }
        if (arrived) {
            const bool valid =
                parse_callback_request(arrived->second, listener->port_, listener->expected_).has_value();
            send_answer(std::move(arrived->first), valid ? answer : out_of_date_answer());
        } else if (!accepted && listener->reading() == 0) {
            // Nothing waiting, nothing queued and nothing being read, so a quiet port ends this
            // after one round of 10 ms. A connection opened but silent still counts as being read
            // and keeps the loop going to its time limit.
            break;
        }
    }
}

// ---- the page commands --------------------------------------------------------------------------

namespace {

// Moves the sign-in on to a new generation and hands back what the old one held, so that the
// caller answers the browser after the lock is released: no network write under the lock.
std::optional<PendingAnswer> move_on(Loopback& state, std::optional<sys::Fd> listener) {
    std::lock_guard lock(state.mutex);
    // Ends whatever belongs to the old number: a loopback_wait sees the change at its next cancel
    // test, a release thread when it is notified below.
    ++state.generation;
    state.listener = std::move(listener);  // drops (closes) the one held before
    state.moved_on.notify_all();
    // Leaves none behind, so each pending connection is handed to one party only, either this
    // caller or the release thread.
    return std::exchange(state.pending, std::nullopt);
}

// True when the callback's query names an "error" parameter (the sign-in page reports a refusal
// that way), whatever its value.
bool names_error(std::string_view target) {
    const auto pairs = target_pairs(target);
    return pairs && std::ranges::any_of(*pairs, [](const auto& pair) { return pair.first == "error"; });
}

// The address to send the browser to, when it is the vault's own web page over https with
// nothing a callback could steer; none sends the closing page instead, so a callback can never
// redirect the browser elsewhere.
std::optional<std::string> vault_page(std::string_view address) {
    if (address.size() > kMaxUrlBytes) return std::nullopt;
    auto url = parse_url(address);
    // Compares the parsed host, not the text, so an address that merely contains the vault's name
    // elsewhere does not pass.
    if (!url || url->scheme != "https" || url->host_kind != UrlHostKind::domain ||
        url->host != config::vault_web_host)
        return std::nullopt;
    if (url->port || !url->username.empty() || !url->password.empty() || url->query || url->fragment)
        return std::nullopt;
    // The result is written into a Location header, where a line break would start a header of its
    // own.
    for (const unsigned char c : url->href)
        if (c <= 0x20 || c >= 0x7f) return std::nullopt;
    return url->href;
}

// Lets the browser of generation `g` go as failed when its sign-in is neither finished nor
// replaced within a minute.
void release_abandoned_answer(Loopback& state, std::uint64_t g) {
    std::optional<PendingAnswer> taken;
    {
        std::unique_lock lock(state.mutex);
        // Ends early when the generation moves on, because the connection has then been taken by
        // move_on.
        state.clock->wait_until(lock, state.moved_on, state.clock->now() + 60s,
                                [&] { return state.generation != g; });
        // The generation has to be compared again: after a change, pending may already hold the
        // connection of a newer sign-in, which this thread must leave alone.
        if (state.generation == g) taken = std::exchange(state.pending, std::nullopt);
        // Lowered under the lock as this thread's last use of the state. The destructor may finish
        // as soon as the lock is free, so the answer below uses only what was taken out.
        --state.releases;
        state.moved_on.notify_all();
    }
    if (taken) loopback_answer(std::move(*taken), false);
}

}  // namespace

// Release threads hold a reference to this object, so it moves the generation on to wake them and
// stays until the last has signed off. It waits for those threads only; no loopback_wait may still
// be running on it.
Loopback::~Loopback() {
    std::unique_lock lock(mutex);
    ++generation;
    moved_on.notify_all();
    moved_on.wait(lock, [&] { return releases == 0; });
}

std::string loopback_answer_text(const PendingAnswer& pending, bool ok) {
    // An error named in the callback overrides ok, so a refused sign-in leads to the failure page
    // even when the caller reports success.
    const bool failed = !ok || names_error(pending.target);
    // An address that vault_page refuses, including an empty one, leads to the closing page rather
    // than to a failure.
    if (auto there = vault_page(failed ? pending.connect_failed : pending.connected))
        return "HTTP/1.1 302 Found\r\nLocation: " + *there +
               "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nReferrer-Policy: "
               "no-referrer\r\nConnection: "
               "close\r\n\r\n";
    return html_answer(loopback_texts::ok, loopback_texts::close_tab_page);
}

void loopback_answer(PendingAnswer pending, bool ok) {
    const std::string answer = loopback_answer_text(pending, ok);
    send_answer(std::move(pending.connection), answer);
}

CommandResult<OrderedJson> loopback_listen(Loopback& state) {
    // The new port is opened before anything is changed, so a failure here leaves the sign-in in
    // progress as it was.
    auto listening = open_listener();
    if (!listening) return std::unexpected(CommandError(listening.error()));
    const std::uint16_t port = listening->port;
    // A browser still waiting from the previous sign-in is let go as failed.
    if (auto pending = move_on(state, std::move(listening->socket)))
        loopback_answer(std::move(*pending), false);
    OrderedJson answer = OrderedJson::object();
    write_port_entry(answer, port);
    return answer;
}

CommandResult<void> loopback_finish(bool ok, Loopback& state) {
    // Moving on also cancels a loopback_wait still running and closes a listener nobody has taken.
    // With no browser waiting, the command still succeeds.
    if (auto pending = move_on(state, std::nullopt)) loopback_answer(std::move(*pending), ok);
    return {};
}

CommandResult<std::string> loopback_wait(std::string connected, std::string connect_failed,
                                         std::string expected, Loopback& state) {
    sys::Fd socket;
    std::uint64_t g = 0;
    {
        // Socket and generation are taken under one lock, so they belong together. A second wait
        // without a new loopback_listen finds no listener and reports that it is not listening.
        std::lock_guard lock(state.mutex);
        if (!state.listener) return std::unexpected(text_error(loopback_texts::not_listening));
        socket = std::move(*state.listener);
        state.listener.reset();
        g = state.generation;
    }
    auto listener = open_callback_listener(std::move(socket), std::move(expected));
    if (!listener) return std::unexpected(CommandError(listener.error()));
    // Serves as the cancel test and locks the state's mutex itself, so it must not be called with
    // that mutex held.
    const auto moved_on = [&] {
        std::lock_guard lock(state.mutex);
        return state.generation != g;
    };
    auto callback = wait_for_callback(**listener, *state.clock, state.clock->now() + 300s, moved_on);
    if (!callback) {
        // An unchanged generation means the 300 seconds ran out; a changed one means
        // loopback_finish or a newer loopback_listen ended the wait.
        std::lock_guard lock(state.mutex);
        return std::unexpected(
            text_error(state.generation == g ? loopback_texts::timed_out : loopback_texts::cancelled));
    }
    std::string address = "http://127.0.0.1:" + std::to_string((*listener)->port()) + callback->second.target;
    PendingAnswer pending{callback->second.target, std::move(connected), std::move(connect_failed),
                          std::move(callback->first)};
    bool held = false;
    {
        std::lock_guard lock(state.mutex);
        // Tested again under the lock, since the sign-in may have been ended between the
        // callback's arrival and this point; parking the connection then would attach it to the
        // wrong generation.
        if (state.generation == g) {
            held = true;
            state.pending = std::move(pending);
            // Counted before the thread starts, so the destructor cannot miss it. If no thread can
            // be started the count is taken back, and the connection stays parked until
            // loopback_finish or loopback_listen takes it.
            ++state.releases;
            auto release = start_thread("", 0, [&state, g] { release_abandoned_answer(state, g); });
            if (release)
                // Counted in the releases, which the loopback waits out before it goes.
                release->detach();
            else
                --state.releases;
        }
    }
    // pending is moved from only in the branch that sets held, so here it still owns the
    // connection.
    if (!held) {
        // Given up while the callback came: the browser hears that it failed.
        loopback_answer(std::move(pending), false);
        return std::unexpected(text_error(loopback_texts::cancelled));
    }
    // The real callback is already parked, so even a matching repeat gets the out-of-date page.
    // This runs before the address is returned and can delay it by about 300 ms.
    answer_late_callbacks(std::move(*listener), out_of_date_answer());
    return address;
}

}  // namespace tavlin::credentials
