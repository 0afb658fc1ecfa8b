#include "credentials/sources.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "bridge/borrow.hpp"
#include "bridge/host.hpp"
#include "bridge/modes.hpp"
#include "credentials/session.hpp"
#include "credentials/sign_in.hpp"
#include "credentials/standing.hpp"
#include "credentials/tokens.hpp"

namespace tavlin::credentials {

std::optional<Json> token_claims(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    const std::string_view middle = token.substr(first + 1, second - first - 1);
    if (middle.size() > 16384) return std::nullopt;
    const auto bytes = base64url_decode(middle);
    if (!bytes) return std::nullopt;
    auto claims = parse_json<Json>(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!claims || !claims->is_object()) return std::nullopt;
    return std::move(*claims);
}

std::optional<std::string> claim_text(const Json& claims, std::string_view name) {
    const std::string* text = text_member(claims, name);
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_space(*text);
    if (trimmed.empty() || trimmed.size() > 400) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> token_mark(std::string_view token) {
    const auto claims = token_claims(token);
    if (!claims) return std::nullopt;
    const auto sub = claim_text(*claims, "sub");
    const auto sid = claim_text(*claims, "sid");
    if (!sub || !sid) return std::nullopt;
    return *sub + "\n" + *sid;
}

// ---- the agent session as a source --------------------------------------------------------------

namespace {

class AgentSessionSource final : public SessionSource {
public:
    explicit AgentSessionSource(std::shared_ptr<AgentSession> session) : session_(std::move(session)) {}

    const std::string& origin() const override { return session_->origin(); }
    Result<std::string> token_text() override { return session_access_token(*session_); }
    void refresh() override { refresh_sign_in(*session_); }
    Result<SignedToken> token_with_details() override { return access_token(*session_); }
    PeekedSignIn peek() override { return peek_sign_in(*session_); }
    Standing standing(std::string_view sign_in) override { return agent_standing(*session_, sign_in); }

private:
    std::shared_ptr<AgentSession> session_;
};

}  // namespace

std::shared_ptr<SessionSource> agent_session_source(std::shared_ptr<AgentSession> session) {
    return std::make_shared<AgentSessionSource>(std::move(session));
}

}  // namespace tavlin::credentials

// ---- the bridge's source ------------------------------------------------------------------------

namespace tavlin::credentials {

namespace {

bool is_sign_in_id(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return text.size() == 32 &&
           std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::string> sign_in_member(const Json& reply, std::string_view name) {
    const auto it = reply.find(name);
    if (it == reply.end() || !is_sign_in_id(*it)) return std::nullopt;
    return it->get<std::string>();
}

Failure no_own_session() { return failure("sign_in_required", texts::sign_in_required_message); }

class BridgeSource final : public SessionSource {
public:
    explicit BridgeSource(std::shared_ptr<bridge::BridgeContext> context) : context_(std::move(context)) {}

    const std::string& origin() const override { return context_->server_origin; }
    Result<std::string> token_text() override { return bridge_token_text(*context_); }
    void refresh() override { bridge_refresh(*context_); }
    Result<SignedToken> token_with_details() override { return bridge_token_with_details(*context_); }
    PeekedSignIn peek() override { return bridge_peek(*context_); }
    Standing standing(std::string_view sign_in) override { return bridge_standing(*context_, sign_in); }

private:
    std::shared_ptr<bridge::BridgeContext> context_;
};

}  // namespace

Result<SignedToken> bridge_token_with_details(bridge::BridgeContext& context) {
    const auto reply = bridge::ask_app(context, "token", Json::object(), app_token_limit);
    if (!reply) {
        const auto own = context.agent_session();
        if (!own) return std::unexpected(no_own_session());
        return access_token(*own);
    }
    (void)TRY(bridge::check_app_answer(*reply));
    const auto token = reply->find("access_token");
    if (token == reply->end() || !token->is_string() || token->get_ref<const std::string&>().empty())
        return std::unexpected(failure(texts::refresh_unavailable, texts::app_gave_no_token));
    SignedToken signed_token{token->get<std::string>(), std::nullopt, std::nullopt};
    const auto confirms = reply->find("confirms");
    if (confirms != reply->end() && confirms->is_boolean() && confirms->get<bool>()) {
        signed_token.sign_in = sign_in_member(*reply, "sign_in");
        signed_token.detail = sign_in_member(*reply, "was");
    } else {
        signed_token.detail = sign_in_member(*reply, "sign_in");
    }
    return signed_token;
}

Result<std::string> bridge_token_text(bridge::BridgeContext& context) {
    return TRY(bridge_token_with_details(context)).token;
}

void bridge_refresh(bridge::BridgeContext& context) {
    if (bridge::ask_app(context, "unauthorized", Json::object(), app_token_limit)) return;
    if (const auto own = context.agent_session()) refresh_sign_in(*own);
}

namespace {

// One ask through the door client; none when there is no door client or no application runs.
std::optional<bridge::AppCallResult> call_app(bridge::BridgeContext& context, std::string_view op, Json fields,
                                              std::chrono::seconds limit) {
    if (!context.app_channel) return std::nullopt;
    bridge::AppCallResult call =
        context.app_channel->app_channel_call(bridge::build_ask(context, op, std::move(fields)), limit);
    if (call.kind == bridge::AppCallResult::Kind::no_app) return std::nullopt;
    return call;
}

}  // namespace

PeekedSignIn bridge_peek(bridge::BridgeContext& context) {
    const auto call = call_app(context, "signed_in", Json{{"which", "kept"}}, std::chrono::seconds(3));
    if (!call) {
        const auto own = context.agent_session();
        return own ? peek_sign_in(*own) : PeekedSignIn{};
    }
    if (call->kind != bridge::AppCallResult::Kind::answer || !call->answer.is_object() || !is_true(call->answer, "ok"))
        return {};
    if (is_false(call->answer, "signed_in")) return {PeekedSignIn::Kind::expired, ""};
    if (is_true(call->answer, "signed_in")) {
        if (const auto id = sign_in_member(call->answer, "sign_in")) return {PeekedSignIn::Kind::current, *id};
    }
    return {};
}

Standing bridge_standing(bridge::BridgeContext& context, std::string_view sign_in) {
    const auto call =
        call_app(context, "confirm", Json{{"sign_in", std::string(sign_in)}}, std::chrono::seconds(7));
    if (!call) {
        const auto own = context.agent_session();
        return own ? agent_standing(*own, sign_in) : Standing::unknown;
    }
    const Json& reply = call->answer;
    if (call->kind != bridge::AppCallResult::Kind::answer || !reply.is_object() || !is_true(reply, "ok"))
        return Standing::unknown;
    const auto id = reply.find("sign_in");
    if (id == reply.end() || *id != sign_in) return Standing::unknown;
    const auto standing = reply.find("standing");
    if (standing == reply.end() || !standing->is_string()) return Standing::unknown;
    if (*standing == "active") return Standing::allowed;
    if (*standing == "ended") return Standing::no_token;
    if (*standing == "blocked") return Standing::not_allowed;
    return Standing::unknown;
}

std::shared_ptr<SessionSource> bridge_session_source(std::shared_ptr<bridge::BridgeContext> context) {
    return std::make_shared<BridgeSource>(std::move(context));
}

std::function<std::shared_ptr<AgentSession>()> bridge_session_maker(std::string origin, std::string client_name) {
    return [origin = std::move(origin), client_name = std::move(client_name)]() -> std::shared_ptr<AgentSession> {
        SessionSettings settings = default_session_settings(origin, std::nullopt);
        settings.client_name = client_name;
        auto made = make_agent_session(std::move(settings), make_token_store());
        return made ? *made : nullptr;
    };
}

std::move_only_function<Result<void>()> finish_sign_in_later(std::shared_ptr<AgentSession> session, BegunSignIn begun) {
    return [session = std::move(session), begun = std::optional<BegunSignIn>(std::move(begun))]() mutable -> Result<void> {
        if (!begun) return std::unexpected(failure(texts::sign_in_failed, texts::could_not_wait));
        BegunSignIn taken = std::move(*begun);
        begun.reset();
        return finish_sign_in(*session, std::move(taken));
    };
}

}  // namespace tavlin::credentials
