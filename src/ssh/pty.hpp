// Starts the programs of terminal tabs on pseudo-terminals: the program becomes a session leader
// with the terminal's slave side as its controlling terminal, and inherits no descriptor of this
// process but its three standard streams.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sys.hpp"

namespace tavlin::ssh {

namespace texts {
inline constexpr std::string_view no_program = "no program";
}  // namespace texts

// A started program and the master side of its pseudo-terminal.
class PtyChild {
public:
    PtyChild(pid_t pid, sys::Fd master) : pid_(pid), master_(std::move(master)) {}

    pid_t pid() const { return pid_; }
    int master() const { return master_.get(); }
    bool reaped() const { return reaped_; }
    void set_reaped() { reaped_ = true; }
    // Closes the master side and lets go of the child (the caller reaps it).
    void release() { master_ = sys::Fd(); }
    // A second handle on the master, for reading and writing.
    sys::IoResult<sys::Fd> clone_master() const;

private:
    pid_t pid_ = -1;
    sys::Fd master_;
    bool reaped_ = false;
};

// An I/O error, or one whose text the spawner gives ("no program").
struct PtyError {
    IoError error;
    std::string text;
};

using PtyResult = std::expected<PtyChild, PtyError>;

class PtySpawner {
public:
    virtual ~PtySpawner() = default;
    // This process's environment with TERM=xterm-256color, no SSH_AUTH_SOCK or SSH_AGENT_PID.
    virtual PtyResult spawn_in_pty(const std::vector<std::string>& words, std::uint16_t columns,
                                   std::uint16_t rows);
    // Exactly the given environment, in the given working directory.
    virtual PtyResult spawn_shell_in_pty(const std::vector<std::string>& words, std::uint16_t columns,
                                         std::uint16_t rows,
                                         const std::vector<std::pair<std::string, std::string>>& env,
                                         const std::string& working_dir);
};

}  // namespace tavlin::ssh
