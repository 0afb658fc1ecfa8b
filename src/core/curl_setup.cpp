/*
 * Loads libcurl at run time, starts it once per process with an allocator that wipes blocks before
 * freeing them, and prepares the handles that callers pass in. Calls into libcurl go through a
 * table of function pointers: curl_setup() fills it on first use and keeps either the table or the
 * error text, and curl() hands it out, so curl_ready() must hold first. The handle helpers set
 * options for a process-wide TLS session cache, cleansing of TLS plaintext, socket creation and,
 * in test builds, redirected hosts. The classes that own libcurl lists free them through the same
 * table.
 */
#include "core/curl_setup.hpp"

#include <dlfcn.h>
#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/crypto.hpp"
#include "core/library_table.hpp"
#include "core/sys.hpp"
#include "core/wiping_allocator.hpp"

namespace tavlin {

namespace {

// libcurl's memory, wiped before it goes back. The block's usable size is what was handed out or
// more, all of it libcurl's to have written.
void wiping_free(void* block) {
    if (block == nullptr) return;
    wipe_memory(block, malloc_usable_size(block));
    std::free(block);
}

// Does not use std::realloc, which may move a block and free the old one unwiped. The smaller of
// the two sizes is copied: from a block of 24 usable bytes, growing to 100 copies 24 and shrinking
// to 10 copies 10. When memory runs out the old block stays valid and unchanged, as callers of
// realloc expect.
void* wiping_realloc(void* block, std::size_t size) {
    if (block == nullptr) return std::malloc(size);
    // A size of 0 still asks for one byte, so a null result can only mean that the allocation
    // failed.
    void* grown = std::malloc(size == 0 ? 1 : size);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, block, std::min(size, malloc_usable_size(block)));
    wiping_free(block);
    return grown;
}

// Handing memory out needs no wiping, but these three must draw on the malloc heap, because
// wiping_free passes their blocks to malloc_usable_size and std::free.
void* plain_malloc(std::size_t size) {
    return std::malloc(size);
}
void* plain_calloc(std::size_t count, std::size_t size) {
    return std::calloc(count, size);
}
char* plain_strdup(const char* text) {
    return ::strdup(text);
}

std::expected<CurlApi, std::string> set_up_curl() {
    auto api = load_curl(std::string(curl_soname));
    if (!api) return api;
    const CURLcode code = api->global_init_mem(CURL_GLOBAL_DEFAULT, &plain_malloc, &wiping_free,
                                               &wiping_realloc, &plain_strdup, &plain_calloc);
    if (code != CURLE_OK)
        return std::unexpected("libcurl's global set-up failed: " + std::string(api->easy_strerror(code)));
    return api;
}

}  // namespace

// Only resolves the functions; set_up_curl starts the library. RTLD_LOCAL keeps the symbols of
// libcurl and its dependencies out of the global lookup, so tls_options_setter has to ask for
// libssl by name.
std::expected<CurlApi, std::string> load_curl(const std::string& soname) {
    return load_library_table<CurlApi>(soname, RTLD_NOW | RTLD_LOCAL, [](CurlApi& api, const auto& need) {
        need(api.global_init, "curl_global_init");
        need(api.global_init_mem, "curl_global_init_mem");
        need(api.easy_init, "curl_easy_init");
        need(api.easy_cleanup, "curl_easy_cleanup");
        need(api.easy_reset, "curl_easy_reset");
        need(api.easy_setopt, "curl_easy_setopt");
        need(api.easy_perform, "curl_easy_perform");
        need(api.easy_getinfo, "curl_easy_getinfo");
        need(api.easy_strerror, "curl_easy_strerror");
        need(api.easy_send, "curl_easy_send");
        need(api.easy_recv, "curl_easy_recv");
        need(api.slist_append, "curl_slist_append");
        need(api.slist_free_all, "curl_slist_free_all");
        need(api.share_init, "curl_share_init");
        need(api.share_setopt, "curl_share_setopt");
    });
}

