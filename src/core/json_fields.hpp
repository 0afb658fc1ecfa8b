// Field tables: a stored record's members listed once, in the order they are written, and that
// one list drives both the record's writer and its reader, so no member is named twice.
//
//     constexpr auto pairing_fields = record_fields<Pairing>(
//         "pairing", field("id", &Pairing::id), field("created_at", &Pairing::created_at),
//         field("last_used_at", &Pairing::last_used_at));
//     OrderedJson written = write_record(pairing_fields, pairing);
//     Result<Pairing> read = read_record(pairing_fields, value);
//
// A member is read with read_json (strict kinds and ranges) and written as the same JSON value:
// texts, booleans, integers, optionals (null for none), vectors (arrays), Json values (objects keep
// their sorted order), SecretText and SecretJson. A member of another shape gives its own codec: a
// nested record (record_codec), a list of records (records_codec), or any pair of functions.
// A table reads from a Json or from a SecretJson (a record that holds secrets, read without a copy
// in plain memory); a codec reads from the one it is made for.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin {

// How a member is written, and what its absence means when the record is read.
enum class Presence {
    // Always written (none as null); a missing member fails the read, unless it is an optional,
    // which then reads as none.
    required,
    // Always written; a missing member keeps the record's default.
    defaulted,
    // Written only when it holds something (an optional with a value, true, a list or a text that
    // is not empty); a missing member keeps the record's default.
    when_set,
};

// How a member's value is read from a J and written as JSON; a null function is the default way.
// J is void for a member read and written the default way only, from either JSON type.
template <class T, class J = Json>
struct FieldCodec {
    Result<T> (*read)(const J& value, std::string_view name) = nullptr;
    OrderedJson (*write)(const T& value) = nullptr;
};
template <class T>
struct FieldCodec<T, void> {};

namespace json_fields_detail {

// The kinds read_json reads, and the secret kinds beside them: what a member may be without a
// codec of its own.
template <class T>
struct json_kind : std::bool_constant<std::same_as<T, bool> || std::same_as<T, std::string> ||
                                      (std::integral<T> && !std::same_as<T, char>) || std::same_as<T, Json>> {
};
template <class U>
struct json_kind<std::optional<U>> : json_kind<U> {};
template <class U>
struct json_kind<std::vector<U>> : json_kind<U> {};

template <class T>
inline constexpr bool plain_value =
    json_kind<T>::value || std::same_as<T, SecretText> || std::same_as<T, SecretJson>;

}  // namespace json_fields_detail

template <class R, class T, class J>
struct Field {
    using Record = R;
    static constexpr std::size_t width = 1;

    std::string_view name;
    T R::*member;
    Presence presence = Presence::required;
    FieldCodec<T, J> codec = {};
};

template <class R, class T>
constexpr Field<R, T, void> field(std::string_view name, T R::*member,
                                  Presence presence = Presence::required) {
    static_assert(json_fields_detail::plain_value<T>, "a member of this type is given its codec");
    return Field<R, T, void>{name, member, presence, {}};
}

template <class R, class T>
constexpr Field<R, T, Json> field(std::string_view name, T R::*member, FieldCodec<T, Json> codec,
                                  Presence presence = Presence::required) {
    return Field<R, T, Json>{name, member, presence, codec};
}

template <class R, class T>
constexpr Field<R, T, SecretJson> field(std::string_view name, T R::*member, FieldCodec<T, SecretJson> codec,
                                        Presence presence = Presence::required) {
    return Field<R, T, SecretJson>{name, member, presence, codec};
}

// How a record is accepted when read: an object always (members in any order); with
// `array_form`, also an array of its members in table order, of which the last `optional_at_end`
// may be left out. `unknown` says what becomes of members the table does not name.
struct RecordRules {
    bool array_form = false;
    UnknownMembers unknown = UnknownMembers::ignore;
    std::size_t optional_at_end = 0;
};

template <class R, class... F>
struct FieldTable {
    using Record = R;
    static constexpr std::size_t width = (F::width + ... + 0);

    // Names the record in failures ("`grant`: expected an object, found null").
    std::string_view name;
    RecordRules rules;
    std::tuple<F...> fields;
    // Every member name in table order, those of inlined tables in their place.
    std::array<std::string_view, width> names;
};

// The members of a nested record written among its parent's own, as if they were the parent's.
template <class R, class S, class Table>
struct Inlined {
    using Record = R;
    static constexpr std::size_t width = Table::width;

    S R::*member;
    const Table* table;
};

template <class R, class S, class Table>
constexpr Inlined<R, S, Table> inlined(S R::*member, const Table& table) {
    return Inlined<R, S, Table>{member, &table};
}

