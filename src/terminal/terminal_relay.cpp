#include "terminal/terminal_relay.hpp"

#include <fmt/format.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <thread>

#include "app_base/window.hpp"
#include "core/curl_setup.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "credentials/desktop_client.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_local.hpp"
#include "terminal/terminal_sessions.hpp"

// ---- the queues between the socket task and the host thread -------------------------------------

namespace tavlin::terminal {

void RelayEvents::send(RelayEvent event) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        items_.push_back(std::move(event));
    }
    cv_.notify_one();
}

std::optional<RelayEvent> RelayEvents::next() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    RelayEvent event = std::move(items_.front());
    items_.pop_front();
    return event;
}

void RelayEvents::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

RelayOutbox::RelayOutbox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void RelayOutbox::send(const Json& value) {
    if (auto text = write_json(value)) send_text(std::move(*text));
}

void RelayOutbox::send_text(std::string text) {
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        was_empty = texts_.empty();
        bytes_ += text.size();
        texts_.push_back(std::move(text));
    }
    // The socket task takes texts until it finds the queue empty, so only a text that lands in an
    // empty queue needs to wake it: one system call per burst of output, not one per chunk.
    if (was_empty) ring();
}

bool RelayOutbox::over_limit() const {
    std::lock_guard lock(mutex_);
    return bytes_ > relay_outbox_limit;
}

std::size_t RelayOutbox::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::optional<std::string> RelayOutbox::take() {
    std::lock_guard lock(mutex_);
    if (texts_.empty()) return std::nullopt;
    std::string text = std::move(texts_.front());
    texts_.pop_front();
    bytes_ -= text.size();
    return text;
}

void RelayOutbox::drop_all() {
    std::lock_guard lock(mutex_);
    texts_.clear();
    bytes_ = 0;
}

void RelayOutbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ring();
}

bool RelayOutbox::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void RelayOutbox::ring() {
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
}

void RelayOutbox::clear_wake() {
    std::uint64_t count = 0;
    (void)::read(wake_.get(), &count, sizeof count);
}

// ---- the relay host thread ---------------------------------------------------------------------

