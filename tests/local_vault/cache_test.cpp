/*
 * Tests the copies of attachments cached on this device: putting, listing, evicting, clearing and
 * opening them. The tests run the cache commands and then look at the sealed store and at the
 * device folder, which must agree, one device file for each entry. Refused and interrupted writes
 * get the same treatment and must leave both as they were. Opening also needs the vault unlocked,
 * which the fixture controls through the channel.
 */
#include "local_vault/cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "local_vault/device_vault_fixture.hpp"
#include "local_vault/files.hpp"

namespace tavlin::local_vault {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class CachedCopies : public DeviceVaultTest {
protected:
    // Takes raw bytes and encodes them as the command expects. A failed put is recorded as a test
    // failure and gives back null JSON, so the caller carries on.
    OrderedJson put(const std::string& item, const std::string& attachment, const std::string& name,
                    const std::string& bytes) {
        auto listing = local_cache_put(item, attachment, name, base64_encode(byte_view(bytes)));
        EXPECT_TRUE(listing) << error_text(listing);
        return listing.value_or(OrderedJson());
    }
    // Reads the store from disk on each call, so the order is the stored one and not that of a
    // command's answer.
    std::vector<std::string> pairs() {
        std::vector<std::string> out;
        for (const auto& c : stored().cache) out.push_back(c.item_id + "/" + c.attachment_id);
        return out;
    }
};

TEST_F(CachedCopies, ListOnAFreshComputerAndFirstPut) {
    EXPECT_EQ(write_json(local_cache_list().value()).value(), "[]");
    // Listing must not make a data key; the first put does.
    EXPECT_FALSE(data_key());
    const OrderedJson listing = put("v1", "a1", "scan.pdf", "pdf");
    // The time is taken from the answer itself, as it depends on the clock; the rest is compared
    // as text, so the order of the fields counts too.
    EXPECT_EQ(write_json(listing).value(),
              R"({"item_id":"v1","attachment_id":"a1","name":"scan.pdf","size":3,"cached_at":)" +
                  listing["cached_at"].dump() + "}");
    EXPECT_TRUE(data_key());
    EXPECT_EQ(write_json(local_cache_list().value()).value(), "[" + write_json(listing).value() + "]");
    EXPECT_EQ(device_files().size(), 1u);
}

TEST_F(CachedCopies, ASecondPutReplacesInPlace) {
    put("v1", "a1", "first.txt", "one");
    put("v1", "a2", "other.txt", "two");
    // Noted now, because after the second put the store no longer holds the replaced copy's blob
    // name.
    const std::string first_blob = stored().cache[0].blob;
    put("v1", "a1", "second.txt", "three!");
    const auto cache = stored().cache;
    ASSERT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache[0].attachment_id, "a1");
    EXPECT_EQ(cache[0].name, "second.txt");
    EXPECT_EQ(cache[0].size, 6u);
    EXPECT_FALSE(fs::exists(device_dir() / first_blob));
    EXPECT_EQ(device_files().size(), 2u);

    unlock();
    ASSERT_TRUE(local_cache_open(*app_, "v1", "a1", unlocked_));
    ASSERT_EQ(opened_targets().size(), 1u);
    EXPECT_EQ(read_bytes(opened_targets()[0]), "three!");
    EXPECT_EQ(fs::path(opened_targets()[0]).filename(), "second.txt");
}

TEST_F(CachedCopies, PutRefusals) {
    put("v1", "a1", "keep.txt", "k");
    const std::string before = read_bytes(store_path());
    // Each row breaks one rule. The ids with a zero byte need an explicit length, or the string
    // would end at that byte. 50 MiB encode to 69,905,068 base64 characters, so the long row is
    // one character over.
    const std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> cases = {
        {"", "a", "n", "YQ==", "No such file."},
        {"v", "", "n", "YQ==", "No such file."},
        {std::string("v\0x", 3), "a", "n", "YQ==", "No such file."},
        {"v", std::string("a\0", 2), "n", "YQ==", "No such file."},
        {"v", "a", "n", std::string(69'905'069, 'A'), "A file is at most 50 MB."},
        {"v", "a", "n", "YQ", "That file could not be read."},
        {"v", "a", " / ", "YQ==", "That file has no name."},
    };
    for (const auto& [item, attachment, name, content, text] : cases)
        EXPECT_EQ(error_text(local_cache_put(item, attachment, name, content)), text)
            << item << "/" << attachment;
    // The base64 length lets one byte past 50 MiB through; the bytes themselves are held to it.
    EXPECT_EQ(error_text(local_cache_put("v", "a", "n", base64_encode(Bytes(kMaxFileBytes + 1, 1)))),
              "A file is at most 50 MB.");
    EXPECT_EQ(read_bytes(store_path()), before);
    EXPECT_EQ(device_files().size(), 1u);

    {
        // The sealed one-byte file takes 34 bytes and fits under 250, so it is the save of the
        // store that fails, after the new device file was written.
        testing::WriteLimit full(250);
        EXPECT_FALSE(local_cache_put("v1", "a1", "new.txt", "YQ=="));
    }
    EXPECT_EQ(read_bytes(store_path()), before);
    EXPECT_EQ(device_files().size(), 1u) << "the new device file goes, the replaced one stays";
    EXPECT_EQ(stored().cache.at(0).name, "keep.txt");
}

