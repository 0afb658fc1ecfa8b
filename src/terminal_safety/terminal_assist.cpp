/*
 * Carries requests from the assistant's page to the desktop API and puts commands into terminal
 * sessions. A question is checked and its window redacted by assist_body before a desktop client
 * is opened to post it; the models list goes through the same poster. A suggested line is checked,
 * reported when the session is not local, and only then written to the terminal. The terminal_*
 * functions wrap these steps, turning failures into a CommandError and answers into ordered JSON.
 * No state is kept here: sessions live in the session table and access is judged against the
 * Terminal state held by the app.
 */
#include "terminal_safety/terminal_assist.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "credentials/desktop_client.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_host.hpp"
#include "terminal/terminal_sessions.hpp"
#include "terminal_safety/ai_run.hpp"
#include "terminal_safety/redact.hpp"

namespace tavlin::terminal_safety {

namespace {

namespace a = texts::assist;

Failure ask_invalid() {
    return failure(a::body_invalid, a::ask_invalid);
}

CommandError not_turned_on() {
    return CommandError(failure(terminal::texts::host::not_enabled, terminal::texts::host::not_turned_on));
}

// The access check every command of the assistant makes first.
Result<void> checked_session(platform::App& app, std::string_view session) {
    auto terminal = app.state<terminal::Terminal>();
    if (!terminal)
        return std::unexpected(
            failure(terminal::texts::host::vault_locked, terminal::texts::host::unlock_to_use));
    return terminal::check_terminal_session(*terminal, session, unix_now());
}

// Posts through the desktop client of `session`; "desktop_unpaired" when it cannot be opened.
AssistPost desktop_poster(std::string session) {
    // The lambda owns its copy of the session, so the poster can outlive the caller's string. A
    // client is opened at each call, so the second attempt in assist_models opens another one.
    return [session = std::move(session)](std::string_view path, const Json& body) -> Result<Json> {
        auto client = credentials::open_desktop_client(session);
        // The client's own message is kept, but its code is replaced so that the page sees one
        // code for every failure to open.
        if (!client)
            return std::unexpected(failure_with_message(terminal::texts::host::desktop_unpaired,
                                                        std::string(client.error().message)));
        return credentials::desktop_post(*client, path, body);
    };
}

// The pointer refers into `object` and lasts only as long as it does. assist_body dereferences the
// result unchecked, which holds only because check_exact_keys has already found the key.
const Json* member(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<void> check_exact_keys(const Json& value, std::initializer_list<std::string_view> names) {
    // Equal counts plus every name present leave no room for an extra key, provided `names` has no
    // duplicates: with three names, a fourth key fails here and a misspelt one fails in the loop.
    if (!value.is_object() || value.size() != names.size()) return std::unexpected(ask_invalid());
    for (const auto name : names)
        if (!value.contains(name)) return std::unexpected(ask_invalid());
    return {};
}

Result<std::vector<std::string>> read_hidden_kinds(const Json& array) {
    if (!array.is_array()) return std::unexpected(ask_invalid());
    std::vector<std::string> kinds;
    for (const Json& entry : array) {
        if (!entry.is_string() ||
            std::ranges::find(hidden_kinds, entry.get<std::string>()) == std::end(hidden_kinds))
            return std::unexpected(ask_invalid());
        // Duplicates and the given order are kept here; union_hidden_kinds settles both later.
        kinds.push_back(entry.get<std::string>());
    }
    return kinds;
}

std::vector<std::string> union_hidden_kinds(const std::vector<std::string>& a,
                                            const std::vector<std::string>& b) {
    std::vector<std::string> kinds;
    // Walking hidden_kinds rather than the inputs gives the fixed order and removes duplicates:
    // {"jwt", "secret"} with {"jwt"} gives {"secret", "jwt"}.
    for (const auto kind : hidden_kinds)
        if (std::ranges::find(a, kind) != a.end() || std::ranges::find(b, kind) != b.end())
            kinds.emplace_back(kind);
    return kinds;
}

std::string keep_window_tail(std::string_view text) {
    if (text.size() <= assist_window_limit) return std::string(text);
    // For 16,390 bytes the cut starts at 6. If byte 6 continues a character, the start moves
    // forward past it, so the result may fall slightly under the limit but never over it.
    std::size_t start = text.size() - assist_window_limit;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    return std::string(text.substr(start));
}

bool valid_model_name(std::string_view model) {
    if (model.empty() || model.size() > 128) return false;
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    // The first character is held to a stricter rule, so "-x" or "/x" is refused although both
    // signs may appear later. Reading model[0] relies on the empty check above.
    if (!alnum(model[0])) return false;
    return std::ranges::all_of(model.substr(1), [&](char c) {
        return alnum(c) || std::string_view("+-./:@_").find(c) != std::string_view::npos;
    });
}

Result<Json> assist_body(const Json& request) {
    TRY(check_exact_keys(request, {"mode", "model", "question", "window"}));
    const Json& mode = request["mode"];
    if (!mode.is_string() || (mode != "default" && mode != "explain")) return std::unexpected(ask_invalid());
    const Json& model = request["model"];
    if (!model.is_string() || !valid_model_name(model.get_ref<const std::string&>()))
        return std::unexpected(ask_invalid());
    const Json& question = request["question"];
    if (!question.is_string()) return std::unexpected(ask_invalid());
    // A view into `request`, copied into the body at the end. The length is taken after trimming,
    // so a question of spaces alone counts as 0 and is refused.
    const std::string_view asked = trim_space(question.get_ref<const std::string&>());
    const std::size_t length = utf8_length(asked);
    if (length < 1 || length > assist_question_limit) return std::unexpected(ask_invalid());

    const Json& window = request["window"];
    TRY(check_exact_keys(window, {"seq", "text", "hidden"}));
    const Json& seq = *member(window, "seq");
    // A non-negative integer, however the reader stored it; -1 and 1.5 are not.
    if (!seq.is_number_integer() || (!seq.is_number_unsigned() && seq.get<std::int64_t>() < 0))
        return std::unexpected(ask_invalid());
    const Json& text = *member(window, "text");
    // The limit applies to the text as received: exactly 16,384 bytes pass, and a longer text is
    // refused rather than cut.
    if (!text.is_string() || text.get_ref<const std::string&>().size() > assist_window_limit)
        return std::unexpected(ask_invalid());
    const auto given = TRY(read_hidden_kinds(*member(window, "hidden")));

    // The page's window is redacted once more: nothing of what it sends is trusted.
    const auto redacted = redact_terminal_text(text.get_ref<const std::string&>(), {});
    // The tail is cut after redaction, because a marker can be longer than the secret it replaces
    // and push the text past the limit, and because cutting first could split a secret so that it
    // is no longer recognised. The given kinds are merged in since markers already in the text
    // need not be found again.
    return Json{{"mode", mode},
                {"model", model},
                {"question", std::string(asked)},
                {"window",
                 {{"seq", seq},
                  {"text", keep_window_tail(redacted.text)},
                  {"hidden", union_hidden_kinds(given, redacted.hidden)}}}};
}

Result<Json> assist_models(const AssistPost& post) {
    auto answer = post(a::models_path, Json{{"cvn", a::models_service}});
    // Any other failure is returned as it is, and the second answer is final, so there are at most
    // two posts.
    if (!answer && answer.error().code == a::body_invalid) return post(a::models_path, Json::object());
    return answer;
}

Result<void> run_suggestion(terminal::SessionTable& table, const std::string& session_id,
                            std::string_view suggestion) {
    const auto session = terminal::find_terminal_session(table, session_id);
    if (!session)
        return std::unexpected(
            failure(terminal::texts::host::not_found, terminal::texts::host::session_ended));
    // Bytes of multi-byte characters are negative where char is signed, and `c >= 0` lets them
    // through. Refusing control characters keeps out line breaks, and also ESC, without which the
    // text cannot contain the sequence that closes the paste early.
    const bool plain =
        std::ranges::none_of(suggestion, [](char c) { return c >= 0 && (c < 0x20 || c == 0x7f); });
    if (suggestion.size() > suggestion_limit || trim_space(suggestion).empty() || !plain)
        return std::unexpected(failure_with_message(
            a::body_invalid, fmt::format(fmt::runtime(a::suggestion_invalid), suggestion_limit)));

    // The report must precede the write: TRY returns on a failed report, so nothing is typed.
    if (!session->local) {
        const auto words = unicode_words(suggestion);
        std::string program;
        std::size_t characters = 0;
        for (const char c : words.empty() ? std::string_view() : words.front()) {
            // Only bytes that begin a character are counted, so the break comes at the 65th
            // character's first byte and the 64 before it stay whole.
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++characters > 64) break;
            program.push_back(c);
        }
        const auto digest = sha256(byte_view(suggestion));
        // The report carries the first word, a hash and the byte count, not the whole line. If
        // hashing fails, an empty string is sent in place of the hash.
        TRY(table.calls->suggestion(session_id, program, digest ? hex_encode(*digest) : std::string(),
                                    suggestion.size()));
    }

    std::string paste = "\x1b[200~";
    paste += suggestion;
    paste += "\x1b[201~";
    // The carriage return follows the closing marker so that it acts as the Enter key; inside the
    // markers it would be part of the pasted text.
    if (!session->local) paste += '\r';
    auto written = terminal::send_to_session(*session, paste);
    // Wiped before the result is looked at, so a failed write clears the buffer too.
    wipe(paste);
    if (!written)
        return std::unexpected(failure_with_message(a::write_failed, std::move(written.error().message)));
    return {};
}

CommandResult<OrderedJson> terminal_assist_ask(platform::App& app, std::string session, Json request) {
    // The check reads `session` before it is moved into the poster below; the order cannot be
    // swapped.
    if (auto checked = checked_session(app, session); !checked)
        return std::unexpected(CommandError(checked.error()));
    auto body = assist_body(request);
    if (!body) return std::unexpected(CommandError(body.error()));
    // Failures returned by the poster keep their own code; only a thrown exception becomes
    // assist_failed.
    try {
        auto answer = desktop_poster(std::move(session))(a::assist_path, *body);
        if (!answer) return std::unexpected(CommandError(answer.error()));
        return OrderedJson(*answer);
    } catch (...) {
        return std::unexpected(CommandError(failure(a::assist_failed, a::assist_failed_message)));
    }
}

CommandResult<OrderedJson> terminal_assist_models(platform::App& app, std::string session) {
    if (auto checked = checked_session(app, session); !checked)
        return std::unexpected(CommandError(checked.error()));
    try {
        auto answer = assist_models(desktop_poster(std::move(session)));
        if (!answer) return std::unexpected(CommandError(answer.error()));
        return OrderedJson(*answer);
    } catch (...) {
        return std::unexpected(CommandError(failure(a::assist_failed, a::assist_failed_message)));
    }
}

Result<OrderedJson> redacted_assist_window(terminal::SessionTable& table, const std::string& session_id) {
    return terminal::session_assist_window(
        table, session_id, [](std::string_view text, std::span<const std::string_view> released) {
            // Here the session's released values are known and masked as well, whereas assist_body
            // has none to pass and relies on the other rules.
            auto redacted = redact_terminal_text(text, released);
            return terminal::MaskedText{std::move(redacted.text), std::move(redacted.hidden)};
        });
}

CommandResult<OrderedJson> terminal_assist_window(platform::App& app, std::string session_id) {
    auto table = terminal::session_table(app);
    if (!table) return std::unexpected(not_turned_on());
    auto window = redacted_assist_window(*table, session_id);
    if (!window) return std::unexpected(CommandError(window.error()));
    return std::move(*window);
}

CommandResult<OrderedJson> terminal_suggestion_run(platform::App& app, std::string session,
                                                   std::string session_id, std::string command) {
    auto table = terminal::session_table(app);
    if (!table) return std::unexpected(not_turned_on());
    // checked_session is not used here: a missing Terminal state is answered as not turned on, not
    // as a locked vault.
    auto terminal = app.state<terminal::Terminal>();
    if (!terminal) return std::unexpected(not_turned_on());
    // `session` is the access session being checked, while `session_id` names the tab that
    // receives the line.
    if (auto checked = terminal::check_terminal_session(*terminal, session, unix_now()); !checked)
        return std::unexpected(CommandError(checked.error()));
    try {
        if (auto ran = run_suggestion(*table, session_id, command); !ran)
            return std::unexpected(CommandError(ran.error()));
    } catch (...) {
        return std::unexpected(CommandError(failure(a::write_failed, a::suggestion_not_run)));
    }
    // Success has no content to return, so the answer is JSON null.
    return OrderedJson(nullptr);
}

CommandResult<OrderedJson> terminal_ai_run(platform::App& app, std::string session, std::string session_id,
                                           std::string command, std::optional<std::string> approval_id,
                                           std::optional<std::vector<Json>> env,
                                           std::optional<bool> confirmed) {
    auto table = terminal::session_table(app);
    if (!table) return std::unexpected(not_turned_on());
    if (auto checked = checked_session(app, session); !checked)
        return std::unexpected(CommandError(checked.error()));
    std::optional<Json> given;
    // An absent list stays empty as an optional, while an empty list becomes an empty array, so
    // read_env_bindings can tell them apart.
    if (env) given = Json(*env);
    auto variables = terminal::read_env_bindings(given);
    if (!variables) return std::unexpected(CommandError(variables.error()));
    // The fields are filled by position, so their order must follow AiRunRequest. A missing
    // `confirmed` counts as false.
    const terminal::AiRunRequest request{
        std::move(session_id),    std::move(command), std::move(*variables), std::move(approval_id), {},
        confirmed.value_or(false)};
    auto outcome = run_ai_command(*table, request);
    if (!outcome) return std::unexpected(CommandError(outcome.error()));
    return terminal::ai_run_answer(*outcome);
}

CommandResult<OrderedJson> terminal_ai_runs_tap(platform::App& app, std::string session, std::string tap,
                                                std::optional<std::string> approval_id) {
    if (auto checked = checked_session(app, session); !checked)
        return std::unexpected(CommandError(checked.error()));
    // The body is built before the client is opened, so a refused `tap` ends the command without
    // one.
    auto body = terminal::ai_runs_tap_body(tap, approval_id);
    if (!body) return std::unexpected(CommandError(body.error()));
    auto client = credentials::open_desktop_client(session);
    if (!client)
        return std::unexpected(
            CommandError(failure(terminal::texts::host::desktop_unpaired, client.error().message)));
    auto answer = credentials::desktop_post(*client, terminal::texts::ai::ai_runs_path, std::move(*body));
    if (!answer) return std::unexpected(CommandError(answer.error()));
    return OrderedJson(*answer);
}

}  // namespace tavlin::terminal_safety
