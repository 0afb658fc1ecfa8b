/*
 * Turns credential operations into JSON bodies for server doors or tools, mostly after argument
 * checks that fail before anything is sent. Door operations then go one of two ways: one_request
 * asks once and returns the answer, while the others hand the body to wait_for_approval. Signing
 * first confirms that the sign-in may be used, through confirm_use, which reuses a recent
 * confirmation. The sign-in half combines local checks with time-limited questions to the session
 * source. The nested Calls adapter presents the client to the shared call checks, and the hooks
 * carry the control, the pin and the last confirmation time between them.
 */
#include "credentials/credential_client.hpp"

#include <fmt/format.h>

#include <thread>

#include "app_base/diag.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "credentials/answers.hpp"
#include "credentials/doors.hpp"
#include "credentials/kept_approvals.hpp"
#include "credentials/tokens.hpp"
#include "credentials/tool_rpc.hpp"

namespace tavlin::credentials {
namespace {

// A confirmation younger than this is reused by confirm_use, so a burst of signatures does not
// repeat the full check for each one. At exactly two seconds it no longer counts.
constexpr auto confirmation_spacing = std::chrono::seconds(2);
// sign_in_still_same spends these two limits one after the other, so its waits can take up to 7 +
// 3 = 10 seconds of a call that has 55.
constexpr auto standing_limit = std::chrono::seconds(7);
constexpr auto peek_limit = std::chrono::seconds(3);
constexpr std::uint64_t refusal_seconds = 5;

std::unexpected<Failure> invalid(std::string_view message) {
    return std::unexpected(failure(texts::invalid_arguments_code, message));
}

bool empty(std::string_view text) {
    return text.empty();
}
// Tells an empty value from an absent one: leaving the option out is allowed, but giving it as
// empty text is refused.
bool given_empty(OptText text) {
    return text && text->empty();
}

// The text is trimmed first, so a value made only of spaces counts as no text.
bool nonblank_text(const Json& object, std::string_view key) {
    return !trim_space(text_or(object, key)).empty();
}

// Without an id the key is left out of the body altogether, not sent as null.
void add_approval(Json& body, OptText approval_id) {
    if (approval_id) body["approval_id"] = std::string(*approval_id);
}

Json sign_arguments(std::string_view item_id, std::string_view algorithm, const Digests& digests,
                    std::string_view label, OptText approval_id) {
    Json args = {{"item_id", std::string(item_id)},
                 {"algorithm", std::string(algorithm)},
                 {"digests", digests_to_json(digests)},
                 {"label", std::string(label)}};
    add_approval(args, approval_id);
    return args;
}

// The door request of an operation that makes exactly one request; the body carries the approval
// id when one is given.
Result<Json> one_request(RemoteCredentialClient& client, Door door, Json body, std::string_view answer_text,
                         OptText approval_id) {
    add_approval(body, approval_id);
    // The flag is local and dropped afterwards, because with a single request there is no later
    // round to carry it into.
    bool asked_once = false;
    return door_request(client, door, body, answer_text, approval_id.has_value(), asked_once);
}

}  // namespace

std::shared_ptr<SharedQueue> new_shared_queue() {
    return std::make_shared<SharedQueue>();
}

// The hooks, the kept approvals and the refused sign-in queue are made fresh here, so two clients
// built on the same session source do not share them. The default pause really blocks the calling
// thread.
RemoteCredentialClient::RemoteCredentialClient(std::shared_ptr<SessionSource> session,
                                               std::shared_ptr<BlockingHttp> client_http)
    : client_hooks(new_bridge_slots()),
      source(std::move(session)),
      http(std::move(client_http)),
      kept(std::make_shared<KeptApprovals>()),
      checks(std::make_shared<const ClientChecks>()),
      refused_sign_ins(new_shared_queue()),
      pause([](Clock::duration d) { std::this_thread::sleep_for(d); }),
      clock(uptime_clock()),
      diag(app_base::write_diag_line) {}

std::shared_ptr<RemoteCredentialClient> new_credential_client(std::shared_ptr<SessionSource> source,
                                                              std::shared_ptr<BlockingHttp> http) {
    return std::make_shared<RemoteCredentialClient>(std::move(source), std::move(http));
}

// Only a RemoteCredentialClient has a call control to move to started. Another kind of SignInUse
// succeeds at once, so success here does not by itself mean that a check was made.
Result<void> start_client_call(SignInUse& client) {
    if (auto* remote = dynamic_cast<RemoteCredentialClient*>(&client)) return start_call(remote->calls());
    return {};
}

// Unlike start_client_call this leaves the call's state alone, so it suits steps that only need to
// know whether the mark still matches.
Result<void> check_client_sign_in_unchanged(SignInUse& client) {
    if (auto* remote = dynamic_cast<RemoteCredentialClient*>(&client))
        return check_sign_in_unchanged(remote->calls());
    return {};
}

// The use_not_asked code belongs here because confirm_use returns it when the confirmation could
// not be settled, before the signing call it guards has been made.
bool server_not_reached(std::string_view code) {
    return code == "cvn_unreachable" || code == texts::use_not_asked_code || code == "cvn_error";
}

// Waits inside a call are measured on that call's own clock, the one its deadline was set on. Time
// points of two different clocks cannot be compared.
std::shared_ptr<Clock> RemoteCredentialClient::wait_clock() const {
    if (client_hooks.call_control) return client_hooks.call_control->clock();
    return clock;
}

bool RemoteCredentialClient::Calls::go_on() const {
    return client_.checks->go_on();
}

std::optional<Result<void>> RemoteCredentialClient::Calls::unlock_guard_check() const {
    if (!client_.unlock_guard) return std::nullopt;
    return client_.unlock_guard->check();
}

// ---- tool calls -------------------------------------------------------------------------------

Result<Json> RemoteCredentialClient::call_tool(std::string_view name, const Json& arguments) {
    return credentials::call_tool(*this, name, arguments, false);
}

Result<Json> RemoteCredentialClient::sign_digests(std::string_view item_id, std::string_view algorithm,
                                                  const Digests& digests, std::string_view label,
                                                  OptText approval_id) {
    if (empty(item_id) || digests.empty()) return invalid(texts::need_item_and_digests);
    // A first request without an approval id needs a token that names its sign-in, or an unlock
    // guard. Otherwise an approval could not be kept for the next call, so this ends before the
    // signing tool is called. With an id this step is skipped.
    if (!approval_id) {
        SignedToken token = TRY(source->token_with_details());
        if (!token.sign_in && !unlock_guard)
            return std::unexpected(sign_in_unknown_failure(client_hooks.call_control));
    }
    // Confirmed before the digests go out; a failure here means sign_digest_call is not reached.
    TRY(confirm_use());
    const Json args = sign_arguments(item_id, algorithm, digests, label, approval_id);
    // A first request calls the tool directly and returns its answer, whatever that is. Only a
    // request that already carries an approval id goes through the wait below.
    if (!approval_id) return sign_digest_call(*this, args, digests, false);
    // The lambda holds args and digests by reference, so it must not be kept beyond this call.
    return wait_with_run_watch(
        *this, [&] { return sign_digest_call(*this, args, digests, true); }, RunWatch());
}

// An approval id is required here, so the token check of sign_digests is not made. The caller's
// watch takes the place of the default one, and the confirmation still comes before the arguments
// are sent.
Result<Json> RemoteCredentialClient::sign_digests_approved(std::string_view item_id,
                                                           std::string_view algorithm, const Digests& digests,
                                                           std::string_view label,
                                                           std::string_view approval_id,
                                                           const RunWatch& watch) {
    if (empty(item_id) || digests.empty()) return invalid(texts::need_item_and_digests);
    TRY(confirm_use());
    const Json args = sign_arguments(item_id, algorithm, digests, label, approval_id);
    return wait_with_run_watch(
        *this, [&] { return sign_digest_call(*this, args, digests, true); }, watch);
}

Result<Json> RemoteCredentialClient::describe_credential(std::string_view item_id) {
    return credentials::call_tool(*this, "describe_credential", Json{{"item_id", std::string(item_id)}},
                                  true);
}

Result<Json> RemoteCredentialClient::describe_login(std::string_view item_id, OptText login_id) {
    // Without a login the request is the plain describe_credential one, with no login_id key in
    // it.
    if (!login_id) return describe_credential(item_id);
    return credentials::call_tool(
        *this, "describe_credential",
        Json{{"item_id", std::string(item_id)}, {"login_id", std::string(*login_id)}}, true);
}

// ---- issue and releases -----------------------------------------------------------------------

Result<Json> RemoteCredentialClient::issue(std::string_view item_id, std::string_view operation,
                                           std::string_view public_key, OptText approval_id) {
    if (empty(item_id)) return invalid(texts::need_item);
    Json body = {{"item_id", std::string(item_id)},
                 {"operation", std::string(operation)},
                 {"public_key", std::string(public_key)}};
    // The operation is used twice: inside the body, and as the answer text handed to the wait.
    return wait_for_approval(*this, Door::issue, std::move(body), operation, approval_id);
}

Result<Json> RemoteCredentialClient::release_field(std::string_view item_id, std::string_view operation,
                                                   std::string_view host, std::string_view field,
                                                   OptText approval_id) {
    if (empty(item_id) || empty(host) || empty(field)) return invalid(texts::need_item_host_field);
    return wait_for_approval(*this, Door::release,
                             release_field_body(item_id, operation, host, field, std::nullopt), operation,
                             approval_id);
}

// Shares its checks and body with release_url_once; the two differ only in the last argument,
// which chooses waiting or a single request.
Result<Json> RemoteCredentialClient::release_url_waiting(std::string_view item_id, std::string_view operation,
                                                         std::string_view url, OptText approval_id) {
    return release_url(item_id, operation, url, approval_id, std::nullopt, false);
}

Result<Json> RemoteCredentialClient::browser_sign_in(std::string_view item_id, std::string_view url,
                                                     OptText approval_id) {
    if (empty(item_id) || empty(url)) return invalid(texts::need_item_and_url);
    // Makes one request and does not wait for an approval here. The answer text is fixed, since
    // this operation takes no operation name from its caller.
    return one_request(*this, Door::extension_fill,
                       Json{{"item_id", std::string(item_id)}, {"url", std::string(url)}}, "browser_sign_in",
                       approval_id);
}

Result<Json> RemoteCredentialClient::release_login_field(std::string_view item_id, std::string_view operation,
                                                         std::string_view host, std::string_view field,
                                                         OptText login_id, OptText approval_id) {
    if (empty(item_id) || empty(host) || empty(field)) return invalid(texts::need_item_host_field);
    return wait_for_approval(*this, Door::release,
                             release_field_body(item_id, operation, host, field, login_id), operation,
                             approval_id);
}

// Sends the same body as release_login_field but asks the door a single time, leaving it to the
// caller whether to ask again.
Result<Json> RemoteCredentialClient::release_login_field_once(std::string_view item_id,
                                                              std::string_view operation,
                                                              std::string_view host, std::string_view field,
                                                              OptText login_id, OptText approval_id) {
    if (empty(item_id) || empty(host) || empty(field)) return invalid(texts::need_item_host_field);
    return one_request(*this, Door::release, release_field_body(item_id, operation, host, field, login_id),
                       operation, approval_id);
}

Result<Json> RemoteCredentialClient::release_key(std::string_view item_id, std::string_view operation,
                                                 std::string_view host, OptText login_id,
                                                 std::string_view public_key, OptText approval_id) {
    if (empty(item_id) || empty(host) || empty(public_key)) return invalid(texts::need_item_host_key);
    return wait_for_approval(*this, Door::release,
                             release_key_body(item_id, operation, host, public_key, login_id, std::nullopt),
                             operation, approval_id);
}

Result<Json> RemoteCredentialClient::release_key_once(std::string_view item_id, std::string_view operation,
                                                      std::string_view host, OptText login_id,
                                                      std::string_view public_key, OptText approval_id) {
    if (empty(item_id) || empty(host) || empty(public_key)) return invalid(texts::need_item_host_key);
    return one_request(*this, Door::release,
                       release_key_body(item_id, operation, host, public_key, login_id, std::nullopt),
                       operation, approval_id);
}

Result<Json> RemoteCredentialClient::release_key_for(std::string_view item_id, std::string_view operation,
                                                     std::string_view host, OptText login_id,
                                                     std::string_view public_key, OptText run_mark) {
    if (empty(item_id) || empty(host) || empty(public_key)) return invalid(texts::need_item_host_key);
    // The run mark goes into the key body, where release_key puts none, and no approval id is
    // passed to the wait.
    return wait_for_approval(*this, Door::release,
                             release_key_body(item_id, operation, host, public_key, login_id, run_mark),
                             operation, std::nullopt);
}

Result<Json> RemoteCredentialClient::release_covered(std::string_view item_id, std::string_view operation,
                                                     std::string_view host, std::string_view field,
                                                     std::string_view covered_by) {
    if (empty(item_id) || empty(host) || empty(field)) return invalid(texts::need_item_host_field);
    Json body = release_field_body(item_id, operation, host, field, std::nullopt);
    // Added to an ordinary field body. No approval id goes with it, so covered_by is the only
    // thing that sets this request apart from release_field without an id.
    body["covered_by"] = std::string(covered_by);
    return wait_for_approval(*this, Door::release, std::move(body), operation, std::nullopt);
}

Result<Json> RemoteCredentialClient::release_url_once(std::string_view item_id, std::string_view operation,
                                                      std::string_view url, OptText approval_id) {
    return release_url(item_id, operation, url, approval_id, std::nullopt, true);
}

// The common path of the URL releases. A missing purpose leaves its key out of the body, and the
// once flag decides between one request and waiting for the approval.
Result<Json> RemoteCredentialClient::release_url(std::string_view item_id, std::string_view operation,
                                                 std::string_view url, OptText approval_id, OptText purpose,
                                                 bool once) {
    if (empty(item_id) || empty(url)) return invalid(texts::need_item_and_url);
    Json body = {
        {"item_id", std::string(item_id)}, {"operation", std::string(operation)}, {"url", std::string(url)}};
    if (purpose) body["purpose"] = std::string(*purpose);
    if (once) return one_request(*this, Door::release, std::move(body), operation, approval_id);
    return wait_for_approval(*this, Door::release, std::move(body), operation, approval_id);
}

void RemoteCredentialClient::forget_approval_key(std::string_view approval_id) {
    // The key must match the kept one character for character: the release door's name, then for
    // id a7 the text |approval|a7. Comparing whole keys means that forgetting a7 leaves a71 alone,
    // and approvals kept under another door's name are not touched.
    const std::string key = fmt::format("{}|approval|{}", door_name(Door::release), approval_id);
    kept->forget_kept_approvals([&](std::string_view k) { return k == key; });
}

// ---- execute ----------------------------------------------------------------------------------

Result<Json> RemoteCredentialClient::execute(std::string_view item_id, std::string_view command,
                                             OptText approval_id) {
    if (empty(item_id)) return invalid(texts::need_item);
    // This body carries no device id and no route check, unlike those of the route operations
    // below.
    Json body = {
        {"item_id", std::string(item_id)}, {"executor", "ssh_command"}, {"command", std::string(command)}};
    return wait_for_approval(*this, Door::execute, std::move(body), "ssh_command", approval_id);
}

Result<Json> RemoteCredentialClient::execute_via(std::string_view item_id, std::string_view command,
                                                 std::string_view via, OptText approval_id) {
    if (empty(item_id) || empty(via)) return invalid(texts::need_item_and_via);
    // Going through another server sets route_check as well; start_background does the same for a
    // body that has a via.
    Json body = {{"item_id", std::string(item_id)},
                 {"executor", "ssh_command"},
                 {"command", std::string(command)},
                 {"via", std::string(via)},
                 {"route_check", true}};
    return wait_for_approval(*this, Door::execute, std::move(body), "ssh_command", approval_id);
}

namespace {

// The route with this computer's device id put in where the caller left none.
struct FilledRoute {
    std::optional<std::string> device_id;
    ExecRoute route;
};

// A device id given by the caller wins and nothing is looked up. When the lookup finds none, the
// route stays without one and the request still goes ahead.
FilledRoute fill_route(const RemoteCredentialClient& client, const ExecRoute& route) {
    FilledRoute filled{std::nullopt, route};
    if (!route.device_id) {
        filled.device_id = device_id_for_execute(client);
        if (filled.device_id) filled.route.device_id = *filled.device_id;
    }
    return filled;
}

}  // namespace

Result<Json> RemoteCredentialClient::execute_route(std::string_view item_id, std::string_view command,
                                                   OptText via, OptText approval_id, const ExecRoute& route) {
    // A missing via is accepted, an empty one is refused, so a caller that lost the server's name
    // gets an error and not a request without it.
    if (empty(item_id) || given_empty(via)) return invalid(texts::need_item_via_server);
    const FilledRoute filled = fill_route(*this, route);
    return one_request(*this, Door::execute, execute_body(item_id, command, via, std::nullopt, filled.route),
                       "ssh_command", approval_id);
}

Result<Json> RemoteCredentialClient::execute_route_default(std::string_view item_id, std::string_view command,
                                                           OptText via, OptText approval_id) {
    return execute_route(item_id, command, via, approval_id, ExecRoute{});
}

Result<Json> RemoteCredentialClient::execute_elevated_default(std::string_view item_id,
                                                              std::string_view command, OptText via,
                                                              std::string_view elevate, OptText approval_id,
                                                              bool wait) {
    return execute_elevated(item_id, command, via, elevate, approval_id, wait, ExecRoute{});
}

// Builds the same body as execute_route and adds elevate, which must not be empty. The wait flag
// then chooses between waiting for the approval and asking once.
Result<Json> RemoteCredentialClient::execute_elevated(std::string_view item_id, std::string_view command,
                                                      OptText via, std::string_view elevate,
                                                      OptText approval_id, bool wait,
                                                      const ExecRoute& route) {
    if (empty(item_id) || empty(elevate) || given_empty(via)) return invalid(texts::need_item_and_elevate);
    const FilledRoute filled = fill_route(*this, route);
    Json body = execute_body(item_id, command, via, std::nullopt, filled.route);
    body["elevate"] = std::string(elevate);
    if (wait) return wait_for_approval(*this, Door::execute, std::move(body), "ssh_command", approval_id);
    return one_request(*this, Door::execute, std::move(body), "ssh_command", approval_id);
}

// The waiting twin of execute_route: the checks, the filled route and the body are the same, and
// only the last step differs.
Result<Json> RemoteCredentialClient::execute_route_waiting(std::string_view item_id, std::string_view command,
                                                           OptText via, OptText approval_id,
                                                           const ExecRoute& route) {
    if (empty(item_id) || given_empty(via)) return invalid(texts::need_item_via_server);
    const FilledRoute filled = fill_route(*this, route);
    return wait_for_approval(*this, Door::execute,
                             execute_body(item_id, command, via, std::nullopt, filled.route), "ssh_command",
                             approval_id);
}

Result<Json> RemoteCredentialClient::start_background(Json body, OptText approval_id, bool wait) {
    // The body comes ready-made from the caller, so the type is tested before the text is read;
    // get_ref throws when the value is not a string.
    const Json* item = member(body, "item_id");
    if (!item || !item->is_string() || item->get_ref<const std::string&>().empty())
        return invalid(texts::need_item);
    // Set whenever via is present, replacing any route_check the caller put in.
    if (member(body, "via")) body["route_check"] = true;
    // A device_id already in the body is kept. Otherwise this computer's is added if one can be
    // found, and the key stays out if not.
    if (!member(body, "device_id"))
        if (auto device = device_id_for_execute(*this)) body["device_id"] = *device;
    if (wait) return wait_for_approval(*this, Door::execute, std::move(body), "ssh_command", approval_id);
    return one_request(*this, Door::execute, std::move(body), "ssh_command", approval_id);
}

// ---- secret to server -------------------------------------------------------------------------

Result<Json> RemoteCredentialClient::secret_to_server(Json body, OptText approval_id) {
    // Points only at string literals, so it stays valid after the body is moved into the wait.
    std::string_view answer_text;
    const Json* kind = member(body, "kind");
    // Only the exact kind "run" takes this branch; a missing kind, one that is not a string or any
    // other word is checked as an env file request.
    if (body.is_object() && kind && kind->is_string() && kind->get_ref<const std::string&>() == "run") {
        const Json* vars = member(body, "vars");
        // The list must hold at least one variable, and one bad entry refuses the whole request.
        // With ids "a" and " ", ok is true after the first entry and false after the second. The
        // object test comes before the key is read and short-circuits, so nonblank_text never sees
        // an entry that is not an object.
        bool ok = vars && vars->is_array() && !vars->empty();
        if (ok)
            for (const Json& v : *vars) ok = ok && v.is_object() && nonblank_text(v, "secret_item_id");
        if (!ok) return invalid(texts::need_run_variables);
        answer_text = "secret_to_server_run";
    } else {
        // Either an item id or a title is enough to name the secret.
        if (!body.is_object() ||
            !(nonblank_text(body, "secret_item_id") || nonblank_text(body, "secret_title")))
            return invalid(texts::need_secret);
        answer_text = "secret_to_env_file";
    }
    return wait_for_approval(*this, Door::secret_to_server, std::move(body), answer_text, approval_id);
}

// ---- the sign-in refusal report ---------------------------------------------------------------

Result<Json> RemoteCredentialClient::report_sign_in_refused(std::string_view item_id, std::string_view code,
                                                            OptText key_item_id) {
    // Asked before anything is built, so once the go-on check says no, neither headers nor a token
    // are fetched.
    if (!checks->go_on()) return std::unexpected(use_not_confirmed_failure(false));
    Json body = {{"item_id", std::string(item_id)}, {"code", std::string(code)}};
    if (key_item_id) body["key_item_id"] = std::string(*key_item_id);
    const std::string url = source->origin() + std::string(door_path(Door::sign_in_refused));

    // The headers are made from this url and body, so neither may change between here and the
    // request below. An empty list means they could not be made, and the report ends without
    // asking for a token.
    const Pairs headers = door_headers(*this, true, url, body);
    if (headers.empty())
        return std::unexpected(failure(texts::desktop_required, texts::desktop_required_message));

    // This pin lives for the one request. The false argument says that no refresh came before, and
    // this method does not fetch a second token or repeat the request.
    auto pin = new_sign_in_pin();
    const SignedToken token = TRY(fetch_call_token(calls_, *pin, false));
    const HttpResult answer = http->post_json_large(url, body, token.token, headers, refusal_seconds);
    // Only a missing answer counts as unreachable. An answer with an error status still goes to
    // read_agent_fill_answer, which gets the status and the body.
    if (!answer)
        return std::unexpected(failure_with_message(
            texts::cvn_unreachable,
            fmt::format(fmt::runtime(texts::refusal_unanswered), transport_word(answer.error()))));
    return read_agent_fill_answer(Door::sign_in_refused, answer->status, answer->body,
                                  "agent_sign_in_refused", false);
}

// ---- the sign-in ------------------------------------------------------------------------------

ClientHooks RemoteCredentialClient::hooks() {
    // The returned copy shares the slots, but its control and pin pointers are its own: replacing
    // them there leaves this client's as they were.
    return client_hooks;
}

std::optional<std::string> RemoteCredentialClient::held_sign_in_id() {
    return sign_in_id_if_only(client_hooks.sign_in_pin);
}

// Answers same only when every check agrees: the local checks before and after the waits, an
// allowed standing, and a current sign-in with this very id. Signs of a change outrank missing
// answers. If the standing times out, a peek showing another id gives changed, while a peek
// showing this id gives cannot_tell.
SameSignIn RemoteCredentialClient::sign_in_still_same(std::string_view sign_in) {
    if (!checks->go_on()) return SameSignIn::changed;
    if (!check_sign_in_unchanged(calls_)) return SameSignIn::changed;

    const auto waits = wait_clock();
    // A worker abandoned at its limit may still be running after this method returns, so the
    // lambdas own copies of the text and the session pointer. Capturing the string view or this
    // could leave them reading freed memory.
    const std::string text(sign_in);
    const auto session = source;
    // A timeout, or a thread that could not be started, becomes unknown, which can never lead to
    // same below.
    const Standing standing = one_shot_answer<Standing>(*waits, standing_limit, [session, text] {
                                  return session->standing(text);
                              }).value_or(Standing::unknown);
    // Noted before the second round of checks, so the refused id reaches the queue even when those
    // checks return early. The lock is needed because the queue is a shared object.
    if (standing_refused(standing)) {
        std::lock_guard lock(refused_sign_ins->mutex);
        refused_sign_ins->items.push_back(text);
    }
    const auto peeked =
        one_shot_answer<PeekedSignIn>(*waits, peek_limit, [session] { return session->peek(); });

    // Up to ten seconds may have passed in the two waits, so the local checks are made again;
    // tools turned off or a mark changed meanwhile must win over the answers just received.
    if (!checks->go_on() || !check_sign_in_unchanged(calls_)) return SameSignIn::changed;
    // Tested before the missing peek, so a refused standing gives changed even when the peek timed
    // out.
    if (standing_refused(standing)) return SameSignIn::changed;
    if (!peeked) return SameSignIn::cannot_tell;
    if (peeked->kind != PeekedSignIn::Kind::current) return SameSignIn::changed;
    if (peeked->sign_in != text) return SameSignIn::changed;
    return standing == Standing::allowed ? SameSignIn::same : SameSignIn::cannot_tell;
}

Result<void> RemoteCredentialClient::confirm_use() {
    const auto waits = wait_clock();
    const auto last = client_hooks.use_confirmed_at.get();
    // After a confirmation at 10.0 seconds, a use at 11.5 takes this shortcut and a use at 12.0
    // does not. The shortcut still compares the mark, and when the go-on check says no the full
    // confirmation runs instead.
    if (last && waits->now() - *last < confirmation_spacing && checks->go_on())
        return check_sign_in_unchanged(calls_);

    auto confirmed = confirm_use_now(calls_);
    if (!confirmed) {
        const std::string& code = confirmed.error().code;
        // These two codes mean that the question could not be settled, not that the sign-in
        // changed. They become use_not_asked, which server_not_reached recognises, while other
        // failures such as sign_in_changed pass through as they are.
        if (code == texts::sign_in_unknown || code == texts::use_not_confirmed)
            return std::unexpected(failure(texts::use_not_asked_code, texts::use_not_asked_message));
        return confirmed;
    }
    // The time is read after the confirmation, so its own duration does not eat into the two
    // seconds. A failure returns earlier and leaves the stored time untouched.
    client_hooks.use_confirmed_at.set(waits->now());
    return {};
}

// Runs the full confirmation each time, without the shortcut of confirm_use, and returns its
// failure code unchanged. The failure is also stored for confirmed_sign_in, and a later success
// does not clear it.
Result<void> RemoteCredentialClient::confirm_sign_in() {
    auto confirmed = confirm_use_now(calls_);
    if (!confirmed) {
        std::lock_guard lock(confirmation_mutex_);
        confirmation_ = confirmed.error();
    }
    return confirmed;
}

// Gives back the last failure stored by confirm_sign_in. None means that none has failed, which is
// also the answer before the first one ran, so it is no proof that a confirmation took place.
std::optional<Failure> RemoteCredentialClient::confirmed_sign_in() {
    std::lock_guard lock(confirmation_mutex_);
    return confirmation_;
}

}  // namespace tavlin::credentials
