/*
 * Makes one run's ssh, scp, sftp, rsync and git start through this program. make_run_wrapper_dir
 * builds a private directory of shell shims, and each shim execs this program again with the
 * directory, a tool word and the real program's path. run_ssh_wrapper_mode takes those words,
 * build_wrapped_command checks the directory and rewrites arguments and environment so that the
 * ssh a tool starts is a shim as well, and exec_wrap_command then replaces the process. A locked
 * "live" file in the directory marks a run in progress; sweep_wrapper_dirs tests that lock before
 * it deletes what an ended run left behind.
 */
#include "ssh/wrapper.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/process.hpp"
#include "core/shell_quote.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "core/trusted_program.hpp"
#include "platform/paths.hpp"
#include "ssh/agent_plan.hpp"
#include "ssh/git_wrapper.hpp"
#include "ssh/private_dir.hpp"

extern char** environ;

namespace tavlin::ssh {

namespace {

constexpr std::string_view kWhitespace = " \t\n\f\r";

bool is_ascii_space(char c) {
    return kWhitespace.find(c) != std::string_view::npos;
}

// Changes ASCII letters only and ignores the locale; bytes of multi-byte characters pass through
// as they are.
char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// Splits at slashes and drops empty parts, so "/a//b/" gives "a" and "b". The leading slash is
// lost too, which is why callers compare it separately. "." and ".." stay as ordinary parts. The
// views point into `path`, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) out.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// The last non-empty part: "/usr/bin/ssh/" gives "ssh", while "/" and "" give an empty string.
std::string file_name_of(std::string_view path) {
    const auto parts = components(path);
    return parts.empty() ? std::string() : std::string(parts.back());
}

// Adds a slash only where `dir` does not end in one. An empty `dir` counts as the root: join("",
// "x") is "/x".
std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::optional<std::string> current_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    return cwd.string();
}

// Keeps unset apart from empty: an unset variable gives nullopt, one set to nothing gives an empty
// string. wrap_tool_env relies on that difference.
std::optional<std::string> getenv_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// T does not appear in the return type; it only shows at the call which result the failure stands
// in for.
template <class T>
std::unexpected<Failure> unavailable() {
    return std::unexpected(wrapper_unavailable());
}

}  // namespace

// ssh keeps the first value it is given for an -o setting, so build_ssh_command puts these words
// ahead of the caller's own arguments.
const std::vector<std::string>& no_sharing_options() {
    static const std::vector<std::string> words{"-o", "ControlMaster=no",  "-o", "ControlPath=none",
                                                "-o", "ControlPersist=no", "-o", "VerifyHostKeyDNS=no"};
    return words;
}

// A value set on the command comes before the process's own environment. The walk runs backwards
// so that the latest of several entries with one name counts.
std::optional<std::string> WrapCommand::env_value(std::string_view name) const {
    for (auto it = env.rbegin(); it != env.rend(); ++it)
        if (it->name == name) return it->value;
    return getenv_value(std::string(name).c_str());
}

Failure wrapper_unavailable() {
    return failure(texts::ssh_wrapper_unavailable, texts::ssh_wrapper_unavailable_message);
}
Failure setting_not_checked() {
    return failure(texts::ssh_setting_not_checked, texts::ssh_setting_not_checked_message);
}

// ---- paths -----------------------------------------------------------------------------------

bool same_components(std::string_view a, std::string_view b) {
    // The comparison is of text alone, with no file looked at: "/tmp//a/" equals "/tmp/a", but
    // "/tmp/./a" does not, and an absolute path never equals a relative one.
    if (a.starts_with('/') != b.starts_with('/')) return false;
    return components(a) == components(b);
}

// Compares whole parts, so "/tmp/ab" does not lie under "/tmp/a". A path counts as lying under
// itself.
bool starts_with_components(std::string_view path, std::string_view dir) {
    if (path.starts_with('/') != dir.starts_with('/')) return false;
    const auto p = components(path);
    const auto d = components(dir);
    // The size test has to come first: std::equal reads as many parts from `p` as `d` has.
    return p.size() >= d.size() && std::equal(d.begin(), d.end(), p.begin());
}

// Accepts a directory only if its path is absolute, its name has the wrapper prefix and at least
// 16 bytes, and it is a real directory of this user. Both the start of every wrapped command and
// the sweep depend on this test, so a change to how make_in_base names or creates the directory
// must keep passing it.
Result<void> check_wrapper_dir(const std::string& dir) {
    if (!dir.starts_with('/')) return std::unexpected(wrapper_unavailable());
    const std::string name = file_name_of(dir);
    if (name.size() < 16 || !name.starts_with(texts::wrapper_dir_prefix))
        return std::unexpected(wrapper_unavailable());
    const auto st = sys::lstat(dir);
    if (!st) return std::unexpected(wrapper_unavailable());
    // The mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700
    // and nothing more.
    if (!S_ISDIR(st->st_mode) || st->st_uid != ::getuid() || (st->st_mode & 07777) != 0700)
        return std::unexpected(wrapper_unavailable());
    return {};
}

