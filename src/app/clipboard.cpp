#include "app/clipboard.hpp"

#include <algorithm>
#include <utility>

#include "core/crypto.hpp"

namespace tavlin::app {
namespace {

// The clearings wait here, each on a thread of its own for at most two minutes, so that a
// waiting clearing never holds up a page command. Never destroyed: a clearing may still be
// waiting when the process ends, and is lost with it.
ThreadPool& clearing_pool() {
    static auto* pool = new BlockingPool();
    return *pool;
}

void clear_if_still_ours(platform::Clipboard& clipboard, const Bytes& digest) {
    auto text = clipboard.read_text();
    if (!text || !*text) return;
    auto current = sha256(byte_view(**text));
    wipe(**text);
    if (current && constant_time_equal(*current, digest)) (void)clipboard.clear();
}

}  // namespace

std::chrono::seconds clipboard_clear_delay(std::uint64_t requested_seconds) {
    return std::chrono::seconds(
        std::clamp(requested_seconds, kClipboardClearMinSeconds, kClipboardClearMaxSeconds));
}

CommandResult<void> copy_secret_to_clipboard(const ClipboardAccess& clipboard, std::string value,
                                             std::uint64_t clear_after_seconds, Clock& clock,
                                             ThreadPool& timers) {
    // Without the digest the value could not be cleared later, so it is not copied at all.
    auto digest = sha256(byte_view(value));
    if (!digest) {
        wipe(value);
        return std::unexpected(CommandError(digest.error()));
    }
    platform::Clipboard& board = clipboard();
    if (!board.write_secret(value)) {
        if (auto plain = board.write_text(value); !plain) {
            wipe(value);
            return std::unexpected(CommandError::Shell{plain.error()});
        }
    }
    wipe(value);

    const auto deadline = clock.now() + clipboard_clear_delay(clear_after_seconds);
    const bool scheduled = timers.post([clipboard, &clock, deadline, digest = *digest] {
        clock.sleep_until(deadline);
        clear_if_still_ours(clipboard(), digest);
    });
    if (!scheduled) {
        // A secret that nothing would ever clear is not left on the clipboard.
        clear_if_still_ours(board, *digest);
        return std::unexpected(text_error(kClipboardNotScheduledText));
    }
    return {};
}

CommandResult<void> clipboard_copy_secret(platform::App& app, std::string value,
                                          std::uint64_t clear_after_seconds) {
    return copy_secret_to_clipboard([app]() -> platform::Clipboard& { return app.clipboard(); },
                                    std::move(value), clear_after_seconds, SteadyClock::shared(),
                                    clearing_pool());
}

}  // namespace tavlin::app
