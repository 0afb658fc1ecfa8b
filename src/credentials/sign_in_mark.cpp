/*
 * Decides whether a sign-in begun under one mark may go on under the mark read now, counting
 * doubtful reads as changed.
 */
#include "credentials/sign_in_mark.hpp"

namespace tavlin::credentials {

using Kind = MarkRead::Kind;

MarkRead read_sign_in_mark() {
    return app_base::read_agent_tools_mark();
}

std::optional<std::string> pinned_mark_id(const MarkRead& read) {
    if (read.kind != Kind::valid) return std::nullopt;
    return read.id;
}

MarkCompared compare_sign_in_mark(const std::optional<std::string>& pinned, const MarkRead& current) {
    switch (current.kind) {
        case Kind::absent:
            // A pinned mark that has since vanished cannot be confirmed, so this is unreadable,
            // which counts_as_changed takes for changed.
            return pinned ? MarkCompared::unreadable : MarkCompared::acceptable;
        case Kind::valid:
            if (pinned) return *pinned == current.id ? MarkCompared::same : MarkCompared::changed;
            return current.first ? MarkCompared::acceptable : MarkCompared::changed;
        case Kind::invalid:
            break;
    }
    return MarkCompared::unreadable;
}

bool sign_in_changed_since(const MarkRead& pinned, const MarkRead& current) {
    // pinned_mark_id gives none for an invalid read too, so without this line it would pass for
    // nothing pinned.
    if (pinned.kind == Kind::invalid) return true;
    return counts_as_changed(compare_sign_in_mark(pinned_mark_id(pinned), current));
}

}  // namespace tavlin::credentials
