/*
 * Checks the agent store in two layers: the JSON text of its grants, pairings and activity, and
 * the sealed file that holds this text on disk. The record tests parse and write text only, and
 * fix the member order, the defaults and what is refused. The file tests go through a temporary
 * folder and a key store in memory: a key is made or found, the store is sealed and saved, and a
 * load opens and parses it again. Recording a use does a whole load, change and save, so the last
 * tests look at its locks and at many threads recording at once.
 */
#include "agent_channel/store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent_channel/texts.hpp"
#include "local_vault/envelope.hpp"
#include "support/file_bytes.hpp"
#include "support/file_lock_probe.hpp"
#include "support/temp_home.hpp"

namespace tavlin::agent_channel {
namespace {

namespace fs = std::filesystem;
using local_vault::kAgentAccessVault;
using local_vault::kDataKeyAccount;
using local_vault::kDataKeyService;
using local_vault::kDeviceOnlyVault;
using test_support::read_bytes;
using test_support::write_bytes;

// Members come in this fixed order with no blanks. The text serves both as expected output and as
// input.
constexpr std::string_view kEmptyStore = R"({"grants":[],"pairings":[],"activity":[],"migrated":false})";

// One grant with every member, as the writer writes it.
constexpr std::string_view kFullGrant =
    R"({"id":"lg-1","request_id":"r","client_id":"c","agent":"A","created_at":5,"expires_at":null,)"
    R"("items":[{"item_id":"local-1","title":"T","item_type":"login","permissions":["use"],"channels":["shell"],)"
    R"("hosts":["example.com"]}],"conditions":{"networks":{"mode":"any","cidrs":[],"local":[]},"countries":[],)"
    R"("devices":"any","approve_every_use":false},"phone":"number","legacy":false,"last_used_at":null})";

// Leaves out "pairings", "activity" and "migrated", so a text built here also relies on those
// being optional.
std::string with_grant(std::string_view grant) {
    return R"({"grants":[)" + std::string(grant) + "]}";
}

// Changes the first match only. A missing match fails the test, because an unchanged text could
// otherwise let a case pass without testing what its name says.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST(AgentStoreRecords, EmptyStoreIsFiftyEightBytesAndReadsBackFromNothing) {
    const auto text = agent_store_json(AgentStore{});
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, kEmptyStore);
    EXPECT_EQ(text->size(), 58u);
    // Blanks and line breaks around the object are accepted, unlike the trailing text refused
    // further down.
    for (const std::string_view given : {std::string_view("{}"), kEmptyStore, std::string_view(" \n{} \t")}) {
        const auto store = parse_agent_store(given);
        ASSERT_TRUE(store) << given;
        EXPECT_EQ(*store, AgentStore{}) << given;
    }
}

TEST(AgentStoreRecords, AFullStoreReadsBackAndIsWrittenAgainByteForByte) {
    // Every record with every member holding a value, as the writer has always written it.
    const std::string full =
        R"({"grants":[{"id":"lg-2","request_id":"r2","client_id":"c2","agent":"B","created_at":6,"expires_at":99,)"
        R"("items":[{"item_id":"local-2","title":"U","item_type":"server","permissions":["use","read"],)"
        R"("channels":["shell","http"],"hosts":["a.example","10.0.0.1:22"]}],"conditions":{"networks":)"
        R"({"mode":"chosen","cidrs":["10.0.0.0/8"],"local":["192.168.1.0/24"]},"countries":["DE","FR"],)"
        R"("devices":"this_computer","approve_every_use":true},"phone":"yes_no","legacy":true,"last_used_at":8}],)"
        R"("pairings":[{"id":"pr-2","client_id":"c2","name":"Bridge","secret":"cd","created_at":2,"last_used_at":3}],)"
        R"("activity":[{"at":9,"outcome":"allowed","agent":"B","client_id":"c2","grant_id":"lg-2","item_id":"local-2",)"
        R"("title":"U","operation":"use","host":"a.example","reason":"approved"}],"migrated":true})";
    const auto store = parse_agent_store(full);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_EQ(store->grants.size(), 1u);
    EXPECT_EQ(store->grants[0].conditions.networks.local, (std::vector<std::string>{"192.168.1.0/24"}));
    EXPECT_EQ(store->activity.at(0).reason, "approved");
    // Comparing whole texts catches a member that is read but not written, and one written in
    // another place. The two checks above look at deeply nested values, so that a loss there is
    // named directly.
    EXPECT_EQ(agent_store_json(*store).value(), full);
}

