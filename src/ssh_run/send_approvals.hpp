// Approvals of sends kept between an agent's two calls, and the one result report a release owes
// Corvane.
//
// A send of a secret to a server (into an env file, or into a run's environment) is two calls of
// a tool: the first asks Corvane and answers approval_required; the second, after the person
// tapped, gets the value sealed to the one-time key that went with the first. So the key is kept
// here, bound to the approval, the exact send and the agent sign-in that asked, until the second
// call takes it. Keys go after 10 minutes, entries after 70; at most 32 entries hold a key and
// 128 entries are kept in all.
//
// Every release has one SendOutcomeReporter: whatever happens afterwards, Corvane gets exactly one
// result for it, or none when the value was handed over and nobody can tell how that ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "ssh/credential_calls.hpp"

namespace tavlin::ssh_run {

namespace texts::send_approvals {
inline constexpr std::string_view approval_invalid = "approval_invalid";
inline constexpr std::string_view not_held_message =
    "This computer does not hold that approval: Tavlin Zuzid's agent connection started after it was raised, "
    "or "
    "another computer raised it. {}";
inline constexpr std::string_view another_send_message =
    "That approval was raised for another send (another secret, file, variable or server). Call again with "
    "exactly the arguments it was raised for, or: {}";
inline constexpr std::string_view approval_timed_out = "approval_timed_out";
inline constexpr std::string_view expired_message = "That approval expired{} before this send used it. {}";

inline constexpr std::string_view claim_not_used = "claim_not_used";
inline constexpr std::string_view claim_not_used_message =
    "{} The approval for this was already used, so it can't be used again. To try again, start again without "
    "an "
    "approval_id: the person approves it anew.";
inline constexpr std::string_view not_confirmed_sentence =
    "Tavlin could not confirm just now that this computer's agent sign-in is the same one, is still active "
    "and "
    "may be used, so a step of this login was not asked for.";
inline constexpr std::string_view no_answer_sentence = "Corvane gave no answer to a step of this login.";

inline constexpr std::string_view outcome_failed = "failed";
}  // namespace texts::send_approvals

inline constexpr std::size_t send_approvals_with_key = 32;
inline constexpr std::size_t send_approvals_total = 128;
// An entry older than this (in whole seconds) loses its key; older than the second it goes.
inline constexpr std::int64_t send_key_age_limit = 599;
inline constexpr std::int64_t send_entry_age_limit = 4199;

class SendApprovals {
public:
    explicit SendApprovals(Clock& clock = SteadyClock::shared()) : clock_(&clock) {}
    SendApprovals(const SendApprovals&) = delete;
    SendApprovals& operator=(const SendApprovals&) = delete;

    // Keeps the one-time key of an approval answer; without a sign-in nothing is kept. Keeping
    // the same approval of the same send again replaces it and restarts its age.
    void keep_send_approval(const std::optional<std::string>& sign_in, std::string_view approval_id,
                            ssh::OneTimeKey key, std::string_view send_key,
                            const std::optional<std::string>& expires_at);

    // The newest approval of this send that still holds its key.
    std::optional<std::string> latest_kept_send_approval(std::string_view send_key);

    // Takes the kept key out (a kept approval is used once). The sign-in is asked outside the
    // table's lock and the entry looked at again under it. `instruction` tells the agent how to
    // start over.
    Result<ssh::OneTimeKey> use_kept_send_approval(ssh::CredentialCalls& client, std::string_view approval_id,
                                                   std::string_view send_key, std::string_view instruction);

    // Removes every entry whose sign-in `keep` refuses (no ageing).
    void retain(const std::function<bool(std::string_view sign_in)>& keep);

    std::size_t size();
    std::size_t size_with_key();

private:
    struct Entry {
        std::string send_key;
        std::string sign_in;
        std::optional<ssh::OneTimeKey> key;
        std::optional<std::string> expires_at;
        Clock::time_point stored_at;
    };

    void age_out_send_approvals();

