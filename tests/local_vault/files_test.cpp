/*
 * Runs the commands that add, remove, open, export and take the files of a local item, and checks
 * their error texts, the store and the device files on disk. The fixture saves one secure note,
 * and the tests attach files to it. A chosen path reaches a command as a token registered in
 * picked_, while content that is already in memory goes in as base64. Opening and exporting also
 * need the vault unlocked, so those tests call unlock() first. Tests of a refused add take the
 * store's bytes beforehand and compare them afterwards, and look for leftover device files,
 * because a device file and its record have to appear together or not at all.
 */
#include "local_vault/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/encoding.hpp"
#include "local_vault/device_file.hpp"
#include "local_vault/device_vault_fixture.hpp"
#include "local_vault/items.hpp"
#include "support/german_locale.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::local_vault {
namespace {

namespace fs = std::filesystem;
using platform::headless::Op;
using namespace testing;

// Adding, taking and opening bytes share this text for content over kMaxFileBytes. A smaller cap
// given to local_file_take names its own size instead.
const std::string kTooBig = "A file is at most 50 MB.";

// Holds one saved item and short ways to attach files to it, so a test can state just the file and
// the result it expects.
class ItemFiles : public DeviceVaultTest {
protected:
    // A skip in the base SetUp returns from that function alone, so it has to be asked for here
    // before the item is saved.
    void SetUp() override {
        DeviceVaultTest::SetUp();
        if (IsSkipped()) return;
        auto saved = local_item_save(Json::parse(R"({"item_type":"secure_note","title":"Papers"})"));
        ASSERT_TRUE(saved) << error_text(saved);
        item_id_ = (*saved)["id"];
    }

    // Registers the path now, while the command reads the file later; tests use the time between
    // to change what lies at the path. Gives an empty token if registering fails.
    std::string pick(const fs::path& path) {
        auto picked = register_picked_file(*picked_, path.string(), unix_now());
        EXPECT_TRUE(picked) << path;
        return picked ? picked->token : "";
    }
    // Each call registers the path again, because a token is spent by its first use.
    CommandResult<OrderedJson> add(const fs::path& path) {
        return local_file_add(*app_, item_id_, pick(path), *picked_);
    }
    CommandResult<OrderedJson> add_bytes(const std::string& name, const std::string& bytes) {
        return local_file_add_bytes(*app_, item_id_, name, base64_encode(byte_view(bytes)));
    }
    // Returns the new file's id, which is the last in the listing because files are appended. A
    // failed add is reported and gives an empty id.
    std::string add_file(const std::string& name, const std::string& bytes) {
        auto listing = add_bytes(name, bytes);
        EXPECT_TRUE(listing) << error_text(listing);
        return listing ? listing->at("files").back().at("id").get<std::string>() : "";
    }
    // Returns a copy of the item as it is at the time of the call; a copy kept by a test does not
    // show later changes.
    LocalItem item() { return stored().items.at(0); }
    std::string store_bytes() const { return read_bytes(store_path()); }

