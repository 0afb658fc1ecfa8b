/*
 * Turns a server's tool list into a file and back, with one normal form as the gate in both
 * directions. Saving passes each tool through normal_tool_entry, wraps the survivors with the
 * origin and a format number, and writes the text under a name derived from the origin. Loading
 * normalises each stored entry again and accepts it only if that leaves it unchanged. A change to
 * the normal form therefore makes older files unreadable wherever the two forms differ.
 */
#include "bridge/tool_cache.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "platform/paths.hpp"

namespace tavlin::bridge {
namespace {

constexpr std::string_view file_prefix = "agent-tool-list-";
constexpr std::string_view file_suffix = ".json";
constexpr std::size_t max_name_bytes = 128;

bool name_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The kind is checked first because get_ref throws on a JSON value that is not a string. The limit
// counts bytes, which equal characters here since name_character admits ASCII alone.
bool valid_tool_name(const Json& name) {
    if (!name.is_string()) return false;
    const std::string& text = name.get_ref<const std::string&>();
    return !text.empty() && text.size() <= max_name_bytes && std::ranges::all_of(text, name_character);
}

// The optional members of an entry and whether each must be an object (else a text).
struct OptionalMember {
    std::string_view key;
    bool object;
};
constexpr std::array<OptionalMember, 4> optional_members = {{
    {"title", false},
    {"description", false},
    {"outputSchema", true},
    {"annotations", true},
}};

}  // namespace

std::optional<Json> normal_tool_entry(const Json& tool) {
    if (!tool.is_object()) return std::nullopt;
    const auto name = tool.find("name");
    const auto schema = tool.find("inputSchema");
    if (name == tool.end() || !valid_tool_name(*name)) return std::nullopt;
    if (schema == tool.end() || !schema->is_object()) return std::nullopt;
    Json entry = {{"inputSchema", *schema}, {"name", *name}};
    for (const OptionalMember& m : optional_members) {
        const auto it = tool.find(m.key);
        // A member of the wrong kind is left out, not refused: a tool with "title": 5 is saved
        // without a title. In a loaded file the same member makes the entry differ from its normal
        // form, and the whole file is refused.
        if (it != tool.end() && (m.object ? it->is_object() : it->is_string())) entry[m.key] = *it;
    }
    return entry;
}

std::filesystem::path tool_list_path(const std::filesystem::path& dir, std::string_view origin) {
    auto digest = sha256(byte_view(origin));
    std::string name(file_prefix);
    // Without a digest the name is "agent-tool-list-.json" whatever the origin; the origin stored
    // inside the file then still keeps one server's list from being read as another's.
    name += digest ? hex_encode(*digest) : std::string();
    name += file_suffix;
    return dir / name;
}

void save_tool_list(const std::filesystem::path& dir, std::string_view origin,
                    const std::vector<Json>& tools) {
    Json entries = Json::array();
    for (const Json& tool : tools)
        if (auto entry = normal_tool_entry(tool)) entries.push_back(std::move(*entry));
    // An empty list is never kept: it would hide the last real one from a bridge that cannot list.
    if (entries.empty() || entries.size() > tool_list_max_tools) return;

    auto text = write_json(Json{{"origin", std::string(origin)}, {"tools", std::move(entries)}, {"v", 1}});
    if (!text || text->empty() || text->size() > tool_list_max_bytes) return;

    const std::filesystem::path path = tool_list_path(dir, origin);
    // The same bytes are not written again: the file's time then says when the list last changed.
    if (auto current = read_regular_file(path, tool_list_max_bytes); current && text_view(*current) == *text)
        return;

    (void)platform::make_private_folder(dir);
    (void)write_file_atomic(path, *text, 0600);
}

std::optional<std::vector<Json>> load_tool_list(const std::filesystem::path& dir, std::string_view origin) {
    auto bytes = read_regular_file(tool_list_path(dir, origin), tool_list_max_bytes);
    if (!bytes) return std::nullopt;
    auto kept = parse_json(text_view(*bytes));
    if (!kept || !kept->is_object()) return std::nullopt;
    const auto v = kept->find("v");
    const auto kept_origin = kept->find("origin");
    const auto tools = kept->find("tools");
    // The kind is tested before the value because a JSON 1.0 compares equal to 1 and would
    // otherwise pass.
    if (v == kept->end() || !v->is_number_integer() || v->is_number_float() || *v != 1) return std::nullopt;
    if (kept_origin == kept->end() || !kept_origin->is_string() ||
        kept_origin->get_ref<const std::string&>() != origin)
        return std::nullopt;
    if (tools == kept->end() || !tools->is_array() || tools->size() > tool_list_max_tools)
        return std::nullopt;
    for (const Json& element : *tools) {
        const auto entry = normal_tool_entry(element);
        if (!entry || !json_equal(*entry, element)) return std::nullopt;
    }
    return std::vector<Json>(tools->begin(), tools->end());
}

HeldTools tool_fingerprints(const std::vector<Json>& tools) {
    return held_tool_set(Json(tools));
}

}  // namespace tavlin::bridge
