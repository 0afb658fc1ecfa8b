/*
 * Writes one stored secret into one variable of an env file on a server and reports what became of
 * it. The arguments, secret and server are settled first; then a claim asks for the release, which
 * comes back sealed to a one-time key and is checked against the request before it is opened. On
 * the server a probe script prints what it found and waits, and only an accepted probe line gets
 * the password and value on standard input, which a writer script puts into the file. The file is
 * read back there, and a digest of its line decides whether the write counts as verified. The
 * feeder and the delivery share the probe's slots under a mutex, and one reporter carries the
 * result report, including whether the value was handed over.
 */
#include "ssh_run/env_file.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/encoding.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "core/words.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/host_trust.hpp"
#include "ssh/private_dir.hpp"
#include "ssh/sudo_askpass.hpp"
#include "ssh_run/released_secrets.hpp"

namespace tavlin::ssh_run {

namespace {

namespace t = texts::env_file;
namespace r = texts::send_reason;

// The probe ($1 path, $2 var, $3 the writer script), run by the server's sh (dash on Debian).
// The folder is resolved first (`cd -P`, else `realpath`), so that a folder reached through a
// link is judged, and written, as the folder it is: a link into root's /tmp is root's /tmp.
// Nothing is read before the probe line is out; a writer that must run as another login gets the
// login's password through a one-time askpass reading a FIFO in a private folder, so it is never
// in an environment that sudo could hand on.
constexpr std::string_view own_probe_script = R"sh(p=$1; v=$2; w=$3
st() { stat -c "$1" -- "$2" 2>/dev/null || stat -f "$3" -- "$2" 2>/dev/null; }
q=$(dirname -- "$p")
q=$(cd -P "$q" 2>/dev/null && pwd -P || realpath "$q" 2>/dev/null)
[ -n "$q" ] && [ -d "$q" ] || { echo "TAVLIN-PROBE no_directory"; exit 3; }
p="${q%/}/${p##*/}"
if [ -L "$p" ]; then echo "TAVLIN-PROBE not_a_file"; exit 3; fi
if [ -e "$p" ]; then
[ -f "$p" ] || { echo "TAVLIN-PROBE not_a_file"; exit 3; }
o=$(st %U "$p" %Su); m=$(st %a "$p" %Lp); e=1
else
o=$(st %U "$q" %Su); m=600; e=0
fi
me=$(id -un)
echo "TAVLIN-PROBE ok owner=$o mode=$m exists=$e me=$me"
IFS= read -r go || exit 4
[ "$go" = GO ] || exit 4
IFS= read -r pw || exit 4
if [ "$o" = "$me" ]; then
pw=
exec sh -c "$w" tavlin-write "$p" "$v" "$m" "$e"
fi
fifo_askpass || { echo "TAVLIN-FAIL write_failed"; exit 6; }
SUDO_ASKPASS="$d/a" sudo -A -u "$o" -- sh -c "$w" tavlin-write "$p" "$v" "$m" "$e"
r=$?
fifo_askpass_end
[ $r -eq 0 ] || echo "TAVLIN-SUDO $r"
exit $r
)sh";

// The askpass functions come first because the shell must have read fifo_askpass and
// fifo_askpass_end before the probe's own text calls them. The joining is done at compile time, so
// the result is one constant text.
constexpr std::string_view probe_script = JoinedText<ssh::sudo_askpass_functions, own_probe_script>::value;

// The writer ($1 path, $2 var, $3 mode, $4 whether the file exists), run as the file's owner.
constexpr std::string_view writer_script = R"sh(p=$1; v=$2; m=$3; e=$4
IFS= read -r val || [ -n "$val" ] || exit 5
dg() { (sha256sum 2>/dev/null || shasum -a 256) < "$1" | cut -c1-64; }
d=$(dirname -- "$p")
t=$(mktemp "$d/.tavlin-env.XXXXXX") || { echo "TAVLIN-FAIL write_failed"; exit 6; }
trap 'rm -f "$t"' EXIT
f=0
if [ "$e" = 1 ]; then
while IFS= read -r l || [ -n "$l" ]; do
case $l in
"$v="*) if [ $f = 0 ]; then printf '%s\n' "$v=$val"; f=1; fi ;;
*) printf '%s\n' "$l" ;;
esac
done < "$p" > "$t" || { echo "TAVLIN-FAIL write_failed"; exit 6; }
fi
[ $f = 1 ] || printf '%s\n' "$v=$val" >> "$t"
val=
chmod "$m" "$t" || { echo "TAVLIN-FAIL write_failed"; exit 6; }
if [ "$e" = 1 ] && [ "$(dg "$t")" = "$(dg "$p")" ]; then
c=0
else
if [ "$e" = 1 ]; then chgrp "$(stat -c %g -- "$p" 2>/dev/null || stat -f %g -- "$p")" "$t" 2>/dev/null; fi
mv -f "$t" "$p" || { echo "TAVLIN-FAIL write_failed"; exit 6; }
c=1
fi
ln=$(grep -m1 -- "^$v=" "$p" 2>/dev/null)
echo "TAVLIN-DONE changed=$c sha256=$(dg "$p" | cut -c1-12) line=$(printf '%s' "$ln" | (sha256sum 2>/dev/null || shasum -a 256) | cut -c1-16)"
)sh";

