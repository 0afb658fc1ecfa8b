// The agent-tools settings of this computer as the window sees them: the on/off switch, the
// agent browser, and the flags that tell the page an earlier clean-up was left unfinished.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_channel/connect.hpp"
#include "app_base/agent_tools.hpp"
#include "core/failure.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"

namespace tavlin::bridge {

using app_base::agent_tools_event;
using app_base::Unfinished;

namespace settings_texts {
inline constexpr std::string_view no_device = "Connect this computer to your vault first.";
inline constexpr std::string_view turned_off_meanwhile = "Agent tools were turned off after this was asked.";
inline constexpr std::string_view unlock_first = "Unlock Tavlin Zuzid first, then change the agent browser.";
inline constexpr std::string_view no_browser_key =
    "This computer could not keep a key for the agent browser.";
inline constexpr std::string_view own_browser_off =
    "Tavlin's own agent browser is turned off on this computer.";
inline constexpr std::string_view activity_agent = "Tavlin Zuzid";
inline constexpr std::string_view browser_saved = "agent_browser_set";
inline constexpr std::string_view browser_cleared = "agent_browser_cleared";
inline constexpr std::string_view changed_in_settings = "changed_in_settings";
}  // namespace settings_texts

// Sets the three clean-up flags of `Unfinished` from the state (save_unproven is left alone)
// and tells the page with the event "agent-tools" (payload null). A failed emission is dropped.
void publish_agent_tools(platform::App& app, app_base::AgentToolsState state);

// Turns agent tools off on this computer: ends the application's own agent browser and the
// agent connects pinned to the ended sign-in, forgets the lending state's session of the saved
// origin, ends sign-ins that no longer belong here (2 seconds, then 30 more in the background
// when something is left) and tells the page. Answers the first state (settled when no work was
// left to the background). Never fails.
app_base::AgentToolsState turn_agent_tools_off(platform::App& app);

// Body of the start-up thread: settles sign-outs left from earlier runs (30 s at most) and
// publishes the outcome when something is left.
void start_agent_tools_check(platform::App app);

// Turns agent tools on or off in state.json and answers the settings view with "on" as asked.
// `pinned` is the mark a connect began under: turning on is then refused when the mark changed
// since. Turning off also ends the sign-ins that no longer belong here.
CommandResult<OrderedJson> set_agent_tools(platform::App& app, bool on,
                                           const app_base::AgentToolsMark* pinned);
CommandResult<OrderedJson> set_agent_tools(platform::App& app, bool on,
                                           const app_base::AgentToolsMark* pinned, FileOps& ops);

// Turning agent tools on for a delivered agent connect: set_agent_tools with the connect's mark
// pinned.
agent_channel::TurnOnAgentTools turn_on_agent_tools_hook(platform::App app);

// Page commands of the agent-tools settings. Every one but the last answers the settings view.
CommandResult<OrderedJson> agent_tools_get(platform::App& app);
CommandResult<OrderedJson> agent_tools_set(platform::App& app, bool on);
CommandResult<OrderedJson> agent_browser_set(platform::App& app, std::optional<std::string> address);
CommandResult<OrderedJson> agent_cleanup(platform::App& app);
CommandResult<OrderedJson> agent_browser_own_start(platform::App& app);
CommandResult<OrderedJson> agent_browser_own_stop(platform::App& app);
CommandResult<void> agent_browser_install_open(platform::App& app);

using app_base::BridgeState;
using app_base::read_bridge_state;

// Whether agent tools are on on this computer, read afresh; false when state.json cannot be read.
bool agent_tools_on();

}  // namespace tavlin::bridge
