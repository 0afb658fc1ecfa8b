#include "ssh_run/cli_run.hpp"

#include <unistd.h>

#include "core/sys.hpp"
#include "credentials/https.hpp"
#include "credentials/sign_in_mark.hpp"
#include "ssh/agent_plan.hpp"
#include "ssh/prepare_wrapper.hpp"
#include "ssh/wrapper.hpp"

namespace tavlin::ssh_run {

std::shared_ptr<credentials::RemoteCredentialClient> cli_credential_client(
    std::shared_ptr<bridge::BridgeContext> context) {
    auto client = credentials::bridge_credential_client(std::move(context), credentials::make_blocking_http());
    client->client_hooks.pinned_mark =
        credentials::PinnedMark{credentials::pinned_mark_id(credentials::read_sign_in_mark())};
    client->client_hooks.mark_source =
        std::make_shared<const credentials::MarkSource>([] { return credentials::read_sign_in_mark(); });
    client->client_hooks.sign_in_pin = credentials::new_sign_in_pin();
    return client;
}

ssh::SignerClientMaker signer_client_maker(std::shared_ptr<bridge::BridgeContext> context,
                                           std::function<Result<void>()> signed_in) {
    return [context = std::move(context), signed_in = std::move(signed_in)]()
               -> Result<std::shared_ptr<ssh::CredentialCalls>> {
        if (signed_in) TRY(signed_in());
        return ssh::credential_calls_for(cli_credential_client(context));
    };
}

Result<int> run_ssh_wrapper_for_cli(std::shared_ptr<credentials::CredentialClient> client,
                                    const WrapperRunOptions& options, const ssh::SshSettingsReader& ssh_g) {
    const ssh::PlanRequest request{.command = options.words,
                                   .host = options.host,
                                   .key_item = options.key,
                                   .server_item = options.item,
                                   .sshsig_only = options.sshsig};
    const ssh::NoteSink notes = std::make_shared<const std::function<void(std::string_view)>>([](std::string_view line) {
        std::string text(ssh::texts::wrapper_note_prefix);
        text.append(line).push_back('\n');
        (void)sys::write_all(STDERR_FILENO, text);
    });
    return ssh::prepare_ssh_wrapper(ssh::credential_calls_for(std::move(client)), request,
                                    ssh::AgentSettings{.mode = ssh::AgentMode::interactive}, notes, ssh_g,
                                    std::nullopt, ssh::run_with_vault_agent_env);
}

}  // namespace tavlin::ssh_run
