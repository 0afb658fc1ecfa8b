// `ssh -G` answers kept for as long as nothing they came from has changed. Every vault ssh run
// reads its destination's settings twice before ssh may start (the person's configuration, then
// the run's own words); each read starts ssh, which costs more than the rest of the run's start.
// ssh's answer is a function of its words (not of the remote command's text), the environment, the
// host name, the program itself and the configuration files it reads, so an answer is kept with
// the state of each of those files (and of the folders its Include patterns look in) and given
// again only while every one of them is unchanged. What cannot be told from files is never kept:
// a configuration with a Match block (Match exec runs a program, Match localnetwork reads the
// network), host name canonicalisation (it asks DNS), an Include this code cannot follow, any ssh
// but the system's /usr/bin/ssh (its configuration files are known), and a file changed so
// recently that a change in the same clock tick could go unseen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ssh/run_config.hpp"

namespace tavlin::ssh {

struct SettingsCacheSetup {
    // The only program whose answers are kept (compared by file identity), and where it reads the
    // person's and the system's configuration.
    std::filesystem::path program = "/usr/bin/ssh";
    // The person's ~/.ssh: ssh takes it from the passwd entry, not from HOME. Empty: looked up.
    std::filesystem::path user_dir = {};
    std::filesystem::path system_config = "/etc/ssh/ssh_config";
    std::filesystem::path system_dir = "/etc/ssh";
    // Wall-clock time in nanoseconds, as file change times are kept.
    std::function<std::int64_t()> now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // A file changed less than this long before a read began may change again unseen.
    std::chrono::nanoseconds settle = std::chrono::seconds(2);
    std::size_t capacity = 64;
};

class SshSettingsCache {
public:
    explicit SshSettingsCache(SettingsCacheSetup setup = {});

    // `words` are ssh's (the program first, without "-G"); `input` what ssh reads on standard
    // input when a "-F /dev/stdin" names it as the configuration.
    // Whether some answer is kept for these words, whatever their input.
    bool knows(const std::vector<std::string>& words) const;
    // The kept answer, when everything it came from is as it was.
    std::optional<SshDestination> find(const std::vector<std::string>& words,
                                       const std::optional<std::string>& input);
    // Keeps the answer of a read that began at `began_ns` (this cache's now_ns) when it can be kept.
    void keep(const std::vector<std::string>& words, const std::optional<std::string>& input,
              std::int64_t began_ns, const SshDestination& settings);
    std::int64_t now_ns() const { return setup_.now_ns(); }

    // The state of one file or folder as it bears on an answer: absent, or its identity, size,
    // mode and change times.
    struct Stamp {
        bool present = false;
        dev_t device = 0;
        ino_t inode = 0;
        mode_t mode = 0;
        off_t size = 0;
        std::int64_t modified_ns = 0;
        std::int64_t changed_ns = 0;
        bool operator==(const Stamp&) const = default;
    };

private:
    struct Entry {
        SshDestination settings;
        std::vector<std::pair<std::filesystem::path, Stamp>> watched;
    };
    const std::filesystem::path& user_dir() const;

    SettingsCacheSetup setup_;
    mutable std::mutex mutex_;
    // By the words up to the remote command, then by the input and the surroundings.
    std::map<std::string, std::map<std::string, Entry>> entries_;
    mutable std::optional<std::filesystem::path> user_dir_;
};

// The process's own, used by read_ssh_destination and read_ssh_destination_config_later.
SshSettingsCache& ssh_settings_cache();

// Answers of a program whose output is a function of its words and of the files it is named to
// read alone (ssh-keygen -F over a known_hosts file: about 8 ms a start), kept while the program
// and those files are unchanged, and never for a file changed within the settle time of the run.
class FileAnswers {
public:
    struct Answer {
        int status = 0;
        std::string out;
    };
    explicit FileAnswers(SettingsCacheSetup setup = {});
    std::optional<Answer> find(const std::vector<std::string>& argv,
                               const std::vector<std::filesystem::path>& files);
    void keep(const std::vector<std::string>& argv, const std::vector<std::filesystem::path>& files,
              std::int64_t began_ns, Answer answer);
    std::int64_t now_ns() const { return setup_.now_ns(); }

private:
    struct Entry {
        Answer answer;
        std::vector<std::pair<std::filesystem::path, SshSettingsCache::Stamp>> watched;
    };
    SettingsCacheSetup setup_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The process's own, used by known_hosts_lookup.
FileAnswers& known_hosts_answers();

}  // namespace tavlin::ssh
