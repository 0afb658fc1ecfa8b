// The settings file state.json: what this computer remembers about its pairing and about agent
// tools. The desktop application reads and writes it; the command modes only read it.
//
// Every change takes lock_settings() (this process's mutex and the lock file "state.lock" beside
// the file, which every process on this home takes too), reads the file with its status, changes
// the Stored record and replaces the file atomically (save_stored). Readers take no lock: a
// replace is a rename, so a reader in any process sees the whole old file or the whole new one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/file_lock.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"
#include "tavlin_config.hpp"

namespace tavlin::app_base {

inline constexpr std::string_view state_file_name = "state.json";

// Device-key labels: this prefix and 24 lowercase hex digits (47 characters).
inline constexpr std::string_view device_key_label_prefix = "ai.tavlin.vault.device.";
inline constexpr std::size_t device_key_label_length = 47;
bool is_device_key_label(std::string_view text);

// The paired device; all five are required when read.
struct DeviceState {
    std::string tier;
    std::string api_origin;  // the server origin this device is paired with
    std::string device_id;
    std::string name;
    std::string key_storage;  // where the device key is kept

    friend bool operator==(const DeviceState&, const DeviceState&) = default;
};

// The whole file. The members are written in this order.
struct Stored {
    std::optional<DeviceState> device;
    std::optional<std::string> active_key;
    // Binds the device to a person: device_person_digest of the person's address.
    std::optional<std::string> device_person;
    std::optional<std::string> pending_key;
    bool agent_tools = false;
    // Any JSON value read from the file is kept and written back as it was (object members in
    // sorted order); null reads as none. Its meaning is agent_tools_mark() (agent_tools.hpp).
    std::optional<Json> agent_tools_mark;
    // Server origins where an agent-tools sign-in may still be open, and those whose sign-in
    // still has to be ended.
    std::vector<std::string> agent_tools_left;
    std::vector<std::string> agent_tools_ending;
    // Server origins where agent tools were on when they were switched off, so a sign-in may be
    // kept there, until one is seen removed. A file without it names none.
    std::vector<std::string> agent_tools_kept;

