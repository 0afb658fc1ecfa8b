#include "agent_channel/agent_configs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include "app_base/argument_texts.hpp"
#include "app_base/state.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/paths.hpp"

namespace tavlin::agent_channel {

namespace fs = std::filesystem;

namespace {

struct AgentRow {
    AgentKind kind;
    std::string_view word;
    std::string_view label;
    std::string_view file;  // under HOME
    std::string_view key;
};

constexpr std::array<AgentRow, 4> agent_rows = {{
    {AgentKind::cursor, "cursor", "Cursor", ".cursor/mcp.json", "mcpServers"},
    {AgentKind::vscode, "vscode", "VS Code", ".config/Code/User/mcp.json", "servers"},
    {AgentKind::code, "code", "Claude Code", ".claude.json", "mcpServers"},
    {AgentKind::desktop, "desktop", "Claude Desktop", ".config/Claude/claude_desktop_config.json",
     "mcpServers"},
}};

const AgentRow& row_of(AgentKind kind) {
    return agent_rows[static_cast<std::size_t>(kind)];
}

// Agent files can hold much more than servers (Claude Code keeps its history in its file).
constexpr std::uint64_t max_config_bytes = 64ull * 1024 * 1024;

std::string message(std::string_view text, AgentKind kind) {
    return fmt::format(fmt::runtime(text), agent_label(kind));
}

bool is_regular_executable(const std::string& path) {
    const auto st = sys::stat(path);
    return st && S_ISREG(st->st_mode) && sys::access(path, X_OK);
}

// Copies the existing file to `backup`: made new (never through a link), the source's mode,
// synced before it counts as made.
sys::IoResult<void> copy_backup(const fs::path& from, const fs::path& backup) {
    auto source = TRY(sys::open(from, O_RDONLY | O_NONBLOCK));
    const struct stat st = TRY(sys::fstat(source.get()));
    if (!S_ISREG(st.st_mode)) return std::unexpected(io_error_from_errno(EINVAL));
    auto target = TRY(sys::open(backup, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    auto copied = [&]() -> sys::IoResult<void> {
        std::array<char, 64 * 1024> buffer{};
        for (;;) {
            const std::size_t n = TRY(sys::read(source.get(), buffer));
            if (n == 0) break;
            TRY(sys::write_all(target.get(), std::string_view(buffer.data(), n)));
        }
        TRY(sys::fchmod(target.get(), st.st_mode & 07777));
        TRY(sys::fsync(target.get()));
        return target.close();
    }();
    if (!copied) (void)sys::unlink(backup);
    return copied;
}

void sync_folder(const fs::path& dir) {
    if (auto fd = sys::open(dir, O_RDONLY | O_DIRECTORY)) (void)sys::fsync(fd->get());
}

fs::path parent_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

std::string_view agent_word(AgentKind kind) {
    return row_of(kind).word;
}
std::string_view agent_label(AgentKind kind) {
    return row_of(kind).label;
}

std::optional<AgentKind> agent_from_word(std::string_view word) {
    for (const auto& row : agent_rows)
        if (row.word == word) return row.kind;
    return std::nullopt;
}

std::optional<fs::path> home_dir_from_env() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') return std::nullopt;
    return fs::path(home);
}

std::string exe_text_from_link(std::string_view link) {
    constexpr std::string_view deleted = " (deleted)";
    if (link.ends_with(deleted)) {
        const std::string without(link.substr(0, link.size() - deleted.size()));
        return is_regular_executable(without) ? utf8_lossy(without) : std::string();
    }
    return utf8_lossy(link);
}

std::string current_exe_text() {
    const auto link = platform::running_program_link();
    return link ? exe_text_from_link(link->native()) : std::string();
}

ConfigLocation agent_config_location(AgentKind kind, const fs::path& home) {
    const AgentRow& row = row_of(kind);
    return ConfigLocation{home / row.file, row.key};
}

Json agent_mcp_entry(AgentKind kind, std::string_view exe) {
    Json entry = Json::object();
    if (kind == AgentKind::vscode || kind == AgentKind::code) entry["type"] = "stdio";
    entry["command"] = std::string(exe);
    entry["args"] = Json::array({"mcp"});
    return entry;
}

bool is_our_entry(const Json& entry, std::string_view exe) {
    if (!entry.is_object()) return false;
    const auto args = entry.find("args");
    if (args == entry.end() || !args->is_array() || args->size() != 1) return false;
    if (!(*args)[0].is_string() || (*args)[0].get_ref<const std::string&>() != "mcp") return false;
    const auto command = entry.find("command");
    if (command == entry.end() || !command->is_string()) return false;
    const std::string& text = command->get_ref<const std::string&>();
    if (!exe.empty() && text == exe) return true;
    const std::size_t slash = text.rfind('/');
    const std::string_view last =
        slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
    return last == config_texts::program_component;
}

std::span<const std::string_view> remote_entry_hosts() {
    return app_base::sign_in_hosts;
}

bool is_remote_credentials_entry(const Json& entry, std::span<const std::string_view> hosts) {
    if (!entry.is_object()) return false;
    auto member = entry.find("url");
    if (member == entry.end()) member = entry.find("serverUrl");
    if (member == entry.end() || !member->is_string()) return false;
    const auto url = parse_url(member->get_ref<const std::string&>());
    if (!url || url->scheme != "https") return false;
    if (std::ranges::find(hosts, std::string_view(url->host)) == hosts.end()) return false;
    std::string_view path = url->path;
    while (path.ends_with('/')) path.remove_suffix(1);
    return path == "/mcp/credentials";
}

void collect_our_entries(const Json* table, OrderedJson& list, AgentKind kind, const std::string& path_text,
                         const std::optional<std::string>& project, std::string_view exe,
                         std::span<const std::string_view> hosts) {
    if (table == nullptr || !table->is_object()) return;
    // Json keeps its members in ascending byte order of their names.
    for (const auto& [name, entry] : table->items()) {
        std::string_view over;
        if (is_remote_credentials_entry(entry, hosts))
            over = config_texts::over_internet;
        else if (is_our_entry(entry, exe))
            over = config_texts::over_bridge;
        else
            continue;
        OrderedJson row = OrderedJson::object();
        row["agent"] = agent_word(kind);
        row["label"] = agent_label(kind);
        row["path"] = path_text;
        row["project"] = project ? OrderedJson(*project) : OrderedJson(nullptr);
        row["name"] = name;
        row["over"] = over;
        list.push_back(std::move(row));
    }
}

Result<std::string> config_file_text(const Json& document) {
    auto text = TRY(write_json_pretty(document));
    text += '\n';
    return text;
}

std::expected<std::string, ConfigRead> read_config_text(const fs::path& path) {
    auto bytes = read_regular_file(path, max_config_bytes, FinalLink::follow);
    if (!bytes) {
        if (bytes.error().why == ReadRefusal::unreadable &&
            bytes.error().error.code == std::errc::no_such_file_or_directory)
            return std::unexpected(ConfigRead::missing);
        return std::unexpected(ConfigRead::unreadable);
    }
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

Result<std::optional<fs::path>> write_config_with_backup(const fs::path& path, bool existed,
                                                         std::string_view content, std::uint64_t timestamp) {
    const auto failed = [](const IoError& e) {
        return std::unexpected(failure("config_not_written", io_error_text(e)));
    };
    const fs::path dir = parent_of(path);
    if (auto made = sys::mkdir_p(dir, 0700); !made) return failed(made.error());

    mode_t mode = 0600;
    std::optional<fs::path> backup;
    if (existed) {
        const auto st = sys::stat(path);
        if (!st) return failed(st.error());
        mode = st->st_mode & 07777;
        fs::path copy = path;
        copy += std::string(config_texts::backup_infix) + std::to_string(timestamp);
        if (auto copied = copy_backup(path, copy); !copied) return failed(copied.error());
        backup = std::move(copy);
    }

    std::array<std::uint8_t, 8> random{};
    if (auto drawn = sys::random_bytes(random); !drawn) return failed(drawn.error());
    const fs::path temp = dir / ("." + path.filename().string() + std::string(config_texts::temporary_infix) +
                                 hex_encode(random));
    // Made new and private: nobody else reads the other servers' entries while it is written.
    auto fd = sys::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return failed(fd.error());
    auto moved = [&]() -> sys::IoResult<void> {
        TRY(sys::write_all(fd->get(), content));
        TRY(sys::fsync(fd->get()));
        TRY(sys::fchmod(fd->get(), mode));
        TRY(fd->close());
        return sys::rename(temp, path);
    }();
    if (!moved) {
        (void)sys::unlink(temp);
        return failed(moved.error());
    }
    sync_folder(dir);
    return backup;
}

OrderedJson agent_configs_in(const std::optional<fs::path>& home, std::string_view exe) {
    OrderedJson list = OrderedJson::array();
    if (!home) return list;
    const auto hosts = remote_entry_hosts();
    for (const AgentKind kind : {AgentKind::code, AgentKind::cursor, AgentKind::vscode, AgentKind::desktop}) {
        const ConfigLocation location = agent_config_location(kind, *home);
        const auto text = read_config_text(location.path);
        if (!text) continue;
        const auto document = parse_json<Json>(*text);
        if (!document || !document->is_object()) continue;
        const std::string path_text = utf8_lossy(location.path.native());
        const auto table = document->find(location.key);
        collect_our_entries(table == document->end() ? nullptr : &*table, list, kind, path_text, std::nullopt,
                            exe, hosts);
        if (kind != AgentKind::code) continue;
        const auto projects = document->find("projects");
        if (projects == document->end() || !projects->is_object()) continue;
        for (const auto& [project, value] : projects->items()) {
            if (!value.is_object()) continue;
            const auto servers = value.find("mcpServers");
            collect_our_entries(servers == value.end() ? nullptr : &*servers, list, kind, path_text, project,
                                exe, hosts);
        }
    }
    return list;
}

CommandResult<OrderedJson> agent_configs() {
    return agent_configs_in(home_dir_from_env(), current_exe_text());
}

namespace {

struct SwitchAsk {
    AgentKind agent;
    std::optional<std::string> project;
    std::string name;
};

std::string unknown_agent_text(std::string_view word) {
    return "unknown variant `" + std::string(word) +
           "`, expected one of `cursor`, `vscode`, `code`, `desktop`";
}

Result<SwitchAsk> read_switch_ask(const Json& ask) {
    const auto refused = [](std::string reason) { return std::unexpected(failure("invalid_value", reason)); };
    if (!ask.is_object()) return refused("expected a record of `agent`, `project` and `name`");
    const auto agent = ask.find("agent");
    if (agent == ask.end()) return refused("missing field `agent`");
    std::string word;
    if (agent->is_string()) {
        word = agent->get<std::string>();
    } else if (agent->is_object() && agent->size() == 1) {
        word = agent->begin().key();
    } else {
        return refused("`agent`: expected one of `cursor`, `vscode`, `code`, `desktop`");
    }
    const auto kind = agent_from_word(word);
    if (!kind) return refused(unknown_agent_text(word));
    auto project = TRY(read_member<std::optional<std::string>>(ask, "project"));
    auto name = TRY(read_member<std::string>(ask, "name"));
    return SwitchAsk{*kind, std::move(project), std::move(name)};
}

}  // namespace

CommandResult<OrderedJson> agent_config_switch_in(const Json& ask_json, const std::optional<fs::path>& home,
                                                  std::string_view exe, std::uint64_t timestamp) {
    auto read = read_switch_ask(ask_json);
    if (!read)
        return std::unexpected(
            text_error(app_base::argument_failure_text("agent_config_switch", "ask", read.error().message)));
    const SwitchAsk& ask = *read;
    const AgentKind kind = ask.agent;
    const auto fail = [kind](std::string_view text) {
        return std::unexpected(text_error(message(text, kind)));
    };

    if (!home || exe.empty()) return fail(config_texts::not_changed_write);
    const ConfigLocation location = agent_config_location(kind, *home);
    const auto text = read_config_text(location.path);
    if (!text) return fail(config_texts::no_longer_internet);
    auto parsed = parse_json<Json>(*text);
    if (!parsed || !parsed->is_object()) return fail(config_texts::not_read);
    Json document = std::move(*parsed);
    const auto hosts = remote_entry_hosts();

    if (!ask.project) {
        const auto table = document.find(location.key);
        if (table == document.end() || !table->is_object()) return fail(config_texts::no_longer_internet);
        const auto entry = table->find(ask.name);
        if (entry == table->end() || !is_remote_credentials_entry(*entry, hosts))
            return fail(config_texts::no_longer_internet);
        *entry = agent_mcp_entry(kind, exe);
    } else {
        if (kind != AgentKind::code) return fail(config_texts::no_longer_internet);
        const auto projects = document.find("projects");
        if (projects == document.end() || !projects->is_object())
            return fail(config_texts::no_longer_internet);
        const auto project = projects->find(*ask.project);
        if (project == projects->end() || !project->is_object())
            return fail(config_texts::no_longer_internet);
        const auto table = project->find("mcpServers");
        if (table == project->end() || !table->is_object()) return fail(config_texts::no_longer_internet);
        const auto entry = table->find(ask.name);
        if (entry == table->end() || !is_remote_credentials_entry(*entry, hosts))
            return fail(config_texts::no_longer_internet);
        table->erase(entry);
        auto top = document.find("mcpServers");
        if (top == document.end()) {
            document["mcpServers"] = Json::object();
            top = document.find("mcpServers");
        }
        if (!top->is_object()) return fail(config_texts::not_read);
        bool ours_there = false;
        for (const auto& member : top->items()) ours_there = ours_there || is_our_entry(member.value(), exe);
        if (!ours_there)
            (*top)[std::string(config_texts::entry_name)] = agent_mcp_entry(AgentKind::code, exe);
    }

    const auto content = config_file_text(document);
    if (!content) return fail(config_texts::not_changed_write);
    const auto backup = write_config_with_backup(location.path, true, *content, timestamp);
    if (!backup) return fail(config_texts::not_changed_write);

    OrderedJson answer = OrderedJson::object();
    answer["agent"] = agent_word(kind);
    answer["label"] = agent_label(kind);
    answer["path"] = utf8_lossy(location.path.native());
    answer["backup"] = *backup ? OrderedJson(utf8_lossy((*backup)->native())) : OrderedJson(nullptr);
    return answer;
}

CommandResult<OrderedJson> agent_config_switch(Json ask) {
    return agent_config_switch_in(ask, home_dir_from_env(), current_exe_text(), unix_now());
}

}  // namespace tavlin::agent_channel
