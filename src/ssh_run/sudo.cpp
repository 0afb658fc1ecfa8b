#include "ssh_run/sudo.hpp"

#include <algorithm>
#include <utility>

#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "ssh/host_trust.hpp"
#include "ssh/marker_run.hpp"
#include "ssh_run/piped_run.hpp"

namespace tavlin::ssh_run {

namespace {

namespace t = texts::sudo;

// Run by the server's /bin/sh (dash on Debian): POSIX only. sudo starts once, always with -k (a
// cached ticket never stands in for the person's approval) and -A, and only sudo knows whether it
// needs a password: it calls the one-time askpass `$d/a` exactly when it does. The askpass marks
// `$d/asked` and opens the FIFO `$d/r`, which wakes a background subshell blocked opening it; that
// subshell prints "TAVLIN-SUDO-READY", reads the password line from the script's standard input
// and writes it into the FIFO `$d/p`, which the askpass reads and prints to sudo. The line is
// read only after the marker, so this computer releases nothing unless sudo asked. Without a
// line the subshell marks `$d/none` and gives the askpass nothing, and the script exits 4 once
// sudo has failed. The askpass answers once: after a wrong password sudo asks again, and that ask
// fails at once, with no second marker.
//
// When sudo asked nothing, the root shell sudo runs prints "TAVLIN-SUDO-READY nopasswd" before
// it starts the command, so one marker line always comes before anything the command prints, and
// a command that prints a marker itself cannot have a password released (only the first marker
// line is answered). That shell is the command's own: its script is the marker's test, a
// redirection of its standard input to /dev/null and a shift of the folder's path, on one line
// followed by the command's text. So the command starts as `sh -c` would start it, with $0 "sh",
// no arguments, reading /dev/null, its lines numbered and its errors worded as there, and no
// second shell (nor an eval, which would put "eval: " into its error lines) stands before it.
// sh reads that line whole before it runs any of it: a command whose first line does not parse
// never starts, and neither does the marker's test, so such a run reports no nopasswd.
//
// The password is only in the subshell's variable, the FIFO and the pipe to the askpass, never in
// an argument list or an environment (sudo would hand an environment on to the command). sudo
// closes every descriptor above 2 before it runs the askpass, so the askpass reaches the script
// only through the FIFOs; a background job's standard input is /dev/null, so the subshell gets the
// script's on descriptor 3. The private folder (mktemp's, 0700) is made before sudo starts, and
// the trap ends the subshell and removes the folder however the script exits.
//
// Each program the script waits for delays the command, so only two steps stand before sudo's
// start: mktemp, then one mkfifo for both FIFOs running beside the askpass's writing and its one
// chmod. The askpass and the wrapper use only the shell's builtins, and the folder's removal runs
// in the background with none of the session's streams, so that neither the script's exit nor
// sshd's end of the session waits for it.
constexpr std::string_view script = R"sh(S=
for p in /usr/bin/sudo /bin/sudo; do
  if [ -x "$p" ]; then S=$p; break; fi
done
if [ -z "$S" ] && [ -x /usr/local/bin/sudo ]; then S=/usr/local/bin/sudo; fi
if [ -z "$S" ]; then
  echo "tavlin: sudo is not at /usr/bin/sudo, /bin/sudo or /usr/local/bin/sudo" >&2
  exit 5
fi
c=$1
k=
d=$(mktemp -d) || exit 6
trap 'if [ -n "$k" ]; then kill "$k" 2>/dev/null; wait "$k" 2>/dev/null; fi; rm -rf "$d" < /dev/null > /dev/null 2>&1 &' EXIT
mkfifo -m 600 "$d/p" "$d/r" &
f=$!
printf '#!/bin/sh\n[ -e "%s/asked" ] && exit 1\n: > "%s/asked"\n: > "%s/r"\nIFS= read -r x < "%s/p" || exit 1\nprintf "%%s\\n" "$x"\n' \
  "$d" "$d" "$d" "$d" > "$d/a" && chmod 700 "$d" "$d/a"
e=$?
wait "$f" && [ "$e" = 0 ] || exit 6
{
  (
    : < "$d/r" || exit 1
    echo "TAVLIN-SUDO-READY"
    if IFS= read -r pw <&3; then
      printf '%s\n' "$pw" > "$d/p"
    else
      : > "$d/none"
      : > "$d/p"
    fi
  ) &
} 3<&0
k=$!
SUDO_ASKPASS="$d/a" "$S" -k -A -- sh -c '[ -e "$1/asked" ] || echo "TAVLIN-SUDO-READY nopasswd"; exec < /dev/null; shift; '"$c" sh "$d" < /dev/null
r=$?
if [ -e "$d/none" ]; then
  echo "tavlin: sudo was not given the server's password" >&2
  exit 4
fi
exit $r
)sh";

bool holds_line_break(ByteView bytes) {
    for (const std::uint8_t b : bytes)
        if (b == '\n' || b == '\r') return true;
    return false;
}

std::string_view trim_end(std::string_view line) {
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\n' ||
                             line.back() == '\r' || line.back() == '\v' || line.back() == '\f'))
        line.remove_suffix(1);
    return line;
}

}  // namespace

