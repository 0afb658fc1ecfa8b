/*
 * Keeps the agent-tools switch in the settings file together with a mark that changes at each
 * switch-off, and with lists of origins that still need settling. Changes of switch or identity
 * edit a Stored in memory and add origins to the lists; apply_agent_tools_change later asks a hook
 * about those origins and takes the settled ones off. Functions that save read the file again
 * under the settings lock and save before releasing it, so the slow or needless work stays outside
 * the lock. The start-up upgrade gives settings without a mark their first one.
 */
#include "app_base/agent_tools.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavlin::app_base {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t mark_id_bytes = 16;
constexpr AgentToolsState unsettled = AgentToolsState::unsettled;

AgentToolsMark invalid_mark() {
    return {.kind = AgentToolsMark::Kind::invalid, .first = false, .id = {}};
}

// Exactly 32 characters, the hex form of 16 bytes; an uppercase digit makes the whole mark
// invalid.
bool is_mark_id(std::string_view id) {
    return id.size() == 2 * mark_id_bytes &&
           std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A mark must never repeat: a process that noted the old one would miss a switch-off. Without
// the system's random source no sound mark can be made, and getrandom(2) fails only on a
// kernel too old to run this program at all, so the process stops rather than go on.
std::string new_mark_id() {
    auto bytes = random_bytes(mark_id_bytes);
    if (!bytes) {
        std::fprintf(stderr, "tavlin: the system's random source failed: %s\n",
                     failure_text(bytes.error()).c_str());
        std::abort();
    }
    return hex_encode(*bytes);
}

void add_once(std::vector<std::string>& list, std::string_view origin) {
    if (std::ranges::find(list, origin) == list.end()) list.emplace_back(origin);
}

void remove_all(std::vector<std::string>& list, std::string_view origin) {
    std::erase(list, origin);
}

// The same length and no origin the list did not already hold: settling only reordered it.
bool same_origins(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    // Order has to be ignored because settling moves origins to the end. With left [B] and ending
    // [A, B], both unsettled, B is handled first and ending becomes [B, A], which needs no save.
    return before.size() == after.size() && std::ranges::all_of(after, [&](const std::string& o) {
               return std::ranges::find(before, o) != before.end();
           });
}

bool same_mark(const std::optional<Json>& a, const std::optional<Json>& b) {
    if (!a || !b) return !a && !b;
    return json_equal(*a, *b);
}

}  // namespace

// A missing or null mark gives the default mark, while a malformed one gives invalid; callers
// treat the two differently. Members other than "id" and "first" are ignored.
AgentToolsMark agent_tools_mark(const Stored& stored) {
    if (!stored.agent_tools_mark || stored.agent_tools_mark->is_null()) return {};
    const Json& mark = *stored.agent_tools_mark;
    const AgentToolsMark invalid = invalid_mark();
    if (!mark.is_object()) return invalid;
    const auto id = mark.find("id");
    const auto first = mark.find("first");
    if (id == mark.end() || first == mark.end() || !id->is_string() || !first->is_boolean()) return invalid;
    if (!is_mark_id(id->get_ref<const std::string&>())) return invalid;
    return {.kind = AgentToolsMark::Kind::valid, .first = first->get<bool>(), .id = id->get<std::string>()};
}

// A malformed mark overrides a switch that is stored as on; a missing mark does not.
bool agent_tools_live(const Stored& stored) {
    return stored.agent_tools && agent_tools_mark(stored).kind != AgentToolsMark::Kind::invalid;
}

// Switching off makes a new id even when the switch was already off; switching on keeps a valid
// mark as it is. So no mark and on gives {first: true, id: X}, on again changes nothing, off gives
// {first: false, id: Y}, and on once more keeps Y with first false.
void set_agent_tools_mark(Stored& stored, bool on) {
    if (!on && stored.device) {
        record_origin_left(stored, stored.device->api_origin);
        // Must run before the exchange below, which overwrites the old switch value this test
        // needs.
        if (stored.agent_tools) add_once(stored.agent_tools_kept, stored.device->api_origin);
    }
    const bool was_on = std::exchange(stored.agent_tools, on);
    const AgentToolsMark mark = agent_tools_mark(stored);
    bool first = false;
    std::string id;
    if (on && mark.kind == AgentToolsMark::Kind::valid) {
        first = mark.first;
        id = mark.id;
    } else {
        // True only for settings that already had agent tools on before they had any mark.
        // Replacing a malformed mark gives false.
        first = on && mark.kind == AgentToolsMark::Kind::absent && was_on;
        id = new_mark_id();
    }
    Json renewed = Json::object();
    renewed["first"] = first;
    renewed["id"] = std::move(id);
    stored.agent_tools_mark = std::move(renewed);
}

