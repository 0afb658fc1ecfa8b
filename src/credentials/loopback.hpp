// The sign-in listener on 127.0.0.1 to which the person's browser comes back, and the
// application's three page commands over it.
//
// The page pairs this computer through an OAuth sign-in in the person's own browser, whose
// redirect address is http://127.0.0.1:<port>/callback. loopback_listen opens the listener,
// loopback_wait waits for the browser's callback and gives its address back to the page, and
// loopback_finish ends the sign-in, sending the held browser tab to the vault page that says how
// it ended. The agent-tools sign-in uses the same listener with its own limit and answer.
//
// The listener is our own small HTTP reader: a callback is valid only as a GET of "/callback"
// with exactly one Host naming this port and exactly one state equal to the expected one; every
// other request gets the out-of-date page and changes nothing. Each connection is read on a
// thread of its own (at most 16 at once), within 2 seconds and 64 KiB.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"

namespace tavlin::credentials {

namespace loopback_texts {
inline constexpr std::string_view close_tab_page = "You can close this tab and go back to Tavlin Zuzid.";
inline constexpr std::string_view page_head =
    "<!doctype html><meta charset=utf-8><title>Tavlin Zuzid</title><p style=\"font:16px "
    "system-ui;margin:3em\">";
inline constexpr std::string_view page_tail = "</p>";
inline constexpr std::string_view out_of_date =
    "This sign-in page is out of date or was already used, so it changed nothing. Go back to Tavlin Zuzid "
    "and use the newest one.";
inline constexpr std::string_view bad_request = "400 Bad Request";
inline constexpr std::string_view ok = "200 OK";
inline constexpr std::string_view not_listening = "not listening";
inline constexpr std::string_view timed_out = "sign-in timed out";
inline constexpr std::string_view cancelled = "sign-in cancelled";
inline constexpr std::string_view not_waited_for = "the sign-in could not be waited for";
}  // namespace loopback_texts

// ---- the callback listener ----------------------------------------------------------------------

// A valid callback.
struct CallbackRequest {
    enum class Kind : std::uint8_t { code, error };
    Kind kind = Kind::code;
    std::string value;   // the code or the error text, percent-decoded
    std::string target;  // the request target as sent

    friend bool operator==(const CallbackRequest&, const CallbackRequest&) = default;
};

// The callback, or none for anything that is not a valid one for this port and state.
std::optional<CallbackRequest> parse_callback_request(std::string_view head, std::uint16_t port,
                                                      std::string_view expected_state);

// "HTTP/1.1 <status>" with the HTML page around `message`.
std::string html_answer(std::string_view status, std::string_view message);
// The answer to every request that is not a valid callback.
std::string out_of_date_answer();
// Writes the answer (1 second at most), shuts down the writing side and closes the connection.
void send_answer(sys::Fd connection, std::string_view bytes);

// Starts a connection's reader thread and says whether it did; a body that is not started is
// dropped, which closes its connection. The default starts a real thread.
using ReaderStarter = std::function<bool(std::move_only_function<void()>&&)>;

// One wait on a listening socket: its port, the expected state, and the requests read so far.
class CallbackListener {
public:
    ~CallbackListener();
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    // The connections being read right now.
    std::size_t reading() const;

    struct Queue;

private:
    friend sys::IoResult<std::unique_ptr<CallbackListener>> open_callback_listener(sys::Fd, std::string,
                                                                                   ReaderStarter);
    friend std::optional<std::pair<sys::Fd, CallbackRequest>> wait_for_callback(CallbackListener&, Clock&,
                                                                                Clock::time_point,
                                                                                const std::function<bool()>&);
    friend void answer_late_callbacks(std::unique_ptr<CallbackListener>, std::string);
    CallbackListener(sys::Fd socket, std::uint16_t port, std::string expected, ReaderStarter starter);
    bool accept_waiting_connection();

    sys::Fd socket_;
    std::uint16_t port_;
    std::string expected_;
    std::shared_ptr<Queue> queue_;
    ReaderStarter starter_;
};

// Switches the socket to non-blocking mode and reads its port; the system's error otherwise (the
// socket is then closed).
sys::IoResult<std::unique_ptr<CallbackListener>> open_callback_listener(sys::Fd socket,
                                                                        std::string expected_state,
                                                                        ReaderStarter starter = {});

// Accepts and reads connections until a valid callback arrives (its connection, held open, and
// the request), the deadline passes on `clock`, or `cancel` says stop (both looked at about every
// 20 ms). Invalid requests are answered with the out-of-date page as they come.
std::optional<std::pair<sys::Fd, CallbackRequest>> wait_for_callback(CallbackListener& listener, Clock& clock,
                                                                     Clock::time_point deadline,
                                                                     const std::function<bool()>& cancel);

// For 300 ms answers every further request (a valid callback with `answer`, anything else with
// the out-of-date page), then closes the listener and drops what is still queued unanswered.
void answer_late_callbacks(std::unique_ptr<CallbackListener> listener, std::string answer);

// ---- the page commands --------------------------------------------------------------------------

// The browser's callback request, kept open until the sign-in ends. Dropping it closes the
// connection without an answer.
struct PendingAnswer {
    std::string target;          // path and query exactly as the browser sent them
    std::string connected;       // where a finished sign-in sends the browser
    std::string connect_failed;  // where a failed one does
    sys::Fd connection;
};

// Managed state of the sign-in listener. Every loopback_listen and loopback_finish raises the
// generation, which is how a wait still running, and the thread that lets an abandoned browser
// go after a minute, learn that their sign-in was given up.
struct Loopback {
    Loopback() = default;
    explicit Loopback(Clock& c) : clock(&c) {}
    // Ends the threads still waiting to let a browser go.
    ~Loopback();

    std::mutex mutex;  // guards everything below
    std::uint64_t generation = 0;
    std::optional<sys::Fd> listener;
    std::optional<PendingAnswer> pending;

    Clock* clock = &SteadyClock::shared();
    std::condition_variable moved_on;  // the generation changed
    std::size_t releases = 0;          // threads waiting to let an abandoned browser go
};

// The HTTP answer for a held callback: a redirect to `connected` (or, when `ok` is false or the
// callback carries an "error" parameter, to `connect_failed`) when that address is the vault's
// web page over https with no port, user info, query or fragment; otherwise the page asking the
// person to close the tab.
std::string loopback_answer_text(const PendingAnswer& pending, bool ok);

// Writes that answer to the held browser connection and closes it; a write failure is ignored.
void loopback_answer(PendingAnswer pending, bool ok);

// Page command: opens a new listener on 127.0.0.1 with a port the system chooses, in place of
// any earlier one, and answers {"port": ...}. A callback still held is answered as failed.
CommandResult<OrderedJson> loopback_listen(Loopback& state);

// Page command: ends the sign-in. Closes the listener, and answers a held callback with `ok`.
CommandResult<void> loopback_finish(bool ok, Loopback& state);

// Page command: waits (300 seconds at most) for the browser's callback on the listener and
// answers its full address. The browser is held until loopback_finish, or let go as failed a
// minute later.
CommandResult<std::string> loopback_wait(std::string connected, std::string connect_failed,
                                         std::string expected, Loopback& state);

}  // namespace tavlin::credentials