// Removes each entry that names `dir`, however its slashes are written, and keeps the order and
// the empty entries of the rest. With dir "/w", "/w/:/usr/bin::/w" becomes "/usr/bin:", where the
// last, empty entry is the one that stood between the two colons.
std::string path_entries_without_dir(std::string_view path_value, std::string_view dir) {
    std::string out;
    bool first = true;
    std::size_t start = 0;
    while (true) {
        const auto colon = path_value.find(':', start);
        // With no further colon the count is npos, which makes substr take all that is left.
        const std::string_view entry =
            path_value.substr(start, colon == std::string_view::npos ? colon : colon - start);
        const bool names_dir = entry == dir || (!entry.empty() && same_components(entry, dir));
        if (!names_dir) {
            // `first` is needed because an empty text does not prove that no entry was written:
            // ":/bin" begins with an empty entry, and a test of out.empty() would lose its colon.
            if (!first) out += ':';
            out += entry;
            first = false;
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // An unset or empty PATH has no entries at all.
    if (path_value.empty()) return {};
    return first ? std::string() : out;
}

// Puts `dir` at the front exactly once: with dir "/w", "/usr/bin:/w" becomes "/w:/usr/bin".
// Running it again on its own result changes nothing, so nested wrapped commands do not make PATH
// grow.
std::string path_with_dir_first(std::string_view dir, std::string_view path_value) {
    std::string out(dir);
    if (path_value.empty()) return out;
    // Whether any entry remains: an all-removed PATH gives the directory alone.
    bool any = false;
    std::size_t start = 0;
    while (true) {
        const auto colon = path_value.find(':', start);
        const std::string_view entry =
            path_value.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (!(entry == dir || (!entry.empty() && same_components(entry, dir)))) any = true;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    // The helper returns an empty text both when nothing remains and when a single empty entry
    // remains, so its result cannot decide about the colon. "/w" gives "/w", while "/w:" keeps its
    // empty entry and gives "/w:".
    if (any) {
        out += ':';
        out += path_entries_without_dir(path_value, dir);
    }
    return out;
}

// Looks only in absolute entries; empty and relative ones, which depend on the current directory,
// are passed over.
std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value) {
    std::size_t start = 0;
    while (start <= path_value.size()) {
        const auto colon = path_value.find(':', start);
        const std::string_view entry =
            path_value.substr(start, colon == std::string_view::npos ? colon : colon - start);
        if (!entry.empty() && entry.starts_with('/')) {
            const std::string candidate = join(entry, name);
            const auto st = sys::stat(candidate);
            // Any one of the three execute bits is enough here; whether this user may run the file
            // is not tested.
            if (st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0) return candidate;
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

// Resolves a program word to an absolute path and returns it only when the program is an ssh, by
// its own file name or by the name a symbolic link leads to. For anything else it returns nullopt,
// which callers take as "not ssh, leave it as it is".
std::optional<std::string> find_real_program(const std::string& dir, std::string_view name,
                                             std::string_view path_value) {
    std::string path;
    if (name.find('/') != std::string_view::npos) {
        if (name.starts_with('/')) {
            path = std::string(name);
        } else {
            // A relative path is fixed to the current directory now, because the shim that will
            // hold it may be run later from another one.
            auto cwd = current_dir();
            if (!cwd) return std::nullopt;
            path = join(*cwd, name);
        }
    } else {
        if (!utf8_valid(name)) return std::nullopt;
        // A bare name is the run's own choice of program: only a folder root alone may change
        // serves it, never one where another program of the person could have put an "ssh".
        auto found = search_trusted_program(name, path_entries_without_dir(path_value, dir)).found;
        if (!found) return std::nullopt;
        path = std::move(found->path);
    }
    // The file name alone decides here, before the file is looked at: a path ending in "ssh" is
    // returned even if nothing exists there, and the later exec reports that.
    if (iequals(file_name_of(path), "ssh")) return path;
    std::error_code ec;
    // A link such as "myssh" to "/usr/bin/ssh" is recognised through its canonical name, yet the
    // path as given is returned, so the program still starts under the name that was chosen.
    const auto canonical = std::filesystem::canonical(path, ec);
    if (!ec && iequals(canonical.filename().string(), "ssh")) return path;
    return std::nullopt;
}

// Asks the kernel instead of reading mode bits, because a folder mounted noexec refuses execution
// even of a file with mode 0700. make_run_wrapper_dir uses this to find such folders.
bool is_executable(const std::string& path) {
    return sys::access(path, X_OK).has_value();
}

// ---- shims -----------------------------------------------------------------------------------

Result<std::string> shim_text(std::string_view own_program, std::string_view dir, std::string_view tool,
                              std::string_view real_program) {
    // The script's second line is exec, this program, "ssh-wrapper", the directory, the tool and
    // the real program, in the order run_ssh_wrapper_mode reads them back. exec leaves no shell in
    // between, and the quoted "$@" keeps each argument whole, spaces included.
    std::string out = "#!/bin/sh\nexec";
    for (std::string_view word : {own_program, std::string_view("ssh-wrapper"), dir, tool, real_program}) {
        out += ' ';
        out += TRY(shell_quote(word));
    }
    out += " \"$@\"\n";
    return out;
}

sys::IoResult<void> write_wrapper_shim(std::string_view own_program, std::string_view dir,
                                       const std::string& shim_path, std::string_view tool,
                                       std::string_view real_program) {
    // Paths and names hold no NUL byte, the one thing the quoting refuses.
    const auto text = shim_text(own_program, dir, tool, real_program);
    if (!text) return std::unexpected(io_error_from_errno(EINVAL));
    // O_EXCL makes an existing file or link at that path an error, so the text never goes into
    // something that was already there.
    auto fd = sys::open(shim_path, O_WRONLY | O_CREAT | O_EXCL, 0700);
    if (!fd) return std::unexpected(fd.error());
    // The umask may have taken bits away; a shim must be executable by its owner.
    TRY(sys::fchmod(fd->get(), 0700));
    if (auto w = sys::write_all(fd->get(), *text); !w) return w;
    // The result of closing counts as well: a write error may show only now, and the kernel
    // refuses to execute a file that is still open for writing.
    return fd->close();
}

// Returns the path of a shim for one particular program. Its folder is named by the SHA-256 of the
// program's path, so two programs wrapped as the same tool do not collide, and the shim's file
// name can stay exactly `tool`.
Result<std::string> install_shim(const std::string& dir, std::string_view tool,
                                 const std::string& real_program) {
    // A program already inside the wrapper directory is a shim and is returned as it is, otherwise
    // shims would wrap shims. The test reads text only, so a path with ".." is not believed:
    // "/w/../usr/bin/ssh" begins with "/w" but leads out of it.
    if (starts_with_components(real_program, dir)) {
        const auto parts = components(real_program);
        if (std::find(parts.begin(), parts.end(), "..") == parts.end()) return real_program;
    }
    const auto own = platform::own_program_path();
    if (!own) return unavailable<std::string>();
    const auto digest = sha256(byte_view(real_program));
    if (!digest) return unavailable<std::string>();
    const std::string sub = join(dir, "as-" + hex_encode(*digest));
    // EEXIST is the normal case of a second call for the same program.
    if (::mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) return unavailable<std::string>();
    const auto number = random_u64_hex();
    if (!number) return unavailable<std::string>();
    // The text is written under a random name and then renamed, so a process that starts the shim
    // meanwhile finds either the old whole file or the new whole file. The random part also keeps
    // two writers from meeting on the O_EXCL open.
    const std::string temporary = join(sub, std::string(tool) + "." + *number);
    const std::string target = join(sub, tool);
    if (!write_wrapper_shim(own->native(), dir, temporary, tool, real_program))
        return unavailable<std::string>();
    if (::rename(temporary.c_str(), target.c_str()) != 0) return unavailable<std::string>();
    return target;
}

// The shim at this path carries the tool word "refused", which build_wrapped_command does not
// know. Whatever starts it therefore ends with the setting_not_checked failure instead of a
// connection.
std::string refused_ssh_path(const std::string& dir) {
    return join(join(dir, "refused"), "ssh");
}

// ---- ssh command texts -----------------------------------------------------------------------

bool names_ssh_by_path(std::string_view text) {
    // Finds "/ssh" as the end of a path anywhere in the text, in either case. "/usr/bin/ssh -v"
    // and "'/my dir/ssh'" match; "/usr/bin/ssh-add", "/etc/ssh/x" and "~/.ssh/config" do not.
    if (text.size() <= 3) return false;
    for (std::size_t i = 0; i + 4 <= text.size(); ++i) {
        if (text[i] != '/' || !iequals(text.substr(i + 1, 3), "ssh")) continue;
        if (i + 4 == text.size()) return true;
        const char next = text[i + 4];
        // One of these characters after "/ssh" means that the name goes on, as in "/ssh_config"; a
        // space, a quote or a semicolon ends it.
        const bool word_char = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                               (next >= '0' && next <= '9') || next == '/' || next == '.' || next == '_' ||
                               next == '-';
        if (!word_char) return true;
    }
    return false;
}

// True when the word holds only characters the shell takes literally, so it can stand in a command
// text without quotes. Spaces, "$", "~", quotes and the empty word fail.
bool is_shell_plain_word(std::string_view word) {
    if (word.empty()) return false;
    for (char c : word) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("/._+@%=-").find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// Judges a shell command text by its first word. "/usr/bin/ssh -p 2222" becomes the shim's path
// plus " -p 2222". A bare "ssh -v" stays unchanged, since PATH leads to the shim. "env A=1
// /usr/bin/ssh" is refused: "env" is not an ssh, but the text names one by path, and that path
// would go round the shim.
Result<SshCommandCheck> rewrite_ssh_command(const std::string& dir, std::string_view text,
                                            std::string_view path_value) {
    std::size_t start = 0;
    while (start < text.size() && is_ascii_space(text[start])) ++start;
    const std::string_view command = text.substr(start);
    std::size_t end = 0;
    while (end < command.size() && !is_ascii_space(command[end])) ++end;
    std::string_view word = command.substr(0, end);
    const std::string_view rest = command.substr(end);
    // Takes off one matching pair of quotes. A quoted path with a space was cut at the space, so
    // its quotes do not pair up here; it fails the plain-word test and is left to the check at the
    // end.
    if (word.size() >= 2 &&
        ((word.front() == '"' && word.back() == '"') || (word.front() == '\'' && word.back() == '\'')))
        word = word.substr(1, word.size() - 2);
    if (is_shell_plain_word(word) && !iequals(word, "ssh")) {
        if (auto real = find_real_program(dir, word, path_value)) {
            // Only the first word gets replaced, so a second ssh path further on, for example in a
            // ProxyCommand, would still run unwrapped.
            if (names_ssh_by_path(rest)) return SshCommandCheck{SshCommandCheck::Kind::refused};
            const std::string shim = TRY(install_shim(dir, "ssh", *real));
            // The path goes in without quotes. That holds because make_run_wrapper_dir accepts
            // only base folders made of shell-plain characters.
            return SshCommandCheck{SshCommandCheck::Kind::rewritten, shim + std::string(rest)};
        }
    }
    if (names_ssh_by_path(command)) return SshCommandCheck{SshCommandCheck::Kind::refused};
    return SshCommandCheck{};
}

// Nullopt means that the value can stay as it is. A refused text is not an error here: it turns
// into the refused shim's path, so the tool starts and fails only if it really tries to use ssh.
Result<std::optional<std::string>> rewrite_rsh_value(const std::string& dir, std::string_view text,
                                                     std::string_view path_value) {
    const SshCommandCheck check = TRY(rewrite_ssh_command(dir, text, path_value));
    switch (check.kind) {
        case SshCommandCheck::Kind::unchanged:
            return std::optional<std::string>();
        case SshCommandCheck::Kind::refused:
            return std::optional<std::string>(refused_ssh_path(dir));
        case SshCommandCheck::Kind::rewritten:
            return std::optional<std::string>(check.text);
    }
    return std::optional<std::string>();
}

// A GIT_SSH_COMMAND equal to the TAVLIN_SSH_WRAP_GIT mark was put there by an outer wrapped git
// and does not count as the person's. If something changed it since, the two differ and the value
// is theirs again.
std::optional<std::string> person_git_ssh_command() {
    auto value = getenv_value("GIT_SSH_COMMAND");
    if (!value) return std::nullopt;
    if (auto mark = getenv_value("TAVLIN_SSH_WRAP_GIT"); mark && *mark == *value) return std::nullopt;
    return value;
}

// Reads the process's environment but records changes only on `command`, so this process itself
// stays as it was. A variable whose program is not recognised as an ssh is passed on untouched.
Result<void> wrap_tool_env(const std::string& dir, WrapCommand& command, std::string_view path_value) {
    // GIT_SSH: the wrapped ssh, or a shim for the program the person named.
    if (auto git_ssh = getenv_value("GIT_SSH"); !git_ssh) {
        command.set_env("GIT_SSH", join(dir, "ssh"));
    } else if (auto real = find_real_program(dir, *git_ssh, path_value)) {
        command.set_env("GIT_SSH", TRY(install_shim(dir, "ssh", *real)));
    }
    // GIT_SSH_COMMAND: what an outer wrapped git set is undone; the person's own is kept.
    if (auto person = person_git_ssh_command(); !person) {
        if (getenv_value("TAVLIN_SSH_WRAP_GIT")) {
            command.remove_env("GIT_SSH_COMMAND");
            command.remove_env("TAVLIN_SSH_WRAP_GIT");
            command.remove_env("TAVLIN_SSH_WRAP_GIT_VARIANT");
            // An empty saved variant stands for "none was set", so GIT_SSH_VARIANT goes away;
            // otherwise the saved text is put back. With no saved variant at all, the present
            // value stays.
            if (auto variant = getenv_value("TAVLIN_SSH_WRAP_GIT_VARIANT")) {
                if (variant->empty())
                    command.remove_env("GIT_SSH_VARIANT");
                else
                    command.set_env("GIT_SSH_VARIANT", *variant);
            }
        }
    } else {
        command.remove_env("TAVLIN_SSH_WRAP_GIT");
        command.remove_env("TAVLIN_SSH_WRAP_GIT_VARIANT");
        const SshCommandCheck check = TRY(rewrite_ssh_command(dir, *person, path_value));
        if (check.kind == SshCommandCheck::Kind::rewritten) {
            command.set_env("GIT_SSH_COMMAND", check.text);
        } else if (check.kind == SshCommandCheck::Kind::refused) {
            command.set_env("GIT_SSH_COMMAND", refused_ssh_path(dir));
            // Replaces a variant the person may have set for another client, since the command is
            // now a program called as ssh.
            command.set_env("GIT_SSH_VARIANT", "ssh");
        }
    }
    // The other tools' ssh settings are rewritten to the wrapped ssh; rsync gets it unasked.
    for (const char* name : {"SVN_SSH", "CVS_RSH", "BORG_RSH", "RSYNC_RSH"}) {
        auto value = getenv_value(name);
        if (!value) {
            if (std::string_view(name) == "RSYNC_RSH") command.set_env(name, join(dir, "ssh"));
            continue;
        }
        if (auto replaced = TRY(rewrite_rsh_value(dir, *value, path_value))) command.set_env(name, *replaced);
    }
    return {};
}

// ---- the mode: ssh ---------------------------------------------------------------------------

Result<void> check_config_value(std::string_view value) {
    // Tidies the path as text first, so that "/dev/./fd/3" and "/dev/x/../fd/3" are both seen as
    // "/dev/fd/3". The result serves only the comparisons below; stat gets the value as given.
    std::vector<std::string_view> kept;
    for (std::string_view part : components(value)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!kept.empty()) kept.pop_back();
        } else {
            kept.push_back(part);
        }
    }
    std::string normal = value.starts_with('/') ? "/" : "";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) normal += '/';
        normal += kept[i];
    }
    // The file given with -F is read twice, first by ssh -G and then by the ssh that connects. A
    // pipe or descriptor yields its content once, so the second ssh would see other settings than
    // those checked.
    const Failure once = failure(texts::ssh_config_read_once, texts::ssh_config_read_once_message);
    if (starts_with_components(normal, "/dev/fd") || starts_with_components(normal, "/proc") ||
        normal == "/dev/stdin" || normal == "/dev/stdout" || normal == "/dev/stderr")
        return std::unexpected(once);
    // Has to come before the file-type test, which would turn it away as a device. It reads as
    // empty every time, so two reads agree.
    if (normal == "/dev/null") return {};
    struct stat st {};
    // A file that cannot be examined is left for ssh to report in its own words.
    if (::stat(std::string(value).c_str(), &st) != 0) return {};
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(once);
    return {};
}

// Has ssh itself print the settings it would use, refuses what must not run, and only then builds
// the command. The reader is passed in by the caller; run_ssh_wrapper_mode gives one that runs ssh
// -G.
Result<WrapCommand> build_ssh_command(const std::string& dir, const std::string& real,
                                      const std::vector<std::string>& args, const DestinationReader& reader) {
    // These two forms only print information and name no server, so there is no destination to
    // read and no sharing option to add.
    const bool version_only = (args.size() == 1 && args[0] == "-V") || (args.size() == 2 && args[0] == "-Q");
    if (!version_only) {
        // The option letters that take a value. One missing here would make its value look like
        // the destination, and an -F after that could be missed.
        constexpr std::string_view value_letters = "BbcDEeFIiJLlmOoPpQRSWw";
        bool destination_seen = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg.size() < 2 || arg[0] != '-') {
                // ssh accepts options after the host too. Only the second plain word begins the
                // remote command: in "host -F cfg ls -F x", "cfg" is checked and "x" is not.
                if (destination_seen) break;
                destination_seen = true;
                continue;
            }
            if (arg == "--") break;
            for (std::size_t j = 1; j < arg.size(); ++j) {
                // Walks through joined letters until one takes a value: in "-vF cfg", "v" is
                // passed over and "F" takes the next word. The rest of the word after such a
                // letter is its value, so the walk ends there.
                if (value_letters.find(arg[j]) == std::string_view::npos) continue;
                std::optional<std::string> value;
                if (j + 1 < arg.size()) {
                    value = arg.substr(j + 1);
                } else if (i + 1 < args.size()) {
                    value = args[++i];
                }
                if (arg[j] == 'F' && value) TRY(check_config_value(*value));
                break;
            }
        }
        std::vector<std::string> words{real};
        // The same words in the same order as the command built below, so the settings read are
        // those the real ssh will arrive at.
        words.insert(words.end(), no_sharing_options().begin(), no_sharing_options().end());
        words.insert(words.end(), args.begin(), args.end());
        const SshDestination destination = TRY(reader(words));
        if (!destination.contains("hostname"))
            return std::unexpected(failure(texts::destination_unreadable, texts::ssh_g_no_hostname));
        TRY(refuse_shared_connection(destination));
    }
    WrapCommand command{real};
    // The real ssh is executed, but its argv[0] is the shim. ssh starts the extra ssh for a
    // ProxyJump by its own argv[0], so each jump passes through the wrapper too.
    command.argv0 = TRY(install_shim(dir, "ssh", real));
    if (!version_only) command.args = no_sharing_options();
    command.args.insert(command.args.end(), args.begin(), args.end());
    return command;
}

