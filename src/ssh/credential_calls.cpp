/*
 * Adapts a shared credential client to the CredentialCalls interface, so that the SSH code can
 * sign, release keys and open sealed answers through one narrow set of calls. Calls pass through
 * to a client method or a function of the credentials namespace; the adapter itself adds the loop
 * over digests, the reversed approval flag and the narrowing of hooks to two booleans. It keeps no
 * state beyond the client pointer. The helpers at the end work on the interface or on plain JSON,
 * so they serve fakes as well.
 */
#include "ssh/credential_calls.hpp"

#include "credentials/sealing.hpp"
#include "credentials/signatures.hpp"

namespace tavlin::ssh {

namespace {

using credentials::OptText;

// An absent value stays absent, while an empty string stays a present, empty one.
OptText opt_text(const std::optional<std::string>& text) {
    return text ? OptText(*text) : std::nullopt;
}

// The client's own operations, one for one; the client decides every check and text.
class ClientCalls final : public CredentialCalls {
public:
    explicit ClientCalls(std::shared_ptr<credentials::CredentialClient> client)
        : client_(std::move(client)) {}

    Result<Json> call_tool(std::string_view name, const Json& arguments) override {
        return client_->call_tool(name, arguments);
    }
    Result<void> confirm_sign_in() override { return client_->confirm_sign_in(); }
    Result<void> confirm_use() override { return client_->confirm_use(); }

    Result<Json> report_sign_in_refused(std::string_view server_item, std::string_view code,
                                        const std::optional<std::string>& key_item) override {
        return client_->report_sign_in_refused(server_item, code, opt_text(key_item));
    }

    Result<std::vector<Bytes>> sign_with_vault_key(std::string_view key_item, std::string_view algorithm,
                                                   const std::vector<Bytes>& digests, std::string_view label,
                                                   const std::function<void(std::string_view)>& note,
                                                   bool may_ask) override {
        std::vector<Bytes> signatures;
        signatures.reserve(digests.size());
        // Digests go out one at a time and in order, so signatures[i] belongs to digests[i]. TRY
        // leaves at the first failure and drops the signatures made so far: if the second of three
        // fails, the third is never requested. An empty list sends no request and gives an empty
        // vector. The callee's last flag has the opposite sense, hence !may_ask.
        for (const Bytes& digest : digests)
            signatures.push_back(TRY(credentials::sign_with_vault_key(*client_, key_item, algorithm, digest,
                                                                      label, note, !may_ask)));
        return signatures;
    }

    // The mark source says the sign-in must be knowable; the control of an agent's call says the
    // call came from an agent, whose run signs in with the login's own key alone once one runs.
    ClientHooks hooks() override {
        const credentials::ClientHooks hooks = client_->hooks();
        return ClientHooks{.has_mark_source = hooks.mark_source != nullptr,
                           .login_key_only = hooks.call_control != nullptr};
    }
    Result<void> start_call() override { return credentials::start_client_call(*client_); }
    Result<void> check_sign_in_unchanged() override {
        return credentials::check_client_sign_in_unchanged(*client_);
    }
    std::optional<std::string> bound_sign_in() override { return credentials::bound_sign_in(*client_); }
    bool sign_in_has_changed(std::string_view sign_in) override {
        return credentials::sign_in_has_changed(*client_, sign_in);
    }

    Result<Json> release_key(std::string_view item_id, std::string_view operation, std::string_view host,
                             std::string_view login_id, std::string_view public_key,
                             std::string_view approval_id) override {
        return client_->release_key(item_id, operation, host, login_id, public_key, approval_id);
    }
    Result<Json> release_key_once(std::string_view item_id, std::string_view operation, std::string_view host,
                                  std::string_view login_id, std::string_view public_key,
                                  std::string_view approval_id) override {
        return client_->release_key_once(item_id, operation, host, login_id, public_key, approval_id);
    }
    Result<Json> release_key_for(std::string_view item_id, std::string_view operation, std::string_view host,
                                 std::string_view login_id, std::string_view public_key,
                                 const std::optional<std::string>& run_mark) override {
        return client_->release_key_for(item_id, operation, host, login_id, public_key, opt_text(run_mark));
    }

    Result<OneTimeKey> one_time_key() override { return credentials::kept_one_time_key(); }
    Result<SecretBytes> open_sealed_answer(const OneTimeKey& key, const Json& sealed,
                                           std::string_view aad) override {
        return credentials::open_sealed_answer_with(key, sealed, aad);
    }

private:
    // Shared, so the client lives at least as long as this adapter. Methods dereference it without
    // a test, so it must not be null.
    std::shared_ptr<credentials::CredentialClient> client_;
};

}  // namespace

std::shared_ptr<CredentialCalls> credential_calls_for(std::shared_ptr<credentials::CredentialClient> client) {
    return std::make_shared<ClientCalls>(std::move(client));
}

// The order matters: a bound sign-in wins even when a mark source exists. Success with an empty
// optional means there is no sign-in to tell apart, whereas a mark source with nothing bound is an
// error, so that no approval is kept under a missing identity.
Result<std::optional<std::string>> current_sign_in_key(CredentialCalls& client) {
    if (auto bound = client.bound_sign_in()) return bound;
    if (client.hooks().has_mark_source)
        return std::unexpected(failure(texts::sign_in_unknown, texts::sign_in_unknown_message));
    return std::optional<std::string>();
}

// A "show" that is missing or not a string falls through to "display_number": {"show": 7,
// "display_number": 42} gives "42". An empty "show" string is returned as it is. Anything unusable
// gives an empty string, so callers must be ready for no text.
std::string approval_show(const Json& answer) {
    if (!answer.is_object()) return {};
    if (auto show = answer.find("show"); show != answer.end() && show->is_string())
        return show->get<std::string>();
    if (auto number = answer.find("display_number"); number != answer.end()) {
        if (number->is_string()) return number->get<std::string>();
        if (number->is_number()) return number->dump();
    }
    return {};
}

}  // namespace tavlin::ssh
