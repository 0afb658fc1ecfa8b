/*
 * Turns terminal sessions into what the window and an assistant can use. The commands look up
 * shared state on the app (Terminal, TerminalHost, the session table), check it, hand the work to
 * session helpers and wrap the outcome as JSON or a CommandError. terminal_status posts a status
 * request and stores the answer in TerminalHost, whose flags terminal_open_local and
 * terminal_palavine_local_set consult before they act. For an assistant, session_assist_window
 * copies a session's scrollback and passes it through control stripping, line replay, redaction
 * and cutting, in that order. The remaining helpers check or shape the JSON and text of AI runs.
 */
#include "terminal/terminal_sessions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "app_base/not_available.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "credentials/desktop_client.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_local.hpp"

namespace tavlin::terminal {

// ---- AI and suggestion runs from the window ------------------------------------------------------

std::string AiRunOrigin::label() const {
    switch (kind) {
        case AiRunOriginKind::panel:
            return "panel";
        case AiRunOriginKind::panel_web:
            return "panel_web";
        case AiRunOriginKind::mcp:
            break;
    }
    // Reached by leaving the switch for the mcp kind, which is the one label that carries data:
    // agent "x" gives "mcp:x".
    return "mcp:" + agent;
}

// The "state" key tells the two shapes apart, so a caller reads it first: "approval_required"
// comes with an id and instruction, "ran" with the output fields.
OrderedJson ai_run_answer(const AiRunOutcome& outcome) {
    if (const auto* approval = std::get_if<AiRunApproval>(&outcome))
        return OrderedJson{{"state", "approval_required"},
                           {"approval_id", approval->approval_id},
                           {"instruction", approval->instruction}};
    const auto& ran = std::get<AiRunFinished>(outcome);
    // exit is written as null when the run has no exit code, so the key is present either way and
    // null must not be read as success.
    return OrderedJson{{"state", "ran"},
                       {"exit", ran.exit ? OrderedJson(*ran.exit) : OrderedJson(nullptr)},
                       {"stdout", ran.stdout_text},
                       {"stderr", ran.stderr_text},
                       {"timed_out", ran.timed_out}};
}

bool plain_command_text(std::string_view text) {
    // Printable ASCII only, so characters and bytes are the same count.
    if (text.empty() || text.size() > 1000) return false;
    // Bytes above 0x7e are refused whether char is signed or not: as signed they are negative and
    // fall under 0x20. Tabs and newlines fail here too, so the text is a single line.
    if (std::ranges::any_of(text, [](char c) { return c < 0x20 || c > 0x7e; })) return false;
    if (text.find_first_not_of(' ') == std::string_view::npos) return false;
    // Three spaces in a row pass, four do not. Text made of spaces alone was already refused
    // above.
    return text.find("    ") == std::string_view::npos;
}

// A missing or null env is a valid empty list, while anything else must be an array of objects
// with string "var" and "item". One bad entry fails the whole list, so a caller never gets a
// partial set. Order and duplicates are kept, extra keys are ignored, and the strings' contents
// are not checked here.
Result<std::vector<EnvBinding>> read_env_bindings(const std::optional<Json>& env) {
    std::vector<EnvBinding> bindings;
    if (!env || env->is_null()) return bindings;
    const Failure invalid = failure(texts::ai::env_invalid, texts::ai::env_invalid_message);
    if (!env->is_array()) return std::unexpected(invalid);
    for (const auto& entry : *env) {
        if (!entry.is_object()) return std::unexpected(invalid);
        const auto var = entry.find("var");
        const auto item = entry.find("item");
        if (var == entry.end() || !var->is_string() || item == entry.end() || !item->is_string())
            return std::unexpected(invalid);
        bindings.push_back({var->get<std::string>(), item->get<std::string>()});
    }
    return bindings;
}

Result<Json> ai_runs_tap_body(std::string_view tap, const std::optional<std::string>& approval_id) {
    if (tap != "every_time" && tap != "off")
        return std::unexpected(failure(texts::ai::body_invalid, texts::ai::tap_invalid));
    Json body = {{"tap", std::string(tap)}};
    // Without an approval id the key is left out rather than sent as null.
    if (approval_id) body["approval_id"] = *approval_id;
    return body;
}

// ---- the assistant's view -------------------------------------------------------------------------

std::string strip_terminal_controls(std::string_view bytes) {
    // Walks the bytes once and copies what is not a control. For example ESC [ 3 1 m followed by
    // "red" comes out as "red". Bytes from 128 up are copied untouched, so UTF-8 text survives.
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte == 27) {
            // A lone ESC at the very end has no second byte to classify, so it is dropped.
            if (i + 1 >= bytes.size()) break;
            const char kind = bytes[i + 1];
            if (kind == '[') {
                // A CSI sequence runs to its first byte in 64 to 126, such as the "m" of a colour
                // change. If the buffer ends first, the rest is dropped.
                std::size_t j = i + 2;
                while (j < bytes.size() && !(bytes[j] >= 64 && bytes[j] <= 126)) ++j;
                i = j < bytes.size() ? j + 1 : bytes.size();
            } else if (kind == ']') {
                // An OSC string, such as a window title, ends at BEL or at ESC followed by a
                // backslash. The index lands after the terminator, which is one or two bytes long;
                // with no terminator, everything to the end is dropped.
                std::size_t j = i + 2;
                std::size_t end = bytes.size();
                for (; j < bytes.size(); ++j) {
                    if (bytes[j] == 7) {
                        end = j + 1;
                        break;
                    }
                    if (bytes[j] == 27 && j + 1 < bytes.size() && bytes[j + 1] == '\\') {
                        end = j + 2;
                        break;
                    }
                }
                i = end;
            } else {
                i += 2;
            }
            continue;
        }
        // Backspace, tab, newline and carriage return stay, because replay_line_edits needs
        // backspace, carriage return and newline to rebuild each line.
        if ((byte < 32 && byte != 8 && byte != 9 && byte != 10 && byte != 13) || byte == 127) {
            ++i;
            continue;
        }
        out.push_back(bytes[i]);
        ++i;
    }
    return out;
}

