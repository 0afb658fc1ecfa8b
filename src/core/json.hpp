// Strict JSON reading and ordered writing over nlohmann.
//
// Reading refuses what a lenient parser would let through: a member given twice, nesting past a
// limit, anything but white space after the value, a byte order mark, invalid UTF-8. Typed
// readers take a value only when it has the exact kind and range asked for: 2.5, 1.0 and 70000
// are not 16-bit unsigned integers, "1" is not a number. Nothing here throws; every failure is a
// Failure value.
//
// `Json` keeps object members sorted by key (canonical forms); `OrderedJson` keeps them in
// insertion order (records written in declaration order).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "core/wiping_allocator.hpp"

namespace tavlin {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- secrets --------------------------------------------------------------------------------

// Overwrites, in place and at every depth, the bytes of every string value with zeros and every
// number with 0, the way wipe() does for a buffer. Member names stay: they name secrets, they are
// none. J is Json, OrderedJson or SecretJson.
template <class J>
void wipe_json(J& value);

// Wipes a plain value in place when the scope ends: for secrets that come as a plain value (a
// peer's answer, read before anyone knew what it holds) and go on as SecretText or SecretJson.
template <class J>
class WipeAtExit {
public:
    explicit WipeAtExit(J& value) : value_(value) {}
    WipeAtExit(const WipeAtExit&) = delete;
    WipeAtExit& operator=(const WipeAtExit&) = delete;
    ~WipeAtExit() { wipe_json(value_); }

private:
    J& value_;
};

// The character traits of the strings of a SecretJson: char's own under a type of its own, so
// that such a string turns neither into a std::string nor into a std::string_view by itself.
struct SecretCharTraits : std::char_traits<char> {};

// The shape of SecretJson over any allocator template (the tests put a recording one under it).
template <template <class> class Allocator>
using BasicSecretJson =
    nlohmann::basic_json<std::map, std::vector, std::basic_string<char, SecretCharTraits, Allocator<char>>,
                         bool, std::int64_t, std::uint64_t, double, Allocator>;

// A JSON value that holds secrets, in wiping memory: its strings (member names too), arrays and
// objects leave no copy behind when they are dropped, overwritten or grown, and parse_json builds
// a SecretJson's strings in wiping memory from their first character. It converts to no other
// JSON type by itself (its strings convert to no other string); plain_json() makes the copy where
// one must be made.
using SecretJson = BasicSecretJson<Wiping>;
using SecretString = SecretJson::string_t;

// A secret string lent out as a plain view.
inline std::string_view secret_view(const SecretString& text) {
    return {text.data(), text.size()};
}

// Member names are looked up with plain views (they name secrets, they are none). Templates, so
// that nothing converts to a SecretString to use them (a Json would).
template <std::same_as<SecretString> S>
bool operator<(const S& a, std::string_view b) {
    return secret_view(a) < b;
}
template <std::same_as<SecretString> S>
bool operator<(std::string_view a, const S& b) {
    return a < secret_view(b);
}

// A copy of `value` in another JSON type: `To` from a SecretJson where secrets must leave wiping
// memory (an answer to the page, the text of a sealed file, which the caller then wipes), or a
// SecretJson from a plain value.
template <class To, class From>
To convert_json(const From& value);

// A plain value taken over as a SecretJson: copied into wiping memory, then wiped.
template <class J>
requires(!std::is_const_v<std::remove_reference_t<J>>) SecretJson secret_json(J&& plain) {
    SecretJson secret = convert_json<SecretJson>(plain);
    wipe_json<std::remove_cvref_t<J>>(plain);
    return secret;
}

// The plain copy of a secret value (see convert_json).
template <class J = Json>
J plain_json(const SecretJson& secret) {
    return convert_json<J>(secret);
}

// A value already written as compact JSON text, handed on as it is: for an answer too large to
// build as a tree first (a file's content in base64), which would then be written out once more.
struct JsonText {
    std::string text;
};

// The text is not acceptable JSON (syntax, UTF-8, depth, duplicates, size, trailing text).
inline constexpr std::string_view invalid_json_code = "invalid_json";
// The JSON is well formed but a value has the wrong kind or range, or a member is missing.
inline constexpr std::string_view invalid_value_code = "invalid_value";
// A value cannot be written as JSON text (a string that is not UTF-8).
inline constexpr std::string_view json_write_code = "json_write";

struct JsonReadOptions {
    // Containers may nest this deep; one more level is refused. A scalar has depth 0.
    std::size_t max_depth = 128;
    // When allowed, the last of the repeated members wins (at the place of the first).
    bool allow_duplicate_members = false;
    // Texts longer than this are refused before parsing.
    std::optional<std::size_t> max_bytes = std::nullopt;
};

// Reads one JSON value with nothing but JSON white space after it. J is Json, OrderedJson or
// SecretJson.
template <class J = Json>
Result<J> parse_json(std::string_view text, const JsonReadOptions& options = {});

// ---- typed readers ----------------------------------------------------------------------------
//
// read_json<T>(value, name) gives the value as T when it has exactly T's kind; `name` names the
// value in the failure message ("`port`: expected an integer from 0 to 65535, found a
// floating-point number"). T is one of:
//   bool; std::string; an integer type (std::uint8_t ... std::uint64_t, std::int64_t), which takes
//   a JSON integer within T's range and never a floating-point number, not even 1.0;
//   std::optional<U> (null gives none); std::vector<U> (an array, each element read as U);
//   J itself (any value).
// read_member<T>(object, key) reads the member `key`; a missing member fails with
// "missing field `key`" unless T is an optional, for which absent means none.

namespace json_detail {

template <class T>
inline constexpr bool is_optional = false;
template <class U>
inline constexpr bool is_optional<std::optional<U>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class U>
inline constexpr bool is_vector<std::vector<U>> = true;

// "a string", "a negative integer", "a floating-point number", ... for failure messages.
std::string_view kind_text(Json::value_t type, bool negative);
Failure wrong_kind(std::string_view name, std::string_view expected, std::string_view found);
Failure not_an_object(std::string_view key, std::string_view found);
Failure missing_member(std::string_view key);
std::string integer_range_text(std::intmax_t min, std::uintmax_t max);

template <class J>
bool is_negative_integer(const J& v) {
    return v.is_number_integer() && !v.is_number_unsigned() && v.template get<std::int64_t>() < 0;
}

template <class J>
std::string_view kind_of(const J& v) {
    return kind_text(v.type(), is_negative_integer(v));
}

template <std::integral T, class J>
Result<T> read_integer(const J& v, std::string_view name) {
    if (v.is_number_unsigned()) {
        const auto u = v.template get<std::uint64_t>();
        if (std::in_range<T>(u)) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
        const auto i = v.template get<std::int64_t>();
        if (std::in_range<T>(i)) return static_cast<T>(i);
    }
    const bool negative_for_unsigned = std::is_unsigned_v<T> && is_negative_integer(v);
    const std::string_view found =
        v.is_number_integer() && !negative_for_unsigned ? "an integer out of range" : kind_of(v);
    return std::unexpected(wrong_kind(
        name, integer_range_text(std::numeric_limits<T>::min(), std::numeric_limits<T>::max()), found));
}

}  // namespace json_detail

template <class T, class J>
Result<T> read_json(const J& value, std::string_view name) {
    using namespace json_detail;
    if constexpr (std::same_as<T, J>) {
        return value;
    } else if constexpr (is_optional<T>) {
        if (value.is_null()) return T{};
        return T{TRY(read_json<typename T::value_type>(value, name))};
    } else if constexpr (is_vector<T>) {
        if (!value.is_array()) return std::unexpected(wrong_kind(name, "an array", kind_of(value)));
        T out;
        out.reserve(value.size());
        for (std::size_t i = 0; i < value.size(); ++i) {
            const std::string element = std::string(name) + "[" + std::to_string(i) + "]";
            out.push_back(TRY(read_json<typename T::value_type>(value[i], element)));
        }
        return out;
    } else if constexpr (std::same_as<T, bool>) {
        if (!value.is_boolean()) return std::unexpected(wrong_kind(name, "a boolean", kind_of(value)));
        return value.template get<bool>();
    } else if constexpr (std::same_as<T, std::string>) {
        if (!value.is_string()) return std::unexpected(wrong_kind(name, "a string", kind_of(value)));
        const auto& text = value.template get_ref<const typename J::string_t&>();
        return std::string(text.data(), text.size());
    } else {
        static_assert(std::integral<T> && !std::same_as<T, char>, "read_json: unsupported type");
        return read_integer<T>(value, name);
    }
}

template <class T, class J>
Result<T> read_member(const J& object, std::string_view key) {
    if (!object.is_object())
        return std::unexpected(json_detail::not_an_object(key, json_detail::kind_of(object)));
    const auto it = object.find(key);
    if (it == object.end()) {
        if constexpr (json_detail::is_optional<T>) return T{};
        return std::unexpected(json_detail::missing_member(key));
    }
    return read_json<T>(*it, key);
}

// A member with a default: absent gives `fallback`; present (null included) must be a T.
template <class T, class J>
Result<T> default_member(const J& object, std::string_view key, T fallback) {
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    return read_json<T>(*it, key);
}

// `value` must be an object; `name` names it in the failure.
template <class J>
Result<void> require_object(const J& value, std::string_view name) {
    if (!value.is_object())
        return std::unexpected(json_detail::wrong_kind(name, "an object", json_detail::kind_of(value)));
    return {};
}

// ---- lenient reading of answers ---------------------------------------------------------------
//
// A peer's answer (a server's reply, an agent's arguments, a record the page sends) read member by
// member where the exchange lets a member be left out or come in another kind than the one this
// side uses: a value that is not an object, a missing member and a member of another kind all
// read as nothing, never as a failure. J is Json, OrderedJson or SecretJson.

// The member `key` of `object`; null when `object` is not an object or has no such member.
template <class J>
const J* member(const J& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Whether the member `key` is the boolean true.
template <class J>
bool is_true(const J& object, std::string_view key) {
    const J* value = member(object, key);
    return value && value->is_boolean() && value->template get<bool>();
}

// Whether the member `key` is the boolean false (a missing member is neither true nor false).
template <class J>
bool is_false(const J& object, std::string_view key) {
    const J* value = member(object, key);
    return value && value->is_boolean() && !value->template get<bool>();
}

// The member's text, held in `object`; null when it is not a string.
template <class J>
const typename J::string_t* text_member(const J& object, std::string_view key) {
    const J* value = member(object, key);
    return value && value->is_string() ? &value->template get_ref<const typename J::string_t&>() : nullptr;
}

// The member's text, lent out where it is (a SecretJson's stays in wiping memory); none when it is
// not a string.
template <class J>
std::optional<std::string_view> member_text_view(const J& object, std::string_view key) {
    const auto* text = text_member(object, key);
    return text ? std::optional<std::string_view>(std::in_place, text->data(), text->size()) : std::nullopt;
}

// A copy of the member's text; none when it is not a string.
template <class J>
std::optional<std::string> text_of(const J& object, std::string_view key) {
    const auto text = member_text_view(object, key);
    return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The member's text, or `otherwise` when it is not a string.
template <class J>
std::string_view text_or(const J& object, std::string_view key, std::string_view otherwise = {}) {
    return member_text_view(object, key).value_or(otherwise);
}

// The member as a number of kind T; none when it is not one. An integer type takes a JSON integer
// within its range only (never 1.0, never -1 for an unsigned type), as read_json does; a
// floating-point type takes any JSON number.
template <class T, class J>
std::optional<T> number_member(const J& object, std::string_view key) {
    const J* value = member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    if constexpr (std::floating_point<T>) {
        return value->template get<T>();
    } else {
        auto read = json_detail::read_integer<T>(*value, key);
        return read ? std::optional<T>(*read) : std::nullopt;
    }
}

// ---- records ----------------------------------------------------------------------------------

enum class UnknownMembers { refuse, ignore };

struct RecordShape {
    // The record's member names in declaration order.
    std::span<const std::string_view> members = {};
    UnknownMembers unknown = UnknownMembers::ignore;
    // How many members at the end an array may leave out (members that are optional).
    std::size_t optional_at_end = 0;
};

// Accepts a record given as an object or as an array of its members in declaration order, and
// gives its object form holding the known members present, in declaration order. An array of
// another length, or (when refused) an unknown member, fails. Missing members of an object are
// left for read_member to report. J is Json, OrderedJson or SecretJson.
template <class J>
Result<J> record_members(const J& value, std::string_view name, const RecordShape& shape);

// ---- equality ---------------------------------------------------------------------------------

// Equality where kinds matter, unlike nlohmann's operator==: an integer never equals a
// floating-point number (1 != 1.0), integers compare by value whatever their storage, strings
// byte for byte, arrays element by element, objects member by member in any order.
template <class J>
bool json_equal(const J& a, const J& b);

// ---- writing ----------------------------------------------------------------------------------

// Compact text: no white space. Members of OrderedJson in insertion order, of Json by key.
template <class J>
Result<std::string> write_json(const J& value);

// Two spaces of indentation per level, a line break after every opening bracket and member,
// ": " between key and value, no line break after the last closing bracket.
template <class J>
Result<std::string> write_json_pretty(const J& value);

// The text as one JSON string literal, quotes included, escaped as the writer escapes.
Result<std::string> json_string_literal(std::string_view text);

}  // namespace tavlin
