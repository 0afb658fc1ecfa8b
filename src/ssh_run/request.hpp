// One prepared ssh run: everything a run needs except the live pieces (askpass server, private
// directory, agents), and the call key that kept approvals and waiting runs are filed under.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "ssh/private_dir.hpp"
#include "ssh/run_config.hpp"
#include "ssh_run/lookup.hpp"

namespace tavlin::ssh_run {

class SudoFeeder;

// The call's shared ask: filled by an askpass release that met the person's approval half-way,
// taken out after the run to answer the agent.
struct SharedAsk {
    std::mutex mutex;
    std::optional<Json> answer;  // Corvane's approval_required answer, its "approval_id" set
    std::string words;           // the label of what was asked
};

// What a run's askpass release needs to meet an approval.
struct ApprovalState {
    std::string call_key = {};
    std::optional<std::string> check_approval_id = {};  // checked when the command starts
    std::optional<std::string> agent_approval_id = {};  // the one the agent named
    std::string purpose = {};
    std::shared_ptr<SharedAsk> ask = std::make_shared<SharedAsk>();
};

struct BackgroundStart {
    std::string run_id;
    std::int64_t limit_seconds = 0;
};

// A reading of ssh's settings that may still be under way.
using SettingsReading = std::shared_future<Result<ssh::SshDestination>>;

// A reading whose answer is already there.
inline SettingsReading settings_read(ssh::SshDestination settings) {
    std::promise<Result<ssh::SshDestination>> read;
    read.set_value(std::move(settings));
    return read.get_future().share();
}

// The reading of a direct run's final words started before the run knows its login for sure (a
// run whose login comes with its release, read while Corvane answers): the private directory and
// the configuration file's name the words were built with, the configuration's text, the words
// and ssh's answer for them (maybe still under way). The run takes them when its own words and text are
// these, else reads afresh.
struct FinalWordsAhead {
    std::shared_ptr<const ssh::PrivateDir> dir;
    std::vector<std::string> extra_options;
    ssh::RunConfigFile config;
    std::vector<std::string> words;
    // The configuration's text the reading was given (none when there was none to give) and
    // ssh's answer.
    struct Reading {
        std::optional<std::string> config_text;
        Result<ssh::SshDestination> settings;
    };
    std::shared_future<Reading> reading;
    // Set by the run that takes them: a file of that name is written once.
    mutable std::atomic<bool> taken = false;
};

struct SshRunRequest {
    std::string item_id;
    std::string title;
    std::string granted_host;
    std::string ssh_host;
    std::uint16_t port = 22;
    std::string user;
    std::vector<std::string> ssh_argv;
    std::vector<std::string> extra_options;
    LoginPlan login_plan;
    std::string probe_nonce;
    std::optional<std::string> approval_id;
    std::optional<Clock::time_point> approved_at;
    std::optional<JumpRoute> jump_route;
    std::optional<std::string> jump_run_fingerprint;
    std::optional<std::string> remote_command;
    std::optional<std::string> host_fingerprint;
    std::optional<std::string> login_problem;
    std::optional<std::string> elevate;
    std::optional<BackgroundStart> background;
    std::optional<ApprovalState> approval_state;
    std::optional<std::string> probe_command;
    std::optional<std::string> run_mark;
    std::optional<std::string> via_run_mark;
    // The server item as described while preparing this run, handed to the vault agent's plan so
    // it does not ask for it again; left out of a run kept for later, whose plan reads it afresh.
    std::optional<Json> described_item;
    // `ssh -G`'s answer for the words the run's own configuration is written from (the words
    // with it), read while Corvane answered the execute and maybe still under way: the run waits
    // for it only when it needs the answer, and reads the words itself when it failed or when
    // there is none.
    std::optional<std::pair<std::vector<std::string>, SettingsReading>> config_read;
    // The final words read ahead, while Corvane answered, for the login and command the run was
    // expected to take; left out of a run kept for later.
    std::shared_ptr<const FinalWordsAhead> final_words_ahead;
    // An elevated run's side of sudo's password exchange (set just before the run).
    std::shared_ptr<SudoFeeder> sudo_feeder;
    bool user_confirmed = false;
    bool recorded = false;
    bool login_key_file = false;
    bool probe = false;
    bool root_recheck = false;
    ShellKind shell = ShellKind::posix;
};

// A copy with `command` as the remote command (and the last word of the ssh words) and the probe
// flag as given.
SshRunRequest request_with_command(const SshRunRequest& request, const std::string& command, bool probe);
// The copy for the run after a separate probe: the command the probe was put around, unprobed.
SshRunRequest request_after_probe(const SshRunRequest& request);

// Eight texts joined with byte 0x1F: server id, jump server id, login id, user, command, elevate,
// "bg" for a background run, run id (each empty when absent).
std::string call_key(std::string_view item_id, std::string_view jump_id, std::string_view login_id,
                     std::string_view user, std::string_view command, std::string_view elevate,
                     bool background, std::string_view run_id);

}  // namespace tavlin::ssh_run
