#include "ssh/settings_cache.hpp"

#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include "core/trusted_program.hpp"
#include "core/words.hpp"
#include "ssh/child_process.hpp"
#include "ssh/wrapper.hpp"

namespace tavlin::ssh {
namespace {

using Watched = std::vector<std::pair<std::filesystem::path, SshSettingsCache::Stamp>>;

// ssh's options that take a value (its getopt string), the rest are flags.
constexpr std::string_view valued_options = "bceilmopBDEFIJLOPQRSwW";
constexpr std::string_view flag_options = "1246afgknqstvxACGKMNTVXYy";
// ssh follows Includes this deep.
constexpr int include_depth = 16;

std::string argv_key(const std::vector<std::string>& argv) {
    std::string key;
    for (const std::string& word : argv) {
        key += word;
        key.push_back('\0');
    }
    return key;
}

// How the words reach ssh's configuration: the "-F" file (the last one named) and the "-o" lines,
// and the key they are kept under: every word up to the remote command, and whether there is one
// (its text changes nothing ssh -G prints). None: words this code does not read as ssh does.
struct ReadWords {
    std::string key;
    std::optional<std::string> config;
    std::vector<std::string> lines;
};

std::optional<ReadWords> read_words(const std::vector<std::string>& words) {
    if (words.empty()) return std::nullopt;
    ReadWords read;
    bool host = false;
    std::size_t i = 1;
    // ssh reads options before and after the destination, up to the command or a "--".
    for (; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--") {
            if (host) break;
            if (++i == words.size()) return std::nullopt;
            host = true;
            continue;
        }
        if (word.size() < 2 || word[0] != '-') {
            if (host) break;
            host = true;
            continue;
        }
        for (std::size_t at = 1; at < word.size(); ++at) {
            const char option = word[at];
            if (valued_options.find(option) != std::string_view::npos) {
                std::string value = word.substr(at + 1);
                if (value.empty()) {
                    if (++i == words.size()) return std::nullopt;
                    value = words[i];
                }
                if (option == 'F') read.config = value;
                if (option == 'o') read.lines.push_back(value);
                break;
            }
            if (flag_options.find(option) == std::string_view::npos) return std::nullopt;
        }
    }
    if (!host) return std::nullopt;
    read.key = argv_key({words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i)});
    read.key += i < words.size() ? "\x01command" : "\x01none";
    return read;
}

std::int64_t ns_of(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<SshSettingsCache::Stamp> stamp_of(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return SshSettingsCache::Stamp{};
        return std::nullopt;
    }
    return SshSettingsCache::Stamp{.present = true,
                                   .device = info.st_dev,
                                   .inode = info.st_ino,
                                   .mode = info.st_mode,
                                   .size = info.st_size,
                                   .modified_ns = ns_of(info.st_mtim),
                                   .changed_ns = ns_of(info.st_ctim)};
}

bool is_space(char c) {
    return ascii_white_space.find(c) != std::string_view::npos;
}

// A configuration line's keyword (lower case) and the rest after it and its "=" or blanks.
std::pair<std::string, std::string_view> keyword_of(std::string_view line) {
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    std::size_t end = 0;
    while (end < line.size() && !is_space(line[end]) && line[end] != '=') ++end;
    std::string keyword = ascii_lowercase(line.substr(0, end));
    line.remove_prefix(end);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    if (!line.empty() && line.front() == '=') line.remove_prefix(1);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    return {std::move(keyword), line};
}

// The arguments of an Include line as ssh splits them (blanks between, quotes around, a backslash
// before a quote or backslash); none when a quote is left open.
std::optional<std::vector<std::string>> include_words(std::string_view rest) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while (true) {
        while (at < rest.size() && is_space(rest[at])) ++at;
        if (at == rest.size() || rest[at] == '#') return words;
        std::string word;
        char quote = 0;
        for (; at < rest.size(); ++at) {
            const char c = rest[at];
            if (quote == 0 && is_space(c)) break;
            if (c == '\\' && at + 1 < rest.size() &&
                (rest[at + 1] == '"' || rest[at + 1] == '\'' || rest[at + 1] == '\\')) {
                word.push_back(rest[++at]);
            } else if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (c == quote) {
                quote = 0;
            } else {
                word.push_back(c);
            }
        }
        if (quote != 0) return std::nullopt;
        words.push_back(std::move(word));
    }
}

bool has_glob(std::string_view text) {
    return text.find_first_of("*?[") != std::string_view::npos;
}

// Follows one configuration source as ssh would read it, noting the state of every file and folder
// its answer depends on. False: the source holds what cannot be told from files.
class Follower {
public:
    Follower(const std::filesystem::path& user_dir, const std::filesystem::path& system_dir, Watched& watched)
        : user_dir_(user_dir), system_dir_(system_dir), watched_(watched) {}

