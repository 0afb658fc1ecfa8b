#include "core/libpcre2.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/library_load_failures.hpp"

namespace tavlin {
namespace {

// The table's functions are the library's own: a mixed-up slot would show in what they answer.
TEST(Libpcre2, LoadsTheLibraryWithEachFunctionInItsSlot) {
    auto loaded = load_libpcre2(std::string(libpcre2_soname));
    ASSERT_TRUE(loaded) << loaded.error();
    const std::string pattern = "r(m+) -rf";
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = loaded->pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0,
                                             &error, &offset, nullptr);
    ASSERT_NE(code, nullptr);
    pcre2_match_data* data = loaded->pcre2_match_data_create_from_pattern(code, nullptr);
    const std::string text = "sudo rmm -rf /";
    ASSERT_EQ(loaded->pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                                  nullptr),
              2);
    const PCRE2_SIZE* ovector = loaded->pcre2_get_ovector_pointer(data);
    EXPECT_EQ(ovector[0], 5u);
    EXPECT_EQ(ovector[3], 8u);
    loaded->pcre2_match_data_free(data);
    loaded->pcre2_code_free(code);

    // The same library for the process: a second load of the name gives the loaded one.
    EXPECT_EQ(libpcre2().pcre2_match, loaded->pcre2_match);
}

TEST(Libpcre2, ALibraryThatCannotServeFailsWithTheLoadersReason) {
    test_support::expect_loader_reasons([](const std::string& soname) { return load_libpcre2(soname); },
                                        libpcre2_soname, "pcre2_code_free_8");
}

}  // namespace
}  // namespace tavlin
