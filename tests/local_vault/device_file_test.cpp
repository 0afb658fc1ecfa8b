/*
 * Tests sealing a file for this device and opening it again. Sealing encrypts under a new key,
 * writes the result under a new blob name in the device folder and returns both. Opening needs
 * that name and key and also the binding, the kind and ids that were authenticated with the
 * contents. The tests fix the layout on disk, check that damage and mismatches end in one error
 * text, and check that a failed sealing leaves no file.
 */
#include "local_vault/device_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "local_vault/device_vault_fixture.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::local_vault {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The same text for a wrong key, a wrong binding, a damaged file and a missing one, so it does not
// tell the caller which it was.
const std::string kNotOpened = "this device's file could not be opened";

const DeviceFileBinding kKept{DeviceFileKind::kept, "local-0123", "file-4567"};

class DeviceFiles : public DeviceVaultTest {
protected:
    SealedDeviceFile seal(const std::string& plain, const DeviceFileBinding& binding = kKept) {
        auto sealed = seal_device_file(data_dir(), binding, to_bytes(plain));
        EXPECT_TRUE(sealed) << error_text(sealed);
        return sealed.value_or(SealedDeviceFile{});
    }
    // Puts a "!" before an error text, so that a failed open cannot pass for the contents a test
    // expects.
    std::string open(const SealedDeviceFile& f, const DeviceFileBinding& binding = kKept) {
        auto plain = open_device_file(data_dir(), f.blob, f.key.view(), binding);
        return plain ? to_string(plain->view()) : "!" + plain.error().text();
    }
    fs::path path_of(const SealedDeviceFile& f) const { return device_dir() / f.blob; }
};

TEST(DeviceFileContext, JoinsContextAndIdsWithZeroBytes) {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes, at which a plain literal would end. They also keep id
    // pairs apart: "ab" and "c" give other bytes than "a" and "bc".
    EXPECT_EQ(to_string(device_file_context(kKept)), "tavlin-vault/device-file/v1\0local-0123\0file-4567"s);
    // An empty id still leaves its separator, so the context ends in a zero byte.
    EXPECT_EQ(to_string(device_file_context({DeviceFileKind::cached, "i", ""})),
              "tavlin-vault/device-file-cache/v1\0i\0"s);
}

TEST_F(DeviceFiles, LayoutOfASealedFile) {
    const auto empty = seal("");
    const std::string bytes = read_bytes(path_of(empty));
    // Nothing but overhead: 5 bytes of magic and version, 12 of nonce and 16 of GCM tag.
    ASSERT_EQ(bytes.size(), 33u);
    EXPECT_EQ(bytes.substr(0, 5), std::string("TVDF\x01"));
    EXPECT_EQ(mode_of(path_of(empty)), 0600u);
    EXPECT_EQ(open(empty), "");

    const auto text = seal("hello");
    // GCM adds no padding, so five letters add exactly five bytes.
    EXPECT_EQ(read_bytes(path_of(text)).size(), 5u + 33u);
    EXPECT_EQ(text.blob.size(), 32u);
    EXPECT_TRUE(is_blob_name(text.blob));
    // 32 key bytes make 44 base64 characters, the last of them a "=".
    EXPECT_EQ(text.key.size(), 44u);
    EXPECT_EQ(base64_decode(text.key.view()).value().size(), 32u);
    EXPECT_EQ(open(text), "hello");
}

TEST_F(DeviceFiles, SealingTwiceGivesNewBlobKeyAndNonce) {
    const auto a = seal("same");
    const auto b = seal("same");
    EXPECT_NE(a.blob, b.blob);
    EXPECT_NE(a.key, b.key);
    // The 12 bytes after the header are the nonce.
    EXPECT_NE(read_bytes(path_of(a)).substr(5, 12), read_bytes(path_of(b)).substr(5, 12));
    EXPECT_EQ(device_files().size(), 2u);
}

TEST_F(DeviceFiles, FileOfFiftyMebibytes) {
    // The largest size allowed must still pass: 52,428,800 bytes and 33 of overhead give the
    // 52,428,833 checked below.
    const auto big = seal_device_file(data_dir(), kKept, Bytes(kMaxFileBytes, 0x5a));
    ASSERT_TRUE(big) << error_text(big);
    EXPECT_EQ(fs::file_size(device_dir() / big->blob), 52'428'833u);
    const auto plain = open_device_file(data_dir(), big->blob, big->key.view(), kKept);
    ASSERT_TRUE(plain) << error_text(plain);
    EXPECT_EQ(plain->size(), kMaxFileBytes);
}

