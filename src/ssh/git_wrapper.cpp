/*
 * Prepares a real git to run so that the ssh it starts, directly or through its helper programs,
 * is wrapped. run_git_wrapper asks git for its real exec path, has a mirror of that directory
 * built with shims in place of git itself, and points GIT_EXEC_PATH at the mirror. Unless the
 * person gave an ssh command, core.sshCommand is then looked up by further git queries and
 * rewritten, left alone or refused through the environment of the WrapCommand. A clone is judged
 * separately, since its settings can come from templates and includes before its repository
 * exists.
 */
#include "ssh/git_wrapper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/shell_quote.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "platform/paths.hpp"
#include "ssh/private_dir.hpp"
#include "ssh/wrapper.hpp"

namespace tavlin::ssh {

namespace {

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The result has the same length as the input, byte for byte, so an offset found in it can be used
// to cut the original text, as clone_check does.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

std::string join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::optional<std::string> getenv_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

std::unexpected<Failure> unavailable() {
    return std::unexpected(wrapper_unavailable());
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Counts the arguments before git's subcommand. Options in the list take their value as a separate
// argument and count as two, others starting with a dash as one: {"-C", "/r", "--bare", "fetch"}
// gives 3.
std::size_t leading_git_options(const std::vector<std::string>& args) {
    static const std::vector<std::string_view> with_value{
        "-C",          "-c",           "--git-dir",      "--work-tree",
        "--namespace", "--config-env", "--super-prefix", "--attr-source"};
    std::size_t i = 0;
    while (i < args.size()) {
        const std::string& arg = args[i];
        if (arg.empty() || arg[0] != '-') break;
        if (std::find(with_value.begin(), with_value.end(), arg) != with_value.end())
            i += 2;
        else
            i += 1;
    }
    // A trailing "-C" without its value steps past the end: a single argument gives i = 2, cut
    // back to 1, so callers can slice with the result.
    return std::min(i, args.size());
}

// An --exec-path= option would take precedence over GIT_EXEC_PATH and lead git away from the shim
// directory, so it is dropped among the leading options. The bare --exec-path, which prints the
// path, is kept, and so is the same text after the subcommand.
bool keep_git_argument(std::size_t index, std::size_t leading, std::string_view argument) {
    return !(index < leading && argument.size() > 11 && argument.starts_with("--exec-path="));
}

GitQuery git_query_command(const std::string& real_git, const std::string& exec_path,
                           std::vector<std::string> args) {
    GitQuery query;
    query.argv.push_back(real_git);
    query.argv.insert(query.argv.end(), args.begin(), args.end());
    query.env.push_back({"GIT_SSH_COMMAND", std::nullopt});
    query.env.push_back({"TAVLIN_SSH_WRAP_GIT", std::nullopt});
    query.env.push_back(
        {"GIT_EXEC_PATH", exec_path.empty() ? std::nullopt : std::optional<std::string>(exec_path)});
    return query;
}

// With "/" as the directory and the repository variables cleared, git answers from the system and
// global settings and the -c options it is given, not from a repository that happens to surround
// the current directory. A new clone does not take its settings from that one.
GitQuery git_query_outside_repository(GitQuery query) {
    query.cwd = "/";
    query.env.push_back({"GIT_DIR", std::nullopt});
    query.env.push_back({"GIT_COMMON_DIR", std::nullopt});
    query.env.push_back({"GIT_WORK_TREE", std::nullopt});
    return query;
}

Result<GitQueryResult> run_git_query(const GitQuery& query) {
    std::vector<std::string> argv = query.argv;
    // git's own -C runs the question from that directory, as a chdir before the exec would.
    if (query.cwd) argv.insert(argv.begin() + 1, {"-C", *query.cwd});
    auto run = run_captured(argv, query.env);
    if (!run) return unavailable();
    GitQueryResult result;
    result.exit_code = exit_code_of(run->status);
    result.raw_output = run->out;
    if (result.exit_code == 0) {
        result.kind = GitQueryResult::Kind::found;
        std::string text = run->out;
        while (!text.empty() && std::string_view(" \t\n\f\r\v").find(text.back()) != std::string_view::npos)
            text.pop_back();
        result.text = std::move(text);
    } else if (result.exit_code == 1) {
        // git config exits with 1 when the key is not set. Any code other than 0 and 1 leaves kind
        // at its initial value.
        result.kind = GitQueryResult::Kind::not_found;
    }
    return result;
}

std::string git_exec_shim_dir(const std::string& dir, const std::string& real_git,
                              const std::string& real_exec_path) {
    // The length in front keeps pairs apart that would join to the same bytes: "/a" with "/b/c"
    // and "/a/b" with "/c" both read "/a/b/c", but their lengths are 2 and 4. It is written as
    // eight bytes, highest first.
    Bytes input;
    const std::uint64_t length = real_git.size();
    for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<std::uint8_t>(length >> shift));
    const ByteView git_bytes = byte_view(real_git);
    input.insert(input.end(), git_bytes.begin(), git_bytes.end());
    const ByteView exec_bytes = byte_view(real_exec_path);
    input.insert(input.end(), exec_bytes.begin(), exec_bytes.end());
    const auto digest = sha256(input);
    return join(dir, "git-" + (digest ? hex_encode(*digest) : std::string(64, '0')));
}

namespace {

// Device and inode together name a file whatever path leads to it, so hard links and followed
// symbolic links to git are recognised as git.
struct FileId {
    dev_t dev;
    ino_t ino;
    bool operator==(const FileId&) const = default;
};

std::optional<FileId> regular_file_id(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Makes one entry of the shim directory; false on any error.
bool mirror_entry(const std::string& own, const std::string& dir, const std::string& temporary,
                  const std::string& real_exec_path, const std::string& name, const std::string& real_git,
                  const std::vector<FileId>& git_ids) {
    const std::string source = join(real_exec_path, name);
    const std::string target = join(temporary, name);
    struct stat st {};
    // Status following links: Debian's dashed builtins are symbolic links to git.
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return ::symlink(source.c_str(), target.c_str()) == 0;
    // A dashed command that is git itself gets a shim carrying the subcommand, so "git-fetch"
    // becomes "git:fetch". A plain link here would run the real git outside the wrapper. The size
    // test leaves out a file called just "git-", which names no subcommand.
    if (name.size() > 4 && name.starts_with("git-") && utf8_valid(name) &&
        std::find(git_ids.begin(), git_ids.end(), FileId{st.st_dev, st.st_ino}) != git_ids.end())
        return write_wrapper_shim(own, dir, target, "git:" + name.substr(4), real_git).has_value();
    auto fd = sys::open(source, O_RDONLY);
    if (!fd) return false;
    char head[2] = {0, 0};
    const auto n = sys::read_full(fd->get(), head);
    if (!n) return false;
    if (*n == 2 && head[0] == '#' && head[1] == '!') return ::symlink(source.c_str(), target.c_str()) == 0;
    auto out = sys::open(target, O_WRONLY | O_CREAT | O_EXCL, 0700);
    // The umask may have taken bits from the mode given to open, and without the execute bit git
    // could not start the file.
    if (!out || ::fchmod(out->get(), 0700) != 0) return false;
    // A program without a "#!" line is started by its real path, so its argv[0] names the real
    // exec directory and not the mirror. The path is quoted because the shell would otherwise
    // split or expand it.
    const auto quoted = shell_quote(source);
    if (!quoted || !sys::write_all(out->get(), "#!/bin/sh\nexec " + *quoted + " \"$@\"\n")) return false;
    return out->close().has_value();
}

}  // namespace

// The mirror is filled under a temporary name and renamed into place when complete, so a directory
// under the final name is taken as finished and reused without looking inside. Every failure after
// mkdir goes through give_up, which removes the partial copy.
Result<std::string> build_git_exec_shim_dir(const std::string& dir, const std::string& real_git,
                                            const std::string& real_exec_path) {
    const std::string shim_dir = git_exec_shim_dir(dir, real_git, real_exec_path);
    if (is_dir(shim_dir)) return shim_dir;
    const auto number = random_u64_hex();
    if (!number) return unavailable();
    const std::string temporary = join(dir, "git-new-" + *number);
    if (::mkdir(temporary.c_str(), 0700) != 0) return unavailable();
    const auto give_up = [&]() -> Result<std::string> {
        std::error_code ec;
        std::filesystem::remove_all(temporary, ec);
        return unavailable();
    };
    const auto own = platform::own_program_path();
    if (!own) return give_up();
    // Two ids are kept because real_git and the git in the exec directory may be different files,
    // and a dashed command may be a link to either. One that is not a regular file is left out.
    std::vector<FileId> git_ids;
    if (auto id = regular_file_id(real_git)) git_ids.push_back(*id);
    if (auto id = regular_file_id(join(real_exec_path, "git"))) git_ids.push_back(*id);
    if (!write_wrapper_shim(own->native(), dir, join(temporary, "git"), "git", real_git)) return give_up();

    DIR* listing = ::opendir(real_exec_path.c_str());
    if (!listing) return give_up();
    bool ok = true;
    // readdir returns null both at the end and on an error, and errno tells them apart. It is
    // cleared here and after each mirrored entry, as the calls in mirror_entry may leave it set.
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == "git") continue;
        if (!mirror_entry(own->native(), dir, temporary, real_exec_path, name, real_git, git_ids)) {
            ok = false;
            break;
        }
        errno = 0;
    }
    if (ok && errno != 0) ok = false;
    ::closedir(listing);
    if (!ok) return give_up();
    if (::rename(temporary.c_str(), shim_dir.c_str()) != 0) {
        // Another wrapper process made it first: use the winner's.
        if (!is_dir(shim_dir)) return give_up();
        std::error_code ec;
        std::filesystem::remove_all(temporary, ec);
    }
    return shim_dir;
}

// ---- core.sshCommand -------------------------------------------------------------------------

std::optional<std::string> resolve_config_path(const std::optional<std::string>& home, std::string_view value,
                                               const std::optional<std::string>& naming_file) {
    // None means the path cannot be worked out, and clone_check then refuses rather than skip a
    // file git might read. With home "/h", "~/x" gives "/h/x", while "~user/x" and "%(prefix)/x"
    // give none. A relative "extra.inc" named by "/etc/gitconfig" gives "/etc/extra.inc"; with no
    // naming file it gives none.
    if (value.empty()) return std::nullopt;
    if (value.starts_with("~/")) {
        if (!home) return std::nullopt;
        return join(*home, value.substr(2));
    }
    if (value.starts_with('~') || value.starts_with("%(")) return std::nullopt;
    if (value.starts_with('/')) return std::string(value);
    if (!naming_file) return std::nullopt;
    return join(std::filesystem::path(*naming_file).parent_path().string(), value);
}

bool is_core_ssh_command_key(std::string_view key) {
    return lowered(key) == "core.sshcommand";
}

void refuse_git_ssh(const std::string& dir, WrapCommand& command) {
    std::string previous;
    // Inside a wrapped git, GIT_SSH_VARIANT may already be the "ssh" that an outer wrapper set
    // below, so the value saved at that time is taken instead. An empty string stands for no
    // earlier variant.
    if (getenv_value("TAVLIN_SSH_WRAP_GIT") && getenv_value("TAVLIN_SSH_WRAP_GIT_VARIANT"))
        previous = *getenv_value("TAVLIN_SSH_WRAP_GIT_VARIANT");
    else if (auto variant = getenv_value("GIT_SSH_VARIANT"))
        previous = *variant;
    const std::string refused = refused_ssh_path(dir);
    command.set_env("GIT_SSH_COMMAND", refused);
    command.set_env("TAVLIN_SSH_WRAP_GIT", refused);
    command.set_env("GIT_SSH_VARIANT", "ssh");
    command.set_env("TAVLIN_SSH_WRAP_GIT_VARIANT", previous);
}

// An unchanged command sets nothing, so git goes on to read the setting itself. The other two
// results go through the environment because GIT_SSH_COMMAND outranks core.sshCommand, whichever
// file named it.
Result<void> apply_git_ssh_command(const std::string& dir, std::string_view value,
                                   std::string_view path_value, WrapCommand& command) {
    const SshCommandCheck check = TRY(rewrite_ssh_command(dir, value, path_value));
    if (check.kind == SshCommandCheck::Kind::rewritten) {
        command.set_env("GIT_SSH_COMMAND", check.text);
        command.set_env("TAVLIN_SSH_WRAP_GIT", check.text);
    } else if (check.kind == SshCommandCheck::Kind::refused) {
        refuse_git_ssh(dir, command);
    }
    return {};
}

namespace {

struct ConfigEntry {
    // The file path without its "file:" mark. Other origins, such as the command line, leave it
    // empty, so a relative include from there cannot be resolved.
    std::optional<std::string> origin;
    std::string key;
    std::string value;
};

// Entries of `git config --null [--show-origin]`; none when an entry has no newline.
std::optional<std::vector<ConfigEntry>> parse_null_entries(std::string_view output, bool with_origin) {
    // With origins, "file:/a/b", NUL, "includeif.x.path", newline, "/c", NUL splits into two
    // fields and gives one entry: origin "/a/b", key "includeif.x.path", value "/c". The final NUL
    // leaves nothing to read, so it adds no empty field.
    std::vector<std::string_view> fields;
    while (!output.empty()) {
        const auto nul = output.find('\0');
        fields.push_back(output.substr(0, nul));
        if (nul == std::string_view::npos) break;
        output.remove_prefix(nul + 1);
    }
    std::vector<ConfigEntry> entries;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        ConfigEntry entry;
        if (with_origin) {
            if (i + 1 >= fields.size()) return std::nullopt;
            if (fields[i].starts_with("file:")) entry.origin = std::string(fields[i].substr(5));
            ++i;
        }
        // The first newline parts key from value, so a value may itself hold newlines. git writes
        // a key that has no value without a newline, and one such entry makes the whole result
        // none.
        const auto newline = fields[i].find('\n');
        if (newline == std::string_view::npos) return std::nullopt;
        entry.key = std::string(fields[i].substr(0, newline));
        entry.value = std::string(fields[i].substr(newline + 1));
        entries.push_back(std::move(entry));
    }
    return entries;
}

// git accepts shortened long options: "--templ=/t" has the name "--templ", 7 characters and a
// prefix of "--template", so it matches. The shortest form taken is "--te".
bool is_template_option(std::string_view arg) {
    const std::string_view name = arg.substr(0, arg.find('='));
    return name.size() >= 4 && name.size() <= 10 && std::string_view("--template").starts_with(name);
}

// The clone check; false means "refuse git's ssh".
Result<bool> clone_check(const std::string& dir, const std::string& real_git,
                         const std::string& real_exec_path, const std::vector<std::string>& forwarded,
                         std::size_t leading, std::string_view path_value, WrapCommand& command) {
    // Settings given to git before "clone" bear on the answers, so these options are repeated in
    // each outside question. -C and --git-dir are left out, as those questions are asked away from
    // any repository they name.
    std::vector<std::string> config_options;
    for (std::size_t i = 0; i < leading; ++i) {
        const std::string& arg = forwarded[i];
        if ((arg == "-c" || arg == "--config-env") && i + 1 < leading) {
            config_options.push_back(arg);
            config_options.push_back(forwarded[++i]);
        } else if (arg.starts_with("--config-env=")) {
            config_options.push_back(arg);
        }
    }
    const auto outside = [&](std::vector<std::string> tail) {
        std::vector<std::string> args = config_options;
        args.insert(args.end(), tail.begin(), tail.end());
        return git_query_outside_repository(git_query_command(real_git, real_exec_path, std::move(args)));
    };
    const std::vector<std::string> after_clone(forwarded.begin() + static_cast<std::ptrdiff_t>(leading) + 1,
                                               forwarded.end());

    // The global value.
    std::optional<std::string> global;
    const GitQueryResult global_query = TRY(run_git_query(outside({"config", "--get", "core.sshCommand"})));
    if (global_query.kind == GitQueryResult::Kind::failed) return false;
    if (global_query.kind == GitQueryResult::Kind::found) global = global_query.text;
    // The clone's own value: the last one wins.
    std::optional<std::string> clone_value;
    // Finding the name anywhere in the argument covers name=value after a separate -c, after a
    // joined -c and after --config=. In "-ccore.sshCommand=ssh -v" it is found at 2, and cutting
    // at 2 + 16 leaves "ssh -v" in its original case.
    for (const std::string& arg : after_clone) {
        const std::string low = lowered(arg);
        const auto at = low.find("core.sshcommand=");
        if (at != std::string::npos) clone_value = arg.substr(at + 16);
    }
    // Template directories: the environment's and the clone's own.
    const std::optional<std::string> home = getenv_value("HOME");
    std::vector<std::string> templates;
    if (auto t = getenv_value("GIT_TEMPLATE_DIR")) templates.push_back(*t);
    for (std::size_t i = 0; i < after_clone.size(); ++i) {
        if (!is_template_option(after_clone[i])) continue;
        const auto eq = after_clone[i].find('=');
        if (eq != std::string::npos)
            templates.push_back(after_clone[i].substr(eq + 1));
        else if (i + 1 < after_clone.size())
            templates.push_back(after_clone[i + 1]);
    }
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return unavailable();
    std::vector<std::string> files;
    for (const std::string& t : templates)
        if (!t.empty()) files.push_back((cwd / t / "config").string());
    // The configured template directory.
    const GitQueryResult template_dir =
        TRY(run_git_query(outside({"config", "--get", "--path", "init.templateDir"})));
    if (template_dir.kind == GitQueryResult::Kind::failed) return false;
    if (template_dir.kind == GitQueryResult::Kind::found)
        files.push_back((cwd / template_dir.text / "config").string());
    // The clone's include options.
    for (const std::string& arg : after_clone) {
        const std::string low = lowered(arg);
        std::vector<std::string> values;
        if (auto at = low.find("include.path="); at != std::string::npos)
            values.push_back(arg.substr(at + 13));
        // A condition may itself hold "=", and then the first "=" is not the end of the name:
        // "includeif.gitdir:/a=b/.path=/c" is cut after "/a", does not end in ".path" and is
        // refused rather than misread.
        if (auto at = low.find("includeif."); at != std::string::npos) {
            const auto eq = low.find('=', at);
            if (eq == std::string::npos || !std::string_view(low).substr(0, eq).ends_with(".path"))
                return false;
            values.push_back(arg.substr(eq + 1));
        }
        for (const std::string& value : values) {
            auto path = resolve_config_path(home, value, std::nullopt);
            if (!path) return false;
            files.push_back(*path);
        }
    }
    // Conditional includes of the global configuration.
    {
        // git follows plain includes itself when it answers the global question, but a condition
        // may turn out differently in the new repository than at "/". Each conditional file is
        // therefore read as if its condition held.
        const GitQueryResult q = TRY(run_git_query(
            outside({"config", "--null", "--show-origin", "--get-regexp", "^includeif\\..*\\.path$"})));
        if (q.kind == GitQueryResult::Kind::failed) return false;
        if (q.kind == GitQueryResult::Kind::found) {
            auto entries = parse_null_entries(q.raw_output, true);
            if (!entries) return false;
            for (const ConfigEntry& entry : *entries) {
                auto path = resolve_config_path(home, entry.value, entry.origin);
                if (!path) return false;
                files.push_back(*path);
            }
        }
    }
    // Read the files, also those they include.
    std::vector<std::string> file_values;
    // The list grows while it is walked: includes found in one file are appended and read in turn.
    // Repeats are skipped, so two files that include each other come to an end. More than 64
    // entries, repeats counted, means refusal.
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (files.size() > 64) return false;
        bool seen = false;
        for (std::size_t j = 0; j < i; ++j)
            if (same_components(files[j], files[i])) seen = true;
        if (seen) continue;
        struct stat st {};
        if (::stat(files[i].c_str(), &st) != 0) continue;
        // With --file, git does not follow includes unless told to, so the include keys are asked
        // for together with the ssh setting and followed by this loop.
        GitQuery query = git_query_command(real_git, real_exec_path,
                                           {"config", "--file", files[i], "--null", "--get-regexp",
                                            "^(core\\.sshcommand|include\\.path|includeif\\..*\\.path)$"});
        query.cwd = "/";
        const GitQueryResult q = TRY(run_git_query(query));
        if (q.kind == GitQueryResult::Kind::failed) return false;
        if (q.kind == GitQueryResult::Kind::not_found) continue;
        auto entries = parse_null_entries(q.raw_output, false);
        if (!entries) return false;
        for (const ConfigEntry& entry : *entries) {
            if (is_core_ssh_command_key(entry.key)) {
                file_values.push_back(entry.value);
                continue;
            }
            auto path = resolve_config_path(home, entry.value, files[i]);
            if (!path) return false;
            files.push_back(*path);
        }
    }
    // Decide: one value the wrapper can take over is applied, anything else refused.
    if (clone_value && (!global || *global == *clone_value)) {
        TRY(apply_git_ssh_command(dir, *clone_value, path_value, command));
        return true;
    }
    std::vector<std::string> candidates;
    if (global) candidates.push_back(*global);
    if (clone_value) candidates.push_back(*clone_value);
    candidates.insert(candidates.end(), file_values.begin(), file_values.end());
    // Commands that need no change are passed over, however many there are. One that does need it
    // is applied if it is the sole candidate, which is then the global value. With others beside
    // it, which one git will use is not settled here, so a global command to rewrite plus one from
    // a template file makes two candidates and gives false.
    for (const std::string& candidate : candidates) {
        const SshCommandCheck check = TRY(rewrite_ssh_command(dir, candidate, path_value));
        if (check.kind == SshCommandCheck::Kind::unchanged) continue;
        if (candidates.size() == 1 && file_values.empty()) {
            TRY(apply_git_ssh_command(dir, candidate, path_value, command));
            return true;
        }
        return false;
    }
    return true;
}

}  // namespace

