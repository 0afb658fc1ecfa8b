// Folders of a test's own under the system's temporary folder, and a HOME that points at one.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/env_guard.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::test_support {

// A fresh folder named `prefix` and six random characters under the temporary folder, removed
// with all it holds (through remove_tree) when this ends. When it cannot be made the process
// stops at once: a test going on without its folder would work in whatever an empty path or
// HOME="" reaches, which is the person's own home.
class TempDir {
public:
    explicit TempDir(std::string_view prefix) {
        std::error_code error;
        const std::filesystem::path base = std::filesystem::temp_directory_path(error);
        std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
        if (error) {
            const char* tmpdir = std::getenv("TMPDIR");
            stop("TMPDIR=" + std::string(tmpdir ? tmpdir : "") + "/" + std::string(prefix) + "XXXXXX",
                 error.message());
        }
        // mkdtemp may have filled in the X's of its copy by the time it fails.
        const std::string asked = pattern;
        if (::mkdtemp(pattern.data()) == nullptr) stop(asked, std::strerror(errno));
        path_ = pattern;
    }
    ~TempDir() {
        if (auto removed = remove_tree(path_); !removed) ADD_FAILURE() << removed.message();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    [[noreturn]] static void stop(const std::string& pattern, const std::string& why) {
        std::fprintf(stderr, "TempDir: mkdtemp %s: %s; the test stops here\n", pattern.c_str(), why.c_str());
        std::fflush(stderr);
        std::abort();
    }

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
