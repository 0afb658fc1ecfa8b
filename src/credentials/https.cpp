#include "credentials/https.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/crypto.hpp"
#include "core/curl_setup.hpp"
#include "core/sys.hpp"
#include "core/url.hpp"

namespace tavlin::credentials {

namespace {

constexpr std::size_t kWwwAuthenticateKept = 400;

struct EasyFree {
    void operator()(CURL* handle) const { curl().easy_cleanup(handle); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;

// The process's socket descriptors that a program it starts would inherit.
std::set<int> sockets_open_across_exec() {
    std::set<int> found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return found;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == ::dirfd(dir)) continue;
        const auto st = sys::fstat(fd);
        if (!st || !S_ISSOCK(st->st_mode)) continue;
        if (sys::close_on_exec(fd) == false) found.insert(fd);
    }
    ::closedir(dir);
    return found;
}

// Handles whose connections stay open for the next repeatable call. libcurl keeps a connection
// in the handle that made it and does not let two threads use one connection at once, so a call
// takes a handle of its own from here and gives it back when its answer came whole; a handle
// whose call failed is dropped with its connection. Never emptied: the process ends with them.
class KeptHandles {
public:
    // The handle, and whether it is new (its first transfer is still to come).
    std::pair<Easy, bool> take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                CURL* handle = idle_.back();
                idle_.pop_back();
                return {Easy(handle), false};
            }
        }
        return {Easy(curl().easy_init()), true};
    }

    // Forgets the finished call's options (they point into the call) and keeps the connection.
    void give_back(Easy handle) {
        curl().easy_reset(handle.get());
        std::lock_guard lock(mutex_);
        if (idle_.size() < kMostKept) idle_.push_back(handle.release());
    }

private:
    static constexpr std::size_t kMostKept = 4;
    std::mutex mutex_;
    std::vector<CURL*> idle_;
};

KeptHandles& kept_handles() {
    static KeptHandles* const kept = new KeptHandles;
    return *kept;
}

// An HTTP field name is a token (RFC 9110): letters, digits and !#$%&'*+-.^_`|~, at least one.
bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// A field value may hold tabs, blanks, visible ASCII and bytes from 0x80 up; never a line break,
// another control character or DEL. libcurl would send a line feed as it is, splitting the value
// into a header of its own, so the check is ours.
bool valid_header_value(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b != 0x7f);
    });
}

// The line libcurl takes for a header. "Name:" with nothing after it would make libcurl drop the
// header, so an empty (or blank) value goes as "Name;", libcurl's form for an empty header.
std::string header_line(std::string_view name, std::string_view value) {
    const bool blank = std::ranges::all_of(value, [](char c) { return c == ' ' || c == '\t'; });
    std::string line(name);
    if (blank) {
        line += ';';
    } else {
        line += ": ";
        line += value;
    }
    return line;
}

struct Transfer {
    std::size_t limit = 0;
    bool too_large = false;
    bool head_complete = false;  // the final answer's head arrived in full
    bool in_interim = false;     // the head being read is a 1xx one
    // The answer may carry a token or a released secret: it grows in wiping memory.
    SecretText body;
    std::optional<std::string> www_authenticate;
    bool www_authenticate_seen = false;
    std::optional<std::string> location;
    bool location_seen = false;
    // How often libcurl was about to send the request during this one call.
    int sends = 0;
};

// libcurl sends a request once more, on a new connection, when a kept connection turns out closed
// before any answer came, and tells nobody. That send would go past the number of tries the
// callers count (a door request may go out twice in all), so it is stopped here: the call fails as
// unanswered, and a caller that may repeat it does so as one of its own counted tries.
int on_before_send(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    return ++t->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // Checked before the bytes are added: a body exactly as long as the limit is accepted.
    if (n > t->limit - t->body.size()) {
        t->too_large = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    t->body.append(std::string_view(data, n));
    return n;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::string> kept_www_authenticate(std::string_view value) {
    const bool printable = std::ranges::all_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7e);
    });
    if (!printable) return std::nullopt;
    return std::string(value.substr(0, kWwwAuthenticateKept));
}

// Sees every header line of every answer head, status lines and the blank line included.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.ends_with("\r\n")) {
        line.remove_suffix(2);
    } else if (line.ends_with('\n')) {
        line.remove_suffix(1);
    }
    if (line.starts_with("HTTP/")) {
        // A new head: what an earlier (interim) head said does not count.
        const auto space = line.find(' ');
        const std::string_view code = space == std::string_view::npos ? "" : line.substr(space + 1, 1);
        t->in_interim = code == "1";
        t->www_authenticate.reset();
        t->www_authenticate_seen = false;
        t->location.reset();
        t->location_seen = false;
        return n;
    }
    if (line.empty()) {
        if (!t->in_interim) t->head_complete = true;
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t') return n;
    if (!t->www_authenticate_seen && iequals(line.substr(0, colon), "www-authenticate")) {
        t->www_authenticate_seen = true;
        t->www_authenticate = kept_www_authenticate(trim_blanks(line.substr(colon + 1)));
    }
    if (!t->location_seen && iequals(line.substr(0, colon), "location")) {
        t->location_seen = true;
        const std::string_view value = trim_blanks(line.substr(colon + 1));
        if (std::ranges::all_of(value, [](char c) { return c == '\t' || (c > 0x20 && c < 0x7f); }))
            t->location = std::string(value);
    }
    return n;
}