    std::string item_id_;
};

TEST_F(ItemFiles, AddedFileIsSealedAndListedWithoutItsKey) {
    const auto listing = add(put_file("report.pdf", "pdf bytes"));
    ASSERT_TRUE(listing) << error_text(listing);
    const LocalItem stored_item = item();
    ASSERT_EQ(stored_item.files.size(), 1u);
    const LocalFile& f = stored_item.files[0];
    EXPECT_TRUE(std::regex_match(f.id, std::regex("file-[0-9a-f]{32}"))) << f.id;
    EXPECT_EQ(f.name, "report.pdf");
    EXPECT_EQ(f.size, 9u);
    // The record's blob is the name of the device file, and there is no second file left over from
    // writing it.
    EXPECT_EQ(device_files(), std::vector<std::string>{f.blob});
    // Comparing the whole text shows that id, name, size and added_at are the only members listed.
    EXPECT_EQ(write_json((*listing)["files"]).value(), R"([{"id":")" + f.id +
                                                           R"(","name":"report.pdf","size":9,"added_at":)" +
                                                           std::to_string(f.added_at) + "}]");
    // Adding a file counts as a change to the item, and both times carry the same value.
    EXPECT_EQ(stored_item.updated_at, f.added_at);
    // The blob name and the key are searched for in the whole listing, not just among its files,
    // so they cannot slip out through another member.
    EXPECT_EQ(write_json(*listing).value().find(f.blob), std::string::npos);
    EXPECT_EQ(write_json(*listing).value().find(f.key.view()), std::string::npos);

    unlock();
    const auto exported = local_file_export(item_id_, f.id, 100, unlocked_);
    ASSERT_TRUE(exported) << error_text(exported);
    EXPECT_EQ(exported->text, R"({"name":"report.pdf","size":9,"content":"cGRmIGJ5dGVz"})");
}

TEST_F(ItemFiles, FiftyMebibytesAndNotOneByteMore) {
    ASSERT_TRUE(add(sparse_file("exact.bin", kMaxFileBytes)));
    const std::string before = store_bytes();
    // The refused file must leave the store's bytes and the one device file exactly as the first
    // add left them.
    EXPECT_EQ(error_text(add(sparse_file("over.bin", kMaxFileBytes + 1))), kTooBig);
    EXPECT_EQ(store_bytes(), before);
    EXPECT_EQ(device_files().size(), 1u);
    EXPECT_EQ(item().files.at(0).size, kMaxFileBytes);
}

TEST_F(ItemFiles, AFewMebibytesComeBackByteForByte) {
    // 3,145,730 bytes: two more than a multiple of three, so the base64 ends in one '='. Random
    // content makes a block that is lost or out of place show up in the comparison.
    const Bytes plain = random_bytes((3 << 20) + 2).value();
    const std::string content = base64_encode(plain);
    const auto listing = local_file_add_bytes(*app_, item_id_, "big.bin", content);
    ASSERT_TRUE(listing) << error_text(listing);
    const LocalFile f = item().files.at(0);
    EXPECT_EQ(f.size, plain.size());
    // The sealed file is 33 bytes longer than its content: 3,145,730 becomes 3,145,763.
    EXPECT_EQ(fs::file_size(device_dir() / f.blob), plain.size() + 33);

    unlock();
    const auto exported = local_file_export(item_id_, f.id, UINT64_MAX, unlocked_);
    ASSERT_TRUE(exported) << error_text(exported);
    EXPECT_EQ(exported->text, R"({"name":"big.bin","size":)" + std::to_string(plain.size()) +
                                  R"(,"content":")" + content + R"("})");

    // The same content goes out by both ways, once from the kept file and once from base64 handed
    // in, and both copies must match it.
    ASSERT_TRUE(local_file_open(*app_, item_id_, f.id, unlocked_));
    ASSERT_TRUE(local_open_bytes(*app_, "again.bin", content, unlocked_));
    const auto targets = opened_targets();
    ASSERT_EQ(targets.size(), 2u);
    // Compared inside EXPECT_TRUE, so a mismatch prints the path and not megabytes of content.
    for (const auto& copy : targets) EXPECT_TRUE(read_bytes(copy) == text_view(plain)) << copy;
}

