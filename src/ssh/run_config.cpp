/*
 * Works out what ssh would do for a destination and turns that into a run's own configuration and
 * host key data. Settings come from `ssh -G`, or from a cache of its earlier answers; the allowed
 * ones are written to a new file in the run's private directory, and the run's options then point
 * to that file with -F. The same settings tell which known_hosts files and which host name to look
 * up with ssh-keygen. Caches, the settings memo and the ssh version are shared between calls, so a
 * repeated question need not start a program again.
 */
#include "ssh/run_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/words.hpp"
#include "ssh/child_process.hpp"
#include "ssh/settings_cache.hpp"

namespace tavlin::ssh {
namespace {

// The result is a view into the given text, and blank text gives an empty view. For " a b " start
// is 1 and the last kept index is 3, so the length is 3 + 1 - 1 = 3.
std::string_view trim(std::string_view text) {
    const std::size_t start = text.find_first_not_of(ascii_white_space);
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(ascii_white_space) + 1 - start);
}

// The views point into the text, which must outlive them. Text that ends in a newline gives one
// more, empty line ("a\n" gives "a" and ""), and empty text gives one empty line, so callers have
// to skip blanks.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// Names are compared with the lowercased keywords of parse_ssh_settings, so an entry with a
// capital letter would match nothing. A setting that is not listed, such as proxycommand or
// identityfile, does not reach the run's file.
const std::vector<std::string_view> kAllowed = {
    "user",
    "port",
    "hostname",
    "hostkeyalias",
    "userknownhostsfile",
    "globalknownhostsfile",
    "hashknownhosts",
    "checkhostip",
    "updatehostkeys",
    "hostkeyalgorithms",
    "kexalgorithms",
    "ciphers",
    "macs",
    "pubkeyacceptedalgorithms",
    "pubkeyacceptedkeytypes",
    "casignaturealgorithms",
    "requiredrsasize",
    "rekeylimit",
    "connecttimeout",
    "connectionattempts",
    "serveraliveinterval",
    "serveralivecountmax",
    "tcpkeepalive",
    "ipqos",
    "addressfamily",
    "bindaddress",
    "bindinterface",
    "compression",
    "loglevel",
    "canonicalizehostname",
    "canonicaldomains",
    "canonicalizemaxdots",
    "canonicalizefallbacklocal",
};

}  // namespace

// Splits each line at its first space: "User deploy" becomes user = "deploy", and a keyword that
// stands alone gets an empty value. Keywords are lowercased because the later lookups and the
// allowed list use lowercase names.
SshDestination parse_ssh_settings(std::string_view output) {
    SshDestination settings;
    for (std::string_view line : lines_of(output)) {
        line = trim(line);
        const std::size_t space = line.find(' ');
        const std::string keyword = ascii_lowercase(line.substr(0, space));
        if (keyword.empty()) continue;
        const std::string_view value =
            space == std::string_view::npos ? std::string_view() : trim(line.substr(space + 1));
        settings.emplace(keyword, std::string(value));  // the first line of a keyword wins
    }
    return settings;
}

namespace {

// ssh -G's words: the program, "-G", the rest. An ssh that PATH holds only in folders others may
// change is refused in so many words; one that is not there at all fails to start.
Result<std::vector<std::string>> ssh_g_argv(const std::vector<std::string>& words) {
    auto program = program_to_start(words.front());
    if (!program && program.error().code == tavlin::texts::program_not_trusted)
        return std::unexpected(program.error());
    // With any other error the name goes in as it was given, so the start itself fails and
    // settings_of_run reports it. The caller must have checked that the words are not empty.
    std::vector<std::string> argv{program.value_or(words.front()), "-G"};
    argv.insert(argv.end(), words.begin() + 1, words.end());
    return argv;
}

// Tells an ssh that did not start from one that ran and gave no usable answer. A status without an
// exit code also differs from 0, so it counts as not read.
Result<SshDestination> settings_of_run(const sys::IoResult<Captured>& run) {
    if (!run) return std::unexpected(failure(texts::destination_unreadable, texts::ssh_g_not_run));
    if (exit_code_of(run->status) != 0)
        return std::unexpected(failure(texts::destination_unreadable, texts::ssh_g_not_read));
    return parse_ssh_settings(utf8_lossy(run->out));
}

// The run's folder and the files in it as words and answers name them, and the marks that stand
// for them in what is kept: the folder and each file's name (they differ on every run) are marked
// in the order the words name them, so the same words of another run have the same marks.
class RunFolderNames {
public:
    // One object has to serve a whole call: hidden() on the words fills the list of names, and the
    // other two methods number files by that list. They give nothing useful before it has run.
    explicit RunFolderNames(std::string folder) : folder_(std::move(folder)) {}