TEST(AgentStoreRecords, AbsentMembersTakeTheirDefaultsOrNoneAndAreWrittenBackWhole) {
    // An activity entry with its three required members only.
    const auto activity = parse_agent_store(R"({"activity":[{"agent":"A","outcome":"refused","at":7}]})");
    ASSERT_TRUE(activity) << activity.error().message;
    ASSERT_EQ(activity->activity.size(), 1u);
    // The input has "agent" before "outcome" and "at", so reading does not depend on the order of
    // members.
    EXPECT_EQ(activity->activity[0], (Activity{.at = 7, .outcome = "refused", .agent = "A"}));
    // Members without a value are written as null instead of being left out, and in the writer's
    // own order.
    EXPECT_EQ(*write_json(activity_json(activity->activity[0])),
              R"({"at":7,"outcome":"refused","agent":"A","client_id":null,"grant_id":null,"item_id":null,)"
              R"("title":null,"operation":null,"host":null,"reason":null})");

    // A grant without "expires_at", "legacy" and "last_used_at"; conditions without "countries";
    // networks with only "mode".
    std::string sparse = replaced(std::string(kFullGrant), R"("expires_at":null,)", "");
    // These are the grant's last members, so the comma before them goes too and the text stays
    // valid JSON. The same holds for "cidrs" and "local" after "mode" below.
    sparse = replaced(sparse, R"(,"legacy":false,"last_used_at":null)", "");
    sparse = replaced(sparse, R"("countries":[],)", "");
    sparse = replaced(sparse, R"(,"cidrs":[],"local":[])", "");
    const auto grant = parse_agent_store(with_grant(sparse));
    ASSERT_TRUE(grant) << grant.error().message;
    ASSERT_EQ(grant->grants.size(), 1u);
    const LocalGrant& g = grant->grants[0];
    EXPECT_FALSE(g.expires_at);
    EXPECT_FALSE(g.legacy);
    EXPECT_FALSE(g.last_used_at);
    EXPECT_TRUE(g.conditions.countries.empty());
    EXPECT_EQ(g.conditions.networks, (Networks{.mode = "any"}));
    // Writing puts back everything that was cut: null for the two times, false for "legacy" and
    // empty lists for the rest. The result is therefore the full text again.
    EXPECT_EQ(*write_json(local_grant_json(g)), kFullGrant);

    const auto pairing = parse_agent_store(
        R"({"pairings":[{"id":"pr-1","client_id":"c","name":"n","secret":"ab","created_at":1}]})");
    ASSERT_TRUE(pairing) << pairing.error().message;
    EXPECT_FALSE(pairing->pairings.at(0).last_used_at);
    EXPECT_EQ(*write_json(pairing_json(pairing->pairings[0])),
              R"({"id":"pr-1","client_id":"c","name":"n","secret":"ab","created_at":1,"last_used_at":null})");
}

TEST(AgentStoreRecords, GrantLastUsedAtReadsNullAsNever) {
    // The writer writes null for a grant never used; the reader must take its own file back.
    for (const std::string_view value : {"null", "1700000000"}) {
        const auto store =
            parse_agent_store(with_grant(replaced(std::string(kFullGrant), R"("last_used_at":null)",
                                                  std::string(R"("last_used_at":)") + std::string(value))));
        ASSERT_TRUE(store) << value << ": " << store.error().message;
        // Only null reads as no value; a number gives a time.
        EXPECT_EQ(store->grants.at(0).last_used_at.has_value(), value != "null");
    }
}

