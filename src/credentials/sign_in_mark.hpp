// The agent-tools mark as a sign-in sees it. Every sign-in, and every client that may use one, is
// pinned to the mark of state.json it began with; when the mark has changed since (agent tools
// were switched off, the pairing changed), what was begun must not go on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app_base/agent_tools.hpp"

namespace tavlin::credentials {

// The mark as read now: missing (no state.json, or no mark in it), a mark, or unreadable.
using MarkRead = app_base::AgentToolsMark;

// The current mark of state.json, read afresh.
MarkRead read_sign_in_mark();

// The id a kept record or a client pins: the mark's id, none for anything else.
std::optional<std::string> pinned_mark_id(const MarkRead& read);

// How the current mark stands to a pinned one (its id, or none when nothing was pinned):
// 0 the same, 1 nothing pinned and acceptable, 2 changed, 3 unreadable. Callers take anything
// above 1 for a changed mark.
//   current missing:    pinned 3, nothing pinned 1
//   current a mark:     pinned: 0 for the same id, else 2; nothing pinned: 1 when the mark's
//                       `first` is true, else 2
//   current unreadable: 3
std::uint8_t compare_sign_in_mark(const std::optional<std::string>& pinned, const MarkRead& current);

// True when the pinned read was itself unreadable, or the mark compares above 1 now.
bool sign_in_changed_since(const MarkRead& pinned, const MarkRead& current);

}  // namespace tavlin::credentials
