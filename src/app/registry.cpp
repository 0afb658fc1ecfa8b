#include "app/registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ranges>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "agent_channel/agent_configs.hpp"
#include "agent_channel/channel.hpp"
#include "agent_channel/claude_config.hpp"
#include "agent_channel/connect.hpp"
#include "agent_channel/grants.hpp"
#include "app/clipboard.hpp"
#include "app/export_page.hpp"
#include "app/platform_identity.hpp"
#include "app/update.hpp"
#include "app/window.hpp"
#include "app/wired_commands.hpp"
#include "app_base/diag.hpp"
#include "app_base/state.hpp"
#include "bridge/connection.hpp"
#include "bridge/lend.hpp"
#include "bridge/send_to_server.hpp"
#include "bridge/settings.hpp"
#include "credentials/loopback.hpp"
#include "credentials/session.hpp"
#include "device_key/device_key.hpp"
#include "device_key/pairing.hpp"
#include "local_vault/biometric.hpp"
#include "local_vault/cache.hpp"
#include "local_vault/files.hpp"
#include "local_vault/history.hpp"
#include "local_vault/items.hpp"
#include "local_vault/picked.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_local.hpp"
#include "terminal/terminal_sessions.hpp"
#include "terminal_safety/terminal_assist.hpp"

namespace tavlin::app {

namespace {

// The page forms of bodies whose modules also have other forms under the same name.
using Answers = CommandResult<OrderedJson>;
using Nothing = CommandResult<void>;

// One row per command, in name order: the body, the name the page calls it by, sync or async, and
// the key of each argument and state of the body in its order. The device key's commands reach the
// keyring, which may wait for the person (a password dialog) or for a service that hangs: they run
// on a worker, so the window, its Cancel and the tray's Quit keep working meanwhile. The commands
// over the stores sealed under a keyring key (this computer's items and files, the share history,
// the agents' store, the agent tools' view with its kept browser address) wait on it the same way; they run
// one after another on a worker of their own, in the order the page sent them, so a save and the list after
// it still see each other.
std::vector<Command> make_table() {
    // clang-format off
    return {
        command_row<&agent_channel::agent_access_list>("agent_access_list", Mode::serial),
        command_row<&agent_channel::agent_app_install>("agent_app_install", Mode::async, {"href"}),
        command_row<&bridge::agent_browser_install_open>("agent_browser_install_open", Mode::sync),
        command_row<&bridge::agent_browser_own_start>("agent_browser_own_start", Mode::async),
        command_row<&bridge::agent_browser_own_stop>("agent_browser_own_stop", Mode::async),
        command_row<&bridge::agent_browser_set>("agent_browser_set", Mode::serial, {"address"}),
        command_row<&agent_channel::agent_channel_answer>("agent_channel_answer", Mode::sync, {"id", "allow", "Channel"}),
        command_row<&agent_channel::agent_channel_lock_state>("agent_channel_lock_state", Mode::sync, {"unlocked", "seconds", "Channel"}),
        command_row<&bridge::agent_cleanup>("agent_cleanup", Mode::async),
        command_row<&agent_channel::agent_config_switch>("agent_config_switch", Mode::sync, {"ask"}),
        command_row<&agent_channel::agent_configs>("agent_configs", Mode::sync),
        command_row<&agent_channel::agent_connect_answer>("agent_connect_answer", Mode::sync, {"id", "handed", "Channel"}),
        command_row<&agent_connect_deliver>("agent_connect_deliver", Mode::async, {"id", "redirectTo"}),
        command_row<&bridge::agent_connection>("agent_connection", Mode::async),
        command_row<&bridge::agent_disconnect>("agent_disconnect", Mode::async, {"shown"}),
        command_row<&agent_channel::agent_grant_add>("agent_grant_add", Mode::serial, {"grant"}),
        command_row<&agent_channel::agent_grant_revoke>("agent_grant_revoke", Mode::serial, {"id"}),
        command_row<&agent_channel::agent_grants_migrate>("agent_grants_migrate", Mode::serial, {"grants"}),
        command_row<&agent_channel::agent_loopback_listening>("agent_loopback_listening", Mode::async, {"hostPort"}),
        command_row<&agent_channel::agent_pairing_forget>("agent_pairing_forget", Mode::serial, {"id"}),
        command_row<&agent_channel::agent_redirect_deliver>("agent_redirect_deliver", Mode::async, {"redirectTo"}),
        command_row<&bridge::agent_sessions>("agent_sessions", Mode::sync, {"Lent"}),
        command_row<&bridge::agent_tools_get>("agent_tools_get", Mode::serial),
        command_row<&bridge::agent_tools_set>("agent_tools_set", Mode::serial, {"on"}),
        command_row<page_form<Answers()>(&local_vault::biometric_status)>("biometric_status", Mode::async),
        command_row<page_form<CommandResult<bool>(std::string)>(&local_vault::biometric_verify)>("biometric_verify", Mode::async, {"reason"}),
        command_row<&agent_channel::claude_apps>("claude_apps", Mode::sync),
        command_row<&agent_channel::claude_connect>("claude_connect", Mode::sync, {"kind"}),
        command_row<&clipboard_copy_secret>("clipboard_copy_secret", Mode::async, {"value", "clearAfterSeconds"}),
        command_row<&device_disconnect>("device_disconnect", Mode::async),
        command_row<&device_key_commit>("device_key_commit", Mode::async, {"device"}),
        command_row<&device_key::device_key_create>("device_key_create", Mode::async),
        command_row<&device_key::device_key_forget>("device_key_forget", Mode::async),
        command_row<&device_key::device_key_sign>("device_key_sign", Mode::async, {"message"}),
        command_row<&device_key::device_person>("device_person", Mode::async, {"id", "email"}),
        command_row<&app_base::diag_log>("diag_log", Mode::sync, {"line"}),
        command_row<&local_vault::local_cache_clear>("local_cache_clear", Mode::serial),
        command_row<&local_vault::local_cache_evict>("local_cache_evict", Mode::serial, {"itemId", "keep"}),
        command_row<&local_vault::local_cache_list>("local_cache_list", Mode::serial),
        command_row<&local_cache_open>("local_cache_open", Mode::serial, {"itemId", "attachmentId"}),
        command_row<&local_vault::local_cache_put>("local_cache_put", Mode::serial, {"itemId", "attachmentId", "name", "content"}),
        command_row<&local_vault::local_file_add>("local_file_add", Mode::serial, {"itemId", "token", "Picked"}),
        command_row<&local_vault::local_file_add_bytes>("local_file_add_bytes", Mode::serial, {"itemId", "name", "content"}),
        command_row<&local_file_export>("local_file_export", Mode::serial, {"itemId", "fileId", "maxBytes"}),
        command_row<&local_file_open>("local_file_open", Mode::serial, {"itemId", "fileId"}),
        command_row<page_form<Answers(platform::App&)>(&local_vault::local_file_pick)>("local_file_pick", Mode::async),
        command_row<&local_vault::local_file_remove>("local_file_remove", Mode::serial, {"itemId", "fileId"}),
        command_row<&local_vault::local_file_take>("local_file_take", Mode::serial, {"token", "maxBytes", "Picked"}),
        command_row<&local_vault::local_files_close>("local_files_close", Mode::serial),
        command_row<&local_vault::local_item_delete>("local_item_delete", Mode::serial, {"id"}),
        command_row<&local_vault::local_item_open>("local_item_open", Mode::serial, {"id"}),
        command_row<&local_vault::local_item_reveal>("local_item_reveal", Mode::serial, {"id", "field"}),
        command_row<&local_vault::local_item_save>("local_item_save", Mode::serial, {"item"}),
        command_row<&local_vault::local_items_list>("local_items_list", Mode::serial),
        command_row<&local_open_bytes>("local_open_bytes", Mode::sync, {"name", "content"}),
        command_row<&credentials::loopback_finish>("loopback_finish", Mode::sync, {"ok", "Loopback"}),
        command_row<&credentials::loopback_listen>("loopback_listen", Mode::sync, {"Loopback"}),
        command_row<&credentials::loopback_wait>("loopback_wait", Mode::async, {"connected", "connectFailed", "expected", "Loopback"}),
        command_row<page_form<Nothing(platform::App&, std::string)>(&open_authorize)>("open_authorize", Mode::async, {"url"}),
        command_row<&open_download>("open_download", Mode::async, {"url"}),
        command_row<page_form<Nothing(platform::App&, std::string)>(&open_export_page)>("open_export_page", Mode::async, {"url"}),
        command_row<&platform_target>("platform_target", Mode::sync),
        command_row<&bridge::secret_send_to_server>("secret_send_to_server", Mode::async, {"ask"}),
        command_row<page_form<Answers(std::string, std::vector<std::string>, std::string, Json)>(&local_vault::share_history_apply)>("share_history_apply", Mode::serial, {"ownerUserId", "scopes", "scope", "page"}),
        command_row<page_form<Nothing()>(&local_vault::share_history_clear)>("share_history_clear", Mode::serial),
        command_row<page_form<Answers(std::string, Json)>(&local_vault::share_history_list)>("share_history_list", Mode::serial, {"ownerUserId", "query"}),
        command_row<page_form<Answers()>(&local_vault::share_history_state)>("share_history_state", Mode::serial),
        command_row<&terminal::ssh_host_trust>("ssh_host_trust", Mode::async, {"itemId", "action", "session", "mode", "pasted"}),
        command_row<&terminal::ssh_host_trust_cancel>("ssh_host_trust_cancel", Mode::sync),
        command_row<&terminal::ssh_servers>("ssh_servers", Mode::async, {"session"}),
        command_row<&terminal::ssh_terminal_session>("ssh_terminal_session", Mode::sync, {"session", "seconds"}),
        command_row<&terminal::ssh_terminal_set>("ssh_terminal_set", Mode::async, {"on", "session"}),
        command_row<&terminal::ssh_terminal_status>("ssh_terminal_status", Mode::sync),
        command_row<&app_base::state_get>("state_get", Mode::sync),
        command_row<&terminal_safety::terminal_ai_run>("terminal_ai_run", Mode::async, {"session", "sessionId", "command", "approvalId", "env", "confirmed"}),
        command_row<&terminal_safety::terminal_ai_runs_tap>("terminal_ai_runs_tap", Mode::async, {"session", "tap", "approvalId"}),
        command_row<&terminal_safety::terminal_assist_ask>("terminal_assist_ask", Mode::async, {"session", "request"}),
        command_row<&terminal_safety::terminal_assist_models>("terminal_assist_models", Mode::async, {"session"}),
        command_row<&terminal_safety::terminal_assist_window>("terminal_assist_window", Mode::sync, {"sessionId"}),
        command_row<&terminal::terminal_attach>("terminal_attach", Mode::sync, {"sessionId", "onEvent"}),
        command_row<&terminal::terminal_detach>("terminal_detach", Mode::sync, {"sessionId"}),
        command_row<&terminal::terminal_end>("terminal_end", Mode::async, {"sessionId"}),
        command_row<&terminal::terminal_list>("terminal_list", Mode::sync),
        command_row<&terminal::terminal_open>("terminal_open", Mode::async, {"session", "itemId", "login", "cols", "rows", "onEvent"}),
        command_row<&terminal::terminal_open_local>("terminal_open_local", Mode::async, {"session", "cols", "rows", "onEvent"}),
        command_row<&terminal::terminal_palavine_local>("terminal_palavine_local", Mode::sync),
        command_row<&terminal::terminal_palavine_local_end>("terminal_palavine_local_end", Mode::async),
        command_row<&terminal::terminal_palavine_local_set>("terminal_palavine_local_set", Mode::async, {"session", "on"}),
        command_row<&terminal::terminal_resize>("terminal_resize", Mode::sync, {"sessionId", "cols", "rows"}),
        command_row<&terminal::terminal_status>("terminal_status", Mode::async),
        command_row<&terminal_safety::terminal_suggestion_run>("terminal_suggestion_run", Mode::async, {"session", "sessionId", "command"}),
        command_row<&terminal::terminal_write>("terminal_write", Mode::sync, {"sessionId", "data"}),
        command_row<&update_check>("update_check", Mode::async, {"Pending"}),
        command_row<&update_download>("update_download", Mode::async, {"Pending"}),
        command_row<&update_install>("update_install", Mode::async, {"Pending"}),
        command_row<&update_open_download>("update_open_download", Mode::async, {"url", "sha256"}),
        command_row<&window_show>("window_show", Mode::sync, {"key"}),
    };
    // clang-format on
}

// The table and its index are never destroyed: a command still running on a worker when the
// process exits holds a reference to its row.
const std::vector<Command>& table() {
    static const auto* rows = new std::vector<Command>(make_table());
    return *rows;
}

// Looked up by the whole name: a hash of the bytes, then one byte comparison. Nothing is
// allocated to find a command.
const std::unordered_map<std::string_view, const Command*>& index() {
    static const auto* by_name = [] {
        auto* map = new std::unordered_map<std::string_view, const Command*>();
        for (const Command& command : table()) map->emplace(command.name, &command);
        return map;
    }();
    return *by_name;
}

}  // namespace

std::span<const Command> commands() {
    return table();
}

const Command* find_command(std::string_view name) {
    const auto& by_name = index();
    const auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
}

bool handle_invoke(platform::App& app, platform::PageCall& call) {
    const Command* command = find_command(call.command);
    if (!command) return false;
    dispatch(*command, app, call);
    return true;
}

namespace {

// What a command answers when its body ends abnormally (an exception escaped it): the text its
// own description gives, else one internal failure. Some answer a value rather than fail.
struct AbnormalEnd {
    std::string_view command;
    std::string text;
    bool value = false;  // `text` is the JSON of a successful answer
    std::string_view diag_line{};
};

CommandError coded(std::string_view code, std::string_view message) {
    return CommandError(failure(code, message));
}

const std::vector<AbnormalEnd>& abnormal_ends() {
    namespace term = terminal::texts;
    namespace assist = terminal_safety::texts::assist;
    static const auto* ends = [] {
        const std::string could_not_finish = text_error(device_key::texts::could_not_finish).text();
        const std::string not_saved =
            coded(term::palavine::not_saved, term::palavine::not_saved_try_again).text();
        OrderedJson no_biometric{{"available", false},
                                 {"kind", local_vault::biometric_texts::kind_none},
                                 {"reason", local_vault::biometric_texts::no_answer}};
        return new std::vector<AbnormalEnd>{
            {"agent_browser_own_start", could_not_finish},
            {"agent_browser_own_stop", could_not_finish},
            {"agent_cleanup", could_not_finish},
            {"biometric_status", write_json(no_biometric).value_or("null"), true},
            {"biometric_verify", "false", true},
            {"device_disconnect", could_not_finish},
            {"device_key_commit", could_not_finish},
            {"device_person", could_not_finish},
            {"loopback_wait", text_error(credentials::loopback_texts::not_waited_for).text()},
            {"ssh_host_trust", text_error(term::terminal::trust_ended).text(), false,
             term::terminal::trust_ended_line},
            {"ssh_servers", text_error(term::zuzid::servers_failed).text()},
            {"terminal_ai_run", coded(term::ai::run_failed, term::ai::run_not_finished).text()},
            {"terminal_ai_runs_tap", not_saved},
            {"terminal_assist_ask", coded(assist::assist_failed, assist::assist_failed_message).text()},
            {"terminal_assist_models", coded(assist::assist_failed, assist::assist_failed_message).text()},
            {"terminal_end", coded(term::window::end_failed, term::window::end_failed_message).text()},
            {"terminal_open", coded(term::window::ssh_failed, term::window::ssh_failed_message).text()},
            {"terminal_open_local", coded(term::local::shell_failed, term::local::job_failed_message).text()},
            {"terminal_palavine_local_end",
             coded(term::palavine::end_failed, term::palavine::end_failed_message).text()},
            {"terminal_palavine_local_set", not_saved},
            {"terminal_status", coded(term::host::not_enabled, term::window::not_asked).text()},
            {"terminal_suggestion_run", coded(assist::write_failed, assist::suggestion_not_run).text()},
        };
    }();
    return *ends;
}

void answer_abnormal_end(std::string_view command, const platform::Answerer& answerer) {
    const auto& ends = abnormal_ends();
    const auto found = std::ranges::find(ends, command, &AbnormalEnd::command);
    if (found == ends.end()) {
        app_base::write_diag_line(fmt::format(fmt::runtime(texts::registry::ended_line), command));
        answerer.fail(coded(texts::registry::internal, texts::registry::internal_message).text());
        return;
    }
    app_base::write_diag_line(found->diag_line.empty()
                                  ? fmt::format(fmt::runtime(texts::registry::ended_line), command)
                                  : std::string(found->diag_line));
    if (found->value)
        answerer.succeed(found->text);
    else
        answerer.fail(found->text);
}

#ifdef TAVLIN_TEST_HOOKS
// The commands named in TAVLIN_TEST_THROW_IN (separated by commas) throw before their body runs.
void throw_when_asked(std::string_view command) {
    const char* names = std::getenv("TAVLIN_TEST_THROW_IN");
    if (names == nullptr) return;
    for (const auto part : std::views::split(std::string_view(names), ','))
        if (std::string_view(part.begin(), part.end()) == command)
            throw std::runtime_error("thrown for a test");
}
#endif

// Runs the body; an exception that escapes it becomes the command's answer, so one faulty
// command never ends the application or leaves the page waiting.
void run_guarded(const Command& command, platform::App& app, platform::PageCall& call) {
    try {
#ifdef TAVLIN_TEST_HOOKS
        throw_when_asked(command.name);
#endif
        command.run(command, app, call);
    } catch (...) {
        try {
            answer_abnormal_end(command.name, call.answerer);
        } catch (...) {
            // Out of memory while answering: the dropped answerer still tells the page.
        }
    }
}

}  // namespace

void dispatch(const Command& command, platform::App& app, platform::PageCall& call) {
    if (command.mode == Mode::sync) {
        run_guarded(command, app, call);
        return;
    }
    // The task owns the call; should the pool refuse it, dropping the task drops the call's last
    // answerer, which answers the page that the command ended without an answer.
    ThreadPool& runner = command.mode == Mode::serial ? keyring_queue() : command_workers();
    runner.post([&command, app, call = std::move(call)]() mutable { run_guarded(command, app, call); });
}

ThreadPool& command_workers() {
    // Bodies of async commands are plain functions that may wait for minutes (the person's
    // approval, a browser coming back), so the pool grows rather than let one wait hold up
    // another command. Never destroyed: a command may still be running when the process ends.
    static auto* pool = new ThreadPool(ThreadPool::Options{
        .name = "tavlin-cmd", .max_threads = 256, .idle_timeout = std::chrono::seconds(10)});
    return *pool;
}

ThreadPool& keyring_queue() {
    // One thread: its tasks run in the order they were posted. Never destroyed, as above.
    static auto* queue = new ThreadPool(ThreadPool::Options{
        .name = "tavlin-keys", .max_threads = 1, .idle_timeout = std::chrono::seconds(10)});
    return *queue;
}

void reply_json(const platform::Answerer& answerer, const OrderedJson& value) {
    auto text = write_json(value);
    if (!text) {
        answerer.fail(std::move(text.error().message));
        return;
    }
    answerer.succeed(std::move(*text));
}

namespace registry_detail {

std::string without_name(std::string reason, std::string_view key) {
    // The JSON reader starts its description with the value's name, which the argument-failure
    // text has named already; a list element keeps its own name ("`keep[1]`: ...").
    const std::string prefix = app_base::backticked(key) + ": ";
    if (reason.starts_with(prefix)) reason.erase(0, prefix.size());
    return reason;
}

std::expected<Json*, std::string> find_argument(std::string_view command, std::string_view key,
                                                platform::PageCall& call) {
    if (call.raw)
        return std::unexpected(
            app_base::argument_failure_text(command, key, app_base::bytes_argument_reason(key)));
    if (call.args.is_null()) return nullptr;
    if (!call.args.is_object())
        return std::unexpected(app_base::argument_failure_text(
            command, key, json_detail::not_an_object(key, json_detail::kind_of(call.args)).message));
    const auto it = call.args.find(key);
    return it == call.args.end() ? nullptr : &*it;
}

// A record may come as an object or as the array of its members in declaration order; the
// owning module's reader decides which members it takes, so both forms are passed on as they are.
std::expected<Json, std::string> read_record(const Json& value, std::string_view name) {
    if (!value.is_object() && !value.is_array())
        return std::unexpected(
            json_detail::wrong_kind(name, "an object", json_detail::kind_of(value)).message);
    return value;
}

std::expected<std::vector<Json>, std::string> read_record_list(const Json& value, std::string_view key) {
    if (!value.is_array())
        return std::unexpected(json_detail::wrong_kind(key, "an array", json_detail::kind_of(value)).message);
    std::vector<Json> records;
    records.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto record = read_record(value[i], std::string(key) + "[" + std::to_string(i) + "]");
        if (!record) return std::unexpected(std::move(record.error()));
        records.push_back(std::move(*record));
    }
    return records;
}

std::expected<platform::EventChannel, std::string> read_event_channel(const Json& value, std::string_view key,
                                                                      const platform::App& app,
                                                                      std::string_view window) {
    if (auto channel = app.event_channel(window, value)) return std::move(*channel);
    return std::unexpected(
        json_detail::wrong_kind(key, "an event channel", json_detail::kind_of(value)).message);
}

}  // namespace registry_detail

}  // namespace tavlin::app
