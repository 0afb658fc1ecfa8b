// The agent channel's managed state and what the rest of the application asks of it: whether the
// person's vault is unlocked for releases, the page's commands that open and close that window
// and answer waiting requests, and the channel's listener.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/failure.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace tavlin::agent_channel {

// The unlock window: the Unix time until which the channel may release, or none while locked.
// Every send wakes the subscribers; the lock watches act when the value is none.
using UnlockWatch = Watch<std::optional<std::uint64_t>>;
using UnlockReceiver = UnlockWatch::Receiver;

// The longest unlock window the page may open at once.
inline constexpr std::uint64_t max_unlock_seconds = 3600;

// Managed state of the agent channel. It starts locked, with each start of the application.
struct Channel {
    UnlockWatch unlocked_until{std::nullopt};
};

// True while the current Unix time is strictly earlier than the unlock deadline the page last
// set; false when locked or when the channel is not managed.
bool vault_unlocked(const platform::App& app);
bool unlocked_at(const Channel& channel, std::uint64_t unix_time);

// "vault-lock" listener: whatever the reason, closes the unlock window, waking every watch.
void clear_channel_unlock(platform::App& app, const std::string& payload_json);

// Page command: opens the window for `seconds` (at most max_unlock_seconds) from now, or closes
// it when `unlocked` is false. The page does not read the answer.
CommandResult<void> agent_channel_lock_state(bool unlocked, std::uint64_t seconds, Channel& channel);

// Page commands answering a pending prompt (`allow`) or a pending agent connect (`handed`).
CommandResult<void> agent_channel_answer(std::string id, bool allow, Channel& channel);
CommandResult<void> agent_connect_answer(std::string id, bool handed, Channel& channel);

// Binds the channel's loopback listener, writes "agent-channel.json" and serves requests for the
// life of the process. Returns at once while the channel is not built, so nothing listens.
void serve_agent_channel(platform::App app);

}  // namespace tavlin::agent_channel
