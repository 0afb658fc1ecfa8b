// The SSH terminal: the person's vault servers, host trust on a server, and "Use Zuzid for ssh
// in my terminal" with its remembered servers and per-server agent sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "credentials/desktop_client.hpp"
#include "platform/shell.hpp"
#include "ssh/certificates.hpp"
#include "ssh/host_trust_run.hpp"
#include "terminal/ssh_approval.hpp"
#include "terminal/terminal_host.hpp"

namespace tavlin::terminal {

namespace texts::terminal {
inline constexpr std::string_view vault_locked = "vault_locked";
inline constexpr std::string_view unlock_to_use = "Unlock your vault to use the terminal.";
inline constexpr std::string_view locked_before_given =
    "Your vault was locked (or its unlocked time ended) before this was given, so nothing more was sent. "
    "Unlock it, "
    "then try again.";
inline constexpr std::string_view person_tap = "person-tap";
inline constexpr std::string_view trust_ended =
    "unexpected_end: Tavlin Zuzid could not change the server. Try again.";
inline constexpr std::string_view trust_ended_line = "ssh trust ended unexpectedly";
inline constexpr std::uint64_t longest_session_seconds = 86400;
}  // namespace texts::terminal

// The ssh tabs' short-lived certificates, by vault item.
struct CertificateCache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ssh::IssuedCertificate>> entries;
};

class CertificateSource;

// The rule of the per-server agent sockets. Their peer is the ssh of a tab or the ssh the person
// types in a terminal of their own (whose configuration names the socket), so it is no process
// of ours to follow up to a run: it must be the ssh client at /usr/bin/ssh itself, of this user,
// with no code of anyone else's in it. Any other process of the user, which could read the socket's
// path, would otherwise have servers' certificates signed for it.
bool is_ssh_of_this_user(int socket);

