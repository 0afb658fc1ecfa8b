/*
 * Covers the device-only store from its text to its file: writing and reading the exact JSON,
 * sealing it under the data key, loading it with the locks held, and sweeping files that the store
 * no longer names. One sample store and its expected text serve many of the tests, so a change to
 * the format shows up in both directions. The disk tests arrange the key, the store file and the
 * data folder separately, because the outcome depends on which of them exist. Read-only and full
 * disks are imitated in a child process, which reports back by its exit code.
 */
#include "local_vault/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/encoding.hpp"
#include "local_vault/device_vault_fixture.hpp"
#include "local_vault/envelope.hpp"
#include "support/file_lock_probe.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::local_vault {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Both are 32 lowercase hex digits, the only form accepted as the name of a device file. The
// sample store names them and the sweep tests create files under them, so the two uses must stay
// in step.
const std::string kBlobA(32, 'a');
const std::string kBlobB = "0123456789abcdef0123456789abcdef";

// Builds one item with every member filled and one with only the required ones, plus a cache
// entry. It must match kSampleText member for member.
Store sample_store() {
    LocalItem item;
    item.id = "local-1";
    item.item_type = "login";
    item.title = "Mail";
    // Parsed with its members in descending order; they are written back in ascending order.
    item.fields = Json::parse(R"({"b":{"z":1,"a":[{"y":2,"x":"q"}]},"a":"é\"\\\n\t\u0001\u001f)"
                              "\x7f"
                              R"("})");
    // The secrets are parsed straight into their own JSON type, unlike the fields above, which are
    // ordinary JSON.
    item.secrets = parse_json<SecretJson>(R"({"password":"pw","pin":1234})").value();
    item.files = {LocalFile{"file-1", "scan.pdf", 3, kBlobA, SecretText("a2V5"), 5}};
    item.created_at = 1;
    item.updated_at = 2;
    // Has no fields, secrets or files, to show how empty members are written.
    LocalItem bare;
    bare.id = "local-2";
    bare.item_type = "secure_note";
    bare.title = "Note";
    bare.created_at = 3;
    bare.updated_at = 3;
    return Store{{item, bare}, {CachedFile{"v-item", "v-att", "a.txt", 9, kBlobB, SecretText("a2V5"), 7}}};
}

// The sample as it must be written, byte for byte. Members of the store's own types keep a fixed
// order, while names inside fields and secrets ascend. Control characters below a space are
// escaped, but é and the 0x7f character are written as they are. The second item shows that empty
// fields and secrets appear as {} while an empty file list is left out. The 0x7f stands in a
// literal of its own because a raw string would not read the escape.
const std::string kSampleText =
    R"({"items":[{"id":"local-1","item_type":"login","title":"Mail",)"
    R"("fields":{"a":"é\"\\\n\t\u0001\u001f)"
    "\x7f"
    R"(","b":{"a":[{"x":"q","y":2}],"z":1}},)"
    R"("secrets":{"password":"pw","pin":1234},)"
    R"("files":[{"id":"file-1","name":"scan.pdf","size":3,"blob":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","key":"a2V5","added_at":5}],)"
    R"("created_at":1,"updated_at":2},)"
    R"({"id":"local-2","item_type":"secure_note","title":"Note","fields":{},"secrets":{},"created_at":3,"updated_at":3}],)"
    R"("cache":[{"item_id":"v-item","attachment_id":"v-att","name":"a.txt","size":9,)"
    R"("blob":"0123456789abcdef0123456789abcdef","key":"a2V5","cached_at":7}]})";

TEST(DeviceStoreText, IsWrittenExactly) {
    // An empty store still writes its items, but leaves the cache out.
    EXPECT_EQ(device_store_json(Store{}).value(), R"({"items":[]})");
    EXPECT_EQ(device_store_json(sample_store()).value(), kSampleText);
    EXPECT_EQ(
        stored_item_json(sample_store().items[1]).value(),
        R"({"id":"local-2","item_type":"secure_note","title":"Note","fields":{},"secrets":{},"created_at":3,"updated_at":3})");
}

