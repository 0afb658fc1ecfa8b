// A bridge::LendEnv whose "sign" uses a fresh device key that the Corvane stand-in knows, for tests
// that check what the application signs for a bridge against what the server verifies.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "bridge/lend.hpp"
#include "core/files.hpp"
#include "credentials/corvane_control.hpp"
#include "credentials/desktop_client.hpp"
#include "device_key/device_key.hpp"
#include "platform/device_keys.hpp"

namespace tavlin::test_support {

// Makes a device key in `keys` (its paired state in `state_file`), registers it with the stand-in as
// `device_id`, and answers a real LendEnv that lends to a bridge of `origin` with agent tools on and
// signs with that key. Empty, with the test failed, when the key cannot be made.
inline std::optional<bridge::LendEnv> lend_env_with_registered_key(
    credentials::testing::CorvaneControl& corvane, const std::shared_ptr<platform::DeviceKeys>& keys,
    const std::filesystem::path& state_file, const std::string& origin, const std::string& device_id) {
    const device_key::DeviceKeyEnv env{.keys = keys, .state_file = [state_file] {
                                           return CommandResult<std::filesystem::path>(state_file);
                                       }};
    auto made = device_key::create_device_key(env);
    if (!made) {
        ADD_FAILURE() << made.error().text();
        return std::nullopt;
    }
    app_base::Stored stored = app_base::stored_or_default(state_file);
    stored.active_key = std::exchange(stored.pending_key, std::nullopt);
    stored.device = app_base::DeviceState{"personal", origin, device_id, "Laptop", "secret_service"};
    corvane.post("/devices", {{"device_id", device_id}, {"public_key", (*made)["public_key"]}});
    auto signer = device_key::device_signer(stored, unix_now_callback, keys);
    if (!signer) {
        ADD_FAILURE() << "no device signer for " << device_id;
        return std::nullopt;
    }

    bridge::LendEnv lend_env = bridge::LendEnv::real();
    lend_env.bridge_state = [origin] { return bridge::BridgeState{origin, "Laptop", true}; };
    lend_env.agent_tools_on = [] { return true; };
    lend_env.request_signer = [signer = std::make_shared<credentials::DeviceRequestSigner>(*signer)] {
        return signer;
    };
    return lend_env;
}

}  // namespace tavlin::test_support
