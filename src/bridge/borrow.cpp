#include "bridge/borrow.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "bridge/mcp.hpp"
#include "bridge/open_in_browser.hpp"
#include "core/crypto.hpp"
#include "core/process_memory.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "credentials/https.hpp"
#include "credentials/session.hpp"
#include "credentials/sign_in.hpp"
#include "platform/paths.hpp"

namespace tavlin::bridge {

// ---- the door client -------------------------------------------------------------------------

std::optional<std::filesystem::path> door_socket_path() {
    auto dir = platform::data_dir();
    if (!dir) return std::nullopt;
    return *dir / texts::door_socket_name;
}

namespace {

constexpr std::size_t read_chunk = 8192;

bool set_time_limit(int fd, int option, std::chrono::seconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count());
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A door that went away gives EPIPE, never a SIGPIPE that would end the bridge.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One line: up to and including the first line feed, or to the end of the stream, never more
// than the answer limit. None for a read error or the receive limit.
std::optional<std::string> read_line(int fd) {
    std::string line;
    char buffer[read_chunk];
    while (line.size() < door_answer_limit) {
        const std::size_t room = std::min(read_chunk, door_answer_limit - line.size());
        const ssize_t n = ::recv(fd, buffer, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        const std::string_view got(buffer, static_cast<std::size_t>(n));
        if (const auto lf = got.find('\n'); lf != std::string_view::npos) {
            line.append(got.substr(0, lf + 1));
            break;
        }
        line.append(got);
    }
    return line;
}

}  // namespace

AppCallResult DoorChannel::app_channel_call(const Json& ask, std::chrono::seconds limit) {
    using Kind = AppCallResult::Kind;
    const std::string& path = path_.native();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return {Kind::no_app, nullptr};
    std::memcpy(address.sun_path, path.data(), path.size());

    // A zero limit would mean "wait forever" to the socket layer.
    if (limit <= std::chrono::seconds::zero()) return {Kind::failed, nullptr};
    sys::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return {Kind::failed, nullptr};
    // The application checks through /proc that this program asks; the answer is read only once
    // the check is over.
    PeerCheckOpening opening;
    // Set before the connect: it also bounds a connect to a door whose backlog is full.
    if (!set_time_limit(socket.get(), SO_SNDTIMEO, std::min(limit, door_send_limit))) return {Kind::failed, nullptr};
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return {Kind::no_app, nullptr};
    if (!set_time_limit(socket.get(), SO_RCVTIMEO, limit)) return {Kind::failed, nullptr};

    std::string line = credentials::json_bytes(ask);
    if (line.empty()) return {Kind::failed, nullptr};
    line.push_back('\n');
    const bool sent = send_all(socket.get(), line);
    // A door that refuses a stranger answers at once, reads nothing and leaves: its refusal may be
    // waiting although the ask found the door gone. Only that refusal is taken from it.
    const bool door_left = !sent && errno == EPIPE;
    if (!sent && !door_left) return {Kind::failed, nullptr};
    opening.close_once_checked(socket.get(), limit);

    const auto answer_line = read_line(socket.get());
    if (!answer_line || !utf8_valid(*answer_line)) return {Kind::failed, nullptr};
    auto answer = parse_json<Json>(trim_space(*answer_line));
    if (!answer) return {Kind::failed, nullptr};
    if (answer->is_object()) {
        const auto code = answer->find("code");
        if (code != answer->end() && code->is_string() && *code == "not_this_app") return {Kind::no_app, nullptr};
    }
    if (door_left) return {Kind::failed, nullptr};
    return {Kind::answer, std::move(*answer)};
}

std::optional<Json> DoorChannel::app_channel_ask(const Json& ask, std::chrono::seconds limit) {
    AppCallResult result = app_channel_call(ask, limit);
    if (result.kind != AppCallResult::Kind::answer) return std::nullopt;
    return std::move(result.answer);
}

std::shared_ptr<AppChannel> make_app_channel() {
    auto path = door_socket_path();
    if (!path) return nullptr;
    return std::make_shared<DoorChannel>(std::move(*path));
}

Json build_ask(const BridgeContext& context, std::string_view op, Json extra) {
    Json ask = extra.is_object() ? std::move(extra) : Json::object();
    ask["op"] = op;
    ask["origin"] = context.server_origin;
    return ask;
}

std::optional<Json> ask_app(const BridgeContext& context, std::string_view op, Json extra,
                            std::chrono::seconds limit) {
    Json ask = build_ask(context, op, std::move(extra));
    if (!context.app_channel) return std::nullopt;
    return context.app_channel->app_channel_ask(ask, limit);
}

Result<Json> check_app_answer(const Json& answer) {
    if (answer.is_object()) {
        if (const auto ok = answer.find("ok"); ok != answer.end() && ok->is_boolean() && ok->get<bool>()) return answer;
    }
    std::string code(texts::app_answer_unavailable);
    std::string message(texts::app_answer_unexpected);
    if (answer.is_object()) {
        if (const auto it = answer.find("code"); it != answer.end() && it->is_string()) code = it->get<std::string>();
        if (const auto it = answer.find("message"); it != answer.end() && it->is_string())
            message = it->get<std::string>();
    }
    return std::unexpected(failure_with_message(code, std::move(message)));
}

// ---- the sign-in through the application -------------------------------------------------------

namespace {

void note_to_stderr(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 9);
    line.append(texts::note_prefix).append(text).push_back('\n');
    (void)sys::write_all(STDERR_FILENO, line);
}

}  // namespace

Result<void> PendingSignIn::finish() {
    Finisher finisher = std::move(finisher_);
    finisher_ = nullptr;
    if (!finisher) return std::unexpected(failure(texts::sign_in_failed_code, texts::sign_in_finished_once));
    return finisher();
}

Result<PendingSignIn> sign_in_via_app(BridgeContext& context) {
    context.joined.store(false);
    const auto answer = ask_app(context, "sign_in_begin", Json::object(), sign_in_begin_limit);
    if (!answer) {
        const auto own = context.agent_session();
        if (!own) return std::unexpected(failure(texts::sign_in_failed_code, texts::app_did_not_start_sign_in));
        credentials::BegunSignIn begun = TRY(credentials::begin_sign_in(*own));
        std::string address = begun.authorization_url;
        return PendingSignIn(std::move(address), credentials::finish_sign_in_later(own, std::move(begun)));
    }
    const Json started = TRY(check_app_answer(*answer));
    context.joined.store(is_true(started, "joined"));
    const std::string* id = text_member(started, "id");
    const std::string* url = text_member(started, "url");
    if (!id || !url) return std::unexpected(failure(texts::sign_in_failed_code, texts::app_did_not_start_sign_in));

    Json complete = build_ask(context, "sign_in_complete", Json{{"id", *id}});
    return PendingSignIn(*url, [channel = context.app_channel, complete = std::move(complete)]() -> Result<void> {
        const auto done = channel ? channel->app_channel_ask(complete, sign_in_complete_limit) : std::nullopt;
        if (!done) return std::unexpected(failure(texts::sign_in_failed_code, texts::app_closed_during_sign_in));
        TRY(check_app_answer(*done));
        return {};
    });
}

SignInGuidance default_guidance() {
    return SignInGuidance{
        .note = note_to_stderr,
        .hand_to_window = [](std::string_view address,
                             std::string_view client_name) { return ask_connect(address, client_name, false); },
        .open_browser = [](std::string_view address) { open_in_browser(address); },
    };
}

Result<void> session_or_sign_in(BridgeContext& context, const SignInGuidance& guidance) {
    if (auto token = credentials::bridge_token_text(context)) {
        wipe(*token);
        return {};
    } else if (token.error().code != "sign_in_required") {
        return std::unexpected(token.error());
    }
    PendingSignIn pending = TRY(sign_in_via_app(context));
    if (context.joined.load()) {
        guidance.note(texts::guidance_joined);
    } else if (guidance.hand_to_window(pending.address(), context.client_name)) {
        guidance.note(JoinedText<texts::guidance_handed_head, texts::where_to_open_app, texts::guidance_handed_tail>::value);
    } else {
        guidance.note(texts::guidance_browser);
        guidance.note(pending.address());
        guidance.open_browser(pending.address());
    }
    return pending.finish();
}

credentials::PeekedSignIn kept_sign_in_via_app(BridgeContext& context) {
    return credentials::bridge_peek(context);
}

credentials::Standing standing_via_app(BridgeContext& context, std::string_view sign_in) {
    return credentials::bridge_standing(context, sign_in);
}

// ---- the agent browser -----------------------------------------------------------------------

Result<std::string> ask_app_start_agent_browser(BridgeContext& context, std::string_view host,
                                                const Released& released) {
    const Json evidence = {{"operation", released.operation}, {"item_id", released.item_id},
                           {"host", released.host},           {"approval_id", released.approval_id},
                           {"receipt", released.receipt},     {"released_at", released.released_at}};
    const auto answer = ask_app(context, "agent_browser_start", Json{{"host", std::string(host)}, {"evidence", evidence}},
                                agent_browser_start_limit);
    const std::string* code = answer ? text_member(*answer, "code") : nullptr;
    if (!answer || (code && *code == "unknown_ask"))
        return std::unexpected(failure(texts::agent_browser_not_started, texts::agent_browser_not_started_message));
    const Json started = TRY(check_app_answer(*answer));
    if (const std::string* address = text_member(started, "address")) return *address;
    return std::unexpected(failure(texts::agent_browser_did_not_start, texts::agent_browser_did_not_start_message));
}

// ---- what a run receives ---------------------------------------------------------------------

std::shared_ptr<const RunContext> new_run_context(std::shared_ptr<BridgeContext> bridge,
                                                  std::shared_ptr<McpServerState> server,
                                                  std::shared_ptr<const ProgressHook> progress) {
    return std::make_shared<const RunContext>(RunContext{std::move(bridge), std::move(server), std::move(progress)});
}

}  // namespace tavlin::bridge
