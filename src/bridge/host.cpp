#include "bridge/host.hpp"

#include <utility>

#include "app/not_available.hpp"
#include "bridge/settings.hpp"
#include "credentials/session.hpp"

namespace tavlin::bridge {

std::optional<Json> ask_app(const BridgeContext& context, std::string_view op, const Json& fields,
                            std::chrono::seconds limit) {
    if (!context.app_channel) return std::nullopt;
    Json request = fields.is_object() ? fields : Json::object();
    request["op"] = op;
    request["origin"] = context.server_origin;
    return context.app_channel->app_channel_ask(request, limit);
}

namespace {

bool answered_true(const std::optional<Json>& reply, std::string_view member) {
    if (!reply || !reply->is_object()) return false;
    const auto it = reply->find(member);
    return it != reply->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

StdioHost::StdioHost(std::shared_ptr<BridgeContext> context)
    : StdioHost(std::move(context), Options{.agent_tools_on = agent_tools_on, .mark_source = app::read_agent_tools_mark}) {}

StdioHost::StdioHost(std::shared_ptr<BridgeContext> context, Options options)
    : context_(std::move(context)), options_(std::move(options)) {}

Result<void> StdioHost::check_agent_tools() {
    if (options_.agent_tools_on()) return {};
    return std::unexpected(failure(texts::sign_in_required_code, texts::agent_tools_off));
}

// 0, 7 and 17 reach Corvane through the credential client, which this build does not have yet:
// with agent tools on they answer that plainly rather than pretend.
Result<Json> StdioHost::call_server_method(std::string_view, const std::optional<Json>&) {
    TRY(check_agent_tools());
    return std::unexpected(app::not_available("Calling the vault's tools"));
}

// Without a sign-in of its own and without the door, this process cannot be signed in.
bool StdioHost::server_signed_in() {
    return false;
}

Result<AppSignIn> StdioHost::sign_in_through_app() {
    return std::unexpected(app::not_available("Signing in through Tavlin Zuzid"));
}

// Neither the application nor the browser can take the address in this build.
TurnOnAnswer StdioHost::ask_app_to_turn_on(std::string_view) {
    return {TurnOnAnswer::Kind::refused, std::string(texts::turn_on_refused)};
}

std::vector<Json> StdioHost::desktop_tool_schemas() {
    return {};
}

std::optional<Json> StdioHost::optional_answer(Json) {
    return std::nullopt;
}

std::optional<Result<Json>> StdioHost::call_desktop_tool(std::string_view, const Json&, CallContext&) {
    return std::nullopt;
}

Result<Json> StdioHost::call_server_tool(std::string_view, const Json&, CallContext&) {
    TRY(check_agent_tools());
    return std::unexpected(app::not_available("Calling the vault's tools"));
}

bool StdioHost::sign_in_joined() {
    return context_->joined.load();
}

void StdioHost::set_shared_once(std::shared_ptr<const ProgressHook> hook) {
    std::lock_guard lock(hook_mutex_);
    if (!progress_hook_) progress_hook_ = std::move(hook);
}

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

// Nothing is kept on disk yet, so nothing is found there either.
void StdioHost::save_tool_list(const std::vector<Json>&) {}

std::vector<Json> StdioHost::load_tool_list() {
    return {};
}

PeekedSignIn StdioHost::peek_current_sign_in() {
    if (!options_.agent_tools_on()) return {PeekedSignIn::Kind::no_sign_in, {}};
    return {PeekedSignIn::Kind::unknown, {}};
}

Standing StdioHost::sign_in_standing(std::string_view) {
    return standing_unknown;
}

app::AgentToolsMark StdioHost::host_agent_tools_mark() {
    return options_.mark_source();
}

Result<Json> StdioHost::withdraw_approval(std::string_view, std::string_view, std::string_view) {
    TRY(check_agent_tools());
    return std::unexpected(app::not_available("Withdrawing an approval"));
}

// No approval is kept for a later call in this build: neither the tool-call clients nor the
// runs that keep them exist yet, so there is nothing to forget.
void StdioHost::retain_kept_approvals(const std::function<bool(std::string_view)>&) {}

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
    return std::exchange(refused_sign_ins_->items, {});
}

void StdioHost::tell_person(const std::optional<std::string>& text) {
    Json fields = Json::object();
    fields["text"] = text ? Json(*text) : Json(nullptr);
    (void)ask_app(*context_, "tell", fields, short_ask_limit);
}

bool StdioHost::announce_to_app(const Json& fields) {
    return answered_true(ask_app(*context_, "bridge", fields, short_ask_limit), "ok");
}

}  // namespace tavlin::bridge
