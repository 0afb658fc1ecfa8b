#include "ssh_run/cli_run.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/sys.hpp"
#include "credentials/answers.hpp"
#include "credentials/https.hpp"
#include "credentials/sign_in_mark.hpp"
#include "ssh/agent_plan.hpp"
#include "ssh/prepare_wrapper.hpp"
#include "ssh/wrapper.hpp"

namespace tavlin::ssh_run {

std::string cli_approval_line(const Json& answer) {
    std::string show = ssh::approval_show(answer);
    if (show.empty()) show = std::string(credentials::texts::approve_it);
    std::string approval_id;
    if (answer.is_object())
        if (auto id = answer.find("approval_id"); id != answer.end() && id->is_string()) approval_id = id->get<std::string>();
    return std::string(texts::cli::note_prefix) + fmt::format(fmt::runtime(texts::cli::run_again), show, approval_id) +
           "\n";
}

std::string cli_unrecorded_line(std::string_view title, const std::optional<std::string>& user,
                                std::string_view host, std::string_view port) {
    return std::string(texts::cli::note_prefix) +
           fmt::format(fmt::runtime(texts::cli::unrecorded), title,
                       user ? std::string_view(*user) : texts::cli::item_login_user, host, port) +
           "\n";
}

std::string cli_note_line(std::string_view note) {
    return std::string(texts::cli::note_prefix) + std::string(note) + "\n";
}

Failure root_check_unreported(std::string_view title, const std::optional<std::string>& note) {
    return failure_with_message(texts::cli::root_check_unreported,
                                fmt::format(fmt::runtime(texts::cli::root_check_unreported_message), title,
                                            note ? " (" + *note + ")" : std::string()));
}

int cli_exit_code(std::optional<int> command_exit) { return command_exit.value_or(exit_no_exit_code); }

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
