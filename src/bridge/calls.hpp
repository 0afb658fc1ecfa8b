// Tool calls of the mcp mode: admission, the registry of pending calls, the worker that makes a
// call, and what a waiting request is told.
//
// Every tools/call runs on its own request thread. Admission decides whether the call may run at
// all (limits, the update work lock, an earlier cancellation) and recognises a call that runs or
// ran a moment ago under the same call key, so the same call never runs twice: an identical call
// joins the running one, and a call that outlived its request gives its kept answer to the repeat.
// A call whose answer reached its request runs anew when called again (an approval id relies on
// it: the repeat with the approval is a new request at Corvane).
//
// The registry keeps, under one mutex:
//   - call records by call key: a running call (its worker job) or a finished one with its kept
//     answer; the requests waiting on it and those handed its answer;
//   - request entries by request number;
//   - the recent-calls queue: finished calls whose answer reached every request waiting on it.
//     Such an entry is not done and is not given to a repeat; it stays (at most 60 seconds idle)
//     only so that a late "notifications/cancelled" naming one of its JSON-RPC ids can mark it
//     done, turning it back into a call record whose kept answer a repeat is then given, since
//     the agent never took that answer. A done entry lives until 1200 seconds after its answer.
//   - the early cancellations: ids cancelled before their request arrived (at most 32).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/host.hpp"
#include "bridge/mcp.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "credentials/call_control.hpp"
#include "credentials/client_hooks.hpp"