    bool file(const std::filesystem::path& path, bool user, int depth) {
        const auto stamp = watch(path);
        if (!stamp) return false;
        if (!stamp->present || !S_ISREG(stamp->mode)) return true;
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        return this->text(text, user, depth);
    }

    bool text(std::string_view text, bool user, int depth) {
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            const std::string_view line = text.substr(0, end);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            const auto [keyword, rest] = keyword_of(line);
            if (keyword == "match") return false;
            if (keyword == "include" && !include(rest, user, depth)) return false;
        }
        return true;
    }

private:
    std::optional<SshSettingsCache::Stamp> watch(const std::filesystem::path& path) {
        auto stamp = stamp_of(path);
        if (stamp) watched_.emplace_back(path, *stamp);
        return stamp;
    }

    bool include(std::string_view rest, bool user, int depth) {
        if (depth >= include_depth) return false;
        const auto patterns = include_words(rest);
        if (!patterns) return false;
        for (const std::string& written : *patterns) {
            if (written.find_first_of("%$") != std::string::npos) return false;
            std::filesystem::path pattern;
            if (written.starts_with("~/")) {
                pattern = user_dir_.parent_path() / written.substr(2);
            } else if (written.starts_with('~')) {
                return false;
            } else if (written.starts_with('/')) {
                pattern = written;
            } else {
                pattern = (user ? user_dir_ : system_dir_) / written;
            }
            if (has_glob(pattern.parent_path().string())) return false;
            if (!has_glob(pattern.filename().string())) {
                if (!file(pattern, user, depth + 1)) return false;
                continue;
            }
            // A file that comes to match later shows as a change of the folder.
            if (!watch(pattern.parent_path())) return false;
            glob_t found{};
            const int code = ::glob(pattern.c_str(), 0, nullptr, &found);
            if (code != 0 && code != GLOB_NOMATCH) {
                ::globfree(&found);
                return false;
            }
            std::vector<std::filesystem::path> matched(found.gl_pathv, found.gl_pathv + found.gl_pathc);
            ::globfree(&found);
            for (const std::filesystem::path& each : matched)
                if (!file(each, user, depth + 1)) return false;
        }
        return true;
    }

    const std::filesystem::path& user_dir_;
    const std::filesystem::path& system_dir_;
    Watched& watched_;
};

// The program a word names, found on PATH as exec finds it; none when PATH holds a relative entry
// (exec would look in the working folder).
std::optional<std::filesystem::path> program_path(const std::string& word) {
    if (word.find('/') != std::string::npos) return word;
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path ? path : "";
    for (std::size_t start = 0;;) {
        const std::size_t end = dirs.find(':', start);
        if (!dirs.substr(start, end - start).starts_with('/')) return std::nullopt;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    // The program a guarded name starts is the trusted one (ssh/child_process), whatever stands first.
    if (is_guarded_program(word)) {
        auto trusted = search_trusted_program(word, dirs).found;
        if (!trusted) return std::nullopt;
        return std::filesystem::path(std::move(trusted->path));
    }
    auto found = find_in_path(word, dirs);
    if (!found) return std::nullopt;
    return std::filesystem::path(std::move(*found));
}

// What ssh -G's answer depends on beyond the words and files: the environment (its "${...}" and
// defaults such as SSH_AUTH_SOCK), the user and the host name (its "%" tokens).
std::string surroundings() {
    std::string text;
    for (char** each = environ; each && *each; ++each) {
        text += *each;
        text.push_back('\0');
    }
    text += std::to_string(::geteuid());
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) text += host;
    return text;
}

// What an answer for the same words is kept under besides them: the input and the surroundings.
std::string rest_key(const std::optional<std::string>& input) {
    return (input ? "input\x02" + *input : std::string("no input")) + '\x02' + surroundings();
}

// Whether every present watched file was last changed before `settle` ahead of the read's start:
// a change within the same clock tick as the read would leave the same stamps.
bool settled(const Watched& watched, std::int64_t began_ns, std::chrono::nanoseconds settle) {
    const std::int64_t before = began_ns - settle.count();
    for (const auto& [path, stamp] : watched)
        if (stamp.present && (stamp.changed_ns >= before || stamp.modified_ns >= before)) return false;
    return true;
}

// Whether every watched file is as it was.
bool unchanged(const Watched& watched) {
    for (const auto& [path, stamp] : watched)
        if (stamp_of(path) != std::optional<SshSettingsCache::Stamp>(stamp)) return false;
    return true;
}

}  // namespace

SshSettingsCache::SshSettingsCache(SettingsCacheSetup setup) : setup_(std::move(setup)) {}

const std::filesystem::path& SshSettingsCache::user_dir() const {
    if (!setup_.user_dir.empty()) return setup_.user_dir;
    std::lock_guard lock(mutex_);
    if (!user_dir_) {
        const passwd* entry = ::getpwuid(::geteuid());
        user_dir_ =
            entry && entry->pw_dir ? std::filesystem::path(entry->pw_dir) / ".ssh" : std::filesystem::path();
    }
    return *user_dir_;
}

