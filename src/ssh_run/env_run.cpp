/*
 * Runs one command on a server with vault secrets as its environment variables. The arguments are
 * checked and the secrets and the server looked up first; then a remote script is built that
 * prints a marker line and waits on standard input. Corvane is asked for a release, which either
 * comes back as an approval question for the agent or as sealed values that must match the run
 * this computer asked for. The opened values go to the script once the marker is seen, and the
 * output is masked before it is cut and answered. A shared reporter carries whether the values
 * were given, which decides between "ran", "failed" and "may have run" and feeds the result report
 * owed to Corvane.
 */
#include "ssh_run/env_run.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "core/encoding.hpp"
#include "core/later_cleanup.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/host_pin.hpp"
#include "ssh/host_trust.hpp"
#include "ssh/key_agent.hpp"
#include "ssh/private_dir.hpp"
#include "ssh/vault_agent.hpp"
#include "ssh_run/command_line.hpp"
#include "ssh_run/env_file.hpp"
#include "ssh_run/prepare.hpp"
#include "ssh_run/released_secrets.hpp"
#include "ssh_run/root_probe.hpp"
#include "ssh_run/send_approvals.hpp"

namespace tavlin::ssh_run {

namespace {

namespace t = texts::env_run;

// Entries are upper case because is_reserved_variable raises the name before it looks here. The
// size has to match the number of entries: more entries fail to compile, and fewer leave empty
// texts at the end.
constexpr std::array<std::string_view, 64> reserved_names = {"PATH",
                                                             "HOME",
                                                             "SHELL",
                                                             "USER",
                                                             "LOGNAME",
                                                             "IFS",
                                                             "ENV",
                                                             "BASH_ENV",
                                                             "PS1",
                                                             "PS2",
                                                             "PS4",
                                                             "CDPATH",
                                                             "PROMPT_COMMAND",
                                                             "SHELLOPTS",
                                                             "BASHOPTS",
                                                             "GLOBIGNORE",
                                                             "TMPDIR",
                                                             "PWD",
                                                             "OLDPWD",
                                                             "TERM",
                                                             "TERMINFO",
                                                             "INPUTRC",
                                                             "HISTFILE",
                                                             "ZDOTDIR",
                                                             "MAIL",
                                                             "MAILPATH",
                                                             "LANG",
                                                             "LANGUAGE",
                                                             "NLSPATH",
                                                             "LOCPATH",
                                                             "TZDIR",
                                                             "GCONV_PATH",
                                                             "HOSTALIASES",
                                                             "LOCALDOMAIN",
                                                             "RES_OPTIONS",
                                                             "PAGER",
                                                             "MANPAGER",
                                                             "EDITOR",
                                                             "VISUAL",
                                                             "BROWSER",
                                                             "CC",
                                                             "CXX",
                                                             "CFLAGS",
                                                             "CPPFLAGS",
                                                             "LDFLAGS",
                                                             "GOPATH",
                                                             "GOROOT",
                                                             "GOFLAGS",
                                                             "GOPROXY",
                                                             "DOCKER_HOST",
                                                             "DOCKER_CONFIG",
                                                             "SSL_CERT_FILE",
                                                             "SSL_CERT_DIR",
                                                             "REQUESTS_CA_BUNDLE",
                                                             "CURL_CA_BUNDLE",
                                                             "CURL_HOME",
                                                             "WGETRC",
                                                             "GLIBC_TUNABLES",
                                                             "SSLKEYLOGFILE",
                                                             "PHPRC",
                                                             "TCLLIBPATH",
                                                             "CLASSPATH",
                                                             "KUBECONFIG",
                                                             "PHP_INI_SCAN_DIR"};

// A match on the beginning alone, so "PYTHON" covers PYTHONPATH and also any other name that
// starts so, while "LD_" needs its underscore. Keep the size equal to the entries: a larger one
// would leave an empty prefix, which every name starts with, and every variable would be refused.
constexpr std::array<std::string_view, 30> reserved_prefixes = {
    "LD_",     "DYLD_",    "SSH_",    "SUDO_",   "TAVLIN_",     "BASH_",   "PYTHON", "PERL",
    "RUBY",    "GEM_",     "BUNDLE_", "NODE_",   "NPM_CONFIG_", "GIT_",    "JAVA_",  "JDK_",
    "LESS",    "LC_",      "MALLOC_", "PIP_",    "CARGO_",      "RUSTUP_", "RUSTC",  "XDG_",
    "RESOLV_", "OPENSSL_", "LUA_",    "DOTNET_", "CORECLR_",    "COR_"};

// HTTP_PROXY and HTTPS_PROXY end this way. GOPROXY has no underscore before PROXY and so stands in
// reserved_names. As with the prefixes, an empty entry here would match every name.
constexpr std::array<std::string_view, 1> reserved_suffixes = {"_PROXY"};

// Looked at apart from reserved_names, once the server is known to run Windows: on a POSIX server
// a variable called TEMP or APPDATA is allowed.
constexpr std::array<std::string_view, 13> windows_reserved_names = {
    "COMSPEC",    "PATHEXT", "PSMODULEPATH", "PSEXECUTIONPOLICYPREFERENCE",
    "SYSTEMROOT", "WINDIR",  "USERPROFILE",  "TEMP",
    "TMP",        "APPDATA", "LOCALAPPDATA", "PROGRAMDATA",
    "PATH"};

// The remote script, byte for byte. The command arrives on standard input after the marker, as the
// line before the values (a command is one line of printable ASCII), so that no program has to
// decode it before the marker: the script runs only shell builtins until it starts the command.
constexpr std::string_view posix_script =
    "n=$1; shift; echo \"TAVLIN-RUN-READY-$n\"; IFS= read -r c || exit 97; for v in \"$@\"; do IFS= read "
    "-r x || exit 97; export \"$v=$x\"; done; unset x v n; exec sh -c \"$c\" </dev/null";

// Works on the bytes a to z and leaves every other byte as it is, so the result does not depend on
// the locale.
std::string ascii_upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// The comparison is exact, letter case included, so callers pass a name already in upper case.
template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
    return std::find(table.begin(), table.end(), name) != table.end();
}

// The first character must be A to Z: DB_URL2 passes, while _TOKEN, 2FA and db_url do not. Two
// things rest on this: env_run_script puts the names into a shell line without quotes, and the
// POSIX script's own variables n, c, v and x are lower case, so no exported name can overwrite
// them.
bool is_var_name(std::string_view name) {
    if (name.empty() || name.size() > env_var_max_bytes) return false;
    if (name[0] < 'A' || name[0] > 'Z') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

Failure templated(std::string_view code, std::string_view text, std::string_view value) {
    return failure_with_message(code, ssh::fill_text(text, {value}));
}

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The length 3 is given because a view made from the literal alone would end before its NUL and
// miss that character.
bool holds_line_end_or_nul(std::string_view value) {
    return value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

}  // namespace

// Tries the exact names, then the beginnings, then the endings, all on the upper-case form. For
// example "http_proxy" becomes HTTP_PROXY, is in no table of names or prefixes, and is caught by
// the suffix.
bool is_reserved_variable(std::string_view name) {
    const std::string upper = ascii_upper(name);
    if (in_table(reserved_names, upper)) return true;
    for (std::string_view prefix : reserved_prefixes)
        if (upper.starts_with(prefix)) return true;
    for (std::string_view suffix : reserved_suffixes)
        if (ends_with(upper, suffix)) return true;
    return false;
}

// The name is raised first because Windows treats variable names without regard to case.
bool is_windows_reserved_variable(std::string_view name) {
    return in_table(windows_reserved_names, ascii_upper(name));
}

// The first failing check decides the answer: the command, then the "env" object, then each
// variable in key order, then the options that do not go with secrets. Nothing is asked of the
// network here, so a bad call ends before any lookup.
Result<EnvRunArguments> check_env_run_arguments(const Json& arguments) {
    EnvRunArguments checked;
    // A missing command, or one that is not text, becomes empty and is refused below together with
    // a blank one. The text is kept as given, blanks at the ends included, because its digest is
    // compared later.
    checked.command = text_of(arguments, "command").value_or("");
    const std::string_view command = checked.command;
    // Bytes 32 to 126 leave out line ends, tabs, NUL and everything beyond ASCII. The line end
    // matters most: the POSIX script takes the command with one `read`, so the rest of a second
    // line would be taken as the first variable's value.
    const bool printable = std::all_of(command.begin(), command.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 32 && b <= 126;
    });
    // The trimming is for the blank test alone. A run of four spaces anywhere in the command is
    // refused with the same message as an overlong one.
    if (trim_space(command).empty() || utf8_length(command) > env_command_max_chars || !printable ||
        command.find("    ") != std::string_view::npos)
        return std::unexpected(
            templated(t::command_invalid, t::command_invalid_message, std::to_string(env_command_max_chars)));

    // Points into the caller's arguments, which outlive this call. An "env" that is missing or is
    // not an object stays null and gets its own message, apart from the one for an empty object.
    const Json* env = nullptr;
    if (arguments.is_object()) {
        const auto it = arguments.find("env");
        if (it != arguments.end() && it->is_object()) env = &*it;
    }
    if (env == nullptr) return std::unexpected(failure(t::vars_required, t::vars_required_message));
    if (env->empty()) return std::unexpected(failure(t::vars_required, t::vars_empty_message));
    if (env->size() > env_max_vars)
        return std::unexpected(
            templated(t::too_many_vars, t::too_many_vars_message, std::to_string(env_max_vars)));

    // nlohmann keeps an object's keys in ascending byte order.
    for (const auto& [name, value] : env->items()) {
        // The form is checked before the reserved names, so a lower-case "path" is refused for its
        // form and "PATH" as reserved. Being keys of one object, the names cannot repeat.
        if (!is_var_name(name)) return std::unexpected(failure(t::var_invalid, t::var_invalid_message));
        if (is_reserved_variable(name))
            return std::unexpected(templated(t::reserved_variable, t::reserved_message, name));
        // A variable may be given as text, {"TOKEN": "My key"}, or as an object, {"TOKEN":
        // {"secret": "My key", "field": "password"}}. A value of another type leaves the secret
        // empty and is refused just below.
        EnvVarRequest var{name, "", std::nullopt};
        if (value.is_string()) {
            var.secret = std::string(trim_space(value.get_ref<const std::string&>()));
        } else if (value.is_object()) {
            var.secret = std::string(trim_space(text_of(value, "secret").value_or("")));
            // An empty field counts as not named, so it does not travel in the claim.
            if (std::optional<std::string> field = text_of(value, "field"); field && !field->empty())
                var.field = std::move(field);
        }
        if (var.secret.empty())
            return std::unexpected(templated(t::secret_required, t::secret_required_message, name));
        checked.vars.push_back(std::move(var));
    }

    // Anything but null refuses here, even false, while "background" below refuses on true alone.
    // The arguments are known to be an object by now, since "env" was found in them.
    if (const auto it = arguments.find("elevate"); it != arguments.end() && !it->is_null())
        return std::unexpected(failure(t::not_with_elevate, t::not_with_elevate_message));
    if (const auto it = arguments.find("background");
        it != arguments.end() && it->is_boolean() && it->get<bool>())
        return std::unexpected(failure(t::not_with_background, t::not_with_background_message));
    return checked;
}

// Success without a value means that no shell was chosen, which lets env_run_shell pick the
// default. Any other word, "posix" included, is refused, and so is a value that is not text.
Result<std::optional<ShellKind>> parse_env_shell(const Json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    const auto it = arguments.find("shell");
    if (it == arguments.end() || it->is_null()) return std::nullopt;
    if (it->is_string() && *it == "cmd") return ShellKind::cmd;
    if (it->is_string() && *it == "powershell") return ShellKind::powershell;
    return std::unexpected(failure(t::invalid_arguments, t::shell_message));
}

// Naming a shell is refused for a server that is not Windows, whichever shell it is. A Windows
// server without a choice gets cmd.
Result<ShellKind> env_run_shell(const Json& arguments, bool windows_server) {
    const std::optional<ShellKind> shell = TRY(parse_env_shell(arguments));
    if (shell && !windows_server)
        return std::unexpected(failure(t::shell_not_windows, t::shell_not_windows_message));
    if (!windows_server) return ShellKind::posix;
    return shell.value_or(ShellKind::cmd);
}

// Kept out of check_env_run_arguments because the kind of server is known only after its lookup.
Result<void> check_windows_env_names(const std::vector<std::string>& names) {
    for (const std::string& name : names)
        if (is_windows_reserved_variable(name))
            return std::unexpected(templated(t::reserved_variable, t::windows_reserved_message, name));
    return {};
}

// The result lies between 1 second and env_run_longest: 0 becomes 1, and a larger number is held
// at the longest. A missing, negative or fractional timeout counts as not given and gets the
// longest.
std::chrono::seconds env_run_time_limit(const Json& arguments) {
    if (!arguments.is_object()) return env_run_longest;
    const auto it = arguments.find("timeout_s");
    if (it == arguments.end() || !it->is_number_integer()) return env_run_longest;
    // Unsigned numbers also answer yes to is_number_integer, so they are taken first. Read as
    // signed, a number above the int64 range would turn negative; compared as uint64 it is held at
    // the longest.
    if (it->is_number_unsigned()) {
        const auto seconds = it->get<std::uint64_t>();
        if (seconds == 0) return std::chrono::seconds(1);
        return std::chrono::seconds(std::min<std::uint64_t>(seconds, env_run_longest.count()));
    }
    const auto seconds = it->get<std::int64_t>();
    if (seconds < 0) return env_run_longest;
    if (seconds == 0) return std::chrono::seconds(1);
    return std::chrono::seconds(std::min<std::int64_t>(seconds, env_run_longest.count()));
}

// 16 random bytes become 32 hex digits. Hex needs no quoting, so the nonce can stand bare in the
// remote command line, and it makes the marker differ from run to run, so other output is not
// taken for it.
Result<std::string> new_run_nonce() {
    const Bytes random = TRY(random_bytes(16));
    return hex_encode(random);
}

// The prefix must be the text both scripts print before the nonce. Change one without the others
// and the marker line is no longer recognised, so the values are not given.
std::string env_run_marker(std::string_view nonce) {
    std::string marker(t::marker_prefix);
    marker += nonce;
    return marker;
}

// An empty IFS and `read -r` keep blanks and backslashes of a value as they are. If the input ends
// early the script leaves with 97 before the command starts, and the command itself gets
// /dev/null, so it cannot read from the stream that carried the values.
std::string_view env_run_posix_script() {
    return posix_script;
}

// With nonce ab12 and names A and B the line ends in "tavlin-run ab12 A B": tavlin-run is $0, ab12
// is $1 and is shifted away, and A and B are left for the loop. The script reads one value per
// name in this order, so env_run_input must send them in the same order. Neither the command nor a
// value stands in this line.
Result<std::string> env_run_script(std::string_view nonce, const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ' ';
        joined += name;
    }
    const std::string script = TRY(shell_quote(posix_script));
    return ssh::fill_text("sh -c {} tavlin-run {} {}", {script, nonce, joined});
}

