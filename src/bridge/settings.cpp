/*
 * Keeps the agent-tools switch in the state file and brings the running application in line with
 * it. Turning on is a locked read, check and save in turn_on; turning off saves first, then
 * turn_agent_tools_off ends the browser, connects and sign-ins and leaves unsettled work to a
 * detached thread. Outcomes land in the shared Unfinished flags, and publish_agent_tools also
 * tells the page. The page commands answer with a view that is read afresh or built with the
 * switch value just saved. The agent browser's address goes its own way, into a vault file in the
 * agent store's directory.
 */
#include "bridge/settings.hpp"

#include <mutex>

#include "agent_channel/channel.hpp"
#include "agent_channel/store.hpp"
#include "app_base/agent_tools.hpp"
#include "app_base/state.hpp"
#include "bridge/lend.hpp"
#include "browser/own_browser.hpp"
#include "core/runtime.hpp"
#include "credentials/session.hpp"
#include "credentials/sign_in_mark.hpp"
#include "local_vault/envelope.hpp"
#include "platform/key_store.hpp"
#include "tavlin_config.hpp"

namespace tavlin::bridge {

namespace {

// The three clean-up flags from one outcome; save_unproven is the switch's alone.
void set_cleanup_flags(platform::App& app, app_base::AgentToolsState state) {
    using app_base::AgentToolsState;
    if (auto unfinished = app.state<Unfinished>()) {
        unfinished->cleanup_unfinished.exchange(state == AgentToolsState::unsettled);
        // marker_open raises both revoke flags, endings_left raises only revoke_unconfirmed, and
        // unsettled raises only cleanup_unfinished. settled clears all three, so a later success
        // takes back an earlier warning.
        unfinished->revoke_unconfirmed.exchange(state == AgentToolsState::marker_open ||
                                                state == AgentToolsState::endings_left);
        unfinished->revoke_lost.exchange(state == AgentToolsState::marker_open);
    }
}

}  // namespace

void publish_agent_tools(platform::App& app, app_base::AgentToolsState state) {
    // The flags are set before the event goes out, so whoever reacts to the event finds the new
    // values.
    set_cleanup_flags(app, state);
    (void)app.emit(agent_tools_event, "null");
}

// Takes app by value because this is a thread's body and must not depend on a variable of the code
// that started it.
void start_agent_tools_check(platform::App app) {
    constexpr std::uint64_t start_up_limit_seconds = 30;
    if (const auto state = credentials::change_agent_tools_locked(start_up_limit_seconds);
        state != app_base::AgentToolsState::settled)
        publish_agent_tools(app, state);
}

namespace {

// The settings view over the state read now.
OrderedJson view_now(platform::App& app) {
    return browser::read_agent_tools_view(app,
                                          app_base::agent_tools_live(app_base::load_stored_or_default()));
}

void set_save_unproven(platform::App& app, bool unproven) {
    if (auto unfinished = app.state<Unfinished>()) unfinished->save_unproven.exchange(unproven);
}

CommandResult<app_base::Saved> turn_on(const std::filesystem::path& path,
                                       const app_base::AgentToolsMark* pinned, FileOps& ops) {
    // Held from before the read until after the save, so another holder of this lock cannot change
    // the mark between the check and the write.
    const app_base::SettingsLock lock = TRY(app_base::lock_settings(path));
    auto read = app_base::read_stored_with_status(path);
    // Going on here would mean saving over a file whose content is not known.
    if (!read) return std::unexpected(text_error(app_base::settings_unreadable_text));
    app_base::Stored& stored = read->stored;
    // Taken before the mark changes, because follow_identity_change below is given the identity as
    // it was until then.
    const auto identity = app_base::agent_tools_identity(stored);
    if (!identity) return std::unexpected(text_error(settings_texts::no_device));
    // A null pin means the switch was set directly, so there is nothing to compare. With a pin, a
    // switch-off made between the start of a connect and its delivery shows up as a changed mark,
    // and the late connect does not turn the tools on again.
    if (pinned != nullptr) {
        const auto compared = credentials::compare_sign_in_mark(credentials::pinned_mark_id(*pinned),
                                                                app_base::agent_tools_mark(stored));
        if (credentials::counts_as_changed(compared))
            return std::unexpected(text_error(settings_texts::turned_off_meanwhile));
    }
    app_base::set_agent_tools_mark(stored, true);
    app_base::follow_identity_change(stored, identity);
    return app_base::save_stored(path, stored, ops);
}

}  // namespace

CommandResult<OrderedJson> set_agent_tools(platform::App& app, bool on,
                                           const app_base::AgentToolsMark* pinned, FileOps& ops) {
    const auto path = TRY(app_base::state_file_path());
    if (!on) {
        // Saving comes first: if it fails, TRY leaves before the browser, the connects or the
        // sign-ins are touched.
        const auto saved = TRY(app_base::switch_agent_tools(path, ops));
        turn_agent_tools_off(app);
        // A save can succeed without its directory being synced. That raises the flag, and the
        // next save with a synced directory clears it.
        set_save_unproven(app, !saved.directory_synced);
        return browser::read_agent_tools_view(app, false);
    }
    const auto saved = TRY(turn_on(path, pinned, ops));
    set_save_unproven(app, !saved.directory_synced);
    return browser::read_agent_tools_view(app, true);
}

CommandResult<OrderedJson> set_agent_tools(platform::App& app, bool on,
                                           const app_base::AgentToolsMark* pinned) {
    return set_agent_tools(app, on, pinned, RealFileOps::shared());
}

CommandResult<OrderedJson> agent_tools_get(platform::App& app) {
    return view_now(app);
}

CommandResult<OrderedJson> agent_tools_set(platform::App& app, bool on) {
    return set_agent_tools(app, on, nullptr);
}

CommandResult<OrderedJson> agent_browser_set(platform::App& app, std::optional<std::string> address) {
    if (!agent_channel::vault_unlocked(app)) return std::unexpected(text_error(settings_texts::unlock_first));
    // Stays empty when no address is given, which further down means that the saved one is
    // removed. An address that is given must pass the check first, and its canonical form is what
    // gets stored.
    std::optional<std::string> checked;
    if (address) {
        auto canonical = browser::check_devtools_address(*address);
        if (!canonical) return std::unexpected(text_error(canonical.error().message));
        checked = std::move(*canonical);
    }
    {
        // The inner block ends the lives of the key store and the opened agent store before the
        // view is read at the end.
        auto keys = platform::make_default_key_store();
        auto opened = TRY(agent_channel::open_agent_store(*keys, true));
        if (!opened.loaded.key) return std::unexpected(text_error(settings_texts::no_browser_key));
        // The change is on record before the file changes.
        agent_channel::push_activity_capped(
            opened.loaded.store,
            agent_channel::Activity{.at = unix_now(),
                                    .outcome = std::string(checked ? settings_texts::browser_saved
                                                                   : settings_texts::browser_cleared),
                                    .agent = std::string(settings_texts::activity_agent),
                                    .reason = std::string(settings_texts::changed_in_settings)});
        // If this save fails, TRY leaves with the address files untouched, so no change is made
        // without its activity entry.
        TRY(opened.save());
        const auto& saved_file = local_vault::kAgentBrowserVault;
        // A file that is already gone counts as removed, so clearing twice succeeds; other unlink
        // errors are answered to the page.
        if (checked) {
            TRY(browser::write_agent_browser_address(opened.dir / saved_file.name, saved_file.context,
                                                     opened.loaded.key->view(), *checked));
        } else if (auto removed = sys::unlink(opened.dir / saved_file.name);
                   !removed && removed.error().code != std::errc::no_such_file_or_directory) {
            return std::unexpected(CommandError(removed.error()));
        }
        // Runs after setting as well as after clearing, so no unconfirmed address is left beside
        // the choice just made.
        if (auto removed = sys::unlink(opened.dir / local_vault::kAgentBrowserUnconfirmedVault.name);
            !removed && removed.error().code != std::errc::no_such_file_or_directory)
            return std::unexpected(CommandError(removed.error()));
    }
    return view_now(app);
}

CommandResult<OrderedJson> agent_cleanup(platform::App& app) {
    const auto path = TRY(app_base::state_file_path());
    // A state file that did not load is handled by switching agent tools off, which writes the
    // file and runs the full ending. The shorter pass below is for a file that loaded.
    if (app_base::stored_status(path) != app_base::StoredStatus::loaded)
        return set_agent_tools(app, false, nullptr);
    constexpr std::uint64_t cleanup_limit_seconds = 5;
    // Sets the flags without sending the event, since the caller gets the view as its answer.
    set_cleanup_flags(app, credentials::change_agent_tools_locked(cleanup_limit_seconds));
    return view_now(app);
}

CommandResult<OrderedJson> agent_browser_own_start(platform::App& app) {
    if (auto started = browser::start_own_browser(app, agent_tools_on()); !started)
        return std::unexpected(CommandError(std::move(started.error())));
    return view_now(app);
}

CommandResult<OrderedJson> agent_browser_own_stop(platform::App& app) {
    browser::end_own_browser(app, false);
    return view_now(app);
}

CommandResult<void> agent_browser_install_open(platform::App& app) {
    if (!browser::own_browser_allowed()) return std::unexpected(text_error(settings_texts::own_browser_off));
    if (auto opened = app.opener().open(config::chrome_download_url); !opened)
        return std::unexpected(CommandError(CommandError::Shell{opened.error()}));
    return {};
}

app_base::AgentToolsState turn_agent_tools_off(platform::App& app) {
    browser::end_own_browser(app, true);
    agent_channel::emit_agent_connects_ended(app);
    // The agent channel has just ended the connects pinned to the ended sign-in; the lending
    // state's session of the saved origin goes, and the next ask builds a fresh one.
    if (auto lent = app.state<Lent>()) lent->saved_origin.clear();
    // The same registry serves the first pass here and the background pass, so the second goes on
    // with what the first left over.
    auto registry = credentials::with_agent_session(credentials::turn_off_hook);
    const app_base::AgentToolsState state = credentials::apply_agent_tools_change_with(registry, 2);
    publish_agent_tools(app, state);
    if (state != app_base::AgentToolsState::settled) {
        // Captures copies, because the thread may still run after this function has returned. It
        // publishes its own outcome, so flags raised by the first pass are cleared once the second
        // one settles. If the thread cannot start, the state published above stands.
        auto later = start_thread("", 0, [app, registry]() mutable {
            publish_agent_tools(app, credentials::apply_agent_tools_change_with(registry, 30));
        });
        // Holds only shared state; what it has not settled when the process ends is settled at the next
        // start.
        if (later) later->detach();
    }
    return state;
}

// The mark is passed on by address, which holds because set_agent_tools finishes within the call.
// The settings view is dropped, as the hook answers only success or failure.
agent_channel::TurnOnAgentTools turn_on_agent_tools_hook(platform::App app) {
    return [app](const app_base::AgentToolsMark& mark) mutable -> CommandResult<void> {
        TRY(set_agent_tools(app, true, &mark));
        return {};
    };
}

bool agent_tools_on() {
    return read_bridge_state().agent_tools_live;
}

}  // namespace tavlin::bridge
