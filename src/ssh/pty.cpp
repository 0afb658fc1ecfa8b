/*
 * Turns a word list into a running program on a new pseudo-terminal. Both spawner methods settle
 * the environment and hand it to one local function, which has core/process start the child and
 * wraps its pid and terminal master in a PtyChild.
 */
#include "ssh/pty.hpp"

#include <cerrno>
#include <optional>

#include "core/process.hpp"

namespace tavlin::ssh {

namespace {

PtyResult spawn(const std::vector<std::string>& words, std::uint16_t columns, std::uint16_t rows,
                std::vector<std::string> environment, std::optional<std::string> working_dir) {
    // An empty list is refused with EINVAL and its own text before a process exists.
    if (words.empty())
        return std::unexpected(PtyError{io_error_from_errno(EINVAL), std::string(texts::no_program)});
    auto child = process::spawn({.argv = words,
                                 .environment = std::move(environment),
                                 .terminal = process::Terminal{.columns = columns, .rows = rows},
                                 .only_standard_streams = true,
                                 .working_dir = std::move(working_dir)});
    // The text stays empty here, so the error alone tells what failed.
    if (!child) return std::unexpected(PtyError{child.error(), {}});
    return PtyChild(child->pid, std::move(child->terminal));
}

}  // namespace

// release() closes the child's own handle; a clone is a separate one and stays open until its
// holder drops it.
sys::IoResult<sys::Fd> PtyChild::clone_master() const {
    return sys::duplicate(master_.get());
}

PtyResult PtySpawner::spawn_in_pty(const std::vector<std::string>& words, std::uint16_t columns,
                                   std::uint16_t rows) {
    return spawn(
        words, columns, rows,
        process::allowed_environment(
            {{"TERM", "xterm-256color"}, {"SSH_AUTH_SOCK", std::nullopt}, {"SSH_AGENT_PID", std::nullopt}}),
        std::nullopt);
}

PtyResult PtySpawner::spawn_shell_in_pty(const std::vector<std::string>& words, std::uint16_t columns,
                                         std::uint16_t rows,
                                         const std::vector<std::pair<std::string, std::string>>& env,
                                         const std::string& working_dir) {
    // Each pair becomes one string, so {"LANG", "C"} is passed as "LANG=C".
    std::vector<std::string> texts;
    for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
    return spawn(words, columns, rows, std::move(texts), working_dir);
}

}  // namespace tavlin::ssh