TEST_F(ItemFiles, ChosenPathsThatAreNoFile) {
    const std::string before = store_bytes();
    // A file swapped for a folder or a pipe after it was chosen.
    const std::string folder_token = [&] {
        const auto file = put_file("later-a-folder", "x");
        const std::string token = pick(file);
        EXPECT_TRUE(test_support::remove_tree(file));
        // The folder takes the very path the token was registered for, so the check has to happen
        // when the command runs and not only when the file is chosen.
        fs::create_directory(file);
        return token;
    }();
    EXPECT_EQ(error_text(local_file_add(*app_, item_id_, folder_token, *picked_)),
              "Choose a file, not a folder.");

    const auto swapped = put_file("later-a-pipe", "x");
    const std::string pipe_token = pick(swapped);
    ASSERT_TRUE(test_support::remove_tree(swapped));
    // Opening a pipe for reading normally waits for a writer, and there is none here. A command
    // that opened it that way would hang instead of giving the error.
    ASSERT_EQ(mkfifo(swapped.c_str(), 0600), 0);
    EXPECT_EQ(error_text(local_file_add(*app_, item_id_, pipe_token, *picked_)),
              "Choose a file, not a folder.");

    const auto gone = put_file("gone", "x");
    const std::string gone_token = pick(gone);
    ASSERT_TRUE(test_support::remove_tree(gone));
    EXPECT_EQ(error_text(local_file_add(*app_, item_id_, gone_token, *picked_)),
              "That file could not be read.");

    // A file that grew past the limit after it was chosen.
    const auto grown = put_file("grows", "x");
    const std::string grown_token = pick(grown);
    // The file had one byte when it was registered, so a size noted at that time would let it
    // through.
    fs::resize_file(grown, kMaxFileBytes + 1);
    EXPECT_EQ(error_text(local_file_add(*app_, item_id_, grown_token, *picked_)), kTooBig);

    EXPECT_EQ(store_bytes(), before);
    EXPECT_TRUE(device_files().empty());
}

TEST_F(ItemFiles, ATokenServesOnce) {
    const std::string token = pick(put_file("a.txt", "a"));
    ASSERT_TRUE(local_file_add(*app_, item_id_, token, *picked_));
    EXPECT_EQ(error_text(local_file_add(*app_, item_id_, token, *picked_)), "Choose the file again.");
    // local_file_take draws on the same tokens as local_file_add, so one spent by adding cannot be
    // taken either.
    EXPECT_EQ(error_text(local_file_take(*app_, token, 100, *picked_)), "Choose the file again.");

    // Spent even when the command fails.
    const std::string other = pick(put_file("b.txt", "b"));
    EXPECT_EQ(error_text(local_file_add(*app_, "local-none", other, *picked_)), "No such item.");
    EXPECT_EQ(error_text(local_file_add(*app_, item_id_, other, *picked_)), "Choose the file again.");
}

TEST_F(ItemFiles, TwentyFilesAtMost) {
    Store store = stored();
    // The records go straight into the store with no device files behind them, so the check at the
    // end sees only what the refused adds left.
    for (int i = 0; i < 20; ++i)
        store.items[0].files.push_back(
            LocalFile{"file-" + std::to_string(i), "n", 1, std::string(32, 'a'), SecretText("k"), 1});
    put_store(store);
    const std::string before = store_bytes();
    EXPECT_EQ(error_text(add_bytes("one-more.txt", "x")), "An item holds at most 20 files.");
    // Content from memory and a chosen path must both meet the limit.
    EXPECT_EQ(error_text(add(put_file("one-more.txt", "x"))), "An item holds at most 20 files.");
    EXPECT_EQ(store_bytes(), before);
    EXPECT_TRUE(device_files().empty()) << "a refused file leaves no device file";
}

TEST_F(ItemFiles, AddingFailuresLeaveNothingBehind) {
    const std::string before = store_bytes();
    {
        // The failure comes after the device file is written, so the add has to take that file
        // away again. The block ends the limit, since the save further down has to succeed.
        testing::WriteLimit full(200);  // room for a small device file, none for the store
        EXPECT_FALSE(add_bytes("a.txt", "small"));
    }
    EXPECT_EQ(store_bytes(), before);
    EXPECT_TRUE(device_files().empty());

    // An item whose stored text would pass 512 KiB with one more file.
    ASSERT_TRUE(local_item_save(Json{{"id", item_id_},
                                     {"item_type", "secure_note"},
                                     {"title", "Papers"},
                                     {"secrets", {{"pad", std::string(kMaxItemJsonBytes - 300, 'x')}}}}));
    const std::string padded = store_bytes();
    // The pad leaves 300 characters below the limit for the rest of the item, which is still
    // enough to save it. The record of one more file, with its id, blob name and key, takes it
    // over.
    EXPECT_EQ(error_text(add_bytes("a.txt", "small")), "This item is too large to keep on this device.");
    EXPECT_EQ(store_bytes(), padded);
    EXPECT_TRUE(device_files().empty());
}

