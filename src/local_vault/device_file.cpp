#include "local_vault/device_file.hpp"

#include <algorithm>

#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/sys.hpp"
#include "local_vault/picked.hpp"
#include "local_vault/store.hpp"

namespace tavlin::local_vault {
namespace {

namespace texts = device_file_texts;

CommandError not_opened() {
    return text_error(texts::not_opened);
}

}  // namespace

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
                                                 const DeviceFileBinding& binding, Bytes&& plaintext) {
    // The caller hands its bytes over; they are wiped here whatever happens.
    SecretBytes plain(std::move(plaintext));
    SecretBytes key(kAesGcmKeySize);
    if (!random_fill(key.span())) return std::unexpected(text_error(texts::no_randomness));
    Bytes nonce(kAesGcmNonceSize);
    if (!random_fill(nonce)) return std::unexpected(text_error(texts::no_randomness));

    auto sealed = aes_256_gcm_seal(key.view(), nonce, plain.view(), device_file_context(binding));
    if (!sealed)
        return std::unexpected(
            text_error(sealed.error().code == kInvalidKey ? texts::key_not_usable : texts::not_sealed));

    std::string file;
    file.reserve(kDeviceFileHeaderSize + sealed->size());
    file.append(kDeviceFileMagic);
    file.push_back(static_cast<char>(kDeviceFileVersion));
    file.append(text_view(nonce));
    file.append(text_view(*sealed));

    std::string blob = TRY(random_hex(16));
    const auto dir = data_dir / kDeviceFilesDir;
    if (auto made = sys::mkdir_p(dir, 0777); !made) return std::unexpected(CommandError(made.error()));
    const auto path = TRY(device_file_path(data_dir, blob));
    TRY(write_file_atomic(path, file));
    return SealedDeviceFile{std::move(blob), base64_encode(key.view())};
}

CommandResult<SecretBytes> open_device_file(const std::filesystem::path& data_dir, std::string_view blob,
                                            std::string_view key, const DeviceFileBinding& binding) {
    const auto path = device_file_path(data_dir, blob);
    if (!path) return std::unexpected(not_opened());
    // Nothing larger was ever sealed here: the callers keep plaintexts to 50 MiB.
    const auto file = read_regular_file(*path, kMaxFileBytes + kDeviceFileOverhead);
    if (!file) return std::unexpected(not_opened());
    auto key_bytes = base64_decode(key);
    if (!key_bytes) return std::unexpected(not_opened());
    SecretBytes file_key(std::move(*key_bytes));
    if (file_key.size() != kAesGcmKeySize) return std::unexpected(not_opened());
    if (file->size() < kDeviceFileOverhead ||
        !std::ranges::equal(ByteView(*file).first(kDeviceFileMagic.size()), byte_view(kDeviceFileMagic)) ||
        (*file)[kDeviceFileMagic.size()] != kDeviceFileVersion)
        return std::unexpected(not_opened());

    const ByteView bytes(*file);
    auto plain = aes_256_gcm_open(file_key.view(), bytes.subspan(kDeviceFileNonceOffset, kAesGcmNonceSize),
                                  bytes.subspan(kDeviceFileHeaderSize), device_file_context(binding));
    if (!plain) return std::unexpected(not_opened());
    return std::move(*plain);
}

}  // namespace tavlin::local_vault