// ---- the mode: scp and sftp ------------------------------------------------------------------

Result<WrapCommand> build_scp_command(const std::string& dir, const std::string& real,
                                      const std::vector<std::string>& args, std::string_view path_value,
                                      std::string_view value_letters) {
    // Serves scp and sftp, which differ only in `value_letters`. Each -S program that is an ssh is
    // replaced by a shim: "-rS /usr/bin/ssh a b:" becomes "-rS", the shim, "a", "b:". The letters
    // before S stay in place, and a joined "-S/usr/bin/ssh" is split into two words.
    std::vector<std::string> kept;
    bool s_seen = false;
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-' || arg == "--") break;
        std::size_t j = 1;
        while (j < arg.size() && value_letters.find(arg[j]) == std::string_view::npos) ++j;
        if (j == arg.size()) {
            kept.push_back(arg);
            continue;
        }
        if (arg[j] != 'S') {
            kept.push_back(arg);
            // The value moves along with its option; left for the next round, it would look like
            // the first file name and end the loop before a later -S.
            if (j + 1 == arg.size() && i + 1 < args.size()) kept.push_back(args[++i]);
            continue;
        }
        s_seen = true;
        kept.push_back(arg.substr(0, j + 1));
        std::optional<std::string> value;
        if (j + 1 < arg.size())
            value = arg.substr(j + 1);
        else if (i + 1 < args.size())
            value = args[++i];
        // An -S with nothing after it is passed on bare, for the tool to complain about.
        if (!value) continue;
        if (auto found = find_real_program(dir, *value, path_value)) {
            if (same_components(*found, join(dir, "ssh")))
                value = *found;
            else
                value = TRY(install_shim(dir, "ssh", *found));
        }
        kept.push_back(*value);
    }
    WrapCommand command{real};
    // With no -S of the caller's own, the tool is pointed at the shim by path and does not depend
    // on its built-in ssh path.
    if (!s_seen) {
        command.args.emplace_back("-S");
        command.args.push_back(join(dir, "ssh"));
    }
    command.args.insert(command.args.end(), kept.begin(), kept.end());
    // From the first operand or "--" onwards nothing is interpreted.
    command.args.insert(command.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return command;
}

