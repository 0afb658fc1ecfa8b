/*
 * Links an unlocked vault session to ssh on this computer: certificates are fetched, cached and
 * signed with, and a private agent socket per server offers them to ssh. The session, the
 * certificates, the sockets and the titles in Terminal each have their own mutex, and clearing the
 * session also empties the certificate cache. Tabs and sockets go through one CertificateSource,
 * which tests the session at each fetch and each signature. The last part writes an Include into
 * the ssh configuration so that ssh outside the tabs finds the same sockets, and remembers the
 * server list on disk. Host-trust runs use the same session and wait for approval in the same way.
 */
#include "terminal/ssh_terminal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <set>
#include <thread>

#include "app_base/diag.hpp"
#include "app_base/not_available.hpp"
#include "app_base/window.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/sys.hpp"
#include "core/text.hpp"
#include "core/words.hpp"
#include "credentials/answers.hpp"
#include "credentials/desktop_client.hpp"
#include "credentials/trust_door.hpp"
#include "platform/paths.hpp"
#include "platform/peer_check.hpp"
#include "ssh/agent_wire.hpp"
#include "ssh/credential_calls.hpp"
#include "ssh/host_pin.hpp"
#include "ssh/host_trust_flow.hpp"
#include "ssh/host_trust_run.hpp"
#include "ssh/local_socket.hpp"
#include "terminal/command_runner.hpp"
#include "terminal/ssh_approval.hpp"

namespace tavlin::terminal {

// Copies the session under its lock and judges the copy afterwards. The expiry second itself no
// longer counts: a session held until 1000 is valid at 999 and gone at 1000.
std::optional<std::string> current_terminal_session(Terminal& terminal, std::uint64_t now) {
    std::optional<std::pair<std::string, std::uint64_t>> held;
    {
        std::lock_guard lock(terminal.session_mutex);
        held = terminal.session;
    }
    if (!held || held->second <= now) return std::nullopt;
    return held->first;
}

void set_terminal_session(Terminal& terminal, const std::optional<std::string>& session,
                          std::uint64_t seconds, std::uint64_t now) {
    {
        std::lock_guard lock(terminal.session_mutex);
        // No session, an empty one and zero seconds all mean a lock and fall through to the reset
        // below. A real session replaces the former one and returns early, so certificates already
        // cached stay in use when a session is renewed.
        if (session && !session->empty() && seconds > 0) {
            // The lifetime is capped at longest_session_seconds whatever the caller asks for; 10
            // seconds asked for at 1000 ends at 1010.
            terminal.session =
                std::pair{*session, now + std::min(seconds, texts::terminal::longest_session_seconds)};
            return;
        }
        terminal.session.reset();
    }
    // The session is already cleared here, so a signature that starts now fails its session test
    // even before the cache is empty. The entries are swapped out under the mutex and dropped
    // after it is released, which keeps the locked part short.
    std::map<std::string, std::shared_ptr<ssh::IssuedCertificate>> dropped;
    {
        std::lock_guard lock(terminal.certificates->mutex);
        dropped.swap(terminal.certificates->entries);
    }
    for (auto& entry : dropped) ssh::drop_issued_certificate(entry.second);
}

// Passes only while `session` is the very one held now. An older session fails even if the vault
// was unlocked again since, and an empty one is refused outright.
Result<void> check_terminal_session(Terminal& terminal, std::string_view session, std::uint64_t now) {
    const std::optional<std::string> current = current_terminal_session(terminal, now);
    if (!session.empty() && current && *current == session) return {};
    return std::unexpected(failure(texts::terminal::vault_locked, texts::terminal::unlock_to_use));
}

// The same comparison as check_terminal_session, with the message for a lock that lands while work
// is under way. It needs no test for an empty session because set_terminal_session does not store
// one.
Result<void> unlock_check(Terminal& terminal, std::string_view session, std::uint64_t now) {
    const std::optional<std::string> current = current_terminal_session(terminal, now);
    if (current && *current == session) return {};
    return std::unexpected(failure(texts::terminal::vault_locked, texts::terminal::locked_before_given));
}

OrderedJson cancel_host_trust(ssh::CancelFlag& flag) {
    // Only a run that is still running can be moved to cancelled. When the exchange fails it
    // writes the state it found into `expected`, so a second cancel also answers true, and any
    // other state answers too_late. The strong form is needed: a spurious failure would leave
    // `expected` at running and be reported as too late.
    ssh::TrustRunState expected = ssh::TrustRunState::running;
    if (flag.compare_exchange_strong(expected, ssh::TrustRunState::cancelled) ||
        expected == ssh::TrustRunState::cancelled)
        return OrderedJson{{"cancelled", true}};
    return OrderedJson{{"cancelled", false}, {"too_late", true}};
}

namespace {

namespace flow = ssh::texts::host_trust_flow;

// The trust run's vault agent confirms, before a signature leaves, that the session the page
// handed over is still the one of this command.
class SessionConfirmer final : public credentials::SignInConfirmer {
public:
    explicit SessionConfirmer(std::shared_ptr<ssh::TrustRunGuard> guard) : guard_(std::move(guard)) {}
    Result<void> confirm() override { return guard_->session_guard(); }

private:
    std::shared_ptr<ssh::TrustRunGuard> guard_;
};

// The task behind ssh_host_trust: the desktop client of the session, this program's path as the
// askpass of the run, the flow, then the cleared notice and one diagnostic line.
Result<OrderedJson> host_trust_task(platform::App& app, const std::shared_ptr<Terminal>& terminal,
                                    const ssh::HostTrustRequest& request, const std::string& session) {
    auto client = credentials::open_desktop_client(session);
    if (!client) return std::unexpected(failure(flow::desktop_unpaired, flow::desktop_unpaired_message));
    const auto own = platform::own_program_path();
    if (!own) return std::unexpected(failure(ssh::texts::socket_unavailable, flow::own_path_message));
    const std::filesystem::path& program = *own;

    // The lambdas below copy this handle, so they see the same flag that ssh_host_trust_cancel
    // changes from another command. The client is copied into them too; none of them refers to a
    // local variable of this function.
    const auto cancel = terminal->host_trust_cancel;
    const credentials::DesktopClient desktop = *client;
    ApprovalCalls calls{[desktop](std::string_view path, const Json& body) {
                            return credentials::desktop_post(desktop, path, body);
                        },
                        [desktop](std::chrono::milliseconds wait) {
                            if (desktop.pause)
                                desktop.pause(wait);
                            else
                                std::this_thread::sleep_for(wait);
                        },
                        [](std::string_view line) { app_base::write_diag_line(line); }};
    // The clock is wall time, because await_ssh_approval compares it with an expiry given in Unix
    // time; a steady clock could not be compared with it.
    ApprovalWaiter waiter{
        [cancel] { return cancel->load() == ssh::TrustRunState::cancelled; },
        [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        }};

    ssh::TrustRunContext context;
    context.program = program;
    context.guard = std::make_shared<ssh::TrustRunGuard>();
    // The time and the held session are read at each call, not when the run starts, so a lock in
    // the middle of a run is noticed at the next confirmation.
    context.guard->session_guard = [terminal, session]() {
        return unlock_check(*terminal, session, unix_now());
    };
    context.cancel = cancel;
    context.pin_host_key = [](unsigned hop, const std::vector<std::string>& hop_options,
                              const std::optional<std::string>& pin, const std::string& host,
                              const std::vector<std::string>& hop_words, const ssh::SshSettingsReader& reader,
                              const ssh::PrivateDir& dir) {
        return ssh::pin_host_key(hop, hop_options, pin, host, hop_words, reader, dir);
    };
    context.door_client = [guard = context.guard] {
        return ssh::credential_calls_for(
            std::make_shared<credentials::TrustDoorClient>(std::make_shared<SessionConfirmer>(guard)));
    };

    ssh::HostTrustOps ops;
    ops.post = [desktop](const Json& body) { return credentials::desktop_post(desktop, flow::path, body); };
    // Repeats the ask on the same path as `post` above, with the cancel flag and the clock of this
    // run. On a cancel, await_ssh_approval withdraws the request before it returns.
    ops.await_approval = [calls, waiter](const Json& body, const std::optional<std::string>& expires_at) {
        return await_ssh_approval(calls, flow::path, body, expires_at, waiter);
    };
    // Host trust always brings the window forward: the person started it there.
    ops.tap_notice = new_tap_notice(app, TapNoticeMode::show_window);
    ops.cancelled = [cancel] { return cancel->load() == ssh::TrustRunState::cancelled; };
    ops.server_step = [context](const ssh::TrustPlan& plan, ssh::TrustLogin& login, ssh::TrustMode mode,
                                std::string_view action, const std::string& command) {
        return ssh::run_trust_server_step(plan, login, mode, action, command, context);
    };

    // A failed result does not return early: the phone notice is cleared and the diagnostic line
    // written for success and failure alike. An exception skips both and is caught in
    // run_host_trust_job.
    Result<OrderedJson> result = ssh::run_host_trust(request, ops);
    (void)app.emit(texts::terminal::person_tap, "null");
    app_base::write_diag_line(ssh::host_trust_diag_line(request, result));
    return result;
}

}  // namespace

// A failure that the job returns keeps its own code and message. Only an exception is replaced by
// the fixed text, so that it does not leave the command.
CommandResult<OrderedJson> run_host_trust_job(const std::function<Result<OrderedJson>()>& job) {
    try {
        Result<OrderedJson> result = job();
        if (!result) return std::unexpected(CommandError(result.error()));
        return *result;
    } catch (...) {
        // The work ended abnormally: nothing says how far it got on the server.
        app_base::write_diag_line(texts::terminal::trust_ended_line);
        return std::unexpected(text_error(texts::terminal::trust_ended));
    }
}

CommandResult<OrderedJson> ssh_host_trust(platform::App& app, std::string item_id, std::string action,
                                          std::string session, std::optional<std::string> mode,
                                          std::optional<bool> pasted) {
    const auto terminal = app.state<Terminal>();
    if (!terminal) return std::unexpected(app_base::not_available_yet("ssh_host_trust"));
    // The flag outlives a run. Without this reset, a cancel of the previous run would stop the new
    // one at its first test.
    terminal->host_trust_cancel->store(ssh::TrustRunState::running);
    const ssh::HostTrustRequest request{std::move(item_id), std::move(action), mode.value_or("sshd"),
                                        pasted.value_or(false)};
    return run_host_trust_job([&] { return host_trust_task(app, terminal, request, session); });
}

CommandResult<OrderedJson> ssh_host_trust_cancel(platform::App& app) {
    const auto terminal = app.state<Terminal>();
    if (!terminal) return std::unexpected(app_base::not_available_yet("ssh_host_trust_cancel"));
    return cancel_host_trust(*terminal->host_trust_cancel);
}

CommandResult<void> ssh_terminal_session(platform::App& app, std::optional<std::string> session,
                                         std::uint64_t seconds) {
    const auto terminal = app.state<Terminal>();
    if (!terminal) return std::unexpected(app_base::not_available_yet("ssh_terminal_session"));
    set_terminal_session(*terminal, session, seconds, unix_now());
    return {};
}

}  // namespace tavlin::terminal