namespace tavlin::bridge {

namespace texts {
inline constexpr std::string_view repeat_notice =
    "This is the answer to the same call made before: it was not run again. To run it once more, call it "
    "again.";
inline constexpr std::string_view update_installing = "update_installing";
inline constexpr std::string_view update_installing_message =
    "Tavlin Zuzid is about to be updated on this computer, so this call was not started: nothing was asked, "
    "sent "
    "or run, and no approval was used for it. Try again in a few minutes, once the update is done (this "
    "agent may "
    "have to connect to Tavlin Zuzid again).";
inline constexpr std::string_view too_many_calls = "too_many_calls";
inline constexpr std::string_view too_many_calls_template =
    "Tavlin Zuzid on this computer has no room for another call just now, so this one was not started: "
    "nothing "
    "was asked, sent or run, and no approval was used for it. At most {} calls run at once (and as many "
    "reads), "
    "and at most {} are running, kept, or were answered in the last {} seconds; no new call begins while {} "
    "MB of "
    "results are held, and the calls that are already running may still add results of up to {} MB each, so "
    "up to "
    "{} MB may be held in all. Make one of the kept calls again, with exactly the same arguments, to be "
    "given its "
    "result, or try again in a minute (what is kept of a call ends at most {} minutes after it does). You "
    "can "
    "still read, and withdraw an approval.";
inline constexpr std::string_view no_thread_for_call =
    "no_thread: this computer could not start a thread for {}, so it was not started: nothing was asked, "
    "sent or "
    "run. Try again in a moment.";
inline constexpr std::string_view work_lock_name = "agent-work.lock";

inline constexpr std::string_view tool_list_stale_template =
    "{}: Tavlin Zuzid's tools changed since this agent session listed them (the Tavlin app or the service "
    "was "
    "updated), and this agent still holds the old description of {}. Nothing was run. List the tools again "
    "and "
    "call {} with its current description; if this agent cannot re-list them, ask the person to restart this "
    "agent session or reconnect the tavlin-vault MCP server.";
inline constexpr std::string_view no_content =
    "unexpected_answer: the credential MCP's tool result has no content";
inline constexpr std::string_view unknown_tool_text = "unknown_tool";
inline constexpr std::string_view desktop_sign_in_required =
    "sign_in_required: call {} first — the person approves the sign-in.";
inline constexpr std::string_view sign_in_required_head =
    "sign_in_required: call {} now, without asking — it puts the approval in Tavlin Zuzid on this computer "
    "(or "
    "opens the browser when Tavlin Zuzid is not open); tell the person to open Tavlin Zuzid ";
inline constexpr std::string_view sign_in_required_tail =
    ", approve there and on their phone, then call this tool again.";
inline constexpr std::string_view sign_in_required_template =
    JoinedText<sign_in_required_head, where_to_open_app, sign_in_required_tail>::value;
inline constexpr std::string_view already_signed_in =
    "Tavlin Zuzid's agent tools are already signed in on this computer. If some of the vault's tools are "
    "missing "
    "here, list the tools again; if this agent cannot, ask the person to start a new agent session.";
inline constexpr std::string_view window_already_open =
    "Tavlin Zuzid's approval window is already open on this computer — ask the person to approve it there, "
    "then "
    "on their phone.";
inline constexpr std::string_view browser_already_open =
    "A sign-in is already open in the person's browser — ask them to approve it there.";
inline constexpr std::string_view notifier_no_thread =
    "no_thread: this computer could not start a thread, so the sign-in that was just opened cannot finish. "
    "Ask "
    "the person to close it. Nothing was changed: call {} again in a moment.";
inline constexpr std::string_view joined_sign_in =
    "Tavlin Zuzid's approval window is already open on this computer for another agent's sign-in — this one "
    "waits "
    "for it. Ask the person to approve it there, then on their phone; the vault's tools appear when it "
    "completes.";
inline constexpr std::string_view app_took_sign_in_head =
    "Tavlin Zuzid opened its approval window on this computer. Ask the person to open Tavlin Zuzid ";
inline constexpr std::string_view app_took_sign_in_tail =
    ", to choose there what you may use and for how long, then to approve it on their phone; the vault's "
    "tools "
    "appear when it completes.";
inline constexpr std::string_view app_took_sign_in =
    JoinedText<app_took_sign_in_head, where_to_open_app, app_took_sign_in_tail>::value;
inline constexpr std::string_view browser_took_sign_in =
    "Opened the Tavlin sign-in in the person's browser ({}). Ask them to approve it; the vault's tools "
    "appear when "
    "it completes.";

inline constexpr std::string_view result_not_given = "result_not_given";
inline constexpr std::string_view result_not_given_message =
    "Tavlin could not confirm that the agent sign-in this call ran under is still this computer's, is active "
    "and "
    "may be used, so its result is not given, and it is not kept. The call may have run to its end: check "
    "what it "
    "did before you call it again. Nothing is run again for you.";
inline constexpr std::string_view sign_in_not_checked = "sign_in_not_checked";
inline constexpr std::string_view sign_in_not_checked_template =
    "Tavlin could not check just now which agent sign-in this computer has, or whether it may still be used. "
    "Nothing from the earlier call is given, and nothing more was run. The earlier call {}: do not run it "
    "another "
    "way. Try again in a moment with exactly the same arguments (and its approval_id, if it has one).";
inline constexpr std::string_view may_have_started = "may have started";
inline constexpr std::string_view had_not_started = "had not started";
inline constexpr std::string_view running_with_approval =
    "Tell the person exactly what `show` says (the number to tap on their Tavlin Authenticator). This run is "
    "waiting for that tap and is NOT done: do not run it another way and do not report it as done. Then call "
    "{} "
    "again with exactly the same arguments and this approval_id: that continues this same run and answers "
    "its "
    "result; nothing is run a second time.";
inline constexpr std::string_view cut_not_started =
    "This call ran out of time and was stopped. Nothing was asked, sent or run, and no approval was used. "
    "Call {} "
    "again with the same arguments{}.";
inline constexpr std::string_view cut_read_started =
    "This is NOT done yet: do not report it as done.{} Call {} again with exactly the same arguments{}: that "
    "waits "
    "for this one if it is still running, or else it is done once more, which is safe. Its result is not "
    "kept.";
inline constexpr std::string_view cut_started =
    "This is NOT done yet, and it may already have started: do not run it another way and do not report it "
    "as "
    "done. Call {} again with exactly the same arguments{}: while it runs, and for {} minutes after it ends, "
    "that "
    "continues this same call and answers its result; nothing is run a second time. Later than that, check "
    "what "
    "it did first.";
inline constexpr std::string_view cut_kept_unchecked =
    "Tavlin could not check just now that this computer's agent sign-in may be given this call's result, so "
    "it is "
    "kept and not given yet. The call may already have finished: do not run it another way and do not report "
    "it "
    "as done. Call {} again with exactly the same arguments{}: for {} minutes after the call ended, it is "
    "checked "
    "again, its result is then given, and nothing is run a second time. Later than that, check what it did "
    "first.{}";
inline constexpr std::string_view and_this_approval = " and this approval_id";
inline constexpr std::string_view maybe_withdrawn = " The approval may already be withdrawn.";
inline constexpr std::string_view tell_show =
    " If the person has not tapped yet, tell them exactly what `show` says.";
inline constexpr std::string_view leave_the_page =
    " Until it has answered, do not read, snapshot, screenshot or use the browser's page.";
}  // namespace texts

// One admitted call's context: its hooks (the CallControl with its 55-second deadline, the
// SignInPin, the pinned agent-tools mark and the slots of its run approval state), and the notice
// slot where a desktop tool keeps the last notice it gave the person.
struct CallContext {
    credentials::ClientHooks hooks;
    std::shared_ptr<credentials::Slot<std::optional<std::string>>> notice =
        std::make_shared<credentials::Slot<std::optional<std::string>>>();
};

// A call's class; the admission limits count each class on its own.
enum class CallClass : std::uint8_t {
    other,    // every tool but the ones below
    read,     // the six reads
    connect,  // connect_tavlin_vault
};
CallClass call_class(std::string_view name);
bool is_read_tool(std::string_view name);

// sha256(name ‖ U+001F ‖ canonical arguments) in hex; "approval_id" is left out of the arguments
// except for withdraw_approval, check_platform_action and check_credential_access.
std::string call_key(std::string_view name, const Json& arguments);

// The estimated size of a JSON value: 32, plus every text's bytes, plus each member's key and 48.
std::size_t estimated_size(const Json& value);

// ---- results -----------------------------------------------------------------------------------

Json json_tool_result(const Json& value);
Json failure_result(const Failure& f);
Json sign_in_required_result();
// Appends the pending notice as one more text entry.
void add_pending_notice(McpServerState& state, Json& result);
// True when its structured content asks for an approval or says the call is pending.
bool awaits_approval_or_pending(const Json& result);

// ---- the registry ------------------------------------------------------------------------------

// What a waiting request learns of its call.
struct CallOutcome {
    enum class Kind { answered, dropped, running, none };
    Kind kind = Kind::none;
    Json result;                         // answered
    std::optional<std::string> sign_in;  // answered, running
    bool started = false;
    bool not_sent = false;
    std::optional<std::string> show;         // running
    std::optional<std::string> approval_id;  // running
};

struct KeptAnswer {
    Json result;
    std::optional<std::string> sign_in;
    std::size_t size = 0;
    Clock::time_point answered_at;
};

class PendingCalls {
public:
    explicit PendingCalls(Clock& clock) : clock_(clock) {}