// ---- the mode: rsync -------------------------------------------------------------------------

namespace {

// Copies an option and its separate value, rewritten where needed, and returns how many arguments
// it used: 2, or 1 when the option is the last word and has no value.
Result<std::size_t> rewrite_rsync_args(const std::vector<std::string>& args, std::size_t index,
                                       const std::string& dir, std::string_view path_value,
                                       std::vector<std::string>& out) {
    out.push_back(args[index]);
    if (index + 1 >= args.size()) return 1;
    const std::string& value = args[index + 1];
    auto replaced = TRY(rewrite_rsh_value(dir, value, path_value));
    out.push_back(replaced ? *replaced : value);
    return 2;
}

}  // namespace

// rsync allows options among the file names, so the loop does not stop at the first plain word as
// the scp one does, only at "--". Without an -e or --rsh, the RSYNC_RSH that wrap_tool_env sets at
// the end brings in the shim.
Result<WrapCommand> build_rsync_command(const std::string& dir, const std::string& real,
                                        const std::vector<std::string>& args, std::string_view path_value) {
    constexpr std::string_view value_letters = "eBfMT@";
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg == "--") break;
        if (arg.starts_with("--rsh=")) {
            const std::string value = arg.substr(6);
            auto replaced = TRY(rewrite_rsh_value(dir, value, path_value));
            out.push_back("--rsh=" + (replaced ? *replaced : value));
            ++i;
            continue;
        }
        if (arg == "--rsh") {
            i += TRY(rewrite_rsync_args(args, i, dir, path_value, out));
            continue;
        }
        if (arg.starts_with("--") || arg.size() < 2 || arg[0] != '-') {
            out.push_back(arg);
            ++i;
            continue;
        }
        std::size_t j = 1;
        while (j < arg.size() && value_letters.find(arg[j]) == std::string_view::npos) ++j;
        if (j == arg.size()) {
            out.push_back(arg);
            ++i;
            continue;
        }
        if (arg[j] == 'e') {
            if (j + 1 < arg.size()) {
                std::string value = arg.substr(j + 1);
                // In "-e=ssh -v" the "=" is not part of the command. It is dropped so that the
                // first word reads "ssh", and the option goes back as "-essh -v".
                if (value.starts_with('=')) value.erase(0, 1);
                auto replaced = TRY(rewrite_rsh_value(dir, value, path_value));
                // Letters joined before the "e" are kept: "-ave/usr/bin/ssh" becomes "-ave"
                // followed by the shim's path.
                out.push_back(arg.substr(0, j + 1) + (replaced ? *replaced : value));
                ++i;
            } else {
                i += TRY(rewrite_rsync_args(args, i, dir, path_value, out));
            }
            continue;
        }
        out.push_back(arg);
        if (j + 1 == arg.size() && i + 1 < args.size()) out.push_back(args[++i]);
        ++i;
    }
    WrapCommand command{real};
    command.args = std::move(out);
    command.args.insert(command.args.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    TRY(wrap_tool_env(dir, command, path_value));
    return command;
}