// The two lists empty under different conditions, see settle_agent_tools_origins, so the origin
// goes into both.
void record_origin_left(Stored& stored, std::optional<std::string_view> origin) {
    if (!origin) return;
    add_once(stored.agent_tools_left, *origin);
    add_once(stored.agent_tools_ending, *origin);
}

void record_origins_left(Stored& stored, std::span<const std::string> origins) {
    for (const std::string& origin : origins) record_origin_left(stored, origin);
}

std::optional<AgentToolsIdentity> agent_tools_identity(const Stored& stored) {
    if (!stored.device) return std::nullopt;
    return AgentToolsIdentity{stored.device->api_origin, stored.device->device_id, stored.active_key};
}

// Callers take the identity before their change and pass it here afterwards. The old origin is
// recorded by hand because stored.device may already name another one, and set_agent_tools_mark
// records only the current device's. It must come before that call, which clears the switch that
// decides about the kept list.
void follow_identity_change(Stored& stored, const std::optional<AgentToolsIdentity>& before) {
    if (agent_tools_identity(stored) == before) return;
    stored.device_person.reset();
    if (before) {
        record_origin_left(stored, before->api_origin);
        if (stored.agent_tools) add_once(stored.agent_tools_kept, before->api_origin);
    }
    set_agent_tools_mark(stored, false);
}

// Only ever switches off. Settings that cannot be read give an error and are not written.
CommandResult<Saved> switch_agent_tools(const fs::path& path, FileOps& ops) {
    const SettingsLock lock = TRY(lock_settings(path));
    auto read = read_stored_with_status(path);
    if (!read) return std::unexpected(text_error(settings_unreadable_text));
    Stored& stored = read->stored;
    const auto identity = agent_tools_identity(stored);
    set_agent_tools_mark(stored, false);
    follow_identity_change(stored, identity);
    return save_stored(path, stored, ops);
}

// An origin leaves the left and kept lists only if the hook really looked and did not answer
// unsettled. The ending list follows the state alone: anything but settled puts the origin there,
// even if it was not listed before.
void settle_agent_tools_origins(Stored& stored, std::span<const SettledOrigin> settled) {
    for (const auto& [origin, answer] : settled) {
        if (answer.looked && answer.state != unsettled) {
            remove_all(stored.agent_tools_left, origin);
            remove_all(stored.agent_tools_kept, origin);
        }
        remove_all(stored.agent_tools_ending, origin);
        if (answer.state != AgentToolsState::settled) stored.agent_tools_ending.push_back(origin);
    }
}

AgentToolsState apply_agent_tools_change(const SettleHook& hook, std::uint64_t seconds) {
    const auto path = state_file_from_home();
    if (!path) return unsettled;
    return apply_agent_tools_change(*path, hook, seconds);
}

