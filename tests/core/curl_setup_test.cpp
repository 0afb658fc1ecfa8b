#include "core/curl_setup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/library_load_failures.hpp"

namespace tavlin {
namespace {

// The program links no libcurl: the library comes from the loader, and the table's functions are
// the library's own (a mixed-up slot would show in what they answer).
TEST(CurlSetup, LoadsTheLibraryAndSetsItUpOnce) {
    auto loaded = load_curl(std::string(curl_soname));
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_STREQ(loaded->easy_strerror(CURLE_OK), "No error");
    EXPECT_STREQ(loaded->easy_strerror(CURLE_OPERATION_TIMEDOUT), "Timeout was reached");

    ASSERT_TRUE(curl_ready()) << curl_setup().error();
    const CurlApi& lib = curl();
    EXPECT_EQ(lib.easy_init, loaded->easy_init);
    CURL* handle = lib.easy_init();
    ASSERT_NE(handle, nullptr);
    // Options go through the variadic entry as they would through the library's own.
    EXPECT_EQ(lib.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https"), CURLE_OK);
    EXPECT_EQ(lib.easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "no-such-protocol"), CURLE_UNSUPPORTED_PROTOCOL);
    long status = -1;
    EXPECT_EQ(lib.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
    EXPECT_EQ(status, 0);
    lib.easy_cleanup(handle);
    curl_slist* list = lib.slist_append(nullptr, "Accept: application/json");
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->data, "Accept: application/json");
    lib.slist_free_all(list);
}

// A library that is missing, is no library, or is not libcurl is a failure that keeps the loader's
// own reason, never a crash.
TEST(CurlSetup, ALibraryThatCannotServeFailsWithTheLoadersReason) {
    test_support::expect_loader_reasons([](const std::string& soname) { return load_curl(soname); },
                                        "libcurl.so.4", "curl_global_init");
}

}  // namespace
}  // namespace tavlin
