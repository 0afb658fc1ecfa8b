/*
 * Builds the shell and PowerShell texts that start a detached run on a server and read it later,
 * and turns what those texts print into JSON answers. The start script makes a directory named by
 * the run id and launches a runner that outlives the ssh session; the runner leaves a killed or
 * exit file there. The status script derives the state from these files, prints the output tails
 * in Base64 and removes the directory once the run is over. Script and parser meet in the
 * TAVLIN-RUN marker lines, so a marker changed in a script must change in texts::background too.
 */
#include "ssh_run/background.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "core/encoding.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "ssh/host_trust.hpp"
#include "ssh_run/released_secrets.hpp"

namespace tavlin::ssh_run {

namespace {

namespace t = texts::background;

// Run by the server's sh (dash on Debian): POSIX only. The prelude checks the run id before it
// names any path, and the sweep removes every run older than a day, whatever its state.
#define TAVLIN_RUN_PRELUDE                                                                            \
    "case $id in r*) ;; *) echo \"TAVLIN-RUN-STATE invalid\"; exit 2;; esac\n"                        \
    "h=${id#r}\n"                                                                                     \
    "case $h in ''|*[!0-9a-f]*) echo \"TAVLIN-RUN-STATE invalid\"; exit 2;; esac\n"                   \
    "[ ${#id} -eq 42 ] || { echo \"TAVLIN-RUN-STATE invalid\"; exit 2; }\n"                           \
    "b=\"$HOME/.tavlin-runs\"\n"                                                                      \
    "sweep() { find \"$b\" -mindepth 1 -maxdepth 1 -type d -name 'r*' -mmin +1440 -exec rm -rf {} + " \
    "2>/dev/null; }\n"

// The detached runner ($1 the run's directory, $2 the limit, $3 the command): the command leads a
// process group of its own where setsid exists, so the watchdog's signals reach all it started.
// It stands in single quotes inside the start script, so it holds none.
#define TAVLIN_RUN_RUNNER                                                   \
    "d=$1; l=$2; c=$3\n"                                                    \
    "if command -v setsid > /dev/null 2>&1; then\n"                         \
    "  setsid sh -c \"$c\" > \"$d/out\" 2> \"$d/err\" < /dev/null &\n"      \
    "else\n"                                                                \
    "  sh -c \"$c\" > \"$d/out\" 2> \"$d/err\" < /dev/null &\n"             \
    "fi\n"                                                                  \
    "p=$!\n"                                                                \
    "(\n"                                                                   \
    "  t=0\n"                                                               \
    "  while [ \"$t\" -lt \"$l\" ]; do\n"                                   \
    "    sleep 1\n"                                                         \
    "    t=$((t+1))\n"                                                      \
    "    kill -0 \"$p\" 2> /dev/null || exit 0\n"                           \
    "  done\n"                                                              \
    "  : > \"$d/killed\"\n"                                                 \
    "  kill -TERM \"-$p\" 2> /dev/null || kill -TERM \"$p\" 2> /dev/null\n" \
    "  sleep 5\n"                                                           \
    "  kill -KILL \"-$p\" 2> /dev/null || kill -KILL \"$p\" 2> /dev/null\n" \
    ") > /dev/null 2>&1 &\n"                                                \
    "wait \"$p\"\n"                                                         \
    "echo \"$?\" > \"$d/exit\"\n"

// Each refusal prints its marker and exits before the runner starts. The link test stands before
// mkdir -p and chmod because both would follow a link. The run's own mkdir has no -p, so an id
// already in use fails as exists instead of mixing two runs. nohup and the three redirected
// streams let the ssh session close while the runner goes on. The runner gets $d as an argument,
// which puts the run id on its command line, where the status script looks for it. The pid is
// stored before the started line is printed.
constexpr std::string_view start_script =
    "id=$1; l=$2; c=$3\n" TAVLIN_RUN_PRELUDE
    "case $l in ''|*[!0-9]*) echo \"TAVLIN-RUN-FAIL limit\"; exit 2;; esac\n"
    "umask 077\n"
    "[ -L \"$b\" ] && { echo \"TAVLIN-RUN-FAIL unsafe_dir\"; exit 6; }\n"
    "mkdir -p \"$b\" && chmod 700 \"$b\" || { echo \"TAVLIN-RUN-FAIL no_dir\"; exit 6; }\n"
    "sweep\n"
    "d=\"$b/$id\"\n"
    "mkdir \"$d\" || { echo \"TAVLIN-RUN-FAIL exists\"; exit 6; }\n"
    "nohup sh -c '" TAVLIN_RUN_RUNNER
    "' tavlin-run \"$d\" \"$l\" \"$c\" > /dev/null 2>&1 < /dev/null &\n"
    "echo \"$!\" > \"$d/pid\"\n"
    "echo \"TAVLIN-RUN started $id\"\n";

// The sweep runs before the directory test, so a run older than a day reads as gone. Killed is
// tested before exit because the runner writes exit even after the watchdog has stopped the
// command: one ended by TERM leaves both files and reads as killed with exit code 143 (128 + 15).
// Without a usable pid file r stays 1, so a run with no marker file yet reads as running. Deleting
// the line breaks keeps each Base64 tail on one line, as the parser needs. Removal comes after
// both tails are printed.
constexpr std::string_view status_script =
    "id=$1\n" TAVLIN_RUN_PRELUDE
    "[ -d \"$b\" ] && [ ! -L \"$b\" ] || { echo \"TAVLIN-RUN-STATE gone\"; exit 0; }\n"
    "sweep\n"
    "d=\"$b/$id\"\n"
    "[ -d \"$d\" ] && [ ! -L \"$d\" ] || { echo \"TAVLIN-RUN-STATE gone\"; exit 0; }\n"
    "f() { [ -f \"$d/$1\" ] && [ ! -L \"$d/$1\" ]; }\n"
    // The runner's pid, kept by the start: a runner that is gone (or a zombie, or whose pid now
    // names another program) left no exit file, so the run ended without one: killed. Its
    // liveness is taken before the files are looked at, so a runner that wrote its exit file and
    // ended in between reads as done.
    "alive() {\n"
    "  if [ -r /proc/self/cmdline ]; then\n"
    "    tr '\\0' ' ' < \"/proc/$1/cmdline\" 2>/dev/null | grep -q -F -- \"$id\"\n"
    "  else kill -0 \"$1\" 2>/dev/null; fi\n"
    "}\n"
    "r=1\n"
    "if f pid; then p=$(head -c 16 \"$d/pid\" | tr -cd 0-9); [ -n \"$p\" ] && ! alive \"$p\" && r=0; fi\n"
    "if f killed; then st=killed; elif f exit; then st=done\n"
    "elif [ $r = 0 ]; then st=killed; else st=running; fi\n"
    "echo \"TAVLIN-RUN-STATE $st\"\n"
    "[ $st = killed ] && ! f killed && echo \"TAVLIN-RUN-RUNNER gone\"\n"
    "f exit && echo \"TAVLIN-RUN-EXIT $(head -c 16 \"$d/exit\" | tr -cd 0-9)\"\n"
    "for s in out err; do\n"
    "  printf 'TAVLIN-RUN-%s ' \"$s\"\n"
    "  if f \"$s\"; then tail -c 16384 \"$d/$s\" | base64 | tr -d '\\n'; fi\n"
    "  echo\n"
    "done\n"
    "[ \"$st\" = running ] || rm -rf -- \"$d\"\n";

#undef TAVLIN_RUN_PRELUDE
#undef TAVLIN_RUN_RUNNER

// PowerShell on OpenSSH for Windows. The same checks and layout, in the login's profile folder.
constexpr std::string_view windows_prelude =
    "if($id -cnotmatch '^r[0-9a-f]{41}$'){'TAVLIN-RUN-STATE invalid';exit 2}\n"
    "$b=Join-Path $env:USERPROFILE '.tavlin-runs';$rp=[IO.FileAttributes]::ReparsePoint\n"
    "function sweep{Get-ChildItem -LiteralPath $b -Directory -Force -ErrorAction "
    "SilentlyContinue|Where-Object{$_."
    "Name -cmatch '^r[0-9a-f]{41}$' -and $_.LastWriteTime -lt (Get-Date).AddDays(-1) -and -not "
    "($_.Attributes "
    "-band $rp)}|ForEach-Object{Remove-Item -LiteralPath $_.FullName -Recurse -Force -ErrorAction "
    "SilentlyContinue}}\n";

// The body's first line sets ErrorActionPreference to Stop, which turns New-Item's errors into
// exceptions; without it the catch would not answer no_dir. The command, the limit and the shell
// word go into files because the watcher is a separate process that shares no variables with this
// script, so they must be written before it is launched.
constexpr std::string_view windows_start_rest =
    "if((Test-Path -LiteralPath $b) -and ((Get-Item -LiteralPath $b -Force).Attributes -band "
    "$rp)){'TAVLIN-RUN-"
    "FAIL unsafe_dir';exit 6}\n"
    "try{New-Item -ItemType Directory -Force -Path $b|Out-Null}catch{'TAVLIN-RUN-FAIL no_dir';exit 6}\n"
    "sweep\n"
    "$d=Join-Path $b $id\n"
    "if(Test-Path -LiteralPath $d){'TAVLIN-RUN-FAIL exists';exit 6}\n"
    "New-Item -ItemType Directory -Path $d|Out-Null\n"
    "[IO.File]::WriteAllText((Join-Path $d 'cmd'),$c);[IO.File]::WriteAllText((Join-Path $d "
    "'limit'),[string]$l);[IO.File]::WriteAllText((Join-Path $d 'shell'),$s)\n";

// $w holds the watcher's text with a line that sets $d in front. -EncodedCommand expects Base64
// over UTF-16LE, which Encoding.Unicode gives, and this keeps quotes and line breaks off the
// command line. Win32_Process.Create makes the new process a child of the WMI host and not of the
// ssh session, so it goes on after the session ends. A ReturnValue other than 0 means that no
// process was made, and the script exits before the started line.
constexpr std::string_view windows_start_end =
    "$e=[Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($w))\n"
    "$r=Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments "
    "@{CommandLine='powershell.exe "
    "-NoProfile -NonInteractive -WindowStyle Hidden -EncodedCommand '+$e}\n"
    "if($r.ReturnValue -ne 0){'TAVLIN-RUN-FAIL start';exit 6}\n"
    "'TAVLIN-RUN started '+$id\n";

// Both output streams are copied at the same time, since a command blocked on one full pipe would
// never finish the other. The out and err files are opened with ReadWrite sharing so that a status
// read can open them during the run. Closing standard input gives a command that reads it an end
// of file at once. At the limit the killed file is written before taskkill, and no exit file
// follows. Otherwise exit is written last, after both files are closed, so a run that reads as
// done has its output files complete or past the five-second wait.
constexpr std::string_view windows_watcher =
    "$c=[IO.File]::ReadAllText((Join-Path $d 'cmd'));$l=[int][IO.File]::ReadAllText((Join-Path $d "
    "'limit'));$s=[IO.File]::ReadAllText((Join-Path $d 'shell'))\n"
    "$i=New-Object Diagnostics.ProcessStartInfo\n"
    "if($s -eq 'powershell'){$i.FileName='powershell.exe';$i.Arguments='-NoProfile -NonInteractive "
    "-EncodedCommand "
    "'+[Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($c))}else{$i.FileName='cmd."
    "exe';$i.Arguments='/d /c '+$c}\n"
    "$i.UseShellExecute=$false;$i.CreateNoWindow=$true;$i.RedirectStandardInput=$true;$i."
    "RedirectStandardOutput="
    "$true;$i.RedirectStandardError=$true\n"
    "$p=[Diagnostics.Process]::Start($i);$p.StandardInput.Close()\n"
    "$o=[IO.File]::Open((Join-Path $d 'out'),'Create','Write','ReadWrite');$x=[IO.File]::Open((Join-Path $d "
    "'err'),'Create','Write','ReadWrite')\n"
    "$t1=$p.StandardOutput.BaseStream.CopyToAsync($o);$t2=$p.StandardError.BaseStream.CopyToAsync($x)\n"
    "$k=$false;if(-not $p.WaitForExit($l*1000)){$k=$true;[IO.File]::WriteAllText((Join-Path $d "
    "'killed'),'');taskkill.exe /T /F /PID $p.Id|Out-Null;[void]$p.WaitForExit(5000)}else{$p.WaitForExit()}\n"
    "try{[void]$t1.Wait(5000)}catch{};try{[void]$t2.Wait(5000)}catch{};$o.Close();$x.Close()\n"
    "if(-not $k){[IO.File]::WriteAllText((Join-Path $d 'exit'),[string]$p.ExitCode)}\n";

// The state comes from the killed and exit files alone, with killed first, and no runner line is
// printed. The exit filter keeps a minus sign because .NET gives exit codes as signed 32-bit
// numbers, such as -1073741819. For the tail, a 20000-byte file is read from offset 3616, which
// leaves 16384 bytes; the loop is needed because one Read may return fewer bytes than asked. The
// file is closed in finally, before the directory is removed.
constexpr std::string_view windows_status_rest =
    "if(-not (Test-Path -LiteralPath $b -PathType Container) -or ((Get-Item -LiteralPath $b "
    "-Force).Attributes "
    "-band $rp)){'TAVLIN-RUN-STATE gone';exit 0}\n"
    "sweep\n"
    "$d=Join-Path $b $id\n"
    "if(-not (Test-Path -LiteralPath $d -PathType Container) -or ((Get-Item -LiteralPath $d "
    "-Force).Attributes "
    "-band $rp)){'TAVLIN-RUN-STATE gone';exit 0}\n"
    "function f($n){Test-Path -LiteralPath (Join-Path $d $n) -PathType Leaf}\n"
    "if(f 'killed'){$st='killed'}elseif(f 'exit'){$st='done'}else{$st='running'}\n"
    "'TAVLIN-RUN-STATE '+$st\n"
    "if(f 'exit'){'TAVLIN-RUN-EXIT '+([IO.File]::ReadAllText((Join-Path $d 'exit')) -replace '[^0-9-]','')}\n"
    "foreach($n in 'out','err'){$t='';if(f $n){$q=[IO.File]::Open((Join-Path $d "
    "$n),'Open','Read','ReadWrite');try{$z=[Math]::Max(0,$q.Length-16384);[void]$q.Seek($z,'Begin');$m=New-"
    "Object byte[] ($q.Length-$z);$r=0;while($r -lt $m.Length){$g=$q.Read($m,$r,$m.Length-$r);if($g -le "
    "0){break};$r+=$g};$t=[Convert]::ToBase64String($m,0,$r)}finally{$q.Close()}};'TAVLIN-RUN-'+$n+' '+$t}\n"
    "if($st -ne 'running'){Remove-Item -LiteralPath $d -Recurse -Force -ErrorAction SilentlyContinue}\n";

// The words a status script can print. The unknown state is left out because run_status_answer
// uses it for output that carries none of these.
constexpr std::array<std::string_view, 5> known_states = {t::state_running, t::state_done, t::state_killed,
                                                          t::state_gone, t::state_invalid};

// The word goes into the run's shell file, and the watcher compares it with 'powershell' to choose
// between powershell.exe and cmd.exe, so the two spellings must stay equal.
std::string_view shell_word(ShellKind shell) {
    return shell == ShellKind::powershell ? "powershell" : "cmd";
}

// Reads an optional sign and decimal digits, and gives nothing for any other text: "+7" is 7,
// "-12" is -12, while "" and "1-2" have no value. An empty exit file therefore leaves the exit
// code unset instead of reading as 0.
std::optional<std::int64_t> read_exit(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        // The sign is taken off for the digit test, and a plus is not put back because from_chars
        // does not accept one.
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Read with the sign, so the most negative value fits.
    std::string signed_text = negative ? "-" : "";
    signed_text += digits;
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // The characters are already known to be digits, so what can still fail here is the range:
    // 9223372036854775808 is one too large and gives nothing.
    if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

}  // namespace

// The value's type is tested before its text is borrowed, so arguments that are not an object, a
// missing id, a number and a malformed text all end in the same failure.
Result<std::string> status_run_id(const Json& arguments) {
    if (arguments.is_object())
        if (const auto it = arguments.find("run_id");
            it != arguments.end() && it->is_string() && is_run_id(it->get_ref<const std::string&>()))
            return it->get<std::string>();
    return std::unexpected(failure(t::run_id_invalid, t::run_id_invalid_message));
}

std::string run_status_command(std::string_view run_id) {
    return ssh::fill_text("ssh_run_status {}", {run_id});
}

// Rounds down, so 150 seconds reads as 2 minutes; 30 seconds would give 0 and is raised to 1. This
// is for the notes, while the scripts get the exact seconds.
std::int64_t limit_minutes(std::int64_t limit_seconds) {
    return std::max<std::int64_t>(limit_seconds / 60, 1);
}

std::string_view run_start_posix_script() {
    return start_script;
}
std::string_view run_status_posix_script() {
    return status_script;
}

// After "sh -c <script>" the next word becomes $0, so tavlin-run fills that place and the id,
// limit and command arrive as $1, $2 and $3. Dropping it would shift all three. The limit goes
// unquoted because std::to_string yields digits and at most a minus sign, which the script's own
// check refuses. A text that shell_quote cannot quote ends the call with its failure.
Result<std::string> run_start_script(std::string_view run_id, std::int64_t limit_seconds,
                                     std::string_view command) {
    const std::string script = TRY(shell_quote(start_script));
    const std::string id = TRY(shell_quote(run_id));
    const std::string quoted_command = TRY(shell_quote(command));
    return ssh::fill_text("sh -c {} tavlin-run {} {} {}",
                          {script, id, std::to_string(limit_seconds), quoted_command});
}

Result<std::string> run_status_script(std::string_view run_id) {
    const std::string script = TRY(shell_quote(status_script));
    const std::string id = TRY(shell_quote(run_id));
    return ssh::fill_text("sh -c {} tavlin-run-status {}", {script, id});
}

std::string_view windows_run_watcher_body() {
    return windows_watcher;
}

// The pieces must keep this order, as each uses variables set before it: the assignments give $id
// to the prelude, the next part sets $d and writes the files, $w is built from $d, and the last
// part encodes $w. Quotes inside $d are doubled when the script runs, because the profile path is
// known on the server and not here.
std::string windows_run_start_body(std::string_view run_id, std::int64_t limit_seconds, ShellKind shell,
                                   std::string_view command) {
    std::string body = ssh::fill_text("$ErrorActionPreference='Stop';$id={};$l={};$s={};$c={}\n",
                                      {powershell_quote(run_id), std::to_string(limit_seconds),
                                       powershell_quote(shell_word(shell)), powershell_quote(command)});
    body += windows_prelude;
    body += windows_start_rest;
    // The watcher is told its directory as a single-quoted literal, then runs detached.
    body += "$w='$d='''+$d.Replace(\"'\",\"''\")+\"'`n\"+" + powershell_quote(windows_watcher) + "\n";
    body += windows_start_end;
    return body;
}

std::string windows_run_status_body(std::string_view run_id) {
    std::string body = ssh::fill_text("$id={}\n", {powershell_quote(run_id)});
    body += windows_prelude;
    body += windows_status_rest;
    return body;
}

// Both launchers are built from one run id, so the status script looks in the directory that the
// start script makes.
WindowsRunScripts windows_run_scripts(std::string_view run_id, std::int64_t limit_seconds, ShellKind shell,
                                      std::string_view command) {
    return WindowsRunScripts{
        powershell_launcher(windows_run_start_body(run_id, limit_seconds, shell, command)),
        powershell_launcher(windows_run_status_body(run_id))};
}

// A command makes the request a start and sets the background flag with it. Absent values leave
// their keys out instead of sending null.
Json background_body(const BackgroundRequest& request) {
    Json body = {{"item_id", request.item_id}, {"executor", t::executor}};
    if (request.command) {
        body["command"] = *request.command;
        body["background"] = true;
    }
    if (request.poll) body["poll"] = *request.poll;
    if (request.via) body["via"] = *request.via;
    if (request.login_id) body["login_id"] = *request.login_id;
    if (request.via_login_id) body["via_login_id"] = *request.via_login_id;
    return body;
}

// Compares whole lines, so a login banner before the marker does no harm and a longer id that
// begins with this one does not match. Trimming the line's end matters for Windows, whose lines
// end in a carriage return.
bool background_started(std::string_view out, std::string_view run_id) {
    const std::string expected = std::string(t::started_prefix) + std::string(run_id);
    std::size_t start = 0;
    while (start <= out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string_view::npos) end = out.size();
        std::string_view line = out.substr(start, end - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line == expected) return true;
        // On the last line end equals out.size(), so start moves past it and the loop stops.
        start = end + 1;
    }
    return false;
}

// The request must carry its background part, which is read without a test once the run has
// succeeded.
Result<Json> start_background_run(std::shared_ptr<credentials::CredentialClient> client,
                                  const SshRunRequest& request, std::shared_ptr<const RunNotifier> notifier,
                                  const std::filesystem::path& own_path, const RunClosure& closure,
                                  KnownRootStates& root_states, const ExecuteContext& context) {
    // The run that starts the program in the background.
    auto run = run_prepared_once(request, client, notifier, closure, own_path, context);
    // Asked before the run's error is looked at, so a run that failed while an approval is pending
    // is answered with the approval and not as a failure.
    if (auto asked = ssh_run_approval(*client, request, *context.waiting)) return *asked;
    if (!run) return std::unexpected(run.error());
    // A failure from the probe's judgement returns here, before any start answer is built.
    TRY(judge_root_probe(*client, request, run->run.stdout_text, root_states));
    const BackgroundStart& background = *request.background;
    return background_start_answer(BackgroundStartResult{
        .server = request.title,
        .item_id = request.item_id,
        .host = request.granted_host,
        .run_id = background.run_id,
        .limit_seconds = background.limit_seconds,
        .recorded = request.recorded,
        .password_asked = run->password_asked,
        .windows = request.shell != ShellKind::posix,
        .via = request.jump_route ? std::optional<std::string>(request.jump_route->title) : std::nullopt,
        .ssh_user = request.user_confirmed ? std::optional<std::string>(request.user) : std::nullopt,
        .login_user = request.user,
        .run_note = run->note,
        .stdout_text = run->run.stdout_text,
        .stderr_text = run->run.stderr_text,
        .exit_code = run->run.exit_code});
}

// Whether the run started is decided by the marker line in the output, not by the exit code, which
// is reported when the marker is missing.
Json background_start_answer(const BackgroundStartResult& start) {
    const bool started = background_started(start.stdout_text, start.run_id);
    Json answer = {{"server", start.server},     {"item_id", start.item_id},
                   {"host", start.host},         {"run_id", start.run_id},
                   {"started", started},         {"limit_seconds", start.limit_seconds},
                   {"recorded", start.recorded}, {"password_asked", start.password_asked}};
    if (started) {
        answer["note"] = ssh::fill_text(start.windows ? t::start_note_windows : t::start_note_posix,
                                        {std::to_string(limit_minutes(start.limit_seconds))});
    } else {
        answer["note"] = start.run_note.value_or(std::string(t::not_started_note));
        // The key stays present as null when the start run ended without an exit code.
        answer["exit_code"] = start.exit_code ? Json(*start.exit_code) : Json(nullptr);
        std::string err = start.stderr_text;
        // Takes the login name out of ssh's messages when it is the one reported as ssh_user: for
        // "deploy", the text "deploy@host: Permission denied" becomes "host: Permission denied".
        // An empty name is excluded because the needle would then be a bare "@" and strip
        // unrelated text.
        if (start.ssh_user && *start.ssh_user == start.login_user && !start.login_user.empty()) {
            const std::string needle = start.login_user + "@";
            for (std::size_t at = err.find(needle); at != std::string::npos; at = err.find(needle, at))
                err.erase(at, needle.size());
        }
        answer["stderr"] = err;
    }
    if (start.via) answer["via"] = *start.via;
    return answer;
}

// The limit matters for the killed sentence alone. Invalid and unknown get no sentence, and the
// caller then leaves the note out.
std::optional<std::string> run_status_texts(std::string_view state, std::int64_t limit_seconds,
                                            bool windows) {
    const std::string minutes = std::to_string(limit_minutes(limit_seconds));
    if (state == t::state_done) return std::string(t::status_done);
    if (state == t::state_gone) return std::string(t::status_gone);
    if (state == t::state_killed)
        return ssh::fill_text(windows ? t::status_killed_windows : t::status_killed_posix, {minutes});
    if (state == t::state_running) return std::string(t::status_running);
    return std::nullopt;
}

// Walks the output line by line and skips lines without a known marker, such as a banner. Where a
// marker repeats, the later line replaces the earlier value.
RunStatus parse_run_status(std::string_view out) {
    RunStatus status;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        if (end == std::string_view::npos) end = out.size();
        const std::string_view line = out.substr(start, end - start);
        // Moved on before the line is examined, so each branch below leaves the loop advancing.
        start = end + 1;
        // The size must exceed the prefix, so a state line without a word leaves the state unset
        // and the answer falls back to unknown.
        if (line.size() > t::state_prefix.size() && line.starts_with(t::state_prefix)) {
            status.state = std::string(trim_space(line.substr(t::state_prefix.size())));
        } else if (line == t::runner_gone_line) {
            status.runner_gone = true;
        } else if (line.size() >= t::exit_prefix.size() && line.starts_with(t::exit_prefix)) {
            status.exit_code = read_exit(trim_space(line.substr(t::exit_prefix.size())));
        } else if (line.size() >= t::out_prefix.size() &&
                   (line.starts_with(t::out_prefix) || line.starts_with(t::err_prefix))) {
            // One length serves both streams because out_prefix and err_prefix are equally long;
            // they must stay so.
            const Result<Bytes> decoded = base64_decode(trim_space(line.substr(t::out_prefix.size())));
            // A stream that does not decode becomes empty text, and the rest of the status is
            // still used.
            const Bytes bytes = decoded ? *decoded : Bytes();
            // The script sends at most run_tail_bytes, so a full tail is taken as cut. A stream of
            // exactly 16384 bytes counts as cut too, since its size cannot show whether more came
            // before.
            const bool cut = bytes.size() >= run_tail_bytes;
            if (cut) status.truncated = true;
            std::string text =
                utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            // Masked once decoded: the run's output never passed through the status read's own
            // redaction as text. A tail may begin inside a value.
            text = mask_kept_secrets(std::move(text), cut ? OutputCut::start : OutputCut::none);
            (line.starts_with(t::out_prefix) ? status.out : status.err) = std::move(text);
        }
    }
    return status;
}

