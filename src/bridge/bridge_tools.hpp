// The desktop tools as the MCP bridge serves them: listed after the host's own desktop tools'
// place and dispatched before the host is asked.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "ssh_run/desktop_tools.hpp"

namespace tavlin::bridge {

class BridgeHost;
class StdioHost;
struct CallContext;

// The bridge's desktop tools: the five of this module when the host is the stdio bridge's, then
// the host's own.
std::vector<Json> bridge_desktop_tools(BridgeHost& host);

// What the dispatcher takes from the stdio bridge's host for one call: the call's own client,
// the host's notice and progress hooks and its ssh configuration path.
ssh_run::DesktopCall desktop_call_for(StdioHost& host, CallContext& call);

// The call of one of the five through the stdio bridge's host; none for any other tool or host.
std::optional<Result<Json>> call_bridge_desktop_tool(BridgeHost& host, std::string_view name,
                                                     const Json& arguments, CallContext& call);

// After the host's own tables: the process-wide tables of the SSH runs that the host does not
// filter itself (waiting runs, kept release approvals, kept key approvals, kept sends), for the
// stdio bridge's host only.
void retain_bridge_run_approvals(BridgeHost& host, const std::function<bool(std::string_view)>& keep);

}  // namespace tavlin::bridge
