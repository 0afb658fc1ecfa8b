#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>
#include <utility>

extern char** environ;

namespace tavlin::process {
namespace {

std::unexpected<IoError> error_of(int e) {
    return std::unexpected(io_error_from_errno(e));
}

// posix_spawn's two records, destroyed however the start ends.
struct FileActions {
    posix_spawn_file_actions_t value;
    int made = posix_spawn_file_actions_init(&value);
    ~FileActions() {
        if (made == 0) posix_spawn_file_actions_destroy(&value);
    }
};

struct Attributes {
    posix_spawnattr_t value;
    int made = posix_spawnattr_init(&value);
    ~Attributes() {
        if (made == 0) posix_spawnattr_destroy(&value);
    }
};

std::vector<char*> c_strings(const std::vector<std::string>& words) {
    std::vector<char*> out;
    out.reserve(words.size() + 1);
    for (const std::string& word : words) out.push_back(const_cast<char*>(word.c_str()));
    out.push_back(nullptr);
    return out;
}

// Plans the three standard streams on pipes and /dev/null. The child's ends close in this process
// once the child has them.
sys::IoResult<void> plan_streams(const Launch& launch, posix_spawn_file_actions_t& actions, Child& child,
                                 sys::Fd (&child_ends)[3]) {
    const Stdio plans[3] = {launch.in, launch.out, launch.err};
    for (int stream = 0; stream < 3; ++stream) {
        if (plans[stream] == Stdio::inherit) continue;
        if (plans[stream] == Stdio::null) {
            const int flags = stream == 0 ? O_RDONLY : O_WRONLY;
            if (int e = posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", flags, 0); e != 0)
                return error_of(e);
            continue;
        }
        sys::Pipe ends = TRY(sys::pipe());
        sys::Fd& ours = stream == 0 ? child.in : (stream == 1 ? child.out : child.err);
        ours = stream == 0 ? std::move(ends.write) : std::move(ends.read);
        sys::Fd theirs = stream == 0 ? std::move(ends.read) : std::move(ends.write);
        // An end that landed on a standard stream's number (this process runs with one closed)
        // would be overwritten by the plan of that stream before its own dup2.
        if (theirs.get() < 3) theirs = TRY(sys::duplicate(theirs.get(), 3));
        // dup2 clears close-on-exec on the new descriptor.
        if (int e = posix_spawn_file_actions_adddup2(&actions, theirs.get(), stream); e != 0)
            return error_of(e);
        child_ends[stream] = std::move(theirs);
    }
    return {};
}

// The slave side opened by a session leader without O_NOCTTY becomes its controlling terminal.
sys::IoResult<void> plan_terminal(const sys::Pty& pty, posix_spawn_file_actions_t& actions) {
    if (int e = posix_spawn_file_actions_addopen(&actions, 0, pty.slave_path.c_str(), O_RDWR, 0); e != 0)
        return error_of(e);
    for (int stream = 1; stream < 3; ++stream)
        if (int e = posix_spawn_file_actions_adddup2(&actions, 0, stream); e != 0) return error_of(e);
    return {};
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<EnvChange>& changes) {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        const bool changed = std::any_of(changes.begin(), changes.end(),
                                         [&](const EnvChange& change) { return change.name == name; });
        if (!changed) out.emplace_back(text);
    }
    std::map<std::string, std::size_t> last;
    for (std::size_t i = 0; i < changes.size(); ++i) last[changes[i].name] = i;
    for (std::size_t i = 0; i < changes.size(); ++i)
        if (last[changes[i].name] == i && changes[i].value)
            out.push_back(changes[i].name + "=" + *changes[i].value);
    return out;
}

namespace {

// Names kept whole, and prefixes of names kept (LC_ALL, LC_CTYPE, ...; GIT_DIR, ...).
constexpr std::string_view kAllowedNames[] = {
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "SHELL",
    "LANG",
    "LANGUAGE",
    "TZ",
    "TERM",
    "COLORTERM",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "XDG_RUNTIME_DIR",
    "XDG_CURRENT_DESKTOP",
    // Where a browser opener finds the person's handlers (a Flatpak browser's among them) and
    // which browser the person chose.
    "XDG_DATA_DIRS",
    "XDG_CONFIG_DIRS",
    "XDG_DATA_HOME",
    "XDG_CONFIG_HOME",
    "XDG_CACHE_HOME",
    "XDG_STATE_HOME",
    "BROWSER",
    "XDG_SESSION_TYPE",
    "DBUS_SESSION_BUS_ADDRESS",
    "TMPDIR",
    "SSH_AUTH_SOCK",
    "EDITOR",
    "VISUAL",
    "PAGER",
    "http_proxy",
    "https_proxy",
    "no_proxy",
    "all_proxy",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "NO_PROXY",
    "ALL_PROXY",
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's settings, so a child of this build (the askpass program) runs as tests set it.
    "ASAN_OPTIONS",
    "LSAN_OPTIONS",
    "UBSAN_OPTIONS",
#endif
};
constexpr std::string_view kAllowedPrefixes[] = {"LC_", "GIT_", "TAVLIN_"};

bool allowed_name(std::string_view name) {
    for (std::string_view kept : kAllowedNames)
        if (name == kept) return true;
    for (std::string_view prefix : kAllowedPrefixes)
        if (name.size() > prefix.size() && name.starts_with(prefix)) return true;
    return false;
}

}  // namespace

std::vector<std::string> allowed_environment(const std::vector<EnvChange>& changes) {
    std::vector<EnvChange> all;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (!allowed_name(name)) all.push_back({std::string(name), std::nullopt});
    }
    all.insert(all.end(), changes.begin(), changes.end());
    return environment_with(all);
}

sys::IoResult<Child> spawn(const Launch& launch) {
    if (launch.argv.empty()) return error_of(EINVAL);
    FileActions actions;
    if (actions.made != 0) return error_of(actions.made);
    Attributes attributes;
    if (attributes.made != 0) return error_of(attributes.made);

    Child child;
    sys::Fd child_ends[3];
    std::optional<sys::Pty> pty;
    if (launch.terminal) {
        pty = TRY(sys::open_pty(launch.terminal->columns, launch.terminal->rows));
        TRY(plan_terminal(*pty, actions.value));
    } else {
        TRY(plan_streams(launch, actions.value, child, child_ends));
    }
    // Each extra descriptor goes through a copy numbered above every target, so that one landing on
    // another's number cannot overwrite it before its own dup2.
    int keep_below = 3;
    for (const auto& [theirs, ours] : launch.extra_fds) keep_below = std::max(keep_below, theirs + 1);
    std::vector<sys::Fd> extra_copies;
    for (const auto& [theirs, ours] : launch.extra_fds) {
        if (theirs < 3) return error_of(EINVAL);
        extra_copies.push_back(TRY(sys::duplicate(ours, keep_below)));
        if (int e = posix_spawn_file_actions_adddup2(&actions.value, extra_copies.back().get(), theirs);
            e != 0)
            return error_of(e);
    }
    if (launch.only_standard_streams)
        if (int e = posix_spawn_file_actions_addclosefrom_np(&actions.value, keep_below); e != 0)
            return error_of(e);
    if (launch.working_dir)
        if (int e = posix_spawn_file_actions_addchdir_np(&actions.value, launch.working_dir->c_str()); e != 0)
            return error_of(e);

    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes.value, &all);
    posix_spawnattr_setsigmask(&attributes.value, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (launch.terminal) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (launch.own_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes.value, 0);
    }
    posix_spawnattr_setflags(&attributes.value, flags);

