/*
 * Runs one command for the AI in a terminal session, with vault values handed to it as variables
 * when the request names them. A request is checked locally, then put to the server, which admits
 * it, asks for an approval or releases sealed values; a release is opened only after it has been
 * matched to this session, command and variable list. The approved command then runs locally or
 * over ssh and gets its values on standard input once its marker shows. Output is masked before it
 * reaches the transcript or the caller, and the masked forms stay with the session for later
 * scans. One-time keys wait in the table between the ask and the approved retry.
 */
#include "terminal_safety/ai_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "core/bytes.hpp"
#include "core/encoding.hpp"
#include "core/libpcre2.hpp"
#include "core/shell_quote.hpp"
#include "core/text.hpp"
#include "credentials/credential_client.hpp"
#include "ssh/command_elevates.hpp"
#include "ssh/private_dir.hpp"
#include "ssh_run/run_support.hpp"
#include "terminal_safety/danger.hpp"
#include "terminal_safety/redact.hpp"

namespace tavlin::terminal_safety {

namespace {

namespace t = texts::ai_run;
using terminal::AiRunOriginKind;

Failure fail(std::string_view code, std::string_view message) {
    return failure_with_message(code, std::string(message));
}

std::string filled(std::string_view text, std::string_view value) {
    return fmt::format(fmt::runtime(text), value);
}

// Gives an empty string when the digest could not be computed.
std::string sha256_hex(std::string_view text) {
    auto digest = sha256(byte_view(text));
    return digest ? hex_encode(*digest) : std::string();
}

// Accepts 1 to 128 characters, starting with a capital: "API_KEY2" passes, while "api_key", "_KEY"
// and "2KEY" do not. The names later go unquoted into the remote command line, so this narrow set
// also keeps shell characters out of it.
bool valid_variable_name(std::string_view name) {
    if (name.empty() || name.size() > 128 || name[0] < 'A' || name[0] > 'Z') return false;
    return std::ranges::all_of(
        name, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Steps 1 to 7: everything that can be refused before Corvane is asked.
Result<std::shared_ptr<terminal::TerminalSession>> check_request(terminal::SessionTable& table,
                                                                 const terminal::AiRunRequest& request) {
    // The checks go from the request alone to the session, the variables and the machine; the
    // first that fails decides which error the caller sees.
    if (!terminal::plain_command_text(request.command))
        return std::unexpected(
            fail(t::command_invalid, filled(t::command_invalid_message, std::to_string(ai_command_limit))));
    const bool agent = request.origin.kind == AiRunOriginKind::mcp;
    if (agent && ssh::command_elevates(request.command))
        return std::unexpected(fail(t::root_needs_elevate, t::root_needs_elevate_message));
    auto session = terminal::find_terminal_session(table, request.session_id);
    if (!session) return std::unexpected(fail(t::not_found, t::session_ended));
    // A person can confirm a dangerous command, but an MCP agent cannot: for that origin the
    // refusal stands even when the request says confirmed.
    if (is_dangerous_command(request.command) && (!request.confirmed || agent))
        return std::unexpected(fail(t::confirm_required, t::confirm_required_message));
    if (!request.variables.empty()) {
        if (request.variables.size() > ai_run_var_limit)
            return std::unexpected(
                fail(t::too_many_vars, filled(t::too_many_vars_message, std::to_string(ai_run_var_limit))));
        for (std::size_t i = 0; i < request.variables.size(); ++i) {
            // Here secret is the binding's vault item, not the value that the item holds.
            const auto& [name, secret] = request.variables[i];
            if (!valid_variable_name(name))
                return std::unexpected(fail(t::var_invalid, t::var_invalid_message));
            if (is_reserved_variable(name))
                return std::unexpected(
                    fail(t::reserved_variable, filled(t::reserved_variable_message, name)));
            // Compares with the earlier names only, so the second use of a name is the one
            // refused. The list's size was limited above, which keeps this double loop short.
            for (std::size_t j = 0; j < i; ++j)
                if (request.variables[j].var == name)
                    return std::unexpected(fail(t::var_repeated, filled(t::var_repeated_message, name)));
            if (trim_space(secret).empty() || utf8_length(secret) > ai_run_secret_limit)
                return std::unexpected(fail(t::secret_required, filled(t::secret_required_message, name)));
        }
    }
    if (!table.runner->ai_runs_supported())
        return std::unexpected(
            fail(t::not_on_windows_yet, filled(t::not_on_windows_yet_message, t::ai_run_feature)));
    // Only a server session needs the ssh program. run_approved_command relies on this check when
    // it reads table.ssh_client without testing it.
    if (!session->local && !table.ssh_client)
        return std::unexpected(fail(
            t::ssh_missing, fmt::format(fmt::runtime(t::ssh_missing_message), t::ssh_program, t::run_it)));
    return session;
}

void drop_old_approvals(std::map<std::string, terminal::SessionTable::KeptAiRunApproval>& kept,
                        Clock::time_point now) {
    // An entry goes as soon as its age reaches the limit. Both users of the map call this first,
    // with its mutex held.
    std::erase_if(kept, [&](const auto& entry) { return now - entry.second.kept_at >= kept_approval_life; });
}

bool holds_line_end_or_nul(std::string_view value) {
    // The length is given because a view made from the bare literal would stop at the NUL and
    // leave it out of the search.
    return value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

// The released values, one per name in the names' order. A value of more than one line would
// end at its line feed on the script's `read` and give its next line to the next variable, so it
// is refused before anything runs.
Result<std::vector<NamedValue>> open_values(SecretBytes plaintext, const std::vector<std::string>& names) {
    {
        // This first reading only looks for values with line ends. Its block closes before the
        // plaintext is moved on, and a missing or wrongly typed value is passed over here and left
        // to open_released_values.
        const Result<SecretJson> read = parse_json<SecretJson>(text_view(plaintext.view()));
        if (read && read->is_object())
            if (const auto given = read->find("values"); given != read->end() && given->is_object())
                for (const auto& name : names)
                    if (const auto it = given->find(name); it != given->end() && it->is_string())
                        if (holds_line_end_or_nul(secret_view(it->get_ref<const SecretString&>())))
                            return std::unexpected(value_not_single_line());
    }
    auto opened = TRY(ssh_run::open_released_values(std::move(plaintext), names));
    std::vector<NamedValue> values;
    values.reserve(opened.size());
    for (auto& [name, value] : opened) values.push_back({std::move(name), std::move(value)});
    return values;
}

// The associated data the release must carry, read with the one reader of sealed answers.
Result<std::string> expected_release_aad(const AiRunReleased& released,
                                         const std::optional<std::string>& device,
                                         std::string_view target_key, std::string_view command_sha256) {
    // Every mismatch gives this same failure, so the caller learns that the release belongs to
    // another run but not which part differed.
    const Failure other = fail(ssh_run::texts::support::seal_invalid, ssh_run::texts::support::another_run);
    const auto sealed = release_aad(released.sealed, ssh_run::texts::support::ai_run_context);
    if (!sealed) return std::unexpected(other);
    // The device is compared only when this side knows its own device header.
    if (device && sealed->reference != *device) return std::unexpected(other);
    std::vector<ssh_run::EnvVariable> variables;
    for (const auto& var : released.vars) variables.push_back({var.var, var.item_id, var.field});
    // The text is rebuilt from what this side knows: the target, the command's hash and the
    // variables with their items and fields. A release sealed for another host or command
    // therefore gives a different string and is refused before anything is opened.
    const std::string expected =
        fmt::format("v1|{}|{}|{}|{}|{}", ssh_run::texts::support::ai_run_context, sealed->reference,
                    target_key, command_sha256, ssh_run::env_spec_text(variables));
    if (sealed->aad != expected) return std::unexpected(other);
    return sealed->aad;
}

}  // namespace

// Ties a kept key to one exact run. Session "s1", hash "ab12", the panel origin and TOKEN from
// item "i7" give "s1|ab12|panel|TOKEN=i7". The variables keep the request's order, so a retry that
// lists them in another order counts as another run.
std::string ai_run_key(const terminal::AiRunRequest& request, std::string_view command_sha256) {
    std::string variables;
    for (const auto& binding : request.variables) {
        if (!variables.empty()) variables.push_back(',');
        variables += binding.var + "=" + binding.item;
    }
    return fmt::format("{}|{}|{}|{}", request.session_id, command_sha256, request.origin.label(), variables);
}

void keep_approved_ai_run(terminal::SessionTable& table, const std::string& approval_id,
                          credentials::OneTimeKey key, std::string run_key) {
    std::lock_guard lock(table.kept_ai_runs_mutex);
    const auto now = table.clock.now();
    drop_old_approvals(table.kept_ai_runs, now);
    // Keeping a key under an id already present replaces the old key and starts its life again.
    table.kept_ai_runs.insert_or_assign(
        approval_id, terminal::SessionTable::KeptAiRunApproval{std::move(key), std::move(run_key), now});
}

Result<credentials::OneTimeKey> take_kept_approval(terminal::SessionTable& table,
                                                   const std::string& approval_id, std::string_view run_key) {
    std::lock_guard lock(table.kept_ai_runs_mutex);
    // Expired entries go first, so an approval that came too late is answered in the same way as
    // one never asked for.
    drop_old_approvals(table.kept_ai_runs, table.clock.now());
    const auto it = table.kept_ai_runs.find(approval_id);
    if (it == table.kept_ai_runs.end())
        return std::unexpected(fail(t::approval_invalid, t::approval_not_asked));
    // An entry of another run stays where it is, for its own run.
    if (it->second.run_key != run_key)
        return std::unexpected(fail(t::approval_invalid, t::approval_other_run));
    // The key is moved out and its entry erased under the same lock, so one approval serves one
    // attempt. A second take fails unless run_ai_command has put the key back.
    auto key = std::move(it->second.key);
    table.kept_ai_runs.erase(it);
    return key;
}

Result<terminal::AiRunOutcome> run_ai_command(terminal::SessionTable& table,
                                              const terminal::AiRunRequest& request) {
    const auto session = TRY(check_request(table, request));
    const std::string digest = sha256_hex(request.command);
    const std::string run_key = ai_run_key(request, digest);
    const bool with_values = !request.variables.empty();

    // A key exists only when values are wanted. A retry with an approval id takes back the key of
    // the first ask, so the public key sent again is the one that went with the approval.
    std::optional<credentials::OneTimeKey> key;
    if (with_values) {
        if (request.approval_id)
            key.emplace(TRY(take_kept_approval(table, *request.approval_id, run_key)));
        else
            key.emplace(TRY(credentials::one_time_key()));
    }

    AiRunExecuteRequest ask;
    ask.command = request.command;
    ask.origin = request.origin.label();
    // A confirmation from an MCP agent is not passed on as one.
    ask.confirmed = request.confirmed && request.origin.kind != AiRunOriginKind::mcp;
    // A window-local session is asked about without its id, just as the terminal upkeep leaves it
    // out of the heartbeat.
    if (!session->window_local()) ask.session_id = request.session_id;
    ask.env = request.variables;
    if (key) ask.public_key = key->public_key_text();
    ask.approval_id = request.approval_id;

    auto answer = ai_run_execute(*table.calls, ask);
    if (!answer) {
        // When the server was not reached, the key taken above goes back under its approval id, so
        // the same approval can be tried again. It also gets a fresh life there.
        if (credentials::server_not_reached(answer.error().code) && request.approval_id && key)
            keep_approved_ai_run(table, *request.approval_id, std::move(*key), run_key);
        return std::unexpected(answer.error());
    }
    if (auto* pending = std::get_if<AiRunPending>(&*answer)) {
        // Nothing runs yet. The private half waits under the new approval id until the request
        // comes again with that id.
        if (key) keep_approved_ai_run(table, pending->approval_id, std::move(*key), run_key);
        return terminal::AiRunApproval{pending->approval_id, pending->instruction};
    }
    const bool released = std::holds_alternative<AiRunReleased>(*answer);
    // Values must come exactly when they were asked for: a bare admission for a request with
    // variables is refused, and so is a release for one without.
    if (released != with_values) return std::unexpected(fail(t::unexpected_answer, t::not_this_kind));

    const RunTarget& target =
        released ? std::get<AiRunReleased>(*answer).target : std::get<AiRunAdmitted>(*answer).target;
    // The server's target must be the session the user sees: local for a local shell, or the same
    // host and port for a server.
    const bool right_kind =
        session->local ? target.local
                       : !target.local && target.host == session->host && target.port == session->port;
    if (!right_kind) return std::unexpected(fail(t::unexpected_answer, t::another_target));

    // Without variables there is no release, so the run has nothing to feed and nothing to report.
    if (!released) return run_approved_command(table, *session, target, request.command, {}, std::nullopt);

    auto& release = std::get<AiRunReleased>(*answer);
    // Values are accepted only for a request that already carried an approval id, never as the
    // direct answer to a first ask.
    if (!request.approval_id) return std::unexpected(fail(t::unexpected_answer, t::released_without_tap));
    // The names are compared position by position: a request for A and B does not match a release
    // for B and A. The order matters because the values are later fed to the script by position.
    bool same_run = release.command_sha256 == digest && release.vars.size() == request.variables.size();
    for (std::size_t i = 0; same_run && i < release.vars.size(); ++i)
        same_run = release.vars[i].var == request.variables[i].var;
    // A server session also has to be anchored to its own vault item.
    if (!session->local && release.anchor_item_id != session->item_id) same_run = false;
    if (!same_run) return std::unexpected(fail(t::unexpected_answer, t::another_run));

    const auto device = table.calls->device_header();
    const std::string target_key = ssh_run::run_target_key(
        ssh_run::RunTarget{target.local, target.ssh_host, target.host_fingerprint}, session->item_id);
    const std::string aad = TRY(expected_release_aad(release, device, target_key, digest));
    // The one-time key is used up here, whether or not the opening succeeds.
    SecretBytes plaintext = TRY(credentials::open_sealed_answer(std::move(*key), release.sealed, aad));
    key.reset();
    std::vector<std::string> names;
    for (const auto& binding : request.variables) names.push_back(binding.var);
    const RunRelease run_release{release.release_id, release.anchor_item_id};
    auto values = open_values(std::move(plaintext), names);
    if (!values) {
        // A value with a line end is reported as a run that did not start, with the reason
        // "refused".
        if (values.error().code == value_not_single_line().code)
            (void)ai_run_report(*table.calls, AiRunReport{run_release.release_id, run_release.anchor_item_id,
                                                          false, 0, std::string("refused")});
        return std::unexpected(values.error());
    }
    return run_approved_command(table, *session, target, request.command, std::move(*values), run_release);
}

// ---- the run ------------------------------------------------------------------------------------

namespace {

std::string base64_of(std::string_view text) {
    return base64_encode(byte_view(text));
}

void report_ai_run(terminal::TerminalCalls& calls, const std::optional<RunRelease>& release, bool ran,
                   std::optional<std::int32_t> exit, std::optional<std::string> reason) {
    // Commands without released values pass no release and send no report. A missing exit code
    // goes out as 0, so the ran flag has to be read first.
    if (!release) return;
    // The outcome does not depend on the report, nor on its failure.
    (void)ai_run_report(calls, AiRunReport{release->release_id, release->anchor_item_id, ran,
                                           exit.value_or(0), std::move(reason)});
}

// run_approved_command calls this on each way out. RunMasks keeps its own copies of the forms, so
// masking does not depend on these values.
void wipe_values(std::vector<NamedValue>& values) {
    for (auto& value : values) value.value.clear();
    values.clear();
}

// 16 random bytes make 32 hex characters, or nothing when the system gives no random bytes.
std::optional<std::string> new_nonce() {
    auto bytes = random_bytes(16);
    if (!bytes) return std::nullopt;
    return hex_encode(*bytes);
}

// A byte that means something in a pattern, written with a backslash.
bool pattern_meta(char c) {
    return std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos;
}

struct CodeFree {
    void operator()(pcre2_code* code) const { libpcre2().pcre2_code_free(code); }
};
struct MatchFree {
    void operator()(pcre2_match_data* data) const { libpcre2().pcre2_match_data_free(data); }
};

}  // namespace

struct RunMasks::Mask {
    // The view points into forms_, which therefore must stay unchanged for as long as the masks
    // are used.
    std::string_view form;  // into forms_
    std::string replacement;
    std::unique_ptr<pcre2_code, CodeFree> code;
    // Decides which of PCRE2's two match functions apply_in_turn calls.
    bool jit = false;
};

RunMasks::RunMasks(std::span<const NamedValue> values) {
    forms_.reserve(values.size());
    // All forms are stored before the first view of them is taken below.
    for (const auto& value : values) forms_.push_back(released_value_forms(value.value.view()));
    for (std::size_t i = 0; i < values.size(); ++i)
        for (const auto& form : forms_[i]) {
            Mask mask;
            mask.form = form.view();
            // The reader sees which variable stood there but not its value: "hunter22" held by
            // DB_PASS shows as "[DB_PASS]".
            mask.replacement = "[" + values[i].name + "]";
            masks_.push_back(std::move(mask));
        }
    // Longer forms come first, so that a short value inside a longer one does not break it up.
    // With A as "abcd" and B as "abcdef", the text "abcdef" becomes "[B]" and not "[A]ef".
    std::ranges::stable_sort(masks_,
                             [](const Mask& a, const Mask& b) { return a.form.size() > b.form.size(); });
    // A single walk can replace masking in turn only if no form can match text that a replacement
    // put in. Brackets in a form rule it out, and so does a form found inside a replacement: the
    // value "TOKE" would match within "[TOKEN]".
    const bool walkable = std::ranges::all_of(masks_, [&](const Mask& mask) {
        return FormWalk::walkable(mask.form) && mask.form.find_first_of("[]") == std::string_view::npos &&
               std::ranges::none_of(masks_, [&](const Mask& other) {
                   return other.replacement.find(mask.form) != std::string::npos;
               });
    });
    if (walkable && !masks_.empty()) {
        std::vector<std::string_view> forms;
        // The forms keep the order of masks_, because apply uses a match's form number as an index
        // into masks_.
        for (const auto& mask : masks_) forms.push_back(mask.form);
        walk_ = std::make_unique<FormWalk>(forms);
    }
}

void RunMasks::compile_patterns() const {
    // Patterns are needed only when there is no walk, so they are built on first use. The once
    // flag lets several threads call apply on the same object.
    std::call_once(compiled_, [this] {
        for (auto& mask : masks_) {
            SecretText pattern;
            for (std::size_t i = 0; i < mask.form.size(); ++i) {
                // An optional line break is allowed between any two bytes, so a value wrapped over
                // lines is still found. For "abcd" the pattern begins a(?:\r?\n)?b and matches
                // "ab", a line end and "cd" as well.
                if (i > 0) pattern += "(?:\\r?\\n)?";
                if (pattern_meta(mask.form[i])) pattern += '\\';
                pattern += mask.form[i];
            }
            int error = 0;
            PCRE2_SIZE offset = 0;
            // No options are set, so the pattern works on plain bytes and need not be valid UTF-8.
            // If it does not compile, the code stays null and apply_in_turn searches for the exact
            // form instead.
            mask.code.reset(libpcre2().pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()),
                                                     pattern.size(), 0, &error, &offset, nullptr));
            // When just-in-time compiling is not available, the flag stays false and the ordinary
            // matcher is used.
            if (mask.code) mask.jit = libpcre2().pcre2_jit_compile(mask.code.get(), PCRE2_JIT_COMPLETE) == 0;
        }
    });
}

// Defined here because Mask is complete only in this source file.
RunMasks::~RunMasks() = default;

std::string RunMasks::apply(std::string_view text) const {
    // Without masks there is no walk either; the other path then returns the text unchanged.
    if (!walk_) return apply_in_turn(text);
    const std::vector<FormMatch> taken = walk_->take(text);
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    // Copies the text between matches and puts each name in place of its value, which needs the
    // matches in text order and without overlap. In "x=hunter22;" the match covers bytes 2 to 10
    // and the result is "x=[DB_PASS];".
    for (const FormMatch& match : taken) {
        out.append(text, at, match.begin - at);
        out += masks_[match.form].replacement;
        at = match.end;
    }
    out.append(text, at);
    return out;
}

std::string RunMasks::apply_in_turn(std::string_view input) const {
    compile_patterns();
    std::string text(input);
    // Each mask works on the result of the one before, so the order set in the constructor,
    // longest first, matters here too.
    for (const auto& mask : masks_) {
        std::string out;
        out.reserve(text.size());
        if (!mask.code) {
            // Without a pattern, exact occurrences only.
            std::size_t at = 0;
            for (std::size_t found; (found = text.find(mask.form, at)) != std::string::npos;
                 at = found + mask.form.size()) {
                out.append(text, at, found - at);
                out += mask.replacement;
            }
            out.append(text, at);
        } else {
            std::unique_ptr<pcre2_match_data, MatchFree> data(
                libpcre2().pcre2_match_data_create_from_pattern(mask.code.get(), nullptr));
            const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
            std::size_t at = 0;
            while (at <= text.size()) {
                const int found = mask.jit ? libpcre2().pcre2_jit_match(mask.code.get(), subject, text.size(),
                                                                        at, 0, data.get(), nullptr)
                                           : libpcre2().pcre2_match(mask.code.get(), subject, text.size(), at,
                                                                    0, data.get(), nullptr);
                // PCRE2 gives a negative number when nothing more matches; the rest of the text is
                // added after the loop.
                if (found < 0) break;
                const PCRE2_SIZE* range = libpcre2().pcre2_get_ovector_pointer(data.get());
                out.append(text, at, range[0] - at);
                out += mask.replacement;
                // Forms have at least 4 bytes, so a match is not empty in practice; the extra step
                // only makes sure that the loop moves forward.
                at = range[1] > range[0] ? range[1] : range[0] + 1;
            }
            if (at < text.size()) out.append(text, at);
        }
        // The text before this mask may still hold values, so it is wiped before the new text
        // takes its place.
        wipe(text);
        text = std::move(out);
    }
    return text;
}

// Lists the spellings in which a value may turn up in output: as it is, percent-encoded, inside
// JSON, in base64 and in hex. A command that prints its secret in one of these forms is then
// masked as well. The result has no duplicates and runs from longest to shortest.
std::vector<SecretText> released_value_forms(std::string_view value) {
    std::vector<SecretText> forms;
    // A value that is not valid UTF-8 gets only the base64 and hex forms.
    if (utf8_valid(value)) {
        forms.emplace_back(value);
        SecretText percent;
        constexpr std::string_view digits = "0123456789ABCDEF";
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            // These characters stay as they are in a URL; any other byte becomes a percent sign
            // and two hex digits, so "p@ss" gives "p%40ss".
            if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
                percent += c;
            } else {
                percent += '%';
                percent += digits[byte >> 4];
                percent += digits[byte & 15];
            }
        }
        forms.push_back(std::move(percent));
        // As a JSON writer puts it between quotes.
        SecretText json_form;
        for (const char c : value) {
            const auto byte = static_cast<unsigned char>(c);
            switch (c) {
                case '"':
                    json_form += "\\\"";
                    break;
                case '\\':
                    json_form += "\\\\";
                    break;
                case '\b':
                    json_form += "\\b";
                    break;
                case '\f':
                    json_form += "\\f";
                    break;
                case '\n':
                    json_form += "\\n";
                    break;
                case '\r':
                    json_form += "\\r";
                    break;
                case '\t':
                    json_form += "\\t";
                    break;
                default:
                    if (byte < 0x20) {
                        json_form += "\\u00";
                        json_form += "0123456789abcdef"[byte >> 4];
                        json_form += "0123456789abcdef"[byte & 15];
                    } else {
                        json_form += c;
                    }
            }
        }
        // Some JSON writers also escape the slash, so "ab/cd" is listed as "ab\/cd" too. Without a
        // slash both forms are equal, and one is removed below.
        SecretText slashed;
        for (const char c : json_form.view()) {
            if (c == '/') slashed += '\\';
            slashed += c;
        }
        forms.push_back(std::move(json_form));
        forms.push_back(std::move(slashed));
    }
    std::string standard = base64_encode(byte_view(value));
    // Base64 is listed in both alphabets, with and without padding. The value "abcd" gives
    // "YWJjZA==" and "YWJjZA"; equal results from the two alphabets fall out as duplicates.
    std::string url = base64url_encode(byte_view(value));
    std::string padded_url = url;
    while (padded_url.size() % 4 != 0) padded_url.push_back('=');
    std::string bare = standard;
    while (!bare.empty() && bare.back() == '=') bare.pop_back();
    std::string lower = hex_encode(byte_view(value));
    std::string upper = lower;
    // Only the letters a to f change; subtracting 32 gives the ASCII capital.
    std::ranges::transform(upper, upper.begin(),
                           [](char c) { return c >= 'a' && c <= 'f' ? char(c - 32) : c; });
    for (std::string* form : {&standard, &bare, &padded_url, &url, &lower, &upper})
        forms.emplace_back(std::move(*form));

