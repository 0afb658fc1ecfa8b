#include "core/trusted_program.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/sys.hpp"

namespace tavlin {
namespace {

// As many links as the kernel follows in one path (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// Root owns it and neither its group nor anyone else may write it. A world-writable folder with
// the sticky bit (/tmp) is no exception: anyone may put a new file there.
bool root_only(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The components of a path, last first, so that the next one is at the back.
void push_components(std::vector<std::string>& pending, std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::string_view part =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

std::string parent_of(const std::string& folder) {
    const std::size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : folder.substr(0, slash);
}

std::string joined(const std::string& folder, std::string_view name) {
    return folder == "/" ? "/" + std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

std::optional<TrustedProgram> trusted_file(const std::string& path) {
    if (!path.starts_with('/')) return std::nullopt;
    // The walk resolves the path one component at a time, as the kernel would, and judges every
    // folder it passes through and every folder a link it follows lies in. `current` is always a
    // real folder whose every folder from "/" down was judged.
    const auto root = sys::lstat("/");
    if (!root || !S_ISDIR(root->st_mode) || !root_only(*root)) return std::nullopt;
    std::string current = "/";
    std::vector<std::string> pending;
    push_components(pending, path);
    int links = 0;
    while (!pending.empty()) {
        const std::string part = std::move(pending.back());
        pending.pop_back();
        if (part == "..") {
            current = parent_of(current);
            if (pending.empty()) return std::nullopt;  // a folder, not a file
            continue;
        }
        const std::string next = joined(current, part);
        const auto st = sys::lstat(next);
        if (!st) return std::nullopt;
        if (S_ISLNK(st->st_mode)) {
            // The link lies in `current`, which was judged; what it names is judged in turn.
            if (++links > kMaxLinks) return std::nullopt;
            std::error_code error;
            const std::filesystem::path target = std::filesystem::read_symlink(next, error);
            if (error || target.empty()) return std::nullopt;
            const std::string& text = target.native();
            if (text.starts_with('/')) current = "/";
            push_components(pending, text);
            if (pending.empty()) return std::nullopt;  // a link to "/" or to "."
            continue;
        }
        if (!root_only(*st)) return std::nullopt;
        if (pending.empty()) {
            if (!S_ISREG(st->st_mode) || (st->st_mode & 0111) == 0) return std::nullopt;
            return TrustedProgram{path, st->st_dev, st->st_ino};
        }
        if (!S_ISDIR(st->st_mode)) return std::nullopt;
        current = next;
    }
    return std::nullopt;
}

ProgramSearch search_trusted_program(std::string_view name, std::string_view path_value) {
    ProgramSearch search;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return search;
    std::size_t start = 0;
    while (start <= path_value.size()) {
        const std::size_t colon = path_value.find(':', start);
        const std::string_view entry = path_value.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (entry.starts_with('/')) {
            const std::string candidate =
                std::string(entry) + (entry.ends_with('/') ? "" : "/") + std::string(name);
            // Only a name that stands there as a program counts: as the shell's lookup would take it.
            const auto st = sys::stat(candidate);
            if (st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0) {
                if (auto trusted = trusted_file(candidate)) {
                    search.found = std::move(*trusted);
                    return search;
                }
                if (std::find(search.skipped.begin(), search.skipped.end(), entry) == search.skipped.end())
                    search.skipped.emplace_back(entry);
            }
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return search;
}

Result<TrustedProgram> find_trusted_program(std::string_view name, std::string_view path_value) {
    ProgramSearch search = search_trusted_program(name, path_value);
    if (search.found) return std::move(*search.found);
    if (search.skipped.empty())
        return std::unexpected(failure_with_message(
            texts::program_not_found, fmt::format(fmt::runtime(texts::program_not_found_message), name)));
    std::string folders;
    for (const std::string& folder : search.skipped) {
        if (!folders.empty()) folders += ", ";
        folders += folder;
    }
    return std::unexpected(
        failure_with_message(texts::program_not_trusted,
                             fmt::format(fmt::runtime(texts::program_not_trusted_message), name, folders)));
}

Result<TrustedProgram> find_trusted_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    return find_trusted_program(name, path ? path : "");
}

}  // namespace tavlin
