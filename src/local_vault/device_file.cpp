/*
 * Encrypts a plaintext inside a buffer already laid out as the file on disk, writes that buffer
 * under a random name, and later reads such a file back and decrypts it in place. Sealing hands
 * the name and the key to the caller, who has to keep both, since opening needs them again. Both
 * directions build their associated data with device_file_context, so the binding given on opening
 * must equal the one given on sealing. Every refusal while opening gives the same text, whichever
 * check failed.
 */
#include "local_vault/device_file.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/sys.hpp"
#include "local_vault/picked.hpp"
#include "local_vault/store.hpp"
#include "platform/paths.hpp"

namespace tavlin::local_vault {
namespace {

namespace texts = device_file_texts;

CommandError not_opened() {
    return text_error(texts::not_opened);
}

}  // namespace

// The zero bytes mark where one part ends: without them item "ab" with file "c" and item "a" with
// file "bc" would give the same bytes. Any change to the order or the separators would keep files
// sealed earlier from opening.
Bytes device_file_context(const DeviceFileBinding& binding) {
    const std::string_view context =
        binding.kind == DeviceFileKind::kept ? kKeptFileContext : kCachedFileContext;
    Bytes aad;
    aad.reserve(context.size() + binding.item_id.size() + binding.file_id.size() + 2);
    aad.insert(aad.end(), context.begin(), context.end());
    aad.push_back(0);
    aad.insert(aad.end(), binding.item_id.begin(), binding.item_id.end());
    aad.push_back(0);
    aad.insert(aad.end(), binding.file_id.begin(), binding.file_id.end());
    return aad;
}

CommandResult<SealedDeviceFile> seal_device_file(const std::filesystem::path& data_dir,
                                                 const DeviceFileBinding& binding, DeviceFileBytes&& file) {
    // Taken over here: whatever happens, the buffer is wiped when this returns.
    SecretBytes bytes = std::move(file.bytes_);
    const std::span<std::uint8_t> all = bytes.span();
    // The constructor of DeviceFileBytes adds the overhead, so this does not wrap: a 100-byte
    // plaintext lies in a 133-byte buffer, an empty one in 33 bytes.
    const std::size_t size = all.size() - kDeviceFileOverhead;

    SecretBytes key(kAesGcmKeySize);
    if (!random_fill(key.span())) return std::unexpected(text_error(texts::no_randomness));
    // Drawn straight into bytes 5 to 16 of the header, so the nonce reaches the disk with the
    // ciphertext it belongs to.
    const std::span<std::uint8_t> nonce = all.subspan(kDeviceFileNonceOffset, kAesGcmNonceSize);
    if (!random_fill(nonce)) return std::unexpected(text_error(texts::no_randomness));
    auto sealed =
        aes_256_gcm_seal_in_place(key.view(), nonce, all.subspan(kDeviceFileHeaderSize, size),
                                  all.subspan(kDeviceFileHeaderSize + size), device_file_context(binding));
    if (!sealed)
        return std::unexpected(
            text_error(sealed.error().code == kInvalidKey ? texts::key_not_usable : texts::not_sealed));
    // The magic and the version are no input to the encryption, so they can be filled in after it.
    std::ranges::copy(byte_view(kDeviceFileMagic), all.begin());
    all[kDeviceFileMagic.size()] = kDeviceFileVersion;

    std::string blob = TRY(random_hex(16));
    const auto dir = data_dir / kDeviceFilesDir;
    if (auto made = platform::make_private_folder(dir); !made)
        return std::unexpected(CommandError(made.error()));
    const auto path = TRY(device_file_path(data_dir, blob));
    // Written only once the buffer is complete and the folder exists, so a refusal further up
    // leaves no file.
    TRY(write_file_atomic(path, text_view(bytes.view())));
    return SealedDeviceFile{std::move(blob), SecretText(base64_encode(key.view()))};
}

CommandResult<SealedDeviceFile> seal_device_file(const std::filesystem::path& data_dir,
                                                 const DeviceFileBinding& binding, Bytes&& plaintext) {
    // The caller hands its bytes over; they are wiped here whatever happens.
    const SecretBytes plain(std::move(plaintext));
    DeviceFileBytes file(plain.size());
    std::ranges::copy(plain.view(), file.plaintext().begin());
    // The moved DeviceFileBytes selects the in-place overload, so this is not a recursion.
    return seal_device_file(data_dir, binding, std::move(file));
}

CommandResult<SecretBytes> open_device_file(const std::filesystem::path& data_dir, std::string_view blob,
                                            std::string_view key, const DeviceFileBinding& binding) {
    const auto path = device_file_path(data_dir, blob);
    if (!path) return std::unexpected(not_opened());
    // Nothing larger was ever sealed here: the callers keep plaintexts to 50 MiB.
    auto read = read_regular_file(*path, kMaxFileBytes + kDeviceFileOverhead);
    if (!read) return std::unexpected(not_opened());
    // Decrypted where it was read to: from here on the buffer may hold plaintext.
    SecretBytes file(std::move(*read));
    auto key_bytes = base64_decode(key);
    if (!key_bytes) return std::unexpected(not_opened());
    const SecretBytes file_key(std::move(*key_bytes));
    if (file_key.size() != kAesGcmKeySize) return std::unexpected(not_opened());
    const std::span<std::uint8_t> all = file.span();
    // The length is tested first: the later tests and the subtraction below rely on at least 33
    // bytes. Exactly 33 passes and gives an empty plaintext.
    if (all.size() < kDeviceFileOverhead ||
        !std::ranges::equal(all.first(kDeviceFileMagic.size()), byte_view(kDeviceFileMagic)) ||
        all[kDeviceFileMagic.size()] != kDeviceFileVersion)
        return std::unexpected(not_opened());

    const std::size_t size = all.size() - kDeviceFileOverhead;
    if (!aes_256_gcm_open_in_place(file_key.view(), all.subspan(kDeviceFileNonceOffset, kAesGcmNonceSize),
                                   all.subspan(kDeviceFileHeaderSize, size),
                                   all.subspan(kDeviceFileHeaderSize + size), device_file_context(binding)))
        return std::unexpected(not_opened());
    // The plaintext moves to the front of the same buffer; what stood after it is wiped.
    std::memmove(all.data(), all.data() + kDeviceFileHeaderSize, size);
    // For a 133-byte file the plaintext moved from offset 17 to 0, and the cut at 100 drops the
    // leftover tail and the tag.
    file.truncate(size);
    return file;
}

}  // namespace tavlin::local_vault