// ---- ssh tabs -------------------------------------------------------------------------------------

namespace tavlin::terminal {

namespace {

namespace tab = texts::tab;

// The pattern arrives as a run-time value, so fmt cannot check it while compiling; fmt::runtime
// allows that. A malformed pattern would throw here, so the texts passed in must keep their
// placeholder in order.
std::string with_text(std::string_view pattern, std::string_view value) {
    return fmt::format(fmt::runtime(pattern), value);
}

// Plain ranges instead of std::isalnum: the answer does not depend on the locale, and the bytes of
// a non-ASCII UTF-8 character are refused even where char is signed.
bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Ordered members: the window reads the server's title first.
std::string refusal_payload(std::string_view server, std::string_view code, std::string_view message) {
    OrderedJson payload = OrderedJson::object();
    payload["server"] = std::string(server);
    payload["code"] = std::string(code);
    payload["message"] = std::string(message);
    return payload.dump();
}

// Reads the number as two 32-bit halves, the high one first: the halves 1 and 5 give 4294967301.
// If either half is missing the result is none.
std::optional<std::uint64_t> read_u64(ssh::WireReader& reader) {
    const auto high = reader.u32();
    const auto low = reader.u32();
    if (!high || !low) return std::nullopt;
    return (std::uint64_t{*high} << 32) | *low;
}

// Approvals asked for and not yet followed up, oldest first, with Corvane's expiry.
struct PendingApprovals {
    std::mutex mutex;
    std::deque<std::pair<std::string, std::string>> entries;
};

// One list for the whole process, made at first use. The ask and the later wait are separate calls
// of request_certificate and meet only through this list.
PendingApprovals& pending_approvals() {
    static PendingApprovals pending;
    return pending;
}

// Falls back to a general name, so a refusal can be shown for a server whose title was not loaded.
std::string title_of(Terminal& terminal, const std::string& item_id) {
    std::lock_guard lock(terminal.titles->mutex);
    const auto found = terminal.titles->titles.find(item_id);
    return found == terminal.titles->titles.end() ? std::string(tab::your_server) : found->second;
}

// Serves certificates and signatures from the Terminal's cache and fills it through Corvane when
// nothing usable is held. It may be called from several agent threads and from opening a tab at
// once, so the maps are touched only under their mutex. The request mutex is a separate one,
// because it stays held while a person may be reaching for the phone.
class AppSource final : public CertificateSource {
public:
    AppSource(std::shared_ptr<Terminal> terminal, CertificateServices services)
        : terminal_(std::move(terminal)), services_(std::move(services)) {}