TEST_F(ItemFiles, BytesArgumentChecks) {
    const std::string before = store_bytes();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(kMaxContentChars + 1, 'A'), kTooBig},
        {"not base64!", "That file could not be read."},
        {"YQ", "That file could not be read."},  // padding is required
    };
    for (const auto& [content, text] : cases)
        EXPECT_EQ(error_text(local_file_add_bytes(*app_, item_id_, "a.txt", content)), text);
    EXPECT_EQ(error_text(add_bytes("..", "x")), "That file has no name.");
    EXPECT_EQ(error_text(local_file_add_bytes(*app_, "local-x", "a.txt", "YQ==")), "No such item.");
    // The base64 length lets one byte past 50 MiB through; those bytes are refused only after the
    // item and the name.
    const std::string over = base64_encode(Bytes(kMaxFileBytes + 1, 1));
    // 50 MiB and one byte more both encode to 69,905,068 characters, since 52,428,800 bytes fill
    // the last group of three but for one byte. The length of the text cannot tell them apart; the
    // decoded size can.
    ASSERT_LE(over.size(), kMaxContentChars);
    // The content is too large in all three rows, so the first two show that the item check and
    // the name check each come before the size check. They do not settle which of those two runs
    // first.
    const std::vector<std::tuple<std::string, std::string, std::string>> late = {
        {"local-x", "a.txt", "No such item."},
        {item_id_, "..", "That file has no name."},
        {item_id_, "a.txt", kTooBig},
    };
    for (const auto& [item_id, name, text] : late)
        EXPECT_EQ(error_text(local_file_add_bytes(*app_, item_id, name, over)), text)
            << item_id << " " << name;
    EXPECT_EQ(store_bytes(), before);
    EXPECT_TRUE(device_files().empty());
}

TEST_F(ItemFiles, Remove) {
    const std::string keep = add_file("keep.txt", "k");
    const std::string drop = add_file("drop.txt", "d");
    // Read before the removal, because the record that names the device file goes with it.
    const std::string drop_blob = item().files.at(1).blob;
    EXPECT_EQ(error_text(local_file_remove(*app_, item_id_, "file-none")), "No such file.");
    EXPECT_EQ(error_text(local_file_remove(*app_, "local-none", drop)), "No such item.");

    {
        // With no room to save the store, the removal must fail as a whole. Deleting the device
        // file before the store is saved would leave a record that points to nothing.
        testing::WriteLimit full(64);
        EXPECT_FALSE(local_file_remove(*app_, item_id_, drop));
    }
    EXPECT_EQ(item().files.size(), 2u);
    EXPECT_TRUE(fs::exists(device_dir() / drop_blob))
        << "the device file stays when the store cannot be saved";

    // The same call succeeds once the limit is gone, so the failed try did not spoil the item.
    const auto listing = local_file_remove(*app_, item_id_, drop);
    ASSERT_TRUE(listing) << error_text(listing);
    EXPECT_EQ((*listing)["files"].size(), 1u);
    EXPECT_EQ((*listing)["files"][0]["id"], keep);
    EXPECT_FALSE(fs::exists(device_dir() / drop_blob));

    // A device file already gone does not keep its record.
    ASSERT_TRUE(test_support::remove_tree(device_dir() / item().files.at(0).blob));
    EXPECT_TRUE(local_file_remove(*app_, item_id_, keep));
    EXPECT_TRUE(item().files.empty());
}

