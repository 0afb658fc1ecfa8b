// The agent-tools switch in state.json, its mark and its two lists of server origins.
//
// The mark changes whenever agent tools are switched off, so a process that noted it earlier can
// tell that the switch went off in between. The lists name the server origins where an
// agent-tools sign-in may still be open (`agent_tools_left`) and those whose sign-in still has to
// be ended or its end confirmed (`agent_tools_ending`); they are emptied only by
// apply_agent_tools_change, as the sign-ins are settled.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_base/state.hpp"
#include "core/failure.hpp"
#include "core/files.hpp"

namespace tavlin::app_base {

// The mark as read from a Stored.
struct AgentToolsMark {
    enum class Kind : std::uint8_t {
        absent,   // missing or null
        invalid,  // not an object with a boolean "first" and an "id" of 32 lowercase hex digits
        valid,
    };
    Kind kind = Kind::absent;
    bool first = false;  // valid only: made for agent tools already on while the file had no mark
    std::string id;      // valid only

    friend bool operator==(const AgentToolsMark&, const AgentToolsMark&) = default;
};

AgentToolsMark agent_tools_mark(const Stored& stored);

// Agent tools are on and the mark is not invalid (an absent mark counts as live).
bool agent_tools_live(const Stored& stored);

// Switches agent tools on or off and renews the mark: switching off records the device's origin
// as left on (and as kept when agent tools were on) and always draws a new id; switching on
// keeps a valid mark, and draws a new id for an absent one (first = whether agent tools were
// already on) or an invalid one (first = false). The id is 16 bytes of the OS random source as
// 32 lowercase hex digits.
void set_agent_tools_mark(Stored& stored, bool on);

// Adds the origin to agent_tools_left and to agent_tools_ending where it is not yet; nothing
// for none.
void record_origin_left(Stored& stored, std::optional<std::string_view> origin);
void record_origins_left(Stored& stored, std::span<const std::string> origins);

// What agent tools are bound to.
struct AgentToolsIdentity {
    std::string api_origin;
    std::string device_id;
    std::optional<std::string> active_key;

    friend bool operator==(const AgentToolsIdentity&, const AgentToolsIdentity&) = default;
};

// None when there is no device.
std::optional<AgentToolsIdentity> agent_tools_identity(const Stored& stored);

// Called by every writer that changes the device or the key labels, with the identity taken
// before its change. When the identity differs now: forgets device_person, records the former
// origin as left on (and as kept when agent tools were on) and switches agent tools off with a
// fresh mark.
void follow_identity_change(Stored& stored, const std::optional<AgentToolsIdentity>& before);

inline constexpr std::string_view settings_unreadable_text =
    "Tavlin Zuzid can't read its settings file on this computer, so nothing was changed. Agents may "
    "still have access. Restart this computer, then try again. You can also disconnect your agents "
    "in your vault.";

// Switches agent tools off in the file at `path`, under lock_settings() throughout. A missing or
// damaged file is switched off in its salvaged form; an unreadable one fails with `Text`
// settings_unreadable_text, a failed replace with `Io`.
CommandResult<Saved> switch_agent_tools(const std::filesystem::path& path,
                                        FileOps& ops = RealFileOps::shared());

// How far ending the agent-tools sign-in at an origin got, from the best outcome to the worst;
// several origins together answer the worst of theirs.
enum class AgentToolsState : std::uint8_t {
    settled = 0,       // nothing remains there
    marker_open = 1,   // ended here; a retired client's marker still waits for its revocation
    endings_left = 2,  // ended here; endings still wait to be revoked or confirmed
    unsettled = 3,     // a sign-in is kept here and could not be removed
};

// What the hook learnt at one origin. `looked` is false when the keyring could not even be asked
// what it keeps there (none on this computer, or it refused): nothing is settled, but nothing
// says that a sign-in is there either.
struct SettleAnswer {
    AgentToolsState state = AgentToolsState::settled;
    bool looked = true;

