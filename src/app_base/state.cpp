#include "app_base/state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "app_base/agent_tools.hpp"
#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json_fields.hpp"
#include "core/text.hpp"
#include "platform/glib_module.hpp"
#include "platform/paths.hpp"
#include "tavlin_config.hpp"

namespace tavlin::app_base {
namespace fs = std::filesystem;

namespace {

// A real state.json is a few hundred bytes; this only stops a runaway file from being read
// into memory whole.
constexpr std::size_t state_file_limit = std::size_t{16} << 20;
constexpr int read_attempts = 5;
constexpr std::chrono::milliseconds read_retry_pause{5};

// The records of the file, each member named once: the writer and the reader both follow these.
constexpr auto device_fields = record_fields<DeviceState>(
    "device", RecordRules{.array_form = true}, field("tier", &DeviceState::tier),
    field("api_origin", &DeviceState::api_origin), field("device_id", &DeviceState::device_id),
    field("name", &DeviceState::name), field("key_storage", &DeviceState::key_storage));

// Every member may be missing. The device and the key labels are written as null when there are
// none; the rest only when they hold something.
constexpr auto stored_fields =
    record_fields<Stored>("settings", field("device", &Stored::device, optional_record_codec<device_fields>),
                          field("active_key", &Stored::active_key),
                          field("device_person", &Stored::device_person, Presence::when_set),
                          field("pending_key", &Stored::pending_key),
                          field("agent_tools", &Stored::agent_tools, Presence::when_set),
                          field("agent_tools_mark", &Stored::agent_tools_mark, Presence::when_set),
                          field("agent_tools_left", &Stored::agent_tools_left, Presence::when_set),
                          field("agent_tools_ending", &Stored::agent_tools_ending, Presence::when_set),
                          field("agent_tools_kept", &Stored::agent_tools_kept, Presence::when_set));

bool is_lower_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// ---- salvage --------------------------------------------------------------------------------

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What may follow a number, true, false or null for it to count as a whole value.
bool ends_scalar(char c) {
    return is_json_space(c) || c == ',' || c == ':' || c == '"' || c == '[' || c == ']' || c == '{' ||
           c == '}';
}

// The length of the string literal at the front of `text` (which begins with a quote), or none
// when it does not end.
std::optional<std::size_t> string_extent(std::string_view text) {
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == '"') {
            return i + 1;
        }
    }
    return std::nullopt;
}

// The length of the array or object at the front of `text`, found by counting brackets outside
// string literals. Brackets of the wrong kind are left for the parser to refuse.
std::optional<std::size_t> container_extent(std::string_view text) {
    std::size_t depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            const auto len = string_extent(text.substr(i));
            if (!len) return std::nullopt;
            i += *len - 1;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (--depth == 0) return i + 1;
        }
    }
    return std::nullopt;
}

// The one JSON value at the front of `text` (JSON white space before it skipped), or none when
// it cannot be read whole. A number or literal must be followed by a byte that could end it, so
// "12abc" is no value, rather than 12.
std::optional<Json> value_at(std::string_view text) {
    const std::size_t start = std::min(text.size(), text.find_first_not_of(" \t\n\r"));
    text.remove_prefix(start);
    if (text.empty()) return std::nullopt;
    std::optional<std::size_t> len;
    if (text.front() == '"') {
        len = string_extent(text);
    } else if (text.front() == '[' || text.front() == '{') {
        len = container_extent(text);
    } else {
        len = std::ranges::find_if(text, ends_scalar) - text.begin();
    }
    if (!len) return std::nullopt;
    auto value = parse_json<Json>(text.substr(0, *len));
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Finds the member `name` in damaged text, without regard to its structure: its quoted name
// followed (after ASCII white space) by a colon, found exactly once, and one readable value
// after that colon.
std::optional<Json> find_member(std::string_view text, std::string_view name) {
    const std::string quoted = "\"" + std::string(name) + "\"";
    std::optional<std::size_t> colon;
    for (std::size_t at = text.find(quoted); at != std::string_view::npos; at = text.find(quoted, at + 1)) {
        std::size_t next = at + quoted.size();
        while (next < text.size() && is_ascii_space(text[next])) ++next;
        if (next == text.size() || text[next] != ':') continue;
        // Two members of that name: neither can be trusted.
        if (colon) return std::nullopt;
        colon = next;
    }
    if (!colon) return std::nullopt;
    return value_at(text.substr(*colon + 1));
}

std::optional<std::string> salvage_key_label(std::string_view text, std::string_view name) {
    const auto value = find_member(text, name);
    if (!value || !value->is_string()) return std::nullopt;
    std::string label = value->get<std::string>();
    if (!is_device_key_label(label)) return std::nullopt;
    return label;
}

std::optional<DeviceState> salvage_device(std::string_view text) {
    const auto value = find_member(text, "device");
    if (!value) return std::nullopt;
    auto device = read_device_state(*value);
    if (!device || !check_api_origin(*device)) return std::nullopt;
    return std::move(*device);
}

// ---- the person -----------------------------------------------------------------------------

// The person text trimmed and in Unicode's full lower case without language rules, so the same
// address gives the same text in every process whatever its locale; none when it is not UTF-8,
// or when the character data (the GLib module's) cannot be loaded.
std::optional<std::string> prepare_person(std::string_view person) {
    // Ill-formed bytes are never trimmed, so the trimmed text is UTF-8 exactly when the person is.
    const auto chars = utf8_code_points(trim_space(person));
    if (!chars) return std::nullopt;
    const auto& face = platform::glib_face();
    if (!face) return std::nullopt;
    return (*face)->unicode_lower(*chars);
}

Result<std::string> digest_hex(std::string_view text) {
    return hex_encode(TRY(sha256(byte_view(text))));
}

}  // namespace

