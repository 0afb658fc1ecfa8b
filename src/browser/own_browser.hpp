// The application's own agent browser: a browser profile of ours that agents may drive, which
// ends whenever the vault locks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "agent_channel/channel.hpp"
#include "core/failure.hpp"
#include "platform/shell.hpp"

namespace tavlin::browser {

// Starts the browser (stateless).
struct BrowserLauncher {};
// Reads and writes the sealed record "agent-browser-own.vault" (stateless).
struct OwnBrowserStore {};

// Managed state of the own agent browser; starts with no browser running.
struct OwnBrowser {
    BrowserLauncher launcher;
    OwnBrowserStore store;
};

inline constexpr std::string_view own_browser_record_file = "agent-browser-own.vault";

struct BrowserDirs {
    std::filesystem::path data;     // the application data directory
    std::filesystem::path profile;  // <data>/agent-browser/profile
};
Result<BrowserDirs> agent_browser_profile_dir(const platform::App& app);

// Ends the running own browser, if any. With `in_background` the wait for it to end runs on a
// thread of its own ("tavlin-agent-browser-end"); otherwise in place (the exit sequence).
void end_own_browser(platform::App& app, bool in_background);

// "vault-lock" listener: ends the browser, waiting in place only when the reason is "quit".
void own_browser_on_lock(platform::App& app, const std::string& payload_json);

// Ends the browser each time the unlock window closes. Blocks until the watch closes: give it a
// thread of its own.
void watch_channel_for_own_browser(platform::App app, agent_channel::UnlockReceiver unlock);

}  // namespace tavlin::browser