TEST(DeviceStoreText, ReadsBackWhatItWrites) {
    auto store = parse_device_store(kSampleText);
    ASSERT_TRUE(store) << failure_text(store.error());
    // The stores are compared by writing the parsed one out again, which covers each member the
    // text holds.
    EXPECT_EQ(device_store_json(*store).value(), kSampleText);
}

TEST(DeviceStoreText, ReadingRules) {
    // Leaves out fields, secrets and files, which have defaults. The file below has every member,
    // since none of them may be missing.
    const std::string item = R"({"id":"i","item_type":"key","title":"t","created_at":1,"updated_at":2})";
    const std::string file = R"({"id":"f","name":"n","size":1,"blob":"b","key":"k","added_at":3})";
    struct Case {
        std::string text;
        bool ok;
    };
    // Objects may also be given as arrays in member order. A known member may not repeat, and a
    // default applies only when a member is absent, so a null in its place is refused. Numbers
    // must be whole and fit 64 bits without a sign: 18446744073709551615 is the largest that
    // passes, one more fails, and so do -1 and 1.0. White space may surround the text, but nothing
    // else may follow it.
    const std::vector<Case> cases = {
        {R"({"items":[]})", true},
        {" \n{\"items\":[]}\t ", true},
        {R"({"items":[],"cache":[],"note":"skipped"})", true},
        {R"({"note":1,"note":2,"items":[]})", true},  // an unknown member may repeat
        {R"({"items":[],"items":[]})", false},
        {R"({"cache":[]})", false},
        {R"({"items":[]} x)", false},
        {R"({"items":{}})", false},
        {R"([[]])", true},
        {R"([[],[]])", true},
        {R"([[],[],1])", false},
        {R"([])", false},
        {R"({"items":[)" + item + "]}", true},
        {R"({"items":[["i","key","t",{},{},[],1,2]]})", true},
        {R"({"items":[["i","key","t",{},{},[],1]]})", false},  // only trailing defaults may be left out
        {R"({"items":[["i","key","t",{},{},[],1,2,3]]})", false},
        {R"({"items":[{"id":"i","id":"j","item_type":"key","title":"t","created_at":1,"updated_at":2}]})",
         false},
        {R"({"items":[{"id":"i","item_type":"key","title":"t","created_at":1}]})", false},
        {R"({"items":[{"id":"i","item_type":"key","title":"t","fields":null,"created_at":1,"updated_at":2}]})",
         false},
        {R"({"items":[{"id":"i","item_type":"key","title":"t","secrets":[],"created_at":1,"updated_at":2}]})",
         false},
        {R"({"items":[{"id":"i","item_type":"key","title":"t","created_at":-1,"updated_at":2}]})", false},
        {R"({"items":[{"id":"i","item_type":"key","title":"t","created_at":1.0,"updated_at":2}]})", false},
        {R"({"items":[{"id":"i","item_type":"key","title":"t","created_at":18446744073709551616,"updated_at":2}]})",
         false},
        {R"({"items":[{"id":"i","item_type":"key","title":"t","created_at":18446744073709551615,"updated_at":2}]})",
         true},
        {R"({"items":[{"id":7,"item_type":"key","title":"t","created_at":1,"updated_at":2}]})", false},
        {R"({"items":[{"id":"i","item_type":"key","title":"t","files":[)" + file +
             R"(],"created_at":1,"updated_at":2}]})",
         true},
        {R"({"items":[{"id":"i","item_type":"key","title":"t","files":[["f","n",1,"b","k",3]],"created_at":1,"updated_at":2}]})",
         true},
        {R"({"items":[{"id":"i","item_type":"key","title":"t","files":[{"id":"f","name":"n","size":1,"size":1,"blob":"b","key":"k","added_at":3}],"created_at":1,"updated_at":2}]})",
         false},
        {R"({"items":[{"id":"i","item_type":"key","title":"t","files":[{"id":"f","name":"n","blob":"b","key":"k","added_at":3}],"created_at":1,"updated_at":2}]})",
         false},
        {R"({"items":[],"cache":[{"item_id":"a","attachment_id":"b","name":"n","size":1,"blob":"x","key":"k"}]})",
         false},
        {R"({"items":[],"cache":[["a","b","n",1,"x","k",2]]})", true},
        {R"({"items":[],"cache":[{"item_id":"a","item_id":"a","attachment_id":"b","name":"n","size":1,"blob":"x","key":"k","cached_at":2}]})",
         false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_device_store(c.text).has_value(), c.ok) << c.text;
}

TEST(DeviceStoreText, RepeatedNamesInsideValuesKeepTheLast) {
    // Inside fields and secrets a repeated name is accepted and the last value wins, at any depth.
    // That differs from the store's own members, where a repeat makes the whole text unreadable.
    auto store = parse_device_store(
        R"({"items":[{"id":"i","item_type":"key","title":"t","fields":{"a":1,"a":2,"n":{"x":1,"x":3}},)"
        R"("secrets":{"s":"old","s":"new"},"created_at":1,"updated_at":2}]})");
    ASSERT_TRUE(store) << failure_text(store.error());
    EXPECT_EQ(store->items[0].fields, Json::parse(R"({"a":2,"n":{"x":3}})"));
    EXPECT_EQ(plain_json(store->items[0].secrets), Json::parse(R"({"s":"new"})"));
}

TEST(DeviceStoreText, ReadsBackTheDeepestValueItMayHold) {
    LocalItem item{.id = "i", .item_type = "key", .title = "t"};
    Json deep = 1;
    // Starts at 1, so it wraps the number in one array fewer than kMaxValueDepth; the fields
    // object is the remaining level. The assertion on json_depth guards this count, as a value
    // less deep would pass without testing the limit.
    for (std::size_t i = 1; i < kMaxValueDepth; ++i) deep = Json::array({deep});
    item.fields["deep"] = deep;
    ASSERT_EQ(json_depth(item.fields), kMaxValueDepth);
    auto back = parse_device_store(device_store_json(Store{{item}, {}}).value());
    ASSERT_TRUE(back) << failure_text(back.error());
    EXPECT_EQ(back->items[0].fields, item.fields);
}

TEST(ItemListing, NamesOnlySecretsThatHoldAValue) {
    LocalItem item{.id = "local-1", .item_type = "login", .title = "Mail"};
    item.fields = Json::parse(R"({"user":"me"})");
    // Empty text, null and an empty list do not count as set, but false does. The names are given
    // out of order here and must come out ascending.
    item.secrets = secret_json(Json::parse(
        R"({"b_text":"x","c_empty":"","d_null":null,"a_false":false,"e_list":[],"f_obj":{"k":1}})"));
    // The listing shows the id, name, size and time of this file. Its blob and its key must not
    // appear in the expected text.
    item.files = {LocalFile{"file-1", "a.txt", 3, kBlobA, SecretText("secret-key"), 9}};
    item.created_at = 10;
    item.updated_at = 11;
    EXPECT_EQ(
        write_json(item_listing(item)).value(),
        R"({"id":"local-1","item_type":"login","title":"Mail","fields":{"user":"me"},)"
        R"("secret_fields_set":["a_false","b_text","f_obj"],)"
        R"("files":[{"id":"file-1","name":"a.txt","size":3,"added_at":9}],"created_at":10,"updated_at":11})");

    // Unlike the stored text, the listing writes an empty file list as [], so a reader finds the
    // same members for every item.
    const LocalItem empty{.id = "local-2", .item_type = "key", .title = "K"};
    EXPECT_EQ(
        write_json(item_listing(empty)).value(),
        R"({"id":"local-2","item_type":"key","title":"K","fields":{},"secret_fields_set":[],"files":[],"created_at":0,"updated_at":0})");
}

TEST(DeviceStoreLookups, FindsTheFirstItemByExactId) {
    std::vector<LocalItem> items(3);
    items[0].id = "local-a";
    items[1].id = "local-b";
    items[2].id = "local-b";
    // Two items share this id, and the pointer must be to the first of them in the vector itself,
    // not to a copy. The loop then shows that case, an added space or a mere beginning of an id
    // does not match.
    EXPECT_EQ(find_local_item(items, "local-b").value(), &items[1]);
    for (const std::string id : {"local-B", "local-b ", "", "local-"})
        EXPECT_EQ(error_text(find_local_item(items, id)), "No such item.") << id;
}

TEST(DeviceStoreLookups, DeviceFilePathTakesOnlyBlobNames) {
    const std::filesystem::path dir = "/data";
    EXPECT_EQ(device_file_path(dir, kBlobB).value(), dir / "device-only-files" / kBlobB);
    // Several of these are exactly 32 characters long, so length alone would not stop them: one
    // holds a slash, one a dot, one the letter g, and two have capitals. Accepting the slash would
    // let a name lead into another folder.
    for (const std::string& blob :
         std::vector<std::string>{std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'),
                                  "0123456789ABCDEF0123456789abcdef", std::string(30, 'a') + "/a",
                                  std::string(31, 'a') + ".", std::string(32, 'g'), std::string()})
        EXPECT_EQ(error_text(device_file_path(dir, blob)), "this device's file could not be opened") << blob;
}

TEST(DeviceStoreText, WhiteSpaceRules) {
    // Folds spaces, tabs, line breaks, the no-break space and the ideographic space alike into
    // single spaces, and drops them at the ends. Text made only of white space comes out empty.
    EXPECT_EQ(collapse_space(" \t My\u00a0 \n  mail\u3000box \r"), "My mail box");
    EXPECT_EQ(collapse_space(" \t \u2028"), "");
    EXPECT_EQ(collapse_space("a\xff b"), "a\xff b");  // a stray byte is kept, never taken for a space
    EXPECT_EQ(trim_space("\u00a0 a b\t"), "a b");
    EXPECT_EQ(trim_space("   "), "");
    EXPECT_EQ(trim_space("x"), "x");
}

// ---- files on disk --------------------------------------------------------------------------------

class DeviceStoreFiles : public DeviceVaultTest {};

TEST_F(DeviceStoreFiles, MissingFileAndNoKeyCreatesAKeyOnlyWhenAsked) {
    fs::create_directories(data_dir());
    // The last argument says whether a key may be made. With false, a device that holds nothing
    // answers with an empty store and no key, and is left as it was.
    auto plain = load_device_store(*keys_, data_dir(), false);
    ASSERT_TRUE(plain) << plain.error().text();
    EXPECT_TRUE(plain->store.items.empty());
    EXPECT_FALSE(plain->key);
    EXPECT_FALSE(data_key());

    auto created = load_device_store(*keys_, data_dir(), true);
    ASSERT_TRUE(created) << created.error().text();
    ASSERT_TRUE(created->key);
    const auto kept = data_key();
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 32u);
    // The key handed back must be the one kept in the key store; otherwise the next save would
    // seal the store under a key that nobody can find again.
    EXPECT_TRUE(std::ranges::equal(*kept, created->key->view()));
    EXPECT_FALSE(fs::exists(store_path()));
    // Making the key writes nothing to the data folder: no store until something is saved, and no
    // lock file, as this function takes no lock itself.
    EXPECT_TRUE(fs::is_empty(data_dir()));
}

