/*
 * Holds the mutex through both lookup and making, so concurrent callers for one origin share a
 * single session.
 */
#include "bridge/saved_origin.hpp"

namespace tavlin::bridge {

std::shared_ptr<credentials::AgentSession> SavedOriginCache::get(const BridgeState& state, const Maker& make) {
    if (!state.server_origin) return nullptr;
    std::lock_guard lock(mutex_);
    if (session_ && origin_ == *state.server_origin) return session_;
    auto made = make(*state.server_origin, state.device_name);
    // A failed make leaves the earlier origin and session paired.
    if (!made || !*made) return nullptr;
    origin_ = *state.server_origin;
    session_ = std::move(*made);
    return session_;
}

void SavedOriginCache::clear() {
    // Declared before the lock, so a last reference is destroyed after the mutex is released.
    std::shared_ptr<credentials::AgentSession> dropped;
    std::lock_guard lock(mutex_);
    dropped = std::exchange(session_, nullptr);
    origin_.clear();
}

}  // namespace tavlin::bridge
