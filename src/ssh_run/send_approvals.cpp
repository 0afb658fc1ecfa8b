/*
 * Holds the one-time key of a secret send while an approval is pending, so that a later call can
 * finish with the same key. A claim either makes a new key or takes a kept one out of the table,
 * sends the public half, and then stores the key again or hands it to the caller with the answer.
 * Table entries are found by approval id and send key, are tied to a sign-in, and are guarded by
 * one mutex. A separate helper does both asks within one call and does not use the table, and a
 * reporter sends at most one outcome per send.
 */
#include "ssh_run/send_approvals.hpp"

#include <algorithm>
#include <utility>

#include "core/encoding.hpp"
#include "credentials/call_control.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/host_trust.hpp"
#include "ssh/key_agent.hpp"
#include "ssh_run/kept_approvals.hpp"

namespace tavlin::ssh_run {

namespace {

namespace t = texts::send_approvals;

// The approval id is recovered by cutting at the first separator, so an id must not contain this
// character.
constexpr char unit_separator = '\x1f';

// With an empty send key this gives a prefix that fits every send under one approval. The trailing
// separator keeps "a1" from matching entries of "a12".
std::string table_key(std::string_view approval_id, std::string_view send_key) {
    std::string key(approval_id);
    key += unit_separator;
    key += send_key;
    return key;
}

Failure templated(std::string_view code, std::string_view text, const std::vector<std::string_view>& values) {
    return failure_with_message(code, ssh::fill_text(text, values));
}

}  // namespace

// The caller must hold mutex_. Ages are cut to whole seconds and compared with ">", so with a
// limit of 10 an entry of 10.9 seconds still stays. An entry can outlive its key, which lets a
// late call be told that the approval timed out instead of that it is unknown.
void SendApprovals::age_out_send_approvals() {
    const Clock::time_point now = clock_->now();
    const auto age = [&](const Entry& entry) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored_at).count();
    };
    std::erase_if(entries_, [&](const auto& item) { return age(item.second) > send_entry_age_limit; });
    for (auto& [key, entry] : entries_)
        if (entry.key && age(entry) > send_key_age_limit) entry.key.reset();
}

void SendApprovals::keep_send_approval(const std::optional<std::string>& sign_in,
                                       std::string_view approval_id, ssh::OneTimeKey key,
                                       std::string_view send_key,
                                       const std::optional<std::string>& expires_at) {
    const Clock::time_point now = clock_->now();
    // Later use depends on comparing sign-ins, so a key without one is dropped instead of stored.
    if (!sign_in) return;
    std::lock_guard lock(mutex_);
    age_out_send_approvals();
    const auto earliest = [&](bool with_key) {
        auto found = entries_.end();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.key.has_value() == with_key &&
                (found == entries_.end() || it->second.stored_at < found->second.stored_at))
                found = it;
        return found;
    };
    // Makes room before the insert: with a limit of 3 and three keyed entries, the oldest goes and
    // the new one is again the third.
    while (std::count_if(entries_.begin(), entries_.end(), [](const auto& e) {
               return e.second.key.has_value();
           }) >= static_cast<std::ptrdiff_t>(send_approvals_with_key))
        entries_.erase(earliest(true));
    // Only entries without a key are given up for the total. When none is left the loop stops, so
    // a usable key is not lost here.
    while (entries_.size() > send_approvals_total - 1) {
        const auto oldest = earliest(false);
        if (oldest == entries_.end()) break;
        entries_.erase(oldest);
    }
    entries_.insert_or_assign(table_key(approval_id, send_key),
                              Entry{std::string(send_key), *sign_in, std::move(key), expires_at, now});
}

// Entries whose key has aged out are passed over. The sign-in is not compared here;
// use_kept_send_approval does that before it gives the key out.
std::optional<std::string> SendApprovals::latest_kept_send_approval(std::string_view send_key) {
    std::lock_guard lock(mutex_);
    age_out_send_approvals();
    const std::pair<const std::string, Entry>* newest = nullptr;
    for (const auto& item : entries_)
        if (item.second.send_key == send_key && item.second.key &&
            (newest == nullptr || item.second.stored_at >= newest->second.stored_at))
            newest = &item;
    if (newest == nullptr) return std::nullopt;
    return newest->first.substr(0, newest->first.find(unit_separator));
}

