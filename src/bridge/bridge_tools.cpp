#include "bridge/bridge_tools.hpp"

#include "bridge/calls.hpp"
#include "bridge/host.hpp"
#include "platform/paths.hpp"
#include "ssh/key_agent.hpp"
#include "ssh_run/desktop_tools.hpp"
#include "ssh_run/send_approvals.hpp"
#include "ssh_run/waiting_runs.hpp"

namespace tavlin::bridge {

std::vector<Json> bridge_desktop_tools(BridgeHost& host) {
    std::vector<Json> tools;
    if (dynamic_cast<StdioHost*>(&host)) tools = ssh_run::desktop_tool_schemas();
    for (Json& tool : host.desktop_tool_schemas()) tools.push_back(std::move(tool));
    return tools;
}

ssh_run::DesktopCall desktop_call_for(StdioHost& host, CallContext& call) {
    return ssh_run::DesktopCall{
        .client = [stdio = &host, &call]() -> std::shared_ptr<credentials::CredentialClient> {
            return stdio->client_for_tool_call(call);
        },
        .tell_app = [stdio = &host](const std::optional<std::string>& text) { stdio->tell_person(text); },
        .progress = host.progress_hook(),
        .notice = call.notice,
        .ssh_config = host.ssh_config(),
        .own_path = platform::own_program_path,
    };
}

std::optional<Result<Json>> call_bridge_desktop_tool(BridgeHost& host, std::string_view name,
                                                     const Json& arguments, CallContext& call) {
    auto* stdio = dynamic_cast<StdioHost*>(&host);
    if (!stdio || !ssh_run::is_desktop_tool_name(name)) return std::nullopt;
    return ssh_run::call_desktop_tool(desktop_call_for(*stdio, call), name, arguments);
}

void retain_bridge_run_approvals(BridgeHost& host, const std::function<bool(std::string_view)>& keep) {
    if (!dynamic_cast<StdioHost*>(&host)) return;
    ssh_run::waiting_ssh_runs().retain(keep);
    ssh_run::kept_release_approvals().retain(keep);
    ssh::kept_key_approvals().retain(keep);
    ssh_run::send_approvals().retain(keep);
}

}  // namespace tavlin::bridge