std::string_view sudo_script() {
    return script;
}

Result<std::string> sudo_run_script(std::string_view command) {
    std::string line = "/bin/sh -c ";
    line += TRY(shell_quote(script));
    line += ' ';
    line += t::script_name;
    line += ' ';
    line += TRY(shell_quote(command));
    return line;
}

SudoFeeder::SudoFeeder(SudoRelease release, SudoConfirm confirm)
    : release_(std::move(release)), confirm_(std::move(confirm)) {}

Result<SecretBytes> SudoFeeder::release_password() {
    std::lock_guard release_lock(release_mutex_);
    if (!released_) {
        released_ = true;
        Result<SecretBytes> value = release_();
        if (!value) {
            release_failure_ = value.error();
        } else {
            std::lock_guard lock(mutex_);
            password_ = SecretText(text_view(value->view()));
        }
    }
    if (release_failure_) return std::unexpected(*release_failure_);
    std::lock_guard lock(mutex_);
    return SecretBytes(byte_view(password_->view()));
}

std::optional<SecretText> SudoFeeder::sudo_ready_input(std::string_view line) {
    const std::string_view trimmed = trim_end(line);
    if (trimmed == t::ready_nopasswd_line) {
        std::lock_guard lock(mutex_);
        nopasswd_ = true;
        return std::nullopt;
    }
    if (trimmed != t::ready_marker) return std::nullopt;

    Result<SecretBytes> released = release_password();
    if (!released) {
        std::lock_guard lock(mutex_);
        failure_ = released.error();
        return std::nullopt;
    }
    if (released->empty()) return std::nullopt;
    if (holds_line_break(released->view())) {
        std::lock_guard lock(mutex_);
        failure_ = tavlin::failure(t::not_single_line_code, t::not_single_line_message);
        return std::nullopt;
    }
    if (confirm_) {
        if (Result<void> confirmed = confirm_(); !confirmed) {
            std::lock_guard lock(mutex_);
            failure_ = confirmed.error();
            return std::nullopt;
        }
    }
    SecretText input(text_view(released->view()));
    input.push_back('\n');
    std::lock_guard lock(mutex_);
    password_given_ = true;
    return input;
}

bool SudoFeeder::nopasswd() const {
    std::lock_guard lock(mutex_);
    return nopasswd_;
}

bool SudoFeeder::password_given() const {
    std::lock_guard lock(mutex_);
    return password_given_;
}

std::optional<Failure> SudoFeeder::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

std::optional<SecretText> SudoFeeder::password() const {
    std::lock_guard lock(mutex_);
    return password_;
}

