/*
 * Joins page commands for the pairing, agent connects and local files to services of other
 * subsystems, handed over as callables. Both pairing commands build the same set of callbacks,
 * while the file commands each pass a question about the vault's lock state. The callables made
 * here hold their own copy of the application handle, so they do not depend on the caller's
 * reference staying valid. Each command returns the called subsystem's result unchanged.
 */
#include "app/wired_commands.hpp"

#include <optional>
#include <utility>

#include "agent_channel/channel.hpp"
#include "agent_channel/connect.hpp"
#include "bridge/settings.hpp"
#include "local_vault/cache.hpp"
#include "local_vault/files.hpp"
#include "terminal/terminal_host.hpp"

namespace tavlin::app {

device_key::PairingServices pairing_services(platform::App& app) {
    return device_key::PairingServices{
        .turn_agent_tools_off = [app]() mutable { return bridge::turn_agent_tools_off(app); },
        .store_save_unproven =
            [app](bool unproven) {
                // Without the bridge's state the flag is dropped and no error is reported.
                if (auto unfinished = app.state<bridge::Unfinished>())
                    unfinished->save_unproven.exchange(unproven);
            },
        .end_terminal_side =
            [app] {
                // A missing path or a failed write is ignored, so the switches are still cleared
                // and the terminals still ended.
                if (const auto opt_in = terminal::local_shell_opt_in_path())
                    (void)terminal::write_local_shell_opt_in(*opt_in, false, std::nullopt);
                terminal::palavine_local_left_out.store(false);
                terminal::clear_terminal_switches(app);
                terminal::end_all_terminals(app, terminal::EndCause::sign_out);
            },
    };
}

CommandResult<OrderedJson> device_key_commit(platform::App& app, Json device) {
    return device_key::device_key_commit(pairing_services(app), device);
}

CommandResult<OrderedJson> device_disconnect(platform::App& app) {
    return device_key::device_disconnect(pairing_services(app));
}

CommandResult<void> agent_connect_deliver(platform::App& app, std::string id, std::string redirect_to) {
    return agent_channel::agent_connect_deliver(app, id, redirect_to, bridge::turn_on_agent_tools_hook(app));
}

namespace {

// Returns a question, not an answer: each call asks the agent channel afresh, so a vault locked
// after the command began is seen as locked.
local_vault::UnlockedNow unlocked_now(const platform::App& app) {
    return [app] { return agent_channel::vault_unlocked(app); };
}

}  // namespace

CommandResult<void> local_file_open(platform::App& app, std::string item_id, std::string file_id) {
    return local_vault::local_file_open(app, std::move(item_id), std::move(file_id), unlocked_now(app));
}

// The handle serves only the unlock check; the export itself does not receive it.
CommandResult<JsonText> local_file_export(platform::App& app, std::string item_id, std::string file_id,
                                          std::uint64_t max_bytes) {
    return local_vault::local_file_export(std::move(item_id), std::move(file_id), max_bytes,
                                          unlocked_now(app));
}

CommandResult<void> local_open_bytes(platform::App& app, std::string name, std::string content) {
    return local_vault::local_open_bytes(app, std::move(name), std::move(content), unlocked_now(app));
}

CommandResult<void> local_cache_open(platform::App& app, std::string item_id, std::string attachment_id) {
    return local_vault::local_cache_open(app, std::move(item_id), std::move(attachment_id),
                                         unlocked_now(app));
}

}  // namespace tavlin::app
