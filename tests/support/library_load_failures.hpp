// What a loader of a library the program opens by name must do with a library that cannot serve:
// one that is missing, is no library, or lacks the table's first function is a failure that keeps
// the dynamic loader's own reason, never a crash.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "support/temp_home.hpp"

namespace tavlin::test_support {

// `load(soname)` answers an expected whose error is the reason; `library_name` is the file name
// of the real library, `first_function` the first function its table looks up.
template <class Load>
void expect_loader_reasons(Load load, std::string_view library_name, std::string_view first_function) {
    TempDir dir("tavlin-library-load-");
    const std::string text_file = (dir.path() / std::string(library_name)).string();
    std::ofstream(text_file) << std::string(200, 'x') << '\n';

    struct Case {
        std::string soname;
        std::string reason;
    };
    const Case cases[] = {
        {"libtavlin-absent.so.9",
         "libtavlin-absent.so.9: cannot open shared object file: No such file or directory"},
        {text_file, text_file + ": invalid ELF header"},
        // Another library, which has none of the table's functions.
        {"libc.so.6", "undefined symbol: " + std::string(first_function)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soname);
        auto loaded = load(c.soname);
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << loaded.error();
    }
}

}  // namespace tavlin::test_support
