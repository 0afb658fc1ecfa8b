// Sealed files: everything this computer keeps encrypted (apart from the device files, which have
// keys of their own) is a small JSON envelope around AES-256-GCM ciphertext. One 32-byte data key,
// kept only in the key store, seals every such file; each file has its own sealing context, used
// as the associated data, so the content of one file can never be opened as another.
//
// The road of every sealed store: take its lock (lock_store), read the file, read the data key,
// open the envelope, change a copy, seal it, write it with write_file_atomic, release the lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/file_lock.hpp"
#include "core/json.hpp"
#include "platform/key_store.hpp"

namespace tavlin::local_vault {

// A sealed file's name in the application data directory and its sealing context.
// `what` names its content for a person, in the answer of a change that could not be saved.
struct SealedFile {
    std::string_view name;
    std::string_view context;
    std::string_view what;
};

inline constexpr SealedFile kDeviceOnlyVault{"device-only.vault", "tavlin-vault/device-only/v1",
                                             "the device-only items"};
inline constexpr SealedFile kShareHistoryVault{"share-history.vault", "tavlin-vault/share-history/v1",
                                               "the share history"};
inline constexpr SealedFile kAgentAccessVault{"agent-access.vault", "tavlin-vault/agent-access/v1",
                                              "the agents' access and grants"};
inline constexpr SealedFile kAgentBrowserVault{"agent-browser.vault", "tavlin-vault/agent-browser/v1",
                                               "the agent browser's settings"};
inline constexpr SealedFile kAgentBrowserUnconfirmedVault{"agent-browser-unconfirmed.vault",
                                                          "tavlin-vault/agent-browser-unconfirmed/v1",
                                                          "the agent browser's unconfirmed settings"};
inline constexpr SealedFile kAgentBrowserOwnVault{
    "agent-browser-own.vault", "tavlin-vault/agent-browser-own/v1", "Tavlin's own agent browser's settings"};

// The data key's item in the key store: the 32 raw bytes are the item's content.
inline constexpr std::string_view kDataKeyService = "ai.tavlin.vault.device-only";
inline constexpr std::string_view kDataKeyAccount = "data-key";
inline constexpr std::size_t kDataKeySize = 32;

inline constexpr std::uint8_t kEnvelopeVersion = 1;

// The lock file in the data directory that goes with vault_files_lock().
inline constexpr std::string_view kVaultFilesLockName = "vault-files.lock";

namespace envelope_texts {
inline constexpr std::string_view lock_not_taken = "the lock file {} could not be used: {}";
inline constexpr std::string_view not_saved_disk_full =
    "The disk is full: the change to {} was not saved ({}).";
inline constexpr std::string_view no_randomness = "no randomness";
inline constexpr std::string_view key_not_usable = "the data key is not usable";
inline constexpr std::string_view not_sealed = "the store could not be sealed";
inline constexpr std::string_view stored_key_not_a_key = "the keyring's data key is not a key";
}  // namespace envelope_texts

// The whole content of a sealed file, written as compact JSON with exactly these members in this
// order: {"v":1,"nonce":"<12 bytes>","ct":"<ciphertext and 16-byte tag>"}, both in standard,
// padded base64.
struct Envelope {
    std::uint8_t v = kEnvelopeVersion;
    std::string nonce;
    std::string ct;
};

// The AES-256-GCM key object of the data key. It keeps its own wiped copy of the key.
class DataCipher {
public:
    // The ciphertext (as long as the plaintext) followed by the 16-byte tag.
    Result<Bytes> seal(ByteView nonce, ByteView plaintext, ByteView context) const;
    // The plaintext, only when the tag verifies under this nonce and context.
    Result<SecretBytes> open(ByteView nonce, ByteView sealed, ByteView context) const;

private:
    explicit DataCipher(SecretBytes key) : key_(std::move(key)) {}
    friend CommandResult<DataCipher> data_cipher(ByteView data_key);
    SecretBytes key_;
};

// The cipher of exactly 32 key bytes; any other length is Text "the data key is not usable".
CommandResult<DataCipher> data_cipher(ByteView data_key);

// The envelope's JSON bytes of `plaintext` sealed under the data key with `context` (its ASCII
// bytes exactly) as associated data, with a fresh nonce on every call. Failures are Text: "no
// randomness", "the data key is not usable", "the store could not be sealed", or a JSON error.
// The caller writes the bytes with write_file_atomic.
CommandResult<std::string> seal_envelope(ByteView data_key, std::string_view context, ByteView plaintext);

// The plaintext of a sealed file's bytes, or nothing when they are not an envelope that this key
// and context open. It never says why: each owner words its own message.
std::optional<SecretBytes> open_envelope(ByteView data_key, std::string_view context, ByteView file);

// Writes the member "v" as the first member of an object being written.
void write_version_member(OrderedJson& object, std::uint8_t version);

// The data key; std::nullopt when the key store holds none yet. An item that is not exactly 32
// bytes fails with KeyStore "the keyring's data key is not a key"; any other failure of the store
// is KeyStore with the store's own text.
CommandResult<std::optional<SecretBytes>> read_data_key(platform::KeyStore& store);

// Saves `data_key` (32 bytes) as the data key, replacing the bytes of an existing item. Failures
// are KeyStore with the store's text.
CommandResult<void> store_data_key(platform::KeyStore& store, ByteView data_key);

// Draws a new data key from the system's random source (Text "no randomness") and saves it with
// store_data_key before handing it out, so nothing is ever sealed under a key that was not kept.
// Only the loaders that are allowed to create the key call it, holding lock_vault_files() from
// the read_data_key that found no key until this returns: a key that another process made in
// between would be replaced, and every file sealed under it lost.
CommandResult<SecretBytes> create_data_key(platform::KeyStore& store);

// The one process-wide lock over the sealed stores and the data key.
std::mutex& vault_files_lock();

// A store's process-wide lock and the advisory lock on its lock file, held together for as long as
// this lives. The mutex orders the threads of this process; the file lock the other processes
// that run on the same home folder (two sessions of one person), which the mutex cannot see.
// Taken in that order, released in the reverse.
class StoreLock {
public:
    StoreLock(std::unique_lock<std::mutex> process, FileLock file)
        : process_(std::move(process)), file_(std::move(file)) {}

private:
    std::unique_lock<std::mutex> process_;
    FileLock file_;  // declared last, so released first
};

// Takes `process_lock`, then the exclusive lock on `lock_file` (created when missing), waiting for
// each; where the folder cannot be written, a shared lock on the lock file (none when there is no
// lock file), so the store can still be read. A lock file that cannot be used fails with Text "the
// lock file <path> could not be used: <why>" and leaves neither lock taken.
CommandResult<StoreLock> lock_store(std::mutex& process_lock, const std::filesystem::path& lock_file);

// Writes a sealed file's bytes into `dir` with write_file_atomic. A full disk (or quota) fails
// with Text "The disk is full: the change to <what> was not saved (<why>)."
CommandResult<void> write_sealed_file(const std::filesystem::path& dir, const SealedFile& file,
                                      std::string_view bytes);

// lock_store over vault_files_lock() and "vault-files.lock" in `data_dir`: held by every
// load-change-save of device-only.vault and around every read of the data key that may go on to
// create it.
CommandResult<StoreLock> lock_vault_files(const std::filesystem::path& data_dir);

}  // namespace tavlin::local_vault