// One running per-server agent socket: its file, and the thread that accepts on it. Dropping it
// stops the thread (within one 50 ms pause), joins it and removes the file.
class ServerSocket {
public:
    // Makes `folder` (0700), replaces whatever lies at the socket's path, listens there (0600,
    // non-blocking) and starts the accepting thread, which serves the peers `admits` lets in;
    // the error's text when a step fails.
    static std::expected<std::unique_ptr<ServerSocket>, std::string> start(
        const std::filesystem::path& folder, const std::string& item_id,
        std::shared_ptr<CertificateSource> source,
        std::function<bool(int socket)> admits = is_ssh_of_this_user);
    ~ServerSocket();
    ServerSocket(const ServerSocket&) = delete;
    ServerSocket& operator=(const ServerSocket&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    ServerSocket() = default;
    std::filesystem::path path_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    NativeThread thread_;
};

// The per-server sockets by vault item; the lock is held across a whole lookup-or-start.
struct SocketTable {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<ServerSocket>> sockets;
};

// The servers' titles by vault item, as the last server list gave them.
struct TitleCache {
    std::mutex mutex;
    std::map<std::string, std::string> titles;
};

// Managed state of the SSH terminal: the access session the page hands over while the vault is
// unlocked (none at first), the host-trust cancel flag, the ssh tabs' certificate cache with the
// lock that lets one certificate be fetched at a time, the per-server sockets and the titles.
struct Terminal {
    std::mutex session_mutex;
    std::optional<std::pair<std::string, std::uint64_t>> session;  // text, expiry in Unix seconds
    std::shared_ptr<ssh::CancelFlag> host_trust_cancel =
        std::make_shared<ssh::CancelFlag>(ssh::TrustRunState::running);
    std::shared_ptr<CertificateCache> certificates = std::make_shared<CertificateCache>();
    std::shared_ptr<std::mutex> certificate_request = std::make_shared<std::mutex>();
    std::shared_ptr<SocketTable> sockets = std::make_shared<SocketTable>();
    std::shared_ptr<TitleCache> titles = std::make_shared<TitleCache>();
};

// The access session's text while it is set and its expiry lies after `now`.
std::optional<std::string> current_terminal_session(Terminal& terminal, std::uint64_t now);
// Passes only for a non-empty `session` equal to the current access session; else "vault_locked".
Result<void> check_terminal_session(Terminal& terminal, std::string_view session, std::uint64_t now);
// Stores (session, now + min(seconds, one day)) for a non-empty session and seconds > 0; else
// clears it and empties the certificate cache.
void set_terminal_session(Terminal& terminal, const std::optional<std::string>& session,
                          std::uint64_t seconds, std::uint64_t now);
// Passes while the current access session is still `session`; else "vault_locked".
Result<void> unlock_check(Terminal& terminal, std::string_view session, std::uint64_t now);
// Running to cancelled; answers {"cancelled": true}, or {"cancelled": false, "too_late": true}
// when the run had committed.
OrderedJson cancel_host_trust(ssh::CancelFlag& flag);

// A server written into the generated ssh configuration.
struct Server {
    std::string item_id;
    std::string title;
    std::string host;
    std::uint16_t port = 22;
};

// "ssh-terminal.json": the setting and the servers written the last time.
struct Remembered {
    bool on = false;
    std::vector<Server> servers;
};

// ---- ssh tabs -------------------------------------------------------------------------------------

namespace texts::tab {
inline constexpr std::string_view not_found = "not_found";
inline constexpr std::string_view not_in_vault =
    "That server is not in your vault, or you may not ssh to it.";
inline constexpr std::string_view ssh_failed = "ssh_failed";
inline constexpr std::string_view no_home = "Your home folder could not be found.";
inline constexpr std::string_view socket_not_started = "the server's ssh socket did not start ({})";
inline constexpr std::string_view login_invalid = "login_invalid";
inline constexpr std::string_view login_invalid_message =
    "Type the server's login: a plain user name such as ubuntu or deploy.";
inline constexpr std::string_view ssh_missing = "ssh_missing";
inline constexpr std::string_view ssh_missing_template =
    "This computer has no ssh at {}, so Tavlin Zuzid cannot {}.";
inline constexpr std::string_view open_a_terminal = "open a terminal";
inline constexpr std::string_view not_started = "ssh could not be started ({})";
inline constexpr std::string_view not_readable = "the terminal could not be read ({})";
inline constexpr std::string_view reader_thread = "tavlin-terminal";
inline constexpr std::string_view ssh_refused = "ssh-refused";
inline constexpr std::string_view your_server = "your server";
inline constexpr std::string_view unlock_to_ssh =
    "Unlock Tavlin Zuzid to ssh to this server with its certificate.";
inline constexpr std::string_view locked_reason = "ssh-locked:";
inline constexpr std::string_view certificate_path = "/vault/desktop/ssh/certificate";
inline constexpr std::string_view socket_folder_home = ".tavlin";
inline constexpr std::string_view socket_folder = "ssh";
}  // namespace texts::tab

// What the per-server agent asks of the application.
class CertificateSource {
public:
    virtual ~CertificateSource() = default;
    // The server's certificate blob, fetched (and approved on the phone) when none is cached.
    virtual std::optional<Bytes> certificate_for(const std::string& item_id) = 0;
    // The one-time key's signature of `data`, only for the cached certificate `key_blob`.
    virtual std::optional<Bytes> sign_for(const std::string& item_id, ByteView key_blob, ByteView data) = 0;
};

// What the application's certificate source reaches beyond the Terminal state.
struct CertificateServices {
    std::function<Result<credentials::DesktopClient>(const std::string& session)> open_client;
    std::function<Result<Json>(const credentials::DesktopClient&, std::string_view path, const Json& body)>
        post;
    std::function<void(std::chrono::milliseconds)> pause;
    std::function<void(std::string_view name, const std::string& payload_json)> emit;
    // Asks for the person's attention, at most once per reason in the quiet period.
    std::function<void(std::string_view reason)> attention;
    std::function<TapNotice()> tap_notice;
    std::function<std::uint64_t()> now;
};
CertificateServices app_certificate_services(platform::App app);

std::shared_ptr<CertificateSource> certificate_source(std::shared_ptr<Terminal> terminal,
                                                      CertificateServices services);
// The application's source: its Terminal state and services.
std::shared_ptr<CertificateSource> app_certificate_source(platform::App app);

// The fields of a certificate blob this application reads; none when the blob is too short.
struct CertificateFields {
    std::uint64_t serial = 0;
    std::uint64_t valid_after = 0;
    std::uint64_t valid_before = 0;
};
std::optional<std::uint64_t> certificate_blob_serial(ByteView blob);
std::optional<CertificateFields> read_certificate_fields(ByteView blob);

// The serial of the server's certificate in decimal, fetching the certificate when needed.
std::optional<std::string> certificate_serial(CertificateSource& source, const std::string& item_id);

// Corvane's certificate exchange: the first ask, or with an approval id the wait for the phone.
Result<Json> request_certificate(const CertificateServices& services,
                                 const credentials::DesktopClient& client, const std::string& item_id,
                                 const std::string& public_key_line,
                                 const std::optional<std::string>& approval_id);
// The expiry remembered for an approval id (taken out), for tests and the follow-up ask.
std::optional<std::string> take_pending_approval(const std::string& approval_id);
void remember_pending_approval(const std::string& approval_id, const std::string& expires_at);
inline constexpr std::size_t pending_approval_limit = 32;

// "~/.tavlin/ssh" of $HOME, and the socket file of an item in it (16 hex digits of its SHA-256
// and ".sock").
std::optional<std::filesystem::path> socket_folder();
std::string socket_file_name(const std::string& item_id);

// The running socket of the item, or one started now; its path.
Result<std::filesystem::path> ensure_server_socket(Terminal& terminal, const std::string& item_id,
                                                   std::shared_ptr<CertificateSource> source);

// 1 to 64 ASCII letters, digits and "-"; and the host check of Corvane's answers.
bool valid_item_id(std::string_view id);
bool valid_host(std::string_view host);

// What an ssh tab is opened with. The window gives the access session current when the open
// began; a relay viewer gives its ticket instead.
struct SshTabRequest {
    std::shared_ptr<SessionTable> table;
    std::string item_id;
    std::string login;
    std::uint16_t columns = 80;
    std::uint16_t rows = 24;
    std::optional<std::string> ticket;
    std::shared_ptr<OutputSink> sink;
    std::optional<std::string> session;
};
// The new session's id once ssh runs in its pseudo-terminal and is read.
Result<std::string> open_ssh_tab(Terminal& terminal, const std::shared_ptr<CertificateSource>& source,
                                 const SshTabRequest& request);
// The 15 words ssh is started with.
std::vector<std::string> ssh_tab_words(const std::string& program, const std::filesystem::path& socket,
                                       const std::string& login, std::uint16_t port, const std::string& host);

// ---- Use Zuzid for ssh in my terminal ----------------------------------------------------------------

namespace texts::zuzid {
inline constexpr std::string_view remembered_file = "ssh-terminal.json";
inline constexpr std::string_view generated_file = "config";
inline constexpr std::string_view header =
    "# Written by Tavlin Zuzid: your Zuzid servers sign you in with short-lived certificates.\n"
    "# It is rewritten whenever your servers change; turn it off in Tavlin Zuzid \u2192 Settings.\n";
inline constexpr std::string_view marker =
    "# Added by Tavlin Zuzid (Settings \u2192 Use Zuzid for ssh in my terminal). Remove it there.";
inline constexpr std::string_view backup_file = "config.before-tavlin";
inline constexpr std::string_view not_written = "~/.ssh/config could not be written ({})";
inline constexpr std::string_view no_home = "Your home folder could not be found.";
inline constexpr std::string_view servers_failed = "Tavlin Zuzid could not read your servers. Try again.";
inline constexpr std::string_view set_failed = "Tavlin Zuzid could not change your ssh setup. Try again.";
inline constexpr std::string_view socket_failed_line =
    "tavlin: the ssh socket for one server did not start ({})\n";
inline constexpr std::string_view servers_path = "/vault/desktop/ssh/servers";
}  // namespace texts::zuzid

Remembered load_remembered_servers();
void save_remembered_servers(const Remembered& remembered);
// The record read strictly; every fault reads as off with no servers.
Remembered read_remembered(std::string_view text);
std::string remembered_text(const Remembered& remembered);

// The servers of Corvane's answer that pass the checks.
std::vector<Server> parse_servers(const Json& answer);
// The generated configuration for the servers, sockets in `folder`.
std::string generated_config(const std::filesystem::path& folder, const std::vector<Server>& servers);
std::string strip_include_block(std::string_view text);
std::string include_line_for(const std::filesystem::path& home);
std::optional<std::string> include_line();
// Writes the generated configuration and the include block; the include line, or the error's text.
std::expected<std::string, std::string> write_ssh_includes(const std::filesystem::path& home,
                                                           const std::vector<Server>& servers);
// Takes the include block out of "~/.ssh/config" when it holds one; the error's text.
std::expected<void, std::string> remove_ssh_include(const std::filesystem::path& home);

// Brings the socket table and the title cache in line with the servers.
void start_server_sockets(Terminal& terminal, const std::vector<Server>& servers,
                          const std::shared_ptr<CertificateSource>& source);
void start_server_sockets(platform::App& app, const std::vector<Server>& servers);
// Stops every socket and empties the table.
void stop_server_sockets(Terminal& terminal);

// The commands' work over a post of the server list (none when no client could be made: its text).
using ServersPost = std::function<std::expected<Json, std::string>()>;
CommandResult<OrderedJson> refresh_servers(Terminal& terminal,
                                           const std::shared_ptr<CertificateSource>& source,
                                           const ServersPost& post);
CommandResult<OrderedJson> set_ssh_terminal(Terminal& terminal,
                                            const std::shared_ptr<CertificateSource>& source, bool on,
                                            const ServersPost& post);
OrderedJson ssh_terminal_answer(const Remembered& remembered, const std::optional<Json>& corvane);

// The host-trust work's answer, or when it ends abnormally (throws) "unexpected_end" and its
// diagnostic line.
CommandResult<OrderedJson> run_host_trust_job(const std::function<Result<OrderedJson>()>& job);

// Page commands.
CommandResult<OrderedJson> ssh_host_trust(platform::App& app, std::string item_id, std::string action,
                                          std::string session, std::optional<std::string> mode,
                                          std::optional<bool> pasted);
CommandResult<OrderedJson> ssh_host_trust_cancel(platform::App& app);
CommandResult<OrderedJson> ssh_servers(platform::App& app, std::string session);
CommandResult<void> ssh_terminal_session(platform::App& app, std::optional<std::string> session,
                                         std::uint64_t seconds);
CommandResult<OrderedJson> ssh_terminal_set(platform::App& app, bool on, std::string session);
CommandResult<OrderedJson> ssh_terminal_status(platform::App& app);

}  // namespace tavlin::terminal