TEST_F(DeviceFiles, AFewMebibytesSealedInPlaceKeepTheLayoutAndOpenByteForByte) {
    // An odd size, so no block boundary hides a byte lost at the end.
    const Bytes plain = random_bytes((3 << 20) + 5).value();
    // Two ways in are compared: a buffer filled with the plaintext and handed over, and plain
    // Bytes, passed as a copy so that `plain` is left to compare with.
    DeviceFileBytes in_place(plain.size());
    std::ranges::copy(plain, in_place.plaintext().begin());
    const auto sealed = seal_device_file(data_dir(), kKept, std::move(in_place));
    ASSERT_TRUE(sealed) << error_text(sealed);
    const auto copied = seal_device_file(data_dir(), kKept, Bytes(plain));
    ASSERT_TRUE(copied) << error_text(copied);

    for (const SealedDeviceFile& f : {*sealed, *copied}) {
        const std::string file = read_bytes(path_of(f));
        ASSERT_EQ(file.size(), plain.size() + 33);
        EXPECT_EQ(file.substr(0, 5), "TVDF\x01");
        // The layout read by hand and opened by the plain cipher, not by open_device_file.
        const ByteView bytes = byte_view(file);
        // The nonce is bytes 5 to 16; from byte 17 on comes the ciphertext with the tag at its
        // end. The context is authenticated but not stored in the file, so it has to be supplied
        // again.
        const auto by_hand = aes_256_gcm_open(base64_decode(f.key.view()).value(), bytes.subspan(5, 12),
                                              bytes.subspan(17), device_file_context(kKept));
        ASSERT_TRUE(by_hand);
        EXPECT_TRUE(std::ranges::equal(by_hand->view(), plain));

        const auto opened = open_device_file(data_dir(), f.blob, f.key.view(), kKept);
        ASSERT_TRUE(opened) << error_text(opened);
        EXPECT_TRUE(std::ranges::equal(opened->view(), plain));
    }
}

TEST_F(DeviceFiles, EveryWayOfNotOpeningGivesOneText) {
    const auto f = seal("content");
    const std::string good = read_bytes(path_of(f));
    std::string tag_flipped = good;
    // The tag comes last, so this changes one bit of it and leaves the ciphertext whole.
    tag_flipped.back() ^= 1;
    const std::string key_bytes = to_string(base64_decode(f.key.view()).value());
    const std::string key_text(f.key.view());

    struct Case {
        std::string name;
        std::string file;  // written over the device file before opening
        std::string blob;
        std::string key;
        DeviceFileBinding binding;
    };
    // 32 bytes is one short of the smallest sealed file, 33. The key is tried a byte short, a byte
    // long, and as 43 of its 44 characters. The first three rows change one part of the binding
    // each, while file, name and key stay right.
    const std::vector<Case> cases = {
        {"binding of a cached copy",
         good,
         f.blob,
         key_text,
         {DeviceFileKind::cached, kKept.item_id, kKept.file_id}},
        {"another item", good, f.blob, key_text, {DeviceFileKind::kept, "local-9999", kKept.file_id}},
        {"another file", good, f.blob, key_text, {DeviceFileKind::kept, kKept.item_id, "file-0000"}},
        {"32 bytes", good.substr(0, 32), f.blob, key_text, kKept},
        {"other magic", "TVDX" + good.substr(4), f.blob, key_text, kKept},
        {"other version", good.substr(0, 4) + "\x02" + good.substr(5), f.blob, key_text, kKept},
        {"damaged tag", tag_flipped, f.blob, key_text, kKept},
        {"31-byte key", good, f.blob, base64_encode(byte_view(key_bytes.substr(0, 31))), kKept},
        {"33-byte key", good, f.blob, base64_encode(byte_view(key_bytes + "k")), kKept},
        {"key without padding", good, f.blob, key_text.substr(0, 43), kKept},
        {"uppercase blob", good, std::string(32, 'A'), key_text, kKept},
        {"31-character blob", good, f.blob.substr(0, 31), key_text, kKept},
        {"missing file", good, std::string(32, '0'), key_text, kKept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written again for each case, so damage from the one before does not carry over. It goes
        // to the path of `f` even where the case asks for another blob.
        write_bytes(path_of(f), c.file);
        auto plain = open_device_file(data_dir(), c.blob, c.key, c.binding);
        EXPECT_EQ(error_text(plain), kNotOpened);
    }
}

TEST_F(DeviceFiles, AFileLinkedInPlaceIsNotFollowed) {
    const auto f = seal("content");
    const auto elsewhere = home_ / "elsewhere";
    fs::rename(path_of(f), elsewhere);
    // The link leads to the intact sealed file, and key and binding are right, so only the refusal
    // to follow links can make this fail.
    fs::create_symlink(elsewhere, path_of(f));
    EXPECT_EQ(open(f), "!" + kNotOpened);
}

TEST_F(DeviceFiles, AFailedSealingLeavesNoFile) {
    fs::create_directories(data_dir());
    // With a plain file in the folder's place, nothing can be created beneath it.
    write_bytes(device_dir(), "a file where the folder should be");
    auto sealed = seal_device_file(data_dir(), kKept, to_bytes("x"));
    EXPECT_EQ(error_text(sealed), "Not a directory");
    // Must go first, or the next sealing would fail for the same reason and not reach the write
    // limit.
    ASSERT_TRUE(test_support::remove_tree(device_dir()));

    // Sealing "content" takes 7 + 33 = 40 bytes, so a limit of 10 stops the write partway, and the
    // partial file must be gone afterwards.
    testing::WriteLimit limit(10);
    sealed = seal_device_file(data_dir(), kKept, to_bytes("content"));
    EXPECT_FALSE(sealed);
    EXPECT_EQ(device_files(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tavlin::local_vault
