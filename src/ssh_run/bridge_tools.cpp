#include "ssh_run/bridge_tools.hpp"

#include "bridge/calls.hpp"
#include "bridge/host.hpp"
#include "ssh_run/desktop_tools.hpp"
#include "ssh_run/waiting_runs.hpp"

namespace tavlin::ssh_run {

std::vector<Json> bridge_desktop_tools(bridge::BridgeHost& host) {
    std::vector<Json> tools;
    if (dynamic_cast<bridge::StdioHost*>(&host)) tools = desktop_tool_schemas();
    for (Json& tool : host.desktop_tool_schemas()) tools.push_back(std::move(tool));
    return tools;
}

std::optional<Result<Json>> call_bridge_desktop_tool(bridge::BridgeHost& host, std::string_view name,
                                                     const Json& arguments, bridge::CallContext& call) {
    auto* stdio = dynamic_cast<bridge::StdioHost*>(&host);
    if (!stdio || !is_desktop_tool_name(name)) return std::nullopt;
    DesktopCall desktop{
        .client = [stdio, &call]() -> std::shared_ptr<credentials::CredentialClient> {
            return stdio->client_for_tool_call(call);
        },
        .tell_app = [stdio](const std::optional<std::string>& text) { stdio->tell_person(text); },
        .progress = stdio->progress_hook(),
        .notice = call.notice,
        .ssh_config = std::nullopt,
        .own_path = own_program_path,
    };
    return call_desktop_tool(desktop, name, arguments);
}

void retain_bridge_run_approvals(bridge::BridgeHost& host, const std::function<bool(std::string_view)>& keep) {
    if (!dynamic_cast<bridge::StdioHost*>(&host)) return;
    waiting_ssh_runs().retain(keep);
    kept_release_approvals().retain(keep);
}

}  // namespace tavlin::ssh_run
