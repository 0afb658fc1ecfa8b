/*
 * Carries one request from the page through to ssh_run, which writes the secret into the env file.
 * secret_send_to_server picks the session and the agent-tools switch; send_with parses the ask,
 * checks that a send can run, packs arguments, client and tap callback into a SendFlow and hands
 * it on. The client gets objects that read the vault lock and the sign-in mark again when asked,
 * so a change after the send began can still be noticed. check_title_not_shared stands apart from
 * that path and refines the failure of a lookup by title.
 */
#include "bridge/send_to_server.hpp"

#include "agent_channel/agent_configs.hpp"
#include "agent_channel/channel.hpp"
#include "app_base/agent_tools.hpp"
#include "app_base/argument_texts.hpp"
#include "app_base/diag.hpp"
#include "app_base/state.hpp"
#include "bridge/connection.hpp"
#include "bridge/settings.hpp"
#include "core/files.hpp"
#include "credentials/desktop_client.hpp"
#include "credentials/https.hpp"
#include "credentials/sign_in_mark.hpp"
#include "credentials/sources.hpp"
#include "credentials/tokens.hpp"
#include "device_key/device_key.hpp"
#include "ssh_run/env_file.hpp"

namespace tavlin::bridge {

// TRY leaves at the first member that fails, so with several bad members the failure is about the
// earliest one in this order.
Result<SendToServer> read_send_to_server(const Json& ask) {
    if (!ask.is_object()) return std::unexpected(failure(invalid_value_code, "expected a record"));
    SendToServer out;
    out.secret = TRY(read_member<std::string>(ask, "secret"));
    out.server = TRY(read_member<std::string>(ask, "server"));
    out.path = TRY(read_member<std::string>(ask, "path"));
    out.var = TRY(read_member<std::string>(ask, "var"));
    out.field = TRY(read_member<std::optional<std::string>>(ask, "field"));
    out.owner = TRY(read_member<std::optional<std::string>>(ask, "owner"));
    out.session = TRY(read_member<std::string>(ask, "session"));
    out.allow_agent_days = TRY(read_member<std::optional<std::uint64_t>>(ask, "allow_agent_days"));
    out.login_id = TRY(read_member<std::optional<std::string>>(ask, "login_id"));
    return out;
}

// session and allow_agent_days stay out of this object, because send_with puts them in the
// SendFlow beside it.
Json send_flow_arguments(const SendToServer& ask) {
    Json args = Json::object();
    args["secret"] = ask.secret;
    args["server"] = ask.server;
    args["path"] = ask.path;
    args["var"] = ask.var;
    if (ask.field) args["field"] = *ask.field;
    if (ask.owner) args["owner"] = *ask.owner;
    if (ask.login_id) args["login"] = *ask.login_id;
    return args;
}

Result<Json> send_secret_to_env_file(const SendFlow& flow) {
    const ssh_run::SendWindowRecord window{.session = flow.session,
                                           .allow_agent_days = flow.allow_agent_days};
    return app_base::log_secret_send([&] {
        return ssh_run::send_secret_to_env_file(flow.arguments, flow.client, window, flow.tap, nullptr,
                                                ssh_run::marker_runner(window_send_limit), flow.program,
                                                std::nullopt);
    });
}

namespace {

// Each step of the send's client goes on only while the vault is unlocked.
class VaultUnlockGuard final : public credentials::UnlockGuard {
public:
    explicit VaultUnlockGuard(platform::App& app) : app_(&app) {}
    // Asks for the lock state at each call instead of remembering it from construction, so a vault
    // locked halfway through a send fails the next check.
    Result<void> check() const override {
        if (agent_channel::vault_unlocked(*app_)) return {};
        return std::unexpected(failure(send_texts::vault_locked_code, send_texts::vault_locked));
    }

private:
    // Not owned: the application must outlive each client that holds this guard.
    platform::App* app_;
};

}  // namespace

std::shared_ptr<credentials::CredentialClient> window_send_client(
    platform::App& app, std::shared_ptr<credentials::AgentSession> session) {
    auto client = credentials::new_credential_client(credentials::agent_session_source(std::move(session)),
                                                     credentials::make_blocking_http());
    if (auto signer = device_key::device_signer(app_base::load_stored_or_default(), unix_now_callback))
        client->signer = std::make_shared<credentials::DeviceRequestSigner>(std::move(*signer));
    client->client_hooks = credentials::new_bridge_slots();
    // The mark is read once here and fixed as the pin, while mark_source below reads it again at
    // each call. A difference between the two shows that the mark changed during the send.
    client->client_hooks.pinned_mark =
        credentials::PinnedMark{credentials::pinned_mark_id(credentials::read_sign_in_mark())};
    client->client_hooks.mark_source =
        std::make_shared<const credentials::MarkSource>([] { return credentials::read_sign_in_mark(); });
    client->client_hooks.sign_in_pin = credentials::new_sign_in_pin();
    client->unlock_guard = std::make_shared<VaultUnlockGuard>(app);
    return client;
}

CommandResult<OrderedJson> send_with(platform::App& app, const Json& ask_json,
                                     const std::shared_ptr<credentials::AgentSession>& session, bool live) {
    const auto ask = read_send_to_server(ask_json);
    if (!ask)
        return std::unexpected(
            text_error(app_base::argument_failure_text("secret_send_to_server", "ask", ask.error().message)));
    // The null test has to come first, because is_signed_in is given the dereferenced session.
    if (!session || !live || !credentials::is_signed_in(*session))
        return std::unexpected(text_error(send_texts::tools_off));

    const std::string program = agent_channel::current_exe_text();
    if (program.empty()) return std::unexpected(text_error(send_texts::no_own_path));

    SendFlow flow{.arguments = send_flow_arguments(*ask),
                  .session = ask->session,
                  .allow_agent_days = ask->allow_agent_days,
                  .program = program,
                  .tap =
                      [&app](std::string_view text) {
                          // Text that cannot be made into a JSON literal is not shown, and the
                          // send goes on; a failed emission is dropped too.
                          if (const auto literal = json_string_literal(text))
                              (void)app.emit(send_texts::tap_event, *literal);
                      },
                  .client = window_send_client(app, session)};
    const auto result = send_secret_to_env_file(flow);
    // The page hides the number whatever the flow answered.
    (void)app.emit(send_texts::tap_event, "null");
    // Looked at only after the null event has gone out, since returning earlier on a failure would
    // leave the number on the page.
    if (!result) return std::unexpected(text_error(failure_text(result.error())));
    return OrderedJson(*result);
}

CommandResult<OrderedJson> secret_send_to_server(platform::App& app, Json ask) {
    return send_with(app, ask, application_session(app), agent_tools_on());
}

// The counts are added up over the types: two types with counts 0 and 2 give a total of 2 and so
// the not_shared failure. With no types at all the total stays 0 and `lookup` comes back.
Failure check_title_not_shared(const ToolCall& call, std::string_view title,
                               std::span<const std::string> types, Failure lookup) {
    std::uint64_t total = 0;
    for (const std::string& type : types) {
        Json args = Json::object();
        args["query"] = std::string(title);
        args["type"] = type;
        const auto answer = call("list_credentials", args);
        // One failed call ends the tally and gives `lookup` back, even when an earlier type had
        // already counted something.
        if (!answer) return lookup;
        if (!answer->is_object()) continue;
        const auto not_shared = answer->find("not_shared");
        if (not_shared == answer->end() || !not_shared->is_object()) continue;
        // A count that cannot be read adds 0, so it does not turn the answer into not_shared by
        // itself.
        total += number_member<std::uint64_t>(*not_shared, "count").value_or(0);
    }
    if (total > 0) return failure(send_texts::not_shared_code, send_texts::not_shared);
    return lookup;
}

}  // namespace tavlin::bridge
