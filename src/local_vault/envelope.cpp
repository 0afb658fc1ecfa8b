/*
 * Turns plaintext into a JSON envelope and back, keeps the data key in the key store, and takes
 * the locks under which sealed files are read and changed. Sealing and opening share one field
 * table and one cipher type, so what seal_envelope writes is what open_envelope accepts under the
 * same key and context. Nothing here takes a lock by itself when it reads a key or writes a file:
 * the caller holds a StoreLock around the whole sequence. The mutex behind lock_vault_files is the
 * only state shared between calls.
 */
#include "local_vault/envelope.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <utility>
#include <variant>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/json_fields.hpp"

namespace tavlin::local_vault {
namespace {

namespace texts = envelope_texts;

// The envelope's members, each named once; read from an object (other members skipped) or an
// array of the three values.
constexpr auto envelope_fields =
    record_fields<Envelope>("envelope", RecordRules{.array_form = true}, field("v", &Envelope::v),
                            field("nonce", &Envelope::nonce), field("ct", &Envelope::ct));

CommandError text(std::string_view message) {
    return CommandError(CommandError::Text{std::string(message)});
}

// A variant of its own, so a caller can tell a key store failure from the plain Text failures.
CommandError key_store_error(std::string text) {
    return CommandError(CommandError::KeyStore{std::move(text)});
}

// A repeated member is refused by the strict reader already.
std::optional<Envelope> read_envelope(ByteView file) {
    // Only the JSON and its shape are judged here; the version, the base64 and the lengths are
    // left to open_envelope.
    auto value = parse_json<Json>(text_view(file));
    if (!value) return std::nullopt;
    auto envelope = read_record(envelope_fields, *value);
    if (!envelope) return std::nullopt;
    return std::move(*envelope);
}

}  // namespace

// The nonce is the caller's to choose and must not repeat under the same key, because AES-GCM
// loses its protection when one does. seal_envelope draws a random one per call.
Result<Bytes> DataCipher::seal(ByteView nonce, ByteView plaintext, ByteView context) const {
    return aes_256_gcm_seal(key_.view(), nonce, plaintext, context);
}

Result<SecretBytes> DataCipher::open(ByteView nonce, ByteView sealed, ByteView context) const {
    return aes_256_gcm_open(key_.view(), nonce, sealed, context);
}

CommandResult<DataCipher> data_cipher(ByteView data_key) {
    // The constructor is private and this is its only caller, so no cipher is built from a key of
    // another length.
    if (data_key.size() != kDataKeySize) return std::unexpected(text(texts::key_not_usable));
    return DataCipher(SecretBytes(Bytes(data_key.begin(), data_key.end())));
}

CommandResult<std::string> seal_envelope(ByteView data_key, std::string_view context, ByteView plaintext) {
    auto nonce = random_bytes(kAesGcmNonceSize);
    if (!nonce) return std::unexpected(text(texts::no_randomness));
    const DataCipher cipher = TRY(data_cipher(data_key));
    auto sealed = cipher.seal(*nonce, plaintext, byte_view(context));
    if (!sealed) return std::unexpected(text(texts::not_sealed));

    // The tag is part of the ciphertext value: a 100-byte plaintext gives 116 sealed bytes, which
    // are 156 base64 characters.
    const Envelope envelope{kEnvelopeVersion, base64_encode(*nonce), base64_encode(*sealed)};
    auto written = write_json(write_record(envelope_fields, envelope));
    if (!written) return std::unexpected(text(written.error().message));
    return std::move(*written);
}

std::optional<SecretBytes> open_envelope(ByteView data_key, std::string_view context, ByteView file) {
    const auto envelope = read_envelope(file);
    if (!envelope || envelope->v != kEnvelopeVersion) return std::nullopt;
    const auto nonce = base64_decode(envelope->nonce);
    if (!nonce || nonce->size() != kAesGcmNonceSize) return std::nullopt;
    const auto sealed = base64_decode(envelope->ct);
    if (!sealed) return std::nullopt;
    const auto cipher = data_cipher(data_key);
    // Fewer than 16 bytes cannot hold a tag; exactly 16 is the envelope of an empty plaintext and
    // goes on to the cipher.
    if (!cipher || sealed->size() < kAesGcmTagSize) return std::nullopt;
    auto plaintext = cipher->open(*nonce, *sealed, byte_view(context));
    if (!plaintext) return std::nullopt;
    return std::move(*plaintext);
}

void write_version_member(OrderedJson& object, std::uint8_t version) {
    // Inserted in front, so "v" comes first whatever the caller wrote before.
    OrderedJson versioned = OrderedJson::object();
    versioned["v"] = version;
    for (auto& [key, value] : object.items()) {
        // A "v" already present is dropped, so the argument wins: {"a":1,"v":7} with version 2
        // becomes {"v":2,"a":1}.
        if (key != "v") versioned[key] = std::move(value);
    }
    object = std::move(versioned);
}

CommandResult<std::optional<SecretBytes>> read_data_key(platform::KeyStore& store) {
    auto read = store.read(kDataKeyService, kDataKeyAccount);
    if (!read) return std::unexpected(key_store_error(std::move(read.error().text)));
    // No key yet is a success without a value, kept apart from the errors: a caller that took a
    // failed read for a missing key could replace one that still seals files.
    if (!*read) return std::optional<SecretBytes>{};
    // Wrapped before the length is checked, so bytes of a wrong length are held as a secret too.
    SecretBytes key(std::move(**read));
    if (key.size() != kDataKeySize)
        return std::unexpected(key_store_error(std::string(texts::stored_key_not_a_key)));
    return std::optional<SecretBytes>{std::move(key)};
}

CommandResult<void> store_data_key(platform::KeyStore& store, ByteView data_key) {
    // The length is the caller's to ensure: a key that is not 32 bytes would be refused by the
    // next read_data_key.
    auto stored = store.store(kDataKeyService, kDataKeyAccount, data_key);
    if (!stored) return std::unexpected(key_store_error(std::move(stored.error().text)));
    return {};
}

CommandResult<SecretBytes> create_data_key(platform::KeyStore& store) {
    SecretBytes key(kDataKeySize);
    if (!random_fill(key.span())) return std::unexpected(text(texts::no_randomness));
    TRY(store_data_key(store, key.view()));
    return key;
}

std::mutex& vault_files_lock() {
    // Not recursive: a thread that still holds the lock must not ask for it again.
    static std::mutex lock;
    return lock;
}

bool cannot_write(const IoError& e) {
    // A read-only mount or missing permission. Other errors do not count, so lock_store fails on
    // them instead of falling back to a shared lock.
    return e == io_error_from_errno(EROFS) || e == io_error_from_errno(EACCES) ||
           e == io_error_from_errno(EPERM);
}

CommandResult<void> write_sealed_file(const std::filesystem::path& dir, const SealedFile& file,
                                      std::string_view bytes) {
    auto written = write_file_atomic(dir / file.name, bytes);
    if (written) return {};
    // A full disk is the person's to mend, so the answer says what was not kept, not only why.
    if (const auto* io = std::get_if<CommandError::Io>(&written.error().variant());
        io && (io->error == io_error_from_errno(ENOSPC) || io->error == io_error_from_errno(EDQUOT))) {
        return std::unexpected(
            text(fmt::format(fmt::runtime(texts::not_saved_disk_full), file.what, io_error_text(io->error))));
    }
    // Errors other than a full disk or an exhausted quota reach the caller unchanged.
    return written;
}

CommandResult<StoreLock> lock_store(std::mutex& process_lock, const std::filesystem::path& lock_file) {
    std::unique_lock process(process_lock);
    auto file = FileLock::exclusive(lock_file);
    // Where the folder cannot be written (mounted read-only, another user's) nothing can be
    // changed in it either: the store is still read, under a shared lock that waits for a writer
    // who can. A change then fails where its file is written, saying so.
    if (!file && cannot_write(file.error())) file = FileLock::shared(lock_file);
    // The error told is that of the last attempt, so the shared one's where it was tried.
    // Returning here also unlocks the mutex, through the destructor of `process`.
    if (!file) {
        return std::unexpected(text(fmt::format(fmt::runtime(texts::lock_not_taken), lock_file.string(),
                                                io_error_text(file.error()))));
    }
    return StoreLock(std::move(process), std::move(*file));
}

CommandResult<StoreLock> lock_vault_files(const std::filesystem::path& data_dir) {
    // The mutex is the same for every data_dir, so threads of this process wait for each other
    // even over different folders; only the lock file depends on the folder.
    return lock_store(vault_files_lock(), data_dir / kVaultFilesLockName);
}

}  // namespace tavlin::local_vault
