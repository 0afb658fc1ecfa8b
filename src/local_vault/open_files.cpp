#include "local_vault/open_files.hpp"

#include <fmt/format.h>

#include <climits>
#include <string>
#include <system_error>

#include "core/files.hpp"
#include "core/sys.hpp"
#include "local_vault/picked.hpp"
#include "local_vault/store.hpp"
#include "platform/paths.hpp"

namespace tavlin::local_vault {

namespace fs = std::filesystem;
namespace texts = open_files_texts;

namespace {

// write_file_atomic writes "<name>.<16 hex digits>.tmp" first, and a name holds at most NAME_MAX
// bytes, so the copy's own name must leave room for that suffix: a cleaned name may be 255
// characters, several bytes each.
constexpr std::size_t kMaxCopyNameBytes = NAME_MAX - std::string_view(".0123456789abcdef.tmp").size();

// The start of the character that byte `at` of the UTF-8 text belongs to.
std::size_t character_start(std::string_view text, std::size_t at) {
    while (at > 0 && at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
    return at;
}

// The cleaned name, cut to kMaxCopyNameBytes at a character boundary. The extension stays when
// something of the name before it stays too, so the copy still opens in the right program.
std::string copy_name(const std::string& clean) {
    if (clean.size() <= kMaxCopyNameBytes) return clean;
    const std::size_t dot = clean.rfind('.');
    if (dot != std::string::npos && dot > 0 && clean.size() - dot < kMaxCopyNameBytes) {
        const std::size_t stem = character_start(clean, kMaxCopyNameBytes - (clean.size() - dot));
        if (stem > 0) return clean.substr(0, stem) + clean.substr(dot);
    }
    return clean.substr(0, character_start(clean, kMaxCopyNameBytes));
}

}  // namespace

CommandResult<void> require_unlocked(const UnlockedNow& unlocked) {
    if (!unlocked || !unlocked()) return std::unexpected(text_error(texts::unlock_first));
    return {};
}

CommandResult<fs::path> open_files_dir() {
    auto cache = platform::cache_dir();
    if (!cache) return std::unexpected(text_error(cache.error().message));
    return *cache / kOpenFilesDir;
}

CommandResult<fs::path> write_decrypted_copy(const fs::path& open_dir, std::string_view name,
                                             ByteView bytes) {
    const std::string clean = TRY(clean_file_name(name));
    // A directory of its own per copy, so two files of one name never meet.
    const fs::path dir = open_dir / TRY(random_hex(8));
    if (auto made = sys::mkdir_p(dir, 0700); !made) return std::unexpected(CommandError(made.error()));
    const fs::path copy = dir / copy_name(clean);
    TRY(write_file_atomic(copy, text_view(bytes)));
    return copy;
}

CommandResult<void> open_decrypted_copy(const platform::App& app, std::string_view name, ByteView bytes) {
    const fs::path open_dir = TRY(open_files_dir());
    const fs::path copy = TRY(write_decrypted_copy(open_dir, name, bytes));
    if (auto opened = app.opener().open(copy.string()); !opened)
        return std::unexpected(text_error(opened.error().text));
    return {};
}

void clear_open_files() {
    auto dir = open_files_dir();
    if (!dir) return;
    std::error_code ignored;
    fs::remove_all(*dir, ignored);
}

void open_files_on_lock(platform::App&, const std::string&) {
    clear_open_files();
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kib = 1024;
    constexpr std::uint64_t mib = 1024 * 1024;
    // fmt, not printf: the desktop runs in the person's locale, where printf writes "9,5 MB".
    if (bytes < kib) return fmt::format("{} bytes", bytes);
    if (bytes < mib) return fmt::format("{} KB", bytes / kib);
    if (bytes % mib == 0) return fmt::format("{} MB", bytes / mib);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / static_cast<double>(mib));
}

}  // namespace tavlin::local_vault
