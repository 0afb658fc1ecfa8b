/*
 * Checks the commands that commit a new pairing, disconnect the computer and record whose computer
 * it is. A test writes a settings file and makes keys in a memory store, runs a command with the
 * fixture's env and, for commit and disconnect, recording services, then compares the file, the
 * keys left, the calls made and the result. The rule behind many checks is that a key may be
 * deleted only once the file that stops naming it is surely saved. Failures are set through ops_,
 * keys_ or a directory in the file's place before the command runs.
 */
#include "device_key/pairing.hpp"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "app_base/agent_tools.hpp"
#include "device_key/fixture.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::device_key::testing {
namespace {

class Pairing : public DeviceKeyTest {
protected:
    // What the commands did beyond the file and the keys.
    std::vector<std::string> calls;
    // Has three states: empty means the command never reported on a save, false that the save was
    // proven, true that it was not. EXPECT_FALSE on it therefore checks that nothing was reported,
    // while EXPECT_EQ with false checks for a report.
    std::optional<bool> save_unproven;
    app_base::AgentToolsState agent_tools_state = app_base::AgentToolsState::settled;

    // The callbacks capture this, so they must not outlive the test. agent_tools_state is read
    // when the callback runs, so a test can set it at any time before the command.
    PairingServices services() {
        return PairingServices{
            .turn_agent_tools_off =
                [this] {
                    calls.push_back("agent tools off");
                    return agent_tools_state;
                },
            .store_save_unproven = [this](bool v) { save_unproven = v; },
            .end_terminal_side = [this] { calls.push_back("terminal side"); },
        };
    }

    // The object form of the argument, with the member names the command looks up; the array form
    // carries the same five values by position.
    static Json device_arg(const app_base::DeviceState& d) {
        return Json{{"tier", d.tier},
                    {"api_origin", d.api_origin},
                    {"device_id", d.device_id},
                    {"name", d.name},
                    {"key_storage", d.key_storage}};
    }

