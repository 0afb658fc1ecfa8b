// A login's password or one-time code is released only when ssh asks for it. The run's askpass
// server calls these answerers at ssh's prompt; only then is Corvane asked for that one field of
// the login. For an agent's call, an approval the person must give half-way ends the run and is
// answered to the agent as approval_required, kept so that the repeat call uses it once.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/askpass.hpp"
#include "ssh_run/kept_approvals.hpp"
#include "ssh_run/notifier.hpp"
#include "ssh_run/request.hpp"

namespace tavlin::ssh_run {

namespace texts::release {
inline constexpr std::string_view operation = "run_with_secret";
inline constexpr std::string_view password_for = "the password for {}";
inline constexpr std::string_view code_for = "the one-time code for {}";
inline constexpr std::string_view approve_it = "Approve it on your Tavlin Authenticator.";
inline constexpr std::string_view unexpected_answer = "unexpected_answer";
inline constexpr std::string_view asked_again = "Corvane asked for approval again";
inline constexpr std::string_view names_no_approval = "Corvane's approval answer names no approval";
inline constexpr std::string_view carries_no_value = "Corvane's release answer carries no value";
inline constexpr std::string_view tap_answered = "tap_answered";
inline constexpr std::string_view tap_answered_message = "the person's tap is answered to the agent";
inline constexpr std::string_view login_uses_key_file = "login_uses_key_file";
inline constexpr std::string_view login_uses_key_file_message =
    "this server's login uses a key file, which agents cannot sign in with";
inline constexpr std::string_view redacted = "[redacted]";
inline constexpr std::string_view not_given_note =
    "\"{}\" signs in with a password, which your vault does not give to this computer yet ({}), so add your "
    "vault "
    "key (tavlin-desktop sign --list prints it) to ~/.ssh/authorized_keys on the server once.";
inline constexpr std::string_view key_file_note =
    "\"{}\"'s login uses a key file from your vault, which agents can't sign in with, so give the server a "
    "vault "
    "signing key (its public key in ~/.ssh/authorized_keys) or let agents get short-lived SSH certificates "
    "for it.";
inline constexpr std::string_view unconfirmed_cause =
    "{}: Tavlin could not confirm that this computer's agent sign-in is the same one, and may be used";
inline constexpr std::string_view general_note =
    "\"{}\" asked for a password, and it was not given: {}. The SSH connection had started, so approvals for "
    "this "
    "run may have been used, and the server may have done something: check the server before you start this "
    "again. It may need a new approval.";
inline constexpr std::string_view still_kept =
    " The approval that you named wasn't used, and this computer still keeps it for this login: once you "
    "have "
    "checked, call this again with exactly the same arguments and approval_id {}.";
inline constexpr std::string_view other_logins = " Or choose another of its logins ({}).";
inline constexpr std::string_view asked = "asked";
inline constexpr std::string_view refused_key_and_asked = "refused the key and asked";
inline constexpr std::string_view no_code_stored =
    "\"{}\" {} for a verification code, but this login stores no one-time code. Add its authenticator seed "
    "in Tavlin "
    "Zuzid (Edit → Logins → One-time code), or choose another login.{}";
inline constexpr std::string_view no_password_stored =
    "\"{}\" {} for a password, but this login stores none it signs in with. Add the password in Tavlin Zuzid "
    "(Edit → "
    "Logins → Sign-in methods: Password).{}";
inline constexpr std::string_view own_key_only =
    "\"{}\" signs in with your key, which only you use — agents never do. For agents, give this login a "
    "password or "
    "let it use short-lived Zuzid SSH certificates (Edit → Logins → Sign-in methods).{}";
inline constexpr std::string_view refused_only =
    "\"{}\" refused {} and asked for nothing else. Add the key's public half to ~/.ssh/authorized_keys for "
    "this login "
    "on the server, or give the login another sign-in method.{}";
}  // namespace texts::release

// The values a run's answerers handed to ssh, for redaction; wiped when the run lets it go.
struct ReleasedValues {
    std::mutex mutex;
    std::vector<SecretText> values;
    // Also kept for the process's later runs (keep_released_secret).
    void add(std::string_view value);
    // Every value (valid UTF-8, not empty) replaced by "[redacted]", in the order handed out.
    std::string redact(std::string text);
};

// The state of one release answerer.
struct LoginValueRelease {
    std::string title = {};
    std::string item_id = {};
    std::string host = {};
    std::optional<std::string> covered_by = {};
    std::optional<std::string> login_id = {};
    std::string field = {};  // "password" or "totp"
    std::optional<ApprovalState> approval_state = {};
    std::shared_ptr<credentials::LoginReleases> client = {};
    std::shared_ptr<const RunNotifier> notifier = {};
    KeptApprovals* kept = &kept_release_approvals();
};

// The key a release's approval is kept under: the call key, the item id and the field.
std::string release_key(const LoginValueRelease& state);

// Asks Corvane for the field now; the value, or why not.
Result<SecretText> release_login_value(const LoginValueRelease& state);

struct RunAnswerers {
    ssh::AskpassAnswers answers;
    std::shared_ptr<ReleasedValues> released = std::make_shared<ReleasedValues>();
};

// A password answerer when the login may take one (the key-file answerer for a login whose item
// uses a key file), a one-time-code answerer when the plan holds a one-time code.
RunAnswerers askpass_answerers(std::shared_ptr<credentials::LoginReleases> client,
                               const SshRunRequest& request, std::shared_ptr<const RunNotifier> notifier);

// The note of a failure the askpass release recorded.
std::string recorded_failure_text(const SshRunRequest& request, const Failure& recorded,
                                  std::string_view server_name,
                                  KeptApprovals& kept = kept_release_approvals());
// Which login method the server wanted, when the plan names a login.
std::optional<std::string> login_failure_text(std::string_view server_name, const LoginPlan& plan,
                                              bool key_only_for_agents, bool asked_password, bool asked_code);

}  // namespace tavlin::ssh_run
