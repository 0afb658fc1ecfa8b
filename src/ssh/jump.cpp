/*
 * Builds the ssh words for a jump host and folds them into the one shell string that a
 * ProxyCommand takes. jump_host_command makes the word list through jump_proxy_argv, and
 * jump_proxy_command quotes that list for the shell. The string refers to prefixed variables by
 * name, so the server's ssh must be started with what jump_agent_env returns; both sides share the
 * prefix and jump_env_names.
 */
#include "ssh/jump.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/shell_quote.hpp"
#include "ssh/host_trust.hpp"
#include "ssh/private_dir.hpp"

namespace tavlin::ssh {

namespace t = texts::jump;

std::vector<std::string> insert_after_program(const std::vector<std::string>& list,
                                              const std::vector<std::string>& words) {
    std::vector<std::string> out = list;
    // An empty list has no first word to step over, so the words then become the whole result.
    const auto at = out.empty() ? out.end() : out.begin() + 1;
    out.insert(at, words.begin(), words.end());
    return out;
}

std::vector<std::string> jump_proxy_argv(const std::vector<std::string>& list,
                                         const std::vector<std::string>& words,
                                         const std::optional<std::string>& target) {
    std::vector<std::string> out = insert_after_program(list, words);
    if (target) {
        // Without "--" the search gives the end, so the pair is appended. With target "db:22",
        // {"ssh", "--", "gw"} becomes {"ssh", "-W", "db:22", "--", "gw"}.
        const auto dashes = std::find(out.begin(), out.end(), "--");
        out.insert(dashes, {"-W", *target});
    }
    return add_no_shared_connection_options(out);
}

std::vector<std::string> jump_host_command(const JumpHop& jump, const std::vector<std::string>& words,
                                           const std::optional<std::string>& target) {
    std::vector<std::string> base =
        ssh_command_base(jump.ssh_host, jump.port, jump.user, std::string(t::placeholder_command));
    // Drops the placeholder command again; this relies on the base ending with the command as its
    // last word.
    base.pop_back();
    return jump_proxy_argv(base, words, target);
}

namespace {

std::string double_percent(std::string_view word) {
    std::string out;
    out.reserve(word.size());
    for (char c : word) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

}  // namespace

Result<std::string> jump_proxy_command(const std::vector<std::string>& jump_words,
                                       std::string_view env_program) {
    // A program such as "/usr/bin/env" stays unquoted; an empty one, or one with a space or "%",
    // is doubled and quoted.
    const bool plain =
        !env_program.empty() && std::all_of(env_program.begin(), env_program.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                   c == '.' || c == '_' || c == '-';
        });
    std::string out = plain ? std::string(env_program) : TRY(shell_quote(double_percent(env_program)));
    for (std::string_view name : jump_env_names) {
        // The double quotes let the shell fill in the value yet keep it one word, so the string
        // holds variable names and not the token itself.
        out += fmt::format(" {}=\"${}{}\"", name, t::env_prefix, name);
        if (name == "SSH_ASKPASS") out += " SSH_ASKPASS_REQUIRE=force";
    }
    for (const std::string& word : jump_words) {
        out += ' ';
        out += TRY(shell_quote(double_percent(word)));
    }
    return out;
}

std::vector<EnvChange> jump_agent_env(std::string_view jump_agent_socket,
                                      const std::vector<EnvChange>& jump_askpass_env) {
    std::vector<EnvChange> out;
    out.push_back({fmt::format("{}SSH_AUTH_SOCK", t::env_prefix), std::string(jump_agent_socket)});
    for (const EnvChange& change : jump_askpass_env) {
        const bool carried = std::find(std::begin(jump_env_names), std::end(jump_env_names), change.name) !=
                             std::end(jump_env_names);
        // SSH_ASKPASS_REQUIRE is not among the names, because jump_proxy_command writes it out
        // with a fixed value.
        if (carried) out.push_back({fmt::format("{}{}", t::env_prefix, change.name), change.value});
    }
    return out;
}

Failure agent_start_failure(std::string_view error_text) {
    return failure(texts::socket_unavailable, fmt::format(fmt::runtime(t::agent_not_opened), error_text));
}

std::optional<Failure> jump_needs_command(const std::optional<std::string>& remote_command) {
    if (remote_command) return std::nullopt;
    return failure(t::needs_recorded_run, t::needs_recorded_run_message);
}

}  // namespace tavlin::ssh
