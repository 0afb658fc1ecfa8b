#include "core/libcrypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "core/encoding.hpp"
#include "support/library_load_failures.hpp"

namespace tavlin {
namespace {

// The table's functions are the library's own: a mixed-up slot would show in what they answer.
TEST(Libcrypto, LoadsTheLibraryWithEachFunctionInItsSlot) {
    auto loaded = load_libcrypto(std::string(libcrypto_soname));
    ASSERT_TRUE(loaded) << loaded.error();
    const std::string text = "abc";
    std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
    unsigned int size = 0;
    ASSERT_EQ(loaded->EVP_Digest(text.data(), text.size(), out.data(), &size, loaded->EVP_sha256(), nullptr),
              1);
    EXPECT_EQ(hex_encode(std::span<const std::uint8_t>(out.data(), size)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(loaded->CRYPTO_memcmp("same", "same", 4), 0);
    EXPECT_NE(loaded->CRYPTO_memcmp("same", "sane", 4), 0);

    const LibcryptoApi& process = libcrypto();
    EXPECT_TRUE(libcrypto_loaded());
    // The same library: a second load of the name gives the loaded one.
    EXPECT_EQ(process.EVP_Digest, loaded->EVP_Digest);
    EXPECT_EQ(process.EVP_sha512(), loaded->EVP_sha512());
}

// A library that is missing, is no library, or is not libcrypto is a failure that keeps the
// loader's own reason, never a crash.
TEST(Libcrypto, ALibraryThatCannotServeFailsWithTheLoadersReason) {
    test_support::expect_loader_reasons([](const std::string& soname) { return load_libcrypto(soname); },
                                        libcrypto_soname, "BN_bn2binpad");
}

}  // namespace
}  // namespace tavlin