// ---- the mode: run ---------------------------------------------------------------------------

Result<WrapCommand> run_wrapped_tool(const std::string& dir, const std::vector<std::string>& args,
                                     std::string_view path_value) {
    // The first argument is the program to start and the rest are its own. A program that is
    // neither one of the five tools nor an ssh keeps its word but still gets the PATH and the ssh
    // variables below.
    if (args.empty()) return unavailable<WrapCommand>();
    std::string program = args.front();
    // A name that is not valid UTF-8 becomes empty, which matches none of the tools.
    const std::string name = utf8_valid(file_name_of(program)) ? file_name_of(program) : std::string();
    std::optional<std::string> matched;
    for (std::string_view tool : {"ssh", "scp", "sftp", "rsync", "git"})
        if (iequals(name, tool)) matched = std::string(tool);
    const bool bare = program.find('/') == std::string::npos;
    // A tool named by path is wrapped as that very file instead of being exchanged for the one the
    // directory's shim stands for.
    if (!bare && matched && *matched != "ssh") {
        std::string absolute = program;
        if (!absolute.starts_with('/')) {
            auto cwd = current_dir();
            if (!cwd) return unavailable<WrapCommand>();
            absolute = join(*cwd, program);
        }
        program = TRY(install_shim(dir, *matched, absolute));
    } else if (bare && matched && *matched != "ssh") {
        // A bare scp, sftp, rsync or git is found through PATH, whose first folder is this
        // directory: its shim serves. A directory made without one (the program was in no folder
        // root alone may change) would leave PATH to find one anyone could have put there.
        if (program != *matched || !sys::lstat(join(dir, *matched))) {
            // A spelling such as "Git" also comes here: it matches without regard to case, but the
            // shims have lower-case names, so PATH might not lead to one. If no such program is
            // found, the command is refused.
            const TrustedProgram real =
                TRY(find_trusted_program(*matched, path_entries_without_dir(path_value, dir)));
            program = TRY(install_shim(dir, *matched, real.path));
        }
    } else if (auto real = find_real_program(dir, program, path_value)) {
        program = TRY(install_shim(dir, "ssh", *real));
    }
    WrapCommand command{program};
    command.args.assign(args.begin() + 1, args.end());
    command.set_env("PATH", std::string(path_value));
    TRY(wrap_tool_env(dir, command, path_value));
    return command;
}