bool SshSettingsCache::knows(const std::vector<std::string>& words) const {
    const auto read = read_words(words);
    if (!read) return false;
    std::lock_guard lock(mutex_);
    return entries_.contains(read->key);
}

std::optional<SshDestination> SshSettingsCache::find(const std::vector<std::string>& words,
                                                     const std::optional<std::string>& input) {
    const auto read = read_words(words);
    if (!read) return std::nullopt;
    const std::string rest = rest_key(input);
    std::unique_lock lock(mutex_);
    auto same_words = entries_.find(read->key);
    if (same_words == entries_.end()) return std::nullopt;
    auto found = same_words->second.find(rest);
    if (found == same_words->second.end()) return std::nullopt;
    Entry entry = found->second;
    lock.unlock();
    if (unchanged(entry.watched)) return std::move(entry.settings);
    // A changed answer goes (another thread may have dropped it or the words meanwhile).
    lock.lock();
    if (same_words = entries_.find(read->key); same_words != entries_.end()) {
        same_words->second.erase(rest);
        if (same_words->second.empty()) entries_.erase(same_words);
    }
    return std::nullopt;
}

void SshSettingsCache::keep(const std::vector<std::string>& words, const std::optional<std::string>& input,
                            std::int64_t began_ns, const SshDestination& settings) {
    const auto read = read_words(words);
    if (!read) return;
    // Canonicalisation asks DNS, which no file tells.
    if (auto canonical = settings.find("canonicalizehostname");
        canonical != settings.end() && canonical->second != "false")
        return;
    const auto program = program_path(words.front());
    const auto program_stamp = program ? stamp_of(*program) : std::nullopt;
    const auto own_stamp = stamp_of(setup_.program);
    if (!program_stamp || !own_stamp || !program_stamp->present || !own_stamp->present ||
        program_stamp->device != own_stamp->device || program_stamp->inode != own_stamp->inode)
        return;

    Entry entry{.settings = settings, .watched = {{*program, *program_stamp}}};
    Follower follow(user_dir(), setup_.system_dir, entry.watched);
    for (const std::string& line : read->lines) {
        const auto [keyword, rest] = keyword_of(line);
        if (keyword == "match" || keyword == "include") return;
    }
    if (read->config) {
        if (*read->config == "/dev/stdin" && input) {
            if (!follow.text(*input, true, 0)) return;
        } else if (ascii_lowercase(*read->config) != "none") {
            if (!follow.file(*read->config, true, 0)) return;
        }
    } else {
        if (user_dir().empty()) return;
        if (!follow.file(user_dir() / "config", true, 0)) return;
        if (!follow.file(setup_.system_config, false, 0)) return;
    }
    if (!settled(entry.watched, began_ns, setup_.settle)) return;

    const std::string rest = rest_key(input);
    std::lock_guard lock(mutex_);
    if (entries_.size() >= setup_.capacity) entries_.clear();
    entries_[read->key].insert_or_assign(rest, std::move(entry));
}

SshSettingsCache& ssh_settings_cache() {
    static SshSettingsCache cache;
    return cache;
}

FileAnswers::FileAnswers(SettingsCacheSetup setup) : setup_(std::move(setup)) {}

std::optional<FileAnswers::Answer> FileAnswers::find(const std::vector<std::string>& argv,
                                                     const std::vector<std::filesystem::path>& files) {
    if (argv.empty()) return std::nullopt;
    std::string key = argv_key(argv);
    std::unique_lock lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return std::nullopt;
    Entry entry = found->second;
    lock.unlock();
    // The files named must be the ones watched, with the program first.
    bool same = entry.watched.size() == files.size() + 1;
    for (std::size_t i = 0; same && i < files.size(); ++i) same = entry.watched[i + 1].first == files[i];
    if (same && unchanged(entry.watched)) return std::move(entry.answer);
    lock.lock();
    entries_.erase(key);
    return std::nullopt;
}

void FileAnswers::keep(const std::vector<std::string>& argv, const std::vector<std::filesystem::path>& files,
                       std::int64_t began_ns, Answer answer) {
    if (argv.empty()) return;
    const auto program = program_path(argv.front());
    if (!program) return;
    Entry entry{.answer = std::move(answer), .watched = {}};
    std::vector<std::filesystem::path> watched{*program};
    watched.insert(watched.end(), files.begin(), files.end());
    for (const std::filesystem::path& path : watched) {
        const auto stamp = stamp_of(path);
        if (!stamp) return;
        entry.watched.emplace_back(path, *stamp);
    }
    if (!settled(entry.watched, began_ns, setup_.settle)) return;
    std::lock_guard lock(mutex_);
    if (entries_.size() >= setup_.capacity) entries_.clear();
    entries_.insert_or_assign(argv_key(argv), std::move(entry));
}

FileAnswers& known_hosts_answers() {
    static FileAnswers answers;
    return answers;
}

}  // namespace tavlin::ssh