    // Marks the folder's paths in the words, learning their file names.
    std::vector<std::string> hidden(std::vector<std::string> words) {
        // With a list to learn into, marked() has no path that returns none, so the dereference
        // needs no check.
        for (std::string& word : words) word = *marked(word, &names_);
        return words;
    }
    // Marks them in an answer; none when it names a file of the folder the words did not.
    std::optional<SshDestination> hidden(SshDestination settings) const {
        // Nothing is learnt from an answer. A name that the words did not give would get a number
        // the next run cannot resolve, so such an answer is refused instead.
        for (auto& [key, value] : settings) {
            auto text = marked(value, nullptr);
            if (!text) return std::nullopt;
            value = std::move(*text);
        }
        return settings;
    }
    // A kept answer with this run's folder and file names put in; none when it names a mark the
    // words did not give.
    std::optional<SshDestination> shown(SshDestination settings) const {
        // Undoes marked() with this run's values. If the folder is /tmp/run-b and its first learnt
        // name is known_hosts-2, then mark 0 mark becomes /tmp/run-b/known_hosts-2, and two marks
        // side by side become /tmp/run-b.
        for (auto& [key, value] : settings) {
            std::string out;
            std::size_t at = 0;
            for (std::size_t open = value.find(mark); open != std::string::npos;
                 open = value.find(mark, at)) {
                const std::size_t close = value.find(mark, open + 1);
                // Marks come in pairs; one without a partner makes the whole answer unusable, and
                // the caller then asks ssh.
                if (close == std::string::npos) return std::nullopt;
                out.append(value, at, open - at);
                const std::string_view inside = std::string_view(value).substr(open + 1, close - open - 1);
                if (inside.empty()) {
                    out += folder_;
                } else {
                    std::size_t index = 0;
                    const auto [end, error] =
                        std::from_chars(inside.data(), inside.data() + inside.size(), index);
                    // The whole text between the marks must be a number, and it must be below the
                    // count of names this run learnt; this keeps the index below inside the list.
                    if (error != std::errc() || end != inside.data() + inside.size() ||
                        index >= names_.size())
                        return std::nullopt;
                    out += folder_ + "/" + names_[index];
                }
                at = close + 1;
            }
            out.append(value, at);
            value = std::move(out);
        }
        return settings;
    }

private:
    static constexpr char mark = '\x04';
    static bool is_name_character(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    }

    // The text with the folder's paths marked; a file name not yet known is learnt into `learn`,
    // or makes the answer none without it.
    std::optional<std::string> marked(const std::string& text, std::vector<std::string>* learn) const {
        // A folder of a few letters could stand for other text as well.
        if (folder_.size() < 8 || text.find(mark) != std::string::npos) return text;
        std::string out;
        std::size_t at = 0;
        for (std::size_t found = text.find(folder_); found != std::string::npos;
             found = text.find(folder_, at)) {
            out.append(text, at, found - at);
            at = found + folder_.size();
            // `end` moves to the last character of the file name, while `at` stays on the slash.
            // For the folder followed by "/ab", end is at + 2 and the name is the two characters
            // after the slash. When no name follows, end equals at and the folder alone is marked;
            // a slash there is copied later as plain text.
            std::size_t end = at;
            if (end < text.size() && text[end] == '/')
                while (end + 1 < text.size() && is_name_character(text[end + 1])) ++end;
            if (end == at) {
                out += std::string{mark, mark};
                continue;
            }
            const std::string name = text.substr(at + 1, end - at);
            std::size_t index = std::find(names_.begin(), names_.end(), name) - names_.begin();
            // A name not found has an index equal to the size of the list, which is just the place
            // push_back gives it, so the number written below is right in both cases.
            if (index == names_.size()) {
                if (!learn) return std::nullopt;
                learn->push_back(name);
            }
            out += mark + std::to_string(index) + mark;
            at = end + 1;
        }
        out.append(text, at);
        return out;
    }