    std::optional<Bytes> certificate_for(const std::string& item_id) override {
        const std::uint64_t started = services_.now();
        const auto session = current_terminal_session(*terminal_, started);
        // When the vault is locked nothing is asked of Corvane: the window gets a refusal with the
        // server's title and is called for, and ssh simply finds no certificate.
        if (!session) {
            services_.emit(tab::ssh_refused,
                           refusal_payload(title_of(*terminal_, item_id), texts::terminal::vault_locked,
                                           tab::unlock_to_ssh));
            services_.attention(std::string(tab::locked_reason) + item_id);
            return std::nullopt;
        }
        auto client = services_.open_client(*session);
        if (!client) return std::nullopt;
        const TapNotice tap = services_.tap_notice ? services_.tap_notice() : TapNotice{};
        const std::string title = title_of(*terminal_, item_id);

        // The first look takes no request lock, so a certificate that is already cached is served
        // at once even while another server's request waits for a tap.
        std::shared_ptr<ssh::IssuedCertificate> found = usable(item_id);
        std::optional<Failure> refused;
        if (!found) {
            // One request at a time. The second look is needed because a thread may have waited
            // here while another fetched the same certificate; without it the phone would be asked
            // twice for one server.
            std::lock_guard request(*terminal_->certificate_request);
            found = usable(item_id);
            if (!found) {
                // The callbacks refer to `client` and `tap` on this stack, so they are valid only
                // during this call. A call with an approval id makes request_certificate wait for
                // the tap, which can keep this thread for minutes.
                auto issued = ssh::request_ssh_certificate(
                    [this, &client](std::string_view, const std::string& item, const std::string& line,
                                    const std::optional<std::string>& approval) {
                        return request_certificate(services_, *client, item, line, approval);
                    },
                    item_id,
                    [&tap](std::string_view shown) {
                        if (tap) tap(std::string(shown));
                    });
                if (issued) {
                    found = *issued;
                    std::shared_ptr<ssh::IssuedCertificate> replaced;
                    {
                        // The new certificate takes the slot and the old one is dropped only after
                        // the mutex is released. A signature asked for with the old certificate
                        // then fails the comparison in sign_for.
                        std::lock_guard lock(terminal_->certificates->mutex);
                        auto& slot = terminal_->certificates->entries[item_id];
                        replaced = std::exchange(slot, found);
                    }
                    ssh::drop_issued_certificate(replaced);
                } else {
                    refused = issued.error();
                }
            }
        }
        // Reached after a cached hit, a new certificate and a refusal alike, so a tap notice shown
        // during the request does not stay up. The request mutex is free again by now.
        services_.emit(texts::terminal::person_tap, "null");
        if (found) return found->certificate_blob;
        if (refused)
            services_.emit(tab::ssh_refused, refusal_payload(title, refused->code, refused->message));
        return std::nullopt;
    }

    std::optional<Bytes> sign_for(const std::string& item_id, ByteView key_blob, ByteView data) override {
        // The session is tested even though the certificate was handed out earlier: a client that
        // still knows the certificate gets no signature once the vault is locked.
        if (!current_terminal_session(*terminal_, services_.now())) return std::nullopt;
        std::optional<Bytes> signature;
        {
            // Held until the signature is made. Code that drops a certificate first takes it out
            // of the map under this mutex, so the key cannot be dropped while it signs.
            std::lock_guard lock(terminal_->certificates->mutex);
            const auto entry = terminal_->certificates->entries.find(item_id);
            if (entry == terminal_->certificates->entries.end() || !entry->second) return std::nullopt;
            const Bytes& blob = entry->second->certificate_blob;
            // The client must name exactly the certificate that is cached. After a renewal the key
            // belongs to another certificate, and a signature for the older one would not fit it.
            if (!std::ranges::equal(blob, key_blob)) return std::nullopt;
            auto signed_data = ssh::sign_with_one_time_key(entry->second->key, data);
            if (!signed_data) return std::nullopt;
            signature = std::move(*signed_data);
        }
        // A lock that landed while the key signed still refuses the signature.
        if (!current_terminal_session(*terminal_, services_.now())) return std::nullopt;
        return signature;
    }

private:
    // The cached certificate while it has more than 60 seconds of validity left.
    std::shared_ptr<ssh::IssuedCertificate> usable(const std::string& item_id) {
        const std::uint64_t now = services_.now();
        std::lock_guard lock(terminal_->certificates->mutex);
        const auto entry = terminal_->certificates->entries.find(item_id);
        if (entry == terminal_->certificates->entries.end() || !entry->second) return nullptr;
        const auto fields = read_certificate_fields(entry->second->certificate_blob);
        // Equality counts as too old: a certificate valid until 1000 is served at 939 and no
        // longer at 940. The margin leaves ssh time to log in with it. A blob that cannot be read
        // also counts as unusable, so a new one is fetched.
        if (!fields || fields->valid_before <= now + 60) return nullptr;
        return entry->second;
    }

    std::shared_ptr<Terminal> terminal_;
    CertificateServices services_;
};

}  // namespace

// Binds the services to the running application. Each lambda that needs the application owns a
// copy of it, so the services may outlive the caller's object, as they do inside a certificate
// source that an agent thread keeps.
CertificateServices app_certificate_services(platform::App app) {
    CertificateServices services;
    services.open_client = [](const std::string& session) {
        return credentials::open_desktop_client(session);
    };
    services.post = [](const credentials::DesktopClient& client, std::string_view path, const Json& body) {
        return credentials::desktop_post(client, path, body);
    };
    services.pause = [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); };
    services.emit = [app](std::string_view name, const std::string& payload) {
        (void)app.emit(name, payload);
    };
    services.attention = [app](std::string_view reason) mutable {
        app_base::show_main_window_throttled(app, reason);
    };
    // Requests for tabs use the throttled mode, unlike host trust, since any ssh connection can
    // start one and the window should not jump forward each time.
    services.tap_notice = [app] { return new_tap_notice(app, TapNoticeMode::throttled); };
    services.now = [] { return unix_now(); };
    return services;
}

std::shared_ptr<CertificateSource> certificate_source(std::shared_ptr<Terminal> terminal,
                                                      CertificateServices services) {
    return std::make_shared<AppSource>(std::move(terminal), std::move(services));
}

// Gives null when the application holds no Terminal. The Terminal is looked up first because `app`
// is moved into the services afterwards.
std::shared_ptr<CertificateSource> app_certificate_source(platform::App app) {
    auto terminal = app.state<Terminal>();
    if (!terminal) return nullptr;
    return certificate_source(std::move(terminal), app_certificate_services(std::move(app)));
}

std::optional<CertificateFields> read_certificate_fields(ByteView blob) {
    // The reader only moves forward, so the fields must be taken in the order of an OpenSSH
    // certificate, including those that are not kept. A single string for the key fits types such
    // as Ed25519; a key type with more key fields would shift everything after it. What follows
    // valid_before is left unread.
    ssh::WireReader reader(blob);
    if (!reader.string() || !reader.string() || !reader.string()) return std::nullopt;  // type, nonce, key
    CertificateFields fields;
    const auto serial = read_u64(reader);
    if (!serial) return std::nullopt;
    fields.serial = *serial;
    if (!reader.u32() || !reader.string() || !reader.string()) return std::nullopt;  // kind, id, principals
    const auto after = read_u64(reader);
    const auto before = read_u64(reader);
    if (!after || !before) return std::nullopt;
    fields.valid_after = *after;
    fields.valid_before = *before;
    return fields;
}

// Stops right after the serial, so it also answers for a blob whose later fields would not read,
// where read_certificate_fields gives none.
std::optional<std::uint64_t> certificate_blob_serial(ByteView blob) {
    ssh::WireReader reader(blob);
    if (!reader.string() || !reader.string() || !reader.string()) return std::nullopt;
    return read_u64(reader);
}