    // Shorter forms would mask ordinary text all over the output. For the value "abc" the plain
    // form goes, but "YWJj" and "616263" stay. The cut-off search in scan_run_output also counts
    // on forms that are not empty.
    std::erase_if(forms, [](const SecretText& form) { return form.size() < 4; });
    // unique removes only neighbours, so equal forms are first sorted together; the order by
    // length is made afterwards.
    std::ranges::sort(forms, [](const SecretText& a, const SecretText& b) { return a.view() < b.view(); });
    const auto repeated = std::ranges::unique(
        forms, [](const SecretText& a, const SecretText& b) { return a.view() == b.view(); });
    forms.erase(repeated.begin(), repeated.end());
    std::ranges::stable_sort(forms,
                             [](const SecretText& a, const SecretText& b) { return a.size() > b.size(); });
    return forms;
}

std::string scan_run_output(std::string_view input, const RunMasks& masks,
                            std::span<const std::string_view> earlier) {
    std::string text(input);
    // Output this close to the limit may have been cut off in the middle of a value, and a partial
    // value matches no mask. The end is therefore trimmed before masking.
    if (text.size() >= run_output_limit - 64) {
        // A character cut in half can leave replacement characters at the end, which would hide
        // the partial value before them.
        constexpr std::string_view replacement = "\xEF\xBF\xBD";
        while (text.ends_with(replacement)) text.resize(text.size() - replacement.size());
        // For each form the longest proper beginning at the end of the text is cut away. With
        // "hunter22" and a text ending in "hunt", lengths 7, 6 and 5 fail and length 4 matches, so
        // four bytes go. A complete form is left for the masks.
        for (const auto& forms : masks.forms())
            for (const auto& form : forms)
                for (std::size_t length = form.size() - 1; length >= 1; --length)
                    if (std::string_view(text).ends_with(form.view().substr(0, length))) {
                        // Moves back over UTF-8 continuation bytes, so the cut does not fall
                        // inside a character.
                        std::size_t cut = text.size() - length;
                        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
                        text.resize(cut);
                        break;
                    }
        text += t::cut_note;
    }
    // This run's values are replaced by their names first; the redactor then deals with values
    // from earlier runs and its own rules. The copy that still holds the values is wiped in
    // between.
    std::string masked = masks.apply(text);
    wipe(text);
    return redact_terminal_text(masked, earlier).text;
}

