#include "ssh/prepare_wrapper.hpp"

#include <cstdlib>

#include "core/later_cleanup.hpp"
#include "ssh/private_dir.hpp"
#include "ssh/wrapper.hpp"

namespace tavlin::ssh {

Failure use_not_confirmed_failure(Failure failure) {
    if (failure.code != texts::use_not_confirmed) return failure;
    failure.message = std::string(texts::use_not_confirmed_command);
    return failure;
}

Result<int> prepare_ssh_wrapper(std::shared_ptr<CredentialCalls> client, PlanRequest request,
                                const AgentSettings& settings, NoteSink note_sink,
                                const SshSettingsReader& ssh_g, const std::optional<std::string>& server_name,
                                const WrappedRunner& runner) {
    // An ssh of its own never shares a connection another login could reuse unchecked.
    if (is_ssh_program(request.command)) request.command = add_no_shared_connection_options(request.command);

    // The plan, rebuilt with the caller's settings, and the untapped sign-in check.
    auto planned =
        TRY(plan_agent_ssh(list_signing_keys_ahead(client, request, settings.mode, settings.key_agent),
                           request, std::nullopt, std::move(note_sink), ssh_g));
    const LoginKeyOrder order = !settings.replace_login    ? LoginKeyOrder::as_planned
                                : settings.login_key_first ? LoginKeyOrder::first
                                                           : LoginKeyOrder::last;
    auto state = TRY(take_agent_state(std::move(planned), order, settings.key_agent, settings.mode,
                                      settings.run_approved));
    TRY(check_untapped_sign_in(*state, server_name));

    // The wrapper directory, for a program that may start ssh itself.
    const bool declared = request.server_item.has_value() || request.host.has_value();
    std::optional<LockedWrapperDir> wrapper;
    if (declared && !is_ssh_program(request.command)) {
        const char* path = std::getenv("PATH");
        wrapper.emplace(TRY(make_run_wrapper_dir(path ? path : "")));
    }

    auto agent = start_vault_agent(state, new_stop_flag());
    if (!agent)
        return std::unexpected(failure(texts::socket_unavailable, texts::run_agent_socket_not_opened));
    state.reset();

    // A program other than ssh starts through the wrapper directory's shim.
    const std::vector<std::string> command =
        wrapper ? wrapped_command_line(wrapper->run_shim(), request.command) : request.command;

    // The sign-in the run was approved under must still be the one in use.
    if (declared) {
        if (auto confirmed = client->confirm_sign_in(); !confirmed)
            return std::unexpected(use_not_confirmed_failure(std::move(confirmed.error())));
    } else {
        TRY(client->check_sign_in_unchanged());
    }

    const int code = runner(command, (*agent)->socket_path());
    // Once the program has ended nobody asks the agent anything: it stops, and then the wrapper
    // directory goes with its lock (the wrapper, made before the agent, outlives it), after the
    // caller has had its answer.
    clean_up_later([agent = std::shared_ptr<VaultAgent>(std::move(*agent)),
                    wrapper = std::make_shared<std::optional<LockedWrapperDir>>(std::move(wrapper))] {
        agent->stop();
        wrapper->reset();
    });
    return code;
}

}  // namespace tavlin::ssh
