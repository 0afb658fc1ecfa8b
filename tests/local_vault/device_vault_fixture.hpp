// A home folder of its own with the in-memory key store, an application handle over the headless
// shell, and a way to make writes fail past a size, for the device-only store and its commands.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_channel/channel.hpp"
#include "core/files.hpp"
#include "local_vault/envelope.hpp"
#include "local_vault/open_files.hpp"
#include "local_vault/picked.hpp"
#include "local_vault/store.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/key_store.hpp"
#include "platform/paths.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin::local_vault::testing {

namespace fs = std::filesystem;

using test_support::read_bytes;
using test_support::write_bytes;

inline mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Writes past `bytes` fail with EFBIG for as long as this lives: a full disk, on demand, that
// even a test running as root cannot write through.
class WriteLimit {
public:
    explicit WriteLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~WriteLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, old_handler_);
    }
    WriteLimit(const WriteLimit&) = delete;
    WriteLimit& operator=(const WriteLimit&) = delete;

private:
    rlimit saved_{};
    sighandler_t old_handler_ = SIG_DFL;
};

class DeviceVaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        made_home_.emplace("tavlin-device-vault-");
        home_ = made_home_->path();
        ASSERT_FALSE(home_.empty());
        made_home_->set_env("TAVLIN_KEY_STORE", "memory");
        keys_ = std::dynamic_pointer_cast<platform::MemoryKeyStore>(platform::make_default_key_store());
        // Without the test hooks the commands would reach the person's real key store.
        if (!keys_) GTEST_SKIP() << "this build has no in-memory key store";
        keys_->fail_reads(std::nullopt);
        keys_->fail_writes(std::nullopt);
        ASSERT_TRUE(keys_->remove(kDataKeyService, kDataKeyAccount));

        shell_ = std::make_shared<platform::headless::HeadlessShell>();
        app_ = std::make_unique<platform::App>(shell_);
        app_->manage(channel_);
        app_->manage(picked_);
    }

    void TearDown() override {
        if (keys_) {
            keys_->fail_reads(std::nullopt);
            keys_->fail_writes(std::nullopt);
            (void)keys_->remove(kDataKeyService, kDataKeyAccount);
        }
        made_home_.reset();
    }

    fs::path data_dir() const { return platform::data_dir().value(); }
    fs::path store_path() const { return data_dir() / kDeviceOnlyVault.name; }
    fs::path device_dir() const { return data_dir() / kDeviceFilesDir; }
    fs::path open_dir() const { return platform::cache_dir().value() / "open-files"; }

    std::optional<Bytes> data_key() const {
        auto read = keys_->read(kDataKeyService, kDataKeyAccount);
        EXPECT_TRUE(read);
        return read ? *read : std::nullopt;
    }
    Bytes make_key() const {
        Bytes key(kDataKeySize, 0x42);
        EXPECT_TRUE(keys_->store(kDataKeyService, kDataKeyAccount, key));
        return key;
    }

    // The store on disk, opened with the data key.
    Store stored() const {
        auto key = data_key();
        EXPECT_TRUE(key.has_value());
        auto loaded = load_device_store(*keys_, data_dir(), false);
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text());
        return loaded ? std::move(loaded->store) : Store{};
    }
    // Seals `store` into device-only.vault under the data key, made when there is none.
    void put_store(const Store& store) const {
        auto key = data_key();
        const Bytes bytes = key ? *key : make_key();
        fs::create_directories(data_dir());
        auto saved = save_device_store(data_dir(), bytes, store);
        ASSERT_TRUE(saved) << saved.error().text();
    }

    std::vector<std::string> device_files() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(device_dir(), ec))
            names.push_back(e.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    fs::path put_file(const std::string& name, const std::string& bytes) const {
        const fs::path p = home_ / name;
        write_bytes(p, bytes);
        return p;
    }
    // A file of `size` zero bytes that costs no disk.
    fs::path sparse_file(const std::string& name, std::uint64_t size) const {
        const fs::path p = home_ / name;
        write_bytes(p, "");
        fs::resize_file(p, size);
        return p;
    }

    void unlock() { channel_->unlocked_until.send(unix_now() + 300); }
    void lock() { channel_->unlocked_until.send(std::nullopt); }

    std::vector<std::string> opened_targets() const {
        std::vector<std::string> targets;
        for (const auto& r : shell_->records_of(platform::headless::Op::open))
            if (!r.failed) targets.push_back(r.target);
        return targets;
    }

    fs::path home_;
    std::shared_ptr<platform::MemoryKeyStore> keys_;
    std::shared_ptr<platform::headless::HeadlessShell> shell_;
    std::unique_ptr<platform::App> app_;
    std::shared_ptr<agent_channel::Channel> channel_ = std::make_shared<agent_channel::Channel>();
    // The application's reading of the channel's unlock window, as the page commands get it.
    UnlockedNow unlocked_ = [this] { return agent_channel::vault_unlocked(*app_); };
    std::shared_ptr<Picked> picked_ = std::make_shared<Picked>();

private:
    std::optional<test_support::TempHome> made_home_;
};

// The text of a failed command.
template <class T>
std::string error_text(const CommandResult<T>& result) {
    return result ? std::string("(succeeded)") : result.error().text();
}

}  // namespace tavlin::local_vault::testing