// Rebuilds each line as the screen would show it, by overwriting at a cursor. "abc", two
// backspaces and "X" give "aXc"; "100%", a carriage return and "50%" give "50%%", since moving the
// cursor erases nothing. Invalid UTF-8 is made valid first, so the cursor can step by code point
// rather than by byte.
std::string replay_line_edits(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    const auto points = utf8_code_points(valid).value_or(std::u32string());
    std::string out;
    std::u32string line;
    std::size_t cursor = 0;
    auto emit = [&] {
        for (char32_t cp : line) append_utf8(out, cp);
    };
    for (char32_t cp : points) {
        if (cp == U'\b') {
            if (cursor > 0) --cursor;
        } else if (cp == U'\r') {
            cursor = 0;
        } else if (cp == U'\n') {
            // The whole line is written, not just the part before the cursor, so a carriage return
            // right before the newline loses no text.
            emit();
            out.push_back('\n');
            line.clear();
            cursor = 0;
        } else {
            // The cursor never passes the end of the line: it grows only after a character is
            // written, so writing either replaces a cell or appends exactly one.
            if (cursor < line.size())
                line[cursor] = cp;
            else
                line.push_back(cp);
            ++cursor;
        }
    }
    emit();
    return out;
}

// Keeps the end of the text, the newest output: at most 200 lines and then at most 16384 bytes.
// Whole lines are dropped from the front while more than one is left; only a single oversized line
// is cut inside.
std::string cut_assist_text(std::string_view text) {
    constexpr std::size_t max_lines = 200;
    constexpr std::size_t max_bytes = 16384;
    std::deque<std::string_view> lines;
    std::size_t total = 0;
    for (std::size_t start = 0; start < text.size();) {
        const auto newline = text.find('\n', start);
        // A line keeps its newline, so joining the pieces gives back the same bytes and a trailing
        // newline does not count as an extra empty line.
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        lines.push_back(text.substr(start, end - start));
        total += end - start;
        start = end;
        if (lines.size() > max_lines) {
            total -= lines.front().size();
            lines.pop_front();
        }
    }
    while (total > max_bytes && lines.size() > 1) {
        total -= lines.front().size();
        lines.pop_front();
    }
    std::string out;
    out.reserve(total);
    for (auto line : lines) out += line;
    if (out.size() > max_bytes) {
        // For one ASCII line of 20000 bytes the cut starts at 3616. It then moves past UTF-8
        // continuation bytes, so the result does not begin in the middle of a character and may be
        // a few bytes under the limit.
        std::size_t cut = out.size() - max_bytes;
        while (cut < out.size() && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) ++cut;
        out.erase(0, cut);
    }
    return out;
}