namespace {

namespace t = texts::relay;

std::optional<std::string> string_member(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::array<std::uint8_t, kAesGcmNonceSize> nonce_for(std::uint64_t counter) {
    std::array<std::uint8_t, kAesGcmNonceSize> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return nonce;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void handle_join(RelayState& state, const Json& message) {
    const auto c = string_member(message, "c");
    const auto viewer_key = string_member(message, "viewer_key");
    const auto ticket_hash = string_member(message, "ticket_hash");
    const auto attachment_id = string_member(message, "attachment_id");
    if (!c || !viewer_key || !ticket_hash || !attachment_id) return;

    std::string_view key_text = *viewer_key;
    while (!key_text.empty() && key_text.back() == '=') key_text.remove_suffix(1);
    const auto viewer_public = base64url_decode(key_text);
    const auto ticket = hex_decode(lower_ascii(*ticket_hash));
    if (!viewer_public || viewer_public->size() != 32 || !ticket || ticket->size() != 32) {
        send_relay_close(state, *c);
        return;
    }
    Viewer viewer;
    std::string host_key;
    {
        auto pair = x25519_generate();
        if (!pair) return send_relay_close(state, *c);
        host_key = base64url_encode(pair->public_key);
        auto shared = x25519_shared_secret(pair->private_key.view(), *viewer_public);
        if (!shared || shared->size() != 32) return send_relay_close(state, *c);
        auto to_host = hkdf_sha256(*ticket, shared->view(), byte_view(t::viewer_to_host_info), 32);
        auto to_viewer = hkdf_sha256(*ticket, shared->view(), byte_view(t::host_to_viewer_info), 32);
        if (!to_host || !to_viewer) return send_relay_close(state, *c);
        viewer.viewer_to_host_key = std::move(*to_host);
        viewer.host_to_viewer_key = std::move(*to_viewer);
    }
    const std::string hello_text = relay_hello_text(host_key, *viewer_key, *ticket_hash);
    const auto signature = state.context.signer.sign ? state.context.signer.sign(hello_text) : std::nullopt;
    if (!signature) return send_relay_close(state, *c);
    const OrderedJson hello{{"t", "hello"},
                            {"v", t::protocol},
                            {"host_key", host_key},
                            {"device_id", signature->device_id},
                            {"time", signature->time},
                            {"sig", signature->signature}};
    const auto hello_json = write_json(hello);
    if (!hello_json) return send_relay_close(state, *c);
    viewer.attachment_id = *attachment_id;
    viewer.ticket_hash = *ticket_hash;
    viewer.viewer_key = *viewer_key;

    std::lock_guard lock(state.viewers_mutex);
    state.viewers.insert_or_assign(*c, std::move(viewer));
    state.context.sender->send(Json{{"t", "data"}, {"c", *c}, {"d", base64_encode(byte_view(*hello_json))}});
}

void handle_data(const std::shared_ptr<RelayState>& state, const Json& message) {
    const auto c = string_member(message, "c");
    if (!c) return;
    std::optional<Bytes> sealed;
    if (const auto d = string_member(message, "d"))
        if (auto decoded = base64_decode(*d)) sealed = std::move(*decoded);

    ViewerContext context;
    SecretBytes plain;
    {
        std::unique_lock lock(state->viewers_mutex);
        const auto found = state->viewers.find(*c);
        if (found == state->viewers.end()) return;
        Viewer& viewer = found->second;
        bool opened = false;
        if (sealed && sealed->size() >= kAesGcmTagSize) {
            auto open = aes_256_gcm_open(viewer.viewer_to_host_key.view(), nonce_for(viewer.received_count),
                                         *sealed, {});
            if (open) {
                plain = std::move(*open);
                opened = true;
                ++viewer.received_count;
            }
        }
        if (!opened) {
            lock.unlock();
            viewer_leave(*state, *c, false);
            send_relay_close(*state, *c);
            return;
        }
        context.viewer_id = *c;
        context.attachment_id = viewer.attachment_id;
        context.ticket_hash = viewer.ticket_hash;
        context.viewer_key = viewer.viewer_key;
    }
    auto parsed =
        parse_json(std::string_view(reinterpret_cast<const char*>(plain.view().data()), plain.size()));
    if (!parsed) return;
    context.message = std::move(*parsed);
    handle_viewer_message(state, context);
}

void handle_reset(RelayState& state) {
    {
        std::lock_guard lock(state.viewers_mutex);
        state.viewers.clear();
    }
    std::vector<std::string> detached;
    {
        std::lock_guard lock(state.sessions_mutex);
        for (auto& [id, session] : state.sessions)
            if (session.viewer) {
                session.viewer.reset();
                detached.push_back(id);
            }
    }
    std::ranges::sort(detached);
    for (const auto& id : detached) state.context.host->detach(id);
}

void forget_session(RelayState& state, const std::string& id) {
    {
        std::lock_guard lock(state.sessions_mutex);
        state.sessions.erase(id);
    }
    std::lock_guard lock(state.local_mutex);
    state.local_shells.erase(id);
}

}  // namespace

std::string relay_hello_text(std::string_view host_key, std::string_view viewer_key,
                             std::string_view ticket_hash) {
    return fmt::format("{}\n{}\n{}\n{}", t::protocol, host_key, viewer_key, ticket_hash);
}

void handle_relay_event(const std::shared_ptr<RelayState>& state, const RelayEvent& event) {
    if (event.kind == RelayEvent::Kind::reset) return handle_reset(*state);
    const Json& message = event.message;
    if (!message.is_object()) return;
    const auto kind = string_member(message, "t");
    if (!kind) return;
    if (*kind == "join") {
        handle_join(*state, message);
    } else if (*kind == "data") {
        handle_data(state, message);
    } else if (*kind == "leave") {
        const auto c = string_member(message, "c");
        if (!c) return;
        viewer_leave(*state, *c, string_member(message, "reason") == "sign_out");
    } else if (*kind == "attach" || *kind == "attach_done") {
        if (state->context.attach.handle) state->context.attach.handle(message);
    }
}

namespace {

std::span<std::uint8_t> byte_span(std::string& text, std::size_t at, std::size_t size) {
    return {reinterpret_cast<std::uint8_t*>(text.data()) + at, size};
}

// The base64 of `bytes` written at the end of `out`, without a string of its own in between.
void append_base64(std::string& out, ByteView bytes) {
    const std::size_t at = out.size();
    const std::size_t encoded = base64_encoded_size(bytes.size());
    out.resize(at + encoded);
    (void)base64_encode_into(bytes, std::span<char>(out.data() + at, encoded));
}

// Seals `plain` where it lies and queues it as the viewer's data message; `plain` holds room for
// the tag past its text. Output is most of what goes this way: the frame is written out by hand
// and each step writes into its final buffer, since a JSON value built and serialised twice per
// chunk, and a buffer per step, would be most of the cost. `plain` keeps no plaintext after.
bool seal_in_place_to_viewer(RelayState& state, const std::string& viewer_id, std::string& plain) {
    const std::size_t size = plain.size();
    plain.resize(size + kAesGcmTagSize);
    const auto quoted_id = write_json(Json(viewer_id));
    std::lock_guard lock(state.viewers_mutex);
    const auto found = state.viewers.find(viewer_id);
    if (!quoted_id || found == state.viewers.end()) {
        wipe(plain);
        return false;
    }
    Viewer& viewer = found->second;
    if (!aes_256_gcm_seal_in_place(viewer.host_to_viewer_key.view(), nonce_for(viewer.sent_count),
                                   byte_span(plain, 0, size), byte_span(plain, size, kAesGcmTagSize), {})) {
        wipe(plain);
        return false;
    }
    ++viewer.sent_count;
    constexpr std::string_view head = R"({"t":"data","c":)";
    constexpr std::string_view middle = R"(,"d":")";
    constexpr std::string_view tail = "\"}";
    std::string frame;
    frame.reserve(head.size() + quoted_id->size() + middle.size() + base64_encoded_size(plain.size()) +
                  tail.size());
    frame += head;
    frame += *quoted_id;
    frame += middle;
    append_base64(frame, byte_view(plain));
    frame += tail;
    state.context.sender->send_text(std::move(frame));
    return true;
}

}  // namespace

bool seal_text_to_viewer(RelayState& state, const std::string& viewer_id, std::string_view text) {
    std::string plain;
    plain.reserve(text.size() + kAesGcmTagSize);
    plain = text;
    return seal_in_place_to_viewer(state, viewer_id, plain);
}

bool seal_to_viewer(RelayState& state, const std::string& viewer_id, const Json& value) {
    auto text = write_json(value);
    if (!text) return false;
    const bool sealed = seal_text_to_viewer(state, viewer_id, *text);
    wipe(*text);
    return sealed;
}

void send_relay_close(RelayState& state, const std::string& viewer_id) {
    state.context.sender->send(Json{{"t", "close"}, {"c", viewer_id}});
}

void viewer_leave(RelayState& state, const std::string& viewer_id, bool sign_out) {
    std::optional<std::string> attachment;
    {
        std::lock_guard lock(state.viewers_mutex);
        const auto found = state.viewers.find(viewer_id);
        if (found != state.viewers.end()) {
            attachment = found->second.attachment_id;
            state.viewers.erase(found);
        }
    }
    std::vector<std::string> to_end;
    std::vector<std::string> to_detach;
    {
        std::lock_guard lock(state.sessions_mutex);
        for (auto& [id, session] : state.sessions) {
            const bool viewed = session.viewer == viewer_id;
            if (sign_out) {
                if (viewed || (attachment && session.owner == *attachment)) to_end.push_back(id);
            } else if (viewed) {
                session.viewer.reset();
                to_detach.push_back(id);
            }
        }
    }
    std::ranges::sort(to_end);
    std::ranges::sort(to_detach);
    for (const auto& id : to_end) {
        forget_session(state, id);
        state.context.host->end(id, EndCause::sign_out);
    }
    for (const auto& id : to_detach) state.context.host->detach(id);
}

std::optional<HelloSignature> sign_relay_hello(const credentials::DesktopClient& client,
                                               std::string_view hello) {
    if (!client.signer) return std::nullopt;
    std::string origin = client.server_origin;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    const auto headers = client.signer->sign_device_request(
        t::hello_method, origin + std::string(t::hello_path), byte_view(hello));
    if (!headers) return std::nullopt;
    const auto header = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [key, value] : *headers)
            if (lower_ascii(key) == lower_ascii(name)) return value;
        return std::nullopt;
    };
    const auto time = header(credentials::texts::time_header);
    const auto device = header(credentials::texts::device_header);
    const auto signature = header(credentials::texts::signature_header);
    if (!time || !device || !signature) return std::nullopt;
    std::string_view digits = *time;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    std::uint64_t seconds = 0;
    for (char d : digits) {
        if (d < '0' || d > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
        if (seconds > (UINT64_MAX - digit) / 10) return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    return HelloSignature{*device, seconds, *signature};
}

// ---- the viewer sinks ----------------------------------------------------------------------------

namespace {

// The sealed output, or true unsealed when the queue to the relay is over its limit: the chunk is
// dropped and the next one's sequence number shows the gap.
bool seal_output(RelayState& state, const std::string& viewer_id, const std::string& session,
                 std::uint64_t seq, std::string_view bytes) {
    if (state.context.sender->over_limit()) return true;
    const auto quoted_session = write_json(Json(session));
    if (!quoted_session) return false;
    const std::string head =
        R"({"t":"out","s":)" + *quoted_session + R"(,"seq":)" + std::to_string(seq) + R"(,"d":")";
    constexpr std::string_view tail = "\"}";
    // Room for the tag from the start: growing the buffer would leave a copy of the output behind.
    std::string text;
    text.reserve(head.size() + base64_encoded_size(bytes.size()) + tail.size() + kAesGcmTagSize);
    text = head;
    append_base64(text, byte_view(bytes));
    text += tail;
    return seal_in_place_to_viewer(state, viewer_id, text);
}

void seal_ended(RelayState& state, const std::string& viewer_id, const std::string& session, EndCause cause) {
    forget_session(state, session);
    (void)seal_to_viewer(state, viewer_id,
                         Json{{"t", "ended"},
                              {"s", session},
                              {"reason", end_cause_word_of_code(static_cast<std::uint8_t>(cause))}});
}

}  // namespace

