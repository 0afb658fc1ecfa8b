/*
 * Holds interrupted runs in memory so that a repeat call can pick one up. After a run,
 * ssh_run_approval takes the answer left in the run's shared ask and, for an approved run, files
 * the request under its call key through keep_waiting_run. The repeat enters at
 * find_resumable_call, which tries release approvals, then waiting runs, then run approvals,
 * checking the sign-in each was kept with. The table's lookups and changes hold one mutex and drop
 * expired entries first.
 */
#include "ssh_run/waiting_runs.hpp"

#include <algorithm>

#include "credentials/answers.hpp"
#include "credentials/call_control.hpp"
#include "ssh/key_agent.hpp"

namespace tavlin::ssh_run {
namespace {

// The closing separator keeps prefix matches to one call: "run1" must not reach what is kept under
// "run10".
std::string key_prefix(const std::string& key) {
    return key + '\x1f';
}

}  // namespace

// The caller holds mutex_. An entry is gone at exactly 600 s of age, and still there at 599 s.
void WaitingSshRuns::drop_old_locked() {
    const auto now = clock_->now();
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.kept_at >= entry_life; });
}

void WaitingSshRuns::keep(const std::string& key, SshRunRequest request,
                          const std::optional<std::string>& sign_in, Clock::time_point kept_at) {
    // Kept without what belongs to this run only: a resumed run gets its own.
    request.approval_state.reset();
    // Nor with the final words read ahead and the private directory they name.
    request.final_words_ahead.reset();
    std::lock_guard lock(mutex_);
    drop_old_locked();
    // With no sign-in there is nothing to check a later repeat against, so an earlier entry goes
    // too.
    if (!sign_in) {
        entries_.erase(key);
        return;
    }
    Entry entry{std::move(request), *sign_in, kept_at};
    // Replacing comes before the capacity test, so a key already in a full table evicts nobody.
    if (auto it = entries_.find(key); it != entries_.end()) {
        it->second = std::move(entry);
        return;
    }
    if (entries_.size() >= capacity) {
        const auto oldest = std::ranges::min_element(
            entries_, [](const auto& a, const auto& b) { return a.second.kept_at < b.second.kept_at; });
        entries_.erase(oldest);
    }
    entries_.emplace(key, std::move(entry));
}

std::optional<WaitingSshRuns::Entry> WaitingSshRuns::find(const std::string& key) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

// The caller checks its copy from find without the lock, so the entry may have changed meanwhile.
// Sign-in and kept_at must still match, and of two repeats that saw the same entry only one gets
// it.
std::optional<WaitingSshRuns::Entry> WaitingSshRuns::take_if_same(const std::string& key, const Entry& seen) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    const auto it = entries_.find(key);
    if (it == entries_.end() || it->second.sign_in != seen.sign_in || it->second.kept_at != seen.kept_at)
        return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    return entry;
}

// The test runs with mutex_ held, so it must not call back into the table; the same holds for
// retain.
void WaitingSshRuns::forget(const std::function<bool(std::string_view key)>& test) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    std::erase_if(entries_, [&](const auto& kv) { return test(kv.first); });
}

void WaitingSshRuns::retain(const std::function<bool(std::string_view sign_in)>& keep) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    std::erase_if(entries_, [&](const auto& kv) { return !keep(kv.second.sign_in); });
}

std::size_t WaitingSshRuns::size() {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    return entries_.size();
}

WaitingSshRuns& waiting_ssh_runs() {
    // Never deleted, so code still running at process exit can use it.
    static WaitingSshRuns* table = new WaitingSshRuns();
    return *table;
}

void keep_waiting_run(credentials::SignInUse& client, const std::string& key, const SshRunRequest& request,
                      WaitingSshRuns& table) {
    const Clock::time_point now = table.clock().now();
    // Age counts from the approval, not from this call: a run approved at 0 s and kept again at
    // 590 s still expires at 600 s.
    const Clock::time_point kept_at = request.approved_at.value_or(now);
    const std::optional<std::string> sign_in = credentials::bound_sign_in(client);
    // Keeping an expired run could evict a live entry from a full table, so the key is only
    // cleared.
    if (now - kept_at >= WaitingSshRuns::entry_life) {
        table.forget([&](std::string_view k) { return k == key; });
        return;
    }
    table.keep(key, request, sign_in, kept_at);
}

