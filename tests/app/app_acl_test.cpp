/*
 * Pins the set of commands the page may call and the permissions derived from it. The hand-kept
 * list is compared with commands(), then serves as the reference for what app_acl_manifest builds
 * from the same registry. resolve_grants is run on a small made-up capability, and
 * build_app_configuration shows the outcome for the whole registry. The list has to stay in
 * ascending byte order, since one test compares it with a sorted copy and another searches it by
 * halves.
 */
#include "app/app_acl.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/app_config.hpp"
#include "app/registry.hpp"

namespace tavlin::app {
namespace {

// The commands the page reaches, and nothing else: a command added to or dropped from the
// registry must be added to or dropped from this list on purpose.
const std::vector<std::string> page_commands = {
    "agent_access_list",
    "agent_app_install",
    "agent_browser_install_open",
    "agent_browser_own_start",
    "agent_browser_own_stop",
    "agent_browser_set",
    "agent_channel_answer",
    "agent_channel_lock_state",
    "agent_cleanup",
    "agent_config_switch",
    "agent_configs",
    "agent_connect_answer",
    "agent_connect_deliver",
    "agent_connection",
    "agent_disconnect",
    "agent_grant_add",
    "agent_grant_revoke",
    "agent_grants_migrate",
    "agent_loopback_listening",
    "agent_pairing_forget",
    "agent_redirect_deliver",
    "agent_sessions",
    "agent_tools_get",
    "agent_tools_set",
    "biometric_status",
    "biometric_verify",
    "claude_apps",
    "claude_connect",
    "clipboard_copy_secret",
    "device_disconnect",
    "device_key_commit",
    "device_key_create",
    "device_key_forget",
    "device_key_sign",
    "device_person",
    "diag_log",
    "local_cache_clear",
    "local_cache_evict",
    "local_cache_list",
    "local_cache_open",
    "local_cache_put",
    "local_file_add",
    "local_file_add_bytes",
    "local_file_export",
    "local_file_open",
    "local_file_pick",
    "local_file_remove",
    "local_file_take",
    "local_files_close",
    "local_item_delete",
    "local_item_open",
    "local_item_reveal",
    "local_item_save",
    "local_items_list",
    "local_open_bytes",
    "loopback_finish",
    "loopback_listen",
    "loopback_wait",
    "open_authorize",
    "open_download",
    "open_export_page",
    "platform_target",
    "secret_send_to_server",
    "share_history_apply",
    "share_history_clear",
    "share_history_list",
    "share_history_state",
    "ssh_host_trust",
    "ssh_host_trust_cancel",
    "ssh_servers",
    "ssh_terminal_session",
    "ssh_terminal_set",
    "ssh_terminal_status",
    "state_get",
    "terminal_ai_run",
    "terminal_ai_runs_tap",
    "terminal_assist_ask",
    "terminal_assist_models",
    "terminal_assist_window",
    "terminal_attach",
    "terminal_detach",
    "terminal_end",
    "terminal_list",
    "terminal_open",
    "terminal_open_local",
    "terminal_palavine_local",
    "terminal_palavine_local_end",
    "terminal_palavine_local_set",
    "terminal_resize",
    "terminal_status",
    "terminal_suggestion_run",
    "terminal_write",
    "update_check",
    "update_download",
    "update_install",
    "update_open_download",
    "window_show",
};

TEST(AppAcl, TheRegistryIsExactlyThePagesCommands) {
    std::vector<std::string> registered;
    for (const Command& command : commands()) registered.emplace_back(command.name);
    // Sorting makes the registry's own order irrelevant, while comparing vectors rather than sets
    // still shows a name registered twice.
    std::ranges::sort(registered);
    // The count is written out, so a new command means changing 97 here and in the configuration
    // check below, and 194, which is twice that, in the manifest test.
    EXPECT_EQ(page_commands.size(), 97u);
    EXPECT_EQ(registered, page_commands);
}

TEST(AppAcl, EachCommandHasAnAllowAndADenyPermissionByOneRule) {
    const auto manifest = app_acl_manifest(commands());
    ASSERT_EQ(manifest.size(), 194u);
    EXPECT_TRUE(std::ranges::is_sorted(manifest, {}, &CommandPermission::identifier));
    // The pointer leads into manifest, so it holds only while manifest lives unchanged. An unknown
    // identifier gives null, which the ASSERT in the loop stops on before anything is read through
    // it.
    auto find = [&](std::string_view id) {
        const auto it = std::ranges::find(manifest, id, &CommandPermission::identifier);
        return it == manifest.end() ? nullptr : &*it;
    };
    for (const std::string& name : page_commands) {
        // For state_get this gives state-get, so the loop looks up allow-state-get and
        // deny-state-get, while the lists inside them keep the underscore form.
        std::string dashed = name;
        std::ranges::replace(dashed, '_', '-');
        const CommandPermission* allow = find("allow-" + dashed);
        const CommandPermission* deny = find("deny-" + dashed);
        ASSERT_TRUE(allow && deny) << name;
        EXPECT_EQ(allow->allowed, std::vector{name});
        EXPECT_TRUE(allow->denied.empty());
        EXPECT_TRUE(deny->allowed.empty());
        EXPECT_EQ(deny->denied, std::vector{name});
    }
    EXPECT_EQ(allow_identifier("local_file_add_bytes"), "allow-local-file-add-bytes");
    EXPECT_EQ(deny_identifier("local_file_add_bytes"), "deny-local-file-add-bytes");
}

TEST(AppAcl, OnlyAllowPermissionsGrantAndOnlyToTheirWindow) {
    const auto manifest = app_acl_manifest(commands());
    // Four identifiers leave one grant: the repeated allow-state-get collapses into a single
    // entry, the deny entry adds nothing, and the unknown name is passed over without an error.
    const std::vector<std::string> capability = {"allow-state-get", "deny-window-show",
                                                 "allow-no-such-command", "allow-state-get"};
    const auto grants = resolve_grants(manifest, capability, "main");
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants.at("state_get"), std::set<std::string>{"main"});

    // The main window's capability grants every command to "main" and to no other window.
    const auto config = build_app_configuration();
    ASSERT_TRUE(config.has_value());
    ASSERT_EQ(config->permissions.size(), 97u);
    for (const auto& [command, windows] : config->permissions) {
        // The count above and this search work together: a dropped command shows in the count, a
        // foreign one here. binary_search gives a meaningful answer only on a sorted list.
        EXPECT_TRUE(std::ranges::binary_search(page_commands, command)) << command;
        EXPECT_EQ(windows, std::set<std::string>{"main"}) << command;
    }
}

}  // namespace
}  // namespace tavlin::app
