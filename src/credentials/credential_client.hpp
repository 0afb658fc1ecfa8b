// Every use of a secret this computer makes on an agent's behalf goes through a credential client:
// describing a credential, releasing a field, key or URL sign-in, signing digests, running a
// command on a server, sending a secret to a server, filling a browser sign-in, reporting a
// refused SSH sign-in. Each of these is a role of its own; CredentialClient serves them all.
// RemoteCredentialClient speaks to Corvane (tool calls over JSON-RPC and door requests);
// TrustDoorClient (trust_door.hpp) refuses what it cannot serve.
//
// Operations that wait poll Corvane while an approval is pending, at most 90 seconds; operations
// that make one request hand "approval_pending" back to their caller. Every "required" test is
// made before anything is sent. All operations may run on several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "credentials/call_control.hpp"
#include "credentials/client_hooks.hpp"
#include "credentials/desktop_client.hpp"
#include "credentials/https.hpp"
#include "credentials/sources.hpp"

namespace tavlin::credentials {

class KeptApprovals;

namespace texts {
inline constexpr std::string_view invalid_arguments_code = "invalid_arguments";
inline constexpr std::string_view need_item_and_digests = "item_id and digests are required";
inline constexpr std::string_view need_item = "item_id is required";
inline constexpr std::string_view need_item_host_field = "item_id, host and field are required";
inline constexpr std::string_view need_item_and_url = "item_id and url are required";
inline constexpr std::string_view need_item_host_key = "item_id, host and public_key are required";
inline constexpr std::string_view need_item_and_via = "item_id and via are required";
inline constexpr std::string_view need_item_via_server = "item_id is required, and via names a server";
inline constexpr std::string_view need_item_and_elevate =
    "item_id and elevate are required, and via names a server";
inline constexpr std::string_view need_run_variables =
    "a run names at least one variable, each with its secret_item_id";
inline constexpr std::string_view need_secret =
    "secret_item_id (or, for a secret named by its title, secret_title) is required";

inline constexpr std::string_view use_not_asked_code = "use_not_asked";
inline constexpr std::string_view use_not_asked_message =
    "Tavlin could not confirm just now that this computer's agent sign-in is the same one, is still active "
    "and may be used, so this step was not asked for, and nothing was sent for it. Earlier steps may have "
    "used their own approvals. Try again in a moment, in exactly the same way (an agent: with its "
    "approval_id, if it has one). If this goes on, quit Tavlin Zuzid and open it again.";
inline constexpr std::string_view desktop_required = "desktop_required";
inline constexpr std::string_view desktop_required_message =
    "this computer is not a paired Tavlin Zuzid desktop";
inline constexpr std::string_view refusal_unanswered = "Corvane did not answer the refusal report ({})";
}  // namespace texts

using OptText = std::optional<std::string_view>;
using Digests = std::vector<std::string>;

// The route of an execute request. A missing device id is filled with this computer's.
struct ExecRoute {
    OptText login_id{};
    OptText via_login_id{};
    OptText device_id{};
};

// Asked before every attempt of a run-watched wait: has the run the approval belongs to ended?
using RunWatch = std::function<bool()>;

// A lock-guarded list of sign-in keys found not in good standing, shared by the clients of one
// bridge and its host (which empties it after each call).
struct SharedQueue {
    std::mutex mutex;
    std::vector<std::string> items;
};
std::shared_ptr<SharedQueue> new_shared_queue();

// The check the application's own sending of a secret sets: passes while the vault is unlocked,
// else "vault_locked".
class UnlockGuard {
public:
    virtual ~UnlockGuard() = default;
    virtual Result<void> check() const = 0;
};

// Three yes/no checks of a client's owner; the third, go-on, is asked before a step that uses
// the sign-in. The default answers yes to all three.
class ClientChecks {
public:
    virtual ~ClientChecks() = default;
    virtual bool first() const { return true; }
    virtual bool second() const { return true; }
    virtual bool go_on() const { return true; }
};

// ---- the roles of a credential client -----------------------------------------------------------
//
// Each caller takes the role it uses. A client that serves every role is a CredentialClient; the
// roles are virtual bases, so that a test's fake of a few roles can be made of one class each.

// Tool calls of Corvane's credential service (not device-signed).
class ToolCalls {
public:
    virtual ~ToolCalls() = default;
    virtual Result<Json> call_tool(std::string_view name, const Json& arguments) = 0;
};

// Signatures by a vault key, and certificates issued for a public key.
class VaultSigning {
public:
    virtual ~VaultSigning() = default;
    // Tool "sign_digest"; with an approval id it waits for the person.
    virtual Result<Json> sign_digests(std::string_view item_id, std::string_view algorithm,
                                      const Digests& digests, std::string_view label,
                                      OptText approval_id) = 0;
    // Tool "sign_digest" with an approval, waiting under the caller's run watch.
    virtual Result<Json> sign_digests_approved(std::string_view item_id, std::string_view algorithm,
                                               const Digests& digests, std::string_view label,
                                               std::string_view approval_id, const RunWatch& watch) = 0;
    // The issue door; waits.
    virtual Result<Json> issue(std::string_view item_id, std::string_view operation,
                               std::string_view public_key, OptText approval_id) = 0;
};

// Tool "describe_credential", device-signed.
class Descriptions {
public:
    virtual ~Descriptions() = default;
    virtual Result<Json> describe_credential(std::string_view item_id) = 0;
    // Of one login when a login id is given.
    virtual Result<Json> describe_login(std::string_view item_id, OptText login_id) = 0;
};

// Releases of one field of a credential through the release door.
class FieldReleases {
public:
    virtual ~FieldReleases() = default;
    // Waits.
    virtual Result<Json> release_field(std::string_view item_id, std::string_view operation,
                                       std::string_view host, std::string_view field,
                                       OptText approval_id) = 0;
    // A field of one login; waits.
    virtual Result<Json> release_login_field(std::string_view item_id, std::string_view operation,
                                             std::string_view host, std::string_view field, OptText login_id,
                                             OptText approval_id) = 0;
    // As release_login_field, one request.
    virtual Result<Json> release_login_field_once(std::string_view item_id, std::string_view operation,
                                                  std::string_view host, std::string_view field,
                                                  OptText login_id, OptText approval_id) = 0;
    // A release an approval already given for the run covers.
    virtual Result<Json> release_covered(std::string_view item_id, std::string_view operation,
                                         std::string_view host, std::string_view field,
                                         std::string_view covered_by) = 0;
};

// Releases of a login's own key through the release door.
class KeyReleases {
public:
    virtual ~KeyReleases() = default;
    // Waits.
    virtual Result<Json> release_key(std::string_view item_id, std::string_view operation,
                                     std::string_view host, OptText login_id, std::string_view public_key,
                                     OptText approval_id) = 0;
    // As release_key, one request.
    virtual Result<Json> release_key_once(std::string_view item_id, std::string_view operation,
                                          std::string_view host, OptText login_id,
                                          std::string_view public_key, OptText approval_id) = 0;
    // With a run mark and no approval id: one request.
    virtual Result<Json> release_key_for(std::string_view item_id, std::string_view operation,
                                         std::string_view host, OptText login_id, std::string_view public_key,
                                         OptText run_mark) = 0;
};

// Web sign-ins: releases of a URL's sign-in and the browser's fill door.
class WebSignIns {
public:
    virtual ~WebSignIns() = default;
    // Without purpose; waits.
    virtual Result<Json> release_url_waiting(std::string_view item_id, std::string_view operation,
                                             std::string_view url, OptText approval_id) = 0;
    // Without purpose, one request.
    virtual Result<Json> release_url_once(std::string_view item_id, std::string_view operation,
                                          std::string_view url, OptText approval_id) = 0;
    // One request with `once`, else waits.
    virtual Result<Json> release_url(std::string_view item_id, std::string_view operation,
                                     std::string_view url, OptText approval_id, OptText purpose,
                                     bool once) = 0;
    // Forgets the kept request key of the release door for the approval.
    virtual void forget_approval_key(std::string_view approval_id) = 0;
    // The extension-fill door, one request.
    virtual Result<Json> browser_sign_in(std::string_view item_id, std::string_view url,
                                         OptText approval_id) = 0;
};

// Commands run on a server through the execute door.
class Executions {
public:
    virtual ~Executions() = default;
    // Waits.
    virtual Result<Json> execute(std::string_view item_id, std::string_view command, OptText approval_id) = 0;
    // Through a jump host; waits.
    virtual Result<Json> execute_via(std::string_view item_id, std::string_view command, std::string_view via,
                                     OptText approval_id) = 0;
    // With a route, one request.
    virtual Result<Json> execute_route(std::string_view item_id, std::string_view command, OptText via,
                                       OptText approval_id, const ExecRoute& route) = 0;
    // execute_route with an empty route.
    virtual Result<Json> execute_route_default(std::string_view item_id, std::string_view command,
                                               OptText via, OptText approval_id) = 0;
    // As execute_route, waiting.
    virtual Result<Json> execute_route_waiting(std::string_view item_id, std::string_view command,
                                               OptText via, OptText approval_id, const ExecRoute& route) = 0;
    // With elevation; waits when `wait` is set.
    virtual Result<Json> execute_elevated(std::string_view item_id, std::string_view command, OptText via,
                                          std::string_view elevate, OptText approval_id, bool wait,
                                          const ExecRoute& route) = 0;
    // execute_elevated with an empty route.
    virtual Result<Json> execute_elevated_default(std::string_view item_id, std::string_view command,
                                                  OptText via, std::string_view elevate, OptText approval_id,
                                                  bool wait) = 0;
    // The caller's execute body; waits when `wait` is set.
    virtual Result<Json> start_background(Json body, OptText approval_id, bool wait) = 0;
};

// The sign-in-refused door, one request of its own.
class RefusalReports {
public:
    virtual ~RefusalReports() = default;
    virtual Result<Json> report_sign_in_refused(std::string_view item_id, std::string_view code,
                                                OptText key_item_id) = 0;
};

// The secret-to-server door with the caller's body.
class SecretSending {
public:
    virtual ~SecretSending() = default;
    virtual Result<Json> secret_to_server(Json body, OptText approval_id) = 0;
};

// The client's bookkeeping and its sign-in: whether it is still this computer's and may be used.
class SignInUse {
public:
    virtual ~SignInUse() = default;
    // A copy of the client's hooks, sharing its slots.
    virtual ClientHooks hooks() = 0;
    // The sign-in id the client's own pin holds in its Only state.
    virtual std::optional<std::string> held_sign_in_id() = 0;
    // Whether the sign-in with this id is still the same and usable.
    virtual SameSignIn sign_in_still_same(std::string_view sign_in) = 0;
    // This computer's agent sign-in may be used (at most one confirmation in 2 seconds).
    virtual Result<void> confirm_use() = 0;
    // Confirms now; a failure is also remembered.
    virtual Result<void> confirm_sign_in() = 0;
    // The remembered confirmation failure.
    virtual std::optional<Failure> confirmed_sign_in() = 0;
};

// Finding a credential: Corvane's listing tool and its descriptions.
class Lookups : public virtual ToolCalls, public virtual Descriptions {};

// A login's field released for a run, under the sign-in the client confirms.
class LoginReleases : public virtual FieldReleases, public virtual SignInUse {};

// A client that serves every role.
class CredentialClient : public virtual Lookups,
                         public virtual LoginReleases,
                         public virtual VaultSigning,
                         public virtual KeyReleases,
                         public virtual WebSignIns,
                         public virtual Executions,
                         public virtual RefusalReports,
                         public virtual SecretSending {};

// The names the SSH runs use for two of the operations: the sign-in identity a client's calls are
// bound to is the one its own pin holds, and a sign-in has changed unless it is still the same.
inline std::optional<std::string> bound_sign_in(SignInUse& client) {
    return client.held_sign_in_id();
}
inline bool sign_in_has_changed(SignInUse& client, std::string_view sign_in) {
    return client.sign_in_still_same(sign_in) != SameSignIn::same;
}

// Just before a request of a run's own steps goes out: the call's checks (`start_call`,
// call_control.hpp) for a client that speaks to Corvane; a client without call state passes.
Result<void> start_client_call(SignInUse& client);
// The same for `check_sign_in_unchanged`: a changed sign-in mark fails, a client without call
// state passes.
Result<void> check_client_sign_in_unchanged(SignInUse& client);

// True for the failure codes that mean Corvane never gave its answer to a step ("cvn_unreachable",
// "use_not_asked", "cvn_error"), so nothing of it was recorded and its approval may be kept.
bool server_not_reached(std::string_view code);

// ---- the Corvane client -----------------------------------------------------------------------

// The client that speaks to Corvane. Its members are the state the door requests and tool calls
// (doors.hpp, tool_rpc.hpp) work with; they are set up before the client is shared and not
// reassigned afterwards (what changes has a lock or is atomic).
class RemoteCredentialClient final : public CredentialClient {
public:
    RemoteCredentialClient(std::shared_ptr<SessionSource> source, std::shared_ptr<BlockingHttp> http);