std::optional<Json> ssh_run_approval(credentials::SignInUse& client, const SshRunRequest& request,
                                     WaitingSshRuns& table) {
    if (!request.approval_state) return std::nullopt;
    std::optional<Json> answer;
    std::string words;
    {
        SharedAsk& ask = *request.approval_state->ask;
        std::lock_guard lock(ask.mutex);
        // Moved out under the lock, so a second call finds no answer and returns none.
        answer = std::exchange(ask.answer, std::nullopt);
        words = std::exchange(ask.words, {});
    }
    if (!answer) return std::nullopt;
    if (request.approval_id) keep_waiting_run(client, request.approval_state->call_key, request, table);
    std::string approval_id;
    if (answer->is_object())
        if (auto id = answer->find("approval_id"); id != answer->end() && id->is_string()) approval_id = *id;
    return credentials::approval_required_answer(*answer, words, approval_id, "ssh_run");
}

Result<Resumable> find_resumable_call(credentials::SignInUse& client, const std::string& key,
                                      const std::string& approval_id, const ApprovalTables& tables) {
    const auto unconfirmed = [] {
        return std::unexpected(failure(texts::use_not_asked, texts::use_not_asked_message));
    };
    // Set when approval_id belongs to a release. Say a run approved under a1 met a release that
    // needs a2: a repeat naming a2 reaches the waiting run through this flag, one naming a1
    // through the request's own id.
    bool matched = false;
    if (auto kept = tables.releases->find_by_prefix(key_prefix(key), approval_id)) {
        switch (kept_approval_check(client, kept->second.sign_in)) {
            case ReuseAnswer::changed:
                tables.releases->take_kept_approval(kept->first);
                return std::unexpected(credentials::sign_in_changed_failure(false));
            case ReuseAnswer::unconfirmed:
                // Nothing is removed here, so the same repeat can be tried again once the sign-in
                // can be confirmed.
                return unconfirmed();
            case ReuseAnswer::usable:
                matched = true;
        }
    }
    // A run that met a release's approval half-way waits under the call key: the agent's repeat
    // names the release's approval, which the resumed run's release then finds.
    {
        if (auto waiting = tables.waiting->find(key);
            waiting && (matched || waiting->request.approval_id == approval_id)) {
            switch (kept_approval_check(client, waiting->sign_in)) {
                case ReuseAnswer::usable:
                    if (auto taken = tables.waiting->take_if_same(key, *waiting))
                        return Resumable(std::move(taken->request));
                    break;
                case ReuseAnswer::changed:
                    // The failure is reported only if this call removed the entry; otherwise the
                    // search goes on to the run approvals.
                    if (tables.waiting->take_if_same(key, *waiting))
                        return std::unexpected(credentials::sign_in_changed_failure(false));
                    break;
                case ReuseAnswer::unconfirmed:
                    return unconfirmed();
            }
        }
    }
    auto reused = tables.runs->reuse_kept_approval(
        key, [&](std::string_view sign_in) { return kept_approval_check(client, sign_in); });
    if (!reused) return std::unexpected(reused.error());
    if (*reused) return Resumable(*reused);
    return Resumable(matched ? std::nullopt : std::optional<std::string>(approval_id));
}

void forget_call_approvals(const std::string& key, const ApprovalTables& tables) {
    const std::string prefix = key_prefix(key);
    tables.runs->forget_kept_approvals([&](std::string_view k) { return k == key; });
    tables.waiting->forget([&](std::string_view k) { return k == key; });
    // Release and key approvals sit under longer keys that begin with the call key, hence the
    // prefix instead of equality.
    tables.releases->forget_kept_approvals([&](std::string_view k) { return k.starts_with(prefix); });
    ssh::forget_kept_key_approvals([&](const std::string& k) { return k.starts_with(prefix); });
}

}  // namespace tavlin::ssh_run