// Treats a text of nothing but spaces like an absent one. The caller cannot tell the two apart
// from the result, which is why check_send_arguments looks at login a second time.
std::optional<std::string> trimmed_text(const Json& arguments, std::string_view key) {
    const std::string* given = text_member(arguments, key);
    if (!given) return std::nullopt;
    std::string text(trim_space(*given));
    if (text.empty()) return std::nullopt;
    return text;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Accepts 1 to 128 characters, the first not a digit. The narrow alphabet matters to the writer as
// well: it puts the name into the grep pattern "^$v=", where a dot or a bracket would match other
// lines.
bool is_send_var(std::string_view var) {
    if (var.empty() || var.size() > 128) return false;
    if (var[0] != '_' && !is_ascii_letter(var[0])) return false;
    return std::all_of(var.begin(), var.end(),
                       [](char c) { return c == '_' || is_ascii_letter(c) || is_digit(c); });
}

// Accepts an absolute path of at most 512 bytes, checked part by part. "/srv/app/.env" passes with
// the parts srv, app and .env; "/srv//app", "/srv/../etc/x" and "/srv/app/" do not. Spaces and
// non-ASCII bytes are refused too.
bool is_send_path(std::string_view path) {
    if (path.empty() || path.size() > 512 || path.front() != '/' || path.back() == '/') return false;
    std::string_view rest = path.substr(1);
    while (true) {
        const std::size_t slash = rest.find('/');
        // For the last part slash is npos, and substr then takes the rest of the text, so the file
        // name passes through the same tests as the folders.
        const std::string_view part = rest.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return false;
        if (!std::all_of(part.begin(), part.end(), [](char c) {
                return is_ascii_letter(c) || is_digit(c) || c == '.' || c == '_' || c == '@' || c == '+' ||
                       c == '-';
            }))
            return false;
        if (slash == std::string_view::npos) return true;
        rest.remove_prefix(slash + 1);
    }
}

// Takes 1 to 24 lowercase letters, digits and hyphens. An upper-case letter is refused and not
// converted.
bool is_login_id(std::string_view login) {
    return !login.empty() && login.size() <= 24 && std::all_of(login.begin(), login.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || is_digit(c) || c == '-';
    });
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// The output's lines, a carriage return before each line feed dropped.
std::vector<std::string_view> lines_of(std::string_view out) {
    // The views point into out and are valid only as long as that text is. "a\r\nb\n" gives the
    // two lines a and b: a final line feed adds no empty line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        // A last line without a line feed still counts. start then becomes one past the size,
        // which ends the loop.
        if (end == std::string_view::npos) end = out.size();
        std::string_view line = out.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The marker has to stand at the start of a line, so the same word in the middle of other output,
// such as a login banner, does not count.
bool has_line_beginning(std::string_view out, std::string_view marker) {
    const auto lines = lines_of(out);
    return std::any_of(lines.begin(), lines.end(),
                       [&](std::string_view line) { return line.starts_with(marker); });
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

// Checks form only and asks no server. The order fixes which failure a call with several mistakes
// gets: again_days, login, missing names, var, path, then owner. field and approval_id are passed
// on without a check of their content.
Result<SendArguments> check_send_arguments(const Json& arguments) {
    SendArguments args;
    if (arguments.is_object()) {
        // An explicit null counts as not given, so a caller may send each optional argument as
        // null.
        if (const auto it = arguments.find("again_days"); it != arguments.end() && !it->is_null()) {
            bool whole = false;
            double days = 0;
            if (it->is_number_integer()) {
                // The unsigned case is read as unsigned, so a number above the signed range stays
                // large and fails the test below instead of turning negative.
                days = it->is_number_unsigned() ? static_cast<double>(it->get<std::uint64_t>())
                                                : static_cast<double>(it->get<std::int64_t>());
                whole = true;
            } else if (it->is_number_float()) {
                days = it->get<double>();
                // 7.0 is accepted as seven days and 7.5 is not. The test for a finite number keeps
                // infinity out, which would otherwise equal its own floor.
                whole = std::isfinite(days) && std::floor(days) == days;
            }
            if (!whole || days < 1 || days > 30)
                return std::unexpected(failure_with_message(t::invalid_arguments,
                                                            ssh::fill_text(t::again_days_message, {"30"})));
            // The value lies between 1 and 30 by now, so the conversion neither overflows nor
            // drops a fraction.
            args.again_days = static_cast<std::int64_t>(days);
        }
    }
    args.login = trimmed_text(arguments, "login");
    // A login that was given but came out blank is refused instead of ignored: ignoring it would
    // sign in with the server's first login, which is not what the caller asked for.
    if (arguments.is_object() && arguments.contains("login") && !arguments["login"].is_null() &&
        (!args.login || !is_login_id(*args.login)))
        return std::unexpected(failure(t::login_invalid, t::login_invalid_message));
    const std::optional<std::string> secret = trimmed_text(arguments, "secret");
    const std::optional<std::string> server = trimmed_text(arguments, "server");
    if (!secret || !server) return std::unexpected(failure(t::invalid_arguments, t::name_both_message));
    args.secret = *secret;
    args.server = *server;
    // A missing var becomes an empty text, which is_send_var refuses, so absent and malformed
    // names share one failure. path below works the same way.
    args.var = trimmed_text(arguments, "var").value_or("");
    if (!is_send_var(args.var)) return std::unexpected(failure(t::var_invalid, t::var_invalid_message));
    args.path = trimmed_text(arguments, "path").value_or("");
    if (!is_send_path(args.path)) return std::unexpected(failure(t::path_invalid, t::path_invalid_message));
    args.owner = trimmed_text(arguments, "owner");
    if (args.owner && !ssh::is_valid_login_name(*args.owner))
        return std::unexpected(failure(t::owner_invalid, t::owner_invalid_message));
    args.field = trimmed_text(arguments, "field");
    args.approval_id = trimmed_text(arguments, "approval_id");
    return args;
}

// Says only that the text could be an id: 1 to 64 code points, no white space and no "local-"
// prefix. A one-word title such as "Staging" passes as well, so callers look in the listing first
// where they can. The length counts code points, not bytes.
bool is_item_id_like(std::string_view text) {
    const std::optional<std::u32string> points = utf8_code_points(text);
    if (!points || points->empty() || points->size() > 64) return false;
    if (std::any_of(points->begin(), points->end(), is_unicode_space)) return false;
    return !text.starts_with("local-");
}

Result<void> check_not_device_only(std::string_view text) {
    if (text.starts_with("local-"))
        return std::unexpected(failure(t::not_on_this_computer, t::not_on_this_computer_message));
    return {};
}

// Tries the text as an id, then as an exact title, then as a title without regard to ASCII case,
// and goes on only when the step before found nothing. With the titles Deploy and deploy, "deploy"
// picks one item, while "DEPLOY" matches both and fails as ambiguous.
Result<SecretItem> pick_secret_item(const Json& listing, std::string_view text) {
    TRY(check_not_device_only(text));
    std::vector<const Json*> candidates;
    if (listing.is_object())
        if (const auto items = listing.find("items"); items != listing.end() && items->is_array())
            for (const Json& item : *items) {
                // Other item types are left out before matching, so a server with the same title
                // as a secret neither matches nor makes the text ambiguous.
                const std::optional<std::string> type = text_of(item, "type");
                if (type && (*type == "api_secret" || *type == "login")) candidates.push_back(&item);
            }
    const auto item_of = [](const Json& item) {
        return SecretItem{text_of(item, "item_id").value_or(""), text_of(item, "title").value_or("")};
    };
    // Ids are compared over the whole list before a title is looked at, so an item titled like
    // another item's id cannot take its place.
    for (const Json* item : candidates)
        if (text_of(*item, "item_id") == text) return item_of(*item);
    std::vector<const Json*> named;
    for (const Json* item : candidates)
        if (text_of(*item, "title") == text) named.push_back(item);
    // The looser comparison runs only when no exact title was found; otherwise one exact match
    // could become ambiguous because of a differently cased neighbour.
    if (named.empty())
        for (const Json* item : candidates)
            if (const auto title = text_of(*item, "title"); title && ascii_lower(*title) == ascii_lower(text))
                named.push_back(item);
    if (named.size() == 1) return item_of(*named.front());
    if (named.size() > 1)
        return std::unexpected(failure_with_message(
            t::ambiguous_secret,
            ssh::fill_text(t::ambiguous_secret_message, {std::to_string(named.size()), text})));
    return std::unexpected(failure_with_message(t::not_found, ssh::fill_text(t::not_found_message, {text})));
}

// The local-id check is made before the listing is fetched, so such an id needs no request;
// pick_secret_item repeats it for callers that bring their own listing.
Result<SecretItem> find_secret_item(ssh::CredentialCalls& client, std::string_view text,
                                    const TitleNotShared& not_shared) {
    TRY(check_not_device_only(text));
    const Json listing = TRY(client.call_tool("list_credentials", Json::object()));
    Result<SecretItem> picked = pick_secret_item(listing, text);
    // not_shared is asked only when the listing has no match. An ambiguous title means that items
    // were found, so that failure is returned as it is.
    if (!picked && picked.error().code == t::not_found && not_shared)
        return std::unexpected(not_shared(text, {"api_secret", "login"}, picked.error()));
    return picked;
}

// Gives an item id, or title mode, in which the id stays empty and the claim carries the title.
// Ambiguity and failed requests are passed on and do not become title mode, because a title that
// fits two items cannot name one secret.
Result<SendSecret> resolve_send_secret(ssh::CredentialCalls& client, std::string_view text, bool window,
                                       const TitleNotShared& not_shared) {
    if (window) {
        // With a window nothing is looked up, so a text containing a space, as many titles do, is
        // refused at once. The title in the result stays empty and the caller falls back to the
        // given text for messages.
        if (!is_item_id_like(text))
            return std::unexpected(failure(t::invalid_arguments, t::window_by_id_message));
        return SendSecret{std::string(text), std::nullopt, false};
    }
    Result<SecretItem> found = find_secret_item(client, text, not_shared);
    if (found) return SendSecret{found->item_id, found->title, false};
    const std::string& code = found.error().code;
    // The text is in no listing but has the form of an id, so it goes into the claim as one, and
    // the claim's answer decides whether it exists.
    if (code == t::not_found && is_item_id_like(text))
        return SendSecret{std::string(text), std::nullopt, false};
    if (code == "not_shared" || code == t::not_found) return SendSecret{std::nullopt, std::nullopt, true};
    return std::unexpected(found.error());
}

// The key under which a pending approval is found again, so it must come out the same when the
// call is repeated. Item abc on server s1 with path /srv/.env and var A_B, without field or login,
// gives "abc||s1|/srv/.env|A_B|". The prefix "title:" keeps a title from being taken for an equal
// id.
std::string send_key(const std::optional<std::string>& secret_item_id, const SendArguments& args,
                     std::string_view server_item_id) {
    const std::string secret = secret_item_id ? *secret_item_id : "title:" + args.secret;
    return ssh::fill_text("{}|{}|{}|{}|{}|{}", {secret, args.field.value_or(""), server_item_id, args.path,
                                                args.var, args.login.value_or("")});
}

std::string send_words(std::string_view secret_name, const SendArguments& args,
                       std::string_view server_title) {
    return ssh::fill_text(t::words, {secret_name, args.var, args.path, server_title});
}

// secret_item_id is present even in title mode, then as null, and secret_title stands beside it.
// Optional members are left out when not given, not sent as null.
Json env_file_claim(const SendArguments& args, const std::optional<std::string>& secret_item_id,
                    std::string_view server_item_id, std::string_view public_key,
                    const std::optional<SendWindowRecord>& window) {
    Json claim = {{"step", "claim"},
                  {"secret_item_id", secret_item_id ? Json(*secret_item_id) : Json(nullptr)},
                  {"server_item_id", server_item_id},
                  {"path", args.path},
                  {"var", args.var},
                  {"public_key", public_key}};
    if (!secret_item_id) claim["secret_title"] = args.secret;
    if (args.field) claim["field"] = *args.field;
    // The two kinds of claim exclude each other: inside a window the session and its
    // allow_agent_days are sent, and an again_days in the arguments is not carried over.
    if (window) {
        claim["session"] = window->session;
        if (window->allow_agent_days) claim["allow_agent_days"] = *window->allow_agent_days;
    } else if (args.again_days) {
        claim["again_days"] = *args.again_days;
    }
    if (args.login) claim["login_id"] = *args.login;
    return claim;
}

// Turns a request for approval into the tool's answer. Blank or missing texts get defaults, so the
// person has something to act on, but a missing id is a failure, because without it the call could
// not be repeated.
Result<SendApproval> send_approval_answer(const Json& answer, const std::optional<std::string>& carried,
                                          std::string_view words) {
    std::optional<std::string> id = text_of(answer, "approval_id");
    // The id the caller brought is used only when the answer names none, as may happen while the
    // same approval is still pending.
    if (!id || id->empty()) id = carried;
    if (!id || id->empty()) return std::unexpected(failure(t::unexpected_answer, t::no_approval_id_message));
    std::string show = text_of(answer, "show").value_or("");
    if (show.empty()) show = t::default_show;
    std::string said = text_of(answer, "words").value_or("");
    if (said.empty()) said = words;

    SendApproval approval;
    approval.approval_id = *id;
    approval.answer = {
        {"approval_required", true}, {"approval_id", *id},           {"show", show}, {"words", said},
        {"operation", t::operation}, {"instruction", t::instruction}};
    if (std::optional<std::string> expires = text_of(answer, "expires_at")) {
        approval.answer["expires_at"] = *expires;
        approval.expires_at = std::move(expires);
    }
    // Copied only when it is a boolean true, so the member is either true or absent in the tool's
    // answer.
    if (const auto it = answer.find("approval_pending");
        it != answer.end() && it->is_boolean() && it->get<bool>())
        approval.answer["approval_pending"] = true;
    approval.notice = ssh::fill_text("{} ({})", {show, said});
    return approval;
}

// In a window each send is still expected to ask the person. An answer without a true
// approval_required is therefore a failure and not a notice, and a value of another type counts as
// missing.
Result<std::string> window_send_notice(const Json& answer, std::string_view words) {
    const bool asks = answer.is_object() && answer.contains("approval_required") &&
                      answer["approval_required"].is_boolean() && answer["approval_required"].get<bool>();
    if (!asks) return std::unexpected(failure(t::unexpected_answer, t::released_without_tap_message));
    std::string show = text_of(answer, "show").value_or("");
    if (show.empty()) show = t::default_show;
    std::string said = text_of(answer, "words").value_or("");
    if (said.empty()) said = words;
    return ssh::fill_text("{} ({})", {show, said});
}

Failure finish_send_failure(Failure failed, bool given) {
    if (credentials::server_not_reached(failed.code)) {
        // failure_with_message builds a new failure, so the repeat flag is kept aside and put
        // back; otherwise the caller would lose the hint that the request may be made again.
        const bool repeat = failed.may_repeat;
        failed =
            failure_with_message(texts::send_approvals::claim_not_used, claim_not_used_message(failed.code));
        failed.may_repeat = repeat;
    }
    // The sentence is added only when the value was not handed over, and only once: a message that
    // already ends with it stays unchanged. After a hand-over the file may have changed, so
    // nothing is claimed.
    if (!given && !ends_with(failed.message, t::nothing_written)) {
        failed.message += ' ';
        failed.message += t::nothing_written;
    }
    return failed;
}

std::string_view env_file_probe_script() {
    return probe_script;
}
// The writer fills a temporary file in the target's own folder and renames it over the target, so
// a reader sees the old file or the new one. The first VAR= line is replaced in place, later ones
// are dropped, and a missing one is appended. If both files have the same digest, the target is
// left alone and changed=0 is printed.
std::string_view env_file_writer_script() {
    return writer_script;
}

// Builds the one remote command. After "sh -c" and the probe, tavlin-env becomes $0 and the path,
// variable and writer become $1 to $3, matching the probe's first line. Each part is quoted for
// the login shell, since the scripts contain quotes themselves. The value is not part of the
// command; it comes later on standard input.
Result<std::string> env_file_scripts(std::string_view path, std::string_view var) {
    const std::string probe = TRY(shell_quote(probe_script));
    const std::string quoted_path = TRY(shell_quote(path));
    const std::string quoted_var = TRY(shell_quote(var));
    const std::string writer = TRY(shell_quote(writer_script));
    return ssh::fill_text("sh -c {} tavlin-env {} {} {}", {probe, quoted_path, quoted_var, writer});
}

// Reads a line such as "TAVLIN-PROBE ok owner=deploy mode=640 exists=1 me=deploy" into a
// ProbeAnswer, or gives a refusal code. The line is the server's output, so an unknown form ends
// as refused instead of being partly used.
ProbeResult parse_probe_line(std::string_view line) {
    if (!line.starts_with(t::probe_marker)) return std::string(r::refused);
    const std::string_view rest = trim_space(line.substr(t::probe_marker.size()));
    const std::vector<std::string_view> words = split_words(rest, " \t");
    if (!words.empty() && words.front() == "ok") {
        ProbeAnswer answer;
        bool has_owner = false, has_mode = false, has_me = false;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::size_t eq = words[i].find('=');
            // Words without an equals sign are skipped, as are unknown keys, so the probe can
            // print more without breaking this reader. The order of the words after ok does not
            // matter.
            if (eq == std::string_view::npos) continue;
            const std::string_view key = words[i].substr(0, eq);
            const std::string value(words[i].substr(eq + 1));
            if (key == "owner") {
                answer.owner = value;
                has_owner = true;
            } else if (key == "mode") {
                answer.mode = value;
                has_mode = true;
            } else if (key == "exists") {
                answer.exists = value == "1";
            } else if (key == "me") {
                answer.me = value;
                has_me = true;
            }
        }
        // If stat fails on the server, the probe prints an empty mode. That is refused here,
        // before the writer would be told to chmod with it.
        const bool mode_ok =
            has_mode && !answer.mode.empty() && std::all_of(answer.mode.begin(), answer.mode.end(), is_digit);
        // Both names must have the form of a login name, because the comparison of owner and me
        // decides whether the password goes out, and the owner may be quoted in a note. exists may
        // be missing and is then read as it was initialised.
        if (has_owner && has_me && mode_ok && ssh::is_valid_login_name(answer.owner) &&
            ssh::is_valid_login_name(answer.me))
            return answer;
        return std::string(r::refused);
    }
    // Only these two codes are taken over from the server's line; other words become refused, so
    // free text from the server does not reach the answer as a reason.
    if (rest == r::not_a_file || rest == r::no_directory) return std::string(rest);
    return std::string(r::refused);
}

// The gate between the probe and the writer: returns the text for the remote standard input, or
// none, in which case the value is not handed over. Its findings go into the slots, which the
// delivery reads after the run to explain the result.
std::optional<SecretText> answer_probe(std::string_view line, const ProbeContext& context) {
    const ProbeResult parsed = parse_probe_line(line);
    std::optional<std::string> refusal;
    const ProbeAnswer* answer = std::get_if<ProbeAnswer>(&parsed);
    // The owner is stored before it is judged, so a refusal for the wrong owner can still name the
    // one that was found.
    if (answer) {
        std::lock_guard lock(context.slots->mutex);
        context.slots->probed_owner = answer->owner;
    }
    if (!answer) {
        refusal = std::get<std::string>(parsed);
    } else if (context.owner && *context.owner != answer->owner) {
        refusal = std::string(r::owner_mismatch);
    } else if (answer->owner == "root" && context.owner != std::optional<std::string>("root")) {
        refusal = std::string(r::owner_is_root);
    }
    // Asked here, after the probe and right before the value would leave, so a sign-in that ended
    // in the meantime stops the send. An empty confirm counts as agreement.
    const Result<void> confirmed = context.confirm ? context.confirm() : Result<void>();
    // A refusal from the probe keeps its more exact reason. Only when the probe was fine does the
    // failed confirmation become the cause, and its failure is kept for the caller.
    if (!confirmed && !refusal) {
        refusal = std::string(r::refused);
        std::lock_guard lock(context.slots->mutex);
        context.slots->confirm_failure = confirmed.error();
    }
    {
        std::lock_guard lock(context.slots->mutex);
        context.slots->probe_result = refusal ? ProbeResult(*refusal) : parsed;
    }
    if (refusal) return std::nullopt;
    // Marked before the text is returned. If the connection breaks after that, the result is
    // treated as unknown and not as "nothing written".
    if (context.reporter) context.reporter->mark_given();
    // Three lines for three reads: the probe reads GO and the password, then the writer reads the
    // value from the same input. The order and the count of lines must match the scripts.
    SecretText input("GO\n");
    // When the login owns the file no sudo is needed, so the password line is left empty. The line
    // itself stays, because the probe reads it either way.
    if (answer->owner != answer->me) input += context.password.view();
    input += '\n';
    input += context.value.view();
    input += '\n';
    return input;
}

// Uses the first line with the marker and returns what follows it, trimmed; none means that the
// writer did not report an end.
std::optional<std::string> done_line_rest(std::string_view out) {
    for (const std::string_view line : lines_of(out))
        if (line.starts_with(t::done_marker))
            return std::string(trim_space(line.substr(t::done_marker.size())));
    return std::nullopt;
}

// The 5 is the length of "line=". The word holds the first 16 hex digits of the digest of the line
// read back from the file, to be compared with expected_line_digest.
std::optional<std::string> done_word_line(std::string_view rest) {
    for (const std::string_view word : split_words(rest, " \t"))
        if (word.starts_with("line=")) return std::string(word.substr(5));
    return std::nullopt;
}

// Compares the whole word, so changed=10 would not count, and a missing word reads as unchanged.
bool done_word_changed(std::string_view rest) {
    const auto words = split_words(rest, " \t");
    return std::find(words.begin(), words.end(), "changed=1") != words.end();
}

std::optional<std::string> done_word_sha256(std::string_view rest) {
    for (const std::string_view word : split_words(rest, " \t"))
        if (word.starts_with("sha256=")) return std::string(word.substr(7));
    return std::nullopt;
}

bool has_sudo_or_fail_line(std::string_view out) {
    return has_line_beginning(out, t::sudo_marker) || has_line_beginning(out, t::fail_marker);
}

bool has_probe_line(std::string_view out) {
    return has_line_beginning(out, t::probe_marker);
}

// Digests "VAR=value" without a line feed, as the writer does with printf '%s'. The first 8 bytes
// give 16 hex digits, which matches the writer's cut -c1-16; a change on one side would make every
// write look unverified.
std::string expected_line_digest(std::string_view var, std::string_view value) {
    std::string line(var);
    line += '=';
    line += value;
    Result<Bytes> digest = sha256(ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    // The joined line contains the secret, so it is wiped as soon as the digest is made and before
    // the result is looked at.
    wipe(line);
    if (!digest) return std::string();
    return hex_encode(ByteView(digest->data(), 8));
}

// The first matching cause wins, going from what this program knows to what must be read from the
// output. Its own refusal comes first, then the time limit, then the scripts' markers, and ssh's
// error text after them.
std::string classify_send_failure(std::string_view out, std::string_view err, bool timed_out,
                                  const std::optional<std::string>& refusal) {
    if (refusal) {
        // These four reasons have their own explanation for the person. Other refusal codes, such
        // as the one for a lost sign-in, are reported as refused.
        for (std::string_view kept : {r::not_a_file, r::no_directory, r::owner_is_root, r::owner_mismatch})
            if (*refusal == kept) return *refusal;
        return std::string(r::refused);
    }
    if (timed_out) return std::string(r::timeout);
    if (has_line_beginning(out, t::sudo_marker)) return std::string(r::sudo_refused);
    if (has_line_beginning(out, t::fail_marker)) return std::string(r::write_failed);
    if (err.find(ssh::texts::host_trust::host_key_failed) != std::string_view::npos ||
        err.find(ssh::texts::host_trust::identification_changed) != std::string_view::npos)
        return std::string(r::host_key_mismatch);
    if (err.find(ssh::texts::host_trust::permission_denied) != std::string_view::npos)
        return std::string(r::login_failed);
    // A probe line proves that the login worked and the script ran, so the failure lies behind it.
    // Without one, and without a known ssh message, the server counts as unreachable.
    if (has_line_beginning(out, t::probe_marker)) return std::string(r::write_failed);
    return std::string(r::unreachable);
}

// The reason codes without a branch here, among them refused and write_failed, get the last
// sentence. A new reason needs its own branch unless that sentence is true for it.
std::string_view outcome_message(std::string_view reason) {
    if (reason == r::timeout)
        return "The server did not finish in time; the file is unchanged unless the write had already "
               "renamed it.";
    if (reason == r::unreachable) return "The server could not be reached, so nothing was sent.";
    if (reason == r::login_failed) return "The server refused its login, so nothing was sent.";
    if (reason == r::host_key_mismatch)
        return "The server's host key is not the one your vault pins, so nothing was sent.";
    if (reason == r::not_a_file)
        return "That path is not a plain file (a directory or a link), so nothing was sent.";
    if (reason == r::no_directory)
        return "That file's folder does not exist on the server, so nothing was sent.";
    if (reason == r::owner_mismatch)
        return "The file belongs to another login than the owner you named, so nothing was sent.";
    if (reason == r::owner_is_root)
        return "The file belongs to root, so nothing was sent. Name owner: root to write a root-owned file.";
    if (reason == r::sudo_refused)
        return "The server's login could not write as the file's owner (sudo refused), so the file is "
               "unchanged.";
    if (reason == r::not_verified)
        return "The server said the write finished, but reading the file back shows the secret is not in the "
               "file. "
               "Nothing is reported as written: check the file (its owner, its disk, a link in its place) "
               "and send "
               "again.";
    if (reason == r::value_not_single_line)
        return "This secret is more than one line, so it cannot be one line of an env file.";
    return "The file could not be written; it is unchanged.";
}

// probed_owner is passed twice because the text names it in two places; the order of the list must
// follow the placeholders.
std::string owner_mismatch_note(std::string_view server, std::string_view probed_owner,
                                std::string_view named_owner) {
    return ssh::fill_text(t::owner_mismatch_note, {server, probed_owner, named_owner, probed_owner});
}

// The text the sealed answer is bound to. It is compared byte for byte in check_env_file_release,
// so the order of the parts, the separators and the leading v1 must match what the sealing side
// uses. An empty field leaves nothing between its two separators.
std::string env_file_aad(std::string_view reference, std::string_view secret_item_id, std::string_view field,
                         std::string_view server_item_id, std::string_view path, std::string_view var) {
    return ssh::fill_text("v1|{}|{}|{}|{}|{}|{}|{}",
                          {t::operation, reference, secret_item_id, field, server_item_id, path, var});
}

// Compares the release with what was asked before the sealed part is opened, so a release for
// another host, path, variable, field or secret is refused without its value being decrypted.
Result<EnvFileReleaseChecked> check_env_file_release(const Json& release, const EnvFileExpected& expected) {
    const Json* target = nullptr;
    if (release.is_object())
        if (const auto it = release.find("target"); it != release.end() && it->is_object()) target = &*it;
    // text_of gives an optional, so a missing or non-text member is unequal to the expected text
    // and fails like a wrong one.
    if (target == nullptr || text_of(*target, "ssh_host") != expected.granted_host ||
        text_of(*target, "path") != expected.path || text_of(*target, "var") != expected.var)
        return std::unexpected(failure(t::unexpected_answer, t::other_target_message));

    EnvFileReleaseChecked checked;
    checked.secret_name = expected.secret_name;
    if (std::optional<std::string> name = text_of(*target, "secret"); name && !name->empty())
        checked.secret_name = std::move(*name);

    // The member must exist, but it may be null, which becomes an empty field name. The same empty
    // text then goes into the sealed text that is rebuilt below.
    const auto field = target->find("field");
    if (field == target->end()) return std::unexpected(failure(t::unexpected_answer, t::other_field_message));
    checked.field = field->is_string() ? field->get<std::string>() : std::string();
    if (expected.field && *expected.field != checked.field)
        return std::unexpected(failure(t::unexpected_answer, t::other_field_message));

    // An id that was sent in the claim is used as it is. In title mode the release has to say
    // which item it chose, because the id is part of the sealed text and of the result report.
    if (expected.secret_item_id) {
        checked.secret_item_id = *expected.secret_item_id;
    } else {
        const std::optional<std::string> named = text_of(*target, "secret_item_id");
        if (!named || !is_item_id_like(*named))
            return std::unexpected(failure(t::unexpected_answer, t::no_secret_message));
        checked.secret_item_id = *named;
    }

    const Failure other_seal = failure(t::seal_invalid, t::seal_other_target_message);
    const std::optional<SealedAad> sealed = sealed_aad(release, t::operation);
    // The reference is taken from the sealed text itself, so it proves nothing here; the other
    // parts are rebuilt from this request and must match exactly.
    if (!sealed || sealed->aad != env_file_aad(sealed->reference, checked.secret_item_id, checked.field,
                                               expected.server_item_id, expected.path, expected.var))
        return std::unexpected(other_seal);
    checked.aad = sealed->aad;
    return checked;
}

// Cuts the reference out of the sealed text. For the operation x and "v1|x|ref9|more" the start is
// 5 characters long and the next separator is at index 9, which leaves ref9. A wrong version or
// operation, an empty reference or a missing separator gives none.
std::optional<SealedAad> sealed_aad(const Json& release, std::string_view operation) {
    const auto sealed = release.find("sealed");
    if (sealed == release.end()) return std::nullopt;
    const std::string aad = text_of(*sealed, "aad").value_or("");
    const std::string start = ssh::fill_text("v1|{}|", {operation});
    if (!aad.starts_with(start)) return std::nullopt;
    const std::size_t end = aad.find('|', start.size());
    if (end == std::string::npos || end == start.size()) return std::nullopt;
    return SealedAad{aad, aad.substr(start.size(), end - start.size())};
}

Result<SendValue> open_send_value(SecretBytes plaintext) {
    const Failure not_value = failure(t::seal_invalid, t::seal_not_value_message);
    Result<SecretJson> opened = parse_json<SecretJson>(text_view(plaintext.view()));
    // The parsed copy is enough from here on, so the decrypted bytes are released before the
    // checks, on the failing paths too.
    plaintext = SecretBytes();
    if (!opened || !opened->is_object()) return std::unexpected(not_value);
    // value must be a text that is not empty. login only has to be present: its content is read
    // later by read_released_login.
    const auto value = opened->find("value");
    const auto login = opened->find("login");
    if (value == opened->end() || !value->is_string() || value->get_ref<const SecretString&>().empty() ||
        login == opened->end())
        return std::unexpected(not_value);
    const std::string_view released = secret_view(value->get_ref<const SecretString&>());
    keep_released_secret(released);
    return SendValue{SecretText(released), std::move(*login)};
}

// The writer reads the value with a single read, so a line feed would cut it off there. The length
// 3 is given explicitly because the NUL in the literal would otherwise end the set after two
// characters.
bool value_is_single_line(std::string_view value) {
    return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
}

// Sorts a finished run into three results: verified, unknown and failed. Success needs both the
// writer's closing line and the digest of the line read back; the exit code of ssh is not used.
EnvFileOutcome env_file_outcome(const EnvFileRun& run, const EnvFileOutcomeInputs& inputs) {
    EnvFileOutcome result;
    const std::optional<std::string> done = done_line_rest(run.stdout_text);
    if (done && done_word_line(*done) == inputs.value_digest) {
        const bool changed = done_word_changed(*done);
        const std::string prefix = done_word_sha256(*done).value_or("");
        const std::string_view word = changed ? t::written : t::unchanged;
        result.outcome = std::string(word);
        result.details = {{"length", inputs.length}, {"sha256_prefix", prefix}};
        result.answer = {{"outcome", word},
                         {"changed", changed},
                         {"sha256_prefix", prefix},
                         {"verified", true},
                         {"recorded", false}};
        return result;
    }
    // The value was handed over, but neither an end nor a failure was reported, so the file may or
    // may not have changed. The answer says so with changed as null, and outcome and details stay
    // at their defaults.
    if (!done && inputs.given && !has_sudo_or_fail_line(run.stdout_text)) {
        result.answer = {
            {"outcome", t::unknown}, {"changed", nullptr}, {"note", t::unknown_note}, {"recorded", false}};
        if (run.stopped) result.answer["reason"] = r::timeout;
        return result;
    }
    // Running out of time counts as the reason only while the value was still here. After the
    // hand-over a stopped run is unknown, or is explained by a marker that the scripts printed.
    const bool timed_out = run.stopped && !inputs.given;
    // A closing line whose digest differs means that the writer finished but the file does not
    // hold the value, so it is reported as not verified, not as written.
    const std::string reason =
        done ? std::string(r::not_verified)
             : classify_send_failure(run.stdout_text, run.stderr_text, timed_out, inputs.refusal);
    std::string note;
    // The most specific note wins. Missing the time for the hand-over comes first, even when the
    // reason found above is another one.
    if (run.input_not_given || timed_out) {
        note = t::time_up_note;
    } else if (reason == r::login_failed && inputs.login_failure_note) {
        note = *inputs.login_failure_note;
    } else if (reason == r::owner_mismatch && inputs.probed_owner && inputs.named_owner &&
               ssh::is_valid_login_name(*inputs.probed_owner) &&
               ssh::is_valid_login_name(*inputs.named_owner)) {
        note = owner_mismatch_note(inputs.server_name, *inputs.probed_owner, *inputs.named_owner);
    } else {
        note = outcome_message(reason);
    }
    result.outcome = std::string(t::failed);
    result.details = {{"reason", reason}};
    result.answer = {
        {"outcome", t::failed}, {"changed", false}, {"reason", reason}, {"note", note}, {"recorded", false}};
    return result;
}

Json env_file_base_answer(std::string_view server, std::string_view secret, std::string_view path,
                          std::string_view var, std::size_t length, std::string_view secret_item_id,
                          std::string_view server_item_id, const std::optional<std::string>& via) {
    // The members known before the run is judged. settle_env_file lays the outcome's members over
    // them, so a name used in both places ends with the outcome's value.
    Json answer = {{"server", server},
                   {"secret", secret},
                   {"path", path},
                   {"var", var},
                   {"length", length},
                   {"secret_item_id", secret_item_id},
                   {"server_item_id", server_item_id}};
    if (via) answer["via"] = *via;
    return answer;
}

// Used before a connection is made, so it has no digest and nothing to verify. It starts with
// recorded false, and the caller replaces that with the real answer of the report.
Json value_not_single_line_answer(std::string_view server, std::string_view secret, std::string_view path,
                                  std::string_view var) {
    return Json{{"server", server},
                {"secret", secret},
                {"path", path},
                {"var", var},
                {"outcome", t::failed},
                {"changed", false},
                {"reason", r::value_not_single_line},
                {"note", outcome_message(r::value_not_single_line)},
                {"recorded", false}};
}

Json env_file_report_body(std::string_view secret_item_id, std::string_view server_item_id,
                          std::string_view path, std::string_view var, std::string_view release_id,
                          std::string_view outcome, const std::optional<std::string>& field,
                          const std::optional<std::string>& session, const Json& details) {
    Json body = {{"step", "result"},
                 {"secret_item_id", secret_item_id},
                 {"server_item_id", server_item_id},
                 {"path", path},
                 {"var", var},
                 {"release_id", release_id},
                 {"outcome", outcome}};
    if (field) body["field"] = *field;
    if (session) body["session"] = *session;
    // The details are merged last and would replace a member of the same name, so their keys must
    // stay apart from the fixed ones above. For a written file they add length and sha256_prefix,
    // for a failed one reason.
    if (details.is_object())
        for (const auto& [key, value] : details.items()) body[key] = value;
    return body;
}

// recorded is set after the merge because the outcome's own answer carries a false there, which
// would otherwise cover the result of the report.
Json settle_env_file(EnvFileOutcome outcome, Json base_answer, SendOutcomeReporter& reporter) {
    for (const auto& [key, value] : outcome.answer.items()) base_answer[key] = value;
    base_answer["recorded"] = reporter.settle(outcome.outcome, outcome.details);
    return base_answer;
}

// ---- the send ----------------------------------------------------------------------------------

namespace {

// What is settled before the claim and then stays fixed for it, for the check of the release and
// for the delivery, so the three cannot speak of different targets.
struct SendPlan {
    SendArguments args;
    SendSecret secret;
    ReleasedRunServer server;
    std::string secret_name;
    std::optional<SendWindowRecord> window;
};

// Counts code points and not bytes: an é stored in two bytes counts as one. Text that cannot be
// read as UTF-8 is counted in bytes.
std::size_t character_count(std::string_view text) {
    const std::optional<std::u32string> points = utf8_code_points(text);
    return points ? points->size() : text.size();
}

// The delivery of a release: checked, opened, and written by the remote scripts.
Result<Json> deliver_secret_to_env_file(const std::shared_ptr<credentials::CredentialClient>& client,
                                        const std::shared_ptr<const RunNotifier>& notifier,
                                        ssh::CredentialCalls& calls, const SendPlan& plan,
                                        const Json& release, const ssh::OneTimeKey& key,
                                        const std::optional<std::string>& approval_id,
                                        const std::shared_ptr<SendOutcomeReporter>& reporter,
                                        const std::shared_ptr<std::string>& reported_secret_id,
                                        const MarkerRunner& runner, const std::filesystem::path& own_path,
                                        const ExecuteContext& context) {
    const SendArguments& args = plan.args;
    const ReleasedRunServer& server = plan.server;
    // The release is compared with the plan before anything is decrypted. The item id it confirms
    // is then stored for the report, which matters in title mode, where the id was not known until
    // now.
    const EnvFileReleaseChecked checked =
        TRY(check_env_file_release(release, EnvFileExpected{.granted_host = server.granted_host,
                                                            .path = args.path,
                                                            .var = args.var,
                                                            .field = args.field,
                                                            .secret_item_id = plan.secret.item_id,
                                                            .secret_name = plan.secret_name,
                                                            .server_item_id = server.server.item_id}));
    *reported_secret_id = checked.secret_item_id;
    const Json sealed = release.value("sealed", Json(nullptr));
    SecretBytes plaintext = TRY(calls.open_sealed_answer(key, sealed, checked.aad));
    SendValue opened = TRY(open_send_value(std::move(plaintext)));
    const std::size_t length = character_count(opened.value.view());

    // A value of more than one line never goes to the server.
    if (!value_is_single_line(opened.value.view())) {
        Json answer = value_not_single_line_answer(server.title, checked.secret_name, args.path, args.var);
        // This path returns before settle_env_file, so it has to report the failed result itself.
        answer["recorded"] = reporter->report(t::failed, Json{{"reason", r::value_not_single_line}});
        return answer;
    }

    const ReleasedLogin login = read_released_login(opened.login);
    // Shared because the feeder writes the slots while ssh runs and this function reads them
    // afterwards; the mutex inside covers both sides.
    auto slots = std::make_shared<ProbeSlots>();
    auto probe = std::make_shared<const ProbeContext>(ProbeContext{
        .slots = slots,
        .owner = args.owner,
        .confirm = [client] { return client->confirm_sign_in(); },
        .value = opened.value,
        .password = login.password,
        .reporter = reporter,
    });
    // Holds the probe context by shared pointer, so the value and the password stay alive as long
    // as the runner keeps the feeder.
    const ssh::MarkerFeeder feeder = [probe](std::string_view line) { return answer_probe(line, *probe); };
    const std::string scripts = TRY(env_file_scripts(args.path, args.var));
    // The feeder answers the line that starts with the probe's marker. A failure here means that
    // the run could not be carried out; a run that ended badly still comes back and is judged
    // below.
    ReleasedRun ran = TRY(run_with_released_login(client, notifier, server, login, scripts, t::probe_marker,
                                                  feeder, runner, own_path, approval_id, context));

    // The probe's answer came when the time was up: the value was never written.
    if (ran.run.input_not_given) reporter->clear_given();
    std::optional<std::string> refusal, probed_owner;
    {
        std::lock_guard lock(slots->mutex);
        // A lost sign-in is returned as a failure of the call with its own code and not as an
        // outcome of the file, since the server did nothing wrong.
        if (slots->confirm_failure) return std::unexpected(*slots->confirm_failure);
        // Only the text alternative is a refusal. When the probe was accepted the slot holds a
        // ProbeAnswer, and refusal stays empty.
        if (slots->probe_result)
            if (const auto* code = std::get_if<std::string>(&*slots->probe_result)) refusal = *code;
        probed_owner = slots->probed_owner;
    }
    const EnvFileOutcome outcome = env_file_outcome(
        EnvFileRun{.stdout_text = ran.run.out,
                   .stderr_text = ran.run.err,
                   .stopped = ran.run.timed_out,
                   .input_not_given = ran.run.input_not_given},
        EnvFileOutcomeInputs{.server_name = server.title,
                             .var = args.var,
                             .value_digest = expected_line_digest(args.var, opened.value.view()),
                             .length = length,
                             .given = reporter->given(),
                             .refusal = refusal,
                             .probed_owner = probed_owner,
                             .named_owner = args.owner,
                             .login_failure_note = ran.login_note});
    // A server reached through a jump host also names that host in the answer as via; a direct one
    // leaves the member out.
    Json base = env_file_base_answer(
        server.title, checked.secret_name, args.path, args.var, length, checked.secret_item_id,
        server.server.item_id, server.jump ? std::optional<std::string>(server.jump->title) : std::nullopt);
    return settle_env_file(outcome, std::move(base), *reporter);
}

}  // namespace

Result<Json> send_secret_to_env_file(const Json& arguments,
                                     std::shared_ptr<credentials::CredentialClient> client,
                                     const std::optional<SendWindowRecord>& window,
                                     const std::function<void(std::string_view)>& notify,
                                     std::shared_ptr<const RunNotifier> notifier, const MarkerRunner& runner,
                                     const std::filesystem::path& own_path,
                                     const std::optional<std::string>& ssh_config,
                                     const EnvRunContext& context) {
    // Every check and lookup before Corvane is asked.
    SendPlan plan;
    plan.window = window;
    // The order goes from cheap to costly: the form of the arguments, then the secret, then the
    // server, then the local ssh preparation. A mistake in these ends the call before the person
    // is asked for approval.
    plan.args = TRY(check_send_arguments(arguments));
    const std::shared_ptr<ssh::CredentialCalls> calls = ssh::credential_calls_for(client);
    const TitleNotShared not_shared = [&client](std::string_view title, const std::vector<std::string>& types,
                                                Failure lookup) {
        return check_title_not_shared(*client, title, types, std::move(lookup));
    };
    plan.secret = TRY(resolve_send_secret(*calls, plan.args.secret, window.has_value(), not_shared));
    // The ssh settings file of the caller is used only for a call without a window; inside a
    // window none is passed on.
    plan.server = TRY(find_released_run_server(*client, plan.args.server, window ? std::nullopt : ssh_config,
                                               context.execute.ssh_g));
    TRY(check_ssh_preparation(plan.server, context.execute));
    // Without a title, as for a secret given by id, the caller's own text stands in, so the words
    // shown to the person name the secret in some form.
    plan.secret_name =
        plan.secret.title && !plan.secret.title->empty() ? *plan.secret.title : plan.args.secret;
    const std::string& server_id = plan.server.server.item_id;
    const std::string words = send_words(plan.secret_name, plan.args, plan.server.title);
    // The public key is a parameter because it is known only once a one-time key exists, and the
    // approval path makes that key elsewhere. The lambda refers to plan, which lives until the end
    // of this function.
    const auto build_claim = [&](std::string_view public_key) {
        return env_file_claim(plan.args, plan.secret.item_id, server_id, public_key, window);
    };

    // The claim.
    Json release;
    std::optional<ssh::OneTimeKey> key;
    std::optional<std::string> approval_id;
    Json claim;
    if (window) {
        TRY(calls->start_call());
        // The key must exist before the claim, because its public half is what the release is
        // sealed to. Its private half is needed again in the delivery, so key outlives this block.
        key = TRY(calls->one_time_key());
        claim = build_claim(base64url_encode(key->public_key));
        // The person's approval, as the second request carries it, goes with the run.
        const SecretToServer door = secret_to_server_of(client);
        // Wraps the request only to remember the latest approval id it carried; the wait for the
        // tap itself happens in ask_and_wait_for_send.
        const SecretToServer noting = [&](const Json& request, const std::optional<std::string>& id) {
            if (id) approval_id = id;
            return door(request, id);
        };
        release = TRY(ask_and_wait_for_send(
            noting, claim, notify, [&](const Json& answer) { return window_send_notice(answer, words); }));
    } else {
        // send_key finds an approval kept from an earlier call with the same target, so a repeated
        // call can go on with it. Its parts are described together here, and
        // claim_with_kept_approval decides which of them it needs.
        const ClaimSpec claim_spec{
            .send_key = send_key(plan.secret.item_id, plan.args, server_id),
            .approval_id = plan.args.approval_id,
            .start_over = std::string(t::start_over),
            .build_claim = build_claim,
            .approval =
                [&](const Json& answer, const std::optional<std::string>& carried) {
                    return send_approval_answer(answer, carried, words);
                },
        };
        Result<ClaimOutcome> claimed =
            claim_with_kept_approval(*calls, secret_to_server_of(client), *context.table, claim_spec, notify);
        if (!claimed) {
            Failure failed = std::move(claimed.error());
            // In title mode the failure would speak of an item that the caller never named by id,
            // so the message is written again with the title from the arguments.
            if (plan.secret.title_mode && failed.code == t::not_found)
                failed = failure_with_message(t::not_found,
                                              ssh::fill_text(t::not_found_message, {plan.args.secret}));
            return std::unexpected(std::move(failed));
        }
        // The person has not approved yet: nothing was released, so there is no report to make and
        // the answer goes straight back to the caller.
        if (claimed->approval_answer) return std::move(*claimed->approval_answer);
        // Outside a window a release must have come from an approval. One without an approval id
        // is treated as an unexpected answer and is not opened.
        if (!claimed->release->approval_id)
            return std::unexpected(failure(t::unexpected_answer, t::released_without_tap_message));
        release = std::move(claimed->release->release);
        key = std::move(claimed->release->key);
        approval_id = claimed->release->approval_id;
    }

    // The release owes Corvane one result report, whatever happens from here.
    const std::string release_id = text_of(release, "release_id").value_or("");
    // Shared and changeable, because the report below is built before title mode knows the item
    // id. The delivery fills it in after the check, and the report reads it when it is made.
    auto reported_secret_id = std::make_shared<std::string>(plan.secret.item_id.value_or(""));
    const std::optional<std::string> session =
        window ? std::optional<std::string>(window->session) : std::nullopt;
    // The callback copies what it needs and does not refer to plan, since the reporter is shared
    // and may be held by the probe context. It gives true only when the report was accepted, which
    // becomes recorded in the answer.
    const SendReport report = [client, reported_secret_id, server_id, args = plan.args, release_id, session](
                                  std::string_view outcome, const Json& details) {
        const Json body = env_file_report_body(*reported_secret_id, server_id, args.path, args.var,
                                               release_id, outcome, args.field, session, details);
        return client->secret_to_server(body, std::nullopt).has_value();
    };
    auto reporter = std::make_shared<SendOutcomeReporter>(report, std::string(r::refused));
    Result<Json> answer =
        deliver_secret_to_env_file(client, notifier, *calls, plan, release, *key, approval_id, reporter,
                                   reported_secret_id, runner, own_path, context.execute);
    if (!answer) {
        // given is read here to decide whether the message may say that nothing was written, and
        // the failure is complete before the reporter is closed.
        Failure finished = finish_send_failure(std::move(answer.error()), reporter->given());
        // A delivery that ended in a failure did not get as far as settle_env_file, so the
        // reporter is finished here before the failure is returned.
        reporter->finish();
        return std::unexpected(std::move(finished));
    }
    return answer;
}

}  // namespace tavlin::ssh_run