    Clock* clock_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

// The process's table.
SendApprovals& send_approvals();

// The message of a release that failed because Corvane never answered a step (the codes of
// server_not_reached): the reason sentence for `code`, then that the approval was used.
std::string claim_not_used_message(std::string_view code);

// Sends a result report to Corvane; true when Corvane accepted it.
using SendReport = std::function<bool(std::string_view outcome, const Json& details)>;

// The one result report of a release. `given` is set when the value reached the remote script
// (and cleared when the runner could not write it in time); `reported` once an outcome was
// reported, or deliberately left unreported. When the reporter finishes with neither set, it
// reports "failed" with its reason.
class SendOutcomeReporter {
public:
    SendOutcomeReporter(SendReport report, std::string reason);
    SendOutcomeReporter(const SendOutcomeReporter&) = delete;
    SendOutcomeReporter& operator=(const SendOutcomeReporter&) = delete;
    ~SendOutcomeReporter();

    void mark_given() { given_.store(true); }
    void clear_given() { given_.store(false); }
    bool given() const { return given_.load(); }
    bool reported() const { return reported_.load(); }

    // Reports the outcome unless one was reported already (then false, nothing sent).
    bool report(std::string_view outcome, const Json& details);
    // Leaves the release without a result ("may have run", "unknown").
    void mark_reported() { reported_.store(true); }
    // Reports `outcome` when there is one, else leaves the release without a result; answers
    // whether Corvane accepted a report (an answer's "recorded").
    bool settle(const std::optional<std::string>& outcome, const Json& details);
    // The reporter's drop: "failed" with its reason when neither flag is set.
    void finish();

private:
    SendReport report_;
    std::string reason_;
    std::atomic<bool> given_{false};
    std::atomic<bool> reported_{false};
};

// ---- the claim of a send, with its kept approval -----------------------------------------------

// The credential client's secret-to-server door: the request and the approval id it carries
// (without one, one request; with one, the client waits for the person's answer).
using SecretToServer =
    std::function<Result<Json>(const Json& request, const std::optional<std::string>& approval_id)>;

// What a claim's approval answer becomes for the agent.
struct ClaimApproval {
    std::string approval_id;
    Json answer;
    std::string notice;
    std::optional<std::string> expires_at;
};

struct ClaimSpec {
    std::string send_key;                    // the SendKey or EnvRunKey
    std::optional<std::string> approval_id;  // the call's "approval_id" argument
    std::string start_over;                  // the sentence for a kept approval that cannot be used
    // The request, given the one-time public key (base64url, unpadded).
    std::function<Json(std::string_view public_key)> build_claim;
    // The agent's answer for Corvane's approval answer, given the approval id the call carried.
    std::function<Result<ClaimApproval>(const Json& answer, const std::optional<std::string>& carried)>
        approval;
};

// A claim that Corvane answered with a release.
struct ClaimRelease {
    Json release;
    Json claim;
    ssh::OneTimeKey key;
    std::optional<std::string> approval_id;  // the one the call carried (given or kept)
};

// Either the approval answer to give the agent, or the release.
struct ClaimOutcome {
    std::optional<Json> approval_answer;
    std::optional<ClaimRelease> release;
};

// An agent's claim (an env run's or a send's): the approval id is the argument, else the newest
// kept approval of this send; the call is started; the one-time key is a new one (the sign-in
// must be knowable) or, with an approval id, the kept one (after confirm_use); the claim goes out.
// An approval answer keeps the key for the next call and tells the person through `notify`; a
// failure that means Corvane never answered keeps an approval that was used again.
Result<ClaimOutcome> claim_with_kept_approval(ssh::CredentialCalls& client,
                                              const SecretToServer& secret_to_server, SendApprovals& table,
                                              const ClaimSpec& claim_ask,
                                              const std::function<void(std::string_view)>& notify);

// The window's send: one request that must ask for approval, the notice for the person, then the
// same request with Corvane's approval id, waiting for the person. An answer that asks again is
// "unexpected_answer".
Result<Json> ask_and_wait_for_send(const SecretToServer& secret_to_server, const Json& claim,
                                   const std::function<void(std::string_view)>& notify,
                                   const std::function<Result<std::string>(const Json& answer)>& notice_for);

}  // namespace tavlin::ssh_run
