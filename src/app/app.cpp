#include "app/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "agent_channel/channel.hpp"
#include "app/app_config.hpp"
#include "app/registry.hpp"
#include "app/relay_safety.hpp"
#include "app/update.hpp"
#include "app_base/agent_tools.hpp"
#include "app_base/diag.hpp"
#include "bridge/lend.hpp"
#include "bridge/settings.hpp"
#include "browser/own_browser.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/later_cleanup.hpp"
#include "core/libcrypto.hpp"
#include "core/process_memory.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"
#include "credentials/loopback.hpp"
#include "credentials/session.hpp"
#include "local_vault/files.hpp"
#include "local_vault/picked.hpp"
#include "local_vault/store.hpp"
#include "platform/code_loading.hpp"
#include "platform/paths.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_host.hpp"
#include "terminal/terminal_relay.hpp"
#include "terminal/terminal_upkeep.hpp"

namespace tavlin::app {

using platform::App;
using platform::ShellResult;

namespace {

constexpr const char* agent_channel_file = "agent-channel.json";
// The file holds a process id and a port; anything larger is not ours.
constexpr std::uint64_t agent_channel_file_limit = 1 << 20;
constexpr std::size_t configuration_stack = 8u << 20;

void trace_step(const StepTrace& trace, std::string_view step) {
    if (trace) trace(step);
}

// Starts a thread that runs for the life of the process.
ShellResult start_detached(std::string_view name, std::move_only_function<void()> body) {
    auto thread = start_thread(name, 0, std::move(body));
    if (!thread) return std::unexpected(ShellError{failure_text(thread.error())});
    // Runs for the life of the process, which ends it.
    thread->detach();
    return {};
}

// The long-lived work setup starts is required: without it locking would not reach every part.
ShellResult start_task(const StepTrace& trace, std::string_view step, std::string_view thread_name,
                       std::move_only_function<void()> body) {
    trace_step(trace, step);
    return start_detached(thread_name, std::move(body));
}

// Registers a new, empty value of a managed state.
template <class T>
void manage_new(App& app, const StepTrace& trace, std::string_view name) {
    trace_step(trace, "state:" + std::string(name));
    app.manage(std::make_shared<T>());
}

template <class T>
std::shared_ptr<T> required_state(const App& app) {
    auto state = app.state<T>();
    if (!state) {
        std::fprintf(stderr, "tavlin: a managed state of the application is missing\n");
        std::abort();
    }
    return state;
}

agent_channel::UnlockReceiver subscribe_to_unlock(const App& app) {
    return required_state<agent_channel::Channel>(app)->unlocked_until.subscribe();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry

namespace {

// The arguments the process was started with, as the system gave them.
std::vector<std::string> own_arguments() {
    std::vector<std::string> args;
    auto fd = sys::open("/proc/self/cmdline", O_RDONLY);
    if (!fd) return args;
    std::string text;
    char buffer[4096];
    for (;;) {
        const auto n = sys::read(fd->get(), buffer);
        if (!n || *n == 0) break;
        text.append(buffer, *n);
    }
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\0', at);
        args.emplace_back(text.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return args;
}

}  // namespace

void close_memory_at_start() {
    // Nothing named by whoever started the process gets to load code into it, or to have its
    // libraries write its keys down, once it holds them: those variables go first.
    platform::leave_code_loading_variables(own_arguments());
    // Every face may come to hold a secret: the application its session and the values it shows,
    // a command mode a password on its way to ssh, a released value, a token.
    if (auto split = split_into_keeper_and_worker(); !split)
        std::fprintf(stderr, "tavlin: %s\n", failure_text(split.error()).c_str());
}

int run_entry(const std::vector<std::string>& args, const EntryFaces& faces) {
    if (faces.close_memory) faces.close_memory();
    if (auto code = faces.run_helper_mode(args)) {
        faces.drain_session_work();
        return *code;
    }
    return faces.run_desktop();
}

void end_process(int code) {
    // What finished runs left to the later clean-up is gone before the process is.
    wait_for_later_cleanup();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

// ---------------------------------------------------------------------------------------------
// Start-up

int run_app(std::shared_ptr<platform::Shell> shell, StepTrace trace) {
    // Every page call is checked against the page's key with libcrypto, which is loaded on first
    // use and reads its configuration on the first hash: both are done here beside the window's
    // start, not on the loop thread while the page's first call, and the first screen with it,
    // waits (tens of milliseconds on a busy machine). A thread that cannot start leaves it to that
    // first call.
    (void)start_detached("tavlin-crypto-load", [] {
        (void)libcrypto();
        release_crypto_thread_state();
    });
    App app(std::move(shell));

    // The order is part of the contract: plugins first, then one value of each managed state.
    auto plugin = [&](std::string_view name, platform::Plugin p) {
        trace_step(trace, "plugin:" + std::string(name));
        app.plugin(std::move(p));
    };
    plugin("single_instance", platform::SingleInstancePlugin{on_second_instance});
    plugin("notifications", platform::NotificationsPlugin{});
    plugin("updater", platform::UpdaterPlugin{});
    plugin("process", platform::ProcessPlugin{});
    plugin("clipboard", platform::ClipboardPlugin{});
    plugin("opener",
           platform::OpenerPlugin{.note = [](std::string_view line) { app_base::write_diag_line(line); }});

    manage_new<credentials::Loopback>(app, trace, "Loopback");
    manage_new<agent_channel::Channel>(app, trace, "Channel");
    manage_new<bridge::Lent>(app, trace, "Lent");
    manage_new<bridge::Unfinished>(app, trace, "Unfinished");
    manage_new<browser::OwnBrowser>(app, trace, "OwnBrowser");
    required_state<agent_channel::Channel>(app)->start_agent_browser =
        [](platform::App& started, std::string_view host, const std::optional<Json>& evidence) {
            return browser::start_own_browser_for_agent(started, host, evidence);
        };
    manage_new<Pending>(app, trace, "Pending");
    manage_new<terminal::Terminal>(app, trace, "Terminal");
    manage_new<terminal::TerminalHost>(app, trace, "TerminalHost");
    manage_new<local_vault::Picked>(app, trace, "Picked");

    app.on_setup([trace](App& a) { return setup_app(a, trace); });
    app.on_window_event(on_window_event);
    app.on_invoke([](App& a, platform::PageCall& call) { return handle_invoke(a, call); });

    trace_step(trace, "configuration");
    std::optional<Result<platform::ShellConfig>> config;
    auto builder = start_thread("tavlin-app-config", configuration_stack,
                                [&config] { config = build_app_configuration(); });
    if (!builder) {
        std::fprintf(stderr, "tavlin: the application configuration could not be built: %s\n",
                     failure_text(builder.error()).c_str());
        return start_failed_status;
    }
    builder->join();
    if (!config || !*config) {
        std::fprintf(stderr, "tavlin: the application configuration could not be built: %s\n",
                     config ? failure_text(config->error()).c_str() : "the builder ended early");
        return start_failed_status;
    }

    auto ran = app.run(**config, [trace](App& a, const platform::RunEvent& e) { on_run_event(a, e, trace); });
    if (!ran) {
        std::fprintf(stderr, "Tavlin Zuzid failed to start: %s\n", ran.error().text.c_str());
        return start_failed_status;
    }
    return *ran;
}

ShellResult setup_app(App& app, const StepTrace& trace) {
    trace_step(trace, "setup:tray");
    TRY(build_tray(app));

    // Bring state.json up to date with the agent-tools mark; nothing here fails the start.
    trace_step(trace, "setup:settings_upgrade");
    app_base::upgrade_settings_at_start();

    // Settle agent-tools sign-outs left from earlier runs, off the loop thread. Should that
    // thread not start while origins are still listed as left on, the page learns at once that
    // a sign-out is unfinished.
    trace_step(trace, "setup:agent_tools_check");
    const bool origins_left = !app_base::load_stored_or_default().agent_tools_left.empty();
    if (!start_detached("", [app] { bridge::start_agent_tools_check(app); }) && origins_left)
        bridge::publish_agent_tools(app, app_base::AgentToolsState::unsettled);

    trace_step(trace, "setup:screen_lock_watcher");
    TRY(start_detached("", [app] { watch_screen_lock(app); }));

    // The own browser's saved record never outlives a run.
    trace_step(trace, "setup:forget_own_browser_record");
    if (auto dirs = browser::agent_browser_profile_dir(app))
        (void)sys::unlink(dirs->data / browser::own_browser_record_file);

    trace_step(trace, "setup:listener:own_browser_on_lock");
    app.listen(std::string(app_base::vault_lock_event), browser::own_browser_on_lock);
    TRY(start_task(
        trace, "setup:task:watch_channel_for_own_browser", "tavlin-own-browser-watch",
        [app, unlock = subscribe_to_unlock(app)] { browser::watch_channel_for_own_browser(app, unlock); }));

    // Decrypted copies an earlier run left behind are deleted at every start.
    trace_step(trace, "setup:listener:open_files_on_lock");
    app.listen(std::string(app_base::vault_lock_event), local_vault::open_files_on_lock);
    trace_step(trace, "setup:clear_open_files");
    local_vault::clear_open_files();

    // Half-written temporaries, then device files no item and no cached copy names any more.
    // Which ones those are takes the store's key from the keyring, which may wait on its password
    // dialog: that part waits on the keyring queue, not on the window's thread, ahead of every
    // page command that reads the store.
    trace_step(trace, "setup:clear_stale_device_files");
    local_vault::clear_leftover_temporaries();
    if (!keyring_queue().post([] { local_vault::clear_unnamed_device_files(); }))
        local_vault::clear_unnamed_device_files();

    trace_step(trace, "setup:listener:clear_channel_unlock");
    app.listen(std::string(app_base::vault_lock_event), agent_channel::clear_channel_unlock);
    TRY(start_task(trace, "setup:task:serve_agent_channel", "tavlin-agent-channel",
                   [app] { agent_channel::serve_agent_channel(app); }));
    TRY(start_task(trace, "setup:task:serve_door", "tavlin-door", [app] { bridge::serve_door(app); }));

    trace_step(trace, "setup:remembered_servers");
    if (auto remembered = terminal::load_remembered_servers(); remembered.on)
        terminal::start_server_sockets(app, remembered.servers);

    // The terminal host's session table and the queue it shares with the relay.
    trace_step(trace, "setup:terminal_host");
    std::optional<std::filesystem::path> ssh_client;
    if (std::error_code ec; std::filesystem::is_regular_file("/usr/bin/ssh", ec)) ssh_client = "/usr/bin/ssh";
    auto table = std::make_shared<terminal::SessionTable>(
        std::move(ssh_client), std::make_shared<terminal::DesktopTerminalCalls>(
                                   app.state<terminal::Terminal>(), app.state<terminal::TerminalHost>()));
    terminal::install_session_table(app, table);
    terminal::install_palavine_listener(*table, terminal::palavine_listener(app, table));
    auto queue = std::make_shared<terminal::RelayQueue>();
    terminal::install_local_shell_starter(table, queue);

    // Without its thread the relay host is simply absent.
    trace_step(trace, "setup:relay_host");
    auto relay_shared = std::make_shared<terminal::RelayShared>();
    (void)start_detached("tavlin-terminal-relay",
                         [relay_shared, context = terminal::app_relay_context(
                                            app, table, relay_shared->outbox, relay_safety_calls(table))] {
                             terminal::run_relay_host(relay_shared, context);
                         });

    trace_step(trace, "setup:listener:count_terminal_lock");
    auto locks = std::make_shared<terminal::TerminalLockCounter>(0);
    app.listen(std::string(app_base::vault_lock_event),
               [locks](App& a, const std::string&) { terminal::count_terminal_lock(a, *locks); });
    trace_step(trace, "setup:thread:report_terminal_locked");
    TRY(start_detached("", [app] { terminal::report_terminal_locked(app); }));

    TRY(start_task(trace, "setup:task:follow_channel_lock_for_relay", "tavlin-relay-lock",
                   [unlock = subscribe_to_unlock(app), locks] {
                       terminal::follow_channel_lock_for_relay(unlock, locks);
                   }));
    TRY(start_task(trace, "setup:task:serve_terminal_relay", "tavlin-relay-socket",
                   [app, relay_shared, seen = locks->subscribe()] {
                       terminal::serve_terminal_relay(app, relay_shared, seen);
                   }));

    trace_step(trace, "setup:listener:terminals_on_lock");
    app.listen(std::string(app_base::vault_lock_event), terminal::terminals_on_lock);
    TRY(start_task(
        trace, "setup:task:watch_channel_for_terminals", "tavlin-terminal-lock",
        [app, unlock = subscribe_to_unlock(app)] { terminal::watch_channel_for_terminals(app, unlock); }));

    // Without its thread there is no terminal clock.
    if (auto current = terminal::session_table(app)) {
        trace_step(trace, "setup:thread:run_terminal_clock");
        (void)start_detached("tavlin-terminal-clock",
                             [weak = std::weak_ptr(current)] { terminal::run_terminal_clock(weak); });
    }

    trace_step(trace, "setup:show_main_window");
    app_base::show_main_window(app);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Run events

void forget_agent_channel_file(const std::filesystem::path& data_dir, pid_t own_pid) {
    const auto path = data_dir / agent_channel_file;
    // A pipe or anything else in the file's place is left alone, and never holds the exit up.
    auto bytes = read_regular_file(path, agent_channel_file_limit);
    if (!bytes) return;
    auto json = parse_json<Json>(text_view(*bytes));
    if (!json) return;
    // Only a non-negative JSON integer names a process; 12.0 or "12" name none.
    auto pid = read_member<std::uint64_t>(*json, "pid");
    if (!pid || *pid != static_cast<std::uint64_t>(own_pid)) return;
    (void)sys::unlink(path);
}

void on_run_event(App& app, const platform::RunEvent& event, const StepTrace& trace) {
    if (const auto* reopen = std::get_if<platform::Reopen>(&event)) {
        if (!reopen->has_visible_windows) app_base::show_main_window(app);
        return;
    }
    // Exit: every step runs whatever the ones before it did.
    trace_step(trace, "exit:end_own_browser");
    browser::end_own_browser(app, false);
    trace_step(trace, "exit:agent_channel_file");
    agent_channel::stop_publishing_agent_channel([] {
        if (auto dir = platform::data_dir()) forget_agent_channel_file(*dir, starter_pid());
    });
    trace_step(trace, "exit:end_all_terminals");
    terminal::end_all_terminals(app, terminal::EndCause::quit);
    trace_step(trace, "exit:clear_open_files");
    local_vault::clear_open_files();
    trace_step(trace, "exit:drain_session_work");
    credentials::drain_session_work();
}

}  // namespace tavlin::app
