/*
 * Turns a trust request into one remote shell command, and the output of that run into an outcome
 * and a sentence for the person. trust_command_line quotes a fixed script and its arguments into a
 * single `sh -c` line; in sshd mode the change script travels inside it as the probe script's
 * fourth argument and is started as root from there. read_trust_markers then weighs the marker
 * lines on standard output before ssh's own messages on standard error, and the two note functions
 * pick the text for its result. The marker words printed by the scripts and the constants they are
 * compared with must stay the same. The functions keep no state between calls.
 */
#include "ssh/host_trust.hpp"

#include <algorithm>
#include <charconv>

#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "core/words.hpp"
#include "ssh/sudo_askpass.hpp"

namespace tavlin::ssh {

namespace t = texts::host_trust;

namespace {

// sshd mode, first stage. The password reaches sudo only through the one-time FIFO askpass; it is
// never an argument or in the environment of any command, and it is cleared before the change
// script runs as root.
constexpr std::string_view own_probe_script = R"sh(me=$(id -un)
printf 'TAVLIN-PROBE ok me=%s\n' "$me"
IFS= read -r go || exit 4
[ "$go" = GO ] || exit 4
IFS= read -r pw || exit 4
if [ "$(id -u)" = 0 ]; then
  pw=
  exec sh -c "$4" tavlin-trust "$1" "$2" "$3" "$me" ''
fi
fifo_askpass || { echo 'TAVLIN-TRUST fail write_failed'; exit 6; }
SUDO_ASKPASS="$d/a" sudo -A -- sh -c "$4" tavlin-trust "$1" "$2" "$3" "$me" ''
st=$?
fifo_askpass_end
[ "$st" -eq 0 ] || echo "TAVLIN-SUDO $st"
exit "$st"
)sh";

// The askpass functions are put in front because sh must have read a function's definition before
// the body calls fifo_askpass and fifo_askpass_end.
constexpr std::string_view probe_script = JoinedText<sudo_askpass_functions, own_probe_script>::value;

// sshd mode, the change itself, run as root. Nothing is touched before `sshd -t` passes; the
// three files it writes are saved first and put back (and sshd reloaded) on every failure after
// that. A file is replaced through a temporary file beside it and a rename, and a current file
// that cannot be read fails the write instead of being replaced by an empty one.
constexpr std::string_view change_script = R"sh(a=$1 ca=$2 pr=$3 u=$4 R=$5
D=$R/etc/ssh/tavlin
K=$D/trusted_user_ca_keys
P=$D/principals
C=$R/etc/ssh/sshd_config.d/40-tavlin.conf
fail() { echo "TAVLIN-TRUST fail $1"; exit 7; }
S=$(command -v sshd) || S=/usr/sbin/sshd
[ -x "$S" ] || fail refused
val() { "$S" -T 2>/dev/null | awk -v k="$1" 'tolower($1) == k { print $2; exit }'; }
reload() {
  systemctl reload ssh 2>/dev/null || systemctl reload sshd 2>/dev/null ||
    service ssh reload 2>/dev/null || service sshd reload 2>/dev/null
}
B=$(mktemp -d) || fail write_failed
trap 'rm -rf "$B"' EXIT
saved() { printf '%s/%s' "$B" "$(printf '%s' "$1" | tr / _)"; }
save() {
  for f in "$K" "$P/$u" "$C"; do
    n=$(saved "$f")
    if [ -e "$f" ]; then cp -p "$f" "$n" || return 1; else : > "$n.absent" || return 1; fi
  done
}
restore() {
  mkdir -p "$P"
  for f in "$K" "$P/$u" "$C"; do
    n=$(saved "$f")
    if [ -e "$n.absent" ]; then rm -f "$f"; else cp -p "$n" "$f"; fi
  done
  reload > /dev/null 2>&1
}
undo() { restore; fail "$1"; }
put() {
  pf=$1; shift
  pt=$(mktemp "$pf.XXXXXX") || return 1
  if "$@" > "$pt" && chmod 644 "$pt" && mv -f "$pt" "$pf"; then return 0; fi
  rm -f "$pt"
  return 1
}
keys() {
  if [ -e "$K" ]; then grep -vF -- "$key" "$K"; [ $? -le 1 ] || return 1; fi
  printf '%s\n' "$ca"
}
principals() {
  if [ -e "$P/$u" ]; then grep -vxF -- "$pr" "$P/$u"; [ $? -le 1 ] || return 1; fi
  [ "$a" = remove ] || printf '%s\n' "$pr"
}
dropin() {
  printf '%s\n' '# Written by Tavlin Zuzid: this server trusts its SSH certificates. Undo it in Tavlin Zuzid.' \
    "TrustedUserCAKeys $K" "AuthorizedPrincipalsFile $P/%u"
}
"$S" -t || fail sshd_invalid
case $a in
install)
  [ -d "$R/etc/ssh/sshd_config.d" ] &&
    grep -Eiq '^[[:space:]]*Include[[:space:]]+/etc/ssh/sshd_config\.d/\*\.conf' "$R/etc/ssh/sshd_config" ||
    fail no_include
  case $(val trustedusercakeys) in ''|none|"$K") ;; *) fail existing_ca_config ;; esac
  case $(val authorizedprincipalsfile) in ''|none|"$P/%u") ;; *) fail existing_ca_config ;; esac
  save || fail write_failed
  { mkdir -p "$P" && chmod 755 "$D" "$P"; } || undo write_failed
  key=${ca#* }
  key=${key%% *}
  { put "$K" keys && put "$P/$u" principals && put "$C" dropin; } || undo write_failed
  "$S" -t || undo sshd_invalid
  reload || undo reload_failed
  { [ "$(val trustedusercakeys)" = "$K" ] && [ "$(val authorizedprincipalsfile)" = "$P/%u" ]; } ||
    undo not_applied
  echo 'TAVLIN-TRUST ok installed'
  ;;
remove)
  save || fail write_failed
  if [ -f "$P/$u" ]; then
    put "$P/$u" principals || undo write_failed
    [ -s "$P/$u" ] || rm -f "$P/$u"
  fi
  if [ ! -d "$P" ] || [ -z "$(ls -A "$P")" ]; then
    rm -f "$C" "$K"
    rmdir "$P" "$D" 2>/dev/null
  fi
  "$S" -t || undo sshd_invalid
  reload || undo reload_failed
  echo 'TAVLIN-TRUST ok removed'
  ;;
