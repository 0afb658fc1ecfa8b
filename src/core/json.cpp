#include "core/json.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "core/crypto.hpp"
#include "core/json_fields.hpp"
#include "core/sys.hpp"

namespace tavlin {
namespace {

// nlohmann's texts begin "[json.exception.parse_error.101] " and a syntax error ends with
// "; last read: '...'" quoting the bytes of the bad token. The token may be part of a secret
// (a password with a stray control character), so the quote is cut off.
std::string exception_text(std::string_view what) {
    if (what.starts_with("[json.exception.")) {
        if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    if (const auto cut = what.find("; last read: '"); cut != std::string_view::npos)
        what = what.substr(0, cut);
    return std::string(what);
}

Failure invalid_json(std::string message) {
    return failure_with_message(invalid_json_code, std::move(message));
}

Failure invalid_value(std::string message) {
    return failure_with_message(invalid_value_code, std::move(message));
}

std::string backticked(std::string_view name) {
    return "`" + std::string(name) + "`";
}

// Any of the JSON types' strings, as a view.
template <class S>
std::string_view text_of(const S& text) {
    return {text.data(), text.size()};
}

// SipHash-1-3 under a key drawn once per process. The member names of an object come from
// outside; with an unkeyed hash, names chosen to collide would turn the hash set that finds
// repeats back into a list searched from its start for every member.
class MemberNameHash {
public:
    static std::uint64_t hash(std::string_view in);

private:
    static std::array<std::uint64_t, 2> key() {
        static const std::array<std::uint64_t, 2> drawn = [] {
            std::array<std::uint8_t, 16> bytes{};
            // Without randomness the hash still finds repeats; it only loses its guard.
            (void)sys::random_bytes(bytes);
            std::array<std::uint64_t, 2> k{};
            std::memcpy(k.data(), bytes.data(), bytes.size());
            return k;
        }();
        return drawn;
    }
};

std::uint64_t MemberNameHash::hash(std::string_view in) {
    const auto [k0, k1] = key();
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    };
    auto word = [&](std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    };
    std::size_t at = 0;
    for (; at + 8 <= in.size(); at += 8) {
        std::uint64_t m = 0;
        for (int i = 7; i >= 0; --i)
            m = (m << 8) | static_cast<std::uint8_t>(in[at + static_cast<std::size_t>(i)]);
        word(m);
    }
    std::uint64_t last = static_cast<std::uint64_t>(in.size()) << 56;
    for (std::size_t i = 0; at + i < in.size(); ++i)
        last |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(in[at + i])) << (8 * i);
    word(last);
    v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// The places of an object's members among them, by name: (hash, place) pairs in one block, looked
// for from the hash's slot on. A node of its own for every name, as a hash map keeps them, puts a
// large object's lookups in as many places of memory; these stay in one table a quarter its size.
class MemberPlaces {
public:
    // The place of the member named `name` among `members` when there is one; else none, and the
    // name is taken to be that of the member at place `added`.
    template <class Members>
    std::optional<std::size_t> find_or_add(std::string_view name, const Members& members, std::size_t added) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        const std::uint64_t hash = MemberNameHash::hash(name);
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = static_cast<std::size_t>(hash) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.place == kFree) {
                slot = {hash, added};
                ++count_;
                return std::nullopt;
            }
            if (slot.hash == hash && text_of(members[slot.place].first) == name) return slot.place;
        }
    }

