/*
 * Lets remote viewers use terminal sessions through a relay, with the traffic of each viewer
 * sealed by AES-256-GCM under keys agreed when it joins. The host thread takes events from one
 * queue; a join sets up keys, and a data event is opened, parsed and turned into calls on a
 * RelayHost. Output returns through viewer sinks, is sealed and waits in the outbox for the socket
 * task. RelayState holds viewers, sessions and local shell keys under three mutexes, which are not
 * nested in one another here. The last part ties these interfaces to the application and its
 * session table.
 */
#include "terminal/terminal_relay.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "app_base/window.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/words.hpp"
#include "credentials/desktop_client.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_local.hpp"
#include "terminal/terminal_sessions.hpp"

// ---- the queues between the socket task and the host thread -------------------------------------

namespace tavlin::terminal {

// Events sent after close are dropped silently. The notify comes after the lock is released, so
// the woken thread does not run straight into a held mutex.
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
    // The predicate absorbs spurious wake-ups. Events queued before close are still handed out,
    // and nothing is returned only once the queue is both closed and empty, which ends the loop in
    // run_relay_host.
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
    // All waiters have to learn of the close, whereas a single event concerns one of them.
    cv_.notify_all();
}

// An eventfd gives the socket task something to poll next to its socket. It is non-blocking, so a
// read with nothing pending returns at once, and close-on-exec, so programs started by this
// process do not inherit it.
RelayOutbox::RelayOutbox() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void RelayOutbox::send(const Json& value) {
    // A value that cannot be serialised is not queued, and the caller is not told.
    if (auto text = write_json(value)) send_text(std::move(*text));
}

void RelayOutbox::send_text(std::string text) {
    bool was_empty = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        was_empty = texts_.empty();
        // Counted before the move on the next line, which leaves text without its content.
        bytes_ += text.size();
        texts_.push_back(std::move(text));
    }
    // The socket task takes texts until it finds the queue empty, so only a text that lands in an
    // empty queue needs to wake it: one system call per burst of output, not one per chunk.
    if (was_empty) ring();
}

bool RelayOutbox::over_limit() const {
    std::lock_guard lock(mutex_);
    // A queue exactly at the limit is not over it. Nothing is refused on this side: seal_output
    // asks before it seals, while answers and control messages are queued regardless.
    return bytes_ > relay_outbox_limit;
}

std::size_t RelayOutbox::queued_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

// Getting nothing means the queue is empty, the state in which the next send_text rings again.
// Texts queued before close can still be taken.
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
    // Has to fall together with the texts. A stale count could keep over_limit true with nothing
    // queued, and output would go on being dropped.
    bytes_ = 0;
}

void RelayOutbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    // Rings whether or not texts are waiting, so that a sleeping socket task wakes and can see
    // that the outbox is closed.
    ring();
}

bool RelayOutbox::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void RelayOutbox::ring() {
    // An eventfd write takes an 8-byte integer and adds it to a counter, so several rings before a
    // read merge into one wake-up.
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
}

// Reading sets the counter back to zero, so the descriptor stops polling as readable. Clear first
// and take texts afterwards: clearing after the last take could swallow the ring of a text that
// arrived in between, and that text would wait unseen.
void RelayOutbox::clear_wake() {
    std::uint64_t count = 0;
    (void)::read(wake_.get(), &count, sizeof count);
}

// ---- the relay host thread ---------------------------------------------------------------------

