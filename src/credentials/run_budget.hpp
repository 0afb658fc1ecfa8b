// How much a running program may ask the person. A program an SSH run starts (ssh for ssh_run,
// ssh with released values, a secret's delivery) may need approvals while it runs: each signature
// its vault agent makes can put a request on the person's phone. A run may ask at most twice
// beyond what was asked when it started, and may wait for the person at most 3 minutes in all;
// the time spent waiting for the person does not count against the run's own time limit.
//
// The run's credential client is made known to every step on the run's thread through a
// thread-local run context (the run scope); the budget reads from it how many approvals the
// client has asked for. The run approval state, the approval-wait counter, the done-flag holder
// and the pending approval's text live in the client's hooks, so every copy of them (the call
// registry's among them) sees them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "credentials/client_hooks.hpp"

namespace tavlin::credentials {

class CredentialClient;

namespace texts {
inline constexpr std::string_view asked_more_than_twice =
    "tavlin: this run asked the person to approve more than twice, so it was stopped, and the approval it "
    "still waited for was withdrawn.\n";
inline constexpr std::string_view waited_more_than_three_minutes =
    "tavlin: this run waited for the person's approval for more than 3 minutes in all, so it was stopped, "
    "and "
    "the approval it waited for was withdrawn.\n";
}  // namespace texts

// ---- what a client's hooks hold for its runs ---------------------------------------------------

// The approvals a client has asked the person for: a count that only grows, and the approval it
// waits for.
struct RunApprovalState {
    std::mutex mutex;
    std::uint64_t asks = 0;
    std::optional<std::string> approval_id;
};

struct RunApprovals {
    std::uint64_t asks = 0;
    std::optional<std::string> approval_id;
};

// The client's run approval state, made on first use (every copy of the hooks shares it).
std::shared_ptr<RunApprovalState> run_approval_state_of(const ClientHooks& hooks);
// Copied under its lock.
RunApprovals run_approval_state(RunApprovalState& state);
RunApprovals run_approval_state(const ClientHooks& hooks);
// One more ask, for `approval_id`.
void note_approval_ask(const ClientHooks& hooks, std::string approval_id);

// The number of the client's approval waits in progress.
std::shared_ptr<std::atomic<std::size_t>> approval_waits_of(const ClientHooks& hooks);

// What the person was last told to tap for the client's pending approval.
void set_pending_approval_text(const ClientHooks& hooks, std::string text);
std::optional<std::string> pending_approval_text(const ClientHooks& hooks);

// The done flag of the client's newest run scope: true while it is open; none before any.
std::shared_ptr<std::atomic<bool>> current_done_flag(const ClientHooks& hooks);

// ---- the budget --------------------------------------------------------------------------------

inline constexpr std::uint64_t allowed_run_asks = 2;
inline constexpr std::chrono::seconds run_approval_budget{180};

struct RunBudget {
    std::optional<std::string> stop_message;
    std::uint64_t allowed_asks = allowed_run_asks;
    // The run's time limit as a point on `clock`; moved later by the time spent waiting for the
    // person.
    Clock::time_point deadline;
    Clock::time_point last_mark;
    Clock::duration approval_wait{};
    Clock::duration approval_budget = run_approval_budget;
    Clock* clock = nullptr;
};

// A budget for a run of `time_limit` from now on `clock` (the uptime clock unless a test gives
// another).
RunBudget new_run_budget(Clock::duration time_limit, Clock& clock);

// Ticks the run's budget: called when the run starts, after every wait step and when its program
// ended. Answers now; sets the stop message once the run asked too often or waited too long.
Clock::time_point note_approval_wait(RunBudget& budget);

// ---- the run scope -----------------------------------------------------------------------------

struct RunContext {
    ClientHooks hooks;
    // The run approval state's count when the scope was entered.
    std::uint64_t base_asks = 0;
};

// The innermost open scope of this thread, if any.
const RunContext* current_run_context();

// Runs `body` inside a run scope of the client whose hooks are given: a new done flag (true until
// the scope closes) becomes the client's newest, and the thread's run context is the client's
// until `body` returns (an outer one is set aside and put back).
void enter_run_scope(const ClientHooks& hooks, const std::function<void()>& body);

// What a run's program gave.
struct ProgramOutcome {
    std::optional<int> exit_code;  // none when it did not exit with a code (a signal ended it)
    std::string output;
    std::string error_output;
    bool truncated = false;
    bool timed_out = false;
};

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Runs one program of a run in the scope of the client `make_client` gives: its environment is
// `base_env` plus SSH_AUTH_SOCK = `agent_socket`; the runner's whole outcome goes into `slot`
// under `slot_mutex`. Answers the exit code, 255 when there is none.
int run_in_scope(const EnvPairs& base_env, std::string_view agent_socket,
                 const std::function<std::shared_ptr<CredentialClient>()>& make_client,
                 const std::function<ProgramOutcome(const EnvPairs& env, CredentialClient& client)>& runner,
                 std::mutex& slot_mutex, std::optional<ProgramOutcome>& slot);

// SIGKILL to the process group and to the child, then reaps the child. A group or child id of 1
// or less is never signalled: kill(-1) would reach every process of the user, and kill(0) this
// process's own group.
void kill_process_group(pid_t child, pid_t group);

// Whether both readers reported within `limit`.
bool wait_for_readers(std::future<void>& first, std::future<void>& second, std::chrono::milliseconds limit);

}  // namespace tavlin::credentials
