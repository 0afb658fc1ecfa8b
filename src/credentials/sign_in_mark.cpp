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

std::uint8_t compare_sign_in_mark(const std::optional<std::string>& pinned, const MarkRead& current) {
    switch (current.kind) {
        case Kind::absent:
            return pinned ? 3 : 1;
        case Kind::valid:
            if (pinned) return *pinned == current.id ? 0 : 2;
            return current.first ? 1 : 2;
        case Kind::invalid:
            break;
    }
    return 3;
}

bool sign_in_changed_since(const MarkRead& pinned, const MarkRead& current) {
    if (pinned.kind == Kind::invalid) return true;
    return compare_sign_in_mark(pinned_mark_id(pinned), current) > 1;
}

}  // namespace tavlin::credentials