TEST(AgentStoreRecords, EachRefusalRefusesTheWholeFile) {
    const std::string grant(kFullGrant);
    const std::string pairing = R"({"id":"pr-1","client_id":"c","name":"n","secret":"ab","created_at":1})";
    // Each grant or pairing case differs from a good text in one place, so the refusal can be put
    // down to that change. "legacy" and "countries" may be absent, as shown above, but may not be
    // null. Times must be written as whole numbers from 0 to 2^64 - 1, so even 5.0 is refused, and
    // 18446744073709551616 is one too many. A repeated member is refused at any depth tried here,
    // even inside an unknown member that would otherwise be dropped.
    const std::map<std::string, std::string> cases{
        {"grant without phone", with_grant(replaced(grant, R"(,"phone":"number")", ""))},
        {"grant with legacy null", with_grant(replaced(grant, R"("legacy":false)", R"("legacy":null)"))},
        {"grant without items", with_grant(replaced(grant, R"("items":[)", R"("things":[)"))},
        {"conditions without devices", with_grant(replaced(grant, R"("devices":"any",)", ""))},
        {"countries null", with_grant(replaced(grant, R"("countries":[])", R"("countries":null)"))},
        {"networks without mode", with_grant(replaced(grant, R"("mode":"any",)", ""))},
        {"pairing without secret",
         R"({"pairings":[{"id":"pr-1","client_id":"c","name":"n","created_at":1}]})"},
        {"created_at -1", with_grant(replaced(grant, R"("created_at":5)", R"("created_at":-1)"))},
        {"created_at 1.5", with_grant(replaced(grant, R"("created_at":5)", R"("created_at":1.5)"))},
        {"created_at 5.0", with_grant(replaced(grant, R"("created_at":5)", R"("created_at":5.0)"))},
        {"created_at 2^64",
         with_grant(replaced(grant, R"("created_at":5)", R"("created_at":18446744073709551616)"))},
        {"created_at as text", with_grant(replaced(grant, R"("created_at":5)", R"("created_at":"5")"))},
        {"activity at -1", R"({"activity":[{"at":-1,"outcome":"o","agent":"a"}]})"},
        {"member twice at the top", R"({"migrated":false,"migrated":true})"},
        {"member twice in a pairing",
         "{\"pairings\":[" + replaced(pairing, R"("name":"n")", R"("name":"n","name":"m")") + "]}"},
        {"member twice in a grant item",
         with_grant(replaced(grant, R"("title":"T")", R"("title":"T","title":"U")"))},
        {"member twice in an unknown member", R"({"extra":{"a":1,"a":2}})"},
        {"migrated null", R"({"migrated":null})"},
        {"grants null", R"({"grants":null})"},
        {"an array", "[]"},
        {"trailing text", R"({} x)"},
        {"two values", R"({}{})"},
    };
    for (const auto& [name, text] : cases) EXPECT_FALSE(parse_agent_store(text)) << name;
    // The largest 64-bit time is still a time.
    EXPECT_TRUE(parse_agent_store(
        with_grant(replaced(grant, R"("created_at":5)", R"("created_at":18446744073709551615)"))));
}

TEST(AgentStoreRecords, UnknownMembersAreDroppedAtEveryLevel) {
    // The added names all start with x, from x0 at the top to x5 in the activity entry, so that
    // one search for a quote followed by x finds any that survive. Their values are of different
    // kinds, nested ones included.
    std::string grant =
        replaced(std::string(kFullGrant), R"("id":"lg-1")", R"("id":"lg-1","x1":{"deep":[1]})");
    grant = replaced(grant, R"("item_id":"local-1")", R"("item_id":"local-1","x2":2)");
    grant = replaced(grant, R"("mode":"any")", R"("mode":"any","x3":null)");
    grant = replaced(grant, R"("devices":"any")", R"("devices":"any","x4":"?")");
    const std::string text = R"({"x0":true,"grants":[)" + grant +
                             R"(],"activity":[{"at":1,"outcome":"o","agent":"a","x5":[]}],"migrated":true})";
    const auto store = parse_agent_store(text);
    ASSERT_TRUE(store) << store.error().message;
    const auto written = agent_store_json(*store);
    ASSERT_TRUE(written);
    EXPECT_EQ(written->find("\"x"), std::string::npos) << *written;
    // The grant comes out exactly as it was before the additions, while the short activity entry
    // gains its seven null members.
    EXPECT_EQ(
        *written,
        R"({"grants":[)" + std::string(kFullGrant) +
            R"(],"pairings":[],"activity":[{"at":1,"outcome":"o","agent":"a","client_id":null,)"
            R"("grant_id":null,"item_id":null,"title":null,"operation":null,"host":null,"reason":null}],)"
            R"("migrated":true})");
    // Written text reads back to the same store.
    EXPECT_EQ(parse_agent_store(*written), store);
}