private:
    struct Slot {
        std::uint64_t hash;
        std::size_t place;
    };
    static constexpr std::size_t kFree = static_cast<std::size_t>(-1);

    void grow() {
        std::vector<Slot> old = std::move(slots_);
        slots_.assign(std::max<std::size_t>(16, old.size() * 2), Slot{0, kFree});
        const std::size_t mask = slots_.size() - 1;
        for (const Slot& slot : old) {
            if (slot.place == kFree) continue;
            std::size_t i = static_cast<std::size_t>(slot.hash) & mask;
            while (slots_[i].place != kFree) i = (i + 1) & mask;
            slots_[i] = slot;
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// Builds the value from nlohmann's parse events, refusing repeated members and deep nesting as
// they are met, so a hostile text costs no more than its own length: each member name is looked
// up once (in a hash set of the names of an object kept in order) and a new member is appended
// without a second search (nlohmann's own insertion into an object kept in order searches it
// from the start).
template <class J>
class StrictBuilder {
public:
    explicit StrictBuilder(const JsonReadOptions& options) : options_(options) {}

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(typename J::number_integer_t v) { return put(J(v)); }
    bool number_unsigned(typename J::number_unsigned_t v) { return put(J(v)); }
    // The text of the number comes as the lexer holds it (binary readers hand a std::string).
    template <class Text>
    bool number_float(typename J::number_float_t v, const Text&) {
        return put(J(v));
    }
    bool string(typename J::string_t& v) { return put(J(std::move(v))); }
    bool binary(typename J::binary_t&) { return refuse("binary data"); }  // JSON text carries none
    bool start_object(std::size_t) { return open(J::object()); }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    // Finds the member's place once, here: a new member is added (its value comes next), a
    // repeated one is refused or, where repeats are allowed, its value is replaced.
    bool key(typename J::string_t& key) {
        Open& top = open_.back();
        auto& object = top.container->template get_ref<Object&>();
        if constexpr (in_order) {
            auto& members = static_cast<typename Object::Container&>(object);
            const std::optional<std::size_t> seen =
                top.places.find_or_add(text_of(key), members, members.size());
            if (!seen) {
                top.slot = &members.emplace_back(std::move(key), J()).second;
                return true;
            }
            if (!options_.allow_duplicate_members)
                return refuse("duplicate field " + backticked(text_of(key)));
            top.slot = &members[*seen].second;
        } else {
            const auto [seen, added] = object.try_emplace(std::move(key));
            if (!added && !options_.allow_duplicate_members)
                return refuse("duplicate field " + backticked(text_of(seen->first)));
            top.slot = &seen->second;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return refuse(exception_text(e.what()));
    }

    J take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    using Object = typename J::object_t;
    static constexpr bool in_order = std::same_as<J, OrderedJson>;

    struct Open {
        J* container;
        // Where the value of an object's member goes: set by key(), filled before the object
        // gets another member, so it stays valid until then.
        J* slot = nullptr;
        // The places of the members of an object kept in order (an object kept sorted finds them
        // in its own tree).
        MemberPlaces places = {};
    };

    // The containers still open are never touched while a child is open, so their addresses
    // held in open_ stay valid.
    J* insert(J&& v) {
        if (open_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Open& top = open_.back();
        if (top.container->is_array()) {
            top.container->push_back(std::move(v));
            return &top.container->back();
        }
        *top.slot = std::move(v);
        return top.slot;
    }

    bool put(J&& v) {
        insert(std::move(v));
        return true;
    }

    bool open(J&& container) {
        if (open_.size() >= options_.max_depth)
            return refuse("nesting deeper than " + std::to_string(options_.max_depth) + " levels");
        open_.push_back(Open{insert(std::move(container))});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    bool refuse(std::string message) {
        error_ = std::move(message);
        return false;
    }

    const JsonReadOptions& options_;
    J root_;
    std::vector<Open> open_;
    std::string error_;
};

template <class J>
Result<std::string> dump(const J& value, int indent) {
    try {
        return value.dump(indent);
    } catch (const std::exception& e) {
        return std::unexpected(failure_with_message(json_write_code, exception_text(e.what())));
    }
}

// Equal integers give equal keys whether nlohmann stored them signed or unsigned.
template <class J>
std::pair<bool, std::uint64_t> integer_key(const J& v) {
    if (v.is_number_unsigned()) return {false, v.template get<std::uint64_t>()};
    const auto i = v.template get<std::int64_t>();
    return {i < 0, static_cast<std::uint64_t>(i)};
}

}  // namespace

namespace json_detail {

std::string_view kind_text(Json::value_t type, bool negative) {
    using T = Json::value_t;
    switch (type) {
        case T::null:
            return "null";
        case T::object:
            return "an object";
        case T::array:
            return "an array";
        case T::string:
            return "a string";
        case T::boolean:
            return "a boolean";
        case T::number_integer:
        case T::number_unsigned:
            return negative ? "a negative integer" : "an integer";
        case T::number_float:
            return "a floating-point number";
        case T::binary:
            return "binary data";
        case T::discarded:
            break;
    }
    return "nothing";
}

Failure wrong_kind(std::string_view name, std::string_view expected, std::string_view found) {
    return invalid_value(backticked(name) + ": expected " + std::string(expected) + ", found " +
                         std::string(found));
}

Failure not_an_object(std::string_view key, std::string_view found) {
    return invalid_value("expected an object with the field " + backticked(key) + ", found " +
                         std::string(found));
}

Failure missing_member(std::string_view key) {
    return invalid_value("missing field " + backticked(key));
}

std::string integer_range_text(std::intmax_t min, std::uintmax_t max) {
    return "an integer from " + std::to_string(min) + " to " + std::to_string(max);
}

}  // namespace json_detail

template <class J>
Result<J> parse_json(std::string_view text, const JsonReadOptions& options) {
    if (options.max_bytes && text.size() > *options.max_bytes)
        return std::unexpected(invalid_json("the text is " + std::to_string(text.size()) +
                                            " bytes long, more than " + std::to_string(*options.max_bytes)));
    // nlohmann would skip a byte order mark silently, and take a NUL byte for the end of the text,
    // ignoring whatever follows it. JSON text holds neither.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(invalid_json("a byte order mark before the value"));
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        return std::unexpected(invalid_json("a NUL byte at offset " + std::to_string(nul)));
    StrictBuilder<J> builder(options);
    try {
        if (!J::sax_parse(text.data(), text.data() + text.size(), &builder))
            return std::unexpected(invalid_json(builder.error()));
    } catch (const std::exception& e) {
        return std::unexpected(invalid_json(exception_text(e.what())));
    }
    return builder.take();
}

namespace {

// The form check shared by record_members and check_record_form: an object (with no unknown
// member where they are refused), or, where allowed, an array of a length the members allow.
template <class J>
Result<void> check_form(const J& value, std::string_view name, std::span<const std::string_view> members,
                        bool array_form, UnknownMembers unknown, std::size_t optional_at_end) {
    if (array_form && value.is_array()) {
        const std::size_t most = members.size();
        const std::size_t least = most - std::min(optional_at_end, most);
        if (value.size() < least || value.size() > most) {
            const std::string expected =
                least == most ? std::to_string(most) : std::to_string(least) + " to " + std::to_string(most);
            return std::unexpected(invalid_value(backticked(name) + ": expected an array of " + expected +
                                                 " members, found " + std::to_string(value.size())));
        }
        return {};
    }
    if (!value.is_object())
        return std::unexpected(json_detail::wrong_kind(
            name, array_form ? "an object or an array" : "an object", json_detail::kind_of(value)));
    if (unknown == UnknownMembers::refuse) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (std::ranges::find(members, text_of(it.key())) == members.end())
                return std::unexpected(
                    invalid_value(backticked(name) + ": unknown field " + backticked(text_of(it.key()))));
        }
    }
    return {};
}

}  // namespace

template <class J>
Result<J> record_members(const J& value, std::string_view name, const RecordShape& shape) {
    using Key = typename J::object_t::key_type;
    const auto& members = shape.members;
    TRY(check_form(value, name, members, true, shape.unknown, shape.optional_at_end));
    J out = J::object();
    if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i)
            out[Key(members[i].data(), members[i].size())] = value[i];
        return out;
    }
    for (const std::string_view member : members) {
        if (const auto it = value.find(member); it != value.end())
            out[Key(member.data(), member.size())] = *it;
    }
    return out;
}