void OpenedViewerSink::set_session(std::string id) {
    std::lock_guard lock(mutex_);
    session_ = std::move(id);
}

bool OpenedViewerSink::out(std::uint64_t seq, std::string_view bytes) {
    const auto state = state_.lock();
    if (!state) return true;
    std::optional<std::string> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    if (!session) return true;
    return seal_output(*state, viewer_id_, *session, seq, bytes);
}

void OpenedViewerSink::ended(EndCause cause) {
    const auto state = state_.lock();
    if (!state) return;
    std::optional<std::string> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    if (session) seal_ended(*state, viewer_id_, *session, cause);
}

bool AttachedViewerSink::out(std::uint64_t seq, std::string_view bytes) {
    const auto state = state_.lock();
    if (!state) return false;
    return seal_output(*state, viewer_id_, session_, seq, bytes);
}

void AttachedViewerSink::ended(EndCause cause) {
    if (const auto state = state_.lock()) seal_ended(*state, viewer_id_, session_, cause);
}

// ---- viewer messages -----------------------------------------------------------------------------

bool is_relay_local_id(std::string_view id) {
    if (id.size() < 4 || id.size() > 64 || !id.starts_with("tl_")) return false;
    return std::ranges::all_of(id.substr(3), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

std::pair<std::uint16_t, std::uint16_t> relay_size(const Json& message) {
    const auto read = [&](std::string_view key, std::uint16_t low, std::uint16_t high,
                          std::uint16_t fallback) -> std::uint16_t {
        const auto found = message.find(key);
        if (found == message.end() || !found->is_number_integer() ||
            (!found->is_number_unsigned() && found->get<std::int64_t>() < 0))
            return fallback;
        const std::uint64_t n = found->get<std::uint64_t>();
        const std::uint64_t capped = std::min<std::uint64_t>(n, 65535);
        return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(capped, low, high));
    };
    return {read("cols", 10, 1000, 80), read("rows", 2, 500, 24)};
}

namespace {

Json error_of(std::string_view code, std::string_view message) {
    return Json{{"t", "error"}, {"code", code}, {"message", message}};
}

Json refused(std::string_view key, const std::string& value, const Failure& f) {
    return Json{{"t", "refused"}, {key, value}, {"code", f.code}, {"message", f.message}};
}

// Whether the viewer may act on `id` (the session check of every message that names one).
bool viewer_may_use(RelayState& state, const ViewerContext& viewer, const std::string& id) {
    {
        std::lock_guard lock(state.sessions_mutex);
        const auto found = state.sessions.find(id);
        if (found == state.sessions.end() || found->second.owner != viewer.attachment_id) return false;
    }
    std::lock_guard lock(state.local_mutex);
    const auto local = state.local_shells.find(id);
    if (local != state.local_shells.end()) return local->second == viewer.viewer_key;
    return !is_relay_local_id(id);
}

void handle_open(const std::shared_ptr<RelayState>& state, const ViewerContext& viewer) {
    const Json& m = viewer.message;
    const std::string tab = string_member(m, "tab").value_or("");
    const auto target = m.find("target");
    const bool has_target = target != m.end() && !target->is_null();
    const auto seal_refused = [&](std::string_view code, std::string_view message) {
        (void)seal_to_viewer(*state, viewer.viewer_id,
                             Json{{"t", "refused"}, {"tab", tab}, {"code", code}, {"message", message}});
    };
    if (has_target && !(target->is_string() && target->get<std::string>() == "local"))
        return seal_refused(t::body_invalid, t::target_local_or_none);
    const auto item_id = string_member(m, "item_id");
    const auto login = string_member(m, "login");
    if (!has_target && (!item_id || !login)) return seal_refused(t::body_invalid, t::name_server_and_login);
    const auto [cols, rows] = relay_size(m);

    auto sink = std::make_shared<OpenedViewerSink>(viewer.viewer_id, state);
    const Result<std::string> opened =
        has_target ? state->context.host->open_local(cols, rows, viewer.ticket_hash, sink)
                   : state->context.host->open_ssh(*item_id, *login, cols, rows, viewer.ticket_hash, sink);
    if (!opened) return seal_refused(opened.error().code, opened.error().message);
    const std::string& id = *opened;
    sink->set_session(id);
    if (has_target) {
        std::lock_guard lock(state->local_mutex);
        state->local_shells[id] = viewer.viewer_key;
    }
    {
        std::lock_guard lock(state->sessions_mutex);
        state->sessions[id] = RelayedSession{viewer.attachment_id, viewer.viewer_id};
    }
    (void)seal_to_viewer(*state, viewer.viewer_id, Json{{"t", "opened"}, {"tab", tab}, {"s", id}});
}

void handle_list(RelayState& state, const ViewerContext& viewer) {
    std::vector<std::string> owned;
    {
        std::lock_guard lock(state.sessions_mutex);
        for (const auto& [id, session] : state.sessions)
            if (session.owner == viewer.attachment_id) owned.push_back(id);
    }
    Json listed = Json::array();
    for (const auto& id : owned)
        if (viewer_may_use(state, viewer, id)) listed.push_back(id);
    (void)seal_to_viewer(state, viewer.viewer_id, Json{{"t", "listed"}, {"sessions", std::move(listed)}});
}

void relay_ai_worker(const std::shared_ptr<RelayState>& state, const std::string& viewer_id,
                     const std::string& id, const std::string& command,
                     const std::optional<std::string>& approval, bool confirmed) {
    const Result<Json> outcome = state->context.host->ai_run(id, command, approval, confirmed);
    if (!outcome) {
        (void)seal_to_viewer(*state, viewer_id,
                             Json{{"t", "refused"},
                                  {"s", id},
                                  {"of", "ai_run"},
                                  {"code", outcome.error().code},
                                  {"message", outcome.error().message}});
        return;
    }
    Json answer = outcome->is_object() ? *outcome : Json::object();
    answer["t"] = "ai_ran";
    answer["s"] = id;
    (void)seal_to_viewer(*state, viewer_id, answer);
}

}  // namespace

void handle_viewer_message(const std::shared_ptr<RelayState>& state, const ViewerContext& viewer) {
    const Json& m = viewer.message;
    const std::string kind = m.is_object() ? string_member(m, "t").value_or("") : "";
    if (kind == "open") return handle_open(state, viewer);
    if (kind == "list") return handle_list(*state, viewer);
    const auto seal = [&](const Json& value) { (void)seal_to_viewer(*state, viewer.viewer_id, value); };
    const bool names = m.is_object() && m.contains("s");
    if (!names) return seal(error_of(t::body_invalid, t::names_no_session));
    static constexpr std::string_view kinds[] = {"in",     "end",           "resize",        "attach",
                                                 "ai_run", "assist_window", "suggestion_run"};
    if (std::ranges::find(kinds, kind) == std::end(kinds))
        return seal(error_of(t::unknown, t::not_terminal_message));
    const auto s = string_member(m, "s");
    if (!s || !viewer_may_use(*state, viewer, *s)) return seal(error_of(t::not_found, t::no_such_session));
    const std::string& id = *s;
    RelayHost& host = *state->context.host;

    if (kind == "in") {
        const auto d = string_member(m, "d");
        std::optional<Bytes> bytes;
        if (d)
            if (auto decoded = base64_decode(*d)) bytes = std::move(*decoded);
        if (!bytes) return seal(error_of(t::body_invalid, t::input_is_base64));
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        auto written = host.write(id, text);
        wipe(*bytes);  // typed input may be a password
        if (!written) seal(error_of(written.error().code, written.error().message));
    } else if (kind == "resize") {
        const auto [cols, rows] = relay_size(m);
        if (auto resized = host.resize(id, cols, rows); !resized)
            seal(error_of(resized.error().code, resized.error().message));
    } else if (kind == "attach") {
        auto sink = std::make_shared<AttachedViewerSink>(viewer.viewer_id, id, state);
        if (auto attached = host.attach(id, sink); !attached)
            return seal(error_of(attached.error().code, attached.error().message));
        std::lock_guard lock(state->sessions_mutex);
        if (auto found = state->sessions.find(id); found != state->sessions.end())
            found->second.viewer = viewer.viewer_id;
    } else if (kind == "end") {
        forget_session(*state, id);
        host.end(id, EndCause::closed);
    } else if (kind == "assist_window") {
        const auto window = host.assist_window(id);
        if (!window) return seal(refused("s", id, window.error()));
        seal(Json{{"t", "assist_window"},
                  {"s", id},
                  {"seq", window->seq},
                  {"text", window->text},
                  {"hidden", window->hidden}});
    } else if (kind == "suggestion_run") {
        const auto command = string_member(m, "command");
        if (!command) return seal(refused("s", id, failure(t::body_invalid, t::name_command)));
        const auto ran = host.suggestion(id, *command);
        seal(ran ? Json{{"t", "suggestion_ran"}, {"s", id}} : refused("s", id, ran.error()));
    } else if (kind == "ai_run") {
        const auto command = string_member(m, "command");
        if (!command)
            return seal(Json{{"t", "refused"},
                             {"s", id},
                             {"of", "ai_run"},
                             {"code", t::body_invalid},
                             {"message", t::name_command}});
        const auto approval = string_member(m, "approval_id");
        const bool confirmed = is_true(m, "confirmed");
        auto thread =
            start_thread(t::ai_thread, 0,
                         [state, viewer_id = viewer.viewer_id, id, command = *command, approval, confirmed] {
                             relay_ai_worker(state, viewer_id, id, command, approval, confirmed);
                             release_crypto_thread_state();
                         });
        if (thread)
            thread->detach();
        else  // the viewer waits for an answer to its run: it gets the one of a run that did not finish
            seal(Json{{"t", "refused"},
                      {"s", id},
                      {"of", "ai_run"},
                      {"code", texts::ai::run_failed},
                      {"message", texts::ai::run_not_finished}});
    }
}

}  // namespace tavlin::terminal

