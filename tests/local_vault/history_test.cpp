/*
 * Runs a sealed share history through loading, paging in, listing, state and clearing, against a
 * temporary folder and an in-memory key store. The fixture seals a chosen text or store straight
 * into share-history.vault, the call under test works on that file, and the helpers open it again
 * to compare exact text. Both sides use the one data key held in `keys`. The helper key() makes
 * that key when it is absent, so a test that asserts on has_key() must do so before it seals or
 * opens anything itself. Scope names, event records and event order are checked without the
 * fixture, as they need neither file nor key.
 */
#include "local_vault/history.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "local_vault/envelope.hpp"
#include "support/file_bytes.hpp"
#include "support/file_lock_probe.hpp"
#include "support/temp_home.hpp"

namespace tavlin::local_vault {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;

// An event as a page delivers it, without a scope. The record kept in the store has one, which
// stored_event() adds, so the two builders must not be swapped in expectations.
Json event(std::string id, std::string at, std::string kind = "shared") {
    return Json{{"id", std::move(id)}, {"event", std::move(kind)}, {"at", std::move(at)}};
}

// Members of `extra` win over those of `base`, and the result is a new value because `base` is
// taken by copy.
Json merged(Json base, const Json& extra) {
    base.update(extra);
    return base;
}

// An event as the store keeps it, for seeding files and for expected records. The kind is fixed to
// "shared", so differences between two of these come from id, at or scope.
Json stored_event(std::string id, std::string at, std::string scope = "personal") {
    return Json{
        {"id", std::move(id)}, {"event", "shared"}, {"at", std::move(at)}, {"scope", std::move(scope)}};
}

// The members are public because the lambdas in the LoadingFailures table reach them through a
// ShareHistory reference, which protected access from the derived test class would not allow.
class ShareHistory : public ::testing::Test {
public:
    // A fatal failure here makes the framework skip the test body, so no test runs with an empty
    // path, where the relative file names would land in the working directory.
    void SetUp() override { ASSERT_FALSE(dir.empty()); }

    fs::path file() const { return dir / "share-history.vault"; }

    // Directory iteration has no specified order, so the names are sorted to be comparable with a
    // fixed list.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::ranges::sort(out);
        return out;
    }

    // A failed read is folded into "no key" by value_or, so this tells presence apart from absence
    // only while the key store is not set to fail.
    bool has_key() { return keys.read(kDataKeyService, kDataKeyAccount).value_or(std::nullopt).has_value(); }

    // Returns the stored key, or makes and stores one of 32 random bytes. That lets a test seal a
    // file before any load has run. It also means that a comparison with key() proves the key was
    // stored: had it not been, a fresh random key would come back and differ.
    Bytes key() {
        auto read = keys.read(kDataKeyService, kDataKeyAccount);
        if (read && *read) return **read;
        Bytes fresh = *random_bytes(32);
        EXPECT_TRUE(keys.store(kDataKeyService, kDataKeyAccount, fresh));
        return fresh;
    }

    // Writes the file with exactly this content, sealed as the store seals it.
    void write_content(std::string_view content, std::string_view context = kShareHistoryVault.context) {
        // The context is bound into the seal, so content sealed under another vault's context does
        // not open as a share history. LoadingFailures passes a different one for exactly that
        // case.
        auto sealed = seal_envelope(key(), context, byte_view(content));
        ASSERT_TRUE(sealed);
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the bytes are in the file before the next call reads it.
        std::ofstream(file(), std::ios::binary) << *sealed;
    }

    // Saves directly, past the checks that applying a page makes. Tests use it to seed stores a
    // page could not produce, such as one with a bare number among its events.
    void write_store(const HistoryStore& store) { ASSERT_TRUE(save_share_history(dir, key(), store)); }

    // The opened content of the file as it is now.
    std::string content() {
        // Opening uses the key held now. If the key had been replaced since the file was sealed,
        // this would fail, so a successful read also shows that the key was kept.
        auto plain = open_envelope(key(), kShareHistoryVault.context, byte_view(read_bytes(file())));
        EXPECT_TRUE(plain);
        return plain ? to_string(plain->view()) : "";
    }

    // Loads without leave to create a key, so looking at the result cannot repair a missing one.
    // On failure the test is marked failed and an empty store is returned, which lets the caller
    // go on.
    HistoryStore stored() {
        auto loaded = load_share_history(keys, dir, false);
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text());
        return loaded ? std::move(loaded->store) : HistoryStore{};
    }

    // The answer as compact JSON, or the failure's text.
    std::string apply(std::string owner, std::vector<std::string> scopes, std::string scope, Json page) {
        // The load behind this call may create the key, unlike the one behind stored(). Success
        // and failure both come back as text, so one comparison covers either outcome.
        auto answer = share_history_apply(keys, dir, owner, scopes, scope, page);
        return answer ? *write_json(*answer) : answer.error().text();
    }
    std::string apply_personal(Json page) { return apply("u1", {"personal"}, "personal", std::move(page)); }

    std::string list(std::string owner, Json query) {
        auto answer = share_history_list(keys, dir, owner, query);
        return answer ? *write_json(*answer) : answer.error().text();
    }
    std::string state() {
        auto answer = share_history_state(keys, dir);
        return answer ? *write_json(*answer) : answer.error().text();
    }

    // Declared before `dir`, since members are initialised in declaration order and `dir` takes
    // its path from this one.
    test_support::TempDir made_dir{"tavlin-history-"};
    fs::path dir = made_dir.path();
    platform::MemoryKeyStore keys;
};

// ---- loading ----------------------------------------------------------------------------------