// ---- the sealed file -------------------------------------------------------------------------------

class AgentStoreFile : public ::testing::Test {
protected:
    fs::path dir() const { return dir_.path(); }
    fs::path file() const { return dir() / kAgentAccessVault.name; }
    fs::path device_file() const { return dir() / kDeviceOnlyVault.name; }

    // Looks at the ".vault" ending only, so lock files in the same folder do not count as sealed
    // files.
    std::vector<std::string> vault_files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir()))
            if (entry.path().extension() == ".vault") names.push_back(entry.path().filename().string());
        return names;
    }

    // The outer result tells whether the read worked and the inner one whether a key is there, so
    // a failed read is not taken for a missing key.
    bool has_key() { return keys_.read(kDataKeyService, kDataKeyAccount).value().has_value(); }

    // Puts the key into keys_ and also returns it, so a test can seal a file with the very key
    // that a later load will find.
    SecretBytes make_key() {
        auto key = local_vault::create_data_key(keys_);
        EXPECT_TRUE(key);
        return std::move(*key);
    }

    // Seals any text under the agent store's own context without going through its writer. The
    // reader can thus be given a good envelope with a plaintext that the writer would not produce.
    // An ASSERT in here ends only this helper, not the test that calls it.
    void seal_plaintext(std::string_view plain, const SecretBytes& key) {
        auto sealed = local_vault::seal_envelope(key.view(), kAgentAccessVault.context, byte_view(plain));
        ASSERT_TRUE(sealed);
        write_bytes(file(), *sealed);
    }

    // The tests use "at" and "agent" as marks to tell entries apart; the time need not be a real
    // one.
    static Activity entry(std::uint64_t at, std::string agent = "A") {
        return Activity{.at = at, .outcome = "agent_browser_start_asked", .agent = std::move(agent)};
    }

    test_support::TempDir dir_{"tavlin-agent-store-"};
    platform::MemoryKeyStore keys_;
};

TEST_F(AgentStoreFile, NothingOnDiskGivesAnEmptyStoreAndMakesAKeyOnlyWhenAsked) {
    auto loaded = load_agent_store(keys_, dir(), false);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->store, AgentStore{});
    EXPECT_TRUE(loaded->device.items.empty());
    // Without being asked to, a load on an empty folder must not make a key, neither in its result
    // nor in the key store.
    EXPECT_FALSE(loaded->key);
    EXPECT_FALSE(has_key());
    EXPECT_EQ(vault_files(), std::vector<std::string>{}) << "a load writes no sealed file";

    // Asking for a key makes one and returns it, but leaves the folder without a sealed file.
    loaded = load_agent_store(keys_, dir(), true);
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_TRUE(loaded->key);
    EXPECT_TRUE(has_key());
    EXPECT_FALSE(fs::exists(file())) << "the file waits for the first save";
}

TEST_F(AgentStoreFile, SavedStoreLoadsBackFromA0600File) {
    const SecretBytes key = make_key();
    AgentStore store;
    store.migrated = true;
    // Filled by position: the last two numbers are the times of creation and of last use.
    store.pairings.push_back(Pairing{"pr-1", "c", "n", std::string(64, 'a'), 3, 4});
    ASSERT_TRUE(save_agent_store(dir(), key.view(), store));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds. 0600
    // means that only the owner can read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The 64 equal letters are easy to search for in the raw bytes; finding them would mean that
    // the text was written unsealed.
    EXPECT_EQ(read_bytes(file()).find(std::string(64, 'a')), std::string::npos) << "the secret is sealed";

    const auto loaded = load_agent_store(keys_, dir(), false);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->store, store);
}

