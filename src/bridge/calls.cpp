/*
 * Answers tool calls from the agent so that identical calls share one run, and gives a result out
 * after checking that the sign-in behind it still holds. handle_tools_call admits a request under
 * its call key, which starts a worker, joins a running call or picks up a kept answer. The request
 * then waits, takes its outcome, has its answer chosen by answer_waited_call, and is closed by
 * finish_pending_call, in that order. Workers and requests meet in PendingCalls, whose one mutex
 * guards its records, requests and recent calls. Whenever a sign-in is found gone or refused,
 * retain_pending_calls clears what was kept under it.
 */
#include "bridge/calls.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>

#include "app_base/state.hpp"
#include "bridge/bridge_tools.hpp"
#include "bridge/mcp_stdio.hpp"
#include "bridge/tool_list.hpp"
#include "bridge/waiting_approvals.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "credentials/https.hpp"
#include "credentials/run_budget.hpp"
#include "credentials/sign_in_mark.hpp"
#include "platform/paths.hpp"

namespace tavlin::bridge {

using credentials::CallControl;
using credentials::ClientHooks;
using credentials::SameSignIn;
using namespace std::chrono_literals;

namespace {

// Time held back from a request's own limit. A request with 25 seconds left and this reserve waits
// at most 15, which leaves 10 for the sign-in checks before its answer is due.
constexpr auto recognised_reserve = std::chrono::seconds(10);
// Half of record_life. An answer given at second 0 can be repeated until second 600; from then
// until 1200 the record remains without it, so a repeat is told of a dropped result instead of
// running the tool again.
constexpr auto kept_answer_life = std::chrono::seconds(600);
constexpr auto record_life = std::chrono::seconds(1200);
constexpr auto recent_idle_life = std::chrono::seconds(60);
// One second less than kept_answer_life, so the agent is not told that an answer is kept when the
// next sweep is about to remove it.
constexpr auto kept_unchecked_life = std::chrono::seconds(599);
constexpr std::size_t early_cancellation_limit = 32;
// The longest a waiting request sleeps before it looks again at its time left and at newly asked
// approvals, even if nobody signals the registry.
constexpr auto wait_step = std::chrono::milliseconds(200);
// These three limit registered requests, not running calls, and many requests may share one call.
// Repeats that collect a finished answer get 256 places against 192, so they still get through
// when waiting requests have used up the lower limit.
constexpr std::size_t read_request_limit = 64;
constexpr std::size_t call_request_limit = 192;
constexpr std::size_t call_request_limit_finished = 256;
// At most this many calls of one class run at once (connect_tavlin_vault has no limit).
constexpr std::size_t most_running_calls = 32;
// At most this many calls other than reads are running, kept, or were answered lately.
constexpr std::size_t most_kept_calls = 128;
// No new call begins while kept answers of this size are held.
constexpr std::size_t kept_bytes_limit = 67'108'864;
constexpr std::size_t mebibyte = 1'048'576;
constexpr std::uint64_t work_lock_window = 120;
// The cap and margins add up to the reserve: of 10 seconds the standing question may use 10 - 3 =
// 7, and the peek that follows gets up to 3.
constexpr auto standing_cap = std::chrono::seconds(10);
constexpr auto standing_margin = std::chrono::seconds(3);
constexpr auto peek_cap = std::chrono::seconds(3);

// Membership decides which limits apply and how a cut call is worded. withdraw_approval is in the
// list although it changes something, so cut_call_text gives it an extra phrase.
constexpr std::array<std::string_view, 6> read_tools = {"list_credentials",        "describe_credential",
                                                        "check_credential_access", "check_platform_action",
                                                        "check_secret_send",       "withdraw_approval"};

constexpr std::int64_t whole_minutes(std::chrono::seconds life) {
    // The cast rounds down: 600 seconds read as 10 and 1200 as 20, but 599 would read as 9. A life
    // that is not a whole number of minutes would be understated in the texts.
    return std::chrono::duration_cast<std::chrono::minutes>(life).count();
}

// The too_many_calls text, from the limits it states. Every running call may still add an answer
// of the largest size Corvane's answers may have.
std::string too_many_calls_text() {
    // The kept limit comes to 67,108,864 / 1,048,576 = 64. The worst case stated is that plus 32
    // times the largest answer, since each running call may still add one.
    constexpr std::size_t kept_mb = kept_bytes_limit / mebibyte;
    constexpr std::size_t answer_mb = credentials::kLargeAnswerLimit / mebibyte;
    return fmt::format(fmt::runtime(texts::too_many_calls_template), most_running_calls, most_kept_calls,
                       recent_idle_life.count(), kept_mb, answer_mb, kept_mb + most_running_calls * answer_mb,
                       whole_minutes(record_life));
}

std::shared_ptr<Clock> shared_clock(Clock& clock) {
    // The aliasing constructor with an empty owner gives a pointer that counts no references and
    // deletes nothing. The clock therefore has to outlive every control built on it.
    return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &clock);
}

// The call checks read only the hooks of a request's own context.
class HooksOnly final : public credentials::CallClient {
public:
    // Keeps a reference, not a copy, so an object of this class must be used up while the hooks
    // still exist. The callers here pass it as a temporary within one expression.
    explicit HooksOnly(const ClientHooks& hooks) : hooks_(hooks) {}
    const ClientHooks& hooks() const override { return hooks_; }
    std::shared_ptr<credentials::SessionSource> session_source() const override { return nullptr; }
    bool go_on() const override { return true; }
    std::optional<Result<void>> unlock_guard_check() const override { return std::nullopt; }
    credentials::SameSignIn sign_in_still_same(std::string_view) const override {
        return credentials::SameSignIn::cannot_tell;
    }

private:
    const ClientHooks& hooks_;
};

bool mark_unchanged(const ClientHooks& hooks) {
    // Compares the mark pinned in the hooks when the request came with what the mark source says
    // now. A failed check counts as changed, so doubt leads to withholding.
    return credentials::check_sign_in_unchanged(HooksOnly(hooks)).has_value();
}

void begin_running(McpServerState& state) {
    // Called before the thread is started, so that a shutdown waiting for zero cannot slip in
    // between the start of a thread and its being counted.
    std::lock_guard lock(state.running_mutex);
    ++state.running_calls;
}

void end_running(McpServerState& state) {
    {
        // The lock is released before the notification, so a woken thread does not at once block
        // on the mutex still held here.
        std::lock_guard lock(state.running_mutex);
        --state.running_calls;
    }
    state.running_changed.notify_all();
}

template <class V, class P>
void erase_value(std::vector<V>& list, const P& value) {
    std::erase(list, value);
}

Json error_text(std::string_view text) {
    return text_tool_result(text, true);
}

}  // namespace

// ---- names, keys and sizes ---------------------------------------------------------------------

bool is_read_tool(std::string_view name) {
    return std::ranges::find(read_tools, name) != read_tools.end();
}

CallClass call_class(std::string_view name) {
    // Tested before the read list because connect has its own rules: no limit on running calls and
    // no sign-in comparison when it is answered.
    if (name == texts::connect_tool_name) return CallClass::connect;
    return is_read_tool(name) ? CallClass::read : CallClass::other;
}

std::string call_key(std::string_view name, const Json& arguments) {
    // Two requests are the same call when this digest is equal. The approval id is left out, so
    // `{"command":"ls"}` and the same arguments with an `approval_id` added share a key, and the
    // approved repeat finds the entry its first try left.
    Json args = arguments;
    // For these three tools the approval id stays in the key. Withdrawing approval A and
    // withdrawing approval B are different calls and must not be answered with each other's
    // result.
    if (name != "withdraw_approval" && name != "check_platform_action" && name != "check_credential_access" &&
        args.is_object())
        args.erase("approval_id");
    std::string text(name);
    // A control character separates the name from the arguments, so the end of one cannot be read
    // as the start of the other.
    append_utf8(text, U'\x1f');
    // The canonical form makes the key independent of the order in which the agent wrote the
    // object's members.
    write_canonical_json(args, text);
    auto digest = sha256(byte_view(text));
    return digest ? hex_encode(*digest) : std::string();
}

std::size_t estimated_size(const Json& value) {
    // A rough weight, not a measurement: 32 for each value, plus a string's bytes, plus 48 and the
    // key's length for each object member. `{"a":"xy"}` comes to 32 + 1 + 48 + 34 = 115.
    std::size_t size = 32;
    if (value.is_string()) {
        size += value.get_ref<const std::string&>().size();
    } else if (value.is_array()) {
        for (const Json& v : value) size += estimated_size(v);
    } else if (value.is_object()) {
        for (const auto& [key, v] : value.items()) size += key.size() + 48 + estimated_size(v);
    }
    return size;
}