TEST_F(DeviceStoreFiles, MissingFileWithAKeyIsAnEmptyStoreUnderThatKey) {
    fs::create_directories(data_dir());
    const Bytes key = make_key();
    // Making a key is allowed here, but one is already kept and has to be used. Replacing it would
    // make anything sealed under it unreadable.
    auto loaded = load_device_store(*keys_, data_dir(), true);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_TRUE(std::ranges::equal(loaded->key->view(), key));
    EXPECT_EQ(*data_key(), key);
}

TEST_F(DeviceStoreFiles, SavesASealedFileThatLoadsBack) {
    put_store(sample_store());
    EXPECT_EQ(mode_of(store_path()), 0600u);
    const std::string sealed = read_bytes(store_path());
    auto envelope = parse_json<OrderedJson>(sealed);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->begin().key(), "v");
    // Opens the file by hand with the key and the context, apart from the loading code, so that a
    // mistake made the same way in saving and loading would still be noticed.
    auto plain = open_envelope(*data_key(), "tavlin-vault/device-only/v1", byte_view(sealed));
    ASSERT_TRUE(plain);
    EXPECT_EQ(text_view(plain->view()), kSampleText);
    EXPECT_EQ(device_store_json(stored()).value(), kSampleText);
}

TEST_F(DeviceStoreFiles, UnreadableStoresFailWithTheirTexts) {
    const std::string lost = "this device's key for its own items is missing, so they cannot be opened";
    const std::string damaged = "this device's own items could not be opened";
    // Builds the answer for a store path that holds something other than a regular file. It names
    // the file, the folder and the kind of thing found.
    const auto not_regular = [&](std::string_view what) {
        return "device-only.vault in " + data_dir().string() + " is " + std::string(what) +
               ", not a regular file, so it was not opened";
    };
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string text;
    };
    // Writes a store file sealed under a chosen key and context, which allows files that the
    // saving code would not produce.
    const auto seal = [this](ByteView key, std::string_view context, std::string_view plain) {
        fs::create_directories(data_dir());
        write_bytes(store_path(), seal_envelope(key, context, byte_view(plain)).value());
    };
    // Wherever the fault lies in the file, a key is made first, since a missing key would be
    // answered before the file is looked at. A wrong key, a wrong context, text without items and
    // something that is no envelope all get the same answer, so the person is not told which it
    // was.
    const std::vector<Case> cases = {
        {"key gone",
         [&] {
             put_store(Store{});
             ASSERT_TRUE(keys_->remove(kDataKeyService, kDataKeyAccount));
         },
         lost},
        {"other key",
         [&] {
             // The key that is kept and the key the file is sealed under differ, so a key is found
             // but does not open the file.
             make_key();
             seal(Bytes(32, 7), "tavlin-vault/device-only/v1", R"({"items":[]})");
         },
         damaged},
        {"other context", [&] { seal(make_key(), "tavlin-vault/share-history/v1", R"({"items":[]})"); },
         damaged},
        {"no items", [&] { seal(make_key(), "tavlin-vault/device-only/v1", R"({"cache":[]})"); }, damaged},
        {"not an envelope",
         [&] {
             make_key();
             fs::create_directories(data_dir());
             write_bytes(store_path(), "{}");
         },
         damaged},
        {"key store refuses",
         [&] {
             put_store(Store{});
             // Reading is made to fail only after the store has been put in place, as doing that
             // needs the key.
             keys_->fail_reads("locked");
         },
         "the device key store refused: locked"},
        {"a folder",
         [&] {
             make_key();
             fs::create_directories(store_path());
         },
         not_regular("a folder")},
        // A link is not followed, even to a store that would open.
        {"a symbolic link",
         [&] {
             // The store behind the link is whole and its key is kept, so only the link itself can
             // be the reason for the refusal.
             put_store(sample_store());
             fs::rename(store_path(), home_ / "elsewhere.vault");
             fs::create_symlink(home_ / "elsewhere.vault", store_path());
         },
         not_regular("a symbolic link")},
        {"a named pipe",
         [&] {
             make_key();
             fs::create_directories(data_dir());
             ASSERT_EQ(mkfifo(store_path().c_str(), 0600), 0);
         },
         not_regular("a named pipe")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no data folder, no key and no failure set, whatever the case
        // before it left behind.
        ASSERT_TRUE(test_support::remove_tree(data_dir()));
        keys_->fail_reads(std::nullopt);
        ASSERT_TRUE(keys_->remove(kDataKeyService, kDataKeyAccount));
        c.arrange();
        // Only a regular file is read, because opening a pipe without a writer would wait for
        // ever. The check follows links, so in the link case it is the linked store that must stay
        // unchanged.
        const std::string before = fs::is_regular_file(store_path()) ? read_bytes(store_path()) : "";
        // Asks for a key to be made if needed, which is the harder setting: even so, a store whose
        // key is lost must not be given a new one.
        auto loaded = load_device_store(*keys_, data_dir(), true);
        EXPECT_EQ(error_text(loaded), c.text);
        // Reads are allowed again before the key is looked for, so that an injected failure cannot
        // pass for a missing key.
        keys_->fail_reads(std::nullopt);
        if (c.text == lost) {
            EXPECT_FALSE(data_key()) << "a lost key is never replaced";
        }
        if (fs::is_regular_file(store_path())) {
            EXPECT_EQ(read_bytes(store_path()), before);
        }
    }
}