    const std::vector<char*> argv = c_strings(launch.argv);
    const std::vector<char*> envp = c_strings(launch.environment);
    pid_t pid = -1;
    if (int e = posix_spawnp(&pid, argv[0], &actions.value, &attributes.value, argv.data(), envp.data());
        e != 0)
        return error_of(e);
    child.pid = pid;
    if (pty) child.terminal = std::move(pty->master);
    return child;
}

sys::IoResult<int> wait(pid_t pid) {
    auto status = TRY(sys::waitpid(pid));
    return status.value_or(0);
}

void kill_and_wait(pid_t pid) {
    if (pid <= 0) return;
    (void)sys::kill(pid, SIGKILL);
    (void)wait(pid);
}

void kill_group(pid_t leader) {
    if (leader <= 0) return;
    (void)sys::kill(-leader, SIGKILL);
    (void)sys::kill(leader, SIGKILL);
}

std::optional<int> exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return std::nullopt;
}

sys::IoResult<DrainEnd> drain(Child& child, Output& output, const DrainLimits& limits,
                              const std::function<void()>& after_read) {
    sys::Fd* streams[2] = {&child.out, &child.err};
    std::string* sinks[2] = {&output.out, &output.err};
    char buffer[16384];
    while (streams[0]->valid() || streams[1]->valid()) {
        int wait_ms = -1;
        if (limits.deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *limits.deadline) return DrainEnd::deadline;
            // A millisecond more, so the deadline has passed when the wait ends.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limits.deadline - now);
            wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count() + 1, 60000));
        }
        // A stream already closed has -1, which poll passes over.
        pollfd fds[2] = {{streams[0]->get(), POLLIN, 0}, {streams[1]->get(), POLLIN, 0}};
        TRY(sys::poll(fds, wait_ms));
        bool added = false;
        for (int i = 0; i < 2; ++i) {
            if (!streams[i]->valid() || fds[i].revents == 0) continue;
            const auto n = sys::read(streams[i]->get(), buffer);
            if (!n || *n == 0) {
                *streams[i] = sys::Fd();
                continue;
            }
            const std::size_t room = limits.cap - std::min(limits.cap, sinks[i]->size());
            if (*n > room && limits.stop_at_cap) return DrainEnd::over_cap;
            sinks[i]->append(buffer, std::min(*n, room));
            added = true;
        }
        if (added && after_read) after_read();
    }
    return DrainEnd::closed;
}

