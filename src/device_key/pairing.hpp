// Pairing this computer with the person's account, ending the pairing, and recording whose
// computer this is. None of these consults whether the vault is unlocked, and none touches the
// device-only items, files or the share history.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app_base/agent_tools.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "device_key/device_key.hpp"
#include "platform/shell.hpp"

namespace tavlin::device_key {

namespace texts {
inline constexpr std::string_view nothing_pending = "no key is being paired";
inline constexpr std::string_view person_not_saved = "whose computer this is could not be saved yet";
inline constexpr std::string_view could_not_finish = "Tavlin Zuzid could not finish. Try again.";
}  // namespace texts

// The answer of a commit and of a disconnection.
struct DeviceChangeResult {
    // state.json was replaced, but its directory could not be synced afterwards, so the change
    // is not proven to be on disk.
    bool save_unproven = false;
    // Turning agent tools off left clean-up work running in the background.
    bool cleanup_unfinished = false;

    friend bool operator==(const DeviceChangeResult&, const DeviceChangeResult&) = default;
};
OrderedJson device_change_json(const DeviceChangeResult& result);

// What a change of the pairing does beyond state.json and the keys. The application hands its
// own services to the page commands.
struct PairingServices {
    // Turns agent tools off; answers its state (settled: no work was left to the background).
    std::function<app_base::AgentToolsState()> turn_agent_tools_off;
    // Stores the save_unproven flag that the page reads back later.
    std::function<void(bool)> store_save_unproven;
    // The terminal side of a disconnection: the local-shell opt-in off, the status report's
    // leave-out flag cleared, the terminal switches cleared and every session ended as signed out.
    std::function<void()> end_terminal_side;
};

// The commands over explicit dependencies. `device` is the page's record (an object of the five
// texts, or an array of them in order).
CommandResult<DeviceChangeResult> commit_device(const DeviceKeyEnv& env, const PairingServices& services,
                                                const Json& device);
CommandResult<DeviceChangeResult> disconnect_device(const DeviceKeyEnv& env, const PairingServices& services);
CommandResult<void> record_device_person(const DeviceKeyEnv& env, std::string_view id,
                                         std::string_view email);

// The page commands on this computer. Both changes answer {"save_unproven",
// "cleanup_unfinished"}; one that stops abnormally answers texts::could_not_finish.
CommandResult<OrderedJson> device_key_commit(const PairingServices& services, const Json& device);
CommandResult<OrderedJson> device_disconnect(const PairingServices& services);
CommandResult<void> device_person(platform::App& app, std::string id, std::string email);

}  // namespace tavlin::device_key
