/*
 * Finds the server's OAuth endpoints, registers a public client with them and revokes refresh
 * tokens. Discovery reads two JSON documents in turn: the protected resource's metadata names a
 * sign-in server, and that server's own metadata names the endpoints. Each address taken from them
 * goes through check_server_url, which holds it to the configured hosts, before it is requested or
 * stored. The result is cached in the SessionState, where server_metadata and, through it,
 * revoke_refresh_token find it.
 */
#include "credentials/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/url.hpp"
#include "credentials/session.hpp"

namespace tavlin::credentials {

namespace {

Failure discovery_failed(std::string_view message) {
    return failure(texts::discovery_failed, message);
}

// With no further arguments overload resolution prefers the plain function above, so a fixed
// message is never run through fmt; this one fills the {} of a pattern such as "Corvane named no
// {}".
template <class... Args>
Failure discovery_failed(std::string_view pattern, Args&&... args) {
    return failure_with_message(texts::discovery_failed,
                                fmt::format(fmt::runtime(pattern), std::forward<Args>(args)...));
}

// One metadata document: a 200 answer whose body is a JSON object.
Result<Json> fetch_metadata(BlockingHttp& http, const std::string& url, bool quick) {
    const HttpResult answer = quick ? http.get_json_within(url, 3) : http.get_json(url);
    if (!answer)
        return std::unexpected(
            discovery_failed(texts::corvane_did_not_answer, transport_word(answer.error())));
    // A body that was not valid JSON arrives as no body, so a 200 answer can fail here too and is
    // then reported with its status 200.
    if (answer->status != 200 || !answer->body || !answer->body->is_object())
        return std::unexpected(discovery_failed(texts::metadata_answered, answer->status));
    return *answer->body;
}

// Joins the supported scopes with blanks: ["openid", "email"] gives "openid email". One entry that
// is not a string discards the whole list, so ["email", 5] gives "openid" and not "email".
std::string scope_of(const Json& metadata) {
    const Json* scopes = member(metadata, "scopes_supported");
    if (!scopes || !scopes->is_array() || scopes->empty()) return "openid";
    std::string joined;
    for (const Json& s : *scopes) {
        if (!s.is_string()) return "openid";
        if (!joined.empty()) joined += ' ';
        joined += s.get<std::string>();
    }
    return joined;
}

// The issuer's ASCII origin (scheme, host and port) and its path without trailing slashes.
std::string authorization_server_url(const Url& issuer) {
    std::string origin = issuer.scheme + "://" + issuer.host;
    if (issuer.port) origin += ":" + std::to_string(*issuer.port);
    std::string path = issuer.path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    return origin + "/.well-known/oauth-authorization-server" + path;
}

}  // namespace

std::string client_text(const ClientRegistration& client) {
    OrderedJson out = OrderedJson::object();
    out["client_id"] = client.client_id;
    out["redirect_uri"] = client.redirect_uri;
    return write_json(out).value_or(std::string());
}

// Reads back what client_text wrote. Text that is not JSON, or lacks either string, gives no
// client rather than a failure, so callers must handle the empty case.
std::optional<ClientRegistration> read_client(std::string_view text) {
    const auto value = parse_json<Json>(text);
    if (!value || !value->is_object()) return std::nullopt;
    const Json* id = member(*value, "client_id");
    const Json* redirect = member(*value, "redirect_uri");
    if (!id || !id->is_string() || !redirect || !redirect->is_string()) return std::nullopt;
    return ClientRegistration{id->get<std::string>(), redirect->get<std::string>()};
}

Result<std::string> check_server_url(const Json* value, const std::vector<std::string>& hosts,
                                     std::string_view name) {
    if (!value || !value->is_string()) return std::unexpected(discovery_failed(texts::named_no, name));
    // A reference into the JSON value, so it is valid only while the document lives; the return
    // below copies it.
    const std::string& text = value->get_ref<const std::string&>();
    const auto url = parse_url(text);
    // An address whose scheme the parser does not read is still an address, so it counts as
    // outside the hosts; other text that cannot be parsed counts as no address named.
    if (!url && url.error().code == kUrlSchemeNotRead)
        return std::unexpected(discovery_failed(texts::named_outside, name));
    if (!url) return std::unexpected(discovery_failed(texts::named_no, name));
    // The host must equal a list entry exactly: with "a.example" listed, "b.a.example" is refused.
    if (url->scheme != "https" || std::ranges::find(hosts, url->host) == hosts.end() ||
        !url->username.empty())
        return std::unexpected(discovery_failed(texts::named_outside, name));
    return text;
}

Result<ServerMetadata> discover_metadata(AgentSession& session, SessionState& state, bool quick) {
    const auto& settings = session.settings();
    BlockingHttp& http = *settings.http;
    const Json resource_doc = TRY(fetch_metadata(
        http, session.origin() + "/.well-known/oauth-protected-resource/mcp/credentials", quick));
    ServerMetadata metadata;
    metadata.resource =
        TRY(check_server_url(member(resource_doc, "resource"), settings.sign_in_hosts, "resource"));

    const Json* servers = member(resource_doc, "authorization_servers");
    // Only the first listed server is used. A missing, empty or wrongly typed list gives null,
    // which check_server_url turns into the "named no" failure.
    const Json* first = servers && servers->is_array() && !servers->empty() ? &servers->front() : nullptr;
    const std::string issuer_text = TRY(check_server_url(first, settings.sign_in_hosts, "sign-in server"));
    const auto issuer = parse_url(issuer_text);
    if (!issuer) return std::unexpected(discovery_failed(texts::not_an_issuer));

    const Json server_doc = TRY(fetch_metadata(http, authorization_server_url(*issuer), quick));
    // The page address is checked against page_hosts, while the other addresses here are checked
    // against sign_in_hosts.
    metadata.authorization_endpoint = TRY(
        check_server_url(member(server_doc, "authorization_endpoint"), settings.page_hosts, "sign-in page"));
    metadata.token_endpoint =
        TRY(check_server_url(member(server_doc, "token_endpoint"), settings.sign_in_hosts, "token endpoint"));
    // The registration and revocation endpoints are optional: an absent or non-string one stays
    // empty. One given as a string must pass the host check, or the whole discovery fails.
    if (const Json* v = member(server_doc, "registration_endpoint"); v && v->is_string())
        metadata.registration_endpoint =
            TRY(check_server_url(v, settings.sign_in_hosts, "registration endpoint"));
    if (const Json* v = member(server_doc, "revocation_endpoint"); v && v->is_string())
        metadata.revocation_endpoint =
            TRY(check_server_url(v, settings.sign_in_hosts, "revocation endpoint"));
    metadata.scope = scope_of(server_doc);
    // Stored only once every check has passed, since each TRY above returns first; the cache never
    // holds a half-filled record.
    state.metadata = metadata;
    return metadata;
}

Result<ServerMetadata> server_metadata(AgentSession& session, SessionState& state) {
    if (state.metadata) return *state.metadata;
    return discover_metadata(session, state, false);
}

Result<std::string> register_client(AgentSession& session, const ServerMetadata& metadata,
                                    std::string_view redirect_uri) {
    if (!metadata.registration_endpoint)
        return std::unexpected(failure(texts::client_needed, texts::cannot_register_yet));
    // The auth method "none" makes this a public client: it gets no secret, and later requests
    // name it by client_id alone.
    const Json body = {
        {"client_name", session.settings().client_name},
        {"redirect_uris", Json::array({std::string(redirect_uri)})},
        {"grant_types", Json::array({"authorization_code", "refresh_token"})},
        {"response_types", Json::array({"code"})},
        {"token_endpoint_auth_method", "none"},
    };
    const HttpResult answer =
        session.settings().http->post_json_small(*metadata.registration_endpoint, body, std::nullopt, {}, 10);
    if (!answer)
        return std::unexpected(failure_with_message(
            texts::registration_failed,
            fmt::format(fmt::runtime(texts::registration_did_not_answer), transport_word(answer.error()))));
    // An accepted status without a usable client_id falls through to the failure below, so its
    // message can carry a 200 or 201.
    if (answer->status == 200 || answer->status == 201) {
        if (answer->body && answer->body->is_object()) {
            const Json* id = member(*answer->body, "client_id");
            if (id && id->is_string() && !id->get_ref<const std::string&>().empty())
                return id->get<std::string>();
        }
    }
    return std::unexpected(failure_with_message(
        texts::registration_failed, fmt::format(fmt::runtime(texts::could_not_register), answer->status)));
}

Pairs authorization_code_pairs(std::string_view code, std::string_view code_verifier,
                               const ClientRegistration& client, const ServerMetadata& metadata) {
    // OAuth has the server compare redirect_uri with the one the code was requested with, so it
    // comes from the registered client and is not built again here.
    return {
        {"grant_type", "authorization_code"},          {"code", std::string(code)},
        {"code_verifier", std::string(code_verifier)}, {"client_id", client.client_id},
        {"redirect_uri", client.redirect_uri},         {"resource", metadata.resource},
    };
}

RevokeResult revoke_refresh_token(AgentSession& session, SessionState& state, const Ending& ending) {
    // Up to the POST nothing has been sent that could revoke the token, so each early return is a
    // definite not_ended.
    const auto metadata = server_metadata(session, state);
    if (!metadata) return RevokeResult::not_ended;
    const auto client = read_client(ending.client);
    if (!metadata->revocation_endpoint || !client) return RevokeResult::not_ended;
    const HttpResult answer = session.settings().http->post_form(
        *metadata->revocation_endpoint,
        {{"token", ending.refresh}, {"token_type_hint", "refresh_token"}, {"client_id", client->client_id}});
    if (!answer) {
        // These three mean the request never went out. After other transport errors, such as a
        // time-out, the server may have acted on it, so the outcome stays unsure.
        const Transport t = answer.error();
        return t == Transport::connect || t == Transport::runtime || t == Transport::builder
                   ? RevokeResult::not_ended
                   : RevokeResult::unsure;
    }
    const std::uint16_t status = answer->status;
    if (status == 200) return RevokeResult::ended;
    // With these statuses the token may or may not have been revoked, so 504 or 520 gives unsure,
    // while 400 or 503 falls through to not_ended.
    if (status == 408 || status == 499 || status == 502 || status == 504 || status > 519)
        return RevokeResult::unsure;
    return RevokeResult::not_ended;
}

}  // namespace tavlin::credentials