// Builds the PowerShell text that does on Windows what the POSIX script does, with one difference:
// the command is part of the script, so standard input carries the values alone.
std::string windows_env_run_script(std::string_view nonce, ShellKind shell, std::string_view command,
                                   const std::vector<std::string>& names) {
    // Becomes the inside of an array, as in @('A','B'). Each name is quoted as a PowerShell
    // literal of its own.
    std::string quoted_names;
    for (const std::string& name : names) {
        if (!quoted_names.empty()) quoted_names += ',';
        quoted_names += powershell_quote(name);
    }
    // The nonce, the shell's word, the command and the names enter as quoted literals, so a $ or a
    // quote in the command is not read by this outer script.
    std::string script = ssh::fill_text(
        "$n={};$s={};$c={};$v=@({})\n",
        {powershell_quote(nonce), powershell_quote(shell == ShellKind::powershell ? "powershell" : "cmd"),
         powershell_quote(command), quoted_names});
    // The marker is flushed before the first ReadLine, since the values are sent in answer to it.
    // They are set on this process, and the child inherits them because UseShellExecute is off.
    // For PowerShell the command goes as base64 of UTF-16, which needs no quoting. The child's
    // input is redirected and closed at once, so it reads an end of file, and its exit code
    // becomes the script's.
    script +=
        "try{[Console]::InputEncoding=[Text.Encoding]::UTF8}catch{}\n"
        "[Console]::Out.WriteLine(\"TAVLIN-RUN-READY-$n\");[Console]::Out.Flush()\n"
        "foreach($w in $v){$y=[Console]::In.ReadLine();if($null -eq $y){exit "
        "97};[Environment]::SetEnvironmentVariable($w,$y,'Process')}\n"
        "$y=$null\n"
        "$i=New-Object Diagnostics.ProcessStartInfo\n"
        "if($s -eq \"powershell\"){$i.FileName=\"powershell.exe\";$i.Arguments=\"-NoProfile -NonInteractive "
        "-EncodedCommand "
        "\"+[Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($c))}else{$i.FileName="
        "\"cmd.exe\";$i.Arguments=\"/d /c \"+$c}\n"
        "$i.UseShellExecute=0;$i.CreateNoWindow=1;$i.RedirectStandardInput=1\n"
        "$p=[Diagnostics.Process]::Start($i);$p.StandardInput.Close();$p.WaitForExit();exit $p.ExitCode\n";
    return script;
}

