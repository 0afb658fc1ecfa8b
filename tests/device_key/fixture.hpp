// A settings folder of its own, a device key store that can be told to refuse, and file
// operations that can be told to fail, for the device-key and pairing commands.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "device_key/device_key.hpp"
#include "platform/device_keys.hpp"
#include "state.hpp"

namespace tavlin::device_key::testing {

namespace fs = std::filesystem;

// The places of a store with a secure element, a protected keychain and a plain one.
inline std::vector<platform::KeyPlace> three_places() {
    return {{"secure_enclave", "secure_enclave"},
            {"data_protection", "keychain"},
            {"default_keychain", "keychain"}};
}

// Real file operations, except the step named in `fail_at`; counts the files written.
class TestFileOps final : public FileOps {
public:
    std::optional<std::string> fail_at;
    int writes = 0;

    sys::IoResult<void> write_file(const fs::path& p, std::string_view bytes) override {
        ++writes;
        return fails("write_file") ? failed() : real().write_file(p, bytes);
    }
    sys::IoResult<void> sync_file(const fs::path& p) override { return real().sync_file(p); }
    sys::IoResult<void> rename_file(const fs::path& from, const fs::path& to) override {
        return fails("rename_file") ? failed() : real().rename_file(from, to);
    }
    sys::IoResult<void> sync_dir(const fs::path& p) override {
        return fails("sync_dir") ? failed() : real().sync_dir(p);
    }
    sys::IoResult<void> create_dirs(const fs::path& p) override { return real().create_dirs(p); }
    sys::IoResult<void> remove_file(const fs::path& p) override { return real().remove_file(p); }

private:
    static RealFileOps& real() { return RealFileOps::shared(); }
    bool fails(std::string_view step) const { return fail_at == step; }
    static std::unexpected<IoError> failed() { return std::unexpected(io_error_from_errno(EIO)); }
};

class DeviceKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "tavlin-device-key-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        state_ = dir_ / "state.json";
    }
    void TearDown() override { fs::remove_all(dir_); }

    DeviceKeyEnv env() {
        return DeviceKeyEnv{.keys = keys_,
                            .state_file = [path = state_] { return CommandResult<fs::path>(path); },
                            .ops = &ops_};
    }

    // The file's bytes; "" when there is none.
    std::string state_bytes() const {
        std::ifstream in(state_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void put_state(const std::string& bytes) const { std::ofstream(state_, std::ios::binary) << bytes; }
    void put_state(const Stored& stored) const { put_state(write_stored_json(stored).value()); }
    Stored stored() const { return stored_or_default(state_); }

    // A key made in the store under a fresh tag, as a pairing would have left it.
    std::string make_key() {
        const std::string tag = new_key_tag().value();
        EXPECT_TRUE(keys_->create(keys_->places().front(), tag));
        return tag;
    }
    bool kept(const std::string& tag) const { return keys_->kept().contains(tag); }

    // A device at the allowed server origin.
    static DeviceState device(std::string id = "dev-1") {
        return DeviceState{"personal", api_origin_allow_list().front(), std::move(id), "Laptop",
                           "secret_service"};
    }

    fs::path dir_;
    fs::path state_;
    std::shared_ptr<platform::MemoryDeviceKeys> keys_ =
        std::make_shared<platform::MemoryDeviceKeys>(three_places());
    TestFileOps ops_;
};

inline std::string error_text(const CommandError& e) {
    return e.text();
}

}  // namespace tavlin::device_key::testing