    ClientHooks client_hooks;
    std::shared_ptr<SessionSource> source;
    std::shared_ptr<BlockingHttp> http;
    // Idempotency-Keys kept for a retried request, under the request key.
    std::shared_ptr<KeptApprovals> kept;
    std::shared_ptr<const ClientChecks> checks;
    std::shared_ptr<SharedQueue> refused_sign_ins;
    // Called with a duration whenever the client waits before a repeated request.
    std::function<void(Clock::duration)> pause;
    std::shared_ptr<const RequestSigner> signer;
    std::atomic<std::uint64_t> request_counter{0};
    std::shared_ptr<const UnlockGuard> unlock_guard;
    // The clock of the client's own waits when it serves no call (the call's clock otherwise).
    std::shared_ptr<Clock> clock;
    // Where a door request notes a repeat: the diagnostic log.
    std::function<void(std::string_view)> diag;

    // The clock of this client's waits: its call's, else its own.
    std::shared_ptr<Clock> wait_clock() const;

    Result<Json> call_tool(std::string_view name, const Json& arguments) override;
    Result<Json> sign_digests(std::string_view item_id, std::string_view algorithm, const Digests& digests,
                              std::string_view label, OptText approval_id) override;
    Result<Json> issue(std::string_view item_id, std::string_view operation, std::string_view public_key,
                       OptText approval_id) override;
    Result<Json> sign_digests_approved(std::string_view item_id, std::string_view algorithm,
                                       const Digests& digests, std::string_view label,
                                       std::string_view approval_id, const RunWatch& watch) override;
    Result<Json> describe_credential(std::string_view item_id) override;
    Result<Json> release_field(std::string_view item_id, std::string_view operation, std::string_view host,
                               std::string_view field, OptText approval_id) override;
    Result<Json> release_url_waiting(std::string_view item_id, std::string_view operation,
                                     std::string_view url, OptText approval_id) override;
    Result<Json> browser_sign_in(std::string_view item_id, std::string_view url,
                                 OptText approval_id) override;
    Result<Json> release_login_field(std::string_view item_id, std::string_view operation,
                                     std::string_view host, std::string_view field, OptText login_id,
                                     OptText approval_id) override;
    Result<Json> release_key(std::string_view item_id, std::string_view operation, std::string_view host,
                             OptText login_id, std::string_view public_key, OptText approval_id) override;
    Result<Json> release_key_once(std::string_view item_id, std::string_view operation, std::string_view host,
                                  OptText login_id, std::string_view public_key,
                                  OptText approval_id) override;
    Result<Json> release_key_for(std::string_view item_id, std::string_view operation, std::string_view host,
                                 OptText login_id, std::string_view public_key, OptText run_mark) override;
    Result<Json> release_login_field_once(std::string_view item_id, std::string_view operation,
                                          std::string_view host, std::string_view field, OptText login_id,
                                          OptText approval_id) override;
    Result<Json> describe_login(std::string_view item_id, OptText login_id) override;
    Result<Json> release_covered(std::string_view item_id, std::string_view operation, std::string_view host,
                                 std::string_view field, std::string_view covered_by) override;
    Result<Json> execute(std::string_view item_id, std::string_view command, OptText approval_id) override;
    Result<Json> execute_via(std::string_view item_id, std::string_view command, std::string_view via,
                             OptText approval_id) override;
    Result<Json> execute_route(std::string_view item_id, std::string_view command, OptText via,
                               OptText approval_id, const ExecRoute& route) override;
    Result<Json> execute_route_default(std::string_view item_id, std::string_view command, OptText via,
                                       OptText approval_id) override;
    Result<Json> execute_elevated_default(std::string_view item_id, std::string_view command, OptText via,
                                          std::string_view elevate, OptText approval_id, bool wait) override;
    Result<Json> execute_elevated(std::string_view item_id, std::string_view command, OptText via,
                                  std::string_view elevate, OptText approval_id, bool wait,
                                  const ExecRoute& route) override;
    Result<Json> execute_route_waiting(std::string_view item_id, std::string_view command, OptText via,
                                       OptText approval_id, const ExecRoute& route) override;
    Result<Json> report_sign_in_refused(std::string_view item_id, std::string_view code,
                                        OptText key_item_id) override;
    Result<Json> start_background(Json body, OptText approval_id, bool wait) override;
    ClientHooks hooks() override;
    std::optional<std::string> held_sign_in_id() override;
    SameSignIn sign_in_still_same(std::string_view sign_in) override;
    Result<void> confirm_use() override;
    Result<void> confirm_sign_in() override;
    std::optional<Failure> confirmed_sign_in() override;
    Result<Json> release_url_once(std::string_view item_id, std::string_view operation, std::string_view url,
                                  OptText approval_id) override;
    Result<Json> release_url(std::string_view item_id, std::string_view operation, std::string_view url,
                             OptText approval_id, OptText purpose, bool once) override;
    void forget_approval_key(std::string_view approval_id) override;
    Result<Json> secret_to_server(Json body, OptText approval_id) override;

    // The client as the call checks read it (call_control.hpp).
    const CallClient& calls() const { return calls_; }

private:
    class Calls final : public CallClient {
    public:
        explicit Calls(RemoteCredentialClient& client) : client_(client) {}
        const ClientHooks& hooks() const override { return client_.client_hooks; }
        std::shared_ptr<SessionSource> session_source() const override { return client_.source; }
        bool go_on() const override;
        std::optional<Result<void>> unlock_guard_check() const override;
        SameSignIn sign_in_still_same(std::string_view sign_in) const override {
            return client_.sign_in_still_same(sign_in);
        }

    private:
        RemoteCredentialClient& client_;
    };

    Calls calls_{*this};
    std::mutex confirmation_mutex_;
    std::optional<Failure> confirmation_;
};

// A client with fresh hooks, an empty table of kept keys, the default checks, an empty queue, a
// pause that sleeps, no signer, no unlock guard.
std::shared_ptr<RemoteCredentialClient> new_credential_client(std::shared_ptr<SessionSource> source,
                                                              std::shared_ptr<BlockingHttp> http);

}  // namespace tavlin::credentials
