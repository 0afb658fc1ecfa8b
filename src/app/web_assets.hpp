// The page's files, built into the executable (web/dist, embedded by cmake/web_page.cmake).
#pragma once

#include <map>
#include <string>

#include "platform/shell.hpp"

namespace tavlin::app {

// Every file of the page by its path from the page's root ("/index.html", "/assets/..."), with
// its content type and bytes: a view of the program's own read-only data, never a copy. Empty in
// a build configured without the page.
std::map<std::string, platform::ShellConfig::Asset> embedded_web_assets();

}  // namespace tavlin::app