// ---- results -----------------------------------------------------------------------------------

Json json_tool_result(const Json& value) {
    // The value is given twice, as canonical text for clients that read content and as
    // structuredContent. awaits_approval_or_pending reads the second form, so results that carry
    // approval flags need to go through here.
    std::string text;
    write_canonical_json(value, text);
    return {{"content", Json::array({Json{{"text", text}, {"type", "text"}}})},
            {"isError", false},
            {"structuredContent", value}};
}

Json failure_result(const Failure& f) {
    return error_text(failure_text(f));
}

Json sign_in_required_result() {
    return error_text(fmt::format(fmt::runtime(texts::sign_in_required_template), texts::connect_tool_name));
}

void add_pending_notice(McpServerState& state, Json& result) {
    std::optional<std::string> notice;
    {
        // Copied under its lock and appended after it is released. The notice is not cleared, so
        // later results carry it as well until something else changes it. A result without a
        // content array is left as it is.
        std::lock_guard lock(state.notice_lock);
        notice = state.notice;
    }
    if (!notice) return;
    if (Json* content = result.is_object() && result.contains("content") ? &result["content"] : nullptr;
        content && content->is_array())
        content->push_back({{"text", *notice}, {"type", "text"}});
}

bool awaits_approval_or_pending(const Json& result) {
    // Looks at the flags in structuredContent and not at the wording. A result without that
    // member, such as a plain error text, counts as neither waiting nor pending.
    const Json* structured = member(result, "structuredContent");
    if (!structured) return false;
    return is_true(*structured, "approval_required") || is_true(*structured, "approval_pending") ||
           is_true(*structured, "call_pending");
}

// ---- the registry ------------------------------------------------------------------------------

std::unique_lock<std::mutex> PendingCalls::lock() {
    // Every entry to the registry goes through here, so expired entries are gone before the caller
    // looks. The sweep may erase elements, so an iterator found under one lock must not be used
    // under the next.
    std::unique_lock lock(mutex_);
    sweep();
    return lock;
}

void PendingCalls::sweep() {
    // Ages the two collections differently. An answered recent call lasts 60 seconds, or 1200 from
    // its answer once a cancellation has marked it done. Kept answers go at 600 seconds in both
    // collections, before the entry itself does.
    const auto now = clock_.now();
    for (auto it = recent.begin(); it != recent.end();) {
        Record& r = it->record;
        if (r.kept && now - r.kept->answered_at >= kept_answer_life) r.kept.reset();
        const bool gone =
            it->done ? now - r.answered_at >= record_life : now - it->last_used >= recent_idle_life;
        it = gone ? recent.erase(it) : std::next(it);
    }
    for (auto it = records.begin(); it != records.end();) {
        Record& r = it->second;
        // Running calls are skipped whatever their age, and so are finished ones with requests
        // still in `handed`, because those requests have yet to be closed against this record.
        if (r.finished && r.handed.empty()) {
            if (r.kept && now - r.kept->answered_at >= kept_answer_life) r.kept.reset();
            if (now - r.answered_at >= record_life) {
                it = records.erase(it);
                continue;
            }
        }
        ++it;
    }
}

std::size_t PendingCalls::kept_size() const {
    // Takes no lock, so the caller must hold the registry's. Recent calls count too, because their
    // answers still occupy memory until they are swept.
    std::size_t total = 0;
    for (const auto& [key, r] : records)
        if (r.kept) total += r.kept->size;
    for (const Recent& e : recent)
        if (e.record.kept) total += e.record.kept->size;
    return total;
}

namespace {

// Every request of a record that goes away is given an empty outcome.
void drop_record_locked(PendingCalls& calls, std::map<std::string, PendingCalls::Record>::iterator record) {
    // The requests stay registered and get an outcome so that their waits end; each one
    // unregisters itself later in finish_pending_call. An outcome already set is not overwritten.
    // The iterator is dead after this call.
    for (auto list : {&record->second.waiting, &record->second.handed})
        for (std::uint64_t n : *list)
            if (auto req = calls.requests.find(n); req != calls.requests.end() && !req->second.outcome)
                req->second.outcome = CallOutcome{};
    calls.records.erase(record);
    calls.changed().notify_all();
}

// A call stopped before it started: nothing reached Corvane, nothing ran.
void stop_before_start_locked(PendingCalls& calls,
                              std::map<std::string, PendingCalls::Record>::iterator record) {
    // The job has its own copy of the call context but shares this control, so the stop reaches a
    // worker that already exists even though its record is erased next.
    record->second.call.hooks.call_control->stop();
    drop_record_locked(calls, record);
}

CallOutcome running_outcome(const PendingCalls::Record& r, const PendingCalls::Request& req) {
    CallOutcome out;
    out.kind = CallOutcome::Kind::running;
    const ClientHooks& hooks = r.call.hooks;
    out.show = credentials::pending_approval_text(hooks);
    out.sign_in = credentials::sign_in_id_if_only(hooks.sign_in_pin);
    const auto approvals = credentials::run_approval_state(hooks);
    // Compared with the count at the time this request came, so a joining request is not shown as
    // new an approval that was asked for before it arrived.
    if (approvals.asks > req.asks_at_start) out.approval_id = approvals.approval_id;
    // Either sign is enough. A desktop tool is marked through the record by mark_started, while
    // other calls are known through their control.
    out.started = credentials::call_may_have_started(hooks.call_control) || r.started;
    // With no sign-in pinned yet, nothing has gone out under one. answer_waited_call uses this to
    // tell a harmless delay from a call whose effects belong to a particular sign-in.
    out.not_sent = !hooks.sign_in_pin || hooks.sign_in_pin->empty();
    return out;
}

// The request's outcome, or what its call is doing now; a request that was the last to wait for a
// call that had not started stops it.
CallOutcome take_outcome(PendingCalls& calls, const std::string& key, std::uint64_t n) {
    auto lock = calls.lock();
    auto req = calls.requests.find(n);
    if (req == calls.requests.end()) return {};
    // From here the answer is being made. A cancellation that comes later sets its flag but no
    // longer replaces the outcome, and finish_pending_call then suppresses the answer.
    req->second.taken = true;
    if (req->second.outcome) return *req->second.outcome;
    auto record = calls.records.find(key);
    if (record == calls.records.end()) return {};
    std::erase(record->second.waiting, n);
    if (record->second.waiting.empty() && !record->second.finished &&
        record->second.call.hooks.call_control->state() == CallControl::State::open) {
        // Built by hand because the record, from which running_outcome would read, is erased by
        // the stop.
        CallOutcome stopped;
        stopped.kind = CallOutcome::Kind::running;
        stopped.not_sent = true;
        stop_before_start_locked(calls, record);
        return stopped;
    }
    return running_outcome(record->second, req->second);
}

// Leaves a running call without stopping it; answers whether the call may have started.
bool leave_call(PendingCalls& calls, const std::string& key, std::uint64_t n) {
    auto lock = calls.lock();
    auto req = calls.requests.find(n);
    // Where the state cannot be established the answer is that the call may have started, and that
    // also holds for a running call without an outcome. Telling the agent otherwise could lead it
    // to repeat something already done.
    if (req == calls.requests.end()) return true;
    req->second.taken = true;
    if (auto record = calls.records.find(key); record != calls.records.end())
        std::erase(record->second.waiting, n);
    if (req->second.outcome) return req->second.outcome->started;
    return true;
}

// Waits until the request has an outcome, is gone, a new approval was asked for, or its time
// (less its reserve) is up; with `stop_when_detached`, also once a desktop tool has started.
void wait_for_outcome(PendingCalls& calls, const std::string& key, std::uint64_t n, bool stop_when_detached) {
    auto lock = calls.lock();
    // Yields how long the wait may go on, or nothing when it should end. Request and record are
    // looked up anew each time because waiting releases the lock, and other threads may erase
    // either of them meanwhile.
    const auto should_stop = [&]() -> std::optional<Clock::duration> {
        auto req = calls.requests.find(n);
        if (req == calls.requests.end() || req->second.outcome) return std::nullopt;
        if (stop_when_detached && req->second.detached) return std::nullopt;
        if (auto record = calls.records.find(key); record != calls.records.end())
            if (credentials::run_approval_state(record->second.call.hooks).asks > req->second.asks_at_start)
                return std::nullopt;
        // An unknown time left counts as zero, so the request ends its wait instead of waiting
        // without limit.
        const auto left = credentials::time_left(req->second.control).value_or(Clock::duration::zero());
        if (left <= req->second.reserve) return std::nullopt;
        return left - req->second.reserve;
    };
    for (;;) {
        const auto left = should_stop();
        if (!left) return;
        const auto step = std::min<Clock::duration>(*left, wait_step);
        // Sleeps for a step at most, then works out the time again. Time and approvals are thus
        // noticed within 200 milliseconds even without a signal.
        calls.clock().wait_until(lock, calls.changed(), calls.clock().now() + step,
                                 [&] { return !should_stop(); });
    }
}

// The early-cancellation queue holds this id.
bool take_early_cancellation(PendingCalls& calls, const Json& id) {
    // The id is removed when found, so one cancellation stops one request and a later request with
    // the same id is unaffected. The caller holds the registry lock.
    for (auto it = calls.early_cancellations.begin(); it != calls.early_cancellations.end(); ++it)
        if (json_equal(*it, id)) {
            calls.early_cancellations.erase(it);
            return true;
        }
    return false;
}

std::uint64_t register_request(PendingCalls& calls, const Json& id, CallClass cls, const std::string& key,
                               const CallContext& call, Clock::duration reserve, std::uint64_t asks) {
    // The bridge's own number identifies the request from here on, since the id is chosen by the
    // agent and nothing here makes it unique. The caller holds the registry lock.
    const std::uint64_t n = calls.next_request++;
    PendingCalls::Request req;
    req.id = id;
    req.cls = cls;
    req.key = key;
    req.control = call.hooks.call_control;
    req.reserve = reserve;
    req.asks_at_start = asks;
    calls.requests.emplace(n, std::move(req));
    return n;
}

}  // namespace