// This is more than a lookup: certificate_for may go to Corvane and wait for the phone. None
// stands for a locked vault, a refusal or an unreadable certificate alike.
std::optional<std::string> certificate_serial(CertificateSource& source, const std::string& item_id) {
    const auto blob = source.certificate_for(item_id);
    if (!blob) return std::nullopt;
    const auto serial = certificate_blob_serial(*blob);
    if (!serial) return std::nullopt;
    return std::to_string(*serial);
}

void remember_pending_approval(const std::string& approval_id, const std::string& expires_at) {
    auto& pending = pending_approvals();
    std::lock_guard lock(pending.mutex);
    // An id asked for again moves to the newest end with its new expiry, so there is one entry per
    // id. At the limit the oldest entry makes room; a wait for that approval then finds no expiry
    // and uses the default budget of await_ssh_approval.
    std::erase_if(pending.entries, [&](const auto& entry) { return entry.first == approval_id; });
    if (pending.entries.size() >= pending_approval_limit) pending.entries.pop_front();
    pending.entries.emplace_back(approval_id, expires_at);
}

std::optional<std::string> take_pending_approval(const std::string& approval_id) {
    auto& pending = pending_approvals();
    std::lock_guard lock(pending.mutex);
    const auto found =
        std::ranges::find_if(pending.entries, [&](const auto& entry) { return entry.first == approval_id; });
    if (found == pending.entries.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry. Taking it also means an expiry serves
    // one wait: a second take of the same id gives none.
    std::string expiry = std::move(found->second);
    pending.entries.erase(found);
    return expiry;
}

// Works in two rounds. Without an approval id it asks once and remembers the expiry if the answer
// names an approval; with an id it repeats the ask until the person has answered. The caller
// passes the id from the first answer into the second call.
Result<Json> request_certificate(const CertificateServices& services,
                                 const credentials::DesktopClient& client, const std::string& item_id,
                                 const std::string& public_key_line,
                                 const std::optional<std::string>& approval_id) {
    Json body = {{"item_id", item_id}, {"public_key", public_key_line}};
    if (!approval_id) {
        Json answer = TRY(services.post(client, tab::certificate_path, body));
        if (answer.is_object()) {
            const auto id = answer.find("approval_id");
            const auto expires = answer.find("expires_at");
            // Both members must be strings. An answer without them, such as a certificate given at
            // once, is returned without leaving anything in the list.
            if (id != answer.end() && id->is_string() && expires != answer.end() && expires->is_string())
                remember_pending_approval(id->get<std::string>(), expires->get<std::string>());
        }
        return answer;
    }
    // The id becomes part of the body that is repeated, and withdraw_ssh_approval reads it from
    // there when the wait gives up.
    body["approval_id"] = *approval_id;
    const std::optional<std::string> expiry = take_pending_approval(*approval_id);
    // `services` is held by reference, which is enough because the wait is over before this
    // function returns. Storing `calls` for later would need a copy.
    ApprovalCalls calls{
        [&services, client](std::string_view path, const Json& b) { return services.post(client, path, b); },
        services.pause, [](std::string_view line) { app_base::write_diag_line(line); }};
    // This wait has no cancel: it ends with an answer, an error or the end of its budget.
    ApprovalWaiter waiter{
        [] { return false; },
        [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        }};
    return await_ssh_approval(calls, tab::certificate_path, body, expiry, waiter);
}

// An unset or empty HOME gives none, since a path built from it would be relative to the working
// directory.
std::optional<std::filesystem::path> socket_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return std::filesystem::path(home) / tab::socket_folder_home / tab::socket_folder;
}

// Sixteen digits of the hash and ".sock" make 21 characters for an id of any length, which helps
// to keep within the short limit for Unix socket paths. generated_config builds its paths with
// this function too, so a change of the scheme needs the configuration to be written again.
std::string socket_file_name(const std::string& item_id) {
    const auto digest = sha256(byte_view(item_id));
    const std::string hex = digest ? hex_encode(*digest) : std::string(64, '0');
    return hex.substr(0, 16) + ".sock";
}

bool is_ssh_of_this_user(int socket) {
    // Found at each connection: an update of ssh replaces the file under the same path.
    const std::filesystem::path ssh = "/usr/bin/ssh";
    // If the program cannot be identified the connection is refused, because there is nothing to
    // compare the peer with.
    const auto id = platform::executable_id(ssh);
    if (!id) return false;
    return platform::PeerCheck(platform::ProgramFile{*id, ssh.parent_path()}).check(socket).ours;
}

std::expected<std::unique_ptr<ServerSocket>, std::string> ServerSocket::start(
    const std::filesystem::path& folder, const std::string& item_id,
    std::shared_ptr<CertificateSource> source, std::function<bool(int socket)> admits) {
    auto io_text = [](const IoError& e) { return std::unexpected(io_error_text(e)); };
    // The mode given to mkdir_p applies to folders it creates. The chmod brings a folder that
    // already existed to 0700 as well, before a socket is placed in it.
    if (auto made = sys::mkdir_p(folder, 0700); !made) return io_text(made.error());
    if (auto set = sys::chmod(folder, 0700); !set) return io_text(set.error());
    std::unique_ptr<ServerSocket> socket(new ServerSocket());
    socket->path_ = folder / socket_file_name(item_id);
    (void)sys::unlink(socket->path_);
    // The path was unlinked just before, because binding a Unix socket fails when the file exists,
    // as it does after a run that ended without its destructor.
    auto listener = ssh::listen_private_socket(socket->path_);
    if (!listener) return io_text(listener.error());

    // The agent shares ownership of the source through its lambdas, and the thread shares the
    // agent, so both stay alive as long as a connection may use them.
    auto agent = std::make_shared<ssh::CertificateAgent>();
    agent->name = item_id;
    agent->certificate_for_name = [source](const std::string& name) { return source->certificate_for(name); };
    agent->sign_for_name = [source](const std::string& name, ByteView key_blob, ByteView data) {
        return source->sign_for(name, key_blob, data);
    };
    agent->admits = std::move(admits);
    // The thread owns the listener and its own handle on the stop flag, and uses nothing else of
    // the ServerSocket. That is why the object can still be handed to the caller while the thread
    // is already serving.
    auto thread = start_thread("", 0,
                               [fd = std::move(*listener), stop = socket->stop_,
                                agent = std::shared_ptr<const ssh::CertificateAgent>(agent)]() {
                                   ssh::serve_certificate_agent(fd.get(), stop, agent);
                               });
    if (!thread) {
        (void)sys::unlink(socket->path_);
        return std::unexpected(thread.error().message);
    }
    socket->thread_ = std::move(*thread);
    return socket;
}

ServerSocket::~ServerSocket() {
    // The order matters: the flag lets the thread finish, the join waits for it, and only then
    // does the file go. Destroying a ServerSocket can therefore block for as long as the agent
    // takes to stop.
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
    (void)sys::unlink(path_);
}