bool is_device_key_label(std::string_view text) {
    return text.size() == device_key_label_length && text.starts_with(device_key_label_prefix) &&
           std::ranges::all_of(text.substr(device_key_label_prefix.size()), is_lower_hex);
}

// ---- where the file lies ----------------------------------------------------------------------

CommandResult<fs::path> app_dir() {
    auto dir = platform::data_dir();
    if (!dir) return std::unexpected(CommandError(dir.error()));
    if (auto made = platform::make_private_folder(*dir); !made)
        return std::unexpected(CommandError(made.error()));
    return std::move(*dir);
}

CommandResult<fs::path> state_file_path() {
    return TRY(app_dir()) / state_file_name;
}

std::optional<fs::path> data_dir_from_home() {
    auto dir = platform::data_dir();
    if (!dir) return std::nullopt;
    return std::move(*dir);
}

std::optional<fs::path> state_file_from_home() {
    auto dir = data_dir_from_home();
    if (!dir) return std::nullopt;
    return *dir / state_file_name;
}

// ---- reading and writing ----------------------------------------------------------------------

std::expected<std::string, FileReadFailure> read_with_retry(const fs::path& path, Clock& clock) {
    auto read_once = [&]() -> std::expected<std::string, FileReadFailure> {
        return to_string(TRY(read_regular_file(path, state_file_limit)));
    };
    // Reading again finds a missing file missing, and a pipe or a link in its place still there;
    // only a failed read (or a folder, which a writer may be about to replace) is worth another.
    auto worth_another = [](const FileReadFailure& failure) {
        if (failure.why == ReadRefusal::not_regular) return failure.type == S_IFDIR;
        return failure.error.code != std::errc::no_such_file_or_directory;
    };
    auto bytes = read_once();
    for (int attempt = 1; attempt < read_attempts && !bytes && worth_another(bytes.error()); ++attempt) {
        clock.sleep_for(read_retry_pause);
        bytes = read_once();
    }
    return bytes;
}

Result<DeviceState> read_device_state(const Json& value) {
    return read_record(device_fields, value);
}

Result<Stored> parse_stored(std::string_view bytes) {
    const Json root = TRY(parse_json<Json>(bytes));
    if (!root.is_object())
        return std::unexpected(failure(invalid_value_code, "the settings are not a JSON object"));
    return read_record(stored_fields, root);
}

sys::IoResult<StoredRead> read_stored_with_status(const fs::path& path, Clock& clock) {
    auto bytes = read_with_retry(path, clock);
    if (!bytes) {
        const FileReadFailure& failure = bytes.error();
        if (failure.error.code == std::errc::no_such_file_or_directory)
            return StoredRead{StoredStatus::missing, salvage_stored({})};
        // A pipe, a socket, a device or a link in the file's place holds no settings of ours:
        // read as a damaged file of which nothing could be salvaged.
        if (failure.why == ReadRefusal::not_regular && failure.type != S_IFDIR)
            return StoredRead{StoredStatus::damaged, salvage_stored({})};
        return std::unexpected(failure.error);
    }
    if (auto stored = parse_stored(*bytes)) return StoredRead{StoredStatus::loaded, std::move(*stored)};
    return StoredRead{StoredStatus::damaged, salvage_stored(*bytes)};
}

StoredStatus stored_status(const fs::path& path) {
    const auto read = read_stored_with_status(path);
    return read ? read->status : StoredStatus::unreadable;
}

Result<Stored> read_stored_strict(const fs::path& path) {
    auto bytes = read_with_retry(path);
    if (!bytes)
        return std::unexpected(failure_with_message("unreadable", file_failure_text(path, bytes.error())));
    return parse_stored(*bytes);
}

