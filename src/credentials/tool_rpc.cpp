#include "credentials/tool_rpc.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "credentials/answers.hpp"

namespace tavlin::credentials {
namespace {

constexpr std::uint64_t plain_seconds = 15;
constexpr std::uint64_t approval_seconds = 30;

bool carries_approval(const std::optional<Json>& params) {
    if (!params) return false;
    const Json* arguments = member(*params, "arguments");
    if (!arguments || !arguments->is_object()) return false;
    const Json* id = member(*arguments, "approval_id");
    return id && !id->is_null();
}

bool server_code(std::string_view code) {
    return !code.empty() && code.size() <= 64 && std::ranges::all_of(code, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

Failure unreachable(Transport t) {
    return failure_with_message(texts::cvn_unreachable,
                                fmt::format(fmt::runtime(texts::rpc_unanswered), transport_word(t)));
}

Pairs rpc_headers(const RemoteCredentialClient& client, const std::string& url, const Json& body,
                  bool device_signed) {
    Pairs headers = {{std::string(texts::mcp_protocol_header), std::string(texts::mcp_protocol_version)}};
    if (device_signed && client.signer) {
        const std::string bytes = json_bytes(body);
        if (auto signed_headers = client.signer->sign_device_request("POST", url, byte_view(bytes)))
            headers.insert(headers.end(), signed_headers->begin(), signed_headers->end());
    }
    return headers;
}

}  // namespace

Result<Json> judge_rpc_answer(std::uint16_t status, const std::optional<Json>& body) {
    if (status == 200) {
        if (!body || !body->is_object())
            return std::unexpected(failure(texts::unexpected_answer, texts::rpc_not_object));
        if (const Json* error = member(*body, "error"); error && error->is_object()) {
            const Json* message = member(*error, "message");
            return std::unexpected(failure_with_message(
                texts::remote_error,
                message && message->is_string() ? clean_server_text(message->get<std::string>()) : ""));
        }
        const Json* result = member(*body, "result");
        if (!result || !result->is_object())
            return std::unexpected(failure(texts::unexpected_answer, texts::rpc_no_result));
        return *result;
    }
    if (status == 401) return std::unexpected(failure(texts::unauthorized_code, texts::unauthorized_message));
    if (status == 404) return std::unexpected(failure(texts::not_enabled_code, texts::rpc_not_enabled));
    return std::unexpected(failure_with_message(fmt::format(fmt::runtime(texts::http_status_code), status),
                                                std::string(texts::rpc_refused)));
}

Result<Json> credential_rpc(RemoteCredentialClient& client, std::string_view method,
                            const std::optional<Json>& params, bool device_signed) {
    const std::uint64_t id = ++client.request_counter;
    Json body = {{"id", id}, {"jsonrpc", "2.0"}, {"method", std::string(method)}};
    if (params) body["params"] = *params;
    const std::uint64_t seconds = carries_approval(params) ? approval_seconds : plain_seconds;
    const std::string url = client.source->origin() + std::string(texts::credentials_path);

    auto pin = new_sign_in_pin();
    SignedToken token = TRY(fetch_call_token(client.calls(), *pin, false));

    // A lookup reads and changes nothing, so sending it twice does no harm: it may use a kept
    // connection.
    bool lookup = false;
    if (method == "tools/call") {
        std::string name;
        if (params)
            if (const Json* n = member(*params, "name"); n && n->is_string()) name = n->get<std::string>();
        lookup = name == "list_credentials" || name == "describe_credential";
        if (lookup)
            TRY(check_call_may_start(client.calls()));
        else
            TRY(start_call(client.calls()));
    }
    const auto post = [&] {
        const Pairs headers = rpc_headers(client, url, body, device_signed);
        return lookup ? client.http->post_json_repeatable(url, body, token.token, headers, seconds)
                      : client.http->post_json_large(url, body, token.token, headers, seconds);
    };

    HttpResult answer = post();
    if (!answer) return std::unexpected(unreachable(answer.error()));
    if (answer->status == 401) {
        client.source->refresh();
        token = TRY(fetch_call_token(client.calls(), *pin, true));
        answer = post();
        if (!answer) return std::unexpected(unreachable(answer.error()));
    }
    return judge_rpc_answer(answer->status, answer->body);
}

Result<Json> read_tool_result(std::string_view name, const Json& result) {
    if (const Json* is_error = member(result, "isError");
        is_error && is_error->is_boolean() && is_error->get<bool>()) {
        std::string text;
        if (const Json* content = member(result, "content");
            content && content->is_array() && !content->empty())
            if (const Json* t = member((*content)[0], "text"); t && t->is_string())
                text = t->get<std::string>();
        const std::string_view trimmed = trim_space(text);
        if (const auto colon = trimmed.find(": "); colon != std::string_view::npos) {
            const std::string_view code = trimmed.substr(0, colon);
            if (server_code(code))
                return std::unexpected(
                    failure_with_message(code, clean_server_text(trimmed.substr(colon + 2))));
        }
        return std::unexpected(failure_with_message(texts::refused, clean_server_text(text)));
    }
    const Json* structured = member(result, "structuredContent");
    if (!structured || !structured->is_object())
        return std::unexpected(failure_with_message(
            texts::unexpected_answer, fmt::format(fmt::runtime(texts::rpc_no_structured), name)));
    return *structured;
}

Result<Json> call_tool(RemoteCredentialClient& client, std::string_view name, const Json& arguments,
                       bool device_signed) {
    const Json params = {{"arguments", arguments}, {"name", std::string(name)}};
    const Json result = TRY(credential_rpc(client, "tools/call", params, device_signed));
    return read_tool_result(name, result);
}

std::optional<std::string> device_id_for_execute(const RemoteCredentialClient& client) {
    if (!client.signer) return std::nullopt;
    const std::string url = client.source->origin() + "/mcp/credentials/execute";
    auto headers = client.signer->sign_device_request("POST", url, {});
    if (!headers) return std::nullopt;
    for (const auto& [name, value] : *headers)
        if (name == texts::device_header) return value;
    return std::nullopt;
}

Json execute_body(std::string_view item_id, std::string_view command, OptText via, OptText approval_id,
                  const ExecRoute& route) {
    Json body = {
        {"item_id", std::string(item_id)}, {"executor", "ssh_command"}, {"command", std::string(command)}};
    if (route.login_id) body["login_id"] = std::string(*route.login_id);
    if (via && route.via_login_id) body["via_login_id"] = std::string(*route.via_login_id);
    if (route.device_id) body["device_id"] = std::string(*route.device_id);
    if (via) {
        body["via"] = std::string(*via);
        body["route_check"] = true;
    }
    if (approval_id) body["approval_id"] = std::string(*approval_id);
    return body;
}

Json release_field_body(std::string_view item_id, std::string_view operation, std::string_view host,
                        std::string_view field, OptText login_id) {
    Json body = {{"item_id", std::string(item_id)},
                 {"operation", std::string(operation)},
                 {"host", std::string(host)},
                 {"field", std::string(field)}};
    if (login_id) body["login_id"] = std::string(*login_id);
    return body;
}

Json release_key_body(std::string_view item_id, std::string_view operation, std::string_view host,
                      std::string_view public_key, OptText login_id, OptText run_mark) {
    Json body = {{"item_id", std::string(item_id)},
                 {"operation", std::string(operation)},
                 {"host", std::string(host)},
                 {"field", "key"},
                 {"public_key", std::string(public_key)},
                 {"run_marks", 1}};
    if (login_id) body["login_id"] = std::string(*login_id);
    if (run_mark) body["run_mark"] = std::string(*run_mark);
    return body;
}

Json digests_to_json(const Digests& digests) {
    Json out = Json::array();
    for (const auto& d : digests) out.push_back(d);
    return out;
}

Result<Json> sign_digest_call(RemoteCredentialClient& client, const Json& arguments, const Digests& digests,
                              bool pending_ok) {
    const Json answer = TRY(call_tool(client, "sign_digest", arguments, false));
    return read_sign_answer(answer, digests, pending_ok);
}

}  // namespace tavlin::credentials
