// Who made the socket at the other end of a TCP connection within this computer.
//
// A loopback connection joins two sockets of this one kernel, and the kernel records the user
// that made each. Any process of any user may connect to a loopback port, so a listener that
// answers only its own user asks the kernel for the peer socket's owner: sock_diag names the one
// socket by the connection's two addresses; where that is missing from the kernel,
// /proc/net/tcp (tcp6) lists the same sockets with their owners.
#pragma once

#include <sys/types.h>

#include <optional>

namespace tavlin::platform {

struct SocketOwner {
    uid_t uid = 0;
    ino_t inode = 0;  // the peer socket's inode, as /proc/<pid>/fd shows it
};

// The owner of the socket at the far end of the connected TCP socket `socket`; none when the
// kernel knows no such socket here (the peer is on another computer or in another network
// namespace, or no process holds its socket any more) or cannot be asked.
std::optional<SocketOwner> local_peer_owner(int socket);

// The same as /proc/net/tcp or tcp6 alone tells it, which local_peer_owner asks where sock_diag
// has no answer.
std::optional<SocketOwner> local_peer_owner_from_proc(int socket);

}  // namespace tavlin::platform