Result<std::vector<ResolvedEnvVar>> resolve_env_secrets(
    ssh::CredentialCalls& client, const std::vector<EnvVarRequest>& vars,
    const std::function<Failure(std::string_view, const std::vector<std::string>&, Failure)>& not_shared) {
    // One listing serves every variable: the vault does not change between them.
    std::vector<ResolvedEnvVar> resolved;
    // Filled at the first variable that passes the device-only check, so a refused first secret
    // costs no call.
    std::optional<Json> listing;
    for (const EnvVarRequest& var : vars) {
        TRY(check_not_device_only(var.secret));
        if (!listing) listing = TRY(client.call_tool("list_credentials", Json::object()));
        Result<SecretItem> item = pick_secret_item(*listing, var.secret);
        // Only "not_found" is passed on, to learn whether such an item exists without being
        // shared. An ambiguous title keeps its own failure. Each variable must end with an item id
        // here; there is no going on by title.
        if (!item && item.error().code == texts::env_file::not_found && not_shared)
            return std::unexpected(not_shared(var.secret, {"api_secret", "login"}, item.error()));
        if (!item) return std::unexpected(item.error());
        // The order of the request is kept. The names, the claim, the check of the release and the
        // lines fed to the script all count on it.
        resolved.push_back(ResolvedEnvVar{var.var, var.secret, var.field, item->item_id});
    }
    return resolved;
}