Result<std::filesystem::path> ensure_server_socket(Terminal& terminal, const std::string& item_id,
                                                   std::shared_ptr<CertificateSource> source) {
    const auto folder = socket_folder();
    if (!folder) return std::unexpected(failure(tab::ssh_failed, tab::no_home));
    // Held across the start. Two tabs opened for one server would otherwise both start a socket,
    // and the second would unlink the file the first is listening on.
    std::lock_guard lock(terminal.sockets->mutex);
    // A running socket is used as it is and keeps the source it was started with; `source` matters
    // only for a new one.
    if (const auto found = terminal.sockets->sockets.find(item_id); found != terminal.sockets->sockets.end())
        return found->second->path();
    auto started = ServerSocket::start(*folder, item_id, std::move(source));
    if (!started)
        return std::unexpected(
            failure_with_message(tab::ssh_failed, with_text(tab::socket_not_started, started.error())));
    std::filesystem::path path = (*started)->path();
    terminal.sockets->sockets.emplace(item_id, std::move(*started));
    return path;
}

// One to 64 letters, digits or hyphens. "ab-12" passes; a slash, a dot or a space does not.
bool valid_item_id(std::string_view id) {
    return !id.empty() && id.size() <= 64 &&
           std::ranges::all_of(id, [](char c) { return ascii_alnum(c) || c == '-'; });
}

// A leading hyphen is refused because ssh could take the name for an option. Colons let IPv6
// addresses through. Spaces, quotes, line breaks, commas and wildcards are all refused, so in
// generated_config the host stays one literal word on its "Match host" line.
bool valid_host(std::string_view host) {
    return !host.empty() && host.size() <= 253 && host.front() != '-' &&
           std::ranges::all_of(host,
                               [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == ':'; });
}

std::vector<std::string> ssh_tab_words(const std::string& program, const std::filesystem::path& socket,
                                       const std::string& login, std::uint16_t port,
                                       const std::string& host) {
    // Options on the command line win over the configuration files, since ssh keeps the first
    // value it gets. So the tab uses this server's socket whatever agent is set elsewhere, does
    // not forward it to the server, and does not rely on DNS for host keys. The "--" ends the
    // options, so the host can only be read as a host.
    return {program,
            "-o",
            "VerifyHostKeyDNS=no",
            "-o",
            "IdentityAgent=" + socket.string(),
            "-o",
            "ForwardAgent=no",
            "-o",
            "ServerAliveInterval=30",
            "-l",
            login,
            "-p",
            std::to_string(port),
            "--",
            host};
}

// The order is: local socket, certificate, session at Corvane, ssh in a pseudo-terminal,
// registration, reader thread. Each step relies on the ones before it, and a failure after the
// session is opened has to undo more than one before it.
Result<std::string> open_ssh_tab(Terminal& terminal, const std::shared_ptr<CertificateSource>& source,
                                 const SshTabRequest& request) {
    SessionTable& table = *request.table;
    if (!valid_item_id(request.item_id)) return std::unexpected(failure(tab::not_found, tab::not_in_vault));
    const std::filesystem::path socket = TRY(ensure_server_socket(terminal, request.item_id, source));
    // Fetched now, asking the phone when Corvane wants it, so that ssh finds it cached.
    const std::optional<std::string> serial = certificate_serial(*source, request.item_id);
    // Taken after the certificate, which may have waited for the phone, and before the session is
    // opened; register_session gets it together with the finished entry.
    const std::uint64_t generation = table.open_generation.load();
    if (!ssh::is_valid_login_name(request.login))
        return std::unexpected(failure(tab::login_invalid, tab::login_invalid_message));
    if (!table.ssh_client)
        return std::unexpected(failure_with_message(
            tab::ssh_missing,
            fmt::format(fmt::runtime(tab::ssh_missing_template), "/usr/bin/ssh", tab::open_a_terminal)));
    // From here on a session exists at Corvane, so the address check and the start of ssh below
    // end it by its id when they fail. The serial goes along when there is one; a missing
    // certificate does not stop the tab.
    const OpenedTerminal opened = TRY(table.calls->open_with(request.item_id, serial, request.ticket));
    // The address comes from the answer and goes straight onto the ssh command line, so it must
    // pass the same test as a listed server. Port 0 cannot be connected to.
    if (!valid_host(opened.host) || opened.port == 0) {
        (void)table.calls->end(opened.session_id, EndCause::exit);
        return std::unexpected(failure(texts::host::unexpected_answer, texts::host::not_documented_shape));
    }
    const auto [columns, rows] = clamp_size(request.columns, request.rows);
    const auto words =
        ssh_tab_words(table.ssh_client->string(), socket, request.login, opened.port, opened.host);

    auto not_started = [&](std::string_view text) {
        (void)table.calls->end(opened.session_id, EndCause::exit);
        return std::unexpected(failure_with_message(tab::ssh_failed, with_text(tab::not_started, text)));
    };
    auto child = table.spawner->spawn_in_pty(words, columns, rows);
    // The spawner's own text is preferred, and the system error is used when it gave none.
    if (!child)
        return not_started(child.error().text.empty() ? io_error_text(child.error().error)
                                                      : child.error().text);
    // Made while this function still owns the child. If it fails nothing else knows of the
    // process, so it is killed here before the session is ended.
    auto reader = clone_reader(*child);
    if (!reader) {
        kill_child(*child);
        return not_started(io_error_text(reader.error()));
    }

    auto entry = std::make_shared<TerminalSession>();
    entry->item_id = request.item_id;
    entry->login = request.login;
    entry->agent_socket = socket.string();
    entry->host = opened.host;
    entry->port = opened.port;
    entry->child.emplace(std::move(*child));
    entry->sink = request.sink;
    const std::string id = opened.session_id;
    // The child, the sink and the address are all set before the entry becomes visible to others,
    // and it is registered before the reader starts, so no output is pumped for a session the
    // table has not taken in.
    TRY(register_session(table, id, entry, generation));

    auto thread = start_thread(tab::reader_thread, 0,
                               [table = request.table, id, entry, r = std::move(*reader)]() mutable {
                                   pump_output(*table, id, entry, std::move(r));
                               });
    if (!thread) {
        // A registered login nobody reads could never be seen or ended: it ends now.
        end_session(table, id, EndCause::exit);
        return std::unexpected(
            failure_with_message(tab::ssh_failed, with_text(tab::not_readable, thread.error().message)));
    }
    // Nobody joins the reader. It owns the table, the entry and its end of the terminal through
    // the captures, so it can go on after this call has returned.
    thread->detach();
    // The vault may have been locked during the wait for the phone or the start of ssh, so a tab
    // opened for a session is confirmed once more before its id is given out.
    if (request.session) return confirm_still_unlocked(terminal, table, *request.session, id);
    return id;
}

Result<std::string> open_ssh_tab(platform::App& app, const std::shared_ptr<SessionTable>& table,
                                 const std::string& session, const std::string& item_id,
                                 const std::string& login, std::uint16_t cols, std::uint16_t rows,
                                 std::shared_ptr<OutputSink> sink) {
    auto terminal = app.state<Terminal>();
    auto source = app_certificate_source(app);
    if (!terminal || !source)
        return std::unexpected(failure(texts::host::not_enabled, texts::host::not_turned_on));
    // Passing `session` is what turns on the last unlock check in the other open_ssh_tab. No
    // ticket is given on this way in.
    return open_ssh_tab(
        *terminal, source,
        SshTabRequest{table, item_id, login, cols, rows, std::nullopt, std::move(sink), session});
}

}  // namespace tavlin::terminal