TEST_F(CachedCopies, Evict) {
    put("v1", "a1", "1", "1");
    put("v2", "b1", "2", "2");
    put("v1", "a2", "3", "3");
    put("v1", "a3", "4", "4");
    const std::string before = read_bytes(store_path());
    EXPECT_EQ(write_json(local_cache_evict("v9", {}).value()).value(), "[]");
    EXPECT_EQ(read_bytes(store_path()), before) << "nothing to drop, nothing written";

    // The list names the attachments to keep, not those to drop: of a1, a2 and a3 only a2 stays,
    // and the unknown zz is ignored. The answer covers v1 alone, while the copy of v2 stays in the
    // store.
    const auto left = local_cache_evict("v1", {"a2", "zz"});
    ASSERT_TRUE(left) << error_text(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ((*left)[0]["attachment_id"], "a2");
    EXPECT_EQ(pairs(), (std::vector<std::string>{"v2/b1", "v1/a2"}));
    EXPECT_EQ(device_files().size(), 2u);

    // With nothing to keep, the item loses its last copy.
    EXPECT_EQ(write_json(local_cache_evict("v1", {}).value()).value(), "[]");
    EXPECT_EQ(pairs(), std::vector<std::string>{"v2/b1"});
    EXPECT_EQ(device_files().size(), 1u);
}

TEST_F(CachedCopies, ClearDropsEveryCopyAndTheOpenFiles) {
    fs::create_directories(open_dir() / "0123456789abcdef");
    EXPECT_TRUE(local_cache_clear()) << "an empty cache is no failure";
    EXPECT_FALSE(fs::exists(open_dir()));

    put("v1", "a1", "1", "1");
    put("v2", "a1", "2", "2");
    // The clear above removed this folder; it is made again so that the failing clear has
    // something it could wrongly delete.
    fs::create_directories(open_dir());
    {
        testing::WriteLimit full(50);
        EXPECT_FALSE(local_cache_clear());
    }
    // The store could not be saved and still lists both copies, so their device files must still
    // be there.
    EXPECT_EQ(device_files().size(), 2u);
    EXPECT_TRUE(fs::exists(open_dir())) << "a failed clear keeps the open copies";

    ASSERT_TRUE(local_cache_clear());
    EXPECT_TRUE(stored().cache.empty());
    EXPECT_TRUE(device_files().empty());
    EXPECT_FALSE(fs::exists(open_dir()));
}

TEST_F(CachedCopies, OpenNeedsTheUnlockAndACopy) {
    put("v1", "a1", "doc.txt", "text");
    EXPECT_EQ(error_text(local_cache_open(*app_, "v1", "a1", unlocked_)),
              "Unlock your vault to open this file.");
    EXPECT_FALSE(fs::exists(open_dir()));
    unlock();
    EXPECT_EQ(error_text(local_cache_open(*app_, "v1", "a2", unlocked_)),
              "No copy of this file on this device.");
    // The ids are swapped here: item and attachment are not interchangeable.
    EXPECT_EQ(error_text(local_cache_open(*app_, "a1", "v1", unlocked_)),
              "No copy of this file on this device.");

    // A cached copy's device file does not open under an item file's binding, nor the other way.
    Store store = stored();
    store.items.push_back(LocalItem{.id = "v1", .item_type = "key", .title = "k"});
    // Gives an item file the cached copy's blob, key and ids, so only the kind in the binding
    // differs, and that alone must stop it from opening.
    store.items[0].files.push_back(LocalFile{"a1", "doc.txt", 4, store.cache[0].blob, store.cache[0].key, 1});
    put_store(store);
    EXPECT_EQ(error_text(local_file_open(*app_, "v1", "a1", unlocked_)),
              "this device's file could not be opened");
    EXPECT_TRUE(opened_targets().empty());
}

}  // namespace
}  // namespace tavlin::local_vault