template <class J>
Result<void> check_record_form(const J& value, std::string_view name,
                               std::span<const std::string_view> members, const RecordRules& rules) {
    return check_form(value, name, members, rules.array_form, rules.unknown, rules.optional_at_end);
}

template Result<void> check_record_form<Json>(const Json&, std::string_view,
                                              std::span<const std::string_view>, const RecordRules&);
template Result<void> check_record_form<SecretJson>(const SecretJson&, std::string_view,
                                                    std::span<const std::string_view>, const RecordRules&);

template <class J>
bool json_equal(const J& a, const J& b) {
    if (a.is_number_integer() && b.is_number_integer()) return integer_key(a) == integer_key(b);
    if (a.type() != b.type()) return false;
    if (a.is_array())
        return std::ranges::equal(a, b, [](const J& x, const J& y) { return json_equal(x, y); });
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !json_equal(*it, *other)) return false;
        }
        return true;
    }
    return a == b;
}

template <class J>
Result<std::string> write_json(const J& value) {
    return dump(value, -1);
}

template <class J>
Result<std::string> write_json_pretty(const J& value) {
    return dump(value, 2);
}

Result<std::string> json_string_literal(std::string_view text) {
    return dump(Json(std::string(text)), -1);
}

template <class J>
void wipe_json(J& value) {
    if (value.is_string()) {
        auto& text = value.template get_ref<typename J::string_t&>();
        wipe_memory(text.data(), text.size());
    } else if (value.is_number()) {
        value = 0;
    } else if (value.is_structured()) {
        for (auto& element : value) wipe_json(element);
    }
}

