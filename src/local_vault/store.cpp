#include "local_vault/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "app_base/argument_texts.hpp"
#include "app_base/state.hpp"
#include "core/files.hpp"
#include "core/json_fields.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "local_vault/envelope.hpp"

namespace tavlin::local_vault {
namespace {

namespace fs = std::filesystem;
namespace texts = store_texts;

// Records nest four containers deep before a stored value begins (store, items, item, fields).
constexpr std::size_t kStoreReadDepth = kMaxValueDepth + 4;

// No store of ours comes near this; it only keeps a damaged file from being read without end.
constexpr std::uint64_t kMaxStoreFileBytes = std::uint64_t{8} << 30;

Failure bad_store(std::string message) {
    return failure_with_message(invalid_value_code, std::move(message));
}

// ---- the records, each member named once ------------------------------------------------------

// `fields` and `secrets` must be objects; an item may leave them out.
// A store's text is read as a SecretJson, so its records, their keys and secrets are never in
// plain memory; `fields` holds no secret and is read out as a Json.
Result<Json> read_object(const SecretJson& value, std::string_view name) {
    TRY(require_object(value, name));
    return plain_json(value);
}

Result<SecretJson> read_secret_object(const SecretJson& value, std::string_view name) {
    TRY(require_object(value, name));
    return value;
}

constexpr auto file_fields = record_fields<LocalFile>(
    "file", RecordRules{.array_form = true}, field("id", &LocalFile::id), field("name", &LocalFile::name),
    field("size", &LocalFile::size), field("blob", &LocalFile::blob), field("key", &LocalFile::key),
    field("added_at", &LocalFile::added_at));

constexpr auto cached_fields = record_fields<CachedFile>(
    "cache entry", RecordRules{.array_form = true}, field("item_id", &CachedFile::item_id),
    field("attachment_id", &CachedFile::attachment_id), field("name", &CachedFile::name),
    field("size", &CachedFile::size), field("blob", &CachedFile::blob), field("key", &CachedFile::key),
    field("cached_at", &CachedFile::cached_at));

// Json keeps the members of `fields` and `secrets` sorted by name at every level; they are
// written in that order.
constexpr auto item_fields = record_fields<LocalItem>(
    "item", RecordRules{.array_form = true}, field("id", &LocalItem::id),
    field("item_type", &LocalItem::item_type), field("title", &LocalItem::title),
    field("fields", &LocalItem::fields, {&read_object}, Presence::defaulted),
    field("secrets", &LocalItem::secrets, {&read_secret_object}, Presence::defaulted),
    field("files", &LocalItem::files, records_codec<file_fields, SecretJson>, Presence::when_set),
    field("created_at", &LocalItem::created_at), field("updated_at", &LocalItem::updated_at));

constexpr auto store_fields = record_fields<Store>(
    "store", RecordRules{.array_form = true, .optional_at_end = 1},
    field("items", &Store::items, records_codec<item_fields, SecretJson>),
    field("cache", &Store::cache, records_codec<cached_fields, SecretJson>, Presence::when_set));

// An item as the page gets it: the listing and the opened item differ only in what stands in the
// place of the secrets.
OrderedJson item_answer(const LocalItem& item, std::string_view secrets_key, OrderedJson secrets) {
    OrderedJson o = OrderedJson::object();
    o["id"] = item.id;
    o["item_type"] = item.item_type;
    o["title"] = item.title;
    o["fields"] = OrderedJson(item.fields);
    o[std::string(secrets_key)] = std::move(secrets);
    OrderedJson files = OrderedJson::array();
    for (const LocalFile& f : item.files) files.push_back(file_listing(f));
    o["files"] = std::move(files);
    o["created_at"] = item.created_at;
    o["updated_at"] = item.updated_at;
    return o;
}

// The names of the secrets that hold a value, in ascending byte order (the order Json iterates).
OrderedJson secret_names(const LocalItem& item) {
    OrderedJson set = OrderedJson::array();
    for (auto it = item.secrets.begin(); it != item.secrets.end(); ++it)
        if (holds_value(*it)) set.push_back(std::string(secret_view(it.key())));
    return set;
}

// ---- reading ----------------------------------------------------------------------------------

// Walks the text's parse events to refuse a known member of a record given twice. Inside
// `fields`, `secrets` and unknown members repeats are free (the last one wins in the value the
// reader builds), so the reader itself must allow them and this pass tells the two apart.
class RepeatedMemberCheck {
public:
    enum class Shape { store, item_list, item, file_list, file, cache_list, cached, free };

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(SecretJson::number_integer_t) { return value(); }
    bool number_unsigned(SecretJson::number_unsigned_t) { return value(); }
    template <class Text>
    bool number_float(SecretJson::number_float_t, const Text&) {
        return value();
    }
    bool string(SecretJson::string_t&) { return value(); }
    bool binary(SecretJson::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Read with SecretJson's types: the strings the reader builds are in wiping memory.
    bool key(SecretJson::string_t& key) {
        const std::string name(secret_view(key));
        Frame& top = frames_.back();
        top.member = name;
        const auto known = members_of(top.shape);
        if (std::ranges::find(known, std::string_view(name)) == known.end()) return true;
        if (std::ranges::find(top.seen, name) != top.seen.end()) {
            repeated_ = name;
            return false;
        }
        top.seen.push_back(name);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    const std::string& repeated() const { return repeated_; }

private:
    struct Frame {
        Shape shape;
        bool array;
        std::size_t index = 0;  // of the next element, in an array
        std::string member;     // whose value comes next, in an object
        std::vector<std::string> seen;
    };

    static std::span<const std::string_view> members_of(Shape shape) {
        switch (shape) {
            case Shape::store:
                return store_fields.names;
            case Shape::item:
                return item_fields.names;
            case Shape::file:
                return file_fields.names;
            case Shape::cached:
                return cached_fields.names;
            default:
                return {};
        }
    }

    // The member the next value stands for: named in an object, by place in an array.
    static std::string_view next_member(const Frame& f) {
        if (!f.array) return f.member;
        const auto members = members_of(f.shape);
        return f.index < members.size() ? members[f.index] : std::string_view();
    }

    Shape next_shape() const {
        if (frames_.empty()) return Shape::store;
        const Frame& f = frames_.back();
        switch (f.shape) {
            case Shape::store: {
                const std::string_view m = next_member(f);
                return m == "items" ? Shape::item_list : m == "cache" ? Shape::cache_list : Shape::free;
            }
            case Shape::item:
                return next_member(f) == "files" ? Shape::file_list : Shape::free;
            case Shape::item_list:
                return f.array ? Shape::item : Shape::free;
            case Shape::file_list:
                return f.array ? Shape::file : Shape::free;
            case Shape::cache_list:
                return f.array ? Shape::cached : Shape::free;
            default:
                return Shape::free;
        }
    }

    bool value() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
        return true;
    }

    bool open(bool array) {
        frames_.push_back(Frame{next_shape(), array, 0, {}, {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return value();
    }

    std::vector<Frame> frames_;
    std::string repeated_;
};

}  // namespace

// ---- JSON text ----------------------------------------------------------------------------------

template <class J>
Result<J> object_member(const J& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end()) return J::object();
    if (!it->is_object())
        return std::unexpected(json_detail::wrong_kind(key, "an object", json_detail::kind_of(*it)));
    return *it;
}

CommandError unreadable_argument(std::string_view command, std::string_view argument, const Failure& why) {
    return text_error(app_base::argument_failure_text(command, argument, why.message));
}

Result<std::string> device_store_json(const Store& store) {
    // A copy of every secret of the store: wiped once it is written.
    OrderedJson o = write_record(store_fields, store);
    auto text = write_json(o);
    wipe_json(o);
    return text;
}

CommandResult<std::string> stored_item_json(const LocalItem& item) {
    OrderedJson o = write_record(item_fields, item);
    auto text = write_json(o);
    wipe_json(o);
    if (!text) return std::unexpected(text_error(text.error().message));
    return std::move(*text);
}

Result<Store> parse_device_store(std::string_view text) {
    RepeatedMemberCheck check;
    bool clean = false;
    try {
        clean = SecretJson::sax_parse(text.data(), text.data() + text.size(), &check);
    } catch (const std::exception&) {
        clean = false;
    }
    if (!clean) {
        if (!check.repeated().empty())
            return std::unexpected(bad_store("duplicate field `" + check.repeated() + "`"));
        return std::unexpected(bad_store("not JSON"));
    }
    const SecretJson parsed = TRY(parse_json<SecretJson>(
        text, JsonReadOptions{.max_depth = kStoreReadDepth, .allow_duplicate_members = true}));
    return read_record(store_fields, parsed);
}

template <class J>
std::size_t json_depth(const J& value) {
    if (!value.is_structured()) return 0;
    std::size_t deepest = 0;
    for (const J& child : value) deepest = std::max(deepest, json_depth(child));
    return deepest + 1;
}

template std::size_t json_depth<Json>(const Json&);
template std::size_t json_depth<SecretJson>(const SecretJson&);
template Result<Json> object_member<Json>(const Json&, std::string_view);
template Result<SecretJson> object_member<SecretJson>(const SecretJson&, std::string_view);

// ---- what the page sees ---------------------------------------------------------------------------

template <class J>
bool holds_value(const J& value) {
    if (value.is_null()) return false;
    if (value.is_string()) return !value.template get_ref<const typename J::string_t&>().empty();
    if (value.is_structured()) return !value.empty();
    return true;
}

template bool holds_value<Json>(const Json&);
template bool holds_value<SecretJson>(const SecretJson&);

OrderedJson file_listing(const LocalFile& file) {
    OrderedJson o = OrderedJson::object();
    o["id"] = file.id;
    o["name"] = file.name;
    o["size"] = file.size;
    o["added_at"] = file.added_at;
    return o;
}

OrderedJson item_listing(const LocalItem& item) {
    return item_answer(item, "secret_fields_set", secret_names(item));
}

OrderedJson opened_item(const LocalItem& item) {
    return item_answer(item, "secrets", plain_json<OrderedJson>(item.secrets));
}

// ---- lookups --------------------------------------------------------------------------------------

CommandResult<LocalItem*> find_local_item(std::vector<LocalItem>& items, std::string_view id) {
    const auto it = std::ranges::find(items, id, &LocalItem::id);
    if (it == items.end()) return std::unexpected(text_error(texts::no_such_item));
    return &*it;
}

bool is_blob_name(std::string_view blob) {
    return blob.size() == 32 &&
           std::ranges::all_of(blob, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

CommandResult<fs::path> device_file_path(const fs::path& data_dir, std::string_view blob) {
    if (!is_blob_name(blob)) return std::unexpected(text_error(texts::file_not_opened));
    return data_dir / kDeviceFilesDir / std::string(blob);
}

void remove_device_file(const fs::path& data_dir, std::string_view blob) {
    if (auto path = device_file_path(data_dir, blob)) (void)sys::unlink(*path);
}

// ---- loading and saving -------------------------------------------------------------------------

CommandResult<LoadedStore> load_device_store(platform::KeyStore& keys, const fs::path& data_dir,
                                             bool create) {
    const std::optional<Bytes> file =
        TRY(read_if_present(data_dir / kDeviceOnlyVault.name, kMaxStoreFileBytes));
    const bool missing = !file;

    auto key = TRY(read_data_key(keys));
    if (missing) {
        if (!key && create) key = TRY(create_data_key(keys));
        return LoadedStore{Store{}, std::move(key)};
    }
    // A store without its key stays unreadable; a fresh key would only hide that it is lost.
    if (!key) return std::unexpected(text_error(texts::key_missing));
    const auto plain = open_envelope(key->view(), kDeviceOnlyVault.context, *file);
    if (!plain) return std::unexpected(text_error(texts::not_opened));
    auto store = parse_device_store(text_view(plain->view()));
    if (!store) return std::unexpected(text_error(texts::not_opened));
    return LoadedStore{std::move(*store), std::move(key)};
}

CommandResult<void> save_device_store(const fs::path& data_dir, ByteView key, const Store& store) {
    auto text = device_store_json(store);
    if (!text) return std::unexpected(text_error(text.error().message));
    auto sealed = seal_envelope(key, kDeviceOnlyVault.context, byte_view(*text));
    wipe(*text);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return write_sealed_file(data_dir, kDeviceOnlyVault, *sealed);
}

CommandResult<void> OpenedStore::save() const {
    // Commands check for the key before they change anything; this only keeps a slip from
    // sealing under no key.
    if (!key) return std::unexpected(text_error(texts::no_key_for_items));
    return save_device_store(dir, key->view(), store);
}

CommandResult<OpenedStore> open_device_store(platform::KeyStore& keys, bool create) {
    fs::path dir = TRY(app_base::app_dir());
    StoreLock lock = TRY(lock_vault_files(dir));
    LoadedStore loaded = TRY(load_device_store(keys, dir, create));
    return OpenedStore{std::move(lock), std::move(dir), std::move(loaded.store), std::move(loaded.key)};
}

CommandResult<OpenedStore> open_device_store(bool create) {
    return open_device_store(*platform::make_default_key_store(), create);
}

std::vector<std::string> kept_blobs(const Store& store) {
    std::vector<std::string> blobs;
    for (const LocalItem& item : store.items)
        for (const LocalFile& f : item.files) blobs.push_back(f.blob);
    for (const CachedFile& c : store.cache) blobs.push_back(c.blob);
    return blobs;
}

void clear_stale_device_files(platform::KeyStore& keys) {
    clear_leftover_temporaries();
    clear_unnamed_device_files(keys);
}

void clear_leftover_temporaries() {
    // Temporary files of writers killed half-way (sealed stores and device files, up to 50 MB
    // each) go whatever the store says: nothing names them.
    if (auto dir = app_base::app_dir()) {
        remove_leftover_temporaries(*dir);
        remove_leftover_temporaries(*dir / kDeviceFilesDir);
    }
}

void clear_unnamed_device_files() {
    clear_unnamed_device_files(*platform::make_default_key_store());
}

void clear_unnamed_device_files(platform::KeyStore& keys) {
    auto opened = open_device_store(keys, false);
    if (!opened || !opened->key) return;
    const auto kept_list = kept_blobs(opened->store);
    const std::unordered_set<std::string> kept(kept_list.begin(), kept_list.end());
    std::error_code ec;
    fs::directory_iterator it(opened->dir / kDeviceFilesDir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (is_blob_name(name) && !kept.contains(name)) remove_device_file(opened->dir, name);
    }
}

// ---- reading a sealed file ----------------------------------------------------------------------

CommandResult<std::optional<Bytes>> read_if_present(const fs::path& path, std::uint64_t limit) {
    auto file = read_regular_file(path, limit);
    if (file) return std::move(*file);
    const FileReadFailure& failure = file.error();
    if (failure.why == ReadRefusal::unreadable && failure.error.code == std::errc::no_such_file_or_directory)
        return std::nullopt;
    if (failure.why == ReadRefusal::not_regular)
        return std::unexpected(text_error(file_failure_text(path, failure)));
    return std::unexpected(CommandError(failure.error));
}

}  // namespace tavlin::local_vault
