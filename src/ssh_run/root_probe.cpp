#include "ssh_run/root_probe.hpp"

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/shell_quote.hpp"

namespace tavlin::ssh_run {
namespace {

namespace k = texts::root_probe;

constexpr std::string_view probe_script =
    "S=; for p in /usr/bin/sudo /bin/sudo; do if [ -x \"$p\" ]; then S=$p; break; fi; done; "
    "if [ -z \"$S\" ] && [ -x /usr/local/bin/sudo ]; then S=/usr/local/bin/sudo; fi; "
    "n=$2; "
    "no() { case \"$1\" in *\"a password is required\"*|*\"may not run sudo\"*|*\"not in the sudoers file\"*|"
    "*\"is not allowed to execute\"*) return 0;; esac; return 1; }; "
    "o=; if [ \"$(id -u)\" = 0 ]; then o=1; fi; "
    "if [ -z \"$o\" ] && [ -n \"$S\" ]; then if t=$(LC_ALL=C \"$S\" -n -k /bin/true 2>&1 < /dev/null); then "
    "o=1; "
    "elif ! no \"$t\"; then o=1; fi; fi; "
    "if [ -z \"$o\" ] && [ -n \"$S\" ]; then if l=$(LC_ALL=C \"$S\" -n -k -l 2>&1 < /dev/null); then "
    "case \"$l\" in *NOPASSWD*|*\"!authenticate\"*) o=1;; esac; elif ! no \"$l\"; then o=1; fi; fi; "
    "if [ -z \"$o\" ]; then for d in /usr/bin/doas /bin/doas /usr/local/bin/doas; do if [ -x \"$d\" ] && "
    "\"$d\" -n true < /dev/null > /dev/null 2>&1; then o=1; break; fi; done; fi; "
    "if [ -z \"$o\" ]; then for g in $(id -Gn 2>/dev/null); do case \"$g\" in docker|lxd|disk) o=1;; esac; "
    "done; fi; "
    "if [ -n \"$o\" ]; then echo \"TAVLIN-ROOT-$n-OPEN\"; exit 0; fi; "
    "echo \"TAVLIN-ROOT-$n-CLOSED\"; exec /bin/sh -c \"$1\"";

std::string windows_part(std::string_view first_sid, std::string_view second_sid, std::string_view nonce,
                         std::string_view word) {
    return fmt::format(
        "%SystemRoot%\\System32\\whoami.exe /groups | %SystemRoot%\\System32\\findstr.exe /c:\"{}\" "
        "/c:\"{}\" >nul "
        "&& echo TAVLIN-ROOT-{}-%COMSPEC:~0,0%{}",
        first_sid, second_sid, nonce, word);
}

// One line of the output without its "\n" and then one "\r".
std::string_view line_body(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

}  // namespace

Result<std::string> root_probe_script(std::string_view command, std::string_view nonce) {
    return fmt::format("/bin/sh -c {} tavlin-probe {} {}", TRY(shell_quote(probe_script)),
                       TRY(shell_quote(command)), TRY(shell_quote(nonce)));
}

std::string windows_admin_probe(std::string_view nonce) {
    return windows_part("S-1-16-12288", "S-1-16-16384", nonce, "OPEN") + "& " +
           windows_part("S-1-16-8192", "S-1-16-4096", nonce, "CLOSED");
}

std::string powershell_quote(std::string_view text) {
    std::string quoted = "'";
    const std::string_view doubled[] = {"'", "\u2018", "\u2019", "\u201a", "\u201b"};
    for (std::size_t i = 0; i < text.size();) {
        bool done = false;
        for (std::string_view q : doubled)
            if (text.substr(i).starts_with(q)) {
                quoted.append(q).append(q);
                i += q.size();
                done = true;
                break;
            }
        if (!done) quoted.push_back(text[i++]);
    }
    quoted.push_back('\'');
    return quoted;
}

std::string powershell_launcher(std::string_view script) {
    return "powershell -NoProfile -NonInteractive -Command iex([Text.Encoding]::UTF8.GetString([Convert]::"
           "FromBase64String('" +
           base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(script.data()), script.size())) +
           "')))";
}

