// The terminal assistant and commands run in a terminal tab on an AI's behalf.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"

namespace tavlin::terminal {
struct SessionTable;
}

namespace tavlin::terminal_safety {

namespace texts::assist {
inline constexpr std::string_view body_invalid = "body_invalid";
inline constexpr std::string_view ask_invalid =
    "Send the question, the mode, the model and the host's redacted window — nothing else.";
inline constexpr std::string_view suggestion_invalid = "A suggestion is one line of at most {} bytes.";
inline constexpr std::string_view assist_failed = "assist_failed";
inline constexpr std::string_view assist_failed_message = "The AI assistant did not answer. Try again.";
inline constexpr std::string_view write_failed = "write_failed";
inline constexpr std::string_view suggestion_not_run = "The suggestion could not be run. Try again.";
inline constexpr std::string_view assist_path = "/vault/desktop/terminal/assist";
inline constexpr std::string_view models_path = "/vault/desktop/terminal/assist/models";
inline constexpr std::string_view models_service = "veskan";
}  // namespace texts::assist

inline constexpr std::size_t assist_window_limit = 16384;
inline constexpr std::size_t assist_question_limit = 2000;
inline constexpr std::size_t suggestion_limit = 4096;

// The object when its keys are exactly `names`; "body_invalid" otherwise.
Result<void> check_exact_keys(const Json& value, std::initializer_list<std::string_view> names);
// The kind names of the array; "body_invalid" at the first one that is not a kind.
Result<std::vector<std::string>> read_hidden_kinds(const Json& array);
// The kinds found in either list, in the kinds' own order.
std::vector<std::string> union_hidden_kinds(const std::vector<std::string>& a,
                                            const std::vector<std::string>& b);
// At most the last 16,384 bytes, starting at a character boundary.
std::string keep_window_tail(std::string_view text);
// 1 to 128 bytes: an ASCII letter or digit, then letters, digits and + - . / : @ _.
bool valid_model_name(std::string_view model);
// The page's request checked and its window redacted once more: the body for Corvane.
Result<Json> assist_body(const Json& request);

// Posts a body to a path of Corvane's desktop API.
using AssistPost = std::function<Result<Json>(std::string_view path, const Json& body)>;
// The models, asked with {"cvn": "veskan"} and once more with {} only when that was refused as
// "body_invalid".
Result<Json> assist_models(const AssistPost& post);

// Types one suggested line into a session as a bracketed paste: after reporting it to Corvane
// for a session that is not a shell on this computer (and only when that report went), with the
// carriage return that runs it there; at a local shell's prompt without one.
Result<void> run_suggestion(terminal::SessionTable& table, const std::string& session_id,
                            std::string_view suggestion);

// `request` holds `mode`, `model`, `question` and `window` (`seq`, `text`, `hidden`).
CommandResult<OrderedJson> terminal_assist_ask(platform::App& app, std::string session, Json request);
CommandResult<OrderedJson> terminal_assist_models(platform::App& app, std::string session);
// The session's window as the assistant sees it, `seq`, `text`, `hidden`: redacted with the
// terminal rules and the values released to it.
Result<OrderedJson> redacted_assist_window(terminal::SessionTable& table, const std::string& session_id);
// The session's redacted window: `seq`, `text`, `hidden`.
CommandResult<OrderedJson> terminal_assist_window(platform::App& app, std::string session_id);
// Types the line into the tab (run_suggestion) for a page holding the terminal access session.
CommandResult<OrderedJson> terminal_suggestion_run(platform::App& app, std::string session,
                                                   std::string session_id, std::string command);
// `env` is a list of {`var`, `item`}: a variable and the vault item whose value it holds.
CommandResult<OrderedJson> terminal_ai_run(platform::App& app, std::string session, std::string session_id,
                                           std::string command, std::optional<std::string> approval_id,
                                           std::optional<std::vector<Json>> env,
                                           std::optional<bool> confirmed);
// `tap` is "every_time" or "off".
CommandResult<OrderedJson> terminal_ai_runs_tap(platform::App& app, std::string session, std::string tap,
                                                std::optional<std::string> approval_id);

}  // namespace tavlin::terminal_safety
