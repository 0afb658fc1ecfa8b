// Pinned host keys. A server item can pin its host key (an OpenSSH SHA256 fingerprint); one hop's
// ssh then accepts that key and no other. With OpenSSH 8.5 or newer a KnownHostsCommand compares
// every offered key with the pin (and records each one it was offered in the run's "seen-<hop>"
// file); with an older ssh the hop is held to the person's own known_hosts entries that carry the
// pinned key, written to a file of the run's private directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "ssh/private_dir.hpp"
#include "ssh/run_config.hpp"

namespace tavlin::ssh {

namespace texts::host_pin {
inline constexpr std::string_view host_fingerprint_unsupported = "host_fingerprint_unsupported";
inline constexpr std::string_view unsupported_message =
    "{}'s pinned host key is not a SHA256 fingerprint; pin it as ssh-keygen -l prints it (SHA256:…)";
inline constexpr std::string_view host_key_unknown = "host_key_unknown";
inline constexpr std::string_view unknown_old_ssh_message =
    "this computer's ssh (older than OpenSSH 8.5) can check the key your vault pins for {} only against your "
    "known_hosts, which has no key for it, so nothing was sent. Update OpenSSH on this computer, then try "
    "again.";
inline constexpr std::string_view host_key_mismatch = "host_key_mismatch";
inline constexpr std::string_view mismatch_message =
    "{}'s host key in your known_hosts is not the one the vault pins for it — nothing was sent.";
inline constexpr std::string_view host_key_revoked = "host_key_revoked";
inline constexpr std::string_view revoked_message =
    "{}'s pinned host key ({}) is marked revoked in your known_hosts, so nothing was sent. {}";
inline constexpr std::string_view pinned_not_written = "the pinned known_hosts could not be written";
inline constexpr std::string_view known_hosts_prefix = "known_hosts-";
inline constexpr std::string_view script_name = "tavlin-host-key";
// $1 the record file, $2 the pin word, $3 the host, $4 the offered key's fingerprint, $5 its
// type, $6 the key in base64.
inline constexpr std::string_view script =
    "if [ \"$4\" = \"NONE\" ]; then exit 0; fi; echo \"$4\" >> \"$1\"; "
    "if [ \"$4\" = \"$2\" ]; then echo \"$3\" \"$5\" \"$6\"; fi; exit 0";
}  // namespace texts::host_pin

// The 43 characters after "SHA256:" of a fingerprint: ASCII letters, digits, "+" and "/".
bool is_fingerprint_text(std::string_view text);
// 50 characters: "SHA256:" and 43 fingerprint characters.
bool is_valid_pin(std::string_view pin);
// A key comment of ASCII letters, digits, "-", "." and "_" only.
bool key_comment_is_plain(std::string_view comment);
// A record file path ssh may be given inside an option: absolute, of ASCII letters, digits, "/",
// ".", "_" and "-" only.
bool is_plain_record_path(std::string_view path);

// An entry marked "@revoked" carries the pinned fingerprint.
bool pin_is_revoked(const std::vector<KnownHostEntry>& entries, std::string_view pin);
// An unmarked entry whose key has the pinned fingerprint and is not among the revoked entries.
bool entry_matches_pin(const KnownHostEntry& entry, std::string_view pin,
                       const std::vector<KnownHostEntry>& revoked);
// "socket_unavailable", "the pinned known_hosts could not be written".
Failure pinned_file_failure();

// The KnownHostsCommand option of hop `hop` (its record file "seen-<hop>" in `dir`); none when
// the record path is not plain or the pin is given but not valid.
std::optional<std::string> known_hosts_command_option(const std::filesystem::path& dir, unsigned hop,
                                                      const std::optional<std::string>& pin);

// Writes the person's known_hosts entries for `host` that carry the pin to a new
// "known_hosts-<16 hex>" (mode 0600) in `dir`; its path, or the refusal.
Result<std::filesystem::path> pin_host_fingerprint(const KnownHostsSettings& settings, std::string_view host,
                                                   std::string_view pin, const PrivateDir& dir);

// One hop's host-key options: the hop options, then what pins the key, then the
// KnownHostsCommand. `openssh_8_5` is the version probe's answer.
Result<std::vector<std::string>> pin_host_key(unsigned hop, const std::vector<std::string>& hop_options,
                                              const std::optional<std::string>& pin, const std::string& host,
                                              const std::vector<std::string>& hop_words,
                                              const SshSettingsReader& reader, const PrivateDir& dir,
                                              bool openssh_8_5);
// The same with the process's own version probe (the form host_key_options takes).
Result<std::vector<std::string>> pin_host_key(unsigned hop, const std::vector<std::string>& hop_options,
                                              const std::optional<std::string>& pin, const std::string& host,
                                              const std::vector<std::string>& hop_words,
                                              const SshSettingsReader& reader, const PrivateDir& dir);

}  // namespace tavlin::ssh
