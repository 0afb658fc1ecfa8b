// The one way tests delete folders: only inside the temporary folders and the build tree, never
// "/", the passwd home or a folder that holds it, and never across a mount (a bind mount left in a
// scratch folder would otherwise take a real folder with it).
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace tavlin::test_support {

namespace removal_detail {

namespace fs = std::filesystem;

// The folder of the user's passwd entry, as the program takes it when HOME is unset.
inline std::optional<fs::path> passwd_home() {
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') return std::nullopt;
    std::error_code error;
    const fs::path home = fs::weakly_canonical(entry->pw_dir, error);
    return error ? fs::path(entry->pw_dir).lexically_normal() : home;
}

// Whether `inner` lies inside `outer` or is it.
inline bool within(const fs::path& inner, const fs::path& outer) {
    const auto [stop, rest] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    if (stop == outer.end()) return true;
    // "/a/b/" as outer ends in an empty element.
    return stop->empty() && std::next(stop) == outer.end();
}

// A mount point of /proc/self/mountinfo, its octal escapes ("\040" for a space) undone.
inline std::string unescaped(std::string_view field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out += static_cast<char>(std::stoi(std::string(field.substr(i + 1, 3)), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

inline std::vector<fs::path> mount_points() {
    std::vector<fs::path> points;
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point) points.emplace_back(unescaped(point));
    }
    return points;
}

// A path's canonical form, or none when it is not absolute or cannot be resolved.
inline std::optional<fs::path> canonical_root(const std::string& root) {
    if (root.empty() || root[0] != '/') return std::nullopt;
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(root, error);
    if (error) return std::nullopt;
    return canonical;
}

// The folders a test may delete inside of (/tmp, TMPDIR, the test guard's run folders and the
// build tree) and, of those, the ones never deleted themselves (all but the process's own TMPDIR
// and run folder). A root that is "/" or holds the passwd home does not count.
struct Roots {
    std::vector<fs::path> inside;
    std::vector<fs::path> kept;
};

inline Roots removal_roots(const std::optional<fs::path>& home) {
    Roots roots;
    const auto add = [&](const char* value, bool kept) {
        const auto root = canonical_root(value ? value : "");
        if (!root || *root == root->root_path() || (home && within(*home, *root))) return;
        roots.inside.push_back(*root);
        if (kept) roots.kept.push_back(*root);
    };
    add("/tmp", true);
    add(std::getenv("TMPDIR"), false);
    add(std::getenv("TAVLIN_TEST_RUNS"), true);
    add(std::getenv("TAVLIN_TEST_RUN_DIR"), false);
    add(std::getenv("TAVLIN_TEST_BUILD_DIR"), true);
#ifdef TAVLIN_BINARY_DIR
    add(TAVLIN_BINARY_DIR, true);
#endif
    return roots;
}

}  // namespace removal_detail

// Why a test may not delete `path` with everything in it; none when it may. The last element of
// `path` is not followed when it is a link (the link goes, not what it points at).
inline std::optional<std::string> removal_refusal(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    using namespace removal_detail;
    if (!path.is_absolute()) return "\"" + path.string() + "\" is not an absolute path";
    const fs::path normal = path.lexically_normal();
    const fs::path name = normal.has_filename() ? normal.filename() : normal.parent_path().filename();
    if (name.empty() || name == "." || name == "..")
        return "\"" + path.string() + "\" names no folder of its own";
    std::error_code error;
    const fs::path parent = fs::weakly_canonical(
        normal.has_filename() ? normal.parent_path() : normal.parent_path().parent_path(), error);
    if (error) return "the folder of \"" + path.string() + "\" cannot be resolved: " + error.message();
    const fs::path target = parent / name;

    // A link that leads to a folder kept goes no more than the folder: a run folder's short name
    // leads into the build tree.
    const fs::path resolved = fs::weakly_canonical(target, error);
    const auto holds = [&](const fs::path& kept) {
        return within(kept, target) || (!error && within(kept, resolved));
    };
    const std::optional<fs::path> home = passwd_home();
    if (home && holds(*home)) return "\"" + target.string() + "\" is or holds the passwd home";
    const Roots roots = removal_roots(home);
    for (const fs::path& root : roots.kept)
        if (holds(root)) return "\"" + target.string() + "\" is or holds " + root.string();
    bool inside = false;
    for (const fs::path& root : roots.inside)
        if (within(target, root) && target != root) inside = true;
    if (!inside) return "\"" + target.string() + "\" is outside the temporary folders and the build tree";

    struct stat own {};
    if (::lstat(target.c_str(), &own) != 0) return std::nullopt;  // nothing there to remove
    for (const fs::path& point : mount_points())
        if (within(point, target))
            return "a mount at \"" + point.string() + "\" lies in \"" + target.string() + "\"";
    struct stat above {};
    if (::lstat(parent.c_str(), &above) == 0 && above.st_dev != own.st_dev)
        return "\"" + target.string() + "\" is on another file system than its folder";
    if (!S_ISDIR(own.st_mode)) return std::nullopt;
    for (auto it = fs::recursive_directory_iterator(target, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat entry {};
        if (::lstat(it->path().c_str(), &entry) == 0 && entry.st_dev != own.st_dev)
            return "\"" + it->path().string() + "\" is on another file system than \"" + target.string() +
                   "\"";
    }
    return std::nullopt;
}

// Deletes `path` with everything in it when removal_refusal() allows it; a refusal or a failure
// is the answer's message and nothing is deleted for a refusal.
inline ::testing::AssertionResult remove_tree(const std::filesystem::path& path) {
    if (auto refused = removal_refusal(path))
        return ::testing::AssertionFailure() << "not removed: " << *refused;
    std::error_code error;
    // A child of the test that is still ending may add an entry while the folder goes.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        error.clear();
        std::filesystem::remove_all(path, error);
        if (!error) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "removing \"" << path.string() << "\": " << error.message();
}

}  // namespace tavlin::test_support
