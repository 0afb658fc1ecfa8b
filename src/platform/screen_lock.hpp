// Whether the person's screen is locked right now.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tavlin::platform {

class ScreenLock {
public:
    virtual ~ScreenLock() = default;
    // True when the screen is locked. A source that cannot be asked counts as unlocked, so a
    // desktop without any of them never locks the vault by itself.
    virtual bool is_locked() = 0;
};

// Asks, in this order, until one says "locked": the login manager's LockedHint of this session
// (systemd-logind on the system bus), then the screen savers on the session bus
// (org.freedesktop.ScreenSaver, then org.gnome.ScreenSaver). Desktops differ in which of these
// they keep current, so any one of them saying "locked" is enough. The questions are asked by
// the GLib module (platform/glib_module.hpp), loaded on the first; without it the screen counts as
// unlocked, as with no source to ask.
class DbusScreenLock final : public ScreenLock {
public:
    // Bus addresses; none means the system's own system bus and the session's bus.
    struct Buses {
        std::optional<std::string> system{};
        std::optional<std::string> session{};
    };

    DbusScreenLock();
    explicit DbusScreenLock(Buses buses);
    ~DbusScreenLock() override;
    DbusScreenLock(const DbusScreenLock&) = delete;
    DbusScreenLock& operator=(const DbusScreenLock&) = delete;

    bool is_locked() override;

private:
    Buses buses_;
    std::mutex mutex_;
    // The module's screen lock on these buses, made on the first question.
    std::unique_ptr<ScreenLock> asked_;
};

// A screen whose state the test sets.
class FakeScreenLock final : public ScreenLock {
public:
    void set_locked(bool locked) { locked_.store(locked); }
    bool is_locked() override { return locked_.load(); }

private:
    std::atomic<bool> locked_{false};
};

}  // namespace tavlin::platform
