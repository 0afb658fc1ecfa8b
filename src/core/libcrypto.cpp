#include "core/libcrypto.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <utility>

#include "core/library_table.hpp"
#include "core/sys.hpp"

namespace tavlin {
namespace {

std::atomic<bool> loaded{false};

void look_up_each(LibcryptoApi& api, const auto& need) {
#define TAVLIN_LIBCRYPTO_NEED(name) need(api.name, #name);
    TAVLIN_LIBCRYPTO_FUNCTIONS(TAVLIN_LIBCRYPTO_NEED)
#undef TAVLIN_LIBCRYPTO_NEED
}

const LibcryptoApi& load_or_end() {
    auto api = load_libcrypto(std::string(libcrypto_soname));
    if (!api) {
        std::string line = "tavlin: " + api.error() + "\n";
        (void)sys::write_all(STDERR_FILENO, line);
        // What the dynamic loader ends a program with whose library is missing.
        std::_Exit(127);
    }
    static const LibcryptoApi table = std::move(*api);
    loaded.store(true, std::memory_order_release);
    return table;
}

}  // namespace

std::expected<LibcryptoApi, std::string> load_libcrypto(const std::string& soname) {
    // Bound as its functions are first called: a process that only hashes needs few of the
    // library's own thousands of calls into itself and libc.
    return load_library_table<LibcryptoApi>(
        soname, RTLD_LAZY | RTLD_LOCAL, [](LibcryptoApi& api, const auto& need) { look_up_each(api, need); });
}

const LibcryptoApi& libcrypto() {
    static const LibcryptoApi& table = load_or_end();
    return table;
}

bool libcrypto_loaded() {
    return loaded.load(std::memory_order_acquire);
}

}  // namespace tavlin