    std::string folder_;
    std::vector<std::string> names_;
};

}  // namespace

// Asks the cache first and starts ssh only on a miss. No text belongs to these words, so the cache
// entry is found and kept with nullopt in its place.
Result<SshDestination> read_ssh_destination(const std::vector<std::string>& words) {
    if (words.empty()) return std::unexpected(failure(texts::destination_unreadable, texts::ssh_g_not_run));
    SshSettingsCache& cache = ssh_settings_cache();
    if (auto kept = cache.find(words, std::nullopt)) return std::move(*kept);
    // Taken before ssh starts, so the time given to keep() is earlier than anything ssh reads for
    // this answer.
    const std::int64_t began = cache.now_ns();
    Result<SshDestination> read = settings_of_run(run_captured(TRY(ssh_g_argv(words))));
    // Failures are not kept, so the next call with the same words tries again.
    if (read) cache.keep(words, std::nullopt, began, *read);
    return read;
}

// The same list that run_ssh_config_text filters by, so a caller that checks names here agrees
// with what gets written.
const std::vector<std::string_view>& allowed_run_settings() {
    return kAllowed;
}

Result<SshDestination> read_ssh_destination_config_later(const std::vector<std::string>& words,
                                                         const std::filesystem::path& config,
                                                         const std::function<Result<std::string>()>& text) {
    if (words.empty()) return std::unexpected(failure(texts::destination_unreadable, texts::ssh_g_not_run));
    // ssh is to read its configuration from standard input, so the file need not exist yet.
    // {"ssh", "-F", config, "host"} becomes {"ssh", "-F", "/dev/stdin", "host"}; a -F that names
    // another file is left as it is.
    std::vector<std::string> read_words{words.front()};
    for (std::size_t i = 1; i < words.size(); ++i)
        read_words.push_back(words[i - 1] == "-F" && words[i] == config.string() ? "/dev/stdin" : words[i]);
    // The run's own folder and files are named in its words (its pinned known_hosts, its
    // known-hosts command's file) and differ on every run; ssh prints such a value as it was given,
    // so an answer kept for one run is the next run's with its own names put in.
    RunFolderNames folder(config.parent_path().string());
    const std::vector<std::string> kept_words = folder.hidden(read_words);
    SshSettingsCache& cache = ssh_settings_cache();
    const std::int64_t began = cache.now_ns();
    std::optional<std::string> given;
    std::optional<Failure> failed;
    // Calls text() at most once, whether the cache check below or the running ssh asks first;
    // later calls get the stored result. On failure ssh is handed an empty text, and `failed`
    // marks its answer as one to throw away.
    const auto input = [&]() -> std::string {
        if (!given && !failed) {
            Result<std::string> asked = text();
            if (asked)
                given = std::move(*asked);
            else
                failed = std::move(asked.error());
        }
        return given.value_or("");
    };
    // Words read before in this process wait for their text, which may find the answer kept;
    // else ssh starts at once and takes the text when it is there.
    if (cache.knows(kept_words)) {
        input();
        if (failed) return std::unexpected(std::move(*failed));
        // The kept answer must match both the words and the text. If its marks cannot be filled in
        // for this run, control falls through and ssh is asked, with the text already at hand.
        if (auto kept = cache.find(kept_words, given))
            if (auto shown = folder.shown(std::move(*kept))) return std::move(*shown);
    }
    const std::vector<std::string> argv = TRY(ssh_g_argv(read_words));
    auto run = run_captured_with_input(argv, input);
    // Must come before the answer is read: ssh may have exited well after reading the empty text,
    // and its settings would then belong to another configuration.
    if (failed) return std::unexpected(std::move(*failed));
    Result<SshDestination> read = settings_of_run(run);
    // An answer is kept only when its text was really asked for and its file names can be marked.
    // The caller gets the unmarked answer in either case.
    if (read && given)
        if (auto marked = folder.hidden(*read)) cache.keep(kept_words, given, began, *marked);
    return read;
}

