// Runs that met the person's approval half-way. When ssh asks for the login's password and
// Corvane must first ask the person, the run ends without the value and the agent is told
// approval_required; the prepared run is kept here so that the agent's repeat call (same
// arguments and the approval_id) resumes exactly that run instead of preparing a new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "credentials/credential_client.hpp"
#include "ssh_run/kept_approvals.hpp"
#include "ssh_run/request.hpp"

namespace tavlin::ssh_run {

class WaitingSshRuns {
public:
    struct Entry {
        SshRunRequest request;
        std::string sign_in;
        Clock::time_point kept_at;
    };
    static constexpr std::size_t capacity = 32;
    // How long after the run was first allowed an entry is kept.
    static constexpr std::chrono::seconds entry_life{600};

    explicit WaitingSshRuns(Clock& clock = SteadyClock::shared()) : clock_(&clock) {}

    Clock& clock() { return *clock_; }
    // Keeps (or replaces) the entry under the key; a new key in a full table evicts the entry kept
    // earliest. Without a sign-in the key's entry is removed instead.
    void keep(const std::string& key, SshRunRequest request, const std::optional<std::string>& sign_in,
              Clock::time_point kept_at);
    // A copy of the entry under the key, old ones dropped first.
    std::optional<Entry> find(const std::string& key);
    // Takes the entry out when it is still the one seen (same sign-in and kept_at).
    std::optional<Entry> take_if_same(const std::string& key, const Entry& seen);
    void forget(const std::function<bool(std::string_view key)>& test);
    void retain(const std::function<bool(std::string_view sign_in)>& keep);
    std::size_t size();

private:
    void drop_old_locked();
    Clock* clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

WaitingSshRuns& waiting_ssh_runs();

// The tables a repeat call consults; the process's own unless a test gives others.
struct ApprovalTables {
    KeptApprovals* runs = &kept_run_approvals();
    KeptApprovals* releases = &kept_release_approvals();
    WaitingSshRuns* waiting = &waiting_ssh_runs();
};

// Keeps the call for its repeat, unless its approval is more than 599 seconds old.
void keep_waiting_run(credentials::SignInUse& client, const std::string& key, const SshRunRequest& request,
                      WaitingSshRuns& table = waiting_ssh_runs());

// After a run: the approval_required answer for the agent when a release met the person's
// approval during it (the call kept when the run was itself approved), else none.
std::optional<Json> ssh_run_approval(credentials::SignInUse& client, const SshRunRequest& request,
                                     WaitingSshRuns& table = waiting_ssh_runs());

// What a repeat call (one with an approval_id) finds: a waiting run to resume as it is, or the
// approval id the execute is sent with (none when the agent's approval_id is a release's, which
// the execute door has no use for).
using Resumable = std::variant<SshRunRequest, std::optional<std::string>>;
Result<Resumable> find_resumable_call(credentials::SignInUse& client, const std::string& key,
                                      const std::string& approval_id, const ApprovalTables& tables = {});

// Forgets what is kept for the call: its run approval and waiting run, and the release approvals
// under it.
void forget_call_approvals(const std::string& key, const ApprovalTables& tables = {});

}  // namespace tavlin::ssh_run
