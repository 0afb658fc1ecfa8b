// The application's own browser sign-in: a listener on 127.0.0.1 to which the person's browser
// comes back with the sign-in's answer, and the browser connection held until the page has
// finished with it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"

namespace tavlin::app {

// The browser's callback request, kept open until the sign-in ends. Dropping it closes the
// connection without an answer.
struct PendingAnswer {
    std::string target;          // path and query exactly as the browser sent them
    std::string connected;       // where a finished sign-in sends the browser
    std::string connect_failed;  // where a failed one does
    sys::Fd connection;
};

// Managed state of the sign-in listener. Every loopback_listen and loopback_finish raises the
// generation, which is how a wait still running learns that its sign-in was given up.
struct Loopback {
    std::mutex mutex;  // guards everything below
    std::uint64_t generation = 0;
    std::optional<sys::Fd> listener;
    std::optional<PendingAnswer> pending;
};

namespace loopback_texts {
inline constexpr std::string_view close_tab_page = "You can close this tab and go back to Tavlin Zuzid.";
}

// The HTTP answer for a held callback: a redirect to `connected` (or, when `ok` is false or the
// callback carries an "error" parameter, to `connect_failed`) when that address is the vault's
// web page over https with no user info; otherwise the page asking the person to close the tab.
std::string loopback_answer_text(const PendingAnswer& pending, bool ok);

// Writes that answer to the held browser connection and closes it; a write failure is ignored.
void loopback_answer(PendingAnswer pending, bool ok);

// Page command: opens a new listener on 127.0.0.1 with a port the system chooses, in place of
// any earlier one, and answers {"port": ...}. A callback still held is answered as failed.
CommandResult<OrderedJson> loopback_listen(Loopback& state);

// Page command: ends the sign-in. Closes the listener, and answers a held callback with `ok`.
CommandResult<void> loopback_finish(bool ok, Loopback& state);

// Page command: waits for the browser's callback on the listener and answers its full address.
CommandResult<std::string> loopback_wait(std::string connected, std::string connect_failed,
                                         std::string expected, Loopback& state);

}  // namespace tavlin::app