// ---- the application's side ----------------------------------------------------------------------

namespace tavlin::terminal {

namespace {
namespace t = texts::relay;

std::optional<std::string> text_of(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

}  // namespace

void attach_notifier(const platform::App& app, const Json& message) {
    const auto kind = text_of(message, "t");
    if (kind == "attach") {
        const auto number = message.find("number");
        const auto id = text_of(message, "attach_id");
        if (number == message.end() || !number->is_number_integer() ||
            (!number->is_number_unsigned() && number->get<std::int64_t>() < 0) ||
            number->get<std::uint64_t>() >= 1000 || !id)
            return;
        const auto expires = text_of(message, "expires_at");
        Json event{{"kind", "attach"},
                   {"attach_id", *id},
                   {"number", number->get<std::uint64_t>()},
                   {"expires_at", expires ? Json(*expires) : Json(nullptr)}};
        if (text_of(message, "target") == "local") event["target"] = "local";
        app_base::show_main_window_for(app, "attach:" + *id);
        (void)app.emit(t::attach_event, write_json(event).value_or("{}"));
    } else if (kind == "attach_done") {
        const auto id = text_of(message, "attach_id");
        const auto approved = message.find("approved");
        if (!id || approved == message.end() || !approved->is_boolean()) return;
        const Json event{{"kind", "attach_done"}, {"attach_id", *id}, {"approved", approved->get<bool>()}};
        (void)app.emit(t::attach_event, write_json(event).value_or("{}"));
    }
}

bool AppRelayHost::relay_may_use(const std::string& id) {
    return relay_session_guard(*table_, id).has_value();
}

Result<std::string> AppRelayHost::open_ssh(const std::string& item_id, const std::string& login,
                                           std::uint16_t cols, std::uint16_t rows,
                                           const std::string& ticket_hash, std::shared_ptr<OutputSink> sink) {
    if (!valid_item_id(item_id)) return std::unexpected(failure(t::not_found, t::server_not_in_vault));
    const auto terminal = app_.state<Terminal>();
    if (!terminal) return std::unexpected(failure(texts::host::vault_locked, texts::host::unlock_to_use));
    return open_ssh_tab(*terminal, app_certificate_source(app_),
                        SshTabRequest{.table = table_,
                                      .item_id = item_id,
                                      .login = login,
                                      .columns = cols,
                                      .rows = rows,
                                      .ticket = ticket_hash,
                                      .sink = std::move(sink),
                                      .session = std::nullopt});
}

Result<std::string> AppRelayHost::open_local(std::uint16_t cols, std::uint16_t rows,
                                             const std::string& ticket_hash,
                                             std::shared_ptr<OutputSink> sink) {
    return open_palavine_shell(palavine_shell_context(app_),
                               PalavineOpenRequest{.ticket = ticket_hash, .columns = cols, .rows = rows},
                               std::move(sink));
}

Result<void> AppRelayHost::write(const std::string& id, std::string_view bytes) {
    TRY(relay_session_guard(*table_, id));
    return write_to_session(*table_, id, bytes);
}

Result<void> AppRelayHost::resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
    TRY(relay_session_guard(*table_, id));
    return resize_session(*table_, id, cols, rows);
}

void AppRelayHost::end(const std::string& id, EndCause cause) {
    if (relay_may_use(id)) end_session(*table_, id, cause);
}

void AppRelayHost::detach(const std::string& id) {
    if (relay_may_use(id)) detach_sink(*table_, id, table_->clock.now());
}

Result<void> AppRelayHost::attach(const std::string& id, std::shared_ptr<OutputSink> sink) {
    TRY(relay_session_guard(*table_, id));
    return attach_sink(*table_, id, std::move(sink));
}

Result<AssistWindow> AppRelayHost::assist_window(const std::string& id) {
    TRY(relay_session_guard(*table_, id));
    return relay_assist_window(safety_, id);
}

Result<void> AppRelayHost::suggestion(const std::string& id, const std::string& command) {
    TRY(relay_session_guard(*table_, id));
    return relay_suggestion(safety_, id, command);
}

Result<Json> AppRelayHost::ai_run(const std::string& id, const std::string& command,
                                  const std::optional<std::string>& approval_id, bool confirmed) {
    TRY(relay_session_guard(*table_, id));
    return relay_ai_run(safety_, id, command, approval_id, confirmed);
}

RelayContext app_relay_context(const platform::App& app, std::shared_ptr<SessionTable> table,
                               std::shared_ptr<RelayOutbox> outbox, RelaySafetyCalls safety) {
    TerminalHelloSigner signer{[app](std::string_view hello) -> std::optional<HelloSignature> {
        const auto terminal = app.state<Terminal>();
        const auto session = terminal ? current_terminal_session(*terminal, unix_now()) : std::nullopt;
        if (!session) return std::nullopt;
        const auto client = credentials::open_desktop_client(*session);
        if (!client) return std::nullopt;
        return sign_relay_hello(*client, hello);
    }};
    TerminalAttachHandler attach{[app](const Json& message) { attach_notifier(app, message); }};
    return RelayContext{std::make_shared<AppRelayHost>(app, std::move(table), std::move(safety)),
                        std::move(signer), std::move(outbox), std::move(attach)};
}

void run_relay_host(std::shared_ptr<RelayShared> shared, RelayContext context) {
    auto state = std::make_shared<RelayState>(std::move(context));
    while (auto event = shared->events.next()) handle_relay_event(state, *event);
}

// ---- the connection --------------------------------------------------------------------------------

std::string_view http_reason_phrase(unsigned status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 426:
            return "Upgrade Required";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return t::unknown_status;
    }
}