// The digest is of the command's exact bytes, as 64 hex digits. If it cannot be made, the result
// is empty text and not a failure.
std::string command_sha256(std::string_view command) {
    Result<Bytes> digest =
        sha256(ByteView(reinterpret_cast<const std::uint8_t*>(command.data()), command.size()));
    return digest ? hex_encode(*digest) : std::string();
}

// A field nobody named is left out instead of being sent as null. The same list goes into the
// claim and into the key of the kept approval.
Json env_vars_list(const std::vector<ResolvedEnvVar>& vars) {
    Json list = Json::array();
    for (const ResolvedEnvVar& var : vars) {
        Json entry = {{"var", var.var}, {"secret_item_id", var.secret_item_id}};
        if (var.field) entry["field"] = *var.field;
        list.push_back(std::move(entry));
    }
    return list;
}

// nlohmann's dump throws on text that is not valid UTF-8; the exception ends here and becomes
// empty text.
std::string vars_json(const std::vector<ResolvedEnvVar>& vars) {
    try {
        return env_vars_list(vars).dump();
    } catch (const Json::exception&) {
        return std::string();
    }
}

// The kept approval is found again when the server, the command and the list of variables are the
// same. Changing one letter of the command, the order of the list or a field makes another key.
// The digest keeps the command's own "|" characters out of it.
std::string env_run_key(std::string_view server_item_id, std::string_view command,
                        const std::vector<ResolvedEnvVar>& vars) {
    return ssh::fill_text("run|{}|{}|{}", {server_item_id, command_sha256(command), vars_json(vars)});
}

// What Corvane is asked for: the step, the server, the whole command, the variables with their
// item ids, and the public key for the release. It is also the base of the later result report, so
// a key added here appears there too.
Json env_run_claim(std::string_view server_item_id, std::string_view command,
                   const std::vector<ResolvedEnvVar>& vars, std::string_view public_key,
                   const Json& arguments) {
    Json claim = {{"step", "claim"},
                  {"kind", "run"},
                  {"server_item_id", server_item_id},
                  {"command", command},
                  {"vars", env_vars_list(vars)},
                  {"public_key", public_key}};
    if (std::optional<std::string> login = text_of(arguments, "login")) claim["login_id"] = *login;
    // What the agent says is trimmed and held at 200 characters; of 250 the first 200 remain. It
    // is counted in code points so the cut cannot split one. Text that is not valid UTF-8, or is
    // blank, is left out and does not fail the claim.
    if (std::optional<std::string> says = text_of(arguments, "_agent_says")) {
        const std::optional<std::u32string> points = utf8_code_points(trim_space(*says));
        if (points && !points->empty()) {
            std::string cut;
            for (std::size_t i = 0; i < points->size() && i < 200; ++i) append_utf8(cut, (*points)[i]);
            claim["agent_says"] = cut;
        }
    }
    return claim;
}

// Starts from a copy of the claim, so the report names the run exactly as it was asked. The step
// changes from "claim" to "result" and the public key is dropped. The details go in last and
// replace a key of the same name.
Json env_run_report_body(const Json& claim, std::string_view release_id, std::string_view outcome,
                         const Json& details) {
    Json body = claim;
    body["step"] = "result";
    body["release_id"] = release_id;
    body["outcome"] = outcome;
    body.erase("public_key");
    if (details.is_object())
        for (const auto& [key, value] : details.items()) body[key] = value;
    return body;
}

// Only a JSON true counts: the text "true" or the number 1 is not an approval question. Either of
// the two keys is enough.
bool is_approval_answer(const Json& answer) {
    if (!answer.is_object()) return false;
    for (const char* key : {"approval_required", "approval_pending"}) {
        const auto it = answer.find(key);
        if (it != answer.end() && it->is_boolean() && it->get<bool>()) return true;
    }
    return false;
}

// Turns Corvane's question into what the agent must show the person and bring back. An answer
// without an id falls back on the one the agent carried; with neither there is nothing to come
// back with, and that is a failure.
Result<EnvRunApproval> env_run_approval_answer(const Json& answer,
                                               const std::optional<std::string>& carried) {
    std::optional<std::string> id = text_of(answer, "approval_id");
    if (!id || id->empty()) id = carried;
    if (!id || id->empty()) return std::unexpected(failure(t::unexpected_answer, t::no_approval_id_message));
    std::string show = text_of(answer, "show").value_or("");
    if (show.empty()) show = std::string(t::default_show);
    const std::string words = text_of(answer, "words").value_or("");

    EnvRunApproval approval;
    approval.approval_id = *id;
    approval.answer = {
        {"approval_required", true}, {"approval_id", *id},           {"show", show}, {"words", words},
        {"operation", t::operation}, {"instruction", t::instruction}};
    // Added only when Corvane says so, hence a missing key means the same as false.
    if (const auto it = answer.find("approval_pending");
        it != answer.end() && it->is_boolean() && it->get<bool>())
        approval.answer["approval_pending"] = true;
    // The time goes to two readers: the agent sees it in the answer, and the struct carries it
    // beside the approval id.
    if (std::optional<std::string> expires = text_of(answer, "expires_at")) {
        approval.answer["expires_at"] = *expires;
        approval.expires_at = std::move(expires);
    }
    approval.notice = ssh::fill_text("{} ({})", {show, words});
    return approval;
}

// Builds the text that the sealed answer has to be bound to. For two variables its last part looks
// like "A=id1:value|B=id2:password", and a server without a known host key or jump route has "-"
// in that place. The order and the separators are part of the comparison, so any change here makes
// each release fail its check.
std::string run_aad(std::string_view reference, const EnvRunTarget& target, const Json& target_vars) {
    std::string vars_text;
    for (std::size_t i = 0; i < target.vars.size(); ++i) {
        // The field comes from the release's own entry, since the request may have named none;
        // without one it is "value". The entry at i belongs to the variable at i, which
        // check_env_run_release makes sure of before it calls this. The item id is the one this
        // computer looked up.
        std::string field = "value";
        if (target_vars.is_array() && i < target_vars.size())
            if (std::optional<std::string> named = text_of(target_vars[i], "field")) field = *named;
        if (i > 0) vars_text += '|';
        vars_text += ssh::fill_text("{}={}:{}", {target.vars[i].var, target.vars[i].secret_item_id, field});
    }
    return ssh::fill_text("v1|{}|{}|{}|{}|{}|{}|{}|{}",
                          {t::operation, reference, target.server_item_id, target.ssh_host,
                           target.host_fingerprint.value_or("-"), target.jump_route.value_or("-"),
                           command_sha256(target.command), vars_text});
}