void cancel_call_in(PendingCalls& calls, const Json& request_id) {
    // A cancellation may find its request in three places: still registered, already answered and
    // among the recent calls, or not yet arrived. They are tried in that order and the first match
    // ends the search.
    auto lock = calls.lock();
    for (auto& [n, req] : calls.requests) {
        if (!json_equal(req.id, request_id)) continue;
        req.cancelled = true;
        // With an outcome set or taken, the answer is already on its way; the flag above is then
        // enough for finish_pending_call to hold it back.
        if (!req.outcome && !req.taken) {
            req.outcome = CallOutcome{};
            for (auto& [key, record] : calls.records) std::erase(record.waiting, n);
            if (auto record = calls.records.find(req.key); record != calls.records.end()) {
                PendingCalls::Record& r = record->second;
                // Other requests waiting for the same call keep it alive. When none is left, a
                // call that has not begun is removed as if it had not been asked for, while one
                // under way is told to cancel and keeps its record.
                if (r.waiting.empty() && !r.finished) {
                    if (r.call.hooks.call_control->state() == CallControl::State::open && !r.started)
                        stop_before_start_locked(calls, record);
                    else
                        r.call.hooks.call_control->cancel();
                }
            }
        }
        calls.changed().notify_all();
        return;
    }
    for (auto it = calls.recent.begin(); it != calls.recent.end(); ++it) {
        const auto& ids = it->record.collected;
        // The answer went out, but the agent cancelled and may not have used it. Returning the
        // record to the registry lets a repeat receive the kept answer instead of running the tool
        // a second time.
        if (std::ranges::none_of(ids, [&](const Json& id) { return json_equal(id, request_id); })) continue;
        // Set even if the key has a newer record. The entry then stays among the recent calls with
        // the longer life, and admit_call can bring it back once that record is gone.
        it->done = true;
        if (!calls.records.contains(it->key)) {
            calls.records.emplace(it->key, std::move(it->record));
            calls.recent.erase(it);
        }
        return;
    }
    // The cancellation overtook its request. The id is remembered for admit_call, and past 32 ids
    // the oldest are forgotten.
    calls.early_cancellations.push_back(request_id);
    while (calls.early_cancellations.size() > early_cancellation_limit) calls.early_cancellations.pop_front();
}

Answering finish_pending_call(PendingCalls& calls, const std::string& key, std::uint64_t n, AnswerMode mode) {
    // Closes one request and settles what becomes of its call. `marked` means that some request
    // did not really receive the answer, and `collected` lists those that did; the choice between
    // keeping and retiring the record rests on the two.
    auto lock = calls.lock();
    auto req = calls.requests.find(n);
    if (req == calls.requests.end()) return Answering::nothing;
    const bool cancelled = req->second.cancelled;
    // Copied first, because erasing the request destroys the id it holds.
    const Json id = req->second.id;
    calls.requests.erase(req);
    Answering result = cancelled ? Answering::nothing : Answering::now;

    auto record = calls.records.find(key);
    if (record == calls.records.end()) return result;
    PendingCalls::Record& r = record->second;
    std::erase(r.handed, n);
    std::erase(r.waiting, n);
    if (mode == AnswerMode::drop_kept || mode == AnswerMode::drop_everything) r.kept.reset();
    if (cancelled || mode == AnswerMode::drop_everything) {
        r.marked = true;
    } else if (mode == AnswerMode::keep_unchecked && r.kept &&
               calls.clock().now() - r.kept->answered_at <= kept_unchecked_life) {
        r.marked = true;
        result = Answering::with_kept_notice;
    } else if (mode != AnswerMode::leave_untouched) {
        r.collected.push_back(id);
    }

    // The last request handed a finished call's answer: a call whose answer reached its requests
    // leaves the call records (a repeat runs anew) and waits in the recent-calls queue in case the
    // agent cancels one of them after all.
    if (r.handed.empty() && r.finished) {
        // One marked request outweighs the collected ones. If two were handed an answer and one
        // was cancelled, the record stays and a repeat gets the kept answer; had both received it,
        // the record would move to the recent calls and a repeat would run anew.
        if (r.marked) {
            r.collected.clear();
            r.marked = false;
        } else if (!r.collected.empty()) {
            calls.recent.push_back({key, std::move(r), calls.clock().now(), false});
            calls.records.erase(record);
        }
    }
    return result;
}

// ---- sign-in checks ----------------------------------------------------------------------------

void retain_pending_calls(McpServerState& state, const std::function<bool(std::string_view)>& keep) {
    {
        // The registry lock lives in this inner block and is released before the approvals lock is
        // taken, so the two are not held together here.
        PendingCalls& calls = *state.pending_calls;
        auto lock = calls.lock();
        // An entry with no known sign-in is not refused, as there is nothing to hold against the
        // predicate.
        const auto refused = [&](const std::optional<std::string>& sign_in) {
            return sign_in && !keep(*sign_in);
        };
        for (auto& e : calls.recent)
            if (e.record.kept && refused(e.record.kept->sign_in)) e.record.kept.reset();
        for (auto& [key, r] : calls.records) {
            if (r.finished) {
                if (r.kept && refused(r.kept->sign_in)) r.kept.reset();
            } else if (refused(credentials::sign_in_id_if_only(r.call.hooks.sign_in_pin))) {
                // A running call cannot simply be dropped, since its worker is active and requests
                // wait for it. Breaking its pin instead marks the sign-in it runs under as no
                // longer valid for it.
                r.call.hooks.sign_in_pin->break_pin();
            }
        }
    }
    {
        std::lock_guard lock(state.waiting_approvals_lock);
        // Approvals still waiting for an answer follow the same rule as kept answers, and the
        // host's own tables and the process-wide ones come after them.
        std::erase_if(state.waiting_approvals,
                      [&](const WaitingApproval& a) { return !keep(a.sign_in_tag); });
    }
    state.host->retain_kept_approvals(keep);
    retain_bridge_run_approvals(*state.host, keep);
}

void drop_pending_calls(McpServerState& state, const PeekedSignIn& peek) {
    // Clears everything when nobody is signed in, and everything but the current sign-in's entries
    // when somebody is. An unknown state clears nothing: a failed look is no evidence that the
    // sign-in changed.
    switch (peek.kind) {
        case PeekedSignIn::Kind::no_sign_in:
        case PeekedSignIn::Kind::expired:
            retain_pending_calls(state, [](std::string_view) { return false; });
            break;
        case PeekedSignIn::Kind::current:
            retain_pending_calls(state, [id = peek.sign_in](std::string_view s) { return s == id; });
            break;
        case PeekedSignIn::Kind::unknown:
            break;
    }
}

bool pending_calls_idle(const McpServerState& state) {
    // Taking the lock sweeps first, so entries past their life do not count as activity. Recent
    // calls do count, because a cancellation could still bring them back.
    auto lock = state.pending_calls->lock();
    return state.pending_calls->records.empty() && state.pending_calls->recent.empty();
}