RelayFrameReader::Taken RelayFrameReader::take(std::string& buffer) {
    Taken taken;
    std::size_t at = 0;
    const auto fail = [&](std::string_view reason) {
        buffer.erase(0, at);
        taken.fault = std::string(reason);
        return std::move(taken);
    };
    for (;;) {
        const std::size_t left = buffer.size() - at;
        if (left < 2) break;
        const auto b0 = static_cast<std::uint8_t>(buffer[at]);
        const auto b1 = static_cast<std::uint8_t>(buffer[at + 1]);
        if (b0 & 0x70) return fail(t::reserved_bits);
        // A server never masks what it sends; the DevTools reader refuses it the same way.
        if (b1 & 0x80) return fail(t::masked_frame);
        const bool fin = (b0 & 0x80) != 0;
        const std::uint8_t code = b0 & 0x0F;
        std::size_t head = 2;
        std::uint64_t size = b1 & 0x7F;
        if (size == 126) {
            if (left < 4) break;
            size = (std::uint64_t{static_cast<std::uint8_t>(buffer[at + 2])} << 8) |
                   static_cast<std::uint8_t>(buffer[at + 3]);
            head = 4;
        } else if (size == 127) {
            if (left < 10) break;
            size = 0;
            for (std::size_t i = 2; i < 10; ++i)
                size = (size << 8) | static_cast<std::uint8_t>(buffer[at + i]);
            head = 10;
        }
        // Known from the head alone, before a payload that may never come is waited for.
        if (code >= 8 && (!fin || size > websocket::kMaxControlPayload)) return fail(t::bad_control);
        if (size > relay_message_limit) return fail(t::too_large);
        if (left - head < size) break;
        std::string payload = buffer.substr(at + head, static_cast<std::size_t>(size));
        at += head + static_cast<std::size_t>(size);

        if (code == websocket::opcode::close || code == websocket::opcode::ping ||
            code == websocket::opcode::pong) {
            taken.items.push_back(Item{code, std::move(payload)});
            continue;
        }
        if (code > websocket::opcode::binary) return fail(fmt::format(fmt::runtime(t::unknown_opcode), code));
        auto joined = joiner_.add(websocket::Frame{fin, code, std::move(payload)});
        if (!joined) {
            switch (joined.error()) {
                case websocket::FrameFault::no_message:
                    return fail(t::stray_continuation);
                case websocket::FrameFault::interleaved:
                    return fail(t::interleaved);
                default:
                    return fail(t::too_large);
            }
        }
        if (*joined) taken.items.push_back(Item{(*joined)->opcode, std::move((*joined)->payload)});
    }
    buffer.erase(0, at);
    return taken;
}

