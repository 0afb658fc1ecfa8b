/*
 * Tracks how much time and how many approval asks a run may use, and which run the current thread
 * is in. enter_run_scope records the ask count at entry and makes its context current for the
 * body. note_approval_wait then has to be called on that same thread: it finds the context, moves
 * the deadline back for time spent on approvals, and sets the stop message once a limit is passed.
 * The approval state itself hangs on the client's hooks and is created on first use.
 */
#include "credentials/run_budget.hpp"

#include <signal.h>

#include "core/sys.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::credentials {
namespace {

// Points at a local of enter_run_scope, so it is valid only while that call's body runs. A thread
// started by the body sees null here.
thread_local const RunContext* current_context = nullptr;

}  // namespace

// ---- what a client's hooks hold --------------------------------------------------------------

std::shared_ptr<RunApprovalState> run_approval_state_of(const ClientHooks& hooks) {
    auto slot = hooks.run_approvals;
    return slot.with([](std::shared_ptr<RunApprovalState>& state) {
        if (!state) state = std::make_shared<RunApprovalState>();
        return state;
    });
}

// Reads both fields under one lock, so the count and the id belong to the same ask.
RunApprovals run_approval_state(RunApprovalState& state) {
    std::lock_guard lock(state.mutex);
    return {state.asks, state.approval_id};
}

// Creates nothing: before the first ask there is no state, and the answer is a default
// RunApprovals.
RunApprovals run_approval_state(const ClientHooks& hooks) {
    const auto state = hooks.run_approvals.get();
    if (!state) return {};
    return run_approval_state(*state);
}

void note_approval_ask(const ClientHooks& hooks, std::string approval_id) {
    const auto state = run_approval_state_of(hooks);
    std::lock_guard lock(state->mutex);
    ++state->asks;
    state->approval_id = std::move(approval_id);
}

std::shared_ptr<std::atomic<std::size_t>> approval_waits_of(const ClientHooks& hooks) {
    auto slot = hooks.approval_waits;
    return slot.with([](std::shared_ptr<std::atomic<std::size_t>>& waits) {
        if (!waits) waits = std::make_shared<std::atomic<std::size_t>>(0);
        return waits;
    });
}

void set_pending_approval_text(const ClientHooks& hooks, std::string text) {
    auto slot = hooks.pending_approval_text;
    slot.set(std::move(text));
}

std::optional<std::string> pending_approval_text(const ClientHooks& hooks) {
    return hooks.pending_approval_text.get();
}

std::shared_ptr<std::atomic<bool>> current_done_flag(const ClientHooks& hooks) {
    if (!hooks.newest_done_flag) return nullptr;
    return hooks.newest_done_flag->load();
}

// ---- the budget --------------------------------------------------------------------------------

RunBudget new_run_budget(Clock::duration time_limit, Clock& clock) {
    // Mark and deadline come from one clock reading, so the first note_approval_wait measures from
    // the budget's creation.
    RunBudget budget;
    budget.clock = &clock;
    budget.last_mark = clock.now();
    budget.deadline = budget.last_mark + time_limit;
    return budget;
}

// The time since the last mark is credited whole or not at all, by whether an approval is waiting
// at this moment. With the mark at 10 s, now 12 s and a deadline of 60 s, the deadline becomes 62
// s and approval_wait grows by 2 s.
Clock::time_point note_approval_wait(RunBudget& budget) {
    Clock& clock = budget.clock ? *budget.clock : SteadyClock::shared();
    const auto now = clock.now();
    const RunContext* context = current_context;
    if (context) {
        const auto waits = approval_waits_of(context->hooks);
        if (waits->load() > 0) {
            const auto elapsed = now > budget.last_mark ? now - budget.last_mark : Clock::duration::zero();
            budget.deadline += elapsed;
            budget.approval_wait += elapsed;
        }
    }
    // Moves even when nothing was credited, so ordinary running time is never counted as waiting
    // later.
    budget.last_mark = now;
    // The first stop message stays; later calls don't replace it.
    if (!budget.stop_message) {
        if (context) {
            const std::uint64_t total = run_approval_state(context->hooks).asks;
            // Only asks made since the scope began count: base 5 and total 8 give 3, which stops a
            // run allowed 2. The comparison keeps the unsigned subtraction from wrapping.
            const std::uint64_t asks = total > context->base_asks ? total - context->base_asks : 0;
            if (asks > budget.allowed_asks) {
                budget.stop_message = std::string(texts::asked_more_than_twice);
                return now;
            }
        }
        if (budget.approval_wait > budget.approval_budget)
            budget.stop_message = std::string(texts::waited_more_than_three_minutes);
    }
    return now;
}

// ---- the run scope -----------------------------------------------------------------------------

const RunContext* current_run_context() {
    return current_context;
}

void enter_run_scope(const ClientHooks& hooks, const std::function<void()>& body) {
    // The flag holds true while the body runs and false afterwards.
    auto done = std::make_shared<std::atomic<bool>>(true);
    if (hooks.newest_done_flag) hooks.newest_done_flag->store(done);

    const RunContext context{hooks, run_approval_state(hooks).asks};
    const RunContext* previous = std::exchange(current_context, &context);
    // A destructor does the closing so that a body that throws also clears the flag and restores
    // the outer scope's context.
    struct Close {
        const std::shared_ptr<std::atomic<bool>>& done;
        const RunContext* previous;
        ~Close() {
            done->store(false);
            current_context = previous;
        }
    } close{done, previous};
    body();
}

int run_in_scope(const EnvPairs& base_env, std::string_view agent_socket,
                 const std::function<std::shared_ptr<CredentialClient>()>& make_client,
                 const std::function<ProgramOutcome(const EnvPairs& env, CredentialClient& client)>& runner,
                 std::mutex& slot_mutex, std::optional<ProgramOutcome>& slot) {
    EnvPairs env = base_env;
    env.emplace_back("SSH_AUTH_SOCK", std::string(agent_socket));
    const std::shared_ptr<CredentialClient> client = make_client();
    ProgramOutcome outcome;
    enter_run_scope(client->hooks(), [&] { outcome = runner(env, *client); });
    // Read before the outcome is moved into the slot; an outcome without an exit code gives 255.
    const int code = outcome.exit_code.value_or(255);
    std::lock_guard lock(slot_mutex);
    slot = std::move(outcome);
    return code;
}

void kill_process_group(pid_t child, pid_t group) {
    // Ids of 1 and below are skipped because kill(-1) would signal every process it may, and
    // kill(0) the caller's own group.
    if (group > 1) (void)sys::kill(-group, SIGKILL);
    if (child > 1) {
        (void)sys::kill(child, SIGKILL);
        (void)sys::waitpid(child);
    }
}

// Both waits share one deadline: with a 500 ms limit, a first reader that takes 300 ms leaves the
// second 200 ms. A future without shared state gives false, since waiting on it is undefined.
bool wait_for_readers(std::future<void>& first, std::future<void>& second, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    if (!first.valid() || first.wait_until(until) != std::future_status::ready) return false;
    return second.valid() && second.wait_until(until) == std::future_status::ready;
}

}  // namespace tavlin::credentials
