// tavlin-session-probe <op> [<id>]: one agent-tools session operation, run as a bridge process of
// this computer would run it, for the whole-program tests of the sign-in.
//
// It starts no application: it reads state.json for the paired device's server origin, builds the
// bridge's context without a door client, so that the bridge's session source falls back to this
// process's own agent session for that origin (its keyring, its lock files), runs one operation,
// prints one JSON line (sign-in: the address to open first, then the outcome) and ends through
// the same drain of session work as every command mode. Access tokens are never printed.
//
//   sign-in       {"url": ...} then {"ok": true} or the failure
//   token         {"sign_in": id|null, "detail": id|null} or the failure
//   refresh       {"done": true}
//   peek          {"peek": "current"|"expired"|"unknown", "sign_in": id|null}
//   standing <id> {"standing": 0..3}
//   signed-in     {"signed_in": true|false}
//
// A failure prints {"code", "message", "text"} and ends with status 1; bad arguments with 2.

#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "bridge/borrow.hpp"
#include "bridge/modes.hpp"
#include "bridge/settings.hpp"
#include "credentials/session.hpp"
#include "credentials/sign_in.hpp"
#include "credentials/sources.hpp"
#include "credentials/tokens.hpp"

namespace {

using namespace tavlin;
using namespace tavlin::credentials;

void say(const OrderedJson& line) {
    std::cout << line.dump() << std::endl;
}

int failed(const Failure& f) {
    OrderedJson line;
    line["code"] = f.code;
    line["message"] = f.message;
    line["text"] = failure_text(f);
    say(line);
    return 1;
}

OrderedJson optional_text(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson();
}

int usage() {
    std::cerr << "usage: tavlin-session-probe sign-in|token|refresh|peek|standing <id>|signed-in\n";
    return 2;
}

int run(std::string_view op, const std::optional<std::string>& id) {
    // The bridge's context as the command modes build it, without a door client: every ask falls
    // back to this process's own session.
    const bridge::BridgeState state = bridge::read_bridge_state();
    if (!state.server_origin) return failed(failure("not_paired", "state.json names no paired device"));
    auto context = std::make_shared<bridge::BridgeContext>();
    context->server_origin = *state.server_origin;
    context->client_name = credentials::agent_tools_client_name(state.device_name);
    context->session_maker = bridge_session_maker(context->server_origin, context->client_name);
    const std::shared_ptr<AgentSession> session = context->agent_session();
    if (!session) return failed(failure("no_session", "the agent session could not be made"));
    const std::shared_ptr<SessionSource> source = bridge::bridge_session_source(context);

    if (op == "sign-in") {
        auto begun = begin_sign_in(*session);
        if (!begun) return failed(begun.error());
        OrderedJson url;
        url["url"] = begun->authorization_url;
        say(url);
        auto finish = finish_sign_in_later(session, std::move(*begun));
        const auto finished = finish();
        if (!finished) return failed(finished.error());
        say(OrderedJson{{"ok", true}});
        return 0;
    }
    if (op == "token") {
        const auto token = source->token_with_details();
        if (!token) return failed(token.error());
        OrderedJson line;
        line["sign_in"] = optional_text(token->sign_in);
        line["detail"] = optional_text(token->detail);
        say(line);
        return 0;
    }
    if (op == "refresh") {
        source->refresh();
        say(OrderedJson{{"done", true}});
        return 0;
    }
    if (op == "peek") {
        const PeekedSignIn peeked = source->peek();
        OrderedJson line;
        line["peek"] = peeked.kind == PeekedSignIn::Kind::current   ? "current"
                       : peeked.kind == PeekedSignIn::Kind::expired ? "expired"
                                                                    : "unknown";
        line["sign_in"] =
            peeked.kind == PeekedSignIn::Kind::current ? OrderedJson(peeked.sign_in) : OrderedJson();
        say(line);
        return 0;
    }
    if (op == "standing") {
        if (!id) return usage();
        say(OrderedJson{{"standing", source->standing(*id)}});
        return 0;
    }
    if (op == "signed-in") {
        say(OrderedJson{{"signed_in", is_signed_in(*session)}});
        return 0;
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return usage();
    const std::optional<std::string> id = argc == 3 ? std::optional<std::string>(argv[2]) : std::nullopt;
    const int code = run(argv[1], id);
    drain_session_work();
    return code;
}
