/*
 * Checks the functions that pick single members out of the start of a page's message without
 * parsing all of it, and the texts that tell why a call was not read. The lookups must give
 * nothing, rather than a guess, when a member is nested, repeated, cut off or beyond the part
 * looked at.
 */
#include "platform/page_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavlin::platform {
namespace {

TEST(PageMessageStart, FindsATopLevelMemberWithoutReadingValues) {
    // 100,000 nested arrays, 200,000 characters in all, put the member that follows them out of
    // reach.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    // The expected value is the member's text as it stands in the message, so a string keeps its
    // quotes: "12" comes back with them, 7 without.
    const std::pair<std::string, std::optional<std::string_view>> cases[] = {
        {R"({"id":7,"invoke":"x"})", "7"},
        {R"( { "invoke" : "x" , "id" : 18446744073709551615 })", "18446744073709551615"},
        {R"({"invoke":"x","args":)" + deep + R"(,"id":3})", std::nullopt},  // past the start looked at
        {R"({"invoke":"x","args":[[[{"id":1}]]],"id":3})", "3"},
        {R"({"invoke":"x","args":{"id":1}})", std::nullopt},  // not a top-level member
        {R"({"invoke":"\"id\":1","id":2})", "2"},
        {R"({"invoke":"x\\","id":4})", "4"},
        {R"({"id":1,"id":2})", std::nullopt},  // given twice: which is meant?
        {R"({"\u0069d":5})", std::nullopt},
        {R"([{"id":1}])", std::nullopt},
        {R"({"invoke":"x","args":{"a":"\ud800"},"id":6,)", "6"},  // what follows is not needed
        {R"({"id":6)", std::nullopt},                             // perhaps the start of 67
        {R"({"args":[1,2,"id":3})", std::nullopt},                // inside a value
        {R"({"id":"12"})", R"("12")"},
        {"", std::nullopt},
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(top_level_member(text, "id"), value) << text.substr(0, 60);
    // Only the start is looked at.
    const std::string late = R"({"pad":")" + std::string(page_message_head_bytes, 'a') + R"(","id":1})";
    // The same padding placed before and after the member: behind it the member is out of reach,
    // ahead of it the member is found although the message never ends.
    EXPECT_EQ(top_level_member(late, "id"), std::nullopt);
    EXPECT_EQ(top_level_member(R"({"id":1,"pad":")" + std::string(page_message_head_bytes, 'a'), "id"), "1");
}

TEST(PageMessageStart, ReadsACallsNumberAndCommand) {
    // 18446744073709551615 is the largest 64-bit number and is read; one more is refused and does
    // not wrap to 0. Signs, leading zeros, fractions and exponents are refused as well, even where
    // the value would be whole, as in 1.0.
    const std::pair<std::string_view, std::optional<std::uint64_t>> numbers[] = {
        {R"({"id":0})", 0},
        {R"({"id":42,"x":1})", 42},
        {R"({"id":18446744073709551615})", UINT64_MAX},
        {R"({"id":18446744073709551616})", std::nullopt},
        {R"({"id":-1})", std::nullopt},
        {R"({"id":01})", std::nullopt},
        {R"({"id":1.0})", std::nullopt},
        {R"({"id":1e2})", std::nullopt},
        {R"({"id":"1"})", std::nullopt},
        {R"({"id":true})", std::nullopt},
    };
    for (const auto& [text, number] : numbers) EXPECT_EQ(top_level_number(text, "id"), number) << text;
    EXPECT_EQ(top_level_text(R"({"invoke":"state_get","id":1})", "invoke"), "state_get");
    EXPECT_EQ(top_level_text(R"({"invoke":"a\"b\u00e9"})", "invoke"), "a\"b\xC3\xA9");
    EXPECT_EQ(top_level_text(R"({"invoke":"\ud800"})", "invoke"), std::nullopt);
    EXPECT_EQ(top_level_text(R"({"invoke":7})", "invoke"), std::nullopt);
}

TEST(PageMessageStart, UnreadCallsAreAnsweredWithWhy) {
    // The limit in the text is 72 MiB, 72 * 1048576 bytes. When the command is not known, the text
    // speaks of "a page call" instead.
    EXPECT_EQ(unread_call_text("state_get", too_long_reason()),
              "command state_get not read: it is longer than 75497472 bytes");
    EXPECT_EQ(unread_call_text(std::nullopt, arguments_reason("an array")),
              "a page call not read: its arguments are an array, not an object");
}

}  // namespace
}  // namespace tavlin::platform