// Fails when the session id is unknown; otherwise returns the output number, the cleaned text and
// what the redactor reports as hidden. The scrollback lock and the released lock are taken one
// after the other, never together, and neither is held while the text is processed.
Result<OrderedJson> session_assist_window(SessionTable& table, const std::string& id,
                                          const AssistRedactor& redact) {
    const auto session = find_terminal_session(table, id);
    if (!session) return std::unexpected(failure(texts::host::not_found, texts::host::session_ended));
    std::string bytes;
    std::uint64_t seq = 0;
    {
        std::lock_guard lock(session->scrollback_mutex);
        bytes = session->scrollback.contents();
        // Read under the same lock as the copy, so the number is taken alongside the text it is
        // returned with.
        seq = session->output_seq.load();
    }
    // The copies live in wiping memory, so dropping them at the end overwrites them.
    std::vector<SecretBytes> released;
    {
        std::lock_guard lock(session->released_mutex);
        released.reserve(session->released.size());
        for (const auto& value : session->released) released.emplace_back(value.view());
    }
    // These are views into the copies above, built only once that vector is complete, since
    // growing it could move them. The copies must stay alive until the redactor returns.
    std::vector<std::string_view> forms;
    forms.reserve(released.size());
    for (const auto& value : released)
        forms.emplace_back(reinterpret_cast<const char*>(value.view().data()), value.size());
    // Redaction has to come after stripping and replay, because a value broken up by colour codes
    // or backspaces would not match its plain form. It has to come before cutting, because a cut
    // through a value would leave a tail that no longer matches.
    auto masked = redact(replay_line_edits(strip_terminal_controls(bytes)), forms);
    OrderedJson out = OrderedJson::object();
    out["seq"] = seq;
    out["text"] = cut_assist_text(masked.text);
    out["hidden"] = std::move(masked.hidden);
    return out;
}

// ---- status ---------------------------------------------------------------------------------------

OrderedJson window_terminal_status(TerminalHost& host, const WindowStatusInputs& inputs) {
    const bool last_known = host.enabled() == true;
    // Read before the request goes out, so the setters below get the generation the question was
    // asked under, not one raised while it was waiting for the answer.
    const std::uint64_t generation = host.switch_generation.load();
    // With no vault session nothing is posted and the host's flags are left as they were; the
    // window gets just the last known state.
    if (!inputs.session) return OrderedJson{{"enabled", last_known}, {"ssh", inputs.has_table}};

    bool enabled = last_known;
    std::optional<Json> answer;
    const Json body = {{"window", true}, {"palavine_local", inputs.opted_in}};
    // No answer at all, or an error other than not_enabled, keeps the last known enabled value. An
    // answer that is not an object, or whose "enabled" is not exactly true, counts as off.
    if (auto result = inputs.post ? inputs.post(body) : std::nullopt) {
        if (*result) {
            answer = std::move(**result);
            enabled = answer->is_object() && answer->value("enabled", Json()) == Json(true);
        } else if (result->error().code == texts::host::not_enabled) {
            enabled = false;
        }
    }
    host.set_enabled(enabled);
    const bool object = answer && answer->is_object();
    // Unlike enabled, this has no last known value to fall back on: a failed request turns local
    // shells off until a later status call succeeds.
    const bool local =
        enabled && inputs.has_table && object && answer->value("local_shell", Json()) == Json(true);
    host.set_local_allowed(generation, local);
    const bool offered = object && palavine_offer_in(*answer, enabled);
    host.set_palavine_offered(generation, offered);

    // The host stored enabled on its own, but the window is told it is on only if a session table
    // exists too.
    OrderedJson out{
        {"enabled", enabled && inputs.has_table}, {"local_shell", local}, {"palavine_local", offered}};
    if (enabled && object)
        if (const auto assist = answer->find("assist"); assist != answer->end()) out["assist"] = *assist;
    return out;
}

// ---- commands -------------------------------------------------------------------------------------

namespace {

CommandError not_turned_on() {
    return CommandError(failure(texts::host::not_enabled, texts::host::not_turned_on));
}

// Empty when there is no Terminal state or no current vault session; callers treat both the same
// way.
std::optional<std::string> current_session(platform::App& app) {
    auto terminal = app.state<Terminal>();
    if (!terminal) return std::nullopt;
    return current_terminal_session(*terminal, unix_now());
}

}  // namespace