// Returns the greatest state found, or unsettled when the settings cannot be read, locked or
// saved. The lists are worked out from a first read, then applied to a fresh one.
AgentToolsState apply_agent_tools_change(const fs::path& path, const SettleHook& hook,
                                         std::uint64_t seconds) {
    const auto first_read = read_stored_strict(path);
    if (!first_read) return unsettled;

    std::vector<std::string> origins;
    for (const auto& origin : first_read->agent_tools_left) add_once(origins, origin);
    for (const auto& origin : first_read->agent_tools_ending) add_once(origins, origin);
    if (first_read->device) add_once(origins, first_read->device->api_origin);

    // The hook may take seconds per origin, so it runs without the lock.
    AgentToolsState answer = AgentToolsState::settled;
    std::vector<SettledOrigin> settled;
    for (const auto& origin : origins) {
        const SettleAnswer found = hook(origin, seconds);
        // A keyring that cannot be asked hides nothing this computer knows of unless a sign-in
        // is recorded as kept there: a computer that never had one is not told one is left.
        const bool kept =
            std::ranges::find(first_read->agent_tools_kept, origin) != first_read->agent_tools_kept.end();
        // The maximum relies on the order of the AgentToolsState values, so a later, better answer
        // cannot hide a worse one. An origin not looked at and not in the kept list counts as
        // settled here, yet its real state is still passed on below and keeps it in the ending
        // list.
        answer = std::max(answer, found.looked || kept ? found.state : AgentToolsState::settled);
        settled.emplace_back(origin, found);
    }

    // Tried on a copy first, so a run that changes no list takes no lock and writes nothing.
    Stored preview = *first_read;
    settle_agent_tools_origins(preview, settled);
    if (same_origins(first_read->agent_tools_left, preview.agent_tools_left) &&
        same_origins(first_read->agent_tools_ending, preview.agent_tools_ending) &&
        same_origins(first_read->agent_tools_kept, preview.agent_tools_kept))
        return answer;

    const auto lock = lock_settings(path);
    if (!lock) return unsettled;
    // The hook may have run for a while, so the answers go onto what the file holds now; saving
    // the first read would undo changes made since.
    auto fresh = read_stored_with_status(path);
    if (!fresh) return unsettled;
    // A new mark means agent tools were switched meanwhile; that switch must stand as it is.
    if (!same_mark(first_read->agent_tools_mark, fresh->stored.agent_tools_mark))
        return fresh->status == StoredStatus::loaded ? answer : unsettled;
    Stored& stored = fresh->stored;
    const auto identity = agent_tools_identity(stored);
    settle_agent_tools_origins(stored, settled);
    follow_identity_change(stored, identity);
    // The answer cannot stand if the save fails, since the file still holds the old lists.
    if (!save_stored(path, stored)) return unsettled;
    return answer;
}

// Only a file that does not exist counts as having no mark; any other failure to read or parse
// gives invalid.
AgentToolsMark read_agent_tools_mark() {
    const AgentToolsMark invalid = invalid_mark();
    const auto path = state_file_from_home();
    if (!path) return invalid;
    const auto bytes = read_with_retry(*path);
    if (!bytes)
        return bytes.error().error.code == std::errc::no_such_file_or_directory ? AgentToolsMark{} : invalid;
    const auto stored = parse_stored(*bytes);
    if (!stored) return invalid;
    return agent_tools_mark(*stored);
}

// Returns whether anything changed. Agent tools on without a device name no origin, so every
// allowed one is recorded as left. A second run finds a mark and changes nothing.
bool upgrade_stored(Stored& stored) {
    const auto allowed = api_origin_allow_list();
    if (stored.agent_tools && !stored.device) {
        record_origins_left(stored, allowed);
        set_agent_tools_mark(stored, false);
        return true;
    }
    // A malformed mark is left for the person's next switch to replace.
    if (agent_tools_mark(stored).kind != AgentToolsMark::Kind::absent) return false;
    // Passes the switch's own value, so it stays as it was; if on, the new mark gets first = true.
    set_agent_tools_mark(stored, stored.agent_tools);
    for (const auto& origin : allowed) add_once(stored.agent_tools_ending, origin);
    return true;
}

void upgrade_settings_at_start() {
    if (const auto path = state_file_path()) upgrade_settings_at_start(*path);
}

// Failures are silent: without a saved mark, the next start finds the same work and tries again.
void upgrade_settings_at_start(const fs::path& path) {
    const auto first_read = read_stored_with_status(path);
    if (!first_read || first_read->status == StoredStatus::damaged) return;
    if (first_read->status == StoredStatus::loaded) {
        // Probing a copy spares the lock and the save when loaded settings are already upgraded.
        Stored probe = first_read->stored;
        if (!upgrade_stored(probe)) return;
    }

    const auto lock = lock_settings(path);
    if (!lock) return;
    auto fresh = read_stored_with_status(path);
    // A file damaged since the first read is left for the person as well.
    if (!fresh || fresh->status == StoredStatus::damaged) return;
    Stored& stored = fresh->stored;
    const auto identity = agent_tools_identity(stored);
    (void)upgrade_stored(stored);
    follow_identity_change(stored, identity);
    (void)save_stored(path, stored);
}

// Any failure to read gives the default state. A device whose origin fails the check still shows
// its name, but its origin is not filled in.
BridgeState read_bridge_state() {
    const auto path = app_base::state_file_from_home();
    if (!path) return {};
    const auto stored = app_base::read_stored_strict(*path);
    if (!stored) return {};
    BridgeState state;
    if (stored->device) {
        if (app_base::check_api_origin(*stored->device)) state.server_origin = stored->device->api_origin;
        state.device_name = stored->device->name;
    }
    state.agent_tools_live = app_base::agent_tools_live(*stored);
    return state;
}

}  // namespace tavlin::app_base
