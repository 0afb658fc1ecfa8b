// The remote command lines of a plain run and the root probe. A plain run signs in as the server's
// login; when that login can become root without a password (it is root, sudo or doas let it in
// without one, or it is in the group docker, lxd or disk), the command does not run and Corvane is
// told, so every later command on that server asks the person's phone. On Windows the probe asks
// whether the login's session is elevated.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "credentials/credential_client.hpp"
#include "ssh_run/request.hpp"

namespace tavlin::ssh_run {

namespace texts::root_probe {
inline constexpr std::string_view marker_prefix = "TAVLIN-ROOT-";
inline constexpr std::string_view root_without_password = "root_without_password";
inline constexpr std::string_view root_check_unreported = "root_check_unreported";
inline constexpr std::string_view posix_open =
    " lets this login run commands as root without a password (sudo needs none for at least one rule), so "
    "nothing "
    "ran. Tavlin Zuzid marked it: every command on it now asks the person's phone, and its card says so. "
    "Call again "
    "to ask them.";
inline constexpr std::string_view windows_open =
    " signs this login in as an administrator (an elevated Windows session), so nothing ran. Tavlin Zuzid "
    "marked "
    "it: every command on it now asks the person's phone, and its card says so. Call again to ask them.";
inline constexpr std::string_view unreported =
    " lets this login run commands as root without a password, and Tavlin Zuzid could not record that, so "
    "nothing "
    "ran.";
inline constexpr std::string_view command_too_long_for_windows = "command_too_long_for_windows";
inline constexpr std::string_view too_long_message =
    "On a Windows server one command line is at most {} characters once Tavlin Zuzid has prepared it "
    "(cmd.exe reads "
    "no more); this one is longer. Put the work in a script file on the server and run that.";
}  // namespace texts::root_probe

inline constexpr std::size_t windows_command_limit = 8000;

// "/bin/sh -c '<probe script>' tavlin-probe '<command>' '<nonce>'".
Result<std::string> root_probe_script(std::string_view command, std::string_view nonce);
std::string windows_admin_probe(std::string_view nonce);
std::string powershell_quote(std::string_view text);
std::string powershell_launcher(std::string_view script);
std::string windows_command_line(ShellKind shell, std::string_view command);
Result<std::string> check_windows_command_length(std::string command_line);
std::string placeholder_run_id();

// 16 to 64 digits and lowercase letters.
bool is_probe_nonce(std::string_view text);
// Corvane's nonce when it is one, else "l" and 32 hex digits of a fresh random number.
std::string choose_probe_nonce(const std::optional<std::string>& corvane);

// When this computer last learned that a login cannot become root without a password.
class KnownRootStates {
public:
    explicit KnownRootStates(Clock& clock = SteadyClock::shared()) : clock_(&clock) {}
    // True when the key was marked closed less than 1800 seconds ago.
    bool fresh(const std::string& key);
    // Drops entries older than 1799 seconds and marks the key now.
    void mark_closed(const std::string& key);

private:
    Clock* clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, Clock::time_point> entries_;
};
KnownRootStates& known_root_states();

// server id | granted host | ssh host | user | "posix" or "windows".
std::string root_state_key(const SshRunRequest& request);
bool root_state_fresh(const std::string& key);

enum class ProbeOutcome { closed, no_answer };

// Reads the probe's marker from the run's standard output (taking it out) and reports an open
// login to Corvane. Closed and no answer are outcomes; open is the failure of the run.
Result<ProbeOutcome> judge_root_probe(credentials::Executions& client, const SshRunRequest& request,
                                      std::string& out, KnownRootStates& states = known_root_states());

}  // namespace tavlin::ssh_run