namespace {

namespace t = texts::relay;

// A missing key and a value that is not a string give the same empty result, so callers need one
// test for both.
std::optional<std::string> string_member(const Json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Four zero bytes, then the counter with its highest byte first: 258 ends in the bytes 1 and 2. A
// nonce must not repeat under one key; the two directions have separate keys, so both may count
// through the same numbers.
std::array<std::uint8_t, kAesGcmNonceSize> nonce_for(std::uint64_t counter) {
    std::array<std::uint8_t, kAesGcmNonceSize> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
    return nonce;
}

// Turns a join into a stored viewer: decodes its key and ticket hash, derives a key for each
// direction, has the hello signed and queues it. Failures after the four strings are found answer
// with a close for this viewer and store nothing.
void handle_join(RelayState& state, const Json& message) {
    const auto c = string_member(message, "c");
    const auto viewer_key = string_member(message, "viewer_key");
    const auto ticket_hash = string_member(message, "ticket_hash");
    const auto attachment_id = string_member(message, "attachment_id");
    if (!c || !viewer_key || !ticket_hash || !attachment_id) return;

    // The trimming affects only what is decoded. The hello text and the stored viewer key keep the
    // text as it arrived, padding included.
    std::string_view key_text = *viewer_key;
    while (!key_text.empty() && key_text.back() == '=') key_text.remove_suffix(1);
    const auto viewer_public = base64url_decode(key_text);
    const auto ticket = hex_decode(ascii_lowercase(*ticket_hash));
    // An X25519 public key and a SHA-256 sized hash are both 32 bytes, and other lengths end the
    // join before a key pair is made.
    if (!viewer_public || viewer_public->size() != 32 || !ticket || ticket->size() != 32) {
        send_relay_close(state, *c);
        return;
    }
    Viewer viewer;
    std::string host_key;
    {
        // The key pair and the shared secret live in this inner block only. Both are gone before
        // the hello is signed, and just the two derived keys are carried out.
        auto pair = x25519_generate();
        if (!pair) return send_relay_close(state, *c);
        host_key = base64url_encode(pair->public_key);
        auto shared = x25519_shared_secret(pair->private_key.view(), *viewer_public);
        if (!shared || shared->size() != 32) return send_relay_close(state, *c);
        // The two derivations share the ticket hash and the secret and differ in their info label,
        // which is what gives the directions different keys.
        auto to_host = hkdf_sha256(*ticket, shared->view(), byte_view(t::viewer_to_host_info), 32);
        auto to_viewer = hkdf_sha256(*ticket, shared->view(), byte_view(t::host_to_viewer_info), 32);
        if (!to_host || !to_viewer) return send_relay_close(state, *c);
        viewer.viewer_to_host_key = std::move(*to_host);
        viewer.host_to_viewer_key = std::move(*to_viewer);
    }
    // The signature covers both public keys and the ticket hash, so a hello cannot be reused for a
    // join with other values. A context without a sign function fails like a refused signature.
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

    // The viewer is stored and its hello queued under one lock. Sealed messages are queued under
    // the same lock, so none can get ahead of the hello, which the viewer needs to derive its
    // keys. That is also why the hello travels as plain base64. A second join with the same id
    // replaces the earlier viewer and its keys.
    std::lock_guard lock(state.viewers_mutex);
    state.viewers.insert_or_assign(*c, std::move(viewer));
    state.context.sender->send(Json{{"t", "data"}, {"c", *c}, {"d", base64_encode(byte_view(*hello_json))}});
}

void handle_data(const std::shared_ptr<RelayState>& state, const Json& message) {
    const auto c = string_member(message, "c");
    if (!c) return;
    // Stays empty when the member is missing or is not base64, which then counts as a message that
    // failed to open.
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
        // A sealed message has at least its tag, so shorter input is not passed to the cipher.
        if (sealed && sealed->size() >= kAesGcmTagSize) {
            auto open = aes_256_gcm_open(viewer.viewer_to_host_key.view(), nonce_for(viewer.received_count),
                                         *sealed, {});
            if (open) {
                plain = std::move(*open);
                opened = true;
                // The count is the nonce of the next message, so messages open only in the order
                // they were sealed, with none lost or repeated. It moves on success alone.
                ++viewer.received_count;
            }
        }
        if (!opened) {
            // viewer_leave takes this mutex itself and erases the entry that viewer refers to, so
            // the lock goes first and the reference is not used again. One message that fails to
            // open ends the viewer, as the counts could no longer agree.
            lock.unlock();
            viewer_leave(*state, *c, false);
            send_relay_close(*state, *c);
            return;
        }
        // Copied out under the lock, so the message can be handled without it. Answers take the
        // same mutex again when they are sealed.
        context.viewer_id = *c;
        context.attachment_id = viewer.attachment_id;
        context.ticket_hash = viewer.ticket_hash;
        context.viewer_key = viewer.viewer_key;
    }
    auto parsed =
        parse_json(std::string_view(reinterpret_cast<const char*>(plain.view().data()), plain.size()));
    // Text that opened correctly but is not JSON is ignored, and the viewer stays joined.
    if (!parsed) return;
    context.message = std::move(*parsed);
    handle_viewer_message(state, context);
}

// Forgets all viewers but keeps the sessions with their owners, so a viewer that joins later under
// the same attachment can attach to them again.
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
    // The host is called after the lock is released, and sorting makes the order of those calls
    // independent of the map.
    std::ranges::sort(detached);
    for (const auto& id : detached) state.context.host->detach(id);
}