// Keeps settings that are allowed and have a value, one per line. From user = "deploy", port =
// "2222" and proxycommand = "x" it makes "port 2222" and "user deploy".
std::string run_ssh_config_text(const SshDestination& settings) {
    std::vector<std::string> lines;
    for (const auto& [name, value] : settings) {
        if (value.empty()) continue;
        if (std::find(kAllowed.begin(), kAllowed.end(), name) == kAllowed.end()) continue;
        lines.push_back(name + " " + value);
    }
    // Sorting makes the text depend on the settings alone and not on the order the container
    // yields them.
    std::sort(lines.begin(), lines.end());
    std::string content;
    for (const std::string& line : lines) content += line + "\n";
    // With nothing to write, the text is a single newline instead of no bytes at all.
    if (lines.empty()) content = "\n";
    return content;
}

// Chooses the file's name and the options that point to it, but writes nothing, so a caller can
// build its command before the text is known. {"-F", "mine", "-p", "22"} becomes {"-p", "22",
// "-F", the new path}: an earlier -F is dropped with its value.
Result<RunConfigFile> name_run_ssh_config(const std::vector<std::string>& options, const PrivateDir& dir) {
    auto suffix = random_u64_hex();
    if (!suffix) return std::unexpected(failure(texts::socket_unavailable, texts::config_not_written));
    RunConfigFile named{.path = dir.path() / ("ssh_config-" + *suffix), .options = {}};
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i] == "-F") {
            ++i;  // the file name after it goes too
            continue;
        }
        named.options.push_back(options[i]);
    }
    named.options.emplace_back("-F");
    named.options.push_back(named.path.string());
    return named;
}

Result<void> write_run_ssh_config_file(const std::filesystem::path& file, std::string_view text) {
    const Failure not_written = failure(texts::socket_unavailable, texts::config_not_written);
    // O_EXCL makes an existing name an error, so no other file is overwritten, and mode 0600 gives
    // access to the owner alone.
    auto fd = sys::open(file, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!fd) return std::unexpected(not_written);
    // A write error can show up as late as the close, so the file counts as written only when both
    // succeed.
    if (!sys::write_all(fd->get(), text) || !fd->close()) return std::unexpected(not_written);
    return {};
}

Result<std::vector<std::string>> write_run_ssh_config(const std::vector<std::string>& options,
                                                      const std::vector<std::string>& destination_words,
                                                      const SshSettingsReader& reader,
                                                      const PrivateDir& dir) {
    // Settings are read first, so a destination that cannot be read leaves no file behind. The
    // options are returned only after the file they name has been written.
    const SshDestination settings = TRY(reader(destination_words));
    RunConfigFile named = TRY(name_run_ssh_config(options, dir));
    TRY(write_run_ssh_config_file(named.path, run_ssh_config_text(settings)));
    return std::move(named.options);
}

// Wraps a reader so that one list of words is read once; other words go straight to the reader and
// take no lock.
SshSettingsReader memo_ssh_settings(SshSettingsMemo memo) {
    return [memo = std::move(memo)](const std::vector<std::string>& words) -> Result<SshDestination> {
        if (words != memo.words) return memo.reader(words);
        // Held during the read as well, so callers that arrive together wait for the first one and
        // use its answer. A failure is not stored, and the next caller reads again.
        std::lock_guard lock(memo.cell->mutex);
        if (memo.cell->settings) return *memo.cell->settings;
        auto read = memo.reader(words);
        if (read) memo.cell->settings = *read;
        return read;
    };
}