// ---- Use Zuzid for ssh in my terminal ----------------------------------------------------------------

namespace tavlin::terminal {

namespace {

namespace zuzid = texts::zuzid;

// The title on one comment line: no C0 or C1 control and no DEL, at most 80 code points.
std::string clean_title(std::string_view title) {
    // Invalid UTF-8 is replaced first, so the loop sees whole code points and the cut cannot split
    // a character.
    const auto points = utf8_code_points(utf8_lossy(title)).value_or(std::u32string());
    std::string out;
    std::size_t kept = 0;
    for (char32_t cp : points) {
        // A line break in a title would end the comment and let the rest be read as ssh
        // configuration. Dropped characters do not use up the limit: 85 code points of which 10
        // are controls leave 75.
        if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f)) continue;
        if (kept == 80) break;
        append_utf8(out, cp);
        ++kept;
    }
    return out;
}

std::optional<std::filesystem::path> remembered_path() {
    auto dir = platform::data_dir();
    if (!dir) return std::nullopt;
    return *dir / zuzid::remembered_file;
}

// Strict, as it reads the program's own record: one missing member, wrong type or port above 65535
// refuses the entry. parse_servers, which reads Corvane's answer, fills in or skips instead.
std::optional<Server> read_server(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto item = entry.find("item_id");
    const auto title = entry.find("title");
    const auto host = entry.find("host");
    const auto port = entry.find("port");
    if (item == entry.end() || title == entry.end() || host == entry.end() || port == entry.end())
        return std::nullopt;
    if (!item->is_string() || !title->is_string() || !host->is_string() || !port->is_number_integer())
        return std::nullopt;
    // The JSON library keeps unsigned and signed integers apart. Each is compared in its own type,
    // because a huge unsigned value read as signed could turn negative; 70000 and -1 are both
    // refused.
    if (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535
                                   : (port->get<std::int64_t>() < 0 || port->get<std::int64_t>() > 65535))
        return std::nullopt;
    return Server{item->get<std::string>(), title->get<std::string>(), host->get<std::string>(),
                  static_cast<std::uint16_t>(port->get<std::int64_t>())};
}

std::filesystem::path ssh_config_path(const std::filesystem::path& home) {
    return home / ".ssh" / "config";
}

// The file a write of "~/.ssh/config" replaces: the target of a symbolic link (a dotfile
// manager's), so the link stays a link.
std::filesystem::path write_target(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(path, error)) return path;
    // The weak form also resolves a link whose target does not exist yet. If resolving fails, the
    // path itself is used.
    auto target = std::filesystem::weakly_canonical(path, error);
    return error ? path : target;
}

// The error of writing over an existing file that is read-only (no write bit, or not writable
// for this user): a rename would replace it all the same, so it is refused here.
std::optional<std::string> read_only(const std::filesystem::path& target) {
    const auto st = sys::stat(target);
    // A file that does not exist is not read-only, so a first configuration can be created.
    if (!st) return std::nullopt;
    // The mode is tested apart from access(), which lets root through even when no write bit is
    // set.
    if ((st->st_mode & 0222) == 0) return io_error_text(io_error_from_errno(EACCES));
    if (::access(target.c_str(), W_OK) != 0) return io_error_text(io_error_from_errno(errno));
    return std::nullopt;
}

// Writes over an existing file only when it may be written: a read-only configuration stays.
std::expected<void, std::string> replace_text(const std::filesystem::path& path, std::string_view bytes,
                                              std::optional<mode_t> mode) {
    const std::filesystem::path target = write_target(path);
    // A new file gets 0600 unless `mode` says otherwise, and an existing one keeps its
    // permissions: 0644 stays 0644. They have to be passed on because the write puts a new file in
    // place of the old one.
    mode_t bits = 0600;
    if (auto refused = read_only(target)) return std::unexpected(*refused);
    if (auto st = sys::stat(target)) {
        bits = mode.value_or(st->st_mode & 07777);
    } else if (mode) {
        bits = *mode;
    }
    if (auto written = write_file_atomic(target, bytes, bits); !written)
        return std::unexpected(written.error().text());
    return {};
}

std::string not_written(std::string_view why) {
    return fmt::format(fmt::runtime(zuzid::not_written), why);
}

}  // namespace

// All or nothing: text that does not parse, a missing member or a single bad server gives the
// default record, not part of a list.
Remembered read_remembered(std::string_view text) {
    const Remembered off;
    auto json = parse_json<Json>(text);
    if (!json || !json->is_object()) return off;
    const auto on = json->find("on");
    const auto servers = json->find("servers");
    if (on == json->end() || !on->is_boolean() || servers == json->end() || !servers->is_array()) return off;
    Remembered remembered{on->get<bool>(), {}};
    for (const auto& entry : *servers) {
        auto server = read_server(entry);
        if (!server) return off;
        remembered.servers.push_back(std::move(*server));
    }
    return remembered;
}

std::string remembered_text(const Remembered& remembered) {
    OrderedJson record = OrderedJson::object();
    record["on"] = remembered.on;
    record["servers"] = OrderedJson::array();
    for (const auto& server : remembered.servers) {
        OrderedJson entry = OrderedJson::object();
        entry["item_id"] = server.item_id;
        entry["title"] = server.title;
        entry["host"] = server.host;
        entry["port"] = server.port;
        record["servers"].push_back(std::move(entry));
    }
    // With the default handler, a title that is not valid UTF-8 would make dump throw. Here the
    // bad bytes are replaced and the record is still written.
    return record.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// A missing, unreadable or damaged record, or one beyond 1 MiB, counts as the feature being off,
// so callers need no error path.
Remembered load_remembered_servers() {
    const auto path = remembered_path();
    if (!path) return {};
    auto bytes = read_regular_file(*path, 1 << 20);
    if (!bytes) return {};
    return read_remembered(text_view(*bytes));
}

// Nothing is reported when the record cannot be saved: the configuration and the sockets already
// work, and the older record simply stays in place.
void save_remembered_servers(const Remembered& remembered) {
    const auto path = remembered_path();
    if (!path) return;
    if (!platform::make_private_folder(path->parent_path())) return;
    (void)write_file_atomic(*path, remembered_text(remembered), 0600);
}

// Tolerant of single bad entries: one that is not an object or has an unusable id or host is
// skipped and the others are kept. An answer without a list gives no servers.
std::vector<Server> parse_servers(const Json& answer) {
    std::vector<Server> servers;
    if (!answer.is_object()) return servers;
    const auto list = answer.find("servers");
    if (list == answer.end() || !list->is_array()) return servers;
    for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        auto text = [&](const char* name) {
            const auto found = entry.find(name);
            return found != entry.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        // The port starts at 22 and is replaced only by an integer from 0 to 65535, so "2222" as a
        // string or 65536 leaves 22.
        Server server{text("item_id"), text("title"), text("host"), 22};
        if (const auto port = entry.find("port"); port != entry.end() && port->is_number_integer()) {
            if (port->is_number_unsigned()
                    ? port->get<std::uint64_t>() < 65536
                    : port->get<std::int64_t>() >= 0 && port->get<std::int64_t>() < 65536)
                server.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
        }
        if (!valid_item_id(server.item_id) || !valid_host(server.host)) continue;
        servers.push_back(std::move(server));
    }
    return servers;
}

std::string generated_config(const std::filesystem::path& folder, const std::vector<Server>& servers) {
    std::string text(zuzid::header);
    std::set<std::string> hosts;
    for (const auto& server : servers) {
        // One block per host, compared without case: with "Example.com" and "example.com" the
        // first server listed wins. ssh uses the first value it finds for an option, so a second
        // block for the host would have no effect. The port plays no part in the match.
        if (!hosts.insert(ascii_lowercase(server.host)).second) continue;
        text += "\n# " + clean_title(server.title) + "\n";
        text += "Match host " + server.host + "\n";
        // Quoted, since the home folder's path may contain spaces.
        text += "  IdentityAgent \"" + (folder / socket_file_name(server.item_id)).string() + "\"\n";
        text += "  VerifyHostKeyDNS no\n";
    }
    return text;
}

std::string strip_include_block(std::string_view text) {
    std::vector<std::string_view> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto newline = text.find('\n', start);
        // Each line keeps its newline, and a last line without one stays without, so everything
        // outside the block is copied byte for byte.
        const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    auto trim_end = [](std::string_view line) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
        return line;
    };
    auto trim_start = [](std::string_view line) {
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
        return line;
    };
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (trim_end(lines[i]) != zuzid::marker) {
            out += lines[i];
            continue;
        }
        // Takes out the marker, the Include after it and at most one blank line, so marker,
        // Include, blank, "Host a" becomes "Host a". A marker without an Include loses only its
        // own line, and the line after it stays. Blocks that occur more than once are all removed.
        if (i + 1 < lines.size() && trim_start(lines[i + 1]).starts_with("Include ")) {
            ++i;
            if (i + 1 < lines.size() && trim_end(lines[i + 1]).empty()) ++i;
        }
    }
    return out;
}

