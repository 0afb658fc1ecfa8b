// The relay connection: the upgrade, the frames both ways and the pass of the socket task, and
// the application's own connection over libcurl.
#include <fmt/format.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>

#include "core/curl_setup.hpp"
#include "core/encoding.hpp"
#include "core/http_status.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "core/words.hpp"
#include "credentials/desktop_client.hpp"
#include "terminal/ssh_terminal.hpp"
#include "terminal/terminal_relay.hpp"

namespace tavlin::terminal {

namespace {

namespace t = texts::relay;

}  // namespace

// ---- the connection --------------------------------------------------------------------------------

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

// Waits until the descriptor has one of `events` or the deadline passes on the clock; false once
// it passed.
bool wait_on(int fd, short events, Clock& clock, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.now()).count();
        if (left <= 0) return false;
        pollfd fds[1] = {{fd, events, 0}};
        const auto ready = sys::poll(fds, static_cast<int>(std::min<long long>(left, 1'000'000)));
        if (ready && *ready > 0) return true;
    }
}

// Writes all of `bytes` by the deadline; past it, the relay has not answered the upgrade in time.
std::expected<void, std::string> write_within(RelayStream& stream, std::string_view bytes, Clock& clock,
                                              Clock::time_point deadline) {
    while (!bytes.empty()) {
        auto taken = stream.write(bytes);
        if (!taken) return std::unexpected(taken.error());
        if (*taken == 0) {
            if (!wait_on(stream.fd(), POLLOUT, clock, deadline))
                return std::unexpected(std::string(t::head_too_slow));
            continue;
        }
        bytes.remove_prefix(*taken);
    }
    return {};
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return std::string(text);
}

// The frames the host writes on a connection, made whole before any of them is written. What is
// being written is never changed until the relay has taken all of it: a TLS write that found the
// socket full must be made again with the same bytes.
class Outgoing {
public:
    bool writing() const { return taken_ < bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::size_t size() const { return bytes_.size(); }
    // When the relay last took bytes of what is being written, or when that was made.
    Clock::time_point took_at() const { return took_at_; }

    // Adds a frame; only while what is held has not been handed to the stream yet.
    std::optional<std::string> add(std::uint8_t opcode, std::string_view payload) {
        const auto mask = masks_.next();
        if (!mask) return mask.error().message;
        websocket::append_client_frame(bytes_, opcode, byte_view(payload), *mask);
        return std::nullopt;
    }
    void start(Clock::time_point now) { took_at_ = now; }

    // Writes what the relay takes now, without waiting for it to take more.
    std::optional<std::string> flush(RelayStream& stream, Clock& clock) {
        while (writing()) {
            auto taken = stream.write(std::string_view(bytes_).substr(taken_));
            if (!taken) return taken.error();
            if (*taken == 0) return std::nullopt;
            taken_ += *taken;
            took_at_ = clock.now();
        }
        bytes_.clear();
        taken_ = 0;
        return std::nullopt;
    }

private:
    std::string bytes_;
    std::size_t taken_ = 0;
    Clock::time_point took_at_{};
    websocket::MaskSource masks_;
};

}  // namespace