*) fail refused ;;
esac
)sh";

// User mode. authorized_keys is written only through a temporary file in ~/.ssh and a rename;
// every line that does not carry the principal is kept; an exact line present once is left alone.
constexpr std::string_view user_script = R"sh(printf 'TAVLIN-PROBE ok me=%s\n' "$(id -un)"
IFS= read -r go || exit 4
[ "$go" = GO ] || exit 4
IFS= read -r pw || exit 4
pw=
fail() { echo "TAVLIN-TRUST fail $1"; exit 7; }
umask 077
d=$HOME/.ssh
f=$d/authorized_keys
m="principals=\"$3\""
case $1 in
remove)
  if [ -e "$d" ] && { [ ! -d "$d" ] || [ ! -x "$d" ]; }; then fail write_failed; fi
  if [ ! -e "$f" ] && [ ! -L "$f" ]; then echo 'TAVLIN-TRUST ok removed absent'; exit 0; fi
  grep -qF -- "$m" "$f"
  case $? in
  0) ;;
  1) echo 'TAVLIN-TRUST ok removed absent'; exit 0 ;;
  *) fail write_failed ;;
  esac
  ;;
install)
  if [ -f "$f" ] && grep -qxF -- "$2" "$f" && [ "$(grep -cF -- "$m" "$f")" = 1 ]; then
    echo 'TAVLIN-TRUST ok installed already'
    exit 0
  fi
  ;;
