/*
 * Pins down the JSON layer: a strict parser with limits, typed and lenient readers, records in
 * object or array form, equality that tells number kinds apart, writers, and values that wipe
 * their memory. Json sorts its members and OrderedJson keeps their order, so several tests run
 * over both or compare the two. Most tests are tables that take text through a parser and a reader
 * or writer and compare exact output or messages. The memory tests put a recording allocator
 * beneath the wiping one and look at the blocks it was given back.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/german_locale.hpp"
#include "support/recording_allocator.hpp"

namespace tavlin {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// The wiping allocator sits on top of the recording one, so what is recorded is a block's content
// after the wiping.
template <class T>
using RecordedWiping = WipingAllocator<T, test_support::RecordingAllocator<T>>;

// Records a failure but goes on with a null value. An ASSERT is no choice here, as it returns
// without a value and this function must return one.
template <class J = Json>
J parsed(std::string_view text) {
    auto r = parse_json<J>(text);
    EXPECT_TRUE(r) << text << " -> " << (r ? "" : failure_text(r.error()));
    return r ? *r : J{};
}

// Gives a fixed text on success, so an unexpected success fails the comparison instead of reading
// error() from a good result.
template <class T>
std::string message_of(const Result<T>& r) {
    return r ? "(no failure)" : r.error().message;
}

// Depth counts containers and not the number inside: a depth of 2 gives [[1]].
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// The object counterpart: a depth of 2 gives {"a":{"a":1}}.
std::string nested_objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(depth, '}');
}

// ---- reading ------------------------------------------------------------------------------------

TEST(JsonParse, AcceptsWellFormedTexts) {
    struct Case {
        std::string_view text;
        std::string_view written;  // compact, as Json (sorted keys)
    };
    // The largest unsigned 64-bit integer, 18446744073709551615, keeps its digits, while one more
    // no longer fits and becomes a floating-point number. An exponent makes a float too, so 1e2 is
    // written as 100.0. An integer -0 loses its sign and -0.0 keeps it. The escaped surrogate pair
    // becomes one character of four bytes.
    const Case cases[] = {
        {"{}", "{}"},
        {" \t\r\n[1, 2.5, \"x\", null, true, false] \n\t\r ", "[1,2.5,\"x\",null,true,false]"},
        {"{\"b\":1,\"a\":2,\"\":3}", "{\"\":3,\"a\":2,\"b\":1}"},
        // The same key in sibling objects is no repetition.
        {"{\"a\":{\"k\":1},\"b\":{\"k\":2}}", "{\"a\":{\"k\":1},\"b\":{\"k\":2}}"},
        {"[{\"a\":1},{\"a\":2}]", "[{\"a\":1},{\"a\":2}]"},
        {"1e2", "100.0"},
        {"-0", "0"},
        {"-0.0", "-0.0"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"\"\\ud83d\\ude00 \\u00e9 \\/\"", "\"\xF0\x9F\x98\x80 \xC3\xA9 /\""},
        {"\"\\u0000\x7F\"", "\"\\u0000\x7F\""},
    };
    for (const auto& c : cases) {
        const auto value = parse_json(c.text);
        ASSERT_TRUE(value) << c.text << " -> " << value.error().message;
        EXPECT_EQ(write_json(*value).value(), c.written) << c.text;
    }
}

TEST(JsonParse, RefusesWhatIsNotStrictJson) {
    struct Case {
        std::string_view text;
        std::string_view said;  // part of the message
    };
    // What follows the value decides the message: "1 x" fails on the x, which is no JSON word,
    // while "1 true" has a good word too many. The sv suffix keeps the NUL bytes in the texts,
    // which would otherwise end before them.
    const Case cases[] = {
        // repeated members, at the top and nested
        {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
        {"{\"x\":{\"a\":1,\"b\":2,\"a\":1}}", "duplicate field `a`"},
        {"[{\"a\":1},{\"a\":1,\"a\":1}]", "duplicate field `a`"},
        {"{\"a\":{},\"b\":[],\"a\":{}}", "duplicate field `a`"},
        // anything after the value
        {"1 x", "invalid literal"},
        {"1 true", "expected end of input"},
        {"{} {}", "expected end of input"},
        {"1 2", "expected end of input"},
        {"\"a\"\"b\"", "expected end of input"},
        {"[]]", "expected end of input"},
        {"1\0"sv, "a NUL byte at offset 1"},
        {"{}\0{\"a\":1}"sv, "a NUL byte at offset 2"},
        {"\0"sv, "a NUL byte at offset 0"},
        // invalid UTF-8: in a key, in a value, overlong forms, encoded surrogates, out of range
        {"{\"\xFF\":1}", "UTF-8"},
        {"\"\xC3\x28\"", "UTF-8"},
        {"\"\xC0\xAF\"", "UTF-8"},
        {"\"\xE0\x80\xAF\"", "UTF-8"},
        {"\"\xF0\x80\x80\xAF\"", "UTF-8"},
        {"\"\xED\xA0\x80\"", "UTF-8"},
        {"\"\xF4\x90\x80\x80\"", "UTF-8"},
        {"\"\xE2\x82\"", "UTF-8"},
        {"[\"a\",\xC3\xA9]", "invalid literal"},
        {"\xFF", "invalid literal"},
        // lone surrogates written as escapes
        {"\"\\ud800\"", "surrogate"},
        {"\"\\udc00\"", "surrogate"},
        {"\"\\ud800\\u0041\"", "surrogate"},
        {"\"\\ud800x\"", "surrogate"},
        // other departures from JSON
        {"\xEF\xBB\xBF{}", "byte order mark"},
        {"", "unexpected end of input"},
        {" \n", "unexpected end of input"},
        {"[1,]", "syntax error"},
        {"{\"a\":1,}", "syntax error"},
        {"01", "syntax error"},
        {"NaN", "syntax error"},
        {"1e400", "number overflow"},
        {"'a'", "syntax error"},
        {"// note\n1", "syntax error"},
        {"\"a\x01"
         "b\"",
         "control character"},
        {"\f1", "syntax error"},
        {"\xC2\xA0"
         "1",
         "syntax error"},
        {"\"abc", "syntax error"},
        {"tru", "syntax error"},
    };
    // Both value types must refuse a text with the same error. The message is searched for a part
    // only, as the rest holds details such as the position.
    for (const auto& c : cases) {
        const auto plain = parse_json(c.text);
        const auto ordered = parse_json<OrderedJson>(c.text);
        ASSERT_FALSE(plain) << c.text;
        ASSERT_FALSE(ordered) << c.text;
        EXPECT_EQ(plain.error().code, "invalid_json") << c.text;
        EXPECT_NE(plain.error().message.find(c.said), std::string::npos)
            << c.text << " -> " << plain.error().message;
        EXPECT_EQ(ordered.error(), plain.error()) << c.text;
    }
}

// A text that fails to parse may hold a password, and messages end up where people read them. The
// three texts fail on a control character, a bad byte and a lone surrogate, after the secret has
// been read.
TEST(JsonParse, MessagesDoNotQuoteTheBadBytes) {
    for (const std::string_view text :
         {"{\"password\":\"hunter2\x01\"}"sv, "{\"password\":\"hunter2\xFF\"}"sv,
          "[\"hunter2\",\"hunter2\\ud800\"]"sv}) {
        const auto r = parse_json(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos) << r.error().message;
        // Without a quote, the position is what lets a reader find the bad place.
        EXPECT_NE(r.error().message.find("line 1, column"), std::string::npos) << r.error().message;
    }
}

TEST(JsonParse, DepthLimit) {
    struct Case {
        std::string text;
        std::size_t max_depth;
        bool accepted;
    };
    // The text {"a":[{"b":1}]} has three containers open at once and passes a limit of 3; with []
    // in place of the 1 there are four. A limit of 0 still accepts a bare number, as it opens
    // nothing.
    const Case cases[] = {
        {nested_arrays(128), 128, true},
        {nested_arrays(129), 128, false},
        {nested_objects(128), 128, true},
        {nested_objects(129), 128, false},
        {"{\"a\":[{\"b\":1}]}", 3, true},
        {"{\"a\":[{\"b\":[]}]}", 3, false},
        // Closing a container gives its level back.
        {"[[1],[2],{\"a\":[]}]", 2, false},
        {"[[1],[2],{\"a\":3},[]]", 2, true},
        {"1", 0, true},
        {"[]", 0, false},
        // Far deeper than any stack would take if the reader recursed.
        {nested_arrays(200000), 128, false},
    };
    for (const auto& c : cases) {
        const auto r = parse_json(c.text, {.max_depth = c.max_depth});
        EXPECT_EQ(r.has_value(), c.accepted) << c.text.substr(0, 40) << " at " << c.max_depth;
        // The error can be compared only if the text was refused. A text accepted by mistake has
        // already failed the check above.
        if (!c.accepted && !r) {
            EXPECT_EQ(r.error(), failure("invalid_json",
                                         "nesting deeper than " + std::to_string(c.max_depth) + " levels"));
        }
    }
    // Called without options, the parser applies a limit of 128 levels, to either value type.
    EXPECT_TRUE(parse_json(nested_arrays(128)));
    EXPECT_FALSE(parse_json<OrderedJson>(nested_objects(129)));
}

TEST(JsonParse, RepeatedMembersWhenAllowedKeepTheLast) {
    const JsonReadOptions allow{.allow_duplicate_members = true};
    // The later value replaces the earlier one whole: c ends as {"d":2} with nothing left of [1].
    // In the ordered form a keeps its first place before b although its value came last.
    const auto text = "{\"a\":1,\"b\":{\"c\":[1],\"c\":{\"d\":2}},\"a\":3}"sv;
    EXPECT_EQ(write_json(parse_json(text, allow).value()).value(), "{\"a\":3,\"b\":{\"c\":{\"d\":2}}}");
    EXPECT_EQ(write_json(parse_json<OrderedJson>(text, allow).value()).value(),
              "{\"a\":3,\"b\":{\"c\":{\"d\":2}}}");
}

// Objects of many members, as a hostile feed sends them (half a megabyte and a megabyte): read
// in their order, a repeat at the very end still found, and where repeats are allowed the last
// value kept at the first one's place. Each name is looked up once, so this takes no longer
// than reading the text.
TEST(JsonParse, ObjectsOfManyMembers) {
    for (const int members : {42'500, 85'000}) {
        SCOPED_TRACE(members);
        // The closing brace is left off, so the same text can be finished as it stands or with a
        // repeated member added.
        std::string text = "{";
        for (int i = 0; i < members; ++i)
            text += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);

        const auto ordered = parse_json<OrderedJson>(text + "}");
        ASSERT_TRUE(ordered) << message_of(ordered);
        ASSERT_EQ(ordered->size(), static_cast<std::size_t>(members));
        int at = 0;
        // Gathers the comparison into one flag, so a wrong order gives one failure and not tens of
        // thousands.
        bool in_order = true;
        for (auto it = ordered->begin(); it != ordered->end(); ++it, ++at)
            in_order = in_order && it.key() == "k" + std::to_string(at) && *it == at;
        EXPECT_TRUE(in_order);
        const auto sorted = parse_json<Json>(text + "}");
        ASSERT_TRUE(sorted) << message_of(sorted);
        EXPECT_EQ(sorted->size(), static_cast<std::size_t>(members));
        // Looks up the last member by name, since sorting by text puts k10 before k2 and the
        // position says nothing.
        EXPECT_EQ((*sorted)["k" + std::to_string(members - 1)], members - 1);

        // Repeats the first name at the very end, as far from the original as it can be, so the
        // parser has to remember every name it has seen in the object.
        const std::string repeated = text + ",\"k0\":-1}";
        EXPECT_EQ(message_of(parse_json<OrderedJson>(repeated)), "duplicate field `k0`");
        EXPECT_EQ(message_of(parse_json<Json>(repeated)), "duplicate field `k0`");
        const JsonReadOptions allow{.allow_duplicate_members = true};
        const auto kept = parse_json<OrderedJson>(repeated, allow);
        ASSERT_TRUE(kept) << message_of(kept);
        // Replacing the value adds no member. The -1 must stand at the first place, and the last
        // place must still hold the last distinct member.
        EXPECT_EQ(kept->size(), static_cast<std::size_t>(members));
        EXPECT_EQ(kept->begin().key(), "k0");
        EXPECT_EQ(kept->begin().value(), -1);
        EXPECT_EQ(kept->back(), members - 1);
    }
}

// The limit counts bytes of text and is inclusive: the five bytes of [1,2] pass a limit of 5.
TEST(JsonParse, ByteLimit) {
    EXPECT_TRUE(parse_json("[1,2]", {.max_bytes = 5}));
    EXPECT_EQ(parse_json("[1,2]", {.max_bytes = 4}).error(),
              failure("invalid_json", "the text is 5 bytes long, more than 4"));
}

// Order is kept or sorted at every level of nesting, inside arrays as well. The elements of an
// array keep their places in both forms.
TEST(JsonParse, OrderedKeepsMemberOrder) {
    const auto text = "{\"b\":1,\"a\":{\"d\":1,\"c\":[2,{\"z\":0,\"y\":0}]}}"sv;
    EXPECT_EQ(write_json(parsed<OrderedJson>(text)).value(), text);
    EXPECT_EQ(write_json(parsed(text)).value(), "{\"a\":{\"c\":[2,{\"y\":0,\"z\":0}],\"d\":1},\"b\":1}");
}

// ---- typed readers ------------------------------------------------------------------------------

template <class T>
std::string read_as(const Json& v) {
    // Turns a refusal into "-", so one row of the table can hold the results for several types as
    // text.
    const auto r = read_json<T>(v, "n");
    return r ? std::to_string(+*r) : "-";
}

TEST(JsonRead, IntegerKindsAndRanges) {
    struct Case {
        std::string_view text;
        std::string_view u8, u16, u32, u64, i64;  // "-": refused
    };
    // The rows step over the upper end of each type, as 255 and 256 do for eight bits. Numbers
    // beyond 64 bits were read as floating-point values, so no integer type takes them. A whole
    // number written as 1.0 or 1e2 is refused as well: the kind counts, not just the value.
    const Case cases[] = {
        {"0", "0", "0", "0", "0", "0"},
        {"-0", "0", "0", "0", "0", "0"},  // an integer in JSON's grammar, not the float -0.0
        {"255", "255", "255", "255", "255", "255"},
        {"256", "-", "256", "256", "256", "256"},
        {"65535", "-", "65535", "65535", "65535", "65535"},
        {"65536", "-", "-", "65536", "65536", "65536"},
        {"70000", "-", "-", "70000", "70000", "70000"},
        {"4294967295", "-", "-", "4294967295", "4294967295", "4294967295"},
        {"4294967296", "-", "-", "-", "4294967296", "4294967296"},
        {"9223372036854775807", "-", "-", "-", "9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "-", "-", "-", "9223372036854775808", "-"},
        {"18446744073709551615", "-", "-", "-", "18446744073709551615", "-"},
        {"18446744073709551616", "-", "-", "-", "-", "-"},
        {"-1", "-", "-", "-", "-", "-1"},
        {"-9223372036854775808", "-", "-", "-", "-", "-9223372036854775808"},
        {"-9223372036854775809", "-", "-", "-", "-", "-"},
        {"2.5", "-", "-", "-", "-", "-"},
        {"1.0", "-", "-", "-", "-", "-"},
        {"1e2", "-", "-", "-", "-", "-"},
        {"0.0", "-", "-", "-", "-", "-"},
        {"-0.0", "-", "-", "-", "-", "-"},
        {"\"1\"", "-", "-", "-", "-", "-"},
        {"true", "-", "-", "-", "-", "-"},
        {"null", "-", "-", "-", "-", "-"},
        {"[1]", "-", "-", "-", "-", "-"},
        {"{}", "-", "-", "-", "-", "-"},
    };
    for (const auto& c : cases) {
        const Json v = parsed(c.text);
        EXPECT_EQ(read_as<std::uint8_t>(v), c.u8) << c.text;
        EXPECT_EQ(read_as<std::uint16_t>(v), c.u16) << c.text;
        EXPECT_EQ(read_as<std::uint32_t>(v), c.u32) << c.text;
        EXPECT_EQ(read_as<std::uint64_t>(v), c.u64) << c.text;
        EXPECT_EQ(read_as<std::int64_t>(v), c.i64) << c.text;
    }
    // Values built in code are stored signed; they read by value all the same.
    EXPECT_EQ(read_as<std::uint16_t>(Json(std::int64_t{5})), "5");
    // A negative value must be refused and not wrapped round to a large unsigned one.
    EXPECT_EQ(read_as<std::uint64_t>(Json(-5)), "-");
    EXPECT_EQ(read_as<std::int64_t>(Json(std::uint64_t{7})), "7");
    EXPECT_EQ(read_as<std::uint16_t>(Json(5.0)), "-");
}

TEST(JsonRead, IntegerFailuresSayWhatWasFound) {
    struct Case {
        std::string_view text;
        std::string_view found;
    };
    // The message tells a wrong kind from a value of the right kind that does not fit, and a
    // negative integer is named apart from one that is too large.
    const Case cases[] = {
        {"2.5", "a floating-point number"},
        {"1.0", "a floating-point number"},
        {"70000", "an integer out of range"},
        {"-1", "a negative integer"},
        {"\"1\"", "a string"},
        {"true", "a boolean"},
        {"null", "null"},
        {"[]", "an array"},
        {"{}", "an object"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_json<std::uint16_t>(parsed(c.text), "port").error(),
                  failure("invalid_value",
                          "`port`: expected an integer from 0 to 65535, found " + std::string(c.found)))
            << c.text;
    }
    // This value is one above the signed maximum. It is stored as an unsigned integer, so the
    // reader has to compare before converting.
    EXPECT_EQ(message_of(read_json<std::int64_t>(parsed("9223372036854775808"), "n")),
              "`n`: expected an integer from -9223372036854775808 to 9223372036854775807, found an integer "
              "out of range");
    EXPECT_EQ(message_of(read_json<std::uint64_t>(parsed("-1"), "n")),
              "`n`: expected an integer from 0 to 18446744073709551615, found a negative integer");
}

TEST(JsonRead, OtherKinds) {
    EXPECT_EQ(read_json<bool>(parsed("true"), "on"), true);
    EXPECT_EQ(read_json<bool>(parsed("false"), "on"), false);
    // Numbers and the text "true" are not taken for booleans. The first 25 characters end right
    // after "a boolean,", so what was found is left out of the comparison.
    for (const auto text : {"1", "0", "\"true\"", "null"}) {
        EXPECT_EQ(message_of(read_json<bool>(parsed(text), "on")).substr(0, 25), "`on`: expected a boolean,")
            << text;
    }

    EXPECT_EQ(read_json<std::string>(parsed("\"x\""), "s"), "x");
    EXPECT_EQ(read_json<std::string>(parsed("\"\""), "s"), "");
    EXPECT_EQ(message_of(read_json<std::string>(parsed("null"), "s")), "`s`: expected a string, found null");
    EXPECT_EQ(message_of(read_json<std::string>(parsed("1"), "s")),
              "`s`: expected a string, found an integer");

    using OptText = std::optional<std::string>;
    // Here value() takes off the result, so the comparison is with the optional inside. Otherwise
    // a failed read and a null would be harder to tell apart.
    EXPECT_EQ(read_json<OptText>(parsed("null"), "s").value(), std::nullopt);
    EXPECT_EQ(read_json<OptText>(parsed("\"x\""), "s").value(), "x");
    EXPECT_EQ(message_of(read_json<OptText>(parsed("false"), "s")),
              "`s`: expected a string, found a boolean");

    using Texts = std::vector<std::string>;
    // One bad element fails the whole list, and the message gives its index counted from 0, as in
    // `keep[1]` for the second one.
    EXPECT_EQ(read_json<Texts>(parsed("[\"a\",\"b\"]"), "keep"), (Texts{"a", "b"}));
    EXPECT_EQ(read_json<Texts>(parsed("[]"), "keep"), Texts{});
    EXPECT_EQ(message_of(read_json<Texts>(parsed("[\"a\",1]"), "keep")),
              "`keep[1]`: expected a string, found an integer");
    EXPECT_EQ(message_of(read_json<Texts>(parsed("[null]"), "keep")),
              "`keep[0]`: expected a string, found null");
    EXPECT_EQ(message_of(read_json<Texts>(parsed("\"a\""), "keep")),
              "`keep`: expected an array, found a string");
    EXPECT_EQ(message_of(read_json<std::vector<std::uint16_t>>(parsed("[1,2.0]"), "ports")),
              "`ports[1]`: expected an integer from 0 to 65535, found a floating-point number");

    // Any value, kinds kept.
    EXPECT_TRUE(
        json_equal(read_json<std::vector<Json>>(parsed("[1,1.0,{}]"), "events").value()[1], Json(1.0)));
}

TEST(JsonRead, Members) {
    const auto object = parsed<OrderedJson>("{\"id\":\"x\",\"port\":22,\"shown\":null,\"ok\":true}");
    EXPECT_EQ(read_member<std::string>(object, "id"), "x");
    EXPECT_EQ(read_member<std::uint16_t>(object, "port"), 22);
    // An optional member reads as empty both when it is null and when it is absent. A required one
    // tells the two apart: absence is a missing field, null a wrong kind.
    EXPECT_EQ(read_member<std::optional<std::string>>(object, "shown").value(), std::nullopt);
    EXPECT_EQ(read_member<std::optional<std::string>>(object, "absent").value(), std::nullopt);
    EXPECT_EQ(read_member<std::optional<bool>>(object, "ok").value(), true);
    EXPECT_EQ(read_member<std::optional<bool>>(object, "absent").value(), std::nullopt);
    EXPECT_EQ(read_member<std::string>(object, "secret").error(),
              failure("invalid_value", "missing field `secret`"));
    EXPECT_EQ(message_of(read_member<std::string>(object, "shown")),
              "`shown`: expected a string, found null");
    // Asking a value that is no object fails with the name of the wanted field, as there is no
    // member to name as the culprit.
    EXPECT_EQ(message_of(read_member<std::string>(parsed("[\"x\"]"), "id")),
              "expected an object with the field `id`, found an array");
}

// ---- lenient reading of answers -----------------------------------------------------------------

// Every reader over the same answer: what is missing or of another kind reads as nothing, and a
// value that is no object has no members at all.
template <class J>
void reads_answers_leniently() {
    const auto answer =
        parsed<J>(R"({"id":"x","empty":"","yes":true,"no":false,"one":"true","port":22,"neg":-1,"big":70000,)"
                  R"("half":2.5,"whole":1.0,"none":null,"list":["a"]})");
    // One row holds what the different readers should give for the same key; an empty optional
    // stands for nothing read.
    struct Case {
        std::string_view key;
        bool is_true;
        std::optional<std::string> text;
        std::optional<std::uint16_t> u16;
        std::optional<std::int64_t> i64;
        std::optional<double> real;
    };
    // The text "true" is not true, and 70000 reads as 64 bits but not as 16. An integer also reads
    // as a double, so port gives 22.0, but a floating-point 1.0 does not read as an integer.
    const std::vector<Case> cases = {
        {"id", false, "x", {}, {}, {}},     {"empty", false, "", {}, {}, {}},
        {"yes", true, {}, {}, {}, {}},      {"no", false, {}, {}, {}, {}},
        {"one", false, "true", {}, {}, {}}, {"port", false, {}, 22, 22, 22.0},
        {"neg", false, {}, {}, -1, -1.0},   {"big", false, {}, {}, 70000, 70000.0},
        {"half", false, {}, {}, {}, 2.5},   {"whole", false, {}, {}, {}, 1.0},
        {"none", false, {}, {}, {}, {}},    {"list", false, {}, {}, {}, {}},
        {"absent", false, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        // A member that is null still counts as present; only "absent" gives a null pointer.
        EXPECT_EQ(member(answer, c.key) != nullptr, c.key != "absent");
        EXPECT_EQ(is_true(answer, c.key), c.is_true);
        EXPECT_EQ(is_false(answer, c.key), c.key == "no");
        EXPECT_EQ(text_of(answer, c.key), c.text);
        const std::string* held = text_member(answer, c.key);
        EXPECT_EQ(held != nullptr, c.text.has_value());
        if (held) {
            // The pointer leads to the string inside the answer and not to a copy, so it must not
            // be used after the answer is changed or gone.
            EXPECT_EQ(held, &answer[std::string(c.key)].template get_ref<const std::string&>());
        }
        // The fallback stands in for a missing text, not for an empty one: "empty" gives "" and
        // not "?".
        EXPECT_EQ(text_or(answer, c.key, "?"), c.text ? std::string_view(*c.text) : "?"sv);
        EXPECT_EQ(number_member<std::uint16_t>(answer, c.key), c.u16);
        EXPECT_EQ(number_member<std::int64_t>(answer, c.key), c.i64);
        EXPECT_EQ(number_member<double>(answer, c.key), c.real);
    }
    // The array and the string both contain the text id, which must not be mistaken for a member
    // of that name.
    for (const char* text : {"[\"id\"]", "\"id\"", "null", "1"}) {
        const auto other = parsed<J>(text);
        EXPECT_EQ(member(other, "id"), nullptr) << text;
        EXPECT_FALSE(is_true(other, "id")) << text;
        EXPECT_FALSE(is_false(other, "id")) << text;
        EXPECT_EQ(text_or(other, "id"), "") << text;
        EXPECT_EQ(number_member<double>(other, "id"), std::nullopt) << text;
    }
}

TEST(JsonAnswer, MissingOrOtherKindsReadAsNothing) {
    reads_answers_leniently<Json>();
    reads_answers_leniently<OrderedJson>();
}

// ---- records ------------------------------------------------------------------------------------

struct Endpoint {
    std::string name;
    std::uint16_t port;
    std::optional<std::string> note;
};

// The order counts: an array's elements are matched to these names by place, and the object that
// record_members returns follows it too.
constexpr std::string_view endpoint_members[] = {"name", "port", "note"};

// Works in two steps. First record_members checks the shape and turns either form into an object,
// then read_member checks each value, so the code below need not know which form came in. TRY
// returns the first failure to the caller, so later members are not looked at.
Result<Endpoint> read_endpoint(const OrderedJson& value, UnknownMembers unknown) {
    const auto object = TRY(record_members(
        value, "endpoint", {.members = endpoint_members, .unknown = unknown, .optional_at_end = 1}));
    Endpoint e;
    e.name = TRY(read_member<std::string>(object, "name"));
    e.port = TRY(read_member<std::uint16_t>(object, "port"));
    e.note = TRY(read_member<std::optional<std::string>>(object, "note"));
    return e;
}

TEST(JsonRecord, ReadFromObjectOrArray) {
    struct Case {
        std::string_view text;
        std::string_view read;  // "name port note", or the failure message
        UnknownMembers unknown = UnknownMembers::ignore;
    };
    // With one optional member at the end, two or three elements are accepted, and a null note
    // equals a missing one. In [22,"a"] both places are wrong, and name is reported because it is
    // read first.
    const Case cases[] = {
        {"{\"name\":\"a\",\"port\":22,\"note\":\"n\"}", "a 22 n"},
        {"{\"port\":22,\"name\":\"a\"}", "a 22 -"},
        {"[\"a\",22,\"n\"]", "a 22 n"},
        {"[\"a\",22]", "a 22 -"},
        {"[\"a\",22,null]", "a 22 -"},
        {"[\"a\"]", "`endpoint`: expected an array of 2 to 3 members, found 1"},
        {"[]", "`endpoint`: expected an array of 2 to 3 members, found 0"},
        {"[\"a\",22,\"n\",\"x\"]", "`endpoint`: expected an array of 2 to 3 members, found 4"},
        {"[\"a\",22.0]", "`port`: expected an integer from 0 to 65535, found a floating-point number"},
        {"[22,\"a\"]", "`name`: expected a string, found an integer"},
        {"{\"name\":\"a\"}", "missing field `port`"},
        {"{\"name\":\"a\",\"port\":22,\"extra\":1}", "a 22 -"},
        {"{\"name\":\"a\",\"port\":22,\"extra\":1}", "`endpoint`: unknown field `extra`",
         UnknownMembers::refuse},
        {"{\"name\":\"a\",\"port\":22}", "a 22 -", UnknownMembers::refuse},
        {"\"a\"", "`endpoint`: expected an object or an array, found a string"},
        {"null", "`endpoint`: expected an object or an array, found null"},
    };
    for (const auto& c : cases) {
        const auto e = read_endpoint(parsed<OrderedJson>(c.text), c.unknown);
        // Flattens either outcome into one text, with "-" for a missing note, so a row needs just
        // one expected string.
        const std::string read =
            e ? e->name + " " + std::to_string(e->port) + " " + e->note.value_or("-") : e.error().message;
        EXPECT_EQ(read, c.read) << c.text;
        if (!e) {
            EXPECT_EQ(e.error().code, "invalid_value") << c.text;
        }
    }
}

TEST(JsonRecord, ObjectFormComesInDeclarationOrder) {
    const RecordShape shape{.members = endpoint_members};
    // Only the shape is checked at this stage: an array passes as a note and 1.0 as a port below.
    // Their kinds matter first when read_member reads them.
    const auto from_array = record_members(parsed<OrderedJson>("[\"a\",22,[1.0]]"), "endpoint", shape);
    EXPECT_EQ(write_json(from_array.value()).value(), "{\"name\":\"a\",\"port\":22,\"note\":[1.0]}");
    // Members come out in declaration order whatever order they came in. The unknown extra is
    // dropped, and the missing note is left out, not filled in with null.
    const auto from_object =
        record_members(parsed<OrderedJson>("{\"port\":1.0,\"extra\":1,\"name\":\"a\"}"), "endpoint", shape);
    EXPECT_EQ(write_json(from_object.value()).value(), "{\"name\":\"a\",\"port\":1.0}");
    // Without optional members an array must hold every one of them.
    EXPECT_EQ(message_of(record_members(parsed("[\"a\",22]"), "endpoint", shape)),
              "`endpoint`: expected an array of 3 members, found 2");
}

// ---- equality -----------------------------------------------------------------------------------

template <class J>
void check_equality_table() {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // Integers and floating-point numbers are never equal, even at the same value, and this
    // reaches into nested values. Within one kind the value decides, so 0.0 equals -0.0. The pair
    // of -1 and 18446744073709551615 share the same 64 bits and must still differ. Member order
    // does not count, array order does.
    const Case cases[] = {
        {"1", "1", true},
        {"1", "1.0", false},
        {"1.0", "1e0", true},
        {"1e2", "100", false},
        {"0", "-0", true},
        {"0.0", "-0.0", true},
        {"0", "0.0", false},
        {"-1", "-1", true},
        {"-1", "18446744073709551615", false},
        {"\"a\"", "\"a\"", true},
        {"\"a\"", "\"A\"", false},
        {"\"1\"", "1", false},
        {"null", "null", true},
        {"null", "false", false},
        {"true", "1", false},
        {"[]", "{}", false},
        {"[1,2]", "[2,1]", false},
        {"[1]", "[1.0]", false},
        {"{\"a\":1,\"b\":[true]}", "{\"b\":[true],\"a\":1}", true},
        {"{\"a\":1}", "{\"a\":1,\"b\":2}", false},
        {"{\"a\":1,\"b\":2}", "{\"a\":1}", false},
        {"{\"a\":{\"b\":[1]}}", "{\"a\":{\"b\":[1.0]}}", false},
        {"{\"a\":null}", "{}", false},
    };
    for (const auto& c : cases) {
        // The comparison is made both ways round, which catches one that walks the members of the
        // first object and overlooks extras in the second.
        const J a = parsed<J>(c.a), b = parsed<J>(c.b);
        EXPECT_EQ(json_equal(a, b), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(json_equal(b, a), c.equal) << c.b << " vs " << c.a;
    }
    // Storage differs (signed when built in code, unsigned when read), value and kind do not.
    EXPECT_TRUE(json_equal(J(std::int64_t{5}), parsed<J>("5")));
    EXPECT_TRUE(json_equal(J(-5), parsed<J>("-5")));
    EXPECT_FALSE(json_equal(J(5), J(5.0)));
}

TEST(JsonEqual, KindsMatter) {
    check_equality_table<Json>();
    check_equality_table<OrderedJson>();
}

// ---- writing ------------------------------------------------------------------------------------

template <class J>
J sample() {
    // The members are added in neither alphabetical nor reverse order, so kept and sorted output
    // cannot look alike. The empty object and array are there for the pretty writer.
    J v = J::object();
    v["z"] = 1;
    v["a"] = J::array({1, 2.5, "x", nullptr, true});
    v["m"] = J::object();
    v["e"] = J::array();
    v["o"] = J::object({{"k", "v"}});
    return v;
}

TEST(JsonWrite, CompactAndPretty) {
    EXPECT_EQ(write_json(sample<OrderedJson>()).value(),
              R"({"z":1,"a":[1,2.5,"x",null,true],"m":{},"e":[],"o":{"k":"v"}})");
    EXPECT_EQ(write_json(sample<Json>()).value(),
              R"({"a":[1,2.5,"x",null,true],"e":[],"m":{},"o":{"k":"v"},"z":1})");
    // Indents by two spaces and puts each element on its own line, but keeps empty containers as
    // {} and [] and ends without a line break.
    EXPECT_EQ(write_json_pretty(sample<OrderedJson>()).value(),
              "{\n"
              "  \"z\": 1,\n"
              "  \"a\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    \"x\",\n"
              "    null,\n"
              "    true\n"
              "  ],\n"
              "  \"m\": {},\n"
              "  \"e\": [],\n"
              "  \"o\": {\n"
              "    \"k\": \"v\"\n"
              "  }\n"
              "}");
    EXPECT_EQ(write_json_pretty(Json(3)).value(), "3");
}

TEST(JsonWrite, Numbers) {
    struct Case {
        std::string_view read, written;
    };
    // A floating-point number keeps a mark of its kind when written, so 1e2 becomes 100.0 and
    // reads back as the same kind. Large and small exponents are written with a sign and at least
    // two digits, as in 1e-07.
    const Case cases[] = {
        {"1e2", "100.0"},
        {"-0", "0"},
        {"-0.0", "-0.0"},
        {"1.0", "1.0"},
        {"0.1", "0.1"},
        {"1.5e300", "1.5e+300"},
        {"1E-7", "1e-07"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_json(parsed(c.read)).value(), c.written) << c.read;
    EXPECT_EQ(write_json(Json(1.0)).value(), "1.0");
    EXPECT_EQ(write_json(Json(5.0)).value(), "5.0");
}

// The desktop runs in the person's locale (GTK switches to it at start-up); numbers are read
// and written with a decimal point all the same.
TEST(JsonWrite, NumbersReadAndWriteTheSameInAGermanLocale) {
    // German writes the decimal sign as a comma. C functions such as strtod follow the locale and
    // would stop at the point, reading 9.5 as 9.
    test_support::GermanLocale german;
    // If the locale could not be set, the checks below would pass without showing anything.
    ASSERT_TRUE(german.in_effect());
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"9.5", "9.5"},
        {"0.1", "0.1"},
        {"-2.25", "-2.25"},
        {"1.5e300", "1.5e+300"},
        {"1234567.5", "1234567.5"},
    };
    for (const auto& [read, written] : cases) {
        const Json value = parsed(read);
        // A reader that stopped at the point might still give a number, so the kind is checked as
        // well as the text.
        EXPECT_TRUE(value.is_number_float()) << read;
        EXPECT_EQ(write_json(value).value(), written) << read;
    }
    EXPECT_EQ(parsed("9.5").get<double>(), 9.5);
}

TEST(JsonWrite, StringLiterals) {
    struct Case {
        std::string_view text, literal;
    };
    // Quote, backslash and control characters are escaped, the common controls in their short form
    // and others as four hex digits. The byte 7F, the slash and characters beyond ASCII go out as
    // they are.
    const Case cases[] = {
        {"", R"("")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\0"sv, R"("\u0000")"},
        {"\x7f/", "\"\x7f/\""},
        {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string_literal(c.text), std::string(c.literal)) << c.literal;
        // The literal reads back as the text.
        EXPECT_EQ(read_json<std::string>(parsed(c.literal), "s"), std::string(c.text)) << c.literal;
    }
}

TEST(JsonWrite, InvalidUtf8IsAFailureValue) {
    OrderedJson bad_value = OrderedJson::object();
    // The byte E9 is an é in Latin-1, but in UTF-8 it opens a sequence that never comes. It sits
    // inside an array, so the failure has to come up from a nested value.
    bad_value["k"] = OrderedJson::array({"ok", "caf\xE9"});
    Json bad_key = Json::object();
    // A member name can be as bad as a value: these two bytes are an overlong form of the slash.
    bad_key["\xC0\xAF"] = 1;

    // Both writers and the function for a single literal report the problem as a result with the
    // code json_write. None of them throws or puts a substitute character in.
    const Result<std::string> results[] = {
        write_json(bad_value),      write_json_pretty(bad_value),        write_json(bad_key),
        write_json_pretty(bad_key), json_string_literal("\xED\xA0\x80"), json_string_literal("ab\xFF"),
    };
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "json_write");
        EXPECT_NE(r.error().message.find("UTF-8"), std::string::npos) << r.error().message;
    }
}

TEST(JsonWrite, ReadsBackAsWritten) {
    const auto text =
        R"({"n":[0,-1,18446744073709551615,1.0,-0.0,2.5e-8],"s":"\u0001é\"","o":{"b":{},"a":[[]]}})"sv;
    const auto value = parsed<OrderedJson>(text);
    // Compact and pretty text must lead back to the same value, so the added white space carries
    // no meaning.
    for (const auto& written : {write_json(value).value(), write_json_pretty(value).value()}) {
        const auto again = parsed<OrderedJson>(written);
        EXPECT_TRUE(json_equal(again, value)) << written;
        // Comparing the text as well catches what json_equal lets pass: it takes 0.0 and -0.0 as
        // equal, but they are written differently.
        EXPECT_EQ(write_json(again).value(), write_json(value).value());
    }
}

TEST(JsonSecrets, WipingZeroesEveryStringAndNumberAndKeepsTheShape) {
    Json value =
        Json::parse(R"({"password":"hunter2","pin":1234,"ratio":0.5,"more":[{"otp":"987654"},true,null]})");
    // Keeps the address of the characters before the wipe. Assigning a new string could leave the
    // old characters behind in a released buffer, so the same buffer must hold the zeros
    // afterwards.
    std::string& password = value["password"].get_ref<std::string&>();
    const char* held_at = password.data();
    wipe_json(value);
    // In place: the same buffer, now zeros.
    EXPECT_EQ(value["password"].get_ref<const std::string&>().data(), held_at);
    // The length stays: the seven characters of the password become seven zeros. Numbers become 0,
    // while true and null are left as they were.
    EXPECT_EQ(value["password"], std::string(7, '\0'));
    EXPECT_EQ(value["pin"], 0);
    EXPECT_EQ(value["ratio"], 0);
    EXPECT_EQ(value["more"][0]["otp"], std::string(6, '\0'));
    EXPECT_EQ(value["more"][1], true);
    EXPECT_TRUE(value["more"][2].is_null());

    // The same holds for the ordered type. The six letters of "secret" come out as six escaped
    // NULs, and z keeps its place before a.
    OrderedJson ordered = OrderedJson::parse(R"({"z":"secret","a":["x"]})");
    wipe_json(ordered);
    EXPECT_EQ(write_json(ordered).value(),
              std::string(R"({"z":"\u0000\u0000\u0000\u0000\u0000\u0000","a":["\u0000"]})"));
}

// What a SecretJson gives back as it is read, grown and dropped: the lexer's buffer for a long
// string, the strings, arrays and objects themselves, the old buffers of a string and an array that
// grew. In wiping memory every block holds zeros only; on the recording allocator alone the same
// value hands its secrets back.
TEST(JsonSecrets, EveryBlockASecretJsonGivesBackIsZeroed) {
    using test_support::given_back;
    // Ties the type used in the program to the template used here, so that swapping the allocator
    // for a recording one still tests the same code.
    static_assert(std::same_as<SecretJson, BasicSecretJson<Wiping>>);
    const std::string text =
        R"({"password":"a long password that outgrows the first buffers of the lexer","codes":[111111,222222,333333]})";
    // Takes the value by copy or move into its own parameter, so it is destroyed with the call and
    // its blocks have been given back before they are looked at. The return value is the number of
    // members: password, codes and note make 3.
    const auto use = [&](auto value) {
        value["password"].template get_ref<typename decltype(value)::string_t&>() += " and grows once more";
        // Adds five codes, 444444 to 888888, to the three already there. An array that grows moves
        // to a larger block and gives the old one back with codes in it.
        for (int code = 444444; code < 999999; code += 111111) value["codes"].push_back(code);
        value["note"] = "another secret text, long enough to leave its owner";
        return value.size();
    };

    // The record is shared between uses, so it is emptied to hold just the blocks of this run.
    given_back().clear();
    EXPECT_EQ(use(BasicSecretJson<RecordedWiping>::parse(text)), 3u);
    // Makes sure that there are blocks to look at; the loop below would pass over an empty record
    // without a word.
    ASSERT_GE(given_back().size(), 5u);
    for (const test_support::GivenBack& block : given_back())
        EXPECT_TRUE(block.zeroed) << block.size << " bytes";

    given_back().clear();
    // The counterpart without wiping does the same work and must give back at least one block that
    // is not zeroed. This shows that the record can see a secret at all.
    EXPECT_EQ(use(BasicSecretJson<test_support::RecordingAllocator>::parse(text)), 3u);
    EXPECT_TRUE(
        std::ranges::any_of(given_back(), [](const test_support::GivenBack& b) { return !b.zeroed; }));
}

TEST(JsonSecrets, SecretJsonReadsLikeJsonAndConvertsOnlyOnPurpose) {
    // Checked at compile time: a secret string does not turn into a plain string or view by
    // accident, so code that wants the characters has to ask for them with secret_view.
    static_assert(!std::is_convertible_v<SecretString, std::string>);
    static_assert(!std::is_convertible_v<SecretString, std::string_view>);

    Json plain = Json::parse(R"({"login":{"password":"hunter2","methods":["password"]},"pin":1234})");
    // Copies the value into wiping memory and wipes the source, so plain is passed without const
    // and holds zeros afterwards.
    const SecretJson secret = secret_json(plain);
    // Taken over: the plain value is wiped.
    EXPECT_EQ(plain["login"]["password"], std::string(7, '\0'));
    EXPECT_EQ(plain["pin"], 0);

    // Looked up with plain views, read with the typed readers.
    const std::string_view login = "login";
    // The keys are secret strings too, but the lookup takes an ordinary view, so a caller need not
    // build a secret key first.
    ASSERT_TRUE(secret.contains(login));
    const SecretJson& record = *secret.find(login);
    EXPECT_EQ(secret_view(record.at("password").get_ref<const SecretString&>()), "hunter2");
    EXPECT_EQ(read_member<std::uint16_t>(secret, "pin").value(), 1234u);
    // The typed readers work on a secret value as on any other. What they return here is an
    // ordinary string in ordinary memory, chosen by the type the caller names.
    EXPECT_EQ(read_member<std::vector<std::string>>(record, "methods").value(),
              std::vector<std::string>{"password"});
    EXPECT_EQ(read_member<std::string>(secret, "pin").error().message,
              "`pin`: expected a string, found an integer");

    // Read straight into wiping memory, as strictly as any other value.
    const auto parsed = parse_json<SecretJson>(R"({"z":"secret","a":[1,-2,3.5,true,null]})");
    ASSERT_TRUE(parsed);
    // The secret type sorts its members, so a comes first although the text had z first. The
    // ordered plain value then keeps the order it was given.
    EXPECT_EQ(write_json(plain_json<OrderedJson>(*parsed)).value(),
              R"({"a":[1,-2,3.5,true,null],"z":"secret"})");
    // A secret value gets the same strict checks, with a repeated member and invalid UTF-8 refused
    // here as well.
    EXPECT_EQ(parse_json<SecretJson>(R"({"a":1,"a":2})").error().message, "duplicate field `a`");
    EXPECT_EQ(parse_json<SecretJson>("\"\xff\"").error().code, invalid_json_code);

    // And out again where a copy must be plain: the same value, member names included.
    EXPECT_TRUE(
        json_equal(plain_json(secret),
                   Json::parse(R"({"login":{"password":"hunter2","methods":["password"]},"pin":1234})")));
}

}  // namespace
}  // namespace tavlin
