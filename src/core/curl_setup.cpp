#include "core/curl_setup.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

namespace tavlin {

bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

CurlHooks& CurlHooks::operator=(CurlHooks&& other) noexcept {
    if (this != &other) {
        curl_slist_free_all(connect_to_);
        connect_to_ = std::exchange(other.connect_to_, nullptr);
    }
    return *this;
}

CurlHooks::~CurlHooks() { curl_slist_free_all(connect_to_); }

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
            curl_slist_free_all(list);
            return nullptr;
        }
        const std::string line = std::string(entry.substr(0, equals)) + "::" + std::string(entry.substr(equals + 1));
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = grown;
    }
    ok = true;
    return list;
}

}  // namespace
#endif

std::expected<CurlHooks, std::string> apply_curl_test_hooks([[maybe_unused]] CURL* handle) {
    CurlHooks hooks;
#ifdef TAVLIN_TEST_HOOKS
    if (const char* ca = test_env("TAVLIN_TEST_CA_FILE")) curl_easy_setopt(handle, CURLOPT_CAINFO, ca);
    if (const char* map = test_env("TAVLIN_TEST_HOST_MAP")) {
        bool ok = false;
        hooks.connect_to_ = connect_to_list(map, ok);
        if (!ok) return std::unexpected(std::string("TAVLIN_TEST_HOST_MAP is not host=address:port,..."));
        curl_easy_setopt(handle, CURLOPT_CONNECT_TO, hooks.connect_to_);
        // A mapped host is a local test server: no proxy stands between.
        curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    }
#endif
    return hooks;
}

}  // namespace tavlin