*) fail refused ;;
esac
t=
trap 'if [ -n "$t" ]; then rm -f "$t"; fi' EXIT
trap 'if [ -n "$t" ]; then rm -f "$t"; fi; t=; exit 9' HUP INT TERM
[ -d "$d" ] || mkdir "$d" || fail write_failed
chmod 700 "$d" || fail write_failed
t=$(mktemp "$d/.tavlin.XXXXXX") || fail write_failed
if [ -e "$f" ] || [ -L "$f" ]; then
  grep -vF -- "$m" "$f" > "$t"
  [ $? -le 1 ] || fail write_failed
fi
if [ "$1" = install ]; then printf '%s\n' "$2" >> "$t" || fail write_failed; fi
{ chmod 600 "$t" && mv -f "$t" "$f"; } || fail write_failed
t=
if [ "$1" = install ]; then echo 'TAVLIN-TRUST ok installed'; else echo 'TAVLIN-TRUST ok removed'; fi
)sh";

// Lines split at line feeds; the text after the last one counts as a line when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into `text`, so its buffer must outlive the result. "a\n\nb" gives "a", ""
    // and "b"; "a\n" gives just "a", and an empty text gives no lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// ssh can end its messages with CR LF. Without dropping the CR, the whole-line and line-end
// comparisons in says_no_host_key_known would miss them.
std::string_view without_cr(std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// A marker counts at the start of a line; the same word further along, for instance in a login
// banner that quotes it, does not match.
bool has_line_starting(std::string_view text, std::string_view prefix) {
    return std::ranges::any_of(split_lines(text),
                               [&](std::string_view line) { return line.starts_with(prefix); });
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// ssh's own words for a host it has no key for under StrictHostKeyChecking=yes.
bool says_no_host_key_known(std::string_view err) {
    // Both lines must appear, in whichever order, for the key to count as unknown. A denied login
    // anywhere in the text overrules them, even after both were seen. A matching first line is "No
    // ED25519 host key is known for web1 and you have requested strict checking."
    bool no_key_line = false;
    bool failed_line = false;
    for (std::string_view raw : split_lines(err)) {
        const std::string_view line = without_cr(raw);
        if (contains(line, t::permission_denied)) return false;
        if (line.size() >= 40 && line.starts_with(t::no_key_known_start) &&
            contains(line, t::no_key_known_middle) && line.ends_with(t::no_key_known_end))
            no_key_line = true;
        if (line == t::host_key_failed_line) failed_line = true;
    }
    return no_key_line && failed_line;
}

TrustReading failed_with(std::string_view reason) {
    return TrustReading{std::string(t::failed), std::string(reason)};
}

// Reasons without a row, such as "refused", "jump_not_supported" or an empty text, get the general
// sentence. The sentences returned here hold no "{}", which is why callers return them without
// fill_text; a new one with a placeholder would reach the person unfilled.
std::string_view server_note_for(std::string_view reason) {
    namespace n = t::server_note;
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"unreachable", n::unreachable},
        {"login_failed", n::login_failed},
        {"write_failed", n::write_failed},
        {"timeout", n::timeout},
        {"no_include", n::no_include},
        {"not_applied", n::not_applied},
        {"sshd_invalid", n::sshd_invalid},
        {"sudo_refused", n::sudo_refused},
        {"reload_failed", n::reload_failed},
        {"existing_ca_config", n::existing_ca_config},
        {"host_key_unknown", n::host_key_unknown},
        {"host_key_mismatch", n::host_key_mismatch},
    };
    for (const auto& [name, text] : table)
        if (name == reason) return text;
    return n::other;
}

}  // namespace

std::string_view trust_sudo_script() {
    return probe_script;
}
std::string_view sshd_trust_script() {
    return change_script;
}
std::string_view user_trust_script() {
    return user_script;
}

