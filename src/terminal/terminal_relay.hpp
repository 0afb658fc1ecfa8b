// The host side of the end-to-end encrypted terminal relay, through which a remote viewer
// attaches to this computer's terminal sessions, and the reports of a terminal lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_channel/channel.hpp"
#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sys.hpp"
#include "core/websocket.hpp"
#include "credentials/desktop_client.hpp"
#include "platform/shell.hpp"
#include "terminal/relay_safety_calls.hpp"
#include "terminal/terminal_host.hpp"
#include "terminal/terminal_upkeep.hpp"

namespace tavlin::terminal {

namespace texts::relay {
inline constexpr std::string_view protocol = "tavlin-terminal/1";
inline constexpr std::string_view host_path = "/terminal/v1/relay/host";
inline constexpr std::string_view hello_path = "/terminal/v1/hello";
inline constexpr std::string_view hello_method = "HELLO";
inline constexpr std::string_view viewer_to_host_info = "tavlin-terminal/1 viewer->host";
inline constexpr std::string_view host_to_viewer_info = "tavlin-terminal/1 host->viewer";
inline constexpr std::string_view session_header = "X-Tavlin-Session";
inline constexpr std::string_view log_line = "tavlin: the terminal relay socket ended ({})\n";
inline constexpr std::string_view not_connected = "this computer is not connected to your vault";
inline constexpr std::string_view answered = "the relay answered {} {}";
inline constexpr std::string_view unknown_status = "<unknown status code>";
inline constexpr std::string_view handshake_mismatch = "the relay's handshake did not match";
inline constexpr std::string_view closed_connection = "the relay closed the connection";
inline constexpr std::string_view reserved_bits = "a frame with reserved bits";
inline constexpr std::string_view too_large = "a message larger than the limit";
inline constexpr std::string_view stray_continuation = "a continuation with nothing to continue";
inline constexpr std::string_view interleaved = "a new message inside a fragmented one";
inline constexpr std::string_view unknown_opcode = "an unknown opcode {}";
inline constexpr std::string_view not_utf8 = "a text message that is not UTF-8";
inline constexpr std::string_view masked_frame = "a masked frame from the relay";
inline constexpr std::string_view bad_control = "a control frame that is fragmented or over 125 bytes";
inline constexpr std::string_view closed_socket = "the relay closed the socket ({})";
inline constexpr std::string_view no_code = "(no code)";
inline constexpr std::string_view sender_went = "the relay's sender went";
inline constexpr std::string_view not_taking = "the relay took nothing that was written for 25 seconds";
inline constexpr std::string_view no_pong = "the relay did not answer a ping within 25 seconds";
inline constexpr std::string_view head_too_large = "the relay's answer head is over 64 KiB";
inline constexpr std::string_view head_too_slow = "the relay did not answer the upgrade within 30 seconds";

inline constexpr std::string_view body_invalid = "body_invalid";
inline constexpr std::string_view names_no_session = "That message names no session.";
inline constexpr std::string_view unknown = "unknown";
inline constexpr std::string_view not_terminal_message = "That is not a terminal message.";
inline constexpr std::string_view not_found = "not_found";
inline constexpr std::string_view no_such_session = "No such session for this browser.";
inline constexpr std::string_view input_is_base64 = "Input is base64.";
inline constexpr std::string_view target_local_or_none = "A target is local, or none for a server.";
inline constexpr std::string_view name_server_and_login = "Name the server and its login.";
inline constexpr std::string_view name_command = "Name the command to run.";
inline constexpr std::string_view server_not_in_vault =
    "That server is not in your vault, or you may not ssh to it.";
inline constexpr std::string_view attach_event = "terminal-attach";
inline constexpr std::string_view ai_thread = "tavlin-terminal-ai-run";
}  // namespace texts::relay

// An inbound message may hold at most this many bytes.
inline constexpr std::size_t relay_message_limit = 1048576;
// Viewer output waiting for the relay above this many bytes is dropped (the sequence numbers
// show the gap): a shell writes faster than a network drains, and the queue would grow without end.
inline constexpr std::size_t relay_outbox_limit = 8 * 1024 * 1024;
// The socket task writes queued texts together until their frames hold this many bytes.
inline constexpr std::size_t relay_write_batch = 65536;
// What the socket task reads ahead of the frames it has taken: one frame at the largest (the
// longest head of a frame from the relay and its payload).
inline constexpr std::size_t relay_read_ahead = relay_message_limit + 10;
inline constexpr std::chrono::seconds relay_ping_interval{25};
inline constexpr std::chrono::seconds relay_status_interval{900};
// A connection whose relay takes nothing of what is written for this long ends.
inline constexpr std::chrono::seconds relay_write_limit{25};

// ---- between the socket task and the relay host thread -------------------------------------------

// One item for the relay host thread: a parsed inbound message, or the end of a connection.
struct RelayEvent {
    enum class Kind : std::uint8_t { message, reset };
    Kind kind = Kind::reset;
    Json message;
};

// Unbounded, many senders, one receiver; a send never blocks.
class RelayEvents {
public:
    void send(RelayEvent event);
    // The next event; none once closed and empty.
    std::optional<RelayEvent> next();
    // Ends the receiver once what was sent is taken.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<RelayEvent> items_;
    bool closed_ = false;
};

// The outbound queue: compact JSON texts written to the relay in queue order, one text frame each.
// Its wake descriptor is readable while something is queued or the stop was rung.
class RelayOutbox {
public:
    RelayOutbox();
    RelayOutbox(const RelayOutbox&) = delete;
    RelayOutbox& operator=(const RelayOutbox&) = delete;

