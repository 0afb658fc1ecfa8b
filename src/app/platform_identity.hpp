// Which build this is, under which version, and what this computer is called: what the page
// asks once when it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"

namespace tavlin::app {

// The name answered when the computer has no usable name of its own.
inline constexpr std::string_view fallback_computer_name = "This computer";
// Names are cut to this many characters, the last of them "…".
inline constexpr std::size_t max_computer_name_chars = 64;

// A name safe to show on one line: control characters become blanks, runs of white space
// become one blank, the ends are trimmed, and a name of more than 64 characters becomes its first
// 63 and "…". None when nothing is left, or when the character data it is read with (the GLib
// module's, platform/glib_module.hpp) cannot be loaded.
std::optional<std::string> clean_computer_name(std::string_view text);

// The name the person gave the computer when it cleans to something, else the host name before
// its first ".", else "This computer".
std::string choose_computer_name(const std::optional<std::string>& given_name, std::string_view host_name);

// The desktops this session runs in, as XDG_CURRENT_DESKTOP names them ("ubuntu:GNOME" gives
// "ubuntu" and "gnome"): each name lower-cased, only names made of ASCII letters, digits, '-'
// and '_' kept, at most eight. The page words what the desktop does with copies by them.
std::vector<std::string> desktop_names(std::string_view current_desktop);

// Page command: {"target", "name", "version", "desktop"} of this build on this computer, the
// last the desktop_names of this session (empty when it names none). Never fails.
CommandResult<OrderedJson> platform_target();

}  // namespace tavlin::app
