/*
 * Assembles the JavaScript function texts that run one named sign-in step in a page. The step name
 * is first looked up in the two step tables, and a function is built only when the step is of the
 * kind asked for. Its text carries both scripts with the marker filled in, followed by the call
 * that runs the step. Each call builds the whole text anew.
 */
#include "browser/page_scripts.hpp"

#include <algorithm>
#include <span>

#include "browser/page_script_sources.hpp"
#include "core/json.hpp"

namespace tavlin::browser {

namespace {

// Dumping through JSON escapes quotes, backslashes and control characters, so the text stays one
// literal inside the script; the replace handler turns invalid UTF-8 into U+FFFD where the default
// one would throw.
std::string quoted(std::string_view text) {
    return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string joined(std::span<const std::string_view> names) {
    std::string out;
    for (const auto name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// `step` goes unescaped into the leading comment, so callers first check it with step_kind. `call`
// ends in an open argument list: for "focus" the text closes with
// TAVLIN_FIELD(this,"focus",arg);}.
std::string step_function(std::string_view step, std::string_view marker, std::string_view call) {
    std::string out = "/*tavlin-bridge:";
    out += step;
    out += "*/function(arg){";
    out += page_script_source(marker);
    out += call;
    out += quoted(step);
    out += ",arg);}";
    return out;
}

}  // namespace

std::optional<StepKind> step_kind(std::string_view step) {
    if (std::ranges::find(document_steps, step) != document_steps.end()) return StepKind::document;
    if (std::ranges::find(field_steps, step) != field_steps.end()) return StepKind::field;
    return std::nullopt;
}

Failure unknown_step(std::string_view step) {
    return failure_with_message(page_script_texts::code_invalid_arguments,
                                "the desktop drives the steps " + joined(document_steps) + ", " +
                                    joined(field_steps) + "; not " + quoted(step));
}

std::string_view fill_script() {
    return embedded::fill_script;
}
std::string_view guard_script() {
    return embedded::guard_script;
}

std::string with_marker(std::string_view script, std::string_view marker) {
    std::string out(script);
    const auto at = out.find(page_script_texts::marker_placeholder);
    // The placeholder's own quotes are replaced with it, since quoted() brings new ones. A script
    // without the placeholder comes back unchanged.
    if (at != std::string::npos)
        out.replace(at, page_script_texts::marker_placeholder.size(), quoted(marker));
    return out;
}

std::string page_script_source(std::string_view marker) {
    return "const TAVLIN_ROOT={};\n" + with_marker(fill_script(), marker) + "\n" +
           with_marker(guard_script(), marker) + "\n";
}

Result<std::string> document_function(std::string_view step, std::string_view marker) {
    if (step_kind(step) != StepKind::document) return std::unexpected(unknown_step(step));
    return step_function(step, marker, "return TAVLIN_ROOT.TAVLIN_DOCUMENT(this,");
}

Result<std::string> field_function(std::string_view step, std::string_view marker) {
    if (step_kind(step) != StepKind::field) return std::unexpected(unknown_step(step));
    return step_function(step, marker, "return TAVLIN_ROOT.TAVLIN_FIELD(this,");
}

// `marker` goes in bare as an attribute name, so it must already be a valid one; only `role` is
// quoted.
std::string marker_selector(std::string_view marker, std::string_view role) {
    return "[" + std::string(marker) + "=" + quoted(role) + "]";
}

}  // namespace tavlin::browser
