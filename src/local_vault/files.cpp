#include "local_vault/files.hpp"

#include <algorithm>
#include <utility>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "local_vault/device_file.hpp"
#include "local_vault/items.hpp"

namespace tavlin::local_vault {
namespace {

namespace texts = file_texts;

CommandResult<LocalFile*> find_file(LocalItem& item, std::string_view file_id) {
    const auto it = std::ranges::find(item.files, file_id, &LocalFile::id);
    if (it == item.files.end()) return std::unexpected(text_error(texts::no_such_file));
    return &*it;
}

// The store of a command that changes an item's files: without a data key there is no item.
CommandResult<OpenedStore> open_store_with_key() {
    OpenedStore opened = TRY(open_device_store(false));
    if (!opened.key) return std::unexpected(text_error(store_texts::no_such_item));
    return opened;
}

std::uint64_t plaintext_size(const Bytes& bytes) {
    return bytes.size();
}
std::uint64_t plaintext_size(const DeviceFileBytes& file) {
    return file.plaintext_size();
}

CommandResult<std::string> new_file_id() {
    return "file-" + TRY(random_hex(16));
}

std::uint64_t capped(std::uint64_t max_bytes) {
    return std::min(max_bytes, kMaxFileBytes);
}

// {name, size, content}, the content in base64, written once into the answer's own buffer: as a
// JSON tree the up to 70 MB of base64 would be copied in and then written out character by
// character. Base64 needs no escaping, so only the name goes through the JSON writer.
CommandResult<JsonText> file_content(std::string_view name, ByteView bytes) {
    OrderedJson head = OrderedJson::object();
    head["name"] = std::string(name);
    head["size"] = static_cast<std::uint64_t>(bytes.size());
    auto written = write_json(head);
    if (!written) return std::unexpected(text_error(written.error().message));
    constexpr std::string_view content_member = R"(,"content":")";
    constexpr std::string_view end = R"("})";
    const std::size_t content_size = base64_encoded_size(bytes.size());
    // Everything of the head but its closing brace.
    const std::string_view members = std::string_view(*written).substr(0, written->size() - 1);
    JsonText answer;
    answer.text.reserve(members.size() + content_member.size() + content_size + end.size());
    answer.text.append(members).append(content_member);
    const std::size_t at = answer.text.size();
    answer.text.resize(at + content_size);
    // Sized for it above, so this cannot be refused.
    if (!base64_encode_into(bytes, std::span(answer.text).subspan(at)))
        return std::unexpected(text_error(texts::not_read));
    answer.text.append(end);
    return answer;
}

// The bytes of a base64 content argument, held to the base64 length of 50 MiB only. That length
// lets one byte past 50 MiB through, so the bytes are checked again: decode_content does it at
// once; local_file_add_bytes does it later, after the item and the name.
CommandResult<DeviceFileBytes> decode_base64_content(std::string& content) {
    if (content.size() > kMaxContentChars) return std::unexpected(text_error(texts::at_most_50_mb));
    const auto size = base64_decoded_size(content);
    if (!size) return std::unexpected(text_error(texts::not_read));
    DeviceFileBytes file(*size);
    const auto decoded = base64_decode_into(content, file.plaintext());
    wipe(content);
    if (!decoded) return std::unexpected(text_error(texts::not_read));
    return file;
}

// Seals the bytes as a new file of the item, adds it and saves the store; the item's listing.
// A failure after sealing takes the new device file away again.
template <class Plaintext>
CommandResult<OrderedJson> attach(OpenedStore& opened, const std::string& item_id, std::string file_id,
                                  std::string name, Plaintext&& bytes, std::uint64_t now) {
    const std::uint64_t size = plaintext_size(bytes);
    const SealedDeviceFile sealed =
        TRY(seal_device_file(opened.dir, DeviceFileBinding{DeviceFileKind::kept, item_id, file_id},
                             std::forward<Plaintext>(bytes)));
    LocalFile file{std::move(file_id), std::move(name), size, sealed.blob, sealed.key, now};
    auto listing = add_file_to_item(opened.store, item_id, std::move(file), now);
    if (listing) {
        if (auto saved = opened.save(); !saved) listing = std::unexpected(std::move(saved.error()));
    }
    if (!listing) remove_device_file(opened.dir, sealed.blob);
    return listing;
}

// The plaintext of one attached file; the store's lock is held by `opened`.
CommandResult<SecretBytes> open_item_file(OpenedStore& opened, const std::string& item_id,
                                          std::string_view file_id, std::string& name) {
    LocalItem* item = TRY(find_local_item(opened.store.items, item_id));
    const LocalFile* file = TRY(find_file(*item, file_id));
    name = file->name;
    return open_device_file(opened.dir, file->blob, file->key.view(),
                            DeviceFileBinding{DeviceFileKind::kept, item_id, file->id});
}

}  // namespace

CommandResult<OrderedJson> add_file_to_item(Store& store, std::string_view item_id, LocalFile file,
                                            std::uint64_t now) {
    LocalItem* item = TRY(find_local_item(store.items, item_id));
    if (item->files.size() >= kMaxFilesPerItem) return std::unexpected(text_error(texts::too_many_files));
    LocalItem copy = *item;
    copy.files.push_back(std::move(file));
    copy.updated_at = now;
    std::string stored = TRY(stored_item_json(copy));
    const std::size_t stored_size = stored.size();
    // The item's secrets are in the text.
    wipe(stored);
    if (stored_size > kMaxItemJsonBytes) return std::unexpected(text_error(item_texts::too_large));
    *item = std::move(copy);
    return item_listing(*item);
}