TEST_F(ItemFiles, OpeningNeedsTheVaultUnlocked) {
    const std::string file_id = add_file("photo.jpg", "jpeg");
    const std::string unlock_text = "Unlock your vault to open this file.";
    EXPECT_EQ(error_text(local_file_open(*app_, item_id_, file_id, unlocked_)), unlock_text);
    EXPECT_EQ(error_text(local_file_export(item_id_, file_id, 100, unlocked_)), unlock_text);
    EXPECT_EQ(error_text(local_open_bytes(*app_, "a.txt", "YQ==", unlocked_)), unlock_text);
    // The lock is checked before anything is written: not even the folder for open copies exists
    // yet.
    EXPECT_FALSE(fs::exists(open_dir()));
    EXPECT_TRUE(opened_targets().empty());

    // The end time itself already counts as locked. If the clock moves on before the next call the
    // answer stays the same, so the check does not depend on timing.
    channel_->unlocked_until.send(unix_now());  // the unlocked time ends at this very second
    EXPECT_EQ(error_text(local_file_open(*app_, item_id_, file_id, unlocked_)), unlock_text);

    // Nothing to ask whether the vault is unlocked: it counts as locked.
    unlock();
    EXPECT_EQ(error_text(local_file_open(*app_, item_id_, file_id, nullptr)), unlock_text);
    EXPECT_TRUE(opened_targets().empty());
}

TEST_F(ItemFiles, OpenWritesAPrivateCopyForTheOpener) {
    const std::string file_id = add_file("photo.jpg", "jpeg");
    unlock();
    ASSERT_TRUE(local_file_open(*app_, item_id_, file_id, unlocked_));
    // Opening the same file twice must give two copies under the same name, each in a folder of
    // its own, so neither overwrites the other.
    ASSERT_TRUE(local_file_open(*app_, item_id_, file_id, unlocked_));
    const auto targets = opened_targets();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_NE(targets[0], targets[1]);
    for (const fs::path copy : targets) {
        EXPECT_EQ(copy.filename(), "photo.jpg");
        EXPECT_EQ(copy.parent_path().parent_path(), open_dir());
        // The path is open_dir(), then a folder named with 16 hex digits, then the file's own
        // name.
        EXPECT_TRUE(std::regex_match(copy.parent_path().filename().string(), std::regex("[0-9a-f]{16}")));
        EXPECT_EQ(read_bytes(copy), "jpeg");
        // The file and both folders above it give access to the owner alone.
        EXPECT_EQ(mode_of(copy), 0600u);
        EXPECT_EQ(mode_of(copy.parent_path()), 0700u);
    }
    EXPECT_EQ(mode_of(open_dir()), 0700u);

    EXPECT_EQ(error_text(local_file_open(*app_, item_id_, "file-none", unlocked_)), "No such file.");
    EXPECT_EQ(error_text(local_file_open(*app_, "local-none", file_id, unlocked_)), "No such item.");

    // The copy is written before the opener runs, and stays when the opener fails.
    shell_->fail(Op::open, "no program for this file");
    EXPECT_EQ(error_text(local_file_open(*app_, item_id_, file_id, unlocked_)), "no program for this file");
    std::size_t copies = 0;
    // Each folder that holds a copy adds one, as the bool counts as 0 or 1.
    for (const auto& dir : fs::directory_iterator(open_dir())) copies += fs::exists(dir.path() / "photo.jpg");
    // Two copies from the opens that worked and one from the open whose opener failed.
    EXPECT_EQ(copies, 3u);

    // The lock handler removes the whole folder, including the copy whose opener failed.
    open_files_on_lock(*app_, "\"manual\"");
    EXPECT_FALSE(fs::exists(open_dir()));
    EXPECT_TRUE(local_files_close(*app_)) << "closing with nothing open is fine";
}