// Erasing an id that is already gone does nothing, so it does no harm that an ended session may
// pass through here twice, once from the request and once from its sink.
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

// Routes one event by its kind. Messages that are not objects, have no kind or have one unknown
// here are ignored without an answer.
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
        // Only this exact reason ends sessions. Another reason, or none, leaves them running
        // without a viewer.
        viewer_leave(*state, *c, string_member(message, "reason") == "sign_out");
    } else if (*kind == "attach" || *kind == "attach_done") {
        if (state->context.attach.handle) state->context.attach.handle(message);
    }
}

namespace {

std::span<std::uint8_t> byte_span(std::string& text, std::size_t at, std::size_t size) {
    // The span points into the string's buffer and is void as soon as the string grows.
    return {reinterpret_cast<std::uint8_t*>(text.data()) + at, size};
}

// The base64 of `bytes` written at the end of `out`, without a string of its own in between.
void append_base64(std::string& out, ByteView bytes) {
    // The offset is taken before the string grows. With 10 characters present, 3 bytes become 4
    // characters at positions 10 to 13.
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
    // The old size marks where the tag begins. Callers reserve that room in advance, so the resize
    // need not move the text and leave an unwiped copy in the old buffer.
    const std::size_t size = plain.size();
    plain.resize(size + kAesGcmTagSize);
    const auto quoted_id = write_json(Json(viewer_id));
    std::lock_guard lock(state.viewers_mutex);
    // The lock stays held from here until the frame is queued. Output threads and AI run threads
    // seal for the same viewer, and without it two of them could use one count twice, or queue
    // frames in an order the viewer's own count would not open.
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
    // Advanced only after a successful seal, so a failure leaves no gap in the numbers the viewer
    // expects.
    ++viewer.sent_count;
    constexpr std::string_view head = R"({"t":"data","c":)";
    constexpr std::string_view middle = R"(,"d":")";
    constexpr std::string_view tail = "\"}";
    std::string frame;
    frame.reserve(head.size() + quoted_id->size() + middle.size() + base64_encoded_size(plain.size()) +
                  tail.size());
    frame += head;
    // The id was serialised as JSON, so it brings its own quotes and escapes; the head before it
    // therefore ends without a quote.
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
    // Reserving before the assignment puts the text in a buffer that already has room for the tag.
    // The caller's own copy is not wiped here.
    plain.reserve(text.size() + kAesGcmTagSize);
    plain = text;
    return seal_in_place_to_viewer(state, viewer_id, plain);
}

bool seal_to_viewer(RelayState& state, const std::string& viewer_id, const Json& value) {
    auto text = write_json(value);
    if (!text) return false;
    const bool sealed = seal_text_to_viewer(state, viewer_id, *text);
    // This serialised copy held the message in the clear. It is wiped whether or not the sealing
    // succeeded.
    wipe(*text);
    return sealed;
}

void send_relay_close(RelayState& state, const std::string& viewer_id) {
    state.context.sender->send(Json{{"t", "close"}, {"c", viewer_id}});
}