// A known state gives the parsed streams and the run's own exit code. Otherwise the streams are
// dropped and exit_code is that of ssh, so the same key has a different source in the two cases.
Json run_status_answer(std::string_view out, std::optional<int> ssh_exit_code, std::string_view server,
                       std::string_view item_id, std::string_view run_id, std::int64_t limit_seconds,
                       bool windows, const std::optional<std::string>& run_note) {
    const RunStatus status = parse_run_status(out);
    const bool known = status.state && std::find(known_states.begin(), known_states.end(), *status.state) !=
                                           known_states.end();
    Json answer;
    if (known) {
        answer = {{"state", *status.state},
                  {"stdout", status.out},
                  {"stderr", status.err},
                  {"truncated", status.truncated}};
        // Left out while the run has no exit code, for example when it is running. A killed POSIX
        // run may still carry one.
        if (status.exit_code) answer["exit_code"] = *status.exit_code;
    } else {
        answer = {{"state", t::state_unknown},
                  {"exit_code", ssh_exit_code ? Json(*ssh_exit_code) : Json(nullptr)},
                  {"stdout", ""},
                  {"stderr", ""},
                  {"truncated", false}};
    }
    answer["server"] = server;
    answer["item_id"] = item_id;
    answer["run_id"] = run_id;
    // The note is chosen in order: the status run's own, then the sentence for a lost runner, then
    // the one for the state. The lost runner must come before the state's sentence, which would
    // say that the time limit was reached.
    std::optional<std::string> note = run_note;
    if (!note && known && *status.state == t::state_killed && status.runner_gone)
        note = std::string(t::status_runner_gone);
    // Reads the state back from the answer, so the fallback's unknown is looked up as well and
    // finds no sentence.
    if (!note) note = run_status_texts(answer["state"].get<std::string>(), limit_seconds, windows);
    if (note) answer["note"] = *note;
    return answer;
}

}  // namespace tavlin::ssh_run
