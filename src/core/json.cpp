#include "core/json.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "core/crypto.hpp"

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

// Builds the value from nlohmann's parse events, refusing repeated members and deep nesting as
// they are met, so a hostile text costs no more than its own length.
template <class J>
class StrictBuilder {
public:
    explicit StrictBuilder(const JsonReadOptions& options) : options_(options) {}

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(typename J::number_integer_t v) { return put(J(v)); }
    bool number_unsigned(typename J::number_unsigned_t v) { return put(J(v)); }
    bool number_float(typename J::number_float_t v, const typename J::string_t&) { return put(J(v)); }
    bool string(typename J::string_t& v) { return put(J(std::move(v))); }
    bool binary(typename J::binary_t&) { return refuse("binary data"); }  // JSON text carries none
    bool start_object(std::size_t) { return open(J::object()); }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(typename J::string_t& key) {
        Open& top = open_.back();
        if (!options_.allow_duplicate_members && !top.keys.insert(key).second)
            return refuse("duplicate field " + backticked(key));
        top.key = std::move(key);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        return refuse(exception_text(e.what()));
    }

    J take() { return std::move(root_); }
    const std::string& error() const { return error_; }

private:
    struct Open {
        J* container;
        std::string key;             // of the member whose value comes next
        std::set<std::string> keys;  // seen so far, when repeats are refused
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
        J& slot = (*top.container)[top.key];
        slot = std::move(v);
        return &slot;
    }

    bool put(J&& v) {
        insert(std::move(v));
        return true;
    }

    bool open(J&& container) {
        if (open_.size() >= options_.max_depth)
            return refuse("nesting deeper than " + std::to_string(options_.max_depth) + " levels");
        open_.push_back(Open{insert(std::move(container)), {}, {}});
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

template <class J>
Result<J> record_members(const J& value, std::string_view name, const RecordShape& shape) {
    const auto& members = shape.members;
    J out = J::object();
    if (value.is_array()) {
        const std::size_t most = members.size();
        const std::size_t least = most - std::min(shape.optional_at_end, most);
        if (value.size() < least || value.size() > most) {
            const std::string expected =
                least == most ? std::to_string(most) : std::to_string(least) + " to " + std::to_string(most);
            return std::unexpected(invalid_value(backticked(name) + ": expected an array of " + expected +
                                                 " members, found " + std::to_string(value.size())));
        }
        for (std::size_t i = 0; i < value.size(); ++i) out[std::string(members[i])] = value[i];
        return out;
    }
    if (!value.is_object())
        return std::unexpected(
            json_detail::wrong_kind(name, "an object or an array", json_detail::kind_of(value)));
    if (shape.unknown == UnknownMembers::refuse) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (std::ranges::find(members, it.key()) == members.end())
                return std::unexpected(
                    invalid_value(backticked(name) + ": unknown field " + backticked(it.key())));
        }
    }
    for (const std::string_view member : members) {
        if (const auto it = value.find(member); it != value.end()) out[std::string(member)] = *it;
    }
    return out;
}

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
        wipe(value.template get_ref<typename J::string_t&>());
    } else if (value.is_number()) {
        value = 0;
    } else if (value.is_structured()) {
        for (auto& element : value) wipe_json(element);
    }
}

SecretJson& SecretJson::operator=(const SecretJson& other) {
    if (this != &other) {
        wipe_json<Json>(*this);
        Json::operator=(other.json());
    }
    return *this;
}

SecretJson& SecretJson::operator=(SecretJson&& other) noexcept {
    if (this != &other) {
        wipe_json<Json>(*this);
        Json::operator=(std::move(static_cast<Json&>(other)));
    }
    return *this;
}

SecretJson& SecretJson::operator=(Json other) noexcept {
    wipe_json<Json>(*this);
    Json::operator=(std::move(other));
    return *this;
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

}  // namespace tavlin
