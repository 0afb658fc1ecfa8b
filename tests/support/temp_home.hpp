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
    explicit TempDir(std::string_view prefix) : TempDir(prefix, std::nullopt) {}
    // The same under `base` instead of the temporary folder.
    TempDir(std::string_view prefix, const std::optional<std::filesystem::path>& base_folder) {
        std::error_code error;
        const std::filesystem::path base =
            base_folder ? *base_folder : std::filesystem::temp_directory_path(error);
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

// The temporary folder with every link resolved. The test guard names its run folder through a
// short link in /tmp, and no folder below /tmp is one that root alone may change: a folder of stand-in
// programs that a run must start as its own (core/trusted_program) lies in this real folder instead.
inline std::filesystem::path real_temp_folder() {
    std::error_code error;
    const std::filesystem::path named = std::filesystem::temp_directory_path(error);
    const std::filesystem::path real = std::filesystem::canonical(named, error);
    return error ? named : real;
}

// A TempDir in real_temp_folder(): where a run finds stand-ins for its programs on PATH.
class ProgramDir : public TempDir {
public:
    explicit ProgramDir(std::string_view prefix) : TempDir(prefix, real_temp_folder()) {}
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
