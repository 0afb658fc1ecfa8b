// The application's own command permissions and the grants the main window's capability resolves
// to. The page reaches a command only through a grant, so the permissions are derived from the
// command registry itself: a command cannot be registered without a permission, nor a permission
// name a command that is not registered.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/registry.hpp"

namespace tavlin::app {

// The manifest's name among the shell's permission manifests.
inline constexpr std::string_view app_acl_name = "__app-acl__";

struct CommandPermission {
    std::string identifier;
    std::vector<std::string> allowed;
    std::vector<std::string> denied;
};

// "allow-" and "deny-" followed by the name with every "_" replaced by "-".
std::string allow_identifier(std::string_view command);
std::string deny_identifier(std::string_view command);

// Two permissions per command, "allow-…" letting it through and "deny-…" refusing it, ordered by
// identifier.
std::vector<CommandPermission> app_acl_manifest(std::span<const Command> commands);

// The grant table of a capability held by `window`: every command an allow- permission among
// `capability` names, with the windows it is granted to. A deny- permission or an identifier the
// manifest lacks grants nothing.
std::map<std::string, std::set<std::string>> resolve_grants(const std::vector<CommandPermission>& manifest,
                                                            std::span<const std::string> capability,
                                                            std::string_view window);

// The main window's capability: every allow- permission of the manifest.
std::vector<std::string> main_window_capability(const std::vector<CommandPermission>& manifest);

}  // namespace tavlin::app
