// The credential client of a host-trust installation. That run signs only with the server login's
// own key and fetches nothing from Corvane, so every operation that would need Corvane's
// credential service refuses, naming the door this client lacks; the few bookkeeping operations
// answer harmlessly. It keeps no state: every call is independent.
#pragma once

#include <memory>
#include <string_view>

#include "credentials/answers.hpp"
#include "credentials/credential_client.hpp"

namespace tavlin::credentials {

namespace texts {
// Two kinds of text share this namespace: words joined by underscores, such as this one, and full
// sentences. Each view points at a string literal, which lives as long as the program, so a holder
// may keep the view without copying. Being inline, the constants can sit in a header that several
// sources include without clashing at link time.
inline constexpr std::string_view not_supported = "not_supported";
inline constexpr std::string_view trust_own_key_only =
    "the trust door signs with the server login's own key only";
inline constexpr std::string_view no_issue_door = "this client has no issue door";
inline constexpr std::string_view no_release_door = "this client has no release door";
inline constexpr std::string_view no_fill_door = "this client has no agent-fill door";
inline constexpr std::string_view no_execute_door = "this client has no execute door";
// Ends in the same letters as not_supported but is a different text: an equality test against
// not_supported fails here, while a test on the ending would match both. The same holds for
// elevate_not_supported.
inline constexpr std::string_view jump_host_not_supported = "jump_host_not_supported";
inline constexpr std::string_view no_jump_route = "this client has no route through a jump host";
inline constexpr std::string_view elevate_not_supported = "elevate_not_supported";
inline constexpr std::string_view cannot_elevate = "this client cannot run a command as root";
inline constexpr std::string_view no_refusal_door = "this client has no sign-in refusal door";
inline constexpr std::string_view no_background = "this client cannot run a command in the background";
inline constexpr std::string_view no_secret_door = "this client has no secret-to-server door";
}  // namespace texts

// Confirms the agent sign-in for the host-trust run, as confirm_sign_in does.
class SignInConfirmer {
public:
    // Virtual so that an implementation deleted through a pointer to this interface runs its own
    // destructor; without it such a delete is undefined behaviour.
    virtual ~SignInConfirmer() = default;
    // Success carries no value, so a caller learns only that the confirmation held or which
    // failure stopped it.
    virtual Result<void> confirm() = 0;
};

class TrustDoorClient final : public CredentialClient {
public:
    // Takes the pointer by value and moves it into the field, so a caller that hands over a
    // temporary causes no extra reference count change. Being explicit, it keeps a bare confirmer
    // pointer from turning into a client unnoticed.
    explicit TrustDoorClient(std::shared_ptr<SignInConfirmer> confirmer) : confirmer_(std::move(confirmer)) {}

    // The overrides here mostly leave their parameters unnamed, and neighbouring string_view
    // parameters are interchangeable to the compiler. Two swapped arguments still compile, so take
    // the order from the base class. The override keyword makes a signature that drifts from the
    // base a compile error.
    Result<Json> call_tool(std::string_view, const Json&) override;
    Result<Json> sign_digests(std::string_view, std::string_view, const Digests&, std::string_view,
                              OptText) override;
    Result<Json> issue(std::string_view, std::string_view, std::string_view, OptText) override;
    Result<Json> sign_digests_approved(std::string_view, std::string_view, const Digests&, std::string_view,
                                       std::string_view, const RunWatch&) override;
    Result<Json> describe_credential(std::string_view) override;
    Result<Json> release_field(std::string_view, std::string_view, std::string_view, std::string_view,
                               OptText) override;
    Result<Json> release_url_waiting(std::string_view, std::string_view, std::string_view, OptText) override;
    Result<Json> browser_sign_in(std::string_view, std::string_view, OptText) override;
    Result<Json> release_login_field(std::string_view, std::string_view, std::string_view, std::string_view,
                                     OptText, OptText) override;
    // Shares its exact parameter list with release_key_once and release_key_for, so calling the
    // wrong one of the three compiles without complaint.
    Result<Json> release_key(std::string_view, std::string_view, std::string_view, OptText, std::string_view,
                             OptText) override;
    Result<Json> release_key_once(std::string_view, std::string_view, std::string_view, OptText,
                                  std::string_view, OptText) override;
    Result<Json> release_key_for(std::string_view, std::string_view, std::string_view, OptText,
                                 std::string_view, OptText) override;
    Result<Json> release_login_field_once(std::string_view, std::string_view, std::string_view,
                                          std::string_view, OptText, OptText) override;
    Result<Json> describe_login(std::string_view, OptText) override;
    Result<Json> release_covered(std::string_view, std::string_view, std::string_view, std::string_view,
                                 std::string_view) override;
    Result<Json> execute(std::string_view, std::string_view, OptText) override;
    Result<Json> execute_via(std::string_view, std::string_view, std::string_view, OptText) override;
    Result<Json> execute_route(std::string_view, std::string_view, OptText via, OptText,
                               const ExecRoute&) override;
    // The parameters of execute_route without the closing ExecRoute; execute_elevated_default
    // stands in the same relation to execute_elevated.
    Result<Json> execute_route_default(std::string_view, std::string_view, OptText via, OptText) override;
    Result<Json> execute_elevated_default(std::string_view, std::string_view, OptText, std::string_view,
                                          OptText, bool) override;
    Result<Json> execute_elevated(std::string_view, std::string_view, OptText, std::string_view, OptText,
                                  bool, const ExecRoute&) override;
    Result<Json> execute_route_waiting(std::string_view, std::string_view, OptText via, OptText,
                                       const ExecRoute&) override;
    Result<Json> report_sign_in_refused(std::string_view, std::string_view, OptText) override;
    // The Json comes by value, so the call owns its argument and a caller can move a large one in.
    Result<Json> start_background(Json, OptText, bool) override;
    ClientHooks hooks() override;
    // The text is returned as an owned string, so it stays valid after the client is gone; an
    // empty optional is distinct from an empty string.
    std::optional<std::string> held_sign_in_id() override;
    SameSignIn sign_in_still_same(std::string_view) override;
    Result<void> confirm_use() override;
    Result<void> confirm_sign_in() override;
    // Reads the opposite way to confirm_sign_in: a present value here is a Failure, so a plain
    // truth test on the answer is true when there is a failure to report.
    std::optional<Failure> confirmed_sign_in() override;
    Result<Json> release_url_once(std::string_view, std::string_view, std::string_view, OptText) override;
    Result<Json> release_url(std::string_view, std::string_view, std::string_view, OptText, OptText,
                             bool) override;
    // Returns nothing, so a caller gets no failure to handle from this call.
    void forget_approval_key(std::string_view) override;
    Result<Json> secret_to_server(Json, OptText) override;

private:
    // The only field. Ownership is shared, so the confirmer lives at least as long as this client,
    // and a copy of the client points at the same confirmer.
    std::shared_ptr<SignInConfirmer> confirmer_;
};

}  // namespace tavlin::credentials