// Removes a viewer and settles what becomes of its sessions. On sign-out, the sessions it watches
// and those its attachment owns are ended; otherwise the watched ones are only detached and keep
// running. If the viewer is no longer stored, its attachment is unknown, but sessions are still
// matched by viewer id.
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
            // A session without a viewer compares unequal to any id, so it is not taken for a
            // watched one.
            const bool viewed = session.viewer == viewer_id;
            if (sign_out) {
                if (viewed || (attachment && session.owner == *attachment)) to_end.push_back(id);
            } else if (viewed) {
                session.viewer.reset();
                to_detach.push_back(id);
            }
        }
    }
    // The ids were gathered under the lock and are acted on after it. A sink told of the end calls
    // forget_session, which takes the same mutexes, so calling the host while holding them could
    // deadlock.
    std::ranges::sort(to_end);
    std::ranges::sort(to_detach);
    for (const auto& id : to_end) {
        // Erased before the host is told, so viewer_may_use refuses the id from this point on.
        forget_session(state, id);
        state.context.host->end(id, EndCause::sign_out);
    }
    for (const auto& id : to_detach) state.context.host->detach(id);
}

// Signs the hello as if it were the body of a device request, then picks time, device and
// signature out of the resulting headers. A missing signer, a missing header or an unusable time
// yields nothing, on which handle_join closes the viewer.
std::optional<HelloSignature> sign_relay_hello(const credentials::DesktopClient& client,
                                               std::string_view hello) {
    if (!client.signer) return std::nullopt;
    // Trailing slashes are dropped, so an origin stored with or without them leads to the same
    // signed address.
    std::string origin = client.server_origin;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    const auto headers = client.signer->sign_device_request(
        t::hello_method, origin + std::string(t::hello_path), byte_view(hello));
    if (!headers) return std::nullopt;
    // Header names are compared without regard to letter case, and the first match is used.
    const auto header = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [key, value] : *headers)
            if (ascii_lowercase(key) == ascii_lowercase(name)) return value;
        return std::nullopt;
    };
    const auto time = header(credentials::texts::time_header);
    const auto device = header(credentials::texts::device_header);
    const auto signature = header(credentials::texts::signature_header);
    if (!time || !device || !signature) return std::nullopt;
    std::string_view digits = *time;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    // 20 digits is the length of the largest 64-bit value, so longer text is refused before it is
    // parsed.
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    std::uint64_t seconds = 0;
    for (char d : digits) {
        if (d < '0' || d > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
        // Tests for overflow before multiplying. With seconds at 1844674407370955161, a digit of 5
        // still fits and gives exactly the maximum, while a 6 is refused.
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
    // Decided before sealing, so a dropped chunk uses up no nonce and the viewer's count stays in
    // step with sent_count.
    if (state.context.sender->over_limit()) return true;
    const auto quoted_session = write_json(Json(session));
    if (!quoted_session) return false;
    // The session id is serialised separately for its quotes and escapes. The sequence number and
    // the base64 text need no escaping.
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
    // Forgotten before the viewer hears of it, so a message that still names this session is
    // answered as not found. The result of the seal is ignored, as the viewer may have left
    // already.
    forget_session(state, session);
    (void)seal_to_viewer(state, viewer_id,
                         Json{{"t", "ended"},
                              {"s", session},
                              {"reason", end_cause_word_of_code(static_cast<std::uint8_t>(cause))}});
}

}  // namespace

// The sink has to exist before the open call that yields the id, so the id is filled in
// afterwards. Output may arrive from another thread in the meantime, hence the mutex.
void OpenedViewerSink::set_session(std::string id) {
    std::lock_guard lock(mutex_);
    session_ = std::move(id);
}