std::expected<void, std::string> relay_upgrade(RelayStream& stream, const std::string& url,
                                               const std::string& session,
                                               const credentials::Pairs& signed_headers,
                                               const std::string& key, std::string& rest, Clock& clock) {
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
    // The request and the answer's head share one time limit.
    const auto deadline = clock.now() + std::chrono::seconds(30);
    auto written = write_within(stream, request, clock, deadline);
    wipe(request);
    if (!written) return std::unexpected(written.error());

    constexpr std::size_t head_limit = 65536;
    std::string got;
    std::size_t end = std::string::npos;
    char chunk[16384];
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        if (got.size() > head_limit) return std::unexpected(std::string(t::head_too_large));
        auto n = stream.read(chunk);
        if (!n) return std::unexpected(n.error());
        if (!*n) {
            if (!wait_on(stream.fd(), POLLIN, clock, deadline))
                return std::unexpected(std::string(t::head_too_slow));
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
        return std::unexpected(fmt::format(fmt::runtime(t::answered), status,
                                           http_reason_phrase(status).value_or(t::unknown_status)));

    std::optional<std::string> accept;
    std::size_t at = line_end;
    while (at < head.size()) {
        at += 2;
        const std::size_t next = std::min(head.find("\r\n", at), head.size());
        const std::string_view line = head.substr(at, next - at);
        at = next;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos ||
            ascii_lowercase(line.substr(0, colon)) != "sec-websocket-accept")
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
                                                  const std::function<void()>& refresh_status, Clock& clock) {
    using namespace std::chrono;
    RelayOutbox& outbox = *shared.outbox;
    RelayFrameReader reader;
    buffer.reserve(65536);
    auto next_ping = clock.now() + relay_ping_interval;
    auto next_status = clock.now() + relay_status_interval;
    bool read_now = true;  // the upgrade's reads may have left bytes inside the TLS layer
    bool queue_now = true;
    bool ping_due = false;
    // A ping went out and no pong has come since: the relay answers one before the next is due.
    bool ping_unanswered = false;
    // The payload of the latest ping from the relay while its pong waits: only the latest one needs
    // its answer.
    std::optional<std::string> pong;
    std::mt19937_64 random(random_u64().value_or(0x9e3779b97f4a7c15ULL));
    std::array<int, 5> order{0, 1, 2, 3, 4};
    std::string chunk(65536, '\0');
    Outgoing out;

    // Frames what waits while nothing is being written: the pong, the ping, then queued texts. What
    // is queued goes out in one write, up to a batch: a shell printing fast fills the queue with
    // small texts, and a TLS record and a system call for each would cost the relay and its reader
    // more than the bytes.
    const auto fill = [&]() -> std::optional<std::string> {
        if (out.writing()) return std::nullopt;
        if (pong) {
            if (auto failed = out.add(websocket::opcode::pong, *pong)) return failed;
            pong.reset();
        }
        if (ping_due) {
            if (auto failed = out.add(websocket::opcode::ping, {})) return failed;
            ping_due = false;
            ping_unanswered = true;
        }
        if (queue_now) {
            if (outbox.closed()) return std::string(t::sender_went);
            while (out.size() < relay_write_batch) {
                auto text = outbox.take();
                if (!text) {
                    queue_now = false;
                    break;
                }
                if (auto failed = out.add(websocket::opcode::text, *text)) return failed;
            }
        }
        if (!out.empty()) out.start(clock.now());
        return std::nullopt;
    };

    for (;;) {
        // Every turn looks at the socket and the wake descriptor, without waiting while work is
        // pending: a queue that never empties must not keep the relay's messages unread. While
        // frames are being written it waits for room too, but no longer than the write limit.
        {
            const bool pending =
                read_now || stop.generation() != seen || (!out.writing() && (queue_now || pong || ping_due));
            auto soonest = std::min(next_ping, next_status);
            if (out.writing()) soonest = std::min(soonest, out.took_at() + relay_write_limit);
            const auto wait = pending ? 0 : ceil<milliseconds>(soonest - clock.now()).count();
            const short socket_events = out.writing() ? POLLIN | POLLOUT : POLLIN;
            pollfd fds[2] = {{stream.fd(), socket_events, 0}, {outbox.wake_fd(), POLLIN, 0}};
            const auto ready = sys::poll(fds, static_cast<int>(std::clamp<long long>(wait, 0, 1'000'000)));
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
                        // The close goes out behind what is being written if the relay takes it
                        // now; the lock waits for no relay that takes nothing.
                        (void)out.flush(stream, clock);
                        if (!out.writing()) {
                            const char code[2] = {0x03, static_cast<char>(0xE8)};
                            if (!out.add(websocket::opcode::close, std::string_view(code, 2)))
                                (void)out.flush(stream, clock);
                        }
                        return std::nullopt;
                    }
                    break;
                case 1:
                    if (auto failed = fill()) return failed;
                    if (out.writing()) {
                        if (auto failed = out.flush(stream, clock)) return failed;
                        if (out.writing() && clock.now() >= out.took_at() + relay_write_limit)
                            return std::string(t::not_taking);
                    }
                    break;
                case 2:
                    if (clock.now() >= next_ping) {
                        if (ping_unanswered) return std::string(t::no_pong);
                        next_ping = clock.now() + relay_ping_interval;
                        ping_due = true;
                    }
                    break;
                case 3:
                    if (clock.now() >= next_status) {
                        next_status = clock.now() + relay_status_interval;
                        if (refresh_status) refresh_status();
                    }
                    break;
                case 4: {
                    if (!read_now) break;
                    read_now = false;
                    // What is read ahead of the frames taken stays within one frame at the largest:
                    // a relay that keeps the socket readable is read a bound at a time, between the
                    // other work.
                    for (;;) {
                        if (buffer.size() >= relay_read_ahead) {
                            read_now = true;
                            break;
                        }
                        const std::size_t room = std::min(chunk.size(), relay_read_ahead - buffer.size());
                        auto n = stream.read(std::span(chunk.data(), room));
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
                                pong = std::move(item.payload);
                                break;
                            case websocket::opcode::pong:
                                ping_unanswered = false;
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
                                break;  // binary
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
        if (auto upgraded =
                relay_upgrade(**stream, endpoint->first, *session, endpoint->second, key, rest, *deps.clock);
            !upgraded)
            return upgraded.error();
        return serve_relay_connection(
            **stream, std::move(rest), shared, stop, seen, [&] { deps.refresh_status(*session); },
            *deps.clock);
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

    std::expected<std::size_t, std::string> write(std::string_view bytes) override {
        std::size_t n = 0;
        const CURLcode code = curl().easy_send(handle_, bytes.data(), bytes.size(), &n);
        if (code == CURLE_AGAIN) return 0;
        if (code != CURLE_OK) return std::unexpected(std::string(curl().easy_strerror(code)));
        return n;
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