Result<void> check_git_ssh_setting(const std::string& dir, const std::string& real_git,
                                   const std::string& real_exec_path,
                                   const std::vector<std::string>& forwarded, std::string_view path_value,
                                   WrapCommand& command) {
    const std::size_t leading = leading_git_options(forwarded);
    // A clone's repository does not exist yet, so its settings cannot be asked for directly. The
    // test also makes sure that forwarded[leading] exists, which clone_check relies on when it
    // takes the arguments after it.
    if (leading < forwarded.size() && forwarded[leading] == "clone") {
        if (!TRY(clone_check(dir, real_git, real_exec_path, forwarded, leading, path_value, command)))
            refuse_git_ssh(dir, command);
        return {};
    }
    // The leading options stay in the question so that it reaches the same repository: {"-C",
    // "/r", "fetch"} asks git -C /r config --get core.sshCommand.
    std::vector<std::string> args(forwarded.begin(),
                                  forwarded.begin() + static_cast<std::ptrdiff_t>(leading));
    args.insert(args.end(), {"config", "--get", "core.sshCommand"});
    const GitQueryResult q = TRY(run_git_query(git_query_command(real_git, real_exec_path, std::move(args))));
    if (q.kind == GitQueryResult::Kind::found) return apply_git_ssh_command(dir, q.text, path_value, command);
    // A failed question leaves the setting unknown, so git's ssh is refused; a setting that was
    // not found needs no change.
    if (q.kind == GitQueryResult::Kind::failed) refuse_git_ssh(dir, command);
    return {};
}