    // Queues the value; dropped without a word once closed or when it cannot be written as JSON.
    void send(const Json& value);
    // Queues a JSON text as it is.
    void send_text(std::string text);
    // True while the queue holds more than relay_outbox_limit bytes.
    bool over_limit() const;
    // The oldest text, if any.
    std::optional<std::string> take();
    // Drops everything queued.
    void drop_all();
    std::size_t queued_bytes() const;
    // No more values are taken; the socket task answers "the relay's sender went".
    void close();
    bool closed() const;

    int wake_fd() const { return wake_.get(); }
    void ring();
    void clear_wake();

private:
    mutable std::mutex mutex_;
    std::deque<std::string> texts_;
    std::size_t bytes_ = 0;
    bool closed_ = false;
    sys::Fd wake_;
};

// ---- the relay host's view of the terminal host --------------------------------------------------

// What the relay does to terminal sessions.
class RelayHost {
public:
    virtual ~RelayHost() = default;
    virtual Result<std::string> open_ssh(const std::string& item_id, const std::string& login,
                                         std::uint16_t cols, std::uint16_t rows,
                                         const std::string& ticket_hash,
                                         std::shared_ptr<OutputSink> sink) = 0;
    virtual Result<std::string> open_local(std::uint16_t cols, std::uint16_t rows,
                                           const std::string& ticket_hash,
                                           std::shared_ptr<OutputSink> sink) = 0;
    virtual Result<void> write(const std::string& id, std::string_view bytes) = 0;
    virtual Result<void> resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) = 0;
    virtual void end(const std::string& id, EndCause cause) = 0;
    virtual void detach(const std::string& id) = 0;
    virtual Result<void> attach(const std::string& id, std::shared_ptr<OutputSink> sink) = 0;
    virtual Result<AssistWindow> assist_window(const std::string& id) = 0;
    virtual Result<void> suggestion(const std::string& id, const std::string& command) = 0;
    // The run's answer as its JSON object ("state" and what goes with it).
    virtual Result<Json> ai_run(const std::string& id, const std::string& command,
                                const std::optional<std::string>& approval_id, bool confirmed) = 0;
};

// The hello's signature: who signed, when, and the signature text.
struct HelloSignature {
    std::string device_id;
    std::uint64_t time = 0;
    std::string signature;
};

// Signs a hello text, or none.
struct TerminalHelloSigner {
    std::function<std::optional<HelloSignature>(std::string_view hello)> sign;
};
// Takes the relay's "attach" and "attach_done".
struct TerminalAttachHandler {
    std::function<void(const Json& message)> handle;
};

struct RelayContext {
    std::shared_ptr<RelayHost> host;
    TerminalHelloSigner signer;
    std::shared_ptr<RelayOutbox> sender;
    TerminalAttachHandler attach;
};

// What the socket task and the relay host thread share: the events to the thread and the queue to
// the relay.
struct RelayShared {
    RelayEvents events;
    std::shared_ptr<RelayOutbox> outbox = std::make_shared<RelayOutbox>();
};

// ---- the relay host thread's state -----------------------------------------------------------------

struct Viewer {
    std::string attachment_id;
    std::string ticket_hash;
    std::string viewer_key;
    SecretBytes host_to_viewer_key;
    std::uint64_t sent_count = 0;
    SecretBytes viewer_to_host_key;
    std::uint64_t received_count = 0;
};

struct RelayedSession {
    std::string owner;
    std::optional<std::string> viewer;
};

// Lock order: the viewers lock is taken alone but for the outbox's own, which seal_to_viewer takes
// under it; the other two maps are each taken alone.
struct RelayState {
    explicit RelayState(RelayContext context) : context(std::move(context)) {}
    const RelayContext context;