namespace {

std::expected<void, std::string> write_frame(RelayStream& stream, std::uint8_t opcode,
                                             std::string_view payload) {
    auto frame = websocket::encode_client_frame(opcode, byte_view(payload));
    if (!frame) return std::unexpected(frame.error().message);
    return stream.write_all(*frame);
}

// Waits until the descriptor is readable or the deadline passes; false once it passed.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[1] = {{fd, POLLIN, 0}};
    const auto ready = sys::poll(fds, static_cast<int>(left.count()));
    return ready && *ready > 0;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

std::expected<void, std::string> relay_upgrade(RelayStream& stream, const std::string& url,
                                               const std::string& session,
                                               const credentials::Pairs& signed_headers,
                                               const std::string& key, std::string& rest) {
    const auto parsed = parse_url(url);
    if (!parsed) return std::unexpected(parsed.error().message);
    std::string host = parsed->host;
    if (parsed->port) host += ":" + std::to_string(*parsed->port);
    std::string request = "GET " + parsed->path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: " +
                          key + "\r\n" + std::string(t::session_header) + ": " + session + "\r\n";
    for (const auto& [name, value] : signed_headers) request += name + ": " + value + "\r\n";
    request += "\r\n";
    auto written = stream.write_all(request);
    wipe(request);
    if (!written) return std::unexpected(written.error());

    constexpr std::size_t head_limit = 65536;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string got;
    std::size_t end = std::string::npos;
    char chunk[16384];
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        if (got.size() > head_limit) return std::unexpected(std::string(t::head_too_large));
        auto n = stream.read(chunk);
        if (!n) return std::unexpected(n.error());
        if (!*n) {
            if (!wait_readable(stream.fd(), deadline)) return std::unexpected(std::string(t::head_too_slow));
            continue;
        }
        if (**n == 0) return std::unexpected(std::string(t::closed_connection));
        got.append(chunk, **n);
    }
    if (end + 4 > head_limit) return std::unexpected(std::string(t::head_too_large));
    rest = got.substr(end + 4);
    const std::string_view head(got.data(), end);

    // "HTTP/1.1 101 Switching Protocols"
    const std::size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string_view status_line = head.substr(0, line_end);
    unsigned status = 0;
    if (const auto space = status_line.find(' '); space != std::string_view::npos)
        for (char c : status_line.substr(space + 1, 3))
            status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : 0;
    if (status != 101)
        return std::unexpected(fmt::format(fmt::runtime(t::answered), status, http_reason_phrase(status)));

    std::optional<std::string> accept;
    std::size_t at = line_end;
    while (at < head.size()) {
        at += 2;
        const std::size_t next = std::min(head.find("\r\n", at), head.size());
        const std::string_view line = head.substr(at, next - at);
        at = next;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || lower_ascii(line.substr(0, colon)) != "sec-websocket-accept")
            continue;
        const std::string value = trimmed(line.substr(colon + 1));
        const bool printable = std::ranges::all_of(value, [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return (u >= 0x20 && u <= 0x7E) || u == '\t';
        });
        if (printable) accept = value;
    }
    const auto expected = websocket::accept_value(key);
    if (!accept || !expected || *accept != *expected)
        return std::unexpected(std::string(t::handshake_mismatch));
    return {};
}