CommandResult<Bytes> read_chosen_file(std::string_view path, std::uint64_t cap, std::string_view too_large) {
    auto bytes = read_regular_file(std::string(path), cap, FinalLink::follow);
    if (bytes) return std::move(*bytes);
    switch (bytes.error().why) {
        case ReadRefusal::not_regular:
            return std::unexpected(text_error(texts::not_a_folder));
        case ReadRefusal::too_large:
            return std::unexpected(text_error(too_large));
        case ReadRefusal::unreadable:
            break;
    }
    return std::unexpected(text_error(texts::not_read));
}

CommandResult<DeviceFileBytes> decode_content(std::string& content) {
    DeviceFileBytes file = TRY(decode_base64_content(content));
    if (file.plaintext_size() > kMaxFileBytes) return std::unexpected(text_error(texts::at_most_50_mb));
    return file;
}

CommandResult<OrderedJson> local_file_add(platform::App&, std::string item_id, std::string token,
                                          Picked& picked) {
    const auto path = take_picked(picked, token, unix_now());
    if (!path) return std::unexpected(text_error(texts::choose_again));
    OpenedStore opened = TRY(open_store_with_key());
    TRY(find_local_item(opened.store.items, item_id));
    std::string file_id = TRY(new_file_id());
    std::string name = TRY(clean_file_name(*path));
    Bytes bytes = TRY(read_chosen_file(*path, kMaxFileBytes, texts::at_most_50_mb));
    return attach(opened, item_id, std::move(file_id), std::move(name), std::move(bytes), unix_now());
}

CommandResult<OrderedJson> local_file_add_bytes(platform::App&, std::string item_id, std::string name,
                                                std::string content) {
    DeviceFileBytes file = TRY(decode_base64_content(content));
    OpenedStore opened = TRY(open_store_with_key());
    std::string file_id = TRY(new_file_id());
    const std::uint64_t now = unix_now();
    TRY(find_local_item(opened.store.items, item_id));
    std::string clean = TRY(clean_file_name(name));
    // The bytes are held to 50 MiB only here: a missing item and a name that is none are told first.
    if (file.plaintext_size() > kMaxFileBytes) return std::unexpected(text_error(texts::at_most_50_mb));
    return attach(opened, item_id, std::move(file_id), std::move(clean), std::move(file), now);
}

CommandResult<OrderedJson> local_file_remove(platform::App&, std::string item_id, std::string file_id) {
    OpenedStore opened = TRY(open_store_with_key());
    LocalItem* item = TRY(find_local_item(opened.store.items, item_id));
    const LocalFile* file = TRY(find_file(*item, file_id));
    const std::string blob = file->blob;
    item->files.erase(item->files.begin() + (file - item->files.data()));
    item->updated_at = unix_now();
    TRY(opened.save());
    remove_device_file(opened.dir, blob);
    return item_listing(*item);
}

CommandResult<void> local_file_open(platform::App& app, std::string item_id, std::string file_id,
                                    const UnlockedNow& unlocked) {
    TRY(require_unlocked(unlocked));
    std::string name;
    const SecretBytes plain = TRY([&]() -> CommandResult<SecretBytes> {
        OpenedStore opened = TRY(open_device_store(false));
        return open_item_file(opened, item_id, file_id, name);
    }());
    // The store's lock is released before the copy is written and the opener starts.
    return open_decrypted_copy(app, name, plain.view());
}

CommandResult<JsonText> local_file_export(std::string item_id, std::string file_id, std::uint64_t max_bytes,
                                          const UnlockedNow& unlocked) {
    TRY(require_unlocked(unlocked));
    OpenedStore opened = TRY(open_device_store(false));
    std::string name;
    const SecretBytes plain = TRY(open_item_file(opened, item_id, file_id, name));
    const std::uint64_t cap = capped(max_bytes);
    if (plain.size() > cap)
        return std::unexpected(
            text_error(name + std::string(texts::larger_than_taken) + size_text(cap) + ")."));
    return file_content(name, plain.view());
}

CommandResult<JsonText> local_file_take(platform::App&, std::string token, std::uint64_t max_bytes,
                                        Picked& picked) {
    const auto path = take_picked(picked, token, unix_now());
    if (!path) return std::unexpected(text_error(texts::choose_again));
    const std::string name = TRY(clean_file_name(*path));
    const std::uint64_t cap = capped(max_bytes);
    const std::string too_large = std::string(texts::at_most) + size_text(cap) + ".";
    const SecretBytes bytes(TRY(read_chosen_file(*path, cap, too_large)));
    return file_content(name, bytes.view());
}

CommandResult<void> local_open_bytes(platform::App& app, std::string name, std::string content,
                                     const UnlockedNow& unlocked) {
    TRY(require_unlocked(unlocked));
    const DeviceFileBytes file = TRY(decode_content(content));
    return open_decrypted_copy(app, name, file.plaintext());
}

CommandResult<void> local_files_close(platform::App&) {
    clear_open_files();
    return {};
}

}  // namespace tavlin::local_vault