// ---- the mode --------------------------------------------------------------------------------

Result<WrapCommand> build_wrapped_command(const std::string& dir, std::string_view tool,
                                          const std::string& real, const std::vector<std::string>& args,
                                          std::string_view path_value, const DestinationReader& reader) {
    // Comes before anything else because the builders write shims into this directory and hand out
    // paths in it.
    TRY(check_wrapper_dir(dir));
    const std::string path = path_with_dir_first(dir, path_value);
    // The result for a tool word that none of the branches knows, "refused" among them.
    Result<WrapCommand> command = std::unexpected(setting_not_checked());
    if (tool == "ssh") {
        command = build_ssh_command(dir, real, args, reader);
    } else if (tool == "scp") {
        command = build_scp_command(dir, real, args, path, "cDFiJloPSX");
    } else if (tool == "sftp") {
        command = build_scp_command(dir, real, args, path, "BbcDFiJloPRSsX");
    } else if (tool == "rsync") {
        command = build_rsync_command(dir, real, args, path);
    } else if (tool == "git") {
        command = run_git_wrapper(dir, real, args, path);
    } else if (tool.starts_with("git:")) {
        // The text after "git:" becomes git's first argument, ahead of the others: "git:fetch"
        // with "origin" runs as "fetch origin".
        std::vector<std::string> git_args{std::string(tool.substr(4))};
        git_args.insert(git_args.end(), args.begin(), args.end());
        command = run_git_wrapper(dir, real, git_args, path);
    } else if (tool == "run") {
        command = run_wrapped_tool(dir, args, path);
    }
    if (!command) return command;
    // Set for every tool, so that the programs it starts in turn find the shims first.
    command->set_env("PATH", path);
    return command;
}

std::string exec_error_kind(int error) {
    if (error == ENOENT) return std::string(texts::entity_not_found);
    return io_error_text(io_error_from_errno(error));
}

