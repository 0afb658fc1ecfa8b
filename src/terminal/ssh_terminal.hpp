// The SSH terminal: the person's vault servers, host trust on a server, and "Use Zuzid for ssh
// in my terminal" with its remembered servers and per-server agent sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"

namespace tavlin::terminal {

// Managed state of the SSH terminal; starts with no session.
struct Terminal {};

// A server written into the generated ssh configuration.
struct Server {
    std::string item_id;
    std::string title;
    std::string host;
    std::uint16_t port = 22;
};

// "ssh-terminal.json": the setting and the servers written the last time.
struct Remembered {
    bool on = false;
    std::vector<Server> servers;
};

Remembered load_remembered_servers();

// Starts one local agent socket per server, each on its own thread; a socket that does not start
// is reported on standard error and the next one is tried.
void start_server_sockets(platform::App& app, const std::vector<Server>& servers);

// Page commands.
CommandResult<OrderedJson> ssh_host_trust(platform::App& app, std::string item_id, std::string action,
                                          std::string session, std::optional<std::string> mode,
                                          std::optional<bool> pasted);
CommandResult<OrderedJson> ssh_host_trust_cancel(platform::App& app);
CommandResult<OrderedJson> ssh_servers(platform::App& app, std::string session);
CommandResult<void> ssh_terminal_session(platform::App& app, std::optional<std::string> session,
                                         std::uint64_t seconds);
CommandResult<OrderedJson> ssh_terminal_set(platform::App& app, bool on, std::string session);
CommandResult<OrderedJson> ssh_terminal_status(platform::App& app);

}  // namespace tavlin::terminal