std::string windows_command_line(ShellKind shell, std::string_view command) {
    return shell == ShellKind::powershell ? powershell_launcher(command) : std::string(command);
}

Result<std::string> check_windows_command_length(std::string command_line) {
    if (command_line.size() > windows_command_limit)
        return std::unexpected(
            failure_with_message(k::command_too_long_for_windows,
                                 fmt::format(fmt::runtime(k::too_long_message), windows_command_limit)));
    return command_line;
}

std::string placeholder_run_id() {
    return "r" + std::string(41, '0');
}

bool is_probe_nonce(std::string_view text) {
    if (text.size() < 16 || text.size() > 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

std::string choose_probe_nonce(const std::optional<std::string>& corvane) {
    if (corvane && is_probe_nonce(*corvane)) return *corvane;
    auto bytes = random_bytes(16);
    return "l" + (bytes ? hex_encode(*bytes) : std::string(32, '0'));
}

bool KnownRootStates::fresh(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(key);
    return it != entries_.end() && clock_->now() - it->second < std::chrono::seconds(1800);
}

void KnownRootStates::mark_closed(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto now = clock_->now();
    std::erase_if(entries_, [&](const auto& kv) { return now - kv.second >= std::chrono::seconds(1800); });
    entries_[key] = now;
}

KnownRootStates& known_root_states() {
    static KnownRootStates* states = new KnownRootStates();
    return *states;
}

std::string root_state_key(const SshRunRequest& request) {
    return fmt::format("{}|{}|{}|{}|{}", request.item_id, request.granted_host, request.ssh_host,
                       request.user, request.shell == ShellKind::posix ? "posix" : "windows");
}

bool root_state_fresh(const std::string& key) {
    return known_root_states().fresh(key);
}

Result<ProbeOutcome> judge_root_probe(credentials::Executions& client, const SshRunRequest& request,
                                      std::string& out, KnownRootStates& states) {
    if (!request.probe) return ProbeOutcome::no_answer;
    const std::string open = fmt::format("{}{}-OPEN", k::marker_prefix, request.probe_nonce);
    const std::string closed = fmt::format("{}{}-CLOSED", k::marker_prefix, request.probe_nonce);
    std::optional<std::pair<std::size_t, std::size_t>>
        closed_at;  // offset and length of the first closed line
    bool opened = false;
    for (std::size_t start = 0; start < out.size();) {
        std::size_t end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end + 1;
        const std::string_view line = line_body(std::string_view(out).substr(start, end - start));
        if (line == open) opened = true;
        if (line == closed && !closed_at) closed_at = std::pair{start, end - start};
        start = end;
    }
    const Json item_id = request.item_id;
    if (opened) {
        out.clear();
        Json body = {{"item_id", item_id},
                     {"executor", "ssh_command"},
                     {"report", {{"sudo", "nopasswd"}, {"via", "probe"}, {"nonce", request.probe_nonce}}}};
        const std::string title = "\"" + request.title + "\"";
        if (!client.start_background(std::move(body), std::nullopt, false))
            return std::unexpected(
                failure_with_message(k::root_check_unreported, title + std::string(k::unreported)));
        return std::unexpected(failure_with_message(
            k::root_without_password,
            title + std::string(request.shell == ShellKind::posix ? k::posix_open : k::windows_open)));
    }
    if (!closed_at) return ProbeOutcome::no_answer;
    out.erase(closed_at->first, closed_at->second);
    states.mark_closed(root_state_key(request));
    if (request.root_recheck)
        (void)client.start_background(
            Json{{"item_id", item_id},
                 {"executor", "ssh_command"},
                 {"report", {{"root", "closed"}, {"via", "probe"}, {"nonce", request.probe_nonce}}}},
            std::nullopt, false);
    return ProbeOutcome::closed;
}

}  // namespace tavlin::ssh_run
