/*
 * Turns a run request and a run's result into JSON bodies, and turns the answer to a request into
 * a released, admitted or pending value. A request goes through the body builder and
 * TerminalCalls, and its answer through a strict reader; a report takes the outward path only. The
 * reader checks shape and ranges, and one bad required member fails the whole answer, so callers
 * never get a half-filled one. Nothing here keeps state, opens the sealed part or compares an
 * answer with its request.
 */
#include "terminal_safety/ai_run_exchange.hpp"

#include <algorithm>

namespace tavlin::terminal_safety {

namespace {

namespace t = texts::exchange;

// Every shape check in the readers ends in this one failure, which does not tell which member was
// wrong.
Failure shape_fault() {
    return failure(t::unexpected_answer, t::not_documented_shape);
}

// A string member of `min` to `max` bytes.
std::optional<std::string> sized_text(const Json& object, std::string_view key, std::size_t min,
                                      std::size_t max) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    const auto& text = it->get_ref<const std::string&>();
    // A text outside the limits counts as missing; with a `min` of 1 that includes the empty
    // string.
    if (text.size() < min || text.size() > max) return std::nullopt;
    return text;
}

// Strict on type: the string "true" or the number 1 counts as false, as does a missing member.
bool is_true(const Json& object, std::string_view key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Json ai_run_execute_body(const AiRunExecuteRequest& request) {
    Json body = {{"command", request.command}, {"origin", request.origin}, {"confirmed", request.confirmed}};
    // Exactly one of `session_id` and `local` is sent, so a body never names both a tab's session
    // and a local run.
    if (request.session_id)
        body["session_id"] = *request.session_id;
    else
        body["local"] = true;
    if (!request.env.empty()) {
        Json env = Json::array();
        for (const auto& binding : request.env) env.push_back({{"var", binding.var}, {"item", binding.item}});
        body["env"] = std::move(env);
    }
    // Unset optionals are left out of the body rather than sent as null.
    if (request.public_key) body["public_key"] = *request.public_key;
    if (request.approval_id) body["approval_id"] = *request.approval_id;
    return body;
}

Json ai_run_report_body(const AiRunReport& report) {
    Json body = {{"step", "result"}, {"release_id", report.release_id}, {"item_id", report.item_id}};
    // A reason outweighs `ran`: a run that started but carries a reason is reported as failed,
    // without an exit code.
    if (!report.reason && report.ran) {
        body["outcome"] = "ran";
        // Kept within one byte's range, so 300 is sent as 255.
        body["exit_code"] = std::clamp(report.exit_code, 0, 255);
    } else {
        body["outcome"] = "failed";
        // A run that did not happen and has no reason of its own is reported as "refused".
        body["reason"] = report.reason.value_or("refused");
    }
    return body;
}

std::optional<std::string> answer_text_field(const Json& value, std::string_view key) {
    return sized_text(value, key, 1, 128);
}

Result<RunTarget> parse_run_target(const Json& value) {
    if (!value.is_object()) return std::unexpected(shape_fault());
    const auto kind = value.find("kind");
    if (kind == value.end() || !kind->is_string()) return std::unexpected(shape_fault());
    // A default RunTarget stands for this computer; other members of a local target are not read.
    if (*kind == "local") return RunTarget{};
    if (*kind != "server") return std::unexpected(shape_fault());

    RunTarget target;
    target.local = false;
    // A missing or null pin leaves the fingerprint unset. A malformed one fails the target,
    // because dropping it would look the same as having no pin.
    if (const auto pin = value.find("host_fingerprint"); pin != value.end() && !pin->is_null()) {
        auto text = sized_text(value, "host_fingerprint", 7, 100);
        if (!text || !text->starts_with("SHA256:")) return std::unexpected(shape_fault());
        target.host_fingerprint = std::move(*text);
    }
    auto ssh_host = sized_text(value, "ssh_host", 1, 300);
    auto host = sized_text(value, "host", 1, 300);
    if (!ssh_host || !host) return std::unexpected(shape_fault());
    target.ssh_host = std::move(*ssh_host);
    target.host = std::move(*host);
    // A JSON integer: 22.0 and "22" are not ports.
    const auto port = value.find("port");
    if (port == value.end() || !port->is_number_integer()) return std::unexpected(shape_fault());
    // The library stores signed and unsigned integers apart, so each is read in its own type. The
    // range check comes before the narrowing cast: 65558 cast to 16 bits would become port 22.
    if (port->is_number_unsigned()) {
        const auto number = port->get<std::uint64_t>();
        if (number < 1 || number > 65535) return std::unexpected(shape_fault());
        target.port = static_cast<std::uint16_t>(number);
    } else {
        const auto number = port->get<std::int64_t>();
        if (number < 1 || number > 65535) return std::unexpected(shape_fault());
        target.port = static_cast<std::uint16_t>(number);
    }
    return target;
}

// Keeps the order of the array and accepts an empty one. Repeated names are not looked for here.
Result<std::vector<ReleasedVar>> read_released_vars(const Json& array) {
    if (!array.is_array()) return std::unexpected(shape_fault());
    std::vector<ReleasedVar> vars;
    vars.reserve(array.size());
    for (const Json& entry : array) {
        auto var = answer_text_field(entry, "var");
        auto item_id = answer_text_field(entry, "item_id");
        auto field = answer_text_field(entry, "field");
        if (!var || !item_id || !field) return std::unexpected(shape_fault());
        vars.push_back({std::move(*var), std::move(*item_id), std::move(*field)});
    }
    return vars;
}

// The kinds are tried in a fixed order, so an answer with both `released` and `admitted` true is
// read as released and must have that full shape.
Result<AiRunAnswer> read_ai_run_answer(const Json& answer) {
    if (!answer.is_object()) return std::unexpected(shape_fault());
    if (is_true(answer, "released")) {
        const auto target = answer.find("target");
        if (target == answer.end() || !target->is_object()) return std::unexpected(shape_fault());
        const auto vars_member = target->find("vars");
        if (vars_member == target->end() || !vars_member->is_array()) return std::unexpected(shape_fault());
        AiRunReleased released;
        released.vars = TRY(read_released_vars(*vars_member));
        auto release_id = sized_text(answer, "release_id", 1, 64);
        if (!release_id) return std::unexpected(shape_fault());
        released.release_id = std::move(*release_id);
        const auto sealed = answer.find("sealed");
        if (sealed == answer.end() || !sealed->is_object()) return std::unexpected(shape_fault());
        released.target = TRY(parse_run_target(*target));
        auto anchor = answer_text_field(*target, "anchor_item_id");
        auto digest = answer_text_field(*target, "command_sha256");
        if (!anchor || !digest) return std::unexpected(shape_fault());
        released.anchor_item_id = std::move(*anchor);
        released.command_sha256 = std::move(*digest);
        // Copied as it came; only its being an object has been checked.
        released.sealed = *sealed;
        return released;
    }
    if (is_true(answer, "admitted")) {
        const auto tapped = answer.find("tapped");
        // `tapped` must be present: a missing one is refused, not taken as false.
        if (tapped == answer.end() || !tapped->is_boolean()) return std::unexpected(shape_fault());
        const auto target = answer.find("target");
        if (target == answer.end()) return std::unexpected(shape_fault());
        return AiRunAdmitted{TRY(parse_run_target(*target)), tapped->get<bool>()};
    }
    if (const auto state = answer.find("state");
        state != answer.end() && state->is_string() && *state == "approval_required") {
        auto approval_id = sized_text(answer, "approval_id", 1, 64);
        if (!approval_id) return std::unexpected(shape_fault());
        std::string instruction;
        // The instruction is optional; when missing or not a string it stays empty and the answer
        // still counts as pending.
        if (const auto it = answer.find("instruction"); it != answer.end() && it->is_string())
            instruction = it->get<std::string>();
        return AiRunPending{std::move(*approval_id), std::move(instruction)};
    }
    return std::unexpected(shape_fault());
}

Result<AiRunAnswer> ai_run_execute(terminal::TerminalCalls& calls, const AiRunExecuteRequest& request) {
    // A failed call returns its own failure here, before any answer is read.
    const Json answer = TRY(calls.execute(ai_run_execute_body(request)));
    return read_ai_run_answer(answer);
}

Result<void> ai_run_report(terminal::TerminalCalls& calls, const AiRunReport& report) {
    return calls.report(ai_run_report_body(report));
}

}  // namespace tavlin::terminal_safety
