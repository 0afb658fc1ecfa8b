/*
 * Turns a list of commands into an allow and a deny permission for each, then works out which
 * windows may call which command. The manifest comes first; main_window_capability picks the allow
 * identifiers from it, and resolve_grants looks such identifiers up in the same manifest.
 */
#include "app/app_acl.hpp"

#include <algorithm>

namespace tavlin::app {
namespace {

// Turns open_files into open-files, for identifiers only; the permission's command lists keep the
// underscores.
std::string dashed(std::string_view name) {
    std::string out(name);
    std::ranges::replace(out, '_', '-');
    return out;
}

}  // namespace

std::string allow_identifier(std::string_view command) {
    return "allow-" + dashed(command);
}

std::string deny_identifier(std::string_view command) {
    return "deny-" + dashed(command);
}

std::vector<CommandPermission> app_acl_manifest(std::span<const Command> commands) {
    std::vector<CommandPermission> manifest;
    manifest.reserve(commands.size() * 2);
    for (const Command& command : commands) {
        const std::string name(command.name);
        manifest.push_back({allow_identifier(name), {name}, {}});
        manifest.push_back({deny_identifier(name), {}, {name}});
    }
    // Sorting by identifier makes the order independent of the input's and puts the allow- entries
    // ahead of the deny- ones.
    std::ranges::sort(manifest, {}, &CommandPermission::identifier);
    return manifest;
}

std::map<std::string, std::set<std::string>> resolve_grants(const std::vector<CommandPermission>& manifest,
                                                            std::span<const std::string> capability,
                                                            std::string_view window) {
    std::map<std::string, std::set<std::string>> grants;
    for (const std::string& id : capability) {
        const auto it = std::ranges::find(manifest, id, &CommandPermission::identifier);
        // An identifier absent from the manifest grants nothing and raises no error. A deny- entry
        // is found but has an empty allowed list, so it adds nothing either.
        if (it == manifest.end()) continue;
        for (const std::string& command : it->allowed) grants[command].insert(std::string(window));
    }
    return grants;
}

std::vector<std::string> main_window_capability(const std::vector<CommandPermission>& manifest) {
    std::vector<std::string> ids;
    for (const CommandPermission& permission : manifest)
        if (!permission.allowed.empty()) ids.push_back(permission.identifier);
    return ids;
}

}  // namespace tavlin::app