// Both locks: the process's own, and the lock file that another process on the same home folder
// would wait for.
TEST_F(DeviceStoreFiles, OpenedStoreHoldsTheLocksUntilItIsDropped) {
    make_key();
    const fs::path lock_file = data_dir() / kVaultFilesLockName;
    {
        auto opened = open_device_store(*keys_, false);
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_FALSE(vault_files_lock().try_lock());
        EXPECT_TRUE(test_support::file_lock_held(lock_file));
    }
    ASSERT_TRUE(vault_files_lock().try_lock());
    // The successful try_lock above took the lock for this test. It must be given back, because
    // opening the store below needs it again.
    vault_files_lock().unlock();
    EXPECT_FALSE(test_support::file_lock_held(lock_file));
    keys_->fail_reads("locked");
    // The locks are taken before the key is read, so a refused read has to release them on its way
    // out. If it did not, each later opening would be stuck.
    EXPECT_FALSE(open_device_store(*keys_, false));
    ASSERT_TRUE(vault_files_lock().try_lock()) << "a failed load releases the lock";
    vault_files_lock().unlock();
    EXPECT_FALSE(test_support::file_lock_held(lock_file)) << "a failed load releases the lock file";
}

// Two processes making the first data key at once would each keep their own, and one store would
// be sealed under a key no longer kept: the key is read and made under the lock file.
TEST_F(DeviceStoreFiles, TheDataKeyIsReadAndMadeUnderTheLockFile) {
    // Notes for each call whether the lock file is held at that moment, so the test sees the state
    // during the calls and not only after them.
    test_support::LockWatchingKeyStore keys(data_dir() / kVaultFilesLockName);
    {
        auto opened = open_device_store(keys, true);
        ASSERT_TRUE(opened) << opened.error().text();
        ASSERT_TRUE(opened->key);
    }
    // Exactly one read and then one write of the key, both under the lock. Making a key without
    // reading first could replace one that another process had just kept.
    EXPECT_EQ(keys.calls, (std::vector<std::string>{"read held", "store held"}));
}

