#include "browser/own_browser.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>

#include "agent_channel/agent_configs.hpp"
#include "app_base/state.hpp"
#include "bridge/settings.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json_fields.hpp"
#include "local_vault/envelope.hpp"
#include "platform/paths.hpp"

namespace tavlin::browser {

namespace fs = std::filesystem;

Result<BrowserDirs> agent_browser_profile_dir(const platform::App&) {
    auto data = TRY(platform::data_dir());
    auto profile = data / "agent-browser" / "profile";
    return BrowserDirs{std::move(data), std::move(profile)};
}

// No own browser can be started yet, so there is never one to end.
void end_own_browser(platform::App&, bool) {}

void own_browser_on_lock(platform::App& app, const std::string& payload_json) {
    end_own_browser(app, payload_json != "\"quit\"");
}

void watch_channel_for_own_browser(platform::App app, agent_channel::UnlockReceiver unlock) {
    while (const auto until = unlock.next()) {
        if (!*until) end_own_browser(app, true);
    }
}

// ---- the agent browser's address ------------------------------------------------------------

namespace {

Failure not_loopback() {
    return failure(browser_texts::code_not_loopback, browser_texts::not_loopback);
}
Failure unreadable() {
    return failure(browser_texts::code_unreadable, browser_texts::unreadable);
}

constexpr std::string_view retired_folder = "agent-tools-retired";

// The sealed file that keeps the agent browser's address.
struct KeptAddress {
    std::uint8_t v = 1;
    std::string address;
};

constexpr auto kept_address_fields = record_fields<KeptAddress>("kept address", field("v", &KeptAddress::v),
                                                                field("address", &KeptAddress::address));

bool is_marker_name(std::string_view name) {
    return name.size() == 32 &&
           std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Result<std::string> check_devtools_address(std::string_view text) {
    constexpr std::string_view scheme = "http://";
    if (text.size() < scheme.size() || !text.starts_with(scheme)) return std::unexpected(not_loopback());
    std::string_view rest = text.substr(scheme.size());
    if (rest.ends_with('/')) rest.remove_suffix(1);
    for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
        if (!rest.starts_with(host) || rest.size() <= host.size() || rest[host.size()] != ':') continue;
        const std::string_view port = rest.substr(host.size() + 1);
        if (port.empty() || port.size() > 5 || port[0] == '0' ||
            !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }))
            return std::unexpected(not_loopback());
        unsigned value = 0;
        std::from_chars(port.data(), port.data() + port.size(), value);
        if (value > 65535) return std::unexpected(not_loopback());
        return std::string(scheme) + std::string(host) + ":" + std::to_string(value);
    }
    return std::unexpected(not_loopback());
}

DataKeySource data_key_from(platform::KeyStore& keys) {
    return [&keys] { return local_vault::read_data_key(keys); };
}

Result<std::optional<std::string>> read_kept_address(const fs::path& path, std::string_view context,
                                                     const DataKeySource& key) {
    const auto bytes = read_regular_file(path, kKeptFileMaxBytes);
    if (!bytes) {
        if (bytes.error().why == ReadRefusal::unreadable &&
            bytes.error().error.code == std::errc::no_such_file_or_directory)
            return std::optional<std::string>();
        return std::unexpected(unreadable());
    }
    const auto data_key = key();
    if (!data_key || !*data_key) return std::unexpected(unreadable());
    const auto plain = local_vault::open_envelope((**data_key).view(), context, *bytes);
    if (!plain) return std::unexpected(unreadable());
    const auto parsed = parse_json<Json>(text_view(plain->view()));
    if (!parsed) return std::unexpected(unreadable());
    const auto kept = read_record(kept_address_fields, *parsed);
    if (!kept || kept->v != KeptAddress{}.v) return std::unexpected(unreadable());
    auto checked = check_devtools_address(kept->address);
    if (!checked) return std::unexpected(unreadable());
    return std::optional<std::string>(std::move(*checked));
}

Result<std::optional<std::string>> read_saved_agent_browser(const fs::path& dir, const DataKeySource& key) {
    return read_kept_address(dir / local_vault::kAgentBrowserVault.name,
                             local_vault::kAgentBrowserVault.context, key);
}

bool is_agent_browser_unconfirmed(const fs::path& dir, std::string_view address, const DataKeySource& key) {
    const auto& file = local_vault::kAgentBrowserUnconfirmedVault;
    const auto kept = read_kept_address(dir / file.name, file.context, key);
    if (!kept) return true;
    return *kept && **kept == address;
}

