// What every libcurl client of the program shares: the library itself, loaded on the first HTTP
// call rather than when the program starts, with its one-time global set-up; and in test-hook
// builds the two hooks that let whole-program tests point the maker's host names at servers on
// 127.0.0.1 with a test CA. A release build never reads them:
//   TAVLIN_TEST_CA_FILE   a PEM file of the CAs to trust instead of the system's
//   TAVLIN_TEST_HOST_MAP  "host=127.0.0.1:port[,host=127.0.0.1:port...]": connections to a listed
//                         host go to that address, while TLS still checks the certificate
//                         against the host's name
// Both HTTP clients call these, so what a test points where cannot differ between them.
//
// Why loaded late: the program is also the askpass helper and the other short command modes that
// ssh and agents start many times a minute, and libcurl brings some thirty libraries (TLS, LDAP,
// Kerberos, SSH, compression ...) whose symbols the dynamic loader would bind at every start.
#pragma once

// Only for the types, option names and the functions' signatures: the program does not link
// the library.
#include <curl/curl.h>

#include <expected>
#include <string>
#include <string_view>

namespace tavlin {

// The library loaded, by the name its package installs it under.
inline constexpr std::string_view curl_soname = "libcurl.so.4";

// The library's functions the program calls.
struct CurlApi {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_global_init_mem) global_init_mem = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_reset) easy_reset = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    // For a connection made with CURLOPT_CONNECT_ONLY, over which the caller speaks itself.
    decltype(&curl_easy_send) easy_send = nullptr;
    decltype(&curl_easy_recv) easy_recv = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_share_init) share_init = nullptr;
    decltype(&curl_share_setopt) share_setopt = nullptr;
};

// Opens the library of that name and looks up every function of CurlApi, or says why not in the
// dynamic loader's words (the file missing or not loadable, a function missing). Runs no set-up.
// A library that loads stays loaded for the process.
std::expected<CurlApi, std::string> load_curl(const std::string& soname);

// libcurl for the process: on the first call loads curl_soname and runs the global set-up, once
// for the whole process (the set-up is not safe to race with itself); every later call answers
// the same, a failure included. The set-up gives libcurl memory functions that wipe each block
// before it is freed: its buffers hold the answers, tokens and released secrets among them.
const std::expected<CurlApi, std::string>& curl_setup();

// True when curl_setup() succeeded; false when the library could not be loaded or set up.
bool curl_ready();

// The loaded library's functions; only after curl_ready() said true.
const CurlApi& curl();

// Lets the handle resume the TLS sessions of the process's earlier connections to the same
// server (one cache for the process, used from any thread): a resumed handshake skips the
// certificate exchange and its signature. Without the shared cache (it could not be made) the
// handle makes full handshakes as before.
void share_tls_sessions(CURL* handle);

// Makes the TLS library wipe the plaintext of what the handle's connection receives once libcurl
// has taken it, and at the connection's end: a connection kept open would otherwise hold the last
// answer it carried. With a TLS library that has no such option the handle is left as it is.
void wipe_tls_plaintext(CURL* handle);

// Makes the sockets the handle opens close on exec. The program starts ssh and its helpers while
// other threads have calls under way, and a connection may stay open for a later call; neither
// may reach a program this process starts.
void close_sockets_on_exec(CURL* handle);

// What the hooks hand to a handle and must outlive its transfer. Drop it after the transfer.
class CurlHooks {
public:
    CurlHooks() = default;
    CurlHooks(CurlHooks&& other) noexcept : connect_to_(other.connect_to_) { other.connect_to_ = nullptr; }
    CurlHooks& operator=(CurlHooks&& other) noexcept;
    CurlHooks(const CurlHooks&) = delete;
    CurlHooks& operator=(const CurlHooks&) = delete;
    ~CurlHooks();

private:
    friend std::expected<CurlHooks, std::string> apply_curl_test_hooks(CURL* handle);
    curl_slist* connect_to_ = nullptr;
};

// In test-hook builds, sets the test CA and the host map (with no proxy for mapped hosts) on the
// handle; elsewhere does nothing. Fails, naming the variable, when the host map is malformed.
std::expected<CurlHooks, std::string> apply_curl_test_hooks(CURL* handle);

// A request's header lines for libcurl (made only once the library is set up). A line may hold a
// bearer token or a client secret, so every line is wiped before the list is freed.
class CurlHeaders {
public:
    CurlHeaders() = default;
    CurlHeaders(const CurlHeaders&) = delete;
    CurlHeaders& operator=(const CurlHeaders&) = delete;
    ~CurlHeaders();

    // One whole line ("Name: value"); false when libcurl could not take it.
    bool append_line(std::string_view line);
    // "Name: value"; an empty value gives "Name:", which tells libcurl to send no such header.
    bool append(std::string_view name, std::string_view value);
    curl_slist* get() const { return list_; }

private:
    curl_slist* list_ = nullptr;
};

// Whether a transfer that ended with `code` never reached the server: the name, the connection,
// the proxy or the TLS handshake failed, so no byte of the request can have been acted on.
bool curl_no_connection(CURLcode code);

}  // namespace tavlin
