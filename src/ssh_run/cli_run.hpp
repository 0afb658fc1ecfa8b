// The command-line modes' side of an SSH run: the credential client that the "ssh" and "sign"
// modes use, and the "ssh" mode's run through this program's own ssh wrapper (a host given by
// hand, --sshsig, or a stored server with the person's own ssh command).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/credential_calls.hpp"
#include "ssh/run_config.hpp"
#include "ssh/signer.hpp"

namespace tavlin::bridge {
struct BridgeContext;
}

namespace tavlin::ssh_run {

// The credential client of the command-line modes: the bridge's client with the agent-tools mark
// read once, so that agent tools switched off or on meanwhile stop its later calls.
std::shared_ptr<credentials::RemoteCredentialClient> cli_credential_client(
    std::shared_ptr<bridge::BridgeContext> context);

// The signer's client: `signed_in` first (the mode's sign-in check, which tells the person what to
// do), then the command line's client as the SSH code asks it.
ssh::SignerClientMaker signer_client_maker(std::shared_ptr<bridge::BridgeContext> context,
                                           std::function<Result<void>()> signed_in);

// What the "ssh" mode hands to a run through its ssh wrapper.
struct WrapperRunOptions {
    std::vector<std::string> words = {};
    std::optional<std::string> host = {};
    std::optional<std::string> key = {};
    std::optional<std::string> item = {};  // already resolved to the server item's id
    bool sshsig = false;
};

// The person's own command through the vault agent and the wrapper: an interactive agent that
// may ask the person, never a run approved beforehand, no key agent of a login. The command runs
// on this process's standard streams; the agent's notes go to standard error as
// "tavlin: ssh: {note}". The command's exit code, or the failure of a step before it started.
Result<int> run_ssh_wrapper_for_cli(std::shared_ptr<credentials::CredentialClient> client,
                                    const WrapperRunOptions& options,
                                    const ssh::SshSettingsReader& ssh_g = ssh::read_ssh_destination);

}  // namespace tavlin::ssh_run