std::optional<std::string> serve_relay_connection(RelayStream& stream, std::string buffer,
                                                  RelayShared& shared, const RelayStop& stop,
                                                  std::uint64_t seen,
                                                  const std::function<void()>& refresh_status) {
    using namespace std::chrono;
    using steady = steady_clock;
    RelayOutbox& outbox = *shared.outbox;
    RelayFrameReader reader;
    buffer.reserve(65536);
    auto next_ping = steady::now() + 25s;
    auto next_status = steady::now() + 900s;
    bool read_now = true;  // the upgrade's reads may have left bytes inside the TLS layer
    bool queue_now = true;
    std::mt19937_64 random(random_u64().value_or(0x9e3779b97f4a7c15ULL));
    std::array<int, 5> order{0, 1, 2, 3, 4};
    std::string chunk(65536, '\0');
    websocket::MaskSource masks;
    std::string batch;

    for (;;) {
        // Every turn looks at the socket and the wake descriptor, without waiting while work is
        // pending: a queue that never empties must not keep the relay's messages unread.
        {
            const bool pending = read_now || queue_now || stop.generation() != seen;
            const auto soonest = std::min(next_ping, next_status);
            const auto wait = pending ? 0 : duration_cast<milliseconds>(soonest - steady::now()).count() + 1;
            pollfd fds[2] = {{stream.fd(), POLLIN, 0}, {outbox.wake_fd(), POLLIN, 0}};
            const auto ready = sys::poll(fds, static_cast<int>(std::clamp<long long>(wait, 0, 1000000)));
            if (!ready) return io_error_text(ready.error());
            read_now = read_now || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (fds[1].revents & POLLIN) {
                outbox.clear_wake();
                queue_now = true;
            }
        }
        std::ranges::shuffle(order, random);
        for (const int source : order) {
            switch (source) {
                case 0:
                    if (stop.generation() != seen) {
                        const char code[2] = {0x03, static_cast<char>(0xE8)};
                        (void)write_frame(stream, websocket::opcode::close, std::string_view(code, 2));
                        return std::nullopt;
                    }
                    break;
                case 1:
                    if (queue_now) {
                        if (outbox.closed()) return std::string(t::sender_went);
                        // What is queued goes out in one write, up to a batch: a shell printing
                        // fast fills the queue with small texts, and a TLS record and a system
                        // call for each would cost the relay and its reader more than the bytes.
                        batch.clear();
                        while (batch.size() < relay_write_batch) {
                            auto text = outbox.take();
                            if (!text) {
                                queue_now = false;
                                break;
                            }
                            const auto mask = masks.next();
                            if (!mask) return mask.error().message;
                            websocket::append_client_frame(batch, websocket::opcode::text, byte_view(*text),
                                                           *mask);
                        }
                        if (!batch.empty())
                            if (auto w = stream.write_all(batch); !w) return w.error();
                    }
                    break;
                case 2:
                    if (steady::now() >= next_ping) {
                        next_ping = steady::now() + 25s;
                        if (auto w = write_frame(stream, websocket::opcode::ping, {}); !w) return w.error();
                    }
                    break;
                case 3:
                    if (steady::now() >= next_status) {
                        next_status = steady::now() + 900s;
                        if (refresh_status) refresh_status();
                    }
                    break;
                case 4: {
                    if (!read_now) break;
                    read_now = false;
                    for (;;) {
                        auto n = stream.read(chunk);
                        if (!n) return n.error();
                        if (!*n) break;
                        if (**n == 0) return std::string(t::closed_connection);
                        buffer.append(chunk.data(), **n);
                    }
                    auto taken = reader.take(buffer);
                    for (auto& item : taken.items) {
                        switch (item.opcode) {
                            case websocket::opcode::text: {
                                if (!utf8_valid(item.payload)) return std::string(t::not_utf8);
                                if (auto value = parse_json(item.payload))
                                    shared.events.send(
                                        RelayEvent{RelayEvent::Kind::message, std::move(*value)});
                                break;
                            }
                            case websocket::opcode::ping:
                                if (auto w = write_frame(stream, websocket::opcode::pong, item.payload); !w)
                                    return w.error();
                                break;
                            case websocket::opcode::close: {
                                std::string code(t::no_code);
                                if (item.payload.size() >= 2)
                                    code = std::to_string(
                                        (static_cast<unsigned>(static_cast<std::uint8_t>(item.payload[0]))
                                         << 8) |
                                        static_cast<std::uint8_t>(item.payload[1]));
                                return fmt::format(fmt::runtime(t::closed_socket), code);
                            }
                            default:
                                break;  // binary and pong
                        }
                    }
                    if (taken.fault) return std::move(*taken.fault);
                    break;
                }
            }
        }
    }
}

void relay_socket_pass(const RelaySocketDeps& deps, RelayShared& shared, const RelayStop& stop) {
    using namespace std::chrono;
    const auto session = deps.session();
    if (!session) return deps.clock->sleep_for(5s);
    if (!deps.allowed(*session)) return deps.clock->sleep_for(60s);
    const std::uint64_t seen = stop.generation();

    const auto attempt = [&]() -> std::optional<std::string> {
        auto endpoint = deps.endpoint(*session);
        if (!endpoint) return endpoint.error();
        auto stream = deps.connect(endpoint->first);
        if (!stream) return stream.error();
        const auto key_bytes = deps.key_bytes();
        if (!key_bytes) return key_bytes.error().message;
        const std::string key = base64_encode(*key_bytes);
        std::string rest;
        if (auto upgraded = relay_upgrade(**stream, endpoint->first, *session, endpoint->second, key, rest);
            !upgraded)
            return upgraded.error();
        return serve_relay_connection(**stream, std::move(rest), shared, stop, seen,
                                      [&] { deps.refresh_status(*session); });
    };
    if (const auto reason = attempt(); reason && deps.log)
        deps.log(fmt::format(fmt::runtime(t::log_line), *reason));
    shared.events.send(RelayEvent{RelayEvent::Kind::reset, {}});
    shared.outbox->drop_all();
    deps.clock->sleep_for(5s);
}

}  // namespace tavlin::terminal

