// Approvals kept for the next identical call. When the person approved a step but the step did
// not finish (Corvane's answer was lost, or the run went back to the agent with approval_required),
// the next identical call may use that approval instead of asking again: only that next call, only
// under the same agent sign-in of this computer, and only for ten minutes.
//
// A table maps a key text (built by its users: a call key, a door's request key) to the kept
// text (an approval id, or the Idempotency-Key a credential client sent) and the sign-in it was
// kept under. An approval is never kept unbound: without a sign-in nothing is kept. Reuse asks the
// caller's check without the table's lock (it may ask Corvane) and looks again afterwards, so an
// entry that another thread used or replaced meanwhile is never used twice.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::credentials {

// What a check says of the sign-in a kept approval was given under.
enum class ReuseAnswer {
    usable,       // the same sign-in, still active: the approval may be used again
    changed,      // another sign-in: the approval is dropped
    unconfirmed,  // cannot be told now: the approval stays for a later try
};

inline constexpr std::size_t kept_approvals_capacity = 32;
// An entry this old or older is gone.
inline constexpr std::chrono::seconds kept_approval_age{600};

class KeptApprovals {
public:
    struct Entry {
        std::string approval_id;
        std::string sign_in;
        Clock::time_point kept_at;
    };

    // The clock is the uptime clock of the process unless a test gives another.
    KeptApprovals();
    explicit KeptApprovals(std::shared_ptr<Clock> clock);
    KeptApprovals(const KeptApprovals&) = delete;
    KeptApprovals& operator=(const KeptApprovals&) = delete;

    // Keeps `approval_id` under `key` bound to `sign_in`. Without a sign-in the key is removed
    // instead. A new key in a full table first evicts the entry kept earliest.
    void keep_approval(const std::string& key, std::string approval_id,
                       const std::optional<std::string>& sign_in);

    // The kept approval id once `check` (asked without the lock, given the entry's sign-in) says
    // it is usable, taken out of the table; none without an entry; "sign_in_changed" (for a call
    // that had not started) when the check says changed, the entry dropped; "use_not_asked" when
    // it cannot be confirmed (the entry stays), or when the entry changed while the check ran.
    Result<std::optional<std::string>> reuse_kept_approval(
        const std::string& key, const std::function<ReuseAnswer(std::string_view sign_in)>& check);

    // Removes every entry whose key `test` picks.
    void forget_kept_approvals(const std::function<bool(std::string_view key)>& test);

    // Removes every entry whose sign-in `keep` refuses.
    void retain(const std::function<bool(std::string_view sign_in)>& keep);

    // The first live entry whose key begins with `prefix` and that holds `approval_id`.
    std::optional<std::pair<std::string, Entry>> find_by_prefix(std::string_view prefix,
                                                                std::string_view approval_id);

    // Takes the entry under `key` out and gives it back.
    std::optional<Entry> take_kept_approval(const std::string& key);

    // The number of live entries (old ones dropped first).
    std::size_t size();

private:
    void drop_old_locked();

    std::shared_ptr<Clock> clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

// The check of a kept approval against the client's current sign-in: another known sign-in is
// changed; the same one is the client's own answer; an unknown one is changed only when the client
// says so, else unconfirmed.
ReuseAnswer kept_approval_check(SignInUse& client, std::string_view sign_in);

}  // namespace tavlin::credentials