// Compares the release with the run as this computer planned it and returns the aad to open the
// seal with. The plain members are compared first, then the sealed text, which covers more than
// they do.
Result<std::string> check_env_run_release(const Json& release, const EnvRunTarget& target,
                                          bool carried_approval) {
    // A release without a carried approval id is refused before its content is read, because it
    // would mean that values came without the person's tap.
    if (!carried_approval)
        return std::unexpected(failure(t::unexpected_answer, t::released_without_tap_message));
    const Failure other_run = failure(t::unexpected_answer, t::another_run_message);
    const auto target_it = release.is_object() ? release.find("target") : release.end();
    if (!release.is_object() || target_it == release.end() || !target_it->is_object())
        return std::unexpected(other_run);
    const Json& named = *target_it;

    // The target's entries that name a variable, in its order.
    Json entries = Json::array();
    if (const auto vars = named.find("vars"); vars != named.end() && vars->is_array())
        for (const Json& entry : *vars)
            if (text_of(entry, "var")) entries.push_back(entry);
    // Count and order must both agree. For A and B asked, an answer naming B and A, or A alone, is
    // for another run.
    if (entries.size() != target.vars.size()) return std::unexpected(other_run);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (*text_of(entries[i], "var") != target.vars[i].var) return std::unexpected(other_run);
    // text_of gives no value when the member is missing, and that is unequal to any text, so a
    // release that leaves it out is refused as well.
    if (text_of(named, "ssh_host") != target.ssh_host) return std::unexpected(other_run);
    if (text_of(named, "command_sha256") != command_sha256(target.command)) return std::unexpected(other_run);

    // The reference is taken from the aad itself, as Corvane chose it; all else is rebuilt from
    // the plan. This is where the item ids, the server's id, its host key and the jump route are
    // compared, which the checks above do not touch.
    const std::optional<SealedAad> sealed = sealed_aad(release, t::operation);
    if (!sealed || sealed->aad != run_aad(sealed->reference, target, entries))
        return std::unexpected(failure(t::seal_invalid, t::seal_other_run_message));
    return sealed->aad;
}

// Reads {"values": {name: text}, "login": ...}. Every name asked for must have a text that is not
// empty, or the whole release is refused; names beyond those asked are passed over.
Result<EnvRunValues> read_released_values(SecretBytes plaintext, const std::vector<std::string>& names) {
    const Failure not_values = failure(t::seal_invalid, t::seal_not_values_message);
    Result<SecretJson> opened = parse_json<SecretJson>(text_view(plaintext.view()));
    // The raw text is let go as soon as it is parsed, before any check can return. From here on
    // the values live in the secret-holding JSON alone.
    plaintext = SecretBytes();
    if (!opened || !opened->is_object()) return std::unexpected(not_values);

    EnvRunValues released;
    const auto values = opened->find("values");
    for (const std::string& name : names) {
        if (values == opened->end() || !values->is_object()) return std::unexpected(not_values);
        const auto value = values->find(name);
        if (value == values->end() || !value->is_string() || value->get_ref<const SecretString&>().empty())
            return std::unexpected(not_values);
        const std::string_view text = secret_view(value->get_ref<const SecretString&>());
        // The remote script reads one line per variable. A value "a\nb" would give "a" to its own
        // variable and "b" to the next, and shift all that follow. A NUL cannot stand in an
        // environment variable.
        if (holds_line_end_or_nul(text))
            return std::unexpected(failure(t::value_not_single_line, t::value_not_single_line_message));
        // Lets mask_kept_secrets hide the value in later output. It happens value by value, so
        // those before a failing one are kept too.
        keep_released_secret(text);
        released.values.push_back(ReleasedValue{name, SecretText(text)});
    }
    // The member has to be there, but its form is not looked at here; read_released_login does
    // that after the return.
    const auto login = opened->find("login");
    if (login == opened->end()) return std::unexpected(not_values);
    released.login = std::move(*login);
    return released;
}

// For the command "make" and the values a and b the text is "make\na\nb\n"; without a command line
// it is "a\nb\n". The last line end is needed too: `read` reports failure on a line that ends
// without one, and the script would leave with 97.
SecretText env_run_input(const std::vector<ReleasedValue>& values,
                         const std::optional<std::string>& command_line) {
    SecretText input;
    if (command_line) {
        input += *command_line;
        input += "\n";
    }
    for (const ReleasedValue& value : values) {
        input += value.value.view();
        input += "\n";
    }
    return input;
}

// Shapes a failure for the agent, who must be able to tell whether the command may have run.
Failure shape_env_run_failure(Failure failed, bool given) {
    if (credentials::server_not_reached(failed.code)) {
        // Saved first because the new failure replaces the whole object and would lose the mark.
        const bool repeat = failed.may_repeat;
        failed = failure_with_message(t::claim_not_used, claim_not_used_message(failed.code));
        failed.may_repeat = repeat;
    }
    // The sentence is added only while the values were not given, since afterwards nobody can
    // promise it. A message that already ends with it is left alone, so it does not appear twice.
    if (!given && !ends_with(failed.message, t::did_not_run)) {
        failed.message += ' ';
        failed.message += t::did_not_run;
    }
    return failed;
}

// The marker must be a whole line. "hello\nM\n" holds the marker M, while "xM\n" and "M x\n" do
// not. A last line without a line end counts as well.
bool has_marker_line(std::string_view text, std::string_view marker) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        if (text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start) ==
            marker)
            return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