// Works in two locked steps with the sign-in check between them, so the table stays free while the
// client is asked. The entry may change in that gap, so the second step looks it up afresh.
Result<ssh::OneTimeKey> SendApprovals::use_kept_send_approval(ssh::CredentialCalls& client,
                                                              std::string_view approval_id,
                                                              std::string_view send_key,
                                                              std::string_view instruction) {
    const std::string key = table_key(approval_id, send_key);
    std::optional<std::string> seen_sign_in;
    {
        std::lock_guard lock(mutex_);
        if (const auto found = entries_.find(key); found != entries_.end())
            seen_sign_in = found->second.sign_in;
    }
    // Asked without the lock: these may ask Corvane.
    const std::optional<std::string> current = client.bound_sign_in();
    if (seen_sign_in) {
        switch (ssh::check_release_with_client(client, *seen_sign_in)) {
            case ssh::ReuseAnswer::changed: {
                std::lock_guard lock(mutex_);
                entries_.erase(key);
                return std::unexpected(credentials::sign_in_changed_failure(false));
            }
            // The entry stays, unlike after a changed sign-in, so the same approval can be tried
            // again once the sign-in can be confirmed.
            case ssh::ReuseAnswer::unconfirmed:
                return std::unexpected(failure(texts::use_not_asked, texts::use_not_asked_message));
            case ssh::ReuseAnswer::usable:
                break;
        }
    }

    std::lock_guard lock(mutex_);
    age_out_send_approvals();
    if (entries_.empty())
        return std::unexpected(templated(t::approval_invalid, t::not_held_message, {instruction}));
    if (const auto found = entries_.find(key); found != entries_.end()) {
        // Catches an entry that was added or replaced during the unlocked check: its sign-in is
        // not the one just confirmed.
        if (!seen_sign_in || found->second.sign_in != *seen_sign_in)
            return std::unexpected(credentials::sign_in_changed_failure(false));
        if (!found->second.key) {
            const std::string at =
                found->second.expires_at ? " at " + *found->second.expires_at : std::string();
            return std::unexpected(templated(t::approval_timed_out, t::expired_message, {at, instruction}));
        }
        // The key is moved out before the erase destroys its entry. A second use of the same
        // approval finds nothing, which keeps the key to one use.
        ssh::OneTimeKey kept = std::move(*found->second.key);
        entries_.erase(found);
        return kept;
    }
    // The approval may be held for a different send. That is said only when the entry belongs to
    // the current sign-in; otherwise the answer is the same as for an unknown approval.
    const std::string prefix = table_key(approval_id, "");
    for (const auto& [other, entry] : entries_)
        if (other.starts_with(prefix) && current && entry.sign_in == *current)
            return std::unexpected(templated(t::approval_invalid, t::another_send_message, {instruction}));
    return std::unexpected(templated(t::approval_invalid, t::not_held_message, {instruction}));
}

// The callback runs while mutex_ is held, so a slow one holds up every other use of the table.
void SendApprovals::retain(const std::function<bool(std::string_view sign_in)>& keep) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& item) { return !keep(item.second.sign_in); });
}

std::size_t SendApprovals::size() {
    std::lock_guard lock(mutex_);
    age_out_send_approvals();
    return entries_.size();
}

std::size_t SendApprovals::size_with_key() {
    std::lock_guard lock(mutex_);
    age_out_send_approvals();
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                  [](const auto& e) { return e.second.key.has_value(); }));
}

SendApprovals& send_approvals() {
    // Allocated once and not deleted, so the table stays usable while other static objects are
    // destroyed at exit.
    static SendApprovals* table = new SendApprovals();
    return *table;
}

std::string claim_not_used_message(std::string_view code) {
    return ssh::fill_text(t::claim_not_used_message,
                          {code == texts::use_not_asked ? t::not_confirmed_sentence : t::no_answer_sentence});
}

SendOutcomeReporter::SendOutcomeReporter(SendReport report, std::string reason)
    : report_(std::move(report)), reason_(std::move(reason)) {}

SendOutcomeReporter::~SendOutcomeReporter() {
    finish();
}

// The atomic exchange lets one caller through, even when two threads report together. False can
// mean already reported, no report function, or a false from that function.
bool SendOutcomeReporter::report(std::string_view outcome, const Json& details) {
    if (reported_.exchange(true)) return false;
    return report_ ? report_(outcome, details) : false;
}

