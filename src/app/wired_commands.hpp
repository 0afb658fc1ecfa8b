// Page commands whose bodies need collaborators from floors above their own subsystem: the
// application hands each of them its own services here.
#pragma once

#include <cstdint>
#include <string>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "device_key/pairing.hpp"
#include "platform/shell.hpp"

namespace tavlin::app {

// What a change of the pairing does in this application: turns agent tools off, stores the
// save_unproven flag the page reads back, and ends the terminal side of a disconnection.
device_key::PairingServices pairing_services(platform::App& app);

CommandResult<OrderedJson> device_key_commit(platform::App& app, Json device);
CommandResult<OrderedJson> device_disconnect(platform::App& app);

// Delivers an agent connect, turning agent tools on through the settings when it asks to.
CommandResult<void> agent_connect_deliver(platform::App& app, std::string id, std::string redirect_to);

// The device-only file commands that show a file's content, asking the agent channel's unlock
// window whether the vault is unlocked.
CommandResult<void> local_file_open(platform::App& app, std::string item_id, std::string file_id);
CommandResult<JsonText> local_file_export(platform::App& app, std::string item_id, std::string file_id,
                                          std::uint64_t max_bytes);
CommandResult<void> local_open_bytes(platform::App& app, std::string name, std::string content);
CommandResult<void> local_cache_open(platform::App& app, std::string item_id, std::string attachment_id);

}  // namespace tavlin::app