// ---- the application's connection ------------------------------------------------------------------

namespace tavlin::terminal {

namespace {
namespace t = texts::relay;

// A connection libcurl made (TCP and TLS) and left to us: CURLOPT_CONNECT_ONLY, then our own
// upgrade and frames through curl_easy_send and curl_easy_recv.
class CurlRelayStream final : public RelayStream {
public:
    CurlRelayStream(CURL* handle, CurlHooks hooks, int fd)
        : handle_(handle), hooks_(std::move(hooks)), fd_(fd) {}
    ~CurlRelayStream() override { curl().easy_cleanup(handle_); }
    CurlRelayStream(const CurlRelayStream&) = delete;
    CurlRelayStream& operator=(const CurlRelayStream&) = delete;

    int fd() const override { return fd_; }

    std::expected<std::optional<std::size_t>, std::string> read(std::span<char> buffer) override {
        std::size_t n = 0;
        const CURLcode code = curl().easy_recv(handle_, buffer.data(), buffer.size(), &n);
        if (code == CURLE_AGAIN) return std::nullopt;
        if (code != CURLE_OK) return std::unexpected(std::string(curl().easy_strerror(code)));
        return n;
    }

    std::expected<void, std::string> write_all(std::string_view bytes) override {
        while (!bytes.empty()) {
            std::size_t n = 0;
            const CURLcode code = curl().easy_send(handle_, bytes.data(), bytes.size(), &n);
            if (code == CURLE_AGAIN) {
                pollfd fds[1] = {{fd_, POLLOUT, 0}};
                if (auto ready = sys::poll(fds, -1); !ready)
                    return std::unexpected(io_error_text(ready.error()));
                continue;
            }
            if (code != CURLE_OK) return std::unexpected(std::string(curl().easy_strerror(code)));
            bytes.remove_prefix(n);
        }
        return {};
    }

private:
    CURL* handle_;
    CurlHooks hooks_;
    int fd_;
};

std::expected<std::unique_ptr<RelayStream>, std::string> connect_relay(const std::string& url) {
    if (!curl_ready()) return std::unexpected(curl_setup().error());
    const CurlApi& api = curl();
    CURL* handle = api.easy_init();
    if (handle == nullptr) return std::unexpected(std::string("libcurl could not make a handle"));
    std::array<char, CURL_ERROR_SIZE> error{};
    api.easy_setopt(handle, CURLOPT_ERRORBUFFER, error.data());
    api.easy_setopt(handle, CURLOPT_URL, url.c_str());
    api.easy_setopt(handle, CURLOPT_CONNECT_ONLY, 1L);
    api.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    api.easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
    api.easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    api.easy_setopt(handle, CURLOPT_TCP_KEEPIDLE, 60L);
    api.easy_setopt(handle, CURLOPT_TCP_KEEPINTVL, 10L);
    api.easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    close_sockets_on_exec(handle);
    wipe_tls_plaintext(handle);
    auto hooks = apply_curl_test_hooks(handle);
    if (!hooks) {
        api.easy_cleanup(handle);
        return std::unexpected(hooks.error());
    }
    const CURLcode code = api.easy_perform(handle);
    if (code != CURLE_OK) {
        std::string why = error[0] != '\0' ? std::string(error.data()) : std::string(api.easy_strerror(code));
        api.easy_cleanup(handle);
        return std::unexpected(std::move(why));
    }
    api.easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (api.easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
        api.easy_cleanup(handle);
        return std::unexpected(std::string("libcurl gave no connected socket"));
    }
    // libcurl 7.88 has no option for the count of unanswered probes.
    const int probes = 3;
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    return std::make_unique<CurlRelayStream>(handle, std::move(*hooks), socket);
}

std::string trimmed_origin(std::string origin) {
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin;
}

}  // namespace

void serve_terminal_relay(platform::App app, std::shared_ptr<RelayShared> shared,
                          TerminalLockCounter::Receiver locks) {
    auto stop = std::make_shared<RelayStop>();
    auto watcher = start_thread("tavlin-relay-stop", 0, [locks = std::move(locks), stop, shared]() mutable {
        while (locks.changed() == TerminalLockCounter::Wait::Changed) stop->bump(*shared->outbox);
    });
    if (watcher) watcher->detach();

    RelaySocketDeps deps;
    deps.session = [app]() -> std::optional<std::string> {
        const auto terminal = app.state<Terminal>();
        return terminal ? current_terminal_session(*terminal, unix_now()) : std::nullopt;
    };
    deps.allowed = [app](const std::string& session) {
        const bool allowed = relay_allowed(app, session);
        release_crypto_thread_state();
        return allowed;
    };
    // The opt-in is reported again now and then while the relay stays connected; the report
    // runs beside the connection, which does not wait for it.
    deps.refresh_status = [app](const std::string& session) {
        auto thread = start_thread("tavlin-relay-status", 0, [app, session] {
            sync_palavine_opt_in(app, session);
            release_crypto_thread_state();
        });
        if (thread) thread->detach();
    };
    deps.endpoint = [](const std::string& session)
        -> std::expected<std::pair<std::string, credentials::Pairs>, std::string> {
        auto client = credentials::open_desktop_client(session);
        if (!client) return std::unexpected(client.error().message);
        const std::string url = trimmed_origin(client->server_origin) + std::string(t::host_path);
        auto headers = client->signer ? client->signer->sign_device_request("GET", url, {}) : std::nullopt;
        if (!headers) return std::unexpected(std::string(t::not_connected));
        return std::pair{url, std::move(*headers)};
    };
    deps.connect = connect_relay;
    deps.log = [](std::string_view line) { (void)sys::write_all(STDERR_FILENO, line); };
    deps.key_bytes = [] { return random_bytes(16); };
    for (;;) relay_socket_pass(deps, *shared, *stop);
}

}  // namespace tavlin::terminal
