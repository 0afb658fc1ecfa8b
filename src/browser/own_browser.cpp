#include "browser/own_browser.hpp"

#include "platform/paths.hpp"

namespace tavlin::browser {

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

}  // namespace tavlin::browser
