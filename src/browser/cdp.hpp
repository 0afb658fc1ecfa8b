// The agent browser's DevTools endpoint, spoken with our own code: the HTTP/1.1 fetch of its
// target list and one tab's WebSocket session carrying DevTools commands. Only loopback
// addresses are reached, and every wait is bounded by a deadline on the monotonic clock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "core/file_lock.hpp"
#include "core/json.hpp"
#include "core/sys.hpp"
#include "core/websocket.hpp"
#include "credentials/client_hooks.hpp"

namespace tavlin::browser {

namespace cdp_texts {
inline constexpr std::string_view code_not_loopback = "cdp_url_not_loopback";
inline constexpr std::string_view code_unreachable = "cdp_unreachable";
inline constexpr std::string_view code_timeout = "cdp_timeout";
inline constexpr std::string_view code_error = "cdp_error";
inline constexpr std::string_view code_no_page = "no_page";
inline constexpr std::string_view code_tab_not_checked = "browser_tab_not_checked";
inline constexpr std::string_view code_tab_busy = "browser_tab_busy";

inline constexpr std::string_view url_not_configured = "the DevTools URL is not configured";
inline constexpr std::string_view url_not_a_url = "the DevTools URL is not a URL";
inline constexpr std::string_view url_scheme_prefix = "the DevTools URL must be ";  // + scheme + "://"
inline constexpr std::string_view url_not_loopback = "the DevTools URL must name 127.0.0.1, localhost or ::1";
inline constexpr std::string_view url_credentials = "the DevTools URL must not carry credentials";

// {} is the fault word.
inline constexpr std::string_view endpoint_not_reached =
    "the browser's DevTools endpoint could not be reached ({}); start Chrome with --remote-debugging-port";
inline constexpr std::string_view endpoint_answered = "the browser's DevTools endpoint answered {}";
inline constexpr std::string_view endpoint_no_list =
    "the browser's DevTools endpoint did not answer a target list";

inline constexpr std::string_view no_page = "the browser has no open tab to sign in; open one";
inline constexpr std::string_view socket_elsewhere =
    "the browser named a DevTools socket on another address than the agent browser's";
inline constexpr std::string_view tab_not_checked =
    "Tavlin Zuzid couldn't check whether another sign-in is using this tab of the agent browser, so nothing "
    "was asked for, typed or pressed. Check that this computer's disk isn't full and that its settings "
    "folder "
    "can be written to, then try again.";
inline constexpr std::string_view tab_busy =
    "Another sign-in is using this tab of the agent browser (or one that shares its lock), so this one "
    "wasn't "
    "started: nothing was asked for, typed or pressed, and no approval was used. Wait until the other "
    "sign-in "
    "has ended, then try again with the same arguments (and the approval_id, if there is one).";
inline constexpr std::string_view socket_not_opened =
    "the browser's DevTools socket could not be opened ({})";
inline constexpr std::string_view socket_refused =
    "the browser's DevTools socket refused the connection ({})";
inline constexpr std::string_view handshake_timeout =
    "the browser's DevTools socket did not answer the handshake";
// {} is the method.
inline constexpr std::string_view call_timeout = "the browser did not answer {} in time";
inline constexpr std::string_view call_closed = "the browser's DevTools socket closed during {}";
inline constexpr std::string_view call_protocol =
    "the browser's DevTools socket broke the protocol during {}";
inline constexpr std::string_view call_refused = "the browser refused {} (code {})";
inline constexpr std::string_view call_no_answer = "the browser gave no answer to {}";

inline constexpr std::string_view tab_lock_folder = "agent-browser-tabs";
}  // namespace cdp_texts

// An instant of the monotonic clock by which an exchange must be done.
using Deadline = std::chrono::steady_clock::time_point;

// ---- the endpoint client --------------------------------------------------------------------

// What went wrong in one socket operation, as the one word the messages show. Only the kind
// ever reaches a message, never the system's own text.
enum class IoKind : std::uint8_t {
    not_found,
    permission_denied,
    connection_refused,
    connection_reset,
    connection_aborted,
    not_connected,
    addr_in_use,
    addr_not_available,
    network_unreachable,
    host_unreachable,
    broken_pipe,
    already_exists,
    would_block,
    invalid_input,
    timed_out,
    write_zero,
    interrupted,
    unexpected_eof,
    out_of_memory,
    other,
};
// "ConnectionRefused", "TimedOut", ...
std::string_view io_kind_word(IoKind kind);
// From a fixed table of error numbers; EAGAIN (an expired socket timeout) is TimedOut.
IoKind io_kind_from_errno(int err);

template <class T>
using IoKindResult = std::expected<T, IoKind>;

// The parts of a checked address or socket URL.
struct DevToolsUrl {
    std::string host;  // "127.0.0.1", "localhost" or "::1" (without brackets)
    std::uint16_t port = 80;
    std::string path;  // "/" when empty, then "?" and the query when there is one
    friend bool operator==(const DevToolsUrl&, const DevToolsUrl&) = default;
};

// The address without its trailing "/" characters, or cdp_url_not_loopback.
Result<std::string> check_devtools_url(std::string_view address);
// `scheme` is "http" for addresses and "ws" for socket URLs.
Result<DevToolsUrl> parse_devtools_url(std::string_view text, std::string_view scheme);

// The browser's targets (its tabs and workers), each object as the browser sent it.
Result<std::vector<Json>> list_devtools_targets(std::string_view address, std::chrono::milliseconds budget);

// A "page" target that is not a devtools:// page.
bool is_sign_in_target(const Json& target);

// A connected TCP socket in blocking mode, to the first loopback address of `host` that takes
// the connection before the deadline.
IoKindResult<sys::Fd> connect_loopback(std::string_view host, std::uint16_t port, Deadline deadline);
IoKindResult<void> write_all_by(int socket, std::string_view bytes, Deadline deadline);
// The Host header's value: "[::1]:9222" for an IPv6 host, "127.0.0.1:9222" otherwise.
std::string host_port_text(std::string_view host, std::uint16_t port);

// Reads one piece of at most `max_bytes` onto `buffer` within the deadline: false when the peer
// closed (no byte came).
IoKindResult<bool> read_piece_by(int socket, std::string& buffer, std::size_t max_bytes, Deadline deadline);

struct HttpAnswer {
    std::uint16_t status = 0;
    std::string body;  // empty unless the status is 200
};
enum class HttpProblem : std::uint8_t { bad_header, no_status, too_large, cut_short, bad_length, bad_chunk };
using HttpFault = std::variant<IoKind, HttpProblem>;
// "BadHeader", ..., or the I/O kind's word.
std::string_view http_fault_word(const HttpFault& fault);

std::expected<HttpAnswer, HttpFault> http_get(std::string_view host, std::uint16_t port,
                                              std::string_view path, Deadline deadline);

// ---- the tab session ------------------------------------------------------------------------

// A message from the browser (one frame or all of a message's frames) holds at most 32 MiB.
inline constexpr std::size_t kMaxCdpMessage = 32 * 1024 * 1024;

// How a command's transport ended when no answer came.
enum class CdpOutcome : std::uint8_t { timeout, closed, protocol };

// The connection state of one tab, used by one thread at a time.
struct CdpSession {
    sys::Fd socket;
    std::string read_buffer;  // received bytes not yet taken as frames
    // The message gathered so far while its frames come.
    websocket::MessageJoiner fragment{kMaxCdpMessage};
    bool broken = false;
    credentials::ClientHooks call;  // of it only the call's CallControl is read
    std::chrono::milliseconds command_limit{10'000};
    std::uint64_t last_id = 0;
};

// The exclusive flock on the tab's lock file, held while the tab is driven.
struct TabLock {
    std::optional<FileLock> file;
};
// Releases and closes the lock; nothing for an absent one.
void unlock_tab(TabLock& lock);

// An opened tab: its session and the lock taken for it.
struct OpenedTab {
    CdpSession session;
    TabLock lock;
};

// Chooses the tab (the approval page's, the sign-in url's, one on its host, the first page), takes
// its lock and makes the WebSocket handshake. `data_dir` is the application-support directory
// (none when there is no home).
Result<OpenedTab> open_tab_session(std::string_view address, std::string_view sign_in_url,
                                   const std::optional<std::string>& approval_page,
                                   credentials::ClientHooks call);
Result<OpenedTab> open_tab_session(std::string_view address, std::string_view sign_in_url,
                                   const std::optional<std::string>& approval_page,
                                   credentials::ClientHooks call,
                                   const std::optional<std::filesystem::path>& data_dir);

// The index of the target to drive, or none.
std::optional<std::size_t> choose_tab_target(const std::vector<Json>& targets, std::string_view sign_in_url,
                                             const std::optional<std::string>& approval_page);
// "NN.lock" for the tab socket's port and path (with its query): one of 64 slots.
std::string tab_lock_file_name(std::uint16_t port, std::string_view path);

// One frame of one whole message (FIN set), masked as a client must. A failure marks the session
// broken; it is timeout or closed.
std::expected<void, CdpOutcome> send_ws_frame(CdpSession& session, std::uint8_t opcode, ByteView payload,
                                              Deadline deadline);

// Takes the lock of the tab whose socket is on `port` at `path`, without waiting.
Result<TabLock> take_tab_lock(const std::optional<std::filesystem::path>& data_dir, std::uint16_t port,
                              std::string_view path);

// A command's deadline: its limit, or the call's time left when that is shorter (at least 1 s).
Deadline cdp_command_deadline(const credentials::ClientHooks& call, std::chrono::milliseconds command_limit);
// The browser's answer to a command: its "result", or cdp_error (the browser's text never shown).
Result<Json> cdp_answer(const Json& message, std::string_view method);
// The failure of a command whose transport ended without an answer.
Failure cdp_outcome_failure(CdpOutcome outcome, std::string_view method);

// Sends {"id","method","params"} and waits for the answer with that id: its "result" object.
Result<Json> cdp_call(CdpSession& session, std::string_view method, Json params);

// Sends the close frame 1000 within 1 s unless the session is broken, marks it broken and shuts
// the socket down both ways without waiting for the browser. A second close sends nothing.
void close_cdp_session(CdpSession& session);

}  // namespace tavlin::browser
