/*
 * Carries one trust change from the request through the person's approval to the reported outcome.
 * run_host_trust checks the arguments, posts a claim with a fresh public key and waits for the
 * approved plan; run_approved then checks that plan, opens the sealed login with the matching
 * private key, has the server step run the command and posts what came of it. Network, server and
 * cancellation are reached through the HostTrustOps callbacks. The two functions share the
 * outcome_posted flag, which keeps a claim from being given a second, contradicting result.
 * host_trust_diag_line reduces the finished run to one line of restricted words.
 */
#include "ssh/host_trust_flow.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "credentials/answers.hpp"
#include "credentials/sealing.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/private_dir.hpp"

namespace tavlin::ssh {

namespace t = texts::host_trust_flow;
namespace ht = texts::host_trust;

namespace {

// Written as ASCII ranges so that the result does not depend on the locale, and bytes above 127
// are refused whether char is signed or not.
bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True for an empty text, so callers that need at least one character test the length themselves.
bool all_of(std::string_view text, auto allowed) {
    return std::all_of(text.begin(), text.end(), allowed);
}

// A word of the diagnostic line: 1 to 64 characters of the allowed set, else the fallback.
std::string diag_word(std::string_view word, bool item, std::string_view fallback) {
    // Item ids may hold capitals and dashes; the other words are lower case with digits and
    // underscores. The fallback is returned unchecked, which lets host_trust_diag_line pass "" to
    // learn that a word did not fit.
    const bool ok = !word.empty() && word.size() <= 64 && all_of(word, [item](char c) {
        return item ? (is_alnum(c) || c == '-')
                    : ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    });
    return std::string(ok ? word : fallback);
}

// "mode" is sent for user mode alone; a body without it stands for sshd mode. post_trust_outcome
// keeps to the same rule.
Json request_body(const HostTrustRequest& request, std::string_view step) {
    Json body = Json::object();
    body["step"] = std::string(step);
    body["action"] = request.action;
    body["item_id"] = request.item_id;
    if (request.mode == "user") body["mode"] = "user";
    return body;
}

// The scripts read the password with a single `read`, so a line break would cut it short, and a
// shell variable cannot hold a NUL. The length 3 is given because the set starts with a NUL;
// without it the view would be empty and every password would pass.
bool one_line_password(std::string_view password) {
    return password.find_first_of(std::string_view("\0\n\r", 3)) == std::string_view::npos;
}

}  // namespace

// Expects exactly type, key and comment with single blanks between them. Two blanks in a row
// produce an empty part, making four, and the line is refused. The sshd change script relies on
// this form when it cuts the key out between the first and the second blank.
bool is_trust_ca_key(std::string_view line) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t blank = line.find(' ', start);
        parts.push_back(
            line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
        if (blank == std::string_view::npos) break;
        start = blank + 1;
    }
    if (parts.size() != 3 || parts[0] != "ecdsa-sha2-nistp256") return false;
    if (parts[1].size() < 16 ||
        !all_of(parts[1], [](char c) { return is_alnum(c) || c == '+' || c == '/' || c == '='; }))
        return false;
    return !parts[2].empty() &&
           all_of(parts[2], [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// The prefix has 7 characters, so the minimum of 8 demands at least one after it. The allowed
// characters leave out quotes and blanks, so trust_user_line can place the principal between
// double quotes.
bool is_trust_principal(std::string_view principal) {
    constexpr std::string_view prefix = "tavlin-";
    if (!principal.starts_with(prefix) || principal.size() < 8 || principal.size() > 64) return false;
    return all_of(principal.substr(prefix.size()), [](char c) { return is_alnum(c) || c == '-'; });
}

// Without "|" in the id, it cannot add a field to the text that host_trust_aad compares.
bool is_trust_item_id(std::string_view item_id) {
    return !item_id.empty() && item_id.size() <= 64 &&
           all_of(item_id, [](char c) { return is_alnum(c) || c == '-'; });
}

// Ties the sealed answer to this item and action; the reference between them is the one field
// taken from the answer. For item i1 and action install, a text that ends in "|r9|i1|install"
// after the fixed head yields the reference r9. An answer sealed for another item or action gives
// none.
std::optional<std::string> host_trust_aad(const Json& sealed, std::string_view item_id,
                                          std::string_view action) {
    const std::string aad(text_or(sealed, "aad"));
    const std::string head = fmt::format("v1|{}|", t::aad_kind);
    const std::string tail = fmt::format("|{}|{}", item_id, action);
    // The length test refuses an empty reference and also keeps head and tail from sharing one
    // "|", which would make the length computed below wrap around.
    if (!aad.starts_with(head) || !aad.ends_with(tail) || aad.size() <= head.size() + tail.size())
        return std::nullopt;
    const std::string_view reference =
        std::string_view(aad).substr(head.size(), aad.size() - head.size() - tail.size());
    // A further "|" would mean an extra field, so such a text is refused rather than read as a
    // longer reference.
    if (reference.find('|') != std::string_view::npos) return std::nullopt;
    return fmt::format(fmt::runtime(t::aad_template), t::aad_kind, reference, item_id, action);
}

// Returns whether the report arrived instead of an error: by then the server may already have
// changed, and a lost report must not hide that from the person. The callers in run_approved pass
// the answer on as "recorded".
bool post_trust_outcome(const HostTrustOps& ops, std::string_view action, std::string_view item_id,
                        std::string_view claim_id, std::string_view outcome,
                        const std::optional<std::string>& reason, bool user_mode) {
    Json body = Json::object();
    body["step"] = "result";
    body["action"] = std::string(action);
    body["item_id"] = std::string(item_id);
    body["claim_id"] = std::string(claim_id);
    body["outcome"] = std::string(outcome);
    if (reason) body["reason"] = *reason;
    if (user_mode) body["mode"] = "user";
    return ops.post(body).has_value();
}

namespace {

// Steps from the approved plan on. Every failure returned here is reported to Corvane as
// "failed"/"refused" by the caller once the claim is known.
Result<OrderedJson> run_approved(const HostTrustRequest& request, const HostTrustOps& ops,
                                 const Json& approved, credentials::OneTimeKey key, bool& outcome_posted) {
    const bool user_mode = request.mode == "user";
    const TrustMode mode = user_mode ? TrustMode::user : TrustMode::sshd;

    TrustPlan plan;
    plan.ca_line = text_or(approved, "ca_public_key");
    plan.principal = text_or(approved, "principal");
    plan.ssh_host = text_or(approved, "ssh_host");
    plan.claim_id = text_or(approved, "claim_id");
    plan.server = text_or(approved, "server");
    if (const std::string_view pin = text_or(approved, "host_fingerprint"); !pin.empty())
        plan.host_fingerprint = std::string(pin);

    if (ops.cancelled()) return std::unexpected(failure(t::cancelled, t::cancelled_at_approval));

    const std::string user_line = trust_user_line(plan.principal, plan.ca_line);
    // The plan must repeat the requested action, and the CA line and principal are checked here
    // before they go into a remote command. In user mode its user_line must equal the one built
    // locally, so the approved line is the line the script writes.
    const bool shape_ok =
        text_or(approved, "action") == request.action && is_trust_ca_key(plan.ca_line) &&
        is_trust_principal(plan.principal) && !plan.ssh_host.empty() && !plan.claim_id.empty() &&
        (!user_mode || (text_or(approved, "mode") == "user" && text_or(approved, "user_line") == user_line));
    if (!shape_ok) return std::unexpected(failure(t::unexpected_answer, t::plan_shape_message));

    // A plan without "sealed" becomes an empty object, which host_trust_aad then refuses, so it
    // ends as an invalid seal.
    const Json sealed =
        approved.is_object() && approved.contains("sealed") ? approved["sealed"] : Json::object();
    const std::optional<std::string> aad = host_trust_aad(sealed, request.item_id, request.action);
    if (!aad) return std::unexpected(failure(t::seal_invalid, t::seal_other_message));

    // The key is moved in because it serves a single answer. The text passed along is the one
    // rebuilt from the request, not the copy that came with the answer.
    auto opened = TRY(credentials::open_sealed_answer(std::move(key), sealed, *aad));
    auto parsed = parse_json<Json>(text_view(opened.view()));
    if (!parsed || !parsed->is_object())
        return std::unexpected(failure(t::seal_invalid, t::seal_unread_message));
    Json record = std::move(*parsed);

    TrustLogin login;
    // Looked at where it is: a copy of the login would be one more copy of its password.
    static const Json no_login = Json::object();
    const Json& login_record = record.contains("login") ? record.at("login") : no_login;
    login.username = std::string(text_or(login_record, "username"));
    login.password = SecretText(text_or(login_record, "password"));
    if (auto material = login_text_at(record, "/login/key/key_material"))
        login.key_material = SecretText(std::move(*material));
    if (auto passphrase = login_text_at(record, "/login/key/passphrase"))
        login.passphrase = SecretText(std::move(*passphrase));
    login.uses_key = login_uses_key(record);
    // Must follow the last read of the record: login_record refers into it, and login_uses_key
    // needs its fields. From here on the secrets are used from `login`.
    wipe_json(record);

    if (!is_valid_login_name(login.username) || !one_line_password(login.password.view()))
        return std::unexpected(failure(t::login_invalid, t::login_invalid_message));

    auto answer = [&](std::string outcome, std::optional<std::string> reason, bool recorded, std::string note,
                      bool already) {
        OrderedJson out = OrderedJson::object();
        out["server"] = plan.server;
        out["action"] = request.action;
        out["outcome"] = outcome;
        // On success the server has changed although the report was lost, so the note says so. A
        // failure gets no such addition, just "recorded" set to false.
        if (outcome != ht::failed && !recorded) note += t::not_recorded;
        out["note"] = note;
        out["recorded"] = recorded;
        if (reason) out["reason"] = *reason;
        if (already && outcome != ht::failed) out["already"] = true;
        if (user_mode) {
            out["mode"] = "user";
            out["user_line"] = user_line;
        }
        return out;
    };

    // The person has edited authorized_keys by hand, so nothing is run on the server and the
    // requested action is reported as done.
    if (request.pasted) {
        const std::string outcome(request.action == ht::action_install ? ht::installed : ht::removed);
        outcome_posted = true;
        const bool recorded = post_trust_outcome(ops, request.action, request.item_id, plan.claim_id, outcome,
                                                 std::nullopt, user_mode);
        return answer(outcome, std::nullopt, recorded, login_trust_note(outcome, std::nullopt, plan.server),
                      false);
    }

    // A login meant to use a key is refused without its key material even if it has a password; a
    // login without a key needs a non-empty password.
    if (!login.key_material && (login.uses_key || login.password.empty()))
        return std::unexpected(failure_with_message(std::string(t::login_key_missing),
                                                    missing_login_secret_text(plan.server, login.uses_key)));

    const std::string command = TRY(trust_command_line(mode, request.action, plan.ca_line, plan.principal));
    auto step = TRY(ops.server_step(plan, login, mode, request.action, command));

    // Set before the post, not after it: should the post fail, run_host_trust must not follow up
    // with "failed" for a step that may have succeeded.
    outcome_posted = true;
    const bool recorded = post_trust_outcome(ops, request.action, request.item_id, plan.claim_id,
                                             step.outcome, step.reason, user_mode);

    if (!step.early) {
        if (step.outcome == ht::failed && step.recorded) return std::unexpected(*step.recorded);
        // Cancelling ends the run as cancelled only while "GO" is unsent, when the script has
        // changed nothing. Afterwards the real outcome is returned, because the server may hold
        // the change.
        if (!step.go_written && ops.cancelled())
            return std::unexpected(failure(t::cancelled, t::cancelled_before_go));
    }

    std::string note;
    const bool key_refusal =
        step.outcome == ht::failed && step.reason &&
        (*step.reason == ht::reason_host_key_unknown || *step.reason == ht::reason_host_key_mismatch);
    // A host key refusal gets its own text in both modes, since it needs the key the server
    // presented and the pinned one, which the general notes do not take.
    if (key_refusal)
        note = host_trust_key_text(*step.reason, plan.server, plan.ssh_host, step.presented,
                                   plan.host_fingerprint);
    else if (user_mode)
        note = login_trust_note(step.outcome, step.reason, plan.server);
    else
        note = server_trust_note(step.outcome, step.reason, plan.server);
    return answer(step.outcome, step.reason, recorded, std::move(note),
                  !step.early && trust_marker_already(step.out));
}

}  // namespace

Result<OrderedJson> run_host_trust(const HostTrustRequest& request, const HostTrustOps& ops) {
    const bool mode_ok = request.mode == "sshd" || request.mode == "user";
    const bool action_ok = request.action == ht::action_install || request.action == ht::action_remove;
    // "pasted" goes with user mode alone, the mode in which there is a line the person can add by
    // hand.
    if (!is_trust_item_id(request.item_id) || !action_ok || !mode_ok ||
        (request.pasted && request.mode != "user"))
        return std::unexpected(failure(t::invalid_arguments, t::invalid_arguments_message));

    auto key = TRY(credentials::one_time_key());
    Json claim = request_body(request, "claim");
    claim["public_key"] = key.public_key_text();
    auto first = TRY(ops.post(claim));
    // An answer that does not ask for approval ends the run here, so no plan is carried out
    // without that step.
    if (!is_true(first, "approval_required"))
        return std::unexpected(failure(t::unexpected_answer, t::no_tap_message));

    std::string words(text_or(first, "words"));
    if (words.empty()) words = std::string(t::default_words);
    ops.tap_notice(fmt::format("{} ({})", credentials::approval_show(first), words));

    // Repeats the whole claim, public key included, so the sealed answer belongs to the private
    // key still held here.
    Json second = claim;
    second["approval_id"] = std::string(text_or(first, "approval_id"));
    std::optional<std::string> expires_at;
    if (const std::string_view text = text_or(first, "expires_at"); !text.empty())
        expires_at = std::string(text);
    auto approved = TRY(ops.await_approval(second, expires_at));

    bool outcome_posted = false;
    Result<OrderedJson> result = run_approved(request, ops, approved, std::move(key), outcome_posted);
    const std::string claim_id(text_or(approved, "claim_id"));
    // Covers failures before an outcome was posted, cancellation included; without a claim id
    // there is nothing to report on. The result of this post is ignored so that the person sees
    // the original error.
    if (!result && !outcome_posted && !claim_id.empty())
        post_trust_outcome(ops, request.action, request.item_id, claim_id, ht::failed,
                           std::string(ht::reason_refused), request.mode == "user");
    return result;
}

// Words that came from outside pass through diag_word, and the server's name, the note and error
// messages are left out. A timed-out install reads, after the prefix, "install sshd item a-1
// failed reason timeout".
std::string host_trust_diag_line(const HostTrustRequest& request, const Result<OrderedJson>& result) {
    std::string line =
        fmt::format("{} {} {} item {}", t::diag_prefix, diag_word(request.action, false, "unknown"),
                    diag_word(request.mode, false, "unknown"), diag_word(request.item_id, true, "unknown"));
    if (!result) return line + " refused " + diag_word(result.error().code, false, "unknown");
    const OrderedJson& answer = *result;
    auto text_of = [&](const char* name) {
        return answer.contains(name) && answer[name].is_string() ? answer[name].get<std::string>()
                                                                 : std::string();
    };
    line += " " + diag_word(text_of("outcome"), false, "ended");
    // With "" as fallback, a reason that does not fit no longer equals itself after the check and
    // is dropped instead of being printed as a substitute.
    if (const std::string reason = text_of("reason");
        !reason.empty() && diag_word(reason, false, "") == reason)
        line += " reason " + reason;
    if (answer.contains("already") && answer["already"] == true) line += " already";
    if (answer.contains("recorded") && answer["recorded"] == false) line += " not recorded";
    return line;
}

}  // namespace tavlin::ssh