template <class To, class From>
To convert_json(const From& value) {
    using T = typename From::value_t;
    switch (value.type()) {
        case T::null:
            return To(nullptr);
        case T::boolean:
            return To(value.template get<bool>());
        case T::number_integer:
            return To(value.template get<typename From::number_integer_t>());
        case T::number_unsigned:
            return To(value.template get<typename From::number_unsigned_t>());
        case T::number_float:
            return To(value.template get<typename From::number_float_t>());
        case T::string: {
            const std::string_view text = text_of(value.template get_ref<const typename From::string_t&>());
            return To(typename To::string_t(text.data(), text.size()));
        }
        case T::array: {
            To out = To::array();
            auto& elements = out.template get_ref<typename To::array_t&>();
            elements.reserve(value.size());
            for (const From& element : value) elements.push_back(convert_json<To>(element));
            return out;
        }
        case T::object: {
            To out = To::object();
            for (auto it = value.begin(); it != value.end(); ++it) {
                const std::string_view key = text_of(it.key());
                out[typename To::object_t::key_type(key.data(), key.size())] = convert_json<To>(it.value());
            }
            return out;
        }
        case T::binary: {
            const auto& bytes = value.get_binary();
            return To::binary(typename To::binary_t::container_type(bytes.begin(), bytes.end()));
        }
        case T::discarded:
            break;
    }
    return To(To::value_t::discarded);
}

#define TAVLIN_JSON_INSTANTIATE(J)                                                        \
    template void wipe_json<J>(J&);                                                       \
    template Result<J> parse_json<J>(std::string_view, const JsonReadOptions&);           \
    template Result<J> record_members<J>(const J&, std::string_view, const RecordShape&); \
    template bool json_equal<J>(const J&, const J&);                                      \
    template Result<std::string> write_json<J>(const J&);                                 \
    template Result<std::string> write_json_pretty<J>(const J&);

TAVLIN_JSON_INSTANTIATE(Json)
TAVLIN_JSON_INSTANTIATE(OrderedJson)

#undef TAVLIN_JSON_INSTANTIATE

template void wipe_json<SecretJson>(SecretJson&);
template Result<SecretJson> parse_json<SecretJson>(std::string_view, const JsonReadOptions&);
template Result<SecretJson> record_members<SecretJson>(const SecretJson&, std::string_view,
                                                       const RecordShape&);
template SecretJson convert_json<SecretJson, Json>(const Json&);
template SecretJson convert_json<SecretJson, OrderedJson>(const OrderedJson&);
template Json convert_json<Json, SecretJson>(const SecretJson&);
template OrderedJson convert_json<OrderedJson, SecretJson>(const SecretJson&);

}  // namespace tavlin
