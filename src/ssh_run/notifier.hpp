// Telling the person, while a command mode works for an agent, that they have to act (tap a
// number on the phone): a line on standard error, a desktop notification, the running
// application's waiting notice, and, for an agent's tool call, a progress notice to the agent and
// the call's notice slot that the MCP server adds to the tool result.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/client_hooks.hpp"
#include "platform/shell.hpp"

namespace tavlin::ssh_run {

namespace texts::notifier {
inline constexpr std::string_view title = "Tavlin";
inline constexpr std::string_view switch_variable = "TAVLIN_NOTIFY";
}  // namespace texts::notifier

// The call's notice slot: its last notice, read by the MCP server and the dispatcher.
using NoticeSlot = credentials::Slot<std::optional<std::string>>;

// Writes "tavlin: {text}" to standard error and, unless TAVLIN_NOTIFY is "0", shows the text as a
// desktop notification on a thread of its own that nobody waits for. Never fails.
void notify_person(std::string_view text);
// The desktop notifier notify_person uses; none: the process's libnotify one. For tests.
void set_desktop_notifier(std::shared_ptr<platform::Notifier> notifier);

// The notifier of one call, shared by the call's threads.
class RunNotifier {
public:
    // Shows the text as the application's waiting notice; none clears it. Ignores every failure.
    using TellApp = std::function<void(const std::optional<std::string>& text)>;
    using Progress = std::shared_ptr<const std::function<void(std::string_view)>>;

    RunNotifier(TellApp tell_app, Progress progress, std::shared_ptr<NoticeSlot> notice)
        : tell_app_(std::move(tell_app)), progress_(std::move(progress)), notice_(std::move(notice)) {}

    // The person's notice: standard error and desktop, the application, the agent, the slot.
    void notify_run(std::string_view text) const;
    void tell_app(const std::optional<std::string>& text) const {
        if (tell_app_) tell_app_(text);
    }
    const std::shared_ptr<NoticeSlot>& notice() const { return notice_; }

private:
    TellApp tell_app_;
    Progress progress_;
    std::shared_ptr<NoticeSlot> notice_;
};

}  // namespace tavlin::ssh_run
