// The SSH terminal: the person's vault servers, host trust on a server, and "Use Zuzid for ssh
// in my terminal" with its remembered servers and per-server agent sockets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"
#include "ssh/certificates.hpp"
#include "ssh/host_trust_run.hpp"

namespace tavlin::terminal {

namespace texts::terminal {
inline constexpr std::string_view vault_locked = "vault_locked";
inline constexpr std::string_view unlock_to_use = "Unlock your vault to use the terminal.";
inline constexpr std::string_view locked_before_given =
    "Your vault was locked (or its unlocked time ended) before this was given, so nothing more was sent. "
    "Unlock it, "
    "then try again.";
inline constexpr std::string_view person_tap = "person-tap";
inline constexpr std::string_view trust_ended =
    "unexpected_end: Tavlin Zuzid could not change the server. Try again.";
inline constexpr std::string_view trust_ended_line = "ssh trust ended unexpectedly";
inline constexpr std::uint64_t longest_session_seconds = 86400;
}  // namespace texts::terminal

// The ssh tabs' short-lived certificates, by vault item.
struct CertificateCache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ssh::IssuedCertificate>> entries;
};

// Managed state of the SSH terminal: the access session the page hands over while the vault is
// unlocked (none at first), the host-trust cancel flag and the ssh tabs' certificate cache.
struct Terminal {
    std::mutex session_mutex;
    std::optional<std::pair<std::string, std::uint64_t>> session;  // text, expiry in Unix seconds
    std::shared_ptr<ssh::CancelFlag> host_trust_cancel =
        std::make_shared<ssh::CancelFlag>(ssh::TrustRunState::running);
    std::shared_ptr<CertificateCache> certificates = std::make_shared<CertificateCache>();
};

// The access session's text while it is set and its expiry lies after `now`.
std::optional<std::string> current_terminal_session(Terminal& terminal, std::uint64_t now);
// Passes only for a non-empty `session` equal to the current access session; else "vault_locked".
Result<void> check_terminal_session(Terminal& terminal, std::string_view session, std::uint64_t now);
// Stores (session, now + min(seconds, one day)) for a non-empty session and seconds > 0; else
// clears it and empties the certificate cache.
void set_terminal_session(Terminal& terminal, const std::optional<std::string>& session,
                          std::uint64_t seconds, std::uint64_t now);
// Passes while the current access session is still `session`; else "vault_locked".
Result<void> unlock_check(Terminal& terminal, std::string_view session, std::uint64_t now);
// Running to cancelled; answers {"cancelled": true}, or {"cancelled": false, "too_late": true}
// when the run had committed.
OrderedJson cancel_host_trust(ssh::CancelFlag& flag);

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

// The host-trust work's answer, or when it ends abnormally (throws) "unexpected_end" and its
// diagnostic line.
CommandResult<OrderedJson> run_host_trust_job(const std::function<Result<OrderedJson>()>& job);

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