namespace json_fields_detail {

template <class F>
constexpr void collect_names(const F& f, std::string_view* out) {
    if constexpr (requires { f.name; }) {
        *out = f.name;
    } else {
        for (std::size_t i = 0; i < F::width; ++i) out[i] = f.table->names[i];
    }
}

template <class... F>
constexpr std::array<std::string_view, (F::width + ... + 0)> names_of(const F&... fields) {
    std::array<std::string_view, (F::width + ... + 0)> names{};
    std::size_t at = 0;
    ((collect_names(fields, names.data() + at), at += F::width), ...);
    return names;
}

// A value of another kind is always something.
template <class T>
bool holds_something(const T& value) {
    if constexpr (json_detail::is_optional<T>) {
        return value.has_value();
    } else if constexpr (std::same_as<T, bool>) {
        return value;
    } else if constexpr (requires { value.empty(); }) {
        return !value.empty();
    } else {
        return true;
    }
}

}  // namespace json_fields_detail

template <class R, class... F>
constexpr FieldTable<R, F...> record_fields(std::string_view name, RecordRules rules, F... fields) {
    static_assert((std::same_as<typename F::Record, R> && ...), "every field belongs to the record");
    return FieldTable<R, F...>{name, rules, std::tuple<F...>(fields...),
                               json_fields_detail::names_of(fields...)};
}

template <class R, class... F>
constexpr FieldTable<R, F...> record_fields(std::string_view name, F... fields) {
    return record_fields<R>(name, RecordRules{}, fields...);
}

// ---- values -------------------------------------------------------------------------------------

// The value as JSON, the default way.
template <class T>
OrderedJson stored_json(const T& value) {
    if constexpr (json_detail::is_optional<T>) {
        return value ? stored_json(*value) : OrderedJson(nullptr);
    } else if constexpr (json_detail::is_vector<T>) {
        OrderedJson out = OrderedJson::array();
        for (const auto& element : value) out.push_back(stored_json(element));
        return out;
    } else if constexpr (std::same_as<T, SecretJson>) {
        return plain_json<OrderedJson>(value);
    } else if constexpr (std::same_as<T, SecretText>) {
        return OrderedJson(std::string(value.view()));
    } else {
        return OrderedJson(value);
    }
}

// The value read from a J (Json or SecretJson), the default way: read_json<T>, and the secret
// types from the kinds they hold, never through a plain copy of a SecretJson's secret.
template <class T, class J>
Result<T> stored_read(const J& value, std::string_view name) {
    if constexpr (std::same_as<T, SecretText>) {
        if (!value.is_string())
            return std::unexpected(json_detail::wrong_kind(name, "a string", json_detail::kind_of(value)));
        const auto& text = value.template get_ref<const typename J::string_t&>();
        return SecretText(std::string_view(text.data(), text.size()));
    } else if constexpr (std::same_as<T, SecretJson>) {
        if constexpr (std::same_as<J, SecretJson>)
            return value;
        else
            return convert_json<SecretJson>(value);
    } else if constexpr (std::same_as<T, Json> && std::same_as<J, SecretJson>) {
        return plain_json(value);
    } else {
        return read_json<T>(value, name);
    }
}

// ---- writing ------------------------------------------------------------------------------------

namespace json_fields_detail {

template <class R, class T, class J>
void write_field(const Field<R, T, J>& f, const R& record, OrderedJson& out) {
    const T& value = record.*f.member;
    if (f.presence == Presence::when_set && !holds_something(value)) return;
    OrderedJson& slot = out[std::string(f.name)];
    if constexpr (std::is_void_v<J>) {
        slot = stored_json(value);
    } else {
        if constexpr (plain_value<T>) {
            if (!f.codec.write) {
                slot = stored_json(value);
                return;
            }
        }
        slot = f.codec.write(value);
    }
}

template <class R, class S, class Table>
void write_field(const Inlined<R, S, Table>& f, const R& record, OrderedJson& out);

}  // namespace json_fields_detail

// Adds the record's members to `out`, in table order.
template <class R, class... F>
void write_fields(const FieldTable<R, F...>& table, const R& record, OrderedJson& out) {
    std::apply([&](const F&... f) { (json_fields_detail::write_field(f, record, out), ...); }, table.fields);
}

// The record as an object of its members in table order.
template <class R, class... F>
OrderedJson write_record(const FieldTable<R, F...>& table, const R& record) {
    OrderedJson out = OrderedJson::object();
    write_fields(table, record, out);
    return out;
}

template <class R, class S, class Table>
void json_fields_detail::write_field(const Inlined<R, S, Table>& f, const R& record, OrderedJson& out) {
    write_fields(*f.table, record.*f.member, out);
}

// ---- reading ------------------------------------------------------------------------------------

// Fails unless `value` is a form `rules` accept for a record of these members: an object (holding
// no member they do not name, where unknown members are refused) or, where allowed, an array of a
// length they allow. `name` names the record in the failure. J is Json or SecretJson.
template <class J>
Result<void> check_record_form(const J& value, std::string_view name,
                               std::span<const std::string_view> members, const RecordRules& rules);