    friend bool operator==(const Stored&, const Stored&) = default;
};

// The outcome of a read.
enum class StoredStatus : std::uint8_t { loaded = 0, missing = 1, damaged = 2, unreadable = 3 };

struct StoredRead {
    StoredStatus status;  // loaded, missing or damaged
    // The parsed file when loaded; what salvage makes of the bytes (or of nothing) otherwise.
    Stored stored;
};

// ---- where the file lies ----------------------------------------------------------------------

// The application data directory, created with every missing parent. `Text` holds the
// resolver's error when there is no home directory; `Io` the error of creating the directory.
CommandResult<std::filesystem::path> app_dir();
// state.json in app_dir().
CommandResult<std::filesystem::path> state_file_path();
// The same directory as app_dir() for the command modes, without creating it; none when no
// home directory can be had.
std::optional<std::filesystem::path> data_dir_from_home();
// state.json in data_dir_from_home().
std::optional<std::filesystem::path> state_file_from_home();

// ---- reading and writing ----------------------------------------------------------------------

// Reads the whole file with read_regular_file (a final link refused, never blocking, 16 MiB at
// most). A missing file, or a link, pipe, socket or device in its place, is answered at once;
// any other error is retried after 5 ms, up to 5 reads in all, and the last error is the answer.
std::expected<std::string, FileReadFailure> read_with_retry(const std::filesystem::path& path,
                                                            Clock& clock = SteadyClock::shared());

// Strict: one JSON object and nothing after it; unknown members ignored; a member given twice,
// a member of the wrong kind, a device lacking one of its five texts, or nesting deeper than
// 128 levels fails. `device` may be an object or an array of its five texts.
Result<Stored> parse_stored(std::string_view bytes);

// Loaded, missing (salvage of nothing) or damaged (salvage of the bytes; of nothing when a link,
// pipe, socket or device stands in the file's place); the error of an unreadable file.
sys::IoResult<StoredRead> read_stored_with_status(const std::filesystem::path& path,
                                                  Clock& clock = SteadyClock::shared());
StoredStatus stored_status(const std::filesystem::path& path);

// read_with_retry and parse_stored, no salvage: what the command modes read.
Result<Stored> read_stored_strict(const std::filesystem::path& path);

// The device member's reader on its own (for a device record that comes from elsewhere): an
// object holding the five texts (other members ignored, none given twice) or an array of them.
Result<DeviceState> read_device_state(const Json& value);

// Pretty JSON, two spaces per level, no line break at the end.
Result<std::string> write_stored_json(const Stored& stored);

// What is kept of a damaged file: valid key labels, a device that passes check_api_origin (only
// beside a kept active key), and nothing else; agent tools off with a fresh mark, and every
// allowed origin and the kept device's origin in both origin lists.
Stored salvage_stored(std::string_view bytes);

// The Stored of any status at `path`; the empty Stored when the file is unreadable.
Stored stored_or_default(const std::filesystem::path& path);
// stored_or_default at state_file_path(); the empty Stored when there is no path. Never fails.
Stored load_stored_or_default();

// Whether the new file is sure to survive a power cut: false when the file was replaced but its
// directory could not be synced.
struct Saved {
    bool directory_synced = true;
    friend bool operator==(const Saved&, const Saved&) = default;
};

// The tail of every change of the file: write_stored_json (failure: `Text`) and
// replace_file_atomically onto `path` (failure: `Io`, the old file untouched). Call it holding
// lock_settings().
CommandResult<Saved> save_stored(const std::filesystem::path& path, const Stored& stored,
                                 FileOps& ops = RealFileOps::shared());

// Held around every read-modify-write of state.json: the process's mutex, then an exclusive
// flock on "state.lock" in the file's folder. Two desktop runs (or a run and a command) on one home
// thus never write back what the other changed meanwhile.
class SettingsLock {
public:
    SettingsLock(std::unique_lock<std::mutex> process, std::optional<FileLock> file)
        : process_(std::move(process)), file_(std::move(file)) {}

private:
    std::unique_lock<std::mutex> process_;
    std::optional<FileLock> file_;  // declared last, so released first
};

inline constexpr std::string_view kSettingsLockName = "state.lock";
inline constexpr std::string_view settings_lock_text = "the lock file {} could not be used: {}";

// Takes both locks for the settings file at `path`. Where the folder is missing nothing can be
// saved there, and where it cannot be written (read-only) the lock file is taken shared, so the
// change fails at its save as before. Failure: `Text` "the lock file <path> could not be used:
// <why>", with neither lock held.
CommandResult<SettingsLock> lock_settings(const std::filesystem::path& path);

// ---- server origins and the person ------------------------------------------------------------

// The maker's sign-in, API and vault web hosts: the only hosts the sign-in page is opened on.
inline constexpr std::array<std::string_view, 3> sign_in_hosts = {config::sign_in_host, config::api_host,
                                                                  config::vault_web_host};

// The hosts an agent-tools sign-in may talk to: the sign-in host, then the API host.
std::vector<std::string> sign_in_host_list();
// "https://" and each host of sign_in_host_list() that contains "api.", in the list's order.
std::vector<std::string> api_origin_allow_list();

inline constexpr std::string_view not_api_origin_text = "not a Tavlin API origin";
// The device unchanged when its api_origin equals an allowed origin exactly (no trailing slash,
// no case folding); else `Text` "not a Tavlin API origin".
CommandResult<DeviceState> check_api_origin(const DeviceState& device);

// SHA-256 in lowercase hex of "tavlin-device-person\n<api_origin>\n<device_id>\n<person>", the
// person trimmed of Unicode white space and in Unicode lower case. None when that leaves
// nothing (or the text is not UTF-8).
std::optional<std::string> device_person_digest(const DeviceState& device, std::string_view person);

// ---- read-only hooks of the command modes (no salvage, no lock) -------------------------------

// The stored device_person; none on any failure.
std::optional<std::string> read_device_person();

enum class PersonMatch : std::uint8_t { differs = 0, matches = 1, unknown = 2 };
// Whether `person` is the person the stored device is bound to; unknown when there is no home
// directory, the file cannot be read or parsed, or it has no device, no device_person, or the
// digest of `person` is none.
PersonMatch device_person_matches(std::string_view person);

// True when `origin` is one of agent_tools_left; false otherwise and on any failure.
bool origin_left_on(std::string_view origin);

// ---- page command -----------------------------------------------------------------------------

// The paired device {tier, api_origin, device_id, name, key_storage}, or null. Never fails.
CommandResult<OrderedJson> state_get();

// The device as the page and the file write it, members in declaration order.
OrderedJson device_json(const DeviceState& device);

}  // namespace tavlin::app_base