Result<WrapCommand> run_git_wrapper(const std::string& dir, const std::string& real_git,
                                    const std::vector<std::string>& args, std::string_view path_value) {
    // The arguments git is given: its own leading options, and --exec-path noted.
    const std::size_t leading = leading_git_options(args);
    std::optional<std::string> exec_path_option;
    std::vector<std::string> forwarded;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i < leading && args[i].starts_with("--exec-path=")) exec_path_option = args[i].substr(12);
        if (keep_git_argument(i, leading, args[i])) forwarded.push_back(args[i]);
    }
    // A git started by a wrapped git asks the same real exec path, never the shim directory.
    std::string person_exec_path;
    // A path inside dir is a mirror set by an outer wrapper, and mirroring it again would make
    // shims that start shims. The real path then comes from TAVLIN_SSH_WRAP_GIT_EXEC_PATH, which
    // the outer run sets as below; if that is missing too, the path stays empty and git answers
    // with its own default.
    if (exec_path_option && !starts_with_components(*exec_path_option, dir)) {
        person_exec_path = *exec_path_option;
    } else {
        const std::string env_path = getenv_value("GIT_EXEC_PATH").value_or("");
        person_exec_path = starts_with_components(env_path, dir)
                               ? getenv_value("TAVLIN_SSH_WRAP_GIT_EXEC_PATH").value_or("")
                               : env_path;
    }
    // The real exec path, as git itself answers it.
    const GitQueryResult asked =
        TRY(run_git_query(git_query_command(real_git, person_exec_path, {"--exec-path"})));
    if (asked.kind != GitQueryResult::Kind::found || asked.text.empty() || !asked.text.starts_with('/'))
        return unavailable();
    const std::string real_exec_path = asked.text;
    const std::string shim_dir = TRY(build_git_exec_shim_dir(dir, real_git, real_exec_path));
    // git runs with the shim directory as its exec path, so that the ssh it starts is wrapped.
    WrapCommand command{real_git};
    command.args = forwarded;
    TRY(wrap_tool_env(dir, command, path_value));
    command.set_env("GIT_EXEC_PATH", shim_dir);
    command.set_env("TAVLIN_SSH_WRAP_GIT_EXEC_PATH", real_exec_path);
    // The ssh command git's settings name is checked unless the person gave one.
    if (!person_git_ssh_command())
        TRY(check_git_ssh_setting(dir, real_git, real_exec_path, forwarded, path_value, command));
    return command;
}

}  // namespace tavlin::ssh