// Must name the same file that write_ssh_includes creates; both build it from the home folder and
// the same constants.
std::string include_line_for(const std::filesystem::path& home) {
    return "Include \"" +
           (home / tab::socket_folder_home / tab::socket_folder / zuzid::generated_file).string() + "\"";
}

std::optional<std::string> include_line() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return include_line_for(home);
}

// The generated file is written first and the Include second, so the configuration does not point
// at a file that could not be made. Returns the Include line, also when nothing had to change.
std::expected<std::string, std::string> write_ssh_includes(const std::filesystem::path& home,
                                                           const std::vector<Server>& servers) {
    const std::filesystem::path folder = home / tab::socket_folder_home / tab::socket_folder;
    if (auto made = sys::mkdir_p(folder, 0700); !made)
        return std::unexpected(not_written(io_error_text(made.error())));
    if (auto set = sys::chmod(folder, 0700); !set)
        return std::unexpected(not_written(io_error_text(set.error())));
    if (auto written =
            write_file_atomic(folder / zuzid::generated_file, generated_config(folder, servers), 0600);
        !written)
        return std::unexpected(not_written(written.error().text()));

    const std::filesystem::path dot_ssh = home / ".ssh";
    if (auto made = sys::mkdir_p(dot_ssh, 0700); !made)
        return std::unexpected(not_written(io_error_text(made.error())));
    const std::filesystem::path config = ssh_config_path(home);
    std::string current;
    if (auto bytes = read_regular_file(config, 16 << 20, FinalLink::follow)) {
        current = to_string(*bytes);
    } else if (bytes.error().error.code != std::errc::no_such_file_or_directory) {
        return std::unexpected(not_written(io_error_text(bytes.error().error)));
    }
    const std::string line = include_line_for(home);
    std::string rest = strip_include_block(current);
    // Leading newlines go, so that running this again on its own output gives the same text;
    // without it, blank lines could differ between runs. Text made only of newlines becomes empty.
    rest.erase(
        0, rest.find_first_not_of('\n') == std::string::npos ? rest.size() : rest.find_first_not_of('\n'));
    // The block goes to the top because an Include further down could fall inside a Host or Match
    // section and apply only there, and because ssh prefers values it reads earlier.
    const std::string wanted = fmt::format("{}\n{}\n\n{}", zuzid::marker, line, rest);
    if (wanted == current) return line;

    // Tested before the backup so that a refusal leaves no new backup behind; replace_text tests
    // again at the moment of writing.
    if (auto refused = read_only(write_target(config))) return std::unexpected(not_written(*refused));
    const std::filesystem::path backup = dot_ssh / zuzid::backup_file;
    std::error_code error;
    // An existing backup is kept, so later runs do not write over the first one. symlink_status
    // looks at the link itself, which makes a dangling link count as existing too.
    if (!current.empty() && !std::filesystem::exists(std::filesystem::symlink_status(backup, error))) {
        if (auto saved = write_file_atomic(backup, current, 0600); !saved)
            return std::unexpected(not_written(saved.error().text()));
    }
    if (auto replaced = replace_text(config, wanted, std::nullopt); !replaced)
        return std::unexpected(not_written(replaced.error()));
    return line;
}

std::expected<void, std::string> remove_ssh_include(const std::filesystem::path& home) {
    const std::filesystem::path config = ssh_config_path(home);
    auto bytes = read_regular_file(config, 16 << 20, FinalLink::follow);
    if (!bytes) return {};
    const std::string current = to_string(*bytes);
    const std::string stripped = strip_include_block(current);
    // Without a block the file is not rewritten, so a configuration that never had one is left
    // untouched even if it is read-only.
    if (stripped == current) return {};
    if (auto replaced = replace_text(config, stripped, std::nullopt); !replaced)
        return std::unexpected(not_written(replaced.error()));
    return {};
}

void start_server_sockets(Terminal& terminal, const std::vector<Server>& servers,
                          const std::shared_ptr<CertificateSource>& source) {
    const auto folder = socket_folder();
    if (!folder) return;
    std::set<std::string> listed;
    for (const auto& server : servers) listed.insert(server.item_id);
    std::vector<std::unique_ptr<ServerSocket>> stopped;
    {
        std::lock_guard lock(terminal.sockets->mutex);
        auto& sockets = terminal.sockets->sockets;
        // Sockets of servers no longer listed are moved out first. Those still listed go on
        // running, so connections through them are not cut by a refresh.
        for (auto it = sockets.begin(); it != sockets.end();) {
            if (listed.contains(it->first)) {
                ++it;
                continue;
            }
            stopped.push_back(std::move(it->second));
            it = sockets.erase(it);
        }
        // Destroyed while the mutex is held, because the destructor unlinks the path: a tab that
        // started a socket for the same id in between would lose its file. The destructor also
        // joins, so code on the agent threads must not take this mutex.
        stopped.clear();
        for (const auto& server : servers) {
            if (sockets.contains(server.item_id)) continue;
            auto started = ServerSocket::start(*folder, server.item_id, source);
            // A socket that fails to start is reported on stderr and left out; the other servers
            // still get theirs.
            if (!started) {
                std::fputs(fmt::format(fmt::runtime(zuzid::socket_failed_line), started.error()).c_str(),
                           stderr);
                continue;
            }
            sockets.emplace(server.item_id, std::move(*started));
        }
    }
    // The titles are replaced as a whole, so those of removed servers disappear. For an id listed
    // twice the first title stays. The sockets' mutex is released before this one is taken.
    std::map<std::string, std::string> titles;
    for (const auto& server : servers) titles.emplace(server.item_id, server.title);
    std::lock_guard lock(terminal.titles->mutex);
    terminal.titles->titles = std::move(titles);
}

