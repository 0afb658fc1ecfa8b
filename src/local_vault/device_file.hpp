// Device files: the sealed bytes of a file attached to a device-only item, or of a cached copy of a
// vault attachment, in "device-only-files" of the application data directory.
//
// Each file has its own random name (the blob) and its own random 32-byte key, both kept only in
// the record that names it, inside the sealed device-only store. The associated data binds the
// file to its kind, its item and its own id, so a file put under another record does not open.
//
// Layout, and nothing else: "TVDF", the version byte 1, a 12-byte nonce, the AES-256-GCM
// ciphertext (as long as the plaintext) and the 16-byte tag: 33 bytes more than the plaintext.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/crypto.hpp"
#include "core/failure.hpp"

namespace tavlin::local_vault {

inline constexpr std::string_view kDeviceFileMagic = "TVDF";
inline constexpr std::uint8_t kDeviceFileVersion = 1;
// Where the nonce begins: after the magic and the one version byte.
inline constexpr std::size_t kDeviceFileNonceOffset = kDeviceFileMagic.size() + 1;
inline constexpr std::size_t kDeviceFileHeaderSize = kDeviceFileNonceOffset + kAesGcmNonceSize;
inline constexpr std::size_t kDeviceFileOverhead = kDeviceFileHeaderSize + kAesGcmTagSize;
// The layout above is what files already on disk hold; it never changes under them.
static_assert(kDeviceFileHeaderSize == 17 && kDeviceFileOverhead == 33);

inline constexpr std::string_view kKeptFileContext = "tavlin-vault/device-file/v1";
inline constexpr std::string_view kCachedFileContext = "tavlin-vault/device-file-cache/v1";

namespace device_file_texts {
inline constexpr std::string_view no_randomness = "no randomness";
inline constexpr std::string_view key_not_usable = "the file's key is not usable";
inline constexpr std::string_view not_sealed = "the file could not be sealed";
inline constexpr std::string_view not_opened = "this device's file could not be opened";
}  // namespace device_file_texts

enum class DeviceFileKind { kept, cached };

struct DeviceFileBinding {
    DeviceFileKind kind;
    std::string item_id;  // the device-only item's id, or the vault item's id of a cached copy
    std::string file_id;  // the item file's id, or the vault attachment's id of a cached copy
};

// The kind's context, a zero byte, the item id, a zero byte, the file id.
Bytes device_file_context(const DeviceFileBinding& binding);

struct SealedDeviceFile {
    std::string blob;  // 32 lowercase hex digits: the file's name
    SecretText key;    // the file's own key, standard base64 with padding
};

// A device file in the making, in one buffer allocated once at the file's final size: room for the
// header, the plaintext, room for the tag. Whoever brings the plaintext writes it straight into
// plaintext() (decoding the page's base64, say); sealing encrypts it where it lies and fills in the
// header and the tag, and the file is written from this same buffer. The buffer is wiped when it is
// dropped, so a plaintext that is never sealed leaves no copy behind.
class DeviceFileBytes {
public:
    explicit DeviceFileBytes(std::size_t plaintext_size) : bytes_(kDeviceFileOverhead + plaintext_size) {}

    std::span<std::uint8_t> plaintext() {
        return bytes_.span().subspan(kDeviceFileHeaderSize, plaintext_size());
    }
    ByteView plaintext() const { return bytes_.view().subspan(kDeviceFileHeaderSize, plaintext_size()); }
    std::size_t plaintext_size() const { return bytes_.size() - kDeviceFileOverhead; }

private:
    friend CommandResult<SealedDeviceFile> seal_device_file(const std::filesystem::path&,
                                                            const DeviceFileBinding&, DeviceFileBytes&&);
    SecretBytes bytes_;
};

// Seals the plaintext in place under a fresh key and nonce and writes the buffer as a new device
// file. Nothing is left on disk when this fails.
CommandResult<SealedDeviceFile> seal_device_file(const std::filesystem::path& data_dir,
                                                 const DeviceFileBinding& binding, DeviceFileBytes&& file);
// The same for a plaintext already in a buffer of its own: it is copied into the device file's
// buffer once and wiped.
CommandResult<SealedDeviceFile> seal_device_file(const std::filesystem::path& data_dir,
                                                 const DeviceFileBinding& binding, Bytes&& plaintext);

// The plaintext of the device file `blob` under `key` and the binding it was sealed with: the file
// is read once and decrypted where it was read to. Every failure is Text "this device's file could
// not be opened".
CommandResult<SecretBytes> open_device_file(const std::filesystem::path& data_dir, std::string_view blob,
                                            std::string_view key, const DeviceFileBinding& binding);

}  // namespace tavlin::local_vault
