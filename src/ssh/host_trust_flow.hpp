// Host trust from the window: a plan asked of Corvane, the person's tap on the phone, the server
// login opened from Corvane's sealed answer, the change made on the server (or pasted by the
// person in user mode), the outcome reported back, and the answer in words for the person.
//
// Everything that reaches out (Corvane, the approval wait, the window's notice, the server step)
// comes in through HostTrustOps, so the flow itself is plain and tested with stand-ins.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "ssh/host_trust.hpp"

namespace tavlin::ssh {

namespace texts::host_trust_flow {
inline constexpr std::string_view path = "/vault/desktop/ssh/host-trust";
inline constexpr std::string_view default_words = "change this server's SSH settings";
inline constexpr std::string_view aad_template = "v1|{}|{}|{}|{}";
inline constexpr std::string_view aad_kind = "ssh_host_trust";

inline constexpr std::string_view invalid_arguments = "invalid_arguments";
inline constexpr std::string_view invalid_arguments_message = "name the server and install or remove";
inline constexpr std::string_view unexpected_answer = "unexpected_answer";
inline constexpr std::string_view no_tap_message = "Corvane answered without your phone's tap";
inline constexpr std::string_view plan_shape_message = "Corvane's plan is not the documented shape";
inline constexpr std::string_view cancelled = "cancelled";
inline constexpr std::string_view cancelled_at_approval =
    "You cancelled it as your phone approved it, so nothing was sent to the server.";
inline constexpr std::string_view cancelled_before_go =
    "You cancelled it before anything was sent to the server, so nothing changed there.";
inline constexpr std::string_view seal_invalid = "seal_invalid";
inline constexpr std::string_view seal_other_message =
    "Corvane's sealed answer is for another server or action";
inline constexpr std::string_view seal_unread_message = "the sealed login does not read";
inline constexpr std::string_view login_invalid = "login_invalid";
inline constexpr std::string_view login_invalid_message =
    "This server's login in your vault has no usable user name.";
inline constexpr std::string_view login_key_missing = "login_key_missing";
inline constexpr std::string_view desktop_unpaired = "desktop_unpaired";
inline constexpr std::string_view desktop_unpaired_message = "This computer is not connected to your vault.";
inline constexpr std::string_view own_path_message = "this program's own path could not be read";
inline constexpr std::string_view not_recorded =
    " Corvane did not record it, so its row still shows the old state: press the button again to finish (the "
    "same "
    "line is never added twice).";
inline constexpr std::string_view diag_prefix = "ssh trust";
}  // namespace texts::host_trust_flow

// The arguments of one host-trust command.
struct HostTrustRequest {
    std::string item_id;
    std::string action;
    std::string mode = "sshd";
    bool pasted = false;
};

// What the approved plan gives the server step.
struct TrustPlan {
    std::string ssh_host;
    std::optional<std::string> host_fingerprint;
    std::string server;
    std::string principal;
    std::string ca_line;
    std::string claim_id;
};

// The server login opened from the sealed answer; its secrets are wiped when it goes.
struct TrustLogin {
    std::string username;
    SecretText password;
    std::optional<SecretText> key_material;
    std::optional<SecretText> passphrase;
    bool uses_key = false;
};

// How the server step ended when it did not fail: an outcome decided before connecting (early),
// or a finished ssh run read through its markers.
struct TrustStepResult {
    bool early = false;
    std::string outcome;
    std::optional<std::string> reason;
    std::optional<std::string> presented;  // the host key the server showed, when ssh refused it
    std::string out;                       // the run's standard output
    bool go_written = false;
    std::optional<Failure> recorded;  // what the vault agent or the askpass service refused
};

using TrustServerStep =
    std::function<Result<TrustStepResult>(const TrustPlan& plan, TrustLogin& login, TrustMode mode,
                                          std::string_view action, const std::string& remote_command)>;

struct HostTrustOps {
    // POSTs a body to the host-trust path through the desktop client.
    std::function<Result<Json>(const Json& body)> post;
    // Waits for the person's tap: the request with "approval_id" and the plan's expiry.
    std::function<Result<Json>(const Json& body, const std::optional<std::string>& expires_at)>
        await_approval;
    std::function<void(std::string_view text)> tap_notice;
    // True when the person cancelled (the flag holds 1).
    std::function<bool()> cancelled;
    TrustServerStep server_step;
};

// The checks of a plan.
bool is_trust_ca_key(std::string_view line);
bool is_trust_principal(std::string_view principal);
bool is_trust_item_id(std::string_view item_id);
// "v1|ssh_host_trust|<ref>|<item>|<action>" when the sealed answer's "aad" is exactly that, with a
// non-empty reference without "|"; else none.
std::optional<std::string> host_trust_aad(const Json& sealed, std::string_view item_id,
                                          std::string_view action);

// Reports the outcome; true when Corvane recorded it.
bool post_trust_outcome(const HostTrustOps& ops, std::string_view action, std::string_view item_id,
                        std::string_view claim_id, std::string_view outcome,
                        const std::optional<std::string>& reason, bool user_mode);

// The whole flow of one command; the answer object or the command's failure.
Result<OrderedJson> run_host_trust(const HostTrustRequest& request, const HostTrustOps& ops);

// The diagnostic line of a finished command.
std::string host_trust_diag_line(const HostTrustRequest& request, const Result<OrderedJson>& result);

}  // namespace tavlin::ssh
