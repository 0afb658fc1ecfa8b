// Unix stream sockets of the SSH pieces: the listeners of the vault agent, the askpass server and
// the terminal's certificate agent (each in a private directory of its own), and the accept loop
// they share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>

#include "core/sys.hpp"

namespace tavlin::ssh {

// A listener at `path`: its socket file is of mode 0600 from its creation and appears at `path`
// only once it takes connections (a file already there is replaced). The listener is non-blocking.
sys::IoResult<sys::Fd> listen_private_socket(const std::filesystem::path& path);

// A blocking connection to the socket at `path`.
sys::IoResult<sys::Fd> connect_socket(const std::filesystem::path& path);

// How long an accept loop waits for a connection before it looks at its stop flag again, and how
// long it pauses when the system is short of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptPause{20};

// Accepts on the non-blocking `listener` until `stop` is set, handing each connection, made
// blocking, to `on_connection`. It waits in poll for a connection (taken at once) for at most
// `pause`, then looks at the flag again; a stop seen after the wait takes nothing more. A signal
// (EINTR), a connection that was aborted before it was taken (ECONNABORTED) or broke in the making
// (EPROTO) is retried at once, and a shortage of descriptors or memory (EMFILE, ENFILE, ENOBUFS,
// ENOMEM) pauses and retries, so that a passing condition does not end the service for the rest
// of the run. Any other error ends the loop and is answered; a stop answers success.
sys::IoResult<void> accept_until_stopped(int listener, const std::atomic<bool>& stop,
                                         std::chrono::milliseconds pause,
                                         const std::function<void(sys::Fd)>& on_connection);

// Ends the wait of an accept loop on the socket at `path` whose stop flag was just set: a
// connection that is never served (nothing happens when nobody listens).
void wake_accept_loop(const std::filesystem::path& path);

}  // namespace tavlin::ssh
