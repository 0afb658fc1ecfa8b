// Unix stream sockets of the SSH pieces: the listeners of the vault agent, the askpass server and
// the terminal's certificate agent (each in a private directory of its own), and the accept loop
// they share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/sys.hpp"

namespace tavlin::ssh {

// Binds a listener at `path`, sets the socket file's mode to 0600 and makes the listener
// non-blocking.
sys::IoResult<sys::Fd> listen_private_socket(const std::filesystem::path& path);

// A blocking connection to the socket at `path`.
sys::IoResult<sys::Fd> connect_socket(const std::filesystem::path& path);

// The user id of the socket's peer (SO_PEERCRED).
std::optional<uid_t> peer_uid(int fd);

// How long an accept loop waits before it looks again when no connection is waiting, and when
// the system is short of descriptors or memory.
inline constexpr std::chrono::milliseconds kAcceptPause{20};

// Accepts on the non-blocking `listener` until `stop` is set, handing each connection, made
// blocking, to `on_connection`. With nothing waiting it polls the listener for at most `pause`
// and looks at the flag again, so a connection is taken as it comes; an owner that sets the flag
// and then shuts the listener down (`wake_accept_loop`) ends the loop without waiting out the
// pause. A signal (EINTR), a connection that was aborted before it was taken (ECONNABORTED) or
// broke in the making (EPROTO) is retried at once, and a shortage of descriptors or memory
// (EMFILE, ENFILE, ENOBUFS, ENOMEM) pauses the same and retries, so that a passing condition does
// not end the service for the rest of the run. Any other error ends the loop and is answered;
// a stop answers success.
sys::IoResult<void> accept_until_stopped(int listener, const std::atomic<bool>& stop, std::chrono::milliseconds pause,
                          const std::function<void(sys::Fd)>& on_connection);

// Wakes an accept loop on `listener` whose stop flag is set: shuts the listener down, so that no
// new connection is taken and the loop's wait ends now.
void wake_accept_loop(int listener);

}  // namespace tavlin::ssh