void start_server_sockets(platform::App& app, const std::vector<Server>& servers) {
    auto terminal = app.state<Terminal>();
    auto source = app_certificate_source(app);
    if (terminal && source) start_server_sockets(*terminal, servers, source);
}

// Joins the agent threads while holding the mutex, so a socket started by another thread
// afterwards cannot have its file removed by one that is still stopping.
void stop_server_sockets(Terminal& terminal) {
    std::map<std::string, std::unique_ptr<ServerSocket>> stopped;
    std::lock_guard lock(terminal.sockets->mutex);
    stopped.swap(terminal.sockets->sockets);
    stopped.clear();
}

OrderedJson ssh_terminal_answer(const Remembered& remembered, const std::optional<Json>& corvane) {
    OrderedJson answer = OrderedJson::object();
    answer["on"] = remembered.on;
    // The line is given only when the feature is on and HOME is known; otherwise the answer holds
    // null.
    const auto line = remembered.on ? include_line() : std::nullopt;
    answer["line"] = line ? OrderedJson(*line) : OrderedJson(nullptr);
    // A fresh answer passes its own servers and managed lists through unfiltered, with entries
    // that parse_servers would skip. Without one, the remembered servers stand in and managed is
    // empty. Writing and parsing again converts between the two JSON types.
    const bool object = corvane && corvane->is_object();
    if (object && corvane->contains("servers")) {
        answer["servers"] = OrderedJson::parse((*corvane)["servers"].dump());
    } else {
        OrderedJson list = OrderedJson::array();
        for (const auto& server : remembered.servers) {
            OrderedJson entry = OrderedJson::object();
            entry["item_id"] = server.item_id;
            entry["title"] = server.title;
            entry["host"] = server.host;
            entry["port"] = server.port;
            list.push_back(std::move(entry));
        }
        answer["servers"] = std::move(list);
    }
    answer["managed"] = object && corvane->contains("managed")
                            ? OrderedJson::parse((*corvane)["managed"].dump())
                            : OrderedJson::array();
    return answer;
}

CommandResult<OrderedJson> refresh_servers(Terminal& terminal,
                                           const std::shared_ptr<CertificateSource>& source,
                                           const ServersPost& post) {
    // Asked before anything is changed, so a failed post leaves the configuration, the sockets and
    // the record as they were.
    auto answer = post();
    if (!answer) return std::unexpected(text_error(answer.error()));
    Remembered remembered = load_remembered_servers();
    // While the feature is off this only reports the list: no file is written and no socket
    // started.
    if (remembered.on) {
        std::vector<Server> servers = parse_servers(*answer);
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
            if (auto written = write_ssh_includes(home, servers); !written)
                return std::unexpected(text_error(written.error()));
        }
        start_server_sockets(terminal, servers, source);
        // Saved after the configuration was written, so a failure there keeps the previous record.
        remembered = Remembered{true, std::move(servers)};
        save_remembered_servers(remembered);
    }
    return ssh_terminal_answer(remembered, *answer);
}

CommandResult<OrderedJson> set_ssh_terminal(Terminal& terminal,
                                            const std::shared_ptr<CertificateSource>& source, bool on,
                                            const ServersPost& post) {
    const char* home_text = std::getenv("HOME");
    if (home_text == nullptr || *home_text == '\0') return std::unexpected(text_error(zuzid::no_home));
    const std::filesystem::path home(home_text);
    // Turning on fetches the list, writes the configuration, starts the sockets and then
    // remembers. The record is saved last, so a failed fetch or write does not leave the feature
    // remembered as on.
    if (on) {
        auto answer = post();
        if (!answer) return std::unexpected(text_error(answer.error()));
        std::vector<Server> servers = parse_servers(*answer);
        if (auto written = write_ssh_includes(home, servers); !written)
            return std::unexpected(text_error(written.error()));
        start_server_sockets(terminal, servers, source);
        Remembered remembered{true, std::move(servers)};
        save_remembered_servers(remembered);
        return ssh_terminal_answer(remembered, *answer);
    }
    // Turning off needs no answer from Corvane. The Include goes first: if the configuration
    // cannot be changed, the generated file and the sockets it still refers to are left working.
    if (auto removed = remove_ssh_include(home); !removed)
        return std::unexpected(text_error(removed.error()));
    (void)sys::unlink(home / tab::socket_folder_home / tab::socket_folder / zuzid::generated_file);
    stop_server_sockets(terminal);
    // The socket threads have been joined by now, so none of them can put a certificate back after
    // the swap.
    std::map<std::string, std::shared_ptr<ssh::IssuedCertificate>> dropped;
    {
        std::lock_guard lock(terminal.certificates->mutex);
        dropped.swap(terminal.certificates->entries);
    }
    for (auto& entry : dropped) ssh::drop_issued_certificate(entry.second);
    save_remembered_servers({});
    return OrderedJson{{"on", false},
                       {"line", nullptr},
                       {"servers", OrderedJson::array()},
                       {"managed", OrderedJson::array()}};
}

namespace {

ServersPost servers_post(const std::string& session) {
    // The client is opened when the function is called, not when it is made, so turning the
    // feature off opens none. Only the message of a failure is passed on, as the callers show
    // plain text.
    return [session]() -> std::expected<Json, std::string> {
        auto client = credentials::open_desktop_client(session);
        if (!client) return std::unexpected(client.error().message);
        auto answer = credentials::desktop_post(*client, zuzid::servers_path, Json::object());
        if (!answer) return std::unexpected(answer.error().message);
        return std::move(*answer);
    };
}

}  // namespace

CommandResult<OrderedJson> ssh_servers(platform::App& app, std::string session) {
    auto terminal = app.state<Terminal>();
    if (!terminal) return std::unexpected(app_base::not_available_yet("ssh_servers"));
    // JSON and file system calls below may throw; the command then answers with a fixed text
    // instead of letting the exception out.
    try {
        return refresh_servers(*terminal, app_certificate_source(app), servers_post(session));
    } catch (...) {
        return std::unexpected(text_error(zuzid::servers_failed));
    }
}

CommandResult<OrderedJson> ssh_terminal_set(platform::App& app, bool on, std::string session) {
    auto terminal = app.state<Terminal>();
    if (!terminal) return std::unexpected(app_base::not_available_yet("ssh_terminal_set"));
    try {
        return set_ssh_terminal(*terminal, app_certificate_source(app), on, servers_post(session));
    } catch (...) {
        return std::unexpected(text_error(zuzid::set_failed));
    }
}

CommandResult<OrderedJson> ssh_terminal_status(platform::App&) {
    // Answers from the record on disk alone, so it needs neither a session nor a connection.
    return ssh_terminal_answer(load_remembered_servers(), std::nullopt);
}

}  // namespace tavlin::terminal