// With HOME at /home/a, "~/x" becomes /home/a/x. Without HOME, "~" gives an empty path and "~/x"
// gives the relative path x. Other forms, such as "~bob/x", come back unchanged.
std::filesystem::path expand_tilde(std::string_view path) {
    const char* home = std::getenv("HOME");
    if (path == "~") return home ? std::filesystem::path(home) : std::filesystem::path();
    if (path.starts_with("~/")) {
        const std::string_view rest = path.substr(2);
        return home ? std::filesystem::path(home) / rest : std::filesystem::path(rest);
    }
    return std::filesystem::path(path);
}

KnownHostsSettings default_known_hosts_settings() {
    KnownHostsSettings settings;
    for (std::string_view file : {"~/.ssh/known_hosts", "~/.ssh/known_hosts2", "/etc/ssh/ssh_known_hosts",
                                  "/etc/ssh/ssh_known_hosts2"})
        settings.files.push_back(expand_tilde(file));
    return settings;
}

// One setting may name several files, separated by white space, and the user's files go before the
// global ones. The default files stand in when the settings leave none.
KnownHostsSettings known_hosts_settings(const SshDestination& destination) {
    KnownHostsSettings settings;
    for (std::string_view name : {"userknownhostsfile", "globalknownhostsfile"}) {
        auto found = destination.find(std::string(name));
        if (found == destination.end()) continue;
        for (std::string_view word : split_words(found->second)) {
            if (ascii_lowercase(word) == "none") continue;
            settings.files.push_back(expand_tilde(word));
        }
    }
    if (settings.files.empty()) settings.files = default_known_hosts_settings().files;
    if (auto alias = destination.find("hostkeyalias");
        alias != destination.end() && !alias->second.empty() && ascii_lowercase(alias->second) != "none")
        settings.host_key_alias = alias->second;
    return settings;
}

// The name must be spelt as known_hosts spells it, or the lookup finds nothing: build-01 on port
// 22 stays "build-01", on port 2222 it is "[build-01]:2222". An alias replaces host and port
// together.
std::string known_hosts_name(const KnownHostsSettings& settings, std::string_view address) {
    if (settings.host_key_alias) return *settings.host_key_alias;
    const auto [host, port] = split_host_port(address);
    if (port == 22) return host;
    return fmt::format("[{}]:{}", host, port);
}

std::vector<KnownHostEntry> parse_known_hosts_lines(std::string_view output) {
    std::vector<KnownHostEntry> entries;
    for (std::string_view line : lines_of(output)) {
        line = trim(line);
        if (line.empty() || line.starts_with('#')) continue;
        std::vector<std::string_view> words = split_words(line);
        std::optional<std::string> marker;
        std::size_t next = 0;
        // A marker such as @revoked stands before the host list and moves the other fields by one,
        // so such a line needs four words where a plain one needs three. The host list itself is
        // not compared here.
        if (!words.empty() && words.front().starts_with('@')) {
            marker = std::string(words.front());
            next = 1;
        }
        // The host list, the key type and the key.
        if (words.size() < next + 3) continue;
        auto blob = base64_decode(words[next + 2]);
        if (!blob) continue;
        entries.push_back({std::string(words[next + 1]), std::move(*blob), std::move(marker)});
    }
    return entries;
}

Result<std::vector<KnownHostEntry>> known_hosts_lookup(const KnownHostsSettings& settings,
                                                       std::string_view address) {
    const std::string name = known_hosts_name(settings, address);
    std::vector<KnownHostEntry> entries;
    for (const std::filesystem::path& file : settings.files) {
        std::error_code error;
        // A file that does not exist is normal, for example when a user has no second known_hosts,
        // so it is passed over and the error code is ignored.
        if (!std::filesystem::is_regular_file(file, error)) continue;
        // ssh-keygen's answer is a function of the name and the file alone.
        const std::vector<std::string> argv{settings.keygen, "-F", name, "-f", file.string()};
        FileAnswers& kept = known_hosts_answers();
        std::optional<FileAnswers::Answer> answer = kept.find(argv, {file});
        if (!answer) {
            const std::int64_t began = kept.now_ns();
            auto run = run_captured(argv);
            if (!run) return std::unexpected(failure(texts::host_key_unreadable, texts::keygen_not_run));
            answer = FileAnswers::Answer{.status = exit_code_of(run->status).value_or(-1),
                                         .out = std::move(run->out)};
            // Statuses 0 and 1 are real answers, "found" and "not found". Anything else, including
            // the -1 for a status without an exit code, may be a passing fault and is asked again
            // next time.
            if (answer->status == 0 || answer->status == 1) kept.keep(argv, {file}, began, *answer);
        }
        const auto code = answer->status;
        // No entry in this file; the next one may still have the host.
        if (code == 1) continue;
        // One unreadable file ends the whole lookup, and entries from earlier files are dropped,
        // so the caller does not take a partial list for a full one.
        if (code != 0)
            return std::unexpected(failure_with_message(
                texts::host_key_unreadable, std::string(texts::keygen_could_not_read) + file.string()));
        auto found = parse_known_hosts_lines(utf8_lossy(answer->out));
        entries.insert(entries.end(), std::make_move_iterator(found.begin()),
                       std::make_move_iterator(found.end()));
    }
    return entries;
}