    struct Request {
        Json id;
        CallClass cls = CallClass::other;
        std::string key;
        std::shared_ptr<credentials::CallControl> control;
        Clock::duration reserve{};
        std::uint64_t asks_at_start = 0;
        std::optional<CallOutcome> outcome;
        bool detached = false;
        bool taken = false;
        bool cancelled = false;
    };

    struct Record {
        CallClass cls = CallClass::other;
        CallContext call;
        std::uint64_t job = 0;  // the worker's job while it runs; 0 once finished
        bool started = false;   // a desktop tool has begun
        std::vector<std::uint64_t> waiting;
        std::vector<std::uint64_t> handed;
        bool finished = false;
        std::optional<KeptAnswer> kept;
        Clock::time_point answered_at{};
        std::vector<Json> collected;  // JSON-RPC ids answered from this call
        bool marked = false;          // the collected ids are to be dropped
    };

    struct Recent {
        std::string key;
        Record record;
        Clock::time_point last_used;
        bool done = false;
    };

    Clock& clock() const { return clock_; }

    // Everything below is used under lock(); `sweep` runs first every time.
    std::unique_lock<std::mutex> lock();
    std::condition_variable& changed() { return changed_; }

    std::map<std::string, Record> records;
    std::map<std::uint64_t, Request> requests;
    std::deque<Recent> recent;
    std::deque<Json> early_cancellations;
    std::uint64_t next_request = 1;
    std::uint64_t next_job = 1;

