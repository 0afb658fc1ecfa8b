// What runs that carry secrets share (the env runs, the env-file sends and the terminal AI run):
// the texts that name a run's target and its variables in a release's associated data, the check
// of that data, the opening of a released values list, the fixed ssh options of a run that must not
// use the person's ssh setup, the local READY run, the one-time memory of an askpass release, and
// the table that keeps an approved terminal AI run for its retry.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "ssh/private_dir.hpp"
#include "ssh/run_config.hpp"

namespace tavlin::ssh_run {

namespace texts::support {
inline constexpr std::string_view seal_invalid = "seal_invalid";
inline constexpr std::string_view another_run =
    "Corvane's sealed answer is for another run than the one asked";
inline constexpr std::string_view not_the_values = "Corvane's sealed answer is not the run's values";
inline constexpr std::string_view ai_run_context = "terminal_ai_run";
inline constexpr std::string_view local_ready_script =
    "cd \"$HOME\" 2>/dev/null; n=$1; c=$2; shift 2; echo \"TAVLIN-RUN-READY-$n\"; for v in \"$@\"; do IFS= "
    "read -r "
    "x || exit 97; export \"$v=$x\"; done; unset x v n; exec /bin/sh -c \"$c\" </dev/null";
}  // namespace texts::support

// Keeps an approved run for its retry: entries more than 599 seconds old go whenever one is kept.
template <class Record>
class ApprovedRuns {
public:
    struct Entry {
        Record record;
        std::string approval_id;
        Clock::time_point kept_at;
    };
    explicit ApprovedRuns(Clock& clock = SteadyClock::shared()) : clock_(&clock) {}
    void keep(const std::string& key, Record record, std::string approval_id) {
        std::lock_guard lock(mutex_);
        const auto now = clock_->now();
        std::erase_if(entries_,
                      [&](const auto& kv) { return now - kv.second.kept_at >= std::chrono::seconds(600); });
        entries_.insert_or_assign(key, Entry{std::move(record), std::move(approval_id), now});
    }
    std::optional<Entry> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        return it->second;
    }

private:
    Clock* clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};
template <class Record>
void keep_approved_ai_run(ApprovedRuns<Record>& table, const std::string& key, Record record,
                          std::string approval_id) {
    table.keep(key, std::move(record), std::move(approval_id));
}

// A run's target: this computer, or a server by its SSH host text and pinned fingerprint.
struct RunTarget {
    bool local = false;
    std::string ssh_host = {};
    std::optional<std::string> fingerprint = {};
};
// "local", or "server:{caller's text}@{ssh host}#{fingerprint or -}".
std::string run_target_key(const RunTarget& target, std::string_view text);

struct EnvVariable {
    std::string name;
    std::string secret;
    std::string field;
};
// "{name}={secret}:{field}" for each, joined with "|".
std::string env_spec_text(const std::vector<EnvVariable>& variables);

// The terminal AI run's check of a sealed answer's associated data: the release reference, or
// "seal_invalid".
Result<std::string> check_release_aad(const Json& sealed,
                                      const std::optional<std::string>& expected_reference,
                                      std::string_view target_key, std::string_view command_sha256,
                                      std::string_view env_spec);

// The values the run asked for, in the asked order, from the opened plaintext (wiped here).
using ReleasedValue = std::pair<std::string, SecretText>;
Result<std::vector<ReleasedValue>> open_released_values(SecretBytes plaintext,
                                                        const std::vector<std::string>& names);

// "-F" "/dev/null" "-o" "StrictHostKeyChecking=yes" "-o" "UpdateHostKeys=no".
std::vector<std::string> pinned_ssh_options();

// base_ssh_options, the arguments, then with a pin the person's known_hosts lines that carry it.
Result<std::vector<std::string>> ssh_args_for_pinned_host(const std::vector<std::string>& arguments,
                                                          const std::optional<std::string>& pin,
                                                          std::string_view destination,
                                                          const std::vector<std::string>& destination_words,
                                                          const ssh::SshSettingsReader& resolver,
                                                          const ssh::PrivateDir& dir);

// "/usr/bin/env" "-i", the kept environment, then the local READY script with the nonce, the
// command and the variable names.
std::vector<std::string> local_env_run_argv(
    const std::vector<std::pair<std::string, std::string>>& environment, std::string_view nonce,
    std::string_view command, const std::vector<std::string>& names);

// The memory of one askpass release: the text once released, or the failure, and how many times
// the release was asked.
struct ReleaseMemory {
    std::mutex mutex;
    std::optional<SecretText> text;
    std::optional<Failure> failure;
    int asked = 0;
};
Result<SecretText> release_once(ReleaseMemory& cell, const std::function<Result<SecretText>()>& release);

}  // namespace tavlin::ssh_run
