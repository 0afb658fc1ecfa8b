/*
 * Replaces a running bridge with the updated executable by exec, carrying its state across in
 * environment variables. In the old process, handover_due decides when, and hand_over_bridge
 * collects input and state, builds the new environment, drains session work and calls
 * exec_updated_bridge while it holds the writer. A successful exec never returns, so what follows
 * it is the path of failure. In the new process, take_handover_variables has to run before threads
 * start, and take_over_bridge later moves what it found into McpServerState under that state's
 * locks.
 */
#include "bridge/handover.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "bridge/host.hpp"
#include "bridge/list_refresh.hpp"
#include "bridge/mcp_stdio.hpp"
#include "core/encoding.hpp"
#include "core/process_memory.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"

extern char** environ;

namespace tavlin::bridge {
namespace {

// Follows symbolic links, so pointing a link at another file shows up as a change too.
std::optional<struct stat> status_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

// The '=' right after the name keeps longer names apart: for "TAVLIN_BRIDGE_HANDOVER" (22
// characters), "TAVLIN_BRIDGE_HANDOVER_X=1" has '_' at index 22 and does not match. The size test
// comes first so that this index is in range.
bool names_variable(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

std::string variable(std::string_view name, std::string_view value) {
    std::string entry(name);
    entry.push_back('=');
    entry.append(value);
    return entry;
}

// Takes a variable out of the environment. Only at start, before any thread of ours runs.
std::optional<std::string> take_env(std::string_view name) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (!value) return std::nullopt;
    // Copied before unsetenv, after which the pointer from getenv must not be used.
    std::string kept(value);
    ::unsetenv(key.c_str());
    return kept;
}

}  // namespace

// ---- the watcher -------------------------------------------------------------------------------

std::optional<HandoverWatcher> HandoverWatcher::of_path(std::filesystem::path path) {
    const auto st = status_of(path);
    if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
    return HandoverWatcher(std::move(path), st->st_dev, st->st_ino, st->st_mtim);
}

std::optional<HandoverWatcher> HandoverWatcher::of_running_executable() {
    auto path = platform::running_program_link();
    if (!path) return std::nullopt;
    return of_path(std::move(*path));
}

bool HandoverWatcher::executable_changed() const {
    const auto st = status_of(path_);
    // The path may be missing for a moment while it is being replaced. Calling that a change would
    // lead to an exec that fails, and one failure ends all further tries by this process.
    if (!st) return false;
    // A file renamed into place brings another inode; one rewritten in place keeps its inode but
    // gets a new modification time.
    return st->st_dev != device_ || st->st_ino != inode_ || st->st_mtim.tv_sec != modified_.tv_sec ||
           st->st_mtim.tv_nsec != modified_.tv_nsec;
}

int HandoverWatcher::exec_updated_bridge(const std::vector<std::string>& environment) const {
    // Holds pointers into `environment`, which must stay unchanged until the exec; execve wants
    // the closing null pointer.
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    std::string program = path_.string();
    std::string mode = "mcp";
    // A worker hands the start to its keeper: the updated bridge then runs in the process the agent
    // started, and starts as every bridge does, splitting before it holds anything.
    if (has_keeper()) return exec_in_keeper(program, {program, mode}, environment);
    char* argv[] = {program.data(), mode.data(), nullptr};
    ::execve(program.c_str(), argv, envp.data());
    return errno;
}

// ---- the hand-over -----------------------------------------------------------------------------

std::vector<std::string> current_environment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
    return out;
}