// The principal goes between the quotes unchanged, so it must hold no double quote;
// is_trust_principal ensures that for the flow. The user script searches for
// principals="<principal>" to find lines to replace or remove, so a change of the quoting here has
// to be made there too, or old lines would no longer be found.
std::string trust_user_line(std::string_view principal, std::string_view ca_line) {
    std::string line(t::user_line_prefix);
    line += '"';
    line += principal;
    line += "\" ";
    line += ca_line;
    return line;
}

// ssh hands the command to the login's shell as one string, so each argument is quoted once for
// that shell. With `sh -c`, the word after the script becomes $0 and the following ones $1, $2 and
// so on, which makes the order of the words below part of the scripts' contract. A failure of
// shell_quote ends the build and is returned.
Result<std::string> trust_command_line(TrustMode mode, std::string_view action, std::string_view ca_line,
                                       std::string_view principal) {
    std::vector<std::string> words = {"sh", "-c"};
    if (mode == TrustMode::user) {
        words.push_back(TRY(shell_quote(user_script)));
        words.emplace_back(t::script_name);
        words.push_back(TRY(shell_quote(action)));
        words.push_back(TRY(shell_quote(trust_user_line(principal, ca_line))));
        words.push_back(TRY(shell_quote(principal)));
    } else {
        // The change script is quoted just once although two shells lie ahead of it: the first
        // shell takes the quotes off, and the probe script passes it on as "$4", a single argument
        // that is not split or expanded again.
        words.push_back(TRY(shell_quote(probe_script)));
        words.emplace_back(t::script_name);
        words.push_back(TRY(shell_quote(action)));
        words.push_back(TRY(shell_quote(ca_line)));
        words.push_back(TRY(shell_quote(principal)));
        words.push_back(TRY(shell_quote(change_script)));
    }
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) line += ' ';
        line += word;
    }
    return line;
}

// The tests run from the most specific evidence to the least: the script's own verdict, the time
// limit, sudo, the host key, the login, and last whether the script started at all. Several can
// hold in one run, so moving a test changes the reported reason.
TrustReading read_trust_markers(std::string_view out, std::string_view err, std::optional<int> exit_code,
                                bool timed_out, std::string_view action) {
    // The first line that settles the matter wins. An "ok" line that does not fit the requested
    // action is passed over and the search goes on.
    for (std::string_view line : split_lines(out)) {
        if (!line.starts_with(t::trust_marker)) continue;
        const std::vector<std::string_view> words = split_words(line.substr(t::trust_marker.size()));
        if (words.size() >= 2 && words[0] == "ok") {
            // After a time-out an "ok" line is not taken as success, so the run ends as "timeout"
            // below. A "fail" line still counts, because it names the more exact reason.
            if (timed_out) continue;
            if (words[1] == t::installed && action == t::action_install)
                return TrustReading{std::string(t::installed), {}};
            if (words[1] == t::removed && action == t::action_remove)
                return TrustReading{std::string(t::removed), {}};
        } else if (words.size() >= 2 && words[0] == "fail") {
            // Words outside the list are not passed on: "fail disk_full" becomes "refused", so
            // later code meets known reasons only.
            const bool known = std::ranges::find(t::fail_reasons, words[1]) != t::fail_reasons.end();
            return failed_with(known ? words[1] : t::reason_refused);
        }
    }
    if (timed_out) return failed_with(t::reason_timeout);
    // The probe script prints this marker for any non-zero status of sudo, including the one
    // passed through from a failed change script. A run that prints "TAVLIN-TRUST fail no_include"
    // also prints "TAVLIN-SUDO 7", and the loop above must see the first line before this test
    // blames sudo.
    if (has_line_starting(out, t::sudo_marker)) return failed_with(t::reason_sudo_refused);
    // 255 is the status ssh uses for its own errors. This test has to precede the next one, since
    // the output for an unknown key also contains "Host key verification failed" and would
    // otherwise be read as a mismatch.
    if (exit_code == 255 && says_no_host_key_known(err)) return failed_with(t::reason_host_key_unknown);
    // When a denied login is reported as well, the login is taken as the cause rather than the
    // host key.
    if (contains(err, t::host_key_failed) || contains(err, t::identification_changed))
        return failed_with(contains(err, t::permission_denied) ? t::reason_login_failed
                                                               : t::reason_host_key_mismatch);
    if (contains(err, t::permission_denied)) return failed_with(t::reason_login_failed);
    // The probe line proves that the script started on the server, so a run without a verdict is
    // "refused" and not "unreachable".
    if (has_line_starting(out, t::probe_marker)) return failed_with(t::reason_refused);
    return failed_with(t::reason_unreachable);
}