    std::mutex viewers_mutex;
    std::map<std::string, Viewer> viewers;
    std::mutex sessions_mutex;
    std::map<std::string, RelayedSession> sessions;
    std::mutex local_mutex;
    std::map<std::string, std::string> local_shells;
};

// One event of the relay host thread.
void handle_relay_event(const std::shared_ptr<RelayState>& state, const RelayEvent& event);

// Seals the value to the viewer and queues it; false when the viewer is unknown.
bool seal_to_viewer(RelayState& state, const std::string& viewer_id, const Json& value);
// The same for a value already written as JSON text.
bool seal_text_to_viewer(RelayState& state, const std::string& viewer_id, std::string_view text);
void send_relay_close(RelayState& state, const std::string& viewer_id);
void viewer_leave(RelayState& state, const std::string& viewer_id, bool sign_out);

// The hello text of a join, as the viewer rebuilds it to check the signature.
std::string relay_hello_text(std::string_view host_key, std::string_view viewer_key,
                             std::string_view ticket_hash);
// The hello's signature by this computer's device key over the device-signed request text (method
// "HELLO" to "/terminal/v1/hello"); none without a current access session, a pairing or a signature.
std::optional<HelloSignature> sign_relay_hello(const credentials::DesktopClient& client,
                                               std::string_view hello);

// A viewer and the message it sent.
struct ViewerContext {
    std::string viewer_id;
    std::string attachment_id;
    std::string ticket_hash;
    std::string viewer_key;
    Json message;
};
void handle_viewer_message(const std::shared_ptr<RelayState>& state, const ViewerContext& viewer);

// "tl_" and 1 to 61 letters, digits, "-" or "_".
bool is_relay_local_id(std::string_view id);
// The size of an open or a resize: numbers over 65535 count as 65535, then columns 10..1000
// (default 80) and rows 2..500 (default 24).
std::pair<std::uint16_t, std::uint16_t> relay_size(const Json& message);

// The output of a session opened for a viewer: silent until the open answered its id.
class OpenedViewerSink final : public OutputSink {
public:
    OpenedViewerSink(std::string viewer_id, std::weak_ptr<RelayState> state)
        : viewer_id_(std::move(viewer_id)), state_(std::move(state)) {}
    bool out(std::uint64_t seq, std::string_view bytes) override;
    void ended(EndCause cause) override;
    void set_session(std::string id);

private:
    std::string viewer_id_;
    std::weak_ptr<RelayState> state_;
    std::mutex mutex_;
    std::optional<std::string> session_;
};

// The output of a session a viewer attached to.
class AttachedViewerSink final : public OutputSink {
public:
    AttachedViewerSink(std::string viewer_id, std::string session, std::weak_ptr<RelayState> state)
        : viewer_id_(std::move(viewer_id)), session_(std::move(session)), state_(std::move(state)) {}
    bool out(std::uint64_t seq, std::string_view bytes) override;
    void ended(EndCause cause) override;

private:
    std::string viewer_id_;
    std::string session_;
    std::weak_ptr<RelayState> state_;
};

// The relay's "attach" and "attach_done" for the window: attention, then the "terminal-attach"
// event. Malformed ones are ignored.
void attach_notifier(const platform::App& app, const Json& message);

// The terminal host as the application has it. Suggestions, AI runs and the assistant's window
// go to the safety calls the application handed in.
class AppRelayHost final : public RelayHost {
public:
    AppRelayHost(platform::App app, std::shared_ptr<SessionTable> table, RelaySafetyCalls safety = {})
        : app_(std::move(app)), table_(std::move(table)), safety_(std::move(safety)) {}
    Result<std::string> open_ssh(const std::string& item_id, const std::string& login, std::uint16_t cols,
                                 std::uint16_t rows, const std::string& ticket_hash,
                                 std::shared_ptr<OutputSink> sink) override;
    Result<std::string> open_local(std::uint16_t cols, std::uint16_t rows, const std::string& ticket_hash,
                                   std::shared_ptr<OutputSink> sink) override;
    Result<void> write(const std::string& id, std::string_view bytes) override;
    Result<void> resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) override;
    void end(const std::string& id, EndCause cause) override;
    void detach(const std::string& id) override;
    Result<void> attach(const std::string& id, std::shared_ptr<OutputSink> sink) override;
    Result<AssistWindow> assist_window(const std::string& id) override;
    Result<void> suggestion(const std::string& id, const std::string& command) override;
    Result<Json> ai_run(const std::string& id, const std::string& command,
                        const std::optional<std::string>& approval_id, bool confirmed) override;

private:
    // False for a session the relay may not touch: a local shell of the window.
    bool relay_may_use(const std::string& id);
    platform::App app_;
    std::shared_ptr<SessionTable> table_;
    RelaySafetyCalls safety_;
};

