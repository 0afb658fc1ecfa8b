/*
 * Turns a file chosen in the panel or dropped on the window into a short-lived token the page can
 * hold in place of its path. Both entry points go through register_picked_file, which checks the
 * file, cleans its name and records the path; take_picked later trades the token back for the
 * path. The map of entries is the shared state, touched only under the mutex of Picked. No timer
 * runs: stale entries go when another file is registered, so take_picked checks the expiry itself.
 */
#include "local_vault/picked.hpp"

#include <sys/stat.h>

#include <limits>
#include <utility>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "local_vault/store.hpp"

namespace tavlin::local_vault {

namespace texts = picked_texts;

OrderedJson picked_file_json(const PickedFile& file) {
    OrderedJson o = OrderedJson::object();
    o["token"] = file.token;
    o["name"] = file.name;
    o["size"] = file.size;
    return o;
}

std::optional<PickedFile> register_picked_file(Picked& picked, std::string_view path, std::uint64_t now) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    auto name = clean_file_name(path);
    if (!name) return std::nullopt;
    auto token = random_hex(16);
    if (!token) return std::nullopt;
    // The sum stops at the largest value instead of wrapping, which would make a fresh entry look
    // long expired. Picked at 1000, a file expires at 1600.
    const std::uint64_t expires_at = now > std::numeric_limits<std::uint64_t>::max() - kPickedLifetimeSeconds
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : now + kPickedLifetimeSeconds;
    {
        // The lock covers only the sweep and the insert; the file check and the random token come
        // before it, so a slow disk does not hold up other users of the map.
        std::lock_guard lock(picked.mutex);
        sweep_picked(picked.files, now);
        picked.files.insert_or_assign(*token, PickedEntry{std::string(path), expires_at});
    }
    return PickedFile{std::move(*token), std::move(*name), static_cast<std::uint64_t>(st.st_size)};
}

void sweep_picked(std::unordered_map<std::string, PickedEntry>& files, std::uint64_t now) {
    // Stricter by one second than take_picked: an entry expiring at 1600 can still be taken at
    // 1600, unless a registration in that same second sweeps it out first.
    std::erase_if(files, [now](const auto& entry) { return entry.second.expires_at <= now; });
}

std::optional<std::string> take_picked(Picked& picked, std::string_view token, std::uint64_t now) {
    std::lock_guard lock(picked.mutex);
    const auto it = picked.files.find(std::string(token));
    if (it == picked.files.end()) return std::nullopt;
    PickedEntry entry = std::move(it->second);
    picked.files.erase(it);
    if (entry.expires_at < now) return std::nullopt;
    return std::move(entry.path);
}

CommandResult<std::string> clean_file_name(std::string_view text) {
    // Both separators count on every system, so "a\b.txt" shows as "b.txt"; a path ending in a
    // separator leaves an empty name and is refused below.
    const auto slash = text.find_last_of("/\\");
    const std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
    // clean_text drops the control characters and makes the bytes valid text; trimming comes
    // before the cut to 255 characters.
    const std::string visible = clean_text(last, std::numeric_limits<std::size_t>::max());
    std::string name = clean_text(trim_space(visible), kMaxFileNameChars);
    if (name.empty() || name == "." || name == "..") return std::unexpected(text_error(texts::no_name));
    return name;
}

CommandResult<std::string> random_hex(std::size_t count) {
    auto bytes = random_bytes(count);
    if (!bytes) return std::unexpected(text_error(texts::no_randomness));
    return hex_encode(*bytes);
}

CommandResult<OrderedJson> local_file_pick(Picked& picked, const FileChooser& choose,
                                           const std::function<std::uint64_t()>& now) {
    auto chosen = choose();
    if (!chosen) return std::unexpected(CommandError(CommandError::Shell{std::move(chosen.error())}));
    // Two layers: the outer result says whether the chooser could be shown, the inner optional
    // whether a file was chosen.
    if (!*chosen) return OrderedJson(nullptr);
    auto file = register_picked_file(picked, **chosen, now());
    if (!file) return OrderedJson(nullptr);
    return picked_file_json(*file);
}

CommandResult<OrderedJson> local_file_pick(platform::App& app) {
    auto picked = app.state<Picked>();
    if (!picked) return OrderedJson(nullptr);
    const FileChooser choose = [&app] { return app.file_picker().pick_file(); };
    return local_file_pick(*picked, choose, unix_now_callback);
}

void on_files_dropped(platform::App& app, const std::vector<std::string>& paths) {
    auto picked = app.state<Picked>();
    if (!picked) return;
    OrderedJson files = OrderedJson::array();
    for (const std::string& path : paths)
        if (auto file = register_picked_file(*picked, path, unix_now()))
            files.push_back(picked_file_json(*file));
    // A drop of folders alone registers nothing, so the page hears no event.
    if (files.empty()) return;
    auto payload = write_json(files);
    if (payload) (void)app.emit(kFilesDroppedEvent, *payload);
}

}  // namespace tavlin::local_vault
