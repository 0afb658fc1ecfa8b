#include "local_vault/items.hpp"

#include <algorithm>
#include <utility>

#include "core/files.hpp"
#include "core/text.hpp"
#include "local_vault/picked.hpp"

namespace tavlin::local_vault {
namespace {

namespace texts = item_texts;

constexpr std::array<std::string_view, 5> kInputMembers{"id", "item_type", "title", "fields", "secrets"};
constexpr std::array<std::string_view, 3> kDocumentFields{"category", "issued_on", "expires_on"};
constexpr std::array<std::string_view, 2> kDocumentSecrets{"number", "notes"};
constexpr std::array<std::string_view, 3> kDocumentCategories{"identities", "marksheets", "legal"};

bool is_one_of(std::string_view text, std::span<const std::string_view> allowed) {
    return std::ranges::find(allowed, text) != allowed.end();
}

template <class J>
CommandResult<void> only_names(const J& members, std::span<const std::string_view> allowed) {
    for (auto it = members.begin(); it != members.end(); ++it) {
        const std::string_view name(it.key().data(), it.key().size());
        if (!is_one_of(name, allowed))
            return std::unexpected(
                text_error(std::string(texts::document_has_no_field) + std::string(name) + "."));
    }
    return {};
}

// The number of the two digits at `at`, which the caller has checked are digits.
int two_digits(std::string_view text, std::size_t at) {
    return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

}  // namespace

CommandResult<ItemInput> read_item_input(const Json& item) {
    auto parsed = [&]() -> Result<ItemInput> {
        // The page's item, secrets among them, read from a copy in wiping memory.
        const SecretJson m = TRY(record_members(convert_json<SecretJson>(item), "item",
                                                RecordShape{.members = kInputMembers, .optional_at_end = 2}));
        // Member by member: a TRY inside a braced initializer would leak the members made before it.
        ItemInput input;
        input.id = TRY(read_member<std::optional<std::string>>(m, "id"));
        input.item_type = TRY(read_member<std::string>(m, "item_type"));
        input.title = TRY(read_member<std::string>(m, "title"));
        input.fields = plain_json(TRY(object_member(m, "fields")));
        input.secrets = TRY(object_member(m, "secrets"));
        return input;
    }();
    if (!parsed) return std::unexpected(unreadable_argument("local_item_save", "item", parsed.error()));
    return std::move(*parsed);
}

template <class J>
void merge_members(J& stored, const J& incoming, MergeKind kind) {
    // Json iterates in ascending byte order of the names.
    // A value replaced or deleted is wiped first: in `secrets` it is a secret.
    const auto drop = [&](const auto& name) {
        if (const auto it = stored.find(name); it != stored.end()) {
            wipe_json(*it);
            stored.erase(it);
        }
    };
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        const auto& name = it.key();
        const J& value = it.value();
        if (value.is_string() && value.template get_ref<const typename J::string_t&>().empty()) {
            // An empty text from the page is a field left blank: it never clears a stored secret.
            if (kind == MergeKind::fields) drop(name);
        } else if (holds_value(value)) {
            drop(name);
            stored[name] = value;
        } else {
            drop(name);
        }
    }
}

template void merge_members<Json>(Json&, const Json&, MergeKind);
template void merge_members<SecretJson>(SecretJson&, const SecretJson&, MergeKind);

bool is_document_date(std::string_view text) {
    if (text.size() != 10) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool fits = i == 4 || i == 7 ? text[i] == '-' : text[i] >= '0' && text[i] <= '9';
        if (!fits) return false;
    }
    const int month = two_digits(text, 5);
    const int day = two_digits(text, 8);
    return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

CommandResult<void> check_document(const LocalItem& item) {
    TRY(only_names(item.fields, kDocumentFields));
    TRY(only_names(item.secrets, kDocumentSecrets));
    const auto category = item.fields.find("category");
    if (category == item.fields.end() || !category->is_string() ||
        !is_one_of(category->get_ref<const std::string&>(), kDocumentCategories))
        return std::unexpected(text_error(texts::choose_category));
    for (const std::string_view date : {"issued_on", "expires_on"}) {
        const auto it = item.fields.find(date);
        if (it == item.fields.end()) continue;
        if (!it->is_string() || !is_document_date(it->get_ref<const std::string&>()))
            return std::unexpected(text_error(texts::date_form));
    }
    return {};
}

CommandResult<OrderedJson> local_items_list() {
    const OpenedStore opened = TRY(open_device_store(false));
    OrderedJson list = OrderedJson::array();
    for (const LocalItem& item : opened.store.items) list.push_back(item_listing(item));
    return list;
}

CommandResult<OrderedJson> local_item_save(Json item) {
    const ItemInput input = TRY(read_item_input(item));
    OpenedStore opened = TRY(open_device_store(true));
    if (!opened.key) return std::unexpected(text_error(store_texts::no_key_for_items));
    const std::string new_id = "local-" + TRY(random_hex(16));
    const std::uint64_t now = unix_now();

    if (!is_one_of(input.item_type, kItemTypes)) return std::unexpected(text_error(texts::unknown_kind));
    std::string title = collapse_space(input.title);
    if (title.empty()) return std::unexpected(text_error(texts::no_name));
    if (utf8_length(title) > kMaxTitleChars) return std::unexpected(text_error(texts::name_too_long));

    auto& items = opened.store.items;
    // The changed copy goes into the store only once every check has passed, so a refused save
    // leaves nothing behind, not even a new item.
    LocalItem copy;
    std::optional<std::size_t> place;
    if (!input.id) {
        if (items.size() >= kMaxItems) return std::unexpected(text_error(texts::store_full));
        copy.id = new_id;
        copy.item_type = input.item_type;
        copy.created_at = now;
    } else {
        const LocalItem* found = TRY(find_local_item(items, *input.id));
        if (found->item_type != input.item_type) return std::unexpected(text_error(texts::keeps_kind));
        copy = *found;
        place = static_cast<std::size_t>(found - items.data());
    }
    copy.title = std::move(title);
    merge_members(copy.fields, input.fields, MergeKind::fields);
    merge_members(copy.secrets, input.secrets, MergeKind::secrets);
    copy.updated_at = now;

    if (copy.item_type == "document") TRY(check_document(copy));
    // Nesting past what the store's reader takes back would make the whole store unreadable.
    std::string stored = TRY(stored_item_json(copy));
    const std::size_t stored_size = stored.size();
    wipe(stored);
    if (stored_size > kMaxItemJsonBytes || json_depth(copy.fields) > kMaxValueDepth ||
        json_depth(copy.secrets) > kMaxValueDepth)
        return std::unexpected(text_error(texts::too_large));

    OrderedJson listing = item_listing(copy);
    if (place)
        items[*place] = std::move(copy);
    else
        items.push_back(std::move(copy));
    TRY(opened.save());
    return listing;
}

CommandResult<OrderedJson> local_item_open(std::string id) {
    OpenedStore opened = TRY(open_device_store(false));
    const LocalItem* item = TRY(find_local_item(opened.store.items, id));
    return opened_item(*item);
}

CommandResult<OrderedJson> local_item_reveal(std::string id, std::string field) {
    OpenedStore opened = TRY(open_device_store(false));
    const LocalItem* item = TRY(find_local_item(opened.store.items, id));
    const auto it = item->secrets.find(field);
    if (it == item->secrets.end()) return OrderedJson(nullptr);
    // The page shows it: the one place an item's secret leaves wiping memory on purpose.
    return plain_json<OrderedJson>(*it);
}

CommandResult<void> local_item_delete(std::string id) {
    OpenedStore opened = TRY(open_device_store(false));
    auto& items = opened.store.items;
    const LocalItem* found = TRY(find_local_item(items, id));
    const auto at = items.begin() + (found - items.data());
    LocalItem removed = std::move(*at);
    items.erase(at);
    if (!opened.key) return std::unexpected(text_error(store_texts::no_key_for_items));
    TRY(opened.save());
    // Only now that the store no longer names them may the item's device files go.
    for (const LocalFile& f : removed.files) remove_device_file(opened.dir, f.blob);
    return {};
}

}  // namespace tavlin::local_vault