SameSignIn compare_current_sign_in(const CurrentSignIn& current, std::string_view key) {
    // The order sets the precedence. A refused standing outweighs a matching id, and a matching id
    // alone gives cannot_tell: `same` also needs the standing to be allowed.
    if (credentials::standing_refused(current.standing)) return SameSignIn::changed;
    switch (current.peek.kind) {
        case PeekedSignIn::Kind::no_sign_in:
        case PeekedSignIn::Kind::expired:
            return SameSignIn::changed;
        case PeekedSignIn::Kind::unknown:
            return SameSignIn::cannot_tell;
        case PeekedSignIn::Kind::current:
            break;
    }
    if (current.peek.sign_in != key) return SameSignIn::changed;
    return current.standing == Standing::allowed ? SameSignIn::same : SameSignIn::cannot_tell;
}

namespace {

PeekedSignIn peek_within(McpServerState& state, const std::shared_ptr<CallControl>& control,
                         bool use_time_left) {
    Clock::duration limit = peek_cap;
    // The cap still applies when plenty of time is left: with 20 seconds to go the peek gets 3,
    // and with 2 seconds it gets 2.
    if (use_time_left && control)
        limit = std::min<Clock::duration>(credentials::time_left(control).value_or(peek_cap), peek_cap);
    // The lambda takes its own share of the host, so it does not depend on this function's frame
    // or on `state` if the question outlasts the limit.
    const auto host = state.host;
    return credentials::one_shot_answer<PeekedSignIn>(state.clock, limit,
                                                      [host] { return host->peek_current_sign_in(); })
        .value_or(PeekedSignIn{});
}

}  // namespace

CurrentSignIn check_current_sign_in(McpServerState& state, const std::shared_ptr<CallControl>& control,
                                    bool use_time_left, std::string_view key) {
    CurrentSignIn current;
    Clock::duration left = standing_cap;
    if (use_time_left && control) left = credentials::time_left(control).value_or(standing_cap);
    left = std::min(left, Clock::duration(standing_cap));
    // With 3 seconds or less the standing is not asked for and keeps its initial value, which
    // saves what is left for the peek. With 5 seconds left it gets 2.
    if (left > standing_margin) {
        const auto host = state.host;
        const std::string sign_in(key);
        current.standing =
            credentials::one_shot_answer<Standing>(state.clock, left - standing_margin, [host, sign_in] {
                return host->sign_in_standing(sign_in);
            }).value_or(Standing::unknown);
    }
    current.peek = peek_within(state, control, use_time_left);
    // A check also cleans up: whatever the peek disproves is cleared before the caller decides, so
    // the kept answer it is considering may already be gone from the record.
    drop_pending_calls(state, current.peek);
    if (credentials::standing_refused(current.standing))
        retain_pending_calls(state,
                             [refused = std::string(key)](std::string_view s) { return s != refused; });
    return current;
}

PeekedSignIn current_sign_in_briefly(McpServerState& state, const std::shared_ptr<CallControl>& control) {
    // The cheaper check: it learns who is signed in but not whether the sign-in is still allowed,
    // so it cannot by itself confirm that a result may be given out.
    const PeekedSignIn peek = peek_within(state, control, true);
    drop_pending_calls(state, peek);
    return peek;
}

// ---- what a waiting request is told -----------------------------------------------------------

Json sign_in_changed_result(const std::optional<PeekedSignIn>& peek, bool started) {
    // When nobody is signed in, the useful answer is how to connect. Otherwise, or without a peek,
    // the agent learns that the sign-in changed and whether the call may have had effects.
    if (peek && (peek->kind == PeekedSignIn::Kind::no_sign_in || peek->kind == PeekedSignIn::Kind::expired))
        return sign_in_required_result();
    return failure_result(credentials::sign_in_changed_failure(started));
}

Json sign_in_not_checked_result(bool started) {
    return error_text(failure_text(
        failure_with_message(texts::sign_in_not_checked,
                             fmt::format(fmt::runtime(texts::sign_in_not_checked_template),
                                         started ? texts::may_have_started : texts::had_not_started))));
}

Json cut_call_text(std::string_view name, const std::optional<std::string>& approval_id, bool started,
                   const std::optional<std::string>& show) {
    // The wording depends on what the agent may do next: repeat a call that had not started,
    // repeat a read that had, or come back for the kept answer of a call that may have changed
    // something.
    const std::string_view filler = approval_id ? texts::and_this_approval : std::string_view();
    std::string text;
    if (!started)
        text = fmt::format(fmt::runtime(texts::cut_not_started), name, filler);
    else if (is_read_tool(name))
        text = fmt::format(fmt::runtime(texts::cut_read_started),
                           name == "withdraw_approval" ? texts::maybe_withdrawn : std::string_view(), name,
                           filler);
    else
        text = fmt::format(fmt::runtime(texts::cut_started), name, filler, whole_minutes(kept_answer_life));
    if (show) text += texts::tell_show;
    if (name == "sign_in_browser") text += texts::leave_the_page;

    // call_pending also steers the code: awaits_approval_or_pending sees it and keeps the repeat
    // notice off a result that is not final.
    Json out = {
        {"call_pending", true}, {"completed", false}, {"may_have_started", started}, {"instruction", text}};
    if (approval_id) out["approval_id"] = *approval_id;
    if (show) out["show"] = *show;
    return out;
}

namespace {

// The waiting approval this call key was answered with.
std::optional<WaitingApproval> find_call_entry(McpServerState& state, const std::string& key) {
    std::lock_guard lock(state.waiting_approvals_lock);
    // Returned by value, so the caller can go on to a slow sign-in check without holding the
    // approvals lock.
    for (const WaitingApproval& a : state.waiting_approvals)
        if (a.call_key == key) return a;
    return std::nullopt;
}

Json running_answer(McpServerState& state, const WaitedCall& w, const CallOutcome& outcome, bool confirmed) {
    // An approval asked for during this request comes first, because the call cannot go on until
    // the person decides. It is given as pending too, so the agent repeats the call and does not
    // treat it as finished.
    if (outcome.approval_id) {
        Json out = {{"approval_required", true},
                    {"approval_id", *outcome.approval_id},
                    {"call_pending", true},
                    {"completed", false},
                    {"may_have_started", true},
                    {"instruction", fmt::format(fmt::runtime(texts::running_with_approval), w.name)}};
        if (outcome.show) out["show"] = *outcome.show;
        return json_tool_result(out);
    }
    // The approval id the agent sent is mentioned as it stands. One found through the call key is
    // mentioned only if it belongs to the sign-in the call runs under and that sign-in is
    // confirmed, here or already by the caller.
    std::optional<std::string> mention = w.approval_id;
    if (!mention) {
        if (auto entry = find_call_entry(state, w.key);
            entry && outcome.sign_in && entry->sign_in_tag == *outcome.sign_in) {
            bool same = confirmed;
            if (!same) {
                const CurrentSignIn now =
                    check_current_sign_in(state, w.call->hooks.call_control, true, entry->sign_in_tag);
                same = compare_current_sign_in(now, entry->sign_in_tag) == SameSignIn::same;
            }
            if (same) mention = entry->approval_id;
        }
    }
    return json_tool_result(cut_call_text(w.name, mention, outcome.started, outcome.show));
}

Json with_repeat_notice(Json result) {
    // A pending result tells the agent to call again, and the notice for a repeated finished
    // result would contradict that.
    if (awaits_approval_or_pending(result)) return result;
    if (result.is_object() && result.contains("content") && result["content"].is_array())
        result["content"].push_back({{"type", "text"}, {"text", std::string(texts::repeat_notice)}});
    return result;
}

}  // namespace