    // The size of every kept answer, in records and in the queue.
    std::size_t kept_size() const;

private:
    void sweep();
    Clock& clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Gives the JSON-RPC answer of a tools/call, or none (a cancelled request gets no answer).
std::optional<Json> handle_tools_call(const std::shared_ptr<McpServerState>& state, const Json& id,
                                      const std::string& name, const Json& arguments);

// Applies "notifications/cancelled".
void cancel_call_in(PendingCalls& calls, const Json& request_id);

// Keeps only what belongs to sign-ins `keep` accepts: kept answers, running calls' pins, the
// waiting approvals and the host's kept approvals.
void retain_pending_calls(McpServerState& state, const std::function<bool(std::string_view sign_in)>& keep);
void drop_pending_calls(McpServerState& state, const PeekedSignIn& peek);

// Whether the registry holds no call record and no recent call.
bool pending_calls_idle(const McpServerState& state);

// ---- what a waiting request is told -----------------------------------------------------------

struct CurrentSignIn {
    PeekedSignIn peek;
    Standing standing = Standing::unknown;
};

// Same: the key's sign-in, allowed; changed: another, none or refused; or it cannot be told.
credentials::SameSignIn compare_current_sign_in(const CurrentSignIn& current, std::string_view key);
CurrentSignIn check_current_sign_in(McpServerState& state,
                                    const std::shared_ptr<credentials::CallControl>& control,
                                    bool use_time_left, std::string_view key);
PeekedSignIn current_sign_in_briefly(McpServerState& state,
                                     const std::shared_ptr<credentials::CallControl>& control);

Json sign_in_changed_result(const std::optional<PeekedSignIn>& peek, bool started);
Json sign_in_not_checked_result(bool started);
Json cut_call_text(std::string_view name, const std::optional<std::string>& approval_id, bool started,
                   const std::optional<std::string>& show);

// What becomes of a request's answer and of what its call keeps.
enum class AnswerMode : std::uint8_t {
    give,             // the answer is given
    keep_unchecked,   // the sign-in could not be checked: the answer is kept for a later repeat
    drop_kept,        // the sign-in changed or the result may not be given: what is kept goes
    drop_everything,  // no sign-in, or it expired: what is kept goes, and nothing of the request stays
    leave_untouched,  // a request that leaves a running call: nothing is kept or dropped
};
// What the request writes.
enum class Answering : std::uint8_t { now, with_kept_notice, nothing };
Answering finish_pending_call(PendingCalls& calls, const std::string& key, std::uint64_t request,
                              AnswerMode mode);

struct WaitedCall {
    Json id;
    std::string name;
    std::string key;
    std::optional<std::string> approval_id;
    std::uint64_t request = 0;
    bool own = false;
    std::shared_ptr<const CallContext> call;  // the request's own context
};
std::optional<Json> answer_waited_call(McpServerState& state, const WaitedCall& waited,
                                       const CallOutcome& outcome);

}  // namespace tavlin::bridge
