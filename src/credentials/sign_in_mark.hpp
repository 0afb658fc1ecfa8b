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
//   current missing:    pinned: unreadable; nothing pinned: acceptable
//   current a mark:     pinned: same for the same id, else changed; nothing pinned: acceptable
//                       when the mark's `first` is true, else changed
//   current unreadable: unreadable
enum class MarkCompared : std::uint8_t {
    same,        // the pinned id is the current mark's
    acceptable,  // nothing pinned, and nothing since says agent tools went off
    changed,
    unreadable,
};
MarkCompared compare_sign_in_mark(const std::optional<std::string>& pinned, const MarkRead& current);

// Callers take an unreadable mark for a changed one.
inline bool counts_as_changed(MarkCompared compared) {
    return compared == MarkCompared::changed || compared == MarkCompared::unreadable;
}

// True when the pinned read was itself unreadable, or the mark counts as changed now.
bool sign_in_changed_since(const MarkRead& pinned, const MarkRead& current);

}  // namespace tavlin::credentials