TEST_F(DeviceStoreFiles, ALockFileThatCannotBeUsedStopsTheLoad) {
    put_store(Store{});
    const fs::path lock_file = data_dir() / kVaultFilesLockName;
    // A folder of that name cannot be opened as a lock file. Loading must then stop with the
    // reason, since going on would mean working without the lock.
    fs::create_directory(lock_file);
    auto opened = open_device_store(*keys_, true);
    EXPECT_EQ(error_text(opened),
              "the lock file " + lock_file.string() + " could not be used: Is a directory");
    ASSERT_TRUE(vault_files_lock().try_lock()) << "the process's lock is released too";
    vault_files_lock().unlock();
}

// Runs `body` in a child process with a mount namespace of its own, so it can mount over the data
// folder without the rest of the machine seeing it; the child's exit code is the answer (0 passes,
// 77 when mounts are not allowed here, anything else names the step that failed).
int in_own_mounts(const std::function<int()>& body) {
    const pid_t child = ::fork();
    // The child leaves through _exit, so it runs neither the exit handlers nor the fixture's
    // clean-up that it shares with the parent by copy. Failed expectations in the child would not
    // reach the parent either, which is why the body answers with a number.
    if (child == 0) {
        // A new namespace can still pass its mounts on to the one it came from. Marking everything
        // private, from the root down, stops that before the body mounts anything.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(77);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives 100 plus the signal number, for example 111 for signal 11,
    // which stays clear of the step numbers and of 77.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST_F(DeviceStoreFiles, AReadOnlyDataFolderIsStillReadAndAChangeFailsClearly) {
    // Saved before the folder is made read-only, as it could not be written afterwards.
    put_store(sample_store());
    const fs::path dir = data_dir();
    const int code = in_own_mounts([&] {
        // Two mounts are needed: the first bind ignores the read-only flag, so the folder is bound
        // onto itself and then remounted read-only. Both vanish with the child.
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return 77;
        // No lock file could be made here, so the read holds none; it reads all the same.
        auto opened = open_device_store(*keys_, false);
        if (!opened) return 1;
        if (opened->store.items.size() != sample_store().items.size()) return 2;
        // The store opens although the folder cannot be written, so the failure shows up only at
        // the save. Its text must carry the system's reason.
        auto saved = opened->save();
        if (saved || saved.error().text().find("Read-only file system") == std::string::npos) return 3;
        return 0;
    });
    if (code == 77) GTEST_SKIP() << "mounts are not allowed here";
    EXPECT_EQ(code, 0) << "1: the store was not read; 2: it read wrong; 3: the change did not fail clearly";
    // With the lock file there (made by a write before), the read takes it shared.
    ASSERT_TRUE(open_device_store(*keys_, false));
    ASSERT_TRUE(fs::exists(dir / kVaultFilesLockName));
    const int shared = in_own_mounts([&] {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return 77;
        auto opened = open_device_store(*keys_, false);
        if (!opened) return 1;
        // Held shared: an exclusive ask on the same file is refused while the store is open.
        const int probe = ::open((dir / kVaultFilesLockName).c_str(), O_RDONLY | O_CLOEXEC);
        // Any other error would also make the call fail, so errno is checked: only EWOULDBLOCK
        // means that someone holds the lock.
        const bool held = probe >= 0 && ::flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (probe >= 0) ::close(probe);
        return held ? 0 : 4;
    });
    EXPECT_EQ(shared, 0) << "1: the store was not read; 4: the lock file was not held";
}

TEST_F(DeviceStoreFiles, AFullDiskSaysWhatWasNotSaved) {
    const fs::path dir = data_dir();
    fs::create_directories(dir);
    // The key is made before the small disk is mounted over the folder, and is handed to the save
    // directly. The full disk is then the only thing that can go wrong.
    const Bytes key = make_key();
    const int code = in_own_mounts([&] {
        // A 64 KiB disk in memory is mounted over the data folder, so it fills at once and only
        // the child sees it.
        if (::mount("tavlin-full", dir.c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) return 77;
        // Filled to the last block, then a change is asked.
        const std::string block(4096, 'x');
        FILE* filler = std::fopen((dir / "filler").c_str(), "w");
        if (filler == nullptr) return 1;
        // Flushes after each block of 4096 bytes. Otherwise the data would wait in the stream's
        // buffer and the loop would learn late that the disk is full.
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() &&
               std::fflush(filler) == 0) {
        }
        std::fclose(filler);
        auto saved = save_device_store(dir, key, sample_store());
        if (saved) return 2;
        const std::string expected =
            "The disk is full: the change to the device-only items was not saved (No space left on device).";
        if (saved.error().text() != expected) {
            // The exit code can say only that the words differ, so the words themselves go to the
            // error output.
            std::fprintf(stderr, "answered: %s\n", saved.error().text().c_str());
            return 3;
        }
        // Nothing half-written is left behind.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename() != "filler") return 4;
        return 0;
    });
    if (code == 77) GTEST_SKIP() << "mounts are not allowed here";
    EXPECT_EQ(code, 0) << "2: the save passed; 3: other words; 4: a file was left";
}

TEST_F(DeviceStoreFiles, StaleDeviceFilesSweep) {
    // Names that are not in blob form: capitals, one character too few, one too many, and two with
    // a dot. The sweep must leave them alone in every state.
    const std::vector<std::string> others = {std::string(32, 'A'), std::string(31, 'c'), std::string(33, 'c'),
                                             "notes.txt", kBlobB + ".tmp"};
    // Has the right form, but neither an item nor the cache names it, so it is the one file to go
    // when the store can be read.
    const std::string stale = std::string(32, 'e');
    const auto lay_out = [&] {
        fs::create_directories(device_dir());
        for (const auto& name : others) write_bytes(device_dir() / name, "x");
        for (const auto& name : {kBlobA, kBlobB, stale}) write_bytes(device_dir() / name, "x");
    };
    // The expected names are sorted because the comparison with device_files() depends on their
    // order.
    auto all = [&] {
        std::vector<std::string> names = others;
        names.insert(names.end(), {kBlobA, kBlobB, stale});
        std::ranges::sort(names);
        return names;
    };
    auto without = [&](std::vector<std::string> names, const std::vector<std::string>& gone) {
        std::erase_if(names, [&](const auto& n) { return std::ranges::find(gone, n) != gone.end(); });
        return names;
    };

    // No key and no store: nothing is judged.
    lay_out();
    // With neither key nor store there is nothing to say which files are in use, so deleting would
    // be a guess.
    clear_stale_device_files(*keys_);
    EXPECT_EQ(device_files(), all());

    // A store that cannot be opened: nothing is deleted either.
    put_store(sample_store());
    // The store is there but its key is not. The files it names may still matter once the key is
    // back, so all of them must stay.
    ASSERT_TRUE(keys_->remove(kDataKeyService, kDataKeyAccount));
    clear_stale_device_files(*keys_);
    EXPECT_EQ(device_files(), all());

    // The store names kBlobA (an item's file) and kBlobB (a cache entry).
    make_key();
    // The old store was sealed under the key removed above. It has to go before the sample can be
    // stored again under the new key.
    ASSERT_TRUE(test_support::remove_tree(store_path()));
    put_store(sample_store());
    clear_stale_device_files(*keys_);
    EXPECT_EQ(device_files(), without(all(), {stale}));

    // A key without a store: the store is empty, so every blob-named file goes.
    ASSERT_TRUE(test_support::remove_tree(store_path()));
    // The last sweep removed the stale file, so the full set is written again to give this case
    // something to delete.
    lay_out();
    clear_stale_device_files(*keys_);
    EXPECT_EQ(device_files(), without(all(), {kBlobA, kBlobB, stale}));
}

// Temporary files of writers killed half-way go at every start, whether or not the store opens.
TEST_F(DeviceStoreFiles, StartUpSweepRemovesLeftoverTemporaries) {
    // A leftover carries the final file's name, a dot, 16 hex digits and ".tmp". The two other
    // files laid out below end in ".tmp" too but lack the digits, so they must not be taken for
    // leftovers.
    const std::string in_data = "device-only.vault.0123456789abcdef.tmp";
    const std::string in_device_dir = kBlobA + ".fedcba9876543210.tmp";
    const auto lay_out = [&] {
        fs::create_directories(device_dir());
        write_bytes(data_dir() / in_data, "half a store");
        write_bytes(device_dir() / in_device_dir, "half a file");
        write_bytes(data_dir() / "notes.tmp", "x");
        write_bytes(device_dir() / (kBlobB + ".tmp"), "x");
    };
    // Tells which of the four files still exist, in the order they are laid out: the two leftovers
    // first, then the two that only look similar.
    const auto left = [&] {
        return std::vector<bool>{fs::exists(data_dir() / in_data), fs::exists(device_dir() / in_device_dir),
                                 fs::exists(data_dir() / "notes.tmp"),
                                 fs::exists(device_dir() / (kBlobB + ".tmp"))};
    };
    const std::vector<bool> swept = {false, false, true, true};

    // No key and no store.
    lay_out();
    clear_stale_device_files(*keys_);
    EXPECT_EQ(left(), swept);

    // A store whose key is gone.
    put_store(sample_store());
    ASSERT_TRUE(keys_->remove(kDataKeyService, kDataKeyAccount));
    // Laid out again, since the first sweep removed the leftovers.
    lay_out();
    clear_stale_device_files(*keys_);
    EXPECT_EQ(left(), swept);
    // Only the temporaries go. The store itself cannot be opened here, but it must be kept in case
    // its key is found again.
    EXPECT_TRUE(fs::exists(store_path()));
}

TEST_F(DeviceStoreFiles, RemoveDeviceFileIgnoresWhatItCannotDo) {
    fs::create_directories(device_dir());
    write_bytes(device_dir() / kBlobA, "x");
    write_bytes(home_ / "outside", "x");
    remove_device_file(data_dir(), kBlobA);
    // The second removal finds no file and must pass quietly, so callers need not check first.
    remove_device_file(data_dir(), kBlobA);
    // Not in the form of a blob name, so it is ignored and not followed as a path out of the
    // device folder.
    remove_device_file(data_dir(), "../../../outside");
    EXPECT_FALSE(fs::exists(device_dir() / kBlobA));
    EXPECT_TRUE(fs::exists(home_ / "outside"));
}

}  // namespace
}  // namespace tavlin::local_vault