std::optional<Json> answer_waited_call(McpServerState& state, const WaitedCall& w,
                                       const CallOutcome& outcome) {
    PendingCalls& calls = *state.pending_calls;
    const ClientHooks& own_hooks = w.call->hooks;
    using Kind = CallOutcome::Kind;

    // Whether effects are possible goes into every refusal below. The request that began the call
    // can ask its own control; a repeat's control did not run anything, so a repeat assumes that
    // the call started.
    bool started = true;
    switch (outcome.kind) {
        case Kind::answered:
            started = w.own ? credentials::call_may_have_started(own_hooks.call_control) : true;
            break;
        case Kind::dropped:
            started = true;
            break;
        case Kind::running:
            started = outcome.started;
            break;
        case Kind::none:
            (void)finish_pending_call(calls, w.key, w.request, AnswerMode::keep_unchecked);
            return std::nullopt;
    }

    Json result;
    AnswerMode mode = AnswerMode::give;
    // Whether the agent-tools mark is looked at once more once the answer is made.
    bool checked_at_end = true;
    const bool connect = w.name == texts::connect_tool_name;

    if (connect) {
        // Connecting is what changes the sign-in, so its answer is not compared with one and the
        // final look at the mark is skipped as well.
        checked_at_end = false;
        if (outcome.kind == Kind::answered)
            result = w.own ? outcome.result : with_repeat_notice(outcome.result);
        else if (outcome.kind == Kind::dropped)
            result = sign_in_changed_result(std::nullopt, true);
        else
            result = running_answer(state, w, outcome, true);
    } else if (!mark_unchanged(own_hooks)) {
        // The mark differs from the one pinned when this request came, so no result is given, not
        // even to the request that began the call, and the kept copy goes too.
        result = sign_in_changed_result(std::nullopt, started);
        mode = AnswerMode::drop_kept;
        checked_at_end = false;
    } else if (w.own) {
        if (outcome.kind == Kind::answered) {
            bool desktop = false;
            for (const Json& entry : bridge_desktop_tools(*state.host))
                if (const Json* n = member(entry, "name"); n && n->is_string() && *n == w.name)
                    desktop = true;
            const Json* is_error = member(outcome.result, "isError");
            const bool error = is_error && is_error->is_boolean() && is_error->get<bool>();
            // Errors, pending results and results of tools this computer does not serve pass
            // without a further check. A finished desktop result is given out only after the
            // sign-in it ran under is confirmed.
            if (!desktop || error || awaits_approval_or_pending(outcome.result)) {
                result = outcome.result;
            } else {
                // Starts as changed, so an outcome that names no sign-in is withheld.
                SameSignIn same = SameSignIn::changed;
                if (outcome.sign_in) {
                    const CurrentSignIn now =
                        check_current_sign_in(state, own_hooks.call_control, true, *outcome.sign_in);
                    same = compare_current_sign_in(now, *outcome.sign_in);
                }
                if (same == SameSignIn::same) {
                    result = outcome.result;
                } else {
                    result =
                        failure_result(failure(texts::result_not_given, texts::result_not_given_message));
                    // Failing to find out is different from a change: the answer then stays for a
                    // later repeat, provided the mark still holds. In the other cases it is
                    // dropped.
                    mode = (same == SameSignIn::cannot_tell && mark_unchanged(own_hooks))
                               ? AnswerMode::keep_unchecked
                               : AnswerMode::drop_kept;
                    checked_at_end = false;
                }
            }
        } else if (outcome.kind == Kind::dropped) {
            result = sign_in_changed_result(std::nullopt, true);
        } else {
            result = running_answer(state, w, outcome, false);
        }
    } else {
        // A repeat: it is given the earlier call's result only under the sign-in that call ran under.
        const std::optional<std::string> key = outcome.kind == Kind::dropped ? std::nullopt : outcome.sign_in;
        std::optional<PeekedSignIn> peek;
        bool go_on = false;
        bool not_checked = false;
        if (!key) {
            peek = current_sign_in_briefly(state, own_hooks.call_control);
        } else {
            const CurrentSignIn now = check_current_sign_in(state, own_hooks.call_control, true, *key);
            peek = now.peek;
            const SameSignIn same = compare_current_sign_in(now, *key);
            // A call that has neither started nor sent anything is exempt from this refusal.
            // Nothing in it belongs to a sign-in yet, so it gets the ordinary text for a call that
            // had not started.
            if (same == SameSignIn::cannot_tell && mark_unchanged(own_hooks) &&
                !(outcome.kind == Kind::running && !outcome.started && outcome.not_sent))
                not_checked = true;
            else if (same == SameSignIn::same)
                go_on = true;
        }
        if (not_checked) {
            if (outcome.kind == Kind::answered && !is_read_tool(w.name))
                result = sign_in_changed_result(std::nullopt, started);
            else
                result = sign_in_not_checked_result(started);
            // With a kept answer still young enough, finish_pending_call replaces this result by
            // the notice that the answer is kept. The text chosen above reaches the agent when no
            // such answer is there.
            mode = AnswerMode::keep_unchecked;
            checked_at_end = false;
        } else if (go_on) {
            result = outcome.kind == Kind::answered ? with_repeat_notice(outcome.result)
                                                    : running_answer(state, w, outcome, true);
        } else {
            const bool running_unsent = outcome.kind == Kind::running && !outcome.started && outcome.not_sent;
            if (running_unsent && peek &&
                (peek->kind == PeekedSignIn::Kind::current || peek->kind == PeekedSignIn::Kind::unknown)) {
                result = json_tool_result(cut_call_text(w.name, std::nullopt, false, std::nullopt));
            } else {
                result = sign_in_changed_result(peek, started);
                // The modes differ in what a repeat meets. After drop_kept a finished record can
                // retire and a repeat runs anew; after drop_everything it stays without its
                // answer, so a repeat within its life is told the result was dropped.
                mode = peek && (peek->kind == PeekedSignIn::Kind::no_sign_in ||
                                peek->kind == PeekedSignIn::Kind::expired)
                           ? AnswerMode::drop_everything
                           : AnswerMode::drop_kept;
                checked_at_end = false;
            }
        }
    }

    // The checks above take time, and the mark may have changed while they ran. This last look
    // comes just before the answer leaves; branches that already withhold the result skip it.
    if (checked_at_end && !mark_unchanged(own_hooks)) {
        result = sign_in_changed_result(std::nullopt, started);
        mode = AnswerMode::drop_kept;
    }

    // The request is closed only once its answer is ready, so a cancellation arriving during the
    // checks can still suppress it.
    switch (finish_pending_call(calls, w.key, w.request, mode)) {
        case Answering::now:
            add_pending_notice(state, result);
            return rpc_result(w.id, std::move(result));
        case Answering::with_kept_notice: {
            // Reuses the shape of a cut call, with call_pending set, and replaces the instruction:
            // the work is done, and it is the giving of the answer that waits.
            Json kept = cut_call_text(w.name, w.approval_id, true, std::nullopt);
            kept["instruction"] =
                fmt::format(fmt::runtime(texts::cut_kept_unchecked), w.name,
                            w.approval_id ? texts::and_this_approval : std::string_view(),
                            whole_minutes(kept_answer_life),
                            w.name == "sign_in_browser" ? texts::leave_the_page : std::string_view());
            Json answer = json_tool_result(kept);
            add_pending_notice(state, answer);
            return rpc_result(w.id, std::move(answer));
        }
        case Answering::nothing:
            break;
    }
    return std::nullopt;
}

// ---- the worker --------------------------------------------------------------------------------

