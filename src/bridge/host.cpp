/*
 * Carries out what the server core asks by passing it to the credential server, to the running
 * application or to local storage. Methods forwarded to the server first check the agent-tools
 * switch, which is read through options_ each time, and then use a client made for that call.
 * Those clients share http_, and the ones for tool calls also share kept_ and refused_sign_ins_,
 * so approvals and refused sign-ins outlast a single call. Questions to the application are short
 * asks in which a missing or odd reply counts as no.
 */
#include "bridge/host.hpp"

#include <utility>

#include "bridge/calls.hpp"
#include "bridge/open_in_browser.hpp"
#include "bridge/settings.hpp"
#include "bridge/test_door.hpp"
#include "bridge/tool_list.hpp"
#include "credentials/kept_approvals.hpp"
#include "credentials/session.hpp"
#include "credentials/tool_rpc.hpp"
#include "platform/paths.hpp"
#include "ssh_run/kept_approvals.hpp"

namespace tavlin::bridge {

namespace {

// Strict on purpose of type: no reply, a reply that is no object, a missing member and a member
// that is not a boolean are all false, so {"ok": 1} is not a yes.
bool answered_true(const std::optional<Json>& reply, std::string_view member) {
    if (!reply || !reply->is_object()) return false;
    const auto it = reply->find(member);
    return it != reply->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Sets the two options that have no default. Whoever uses the other constructor must set both,
// since they are called without a test and an empty std::function throws.
StdioHost::StdioHost(std::shared_ptr<BridgeContext> context)
    : StdioHost(std::move(context),
                Options{.agent_tools_on = agent_tools_on, .mark_source = app_base::read_agent_tools_mark}) {}

// http_ is chosen from options_, not from the parameter, which is moved from by then. This relies
// on options_ being declared before http_ in the class.
StdioHost::StdioHost(std::shared_ptr<BridgeContext> context, Options options)
    : context_(std::move(context)),
      options_(std::move(options)),
      kept_(std::make_shared<credentials::KeptApprovals>()),
      http_(options_.http ? options_.http : credentials::make_blocking_http()) {
    // Filled in here so that an empty function passed by the caller also ends up as the real one;
    // later calls need no test.
    if (!options_.ask_connect)
        options_.ask_connect = [](std::string_view address, std::string_view client_name, bool turn_on) {
            return ask_connect(address, client_name, turn_on);
        };
    if (!options_.open_in_browser)
        options_.open_in_browser = [](std::string_view address) { open_in_browser(address); };
}

// Callers run this through TRY before they make a client, so a refusal reaches the agent without
// any request being sent.
Result<void> StdioHost::check_agent_tools() {
    if (options_.agent_tools_on()) return {};
    return std::unexpected(failure(texts::sign_in_required_code, texts::agent_tools_off));
}

// A client made for this one request and dropped afterwards.
Result<Json> StdioHost::call_server_method(std::string_view method, const std::optional<Json>& params) {
    TRY(check_agent_tools());
    // Gets neither call hooks nor the shared approval table and queue; those belong to clients
    // made by client_for_tool_call.
    const auto client = bridge_credential_client(context_, http_);
    return credentials::credential_rpc(*client, method, params, false);
}

bool StdioHost::server_signed_in() {
    if (!options_.agent_tools_on()) return false;
    return agent_status_signed_in(*context_);
}

std::shared_ptr<credentials::RemoteCredentialClient> StdioHost::client_for_tool_call(CallContext& call) {
    auto client = bridge_credential_client(context_, http_);
    client->client_hooks = call.hooks;
    // The client goes away after its call. Approvals and refused sign-ins therefore live in
    // objects the host owns jointly with it, where the next call and take_refused_sign_ins find
    // them.
    client->kept = kept_;
    client->refused_sign_ins = refused_sign_ins_;
    return client;
}

Result<AppSignIn> StdioHost::sign_in_through_app() {
    PendingSignIn pending = TRY(sign_in_via_app(*context_));
    // Read before `pending` is moved from in the next statement.
    std::string address = pending.address();
    return AppSignIn{std::move(address), std::make_shared<PendingSignIn>(std::move(pending))};
}

// The application's window first; the browser only while agent tools are on (with them off, only
// the application can turn them on as part of the sign-in).
TurnOnAnswer StdioHost::ask_app_to_turn_on(std::string_view address) {
    // Read once, so that the turn-on request and the choice of the browser rest on the same answer
    // even if the switch changes during the ask.
    const bool on = options_.agent_tools_on();
    if (options_.ask_connect(address, context_->client_name, !on))
        return {TurnOnAnswer::Kind::handed_to_app, {}};
    if (on) {
        options_.open_in_browser(address);
        return {TurnOnAnswer::Kind::opened_in_browser, {}};
    }
    return {TurnOnAnswer::Kind::refused, std::string(texts::turn_on_refused)};
}

// No desktop tool is served yet; test-hook builds list the door test tool, always last, where
// the tests ask for it.
std::vector<Json> StdioHost::desktop_tool_schemas() {
    std::vector<Json> tools;
#ifdef TAVLIN_TEST_HOOKS
    if (options_.test_door) tools.push_back(test_door_entry());
#endif
    return tools;
}

std::optional<Json> StdioHost::optional_answer(Json) {
    return std::nullopt;
}

// The outer optional tells whether the name is known here, the Result inside it how the call went.
// A failed tool is thus not mistaken for an unknown one. Without test hooks, every name gets none.
std::optional<Result<Json>> StdioHost::call_desktop_tool(std::string_view name, const Json& arguments,
                                                         CallContext& call) {
#ifdef TAVLIN_TEST_HOOKS
    if (options_.test_door && name == texts::test_door_name) {
        const auto client = client_for_tool_call(call);
        return run_test_door(*client, arguments);
    }
#else
    (void)name;
    (void)arguments;
    (void)call;
#endif
    return std::nullopt;
}

Result<Json> StdioHost::call_server_tool(std::string_view method, const Json& params, CallContext& call) {
    TRY(check_agent_tools());
    const auto client = client_for_tool_call(call);
    return credentials::credential_rpc(*client, method, params, false);
}

bool StdioHost::sign_in_joined() {
    return context_->joined.load();
}

void StdioHost::set_shared_once(std::shared_ptr<const ProgressHook> hook) {
    std::lock_guard lock(hook_mutex_);
    if (!progress_hook_) progress_hook_ = std::move(hook);
}

// Hands out a copy of the shared pointer, so the hook stays alive for the caller after the lock is
// released.
std::shared_ptr<const ProgressHook> StdioHost::progress_hook() const {
    std::lock_guard lock(hook_mutex_);
    return progress_hook_;
}

bool StdioHost::agent_tools_are_on() {
    return options_.agent_tools_on();
}

bool StdioHost::app_signed_in() {
    if (!options_.agent_tools_on()) return false;
    return answered_true(ask_app(*context_, "signed_in", Json::object(), short_ask_limit), "signed_in");
}

// The directory from the options wins over the platform's. With neither, saving does nothing and
// loading gives an empty list.
std::optional<std::filesystem::path> StdioHost::cache_dir() const {
    if (options_.data_dir) return options_.data_dir;
    auto dir = platform::data_dir();
    if (!dir) return std::nullopt;
    return *dir;
}

void StdioHost::save_tool_list(const std::vector<Json>& tools) {
    if (const auto dir = cache_dir()) write_kept_tool_list(*dir, context_->server_origin, tools);
}

std::vector<Json> StdioHost::load_tool_list() {
    const auto dir = cache_dir();
    if (!dir) return {};
    return read_kept_tool_list(*dir, context_->server_origin);
}

PeekedSignIn StdioHost::peek_current_sign_in() {
    if (!options_.agent_tools_on()) return {PeekedSignIn::Kind::no_sign_in, {}};
    const credentials::PeekedSignIn peeked = kept_sign_in_via_app(*context_);
    // Found off again after the look: what was seen no longer counts.
    if (!options_.agent_tools_on()) return {PeekedSignIn::Kind::no_sign_in, {}};
    // Only `current` passes the sign-in's id on. There is no default label, so a compiler that
    // warns about unhandled enumerators will point here when a kind is added; such a kind would be
    // reported as unknown.
    switch (peeked.kind) {
        case credentials::PeekedSignIn::Kind::current:
            return {PeekedSignIn::Kind::current, peeked.sign_in};
        case credentials::PeekedSignIn::Kind::expired:
            return {PeekedSignIn::Kind::expired, {}};
        case credentials::PeekedSignIn::Kind::unknown:
            break;
    }
    return {PeekedSignIn::Kind::unknown, {}};
}

Standing StdioHost::sign_in_standing(std::string_view sign_in_key) {
    if (!options_.agent_tools_on()) return Standing::unknown;
    return standing_via_app(*context_, sign_in_key);
}

app_base::AgentToolsMark StdioHost::host_agent_tools_mark() {
    return options_.mark_source();
}

// Pinned to the sign-in the approval was asked under: another sign-in's token is not used for it.
Result<Json> StdioHost::withdraw_approval(std::string_view approval_id, std::string_view reason,
                                          std::string_view sign_in_tag) {
    TRY(check_agent_tools());
    const auto client = bridge_credential_client(context_, http_);
    // Assigned before the pin, because it replaces the whole set of hooks and would wipe out a pin
    // set earlier.
    client->client_hooks = credentials::new_bridge_slots();
    client->client_hooks.sign_in_pin = credentials::SignInPin::only(std::string(sign_in_tag));
    // Lists of name and value pairs become objects, giving {"name": "withdraw_approval",
    // "arguments": {"approval_id": ..., "reason": ...}}.
    const Json params = {
        {"name", "withdraw_approval"},
        {"arguments", {{"approval_id", std::string(approval_id)}, {"reason", std::string(reason)}}}};
    return credentials::credential_rpc(*client, "tools/call", params, false);
}

// The host's own table, then the process-wide one of the SSH runs.
void StdioHost::retain_kept_approvals(const std::function<bool(std::string_view)>& keep) {
    // `keep` is run over both tables, so it must give the same answer for a key each time it is
    // asked.
    kept_->retain(keep);
    ssh_run::kept_run_approvals().retain(keep);
}

// A drain with no wait: tries once to write what the store refused and answers whether nothing is
// left; new session work is refused until the drain is cleared.
bool StdioHost::settle_session_work() {
    return credentials::settle_session_work();
}

void StdioHost::clear_session_drain() {
    credentials::clear_session_drain();
}

std::vector<std::string> StdioHost::take_refused_sign_ins() {
    std::lock_guard lock(refused_sign_ins_->mutex);
    // Swapped out under the queue's lock, so each key is handed out once and one added afterwards
    // waits for the next call.
    return std::exchange(refused_sign_ins_->items, {});
}

void StdioHost::tell_person(const std::optional<std::string>& text) {
    Json fields = Json::object();
    // No text is sent as an explicit null and not left out, which is how a notice is cleared. The
    // reply is dropped, so the caller does not learn whether the notice was shown.
    fields["text"] = text ? Json(*text) : Json(nullptr);
    (void)ask_app(*context_, "tell", fields, short_ask_limit);
}

bool StdioHost::announce_to_app(const Json& fields) {
    return answered_true(ask_app(*context_, "bridge", fields, short_ask_limit), "ok");
}

}  // namespace tavlin::bridge