bool OpenedViewerSink::out(std::uint64_t seq, std::string_view bytes) {
    // The pointer is weak, so a sink held by a session does not keep the relay's state alive.
    const auto state = state_.lock();
    if (!state) return true;
    std::optional<std::string> session;
    {
        std::lock_guard lock(mutex_);
        session = session_;
    }
    // Output that comes before the id is known cannot be labelled with a session, so it is dropped
    // and still reported as taken.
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

// The id is fixed when this sink is made, so no lock is needed to read it. Once the relay's state
// is gone it answers false, unlike OpenedViewerSink, which answers true.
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
    // The prefix is 3 characters, so "tl_a" is the shortest id that passes. The rest may use
    // letters, digits, hyphen and underscore.
    if (id.size() < 4 || id.size() > 64 || !id.starts_with("tl_")) return false;
    return std::ranges::all_of(id.substr(3), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

// Reads the wanted size without failing. A value that is missing, negative or not an integer
// becomes 80 columns or 24 rows, and others are pulled into range: 5 columns become 10, and 70000
// become 1000.
std::pair<std::uint16_t, std::uint16_t> relay_size(const Json& message) {
    const auto read = [&](std::string_view key, std::uint16_t low, std::uint16_t high,
                          std::uint16_t fallback) -> std::uint16_t {
        const auto found = message.find(key);
        // The sign is checked on the signed form first, so the unsigned read below does not meet a
        // negative number.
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
        // The first condition is ownership: the session must belong to the attachment this viewer
        // joined with, whether or not the viewer is watching it now.
        std::lock_guard lock(state.sessions_mutex);
        const auto found = state.sessions.find(id);
        if (found == state.sessions.end() || found->second.owner != viewer.attachment_id) return false;
    }
    std::lock_guard lock(state.local_mutex);
    const auto local = state.local_shells.find(id);
    // A local shell also needs the same viewer key that opened it, so another viewer of the same
    // attachment is refused.
    if (local != state.local_shells.end()) return local->second == viewer.viewer_key;
    // An id in the form of a relay's local shell but without a recorded key is refused rather than
    // treated as an SSH session.
    return !is_relay_local_id(id);
}

void handle_open(const std::shared_ptr<RelayState>& state, const ViewerContext& viewer) {
    const Json& m = viewer.message;
    // Sent back in both the opened and the refused answer, so the viewer can match it to its
    // request. It is an empty string if none was given.
    const std::string tab = string_member(m, "tab").value_or("");
    const auto target = m.find("target");
    const bool has_target = target != m.end() && !target->is_null();
    const auto seal_refused = [&](std::string_view code, std::string_view message) {
        (void)seal_to_viewer(*state, viewer.viewer_id,
                             Json{{"t", "refused"}, {"tab", tab}, {"code", code}, {"message", message}});
    };
    // A target that is missing or null asks for an SSH session, the string "local" for a shell on
    // this computer, and other values are refused rather than taken for either.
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
    // The viewer key is recorded ahead of the session entry, so no lookup finds the session before
    // its key. The viewer learns the id last, when messages naming it can already succeed.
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

// Collects the owned ids first and filters them after the lock is released, because viewer_may_use
// takes the same mutex. The filter removes local shells opened under another viewer key.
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
    // An outcome that is not an object is replaced by an empty one. The kind and the session are
    // set last, so they win over members of the same name in the outcome.
    Json answer = outcome->is_object() ? *outcome : Json::object();
    answer["t"] = "ai_ran";
    answer["s"] = id;
    (void)seal_to_viewer(*state, viewer_id, answer);
}

}  // namespace

// Answers one opened message. Opening and listing need no session and go first; the rest must name
// one, be of a known kind and pass viewer_may_use, in that order, before the host is called. A
// message that is not an object gets an empty kind and so the answer that it names no session.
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
    // An id that is not a string, one that does not exist and one owned by another attachment get
    // the same answer, so the reply does not reveal which sessions exist.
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
        // Input and resizing are answered only when they fail; success is silent.
        if (!written) seal(error_of(written.error().code, written.error().message));
    } else if (kind == "resize") {
        const auto [cols, rows] = relay_size(m);
        if (auto resized = host.resize(id, cols, rows); !resized)
            seal(error_of(resized.error().code, resized.error().message));
    } else if (kind == "attach") {
        // The new sink is given to the host first, and the session's viewer changes only once that
        // succeeded. The entry is looked up again because the session may have ended meanwhile and
        // been forgotten by its sink.
        auto sink = std::make_shared<AttachedViewerSink>(viewer.viewer_id, id, state);
        if (auto attached = host.attach(id, sink); !attached)
            return seal(error_of(attached.error().code, attached.error().message));
        std::lock_guard lock(state->sessions_mutex);
        if (auto found = state->sessions.find(id); found != state->sessions.end())
            found->second.viewer = viewer.viewer_id;
    } else if (kind == "end") {
        // Forgotten first, so the id is refused at once even if the shell takes a while to end.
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
        // A run gets its own thread because run_relay_host handles events one by one, and waiting
        // here would hold up the input of all viewers. The values are captured by copy, since the
        // message they come from is gone when this call returns.
        auto thread =
            start_thread(t::ai_thread, 0,
                         [state, viewer_id = viewer.viewer_id, id, command = *command, approval, confirmed] {
                             relay_ai_worker(state, viewer_id, id, command, approval, confirmed);
                             // Comes last because sealing the answer on this thread uses the
                             // crypto library.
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

// Turns the relay's two attach messages into one application event, told apart by its kind member.
// Messages with missing or wrongly typed members are dropped without an event.
void attach_notifier(const platform::App& app, const Json& message) {
    const auto kind = text_of(message, "t");
    if (kind == "attach") {
        const auto number = message.find("number");
        const auto id = text_of(message, "attach_id");
        // Numbers from 0 to 999 pass; negative, fractional and larger ones drop the message.
        if (number == message.end() || !number->is_number_integer() ||
            (!number->is_number_unsigned() && number->get<std::int64_t>() < 0) ||
            number->get<std::uint64_t>() >= 1000 || !id)
            return;
        const auto expires = text_of(message, "expires_at");
        Json event{{"kind", "attach"},
                   {"attach_id", *id},
                   {"number", number->get<std::uint64_t>()},
                   {"expires_at", expires ? Json(*expires) : Json(nullptr)}};
        // Copied only when it is exactly "local", so other targets do not reach the interface.
        if (text_of(message, "target") == "local") event["target"] = "local";
        // The window is brought up before the event is emitted.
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

// For the two calls that return nothing, end and detach: a session the guard refuses is passed
// over silently, while the other session calls return the guard's failure.
bool AppRelayHost::relay_may_use(const std::string& id) {
    return relay_session_guard(*table_, id).has_value();
}

Result<std::string> AppRelayHost::open_ssh(const std::string& item_id, const std::string& login,
                                           std::uint16_t cols, std::uint16_t rows,
                                           const std::string& ticket_hash, std::shared_ptr<OutputSink> sink) {
    // The form of the id is checked before the terminal's state is looked up. If that state is
    // absent, the answer is that the vault is locked.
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
    // The guard runs again on every call that names a session here, rather than once at attach, so
    // a refusal takes effect on the very next message.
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
    // The moment of detaching comes from the table's own clock, not directly from the system's.
    if (relay_may_use(id)) detach_sink(*table_, id, table_->clock.now());
}

Result<void> AppRelayHost::attach(const std::string& id, std::shared_ptr<OutputSink> sink) {
    TRY(relay_session_guard(*table_, id));
    return attach_sink(*table_, id, std::move(sink));
}

Result<AssistWindow> AppRelayHost::assist_window(const std::string& id) {
    TRY(relay_session_guard(*table_, id));
    // This and the two calls below go through the safety calls, unlike write, which passes its
    // bytes straight to the session.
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
    // The session and the client are looked up anew for each hello, so a terminal without a
    // current session gives no signature and the join is closed. The lambda holds its own copy of
    // app because it outlives this call.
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

// Blocks its thread until the event queue is closed and drained, handling one event at a time in
// arrival order.
void run_relay_host(std::shared_ptr<RelayShared> shared, RelayContext context) {
    // This function and running AI threads hold the state by shared pointer, and the sinks hold it
    // weakly. Once the loop has ended and those threads are done, the sinks find it gone and send
    // nothing more.
    auto state = std::make_shared<RelayState>(std::move(context));
    while (auto event = shared->events.next()) handle_relay_event(state, *event);
}

}  // namespace tavlin::terminal