// ---- the process groups a signal ends ----------------------------------------------------------

std::optional<std::size_t> ChildGroups::register_group(pid_t group) {
    if (group <= 0) return std::nullopt;
    for (std::size_t i = 0; i < slot_count; ++i) {
        std::int32_t expected = 0;
        if (slots_[i].compare_exchange_strong(expected, group)) return i;
    }
    return std::nullopt;
}

void ChildGroups::clear(std::size_t slot, pid_t group) {
    if (slot >= slot_count) return;
    std::int32_t expected = group;
    slots_[slot].compare_exchange_strong(expected, 0);
}

void ChildGroups::end_all() {
    // Raw system calls only, not core/sys: this runs in a signal handler, and they alone are
    // async-signal-safe.
    for (auto& slot : slots_) {
        const std::int32_t group = slot.exchange(0);
        if (group <= 0) continue;
        ::kill(-group, SIGKILL);
        // The leader's status is of no interest; reaping it keeps no zombie behind.
        while (::waitpid(group, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

pid_t ChildGroups::at(std::size_t slot) const {
    return slot < slot_count ? slots_[slot].load() : 0;
}

ChildGroups& child_groups() {
    // Constant-initialised and trivially destructible: there is no moment at which a handler
    // could find it unmade or destroyed.
    static constinit ChildGroups groups;
    return groups;
}

ChildGroupSlot::ChildGroupSlot(pid_t group) : group_(group), slot_(child_groups().register_group(group)) {}

ChildGroupSlot::ChildGroupSlot(ChildGroupSlot&& other) noexcept
    : group_(other.group_), slot_(std::exchange(other.slot_, std::nullopt)) {}

ChildGroupSlot::~ChildGroupSlot() {
    release();
}

void ChildGroupSlot::release() {
    if (slot_) child_groups().clear(*slot_, group_);
    slot_.reset();
}

sys::IoResult<int> release_and_wait(ChildGroupSlot& slot, pid_t pid) {
    // Ended but not reaped yet: the pid is still this child's while the slot goes.
    (void)sys::has_ended(pid, true);
    slot.release();
    return wait(pid);
}

}  // namespace tavlin::process
