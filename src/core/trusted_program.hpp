// Where the programs that are handed a secret or pass one on (ssh, ssh-add, ssh-agent, git, scp,
// sftp, rsync, ...) are looked up: on PATH, but only in folders that nobody but root can change.
//
// A person's PATH often begins with folders of their own (Debian's ~/.profile puts ~/.local/bin
// first), and any program of that person, an agent among them, may drop a file named "ssh" there
// that would then be started with the run's askpass socket, its agent and its secrets. So a
// program counts only when root owns it and no one else may write it, nor the folder it lies in,
// nor any folder above, along every symbolic link on the way: a link in a trusted folder that
// leads into a folder of the person's is not trusted. Other folders are passed over, so a program
// in /usr/local/bin still serves when ~/.local/bin comes first. The same rule holds when this
// program runs as root: only root's own folders then count, which they would anyway.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tavlin {

namespace texts {
inline constexpr std::string_view program_not_found = "program_not_found";
inline constexpr std::string_view program_not_found_message = "{} was not found on this computer";
inline constexpr std::string_view program_not_trusted = "program_not_trusted";
inline constexpr std::string_view program_not_trusted_message =
    "{0} was not started: PATH has it only in folders that root does not own or that others may change "
    "({1}), where any program could have put it. Install {0} in a system folder such as /usr/bin, or take "
    "those folders off PATH.";
}  // namespace texts

// A program found in a trusted folder: the path to start (the PATH folder joined with the name,
// absolute) and the identity of the file it leads to, which is what a check of the started
// process compares with.
struct TrustedProgram {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const TrustedProgram&, const TrustedProgram&) = default;
};

// What a walk of PATH found: the first trusted program, and the PATH folders passed over because
// the name stood there in a folder (or as a file) that someone other than root could change.
struct ProgramSearch {
    std::optional<TrustedProgram> found;
    std::vector<std::string> skipped;
};

// The identity of the executable regular file at an absolute path when root owns it and every
// folder on the way to it, no one else may write any of them, and every symbolic link met lies in
// such a folder; none otherwise.
std::optional<TrustedProgram> trusted_file(const std::string& path);

// Walks the PATH value in order; an empty or relative entry is passed over. A name holding '/'
// is never looked up.
ProgramSearch search_trusted_program(std::string_view name, std::string_view path_value);

// The first trusted program of that name. Failures: "program_not_trusted" naming the folders
// passed over when the name stood only in such folders, else "program_not_found".
Result<TrustedProgram> find_trusted_program(std::string_view name, std::string_view path_value);
// The same on this process's PATH (empty when unset).
Result<TrustedProgram> find_trusted_program(std::string_view name);

}  // namespace tavlin
