// OpenSSL's libcrypto, loaded the first time the program hashes, signs, seals or derives rather
// than when it starts.
//
// Why loaded late: the program is also the askpass helper and the other short command modes that
// ssh and agents start many times a minute, most of which never touch a key. Linked, the library
// costs every start its relocations (some twenty thousand), its written pages and their copies in
// the worker the start forks: about as much as all the program's other libraries together.
#pragma once

// Only for the types and the functions' signatures: the program does not link the library.
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/opensslv.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <expected>
#include <string>
#include <string_view>

#include "core/library_table.hpp"

namespace tavlin {

static_assert(OPENSSL_VERSION_MAJOR == 3, "the library's name below is OpenSSL 3's");

// The library loaded, by the name its package installs it under.
inline constexpr std::string_view libcrypto_soname = "libcrypto.so.3";

// The library's functions the program calls, each under its own name.
#define TAVLIN_LIBCRYPTO_FUNCTIONS(X)    \
    X(BN_bn2binpad)                      \
    X(BN_free)                           \
    X(CRYPTO_memcmp)                     \
    X(ERR_clear_error)                   \
    X(EVP_CIPHER_CTX_ctrl)               \
    X(EVP_CIPHER_CTX_free)               \
    X(EVP_CIPHER_CTX_new)                \
    X(EVP_CipherFinal_ex)                \
    X(EVP_CipherInit_ex)                 \
    X(EVP_CipherUpdate)                  \
    X(EVP_Digest)                        \
    X(EVP_DigestFinal_ex)                \
    X(EVP_DigestInit_ex)                 \
    X(EVP_DigestSign)                    \
    X(EVP_DigestSignInit)                \
    X(EVP_DigestUpdate)                  \
    X(EVP_DigestVerify)                  \
    X(EVP_DigestVerifyInit)              \
    X(EVP_KDF_CTX_free)                  \
    X(EVP_KDF_CTX_new)                   \
    X(EVP_KDF_derive)                    \
    X(EVP_KDF_fetch)                     \
    X(EVP_KDF_free)                      \
    X(EVP_MD_CTX_free)                   \
    X(EVP_MD_CTX_new)                    \
    X(EVP_PKCS82PKEY)                    \
    X(EVP_PKEY2PKCS8)                    \
    X(EVP_PKEY_CTX_free)                 \
    X(EVP_PKEY_CTX_new_from_name)        \
    X(EVP_PKEY_CTX_new_from_pkey)        \
    X(EVP_PKEY_Q_keygen)                 \
    X(EVP_PKEY_derive)                   \
    X(EVP_PKEY_derive_init)              \
    X(EVP_PKEY_derive_set_peer)          \
    X(EVP_PKEY_free)                     \
    X(EVP_PKEY_fromdata)                 \
    X(EVP_PKEY_fromdata_init)            \
    X(EVP_PKEY_get_bn_param)             \
    X(EVP_PKEY_get_raw_public_key)       \
    X(EVP_PKEY_get_utf8_string_param)    \
    X(EVP_PKEY_is_a)                     \
    X(EVP_PKEY_new_raw_private_key)      \
    X(EVP_PKEY_new_raw_public_key)       \
    X(EVP_PKEY_pairwise_check)           \
    X(EVP_PKEY_public_check)             \
    X(EVP_PKEY_sign)                     \
    X(EVP_PKEY_sign_init)                \
    X(EVP_PKEY_verify)                   \
    X(EVP_PKEY_verify_init)              \
    X(EVP_Q_mac)                         \
    X(EVP_aes_256_gcm)                   \
    X(EVP_blake2b512)                    \
    X(EVP_sha1)                          \
    X(EVP_sha256)                        \
    X(EVP_sha384)                        \
    X(EVP_sha512)                        \
    X(OPENSSL_thread_stop)               \
    X(OSSL_PARAM_construct_end)          \
    X(OSSL_PARAM_construct_octet_string) \
    X(OSSL_PARAM_construct_utf8_string)  \
    X(PKCS8_PRIV_KEY_INFO_free)          \
    X(d2i_PKCS8_PRIV_KEY_INFO)           \
    X(d2i_PUBKEY)                        \
    X(i2d_PKCS8_PRIV_KEY_INFO)

struct LibcryptoApi {
    TAVLIN_LIBCRYPTO_FUNCTIONS(TAVLIN_LIBRARY_SLOT)
};

// Opens the library of that name and looks up every function of LibcryptoApi, or says why not in
// the dynamic loader's words (the file missing or not loadable, a function missing). A library
// that loads stays loaded for the process.
std::expected<LibcryptoApi, std::string> load_libcrypto(const std::string& soname);

// libcrypto for the process, loaded on the first call (from any thread; one load for the
// process). A process that cannot load it has no way to hash, sign or seal: it says why and ends
// with the status the dynamic loader gives a program whose library is missing.
const LibcryptoApi& libcrypto();

// True once libcrypto() has loaded the library in this process.
bool libcrypto_loaded();

}  // namespace tavlin