// Follows OpenSSH's own form, which has no base64 padding: 32 digest bytes encode to 44
// characters, the last of them "=", which leaves 43. If the digest fails, the bare prefix is
// returned.
std::string key_fingerprint(ByteView key_blob) {
    auto digest = sha256(key_blob);
    std::string text = digest ? base64_encode(*digest) : std::string();
    while (text.ends_with('=')) text.pop_back();
    return "SHA256:" + text;
}

// Reads the two numbers after "OpenSSH_": "OpenSSH_9.6p1" gives 9 and 6, so true, and
// "OpenSSH_for_Windows_8.1p1" gives 8 and 1, so false. They are compared as numbers, which puts
// 8.10 above 8.5. Text that does not fit this form gives false.
bool openssh_version_is_8_5_or_newer(std::string_view text) {
    const std::size_t at = text.find("OpenSSH_");
    if (at == std::string_view::npos) return false;
    text.remove_prefix(at + 8);
    if (text.starts_with("for_Windows_")) text.remove_prefix(12);
    auto digits = [](std::string_view s) {
        std::size_t n = 0;
        while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
        return n;
    };
    const std::size_t major_len = digits(text);
    std::uint32_t major = 0;
    // When no digits follow, the range is empty and from_chars reports an error, so a missing
    // major number also ends here.
    if (std::from_chars(text.data(), text.data() + major_len, major).ec != std::errc()) return false;
    text.remove_prefix(major_len);
    if (text.empty()) return false;
    text.remove_prefix(1);  // the separator
    const std::size_t minor_len = digits(text);
    if (minor_len == 0) return false;
    std::uint32_t minor = 0;
    if (std::from_chars(text.data(), text.data() + minor_len, minor).ec != std::errc()) return false;
    return major > 8 || (major == 8 && minor >= 5);
}

bool probe_openssh_8_5_or_newer() {
    auto run = run_captured({"ssh", "-V"});
    if (!run) return false;
    // ssh prints its version on standard error, so both streams are searched; the exit status is
    // not looked at.
    return openssh_version_is_8_5_or_newer(utf8_lossy(run->out + run->err));
}

bool openssh_8_5_or_newer() {
    // Probed once, on the first call, and kept for the life of the process; an ssh replaced
    // meanwhile is noticed after a restart.
    static const bool answer = probe_openssh_8_5_or_newer();
    return answer;
}

// With this set to no, ssh does not consult host key fingerprints published in DNS.
std::vector<std::string> base_ssh_options() {
    return {"-o", "VerifyHostKeyDNS=no"};
}

// The base options are the same for any route; the host key part comes from pin_host_key, which is
// given the reader and the private directory to work with. If it fails, its failure is returned
// and no options are.
Result<HostKeyOptions> host_key_options(const HostKeyRoute& route, const std::optional<std::string>& pin,
                                        const PrivateDir& dir, const SshSettingsReader& reader,
                                        const PinHostKey& pin_host_key) {
    HostKeyOptions options;
    options.base = base_ssh_options();
    options.host_keys = TRY(pin_host_key(0, route.hop_options, pin, route.host, route.words, reader, dir));
    return options;
}

}  // namespace tavlin::ssh
