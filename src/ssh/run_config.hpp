// A run's own ssh configuration and its host-key settings. A vault ssh run must not be steered by
// the person's ssh configuration to another host, key or channel, yet it keeps what makes the
// connection work: the run's configuration file holds only an allow-list of what `ssh -G` says.
// Also here: the host-key settings of a destination, the known_hosts lookup through ssh-keygen,
// key fingerprints, one `ssh -G` answer per run, and the probe for OpenSSH 8.5 or newer.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "ssh/private_dir.hpp"

namespace tavlin::ssh {

namespace texts {
inline constexpr std::string_view destination_unreadable = "destination_unreadable";
inline constexpr std::string_view ssh_g_not_run = "ssh -G could not be run";
inline constexpr std::string_view ssh_g_not_read = "ssh -G could not read where this command connects";
inline constexpr std::string_view config_not_written = "the run's ssh configuration could not be written";
inline constexpr std::string_view host_key_unreadable = "host_key_unreadable";
inline constexpr std::string_view keygen_not_run = "ssh-keygen could not be run to read known_hosts";
inline constexpr std::string_view keygen_could_not_read = "ssh-keygen could not read ";
}  // namespace texts

// What `ssh -G` prints for a destination: each setting's lower-case name and its value.
using SshDestination = std::map<std::string, std::string>;

// Reads the settings of a destination given ssh's words for it (the program first).
using SshSettingsReader = std::function<Result<SshDestination>(const std::vector<std::string>& words)>;

// Runs the first word with "-G" and the other words; failures "destination_unreadable". ssh's
// answer for the same words is given again while nothing it came from changed (settings_cache.hpp).
Result<SshDestination> read_ssh_destination(const std::vector<std::string>& words);
// The reading of `ssh -G` output: the first line of a keyword wins.
SshDestination parse_ssh_settings(std::string_view output);

// The 33 settings a run's configuration keeps.
const std::vector<std::string_view>& allowed_run_settings();

// Writes the allowed, non-empty settings of the destination, sorted, one "name value" line each,
// to a new "ssh_config-<16 hex>" (mode 0600) in the run's directory, and gives the option words
// without any "-F" pair, followed by "-F" and that file.
Result<std::vector<std::string>> write_run_ssh_config(const std::vector<std::string>& options,
                                                      const std::vector<std::string>& destination_words,
                                                      const SshSettingsReader& reader, const PrivateDir& dir);

// The same in its steps: the file's name and the option words, chosen before the settings are
// read; the text of the settings; the file written.
struct RunConfigFile {
    std::filesystem::path path;
    std::vector<std::string> options;
};
Result<RunConfigFile> name_run_ssh_config(const std::vector<std::string>& options, const PrivateDir& dir);
std::string run_ssh_config_text(const SshDestination& settings);
Result<void> write_run_ssh_config_file(const std::filesystem::path& file, std::string_view text);

// read_ssh_destination of words naming `config` after "-F", started before that file's text is
// known: ssh reads its configuration from standard input instead, and `text` (called while ssh
// starts, so it may wait) gives it. ssh reads the same lines from the pipe as from the file, so
// this is the answer the words get once the file holds that text. A failure of `text` is the
// answer. Words read before in this process wait for the text first, since their answer may be kept
// for it; the run folder the file lies in stands for any run's in what is kept.
Result<SshDestination> read_ssh_destination_config_later(const std::vector<std::string>& words,
                                                         const std::filesystem::path& config,
                                                         const std::function<Result<std::string>()>& text);
using SshSettingsLaterReader = std::function<Result<SshDestination>(
    const std::vector<std::string>& words, const std::filesystem::path& config,
    const std::function<Result<std::string>()>& text)>;

// One `ssh -G` answer per run: the reader answers the memo's own words from its cell, filled by
// the first successful read (concurrent first readers wait for it); other words are read afresh.
struct SshSettingsMemo {
    std::vector<std::string> words;
    SshSettingsReader reader;
    struct Cell {
        std::mutex mutex;
        std::optional<SshDestination> settings;
    };
    std::shared_ptr<Cell> cell = std::make_shared<Cell>();
};
SshSettingsReader memo_ssh_settings(SshSettingsMemo memo);

// The host-key settings of one destination.
struct KnownHostsSettings {
    std::vector<std::filesystem::path> files;
    std::string keygen = "ssh-keygen";
    std::optional<std::string> host_key_alias;
};

// "~" becomes HOME, "~/rest" HOME joined with the rest (the rest alone without HOME).
std::filesystem::path expand_tilde(std::string_view path);

// The four default known_hosts files (tilde-expanded), "ssh-keygen", no alias.
KnownHostsSettings default_known_hosts_settings();
KnownHostsSettings known_hosts_settings(const SshDestination& destination);

// The name known_hosts records the host under: the alias, the host alone on port 22, else
// "[host]:port".
std::string known_hosts_name(const KnownHostsSettings& settings, std::string_view address);

struct KnownHostEntry {
    std::string key_type;
    Bytes key_blob;
    std::optional<std::string> marker;  // "@revoked", "@cert-authority", ...
};

// The person's known_hosts entries for the host, through ssh-keygen -F over each file that is a
// regular file; failures "host_key_unreadable".
Result<std::vector<KnownHostEntry>> known_hosts_lookup(const KnownHostsSettings& settings,
                                                       std::string_view address);
inline Result<std::vector<KnownHostEntry>> known_hosts_lines(const KnownHostsSettings& settings,
                                                             std::string_view address) {
    return known_hosts_lookup(settings, address);
}
// The reading of one ssh-keygen -F answer.
std::vector<KnownHostEntry> parse_known_hosts_lines(std::string_view output);

// "SHA256:" and the unpadded base64 of the blob's SHA-256, as OpenSSH prints it.
std::string key_fingerprint(ByteView key_blob);

// True when `ssh -V`'s text names OpenSSH 8.5 or newer.
bool openssh_version_is_8_5_or_newer(std::string_view version_text);
// Runs "ssh -V" from PATH now; false when it cannot be run.
bool probe_openssh_8_5_or_newer();
// The probe, made once per process.
bool openssh_8_5_or_newer();

// The first options of every agent ssh run.
std::vector<std::string> base_ssh_options();

// One hop's host-key pinning (how it is done belongs to the pinned-host-key code): the hop's
// number, its options (the "-F" pair of its configuration), the pinned fingerprint, the host, the
// hop's ssh words, the settings reader and the run's directory; gives the hop's host-key options.
using PinHostKey = std::function<Result<std::vector<std::string>>(
    unsigned hop, const std::vector<std::string>& hop_options, const std::optional<std::string>& pin,
    const std::string& host, const std::vector<std::string>& hop_words, const SshSettingsReader& reader,
    const PrivateDir& dir)>;

// A direct run's route: its hop options, host and ssh words.
struct HostKeyRoute {
    std::vector<std::string> hop_options;
    std::string host;
    std::vector<std::string> words;
};

struct HostKeyOptions {
    std::vector<std::string> base;       // base_ssh_options()
    std::vector<std::string> host_keys;  // what pin_host_key gives for the route
};
Result<HostKeyOptions> host_key_options(const HostKeyRoute& route, const std::optional<std::string>& pin,
                                        const PrivateDir& dir, const SshSettingsReader& reader,
                                        const PinHostKey& pin_host_key);

}  // namespace tavlin::ssh
