// A settings folder of its own, a device key store that can be told to refuse, and file
// operations that can be told to fail, for the device-key and pairing commands.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_base/state.hpp"
#include "core/files.hpp"
#include "device_key/device_key.hpp"
#include "platform/device_keys.hpp"
#include "support/failing_file_ops.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin::device_key::testing {

namespace fs = std::filesystem;

// The places of a store with a secure element, a protected keychain and a plain one.
inline std::vector<platform::KeyPlace> three_places() {
    return {{"secure_enclave", "secure_enclave"},
            {"data_protection", "keychain"},
            {"default_keychain", "keychain"}};
}

// Real file operations, except the step named in `fail_at`; counts the files written.
using TestFileOps = test_support::FailingFileOps;

class DeviceKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_.emplace("tavlin-device-key-");
        ASSERT_FALSE(dir_->path().empty());
        state_ = dir_->path() / "state.json";
    }
    void TearDown() override { dir_.reset(); }

    DeviceKeyEnv env() {
        return DeviceKeyEnv{.keys = keys_,
                            .state_file = [path = state_] { return CommandResult<fs::path>(path); },
                            .ops = &ops_,
                            .note = [this](std::string_view line) { notes_.emplace_back(line); }};
    }

    // The file's bytes; "" when there is none.
    std::string state_bytes() const { return test_support::read_bytes(state_); }
    void put_state(const std::string& bytes) const { test_support::write_bytes(state_, bytes); }
    void put_state(const app_base::Stored& stored) const {
        put_state(app_base::write_stored_json(stored).value());
    }
    app_base::Stored stored() const { return app_base::stored_or_default(state_); }

    // A key made in the store under a fresh tag, as a pairing would have left it.
    std::string make_key() {
        const std::string tag = new_key_tag().value();
        EXPECT_TRUE(keys_->create(keys_->places().front(), tag));
        return tag;
    }
    bool kept(const std::string& tag) const { return keys_->kept().contains(tag); }

    // A device at the allowed server origin.
    static app_base::DeviceState device(std::string id = "dev-1") {
        return app_base::DeviceState{"personal", app_base::api_origin_allow_list().front(), std::move(id),
                                     "Laptop", "secret_service"};
    }

    std::optional<test_support::TempDir> dir_;
    fs::path state_;
    std::shared_ptr<platform::MemoryDeviceKeys> keys_ =
        std::make_shared<platform::MemoryDeviceKeys>(three_places());
    TestFileOps ops_;
    // What the commands noted for the diagnostic log, in order.
    std::vector<std::string> notes_;
};

inline std::string error_text(const CommandError& e) {
    return e.text();
}

}  // namespace tavlin::device_key::testing
