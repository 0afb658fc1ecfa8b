// Host trust on a server: the fixed POSIX shell scripts that make a server accept (or stop
// accepting) the vault's short-lived SSH certificates, the one remote command line that carries
// them over ssh, the reading of the marker lines they answer with, and the sentences that tell the
// person what happened.
//
// Two modes: "sshd" trusts the certificate authority for every login through a drop-in file of
// sshd's configuration (root, directly or through sudo with the login's password); "user" puts one
// cert-authority line into the login's own ~/.ssh/authorized_keys. The scripts print
// "TAVLIN-PROBE ok me=<user>" once signed in and then wait for the line "GO" and a password line
// on standard input; nothing changes on the server before "GO" arrives. Every change of the sshd
// script is made after a backup of the files it touches and put back on any failure.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"

namespace tavlin::ssh {

namespace texts::host_trust {
inline constexpr std::string_view probe_marker = "TAVLIN-PROBE";
inline constexpr std::string_view trust_marker = "TAVLIN-TRUST";
inline constexpr std::string_view sudo_marker = "TAVLIN-SUDO";
inline constexpr std::string_view go_line = "GO";
inline constexpr std::string_view script_name = "tavlin-trust";
inline constexpr std::string_view user_line_prefix = "cert-authority,principals=";

inline constexpr std::string_view installed = "installed";
inline constexpr std::string_view removed = "removed";
inline constexpr std::string_view failed = "failed";
inline constexpr std::string_view action_install = "install";
inline constexpr std::string_view action_remove = "remove";

// The reasons a "fail" marker may carry, in this order; any other word reads as "refused".
inline constexpr std::array<std::string_view, 14> fail_reasons = {
    "existing_ca_config", "no_include",       "sshd_invalid", "not_applied",
    "reload_failed",      "sudo_refused",     "write_failed", "unreachable",
    "host_key_mismatch",  "host_key_unknown", "login_failed", "timeout",
    "jump_not_supported", "refused"};

inline constexpr std::string_view reason_timeout = "timeout";
inline constexpr std::string_view reason_sudo_refused = "sudo_refused";
inline constexpr std::string_view reason_host_key_unknown = "host_key_unknown";
inline constexpr std::string_view reason_host_key_mismatch = "host_key_mismatch";
inline constexpr std::string_view reason_login_failed = "login_failed";
inline constexpr std::string_view reason_refused = "refused";
inline constexpr std::string_view reason_unreachable = "unreachable";

// What ssh writes on standard error when it refuses a host key or a login.
inline constexpr std::string_view host_key_failed = "Host key verification failed";
inline constexpr std::string_view host_key_failed_line = "Host key verification failed.";
inline constexpr std::string_view identification_changed = "REMOTE HOST IDENTIFICATION HAS CHANGED";
inline constexpr std::string_view permission_denied = "Permission denied";
inline constexpr std::string_view no_key_known_start = "No ";
inline constexpr std::string_view no_key_known_middle = " host key is known for ";
inline constexpr std::string_view no_key_known_end = " and you have requested strict checking.";

// The sentences for the person; "{}" is the server's title.
namespace server_note {
inline constexpr std::string_view installed =
    "{} now trusts Zuzid SSH certificates. Everyone with access can ssh to it from their own terminal.";
inline constexpr std::string_view removed =
    "{} no longer trusts Zuzid SSH certificates. Nothing else on it changed.";
inline constexpr std::string_view unreachable =
    "The server could not be reached from this computer, so nothing changed.";
inline constexpr std::string_view login_failed = "The server refused its login, so nothing changed.";
inline constexpr std::string_view write_failed =
    "A file Zuzid writes on the server could not be written, so nothing changed (every file was put back).";
inline constexpr std::string_view timeout =
    "The server did not finish in time. Open the server again to see what it holds.";
inline constexpr std::string_view no_include =
    "This server's sshd does not read /etc/ssh/sshd_config.d, so Zuzid changed nothing.";
inline constexpr std::string_view not_applied =
    "sshd did not take the new settings, so every file was put back.";
inline constexpr std::string_view sshd_invalid =
    "sshd did not accept the change, so every file was put back.";
inline constexpr std::string_view sudo_refused = "The server's login could not use sudo, so nothing changed.";
inline constexpr std::string_view reload_failed = "sshd could not be reloaded, so every file was put back.";
inline constexpr std::string_view existing_ca_config =
    "This server already trusts another certificate authority, so Zuzid changed nothing. Its administrator "
    "removes that setting first.";
inline constexpr std::string_view host_key_unknown =
    "This computer has no record of the server's host key, so nothing was sent. Check the key on the server "
    "itself and save it as the server's Host fingerprint on its page in Zuzid, then press again.";
inline constexpr std::string_view host_key_mismatch =
    "The server's host key is not the one your vault pins, so nothing was sent.";
inline constexpr std::string_view other = "Nothing changed on the server.";
}  // namespace server_note

namespace login_note {
inline constexpr std::string_view installed =
    "{}'s login now trusts Zuzid SSH certificates. Everyone with access can ssh to it as that login from "
    "their "
    "own terminal.";
inline constexpr std::string_view removed =
    "{}'s login no longer trusts Zuzid SSH certificates. Nothing else on it changed.";
inline constexpr std::string_view not_signed_in =
    "This computer could not sign in to {}. Copy the line below into ~/.ssh/authorized_keys of its login, "
    "then "
    "press \"I added it\".";
inline constexpr std::string_view write_failed =
    "{}'s login could not write its ~/.ssh/authorized_keys (check who owns ~/.ssh and its permissions), so "
    "nothing changed.";
}  // namespace login_note
}  // namespace texts::host_trust

enum class TrustMode { sshd, user };

// The three scripts, as the server's /bin/sh runs them (POSIX; dash on Debian).
// Probe ($1 action, $2 CA line, $3 principal, $4 the sshd change script): sshd mode's first
// stage; runs the change script as root, through `sudo -A` and a one-time askpass fed with the
// password when the login is not root.
std::string_view trust_sudo_script();
// sshd change ($1 action, $2 CA line, $3 principal, $4 user, $5 root prefix, empty on a server).
std::string_view sshd_trust_script();
// User mode ($1 action, $2 user line, $3 principal).
std::string_view user_trust_script();

// "cert-authority,principals=" + the principal in double quotes + " " + the CA line.
std::string trust_user_line(std::string_view principal, std::string_view ca_line);

// The remote command that runs the mode's first-stage script with its arguments (each quoted),
// $0 "tavlin-trust"; the words joined with single blanks.
Result<std::string> trust_command_line(TrustMode mode, std::string_view action, std::string_view ca_line,
                                       std::string_view principal);

// What a run's markers say: "installed", "removed" or "failed", with a reason for "failed".
struct TrustReading {
    std::string outcome;
    std::optional<std::string> reason;

    friend bool operator==(const TrustReading&, const TrustReading&) = default;
};

// Reads a finished (or timed-out) run of a trust script: its standard output and error, ssh's
// exit code (none when a signal ended it), whether the time ran out, and the requested action.
TrustReading read_trust_markers(std::string_view out, std::string_view err, std::optional<int> exit_code,
                                bool timed_out, std::string_view action);

// True when the script reported that nothing needed doing ("ok ... already" or "ok ... absent").
bool trust_marker_already(std::string_view out);

// The sentence for the person after a run in sshd mode and in user mode.
std::string server_trust_note(std::string_view outcome, const std::optional<std::string>& reason,
                              std::string_view server);
std::string login_trust_note(std::string_view outcome, const std::optional<std::string>& reason,
                             std::string_view server);

// A template with "{}" filled in order and "{N}" by position; the values are never re-read as
// template text.
std::string fill_text(std::string_view text, const std::vector<std::string_view>& values);

}  // namespace tavlin::ssh
