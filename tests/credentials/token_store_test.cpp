/*
 * Tests the record that holds an agent's sign-in and the stores that keep it. The record's text
 * form comes first, then a shared set of tests that runs against both the whole-item store and the
 * memory store, then what only the key store can show: the older two-item layout, damaged items, a
 * locked keyring and reads that can be skipped. Writers go through replace_if, which changes the
 * record only if it still equals what the caller last saw. Tests often look at the raw items
 * beneath the store as well as at its answers.
 */
#include "credentials/token_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/key_store.hpp"

namespace tavlin::credentials {
namespace {

const std::string origin = "https://api.tavlin.ai";
// The client is kept as text that happens to be JSON, so inside the record it is a string with its
// quotes escaped, not a nested object.
const std::string client_text = R"({"client_id":"c1","redirect_uri":"http://127.0.0.1:5000/callback"})";

// Only a client and a refresh token: the record that the older two items, or a refresh item set by
// itself, can give.
KeptSignIn sign_in(std::string refresh = "r1") {
    KeptSignIn k;
    k.client = client_text;
    k.refresh = std::move(refresh);
    return k;
}

// Fills every field of the kept sign-in that these tests use, each with a letter of its own, so
// that two swapped fields would show up in a comparison.
KeptSignIn full_sign_in() {
    KeptSignIn k = sign_in();
    k.sign_in = std::string(32, 'a');
    k.agent_tools_mark = std::string(32, 'b');
    k.was = std::string(32, 'c');
    k.sent = Json("dddddddddddddddddddddddddddddddd");
    return k;
}

// The record the key store holds under an item name, as text; none when there is no item.
std::optional<std::string> item_of(platform::MemoryKeyStore& keys, const std::string& item) {
    // A read that fails comes back as none too, the same as an item that is not there.
    auto read = keys.read(texts::agent_tools_service, item);
    if (!read || !*read) return std::nullopt;
    return std::string((*read)->begin(), (*read)->end());
}

// Writes beneath the store under test, to set up what an older layout or damage would leave.
// ASSERT needs a function that returns void, and a failure leaves only this helper, not the test
// that called it.
void put_item(platform::MemoryKeyStore& keys, const std::string& item, std::string_view text) {
    ASSERT_TRUE(keys.store(texts::agent_tools_service, item, to_bytes(text)));
}

// ---- the record's text ------------------------------------------------------------------------

TEST(Held, IsWrittenInTheRecordsOrderWithoutAbsentFields) {
    // The text is compared whole, so the order of the fields counts as well as their values:
    // client, refresh, sign_in, agent_tools_mark, was, sent, then ending.
    Held held{full_sign_in(), {{"cl", "rf"}}};
    EXPECT_EQ(
        write_held(held).value(),
        R"({"client":")" +
            std::string(R"({\"client_id\":\"c1\",\"redirect_uri\":\"http://127.0.0.1:5000/callback\"})") +
            R"(","refresh":"r1","sign_in":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","agent_tools_mark":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",)"
            R"("was":"cccccccccccccccccccccccccccccccc","sent":"dddddddddddddddddddddddddddddddd",)"
            R"("ending":[{"client":"cl","refresh":"rf"}]})");
    // With nothing kept, no other key is written, neither as null nor as an empty string.
    EXPECT_EQ(write_held(Held{KeptSignIn{}, {{"cl", "rf"}}}).value(),
              R"({"ending":[{"client":"cl","refresh":"rf"}]})");

    // Reading the text back has to give an equal record, including the client text, whose quotes
    // were escaped on the way out.
    const auto back = read_held(write_held(held).value());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kept, held.kept);
    EXPECT_EQ(back->ending, held.ending);
}

