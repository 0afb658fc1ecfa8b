// Apart from ai_run.cpp: the env runs' headers and the shared run support each name a
// ReleasedValue of their own, so they are not read together.
#include "ssh_run/env_file.hpp"
#include "ssh_run/env_run.hpp"
#include "terminal_safety/ai_run.hpp"

namespace tavlin::terminal_safety {

bool has_marker_line(std::string_view text, std::string_view marker) {
    return ssh_run::has_marker_line(text, marker);
}

std::string remove_marker_line(std::string_view text, std::string_view marker) {
    return ssh_run::remove_marker_line(text, marker);
}

Failure value_not_single_line() {
    return failure(ssh_run::texts::env_run::value_not_single_line,
                   ssh_run::texts::env_run::value_not_single_line_message);
}

std::optional<ReleaseAad> release_aad(const Json& sealed, std::string_view operation) {
    const auto read = ssh_run::sealed_aad(Json{{"sealed", sealed}}, operation);
    if (!read) return std::nullopt;
    return ReleaseAad{read->aad, read->reference};
}

}  // namespace tavlin::terminal_safety