TEST_F(AgentStoreFile, EachUnreadableFileFailsWithItsSentenceAndMakesNoKey) {
    // Present without a key: no key is made, also when the caller asks for one.
    write_bytes(file(), "{}");
    // A new key could not open a file sealed with an earlier one, so the load has to report the
    // missing key even when it may create one.
    for (const bool create : {false, true}) {
        const auto loaded = load_agent_store(keys_, dir(), create);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().text(), texts::store_key_missing);
        EXPECT_FALSE(has_key());
    }
    // With the device-only store present too, its own failure comes first.
    write_bytes(device_file(), "{}");
    // Both files now lack a key, so the error text shows which of the two is looked at first.
    auto loaded = load_agent_store(keys_, dir(), true);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), local_vault::store_texts::key_missing);

    // A copy of another sealed file, a damaged file, and a plaintext that is no store.
    const SecretBytes key = make_key();
    // This replaces the "{}" in the device-only file, which would otherwise go on failing first.
    // It is sealed with the same key as the agent store, so a copy of it cannot be turned away for
    // having the wrong key.
    ASSERT_TRUE(local_vault::save_device_store(dir(), key.view(), local_vault::Store{}));
    const std::map<std::string, std::string> sealed_elsewhere{
        {"copy of device-only.vault", read_bytes(device_file())},
        {"not an envelope", "garbage"},
    };
    for (const auto& [name, bytes] : sealed_elsewhere) {
        write_bytes(file(), bytes);
        loaded = load_agent_store(keys_, dir(), false);
        ASSERT_FALSE(loaded) << name;
        EXPECT_EQ(loaded.error().text(), texts::store_not_opened) << name;
    }
    // The envelope opens this time and the parser refuses the repeated member, yet the caller gets
    // the same sentence as for a damaged file.
    seal_plaintext(R"({"migrated":true,"migrated":true})", key);
    loaded = load_agent_store(keys_, dir(), false);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), texts::store_not_opened);

    // The counterpart to the case above: sealed in the same way, a good plaintext loads, so the
    // refusal came from the text and not from how the helper seals it.
    seal_plaintext("{}", key);
    loaded = load_agent_store(keys_, dir(), false);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(loaded->store, AgentStore{});
}

TEST_F(AgentStoreFile, RecordedUseGoesFirstAndTheHistoryKeeps500) {
    const SecretBytes key = make_key();
    AgentStore store;
    // Fills the history to its limit, newest first. With a limit of 500 the times run from 1000
    // down to 501.
    for (std::uint64_t i = 0; i < kMaxActivity; ++i) store.activity.push_back(entry(1000 - i));
    ASSERT_TRUE(save_agent_store(dir(), key.view(), store));

    // A false result means that the use was recorded; a true one stands for a failure, as in the
    // next test.
    EXPECT_FALSE(record_agent_use(keys_, dir(), entry(2000)));
    const auto loaded = load_agent_store(keys_, dir(), false);
    ASSERT_TRUE(loaded);
    const auto& activity = loaded->store.activity;
    ASSERT_EQ(activity.size(), kMaxActivity);
    EXPECT_EQ(activity.front().at, 2000u);
    // With a limit of 500 this is 1000 - 498 = 502: the new entry takes the first place and 501
    // falls off the end.
    EXPECT_EQ(activity.back().at, 1000u - (kMaxActivity - 2)) << "the oldest entry is gone";
}

