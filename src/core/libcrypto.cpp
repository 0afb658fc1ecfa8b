#include "core/libcrypto.hpp"

#include <atomic>
#include <utility>

#include "core/library_table.hpp"

namespace tavlin {
namespace {

std::atomic<bool> loaded{false};

void look_up_each(LibcryptoApi& api, const auto& need) {
    TAVLIN_LIBCRYPTO_FUNCTIONS(TAVLIN_LIBRARY_NEED)
}

}  // namespace

std::expected<LibcryptoApi, std::string> load_libcrypto(const std::string& soname) {
    // Bound as its functions are first called: a process that only hashes needs few of the
    // library's own thousands of calls into itself and libc.
    return load_library_table<LibcryptoApi>(
        soname, RTLD_LAZY | RTLD_LOCAL, [](LibcryptoApi& api, const auto& need) { look_up_each(api, need); });
}

const LibcryptoApi& libcrypto() {
    static const LibcryptoApi table = [] {
        LibcryptoApi loaded_table = table_or_end(load_libcrypto(std::string(libcrypto_soname)));
        // The library reads its configuration and sets up its default provider on its first
        // digest, milliseconds of work. Done here, inside the one load, a thread that loads the
        // library ahead does it while the others wait for the load; left to the first digests,
        // two threads would set it up at once and contend for the library's own locks.
        unsigned char digest[32];
        unsigned int size = 0;
        (void)loaded_table.EVP_Digest("", 0, digest, &size, loaded_table.EVP_sha256(), nullptr);
        loaded.store(true, std::memory_order_release);
        return loaded_table;
    }();
    return table;
}

bool libcrypto_loaded() {
    return loaded.load(std::memory_order_acquire);
}

}  // namespace tavlin
