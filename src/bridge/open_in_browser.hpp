// Opening an address in the person's browser from a command mode: xdg-open with the address as
// its only argument, without waiting for it.
#pragma once

#include <string_view>

namespace tavlin::bridge {

namespace texts {
inline constexpr std::string_view xdg_open_path = "/usr/bin/xdg-open";
}  // namespace texts

// Starts `program` (xdg-open unless a test names another) with the address as its one argument,
// standard output and error to /dev/null, standard input inherited. A thread of its own reaps it,
// so the caller never waits; a failure to start it is ignored.
void open_in_browser(std::string_view address, const char* program = texts::xdg_open_path.data());

}  // namespace tavlin::bridge
