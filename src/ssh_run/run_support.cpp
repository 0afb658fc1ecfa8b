/*
 * Supports runs that carry secrets, from naming what a run is to handing its values over. Target
 * and variable texts made here can be passed to the associated-data check, which rebuilds the full
 * text and compares it, so a sealed answer for another target, command or variable list is
 * refused. Opened values come back in the asked order, the order in which the local ready script
 * reads them, one line per name. The rest builds ssh arguments around a pinned host key and
 * remembers the result of a release. Only that memory is shared between callers, under its own
 * mutex.
 */
#include "ssh_run/run_support.hpp"

#include <fmt/format.h>

#include "ssh/host_pin.hpp"
#include "ssh_run/released_secrets.hpp"

namespace tavlin::ssh_run {
namespace {

namespace k = texts::support;

Failure seal_invalid(std::string_view message) {
    return failure(k::seal_invalid, message);
}

}  // namespace

// With text "web", host "web-1" and no fingerprint the result is "server:web@web-1#-". The dash
// keeps an unpinned target distinct from a pinned one.
std::string run_target_key(const RunTarget& target, std::string_view text) {
    if (target.local) return "local";
    return fmt::format("server:{}@{}#{}", text, target.ssh_host, target.fingerprint.value_or("-"));
}

// Order counts, because the result is compared as plain text: TOKEN=db:password|USER=db:login
// differs from the same two variables swapped.
std::string env_spec_text(const std::vector<EnvVariable>& variables) {
    std::string text;
    for (const EnvVariable& v : variables) {
        if (!text.empty()) text.push_back('|');
        text += fmt::format("{}={}:{}", v.name, v.secret, v.field);
    }
    return text;
}

Result<std::string> check_release_aad(const Json& sealed,
                                      const std::optional<std::string>& expected_reference,
                                      std::string_view target_key, std::string_view command_sha256,
                                      std::string_view env_spec) {
    std::string aad;
    if (sealed.is_object())
        if (auto it = sealed.find("aad"); it != sealed.end() && it->is_string()) aad = *it;
    const std::string start = fmt::format("v1|{}|", k::ai_run_context);
    if (!aad.starts_with(start)) return std::unexpected(seal_invalid(k::another_run));
    // The reference lies between the fixed start and the next bar. In
    // "v1|terminal_ai_run|r7|local|..." the start is 19 characters and the bar is found at 21, so
    // two characters are taken. An empty reference is refused.
    const auto end = aad.find('|', start.size());
    if (end == std::string::npos || end == start.size()) return std::unexpected(seal_invalid(k::another_run));
    const std::string reference = aad.substr(start.size(), end - start.size());
    if (expected_reference && *expected_reference != reference)
        return std::unexpected(seal_invalid(k::another_run));
    if (aad !=
        fmt::format("v1|{}|{}|{}|{}|{}", k::ai_run_context, reference, target_key, command_sha256, env_spec))
        return std::unexpected(seal_invalid(k::another_run));
    return reference;
}

Result<std::vector<ReleasedValue>> open_released_values(SecretBytes plaintext,
                                                        const std::vector<std::string>& names) {
    const Result<SecretJson> read = parse_json<SecretJson>(text_view(plaintext.view()));
    // Dropped right after parsing, so that no return below leaves the plaintext held here.
    plaintext = SecretBytes();
    const auto not_the_values = [] { return std::unexpected(seal_invalid(k::not_the_values)); };
    if (!read || !read->is_object()) return not_the_values();
    const auto given = read->find("values");
    if (given == read->end() || !given->is_object()) return not_the_values();
    std::vector<ReleasedValue> values;
    for (const std::string& name : names) {
        const auto it = given->find(name);
        if (it == given->end() || !it->is_string()) return not_the_values();
        const std::string_view value = secret_view(it->get_ref<const SecretString&>());
        // The ready script takes each value with one line read, so a line break would shift the
        // values after it. The explicit length 3 keeps the NUL in the searched set.
        if (value.empty() || value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
            return not_the_values();
        keep_released_secret(value);
        values.emplace_back(name, SecretText(value));
    }
    return values;
}

std::vector<std::string> pinned_ssh_options() {
    return {"-F", "/dev/null", "-o", "StrictHostKeyChecking=yes", "-o", "UpdateHostKeys=no"};
}

Result<std::vector<std::string>> ssh_args_for_pinned_host(const std::vector<std::string>& arguments,
                                                          const std::optional<std::string>& pin,
                                                          std::string_view destination,
                                                          const std::vector<std::string>& destination_words,
                                                          const ssh::SshSettingsReader& resolver,
                                                          const ssh::PrivateDir& dir) {
    std::vector<std::string> words = ssh::base_ssh_options();
    words.insert(words.end(), arguments.begin(), arguments.end());
    // Without a pin the resolver is not called and the ssh settings decide which known hosts files
    // count.
    if (!pin) return words;
    const ssh::SshDestination resolved = TRY(resolver(destination_words));
    const std::filesystem::path file =
        TRY(ssh::pin_host_fingerprint(ssh::known_hosts_settings(resolved), destination, *pin, dir));
    words.insert(words.end(),
                 {"-o", "UserKnownHostsFile=" + file.string(), "-o", "GlobalKnownHostsFile=none"});
    return words;
}

std::vector<std::string> local_env_run_argv(
    const std::vector<std::pair<std::string, std::string>>& environment, std::string_view nonce,
    std::string_view command, const std::vector<std::string>& names) {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    // A name holding "=" would set another variable: "A=B" with value "c" becomes "A=B=c", which
    // env reads as A set to "B=c".
    for (const auto& [name, value] : environment)
        if (!name.empty() && name.find('=') == std::string::npos) argv.push_back(name + "=" + value);
    // "tavlin-run" fills $0, so the nonce is $1 and the command $2. After the script's shift 2
    // only names remain, and the values arrive on standard input instead of in the argument list.
    argv.insert(argv.end(), {"/bin/sh", "-c", std::string(k::local_ready_script), "tavlin-run",
                             std::string(nonce), std::string(command)});
    argv.insert(argv.end(), names.begin(), names.end());
    return argv;
}

// The lock is held during the release, so a second caller waits and gets the first one's result. A
// failure is remembered too and is not asked again.
Result<SecretText> release_once(ReleaseMemory& cell, const std::function<Result<SecretText>()>& release) {
    std::lock_guard lock(cell.mutex);
    if (cell.text) return *cell.text;
    if (cell.failure) return std::unexpected(*cell.failure);
    ++cell.asked;
    auto released = release();
    if (!released) {
        cell.failure = released.error();
        return std::unexpected(released.error());
    }
    cell.text = *released;
    return *released;
}

}  // namespace tavlin::ssh_run
