/*
 * Lists, runs and tidies up the desktop tools for a bridge host, with a dynamic_cast to StdioHost
 * as the switch. Listing and calling make the same test, so another kind of host gets only the
 * schemas it supplies itself and no call is run for it here. A call passes through
 * desktop_call_for, which ties the host and the running call into one DesktopCall.
 */
#include "ssh_run/bridge_tools.hpp"

#include "bridge/calls.hpp"
#include "bridge/host.hpp"
#include "ssh/key_agent.hpp"
#include "ssh_run/desktop_tools.hpp"
#include "ssh_run/send_approvals.hpp"
#include "ssh_run/waiting_runs.hpp"
#include "platform/paths.hpp"

namespace tavlin::ssh_run {

std::vector<Json> bridge_desktop_tools(bridge::BridgeHost& host) {
    std::vector<Json> tools;
    if (dynamic_cast<bridge::StdioHost*>(&host)) tools = desktop_tool_schemas();
    for (Json& tool : host.desktop_tool_schemas()) tools.push_back(std::move(tool));
    return tools;
}

// The lambdas hold call by reference and host by pointer, so the result must not outlive either.
// The client is fetched only when its lambda runs.
DesktopCall desktop_call_for(bridge::StdioHost& host, bridge::CallContext& call) {
    return DesktopCall{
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

std::optional<Result<Json>> call_bridge_desktop_tool(bridge::BridgeHost& host, std::string_view name,
                                                     const Json& arguments, bridge::CallContext& call) {
    auto* stdio = dynamic_cast<bridge::StdioHost*>(&host);
    // An empty optional means the call was not handled here, which is distinct from a tool that
    // ran and failed.
    if (!stdio || !is_desktop_tool_name(name)) return std::nullopt;
    return call_desktop_tool(desktop_call_for(*stdio, call), name, arguments);
}

void retain_bridge_run_approvals(bridge::BridgeHost& host, const std::function<bool(std::string_view)>& keep) {
    if (!dynamic_cast<bridge::StdioHost*>(&host)) return;
    waiting_ssh_runs().retain(keep);
    kept_release_approvals().retain(keep);
    ssh::kept_key_approvals().retain(keep);
    send_approvals().retain(keep);
}

}  // namespace tavlin::ssh_run
