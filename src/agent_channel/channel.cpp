#include "agent_channel/channel.hpp"

#include <algorithm>
#include <limits>

#include "core/files.hpp"
#include "app/not_available.hpp"

namespace tavlin::agent_channel {

bool unlocked_at(const Channel& channel, std::uint64_t unix_time) {
    const auto deadline = channel.unlocked_until.get();
    return deadline && unix_time < *deadline;
}

bool vault_unlocked(const platform::App& app) {
    const auto channel = app.state<Channel>();
    return channel && unlocked_at(*channel, unix_now());
}

void clear_channel_unlock(platform::App& app, const std::string&) {
    if (auto channel = app.state<Channel>()) channel->unlocked_until.send(std::nullopt);
}

CommandResult<void> agent_channel_lock_state(bool unlocked, std::uint64_t seconds, Channel& channel) {
    if (!unlocked) {
        channel.unlocked_until.send(std::nullopt);
        return {};
    }
    const std::uint64_t now = unix_now();
    const std::uint64_t span = std::min(seconds, max_unlock_seconds);
    // A clock past the end of 64-bit time cannot be unlocked further than that end.
    const std::uint64_t deadline = now > std::numeric_limits<std::uint64_t>::max() - span
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : now + span;
    channel.unlocked_until.send(deadline);
    return {};
}

CommandResult<void> agent_channel_answer(std::string, bool, Channel&) {
    return std::unexpected(app::not_available_yet("agent_channel_answer"));
}

CommandResult<void> agent_connect_answer(std::string, bool, Channel&) {
    return std::unexpected(app::not_available_yet("agent_connect_answer"));
}

void serve_agent_channel(platform::App) {}

}  // namespace tavlin::agent_channel