namespace json_fields_detail {

// The member at `index` of the table, `name` in the object form; null when left out.
template <class V>
const V* member_at(const V& value, std::size_t index, std::string_view name) {
    if (value.is_array()) return index < value.size() ? &value[index] : nullptr;
    const auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

template <class R, class T, class J, class V>
Result<void> read_field(const Field<R, T, J>& f, const V& value, std::size_t index, R& record) {
    static_assert(std::is_void_v<J> || std::same_as<J, V>, "a codec reads the JSON type it is made for");
    const V* given = member_at(value, index, f.name);
    if (!given) {
        if (f.presence == Presence::required && !json_detail::is_optional<T>)
            return std::unexpected(json_detail::missing_member(f.name));
        return {};
    }
    if constexpr (std::is_void_v<J>) {
        record.*f.member = TRY(stored_read<T>(*given, f.name));
    } else {
        if constexpr (plain_value<T>) {
            if (!f.codec.read) {
                record.*f.member = TRY(stored_read<T>(*given, f.name));
                return {};
            }
        }
        record.*f.member = TRY(f.codec.read(*given, f.name));
    }
    return {};
}

template <class R, class... F, class V>
Result<void> read_members(const FieldTable<R, F...>& table, const V& value, std::size_t first, R& record);

template <class R, class S, class Table, class V>
Result<void> read_field(const Inlined<R, S, Table>& f, const V& value, std::size_t index, R& record) {
    return read_members(*f.table, value, index, record.*f.member);
}

template <class R, class... F, class V>
Result<void> read_members(const FieldTable<R, F...>& table, const V& value, std::size_t first, R& record) {
    Result<void> read;
    std::size_t at = first;
    // In table order, none after the first that fails.
    auto one = [&](const auto& f) {
        if (read) read = read_field(f, value, at, record);
        at += std::remove_cvref_t<decltype(f)>::width;
    };
    std::apply([&](const F&... f) { (one(f), ...); }, table.fields);
    return read;
}

}  // namespace json_fields_detail

// Reads the record's members from `value` into `record`, once its form is checked; a member left
// out keeps what `record` holds, as its Presence allows.
template <class R, class... F, class V>
Result<void> read_fields(const FieldTable<R, F...>& table, const V& value, R& record) {
    TRY(check_record_form(value, table.name, table.names, table.rules));
    return json_fields_detail::read_members(table, value, 0, record);
}

template <class R, class... F, class V>
Result<R> read_record(const FieldTable<R, F...>& table, const V& value) {
    // Member by member into a record made first: a braced initializer left half-built by a
    // failure would skip the destructors of the members already made.
    R record{};
    TRY(read_fields(table, value, record));
    return record;
}

// ---- nested records -----------------------------------------------------------------------------

namespace json_fields_detail {

template <const auto& Table>
using record_of = typename std::remove_cvref_t<decltype(Table)>::Record;

template <const auto& Table, class J>
Result<record_of<Table>> read_nested(const J& value, std::string_view) {
    return read_record(Table, value);
}

template <const auto& Table>
OrderedJson write_nested(const record_of<Table>& record) {
    return write_record(Table, record);
}

template <const auto& Table, class J>
Result<std::vector<record_of<Table>>> read_nested_list(const J& value, std::string_view name) {
    if (!value.is_array())
        return std::unexpected(json_detail::wrong_kind(name, "an array", json_detail::kind_of(value)));
    std::vector<record_of<Table>> out;
    out.reserve(value.size());
    for (const J& element : value) out.push_back(TRY(read_record(Table, element)));
    return out;
}

template <const auto& Table>
OrderedJson write_nested_list(const std::vector<record_of<Table>>& records) {
    OrderedJson out = OrderedJson::array();
    for (const auto& record : records) out.push_back(write_record(Table, record));
    return out;
}

template <const auto& Table, class J>
Result<std::optional<record_of<Table>>> read_nested_or_null(const J& value, std::string_view) {
    if (value.is_null()) return std::optional<record_of<Table>>();
    return std::optional<record_of<Table>>(TRY(read_record(Table, value)));
}

template <const auto& Table>
OrderedJson write_nested_or_null(const std::optional<record_of<Table>>& record) {
    return record ? write_record(Table, *record) : OrderedJson(nullptr);
}

}  // namespace json_fields_detail

// A member that is a record of its own table, read from a J.
template <const auto& Table, class J = Json>
inline constexpr FieldCodec<json_fields_detail::record_of<Table>, J> record_codec{
    &json_fields_detail::read_nested<Table, J>, &json_fields_detail::write_nested<Table>};

// A member that is an array of records of one table, each named by its table in failures.
template <const auto& Table, class J = Json>
inline constexpr FieldCodec<std::vector<json_fields_detail::record_of<Table>>, J> records_codec{
    &json_fields_detail::read_nested_list<Table, J>, &json_fields_detail::write_nested_list<Table>};

// A member that is a record of its own table, or null for none.
template <const auto& Table, class J = Json>
inline constexpr FieldCodec<std::optional<json_fields_detail::record_of<Table>>, J> optional_record_codec{
    &json_fields_detail::read_nested_or_null<Table, J>, &json_fields_detail::write_nested_or_null<Table>};

}  // namespace tavlin