CommandResult<OrderedJson> terminal_open(platform::App& app, std::string session, std::string item_id,
                                         std::string login, std::uint16_t cols, std::uint16_t rows,
                                         platform::EventChannel on_event) {
    auto table = session_table(app);
    if (!table) return std::unexpected(not_turned_on());
    auto terminal = app.state<Terminal>();
    if (!terminal) return std::unexpected(not_turned_on());
    // The vault session is checked before anything is opened, so a refused call creates no tab and
    // no sink.
    if (auto checked = check_terminal_session(*terminal, session, unix_now()); !checked)
        return std::unexpected(CommandError(checked.error()));
    auto opened = open_ssh_tab(app, table, session, item_id, login, cols, rows,
                               std::make_shared<WebviewSink>(std::move(on_event)));
    if (!opened) return std::unexpected(CommandError(opened.error()));
    return OrderedJson(*opened);
}

CommandResult<OrderedJson> terminal_open_local(platform::App& app, std::string session, std::uint16_t cols,
                                               std::uint16_t rows, platform::EventChannel on_event) {
    auto host = app.state<TerminalHost>();
    auto table = session_table(app);
    auto terminal = app.state<Terminal>();
    if (!host || !table || !terminal) return std::unexpected(not_turned_on());
    if (auto checked = check_terminal_session(*terminal, session, unix_now()); !checked)
        return std::unexpected(CommandError(checked.error()));
    // This permission is separate from the vault session check: terminal_status passes it to the
    // host from the "local_shell" field of the answer.
    if (!host->local_allowed())
        return std::unexpected(
            CommandError(failure(texts::host::not_enabled, texts::local::local_not_enabled)));
    auto opened = open_local_shell(*terminal, table, session, cols, rows,
                                   std::make_shared<WebviewSink>(std::move(on_event)));
    if (!opened) return std::unexpected(CommandError(opened.error()));
    return OrderedJson(*opened);
}

CommandResult<OrderedJson> terminal_attach(platform::App& app, std::string session_id,
                                           platform::EventChannel on_event) {
    // Checked before the table, so with no current vault session the caller is told to unlock
    // rather than that the terminal is off.
    if (!current_session(app))
        return std::unexpected(CommandError(failure(texts::host::vault_locked, texts::host::unlock_to_use)));
    auto table = session_table(app);
    if (!table) return std::unexpected(not_turned_on());
    if (auto attached = attach_sink(*table, session_id, std::make_shared<WebviewSink>(std::move(on_event)));
        !attached)
        return std::unexpected(CommandError(attached.error()));
    return OrderedJson(nullptr);
}

CommandResult<OrderedJson> terminal_detach(platform::App& app, std::string session_id) {
    auto table = session_table(app);
    if (!table) return std::unexpected(not_turned_on());
    detach_sink(*table, session_id, table->clock.now());
    return OrderedJson(nullptr);
}

CommandResult<OrderedJson> terminal_write(platform::App& app, std::string session_id, std::string data) {
    auto table = session_table(app);
    if (!table) return std::unexpected(not_turned_on());
    auto written = write_to_session(*table, session_id, data);
    // The wipe comes before the result is examined, so a failed write clears this copy as well.
    wipe(data);  // typed input may be a password
    if (!written) return std::unexpected(CommandError(written.error()));
    return OrderedJson(nullptr);
}

CommandResult<OrderedJson> terminal_resize(platform::App& app, std::string session_id, std::uint16_t cols,
                                           std::uint16_t rows) {
    auto table = session_table(app);
    if (!table) return std::unexpected(not_turned_on());
    if (auto resized = resize_session(*table, session_id, cols, rows); !resized)
        return std::unexpected(CommandError(resized.error()));
    return OrderedJson(nullptr);
}

// Asks for no vault session, so a shell can still be closed after the vault has locked.
CommandResult<OrderedJson> terminal_end(platform::App& app, std::string session_id) {
    auto table = session_table(app);
    if (!table) return std::unexpected(not_turned_on());
    end_session(*table, session_id, EndCause::closed);
    return OrderedJson(nullptr);
}

