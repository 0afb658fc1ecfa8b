/*
 * Forwards lock questions to one object made by the GLib module, holding the mutex through both
 * creation and answer, so callers take turns.
 */
#include "platform/screen_lock.hpp"

#include "platform/glib_module.hpp"

namespace tavlin::platform {

DbusScreenLock::DbusScreenLock() : DbusScreenLock(Buses{}) {}

DbusScreenLock::DbusScreenLock(Buses buses) : buses_(std::move(buses)) {}

DbusScreenLock::~DbusScreenLock() = default;

bool DbusScreenLock::is_locked() {
    std::lock_guard lock(mutex_);
    if (!asked_) {
        const auto& face = glib_face();
        // asked_ stays null here, so the next call tries glib_face() again.
        if (!face) return false;
        asked_ = (*face)->make_screen_lock(buses_);
    }
    return asked_->is_locked();
}

}  // namespace tavlin::platform