TEST_F(ShareHistory, LoadingWithoutAFileCreatesAKeyOnlyWhenAllowedAndNoOtherStoreExists) {
    // With create false, a missing file is an empty store and not an error, and the absent key is
    // reported as absent. The same load with create true must then add the key and nothing on
    // disk.
    auto plain = load_share_history(keys, dir, false);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->key);
    EXPECT_FALSE(plain->store.owner_user_id);
    EXPECT_TRUE(plain->store.events.empty());
    EXPECT_FALSE(has_key());
    EXPECT_EQ(names(), std::vector<std::string>{"vault-files.lock"}) << "nothing but the lock file";

    auto created = load_share_history(keys, dir, true);
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->key);
    EXPECT_EQ(created->key->size(), 32u);
    // The key handed back must be the one that was stored. A load that returned a key without
    // keeping it would leave later files sealed with something no one can find again.
    EXPECT_EQ(key(), Bytes(created->key->view().begin(), created->key->view().end()));
    EXPECT_EQ(names(), std::vector<std::string>{"vault-files.lock"})
        << "loading writes no file but the lock file";
}

// Another process on the same home folder could make a key between our read and our create: both
// happen under the sealed files' lock file, and nothing else of the load does.
TEST_F(ShareHistory, TheDataKeyIsReadAndMadeUnderTheLockFile) {
    test_support::LockWatchingKeyStore watching(dir / kVaultFilesLockName);
    auto created = load_share_history(watching, dir, true);
    ASSERT_TRUE(created) << created.error().text();
    // The recorded calls are compared as a whole list: one read, then one store, each while the
    // lock is held. A second read, or a store after the lock was released, would fail here.
    EXPECT_EQ(watching.calls, (std::vector<std::string>{"read held", "store held"}));
    EXPECT_FALSE(test_support::file_lock_held(dir / kVaultFilesLockName)) << "released when the key is known";
}

// Both vault files depend on the same data key. Making a new one while the device-only file exists
// would leave that file sealed with a key that is gone, so the load refuses even though it has
// leave to create.
TEST_F(ShareHistory, LoadingRefusesToReplaceTheKeyOfTheDeviceOnlyStore) {
    // The content is not a sealed envelope, yet the error is about the missing key: finding the
    // file is enough for the refusal.
    std::ofstream(dir / "device-only.vault") << "{}";
    auto loaded = load_share_history(keys, dir, true);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(),
              "this device's key for its own items is missing, so they cannot be opened");
    EXPECT_FALSE(has_key());
}

TEST_F(ShareHistory, LoadingFailures) {
    // Builds the message for something other than a regular file at the vault's path. It names the
    // folder and the kind of thing found, so it has to be put together at run time from `dir`.
    const auto not_regular = [this](std::string_view what) {
        return "share-history.vault in " + dir.string() + " is " + std::string(what) +
               ", not a regular file, so it was not opened";
    };
    // `arrange` runs on a freshly emptied folder and key store, `create` is passed on to the load,
    // and `text` is the exact error expected. Faults in the content share one general message,
    // while key, key store and file type faults have their own.
    struct Case {
        const char* name;
        std::function<void(ShareHistory&)> arrange;
        bool create;
        std::string text;
    };
    // The content faults show how strict the decoding is: trailing text after a valid object, a
    // repeated member and a wrong type are each refused, not ignored. The key store cases have no
    // file at all, so its refusal is reported even when there is nothing to open.
    const Case cases[] = {
        {"a file but no key",
         [](ShareHistory& t) {
             t.write_content("{}");
             ASSERT_TRUE(t.keys.remove(kDataKeyService, kDataKeyAccount));
         },
         true, "this computer's key for its share history is missing, so it cannot be opened"},
        {"the key store refuses", [](ShareHistory& t) { t.keys.fail_reads("the collection is locked"); },
         false, "the device key store refused: the collection is locked"},
        {"a new key cannot be kept", [](ShareHistory& t) { t.keys.fail_writes("no default collection"); },
         true, "the device key store refused: no default collection"},
        {"the device-only store copied over it",
         [](ShareHistory& t) { t.write_content("{}", kDeviceOnlyVault.context); }, false,
         "this computer's share history could not be opened"},
        {"a damaged envelope",
         [](ShareHistory& t) {
             t.write_content("{}");
             std::string bytes = read_bytes(t.file());
             // XOR with 1 changes the byte whatever its value was, so the envelope differs from
             // the sealed one in a single bit.
             bytes[bytes.size() - 5] ^= 1;
             std::ofstream(t.file(), std::ios::binary) << bytes;
         },
         false, "this computer's share history could not be opened"},
        {"not a store", [](ShareHistory& t) { t.write_content("[1,2]"); }, false,
         "this computer's share history could not be opened"},
        {"a store followed by more text", [](ShareHistory& t) { t.write_content("{} {}"); }, false,
         "this computer's share history could not be opened"},
        {"a member given twice", [](ShareHistory& t) { t.write_content(R"({"events":[],"events":[]})"); },
         false, "this computer's share history could not be opened"},
        {"an owner that is a number", [](ShareHistory& t) { t.write_content(R"({"owner_user_id":5})"); },
         false, "this computer's share history could not be opened"},
        {"events that are an object", [](ShareHistory& t) { t.write_content(R"({"events":{}})"); }, false,
         "this computer's share history could not be opened"},
        {"a cursor token that is a number",
         [](ShareHistory& t) { t.write_content(R"({"cursors":{"personal":{"after":1}}})"); }, false,
         "this computer's share history could not be opened"},
        {"a directory in the file's place", [](ShareHistory& t) { fs::create_directory(t.file()); }, false,
         not_regular("a folder")},
        {"a symbolic link in the file's place",
         [](ShareHistory& t) {
             // The link leads to a properly sealed vault, so the refusal can only come from the
             // link itself and not from what it points to.
             t.write_content("{}");
             fs::rename(t.file(), t.dir / "elsewhere.vault");
             fs::create_symlink(t.dir / "elsewhere.vault", t.file());
         },
         false, not_regular("a symbolic link")},
        {"a named pipe in the file's place",
         [](ShareHistory& t) { ASSERT_EQ(mkfifo(t.file().c_str(), 0600), 0); }, false,
         not_regular("a named pipe")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test_support::remove_tree(dir));
        fs::create_directory(dir);
        // The failures set by the previous case are cleared before `arrange`, because
        // write_content() reads and may store the key on its way to sealing.
        keys.fail_reads(std::nullopt);
        keys.fail_writes(std::nullopt);
        (void)keys.remove(kDataKeyService, kDataKeyAccount);
        c.arrange(*this);
        // is_regular_file follows links, so for the symbolic link this compares the target's
        // bytes. The check also keeps the test from reading the named pipe, which would block with
        // no writer on the other end.
        const std::string before = fs::is_regular_file(file()) ? read_bytes(file()) : "";
        auto loaded = load_share_history(keys, dir, c.create);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), c.text);
        // A load that fails must leave the file as it was, so the damaged or unopenable content is
        // still there afterwards.
        if (fs::is_regular_file(file())) {
            EXPECT_EQ(read_bytes(file()), before);
        }
    }
}