std::shared_ptr<SudoFeeder> new_sudo_feeder(SudoRelease release, SudoConfirm confirm) {
    return std::make_shared<SudoFeeder>(std::move(release), std::move(confirm));
}

ssh::SecretSource use_sudo_password(std::shared_ptr<SudoFeeder> feeder) {
    return [feeder = std::move(feeder)]() { return feeder->release_password(); };
}

std::string strip_sudo_ready_line(std::string_view out) {
    std::size_t start = 0;
    while (start < out.size()) {
        const std::size_t end = out.find('\n', start);
        if (end == std::string_view::npos) break;  // a last line without a line feed stays
        const std::string_view line = out.substr(start, end - start);
        if (line == t::ready_marker || line == t::ready_nopasswd_line) {
            std::string kept(out.substr(0, start));
            kept += out.substr(end + 1);
            return kept;
        }
        start = end + 1;
    }
    return std::string(out);
}

std::string redact_sudo_password(std::string_view text, const std::optional<SecretText>& password) {
    if (!password || password->empty() || !utf8_valid(password->view())) return std::string(text);
    const std::string_view needle = password->view();
    std::string result;
    std::size_t from = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, from)) {
        result += text.substr(from, at - from);
        result += t::redacted;
        from = at + needle.size();
    }
    result += text.substr(from);
    return result;
}

SudoOutput clean_sudo_output(std::string_view out, std::string_view err, const SudoFeeder& feeder) {
    const std::optional<SecretText> password = feeder.password();
    return SudoOutput{redact_sudo_password(strip_sudo_ready_line(out), password),
                      redact_sudo_password(err, password)};
}

RunClosure sudo_run_closure(std::chrono::nanoseconds limit, std::shared_ptr<SudoFeeder> feeder) {
    return [limit, feeder = std::move(feeder)](const std::vector<std::string>& argv,
                                               const std::vector<ssh::EnvChange>& env) {
        const ssh::ProcessRun run = ssh::run_with_marker_input(
            t::ready_marker, argv, env, std::chrono::ceil<std::chrono::milliseconds>(limit),
            [&feeder](std::string_view line) { return feeder->sudo_ready_input(line); });
        SudoOutput cleaned = clean_sudo_output(run.out, run.err, *feeder);
        PipedOutcome outcome;
        outcome.truncated = cleaned.out.size() > run_output_cap || cleaned.err.size() > run_output_cap;
        cleaned.out.resize(std::min(cleaned.out.size(), run_output_cap));
        cleaned.err.resize(std::min(cleaned.err.size(), run_output_cap));
        outcome.stdout_text = utf8_lossy(cleaned.out);
        outcome.stderr_text = utf8_lossy(cleaned.err);
        outcome.timed_out = run.timed_out;
        outcome.input_not_given = run.input_not_given;
        if (!run.timed_out) outcome.exit_code = run.exit_code;
        return outcome;
    };
}

bool sudo_nopasswd_seen(const SudoFeeder& feeder) {
    return feeder.nopasswd();
}

std::optional<std::string> sudo_feeder_note(const SudoFeeder& feeder, std::string_view title) {
    const std::optional<Failure> failed = feeder.failure();
    if (!failed) return std::nullopt;
    std::string note = "\"";
    note += title;
    note += '"';
    if (failed->code == t::password_not_stored || failed->code == t::field_not_set) {
        note += t::note_stores_none;
    } else {
        note += t::note_not_given_start;
        note += failure_text(*failed);
        note += t::note_not_given_end;
    }
    return note;
}

Json sudo_nopasswd_report_body(std::string_view item_id, const std::optional<std::string>& signed_in_with) {
    Json report = {{"sudo", t::report_nopasswd}};
    if (signed_in_with) report["signed_in_with"] = *signed_in_with;
    return Json{{"item_id", item_id}, {"executor", t::report_executor}, {"report", std::move(report)}};
}

}  // namespace tavlin::ssh_run
