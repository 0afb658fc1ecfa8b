/*
 * Checks how a server's tool list is brought to normal form, kept in one file per origin and
 * turned into fingerprints. Saving is lenient: entries that are no tools are left out, and a list
 * with nothing usable or too many tools leaves no file. Loading is strict: one deviation from the
 * written form refuses the whole file. The tests therefore save through save_tool_list for the
 * round trip, but put damaged texts in place with write_file_atomic, at the path that
 * tool_list_path gives for the same directory and origin.
 */
#include "bridge/tool_cache.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/files.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

using test_support::TempDir;

const std::string origin = "https://api.tavlin.ai";

// Has just the two required members, so it is already in normal form and comes back from a save
// and load unchanged.
Json tool(std::string name) {
    return {{"name", std::move(name)}, {"inputSchema", {{"type", "object"}}}};
}

std::vector<Json> tools(std::size_t n) {
    std::vector<Json> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(tool(fmt::format("tool_{}", i)));
    return out;
}

// If stat fails, the test is marked as failed and the zeroed time is returned.
timespec modified(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

TEST(ToolCache, NormalFormKeepsOnlyTheKnownMembersOfTheRightKind) {
    const Json full = {{"name", "ssh.run-2_x"},
                       {"inputSchema", {{"type", "object"}}},
                       {"title", "T"},
                       {"description", "D"},
                       {"outputSchema", Json::object()},
                       {"annotations", {{"readOnlyHint", true}}},
                       {"_meta", {{"x", 1}}}};
    // _meta is the one member that is not known, so the normal form is the full entry without it.
    Json expected = full;
    expected.erase("_meta");
    EXPECT_EQ(normal_tool_entry(full), expected);

    // Optional members of another kind are dropped; the entry stays.
    const Json odd = {{"name", "a"}, {"inputSchema", Json::object()}, {"title", 5}, {"annotations", "x"}};
    EXPECT_EQ(normal_tool_entry(odd), (Json{{"name", "a"}, {"inputSchema", Json::object()}}));

    // No tool entry at all.
    struct Case {
        const char* why;
        Json tool;
    };
    // Each row breaks one rule: the name must be a text of 1 to 128 characters from a limited
    // ASCII set, the schema must be present and an object, and so must the entry itself.
    for (const Case& c : std::vector<Case>{
             {"blank in the name", {{"name", "a b"}, {"inputSchema", Json::object()}}},
             {"129 characters", {{"name", std::string(129, 'a')}, {"inputSchema", Json::object()}}},
             {"empty name", {{"name", ""}, {"inputSchema", Json::object()}}},
             {"non-ASCII name", {{"name", "t\xC3\xA9"}, {"inputSchema", Json::object()}}},
             {"name not a text", {{"name", 1}, {"inputSchema", Json::object()}}},
             {"no schema", {{"name", "a"}}},
             {"schema not an object", {{"name", "a"}, {"inputSchema", Json::array()}}},
             {"not an object", Json("a")},
         })
        EXPECT_EQ(normal_tool_entry(c.tool), std::nullopt) << c.why;
    // The longest name allowed, one character shorter than the refused one above.
    EXPECT_TRUE(normal_tool_entry(tool(std::string(128, 'a'))).has_value());
}

TEST(ToolCache, SavesOneTo128ToolsAndReadsThemBack) {
    TempDir dir("tool-cache-");
    const auto path = tool_list_path(dir.path(), origin);
    // The fixed parts make 21 characters and the part that depends on the origin 64, so the name
    // has 85 in all.
    EXPECT_EQ(path.filename().string().size(), std::string("agent-tool-list-.json").size() + 64);

    // Nothing to keep: an empty list, only objects that are no tools, or 129 tools.
    save_tool_list(dir.path(), origin, {});
    save_tool_list(dir.path(), origin, {Json{{"name", "a b"}, {"inputSchema", Json::object()}}, Json(3)});
    save_tool_list(dir.path(), origin, tools(129));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(load_tool_list(dir.path(), origin), std::nullopt);

    // 128 is the largest count that is kept; the 129 above left no file behind.
    save_tool_list(dir.path(), origin, tools(128));
    EXPECT_EQ(load_tool_list(dir.path(), origin), tools(128));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type and keeps the permission and special bits, so this demands
    // reading and writing for the owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Entries are kept in normal form and in the server's order; others are left out.
    Json extra = tool("z");
    extra["_meta"] = 1;
    // z loses its _meta, the bare text is dropped, and z stays ahead of a, which shows that the
    // list is not sorted.
    save_tool_list(dir.path(), origin, {extra, Json("x"), tool("a")});
    EXPECT_EQ(load_tool_list(dir.path(), origin), (std::vector<Json>{tool("z"), tool("a")}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

TEST(ToolCache, TheSameListSavedTwiceIsNotWrittenAgain) {
    TempDir dir("tool-cache-");
    const auto path = tool_list_path(dir.path(), origin);
    save_tool_list(dir.path(), origin, tools(3));
    // A time far in the past, so that a rewrite could not go unseen within one clock tick.
    const timespec old[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    struct stat before {}, after {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);

    save_tool_list(dir.path(), origin, tools(3));
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // The old time rules out a write in place, and the same inode rules out a new file renamed
    // over the old one.
    EXPECT_EQ(after.st_mtim.tv_sec, 1'000'000);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // The counterpart: a list that did change must be written, which moves the time away from the
    // one set above.
    save_tool_list(dir.path(), origin, tools(4));
    EXPECT_NE(modified(path).tv_sec, 1'000'000);
}

TEST(ToolCache, AFileThatIsNotExactlyAsWrittenIsRefusedWhole) {
    TempDir dir("tool-cache-");
    const auto path = tool_list_path(dir.path(), origin);
    const std::string good_tool = R"({"inputSchema":{},"name":"a"})";
    const std::string ok = R"({"origin":"https://api.tavlin.ai","tools":[)" + good_tool + R"(],"v":1})";
    // The undamaged text has to load first; otherwise the refusals below could have some cause
    // common to all the texts.
    ASSERT_TRUE(write_file_atomic(path, ok).has_value());
    ASSERT_EQ(load_tool_list(dir.path(), origin), (std::vector<Json>{Json{{"name", "a"}, {"inputSchema", Json::object()}}}));

    // 129 good entries, one more than may be saved, so only their number can be the reason for the
    // refusal.
    std::string many = R"({"origin":"https://api.tavlin.ai","tools":[)";
    for (int i = 0; i < 129; ++i) many += (i ? "," : "") + good_tool;
    many += R"(],"v":1})";
    // Nothing is repaired on loading: an unknown member or a title of the wrong kind, which the
    // normal form would simply drop, refuses the file here. A version of 1.0 is refused although
    // it equals 1 as a number, and so are a repeated key and text after the end. The last row is a
    // single tool whose description alone has 512 * 1024 characters.
    for (const std::string& text : {
             std::string(R"({"origin":"https://api.tavlin.ai","tools":[{"inputSchema":{},"name":"a","x":1}],"v":1})"),
             std::string(R"({"origin":"https://api.tavlin.ai","tools":[{"inputSchema":{},"name":"a","title":2}],"v":1})"),
             std::string(R"({"origin":"https://api.tavlin.ai","tools":[{"name":"a"}],"v":1})"),
             std::string(R"({"origin":"https://api.tavlin.ai/","tools":[)" + good_tool + R"(],"v":1})"),
             std::string(R"({"origin":"https://api.tavlin.ai","tools":[)" + good_tool + R"(],"v":2})"),
             std::string(R"({"origin":"https://api.tavlin.ai","tools":[)" + good_tool + R"(],"v":1.0})"),
             std::string(R"({"origin":"https://api.tavlin.ai","tools":{},"v":1})"),
             std::string(R"({"origin":"https://api.tavlin.ai","origin":"https://api.tavlin.ai","tools":[],"v":1})"),
             std::string(R"({"origin":"https://api.tavlin.ai","tools":[)" + good_tool + R"(],"v":1} x)"),
             many,
             R"({"origin":"https://api.tavlin.ai","tools":[{"inputSchema":{},"name":"a","description":")" +
                 std::string(512 * 1024, 'a') + R"("}],"v":1})",
         }) {
        ASSERT_TRUE(write_file_atomic(path, text).has_value());
        EXPECT_EQ(load_tool_list(dir.path(), origin), std::nullopt) << text.substr(0, 100);
    }
    // The same file is another origin's.
    ASSERT_TRUE(write_file_atomic(path, ok).has_value());
    EXPECT_EQ(load_tool_list(dir.path(), origin + "/"), std::nullopt);
}

TEST(ToolCache, FingerprintsIgnoreTheOrderOfSchemaKeys) {
    // a and b hold the same schema with its keys in another order, at the top level and inside
    // properties, so both levels must be brought to one order before hashing.
    const Json a = {{"name", "t"}, {"inputSchema", Json::parse(R"({"type":"object","properties":{"b":{},"a":{}}})")}};
    const Json b = {{"name", "t"}, {"inputSchema", Json::parse(R"({"properties":{"a":{},"b":{}},"type":"object"})")}};
    EXPECT_EQ(tool_fingerprints({a}), tool_fingerprints({b}));

    // No schema is null's digest; an object without a text name is skipped; the later tool wins.
    const HeldTools got = tool_fingerprints({Json{{"name", "n"}}, Json{{"name", 3}}, a, Json{{"name", "t"}}});
    EXPECT_EQ(got.size(), 2u);
    EXPECT_EQ(got.at("n"), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");  // sha256("null")
    // t comes twice, and the later entry has no schema, so the digest of a's schema is replaced by
    // the one n has.
    EXPECT_EQ(got.at("t"), got.at("n"));
}

}  // namespace
}  // namespace tavlin::bridge