TEST_F(ItemFiles, OpenBytesKeepsOnlyTheLastNameComponent) {
    // Counts pieces and not bytes: 文 takes three bytes in UTF-8 and 😀 takes four.
    const auto times = [](std::string_view piece, std::size_t count) {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) text += piece;
        return text;
    };
    // The copy's name leaves room in the system's 255 bytes for the 21 bytes write_file_atomic
    // adds to its temporary file: 234 bytes at most, cut between characters, the extension kept
    // where something of the name before it stays too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"../../x.txt", "x.txt"},
        {times("n", 230) + ".txt", times("n", 230) + ".txt"},
        {times("n", 251) + ".txt", times("n", 230) + ".txt"},
        {times("n", 255), times("n", 234)},
        {times("文", 100) + ".pdf", times("文", 76) + ".pdf"},
        {times("文", 255), times("文", 78)},
        {"a" + times("文", 100), "a" + times("文", 77)},
        {times("😀", 70) + ".txt", times("😀", 57) + ".txt"},
        {"a." + times("e", 250), "a." + times("e", 232)},
    };
    unlock();
    for (const auto& [name, copy_name] : cases) {
        const std::size_t before = opened_targets().size();
        ASSERT_TRUE(local_open_bytes(*app_, name, "eA==", unlocked_)) << name;
        ASSERT_EQ(opened_targets().size(), before + 1) << name;
        const fs::path copy = opened_targets().back();
        EXPECT_EQ(copy.filename(), copy_name);
        EXPECT_LE(copy.filename().string().size(), 234u);
        EXPECT_EQ(copy.parent_path().parent_path(), open_dir());
        EXPECT_EQ(read_bytes(copy), "x");
    }
    EXPECT_EQ(error_text(local_open_bytes(*app_, "..", "eA==", unlocked_)), "That file has no name.");
    EXPECT_EQ(error_text(local_open_bytes(*app_, "a.txt", "eA", unlocked_)), "That file could not be read.");
    EXPECT_EQ(error_text(local_open_bytes(*app_, "a.txt", std::string(kMaxContentChars + 1, 'A'), unlocked_)),
              kTooBig);
    // This text is short enough to pass the length check and is refused by its decoded size.
    EXPECT_EQ(
        error_text(local_open_bytes(*app_, "a.txt", base64_encode(Bytes(kMaxFileBytes + 1, 1)), unlocked_)),
        kTooBig);
    // Opening bytes writes copies for the opener but never attaches a file to the item.
    EXPECT_TRUE(stored().items.at(0).files.empty());

    // A file kept under such a name opens the same way.
    for (const auto& [name, copy_name] : cases) {
        const std::string file_id = add_file(name, "kept");
        ASSERT_TRUE(local_file_open(*app_, item_id_, file_id, unlocked_)) << name;
        EXPECT_EQ(fs::path(opened_targets().back()).filename(), copy_name);
        EXPECT_EQ(read_bytes(opened_targets().back()), "kept");
    }
}

TEST_F(ItemFiles, ExportCaps) {
    const std::string file_id = add_file("big.bin", std::string(2000, 'b'));
    unlock();
    EXPECT_TRUE(local_file_export(item_id_, file_id, 2000, unlocked_));
    // The cap itself is allowed and one byte less is not. The text rounds the cap down: 1999 bytes
    // is 1.95 KB and reads as 1 KB.
    EXPECT_EQ(error_text(local_file_export(item_id_, file_id, 1999, unlocked_)),
              "big.bin is larger than File Manager takes (1 KB).");
    EXPECT_EQ(error_text(local_file_export(item_id_, "file-none", 10, unlocked_)), "No such file.");

    EXPECT_TRUE(local_file_export(item_id_, file_id, UINT64_MAX, unlocked_));

    // No command keeps more than 50 MiB, so a device file past that is not one of ours and does not
    // open: a cap above 50 MiB never lets a larger file out.
    auto sealed = seal_device_file(data_dir(), {DeviceFileKind::kept, item_id_, "file-huge"},
                                   Bytes(kMaxFileBytes + 1, 'h'));
    ASSERT_TRUE(sealed) << error_text(sealed);
    Store store = stored();
    // The record agrees with the sealed file in id, size, blob and key, so nothing but the size
    // stands in the way of opening it.
    store.items[0].files.push_back(
        LocalFile{"file-huge", "huge.bin", kMaxFileBytes + 1, sealed->blob, sealed->key, 1});
    put_store(store);
    EXPECT_EQ(error_text(local_file_export(item_id_, "file-huge", UINT64_MAX, unlocked_)),
              "this device's file could not be opened");
}