std::optional<std::vector<std::string>> handover_environment(const std::vector<std::string>& current,
                                                             std::string_view pending,
                                                             const std::optional<std::string>& agent,
                                                             const std::optional<std::string>& held_tools) {
    if (pending.size() > handover_max_pending) return std::nullopt;
    // Base64 turns 3 bytes into 4 characters, so this limit is far tighter than the one above.
    // Name, '=' and NUL take 24 of the 131,072 bytes, which leaves 131,048 characters, or 98,286
    // bytes of pending input.
    std::string handed = variable(texts::handover_variable, base64_encode(byte_view(pending)));
    // The kernel would refuse the exec; a later, shorter moment will do.
    if (handed.size() + 1 > max_environment_string) return std::nullopt;

    std::vector<std::string> out;
    out.reserve(current.size() + 3);
    // getenv answers with the first match, so an old entry left in place would win over the ones
    // appended below.
    for (const std::string& entry : current)
        if (!names_variable(entry, texts::handover_variable) &&
            !names_variable(entry, texts::handover_agent_variable) &&
            !names_variable(entry, texts::handover_held_tools_variable))
            out.push_back(entry);
    out.push_back(std::move(handed));
    if (agent) out.push_back(variable(texts::handover_agent_variable, *agent));
    // A list that is too long is left out and the hand-over still goes ahead; the new process then
    // knows of no held tools and sets no update notice.
    if (held_tools && !held_tools->empty() && held_tools->size() <= handover_max_held_tools)
        out.push_back(variable(texts::handover_held_tools_variable, *held_tools));
    return out;
}

bool handover_due(const McpServerState& state, const HandoverWatcher* watcher) {
    // The file is looked at last, so a busy bridge makes no stat call here.
    return watcher && !state.handover_failed.load() && bridge_is_idle(state) && watcher->executable_changed();
}

void hand_over_bridge(McpServerState& state, const HandoverWatcher* watcher, std::string_view line,
                      std::string_view after) {
    if (!watcher) return;
    std::string pending;
    pending.reserve(line.size() + after.size());
    pending.append(line).append(after);

    std::optional<std::string> agent;
    {
        std::lock_guard lock(state.agent_lock);
        agent = state.agent_name;
    }
    std::optional<std::string> held;
    {
        std::lock_guard lock(state.held_lock);
        if (state.held_tools)
            if (auto text = write_json(Json(*state.held_tools))) held = std::move(*text);
    }
    // Built before the drain, so input that is too large ends the attempt without session work
    // ever being refused, and a later attempt stays possible.
    const auto environment = handover_environment(current_environment(), pending, agent, held);
    if (!environment) return;

    // The drain starts even when the answer is false, so each way out of here that keeps this
    // process running has to clear it.
    if (!state.host->settle_session_work()) {
        state.host->clear_session_drain();
        return;
    }
    int error = 0;
    // Holding the writer through the exec keeps another thread from being cut off halfway through
    // a message. The flush is needed because exec discards what stdio still buffers.
    state.writer->while_held([&] {
        std::fflush(stdout);
        error = watcher->exec_updated_bridge(*environment);
    });
    state.host->clear_session_drain();
    state.handover_failed.store(true);
    write_note(state, fmt::format(fmt::runtime(texts::handover_failed_note),
                                  std::error_code(error, std::generic_category()).message()));
}

// ---- the take-over -----------------------------------------------------------------------------

TakenOver take_handover_variables() {
    TakenOver taken;
    if (auto held = take_env(texts::handover_held_tools_variable)) taken.held_tools = parse_held_tools(*held);
    if (auto agent = take_env(texts::handover_agent_variable)) taken.agent = std::move(*agent);
    // Text that does not decode leaves `pending` empty, and take_over_bridge then stops before its
    // announcements.
    if (auto handed = take_env(texts::handover_variable))
        if (auto bytes = base64_decode(trim_space(*handed))) taken.pending = std::string(text_view(*bytes));
    return taken;
}

void take_over_bridge(McpServerState& state, const TakenOver& taken) {
    if (taken.held_tools) {
        std::lock_guard lock(state.held_lock);
        state.held_tools = *taken.held_tools;
    }
    // The name passes through keep_agent_name again; an empty result leaves the state's name as it
    // was.
    if (taken.agent)
        if (std::string name = keep_agent_name(*taken.agent); !name.empty()) {
            std::lock_guard lock(state.agent_lock);
            state.agent_name = std::move(name);
        }
    // Pending input is the mark of a real hand-over. Held tools or an agent name found without it
    // are kept, but nothing is announced.
    if (!taken.pending) return;
    write_note(state, std::string(texts::took_over_note));
    send_list_changed(*state.writer);
    if (taken.held_tools) {
        std::lock_guard lock(state.notice_lock);
        state.notice = fmt::format(fmt::runtime(texts::updated_notice), state.version);
    }
    announce_bridge(state);
}

}  // namespace tavlin::bridge