    // A computer in the middle of re-pairing: an active device and key, and a pending key.
    struct Keys {
        std::string active;
        std::string pending;
    };
    // Both keys really exist in the store and the file names both, so a test can tell a key that
    // was deleted from one that merely lost its name in the file.
    Keys paired_with_pending() {
        Keys k{make_key(), make_key()};
        app_base::Stored s;
        s.device = device("old-device");
        s.active_key = k.active;
        s.pending_key = k.pending;
        // Any value will do here; it is present so that a commit or a disconnect can be seen to
        // drop it.
        s.device_person = std::string(64, 'a');
        put_state(s);
        return k;
    }
};

TEST_F(Pairing, CommitMakesThePendingKeyActiveAndDeletesTheOldOne) {
    const Keys k = paired_with_pending();
    auto result = commit_device(env(), services(), device_arg(device("new-device")));
    ASSERT_TRUE(result) << error_text(result.error());
    EXPECT_EQ(device_change_json(*result).dump(), R"({"save_unproven":false,"cleanup_unfinished":false})");

    const app_base::Stored after = stored();
    EXPECT_EQ(after.device, device("new-device"));
    // The pending key keeps its tag and is not made anew: only the field that names it changes,
    // and pending_key becomes empty.
    EXPECT_EQ(after.active_key, k.pending);
    EXPECT_FALSE(after.pending_key);
    EXPECT_FALSE(after.device_person) << "a new identity forgets whose computer it was";
    EXPECT_FALSE(after.agent_tools);
    // The old and the new device share this origin, as device() takes the first allowed one; after
    // the commit it must be in the list while agent_tools itself is empty.
    EXPECT_NE(std::ranges::find(after.agent_tools_left, device().api_origin), after.agent_tools_left.end());
    EXPECT_FALSE(kept(k.active));
    EXPECT_TRUE(kept(k.pending));
    EXPECT_EQ(save_unproven, false);
    EXPECT_EQ(calls, std::vector<std::string>{"agent tools off"});
}

TEST_F(Pairing, CommitAcceptsTheArrayFormAndReportsBackgroundCleanUp) {
    paired_with_pending();
    // Unfinished clean-up does not fail the commit: the result is still a success with
    // cleanup_unfinished set, and the new device is stored.
    agent_tools_state = app_base::AgentToolsState::endings_left;
    const app_base::DeviceState d = device("new-device");
    // Members are matched by position, so this order must follow tier, api_origin, device_id,
    // name, key_storage.
    const Json array = Json::array({d.tier, d.api_origin, d.device_id, d.name, d.key_storage});
    auto result = commit_device(env(), services(), array);
    ASSERT_TRUE(result) << error_text(result.error());
    EXPECT_TRUE(result->cleanup_unfinished);
    EXPECT_EQ(stored().device, d);
}

TEST_F(Pairing, CommitKeepsTheOldKeyWhileTheSaveIsNotProven) {
    const Keys k = paired_with_pending();
    // This step fails when the new contents are already in place, as the last check reads the new
    // active key back. The commit therefore succeeds, but with save_unproven set.
    ops_.fail_at = "sync_dir";
    auto result = commit_device(env(), services(), device_arg(device("new-device")));
    ASSERT_TRUE(result) << error_text(result.error());
    EXPECT_TRUE(result->save_unproven);
    EXPECT_EQ(save_unproven, true);
    EXPECT_TRUE(kept(k.active)) << "a crash could still bring back the file that names it";
    EXPECT_EQ(stored().active_key, k.pending);
}

// Every refusal leaves state.json as it was, deletes no key and turns nothing off.
TEST_F(Pairing, CommitRefusalsChangeNothing) {
    // The file names a device and an active key but no pending key, which is enough for the first
    // refusal and is the starting point of all the others.
    const std::string active = make_key();
    app_base::Stored no_pending;
    no_pending.device = device();
    no_pending.active_key = active;

    app_base::DeviceState foreign = device();
    foreign.api_origin = "https://api.example.com";
    // Origins are compared as exact text, so even one added slash makes an allowed origin foreign.
    app_base::DeviceState trailing_slash = device();
    trailing_slash.api_origin += "/";
    Json missing_member = device_arg(device());
    missing_member.erase("name");
    Json not_text = device_arg(device());
    not_text["tier"] = 1;

    const std::string refused = "invalid argument `device` of command device_key_commit: ";
    struct Case {
        const char* what;
        Json arg;
        std::string failure;
    };
    // No case has a pending key, so the expected texts also fix the order of the checks: a
    // malformed record or a foreign origin is reported first, and "no key is being paired" appears
    // only when the argument itself is acceptable.
    const Case cases[] = {
        {"no key is being paired", device_arg(device()), "no key is being paired"},
        {"a foreign server", device_arg(foreign), "not a Tavlin API origin"},
        {"a trailing slash on the origin", device_arg(trailing_slash), "not a Tavlin API origin"},
        {"a record without a name", missing_member, refused + "missing field `name`"},
        {"a tier that is not text", not_text, refused + "`tier`: expected a string, found an integer"},
        {"an array of four", Json::array({"a", "b", "c", "d"}),
         refused + "`device`: expected an array of 5 members, found 4"},
        {"no record", Json(nullptr), refused + "expected a device record, found null"},
        {"a text", Json("dev-1"), refused + "`device`: expected an object or an array, found a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh file. put_state does not go through ops_, so it leaves the
        // write counter alone, and the two values below are what the command must not change.
        put_state(no_pending);
        const std::string bytes = state_bytes();
        const int writes = ops_.writes;
        auto result = commit_device(env(), services(), c.arg);
        ASSERT_FALSE(result);
        EXPECT_EQ(error_text(result.error()), c.failure);
        EXPECT_EQ(state_bytes(), bytes);
        EXPECT_EQ(ops_.writes, writes);
        EXPECT_TRUE(kept(active));
        EXPECT_TRUE(calls.empty());
        EXPECT_FALSE(save_unproven);
    }

    // The origin is checked before the file is even read.
    ASSERT_TRUE(test_support::remove_tree(state_));
    // A directory in the file's place makes reading fail without touching permissions.
    fs::create_directory(state_);
    auto foreign_unreadable = commit_device(env(), services(), device_arg(foreign));
    ASSERT_FALSE(foreign_unreadable);
    EXPECT_EQ(error_text(foreign_unreadable.error()), "not a Tavlin API origin");
    // The same call with an allowed origin gets past that check and reaches the failing read.
    auto unreadable = commit_device(env(), services(), device_arg(device()));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(error_text(unreadable.error()), app_base::settings_unreadable_text);
}

TEST_F(Pairing, DisconnectOnAComputerNeverPaired) {
    auto result = disconnect_device(env(), services());
    ASSERT_TRUE(result) << error_text(result.error());
    EXPECT_EQ(*result, (DeviceChangeResult{false, false}));
    // The order is part of the check: the terminal side ends first, then the agent tools are
    // turned off, even with no device to disconnect.
    EXPECT_EQ(calls, (std::vector<std::string>{"terminal side", "agent tools off"}));
    EXPECT_EQ(save_unproven, false);
    ASSERT_TRUE(fs::is_regular_file(state_)) << "the file is written even so";
    EXPECT_FALSE(stored().device);
    EXPECT_FALSE(stored().active_key);
}

TEST_F(Pairing, DisconnectDeletesBothKeysAndForgetsThem) {
    const Keys k = paired_with_pending();
    auto result = disconnect_device(env(), services());
    ASSERT_TRUE(result) << error_text(result.error());
    const app_base::Stored after = stored();
    EXPECT_FALSE(after.device);
    EXPECT_FALSE(after.active_key);
    EXPECT_FALSE(after.pending_key);
    EXPECT_FALSE(after.device_person);
    // An empty store covers both tags at once, the active and the pending one.
    EXPECT_TRUE(keys_->kept().empty());
}

// The device and the pending key leave the file in all three cases, but the active key's tag stays
// whenever its deletion was not confirmed or the save was not proven. Clearing it would leave a
// key in the store that nothing names.
TEST_F(Pairing, DisconnectKeepsNamingAnActiveKeyItCouldNotDelete) {
    struct Case {
        const char* what;
        // Takes the keys as an argument because their tags are made anew in each round, after the
        // table is built.
        std::function<void(const Keys&)> spoil;
        bool unproven;
    };
    const Case cases[] = {
        {"the key is already gone from the store", [this](const Keys& k) { (void)keys_->remove(k.active); },
         false},
        {"the store refuses to delete", [this](const Keys&) { keys_->fail_removes("the keyring is locked"); },
         false},
        {"the save is not proven", [this](const Keys&) { ops_.fail_at = "sync_dir"; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new store drops the refusal and the keys of the round before, and the reset below does
        // the same for file failures. The table's callbacks reach keys_ through this, so they act
        // on the new store.
        keys_ = std::make_shared<platform::MemoryDeviceKeys>(three_places());
        ops_.fail_at.reset();
        const Keys k = paired_with_pending();
        c.spoil(k);
        auto result = disconnect_device(env(), services());
        ASSERT_TRUE(result) << error_text(result.error());
        EXPECT_EQ(result->save_unproven, c.unproven);
        const app_base::Stored after = stored();
        EXPECT_FALSE(after.device);
        EXPECT_EQ(after.active_key, k.active);
        EXPECT_FALSE(after.pending_key);
    }
}

TEST_F(Pairing, DisconnectEndsTheTerminalSideEvenWhenTheFileCannotBeRead) {
    // The read fails after the terminal side has ended but before anything else is done, so calls
    // holds one entry and no save is reported.
    fs::create_directory(state_);
    auto result = disconnect_device(env(), services());
    ASSERT_FALSE(result);
    EXPECT_EQ(error_text(result.error()), app_base::settings_unreadable_text);
    EXPECT_EQ(calls, std::vector<std::string>{"terminal side"}) << "agent tools are not turned off";
    EXPECT_FALSE(save_unproven);
}

TEST_F(Pairing, PersonIsRecordedOnlyForThePairedDevice) {
    app_base::Stored paired;
    paired.device = device();
    paired.active_key = make_key();
    put_state(paired);

    ASSERT_TRUE(record_device_person(env(), "dev-1", "  Ada@Example.org "));
    // Blanks around the address and its capitals do not count: the digest must equal the one for
    // the trimmed, lower-case form. It is computed for the device as well as the address.
    const auto digest = app_base::device_person_digest(device(), "ada@example.org");
    EXPECT_EQ(stored().device_person, digest);
    EXPECT_EQ(stored().active_key, paired.active_key);

    const int writes = ops_.writes;
    ASSERT_TRUE(record_device_person(env(), "dev-1", "ada@example.org"));
    EXPECT_EQ(ops_.writes, writes) << "the same person again writes nothing";

    const std::string bytes = state_bytes();
    // The device id must match exactly, case included, unlike the address. An address of blanks is
    // refused just like an empty one, and all four refusals share one text and leave the file
    // alone.
    for (const auto& [what, id, email] :
         {std::tuple{"another device id", "dev-2", "ada@example.org"},
          std::tuple{"an id differing in case", "DEV-1", "ada@example.org"},
          std::tuple{"an empty address", "dev-1", ""}, std::tuple{"blanks only", "dev-1", " \t "}}) {
        SCOPED_TRACE(what);
        auto refused = record_device_person(env(), id, email);
        ASSERT_FALSE(refused);
        EXPECT_EQ(error_text(refused.error()), "whose computer this is could not be saved yet");
        EXPECT_EQ(state_bytes(), bytes);
    }
}

TEST_F(Pairing, PersonIsRefusedOnADamagedFileThatACommitAccepts) {
    const std::string active = make_key();
    const std::string pending = make_key();
    // agent_tools given twice makes the file damaged; salvage keeps the labels and the device.
    const std::string damaged =
        R"({"device":{"tier":"personal","api_origin":")" + device().api_origin +
        R"(","device_id":"dev-1","name":"Laptop","key_storage":"secret_service"},"active_key":")" + active +
        R"(","pending_key":")" + pending + R"(","agent_tools":true,"agent_tools":true})";
    // Written as raw text because a Stored has a single agent_tools and could not produce the
    // repeated member.
    put_state(damaged);
    // Guards the test itself: if the file were read as sound, the refusal below would prove
    // nothing about damage.
    ASSERT_EQ(app_base::read_stored_with_status(state_)->status, app_base::StoredStatus::damaged);

    auto refused = record_device_person(env(), "dev-1", "ada@example.org");
    ASSERT_FALSE(refused);
    EXPECT_EQ(error_text(refused.error()), "whose computer this is could not be saved yet");
    // A refusal must not repair or rewrite the damaged file either.
    EXPECT_EQ(state_bytes(), damaged);

    // A commit needs only what salvage keeps: it finds the pending key, makes it active and
    // deletes the old one.
    ASSERT_TRUE(commit_device(env(), services(), device_arg(device("dev-2"))));
    EXPECT_EQ(stored().active_key, pending);
    EXPECT_FALSE(kept(active));

    ASSERT_TRUE(test_support::remove_tree(state_));
    // The id is that of the device just committed, so the refusal comes from the absent file.
    // Recording a person must not create one, whereas a disconnect does write a file where there
    // was none.
    auto missing = record_device_person(env(), "dev-2", "ada@example.org");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(fs::exists(state_));
}

}  // namespace
}  // namespace tavlin::device_key::testing