// Looks at the third word of an "ok" line, as in "TAVLIN-TRUST ok removed absent". The sshd change
// script prints two words after the marker, so a run of it gives false here.
bool trust_marker_already(std::string_view out) {
    for (std::string_view line : split_lines(out)) {
        if (!line.starts_with(t::trust_marker)) continue;
        const std::vector<std::string_view> words = split_words(line.substr(t::trust_marker.size()));
        if (words.size() >= 3 && words[0] == "ok" && (words[2] == "already" || words[2] == "absent"))
            return true;
    }
    return false;
}

std::string server_trust_note(std::string_view outcome, const std::optional<std::string>& reason,
                              std::string_view server) {
    if (outcome == t::installed) return fill_text(t::server_note::installed, {server});
    if (outcome == t::removed) return fill_text(t::server_note::removed, {server});
    // An outcome other than "installed" or "removed" is treated as a failure, and a missing reason
    // leads to the general sentence. The temporary string from value_or may end with this
    // statement because the result is a copy of fixed text, not a view of the reason.
    return std::string(server_note_for(reason.value_or("")));
}

// Differs from the sshd notes where the person can act on the login: an unreachable server and a
// denied login share the sentence about adding the line by hand, and "write_failed" points to the
// owner and permissions of ~/.ssh. Other reasons fall back to the sshd sentences.
std::string login_trust_note(std::string_view outcome, const std::optional<std::string>& reason,
                             std::string_view server) {
    if (outcome == t::installed) return fill_text(t::login_note::installed, {server});
    if (outcome == t::removed) return fill_text(t::login_note::removed, {server});
    const std::string_view why = reason ? std::string_view(*reason) : std::string_view();
    if (why == t::reason_unreachable || why == t::reason_login_failed)
        return fill_text(t::login_note::not_signed_in, {server});
    if (why == "write_failed") return fill_text(t::login_note::write_failed, {server});
    return std::string(server_note_for(why));
}

// Empty and numbered placeholders can be mixed, since a numbered one does not advance `next`: "{}
// {1} {}" with the values a and b gives "a b b". A placeholder without a matching value stays in
// the output as written.
std::string fill_text(std::string_view text, const std::vector<std::string_view>& values) {
    std::string out;
    std::size_t next = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '{') {
            const std::size_t close = text.find('}', i + 1);
            if (close != std::string_view::npos) {
                const std::string_view inside = text.substr(i + 1, close - i - 1);
                std::size_t index = next;
                bool placeholder = inside.empty();
                if (!placeholder) {
                    // The number must fill the braces completely, so "{1x}", "{ 1}" and "{-1}" are
                    // ordinary text.
                    const auto [end, error] =
                        std::from_chars(inside.data(), inside.data() + inside.size(), index);
                    placeholder = error == std::errc() && end == inside.data() + inside.size();
                } else {
                    ++next;
                }
                if (placeholder && index < values.size()) {
                    out += values[index];
                    i = close + 1;
                    continue;
                }
            }
        }
        // Only the one character is copied, not everything up to the closing brace, so a
        // placeholder after a stray brace is still found: "{x{}" with the value a gives "{xa".
        out += text[i];
        ++i;
    }
    return out;
}

}  // namespace tavlin::ssh