    SettleAnswer() = default;
    // Not explicit: a state on its own is what the hook found after looking.
    SettleAnswer(AgentToolsState s, bool l = true) : state(s), looked(l) {}

    friend bool operator==(const SettleAnswer&, const SettleAnswer&) = default;
};

inline const SettleAnswer not_looked{AgentToolsState::unsettled, false};

// Tries within `seconds` to end or confirm the agent-tools sign-in at `origin`.
using SettleHook = std::function<SettleAnswer(std::string_view origin, std::uint64_t seconds)>;

// One origin and what the hook answered for it.
using SettledOrigin = std::pair<std::string, SettleAnswer>;

// Records the outcome: an origin removed here (any state but unsettled, looked at) leaves
// agent_tools_left and agent_tools_kept; every answer moves it out of agent_tools_ending, and any
// answer but settled puts it back at the end. An origin not looked at stays as it was for the
// next attempt.
void settle_agent_tools_origins(Stored& stored, std::span<const SettledOrigin> settled);

// Settles every origin of both lists and of the paired device through `hook` and records the
// outcome in state.json (from data_dir_from_home()). The hook runs without settings_lock; the
// outcome is written under it and only when the mark has not changed since the first read, so
// a switch made meanwhile is never overwritten. Nothing is written when the lists would hold
// the same origins. Answers the worst state the hook answered (settled when there was nothing to
// settle), or unsettled when the outcome could not be had or recorded. An origin whose keyring
// could not be asked counts as unsettled only where a sign-in is recorded as kept
// (agent_tools_kept); elsewhere nothing is known to be left, and it stays listed for a later try.
// Never fails.
AgentToolsState apply_agent_tools_change(const SettleHook& hook, std::uint64_t seconds);
AgentToolsState apply_agent_tools_change(const std::filesystem::path& path, const SettleHook& hook,
                                         std::uint64_t seconds);

// The mark of state.json for the command modes: absent when the file does not exist; invalid
// when there is no home directory or the file cannot be read or parsed.
AgentToolsMark read_agent_tools_mark();

// Brings a record up to date with the mark: agent tools on without a device are switched off
// (every allowed origin recorded as left on); a record without any mark gets one (every allowed
// origin put into agent_tools_ending). Answers whether it changed anything.
bool upgrade_stored(Stored& stored);

// The settings upgrade at start-up: a loaded state.json that upgrade_stored changes, or a
// missing one, is written in its upgraded form; a damaged or unreadable file is left as it is.
// Nothing in it fails the start.
void upgrade_settings_at_start();
void upgrade_settings_at_start(const std::filesystem::path& path);

// Managed state: what the page is told about agent-tools clean-up. Each flag is written by swap
// and read without a lock; all start false.
struct Unfinished {
    // The last clean-up outcome was 3: an earlier sign-in is kept here and could not be removed.
    std::atomic<bool> cleanup_unfinished{false};
    // The outcome was 1 or 2: removed here, but the server has not confirmed its end.
    std::atomic<bool> revoke_unconfirmed{false};
    // The outcome was 1.
    std::atomic<bool> revoke_lost{false};
    // The last switch replaced state.json but its folder could not be synced, so the change might
    // not survive a power cut.
    std::atomic<bool> save_unproven{false};
};

inline constexpr std::string_view agent_tools_event = "agent-tools";

// What the command modes know of this computer's pairing, read from state.json in the home
// directory without the application shell.
struct BridgeState {
    // The paired device's server origin, only when it is an allowed one.
    std::optional<std::string> server_origin;
    std::optional<std::string> device_name;
    bool agent_tools_live = false;

    friend bool operator==(const BridgeState&, const BridgeState&) = default;
};

// Never fails: a file that cannot be read or parsed gives the empty state.
BridgeState read_bridge_state();

}  // namespace tavlin::app_base
