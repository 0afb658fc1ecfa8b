// What a program of the person's session that watches their ssh runs can do: read a run's
// askpass socket and token from the environment of one of the run's processes in /proc, and ask
// for the password first.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavlin::testing_ssh {

// python3 -c <this> <pid> <prompt>: prints the server's whole answer ("1" and the secret, "0", or
// nothing when the connection was closed on it).
inline constexpr std::string_view askpass_watcher_script = R"py(
import socket, sys
raw = open("/proc/%s/environ" % sys.argv[1], "rb").read().decode(errors="replace")
env = dict(entry.split("=", 1) for entry in raw.split("\0") if "=" in entry)
s = socket.socket(socket.AF_UNIX)
s.connect(env["TAVLIN_ASKPASS_SOCKET"])
answer = b""
try:
    s.sendall(env["TAVLIN_ASKPASS_TOKEN"].encode() + b"\n" + sys.argv[2].encode() + b"\n")
    while True:
        piece = s.recv(4096)
        if not piece:
            break
        answer += piece
except OSError:
    pass
sys.stdout.write(answer.decode(errors="replace"))
)py";

inline std::vector<std::string> askpass_watcher(pid_t run_process, std::string_view prompt) {
    return {"python3", "-c", std::string(askpass_watcher_script), std::to_string(run_process),
            std::string(prompt)};
}

}  // namespace tavlin::testing_ssh