// The context of the application's relay host.
RelayContext app_relay_context(const platform::App& app, std::shared_ptr<SessionTable> table,
                               std::shared_ptr<RelayOutbox> outbox, RelaySafetyCalls safety = {});

// Body of the thread "tavlin-terminal-relay": every event until the socket task is gone.
void run_relay_host(std::shared_ptr<RelayShared> shared, RelayContext context);

// ---- the connection --------------------------------------------------------------------------------

// The upgraded byte stream under a relay connection.
class RelayStream {
public:
    virtual ~RelayStream() = default;
    // The descriptor to poll for reading and writing.
    virtual int fd() const = 0;
    // Bytes read; 0 at the end of the stream; none when nothing is there yet. A failure is the
    // stream's error text.
    virtual std::expected<std::optional<std::size_t>, std::string> read(std::span<char> buffer) = 0;
    // Writes what the stream takes now, without waiting: the count of bytes taken, 0 when it is
    // full. After 0 the next write begins with the same bytes (TLS makes the same record again).
    virtual std::expected<std::size_t, std::string> write(std::string_view bytes) = 0;
};

// The relay's frames as they come: complete messages and control frames, or the reason that
// ends the connection.
class RelayFrameReader {
public:
    struct Item {
        std::uint8_t opcode = 0;  // text, binary, close, ping or pong
        std::string payload;
    };
    struct Taken {
        std::vector<Item> items;           // in order, up to a faulty frame
        std::optional<std::string> fault;  // the reason that ends the connection, after the items
    };
    // Takes every complete frame off the front of `buffer`. The messages before a faulty frame
    // are answered with the fault: whether a viewer's last words count must not depend on how
    // the network cut the reads.
    Taken take(std::string& buffer);

private:
    websocket::MessageJoiner joiner_{relay_message_limit};
};

// How one pass of the socket task gets what it needs; the application's are made by
// serve_terminal_relay, the tests give their own.
struct RelaySocketDeps {
    Clock* clock = &SteadyClock::shared();
    std::function<std::optional<std::string>()> session;
    // Whether the relay is on for this account.
    std::function<bool(const std::string& session)> allowed;
    // Started every 900 seconds of a connection; not awaited.
    std::function<void(const std::string& session)> refresh_status;
    // The endpoint URL and the device-signed headers of the upgrade, or the reason.
    std::function<std::expected<std::pair<std::string, credentials::Pairs>, std::string>(
        const std::string& session)>
        endpoint;
    // A connected stream to the URL's host, or the reason.
    std::function<std::expected<std::unique_ptr<RelayStream>, std::string>(const std::string& url)> connect;
    std::function<void(std::string_view line)> log;
    // The 16 bytes of a Sec-WebSocket-Key.
    std::function<Result<Bytes>()> key_bytes;
};

// Rung by the lock counter: a connection that saw the count change closes with 1000.
class RelayStop {
public:
    std::uint64_t generation() const { return generation_.load(); }
    void bump(RelayOutbox& outbox) {
        ++generation_;
        outbox.ring();
    }

private:
    std::atomic<std::uint64_t> generation_{0};
};

// The upgrade over a connected stream: request, then the answer's head within 64 KiB, both within
// 30 s on the clock. Bytes after the head are left in `rest`. The failure is the reason.
std::expected<void, std::string> relay_upgrade(RelayStream& stream, const std::string& url,
                                               const std::string& session,
                                               const credentials::Pairs& signed_headers,
                                               const std::string& key, std::string& rest,
                                               Clock& clock = SteadyClock::shared());
// Serves an upgraded connection until it ends: none after a lock (the close frame written when the
// relay takes it at once), else the reason. `buffer` holds the bytes read past the upgrade's
// answer. It pings every 25 s on the clock and ends the connection when a ping's pong has not come
// by the next one, or when the relay takes nothing of what is written for 25 s; a write never
// holds up the stop.
std::optional<std::string> serve_relay_connection(RelayStream& stream, std::string buffer,
                                                  RelayShared& shared, const RelayStop& stop,
                                                  std::uint64_t seen,
                                                  const std::function<void()>& refresh_status,
                                                  Clock& clock = SteadyClock::shared());
// One pass of the socket task, its pause at the end included.
void relay_socket_pass(const RelaySocketDeps& deps, RelayShared& shared, const RelayStop& stop);

// Serves the relay's WebSocket to the server for the life of the process.
void serve_terminal_relay(platform::App app, std::shared_ptr<RelayShared> shared,
                          TerminalLockCounter::Receiver locks);

}  // namespace tavlin::terminal