// Takes out the first line that equals the marker, together with its line end: "hi\nM\nok" becomes
// "hi\nok". A later equal line is output of the command and stays, as do all other bytes.
std::string remove_marker_line(std::string_view text, std::string_view marker) {
    std::string kept;
    bool removed = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end + 1;
        const std::string_view line = text.substr(start, end - start);
        std::string_view content = line;
        while (content.ends_with('\n')) content.remove_suffix(1);
        if (!removed && content == marker)
            removed = true;
        else
            kept += line;
        start = end;
    }
    return kept;
}

namespace {

// The first env_output_limit bytes (a character cut in two becomes U+FFFD) without the part of a
// value this process keeps that the cut left at the end.
std::string at_output_limit(std::string_view text) {
    std::string cut = utf8_lossy(text.substr(0, env_output_limit));
    // Only shortens: what goes is the beginning of a kept value at the very end, which masking
    // could not recognise because the rest of it was cut off.
    cut.resize(kept_cut_value_start(cut));
    return cut;
}

// A cut text without the part of one of the run's values that the cut left at its end.
std::string without_cut_value(std::string_view text, const std::vector<ReleasedValue>& values) {
    // Views into the released values, which the caller holds for the length of this call.
    std::vector<std::string_view> own;
    for (const ReleasedValue& value : values) own.push_back(value.value.view());
    return std::string(text.substr(0, cut_value_start(text, own)));
}

}  // namespace

// Each value becomes its variable's name in brackets, such as [DB_PASS], and the count adds up the
// places replaced. Values below env_mask_min_bytes stay, because one or two characters would match
// ordinary text all over the output.
Masked mask_released_values(std::string_view text, const std::vector<ReleasedValue>& values) {
    Masked masked{std::string(text), 0};
    for (const ReleasedValue& value : values)
        if (value.value.size() >= env_mask_min_bytes)
            masked.count += replace_every(masked.text, value.value.view(), "[" + value.var + "]");
    return masked;
}

// Drops the broken part of a value first, then the replacement characters that a split character
// left behind, and puts the note on a line of its own.
std::string cut_at_output_limit(std::string_view text, const std::vector<ReleasedValue>& values) {
    std::string cut = without_cut_value(text, values);
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    while (cut.ends_with(replacement)) cut.resize(cut.size() - replacement.size());
    cut += '\n';
    cut += t::cut_note;
    return cut;
}

// Reads the reason from ssh's own messages, which is why it serves runs whose values were not
// given. The time limit comes first, since a stopped run may have printed anything, and a host key
// problem goes before a refused login when both texts appear.
std::string classify_env_run_failure(const EnvRunProcess& run) {
    if (run.stopped) return std::string(t::reason_timeout);
    const std::string_view err = run.stderr_text;
    if (err.find(ssh::texts::host_trust::host_key_failed) != std::string_view::npos ||
        err.find(ssh::texts::host_trust::identification_changed) != std::string_view::npos)
        return std::string(t::reason_host_key_mismatch);
    if (err.find(ssh::texts::host_trust::permission_denied) != std::string_view::npos)
        return std::string(t::reason_login_refused);
    return std::string(t::reason_ssh_failed);
}

// Sorts a finished run into one of three endings: the command ran and its exit code is known; the
// values were given but the end is unclear; or the values were not given and the run failed. Only
// the second leaves the outcome word empty.
EnvRunOutcome env_run_outcome(const EnvRunProcess& run, std::string_view marker, bool given,
                              const std::vector<ReleasedValue>& values, std::string_view title,
                              std::string_view item_id, const std::vector<std::string>& names,
                              const std::optional<std::string>& via,
                              const std::optional<std::string>& explained) {
    // Looked for in the raw output, because the marker line is taken out of it just below.
    const bool marker_seen = has_marker_line(run.stdout_text, marker);
    // The run's own values under their names, then every other value this process keeps; only
    // then is a stream cut to what an answer holds, so the cut can leave no value but a part of
    // one at its end, which goes too.
    Masked out = mask_released_values(remove_marker_line(run.stdout_text, marker), values);
    Masked err = mask_released_values(run.stderr_text, values);
    out.text = mask_kept_secrets(std::move(out.text));
    err.text = mask_kept_secrets(std::move(err.text));
    bool truncated = run.truncated;
    // Standard output is cut without a note and shows it in "truncated" alone; standard error
    // below also gets the note.
    if (out.text.size() > env_output_limit) {
        out.text = without_cut_value(at_output_limit(out.text), values);
        truncated = true;
    }
    if (err.text.size() > env_output_limit) {
        err.text = cut_at_output_limit(at_output_limit(err.text), values);
        truncated = true;
    }

    EnvRunOutcome outcome;
    Json& answer = outcome.answer;
    answer = {{"server", title},        {"item_id", item_id},
              {"env", names},           {"exit_code", run.exit_code ? Json(*run.exit_code) : Json(nullptr)},
              {"stdout", out.text},     {"stderr", err.text},
              {"truncated", truncated}, {"redacted", out.count + err.count},
              {"recorded", false}};
    if (via) answer["via"] = *via;

    // ssh itself ends with 255 on an error of its own, so a command that returns 255 cannot be
    // told from a lost connection. Such a run counts as unclear and not as "ran".
    if (marker_seen && given && run.exit_code && *run.exit_code != 255 && !run.stopped) {
        outcome.outcome = "ran";
        // The report holds the code within 0 to 255, so 1000 becomes 255 and -1 becomes 0. The
        // answer to the agent keeps the number as it came.
        outcome.details = {{"exit_code", std::clamp(*run.exit_code, 0, 255)}};
        return outcome;
    }
    // The values reached the script, so the command may have started. The answer says so and
    // carries a reason only when the time ran out, and no outcome word is set for the report.
    if (given) {
        std::string_view first = t::no_exit_code_sentence;
        if (run.stopped) {
            first = t::stopped_sentence;
            answer["reason"] = t::reason_timeout;
        } else if (run.exit_code == 255) {
            first = t::ended_255_sentence;
        }
        answer["may_have_run"] = true;
        answer["note"] = ssh::fill_text(t::may_have_run_note, {first});
        return outcome;
    }
    const std::string reason = classify_env_run_failure(run);
    std::string note;
    // A ready explanation takes the place of the general note, while "reason" stays the classified
    // word that is also reported.
    if (explained) {
        note = *explained;
    } else if (reason == t::reason_host_key_mismatch) {
        note = t::note_host_key_mismatch;
    } else if (reason == t::reason_login_refused) {
        note = t::note_login_refused;
    } else if (reason == t::reason_timeout) {
        note = t::note_timeout;
    } else {
        note = t::note_other;
    }
    answer["reason"] = reason;
    answer["note"] = note;
    outcome.outcome = "failed";
    outcome.details = {{"reason", reason}};
    return outcome;
}

