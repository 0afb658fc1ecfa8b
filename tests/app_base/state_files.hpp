// What the tests of state.json share: a private HOME, a few ready-made records, and a way to
// tell whether a file was rewritten.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "app_base/state.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin::app_base::testing_state {

namespace fs = std::filesystem;

// A fresh HOME for one test; the old value comes back and the folder goes when it ends.
class TempHome : public test_support::TempHome {
public:
    TempHome() : test_support::TempHome("tavlin-state-") {}

    // Only while a TempHome lives, which puts HOME back.
    static void set_home(const std::string& value) { setenv("HOME", value.c_str(), 1); }

    const fs::path& root() const { return path(); }
    fs::path data_dir() const { return root() / ".local/share/ai.tavlin.vault"; }
    // state.json in data_dir(), with its folder made.
    fs::path state_file() const {
        fs::create_directories(data_dir());
        return data_dir() / "state.json";
    }
};

inline void write_text(const fs::path& path, const std::string& text) {
    test_support::write_bytes(path, text);
}

// None when there is no such file.
inline std::optional<std::string> read_text(const fs::path& path) {
    std::error_code error;
    if (!fs::exists(path, error)) return std::nullopt;
    return test_support::read_bytes(path);
}

// A replace gives the path a new inode, so an unchanged inode and content mean "not written".
struct FileStamp {
    ino_t inode = 0;
    std::string bytes;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

inline FileStamp stamp(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) return {st.st_ino, "(a folder)"};
    return {st.st_ino, read_text(path).value_or("")};
}

inline constexpr const char* key_a = "ai.tavlin.vault.device.0123456789abcdef01234567";
inline constexpr const char* key_b = "ai.tavlin.vault.device.fedcba9876543210fedcba98";
inline constexpr const char* api_origin = "https://api.tavlin.ai";

inline DeviceState paired_device(std::string device_id = "dev-1") {
    return {.tier = "personal",
            .api_origin = api_origin,
            .device_id = std::move(device_id),
            .name = "Ana's laptop",
            .key_storage = "secret_service"};
}

inline Stored paired_stored() {
    Stored s;
    s.device = paired_device();
    s.active_key = key_a;
    return s;
}

// Writes the record the way the application does.
inline void put_stored(const fs::path& path, const Stored& stored) {
    auto text = write_stored_json(stored);
    ASSERT_TRUE(text.has_value());
    write_text(path, *text);
}

inline Stored parsed(const fs::path& path) {
    auto text = read_text(path);
    if (!text) {
        ADD_FAILURE() << path << " is missing";
        return {};
    }
    auto stored = parse_stored(*text);
    if (!stored) {
        ADD_FAILURE() << path << " does not parse: " << failure_text(stored.error());
        return {};
    }
    return std::move(*stored);
}

}  // namespace tavlin::app_base::testing_state