bool SendOutcomeReporter::settle(const std::optional<std::string>& outcome, const Json& details) {
    if (outcome) return report(*outcome, details);
    mark_reported();
    return false;
}

// Runs from the destructor, so a send that leaves early without an outcome is reported as failed
// with the stored reason.
void SendOutcomeReporter::finish() {
    if (given_.load()) return;
    if (reported_.exchange(true)) return;
    if (report_) (void)report_(t::outcome_failed, Json{{"reason", reason_}});
}

namespace {

// Only a JSON true counts; a missing field, a number or the string "true" does not.
bool asks_approval(const Json& answer) {
    if (!answer.is_object()) return false;
    for (const char* key : {"approval_required", "approval_pending"}) {
        const auto it = answer.find(key);
        if (it != answer.end() && it->is_boolean() && it->get<bool>()) return true;
    }
    return false;
}

}  // namespace

Result<ClaimOutcome> claim_with_kept_approval(ssh::CredentialCalls& client,
                                              const SecretToServer& secret_to_server, SendApprovals& table,
                                              const ClaimSpec& claim_ask,
                                              const std::function<void(std::string_view)>& notify) {
    std::optional<std::string> approval_id = claim_ask.approval_id;
    // Without an id from the caller, the newest kept approval for the same send is resumed. If
    // there is none, the call starts a new claim.
    if (!approval_id) approval_id = table.latest_kept_send_approval(claim_ask.send_key);
    TRY(client.start_call());

    std::optional<ssh::OneTimeKey> key;
    if (!approval_id) {
        TRY(ssh::current_sign_in_key(client));
        key = TRY(client.one_time_key());
    } else {
        // Must come before the key is taken: taking it empties the entry, so a refusal here leaves
        // the approval in the table.
        TRY(client.confirm_use());
        key =
            TRY(table.use_kept_send_approval(client, *approval_id, claim_ask.send_key, claim_ask.start_over));
    }
    Json claim = claim_ask.build_claim(base64url_encode(key->public_key));

    Result<Json> answer = secret_to_server(claim, approval_id);
    if (!answer) {
        // The key has already left the table. It is put back when the server was not reached, so
        // the approval can be retried; after other errors it is dropped with this call.
        if (approval_id && credentials::server_not_reached(answer.error().code))
            table.keep_send_approval(client.bound_sign_in(), *approval_id, std::move(*key),
                                     claim_ask.send_key, std::nullopt);
        return std::unexpected(answer.error());
    }
    if (asks_approval(*answer)) {
        ClaimApproval approval = TRY(claim_ask.approval(*answer, approval_id));
        if (notify) notify(approval.notice);
        // The claim carried this key's public half, so the private half must be there when the
        // approved call comes. A resumed approval that is still pending passes here again and
        // stores its key anew.
        table.keep_send_approval(client.bound_sign_in(), approval.approval_id, std::move(*key),
                                 claim_ask.send_key, approval.expires_at);
        return ClaimOutcome{std::move(approval.answer), std::nullopt};
    }
    // Exactly one half of the outcome is set: an answer to pass on while approval is pending, or
    // the release with the claim and key that belong to it.
    return ClaimOutcome{std::nullopt,
                        ClaimRelease{std::move(*answer), std::move(claim), std::move(*key), approval_id}};
}

Result<Json> ask_and_wait_for_send(const SecretToServer& secret_to_server, const Json& claim,
                                   const std::function<void(std::string_view)>& notify,
                                   const std::function<Result<std::string>(const Json& answer)>& notice_for) {
    const Json first = TRY(secret_to_server(claim, std::nullopt));
    const std::string notice = TRY(notice_for(first));
    if (notify) notify(notice);
    std::string approval_id;
    if (const auto it = first.find("approval_id"); it != first.end() && it->is_string())
        approval_id = it->get<std::string>();
    Json release = TRY(secret_to_server(claim, approval_id));
    // A second request for approval ends the send as a failure, so there are at most two asks.
    if (asks_approval(release))
        return std::unexpected(failure("unexpected_answer", "Corvane asked for approval again"));
    return release;
}

}  // namespace tavlin::ssh_run