// The order decides: a timeout wins over any message, and a host key message wins over "Permission
// denied". Everything else gives "ssh_failed", even a run that went well, so the result means
// something only once the run is known to have failed.
std::string_view classify_run_failure(const terminal::RunOutput& result) {
    if (result.timed_out) return "timeout";
    const std::string_view err = result.stderr_text;
    if (err.find("Host key verification failed") != std::string_view::npos ||
        err.find("REMOTE HOST IDENTIFICATION HAS CHANGED") != std::string_view::npos)
        return "host_key_mismatch";
    if (err.find("Permission denied") != std::string_view::npos) return "login_refused";
    return "ssh_failed";
}

std::string ai_run_transcript(std::string_view command, std::size_t values, std::optional<std::int32_t> exit,
                              bool timed_out, std::string_view stdout_text, std::string_view stderr_text) {
    const std::string title =
        values == 0 ? "AI ran"
                    : fmt::format("AI ran (with {} {})", values, values == 1 ? "secret" : "secrets");
    // Title and end line are dimmed with terminal codes, which sets them apart from the output
    // between them.
    std::string out = fmt::format("\r\n\x1b[2m── {}: {} ──\x1b[0m\r\n", title, command);
    for (const std::string_view stream : {stdout_text, stderr_text}) {
        if (stream.empty()) continue;
        std::string lines;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            // Line ends become CR LF, since a bare LF on a terminal moves down without going back
            // to the first column. A CR before LF is dropped and added again, so "a\r\nb\n"
            // becomes "a\r\nb\r\n" without a doubled CR; a lone CR stays.
            if (stream[i] == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n') continue;
            if (stream[i] == '\n') lines += '\r';
            lines += stream[i];
        }
        // Finishes an open last line so that the next stream or the end line starts on a line of
        // its own.
        if (!stream.ends_with('\n')) lines += "\r\n";
        out += lines;
    }
    const std::string end = timed_out ? "stopped: out of time"
                            : exit    ? fmt::format("exit {}", *exit)
                                      : std::string("no exit code");
    out += fmt::format("\x1b[2m── {} ──\x1b[0m\r\n", end);
    return out;
}