// The first caller does the set-up while other threads wait on the static. A failure is kept too:
// nothing is retried, and later calls return the same error.
const std::expected<CurlApi, std::string>& curl_setup() {
    static const std::expected<CurlApi, std::string> loaded = set_up_curl();
    return loaded;
}

bool curl_ready() {
    return curl_setup().has_value();
}

const CurlApi& curl() {
    assert(curl_ready());
    return *curl_setup();
}

namespace {

// One lock per kind of shared data, as libcurl asks for a share used by several threads.
std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;

// The kind of access is ignored, so readers exclude each other as well: the unlock callback is not
// told which kind was taken, and a plain mutex needs no such knowledge.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void*) {
    share_locks[static_cast<std::size_t>(data) % share_locks.size()].lock();
}

void unlock_share(CURL*, curl_lock_data data, void*) {
    share_locks[static_cast<std::size_t>(data) % share_locks.size()].unlock();
}

// Never cleaned up: handles of any thread may use it until the process ends.
CURLSH* tls_session_share() {
    // A null result is kept as well; share_tls_sessions then leaves handles to their own session
    // caches.
    static CURLSH* const share = []() -> CURLSH* {
        if (!curl_ready()) return nullptr;
        const CurlApi& lib = curl();
        CURLSH* made = lib.share_init();
        if (made == nullptr) return nullptr;
        if (lib.share_setopt(made, CURLSHOPT_LOCKFUNC, &lock_share) != CURLSHE_OK ||
            lib.share_setopt(made, CURLSHOPT_UNLOCKFUNC, &unlock_share) != CURLSHE_OK ||
            lib.share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
            return nullptr;  // left unused rather than cleaned up half set
        return made;
    }();
    return share;
}

}  // namespace

void share_tls_sessions(CURL* handle) {
    if (CURLSH* share = tls_session_share()) curl().easy_setopt(handle, CURLOPT_SHARE, share);
}

namespace {

curl_socket_t open_socket_closed_on_exec(void*, curlsocktype, curl_sockaddr* address) {
    auto socket = sys::socket(address->family, address->socktype, address->protocol);
    // libcurl owns the socket from here and closes it.
    return socket ? socket->release() : CURL_SOCKET_BAD;
}

}  // namespace

namespace {

using SetTlsOptions = std::uint64_t (*)(SSL_CTX*, std::uint64_t);

// SSL_CTX_set_options of the TLS library libcurl brought in, which the program does not link.
SetTlsOptions tls_options_setter() {
    static const SetTlsOptions found = []() -> SetTlsOptions {
        // RTLD_NOLOAD finds only a library already in the process, so libcurl must be loaded
        // before the first call: the answer is kept, even null. The handle is never closed, which
        // keeps the function pointer valid.
        void* library = dlopen("libssl.so.3", RTLD_NOW | RTLD_NOLOAD);
        if (library == nullptr) return nullptr;
        return reinterpret_cast<SetTlsOptions>(dlsym(library, "SSL_CTX_set_options"));
    }();
    return found;
}

CURLcode on_tls_context(CURL*, void* context, void*) {
    if (const SetTlsOptions set = tls_options_setter())
        set(static_cast<SSL_CTX*>(context), SSL_OP_CLEANSE_PLAINTEXT);
    return CURLE_OK;
}

}  // namespace

// The callback casts its context to SSL_CTX, so it is installed only when that libssl is present;
// otherwise the handle is left as it was.
void wipe_tls_plaintext(CURL* handle) {
    if (tls_options_setter() != nullptr)
        curl().easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
}

void close_sockets_on_exec(CURL* handle) {
    curl().easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &open_socket_closed_on_exec);
}

