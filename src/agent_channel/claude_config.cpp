/*
 * Reports whether the vault's MCP entry stands in the JSON settings of two applications, and
 * writes it there on request. Reading and writing both build the expected entry with
 * claude_mcp_entry and compare it by JSON equality, so they agree on what counts as connected. The
 * functions ending in _in take home, executable text and time as arguments, and the page commands
 * supply these from the running process. A write parses the whole document, changes one member and
 * serialises it all again, so the other settings are carried along.
 */
#include "agent_channel/claude_config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace tavlin::agent_channel {

namespace fs = std::filesystem;

Json claude_mcp_entry(AgentKind app, std::string_view exe) {
    return agent_mcp_entry(app, exe);
}

namespace {

OrderedJson row(AgentKind app, const fs::path& path) {
    OrderedJson out = OrderedJson::object();
    out["kind"] = agent_word(app);
    out["label"] = agent_label(app);
    out["path"] = utf8_lossy(path.native());
    return out;
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

// A file that cannot be read, does not parse or has another shape gives connected = false, not an
// error, so the page still gets its row. An entry that differs in any value counts as not
// connected too.
OrderedJson load_claude_entry_state(AgentKind app, const fs::path& path, std::string_view exe) {
    OrderedJson out = row(app, path);
    bool connected = false;
    if (const auto text = read_config_text(path)) {
        if (const auto document = parse_json<Json>(*text); document && document->is_object()) {
            const auto servers = document->find("mcpServers");
            if (servers != document->end() && servers->is_object()) {
                const auto entry = servers->find(config_texts::entry_name);
                connected = entry != servers->end() && json_equal(*entry, claude_mcp_entry(app, exe));
            }
        }
    }
    out["connected"] = connected;
    return out;
}

OrderedJson claude_apps_in(const std::optional<fs::path>& home, std::string_view exe) {
    OrderedJson list = OrderedJson::array();
    if (!home) return list;
    // The command-line application is listed even when it has no settings file yet; the desktop
    // one needs its folder to exist. stat follows symbolic links, so a link to a directory is
    // enough.
    list.push_back(
        load_claude_entry_state(AgentKind::code, agent_config_location(AgentKind::code, *home).path, exe));
    struct stat st {};
    const fs::path folder = *home / claude_texts::desktop_folder;
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        list.push_back(load_claude_entry_state(AgentKind::desktop,
                                               agent_config_location(AgentKind::desktop, *home).path, exe));
    return list;
}

CommandResult<OrderedJson> claude_apps() {
    return claude_apps_in(home_dir_from_env(), current_exe_text());
}

CommandResult<OrderedJson> claude_connect_in(std::string_view kind, const std::optional<fs::path>& home,
                                             std::string_view exe, std::uint64_t timestamp) {
    AgentKind app;
    if (kind == "code")
        app = AgentKind::code;
    else if (kind == "desktop")
        app = AgentKind::desktop;
    else
        return std::unexpected(text_error(claude_texts::only_claude));
    // The message says that nothing was written, so the checks that refuse have to stay ahead of
    // write_config_with_backup.
    const auto fail = [app]() {
        return std::unexpected(
            text_error(fmt::format(fmt::runtime(claude_texts::not_changed), agent_label(app))));
    };
    if (!home || exe.empty()) return fail();
    const fs::path path = agent_config_location(app, *home).path;

    const auto text = read_config_text(path);
    // A missing file is the one read error that may go on, with an empty document. Going on after
    // another error would replace settings that could not be read.
    if (!text && text.error() != ConfigRead::missing) return fail();
    const bool existed = text.has_value();

    const Json entry = claude_mcp_entry(app, exe);
    Json shown = Json::object();
    shown[std::string(config_texts::entry_name)] = entry;
    const auto entry_text = write_json_pretty(shown);
    if (!entry_text) return fail();

    Json document = Json::object();
    // An empty or whitespace-only file starts from an empty object, since it would not parse as
    // JSON. Other text must parse to an object, or the file is left alone.
    if (existed && !is_blank(*text)) {
        auto parsed = parse_json<Json>(*text);
        if (!parsed || !parsed->is_object()) return fail();
        document = std::move(*parsed);
    }
    auto servers = document.find("mcpServers");
    if (servers == document.end()) {
        document["mcpServers"] = Json::object();
        servers = document.find("mcpServers");
    }
    if (!servers->is_object()) return fail();

    OrderedJson answer = row(app, path);
    answer["entry"] = *entry_text;
    const auto present = servers->find(config_texts::entry_name);
    // An equal entry ends here without a write, so repeated connects make no further backups.
    if (present != servers->end() && json_equal(*present, entry)) {
        answer["backup"] = nullptr;
        answer["already"] = true;
        answer["replaced"] = false;
        return answer;
    }
    // Must be worked out before the assignment below, which adds the entry and may invalidate the
    // iterator.
    const bool replaced = present != servers->end();
    (*servers)[std::string(config_texts::entry_name)] = entry;
    const auto content = config_file_text(document);
    if (!content) return fail();
    const auto backup = write_config_with_backup(path, existed, *content, timestamp);
    if (!backup) return fail();
    answer["backup"] = *backup ? OrderedJson(utf8_lossy((*backup)->native())) : OrderedJson(nullptr);
    answer["already"] = false;
    answer["replaced"] = replaced;
    return answer;
}

CommandResult<OrderedJson> claude_connect(std::string kind) {
    return claude_connect_in(kind, home_dir_from_env(), current_exe_text(), unix_now());
}

}  // namespace tavlin::agent_channel