namespace {

// What a worker thread owns for one call. It shares the server state, so that outlives the thread,
// and copies the rest, so the request that started it may leave first.
struct Job {
    std::shared_ptr<McpServerState> state;
    Json id;
    std::string key;
    std::string name;
    Json arguments;
    std::optional<std::string> approval_id;
    CallContext call;
    std::uint64_t job = 0;
    // Filled with a no-thread error at creation, so a job whose thread cannot start still has an
    // answer to deliver.
    Json result;
};

bool is_desktop_tool(BridgeHost& host, std::string_view name) {
    for (const Json& entry : bridge_desktop_tools(host))
        if (const Json* n = member(entry, "name");
            n && n->is_string() && n->get_ref<const std::string&>() == name)
            return true;
    return false;
}

// After the call: its waiting approval noted, its answer handed to the registry, then the
// approvals it superseded withdrawn (the agent already has its answer meanwhile).
void finish_job(Job& job) {
    McpServerState& state = *job.state;
    const auto& hooks = job.call.hooks;
    // Noted before the answer is handed over: the agent may repeat the call as soon as it hears of
    // the approval, and that repeat looks for the entry under its call key.
    const std::vector<WaitingApproval> superseded =
        note_waiting_approval(state, job.key, job.approval_id, job.result, *hooks.call_control,
                              credentials::sign_in_id_if_only(hooks.sign_in_pin));
    finish_tool_call(state, job.key, job.job, job.result, true);
    if (!superseded.empty())
        withdraw_waiting_approvals(state, superseded, texts::reason_superseded, hooks.call_control);
}

// The digest the agent holds for a tool, against the current one; a refusal text when they differ.
std::optional<Json> stale_description(McpServerState& state, const Job& job) {
    std::optional<std::string> held;
    {
        std::lock_guard lock(state.held_lock);
        if (state.held_tools)
            if (auto it = state.held_tools->find(job.name); it != state.held_tools->end()) held = it->second;
    }
    // A tool for which no digest is held cannot be judged stale, so the call goes ahead.
    if (!held) return std::nullopt;

    std::optional<std::string> current;
    // Tools served here are compared with the schemas built right now, without asking the server.
    // The others need the server's listing.
    if (is_desktop_tool(*state.host, job.name)) {
        const HeldTools now = held_tool_set(Json(bridge_desktop_tools(*state.host)));
        if (auto it = now.find(job.name); it != now.end()) current = it->second;
    } else {
        std::optional<HeldTools> live;
        {
            // A recent listing saves a server request on each call. The lock is released before
            // the server is asked and taken again to store the answer, so a slow server does not
            // block others that need it.
            std::lock_guard lock(state.endpoint_lock);
            if (state.last_live_listing &&
                state.clock.now() - state.last_live_listing->at < state.listing_freshness)
                live = state.last_live_listing->tools;
        }
        if (!live) {
            auto answer = state.host->call_server_method("tools/list", std::nullopt);
            if (answer)
                if (auto tools = extract_tools(*answer)) {
                    state.host->save_tool_list(*tools);
                    live = held_tool_set(Json(*tools));
                    std::lock_guard lock(state.endpoint_lock);
                    state.last_live_listing = LiveListing{state.clock.now(), *live};
                }
        }
        if (live)
            if (auto it = live->find(job.name); it != live->end()) current = it->second;
    }
    // A failed listing, or one that lacks the tool, is no proof of a change, so the call goes on.
    // Only two differing digests refuse it.
    if (!current || *current == *held) return std::nullopt;
    // Sent before the refusal, so that the agent's client fetches the list again and the repeat is
    // made with the current description.
    write_message(*state.writer, {{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
    return error_text(
        fmt::format(fmt::runtime(texts::tool_list_stale_template), "tool_list_stale", job.name, job.name));
}

Json connect(McpServerState& state, Job& job) {
    BridgeHost& host = *state.host;
    // Already signed in, there is nothing to open, but the agent may still hold the list from
    // before; the notification makes its client ask again.
    if (host.server_signed_in()) {
        {
            std::lock_guard lock(state.tool_list_mutex);
            state.tool_list_state = ToolListState::settled;
        }
        write_message(*state.writer, {{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}});
        return text_tool_result(texts::already_signed_in, false);
    }
    if (auto started = credentials::start_call(HooksOnly(job.call.hooks)); !started)
        return failure_result(started.error());
    // The exchange lets one caller through, and a second connect is told where the sign-in is
    // already open. Each failure below has to clear the flag, or later attempts would be turned
    // away; on success it stays set when this function returns.
    if (state.sign_in_running.exchange(true))
        return text_tool_result(
            state.app_window.load() ? texts::window_already_open : texts::browser_already_open, false);

    auto sign_in = host.sign_in_through_app();
    if (!sign_in) {
        state.sign_in_running.store(false);
        return failure_result(sign_in.error());
    }
    // A joined sign-in was opened elsewhere, so the application is not asked to open it again.
    // What remains is to record whether it waits in a window or in the browser.
    bool joined = host.sign_in_joined();
    bool opened_in_browser = false;
    if (joined) {
        // The joined sign-in waits where its own bridge showed it.
        opened_in_browser = !(sign_in->pending && sign_in->pending->in_window());
        state.app_window.store(!opened_in_browser);
    } else {
        const TurnOnAnswer turned = host.ask_app_to_turn_on(sign_in->address);
        switch (turned.kind) {
            case TurnOnAnswer::Kind::handed_to_app:
                state.app_window.store(true);
                if (sign_in->pending) sign_in->pending->note_in_window();
                break;
            case TurnOnAnswer::Kind::opened_in_browser:
                state.app_window.store(false);
                opened_in_browser = true;
                break;
            case TurnOnAnswer::Kind::refused:
                // The pending sign-in is released before the flag is cleared, so a new attempt
                // cannot begin while this one still holds it.
                sign_in->pending.reset();
                state.sign_in_running.store(false);
                return error_text(turned.refusal);
        }
    }
    // A missing notifier and one that could not start are treated alike: with nobody to report the
    // end of the sign-in, the agent is told so and the attempt is given up.
    const bool notifying = state.sign_in_notifier && state.sign_in_notifier(sign_in->pending).has_value();
    if (!notifying) {
        state.sign_in_running.store(false);
        return error_text(fmt::format(fmt::runtime(texts::notifier_no_thread), texts::connect_tool_name));
    }
    if (joined)
        return text_tool_result(opened_in_browser ? texts::browser_already_open : texts::joined_sign_in,
                                false);
    if (!opened_in_browser) return text_tool_result(texts::app_took_sign_in, false);
    return text_tool_result(fmt::format(fmt::runtime(texts::browser_took_sign_in), sign_in->address), false);
}

// ---- the tools' handlers -------------------------------------------------------------------------

// A tool's handler: the answer to the job's call.
using ToolHandler = Json (*)(McpServerState& state, Job& job);

// Marks the job's call as started: the requests that wait for it are detached from here on.
void mark_started(McpServerState& state, const Job& job) {
    PendingCalls& calls = *state.pending_calls;
    auto lock = calls.lock();
    // The job number is compared as well as the key, because the record may have been dropped and
    // the same call begun anew under that key.
    if (auto record = calls.records.find(job.key);
        record != calls.records.end() && record->second.job == job.job) {
        record->second.started = true;
        // A detached request stops holding up its caller: answers_later sees the flag and moves
        // the wait to a thread of its own.
        for (std::uint64_t n : record->second.waiting)
            if (auto req = calls.requests.find(n); req != calls.requests.end()) req->second.detached = true;
        calls.changed().notify_all();
    }
}

// A tool this computer serves itself, called with `arguments`; only while signed in.
Json desktop_answer(McpServerState& state, Job& job, const Json& arguments) {
    BridgeHost& host = *state.host;
    // Comes before mark_started, so a call refused for want of a sign-in is not reported as
    // possibly started.
    if (!host.server_signed_in())
        return error_text(
            fmt::format(fmt::runtime(texts::desktop_sign_in_required), texts::connect_tool_name));
    mark_started(state, job);
    // The bridge's shared tools are tried first and the host's own after them. An empty optional
    // from both means nobody serves the name; a filled one holds either the value or the tool's
    // failure.
    auto answer = call_bridge_desktop_tool(host, job.name, arguments, job.call);
    if (!answer) answer = host.call_desktop_tool(job.name, arguments, job.call);
    if (!answer) return error_text(texts::unknown_tool_text);
    if (*answer) return json_tool_result(**answer);
    return failure_result(answer->error());
}

Json desktop_tool(McpServerState& state, Job& job) {
    return desktop_answer(state, job, job.arguments);
}

// ssh_run carries the agent's name as this bridge knows it, never one the agent wrote in.
Json ssh_run_tool(McpServerState& state, Job& job) {
    Json arguments = job.arguments;
    if (arguments.is_object()) {
        // Erased even when the bridge knows no name, so a value written by the agent does not get
        // through in that case either. The change is made on a copy, and the job's arguments stay
        // as they came.
        arguments.erase("_agent_says");
        std::lock_guard lock(state.agent_lock);
        if (state.agent_name) arguments["_agent_says"] = *state.agent_name;
    }
    return desktop_answer(state, job, arguments);
}

// A tool of the server's list, called through the server.
Json server_tool(McpServerState& state, Job& job) {
    const Json params = {{"arguments", job.arguments}, {"name", job.name}};
    auto answer = state.host->call_server_tool("tools/call", params, job.call);
    if (answer) {
        // An answer without a content array is no usable tool result, so it is replaced by an
        // error instead of being passed on.
        const Json* content = member(*answer, "content");
        return content && content->is_array() ? *answer : error_text(texts::no_content);
    }
    // This one failure gets its own text, which names the connect tool, because the agent can mend
    // it.
    if (answer.error().code == texts::sign_in_required_code) return sign_in_required_result();
    return failure_result(answer.error());
}

// The tools with a handler of their own. One marked `desktop` has it only while this computer
// serves the tool, and goes to the server otherwise.
struct ToolEntry {
    ToolHandler handler;
    bool desktop = false;
};

const std::map<std::string_view, ToolEntry, std::less<>>& tool_table() {
    // The keys are views and the table lives as long as the process, so a new entry needs a name
    // of static lifetime, such as a literal.
    static const std::map<std::string_view, ToolEntry, std::less<>> table = {
        {texts::connect_tool_name, {connect, false}},
        {"ssh_run", {ssh_run_tool, true}},
    };
    return table;
}

// The handler of `name`: the table's, else the desktop one for a tool this computer serves, else
// the server's.
ToolHandler tool_handler(BridgeHost& host, std::string_view name) {
    const bool desktop = is_desktop_tool(host, name);
    // While this computer does not list ssh_run, its table entry is passed over and the call goes
    // to the server. The connect entry applies regardless.
    if (const auto it = tool_table().find(name); it != tool_table().end() && (desktop || !it->second.desktop))
        return it->second.handler;
    return desktop ? desktop_tool : server_tool;
}

void run_tools_call(Job& job) {
    McpServerState& state = *job.state;
    BridgeHost& host = *state.host;

    // The connect tool answers even when the agent's list is stale: it is how the list is mended.
    std::optional<Json> stale;
    if (job.name != texts::connect_tool_name) stale = stale_description(state, job);
    job.result = stale ? std::move(*stale) : tool_handler(host, job.name)(state, job);

    // Sign-ins refused during the call are cleared before finish_job hands out the answer, so a
    // request released by it does not find leftovers kept under them.
    for (const std::string& refused : host.take_refused_sign_ins())
        retain_pending_calls(state, [refused](std::string_view s) { return s != refused; });
    finish_job(job);
}

// ---- the update work lock ------------------------------------------------------------------------

enum class WorkLock { go_on, refused };

WorkLock take_work_lock(const std::shared_ptr<McpServerState>& state) {
    // Holds a shared file lock while this bridge is at work. An update that takes the lock
    // exclusively thus waits for the bridges, and calls are refused while it has it. Trouble with
    // the folder or the file does not stop a call.
    std::optional<std::filesystem::path> dir = state->work_lock_dir;
    if (!dir)
        if (auto found = platform::data_dir()) dir = *found;
    if (!dir) return WorkLock::go_on;

    std::lock_guard lock(state->work_lock.mutex);
    // One lock serves the whole process, so further calls have nothing to do once it is held.
    if (state->work_lock.lock.valid()) return WorkLock::go_on;
    (void)platform::make_private_folder(*dir);
    const std::filesystem::path path = *dir / texts::work_lock_name;
    auto opened = sys::open(path, O_RDWR | O_CREAT, 0600);
    if (!opened) return WorkLock::go_on;
    sys::Fd held = std::move(*opened);
    if (auto locked = sys::flock(held.get(), LOCK_SH | LOCK_NB); !locked)
        return locked.error().code.value() == EWOULDBLOCK ? WorkLock::refused : WorkLock::go_on;

    // A file naming this very version as being replaced within the last 120 seconds refuses too.
    std::string content(256, '\0');
    // A failed read leaves an empty string, which has no blank in it and so skips the check below.
    content.resize(sys::pread(held.get(), content, 0).value_or(0));
    if (!utf8_valid(content)) content.clear();
    const std::string_view text = trim_space(content);
    // The expected content is a moment in seconds, a blank and a version. With moment 1000 and
    // this bridge's version, a call at 1100 is refused (100 seconds) and one at 1121 goes on (121
    // seconds).
    if (const auto blank = text.find(' '); blank != std::string_view::npos) {
        const std::string_view seconds = text.substr(0, blank);
        std::uint64_t moment = 0;
        const auto [end, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), moment);
        const std::uint64_t now = unix_now();
        // The number has to fill the whole first part. Testing `now >= moment` before subtracting
        // keeps the unsigned difference from wrapping when the moment lies in the future.
        if (ec == std::errc() && end == seconds.data() + seconds.size() &&
            text.substr(blank + 1) == state->version && now >= moment && now - moment <= work_lock_window) {
            release_work_lock(held);
            return WorkLock::refused;
        }
    }
    // Kept in the shared state so that the lock outlasts this call; as a local it would be
    // released on return.
    state->work_lock.lock = std::move(held);
    state->work_lock.released = false;
    (void)start_idle_watcher(state);
    return WorkLock::go_on;
}

Json refusal(McpServerState& state, Json result) {
    add_pending_notice(state, result);
    return result;
}

// Where an admitted request goes: a call of its own, one that runs under its key, or the answer
// a finished one kept.
enum class Road { new_call, join, finished };

// The registry lock is gone by the time this is read, so it carries copies. `job_number` has a
// meaning for a new call, and `running_call` is set for a joining one.
struct Admitted {
    Road road = Road::new_call;
    std::uint64_t request = 0;
    std::uint64_t job_number = 0;
    // The call a joining request waits for.
    std::optional<CallContext> running_call;
};

// Admission: the limits, an earlier cancellation, and a call that runs or ran under this key. The
// refusal is the request's answer, none for a request cancelled before it came.
std::expected<Admitted, std::optional<Json>> admit_call(McpServerState& state, const Json& id,
                                                        const std::string& key, CallClass cls,
                                                        const CallContext& call, Clock::duration reserve) {
    PendingCalls& calls = *state.pending_calls;
    Admitted admitted;
    // Held to the end, so looking up the key and registering the request are one step. Otherwise
    // two identical calls could both find no record and both run.
    auto lock = calls.lock();
    if (take_early_cancellation(calls, id)) return std::unexpected(std::nullopt);

    auto record = calls.records.find(key);
    // A stopped call will produce no answer, so joining it would be pointless. Its record is
    // dropped and the request is treated as a new call.
    if (record != calls.records.end() && !record->second.finished &&
        record->second.call.hooks.call_control->state() == CallControl::State::stopped) {
        drop_record_locked(calls, record);
        record = calls.records.end();
    }
    if (record == calls.records.end()) {
        for (auto it = calls.recent.begin(); it != calls.recent.end(); ++it)
            if (it->done && it->key == key) {
                record = calls.records.emplace(key, std::move(it->record)).first;
                calls.recent.erase(it);
                break;
            }
    }

    const bool finished = record != calls.records.end() && record->second.finished;
    std::size_t same_class = 0;
    // Counts requests of this class, whichever call they belong to. Connect is measured against
    // the read limit, but among its own requests.
    for (const auto& [n, r] : calls.requests) same_class += r.cls == cls ? 1 : 0;
    const std::size_t limit = cls == CallClass::other
                                  ? (finished ? call_request_limit_finished : call_request_limit)
                                  : read_request_limit;
    bool refused = same_class >= limit;

    if (!refused && finished) {
        PendingCalls::Record& r = record->second;
        // The sweep passes over records that still have requests in `handed`, so the age of the
        // answer is tested again here.
        if (r.kept && calls.clock().now() - r.kept->answered_at >= kept_answer_life) r.kept.reset();
        admitted.request = register_request(calls, id, cls, key, call, reserve, 0);
        CallOutcome outcome;
        if (r.kept) {
            outcome.kind = CallOutcome::Kind::answered;
            outcome.result = r.kept->result;
            outcome.sign_in = r.kept->sign_in;
            outcome.started = true;
        } else {
            outcome.kind = CallOutcome::Kind::dropped;
        }
        // The outcome is set at once, so this request does not wait. Listing it in `handed` keeps
        // the record from being swept until the request is closed.
        calls.requests[admitted.request].outcome = outcome;
        r.handed.push_back(admitted.request);
        admitted.road = Road::finished;
    } else if (!refused && record != calls.records.end()) {
        PendingCalls::Record& r = record->second;
        // The present count is the starting point, so a request that joins after an approval was
        // asked for waits for the next one and is not woken by the old one.
        const auto asks = credentials::run_approval_state(r.call.hooks).asks;
        admitted.request = register_request(
            calls, id, cls, key, call,
            cls == CallClass::connect ? Clock::duration::zero() : Clock::duration(recognised_reserve), asks);
        r.waiting.push_back(admitted.request);
        // The flag was given to the requests waiting when the tool started; one that comes later
        // has to be given it here, or it would not be moved to a late thread.
        if (r.started) calls.requests[admitted.request].detached = true;
        admitted.running_call = r.call;
        admitted.road = Road::join;
    } else if (!refused) {
        std::size_t running_same = 0;
        // Begins with the recent calls, since they were run lately whatever their class, and then
        // adds the records of other calls, running or finished.
        std::size_t others_kept = calls.recent.size();
        for (const auto& [k, r] : calls.records) {
            if (!r.finished && r.cls == cls) ++running_same;
            if (r.cls == CallClass::other) ++others_kept;
        }
        if (cls == CallClass::read && running_same >= most_running_calls) refused = true;
        if (cls == CallClass::other &&
            (running_same >= most_running_calls || others_kept >= most_kept_calls ||
             calls.kept_size() >= kept_bytes_limit))
            refused = true;
        if (!refused) {
            admitted.job_number = calls.next_job++;
            PendingCalls::Record r;
            r.cls = cls;
            r.call = call;
            r.job = admitted.job_number;
            admitted.request = register_request(calls, id, cls, key, call, reserve, 0);
            r.waiting.push_back(admitted.request);
            // The record is in place before the worker exists, so an identical request arriving in
            // between joins this call.
            calls.records.emplace(key, std::move(r));
            admitted.road = Road::new_call;
        }
    }
    if (refused)
        return std::unexpected(rpc_result(
            id, refusal(state,
                        failure_result(failure_with_message(texts::too_many_calls, too_many_calls_text())))));
    return admitted;
}

// A request that joins a running call first looks at the current sign-in: the answer that leaves
// the call when the sign-in is not the one the call runs under, or cannot be told.
std::optional<Json> sign_in_leaves_call(McpServerState& state, const CallContext& call,
                                        const CallContext& running, const std::string& key,
                                        std::uint64_t request) {
    PendingCalls& calls = *state.pending_calls;
    const PeekedSignIn peek = current_sign_in_briefly(state, call.hooks.call_control);
    const auto& pin = running.hooks.sign_in_pin;
    const std::optional<std::string> only = credentials::sign_in_id_if_only(pin);
    // An empty pin means the call is not bound to a sign-in yet, so whoever is signed in now may
    // wait for it.
    const bool pin_empty = !pin || pin->empty();
    std::optional<Json> left;
    if (peek.kind == PeekedSignIn::Kind::current) {
        // Joining under another sign-in would let one account wait for another's result. The
        // request leaves, and the call goes on for those that remain.
        if (!(pin_empty || (only && *only == peek.sign_in)))
            left = sign_in_changed_result(peek, leave_call(calls, key, request));
    } else if (peek.kind == PeekedSignIn::Kind::unknown) {
        const bool started = leave_call(calls, key, request);
        // When the sign-in cannot be read, a call bound to one sign-in, or to none yet, gets the
        // milder answer that it was not checked. A pin that yields no single sign-in is reported
        // as changed.
        left =
            (pin_empty || only) ? sign_in_not_checked_result(started) : sign_in_changed_result(peek, started);
    } else {
        left = sign_in_changed_result(peek, leave_call(calls, key, request));
    }
    return left;
}

// Waits for the request's outcome. True when a desktop call was detached before it had one: a
// thread of its own answers it when it comes.
bool answers_later(const std::shared_ptr<McpServerState>& state_ptr, const WaitedCall& waited, bool desktop) {
    McpServerState& state = *state_ptr;
    PendingCalls& calls = *state.pending_calls;
    wait_for_outcome(calls, waited.key, waited.request, desktop);
    if (desktop) {
        bool detached_without_outcome = false;
        {
            // The wait can end for other reasons, such as an outcome or the time limit, so the
            // flag and the outcome are read again together under the lock.
            auto lock = calls.lock();
            if (auto req = calls.requests.find(waited.request); req != calls.requests.end())
                detached_without_outcome = req->second.detached && !req->second.outcome;
        }
        if (detached_without_outcome) {
            begin_running(state);
            // The lambda copies the shared state and the waited call with its context, because
            // this function returns while the thread is still waiting.
            auto late = start_thread("tavlin-late", 0, [state_ptr, waited] {
                McpServerState& s = *state_ptr;
                wait_for_outcome(*s.pending_calls, waited.key, waited.request, false);
                const CallOutcome outcome = take_outcome(*s.pending_calls, waited.key, waited.request);
                // The request handler has already returned without an answer, so the thread sends
                // the reply itself through the shared writer.
                if (auto answer = answer_waited_call(s, waited, outcome)) write_message(*s.writer, *answer);
                end_running(s);
            });
            if (late) {
                // Counted in the running calls, which shut_down waits out.
                late->detach();
                return true;
            }
            // Without a thread the count is taken back and the caller answers now, which tells the
            // agent that the call is still running.
            end_running(state);
        }
    }
    return false;
}

}  // namespace

std::optional<Json> handle_tools_call(const std::shared_ptr<McpServerState>& state_ptr, const Json& id,
                                      const std::string& name, const Json& arguments) {
    // An empty return means nothing is to be sent now: the request was cancelled, or a late thread
    // will answer it.
    McpServerState& state = *state_ptr;
    PendingCalls& calls = *state.pending_calls;
    BridgeHost& host = *state.host;

    // The call's own context, key and class.
    auto call_ptr = std::make_shared<CallContext>();
    CallContext& call = *call_ptr;
    call.hooks = credentials::new_bridge_slots();
    call.hooks.call_control = CallControl::admitted(shared_clock(state.clock));
    call.hooks.sign_in_pin = credentials::new_sign_in_pin();
    // The mark is pinned before the request is admitted. Later looks compare with this moment, so
    // a change made while the call waits or runs is noticed.
    const app_base::AgentToolsMark mark = host.host_agent_tools_mark();
    call.hooks.pinned_mark = credentials::PinnedMark{credentials::pinned_mark_id(mark)};
    const auto host_ptr = state.host;
    call.hooks.mark_source = std::make_shared<const credentials::MarkSource>(
        [host_ptr] { return host_ptr->host_agent_tools_mark(); });

    const std::string key = call_key(name, arguments);
    const CallClass cls = call_class(name);
    const std::optional<std::string> approval_id = text_of(arguments, "approval_id");
    // A call is recognised when its answer will need a sign-in check: a tool served here, or a
    // repeat without an approval id of a call that waits for one. It gives up 10 seconds of
    // waiting for that check.
    bool recognised = is_desktop_tool(host, name);
    if (!recognised && !approval_id) {
        std::lock_guard lock(state.waiting_approvals_lock);
        recognised = std::ranges::any_of(state.waiting_approvals,
                                         [&](const WaitingApproval& a) { return a.call_key == key; });
    }
    Clock::duration reserve = recognised ? Clock::duration(recognised_reserve) : Clock::duration::zero();

    // The update work lock.
    if (take_work_lock(state_ptr) == WorkLock::refused)
        return rpc_result(id, refusal(state, failure_result(failure(texts::update_installing,
                                                                    texts::update_installing_message))));

    const auto admitted = admit_call(state, id, key, cls, call, reserve);
    // The error is itself optional: a refusal to send, or nothing at all for a request that was
    // cancelled before it came.
    if (!admitted) return admitted.error();
    const Road road = admitted->road;
    const std::uint64_t request = admitted->request;
    const std::optional<CallContext>& running_call = admitted->running_call;

    WaitedCall waited{id, name, key, approval_id, request, road == Road::new_call, call_ptr};

    // A new call gets its worker.
    if (road == Road::new_call) {
        // The job copies the context, but the copy shares its control and pin with this request,
        // so a cancellation or a broken pin reaches the worker.
        auto job = std::make_shared<Job>(
            Job{state_ptr, id, key, name, arguments, approval_id, call, admitted->job_number,
                error_text(fmt::format(fmt::runtime(texts::no_thread_for_call), name))});
        begin_running(state);
        auto worker = start_thread("tavlin-call", 0, [job] {
            run_tools_call(*job);
            end_running(*job->state);
        });
        if (worker) {
            // Counted in the running calls, which shut_down waits out.
            worker->detach();
        } else {
            // Delivers the prepared error by the usual route, so this request and those that
            // joined meanwhile get an answer and the record does not stay running for good.
            finish_job(*job);
            end_running(state);
        }
    }

    if (road == Road::join && cls != CallClass::connect)
        if (auto left = sign_in_leaves_call(state, call, *running_call, key, request)) {
            // Leaves the record's marks and collected ids as they are, since this request received
            // nothing of the call's result. A cancellation noticed here still suppresses the
            // answer.
            if (finish_pending_call(calls, key, request, AnswerMode::leave_untouched) == Answering::nothing)
                return std::nullopt;
            add_pending_notice(state, *left);
            return rpc_result(id, std::move(*left));
        }

    // A finished call already has its outcome and skips the wait. The others wait here, and a
    // desktop tool that has started may move the request to a late thread.
    if (road != Road::finished && answers_later(state_ptr, waited, is_desktop_tool(host, name)))
        return std::nullopt;
    const CallOutcome outcome = take_outcome(calls, key, request);
    return answer_waited_call(state, waited, outcome);
}

}  // namespace tavlin::bridge