EnvRunFeeder::EnvRunFeeder(std::shared_ptr<const std::vector<ReleasedValue>> values,
                           std::function<Result<void>()> confirm,
                           std::shared_ptr<SendOutcomeReporter> reporter,
                           const std::optional<std::string>& command_line)
    : input_(env_run_input(*values, command_line)),
      confirm_(std::move(confirm)),
      reporter_(std::move(reporter)) {}

// Called when the marker line is seen. The sign-in is confirmed at this last moment before the
// values leave; if that fails, nothing is handed out and the failure is kept for failure() to
// return.
std::optional<SecretText> EnvRunFeeder::operator()(std::string_view) {
    if (confirm_) {
        if (Result<void> confirmed = confirm_(); !confirmed) {
            std::lock_guard lock(mutex_);
            failure_ = confirmed.error();
            return std::nullopt;
        }
    }
    // Marked before the text is handed over. If the run breaks between the two, it counts as
    // given, which leads to "may have run" and not to a false promise that nothing happened.
    if (reporter_) reporter_->mark_given();
    // The runner wipes what it is handed once written; the feeder's own copy goes with it.
    return SecretText(input_.view());
}

// Takes the same lock as the call operator, so the runner may feed on one thread while the result
// is read on another.
std::optional<Failure> EnvRunFeeder::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

// Moving the answer out leaves the outcome word and the details in place for the report.
// "recorded" replaces the false set earlier with what the reporter says.
Json settle_env_run(EnvRunOutcome outcome, SendOutcomeReporter& reporter) {
    Json answer = std::move(outcome.answer);
    answer["recorded"] = reporter.settle(outcome.outcome, outcome.details);
    return answer;
}

// ---- the tool ----------------------------------------------------------------------------------

SecretToServer secret_to_server_of(std::shared_ptr<credentials::SecretSending> client) {
    // The client is captured by value, so the returned function shares its ownership and may
    // outlive the caller's pointer.
    return [client](const Json& request, const std::optional<std::string>& approval_id) {
        return client->secret_to_server(request,
                                        approval_id ? credentials::OptText(*approval_id) : std::nullopt);
    };
}