CommandResult<OrderedJson> terminal_list(platform::App& app) {
    OrderedJson list = OrderedJson::array();
    auto table = session_table(app);
    // Having nothing to list is not an error here: a missing table or vault session gives an empty
    // array.
    if (!table || !current_session(app)) return list;
    std::lock_guard lock(table->sessions_mutex);
    for (const auto& [id, session] : table->sessions) {
        if (session->palavine) continue;
        bool attached = false;
        {
            // Taken while sessions_mutex is held, so code that needs both locks must take them in
            // this order or risk a deadlock.
            std::lock_guard unattended(session->unattended_mutex);
            // A session counts as attached as long as no unattended start time is set.
            attached = !session->unattended_since;
        }
        OrderedJson entry{{"session_id", id},
                          {"item_id", session->item_id},
                          {"login", session->login},
                          {"attached", attached}};
        if (session->local) entry["local"] = true;
        list.push_back(std::move(entry));
    }
    return list;
}

CommandResult<OrderedJson> terminal_status(platform::App& app) {
    auto host = app.state<TerminalHost>();
    if (!host)
        return std::unexpected(CommandError(failure(texts::host::not_enabled, texts::window::not_asked)));
    WindowStatusInputs inputs;
    inputs.session = current_session(app);
    inputs.has_table = session_table(app) != nullptr;
    if (inputs.session) {
        inputs.opted_in = palavine_opt_in_on();
        // The session string is copied into the closure, so it does not depend on inputs.
        // Returning nothing when no client can be opened makes window_terminal_status keep the
        // last known state.
        inputs.post = [session = *inputs.session](const Json& body) -> std::optional<Result<Json>> {
            auto client = credentials::open_desktop_client(session);
            if (!client) return std::nullopt;
            return status_request(
                [&](const Json& b) {
                    return credentials::desktop_post(*client, "/vault/desktop/terminal/status", b);
                },
                body);
        };
    }
    return window_terminal_status(*host, inputs);
}

CommandResult<OrderedJson> terminal_palavine_local(platform::App& app) {
    return OrderedJson(palavine_status(app));
}

CommandResult<OrderedJson> terminal_palavine_local_end(platform::App& app) {
    auto table = session_table(app);
    if (!table) return std::unexpected(not_turned_on());
    // An exception from ending the shells is turned into an ordinary failure, so it does not leave
    // the command.
    try {
        end_palavine_shells(*table, EndCause::closed);
    } catch (...) {
        return std::unexpected(
            CommandError(failure(texts::palavine::end_failed, texts::palavine::end_failed_message)));
    }
    return OrderedJson(nullptr);
}

CommandResult<OrderedJson> terminal_palavine_local_set(platform::App& app, std::string session, bool on) {
    namespace pal = texts::palavine;
    auto host = app.state<TerminalHost>();
    auto terminal = app.state<Terminal>();
    // Turning on needs a valid vault session and a current offer. Turning off skips both checks,
    // so it still works after the session has expired or the offer is gone.
    if (on) {
        if (!terminal) return std::unexpected(not_turned_on());
        if (auto checked = check_terminal_session(*terminal, session, unix_now()); !checked)
            return std::unexpected(CommandError(checked.error()));
        if (!host || !host->palavine_offered())
            return std::unexpected(CommandError(failure(texts::host::not_enabled, pal::not_offered)));
    }
    try {
        const auto path = local_shell_opt_in_path();
        if (!path) return std::unexpected(CommandError(failure(pal::not_saved, pal::no_folder)));
        // The choice is saved before any shell is touched: if the write fails, the command returns
        // here and running shells go on. The message format is only checked at run time, and a bad
        // one would throw into the catch below.
        if (auto written = write_local_shell_opt_in(*path, on, stored_opt_in_identity()); !written)
            return std::unexpected(CommandError(failure_with_message(
                pal::not_saved, fmt::format(fmt::runtime(pal::not_saved_because), written.error().text()))));
        if (!on)
            if (auto table = session_table(app)) {
                // Raised before the shells are collected, so an open in flight cannot slip past.
                table->palavine_generation.fetch_add(1);
                // Ends with the policy cause, whereas terminal_palavine_local_end uses closed.
                end_palavine_shells(*table, EndCause::policy);
            }
        // Turning off never checked the session argument, so it is compared with the current one
        // here, and an empty session never matches. If they differ, the saved choice stands and
        // only the sync is skipped.
        if (const auto current = current_session(app); current && !current->empty() && *current == session)
            sync_palavine_opt_in(app, session);
        return OrderedJson(palavine_status(app));
    } catch (...) {
        return std::unexpected(CommandError(failure(pal::not_saved, pal::not_saved_try_again)));
    }
}

}  // namespace tavlin::terminal
