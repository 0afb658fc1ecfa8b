// Items kept only on this computer, in the sealed device-only store: the page commands that list,
// save, open, reveal and delete them. A listing never carries a secret value; values leave only
// through local_item_open and local_item_reveal.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "local_vault/store.hpp"

namespace tavlin::local_vault {

inline constexpr std::array<std::string_view, 8> kItemTypes{
    "login", "server", "api_secret", "secure_note", "identity", "payment_card", "key", "document"};

namespace item_texts {
inline constexpr std::string_view unknown_kind = "That kind of item is not kept on this device.";
inline constexpr std::string_view no_name = "Give it a name.";
inline constexpr std::string_view name_too_long = "A name is at most 200 characters.";
inline constexpr std::string_view store_full =
    "This device holds as many items as it can. Move some to Sync.";
inline constexpr std::string_view keeps_kind = "An item keeps its kind.";
inline constexpr std::string_view document_has_no_field =
    "A document has no field ";  // then the name and "."
inline constexpr std::string_view choose_category = "Choose a category: Identities, Marksheets or Legal.";
inline constexpr std::string_view date_form = "A date is written YYYY-MM-DD.";
inline constexpr std::string_view too_large = "This item is too large to keep on this device.";
}  // namespace item_texts

// Page commands. The data key is created only by local_item_save, on a computer's first save.
CommandResult<OrderedJson> local_items_list();
CommandResult<OrderedJson> local_item_save(Json item);
// The whole item, secrets in full: {id, item_type, title, fields, secrets, files, created_at,
// updated_at}.
CommandResult<OrderedJson> local_item_open(std::string id);
// The stored value of one member of the item's `secrets` (never `fields`), or null.
CommandResult<OrderedJson> local_item_reveal(std::string id, std::string field);
// Deletes the item, then the device files of its attached files once the store no longer names
// them.
CommandResult<void> local_item_delete(std::string id);

// What local_item_save reads from its `item` argument: an object, or an array of the members in
// this order with `fields` and `secrets` optional at its end.
struct ItemInput {
    std::optional<std::string> id;  // none: a new item
    std::string item_type;
    std::string title;
    Json fields = Json::object();
    SecretJson secrets = SecretJson::object();
};
CommandResult<ItemInput> read_item_input(const Json& item);

// Applies incoming members one by one to `stored`: true, false, numbers and non-empty texts, lists
// and objects are set; null, [] and {} delete; "" deletes, except in `secrets`, where it leaves
// the stored member as it was.
enum class MergeKind { fields, secrets };
// J is Json (fields) or SecretJson (secrets).
template <class J>
void merge_members(J& stored, const J& incoming, MergeKind kind);

// The fixed shape of a "document" item, checked on the merged members.
CommandResult<void> check_document(const LocalItem& item);
// YYYY-MM-DD: four digits, a month 01-12, a day 01-31 (not checked against the month).
bool is_document_date(std::string_view text);

}  // namespace tavlin::local_vault
