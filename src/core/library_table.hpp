// A table of the functions of a library the program loads by name when it first needs it, rather
// than links: the dynamic loader then binds none of it at a start that does not use it.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "core/sys.hpp"

// A table's slot for the library's function `name`, under its own name, and its lookup in a fill
// of load_library_table whose table is `api` and whose lookup is `need`. With a list macro
// LIST(X) of the functions: struct Api { LIST(TAVLIN_LIBRARY_SLOT) }; and LIST(TAVLIN_LIBRARY_NEED).
#define TAVLIN_LIBRARY_SLOT(name) decltype(&::name) name = nullptr;
#define TAVLIN_LIBRARY_NEED(name) need(api.name, #name);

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

// For a library the program cannot work without once it needs it: the table, or (when it did not
// load) a line saying why and the end of the process, with the status the dynamic loader gives a
// program whose library is missing.
template <class Table>
Table table_or_end(std::expected<Table, std::string> loaded) {
    if (!loaded) {
        (void)sys::write_all(STDERR_FILENO, "tavlin: " + loaded.error() + "\n");
        std::_Exit(127);
    }
    return std::move(*loaded);
}

}  // namespace tavlin
