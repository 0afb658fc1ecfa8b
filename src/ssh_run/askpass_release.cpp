/*
 * Supplies ssh with a login's password or one-time code at the moment it prompts, and explains in
 * words why a sign-in failed. askpass_answerers wraps a LoginValueRelease in a closure per field;
 * when ssh calls one, release_login_value asks the client for the value, records it for redaction
 * and hands it over. Whether approval_state is set decides how an approval is handled: without it
 * the function waits for the person, with it the attempt fails and the ask is left in shared state
 * for the agent's answer. Approvals live in KeptApprovals between calls, under a key that both the
 * release and the failure note build.
 */
#include "ssh_run/askpass_release.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "credentials/answers.hpp"
#include "credentials/call_control.hpp"
#include "ssh_run/command_line.hpp"
#include "ssh_run/released_secrets.hpp"

namespace tavlin::ssh_run {
namespace {

namespace k = texts::release;

std::string label_of(const LoginValueRelease& state) {
    return fmt::format(fmt::runtime(state.field == "totp" ? k::code_for : k::password_for), state.title);
}

// Has three outcomes: the bound sign-in if there is one, a failure if there is none but the client
// has a mark_source hook, and a successful empty optional if there is neither. An empty result is
// thus not an error, and callers pass it on when they keep an approval.
Result<std::optional<std::string>> current_sign_in(credentials::SignInUse& client) {
    if (auto bound = credentials::bound_sign_in(client)) return bound;
    if (client.hooks().mark_source)
        return std::unexpected(
            failure(credentials::texts::sign_in_unknown, credentials::texts::sign_in_unknown_with_control));
    return std::optional<std::string>();
}

credentials::OptText opt(const std::optional<std::string>& text) {
    return text ? credentials::OptText(*text) : std::nullopt;
}

Result<Json> run_with_secret_request(const LoginValueRelease& state,
                                     const std::optional<std::string>& approval_id) {
    // The covered release applies only to a password of a login without an id, and only on a first
    // request. As soon as an approval_id is given, the request goes through release_login_field,
    // which can carry it.
    if (state.field == "password" && !state.login_id && state.covered_by && !approval_id)
        return state.client->release_covered(state.item_id, k::operation, state.host, "password",
                                             *state.covered_by);
    return state.client->release_login_field(state.item_id, k::operation, state.host, state.field,
                                             opt(state.login_id), opt(approval_id));
}

std::string show_of(const Json& answer) {
    std::string show = credentials::approval_show(answer);
    return show.empty() ? std::string(k::approve_it) : show;
}

Result<SecretText> read_value(const Json& answer) {
    // An empty value counts as missing, so ssh is given a failure and not an empty password.
    if (answer.is_object())
        if (auto value = answer.find("value"); value != answer.end() && value->is_string() && !value->empty())
            return SecretText(value->get_ref<const std::string&>());
    return std::unexpected(failure(k::unexpected_answer, k::carries_no_value));
}

// Corvane asked the person: the notice, the approval kept for the repeat call, and the ask handed
// to the call so that the agent is told approval_required once ssh has ended.
Result<SecretText> approval_exchange(const LoginValueRelease& state, const Json& answer,
                                     const std::string& label) {
    std::string approval_id;
    if (auto id = answer.find("approval_id"); id != answer.end() && id->is_string()) approval_id = *id;
    if (approval_id.empty()) return std::unexpected(failure(k::unexpected_answer, k::names_no_approval));
    // Fetched before the notice and before anything is kept, so a sign-in that cannot be
    // determined ends the exchange without notifying the person or storing an approval.
    const std::optional<std::string> sign_in = TRY(current_sign_in(*state.client));
    const std::string words = show_of(answer);
    if (state.notifier) state.notifier->notify_run(words + " (" + label + ")");
    state.kept->keep_approval(release_key(state), approval_id, sign_in);
    Json asked = answer;
    asked["approval_id"] = approval_id;
    {
        // The ask is shared with the call that started the run, so the answer and its words are
        // written together under the lock; a reader holding the same mutex cannot see one without
        // the other. approval_state must be set here, which the caller's earlier branch ensures.
        SharedAsk& ask = *state.approval_state->ask;
        std::lock_guard lock(ask.mutex);
        ask.answer = std::move(asked);
        ask.words = label;
    }
    // Even a successful exchange ends as a failure, because there is no value to give ssh yet. The
    // tap_answered code sets this outcome apart from real errors.
    return std::unexpected(failure(k::tap_answered, k::tap_answered_message));
}

}  // namespace

void ReleasedValues::add(std::string_view value) {
    // Done before the mutex is taken, so this object's lock is not held while the process-wide
    // store is updated.
    keep_released_secret(value);
    std::lock_guard lock(mutex);
    values.emplace_back(value);
}

std::string ReleasedValues::redact(std::string text) {
    // Held for the whole loop, because an answerer may add a value meanwhile and a growing vector
    // would move the elements being read.
    std::lock_guard lock(mutex);
    for (const SecretText& value : values)
        if (!value.empty() && utf8_valid(value.view())) replace_every(text, value.view(), k::redacted);
    return text;
}

std::string release_key(const LoginValueRelease& state) {
    const std::string call = state.approval_state ? state.approval_state->call_key : std::string();
    // The separator keeps the parts apart: without it, "a" with "bc" and "ab" with "c" would give
    // the same key. recorded_failure_text assembles the same sequence by hand, so the two must be
    // changed together.
    return call + '\x1f' + state.item_id + '\x1f' + state.field;
}

Result<SecretText> release_login_value(const LoginValueRelease& state) {
    const std::string label = label_of(state);
    if (!state.approval_state) {
        // The command line mode: one approval round, waiting for the person.
        Json first = TRY(run_with_secret_request(state, std::nullopt));
        // Declared after the Json it refers to, so it is destroyed first and still finds the
        // answer intact. read_value has made its SecretText by then.
        const WipeAtExit wipe_first(first);
        if (!is_true(first, "approval_required")) return read_value(first);
        if (state.notifier) state.notifier->notify_run(show_of(first) + " (" + label + ")");
        std::string approval_id;
        if (auto id = first.find("approval_id"); id != first.end() && id->is_string()) approval_id = *id;
        // Sends the same request again with the approval's id. A reply that still asks for
        // approval is an error, which limits this mode to one round.
        Json second = TRY(run_with_secret_request(state, approval_id));
        const WipeAtExit wipe_second(second);
        if (is_true(second, "approval_required") || is_true(second, "approval_pending"))
            return std::unexpected(failure(k::unexpected_answer, k::asked_again));
        return read_value(second);
    }
    // Comes before the lookup of a kept approval, so a use that is not confirmed returns without
    // touching it.
    TRY(state.client->confirm_use());
    const std::string key = release_key(state);
    const std::optional<std::string> kept = TRY(state.kept->reuse_kept_approval(
        key, [&](std::string_view sign_in) { return kept_approval_check(*state.client, sign_in); }));
    // The answer holds the released value, which leaves it as a SecretText only.
    Json answer;
    // Set up while the answer is still empty, so that it covers whichever branch fills it and
    // every return after that.
    const WipeAtExit wipe_answer(answer);
    if (kept) {
        auto released = state.client->release_login_field_once(state.item_id, k::operation, state.host,
                                                               state.field, opt(state.login_id), *kept);
        if (!released) {
            // The approval is put back only when the server was not reached, so a later call can
            // try it again. After other failures it may have been used, and it is not kept again.
            if (server_not_reached(released.error().code))
                state.kept->keep_approval(key, *kept, credentials::bound_sign_in(*state.client));
            return std::unexpected(released.error());
        }
        answer = std::move(*released);
        // A kept approval that leads to a new approval request is an error and does not start
        // another exchange. A pending answer is different: it passes this check and goes to
        // approval_exchange below, which keeps the approval for the next call.
        if (is_true(answer, "approval_required"))
            return std::unexpected(failure(k::unexpected_answer, k::asked_again));
    } else {
        answer = TRY(run_with_secret_request(state, std::nullopt));
    }
    if (is_true(answer, "approval_required") || is_true(answer, "approval_pending"))
        return approval_exchange(state, answer, label);
    return read_value(answer);
}

RunAnswerers askpass_answerers(std::shared_ptr<credentials::LoginReleases> client,
                               const SshRunRequest& request, std::shared_ptr<const RunNotifier> notifier) {
    RunAnswerers made;
    // The closure holds its own shared_ptr to the released values, so they outlive this function,
    // and the password and code answerers add to the same list.
    auto source = [released = made.released](LoginValueRelease state) -> ssh::SecretSource {
        return [released, state = std::move(state)]() -> Result<SecretBytes> {
            const SecretText value = TRY(release_login_value(state));
            // Recorded before ssh receives the value, so redaction already knows it when the
            // server could first echo it.
            released->add(value.view());
            return SecretBytes(byte_view(value.view()));
        };
    };
    // The field is left empty on purpose of sharing: each answerer below copies this base and sets
    // its own. covered_by is filled in for the password alone.
    LoginValueRelease base{.title = request.title,
                           .item_id = request.item_id,
                           .host = request.granted_host,
                           .login_id = request.login_plan.login_id,
                           .approval_state = request.approval_state,
                           .client = client,
                           .notifier = notifier};
    if (login_takes_password(request.login_plan, true)) {
        if (request.login_key_file) {
            // Fails without contacting Corvane. recorded_failure_text recognises this code and
            // picks the note about key files.
            made.answers.password = []() -> Result<SecretBytes> {
                return std::unexpected(failure(k::login_uses_key_file, k::login_uses_key_file_message));
            };
        } else {
            LoginValueRelease password = base;
            password.field = "password";
            password.covered_by = request.approval_id;
            made.answers.password = source(std::move(password));
        }
    }
    const auto& methods = request.login_plan.methods;
    if (std::find(methods.begin(), methods.end(), LoginMethod::totp) != methods.end()) {
        LoginValueRelease code = base;
        code.field = "totp";
        made.answers.one_time_code = source(std::move(code));
    }
    return made;
}

std::string recorded_failure_text(const SshRunRequest& request, const Failure& recorded,
                                  std::string_view server_name, KeptApprovals& kept) {
    const std::string& code = recorded.code;
    std::string note;
    if (code == "not_enabled" || code == "field_not_released" || code == "protocol_not_released") {
        note = fmt::format(fmt::runtime(k::not_given_note), server_name, failure_text(recorded));
    } else if (code == k::login_uses_key_file) {
        note = fmt::format(fmt::runtime(k::key_file_note), server_name);
    } else {
        std::string cause;
        if (code == "use_not_asked" || code == "sign_in_changed" || code == "sign_in_unknown" ||
            code == "use_not_confirmed" || code == "sign_in_not_checked") {
            cause = fmt::format(fmt::runtime(k::unconfirmed_cause), code);
        } else {
            // Trailing full stops are removed because the note's template adds its own after the
            // cause: "timed out." becomes "timed out" and the sentence ends with one stop.
            cause = failure_text(recorded);
            while (!cause.empty() && cause.back() == '.') cause.pop_back();
        }
        note = fmt::format(fmt::runtime(k::general_note), server_name, cause);
    }
    if (request.approval_state && request.approval_state->agent_approval_id) {
        const std::string& id = *request.approval_state->agent_approval_id;
        const std::string prefix = request.approval_state->call_key + '\x1f' + request.item_id + '\x1f';
        // Tells the agent it can repeat the call if the approval it named is still kept for either
        // field. The search goes by prefix, so the found key is also compared in full to rule out
        // a longer one. The first match ends the loop, which keeps the sentence from appearing
        // twice.
        for (std::string_view field : {"password", "totp"})
            if (auto found = kept.find_by_prefix(prefix + std::string(field), id);
                found && found->first == prefix + std::string(field)) {
                note += fmt::format(fmt::runtime(k::still_kept), id);
                break;
            }
    }
    return note;
}

std::optional<std::string> login_failure_text(std::string_view server_name, const LoginPlan& plan,
                                              bool key_only_for_agents, bool asked_password,
                                              bool asked_code) {
    if (!plan.login_id) return std::nullopt;
    std::string suffix;
    // With logins "a" and "b" the suffix ends in "(a, b)."; with no others it stays empty and the
    // last placeholder of the messages below disappears.
    if (!plan.other_logins.empty()) {
        std::string joined;
        for (const std::string& login : plan.other_logins) joined += (joined.empty() ? "" : ", ") + login;
        suffix = fmt::format(fmt::runtime(k::other_logins), joined);
    }
    const std::vector<LoginMethod> usable = usable_methods(plan, key_only_for_agents);
    auto holds = [](const std::vector<LoginMethod>& codes, LoginMethod code) {
        return std::find(codes.begin(), codes.end(), code) != codes.end();
    };
    const bool usable_key = holds(usable, LoginMethod::key) || holds(usable, LoginMethod::certificate);
    const std::string_view words = usable_key ? k::refused_key_and_asked : k::asked;
    // The order of the cases matters: a prompt for something the login does not store explains the
    // failure better than the key cases, so those come later. When both a code and a password were
    // asked for and neither is stored, the code is reported.
    if (asked_code && !holds(plan.methods, LoginMethod::totp))
        return fmt::format(fmt::runtime(k::no_code_stored), server_name, words, suffix);
    if (asked_password && !holds(plan.methods, LoginMethod::password))
        return fmt::format(fmt::runtime(k::no_password_stored), server_name, words, suffix);
    if (key_only_for_agents && holds(plan.methods, LoginMethod::key) && usable.empty())
        return fmt::format(fmt::runtime(k::own_key_only), server_name, suffix);
    // The check for empty is needed because all_of is true for an empty range, which would blame a
    // certificate for a login with no usable method. When both a key and a certificate are usable,
    // the text names the key.
    if (!usable.empty() && std::all_of(usable.begin(), usable.end(), [](LoginMethod c) {
            return c == LoginMethod::key || c == LoginMethod::certificate;
        }))
        return fmt::format(fmt::runtime(k::refused_only), server_name,
                           holds(usable, LoginMethod::key) ? "the key" : "the certificate", suffix);
    // Reached, for example, when ssh asked for a password that the login does store; the caller
    // then gets no explanation from here.
    return std::nullopt;
}

}  // namespace tavlin::ssh_run