TEST_F(AgentStoreFile, RecordedUseOnAnUnreadableStoreIsDroppedAndTheFileKept) {
    const SecretBytes key = make_key();
    ASSERT_TRUE(local_vault::save_device_store(dir(), key.view(), local_vault::Store{}));
    const std::string copy = read_bytes(device_file());
    write_bytes(file(), copy);
    // The copy is a sealed file of another store, so the load fails. Saving a fresh store over it
    // would destroy what is there, hence the check that the bytes stay the same.
    EXPECT_TRUE(record_agent_use(keys_, dir(), entry(1)));
    EXPECT_EQ(read_bytes(file()), copy);

    // On a new computer the first use makes the key and the file.
    test_support::TempDir fresh("tavlin-agent-store-fresh-");
    platform::MemoryKeyStore fresh_keys;
    // No key is made beforehand, so recording has to ask the load to create one, unlike the plain
    // load after it.
    EXPECT_FALSE(record_agent_use(fresh_keys, fresh.path(), entry(1)));
    const auto loaded = load_agent_store(fresh_keys, fresh.path(), false);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->store.activity.size(), 1u);
}

TEST_F(AgentStoreFile, TheKeyIsReachedUnderBothLockFiles) {
    // Another application on the same home folder is kept out of the whole load-change-save by
    // agent-access.lock, and out of the key's creation by vault-files.lock.
    for (const std::string_view lock_file : {kAgentAccessLockName, local_vault::kVaultFilesLockName}) {
        // Each round starts with a new folder and no key, since only then is a key both looked for
        // and stored.
        test_support::TempDir fresh("tavlin-agent-store-locks-");
        test_support::LockWatchingKeyStore watching(fresh.path() / lock_file);
        EXPECT_FALSE(record_agent_use(watching, fresh.path(), entry(1)));
        // The key store notes at each call whether the watched lock file is held. Both the read
        // and the store must happen under it. If the lock were taken only for the store, two
        // applications could both find no key and each make its own.
        EXPECT_EQ(watching.calls, (std::vector<std::string>{"read held", "store held"})) << lock_file;
        EXPECT_FALSE(test_support::file_lock_held(fresh.path() / lock_file)) << lock_file << " is released";
    }
    // A lock file that cannot be used refuses the load before anything is read.
    fs::create_directory(dir() / kAgentAccessLockName);
    EXPECT_TRUE(record_agent_use(keys_, dir(), entry(1)));
    EXPECT_FALSE(has_key());
}

TEST_F(AgentStoreFile, ConcurrentUsesAreAllKeptEachThreadInItsOwnOrder) {
    // 8 times 50 is 400 entries, below the history's limit of 500, so a missing entry means a lost
    // update and not a trimmed one.
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    {
        // The block ends the life of the jthreads, which joins them, so every use is recorded
        // before the load below.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value, because the loop goes on changing its own t while the thread
            // runs.
            threads.emplace_back([this, t] {
                for (int i = 0; i < kEach; ++i)
                    EXPECT_FALSE(record_agent_use(keys_, dir(),
                                                  entry(static_cast<std::uint64_t>(i), std::to_string(t))));
            });
        }
    }
    const auto loaded = load_agent_store(keys_, dir(), false);
    ASSERT_TRUE(loaded) << loaded.error().text();
    const auto& activity = loaded->store.activity;
    ASSERT_EQ(activity.size(), static_cast<std::size_t>(kThreads * kEach));
    // Newest first: each thread's entries come in the reverse of the order it recorded them.
    std::map<std::string, std::vector<std::uint64_t>> by_thread;
    // "agent" holds the thread's number and "at" its counter, so each group lists one thread's
    // entries in stored order. How the threads mix with each other is left open.
    for (const Activity& a : activity) by_thread[a.agent].push_back(a.at);
    ASSERT_EQ(by_thread.size(), static_cast<std::size_t>(kThreads));
    for (auto& [thread, ats] : by_thread) {
        // Turned round, the newest-first list must read 0 to 49. A gap would be a lost entry, and
        // a swap would mean that a thread's later use was stored before its earlier one.
        std::ranges::reverse(ats);
        std::vector<std::uint64_t> expected(kEach);
        for (int i = 0; i < kEach; ++i) expected[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(i);
        EXPECT_EQ(ats, expected) << "thread " << thread;
    }
}

}  // namespace
}  // namespace tavlin::agent_channel
