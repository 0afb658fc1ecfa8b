/*
 * Keeps a small table of approvals that the next identical call may use once. Every table access
 * happens under one mutex, and nearly every one first drops the entries that have aged out. Reuse
 * runs in three steps: copy the entry's sign-in under the lock, ask the caller's check without it,
 * then lock again and act only if the entry is still the one the check was asked about.
 * kept_approval_check supplies such a check from a client's current sign-in.
 */
#include "credentials/kept_approvals.hpp"

#include <algorithm>

#include "credentials/call_control.hpp"

namespace tavlin::credentials {

KeptApprovals::KeptApprovals() : KeptApprovals(uptime_clock()) {}

KeptApprovals::KeptApprovals(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

// The caller must hold the mutex. The age limit is inclusive: an entry kept at second 100 is still
// there at 699 and gone at 700.
void KeptApprovals::drop_old_locked() {
    const auto now = clock_->now();
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.kept_at >= kept_approval_age; });
}

void KeptApprovals::keep_approval(const std::string& key, std::string approval_id,
                                  const std::optional<std::string>& sign_in) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    if (!sign_in) {
        entries_.erase(key);
        return;
    }
    Entry entry{std::move(approval_id), *sign_in, clock_->now()};
    // Replacing comes before the capacity test, so renewing a key in a full table evicts nothing.
    if (auto it = entries_.find(key); it != entries_.end()) {
        it->second = std::move(entry);
        return;
    }
    if (entries_.size() >= kept_approvals_capacity) {
        const auto oldest = std::ranges::min_element(
            entries_, [](const auto& a, const auto& b) { return a.second.kept_at < b.second.kept_at; });
        entries_.erase(oldest);
    }
    entries_.emplace(key, std::move(entry));
}

Result<std::optional<std::string>> KeptApprovals::reuse_kept_approval(
    const std::string& key, const std::function<ReuseAnswer(std::string_view sign_in)>& check) {
    std::string sign_in;
    Clock::time_point kept_at;
    {
        std::lock_guard lock(mutex_);
        drop_old_locked();
        const auto it = entries_.find(key);
        if (it == entries_.end() || it->second.sign_in.empty()) return std::nullopt;
        // Copies, because once the lock is released another thread may erase the entry and leave
        // the iterator dangling.
        sign_in = it->second.sign_in;
        kept_at = it->second.kept_at;
    }

    const ReuseAnswer answer = check(sign_in);

    std::lock_guard lock(mutex_);
    drop_old_locked();
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    // The time tells a replacement under the same sign-in from the entry that was checked; the
    // check's answer says nothing about the newer one.
    if (it->second.sign_in != sign_in || it->second.kept_at != kept_at)
        return std::unexpected(failure(texts::use_not_asked_code, texts::use_not_asked_message));
    switch (answer) {
        case ReuseAnswer::usable: {
            std::string approval_id = std::move(it->second.approval_id);
            entries_.erase(it);
            return approval_id;
        }
        case ReuseAnswer::changed:
            entries_.erase(it);
            return std::unexpected(sign_in_changed_failure(false));
        // The entry keeps its first kept_at, so retries do not lengthen its ten minutes.
        case ReuseAnswer::unconfirmed:
            break;
    }
    return std::unexpected(failure(texts::use_not_asked_code, texts::use_not_asked_message));
}

void KeptApprovals::forget_kept_approvals(const std::function<bool(std::string_view key)>& test) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    // The test runs under the mutex, which is not recursive, so it must not call back into this
    // object.
    std::erase_if(entries_, [&](const auto& kv) { return test(kv.first); });
}

void KeptApprovals::retain(const std::function<bool(std::string_view sign_in)>& keep) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    std::erase_if(entries_, [&](const auto& kv) { return !keep(kv.second.sign_in); });
}

std::optional<KeptApprovals::Entry> KeptApprovals::take_kept_approval(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    return entry;
}

std::optional<std::pair<std::string, KeptApprovals::Entry>> KeptApprovals::find_by_prefix(
    std::string_view prefix, std::string_view approval_id) {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    for (const auto& [key, entry] : entries_)
        if (std::string_view(key).starts_with(prefix) && entry.approval_id == approval_id)
            return std::pair{key, entry};
    return std::nullopt;
}

std::size_t KeptApprovals::size() {
    std::lock_guard lock(mutex_);
    drop_old_locked();
    return entries_.size();
}

ReuseAnswer kept_approval_check(SignInUse& client, std::string_view sign_in) {
    // A known, different sign-in settles it without asking the client further. With no known
    // sign-in, even an answer of same gives only unconfirmed, because usable needs both.
    const std::optional<std::string> current = client.held_sign_in_id();
    if (current && *current != sign_in) return ReuseAnswer::changed;
    const SameSignIn same = client.sign_in_still_same(sign_in);
    if (same == SameSignIn::changed) return ReuseAnswer::changed;
    if (current && same == SameSignIn::same) return ReuseAnswer::usable;
    return ReuseAnswer::unconfirmed;
}

}  // namespace tavlin::credentials