TEST_F(ShareHistory, ReadsWhatTheFileHoldsAndWritesItBackExactly) {
    // `content` is the text sealed into the file and `written` the form the store gives it. The
    // form is the same for a file that held less, held more or held its members in another order.
    struct Case {
        std::string content;
        std::string written;
    };
    // In the third case cursors come out sorted by scope, a null token is dropped and unknown
    // members vanish, but the event 7 stays. Loading does not judge single events; pages are where
    // they are checked.
    const Case cases[] = {
        {"{}", R"({"owner_user_id":null,"cursors":{},"events":[]})"},
        {R"({"owner_user_id":null,"cursors":{"personal":{}},"events":[]})",
         R"({"owner_user_id":null,"cursors":{"personal":{}},"events":[]})"},
        // Members in any order, unknown ones ignored, tokens null or absent.
        {R"( {"events":[{"z":1,"a":[3,"x"]},7], "extra":true, "cursors":{"org:b":{"tombstones_after":"t","after":null,"x":0},"org:a":{"after":"a"}}, "owner_user_id":"u1"} )",
         R"({"owner_user_id":"u1","cursors":{"org:a":{"after":"a"},"org:b":{"tombstones_after":"t"}},"events":[{"a":[3,"x"],"z":1},7]})"},
        // The array form of the three members.
        {R"(["u2",{},[]])", R"({"owner_user_id":"u2","cursors":{},"events":[]})"},
    };
    for (const Case& c : cases) {
        write_content(c.content);
        const HistoryStore store = stored();
        auto json = history_store_json(store);
        ASSERT_TRUE(json);
        EXPECT_EQ(*json, c.written) << c.content;
        // Saving and opening again has to give the same text as the direct conversion, so the file
        // holds that form and not a second one.
        write_store(store);
        EXPECT_EQ(content(), c.written) << c.content;
    }
    // A scope with neither token still has an entry. That differs from a scope with no entry,
    // which is what a reset leaves behind.
    write_content(R"({"cursors":{"personal":{}}})");
    const HistoryStore store = stored();
    ASSERT_EQ(store.cursors.size(), 1u);
    EXPECT_EQ(store.cursors.at("personal"), HistoryCursor{});
}

// ---- events ------------------------------------------------------------------------------------

