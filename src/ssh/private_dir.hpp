// What every SSH run of this computer is assembled from: the private directory that holds a run's
// sockets and files, the fixed argument list every vault ssh begins with, the options that forbid
// connection sharing, the identity options of a run that signs in with one key, and the checks of
// host and login arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::ssh {

namespace texts {
inline constexpr std::string_view socket_unavailable = "socket_unavailable";
inline constexpr std::string_view private_dir_not_made = "a private directory could not be made";
inline constexpr std::string_view invalid_host = "invalid_host";
inline constexpr std::string_view invalid_host_message =
    "--host names one host, like build-01.example.com or build-01:2222 ([2001:db8::1]:22 for IPv6) — no "
    "user, "
    "scheme or path";
inline constexpr std::string_view client_name_prefix = "Tavlin Zuzid on ";
inline constexpr std::string_view client_name_default = "Tavlin Zuzid agent tools";
inline constexpr std::string_view key_sent_none =
    "The login your vault links to {} signs in with its SSH key, and Corvane sent none";
inline constexpr std::string_view nothing_sent_for =
    "Corvane sent no SSH key and no password for the login your vault links to {}";
inline constexpr std::string_view missing_secret_tail =
    ", so nothing was sent. Zuzid changes a server only by signing in as that login, never with this "
    "computer's own "
    "SSH keys or agent. Check the login and its SSH key on the server's page in Zuzid, then press again.";
inline constexpr std::string_view tmpdir_unusable = "tmpdir_unusable";
inline constexpr std::string_view tmpdir_unusable_message =
    "This computer's temporary folder has a character ssh reads as part of an option (a quote, a backslash, "
    "% or $, or "
    "a non-ASCII one), so nothing was sent. Set TMPDIR to a plain folder and press again.";
}  // namespace texts

// The folder private directories go in: TMPDIR when it is set and not empty, else "/tmp".
std::filesystem::path temp_dir_root();

// One directory that belongs to one run: "tavlin-<kind>-<pid>-<16 hex>" under temp_dir_root(),
// made with mode 0700 (never over an existing name). Dropping it removes the whole tree, quietly.
class PrivateDir {
public:
    PrivateDir() = default;
    explicit PrivateDir(std::filesystem::path path) : path_(std::move(path)) {}
    PrivateDir(PrivateDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    PrivateDir& operator=(PrivateDir&& other) noexcept;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir();

    const std::filesystem::path& path() const { return path_; }
    bool empty() const { return path_.empty(); }

private:
    std::filesystem::path path_;
};

// A private directory whose removal is left to the later clean-up (core/later_cleanup): when this
// goes, the caller moves on and the directory is removed after it.
struct LaterRemovedDir {
    std::optional<PrivateDir> dir;
    LaterRemovedDir() = default;
    explicit LaterRemovedDir(PrivateDir made) : dir(std::move(made)) {}
    LaterRemovedDir(const LaterRemovedDir&) = delete;
    LaterRemovedDir& operator=(const LaterRemovedDir&) = delete;
    ~LaterRemovedDir();
};

// The kinds of private directory: "jump", "ssh" (the vault agent), "askpass", "key" (the key agent).
// Failure: "socket_unavailable", "a private directory could not be made".
Result<PrivateDir> make_private_dir_of_kind(std::string_view kind);
// A "jump" directory: the run's own files (its ssh configuration, pinned known_hosts).
Result<PrivateDir> make_private_dir();
// Removes a tree and ignores every error.
void remove_tree_quietly(const std::filesystem::path& path);
void remove_private_dir(PrivateDir& dir);

// 16 zero-padded lowercase hexadecimal digits of a random 64-bit number; they name the run files
// "ssh_config-" and "known_hosts-". None when the system's random source fails.
std::optional<std::string> random_u64_hex();

// The fixed words every vault ssh run begins with, then the port, "-t" without a command, "--",
// user@host (an IPv6 host in brackets) and the command as one word.
std::vector<std::string> ssh_command_base(std::string_view host, std::uint16_t port, std::string_view user,
                                          const std::optional<std::string>& command);

// The words with "-o ControlMaster=no -o ControlPath=none -o ControlPersist=no -o VerifyHostKeyDNS=no"
// right after an ssh program word, unless they stand there already.
std::vector<std::string> add_no_shared_connection_options(const std::vector<std::string>& words);

// True when the last path component of the first word is "ssh" (ASCII case ignored).
bool is_ssh_program(const std::vector<std::string>& words);

// The options of a run that signs in with exactly one key held by a key agent.
struct IdentityKey {
    std::filesystem::path key_file;
    std::filesystem::path agent_socket;
};
struct IdentityOptions {
    std::vector<std::string> words;
    std::string agent;  // the agent socket path, or empty
};
IdentityOptions identity_options(const std::optional<IdentityKey>& key);

// 1 to 32 bytes, the first 'a'-'z' or '_', the rest 'a'-'z', '0'-'9', '.', '_' or '-'.
bool is_valid_login_name(std::string_view name);

// The host and port of a server address as the vault stores it; port 22 when absent or unreadable.
std::pair<std::string, std::uint16_t> split_host_port(std::string_view address);

// A host argument in canonical form "host:port" ("[v6]:port"), or "invalid_host".
Result<std::string> parse_host_arg(std::string_view text);

// The display name of this computer's agent-tools client.
std::string agent_tools_client_name(const std::optional<std::string>& computer_name);

// The host-trust run's reading of the login record Corvane seals for it.
std::optional<std::string> login_text_at(const Json& record, std::string_view pointer);
bool login_uses_key(const Json& record);
std::optional<Failure> failure_for_step(const std::optional<Failure>& failure, std::string_view step);
std::string missing_login_secret_text(std::string_view name, bool uses_key);

// The temporary folder's path as text when ssh can be given a file inside it in an option:
// printable ASCII without '"', '$', '%', '\'' or '\\'; else "tmpdir_unusable".
Result<std::string> check_temp_dir_path(const std::filesystem::path& path);

// True when every character of a key type name is an ASCII letter, digit, '-', '.' or '@'.
bool is_plain_key_type(std::string_view type);

}  // namespace tavlin::ssh
