// What a shell reads of a page's call that it cannot read whole. Every call of the page's own gets
// one answer, also one the shell cannot read: one longer than a message may be, one that is no
// JSON the strict reader takes (nested too deep, a lone surrogate), or one whose arguments are no
// object. Such a call is answered with a failure that names its command where the command can be
// read; what the shell looks at for that is the message's start alone, read as JSON tokens and
// never as values, so that a message made to be costly costs no more than a look at its start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlin::platform {

// The longest page message read (72 MiB). The largest argument a command takes is a 50 MiB
// file's content in base64, 69,905,068 characters; what else a message holds is small.
inline constexpr std::size_t max_page_message_bytes = std::size_t{72} << 20;

// How much of a message's start is looked at for one of its members when it cannot be read whole.
inline constexpr std::size_t page_message_head_bytes = std::size_t{64} << 10;

// The text of the value of the member `name` of the JSON object that `text` begins with, found
// among the object's top-level members within its first page_message_head_bytes bytes without
// reading any value: none when the text does not begin with an object, when no such member is
// found there or one is found twice, or when its value is cut off there. The name is compared as
// it is written (a name written with escapes is another name).
std::optional<std::string_view> top_level_member(std::string_view text, std::string_view name);

// That member's value when it is a JSON integer from 0 to 2^64 - 1 (a call's number).
std::optional<std::uint64_t> top_level_number(std::string_view text, std::string_view name);

// That member's value when it is a JSON string (a call's command).
std::optional<std::string> top_level_text(std::string_view text, std::string_view name);

// The answer to a call the shell could not read: "command <name> not read: <why>", or "a page
// call not read: <why>" when its command cannot be read either.
std::string unread_call_text(const std::optional<std::string>& command, std::string_view why);

// Why a message longer than `max_bytes` is not read.
std::string too_long_reason(std::size_t max_bytes = max_page_message_bytes);

// Why a call whose arguments are `found` (a JSON kind: "an array", "a string", ...) is not read.
std::string arguments_reason(std::string_view found);

// Why a message of the page's that names no command is not read.
inline constexpr std::string_view no_command_reason = "it names no command";

}  // namespace tavlin::platform
