// Copying a secret to the clipboard for the person: marked as a secret, so that clipboard
// managers that honour the mark do not keep it, and cleared after a while, but only while the
// clipboard still holds that very value, so that whatever the person copied since is left alone.
// The value itself is not kept for the clearing, only its SHA-256 digest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace tavlin::app {

// The clearing delay is kept within these bounds, in seconds.
inline constexpr std::uint64_t kClipboardClearMinSeconds = 5;
inline constexpr std::uint64_t kClipboardClearMaxSeconds = 120;

// When no clearing can be scheduled (the process is ending), the value is taken off at once.
inline constexpr std::string_view kClipboardNotScheduledText =
    "The secret could not be left on the clipboard, because nothing could clear it later.";

std::chrono::seconds clipboard_clear_delay(std::uint64_t requested_seconds);

// Reaches the clipboard when the clearing is due (the application's, for the page command).
using ClipboardAccess = std::function<platform::Clipboard&()>;

// Writes `value` marked as a secret (plain, when the marked write fails) and schedules its
// clearing on `timers`, timed by `clock`. Fails only when the plain write fails too; nothing is
// scheduled then.
CommandResult<void> copy_secret_to_clipboard(const ClipboardAccess& clipboard, std::string value,
                                             std::uint64_t clear_after_seconds, Clock& clock,
                                             ThreadPool& timers);

// Page command: the above on the application's clipboard, the real clock and a pool of its own.
CommandResult<void> clipboard_copy_secret(platform::App& app, std::string value,
                                          std::uint64_t clear_after_seconds);

}  // namespace tavlin::app