TEST_F(ItemFiles, TakeReadsAChosenFileUnderTheCap) {
    // Picks the path anew for each call, as a token serves once.
    const auto take = [&](const fs::path& p, std::uint64_t cap) {
        return local_file_take(*app_, pick(p), cap, *picked_);
    };
    // Five bytes under a cap of five: the cap is inclusive.
    const auto taken = take(put_file("note.txt", "hello"), 5);
    ASSERT_TRUE(taken) << error_text(taken);
    EXPECT_EQ(taken->text, R"({"name":"note.txt","size":5,"content":"aGVsbG8="})");

    // 10,485,760 bytes is exactly 10 MiB, so the text gives a whole number without a decimal.
    EXPECT_EQ(error_text(take(sparse_file("eleven", 11'000'000), 10'485'760)), "A file is at most 10 MB.");
    // A cap of 0 still lets an empty file through, and its content is an empty string rather than
    // a missing member.
    EXPECT_EQ(take(put_file("empty", ""), 0).value().text, R"({"name":"empty","size":0,"content":""})");
    EXPECT_EQ(error_text(take(put_file("one", "1"), 0)), "A file is at most 0 bytes.");
    // A larger cap does not lift the limit of kMaxFileBytes, and the text then names that limit.
    EXPECT_EQ(error_text(take(sparse_file("over", kMaxFileBytes + 1), UINT64_MAX)), kTooBig);
    // A token that was never registered gets the same text as a spent one.
    EXPECT_EQ(error_text(local_file_take(*app_, "0123", 10, *picked_)), "Choose the file again.");
}

// GTK's start-up switches the desktop to the person's locale; a size still reads "9.5 MB" there.
TEST_F(ItemFiles, SizesReadTheSameInAGermanLocale) {
    test_support::GermanLocale german;
    // Without the locale in force the texts below would match anyway and prove nothing. German
    // writes a decimal comma, so a size formatted through the locale would read "9,5 MB".
    ASSERT_TRUE(german.in_effect());
    EXPECT_EQ(size_text(10'000'000), "9.5 MB");
    EXPECT_EQ(size_text(1'572'864), "1.5 MB");
    EXPECT_EQ(size_text(52'428'799), "50.0 MB");
    EXPECT_EQ(
        error_text(local_file_take(*app_, pick(sparse_file("eleven", 11'000'000)), 10'000'000, *picked_)),
        "A file is at most 9.5 MB.");
}

TEST(SizeText, Forms) {
    // KB is cut down to a whole number: 1536 gives 1 KB and 1,048,575 gives 1023 KB. MB is whole
    // when it divides evenly and otherwise rounded to one decimal, so one byte below 50 MiB reads
    // "50.0 MB" while 50 MiB itself reads "50 MB".
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 bytes"},         {1023, "1023 bytes"},    {1024, "1 KB"},         {1536, "1 KB"},
        {1'048'575, "1023 KB"}, {1'048'576, "1 MB"},     {10'000'000, "9.5 MB"}, {52'428'800, "50 MB"},
        {1'572'864, "1.5 MB"},  {52'428'799, "50.0 MB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace tavlin::local_vault
