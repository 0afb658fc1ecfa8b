// Folders of a test's own under the system's temporary folder, and a HOME that points at one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/env_guard.hpp"

namespace tavlin::test_support {

// A fresh folder named `prefix` and six random characters, removed with all it holds when this
// ends. When it cannot be made the test fails and path() is empty.
class TempDir {
public:
    explicit TempDir(std::string_view prefix) {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        else
            path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A TempDir that HOME points at until this ends. Other variables given to set_env() come back at
// the same time, and so does HOME when the test sets it again meanwhile.
class TempHome {
public:
    explicit TempHome(std::string_view prefix) : dir_(prefix) { env_.set("HOME", dir_.path().string()); }

    const std::filesystem::path& path() const { return dir_.path(); }
    void set_env(const std::string& name, const std::optional<std::string>& value) { env_.set(name, value); }

private:
    TempDir dir_;
    EnvGuard env_;
};

}  // namespace tavlin::test_support
