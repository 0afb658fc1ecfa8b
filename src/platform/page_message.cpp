#include "platform/page_message.hpp"

#include <fmt/format.h>

#include <charconv>

#include "core/json.hpp"

namespace tavlin::platform {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view t, std::size_t i) {
    while (i < t.size() && json_space(t[i])) ++i;
    return i;
}

// Where the string token that starts at `i` (a quote) ends, past its closing quote; npos when it
// does not end within the text.
std::size_t string_end(std::string_view t, std::size_t i) {
    for (++i; i < t.size(); ++i) {
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i + 1;
    }
    return npos;
}

// Where the value that starts at `i` ends: a string past its closing quote, an object or an array
// past the bracket that closes it (brackets counted, strings passed over, so that no depth costs
// more than its length), anything else before the next separator or white space. npos when it does
// not end within the text.
std::size_t value_end(std::string_view t, std::size_t i) {
    if (i >= t.size()) return npos;
    if (t[i] == '"') return string_end(t, i);
    if (t[i] == '{' || t[i] == '[') {
        std::size_t depth = 0;
        for (; i < t.size(); ++i) {
            const char c = t[i];
            if (c == '"') {
                i = string_end(t, i);
                if (i == npos) return npos;
                --i;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if ((c == '}' || c == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return npos;
    }
    std::size_t end = i;
    while (end < t.size() && t[end] != ',' && t[end] != '}' && t[end] != ']' && !json_space(t[end])) ++end;
    return end == i || end == t.size() ? npos : end;
}

}  // namespace

std::optional<std::string_view> top_level_member(std::string_view text, std::string_view name) {
    const std::string_view t = text.substr(0, page_message_head_bytes);
    std::size_t i = skip_space(t, 0);
    if (i >= t.size() || t[i] != '{') return std::nullopt;
    i = skip_space(t, i + 1);
    std::optional<std::string_view> found;
    while (i < t.size() && t[i] == '"') {
        const std::size_t name_end = string_end(t, i);
        if (name_end == npos) break;
        const std::string_view member = t.substr(i + 1, name_end - i - 2);
        i = skip_space(t, name_end);
        if (i >= t.size() || t[i] != ':') break;
        i = skip_space(t, i + 1);
        const std::size_t end = value_end(t, i);
        if (member == name) {
            if (found || end == npos) return std::nullopt;
            found = t.substr(i, end - i);
        }
        if (end == npos) break;
        i = skip_space(t, end);
        if (i >= t.size() || t[i] != ',') break;
        i = skip_space(t, i + 1);
    }
    return found;
}

std::optional<std::uint64_t> top_level_number(std::string_view text, std::string_view name) {
    const std::optional<std::string_view> value = top_level_member(text, name);
    // JSON writes no sign and no leading zero on an integer of this kind.
    if (!value || value->empty() || (value->size() > 1 && value->front() == '0')) return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), number);
    if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return number;
}

std::optional<std::string> top_level_text(std::string_view text, std::string_view name) {
    const std::optional<std::string_view> value = top_level_member(text, name);
    if (!value || !value->starts_with('"')) return std::nullopt;
    Result<Json> read = parse_json<Json>(*value);
    if (!read || !read->is_string()) return std::nullopt;
    return read->get<std::string>();
}

std::string unread_call_text(const std::optional<std::string>& command, std::string_view why) {
    return command ? fmt::format("command {} not read: {}", *command, why)
                   : fmt::format("a page call not read: {}", why);
}

std::string too_long_reason(std::size_t max_bytes) {
    return fmt::format("it is longer than {} bytes", max_bytes);
}

std::string arguments_reason(std::string_view found) {
    return fmt::format("its arguments are {}, not an object", found);
}

}  // namespace tavlin::platform