namespace {

// One execve, looking a bare name up on the command's own PATH as the shell would.
int exec_once(const std::string& program, char* const* argv, char* const* envp, std::string_view path_value) {
    // execve returns only when it fails, so what comes back is always an error number.
    if (program.find('/') != std::string::npos) return sys::execve(program, argv, envp).code.value();
    int error = ENOENT;
    std::size_t start = 0;
    while (true) {
        const auto colon = path_value.find(':', start);
        std::string entry(path_value.substr(start, colon == std::string_view::npos ? colon : colon - start));
        // An empty PATH entry means the current directory.
        if (entry.empty()) entry = ".";
        const std::string candidate = join(entry, program);
        const int e = sys::execve(candidate, argv, envp).code.value();
        // Stops at a busy file instead of going on along PATH, where a later folder could hold
        // another program of that name. exec_wrap_command then tries the same one again.
        if (e == ETXTBSY) return e;
        if (e == EACCES)
            error = e;
        else if (e != ENOENT && e != ENOTDIR)
            error = e;
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return error;
}

}  // namespace

// Does not return when it succeeds. A return value is the error number of the last attempt.
int exec_wrap_command(const WrapCommand& command) {
    // Everything the exec needs is built once, before the first attempt.
    std::vector<std::string> words{command.argv0.value_or(command.program)};
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    // The pointers lead into `words`, which must not change from here on; the same goes for
    // `env_texts` and `envp` below.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = process::allowed_environment(command.env);
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string path_value = command.env_value("PATH").value_or("");

    // A shim that another wrapper process has just written may be busy for a moment.
    int error = 0;
    // Waits 100 times 20 ms, about two seconds in all, and then makes one last attempt whose error
    // is returned whatever it is.
    for (int busy = 0; busy < 100; ++busy) {
        error = exec_once(command.program, argv.data(), envp.data(), path_value);
        if (error != ETXTBSY) return error;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return exec_once(command.program, argv.data(), envp.data(), path_value);
}

// Expects the directory, the tool word and the real program, followed by the tool's own arguments.
// It returns only when the tool did not start, with one exit code for a refusal and another for a
// failed exec.
int run_ssh_wrapper_mode(const std::vector<std::string>& args) {
    const auto report = [](const Failure& f) {
        const std::string line = std::string(texts::wrapper_note_prefix) + failure_text(f) + "\n";
        (void)sys::write_all(STDERR_FILENO, line);
        return exit_wrapper_refused;
    };
    if (args.size() < 3) return report(wrapper_unavailable());
    const std::string& dir = args[0];
    // The tool word is only compared and printed, so replaced bytes do no harm. The directory and
    // the program are paths and keep their exact bytes.
    const std::string tool = utf8_lossy(args[1]);
    const std::string& real = args[2];
    const std::vector<std::string> tool_args(args.begin() + 3, args.end());
    const std::string path_value = getenv_value("PATH").value_or("");
    // ssh -G runs with the PATH the started program will have (a Match exec sees the shims).
    const std::string wrapped_path = path_with_dir_first(dir, path_value);
    const DestinationReader reader = [&](const std::vector<std::string>& words) -> Result<SshDestination> {
        // -G goes straight after the program and ahead of the options; with it ssh prints its
        // settings and exits without connecting.
        std::vector<std::string> argv{words.front(), "-G"};
        argv.insert(argv.end(), words.begin() + 1, words.end());
        auto run = run_captured(argv, {{"PATH", wrapped_path}});
        if (!run) return std::unexpected(failure(texts::destination_unreadable, texts::ssh_g_not_run));
        if (exit_code_of(run->status) != 0)
            return std::unexpected(failure(texts::destination_unreadable, texts::ssh_g_not_read));
        return parse_ssh_settings(utf8_lossy(run->out));
    };
    auto command = build_wrapped_command(dir, tool, real, tool_args, path_value, reader);
    if (!command) return report(command.error());
    const int error = exec_wrap_command(*command);
    const std::string line = fmt::format("{}{} could not be started ({})\n", texts::wrapper_note_prefix, tool,
                                         exec_error_kind(error));
    (void)sys::write_all(STDERR_FILENO, line);
    return exit_not_started;
}

}  // namespace tavlin::ssh

// ---- a run's wrapper directory ---------------------------------------------------------------

namespace tavlin::ssh {

// The order matters: the tree is deleted while the lock is still held, so no sweep takes the
// directory for abandoned halfway through. The path is cleared afterwards, which makes a second
// call do nothing.
void release_locked_dir(LockedWrapperDir& dir) {
    if (dir.path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir.path_, ignored);
    dir.path_.clear();
    // Closing the file lets its lock go.
    dir.live_ = sys::Fd();
}

// Deletes directories of runs that ended without cleaning up. What fails check_wrapper_dir, such
// as another user's directory, is left alone, and errors while deleting are ignored.
void sweep_wrapper_dirs(const std::string& base, std::time_t now) {
    std::error_code ec;
    std::filesystem::directory_iterator it(base, ec);
    if (ec) return;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(texts::wrapper_dir_prefix)) continue;
        const std::string dir = entry.path().string();
        if (!check_wrapper_dir(dir)) continue;
        const std::string live = dir + "/live";
        // O_NOFOLLOW makes a link named "live" an error instead of opening what it points to, and
        // O_NONBLOCK keeps the open from waiting on a special file.
        const auto held = sys::open(live, O_RDWR | O_NOFOLLOW | O_NONBLOCK);
        if (held) {
            const auto st = sys::fstat(held->get());
            // A running owner holds this lock, so getting it means that the owner is gone. The
            // lock stays held until the deletion is done.
            if (st && S_ISREG(st->st_mode) && sys::flock(held->get(), LOCK_EX | LOCK_NB)) {
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
            }
            continue;
        }
        // Only a missing "live" goes on to the age test; after any other error the state is
        // unknown and the directory stays.
        if (held.error().code.value() != ENOENT) continue;
        const auto st = sys::lstat(dir);
        // Without "live" the directory may be one that make_in_base is filling right now, so it is
        // deleted only once it has been unchanged for more than 86400 seconds, a day.
        if (st && now - st->st_mtime > 86400) {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        }
    }
}