// Without the self check, assigning an object to itself would free the list and then store the
// dangling pointer again.
CurlHooks& CurlHooks::operator=(CurlHooks&& other) noexcept {
    if (this != &other) {
        if (connect_to_ != nullptr) curl().slist_free_all(connect_to_);
        connect_to_ = std::exchange(other.connect_to_, nullptr);
    }
    return *this;
}

// A list exists only once the library is loaded: one that was never made needs no library.
CurlHooks::~CurlHooks() {
    if (connect_to_ != nullptr) curl().slist_free_all(connect_to_);
}

#ifdef TAVLIN_TEST_HOOKS
namespace {

const char* test_env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// "host=ip:port,..." as libcurl's connect-to entries "host::ip:port" (any port of that host).
curl_slist* connect_to_list(std::string_view map, bool& ok) {
    curl_slist* list = nullptr;
    ok = false;
    while (!map.empty()) {
        const auto comma = map.find(',');
        const std::string_view entry = map.substr(0, comma);
        map = comma == std::string_view::npos ? std::string_view{} : map.substr(comma + 1);
        const auto equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0 || equals + 1 == entry.size()) {
            curl().slist_free_all(list);
            return nullptr;
        }
        const std::string line =
            std::string(entry.substr(0, equals)) + "::" + std::string(entry.substr(equals + 1));
        // On failure slist_append returns null and leaves the old list alone, so the result is
        // held apart until checked and the old list can still be freed.
        curl_slist* grown = curl().slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl().slist_free_all(list);
            return nullptr;
        }
        list = grown;
    }
    ok = true;
    return list;
}

}  // namespace
#endif

// The result owns the connect-to list, which libcurl does not copy: keep it alive for as long as
// the handle may use it.
std::expected<CurlHooks, std::string> apply_curl_test_hooks([[maybe_unused]] CURL* handle) {
    CurlHooks hooks;
#ifdef TAVLIN_TEST_HOOKS
    if (const char* ca = test_env("TAVLIN_TEST_CA_FILE")) curl().easy_setopt(handle, CURLOPT_CAINFO, ca);
    if (const char* map = test_env("TAVLIN_TEST_HOST_MAP")) {
        bool ok = false;
        hooks.connect_to_ = connect_to_list(map, ok);
        if (!ok) return std::unexpected(std::string("TAVLIN_TEST_HOST_MAP is not host=address:port,..."));
        curl().easy_setopt(handle, CURLOPT_CONNECT_TO, hooks.connect_to_);
        // A mapped host is a local test server: no proxy stands between.
        curl().easy_setopt(handle, CURLOPT_NOPROXY, "*");
    }
#endif
    return hooks;
}

CurlHeaders::~CurlHeaders() {
    if (list_ == nullptr) return;
    for (curl_slist* item = list_; item != nullptr; item = item->next)
        wipe(std::span(reinterpret_cast<std::uint8_t*>(item->data), std::string_view(item->data).size()));
    curl().slist_free_all(list_);
}

// slist_append copies the line, so the terminated text here is temporary and is wiped on return.
// On failure the lines added so far stay in the list.
bool CurlHeaders::append_line(std::string_view line) {
    SecretText text(line);
    text.push_back('\0');
    curl_slist* grown = curl().slist_append(list_, text.data());
    if (grown == nullptr) return false;
    list_ = grown;
    return true;
}

// An empty value gives "Accept:", which libcurl takes as an order to leave out its own header of
// that name, not to send an empty one.
bool CurlHeaders::append(std::string_view name, std::string_view value) {
    SecretText line;
    line.append(name);
    if (value.empty()) {
        line.push_back(':');
    } else {
        line.append(": ").append(value);
    }
    return append_line(line.view());
}

// True for failures in reaching the server or agreeing on TLS, before a request could go out.
// Timeouts and send or receive errors give false, because the server may already have had the
// request.
bool curl_no_connection(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
        case CURLE_PROXY:
            return true;
        default:
            return false;
    }
}

}  // namespace tavlin
