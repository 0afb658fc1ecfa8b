// A BridgeHost whose answers a test sets, for the bridge's upkeep tests (tool-list refresh, waiting
// approvals, hand-over). Everything it is asked is counted or recorded.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/calls.hpp"
#include "bridge/host.hpp"

namespace tavlin::test_support {

// Answers, queues and records are guarded by `mutex`, which is public so that a test can hold it
// while it changes or reads them; flags and counters are atomic and need no lock. `sign_in` is
// read outside the lock, so set it before calls run.
class FakeBridgeHost final : public bridge::BridgeHost {
public:
    // Owns its strings, because the views passed to withdraw_approval need not outlive that call.
    // The equality lets a test compare the whole record at once.
    struct Withdrawal {
        std::string approval_id;
        std::string reason;
        std::string sign_in_tag;
        friend bool operator==(const Withdrawal&, const Withdrawal&) = default;
    };

    // tools/list: the next of `list_answers` while there are any, else `list_answer`.
    Result<Json> call_server_method(std::string_view method, const std::optional<Json>&) override {
        std::lock_guard lock(mutex);
        // Counts every method, not just tools/list; the others get an empty object.
        ++server_methods;
        if (method != "tools/list") return Json::object();
        // Each queued answer is used once, in order: with an error and then a list queued, the
        // first call fails, the second gets the list, and the third falls back to `list_answer`.
        if (!list_answers.empty()) {
            Result<Json> next = list_answers.front();
            list_answers.pop_front();
            return next;
        }
        return list_answer;
    }
    bool server_signed_in() override { return signed_in; }
    Result<bridge::AppSignIn> sign_in_through_app() override {
        return std::unexpected(failure("not_available", "no"));
    }
    bridge::TurnOnAnswer ask_app_to_turn_on(std::string_view) override { return {}; }
    std::vector<Json> desktop_tool_schemas() override { return {}; }
    std::optional<Json> optional_answer(Json) override { return std::nullopt; }
    std::optional<Result<Json>> call_desktop_tool(std::string_view, const Json&,
                                                  bridge::CallContext&) override {
        return std::nullopt;
    }
    // Corvane's tool calls: the sign-in pinned and the call started as the credential client does,
    // then the next of `tool_answers` (else an empty text result).
    Result<Json> call_server_tool(std::string_view, const Json&, bridge::CallContext& call) override {
        // Both hooks are used unconditionally, so the caller must have set sign_in_pin and
        // call_control. They run before the lock is taken, so a hook that calls back into a
        // locking method here does not deadlock.
        call.hooks.sign_in_pin->check(sign_in, std::nullopt, std::nullopt);
        call.hooks.call_control->settle(true);
        std::lock_guard lock(mutex);
        // Unlike tools/list there is no settable fallback: once the queue is empty, each call
        // succeeds with no content.
        if (tool_answers.empty()) return Json{{"content", Json::array()}};
        Result<Json> next = tool_answers.front();
        tool_answers.pop_front();
        return next;
    }
    bool sign_in_joined() override { return false; }
    void set_shared_once(std::shared_ptr<const bridge::ProgressHook>) override {}
    bool agent_tools_are_on() override { return true; }
    bool app_signed_in() override {
        // Counted whatever the answer, so a test can tell how often the application was asked.
        ++app_asks;
        return app_has_sign_in;
    }
    void save_tool_list(const std::vector<Json>& tools) override {
        std::lock_guard lock(mutex);
        // Replaces the whole list, which load_tool_list then returns. A test can also fill `kept`
        // directly to play a list saved earlier, without raising `saves`.
        kept = tools;
        ++saves;
    }
    std::vector<Json> load_tool_list() override {
        std::lock_guard lock(mutex);
        return kept;
    }
    bridge::PeekedSignIn peek_current_sign_in() override {
        ++peeks;
        std::lock_guard lock(mutex);
        return peek;
    }
    bridge::Standing sign_in_standing(std::string_view) override { return bridge::Standing::allowed; }
    app_base::AgentToolsMark host_agent_tools_mark() override { return {}; }
    Result<Json> withdraw_approval(std::string_view approval_id, std::string_view reason,
                                   std::string_view sign_in_tag) override {
        std::lock_guard lock(mutex);
        // Recorded before the answer is given, so a withdrawal that `withdraw_answer` makes fail
        // is listed too.
        withdrawals.push_back({std::string(approval_id), std::string(reason), std::string(sign_in_tag)});
        return withdraw_answer;
    }
    void retain_kept_approvals(const std::function<bool(std::string_view)>&) override {}
    bool settle_session_work() override {
        // Refused attempts count as well: two tries while `session_busy` is set give `drains` 2,
        // both answered false.
        ++drains;
        return !session_busy;
    }
    void clear_session_drain() override { ++drain_ends; }
    std::vector<std::string> take_refused_sign_ins() override { return {}; }
    void tell_person(const std::optional<std::string>&) override {}
    bool announce_to_app(const Json& fields) override {
        std::lock_guard lock(mutex);
        announcements.push_back(fields);
        return true;
    }

    std::mutex mutex;
    // The same 32 letters as in `peek` below, so by default the sign-in pinned by a tool call and
    // the peeked one agree; change one of them to play a different sign-in.
    std::string sign_in = std::string(32, 'a');
    std::atomic<bool> signed_in{true};
    std::atomic<bool> app_has_sign_in{false};
    std::atomic<bool> session_busy{false};
    // A successful answer with no tools, not a failure; a test that needs a failing refresh sets
    // an error here or queues one.
    Result<Json> list_answer = Json{{"tools", Json::array()}};
    std::deque<Result<Json>> list_answers;
    std::deque<Result<Json>> tool_answers;
    Result<Json> withdraw_answer = Json{{"content", Json::array()}, {"isError", false}};
    bridge::PeekedSignIn peek{bridge::PeekedSignIn::Kind::current, std::string(32, 'a')};
    std::vector<Json> kept;
    std::vector<Withdrawal> withdrawals;
    std::vector<Json> announcements;
    std::atomic<int> server_methods{0};
    std::atomic<int> app_asks{0};
    std::atomic<int> peeks{0};
    std::atomic<int> saves{0};
    std::atomic<int> drains{0};
    std::atomic<int> drain_ends{0};
};

}  // namespace tavlin::test_support