CommandResult<void> write_agent_browser_address(const fs::path& path, std::string_view context,
                                                ByteView data_key, std::string_view address) {
    const auto checked = check_devtools_address(address);
    if (!checked) return std::unexpected(text_error(checked.error().message));
    const auto text = write_json(write_record(kept_address_fields, KeptAddress{.address = *checked}));
    if (!text) return std::unexpected(text_error(text.error().message));
    const auto sealed = TRY(local_vault::seal_envelope(data_key, context, to_bytes(*text)));
    return write_file_atomic(path, sealed);
}

bool own_browser_allowed_in(const std::optional<fs::path>& dir) {
    if (!dir) return false;
    struct stat st {};
    const fs::path marker = *dir / browser_texts::own_off_marker;
    if (::lstat(marker.c_str(), &st) != 0) return true;
    return !S_ISREG(st.st_mode);
}

bool own_browser_allowed() {
    return own_browser_allowed_in(app_base::data_dir_from_home());
}

ViewSources view_sources() {
    auto keys = platform::make_default_key_store();
    std::optional<fs::path> dir;
    if (auto made = app_base::app_dir()) dir = std::move(*made);
    return ViewSources{std::move(dir), [keys] { return local_vault::read_data_key(*keys); }};
}

namespace {

// The SHA-256 of the retired sign-ins still waiting for their end, or null; "" when it cannot be told.
OrderedJson revoke_lost_value(const std::optional<fs::path>& data_dir) {
    if (!data_dir) return "";
    const fs::path folder = *data_dir / retired_folder;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) return error == std::errc::no_such_file_or_directory ? OrderedJson(nullptr) : OrderedJson("");
    std::vector<std::string> waiting;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return "";
        const std::string name = it->path().filename().string();
        if (!is_marker_name(name)) continue;
        const auto content = read_regular_file(it->path(), 64);
        if (content && text_view(*content) == "ended\n") continue;
        waiting.push_back(name);
    }
    if (error) return "";
    if (waiting.empty()) return nullptr;
    std::ranges::sort(waiting);
    std::string joined;
    for (const auto& name : waiting) {
        if (!joined.empty()) joined += '\n';
        joined += name;
    }
    const auto digest = sha256(to_bytes(joined));
    if (!digest) return "";
    return hex_encode(*digest);
}

std::string_view file_word(const std::optional<fs::path>& state_path) {
    if (!state_path) return "unreadable";
    switch (app_base::stored_status(*state_path)) {
        case app_base::StoredStatus::loaded:
            return "whole";
        case app_base::StoredStatus::missing:
            return "missing";
        case app_base::StoredStatus::damaged:
            return "damaged";
        case app_base::StoredStatus::unreadable:
            break;
    }
    return "unreadable";
}

}  // namespace

OrderedJson read_agent_tools_view(platform::App& app, bool on, const ViewSources& sources) {
    OrderedJson view = OrderedJson::object();
    view["on"] = on;
    view["binary"] = agent_channel::current_exe_text();
    view["kept_in"] = "keychain";
    Result<std::optional<std::string>> saved = std::unexpected(unreadable());
    if (sources.data_dir) saved = read_saved_agent_browser(*sources.data_dir, sources.key);
    view["browser"] = saved && *saved ? OrderedJson(**saved) : OrderedJson(nullptr);
    view["browser_unreadable"] = !saved.has_value();
    // The DevTools probe comes with the own browser; until then no "browser_answers".
    if (sources.data_dir && own_browser_allowed_in(sources.data_dir) && saved && *saved &&
        is_agent_browser_unconfirmed(*sources.data_dir, **saved, sources.key))
        view["browser_unconfirmed"] = true;

    bool cleanup = false, unconfirmed = false, lost = false, unproven = false;
    if (const auto flags = app.state<bridge::Unfinished>()) {
        cleanup = flags->cleanup_unfinished.load();
        unconfirmed = flags->revoke_unconfirmed.load();
        lost = flags->revoke_lost.load();
        unproven = flags->save_unproven.load();
    }
    OrderedJson revoke_lost = nullptr;
    if (lost) {
        revoke_lost = revoke_lost_value(app_base::data_dir_from_home());
        if (revoke_lost.is_null()) unconfirmed = false;
    }
    view["cleanup_unfinished"] = cleanup;
    view["revoke_unconfirmed"] = unconfirmed;
    view["revoke_lost"] = std::move(revoke_lost);
    view["save_unproven"] = unproven;
    std::optional<fs::path> state_path;
    if (sources.data_dir) state_path = *sources.data_dir / app_base::state_file_name;
    view["file"] = file_word(state_path);
    return view;
}

OrderedJson read_agent_tools_view(platform::App& app, bool on) {
    return read_agent_tools_view(app, on, view_sources());
}

}  // namespace tavlin::browser
