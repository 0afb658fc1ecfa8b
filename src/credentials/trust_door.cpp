#include "credentials/trust_door.hpp"

namespace tavlin::credentials {
namespace {

std::unexpected<Failure> refuse(std::string_view code, std::string_view message) {
    return std::unexpected(failure(code, message));
}
std::unexpected<Failure> own_key_only() {
    return refuse(texts::not_supported, texts::trust_own_key_only);
}
std::unexpected<Failure> no_release() {
    return refuse(texts::not_supported, texts::no_release_door);
}
std::unexpected<Failure> no_execute() {
    return refuse(texts::not_enabled_code, texts::no_execute_door);
}
std::unexpected<Failure> no_jump() {
    return refuse(texts::jump_host_not_supported, texts::no_jump_route);
}
std::unexpected<Failure> no_elevate() {
    return refuse(texts::elevate_not_supported, texts::cannot_elevate);
}
std::unexpected<Failure> by_route(OptText via) {
    return via ? no_jump() : no_execute();
}

}  // namespace

Result<Json> TrustDoorClient::call_tool(std::string_view, const Json&) {
    return own_key_only();
}
Result<Json> TrustDoorClient::sign_digests(std::string_view, std::string_view, const Digests&,
                                           std::string_view, OptText) {
    return own_key_only();
}
Result<Json> TrustDoorClient::issue(std::string_view, std::string_view, std::string_view, OptText) {
    return refuse(texts::not_supported, texts::no_issue_door);
}
Result<Json> TrustDoorClient::sign_digests_approved(std::string_view, std::string_view, const Digests&,
                                                    std::string_view, std::string_view, const RunWatch&) {
    return own_key_only();
}
Result<Json> TrustDoorClient::describe_credential(std::string_view) {
    return own_key_only();
}
Result<Json> TrustDoorClient::release_field(std::string_view, std::string_view, std::string_view,
                                            std::string_view, OptText) {
    return no_release();
}
Result<Json> TrustDoorClient::release_url_waiting(std::string_view, std::string_view, std::string_view,
                                                  OptText) {
    return no_release();
}
Result<Json> TrustDoorClient::browser_sign_in(std::string_view, std::string_view, OptText) {
    return refuse(texts::not_supported, texts::no_fill_door);
}
Result<Json> TrustDoorClient::release_login_field(std::string_view, std::string_view, std::string_view,
                                                  std::string_view, OptText, OptText) {
    return no_release();
}
Result<Json> TrustDoorClient::release_key(std::string_view, std::string_view, std::string_view, OptText,
                                          std::string_view, OptText) {
    return no_release();
}
Result<Json> TrustDoorClient::release_key_once(std::string_view, std::string_view, std::string_view, OptText,
                                               std::string_view, OptText) {
    return no_release();
}
Result<Json> TrustDoorClient::release_key_for(std::string_view, std::string_view, std::string_view, OptText,
                                              std::string_view, OptText) {
    return no_release();
}
Result<Json> TrustDoorClient::release_login_field_once(std::string_view, std::string_view, std::string_view,
                                                       std::string_view, OptText, OptText) {
    return no_release();
}
Result<Json> TrustDoorClient::describe_login(std::string_view, OptText) {
    return own_key_only();
}
Result<Json> TrustDoorClient::release_covered(std::string_view, std::string_view, std::string_view,
                                              std::string_view, std::string_view) {
    return no_release();
}
Result<Json> TrustDoorClient::execute(std::string_view, std::string_view, OptText) {
    return no_execute();
}
Result<Json> TrustDoorClient::execute_via(std::string_view, std::string_view, std::string_view, OptText) {
    return no_jump();
}
Result<Json> TrustDoorClient::execute_route(std::string_view, std::string_view, OptText via, OptText,
                                            const ExecRoute&) {
    return by_route(via);
}
Result<Json> TrustDoorClient::execute_route_default(std::string_view, std::string_view, OptText via,
                                                    OptText) {
    return by_route(via);
}
Result<Json> TrustDoorClient::execute_elevated_default(std::string_view, std::string_view, OptText,
                                                       std::string_view, OptText, bool) {
    return no_elevate();
}
Result<Json> TrustDoorClient::execute_elevated(std::string_view, std::string_view, OptText, std::string_view,
                                               OptText, bool, const ExecRoute&) {
    return no_elevate();
}
Result<Json> TrustDoorClient::execute_route_waiting(std::string_view, std::string_view, OptText via, OptText,
                                                    const ExecRoute&) {
    return by_route(via);
}
Result<Json> TrustDoorClient::report_sign_in_refused(std::string_view, std::string_view, OptText) {
    return refuse(texts::not_supported, texts::no_refusal_door);
}
Result<Json> TrustDoorClient::start_background(Json, OptText, bool) {
    return refuse(texts::not_supported, texts::no_background);
}
ClientHooks TrustDoorClient::hooks() {
    return new_bridge_slots();
}
std::optional<std::string> TrustDoorClient::held_sign_in_id() {
    return std::nullopt;
}
// Never "the same": an approval kept elsewhere is never reused through this client.
SameSignIn TrustDoorClient::sign_in_still_same(std::string_view) {
    return SameSignIn::changed;
}
Result<void> TrustDoorClient::confirm_use() {
    return {};
}
Result<void> TrustDoorClient::confirm_sign_in() {
    if (!confirmer_) return {};
    return confirmer_->confirm();
}
std::optional<Failure> TrustDoorClient::confirmed_sign_in() {
    return std::nullopt;
}
Result<Json> TrustDoorClient::release_url_once(std::string_view, std::string_view, std::string_view,
                                               OptText) {
    return no_release();
}
Result<Json> TrustDoorClient::release_url(std::string_view, std::string_view, std::string_view, OptText,
                                          OptText, bool) {
    return no_release();
}
void TrustDoorClient::forget_approval_key(std::string_view) {}
Result<Json> TrustDoorClient::secret_to_server(Json, OptText) {
    return refuse(texts::not_enabled_code, texts::no_secret_door);
}

}  // namespace tavlin::credentials