TEST(HistoryScope, AcceptsPersonalAndOrganisationScopesOnly) {
    struct Case {
        std::string text;
        bool scope;
    };
    // The length limit is on the whole text: "org:" is 4 bytes, so 196 more make the 200 that pass
    // and 197 make 201, which fail. The two bytes of the accented letter are refused as they are
    // not ASCII.
    const Case cases[] = {
        {"personal", true},
        {"Personal", false},
        {"personal ", false},
        {"org:", false},
        {"org:a", true},
        {"org:Acme.eu_1-x", true},
        {"org:a b", false},
        {"org:caf\xC3\xA9", false},
        {"org:" + std::string(196, 'a'), true},
        {"org:" + std::string(197, 'a'), false},
        {"ORG:a", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_history_scope(c.text), c.scope) << c.text;
}

// An event is refused outright when its id, kind or at is missing or out of bounds. A scope may be
// absent or null, but if given it must be equal to the scope the page is for.
TEST(HistoryEvent, AcceptsOnlyEventsWithTheirKeyMembers) {
    struct Case {
        const char* name;
        Json incoming;
        bool accepted;
    };
    const std::string long_id(201, 'i');
    // Each length limit is tried on both sides: 200 and 201 bytes for the id, 64 and 65 for at.
    // The at is not parsed as a time, which is why a plain "t" passes.
    const Case cases[] = {
        {"the least event", event("e1", "2024-01-01T00:00:00Z"), true},
        {"every kind", event("e1", "t", "item_changed"), true},
        {"not an object", Json::array({"e1"}), false},
        {"no id", Json{{"event", "shared"}, {"at", "t"}}, false},
        {"an empty id", event("", "t"), false},
        {"a numeric id", Json{{"id", 1}, {"event", "shared"}, {"at", "t"}}, false},
        {"an id of 200 bytes", event(std::string(200, 'i'), "t"), true},
        {"an id of 201 bytes", event(long_id, "t"), false},
        {"an unknown kind", event("e1", "t", "deleted"), false},
        {"a kind in capitals", event("e1", "t", "Shared"), false},
        {"no at", Json{{"id", "e1"}, {"event", "shared"}}, false},
        {"an empty at", event("e1", ""), false},
        {"an at of 64 bytes", event("e1", std::string(64, '1')), true},
        {"an at of 65 bytes", event("e1", std::string(65, '1')), false},
        {"its own scope", merged(event("e1", "t"), Json{{"scope", "personal"}}), true},
        {"a null scope", merged(event("e1", "t"), Json{{"scope", nullptr}}), true},
        {"another scope", merged(event("e1", "t"), Json{{"scope", "org:a"}}), false},
        {"a scope that is a number", merged(event("e1", "t"), Json{{"scope", 1}}), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(make_history_event(c.incoming, "personal").has_value(), c.accepted) << c.name;
}

// The optional members are treated more gently than the required ones: a bad value costs the event
// that member, not its place. So many cases below expect the bare `base` back.
TEST(HistoryEvent, RebuildsTheRecordFromItsKnownMembers) {
    struct Case {
        const char* name;
        Json incoming;
        Json record;
    };
    // What event("e1", "12") becomes for the personal scope. Expected records are this plus the
    // members that should survive.
    const Json base = stored_event("e1", "12");
    auto with = [&](const Json& extra) { return merged(base, extra); };
    std::vector<std::string> seventy;
    for (int i = 0; i < 70; ++i) seventy.push_back("f" + std::to_string(i));
    // Texts and identifiers follow different rules. A text is cleaned of control characters and
    // cut, while an identifier is copied byte for byte or, at 201 bytes, left out whole, since a
    // shortened one would name something else. Conditions are measured as compact JSON: {"k":""}
    // takes 8 bytes, so 4088 letters give 4096, which are kept, and 4089 give one too many. A
    // grants_ended of 2.0 is dropped because it is held as a floating-point number, though its
    // value is whole.
    const Case cases[] = {
        {"control characters leave at", event("e1", "1\t2"), base},
        {"unknown members are dropped", merged(event("e1", "12"), Json{{"secret", "x"}, {"Id", "y"}}), base},
        {"members of the wrong kind are left out",
         merged(event("e1", "12"), Json{{"grants_ended", -1},
                                        {"fields", "a"},
                                        {"actor", "someone"},
                                        {"conditions", 3},
                                        {"channel", 5},
                                        {"item_id", ""},
                                        {"share_id", 7}}),
         base},
        {"a fractional grants_ended is left out", merged(event("e1", "12"), Json{{"grants_ended", 2.0}}),
         base},
        {"null stays null",
         merged(event("e1", "12"), Json{{"item_id", nullptr},
                                        {"share_id", nullptr},
                                        {"parent_share_id", nullptr},
                                        {"actor", nullptr},
                                        {"recipient", nullptr},
                                        {"conditions", nullptr}}),
         with({{"item_id", nullptr},
               {"share_id", nullptr},
               {"parent_share_id", nullptr},
               {"actor", nullptr},
               {"recipient", nullptr},
               {"conditions", nullptr}})},
        {"identifiers are copied as they are",
         merged(event("e1", "12"), Json{{"item_id", " it\t1 "}, {"parent_share_id", std::string(200, 'p')}}),
         with({{"item_id", " it\t1 "}, {"parent_share_id", std::string(200, 'p')}})},
        {"an identifier of 201 bytes is left out",
         merged(event("e1", "12"), Json{{"share_id", std::string(201, 's')}}), base},
        {"people keep their three texts, cleaned",
         merged(event("e1", "12"),
                Json{{"actor", {{"user_id", "u\n1"}, {"email", "a@b"}, {"display_name", 4}, {"role", "x"}}},
                     {"recipient", Json::object()}}),
         with({{"actor", {{"user_id", "u1"}, {"email", "a@b"}}}, {"recipient", Json::object()}})},
        {"texts are cut to 320 characters",
         merged(event("e1", "12"), Json{{"reason", std::string(400, 'r')},
                                        {"by", "b\x7f"},
                                        {"device_kind", ""},
                                        {"actor", {{"display_name", std::string(330, 'n')}}}}),
         with({{"reason", std::string(320, 'r')},
               {"by", "b"},
               {"device_kind", ""},
               {"actor", {{"display_name", std::string(320, 'n')}}}})},
        {"fields keep their texts", merged(event("e1", "12"), Json{{"fields", {1, "a", nullptr, "b\x01"}}}),
         with({{"fields", {"a", "b"}}})},
        {"fields without texts", merged(event("e1", "12"), Json{{"fields", {1, {{"a", 1}}}}}),
         with({{"fields", Json::array()}})},
        {"fields keep the first 64 texts", merged(event("e1", "12"), Json{{"fields", seventy}}),
         with({{"fields", std::vector<std::string>(seventy.begin(), seventy.begin() + 64)}})},
        {"conditions are copied unchanged",
         merged(event("e1", "12"), Json{{"conditions", {{"b", {1, 2.5}}, {"a", "x"}}}}),
         with({{"conditions", {{"a", "x"}, {"b", {1, 2.5}}}}})},
        {"conditions of 4096 bytes",
         merged(event("e1", "12"), Json{{"conditions", {{"k", std::string(4088, 'c')}}}}),
         with({{"conditions", {{"k", std::string(4088, 'c')}}}})},
        {"conditions of 4097 bytes",
         merged(event("e1", "12"), Json{{"conditions", {{"k", std::string(4089, 'c')}}}}), base},
        {"grants_ended", merged(event("e1", "12"), Json{{"grants_ended", 18446744073709551615u}}),
         with({{"grants_ended", 18446744073709551615u}})},
        {"grants_ended held as a signed number",
         merged(event("e1", "12"), Json{{"grants_ended", std::int64_t{3}}}), with({{"grants_ended", 3}})},
    };
    for (const Case& c : cases) {
        auto record = make_history_event(c.incoming, "personal");
        ASSERT_TRUE(record) << c.name;
        EXPECT_TRUE(json_equal(*record, c.record))
            << c.name << "\n got " << record->dump() << "\nwant " << c.record.dump();
    }
}

// The stored list is kept in this order, oldest first, and both the trimming of old events and the
// newest-first listing depend on it.
TEST(HistoryEvent, OrderIsByAtThenIdAsBytes) {
    const Json no_at = Json{{"id", "a"}};
    // An event without a usable at or id still has a place, ahead of one that has it: the id 5
    // comes before "a" when both have the at "1". In the byte comparison "Z" is 0x5A and "a" is
    // 0x61, so the capital comes first.
    const Json cases[][2] = {
        {stored_event("b", "2024-01-01"), stored_event("a", "2024-01-02")},
        {stored_event("a", "2024-01-01"), stored_event("b", "2024-01-01")},
        {stored_event("z", "2024"), stored_event("a", "2024-01")},  // a proper prefix is less
        {stored_event("z", "Z"), stored_event("a", "a")},           // bytes, not letters
        {no_at, stored_event("a", "0")},
        {Json{{"id", 5}, {"at", "1"}}, stored_event("a", "1")},
        {Json(7), stored_event("a", "")},
    };
    // Each pair is asked both ways, and the last check compares equal events. A sort needs a
    // strict order, and one that called an event earlier than its equal would give it undefined
    // behaviour.
    for (const auto& [earlier, later] : cases) {
        EXPECT_TRUE(history_event_before(earlier, later)) << earlier.dump() << " < " << later.dump();
        EXPECT_FALSE(history_event_before(later, earlier)) << later.dump() << " < " << earlier.dump();
    }
    EXPECT_FALSE(history_event_before(stored_event("a", "1"), stored_event("a", "1")));
}

// ---- apply --------------------------------------------------------------------------------------

TEST_F(ShareHistory, TheFirstPageCreatesTheKeyAndTheFile) {
    // An empty page still counts as a change on a new store, because the owner and the cursor
    // entry for the scope are new. `changed` therefore cannot be worked out from the counters.
    EXPECT_EQ(apply_personal(Json::object()),
              R"({"added":0,"updated":0,"removed":0,"skipped":0,"reset":false,"total":0,"changed":true})");
    EXPECT_TRUE(has_key());
    EXPECT_EQ(content(), R"({"owner_user_id":"u1","cursors":{"personal":{}},"events":[]})");
    EXPECT_EQ(state(), R"({"owner_user_id":"u1","cursors":{"personal":{}},"count":0})");
}

TEST_F(ShareHistory, TheSamePageTwiceChangesNothingTheSecondTime) {
    // The events arrive newest first and are stored oldest first, as the content check at the end
    // shows. The text "junk" is counted as skipped both times and does not make the page fail.
    const Json page = {{"events", {event("e2", "2"), event("e1", "1"), Json("junk")}},
                       {"next", "n1"},
                       {"tombstones_next", "t1"}};
    EXPECT_EQ(apply_personal(page),
              R"({"added":2,"updated":0,"removed":0,"skipped":1,"reset":false,"total":2,"changed":true})");
    const std::string before = read_bytes(file());
    // Bytes, modification time and inode are compared together. The inode would change if a new
    // file were renamed over the old one, and the time would change if the same file were written
    // in place.
    struct stat st_before {};
    ASSERT_EQ(::stat(file().c_str(), &st_before), 0);
    EXPECT_EQ(apply_personal(page),
              R"({"added":0,"updated":0,"removed":0,"skipped":1,"reset":false,"total":2,"changed":false})");
    struct stat st_after {};
    ASSERT_EQ(::stat(file().c_str(), &st_after), 0);
    EXPECT_EQ(read_bytes(file()), before) << "a fresh seal would differ: the file was written";
    EXPECT_EQ(st_after.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
    EXPECT_EQ(st_after.st_mtim.tv_nsec, st_before.st_mtim.tv_nsec);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);
    EXPECT_EQ(
        content(),
        R"({"owner_user_id":"u1","cursors":{"personal":{"after":"n1","tombstones_after":"t1"}},)"
        R"("events":[{"at":"1","event":"shared","id":"e1","scope":"personal"},{"at":"2","event":"shared","id":"e2","scope":"personal"}]})");
}

TEST_F(ShareHistory, AnotherPersonsPageReplacesTheWholeStore) {
    // The braces around a single event give an array of one: the JSON library reads a list as an
    // object only when its elements are pairs starting with a text.
    apply("u1", {"personal", "org:a"}, "personal",
          {{"events", {event("e1", "1"), event("e2", "2")}}, {"next", "n"}});
    apply("u1", {"personal", "org:a"}, "org:a", {{"events", {event("e3", "3")}}});
    // The three events of "u1" from both scopes are counted as removed, and the cursor of org:a
    // goes with them. Nothing of one person's history may remain under another's name.
    EXPECT_EQ(apply("u2", {"personal"}, "personal", {{"events", {event("x1", "9")}}}),
              R"({"added":1,"updated":0,"removed":3,"skipped":0,"reset":false,"total":1,"changed":true})");
    EXPECT_EQ(
        content(),
        R"({"owner_user_id":"u2","cursors":{"personal":{}},"events":[{"at":"9","event":"shared","id":"x1","scope":"personal"}]})");
}

TEST_F(ShareHistory, ScopesNoLongerListedArePruned) {
    // Of five events, "p" and "o" belong to listed scopes. "g" is in a scope no longer listed,
    // "noscope" has none and 42 is not an object, which makes the 3 removed and the total of 2.
    write_store(
        HistoryStore{"u1",
                     {{"personal", {}}, {"org:gone", {"a", std::nullopt}}},
                     {stored_event("p", "1"), stored_event("g", "2", "org:gone"),
                      stored_event("o", "3", "org:a"), Json{{"id", "noscope"}, {"at", "4"}}, Json(42)}});
    EXPECT_EQ(apply("u1", {"personal", "org:a"}, "personal", Json::object()),
              R"({"added":0,"updated":0,"removed":3,"skipped":0,"reset":false,"total":2,"changed":true})");
    const HistoryStore store = stored();
    EXPECT_EQ(store.cursors.size(), 1u);
    EXPECT_TRUE(store.cursors.contains("personal"));
    ASSERT_EQ(store.events.size(), 2u);
    EXPECT_EQ(store.events[0]["id"], "p");
    EXPECT_EQ(store.events[1]["id"], "o");

    // A cursor alone that is no longer listed is a change too.
    write_store(HistoryStore{"u1", {{"personal", {}}, {"org:gone", {}}}, {}});
    // All counters are zero here, so `changed` alone tells that the store was written.
    EXPECT_EQ(apply_personal(Json::object()),
              R"({"added":0,"updated":0,"removed":0,"skipped":0,"reset":false,"total":0,"changed":true})");
    EXPECT_FALSE(stored().cursors.contains("org:gone"));
}

TEST_F(ShareHistory, AResetPageStartsTheScopeAgain) {
    // The personal scope has two events and both tokens, and org:a has one of each, so the test
    // can see what a reset touches and what it leaves.
    write_store(
        HistoryStore{"u1",
                     {{"personal", {"a", "t"}}, {"org:a", {"b", std::nullopt}}},
                     {stored_event("p1", "1"), stored_event("o1", "2", "org:a"), stored_event("p2", "3")}});
    // With `reset` set, the rest of the page is not used: "new" is not added, the tombstone for
    // "o1" has no effect and the token "n" is not kept. Only p1 and p2 are removed. The personal
    // cursor entry is erased, so no old token is left to continue from.
    EXPECT_EQ(
        apply("u1", {"personal", "org:a"}, "personal",
              {{"reset", true}, {"events", {event("new", "9")}}, {"tombstones", {"o1"}}, {"next", "n"}}),
        R"({"added":0,"updated":0,"removed":2,"skipped":0,"reset":true,"total":1,"changed":true})");
    const HistoryStore store = stored();
    EXPECT_FALSE(store.cursors.contains("personal"));
    EXPECT_EQ(store.cursors.at("org:a").after, "b");
    ASSERT_EQ(store.events.size(), 1u);
    EXPECT_EQ(store.events[0]["id"], "o1");
}

TEST_F(ShareHistory, TombstonesRemoveEventsOfEveryScope) {
    write_store(HistoryStore{
        "u1",
        {},
        {stored_event("p1", "1"), stored_event("o1", "2", "org:a"), stored_event("o2", "3", "org:a")}});
    // A tombstone beats an event with the same id in the same page: "o1" is removed once, and its
    // new copy is counted neither as added nor as skipped. The tombstone reaches org:a although
    // the page is for personal. Unusable tombstones and the unknown id are passed over without
    // being counted.
    EXPECT_EQ(apply("u1", {"personal", "org:a"}, "personal",
                    {{"tombstones", {"o1", "", 5, std::string(201, 'x'), "unknown"}},
                     {"events", {event("o1", "5"), event("p3", "4")}}}),
              R"({"added":1,"updated":0,"removed":1,"skipped":0,"reset":false,"total":3,"changed":true})");
    std::vector<std::string> ids;
    // The loop runs over a member of the returned temporary, and binding to that member keeps the
    // whole store alive until the loop ends.
    for (const Json& e : stored().events) ids.push_back(e["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"p1", "o2", "p3"}));
}

TEST_F(ShareHistory, ARepeatedIdReplacesTheStoredEventAndMovesIt) {
    write_store(
        HistoryStore{"u1",
                     {{"personal", {}}},
                     {stored_event("a", "1"), stored_event("b", "2", "org:a"), stored_event("c", "3")}});
    // "a" gets a new at, "b" a new scope and "d" a second copy, which are the 3 updates. "c" is
    // the same as what is stored and counts as nothing. "d" at 0 is the one added, even though the
    // page itself replaces it straight after.
    EXPECT_EQ(
        apply("u1", {"personal", "org:a"}, "personal",
              {{"events",
                {event("a", "4"), event("b", "2"), event("c", "3"), event("d", "0"), event("d", "5")}}}),
        R"({"added":1,"updated":3,"removed":0,"skipped":0,"reset":false,"total":4,"changed":true})");
    std::vector<std::string> order;
    for (const Json& e : stored().events)
        order.push_back(e["id"].get<std::string>() + e["at"].get<std::string>() +
                        e["scope"].get<std::string>());
    // "b" moved from org:a to personal; "d" was added at 0 and replaced by the later copy at 5.
    EXPECT_EQ(order, (std::vector<std::string>{"b2personal", "c3personal", "a4personal", "d5personal"}));
}

TEST_F(ShareHistory, KeepsTheNewestFiftyThousandEvents) {
    HistoryStore store{"u1", {{"personal", {}}}, {}};
    // The number is padded to six digits so that byte order agrees with numeric order. Unpadded,
    // "10" would sort before "9" and the seeded store would be out of order.
    for (int i = 0; i < 50000; ++i) {
        char at[16];
        std::snprintf(at, sizeof at, "%06d", i + 1);
        store.events.push_back(stored_event("e" + std::to_string(i + 1), at));
    }
    write_store(store);
    // The store is full before the page, so the new event pushes out the oldest one, "e1" at
    // 000001. That is counted under `removed`, and the total stays at 50000.
    EXPECT_EQ(
        apply_personal({{"events", {event("late", "999999")}}}),
        R"({"added":1,"updated":0,"removed":1,"skipped":0,"reset":false,"total":50000,"changed":true})");
    const HistoryStore after = stored();
    ASSERT_EQ(after.events.size(), 50000u);
    EXPECT_EQ(after.events.front()["id"], "e2");
    EXPECT_EQ(after.events.back()["id"], "late");
}

// A token that is missing, null, empty or too long leaves the stored one in place and does not
// refuse the page. Losing the token would mean reading the scope from its start again.
TEST_F(ShareHistory, CursorTokensAreTakenOnlyWithinTheirBounds) {
    struct Case {
        const char* name;
        Json page;
        HistoryCursor cursor;
        bool changed;
    };
    const std::string longest(2048, 'n');
    const Case cases[] = {
        {"tokens of the page", {{"next", "n2"}, {"tombstones_next", "t2"}}, {"n2", "t2"}, true},
        {"an empty next keeps the old one", {{"next", ""}}, {"n1", "t1"}, false},
        {"a null next keeps the old one",
         {{"next", nullptr}, {"tombstones_next", nullptr}},
         {"n1", "t1"},
         false},
        {"a next of 2049 bytes keeps the old one",
         {{"next", longest + "n"}, {"tombstones_next", longest + "t"}},
         {"n1", "t1"},
         false},
        {"a next of 2048 bytes is taken", {{"next", longest}}, {longest, "t1"}, true},
    };
    for (const Case& c : cases) {
        // Every case begins from the same two tokens, so a kept token is told from a taken one by
        // its value. The third case from the end shows that null does not clear a token.
        write_store(HistoryStore{"u1", {{"personal", {"n1", "t1"}}}, {}});
        const std::string answer = apply_personal(c.page);
        EXPECT_NE(answer.find(c.changed ? R"("changed":true)" : R"("changed":false)"), std::string::npos)
            << c.name << answer;
        EXPECT_EQ(stored().cursors.at("personal"), c.cursor) << c.name;
    }
}

TEST_F(ShareHistory, RefusedPagesWriteNothing) {
    // One more than the limit in each list: 501 scopes, 1001 events. Their contents are valid, and
    // "org:s0" is among the scopes, so the size is the sole reason for the refusal.
    std::vector<std::string> many_scopes;
    for (int i = 0; i < 501; ++i) many_scopes.push_back("org:s" + std::to_string(i));
    Json many_events = Json::array();
    for (int i = 0; i < 1001; ++i) many_events.push_back(event("e" + std::to_string(i), "1"));
    struct Case {
        const char* name;
        std::string owner;
        std::vector<std::string> scopes;
        std::string scope;
        Json page;
        std::string text;
    };
    // A member of the wrong type makes the whole page unreadable and gives an error naming the
    // argument and the command. A single bad event inside the array, by contrast, is merely
    // skipped.
    const Case cases[] = {
        {"no owner",
         "",
         {"personal"},
         "personal",
         Json::object(),
         "No person to keep this share history for."},
        {"an owner of 201 bytes",
         std::string(201, 'u'),
         {"personal"},
         "personal",
         Json::object(),
         "No person to keep this share history for."},
        {"501 scopes", "u1", many_scopes, "org:s0", Json::object(),
         "The share history named a scope this computer does not read."},
        {"a listed scope that is no scope",
         "u1",
         {"personal", "team"},
         "personal",
         Json::object(),
         "The share history named a scope this computer does not read."},
        {"a page scope that is no scope",
         "u1",
         {"personal"},
         "Personal",
         Json::object(),
         "The share history named a scope this computer does not read."},
        {"a scope not listed",
         "u1",
         {"personal"},
         "org:a",
         Json::object(),
         "That scope is not one of this person's."},
        {"no scopes", "u1", {}, "personal", Json::object(), "That scope is not one of this person's."},
        {"1001 events",
         "u1",
         {"personal"},
         "personal",
         {{"events", many_events}},
         "The share history's page is larger than this computer reads."},
        {"10001 tombstones",
         "u1",
         {"personal"},
         "personal",
         {{"tombstones", Json(std::vector<std::string>(10001, "x"))}},
         "The share history's page is larger than this computer reads."},
        {"events that are a text",
         "u1",
         {"personal"},
         "personal",
         {{"events", "e1"}},
         "invalid argument `page` of command share_history_apply: `events`: expected an array, found a "
         "string"},
        {"a reset that is null",
         "u1",
         {"personal"},
         "personal",
         {{"reset", nullptr}},
         "invalid argument `page` of command share_history_apply: `reset`: expected a boolean, found null"},
    };
    // The store belongs to "u0" while the readable pages come from "u1" or an unusable owner. Had
    // a refused page been applied even in part, the change of person would have emptied the store.
    write_store(HistoryStore{"u0", {{"personal", {"n", std::nullopt}}}, {stored_event("e", "1")}});
    const std::string before = read_bytes(file());
    for (const Case& c : cases) {
        EXPECT_EQ(apply(c.owner, c.scopes, c.scope, c.page), c.text) << c.name;
        EXPECT_EQ(read_bytes(file()), before) << c.name;
    }
}

TEST_F(ShareHistory, AnUnreadablePageIsRefusedBeforeAKeyIsMade) {
    // The page is decoded before the store is loaded, so a page of the wrong type leaves no key
    // behind.
    EXPECT_NE(apply_personal({{"next", 5}}).find("invalid argument `page`"), std::string::npos);
    EXPECT_FALSE(has_key());
    // Refusals after the load come after the key was made, as the load gives leave to make it.
    EXPECT_EQ(apply("", {"personal"}, "personal", Json::object()),
              "No person to keep this share history for.");
    EXPECT_TRUE(has_key());
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ShareHistory, ThePageMayBeTheArrayOfItsMembers) {
    // The array form goes by position: events, next, tombstones, tombstones_next, reset. The order
    // is therefore part of the format, and a member put in between would shift the ones after it.
    EXPECT_EQ(
        apply_personal(Json::array({Json::array({event("e1", "1")}), "n", Json::array(), nullptr, false})),
        R"({"added":1,"updated":0,"removed":0,"skipped":0,"reset":false,"total":1,"changed":true})");
    EXPECT_EQ(stored().cursors.at("personal").after, "n");
}

// ---- list, state, clear -----------------------------------------------------------------------

TEST_F(ShareHistory, ListsNewestFirstWithinTheLimits) {
    // Even numbers are personal and odd ones org:a, 300 of each. Every third event has an item,
    // named it0, it3 or it6 after its number modulo 9.
    HistoryStore store{"u1", {}, {}};
    for (int i = 0; i < 600; ++i) {
        char at[16];
        std::snprintf(at, sizeof at, "%04d", i);
        Json e = stored_event("e" + std::to_string(i), at, i % 2 ? "org:a" : "personal");
        if (i % 3 == 0) e["item_id"] = "it" + std::to_string(i % 9);
        store.events.push_back(std::move(e));
    }
    write_store(store);

    auto listed = [&](Json query) {
        auto answer = share_history_list(keys, dir, "u1", query);
        EXPECT_TRUE(answer);
        return answer ? *answer : OrderedJson();
    };
    struct Case {
        const char* name;
        Json query;
        std::size_t count;
        std::uint64_t total;
        bool more;
        std::string first;
    };
    // The item it0 belongs to the multiples of 9 from 0 to 594, which are 67 events, the newest
    // being e594. An offset of 590 skips e599 down to e10 and leaves 10, starting at e9. The
    // largest 64-bit offset is tried with a limit of 5, since adding the two would wrap around to
    // a small number. `total` counts the matches before offset and limit.
    const Case cases[] = {
        {"the default limit", Json::object(), 200, 600, true, "e599"},
        {"limit 0 counts as 1", {{"limit", 0}}, 1, 600, true, "e599"},
        {"limit 1000 counts as 500", {{"limit", 1000}}, 500, 600, true, "e599"},
        {"nulls are defaults",
         {{"limit", nullptr}, {"offset", nullptr}, {"scope", nullptr}},
         200,
         600,
         true,
         "e599"},
        {"an offset", {{"offset", 590}, {"limit", 500}}, 10, 600, false, "e9"},
        {"an offset at the end", {{"offset", 600}}, 0, 600, false, ""},
        {"an offset beyond", {{"offset", 18446744073709551615u}, {"limit", 5}}, 0, 600, false, ""},
        {"one scope", {{"scope", "org:a"}, {"limit", 500}}, 300, 300, false, "e599"},
        {"one item", {{"item_id", "it0"}}, 67, 67, false, "e594"},
        {"no item matches events without one",
         {{"item_id", ""}, {"scope", "personal"}, {"limit", 500}},
         200,
         200,
         false,
         "e598"},
        {"an unknown scope", {{"scope", "org:zz"}}, 0, 0, false, ""},
    };
    for (const Case& c : cases) {
        const OrderedJson answer = listed(c.query);
        ASSERT_EQ(answer["events"].size(), c.count) << c.name;
        EXPECT_EQ(answer["total"], c.total) << c.name;
        EXPECT_EQ(answer["more"], c.more) << c.name;
        // An empty answer has no first event to look at, so cases with a count of 0 leave `first`
        // empty.
        if (c.count) {
            EXPECT_EQ(answer["events"][0]["id"], c.first) << c.name;
        }
        // The seeded at values are four-digit and distinct, so newest first means strictly falling
        // text.
        for (std::size_t i = 1; i < c.count; ++i)
            EXPECT_GT(answer["events"][i - 1]["at"].get<std::string>(),
                      answer["events"][i]["at"].get<std::string>())
                << c.name;
    }
    // The events come as stored, members in byte order.
    const OrderedJson one = listed({{"limit", 1}, {"item_id", "it3"}});
    EXPECT_EQ(*write_json(one["events"][0]),
              R"({"at":"0597","event":"shared","id":"e597","item_id":"it3","scope":"org:a"})");
}

TEST_F(ShareHistory, ListsNothingForAnotherPerson) {
    // A person who does not own the store gets an empty answer and not an error, so a caller
    // cannot tell this from having no history. The file stays as it is until a page for the new
    // person is applied.
    write_store(HistoryStore{"u1", {}, {stored_event("e1", "1")}});
    const std::string empty = R"({"events":[],"total":0,"more":false})";
    EXPECT_EQ(list("u2", Json::object()), empty);
    EXPECT_EQ(list("", Json::object()), empty);
    // A store without an owner lists nothing for anyone asked here, even though it holds an event.
    write_store(HistoryStore{std::nullopt, {}, {stored_event("e1", "1")}});
    EXPECT_EQ(list("u1", Json::object()), empty);
    // A limit that is too small or too large is adjusted, but a negative or fractional number or a
    // wrong type is refused. The query is checked even though this store has nothing to show "u1".
    EXPECT_EQ(
        list("u1", {{"limit", -1}}),
        "invalid argument `query` of command share_history_list: `limit`: expected an integer from 0 to "
        "18446744073709551615, found a negative integer");
    EXPECT_NE(list("u1", {{"offset", 1.5}}).find("invalid argument `query`"), std::string::npos);
    EXPECT_NE(list("u1", {{"scope", 1}}).find("invalid argument `query`"), std::string::npos);
}

TEST_F(ShareHistory, StateWithoutAStore) {
    // Asking for the state of a missing store gives the empty one and does not create a key, so it
    // can be asked before the first page.
    EXPECT_EQ(state(), R"({"owner_user_id":null,"cursors":{},"count":0})");
    EXPECT_FALSE(has_key());
}

TEST_F(ShareHistory, ClearingWritesAnEmptyStoreOnlyWhereOneExists) {
    // Clearing with no file succeeds and leaves neither file nor key behind.
    ASSERT_TRUE(share_history_clear(keys, dir));
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(has_key());

    apply("u1", {"personal", "org:a"}, "org:a", {{"events", {event("e1", "1")}}, {"next", "n"}});
    ASSERT_TRUE(share_history_clear(keys, dir));
    // The file is written as an empty store, not deleted, and the data key is kept: content()
    // could not open it otherwise. Owner and cursors go too, so the next page starts as a first
    // one.
    EXPECT_EQ(content(), R"({"owner_user_id":null,"cursors":{},"events":[]})");
    EXPECT_EQ(state(), R"({"owner_user_id":null,"cursors":{},"count":0})");

    // A store that cannot be opened cannot be cleared either.
    write_content("not json");
    auto cleared = share_history_clear(keys, dir);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().text(), "this computer's share history could not be opened");
}

}  // namespace
}  // namespace tavlin::local_vault
