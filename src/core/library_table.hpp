// A table of the functions of a library the program loads by name when it first needs it, rather
// than links: the dynamic loader then binds none of it at a start that does not use it.
#pragma once

#include <dlfcn.h>

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace tavlin {

// The loader's own reason for the last failure, else `fallback`.
inline std::string loader_reason(std::string fallback) {
    const char* error = dlerror();
    return error != nullptr ? std::string(error) : fallback;
}

// Opens the library `soname` with dlopen's `flags` and has `fill(table, need)` look up each
// function of the table with need(slot, "symbol"). Answers the table, or why not in the dynamic
// loader's words (the file missing or not loadable, the first function missing). A library that
// serves stays loaded for the process: the table's functions are called for the rest of it.
template <class Table, class Fill>
std::expected<Table, std::string> load_library_table(const std::string& soname, int flags, Fill fill) {
    dlerror();
    void* handle = dlopen(soname.c_str(), flags);
    if (handle == nullptr) return std::unexpected(loader_reason(soname + " could not be loaded"));
    Table table;
    // The first function not found, whose lookup left the loader's reason.
    const char* missing = nullptr;
    const auto need = [handle, &missing](auto& slot, const char* symbol) {
        if (missing != nullptr) return;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(handle, symbol));
        if (slot == nullptr) missing = symbol;
    };
    fill(table, need);
    if (missing != nullptr) {
        std::string why = loader_reason(soname + " has no " + missing);
        // Nothing of it was used; a library that is not the one asked for need not stay.
        dlclose(handle);
        return std::unexpected(std::move(why));
    }
    return table;
}

}  // namespace tavlin