std::vector<std::string> remote_run_words(std::string_view nonce, std::string_view command,
                                          const std::vector<std::string>& names) {
    // The script reads these by position, so their order must stay. Command and watcher travel in
    // base64, whose characters need no quoting when the words are joined with spaces. Only the
    // names are listed here; the values go over standard input and stay out of the argument list.
    std::vector<std::string> words = {std::string(t::run_label), std::string(nonce), base64_of(command),
                                      base64_of(t::run_watcher_script)};
    words.insert(words.end(), names.begin(), names.end());
    return words;
}

std::vector<std::string> ssh_run_args(std::string_view ssh_program, std::string_view agent_socket,
                                      std::string_view login, std::string_view host, std::uint16_t port,
                                      std::string_view remote_command) {
    // BatchMode stops ssh from asking for a password that nobody could type, and -T asks for no
    // terminal. The "--" keeps a host that begins with a dash from being read as an option. The
    // program stays first because the caller inserts the pinned options right behind it.
    return {std::string(ssh_program),
            "-o",
            "IdentityAgent=" + std::string(agent_socket),
            "-o",
            "ForwardAgent=no",
            "-o",
            "BatchMode=yes",
            "-o",
            "LogLevel=ERROR",
            "-T",
            "-l",
            std::string(login),
            "-p",
            std::to_string(port),
            "--",
            std::string(host),
            std::string(remote_command)};
}

