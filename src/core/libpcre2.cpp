/*
 * Fills the table of PCRE2 functions through the dynamic loader and keeps one copy for the
 * process.
 */
#include "core/libpcre2.hpp"

#include "core/library_table.hpp"

namespace tavlin {
namespace {

void look_up_each(Libpcre2Api& api, const auto& need) {
    TAVLIN_LIBPCRE2_FUNCTIONS(TAVLIN_LIBRARY_NEED)
}

}  // namespace

std::expected<Libpcre2Api, std::string> load_libpcre2(const std::string& soname) {
    // RTLD_NOW binds the library's own undefined symbols here, so a missing one fails the load,
    // not a later call.
    return load_library_table<Libpcre2Api>(
        soname, RTLD_NOW | RTLD_LOCAL, [](Libpcre2Api& api, const auto& need) { look_up_each(api, need); });
}

const Libpcre2Api& libpcre2() {
    static const Libpcre2Api table = table_or_end(load_libpcre2(std::string(libpcre2_soname)));
    return table;
}

}  // namespace tavlin