namespace {

// One try in one base: the directory, its locked "live" file and its shims.
Result<LockedWrapperDir> make_in_base(const std::string& base, const std::string& own,
                                      const std::string& real_ssh, std::string_view path_value) {
    const auto number = random_u64_hex();
    if (!number) return std::unexpected(wrapper_unavailable());
    const std::string path =
        join(base, fmt::format("{}{}-{}", texts::wrapper_dir_prefix, ::getpid(), *number));
    if (!sys::mkdir(path, 0700)) return std::unexpected(wrapper_unavailable());
    // From here on the directory goes away with the value, also on failure.
    LockedWrapperDir dir(path, sys::Fd());
    // The umask may have reduced the mode given to mkdir, and check_wrapper_dir insists on exactly
    // 0700.
    if (!sys::chmod(path, 0700)) return std::unexpected(wrapper_unavailable());
    // "live" exists only once it is locked, so a sweep never finds it unlocked while we run.
    auto created = sys::open(path + "/new", O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!created || !sys::flock(created->get(), LOCK_EX | LOCK_NB))
        return std::unexpected(wrapper_unavailable());
    // An flock belongs to the open file and not to its name, so it survives the rename.
    if (!sys::rename(path + "/new", path + "/live")) return std::unexpected(wrapper_unavailable());
    dir = LockedWrapperDir(path, std::move(*created));

    const auto shim = [&](const std::string& shim_path, std::string_view tool,
                          const std::string& real) -> bool {
        return write_wrapper_shim(own, path, shim_path, tool, real).has_value();
    };
    if (!shim(path + "/ssh", "ssh", real_ssh)) return std::unexpected(wrapper_unavailable());
    // Each tool only from a folder root alone may change; one found nowhere else gets no shim.
    for (const char* tool : {"scp", "sftp", "rsync", "git"}) {
        auto real = search_trusted_program(tool, path_value).found;
        // A tool that was not found is passed over, but one whose shim cannot be written fails the
        // whole directory.
        if (real && !shim(path + "/" + tool, tool, real->path)) return std::unexpected(wrapper_unavailable());
    }
    // run_wrapped_tool takes its program from the arguments; the ssh path here only fills the
    // place that the shim's word order needs.
    if (!shim(path + "/run", "run", real_ssh)) return std::unexpected(wrapper_unavailable());
    if (!sys::mkdir(path + "/refused", 0700) || !sys::chmod(path + "/refused", 0700) ||
        !shim(refused_ssh_path(path), "refused", real_ssh))
        return std::unexpected(wrapper_unavailable());
    // Applies now the test that every wrapped command will begin with, so a directory that would
    // fail it is reported at the start of the run.
    TRY(check_wrapper_dir(path));
    return dir;
}

}  // namespace

Result<LockedWrapperDir> make_run_wrapper_dir(std::string_view path_value) {
    const auto own = platform::own_program_path();
    if (!own) return std::unexpected(wrapper_unavailable());
    auto found_ssh = find_trusted_program("ssh", path_value);
    // Only "not found" gets a message of its own; other reasons of the search are handed on
    // unchanged.
    if (!found_ssh && found_ssh.error().code == tavlin::texts::program_not_found)
        return std::unexpected(failure(texts::ssh_wrapper_unavailable, texts::ssh_not_found));
    if (!found_ssh) return std::unexpected(std::move(found_ssh.error()));
    const std::string real_ssh = std::move(found_ssh->path);

    std::vector<std::string> bases;
    const auto tmpdir = getenv_value("TMPDIR");
    for (const std::string& base : {tmpdir.value_or("/tmp"), std::string("/tmp")}) {
        // Shim paths are put unquoted into command texts such as GIT_SSH_COMMAND, so a base folder
        // with a space or another shell character is passed over and /tmp serves.
        if (!base.starts_with('/') || !is_shell_plain_word(base)) continue;
        bool seen = false;
        // TMPDIR set to "/tmp/" is the same folder as "/tmp" and is not tried twice.
        for (const std::string& b : bases) seen = seen || same_components(b, base);
        if (!seen) bases.push_back(base);
    }
    std::optional<std::string> noexec_base;
    for (const std::string& base : bases) {
        sweep_wrapper_dirs(base, std::time(nullptr));
        auto made = make_in_base(base, own->native(), real_ssh, path_value);
        // A failure to build the directory ends the search; only a base where the finished shim
        // may not be executed leads on to the next one.
        if (!made) return made;
        if (is_executable(made->run_shim())) return made;
        // A temporary folder mounted noexec: the dropped value removes the directory.
        noexec_base = base;
    }
    if (noexec_base)
        return std::unexpected(
            failure_with_message(texts::ssh_wrapper_unavailable,
                                 fmt::format(fmt::runtime(texts::temporary_folder_noexec), *noexec_base)));
    return std::unexpected(wrapper_unavailable());
}

// Puts `first`, if there is one, in front of the words as an argument of its own; without it the
// words come back as they are.
std::vector<std::string> wrapped_command_line(const std::optional<std::string>& first,
                                              const std::vector<std::string>& words) {
    std::vector<std::string> out;
    if (first) out.push_back(*first);
    out.insert(out.end(), words.begin(), words.end());
    return out;
}

}  // namespace tavlin::ssh
