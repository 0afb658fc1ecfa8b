#include "bridge/settings.hpp"

#include "credentials/session.hpp"
#include "app/agent_tools.hpp"
#include "app/not_available.hpp"
#include "app/state.hpp"

namespace tavlin::bridge {

void publish_agent_tools(platform::App& app, std::uint8_t state) {
    if (auto unfinished = app.state<Unfinished>()) {
        unfinished->cleanup_unfinished.exchange(state == 3);
        unfinished->revoke_unconfirmed.exchange(state == 1 || state == 2);
        unfinished->revoke_lost.exchange(state == 1);
    }
    (void)app.emit(agent_tools_event, "null");
}

void start_agent_tools_check(platform::App app) {
    constexpr std::uint64_t start_up_limit_seconds = 30;
    if (const auto state = credentials::change_agent_tools_locked(start_up_limit_seconds); state != 0)
        publish_agent_tools(app, state);
}

CommandResult<OrderedJson> agent_tools_get(platform::App&) {
    return std::unexpected(app::not_available_yet("agent_tools_get"));
}

CommandResult<OrderedJson> agent_tools_set(platform::App&, bool) {
    return std::unexpected(app::not_available_yet("agent_tools_set"));
}

CommandResult<OrderedJson> agent_browser_set(platform::App&, std::optional<std::string>) {
    return std::unexpected(app::not_available_yet("agent_browser_set"));
}

CommandResult<OrderedJson> agent_cleanup(platform::App&) {
    return std::unexpected(app::not_available_yet("agent_cleanup"));
}

CommandResult<OrderedJson> agent_browser_own_start(platform::App&) {
    return std::unexpected(app::not_available_yet("agent_browser_own_start"));
}

CommandResult<OrderedJson> agent_browser_own_stop(platform::App&) {
    return std::unexpected(app::not_available_yet("agent_browser_own_stop"));
}

CommandResult<void> agent_browser_install_open(platform::App&) {
    return std::unexpected(app::not_available_yet("agent_browser_install_open"));
}

BridgeState read_bridge_state() {
    const auto path = app::state_file_from_home();
    if (!path) return {};
    const auto stored = app::read_stored_strict(*path);
    if (!stored) return {};
    BridgeState state;
    if (stored->device) {
        if (app::check_api_origin(*stored->device)) state.server_origin = stored->device->api_origin;
        state.device_name = stored->device->name;
    }
    state.agent_tools_live = app::agent_tools_live(*stored);
    return state;
}

bool agent_tools_on() {
    return read_bridge_state().agent_tools_live;
}

}  // namespace tavlin::bridge
