// What `tavlin-vault --help` (or -h) and `tavlin-vault --version` print. Both are answered before
// anything else starts, so they work where there is no display. The help text is
// src/bridge/usage.txt, the same text the README lists the command modes with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlin::bridge {

// The modes with their options, as usage.txt holds them (ends with a line feed).
std::string_view usage_text();

// "tavlin-vault <version>" and a line feed.
std::string version_text();

// What `tavlin-vault MODE --help` prints for one mode ("mcp", "ssh", "sign", "sign-out",
// "agent-status", "vault"): its synopsis, as usage.txt gives it, and a line of what it does; none
// for a word that names no mode.
std::optional<std::string> mode_usage_text(std::string_view mode);

// Writes the text to standard output; 0 when it was written, 1 otherwise.
int print_usage();
int print_version();
int print_mode_usage(std::string_view mode);

}  // namespace tavlin::bridge
