// The application's one agent session for the server origin saved in state.json, shared by every
// user of the application's agent-tools sign-in (the door, sending a secret to a server,
// disconnecting, the connection status), so that they never hold two sessions of one origin.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bridge/settings.hpp"
#include "core/failure.hpp"
#include "credentials/session.hpp"

namespace tavlin::bridge {

class SavedOriginCache {
public:
    using Maker = std::function<Result<std::shared_ptr<credentials::AgentSession>>(
        const std::string& origin, const std::optional<std::string>& device_name)>;

    // The cached session when it was made for the state's origin, else a new one made now in its
    // place; none without an allowed saved origin (the cache is then left alone) or when no
    // session can be made.
    std::shared_ptr<credentials::AgentSession> get(const BridgeState& state, const Maker& make);
    // Forgets the cached session; the next get makes a new one.
    void clear();

private:
    std::mutex mutex_;
    std::string origin_;
    std::shared_ptr<credentials::AgentSession> session_;
};

}  // namespace tavlin::bridge
