// The page scripts of the browser sign-in and the function texts handed to the browser. The fill
// script finds, marks, focuses, submits and clears the sign-in fields; the guard script wraps each
// of its steps with the desktop's own checks. Both are constants of the program (the .js files in
// page_scripts/, embedded at build time), assembled into one source per call with the session's
// own marker attribute.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/failure.hpp"

namespace tavlin::browser {

namespace page_script_texts {
inline constexpr std::string_view code_invalid_arguments = "invalid_arguments";
// The literal, quotes included, that the scripts carry where the marker attribute goes.
inline constexpr std::string_view marker_placeholder = "\"data-tavlin-bridge\"";
inline constexpr std::string_view field_lookup_function =
    "/*tavlin-bridge:field*/function(arg){return Document.prototype.querySelector.call(this,arg);}";
inline constexpr std::string_view document_handle_expression = "/*tavlin-bridge:document*/document";
}  // namespace page_script_texts

// The steps the desktop drives, in the order its refusal names them.
inline constexpr std::array<std::string_view, 7> document_steps = {"location", "detect", "probe", "clear",
                                                                   "cleanup",  "origin", "factor"};
inline constexpr std::array<std::string_view, 5> field_steps = {"focus", "submit", "look", "held",
                                                                "set_value"};

enum class StepKind { document, field };

// The kind of a step the desktop drives; none for any other name.
std::optional<StepKind> step_kind(std::string_view step);

// invalid_arguments "the desktop drives the steps …; not {step}", the name as a quoted literal.
Failure unknown_step(std::string_view step);

// The two scripts as written.
std::string_view fill_script();
std::string_view guard_script();

// `script` with the first quoted placeholder replaced by the JSON string of `marker`.
std::string with_marker(std::string_view script, std::string_view marker);

// "const TAVLIN_ROOT={};\n" + fill + "\n" + guard + "\n", both carrying `marker`.
std::string page_script_source(std::string_view marker);

// The function run with `this` = the world's document for a document step, or = the marked field
// for a field step. A step of the other kind, or an unknown one, is refused.
Result<std::string> document_function(std::string_view step, std::string_view marker);
Result<std::string> field_function(std::string_view step, std::string_view marker);

// The selector of the element marked with `role`: [marker="role"].
std::string marker_selector(std::string_view marker, std::string_view role);

}  // namespace tavlin::browser
