// Running an agent's command as root through sudo on a POSIX server.
//
// The remote script starts sudo once; only when sudo asks for a password does the script print a
// marker line and wait for one password line on its standard input (a sudo that needs none makes
// the script print the nopasswd marker before the command's output instead). This computer answers
// that line from a release of the login's stored password made at that moment (and only after the
// agent sign-in is confirmed again). On the server the password then lives in a shell variable, a
// FIFO in a private directory and the pipe to sudo's one-time askpass script: never in an argument
// list or an environment. Afterwards the marker line is taken out of the output and every copy of
// the password in it is replaced.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "ssh/askpass.hpp"
#include "ssh_run/execute.hpp"

namespace tavlin::ssh_run {

namespace texts::sudo {
inline constexpr std::string_view ready_marker = "TAVLIN-SUDO-READY";
inline constexpr std::string_view ready_nopasswd_line = "TAVLIN-SUDO-READY nopasswd";
inline constexpr std::string_view script_name = "tavlin-sudo";
inline constexpr std::string_view redacted = "[redacted]";

inline constexpr std::string_view not_single_line_code = "value_not_single_line";
inline constexpr std::string_view not_single_line_message = "the server's password is not one line";

// The codes of a release that found no password stored for the login.
inline constexpr std::string_view password_not_stored = "password_not_stored";
inline constexpr std::string_view field_not_set = "field_not_set";

// Notes of an elevated run's answer; each begins with the server's title in double quotes.
inline constexpr std::string_view note_stores_none =
    "'s sudo asked for a password, and this login stores none, so nothing ran as root. Store the login's "
    "sudo "
    "password in Tavlin Zuzid (Edit → Logins → Password); the login keeps signing in with its key, and the "
    "password is used only when sudo asks for it.";
inline constexpr std::string_view note_not_given_start =
    " needs its own password for sudo, and it was not given (";
inline constexpr std::string_view note_not_given_end = "), so nothing ran as root.";
inline constexpr std::string_view time_up_note =
    "The time was up before sudo's password was given, so it was not given and the command did not run.";

// The report that tells Corvane sudo asked this login for no password.
inline constexpr std::string_view report_executor = "ssh_command";
inline constexpr std::string_view report_nopasswd = "nopasswd";
}  // namespace texts::sudo

// Exit codes of the remote script besides sudo's own.
inline constexpr int sudo_exit_no_sudo = 5;
inline constexpr int sudo_exit_no_password = 4;
inline constexpr int sudo_exit_no_askpass = 6;

// The remote command line that runs `command` as root: "/bin/sh -c <script> tavlin-sudo
// <command>", the script and the command each one quoted word.
Result<std::string> sudo_run_script(std::string_view command);
// The script itself (what the server's /bin/sh runs; $1 is the command).
std::string_view sudo_script();

// The release of the login's "password" field made when sudo (or ssh) asks for it.
using SudoRelease = ssh::SecretSource;
// The confirmation that this computer's agent sign-in still holds, asked right before the
// password line is written.
using SudoConfirm = std::function<Result<void>()>;

// The run's side of the exchange, shared by the output reader (the marker line), the askpass
// server (ssh's own password prompt) and the tool handler (the notes after the run). The release
// is made at most once per run: a second ask gets the same password, or the same failure.
class SudoFeeder {
public:
    SudoFeeder(SudoRelease release, SudoConfirm confirm);
    SudoFeeder(const SudoFeeder&) = delete;
    SudoFeeder& operator=(const SudoFeeder&) = delete;

    // The input for the script's marker line (its trailing white space ignored): nothing for the
    // nopasswd line (noted) or any other line; for "TAVLIN-SUDO-READY" the password and a line
    // feed, once the release gave a one-line password and the confirmation passed. A failure of
    // either is kept for the note and nothing is written.
    std::optional<SecretText> sudo_ready_input(std::string_view line);

    // The password, released on the first ask and remembered for the run (ssh's askpass and
    // sudo share it); a failed release is remembered too and answered again.
    Result<SecretBytes> release_password();

    bool nopasswd() const;
    bool password_given() const;
    std::optional<Failure> failure() const;
    // A copy of the released password (for the clean-up of the output), none before a release.
    std::optional<SecretText> password() const;

private:
    SudoRelease release_;
    SudoConfirm confirm_;
    // Held while the release runs, so a second ask waits for the first instead of asking again.
    std::mutex release_mutex_;
    bool released_ = false;
    std::optional<Failure> release_failure_;

    mutable std::mutex mutex_;
    std::optional<SecretText> password_;
    std::optional<Failure> failure_;
    bool password_given_ = false;
    bool nopasswd_ = false;
};

std::shared_ptr<SudoFeeder> new_sudo_feeder(SudoRelease release, SudoConfirm confirm);

// The askpass password answerer of an elevated run whose login signs in without a key file:
// ssh's password prompt is served by the same release as sudo's.
ssh::SecretSource use_sudo_password(std::shared_ptr<SudoFeeder> feeder);

// The first line that is exactly a marker line ("TAVLIN-SUDO-READY" or its nopasswd form) and
// ends in a line feed is taken out; everything else stays byte for byte.
std::string strip_sudo_ready_line(std::string_view out);
// Every copy of the password replaced by "[redacted]" (nothing changes for an empty or
// ill-formed password).
std::string redact_sudo_password(std::string_view text, const std::optional<SecretText>& password);

struct SudoOutput {
    std::string out;
    std::string err;
};
// The clean-up of an elevated run's output once it ended: the marker line out of standard output,
// the password out of both streams.
SudoOutput clean_sudo_output(std::string_view out, std::string_view err, const SudoFeeder& feeder);

// The run closure of an elevated run: ssh runs through the marker runner, which hands the
// feeder the script's "TAVLIN-SUDO-READY" line and writes what it answers; afterwards the output
// is cleaned (marker line out, password redacted) and each stream kept to 65536 bytes.
RunClosure sudo_run_closure(std::chrono::nanoseconds limit, std::shared_ptr<SudoFeeder> feeder);

bool sudo_nopasswd_seen(const SudoFeeder& feeder);

// The note of an elevated run for the server `title`, none when the release did not fail.
std::optional<std::string> sudo_feeder_note(const SudoFeeder& feeder, std::string_view title);

// The body of the report that sudo needed no password: {"item_id", "executor": "ssh_command",
// "report": {"sudo": "nopasswd", "signed_in_with"}}; `signed_in_with` ("password" or "publickey")
// only when the run's answer has one.
Json sudo_nopasswd_report_body(std::string_view item_id, const std::optional<std::string>& signed_in_with);

}  // namespace tavlin::ssh_run
