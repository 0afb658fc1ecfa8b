/*
 * Keeps the list of approvals that calls were answered with, and closes a call's record when its
 * answer is in. note_waiting_approval changes the list under its lock and returns the superseded
 * entries instead of withdrawing them, because withdrawing asks the host and may wait;
 * withdraw_waiting_approvals does that work afterwards. finish_tool_call uses separate state, the
 * pending call records with their own lock, and wakes the threads waiting there.
 */
#include "bridge/waiting_approvals.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "bridge/calls.hpp"
#include "bridge/host.hpp"

namespace tavlin::bridge {
namespace {

using credentials::CallControl;

// How long the look at this computer's current sign-in may take before an approval is withdrawn.
constexpr auto sign_in_look_limit = std::chrono::seconds(3);

// The approval id an answer asks the person for: Corvane's structured content, approval_required
// or approval_pending true and a text approval_id.
std::optional<std::string> asked_approval(const Json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto structured = answer.find("structuredContent");
    if (structured == answer.end() || !structured->is_object()) return std::nullopt;
    if (!is_true(*structured, "approval_required") && !is_true(*structured, "approval_pending"))
        return std::nullopt;
    const auto id = structured->find("approval_id");
    if (id == structured->end() || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

// Whether `tag` is still the sign-in this computer's agent tools use.
bool sign_in_still_current(McpServerState& state, const std::string& tag,
                           const std::shared_ptr<CallControl>& control) {
    // The shorter limit holds: with 1 second left for the call the look gets 1 second, and with no
    // control or no time given it gets the full 3. A look without an answer in time counts as a
    // changed sign-in, so in doubt nothing is withdrawn.
    Clock::duration limit = sign_in_look_limit;
    if (control) limit = std::min(limit, credentials::time_left(control).value_or(limit));
    const auto host = state.host;
    const auto peek = credentials::one_shot_answer<PeekedSignIn>(
        state.clock, limit, [host] { return host->peek_current_sign_in(); });
    return peek && peek->kind == PeekedSignIn::Kind::current && peek->sign_in == tag;
}

}  // namespace

std::vector<WaitingApproval> note_waiting_approval(McpServerState& state, const std::string& call_key,
                                                   const std::optional<std::string>& approval_id,
                                                   const std::optional<Json>& answer,
                                                   const CallControl& control,
                                                   const std::optional<std::string>& sign_in_tag) {
    if (control.state() == CallControl::State::stopped) return {};
    std::lock_guard lock(state.waiting_approvals_lock);
    auto& list = state.waiting_approvals;
    // That approval has been used, whatever became of the call.
    if (approval_id)
        std::erase_if(list, [&](const WaitingApproval& e) { return e.approval_id == *approval_id; });

    const std::optional<std::string> asked = answer ? asked_approval(*answer) : std::nullopt;
    // Without a sign-in tag the approval is not remembered, since a later withdrawal has to name
    // the sign-in and check that it is still current.
    if (!asked || !sign_in_tag) return {};

    std::vector<WaitingApproval> taken;
    // Takes out older entries of the same call and those with the same approval id. With A1 for
    // call k1 and A2 for k2 in the list, a new A3 for k1 leaves A2, A3 and puts A1 in taken.
    std::erase_if(list, [&](const WaitingApproval& e) {
        if (e.call_key != call_key && e.approval_id != *asked) return false;
        taken.push_back(e);
        return true;
    });
    list.push_back({*asked, call_key, *sign_in_tag});
    // New entries go to the back, so the front is the oldest; one is added per call, so dropping
    // one is enough to return to the limit.
    if (list.size() > waiting_approvals_limit) list.erase(list.begin());

    std::vector<WaitingApproval> superseded;
    // The same approval answered again does not supersede itself, and an entry from another
    // sign-in is dropped without being returned.
    for (WaitingApproval& e : taken)
        if (e.approval_id != *asked && e.sign_in_tag == *sign_in_tag) superseded.push_back(std::move(e));
    return superseded;
}

void withdraw_waiting_approvals(McpServerState& state, const std::vector<WaitingApproval>& entries,
                                std::string_view reason, const std::shared_ptr<CallControl>& control) {
    // One look per sign-in: whether it is still this computer's.
    std::map<std::string, bool, std::less<>> current;
    for (const WaitingApproval& e : entries) {
        auto found = current.find(e.sign_in_tag);
        if (found == current.end())
            found =
                current.emplace(e.sign_in_tag, sign_in_still_current(state, e.sign_in_tag, control)).first;
        if (!found->second) {
            write_note(state, fmt::format(fmt::runtime(texts::approval_not_withdrawn), e.approval_id,
                                          texts::sign_in_changed_code));
            continue;
        }
        // A failed request, an answer marked isError and a success give different notes; none of
        // them ends the loop, so one entry that cannot be withdrawn does not hold up the rest.
        const Result<Json> answer = state.host->withdraw_approval(e.approval_id, reason, e.sign_in_tag);
        if (!answer)
            write_note(state, fmt::format(fmt::runtime(texts::approval_not_withdrawn), e.approval_id,
                                          failure_text(answer.error())));
        else if (is_true(*answer, "isError"))
            write_note(state, fmt::format(fmt::runtime(texts::approval_not_withdrawn), e.approval_id,
                                          texts::already_answered_or_ended));
        else
            write_note(state, fmt::format(fmt::runtime(texts::approval_withdrawn), e.approval_id, reason));
    }
}

std::vector<WaitingApproval> take_waiting_approvals(McpServerState& state) {
    std::lock_guard lock(state.waiting_approvals_lock);
    // Swapping under the lock means two callers cannot both receive the same entry.
    return std::exchange(state.waiting_approvals, {});
}

void finish_tool_call(McpServerState& state, const std::string& call_key, std::uint64_t generation,
                      const Json& answer, bool keep) {
    const std::size_t size = estimated_size(answer);
    PendingCalls& calls = *state.pending_calls;
    {
        auto lock = calls.lock();
        auto record = calls.records.find(call_key);
        // A worker whose job number no longer matches changes nothing: if the record now belongs
        // to job 8, the late answer of job 7 is dropped. Setting job to 0 below also makes a
        // second finish with the same nonzero number stop here.
        if (record == calls.records.end() || record->second.job != generation) return;
        PendingCalls::Record& r = record->second;
        const auto& control = r.call.hooks.call_control;
        const bool stopped = control && control->state() == CallControl::State::stopped;
        const bool cancelled = control && control->cancelled();
        const bool started = credentials::call_may_have_started(control) || r.started;
        const auto pin = r.call.hooks.sign_in_pin;
        const std::optional<std::string> tag = credentials::sign_in_id_if_only(pin);
        const auto now = calls.clock().now();
        r.job = 0;
        r.finished = true;
        r.answered_at = now;

        CallOutcome outcome;  // a stopped call: its waiters learn nothing of it
        if (!stopped) {
            outcome.kind = CallOutcome::Kind::answered;
            outcome.result = answer;
            outcome.sign_in = tag;
            outcome.started = true;
            outcome.not_sent = !pin || pin->empty();
        }
        // A request that already has an outcome keeps it, and one no longer registered is passed
        // over.
        for (std::uint64_t n : r.waiting)
            if (auto req = calls.requests.find(n); req != calls.requests.end() && !req->second.outcome)
                req->second.outcome = outcome;
        r.handed.insert(r.handed.end(), r.waiting.begin(), r.waiting.end());
        r.waiting.clear();

        // An error from a call that did not start is not kept, so it is not there to answer a
        // repeat; an error from a call that may have started is treated like any other answer.
        const bool failed_unstarted = !started && is_true(answer, "isError");
        if (keep && !cancelled && !stopped && !failed_unstarted) r.kept = KeptAnswer{answer, tag, size, now};
        calls.changed().notify_all();
    }
    state.running_changed.notify_all();
}

}  // namespace tavlin::bridge
