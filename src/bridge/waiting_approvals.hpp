// Approvals an agent left waiting, and how a finished tool call reaches the call registry.
//
// When Corvane answers a call with an approval to give on the phone, the bridge remembers it. An
// agent that asks again differently, or ends, never comes back for it: such approvals are
// withdrawn at Corvane, so the person is not left with a request nobody waits for.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/mcp.hpp"
#include "core/json.hpp"
#include "credentials/call_control.hpp"

namespace tavlin::bridge {

namespace texts {
inline constexpr std::string_view reason_superseded = "superseded";
inline constexpr std::string_view reason_agent_ended = "agent_ended";
inline constexpr std::string_view sign_in_changed_code = "sign_in_changed";
inline constexpr std::string_view approval_not_withdrawn = "approval {} was not withdrawn ({})";
inline constexpr std::string_view already_answered_or_ended = "already answered or ended";
inline constexpr std::string_view approval_withdrawn = "approval {} withdrawn ({})";
}  // namespace texts

// The most approvals remembered; the oldest is forgotten (not withdrawn) to make room.
inline constexpr std::size_t waiting_approvals_limit = 32;

// One approval a call was answered with: its id, the key of that call, and the sign-in the call ran
// under.
struct WaitingApproval {
    std::string approval_id;
    std::string call_key;
    std::string sign_in_tag;

    friend bool operator==(const WaitingApproval&, const WaitingApproval&) = default;
};

// After a call: forgets the approval it was made with, remembers the one it was answered with, and
// answers the entries a newer approval under the same sign-in now supersedes (to be withdrawn with
// "superseded" once no lock is held). Nothing for a call that was stopped.
std::vector<WaitingApproval> note_waiting_approval(McpServerState& state, const std::string& call_key,
                                                   const std::optional<std::string>& approval_id,
                                                   const std::optional<Json>& answer,
                                                   const credentials::CallControl& control,
                                                   const std::optional<std::string>& sign_in_tag);

// Withdraws the entries at Corvane one by one, each only while its sign-in is still this computer's
// (looked up once per sign-in), and writes one standard-error line for each.
void withdraw_waiting_approvals(McpServerState& state, const std::vector<WaitingApproval>& entries,
                                std::string_view reason, const std::shared_ptr<credentials::CallControl>& control);

// Takes the whole list out, for the shutdown's withdrawal.
std::vector<WaitingApproval> take_waiting_approvals(McpServerState& state);

// Records a finished call in the registry when `generation` is still its worker: its waiters get the
// answer (or, for a stopped call, nothing), and it is kept for repeats when `keep` says so, unless
// the call was cancelled or stopped or never started and failed. Wakes what waits on running calls.
void finish_tool_call(McpServerState& state, const std::string& call_key, std::uint64_t generation,
                      const Json& answer, bool keep);

}  // namespace tavlin::bridge