Result<terminal::AiRunOutcome> run_approved_command(terminal::SessionTable& table,
                                                    terminal::TerminalSession& session,
                                                    const RunTarget& target, std::string_view command,
                                                    std::vector<NamedValue> values,
                                                    const std::optional<RunRelease>& release) {
    // A new nonce for each run makes its marker line unlike anything the command is likely to
    // print by itself.
    const auto nonce = new_nonce();
    if (!nonce) {
        wipe_values(values);
        return std::unexpected(fail(t::run_failed, filled(t::not_started_message, "no random nonce")));
    }
    const std::string marker = fmt::format("{}-{}", t::marker_prefix, *nonce);
    auto dir = ssh::make_private_dir();
    if (!dir) {
        wipe_values(values);
        return std::unexpected(dir.error());
    }
    std::vector<std::string> names;
    for (const auto& value : values) names.push_back(value.name);

    const bool server = !session.local;
    std::vector<std::string> argv;
    if (server) {
        const auto pinned = ssh_run::pinned_ssh_options();
        auto probe = ssh::ssh_command_base(session.host, session.port, "probe", std::string("true"));
        // The pinned options go right behind the program name, ahead of the words that
        // ssh_command_base put there.
        probe.insert(probe.begin() + 1, pinned.begin(), pinned.end());
        const ssh::SshSettingsReader reader = [&table](const std::vector<std::string>& words) {
            return table.runner->resolve_ssh_destination(words);
        };
        // Makes the options that hold ssh to the host key the server named in the target. If they
        // cannot be made, no connection is tried and the release is reported as not run.
        auto options = ssh_run::ssh_args_for_pinned_host(pinned, target.host_fingerprint, target.ssh_host,
                                                         probe, reader, *dir);
        if (!options) {
            wipe_values(values);
            const bool mismatch = options.error().code == "host_key_mismatch";
            report_ai_run(*table.calls, release, false, std::nullopt,
                          std::string(mismatch ? "host_key_mismatch" : "refused"));
            Failure failed = options.error();
            failed.message = fmt::format("{} {}", failed.message, t::connection_explanation);
            return std::unexpected(failed);
        }
        auto quoted = shell_quote(t::ai_run_script);
        // With sh -c, the first word after the script becomes $0. The label is therefore $0, the
        // nonce $1, the command $2, the watcher $3, and the variable names start at $4.
        std::string remote = "sh -c " + quoted.value_or("");
        for (const auto& word : remote_run_words(*nonce, command, names)) remote += " " + word;
        argv = ssh_run_args(table.ssh_client->string(), session.agent_socket, session.login, session.host,
                            session.port, remote);
        // ssh keeps the first value it gets for an option, so the pinned ones stand before those
        // from ssh_run_args and win over them.
        argv.insert(argv.begin() + 1, options->begin(), options->end());
    } else {
        argv = ssh_run::local_env_run_argv(session.environment, *nonce, command, names);
    }

    const terminal::StopFlag stop = std::make_shared<std::atomic<bool>>(false);
    {
        // The flag is listed with the session for as long as the run lasts, so that ending the
        // session can reach the run. The mutex is not held while the command runs.
        std::lock_guard lock(session.cancel_mutex);
        session.cancel_flags.push_back(stop);
    }
    std::chrono::nanoseconds limit;
    {
        // The limit is copied, so a change made during a run counts only for later runs.
        std::lock_guard lock(table.ai_limit_mutex);
        limit = table.ai_run_limit;
    }
    std::atomic<bool> fed{false};
    // Called when the marker appears. Each value goes out as one line in the order of the names,
    // so "a1" and "b2" are sent as "a1\nb2\n"; this is why open_values refuses values with line
    // ends. Without values the input is empty, but fed is still set.
    const terminal::OnMarker feed_run_values = [&](const std::string&) -> std::optional<std::string> {
        std::string input;
        for (const auto& value : values) {
            input += value.value.view();
            input += '\n';
        }
        fed = true;
        return input;
    };
    auto result = table.runner->run_local(marker, argv, limit, feed_run_values, stop);
    {
        std::lock_guard lock(session.cancel_mutex);
        std::erase(session.cancel_flags, stop);
    }
    // The private directory had to last until ssh was done with it; it is given up here on success
    // and failure alike.
    dir = ssh::PrivateDir();

    if (!result) {
        wipe_values(values);
        report_ai_run(*table.calls, release, false, std::nullopt, std::string("ssh_failed"));
        return std::unexpected(fail(t::run_failed, filled(t::not_started_message, result.error().text)));
    }
    // The marker line shows that the script got as far as starting. It is taken out because it is
    // no part of the command's output.
    const bool seen = has_marker_line(result->stdout_text, marker);
    const std::string out = remove_marker_line(result->stdout_text, marker);

    std::vector<SecretBytes> earlier;
    {
        // The forms are copied so that the lock is not held during the scan. The views point into
        // these copies and are cleared before them.
        std::lock_guard lock(session.released_mutex);
        for (const auto& form : session.released) earlier.emplace_back(form.view());
    }
    std::vector<std::string_view> earlier_views;
    for (const auto& form : earlier) earlier_views.push_back(text_view(form.view()));
    const RunMasks masks(values);
    std::string stdout_text = scan_run_output(out, masks, earlier_views);
    std::string stderr_text = scan_run_output(result->stderr_text, masks, earlier_views);
    earlier_views.clear();
    earlier.clear();

    const std::string_view reason = classify_run_failure(*result);
    // ssh itself exits with 255 when the connection fails, so the explanation is added only for
    // that code on a server.
    if (server && result->exit == 255 && (reason == "ssh_failed" || reason == "host_key_mismatch"))
        stderr_text += fmt::format("\n{}\n", t::connection_explanation);

    // The transcript gets the masked texts only, so the session's output does not show the values
    // of this run.
    terminal::push_output(
        session,
        ai_run_transcript(command, values.size(), result->exit, result->timed_out, stdout_text, stderr_text),
        table.clock);

    // Added after the scan, so that this run's values appear under their variable names. Later
    // runs find them in the earlier list.
    if (!values.empty()) {
        std::lock_guard lock(session.released_mutex);
        for (const auto& forms : masks.forms())
            for (const auto& form : forms) session.released.emplace_back(byte_view(form.view()));
        std::ranges::sort(session.released, [](const SecretBytes& a, const SecretBytes& b) {
            return std::ranges::lexicographical_compare(a.view(), b.view());
        });
        // The same value released twice is kept once; the sort above puts equal entries side by
        // side.
        const auto repeated =
            std::ranges::unique(session.released, [](const SecretBytes& a, const SecretBytes& b) {
                return std::ranges::equal(a.view(), b.view());
            });
        session.released.erase(repeated.begin(), repeated.end());
    }
    wipe_values(values);

    // A run counts only if the marker came, the input was sent and the command finished with an
    // exit code in time. A local command that exits with 1 has run. On a server 255 does not
    // count, because it cannot be told apart from ssh's own failure.
    const bool ran = seen && fed && !result->timed_out && result->exit && !(server && *result->exit == 255);
    if (ran)
        report_ai_run(*table.calls, release, true, result->exit, std::nullopt);
    else
        report_ai_run(*table.calls, release, false, std::nullopt, std::string(reason));
    // Once the process was started the caller gets this result, even when the report says that the
    // command did not run; the exit code and the error text tell the rest.
    return terminal::AiRunFinished{std::move(stdout_text), std::move(stderr_text), result->exit,
                                   result->timed_out};
}

}  // namespace tavlin::terminal_safety
