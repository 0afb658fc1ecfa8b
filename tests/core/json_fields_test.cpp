/*
 * Checks that one constexpr table of fields drives both directions between a struct and JSON. The
 * Sample table mixes plain, optional, nested, repeated and inlined members, so one round trip
 * passes through the different codecs and presence rules. The helpers written and read_text go
 * through real JSON text, and the tests compare bytes on writing and exact messages on failure.
 */
#include "core/json_fields.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tavlin {
namespace {

struct Port {
    std::string host;
    std::uint16_t number = 0;
    friend bool operator==(const Port&, const Port&) = default;
};

// Has no object of its own in a Sample's JSON: its two members are inlined beside the outer ones.
struct Inner {
    std::optional<std::string> mark;
    std::optional<std::string> was;
    friend bool operator==(const Inner&, const Inner&) = default;
};

struct Sample {
    std::string id;
    std::optional<std::uint64_t> used_at;
    bool legacy = false;
    std::vector<std::string> tags;
    std::optional<Json> kept;
    Json fields = Json::object();
    SecretText key;
    std::optional<Port> main;
    std::vector<Port> ports;
    Inner inner;
    // Compares every member, which lets the round trip below show that nothing was lost.
    friend bool operator==(const Sample&, const Sample&) = default;
};

// With array_form the record also reads from ["h",22], its members taken in table order. It is
// still written as an object.
constexpr auto port_fields = record_fields<Port>("port", RecordRules{.array_form = true},
                                                 field("host", &Port::host), field("number", &Port::number));
constexpr auto inner_fields = record_fields<Inner>("inner", field("mark", &Inner::mark, Presence::when_set),
                                                   field("was", &Inner::was, Presence::when_set));
// The order here is the order of writing. A field with no presence given is always written, null
// if it is an empty optional; when_set leaves an unset one out; defaulted writes the value but
// lets a reader do without it.
constexpr auto sample_fields = record_fields<Sample>(
    "sample", field("id", &Sample::id), field("used_at", &Sample::used_at),
    field("legacy", &Sample::legacy, Presence::defaulted), field("tags", &Sample::tags, Presence::when_set),
    field("kept", &Sample::kept, Presence::when_set), field("fields", &Sample::fields, Presence::defaulted),
    field("key", &Sample::key), field("main", &Sample::main, optional_record_codec<port_fields>),
    field("ports", &Sample::ports, records_codec<port_fields>, Presence::when_set),
    inlined(&Sample::inner, inner_fields));

// Calling value() on a failed write throws, which fails the test that asked.
std::string written(const Sample& s) {
    return write_json(write_record(sample_fields, s)).value();
}

// A text that is not JSON fails here with the parser's own error, before the table is consulted.
Result<Sample> read_text(std::string_view text) {
    auto value = parse_json<Json>(text);
    if (!value) return std::unexpected(value.error());
    return read_record(sample_fields, *value);
}

// Gives "(read)" on success, so a text that was wrongly accepted shows up as a mismatch in the
// table of messages.
std::string failure_of(std::string_view text) {
    const auto read = read_text(text);
    return read ? "(read)" : read.error().message;
}

// The inlined record gives its own names, mark and was, in its place at the end; "inner" is not a
// member name.
TEST(FieldTable, NamesEveryMemberOnceInTableOrder) {
    const std::vector<std::string_view> names(sample_fields.names.begin(), sample_fields.names.end());
    EXPECT_EQ(names, (std::vector<std::string_view>{"id", "used_at", "legacy", "tags", "kept", "fields",
                                                    "key", "main", "ports", "mark", "was"}));
}

TEST(FieldTable, WritesInTableOrderLeavingOutWhatIsNotSet) {
    Sample bare;
    bare.id = "a";
    bare.key = SecretText("k");
    // The unset used_at and main appear as null, and legacy and fields with their default values.
    // The when_set members tags, kept, ports, mark and was are missing altogether.
    EXPECT_EQ(written(bare), R"({"id":"a","used_at":null,"legacy":false,"fields":{},"key":"k","main":null})");

    Sample full = bare;
    full.used_at = 7;
    full.legacy = true;
    full.tags = {"x", "y"};
    // Json sorts its keys, so this comes out with b before z. The 1.0 must stay a floating-point
    // number.
    full.kept = Json::parse(R"({"z":1,"b":[1.0]})");
    full.fields = Json::parse(R"({"b":2,"a":1})");
    full.main = Port{"h", 22};
    full.ports = {Port{"p", 1}, Port{"q", 2}};
    full.inner = Inner{"m", "w"};
    const std::string text = written(full);
    EXPECT_EQ(text, R"({"id":"a","used_at":7,"legacy":true,"tags":["x","y"],"kept":{"b":[1.0],"z":1},)"
                    R"("fields":{"a":1,"b":2},"key":"k","main":{"host":"h","number":22},)"
                    R"("ports":[{"host":"p","number":1},{"host":"q","number":2}],"mark":"m","was":"w"})");
    // What is written reads back as it was, and writes the same bytes again.
    const auto back = read_text(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, full);
    EXPECT_EQ(written(*back), text);
}

TEST(FieldTable, ReadsWhatEachPresenceAllows) {
    // The id and the key are the two members a reader insists on. An optional such as used_at may
    // be absent although it is written as null.
    const auto least = read_text(R"({"id":"a","key":"k"})");
    ASSERT_TRUE(least) << least.error().message;
    EXPECT_EQ(least->used_at, std::nullopt);
    EXPECT_FALSE(least->legacy);
    EXPECT_TRUE(least->tags.empty());
    EXPECT_EQ(least->fields, Json::object());
    EXPECT_EQ(least->main, std::nullopt);

    // For an optional member null means the same as absence, even for a when_set one that would
    // never be written so.
    const auto nulls =
        read_text(R"({"id":"a","key":"k","used_at":null,"kept":null,"main":null,"mark":null})");
    ASSERT_TRUE(nulls) << nulls.error().message;
    EXPECT_EQ(nulls->kept, std::nullopt);
    EXPECT_EQ(nulls->inner.mark, std::nullopt);

    // A nested record of the array form, an unknown member ignored.
    const auto nested = read_text(R"({"id":"a","key":"k","main":["h",22],"later":1})");
    ASSERT_TRUE(nested) << nested.error().message;
    EXPECT_EQ(nested->main, (Port{"h", 22}));
}

TEST(FieldTable, FailuresNameTheMember) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // A failure names the innermost member alone: a bad port number says `number`, with no path
    // through main. A wrong element of a plain list carries its index, as in `tags[0]`, while a
    // value of the wrong shape for a record is named after the record, `port`. A defaulted member
    // may be absent but not null, as the case for legacy shows.
    const std::vector<Case> cases = {
        {R"({"key":"k"})", "missing field `id`"},
        {R"({"id":"a"})", "missing field `key`"},
        {R"({"id":1,"key":"k"})", "`id`: expected a string, found an integer"},
        {R"({"id":"a","key":2})", "`key`: expected a string, found an integer"},
        {R"({"id":"a","key":"k","legacy":null})", "`legacy`: expected a boolean, found null"},
        {R"({"id":"a","key":"k","tags":[1]})", "`tags[0]`: expected a string, found an integer"},
        {R"({"id":"a","key":"k","used_at":-1})",
         "`used_at`: expected an integer from 0 to 18446744073709551615, found a negative integer"},
        {R"({"id":"a","key":"k","main":["h"]})", "`port`: expected an array of 2 members, found 1"},
        {R"({"id":"a","key":"k","main":{"host":"h","number":70000}})",
         "`number`: expected an integer from 0 to 65535, found an integer out of range"},
        {R"({"id":"a","key":"k","ports":{}})", "`ports`: expected an array, found an object"},
        {R"({"id":"a","key":"k","ports":[1]})", "`port`: expected an object or an array, found an integer"},
        {R"({"id":"a","key":"k","mark":true})", "`mark`: expected a string, found a boolean"},
        {R"(["a"])", "`sample`: expected an object, found an array"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure_of(c.text), c.message) << c.text;
}

TEST(FieldTable, ArrayFormTakesMembersByPlace) {
    // Static storage lets the lambda below use the table without capturing it. With
    // optional_at_end at 1, an array of two fields may leave out its last, so lengths 1 and 2 are
    // accepted.
    constexpr static auto ordered = record_fields<Inner>(
        "inner", RecordRules{.array_form = true, .unknown = UnknownMembers::refuse, .optional_at_end = 1},
        field("mark", &Inner::mark), field("was", &Inner::was));
    const auto read = [](std::string_view text) -> Result<Inner> {
        return read_record(ordered, parse_json<Json>(text).value());
    };
    EXPECT_EQ(read(R"(["m","w"])").value(), (Inner{"m", "w"}));
    EXPECT_EQ(read(R"(["m"])").value(), (Inner{"m", std::nullopt}));
    EXPECT_EQ(read(R"([])").error().message, "`inner`: expected an array of 1 to 2 members, found 0");
    // The same rules hold for the object form, where unknown members are refused instead of
    // skipped.
    EXPECT_EQ(read(R"({"mark":"m","other":1})").error().message, "`inner`: unknown field `other`");
    EXPECT_EQ(read("1").error().message, "`inner`: expected an object or an array, found an integer");
}

}  // namespace
}  // namespace tavlin
