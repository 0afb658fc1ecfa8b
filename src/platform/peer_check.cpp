#include "platform/peer_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <string_view>
#include <system_error>

#include "core/pidfd.hpp"
#include "core/sys.hpp"
#include "platform/code_loading.hpp"

namespace tavlin::platform {
namespace {

// A process tree deeper than this is not followed: such a peer is taken for an outsider.
constexpr int kMaxAncestors = 256;
// More than any memory map or environment of the programs that connect to us.
constexpr std::size_t kProcFileLimit = 16u << 20;

constexpr std::array<std::string_view, 4> kSystemLibraryFolders = {"/lib", "/lib64", "/usr/lib",
                                                                   "/usr/lib64"};

std::optional<ProgramFile> program_file_of(const std::filesystem::path& exe_link) {
    const auto id = executable_id(exe_link);
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink(exe_link, error);
    if (!id || error) return std::nullopt;
    return ProgramFile{*id, path.parent_path()};
}

// Taken while the program loads, before anything could replace the file under its path.
const std::optional<ProgramFile> start_program = program_file_of("/proc/self/exe");

std::filesystem::path proc_file(pid_t pid, std::string_view name) {
    return std::filesystem::path("/proc") / std::to_string(pid) / name;
}

// The whole of a /proc file (they report a size of 0, so they are read to their end).
std::optional<std::string> read_proc(pid_t pid, std::string_view name) {
    auto fd = sys::open(proc_file(pid, name), O_RDONLY);
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[8192];
    for (;;) {
        const auto n = sys::read(fd->get(), buffer);
        if (!n) return std::nullopt;
        if (*n == 0) return text;
        text.append(buffer, *n);
        if (text.size() > kProcFileLimit) return std::nullopt;
    }
}

// The parent's pid, from the field after the state in /proc/<pid>/stat; the name before it is
// in parentheses and may hold anything, so the fields start after the last ")".
std::optional<pid_t> parent_of(pid_t pid) {
    const auto stat = read_proc(pid, "stat");
    if (!stat) return std::nullopt;
    const std::size_t name_end = stat->rfind(')');
    if (name_end == std::string::npos || name_end + 4 >= stat->size()) return std::nullopt;
    const std::string_view rest = std::string_view(*stat).substr(name_end + 4);  // ") S " skipped
    pid_t parent = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (error != std::errc() || end == rest.data()) return std::nullopt;
    return parent;
}

// The process's name (the "Name:" of its status), which a fork keeps and an exec replaces.
std::optional<std::string> name_of(pid_t pid) {
    const auto status = read_proc(pid, "status");
    if (!status || !status->starts_with("Name:")) return std::nullopt;
    std::string_view value = std::string_view(*status).substr(5);
    value = value.substr(0, value.find('\n'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    return std::string(value);
}

// Calls `each` with every NAME=value entry of the environment the process was started with.
template <class F>
bool for_each_variable(pid_t pid, F each) {
    const auto environ = read_proc(pid, "environ");
    if (!environ) return false;
    std::string_view rest = *environ;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\0');
        const std::string_view entry = rest.substr(0, end);
        if (!entry.empty()) each(entry);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return true;
}

bool lies_in(std::string_view path, std::string_view folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// Whether every file the process maps for execution lies in a system library folder or the
// program's folder. Lines read "start-end perms offset dev inode   path"; the path may be missing
// (anonymous memory) or a kernel name in brackets ("[vdso]").
std::optional<bool> maps_only_trusted_code(pid_t pid, const std::filesystem::path& program_folder) {
    const auto maps = read_proc(pid, "maps");
    if (!maps) return std::nullopt;
    const std::string folder = program_folder.lexically_normal().string();
    std::string_view rest = *maps;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Five fields, then the path after the padding.
        std::string_view fields = line;
        std::string_view perms;
        for (int field = 0; field < 5; ++field) {
            const std::size_t space = fields.find(' ');
            if (space == std::string_view::npos) {
                fields = {};
                break;
            }
            if (field == 1) perms = fields.substr(0, space);
            fields.remove_prefix(space + 1);
        }
        if (perms.size() < 3 || perms[2] != 'x') continue;
        while (!fields.empty() && fields.front() == ' ') fields.remove_prefix(1);
        std::string_view path = fields;
        if (!path.starts_with('/')) continue;
        constexpr std::string_view deleted = " (deleted)";
        if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
        if (path.find("/../") != std::string_view::npos || path.find("/./") != std::string_view::npos)
            return false;
        bool trusted = lies_in(path, folder);
        for (std::string_view system : kSystemLibraryFolders) trusted = trusted || lies_in(path, system);
        if (!trusted) return false;
    }
    return true;
}

// A number of the process's status ("TracerPid:", "Seccomp_filters:"), which /proc shows also of a
// closed process.
std::optional<long> status_number(pid_t pid, std::string_view label) {
    const auto status = read_proc(pid, "status");
    if (!status) return std::nullopt;
    const std::string line = "\n" + std::string(label) + ":";
    const std::size_t at = status->find(line);
    if (at == std::string::npos) return std::nullopt;
    std::string_view value = std::string_view(*status).substr(at + line.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    long number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (error != std::errc() || end == value.data()) return std::nullopt;
    return number;
}

std::optional<bool> is_traced(pid_t pid) {
    const auto tracer = status_number(pid, "TracerPid");
    if (!tracer) return std::nullopt;
    return *tracer != 0;
}

// The number of seccomp filters on the process.
std::optional<long> filters_of(pid_t pid) {
    return status_number(pid, "Seccomp_filters");
}

// Whether the other processes of the process's user may look into it: the kernel gives the /proc
// entries of a closed process to root. Not the /proc/<pid> folder itself, which keeps the
// process's user either way: a file in it. Root itself may look into every process, so for a
// process of root's this tells nothing.
bool open_to_its_user(pid_t pid, uid_t uid) {
    struct stat st {};
    return uid != 0 && ::stat(proc_file(pid, "environ").c_str(), &st) == 0 && st.st_uid == uid;
}

// The peer's pidfd where the kernel gives one; false when the kernel has the option but refused.
bool take_pidfd(int socket, std::optional<sys::Fd>& pidfd) {
    auto taken = sys::peer_pidfd(socket);
    if (!taken) return false;
    pidfd = std::move(*taken);
    return true;
}

bool still_alive(const std::optional<sys::Fd>& pidfd) {
    return !pidfd || sys::pidfd_alive(pidfd->get());
}

// A process of this program runs as a closed worker under its keeper (core/process_memory): the
// worker's /proc entries are closed to the other processes of its user, the keeper's are not. The
// keeper of `pid` is its parent when that parent runs `program` and the two still bear the name
// the fork gave them both; an exec of anything else would have renamed the child.
//
// That a child of a keeper is its worker holds because the keeper made it while it was closed and
// then, still closed, gave up making processes for good (a seccomp filter that hands every fork to
// the worker, which refuses it): a process that traces the open keeper, or writes into its memory,
// can make it do anything but make another child, also once it has killed the worker. Its name, its
// memory and its environment are the keeper's to change, and nothing here rests on them but the
// checks of code loaded into it; nor does anything rest on time, so a worker made late under load
// is the worker all the same.
std::optional<pid_t> keeper_of(pid_t pid, const ExecutableId& program) {
    const auto parent = parent_of(pid);
    if (!parent || *parent <= 1) return std::nullopt;
    if (executable_id(proc_file(*parent, "exe")) != program) return std::nullopt;
    const auto name = name_of(pid);
    if (!name || name != name_of(*parent)) return std::nullopt;
    return *parent;
}

// The executable the peer runs: its own where /proc shows it, else its keeper's.
std::optional<ExecutableId> program_of(pid_t pid, const ExecutableId& expected) {
    if (auto own = executable_id(proc_file(pid, "exe"))) return own;
    if (keeper_of(pid, expected)) return expected;
    return std::nullopt;
}

}  // namespace

std::optional<ExecutableId> executable_id(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return ExecutableId{st.st_dev, st.st_ino};
}

ForeignCode foreign_code(pid_t pid, const std::filesystem::path& program_folder) {
    bool loader_set = false;
    const bool environment_read = for_each_variable(pid, [&](std::string_view entry) {
        if (code_loading_entry(entry)) loader_set = true;
    });
    if (!environment_read) return ForeignCode::unreadable;
    if (loader_set) return ForeignCode::loader_variable;
    const auto trusted = maps_only_trusted_code(pid, program_folder);
    if (!trusted) return ForeignCode::unreadable;
    if (!*trusted) return ForeignCode::foreign_object;
    const auto traced = is_traced(pid);
    if (!traced) return ForeignCode::unreadable;
    if (*traced) return ForeignCode::traced;
    return ForeignCode::none;
}

const PeerCheck& PeerCheck::this_program() {
    // Every face of this program closes its memory (a command mode, the application's worker): an
    // open one is a keeper, or a process someone else has made of one.
    static const PeerCheck check(start_program, true);
    return check;
}

PeerIdentity PeerCheck::check(int socket) const {
    PeerIdentity out;
    const auto credentials = sys::peer_credentials(socket);
    if (!credentials) return out;
    if (credentials->pid > 0) out.pid = credentials->pid;
    if (!self_ || !out.pid || credentials->uid != ::geteuid()) return out;
    std::optional<sys::Fd> pidfd;
    if (!take_pidfd(socket, pidfd)) return out;
    const pid_t peer = *out.pid;

    // A bridge asks from its closed worker; its keeper, which holds nothing, is what is looked
    // into, at every connection. Where this process may look into the worker too, it does.
    const auto keeper = keeper_of(peer, self_->id);
    std::optional<sys::Fd> keeper_fd;
    if (keeper) {
        auto opened = sys::pidfd_open(*keeper);
        if (!opened) return out;
        keeper_fd = std::move(*opened);
        if (is_traced(peer) != false) return out;
        const auto own = executable_id(proc_file(peer, "exe"));
        if (own && (*own != self_->id || foreign_code(peer, self_->folder) != ForeignCode::none)) return out;
        const auto keepers = filters_of(*keeper), workers = filters_of(peer);
        if (!keepers || !workers || *workers >= *keepers) {
            out.why_refused = texts::not_the_keepers_worker;
            return out;
        }
    } else if (executable_id(proc_file(peer, "exe")) != self_->id) {
        return out;
    } else if (closed_only_ && open_to_its_user(peer, credentials->uid)) {
        out.why_refused = texts::open_process;
        return out;
    }
    const pid_t looked_at = keeper.value_or(peer);
    if (foreign_code(looked_at, self_->folder) != ForeignCode::none) return out;
    // The worker is still the keeper's: neither left its pid to another process meanwhile.
    if (keeper && (parent_of(peer) != *keeper || !still_alive(keeper_fd))) return out;
    if (!still_alive(pidfd)) return out;
    // The bridge is the process its agent started: the keeper.
    out.pid = looked_at;
    out.ours = true;
    return out;
}

RunPeerSeen check_run_peer(int socket, const RunTree& tree) {
    RunPeerSeen seen;
    const auto credentials = sys::peer_credentials(socket);
    if (!credentials) return seen;
    if (credentials->pid > 0) seen.pid = credentials->pid;
    if (credentials->uid != ::getuid()) {
        seen.verdict = RunPeer::other_user;
        return seen;
    }
    if (!seen.pid) return seen;
    std::optional<sys::Fd> pidfd;
    if (!take_pidfd(socket, pidfd)) return seen;

    // Up the parents to the child of this process the peer descends from. A tracer on any of them
    // could read what the run hands the peer, or what the peer hands on.
    const pid_t self = ::getpid();
    std::optional<pid_t> root;
    bool traced = false;
    pid_t at = *seen.pid;
    for (int step = 0; step < kMaxAncestors && at != self && at > 1; ++step) {
        const auto tracer = is_traced(at);
        if (!tracer) return seen;
        traced = traced || *tracer;
        const auto parent = parent_of(at);
        if (!parent) return seen;
        if (*parent == self) {
            root = at;
            break;
        }
        at = *parent;
    }
    seen.verdict = RunPeer::outside_run;
    if (!root) return seen;

    bool marked = false;
    const bool environment_read = for_each_variable(*root, [&](std::string_view entry) {
        const std::size_t equals = entry.find('=');
        if (equals != std::string_view::npos && entry.substr(equals + 1) == tree.marker) marked = true;
    });
    if (!environment_read) {
        seen.verdict = RunPeer::unknown;
        return seen;
    }
    if (!marked || tree.marker.empty()) return seen;

    // The root is what the run started only while it runs the file the run looked up.
    if (tree.root) {
        const auto root_exe = executable_id(proc_file(*root, "exe"));
        if (!root_exe) {
            seen.verdict = RunPeer::unknown;
            return seen;
        }
        if (*root_exe != *tree.root) {
            seen.verdict = RunPeer::other_program;
            return seen;
        }
    }
    if (tree.program) {
        // The program asks from a closed worker, whose keeper shows what it runs.
        const auto exe = program_of(*seen.pid, *tree.program);
        if (!exe) {
            seen.verdict = RunPeer::unknown;
            return seen;
        }
        if (*exe != *tree.program) {
            seen.verdict = RunPeer::other_program;
            return seen;
        }
    }
    if (traced) {
        seen.verdict = RunPeer::traced;
        return seen;
    }
    seen.verdict = still_alive(pidfd) ? RunPeer::in_run : RunPeer::unknown;
    return seen;
}

}  // namespace tavlin::platform