TEST(Held, TheReaderIsStrict) {
    struct Case {
        std::string text;
        bool reads;
    };
    // In the array form the position names the field, in the same order the writer uses, with sent
    // sixth and the endings seventh. A shorter array leaves the rest absent, while an eighth
    // element is refused. An unknown key in an object is passed over, but text after the closing
    // brace is not.
    const std::vector<Case> cases = {
        {R"({"refresh":"r","client":"c","later":1})", true},                        // any order, unknown keys
        {R"(["c","r","s","m","w",{"x":1},[{"client":"a","refresh":"b"}]])", true},  // the array form
        {R"(["c","r"])", true},
        {R"({})", true},
        {R"({"client":"a","client":"b"})", false},  // a key given twice
        {R"({"client":1})", false},                 // the wrong type
        {R"({"ending":[{"client":"a"}]})", false},  // an ending lacks its token
        {R"({"ending":{"client":"a","refresh":"b"}})", false},
        {R"(["c","r","s","m","w",1,[],"eighth"])", false},
        {R"({"client":"c"} x)", false},
        {"not json", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_held(c.text).has_value(), c.reads) << c.text;

    // `sent` keeps its kind: 1 and 1.0 are different markers.
    const auto one = read_held(R"({"sent":1})").value().kept;
    const auto one_point_zero = read_held(R"({"sent":1.0})").value().kept;
    // A plain comparison of numbers would call these equal, and replace_if could then take one
    // marker for the other.
    EXPECT_FALSE(one == one_point_zero);
}

// ---- the three stores, through the same table -------------------------------------------------

struct Stores {
    // Declared first because whole is built from it, and members are initialized in order. Tests
    // use it to reach the items that whole reads and writes.
    std::shared_ptr<platform::MemoryKeyStore> keys = std::make_shared<platform::MemoryKeyStore>();
    std::shared_ptr<TokenStore> whole =
        std::make_shared<WholeItemStore>(std::make_shared<KeychainStore>(keys));
    std::shared_ptr<TokenStore> memory = std::make_shared<MemoryStore>();
};

class EveryStore : public ::testing::TestWithParam<bool> {
protected:
    Stores stores;
    // The parameter picks the store: true is the whole item in the key store, false is memory.
    // Each test gets a new fixture and so starts with empty stores.
    TokenStore& store() { return GetParam() ? *stores.whole : *stores.memory; }
};

TEST_P(EveryStore, NothingKeptReadsAsNothing) {
    // The two reads differ when nothing is kept: read gives an empty record, which can be handed
    // to replace_if as the expected value, while read_sign_in gives none.
    EXPECT_EQ(store().read(origin).value(), KeptSignIn{});
    EXPECT_EQ(store().read_sign_in(origin).value(), std::nullopt);
    EXPECT_TRUE(store().endings(origin).value().empty());
}

TEST_P(EveryStore, ReplacesOnlyWhatItWasShown) {
    // A mismatch is a successful answer of false, not an error, and leaves the record as it was.
    // To write the first record, the caller passes an empty KeptSignIn as what it expects to find.
    EXPECT_FALSE(store().replace_if(origin, sign_in("other"), sign_in()).value());
    EXPECT_EQ(store().read(origin).value(), KeptSignIn{});
    EXPECT_TRUE(store().replace_if(origin, KeptSignIn{}, full_sign_in()).value());
    EXPECT_EQ(store().read(origin).value(), full_sign_in());
    EXPECT_EQ(store().read_sign_in(origin).value(), full_sign_in());

    // `sent` is compared as JSON: a different marker is a different record.
    KeptSignIn marked_otherwise = full_sign_in();
    marked_otherwise.sent = Json("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
    EXPECT_FALSE(store().replace_if(origin, marked_otherwise, sign_in()).value());
}

TEST_P(EveryStore, EndingsAreListedOnceAndForgottenByValue) {
    const Ending ending{"cl", "rf"};
    ASSERT_TRUE(store().replace_if(origin, KeptSignIn{}, sign_in()).value());
    // Each replace has to name the record left by the one before it, so the refresh token goes
    // from r1 to r2 to r3. Both hand over the same ending, which is still listed only once.
    EXPECT_TRUE(store().replace_if_and_end(origin, sign_in(), sign_in("r2"), ending).value());
    EXPECT_TRUE(store().replace_if_and_end(origin, sign_in("r2"), sign_in("r3"), ending).value());
    EXPECT_EQ(store().endings(origin).value(), std::vector<Ending>{ending});
    // A refused replace lists nothing.
    EXPECT_FALSE(store().replace_if_and_end(origin, sign_in("r1"), KeptSignIn{}, Ending{"x", "y"}).value());
    EXPECT_EQ(store().endings(origin).value(), std::vector<Ending>{ending});

    // Forgetting an ending that is not listed succeeds and removes nothing, so it can be repeated
    // without harm.
    ASSERT_TRUE(store().forget_ending(origin, Ending{"not", "there"}));
    ASSERT_TRUE(store().forget_ending(origin, ending));
    EXPECT_TRUE(store().endings(origin).value().empty());
    // Endings are listed beside the sign-in, so forgetting one leaves the current record alone.
    EXPECT_EQ(store().read(origin).value(), sign_in("r3"));
}

// The item names are a second way into the same record. Setting a different refresh token drops
// sign_in, the mark, was and sent, because they were kept with the token it replaces.
TEST_P(EveryStore, ARefreshItemBelongsToItsSignIn) {
    ASSERT_TRUE(store().replace_if(origin, KeptSignIn{}, full_sign_in()).value());
    // The same token changes nothing.
    ASSERT_TRUE(store().set(refresh_item(origin), "r1"));
    EXPECT_EQ(store().read(origin).value(), full_sign_in());
    // A new one leaves only the client and itself.
    ASSERT_TRUE(store().set(refresh_item(origin), "r2"));
    EXPECT_EQ(store().read(origin).value(), sign_in("r2"));
    EXPECT_EQ(store().get(refresh_item(origin)).value(), "r2");
    EXPECT_EQ(store().get(client_item(origin)).value(), client_text);

    // Taking away the refresh token and then the client leaves nothing of the record, so it reads
    // like one that was never kept.
    ASSERT_TRUE(store().delete_item(refresh_item(origin)));
    ASSERT_TRUE(store().delete_item(client_item(origin)));
    EXPECT_EQ(store().read(origin).value(), KeptSignIn{});
    // Deleting what is not there is done.
    EXPECT_TRUE(store().delete_item(client_item(origin)));
    // Other item names are plain items.
    ASSERT_TRUE(store().set("other", "text"));
    EXPECT_EQ(store().get("other").value(), "text");
    ASSERT_TRUE(store().delete_item("other"));
    EXPECT_EQ(store().get("other").value(), std::nullopt);
}

// Runs the tests of EveryStore once for each store and puts the store's name, rather than an
// index, in the test names.
INSTANTIATE_TEST_SUITE_P(TokenStores, EveryStore, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WholeItem" : "Memory"; });

// ---- the whole item in the key store ----------------------------------------------------------

TEST(WholeItemStore, MovesTheOlderTwoItemsIntoOne) {
    Stores stores;
    put_item(*stores.keys, client_item(origin), client_text);
    put_item(*stores.keys, refresh_item(origin), "r1");
    // With no whole item there, the client and refresh items of the older layout are read together
    // as one sign-in.
    EXPECT_EQ(stores.whole->read(origin).value(), sign_in());

    KeptSignIn next = sign_in("r2");
    next.sign_in = std::string(32, 'a');
    // What was read from the two items is accepted as the expected record. The replace then writes
    // the single item and removes both older ones, so the refresh token is not left in two places.
    ASSERT_TRUE(stores.whole->replace_if(origin, sign_in(), next).value());
    EXPECT_TRUE(item_of(*stores.keys, agent_item(origin)).has_value());
    EXPECT_EQ(item_of(*stores.keys, client_item(origin)), std::nullopt);
    EXPECT_EQ(item_of(*stores.keys, refresh_item(origin)), std::nullopt);
    EXPECT_EQ(stores.whole->read(origin).value(), next);
}

TEST(WholeItemStore, AnEmptyRecordRemovesTheItemAndAnEndingAloneIsKept) {
    Stores stores;
    ASSERT_TRUE(stores.whole->replace_if(origin, KeptSignIn{}, sign_in()).value());
    // An empty record is stored as no item at all, rather than as an item holding {}.
    ASSERT_TRUE(stores.whole->replace_if(origin, sign_in(), KeptSignIn{}).value());
    EXPECT_EQ(item_of(*stores.keys, agent_item(origin)), std::nullopt);

    ASSERT_TRUE(stores.whole->replace_if(origin, KeptSignIn{}, sign_in()).value());
    // The sign-in is gone but its ending still has to be remembered, so the item stays with only
    // that. Once the last ending is forgotten, the item goes too.
    ASSERT_TRUE(
        stores.whole->replace_if_and_end(origin, sign_in(), KeptSignIn{}, Ending{"cl", "rf"}).value());
    EXPECT_EQ(item_of(*stores.keys, agent_item(origin)), R"({"ending":[{"client":"cl","refresh":"rf"}]})");
    ASSERT_TRUE(stores.whole->forget_ending(origin, Ending{"cl", "rf"}));
    EXPECT_EQ(item_of(*stores.keys, agent_item(origin)), std::nullopt);
}

TEST(WholeItemStore, AnUnreadableItemIsRefusedAndNeverOverwritten) {
    Stores stores;
    // A key given twice is valid to many JSON parsers, but the strict reader refuses it.
    const std::string damaged = R"({"client":"a","client":"b"})";
    put_item(*stores.keys, agent_item(origin), damaged);
    const Failure unreadable = failure("keychain_unavailable", "the kept agent sign-in is not readable");
    EXPECT_EQ(stores.whole->read(origin).error(), unreadable);
    EXPECT_EQ(stores.whole->endings(origin).error(), unreadable);
    // This is the call that would do harm if damage were read as nothing kept: the empty expected
    // record would match, and the new sign-in would overwrite the item. It has to fail instead, as
    // do the other writes below.
    EXPECT_EQ(stores.whole->replace_if(origin, KeptSignIn{}, sign_in()).error(), unreadable);
    EXPECT_EQ(stores.whole->replace_if_and_end(origin, KeptSignIn{}, KeptSignIn{}, Ending{"a", "b"}).error(),
              unreadable);
    EXPECT_EQ(stores.whole->set(refresh_item(origin), "r9").error(), unreadable);
    EXPECT_EQ(stores.whole->delete_item(client_item(origin)).error(), unreadable);
    // After all the refused calls the item still holds the same text.
    EXPECT_EQ(item_of(*stores.keys, agent_item(origin)), damaged);
}

TEST(WholeItemStore, ALockedKeyringIsAFailureNeverNothingKept) {
    Stores stores;
    // An error from the key store must stay apart from an empty record, or a locked keyring would
    // look like being signed out. The store's own words are passed on in brackets.
    stores.keys->fail_reads("the keyring is locked");
    const Failure refused =
        failure("keychain_unavailable", "the Secret Service refused (the keyring is locked)");
    EXPECT_EQ(stores.whole->read(origin).error(), refused);
    EXPECT_EQ(stores.whole->read_sign_in(origin).error(), refused);
    // The replace has to read before it can compare, so it fails with the same error as the plain
    // reads.
    EXPECT_EQ(stores.whole->replace_if(origin, KeptSignIn{}, sign_in()).error(), refused);

    stores.keys->fail_reads(std::nullopt);
    // Now reads work and writes do not, so the comparison passes and the failure comes from
    // storing the item.
    stores.keys->fail_writes("write refused");
    EXPECT_EQ(stores.whole->replace_if(origin, KeptSignIn{}, sign_in()).error(),
              failure("keychain_unavailable", "the Secret Service refused (write refused)"));
    stores.keys->fail_writes(std::nullopt);
    // The refused write left nothing behind, so the record is still empty.
    EXPECT_EQ(stores.whole->read(origin).value(), KeptSignIn{});
}

// A key store that can tell at once that none of several items is there, counting the reads it is
// asked one by one.
class TellingKeyStore final : public platform::KeyStore {
public:
    // Counts only the reads that come through this interface. The tests and none_stored go
    // straight to memory, so they do not raise the number.
    platform::KeyRead read(std::string_view service, std::string_view account) override {
        ++reads;
        return memory.read(service, account);
    }
    platform::KeyStoreResult<void> store(std::string_view service, std::string_view account,
                                         ByteView bytes) override {
        return memory.store(service, account, bytes);
    }
    platform::KeyStoreResult<void> remove(std::string_view service, std::string_view account) override {
        return memory.remove(service, account);
    }
    bool none_stored(std::string_view service, std::span<const std::string> accounts) override {
        // False means only that the store cannot promise the items are absent; it does not mean
        // that one is there.
        if (!tells) return false;
        // One item found, or one read that fails, is enough to withhold the promise. An error must
        // not pass for absence.
        for (const auto& account : accounts)
            if (auto got = memory.read(service, account); !got || got->has_value()) return false;
        return true;
    }

    platform::MemoryKeyStore memory;
    bool tells = true;
    int reads = 0;
};

// Where the key store tells at once that none of the three items is there, the kept record is
// nothing, read without asking for them one by one; wherever it cannot tell, they are read.
TEST(WholeItemStore, ItemsNoneOfWhichIsThereAreNotReadOneByOne) {
    struct Case {
        const char* what;
        bool tells;
        std::optional<std::string> refresh;  // the older layout's refresh item, when there is one
        bool read_one_by_one;
    };
    const Case cases[] = {
        {"nothing kept, the store tells", true, std::nullopt, false},
        {"nothing kept, the store cannot tell", false, std::nullopt, true},
        {"an older item kept", true, "r1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto keys = std::make_shared<TellingKeyStore>();
        keys->tells = c.tells;
        // Put straight into the inner memory, so that setting up the row leaves the read count at
        // 0.
        if (c.refresh) put_item(keys->memory, refresh_item(origin), *c.refresh);
        WholeItemStore whole(std::make_shared<KeychainStore>(keys));
        const auto kept = whole.read(origin);
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->refresh, c.refresh);
        // Only whether there were any reads matters, not how many. In the third row the store can
        // tell, but its answer is false because the refresh item is there, so the items are read
        // after all.
        EXPECT_EQ(keys->reads > 0, c.read_one_by_one);
    }
}

TEST(WholeItemStore, AnItemThatIsNotTextIsRefused) {
    Stores stores;
    // The bytes ff and fe do not occur in UTF-8 text. The item is refused before its JSON is
    // looked at, with a message other than the one for a record that cannot be parsed.
    ASSERT_TRUE(stores.keys->store(texts::agent_tools_service, agent_item(origin), Bytes{0xff, 0xfe}));
    EXPECT_EQ(stores.whole->read(origin).error(),
              failure("keychain_unavailable", "a kept agent-tools item is not text"));
}

TEST(KeychainStore, KeepsSingleItemsOnly) {
    auto keys = std::make_shared<platform::MemoryKeyStore>();
    KeychainStore store(keys);
    // Items kept in this process only end with it: the store says so.
    EXPECT_EQ(store.name(), "memory");
    // The name follows the key store underneath. Nothing is read or written here; only the name is
    // asked for.
    EXPECT_EQ(KeychainStore(std::make_shared<platform::SecretServiceKeyStore>()).name(), "keychain");
    // A compare and replace covers the record as a whole, which separate items cannot give, so
    // this store refuses it outright instead of trying it item by item.
    EXPECT_EQ(store.replace_if(origin, KeptSignIn{}, sign_in()).error(),
              failure("keychain_unavailable", "the keyring keeps one whole item"));
    ASSERT_TRUE(store.set(client_item(origin), client_text));
    ASSERT_TRUE(store.set(refresh_item(origin), "r1"));
    EXPECT_EQ(store.read(origin).value(), sign_in());
    // Separate items have no place for endings, so the list is empty rather than an error.
    EXPECT_TRUE(store.endings(origin).value().empty());
    ASSERT_TRUE(store.delete_item(refresh_item(origin)));
    // Deleting the item a second time still succeeds, so a caller need not check first whether it
    // is there.
    EXPECT_TRUE(store.delete_item(refresh_item(origin)));
    // The client item is still kept, but without a refresh token it does not make a sign-in.
    EXPECT_EQ(store.read_sign_in(origin).value(), std::nullopt);
}

}  // namespace
}  // namespace tavlin::credentials