bool builder_failure(CURLcode code) {
    return code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL ||
           code == CURLE_BAD_FUNCTION_ARGUMENT;
}

long milliseconds(std::uint64_t seconds) {
    constexpr std::uint64_t most = static_cast<std::uint64_t>(LONG_MAX) / 1000;
    return static_cast<long>(std::min(seconds, most) * 1000);
}

struct Call {
    bool post = false;
    std::string_view url;
    Pairs headers;  // in the order they are sent
    std::string body;
    std::uint64_t seconds = kDefaultTimeoutSeconds;
    std::size_t limit = kSmallAnswerLimit;
    // May go on a connection an earlier repeatable call left open (see post_json_repeatable).
    bool repeatable = false;
};

HttpResult perform(const Call& call) {
    // Everything a caller can get wrong is checked before anything is sent.
    auto url = parse_url(call.url);
    if (!url || (url->scheme != "https" && url->scheme != "http")) return std::unexpected(Transport::builder);
    for (const auto& [name, value] : call.headers) {
        if (!valid_header_name(name) || !valid_header_value(value))
            return std::unexpected(Transport::builder);
    }

    // libcurl reads a time-out of 0 as "no limit"; here it is a limit that has passed.
    if (call.seconds == 0) return std::unexpected(Transport::timeout);

    if (!curl_ready()) return std::unexpected(Transport::runtime);
    // Declared before the handle, so they outlive its clean-up.
    CurlHeaders lines;
    Transfer transfer;
    transfer.limit = call.limit;
    std::expected<CurlHooks, std::string> hooks;
    const CurlApi& lib = curl();
    auto [easy, new_kept] = call.repeatable ? kept_handles().take() : std::pair(Easy(lib.easy_init()), false);
    if (!easy) return std::unexpected(Transport::runtime);
    CURL* h = easy.get();
    hooks = apply_curl_test_hooks(h);
    if (!hooks) return std::unexpected(Transport::builder);
    share_tls_sessions(h);
    wipe_tls_plaintext(h);
    close_sockets_on_exec(h);

    for (const auto& [name, value] : call.headers) {
        std::string line = header_line(name, value);
        const bool added = lines.append_line(line);
        wipe(line);
        if (!added) return std::unexpected(Transport::builder);
    }
    // libcurl would add "Expect: 100-continue" to large bodies and wait for the server's go.
    if (call.post && !lines.append_line("Expect:")) return std::unexpected(Transport::builder);

    lib.easy_setopt(h, CURLOPT_URL, url->href.c_str());
    lib.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    lib.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    lib.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Any other call closes its connection when it ends, so it is never sent again.
    if (!call.repeatable) lib.easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    lib.easy_setopt(h, CURLOPT_HTTPHEADER, lines.get());
    if (call.post) {
        lib.easy_setopt(h, CURLOPT_POST, 1L);
        lib.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
        lib.easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    } else {
        lib.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    lib.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    lib.easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    lib.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    lib.easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    lib.easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_before_send);
    lib.easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    // An answer whose stated length passes the limit is refused before any of its body is read.
    lib.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(call.limit));

    const std::uint64_t connect_seconds = connect_timeout_seconds(call.seconds);
    lib.easy_setopt(h, CURLOPT_TIMEOUT_MS, milliseconds(call.seconds));
    lib.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, milliseconds(connect_seconds));

    // A handle's first transfer makes the socket pair libcurl wakes itself with, without
    // close-on-exec, and a kept handle keeps it: whatever sockets it made are marked here.
    std::set<int> open_before;
    if (new_kept) open_before = sockets_open_across_exec();
    const auto started = std::chrono::steady_clock::now();
    const CURLcode code = lib.easy_perform(h);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (new_kept)
        for (const int fd : sockets_open_across_exec())
            if (!open_before.contains(fd)) (void)sys::set_close_on_exec(fd);

    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(Transport::too_large);
    if (code == CURLE_OPERATION_TIMEDOUT) {
        // libcurl reports both limits with this one code. Only the connect limit can pass before
        // the total one, and only while no connection is up; at or after the total limit it is
        // the call's time-out, also while still connecting.
        curl_off_t app_connected = 0;
        lib.easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &app_connected);
        curl_off_t connected = 0;
        lib.easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
        const bool up = url->scheme == "https" ? app_connected > 0 : connected > 0;
        const bool total_due = elapsed >= std::chrono::milliseconds(milliseconds(call.seconds));
        if (!total_due && !up && connect_seconds < call.seconds) return std::unexpected(Transport::connect);
        return std::unexpected(Transport::timeout);
    }
    if (code != CURLE_OK) {
        if (transfer.head_complete) return std::unexpected(Transport::decode);
        if (curl_no_connection(code)) return std::unexpected(Transport::connect);
        if (builder_failure(code)) return std::unexpected(Transport::builder);
        return std::unexpected(Transport::transport);
    }

    long status = 0;
    lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (call.repeatable) kept_handles().give_back(std::move(easy));
    HttpAnswer answer;
    answer.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    answer.www_authenticate = std::move(transfer.www_authenticate);
    if (answer.status >= 300 && answer.status <= 399) answer.location = std::move(transfer.location);
    if (!transfer.body.empty()) {
        // Valid JSON, member names given twice included (the last one wins).
        auto parsed =
            parse_json<Json>(transfer.body.view(), JsonReadOptions{.allow_duplicate_members = true});
        if (parsed) answer.body = std::move(*parsed);
    }
    return answer;
}

