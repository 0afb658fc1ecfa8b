// The real file operations, told to fail at one named step, for tests of what the code under
// test does when the disk lets it down half-way.
#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/files.hpp"

namespace tavlin::test_support {

// Every step runs on the disk, except that the step of a replace named in `fail_at`
// ("write_file", "sync_file", "rename_file" or "sync_dir") answers `error`. A failing write still
// writes, as a disk that fills up half-way would, so the clean-up after it is put to the test too.
// Those four steps are recorded with the path each was given (for a rename, the file renamed);
// making folders and removing files, which a clean-up does, are left out so that the last call
// recorded is the step that failed. The writes are counted.
class FailingFileOps final : public FileOps {
public:
    explicit FailingFileOps(std::optional<std::string> step = std::nullopt, int errno_value = EIO)
        : fail_at(std::move(step)), error(errno_value) {}

    sys::IoResult<void> write_file(const std::filesystem::path& p, std::string_view bytes) override {
        ++writes;
        auto written = real().write_file(p, bytes);
        return fails("write_file", p) ? failed() : written;
    }
    sys::IoResult<void> sync_file(const std::filesystem::path& p) override {
        return fails("sync_file", p) ? failed() : real().sync_file(p);
    }
    sys::IoResult<void> rename_file(const std::filesystem::path& from,
                                    const std::filesystem::path& to) override {
        return fails("rename_file", from) ? failed() : real().rename_file(from, to);
    }
    sys::IoResult<void> sync_dir(const std::filesystem::path& p) override {
        return fails("sync_dir", p) ? failed() : real().sync_dir(p);
    }
    sys::IoResult<void> create_dirs(const std::filesystem::path& p) override { return real().create_dirs(p); }
    sys::IoResult<void> remove_file(const std::filesystem::path& p) override { return real().remove_file(p); }

    // Set or cleared between calls to move the failure; nothing fails while it is empty.
    std::optional<std::string> fail_at;
    int error;
    int writes = 0;
    std::vector<std::string> calls;
    std::vector<std::filesystem::path> paths;

private:
    static RealFileOps& real() { return RealFileOps::shared(); }
    bool fails(std::string_view step, const std::filesystem::path& p) {
        calls.emplace_back(step);
        paths.push_back(p);
        return fail_at == step;
    }
    std::unexpected<IoError> failed() const { return std::unexpected(io_error_from_errno(error)); }
};

}  // namespace tavlin::test_support