OrderedJson device_json(const DeviceState& device) {
    return write_record(device_fields, device);
}

Result<std::string> write_stored_json(const Stored& stored) {
    return write_json_pretty(write_record(stored_fields, stored));
}

Stored salvage_stored(std::string_view bytes) {
    Stored stored;
    stored.active_key = salvage_key_label(bytes, "active_key");
    stored.pending_key = salvage_key_label(bytes, "pending_key");
    // A device is trusted only beside the key it was paired with.
    if (stored.active_key) stored.device = salvage_device(bytes);
    record_origins_left(stored, api_origin_allow_list());
    set_agent_tools_mark(stored, false);
    return stored;
}

Stored stored_or_default(const fs::path& path) {
    auto read = read_stored_with_status(path);
    if (!read) return Stored{};
    return std::move(read->stored);
}

Stored load_stored_or_default() {
    const auto path = state_file_path();
    if (!path) return Stored{};
    return stored_or_default(*path);
}

CommandResult<Saved> save_stored(const fs::path& path, const Stored& stored, FileOps& ops) {
    const auto bytes = write_stored_json(stored);
    if (!bytes) return std::unexpected(CommandError(bytes.error()));
    const ReplaceOutcome outcome = replace_file_atomically(ops, path, *bytes);
    if (const auto* failed = std::get_if<NotReplaced>(&outcome))
        return std::unexpected(CommandError(failed->error));
    return Saved{.directory_synced = std::holds_alternative<Replaced>(outcome)};
}

CommandResult<SettingsLock> lock_settings(const fs::path& path) {
    static std::mutex process_lock;
    std::unique_lock process(process_lock);
    const fs::path lock_file = path.parent_path() / kSettingsLockName;
    auto file = FileLock::exclusive(lock_file);
    if (!file) {
        const IoError e = file.error();
        if (e == io_error_from_errno(ENOENT)) return SettingsLock(std::move(process), std::nullopt);
        if (e == io_error_from_errno(EROFS) || e == io_error_from_errno(EACCES) ||
            e == io_error_from_errno(EPERM))
            file = FileLock::shared(lock_file);
        if (!file)
            return std::unexpected(text_error(fmt::format(fmt::runtime(settings_lock_text),
                                                          lock_file.string(), io_error_text(file.error()))));
    }
    return SettingsLock(std::move(process), std::move(*file));
}

// ---- server origins and the person ------------------------------------------------------------

std::vector<std::string> sign_in_host_list() {
    return {config::sign_in_host, config::api_host};
}

std::vector<std::string> api_origin_allow_list() {
    std::vector<std::string> origins;
    for (const std::string& host : sign_in_host_list()) {
        std::string origin = "https://" + host;
        if (origin.find("api.") != std::string::npos) origins.push_back(std::move(origin));
    }
    return origins;
}

CommandResult<DeviceState> check_api_origin(const DeviceState& device) {
    const auto allowed = api_origin_allow_list();
    if (std::ranges::find(allowed, device.api_origin) == allowed.end())
        return std::unexpected(text_error(not_api_origin_text));
    return device;
}

std::optional<std::string> device_person_digest(const DeviceState& device, std::string_view person) {
    const auto prepared = prepare_person(person);
    if (!prepared || prepared->empty()) return std::nullopt;
    const std::string text =
        "tavlin-device-person\n" + device.api_origin + "\n" + device.device_id + "\n" + *prepared;
    auto digest = digest_hex(text);
    if (!digest) return std::nullopt;
    return std::move(*digest);
}

// ---- read-only hooks of the command modes -----------------------------------------------------

namespace {

Result<Stored> read_home_state() {
    const auto path = state_file_from_home();
    if (!path) return std::unexpected(failure("no_home", "there is no home directory"));
    return read_stored_strict(*path);
}

}  // namespace

std::optional<std::string> read_device_person() {
    auto stored = read_home_state();
    if (!stored) return std::nullopt;
    return std::move(stored->device_person);
}

PersonMatch device_person_matches(std::string_view person) {
    const auto stored = read_home_state();
    if (!stored || !stored->device || !stored->device_person) return PersonMatch::unknown;
    const auto digest = device_person_digest(*stored->device, person);
    if (!digest) return PersonMatch::unknown;
    return *digest == *stored->device_person ? PersonMatch::matches : PersonMatch::differs;
}

bool origin_left_on(std::string_view origin) {
    const auto stored = read_home_state();
    return stored && std::ranges::find(stored->agent_tools_left, origin) != stored->agent_tools_left.end();
}

// ---- page command -----------------------------------------------------------------------------

CommandResult<OrderedJson> state_get() {
    const Stored stored = load_stored_or_default();
    if (!stored.device) return OrderedJson(nullptr);
    return device_json(*stored.device);
}

}  // namespace tavlin::app_base
