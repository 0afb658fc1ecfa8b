// The desktop-only tools: the five tools this computer serves itself because they act from it,
// over SSH on the person's servers or in a browser here, and the dispatcher that hands a
// tools/call of one of them to its handler.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/credential_client.hpp"
#include "ssh_run/browser_calls.hpp"
#include "ssh_run/env_run.hpp"
#include "ssh_run/notifier.hpp"
#include "ssh_run/ssh_run.hpp"

namespace tavlin::ssh_run {

// The five definitions, always in the same order: ssh_run, ssh_run_status,
// put_secret_in_env_file, sign_in_browser, fill_in_my_chrome.
std::vector<Json> desktop_tool_schemas();

// True when `name` is exactly one of the five.
bool is_desktop_tool_name(std::string_view name);

namespace texts::desktop {
inline constexpr std::string_view askpass_unavailable = "askpass_unavailable";
inline constexpr std::string_view own_path_unread = "this program's own path could not be read";
inline constexpr std::string_view refused = "tavlin: {} refused ({})\n";
inline constexpr std::string_view waits = "tavlin: {} waits on the person's tap (approval {})\n";
inline constexpr std::string_view ssh_run_summary =
    "tavlin: ssh_run on {}: exit {} (recorded by Corvane: {})\n";
inline constexpr std::string_view status_summary = "tavlin: ssh_run_status on {}: {}\n";
inline constexpr std::string_view env_run_summary =
    "tavlin: ssh_run with env on {}: exit {} (recorded: {})\n";
inline constexpr std::string_view env_file_summary =
    "tavlin: put_secret_in_env_file on {}: {} (recorded: {})\n";
inline constexpr std::string_view browser_not_here = "Signing a browser in with a stored login";
}  // namespace texts::desktop

// What the dispatcher takes from the bridge for one call.
struct DesktopCall {
    // A new credential client bound to this call.
    std::function<std::shared_ptr<credentials::CredentialClient>()> client;
    RunNotifier::TellApp tell_app;
    RunNotifier::Progress progress;
    std::shared_ptr<NoticeSlot> notice;
    std::optional<std::string> ssh_config;
    // This program's own path; none when it cannot be read.
    std::function<std::optional<std::filesystem::path>()> own_path;
    SshRunContext run_context = {};
    EnvRunContext env_context = {};
    // The browser tools' application and browser; none where this face does not serve them.
    std::shared_ptr<BrowserSide> browser = nullptr;
};

// None for a name that is not a desktop tool; else the tool's answer or failure, with one line
// about it on standard error.
std::optional<Result<Json>> call_desktop_tool(const DesktopCall& call, std::string_view name,
                                              const Json& arguments);

}  // namespace tavlin::ssh_run
