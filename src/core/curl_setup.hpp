// What every libcurl client of the program shares: the one-time global set-up, and in test-hook
// builds the two hooks that let whole-program tests point the maker's host names at servers on
// 127.0.0.1 with a test CA. A release build never reads them:
//   TAVLIN_TEST_CA_FILE   a PEM file of the CAs to trust instead of the system's
//   TAVLIN_TEST_HOST_MAP  "host=127.0.0.1:port[,host=127.0.0.1:port...]": connections to a listed
//                         host go to that address, while TLS still checks the certificate
//                         against the host's name
// Both HTTP clients call these, so what a test points where cannot differ between them.
#pragma once

#include <curl/curl.h>

#include <expected>
#include <string>

namespace tavlin {

// libcurl's global set-up, run once for the whole process before the first handle (it is not
// safe to race with itself). False when it failed.
bool curl_ready();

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

}  // namespace tavlin