namespace {

// Treats an empty text as absent, so an agent that sends approval_id "" starts anew and does not
// carry an empty id.
std::optional<std::string> nonempty_text(const Json& object, std::string_view key) {
    std::optional<std::string> text = text_of(object, key);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// What is settled before Corvane is asked. names[i] is the name of vars[i], and the remote script
// was made for that order and that marker, so the members must not change apart from one another.
struct EnvRunPlan {
    EnvRunArguments args;
    std::vector<ResolvedEnvVar> vars;
    std::vector<std::string> names;
    ReleasedRunServer server;
    std::string marker;
    std::string remote;
};

// The release: checked against the run, opened, and the command run with the values.
Result<Json> release_env_values(const std::shared_ptr<credentials::CredentialClient>& client,
                                const std::shared_ptr<const RunNotifier>& notifier,
                                ssh::CredentialCalls& calls, const EnvRunPlan& plan,
                                const ClaimRelease& released,
                                const std::shared_ptr<SendOutcomeReporter>& reporter,
                                const MarkerRunner& runner, const std::filesystem::path& own_path,
                                const ExecuteContext& context) {
    const ReleasedRunServer& server = plan.server;
    // Filled from this computer's own lookups and arguments, not from the release, since it is
    // what the release is measured against.
    const EnvRunTarget target{
        .server_item_id = server.server.item_id,
        .ssh_host = server.granted_host,
        .host_fingerprint = server.host_fingerprint,
        .jump_route = server.jump ? std::optional<std::string>(route_text(server.jump)) : std::nullopt,
        .command = plan.args.command,
        .vars = plan.vars};
    // Comes before the opening, so a release for another run is refused while its values are still
    // sealed. The aad it returns is the one the seal is opened with.
    const std::string aad =
        TRY(check_env_run_release(released.release, target, released.approval_id.has_value()));
    const Json sealed = released.release.value("sealed", Json(nullptr));
    SecretBytes plaintext = TRY(calls.open_sealed_answer(released.key, sealed, aad));
    EnvRunValues values = TRY(read_released_values(std::move(plaintext), plan.names));
    const ReleasedLogin login = read_released_login(values.login);

    // Shared because the values are needed twice: to feed the script, and after the run to mask
    // its output.
    auto kept = std::make_shared<const std::vector<ReleasedValue>>(std::move(values.values));
    // A POSIX server's script reads the command before the values; a Windows script carries it.
    auto feeder = std::make_shared<EnvRunFeeder>(
        kept, [client] { return client->confirm_sign_in(); }, reporter,
        server.windows ? std::nullopt : std::optional<std::string>(plan.args.command));
    // The feeder holds a mutex and cannot be copied, so the function holds a shared pointer to it.
    // The same object is asked for its failure after the run.
    const ssh::MarkerFeeder feed = [feeder](std::string_view line) { return (*feeder)(line); };
    ReleasedRun ran = TRY(run_with_released_login(client, notifier, server, login, plan.remote, plan.marker,
                                                  feed, runner, own_path, released.approval_id, context));
    // A failed confirmation comes before any reading of the output: the script got no values, and
    // its ending would look like a failure of ssh.
    if (std::optional<Failure> refused = feeder->failure()) return std::unexpected(std::move(*refused));

    // The marker line came when the time was up: the values were never written.
    if (ran.run.input_not_given) reporter->clear_given();
    const EnvRunProcess process{.stdout_text = std::move(ran.run.out),
                                .stderr_text = std::move(ran.run.err),
                                .exit_code = ran.run.exit_code,
                                .stopped = ran.run.timed_out,
                                .input_not_given = ran.run.input_not_given};
    std::optional<std::string> explained;
    if (ran.host_key_refusal) explained = ran.host_key_refusal->message;
    // given() is read here, after clear_given above. In the other order a run that ran out of time
    // before the writing would be answered as one that may have run.
    EnvRunOutcome outcome = env_run_outcome(
        process, plan.marker, reporter->given(), *kept, server.title, server.server.item_id, plan.names,
        server.jump ? std::optional<std::string>(server.jump->title) : std::nullopt, explained);
    return settle_env_run(std::move(outcome), *reporter);
}

}  // namespace

Result<Json> handle_ssh_run_with_env(std::shared_ptr<credentials::CredentialClient> client,
                                     const Json& arguments, const std::optional<std::string>& ssh_config,
                                     std::shared_ptr<const RunNotifier> notifier, const MarkerRunner& runner,
                                     const std::filesystem::path& own_path, const EnvRunContext& context) {
    // Every check, then the lookups, before Corvane is asked for anything.
    EnvRunPlan plan;
    // The plain checks come before any call, so a mistake in the arguments is told without a
    // lookup.
    plan.args = TRY(check_env_run_arguments(arguments));
    const std::shared_ptr<ssh::CredentialCalls> calls = ssh::credential_calls_for(client);
    const auto not_shared = [&client](std::string_view title, const std::vector<std::string>& types,
                                      Failure lookup) {
        return check_title_not_shared(*client, title, types, std::move(lookup));
    };
    // The secrets are looked up while the server is found and its ssh prepared (a lookup takes a
    // round trip to Corvane); their failures still come first.
    for (const EnvVarRequest& var : plan.args.vars) TRY(check_not_device_only(var.secret));
    // The task uses calls, plan and not_shared by reference. All three are declared before the
    // future, whose destructor waits for the task, so they outlive it on each way out of the
    // function. plan.args must not change while it runs.
    std::future<Result<std::vector<ResolvedEnvVar>>> secrets = std::async(
        std::launch::async, [&] { return resolve_env_secrets(*calls, plan.args.vars, not_shared); });
    // A failure is held and not returned yet, since a secret that cannot be found is to be told
    // first.
    Result<ReleasedRunServer> server = find_released_run_server_ahead(
        client, text_of(arguments, "server").value_or(""), ssh_config, context.execute.ssh_g);
    // ssh reads the run's configuration words while the lookups end and the script is made.
    std::optional<SettingsReading> config;
    if (server && !server->jump) config = read_config_words(*server, context.execute);
    // These two lines set the order of failures: first the secrets, then the server.
    plan.vars = TRY(secrets.get());
    plan.server = TRY(std::move(server));
    // The shell can be judged only now that the server's kind is known.
    const ShellKind shell = TRY(env_run_shell(arguments, plan.server.windows));
    for (const ResolvedEnvVar& var : plan.vars) plan.names.push_back(var.var);
    const std::string nonce = TRY(new_run_nonce());
    plan.marker = env_run_marker(nonce);
    if (shell == ShellKind::posix) {
        plan.remote = TRY(env_run_script(nonce, plan.names));
    } else {
        TRY(check_windows_env_names(plan.names));
        // On Windows the whole script, command included, travels in the command line, whose length
        // the system limits. That is found out here, before the person is asked to approve
        // anything.
        plan.remote = TRY(check_windows_command_length(
            powershell_launcher(windows_env_run_script(nonce, shell, plan.args.command, plan.names))));
    }

    // ssh's reading of the run's final words is made ready, and goes on, while the preparation ends
    // and Corvane answers the claim: it asks nothing of Corvane and releases nothing.
    std::future<std::shared_ptr<const FinalWordsAhead>> final_words;
    if (config) final_words = start_final_words_ahead(plan.server, plan.remote, *config, context.execute);
    // The last check before the claim. A run that ssh cannot carry out ends here without using up
    // an approval.
    TRY(check_ssh_preparation(plan.server, context.execute, config));

    // The claim, or the approval answer the agent must come back with.
    const std::string& server_id = plan.server.server.item_id;
    // The claim is built by a function because the public key comes from the code that makes the
    // claim. It holds references to locals of this function, and the call below uses it while they
    // are alive.
    const ClaimSpec claim_spec{
        .send_key = env_run_key(server_id, plan.args.command, plan.vars),
        .approval_id = nonempty_text(arguments, "approval_id"),
        .start_over = std::string(t::start_over),
        .build_claim =
            [&](std::string_view public_key) {
                return env_run_claim(server_id, plan.args.command, plan.vars, public_key, arguments);
            },
        .approval = env_run_approval_answer,
    };
    // The notifier may be absent; the notice is then dropped without a failure.
    const auto notify = [notifier](std::string_view text) {
        if (notifier) notifier->notify_run(text);
    };
    ClaimOutcome claimed = TRY(
        claim_with_kept_approval(*calls, secret_to_server_of(client), *context.table, claim_spec, notify));
    // The question goes back as a normal answer. Nothing was released, so no report is owed, and
    // the agent calls again with the approval id.
    if (claimed.approval_answer) return std::move(*claimed.approval_answer);
    // Waits for ssh's reading only once there is a release, so an approval question is not held up
    // by it. Without a configuration reading the future was not started and is not valid.
    if (final_words.valid()) plan.server.final_words_ahead = final_words.get();

    // The release owes Corvane one result report, whatever happens from here.
    ClaimRelease& released = *claimed.release;
    const std::string release_id = text_of(released.release, "release_id").value_or("");
    // Holds the client, the claim and the release id by value, because the reporter that keeps
    // this function is shared with the feeder. It returns true when Corvane took the report.
    const SendReport report = [client, claim = released.claim, release_id](std::string_view outcome,
                                                                           const Json& details) {
        return client
            ->secret_to_server(env_run_report_body(claim, release_id, outcome, details), std::nullopt)
            .has_value();
    };
    auto reporter = std::make_shared<SendOutcomeReporter>(report, std::string(t::report_reason));
    Result<Json> answer = release_env_values(client, notifier, *calls, plan, released, reporter, runner,
                                             own_path, context.execute);
    // Each failure inside release_env_values returns before its settling step, so the report is
    // still owed here. given() is read for the message first, then finish() closes the reporter.
    if (!answer) {
        Failure shaped = shape_env_run_failure(std::move(answer.error()), reporter->given());
        reporter->finish();
        return std::unexpected(std::move(shaped));
    }
    return answer;
}

}  // namespace tavlin::ssh_run