class CurlHttp final : public BlockingHttp {
public:
    HttpResult get_json(std::string_view url) override {
        return get_json_within(url, kDefaultTimeoutSeconds);
    }

    HttpResult get_json_within(std::string_view url, std::uint64_t seconds) override {
        return perform(Call{.post = false,
                            .url = url,
                            .headers = {{"Accept", "application/json"}},
                            .body = {},
                            .seconds = seconds,
                            .limit = kSmallAnswerLimit});
    }

    HttpResult post_form(std::string_view url, const Pairs& pairs) override {
        return perform(Call{.post = true,
                            .url = url,
                            .headers = {{"Accept", "application/json"},
                                        {"Content-Type", "application/x-www-form-urlencoded"}},
                            .body = form_urlencode(pairs),
                            .seconds = kDefaultTimeoutSeconds,
                            .limit = kSmallAnswerLimit});
    }

    HttpResult post_json_large(std::string_view url, const Json& body,
                               const std::optional<std::string>& bearer, const Pairs& headers,
                               std::uint64_t seconds) override {
        return post_json(url, body, bearer, headers, seconds, kLargeAnswerLimit);
    }

    HttpResult post_json_small(std::string_view url, const Json& body,
                               const std::optional<std::string>& bearer, const Pairs& headers,
                               std::uint64_t seconds) override {
        return post_json(url, body, bearer, headers, seconds, kSmallAnswerLimit);
    }

    HttpResult post_json_repeatable(std::string_view url, const Json& body,
                                    const std::optional<std::string>& bearer, const Pairs& headers,
                                    std::uint64_t seconds) override {
        return post_json(url, body, bearer, headers, seconds, kLargeAnswerLimit, true);
    }
};

}  // namespace

std::string_view transport_word(Transport t) {
    switch (t) {
        case Transport::connect:
            return "connect";
        case Transport::builder:
            return "builder";
        case Transport::timeout:
            return "timeout";
        case Transport::decode:
            return "decode";
        case Transport::too_large:
            return "too_large";
        case Transport::runtime:
            return "runtime";
        case Transport::transport:
            return "transport";
    }
    return "transport";
}

std::string json_bytes(const Json& value) {
    auto written = write_json(value);
    return written ? std::move(*written) : std::string();
}

std::string form_urlencode(const Pairs& pairs) {
    static constexpr char hex[] = "0123456789ABCDEF";
    auto encode = [](std::string& out, std::string_view text) {
        for (const char c : text) {
            const auto b = static_cast<unsigned char>(c);
            if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' ||
                b == '-' || b == '.' || b == '_') {
                out += c;
            } else if (b == ' ') {
                out += '+';
            } else {
                out += '%';
                out += hex[b >> 4];
                out += hex[b & 0x0f];
            }
        }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        encode(out, name);
        out += '=';
        encode(out, value);
    }
    return out;
}

std::uint64_t connect_timeout_seconds(std::uint64_t seconds) {
    return std::max<std::uint64_t>(seconds / 2, 2);
}

HttpResult post_json(std::string_view url, const Json& body, const std::optional<std::string>& bearer,
                     const Pairs& headers, std::uint64_t seconds, std::size_t limit, bool repeatable) {
    Call call{.post = true,
              .url = url,
              .headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
              .body = json_bytes(body),
              .seconds = seconds,
              .limit = limit,
              .repeatable = repeatable};
    if (bearer) call.headers.emplace_back("Authorization", "Bearer " + *bearer);
    call.headers.insert(call.headers.end(), headers.begin(), headers.end());
    HttpResult result = perform(call);
    if (bearer) wipe(call.headers[2].second);
    return result;
}

std::shared_ptr<BlockingHttp> make_blocking_http() {
    return std::make_shared<CurlHttp>();
}

}  // namespace tavlin::credentials
