#include "ssh_run/request.hpp"

namespace tavlin::ssh_run {

SshRunRequest request_with_command(const SshRunRequest& request, const std::string& command, bool probe) {
    SshRunRequest copy = request;
    copy.remote_command = command;
    if (!copy.ssh_argv.empty()) copy.ssh_argv.back() = command;
    copy.probe = probe;
    return copy;
}

SshRunRequest request_after_probe(const SshRunRequest& request) {
    if (request.probe_command) {
        SshRunRequest copy = request_with_command(request, *request.probe_command, false);
        copy.probe_command.reset();
        return copy;
    }
    SshRunRequest copy = request;
    copy.probe = false;
    return copy;
}

std::string call_key(std::string_view item_id, std::string_view jump_id, std::string_view login_id,
                     std::string_view user, std::string_view command, std::string_view elevate,
                     bool background, std::string_view run_id) {
    const std::string_view parts[] = {item_id,
                                      jump_id,
                                      login_id,
                                      user,
                                      command,
                                      elevate,
                                      background ? std::string_view("bg") : std::string_view(),
                                      run_id};
    std::string key(parts[0]);
    for (std::size_t i = 1; i < std::size(parts); ++i) key.append(1, '\x1f').append(parts[i]);
    return key;
}

}  // namespace tavlin::ssh_run
