// PCRE2, loaded the first time the program compiles a regular expression rather than when it
// starts: only the dangerous-command classifier and the output scan of an AI run use it, and the
// short command modes that ssh and agents start many times a minute do neither.
#pragma once

// Only for the types and the functions' signatures: the program does not link the library.
#ifndef PCRE2_CODE_UNIT_WIDTH
#define PCRE2_CODE_UNIT_WIDTH 8
#endif
#include <pcre2.h>

#include <expected>
#include <string>
#include <string_view>

#include "core/library_table.hpp"

namespace tavlin {

// The library loaded, by the name its package installs it under.
inline constexpr std::string_view libpcre2_soname = "libpcre2-8.so.0";

// The library's functions the program calls, under their 8-bit names; pcre2.h's own names
// (pcre2_match, ...) are macros for these, so `libpcre2().pcre2_match(...)` reads as usual.
#define TAVLIN_LIBPCRE2_FUNCTIONS(X)          \
    X(pcre2_code_free_8)                      \
    X(pcre2_compile_8)                        \
    X(pcre2_get_ovector_pointer_8)            \
    X(pcre2_jit_compile_8)                    \
    X(pcre2_jit_match_8)                      \
    X(pcre2_match_8)                          \
    X(pcre2_match_context_create_8)           \
    X(pcre2_match_context_free_8)             \
    X(pcre2_match_data_create_8)              \
    X(pcre2_match_data_create_from_pattern_8) \
    X(pcre2_match_data_free_8)                \
    X(pcre2_set_match_limit_8)

struct Libpcre2Api {
    TAVLIN_LIBPCRE2_FUNCTIONS(TAVLIN_LIBRARY_SLOT)
};

// Opens the library of that name and looks up every function of Libpcre2Api, or says why not in
// the dynamic loader's words.
std::expected<Libpcre2Api, std::string> load_libpcre2(const std::string& soname);

// PCRE2 for the process, loaded on the first call (from any thread; one load for the process). A
// process that cannot load it says why and ends as libcrypto() does.
const Libpcre2Api& libpcre2();

}  // namespace tavlin
