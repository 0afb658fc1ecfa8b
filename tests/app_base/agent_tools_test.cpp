/*
 * Tests how a stored record carries the agent-tools switch, its mark (a flag and an id) and the
 * lists of origins that are left, ending or kept. The first tests change a Stored in memory; the
 * later ones go through a state file in a temporary home. Settling reads the origins from the
 * file, asks a hook about them one by one and writes the outcome back, unless the file was changed
 * in the meantime. A stamp taken before and after shows whether a file was touched, and parsed()
 * shows what it now holds.
 */
#include "app_base/agent_tools.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_base/state_files.hpp"
#include "support/failing_file_ops.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::app_base {
namespace {

using namespace testing_state;
using Kind = AgentToolsMark::Kind;

// A well-formed id with a fixed value, so a mark that was kept can be told from one that was drawn
// anew.
const std::string valid_id = "00112233445566778899aabbccddeeff";
const std::string left_origin = "https://left.example";
const std::string ending_origin = "https://ending.example";

Json mark_json(bool first, const std::string& id) {
    return Json{{"first", first}, {"id", id}};
}

// Starts from a paired record, so switching it off has a device origin to record. Passing nullopt
// leaves the mark out altogether, while a JSON null is stored as a value; both have to read as
// absent.
Stored with_mark(std::optional<Json> mark, bool on = false) {
    Stored s = paired_stored();
    s.agent_tools = on;
    s.agent_tools_mark = std::move(mark);
    return s;
}

// Tests the form, 32 lowercase hex digits, and that the id is not valid_id. It proves a renewal
// only where the record held valid_id before.
bool is_fresh_id(const std::string& id) {
    return id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos && id != valid_id;
}

// ---- the mark -------------------------------------------------------------------------------

TEST(AgentToolsMark, ReadsAbsentInvalidOrValid) {
    struct Case {
        const char* name;
        std::optional<Json> mark;
        Kind kind;
    };
    // Members beyond the two needed do no harm, but a wrong type, a missing member or an id that
    // is not exactly 32 lowercase hex digits spoils the whole mark. Cutting one digit off valid_id
    // gives 31, adding one gives 33.
    const Case cases[] = {
        {"missing", std::nullopt, Kind::absent},
        {"null", Json(nullptr), Kind::absent},
        {"valid", mark_json(true, valid_id), Kind::valid},
        {"extra members", Json{{"first", false}, {"id", valid_id}, {"more", 1}}, Kind::valid},
        {"capital hex id", mark_json(false, "00112233445566778899AABBCCDDEEFF"), Kind::invalid},
        {"id of 31 digits", mark_json(false, valid_id.substr(1)), Kind::invalid},
        {"id of 33 digits", mark_json(false, valid_id + "0"), Kind::invalid},
        {"id not hex", mark_json(false, "0011223344556677889900aabbccddxx"), Kind::invalid},
        {"first as text", Json{{"first", "true"}, {"id", valid_id}}, Kind::invalid},
        {"no first", Json{{"id", valid_id}}, Kind::invalid},
        {"no id", Json{{"first", true}}, Kind::invalid},
        {"a text", Json(valid_id), Kind::invalid},
        {"an array", Json::array({false, valid_id}), Kind::invalid},
    };
    for (const auto& c : cases) {
        const Stored on = with_mark(c.mark, true);
        const AgentToolsMark mark = agent_tools_mark(on);
        EXPECT_EQ(mark.kind, c.kind) << c.name;
        // A missing mark does not stop tools that are switched on; only a mark that is there and
        // malformed does. So invalid must never be reported as absent.
        EXPECT_EQ(agent_tools_live(on), c.kind != Kind::invalid) << c.name;
        EXPECT_FALSE(agent_tools_live(with_mark(c.mark, false))) << c.name;
    }
    EXPECT_EQ(agent_tools_mark(with_mark(mark_json(true, valid_id))),
              (AgentToolsMark{.kind = Kind::valid, .first = true, .id = valid_id}));
}

TEST(AgentToolsMark, SwitchingRenewsTheMarkExceptAValidOneSwitchedOn) {
    // Whether the id in the mark must still be valid_id after the switch, or be a new one.
    enum class Id { kept, fresh };
    struct Case {
        const char* name;
        bool was_on;
        std::optional<Json> mark;
        bool on;
        Id id;
        bool first;
    };
    const Json extra = Json{{"first", true}, {"id", valid_id}, {"more", 1}};
    // An id survives only when the tools are switched on over a valid mark, and its flag survives
    // with it. A new mark gets first = true in one case alone: switching on with no mark while the
    // tools were already on. Switching off gives false whatever was there before.
    const Case cases[] = {
        {"on, valid mark", false, mark_json(true, valid_id), true, Id::kept, true},
        {"on, valid mark with more members", true, extra, true, Id::kept, true},
        {"on, no mark, was on", true, std::nullopt, true, Id::fresh, true},
        {"on, no mark, was off", false, std::nullopt, true, Id::fresh, false},
        {"on, invalid mark, was on", true, mark_json(true, "NOT-AN-ID"), true, Id::fresh, false},
        {"off, valid mark", true, mark_json(true, valid_id), false, Id::fresh, false},
        {"off, no mark, was on", true, std::nullopt, false, Id::fresh, false},
        {"off, invalid mark", false, Json(7), false, Id::fresh, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stored s = with_mark(c.mark, c.was_on);
        set_agent_tools_mark(s, c.on);
        EXPECT_EQ(s.agent_tools, c.on);
        const AgentToolsMark mark = agent_tools_mark(s);
        ASSERT_EQ(mark.kind, Kind::valid);
        EXPECT_EQ(mark.first, c.first);
        if (c.id == Id::kept) {
            EXPECT_EQ(mark.id, valid_id);
        } else {
            EXPECT_TRUE(is_fresh_id(mark.id)) << mark.id;
        }
        // The mark is always exactly {"first", "id"}.
        EXPECT_EQ(*s.agent_tools_mark, mark_json(mark.first, mark.id));
        // Switching off records the device's origin as one where agent tools were left on.
        const std::vector<std::string> recorded =
            c.on ? std::vector<std::string>{} : std::vector{std::string(api_origin)};
        // The origin goes into both lists: as left on, and as one whose ending is still to be
        // confirmed.
        EXPECT_EQ(s.agent_tools_left, recorded);
        EXPECT_EQ(s.agent_tools_ending, recorded);
    }
}

TEST(AgentToolsMark, EverySwitchOffDrawsANewId) {
    Stored s = with_mark(mark_json(false, valid_id), true);
    // Three different ids show that a switch-off draws a new one even when the tools are already
    // off, as in the second and third rounds.
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        set_agent_tools_mark(s, false);
        const auto mark = agent_tools_mark(s);
        EXPECT_FALSE(mark.first);
        ids.insert(mark.id);
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(s.agent_tools_left, std::vector<std::string>{api_origin}) << "recorded once";
    // Without a device there is no origin to record, and the switch-off must cope with that.
    Stored no_device;
    set_agent_tools_mark(no_device, false);
    EXPECT_TRUE(no_device.agent_tools_left.empty());
}

TEST(AgentToolsLists, RecordingNeverRepeatsAnOrigin) {
    Stored s;
    // One list already holds an origin the other lacks, so the test shows that each list is
    // checked for repeats by itself.
    s.agent_tools_ending = {ending_origin};
    record_origin_left(s, std::nullopt);
    EXPECT_TRUE(s.agent_tools_left.empty());
    const std::vector<std::string> origins = {left_origin, ending_origin, left_origin};
    record_origins_left(s, origins);
    record_origin_left(s, ending_origin);
    EXPECT_EQ(s.agent_tools_left, (std::vector<std::string>{left_origin, ending_origin}));
    // The origin that was there keeps its place and the new one goes behind it. The other list
    // began empty and so follows the order of recording: left, ending, with the repeats dropped.
    EXPECT_EQ(s.agent_tools_ending, (std::vector<std::string>{ending_origin, left_origin}));
}

TEST(AgentToolsLists, SettlingMovesAnOriginByItsState) {
    using S = AgentToolsState;
    const std::string a = "https://a.example", b = "https://b.example", c = "https://c.example";
    struct Case {
        SettleAnswer state;
        std::vector<std::string> left, ending, kept;
    };
    // Settled takes the origin out of all three lists. With marker_open or endings_left it leaves
    // the left and kept lists but stays in the ending list. Unsettled, or not looked at, keeps it
    // everywhere. Where it stays in the ending list it moves to the back, once: a, c, a becomes c,
    // a.
    const Case cases[] = {
        {S::settled, {b}, {c}, {b}},
        {S::marker_open, {b}, {c, a}, {b}},
        {S::endings_left, {b}, {c, a}, {b}},
        {S::unsettled, {a, b, a}, {c, a}, {a, b}},
        // The keyring could not be asked: nothing is known removed, so everything stays.
        {not_looked, {a, b, a}, {c, a}, {a, b}},
    };
    for (const auto& k : cases) {
        Stored s;
        s.agent_tools_left = {a, b, a};
        s.agent_tools_ending = {a, c, a};
        s.agent_tools_kept = {a, b};
        // Only a gets an answer. The other origins must keep their places, which shows that
        // settling touches nothing it was not told about.
        const SettledOrigin settled[] = {{a, k.state}};
        settle_agent_tools_origins(s, settled);
        const std::string trace = std::to_string(int(k.state.state)) + (k.state.looked ? "" : " not looked");
        EXPECT_EQ(s.agent_tools_left, k.left) << trace;
        EXPECT_EQ(s.agent_tools_ending, k.ending) << trace;
        EXPECT_EQ(s.agent_tools_kept, k.kept) << trace;
    }
}

// ---- the identity ---------------------------------------------------------------------------

TEST(AgentToolsIdentity, AChangeForgetsThePersonAndSwitchesOff) {
    struct Case {
        const char* name;
        std::function<void(Stored&)> change;
        bool changed;
        std::vector<std::string> recorded;
    };
    // The active key, the device id and the origin make up the identity; name, tier and a pending
    // key do not. A new origin records two: the old one from the identity before, and the new one
    // because switching off records the origin the device has now.
    const Case cases[] = {
        {"nothing", [](Stored&) {}, false, {}},
        {"name and tier only",
         [](Stored& s) {
             s.device->name = "new";
             s.device->tier = "team";
         },
         false,
         {}},
        {"pending key", [](Stored& s) { s.pending_key = key_b; }, false, {}},
        {"new active key", [](Stored& s) { s.active_key = key_b; }, true, {api_origin}},
        {"active key removed", [](Stored& s) { s.active_key.reset(); }, true, {api_origin}},
        {"new device id", [](Stored& s) { s.device->device_id = "dev-2"; }, true, {api_origin}},
        {"new origin",
         [](Stored& s) { s.device->api_origin = "https://api.other.example"; },
         true,
         {api_origin, "https://api.other.example"}},
        {"device removed", [](Stored& s) { s.device.reset(); }, true, {api_origin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stored s = with_mark(mark_json(false, valid_id), true);
        s.device_person = "digest";
        // Has to be taken before the change, since follow_identity_change() finds out what
        // happened by comparing it with the record as it is now.
        const auto before = agent_tools_identity(s);
        c.change(s);
        // Copied after the change but before it is followed, so a row without a change of identity
        // must come out exactly as its own edit left it.
        Stored expected = s;
        follow_identity_change(s, before);
        if (!c.changed) {
            EXPECT_EQ(s, expected);
            continue;
        }
        EXPECT_EQ(s.device_person, std::nullopt);
        EXPECT_FALSE(s.agent_tools);
        EXPECT_TRUE(is_fresh_id(agent_tools_mark(s).id));
        EXPECT_EQ(s.agent_tools_left, c.recorded);
        EXPECT_EQ(s.agent_tools_ending, c.recorded);
    }

    // From no device to a device: nothing was left on before, the new device is recorded by the
    // switch-off itself.
    Stored s;
    // A person without a device stands for a leftover from earlier; gaining a device must clear
    // it, so that it is not taken to belong to the new one.
    s.device_person = "digest";
    s.device = paired_device();
    s.active_key = key_a;
    follow_identity_change(s, std::nullopt);
    EXPECT_EQ(s.device_person, std::nullopt);
    EXPECT_EQ(s.agent_tools_left, std::vector<std::string>{api_origin});
    // No device before and none after is no change: the record must stay at its defaults, without
    // even a new mark.
    Stored none;
    follow_identity_change(none, std::nullopt);
    EXPECT_EQ(none, Stored{});
}

// A sign-in may be kept only where agent tools were on: switching off, or a change of device or
// key, records the origin as kept then, and never for tools that were already off.
TEST(AgentToolsLists, RecordsAnOriginAsKeptOnlyWhereAgentToolsWereOn) {
    const std::string other = "https://api.other.example";
    struct Case {
        const char* name;
        bool on;
        std::function<void(Stored&)> change;
        std::vector<std::string> kept;
    };
    // Being recorded as left and being recorded as kept are different things: a switch-off while
    // already off adds the origin to the left list but not to this one. A new origin while on
    // gives both, old first, just as in the left list.
    const Case cases[] = {
        {"switched off while on", true, [](Stored& s) { set_agent_tools_mark(s, false); }, {api_origin}},
        {"switched off while off", false, [](Stored& s) { set_agent_tools_mark(s, false); }, {}},
        {"switched on", false, [](Stored& s) { set_agent_tools_mark(s, true); }, {}},
        {"new origin while on",
         true,
         [&](Stored& s) {
             // The identity is read before the edit; read after it, the two would be equal and
             // nothing would be recorded.
             const auto before = agent_tools_identity(s);
             s.device->api_origin = other;
             follow_identity_change(s, before);
         },
         {api_origin, other}},
        {"new origin while off",
         false,
         [&](Stored& s) {
             const auto before = agent_tools_identity(s);
             s.device->api_origin = other;
             follow_identity_change(s, before);
         },
         {}},
        {"device removed while on",
         true,
         [](Stored& s) {
             const auto before = agent_tools_identity(s);
             s.device.reset();
             follow_identity_change(s, before);
         },
         {api_origin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row decides whether tools are on before its change runs, which is what the kept list
        // depends on.
        Stored s = with_mark(mark_json(false, valid_id), c.on);
        c.change(s);
        EXPECT_EQ(s.agent_tools_kept, c.kept);
    }
    // Salvage of a missing file lists every allowed origin as left, but none as kept.
    EXPECT_TRUE(salvage_stored("").agent_tools_kept.empty());
}

// ---- switching off in the file --------------------------------------------------------------

using test_support::FailingFileOps;

TEST(AgentToolsSwitch, SwitchesOffWhateverStateTheFileIsIn) {
    TempHome home;
    const fs::path path = home.state_file();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool device;
    };
    Stored on = with_mark(mark_json(true, valid_id), true);
    on.device_person = "digest";
    // The last two rows have no readable record, so the switch-off has to write one of its own,
    // without a device. The damaged text lacks its closing brace.
    const Case cases[] = {
        {"on with a device", [&] { put_stored(path, on); }, true},
        {"missing", [] {}, false},
        {"damaged", [&] { write_text(path, "{\"agent_tools\": true"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty place, so the missing row truly has no file and the
        // damaged one is not written over the last result.
        ASSERT_TRUE(test_support::remove_tree(path));
        c.arrange();
        const auto done = switch_agent_tools(path);
        ASSERT_TRUE(done.has_value());
        EXPECT_EQ(*done, Saved{.directory_synced = true});
        const Stored s = parsed(path);
        EXPECT_FALSE(s.agent_tools);
        EXPECT_TRUE(is_fresh_id(agent_tools_mark(s).id));
        EXPECT_EQ(s.device.has_value(), c.device);
        // The identity did not change: the person stays bound.
        if (c.device) {
            EXPECT_EQ(s.device_person, "digest");
        }
        // In the first row the origin comes from the device. In the others there is no device, and
        // it comes from the list of allowed origins that salvaging fills in.
        EXPECT_EQ(s.agent_tools_left, std::vector<std::string>{api_origin});
    }
}

TEST(AgentToolsSwitch, FailsWithoutTouchingTheFile) {
    TempHome home;
    const fs::path path = home.state_file();

    // A folder in the file's place makes reading itself fail. That is not the same as damaged
    // contents: those are replaced by a new record, while here nothing may be changed and the
    // person is told so.
    fs::create_directory(path);
    const auto unreadable = switch_agent_tools(path);
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(
        unreadable.error(),
        text_error("Tavlin Zuzid can't read its settings file on this computer, so nothing was changed. "
                   "Agents may still have access. Restart this computer, then try again. You can also "
                   "disconnect your agents in your vault."));
    ASSERT_TRUE(test_support::remove_tree(path));

    put_stored(path, with_mark(mark_json(true, valid_id), true));
    const FileStamp before = stamp(path);
    // The rename is what puts the new contents in place, so when it fails the old file must be
    // intact and the temporary one cleared away.
    FailingFileOps no_rename("rename_file");
    const auto failed = switch_agent_tools(path, no_rename);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CommandError(io_error_from_errno(EIO)));
    EXPECT_EQ(stamp(path), before);
    // state.json and the lock file the change held, no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.data_dir()), fs::directory_iterator()), 2)
        << "no temporary file left behind";
    EXPECT_TRUE(fs::exists(home.data_dir() / "state.lock"));

    // By the time the folder is synced the new file is already in place. A failure there is
    // therefore not an error: the switch-off counts and the result only says that the folder was
    // not synced.
    FailingFileOps no_dir_sync("sync_dir");
    EXPECT_EQ(switch_agent_tools(path, no_dir_sync), Saved{.directory_synced = false});
    EXPECT_FALSE(parsed(path).agent_tools);
}

// ---- settling through the hook --------------------------------------------------------------

struct HookCall {
    // A string of its own, because the hook is handed a view that need not outlive the call.
    std::string origin;
    std::uint64_t seconds;
    friend bool operator==(const HookCall&, const HookCall&) = default;
};

using S = AgentToolsState;

// Answers from a table (unsettled for origins it does not know) and records every call.
struct RecordingHook {
    std::map<std::string, S> answers;
    std::function<void()> during;  // runs on the first call, as another writer would
    std::vector<HookCall> calls;

    // The function keeps a pointer to this object, so the object has to outlive it and must not be
    // moved while it is in use.
    SettleHook hook() {
        return [this](std::string_view origin, std::uint64_t seconds) {
            // Recorded before the meanwhile action runs, so that the first call is the one with a
            // count of 1 and the action happens once, however many origins follow.
            calls.push_back({std::string(origin), seconds});
            if (calls.size() == 1 && during) during();
            const auto it = answers.find(std::string(origin));
            return it == answers.end() ? S::unsettled : it->second;
        };
    }
};

// The lists overlap in different orders, and api_origin is the paired device's origin as well. It
// turns up in three places, yet the hook may be asked about it only once.
Stored with_lists() {
    Stored s = with_mark(mark_json(false, valid_id));
    s.agent_tools_left = {left_origin, api_origin};
    s.agent_tools_ending = {api_origin, left_origin, ending_origin};
    return s;
}

TEST(AgentToolsApply, CallsTheHookOnceForEachOriginAndRecordsTheOutcome) {
    TempHome home;
    const fs::path path = home.state_file();
    struct Case {
        const char* name;
        std::map<std::string, S> answers;
        S answer;
        std::vector<std::string> left, ending;
    };
    // The overall answer is the least finished one: unsettled outweighs marker_open, and
    // endings_left outweighs it too. In the mixed row left_origin is gone from both lists,
    // api_origin stays in both, and ending_origin stays only among the endings. Origins still
    // ending are put back in the order they were asked about, which is why the last row begins
    // with left_origin.
    const Case cases[] = {
        {"all ended",
         {{left_origin, S::settled}, {api_origin, S::settled}, {ending_origin, S::settled}},
         S::settled,
         {},
         {}},
        {"mixed",
         {{left_origin, S::settled}, {api_origin, S::unsettled}, {ending_origin, S::marker_open}},
         S::unsettled,
         {api_origin},
         {api_origin, ending_origin}},
        {"ended, not confirmed",
         {{left_origin, S::endings_left}, {api_origin, S::marker_open}, {ending_origin, S::endings_left}},
         S::endings_left,
         {},
         {left_origin, api_origin, ending_origin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for each row, because the row before has changed the lists in the file.
        put_stored(path, with_lists());
        RecordingHook hook{.answers = c.answers, .during = {}, .calls = {}};
        EXPECT_EQ(apply_agent_tools_change(path, hook.hook(), 30), c.answer);
        // Left in order, then ending, then the device, each once.
        EXPECT_EQ(hook.calls,
                  (std::vector<HookCall>{{left_origin, 30}, {api_origin, 30}, {ending_origin, 30}}));
        const Stored s = parsed(path);
        EXPECT_EQ(s.agent_tools_left, c.left);
        EXPECT_EQ(s.agent_tools_ending, c.ending);
        EXPECT_EQ(s.agent_tools_mark, with_lists().agent_tools_mark) << "settling is no switch";
    }
}

TEST(AgentToolsApply, WritesNothingWhenNothingWasSettled) {
    TempHome home;
    const fs::path path = home.state_file();

    // Every origin answered unsettled: the lists keep their origins, at most in another order.
    put_stored(path, with_lists());
    FileStamp before = stamp(path);
    // Has no table of answers, so each origin comes back unsettled. Settling would only turn the
    // ending list from api, left, ending into left, api, ending, and a mere change of order must
    // not cause a write.
    RecordingHook unsettled;
    EXPECT_EQ(apply_agent_tools_change(path, unsettled.hook(), 2), S::unsettled);
    EXPECT_EQ(unsettled.calls.size(), 3u);
    EXPECT_EQ(stamp(path), before);

    // No origins and no device: nothing to ask, nothing to write.
    Stored empty;
    // The mark is valid, so nothing about the record calls for a write and only the empty lists
    // are being tested.
    empty.agent_tools_mark = mark_json(false, valid_id);
    put_stored(path, empty);
    // Setting the time back an hour makes even a rewrite with the same contents visible, however
    // coarse the file system's clock is. It has to happen before the stamp is taken.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(path, old_time);
    before = stamp(path);
    RecordingHook none;
    EXPECT_EQ(apply_agent_tools_change(path, none.hook(), 2), S::settled);
    EXPECT_TRUE(none.calls.empty());
    EXPECT_EQ(stamp(path), before);
    EXPECT_EQ(fs::last_write_time(path), old_time);
}

// An origin whose keyring could not be asked is left for later: it counts as unfinished only
// where a sign-in is recorded as kept, and a later look that finds nothing there forgets it.
TEST(AgentToolsApply, AnOriginNotLookedAtIsUnfinishedOnlyWhereASignInIsKept) {
    TempHome home;
    const fs::path path = home.state_file();
    struct Case {
        const char* name;
        std::vector<std::string> kept;
        std::map<std::string, SettleAnswer> answers;
        S answer;
        std::vector<std::string> left, kept_after;
    };
    // An origin that was not looked at counts as unsettled only if it is in the kept list, but it
    // stays in the left list either way. In the row kept elsewhere, the kept origin answers
    // endings_left, so it is dropped from the kept list and sets the overall answer; the origin
    // not looked at does not add to it.
    const Case cases[] = {
        {"nothing kept, no keyring",
         {},
         {{left_origin, not_looked}, {api_origin, not_looked}, {ending_origin, not_looked}},
         S::settled,
         {left_origin, api_origin},
         {}},
        {"kept where the keyring cannot be asked",
         {api_origin},
         {{left_origin, S::settled}, {api_origin, not_looked}, {ending_origin, S::settled}},
         S::unsettled,
         {api_origin},
         {api_origin}},
        {"kept elsewhere",
         {left_origin},
         {{left_origin, S::endings_left}, {api_origin, not_looked}, {ending_origin, S::settled}},
         S::endings_left,
         {api_origin},
         {}},
        {"kept and found, not removed",
         {api_origin},
         {{left_origin, S::settled}, {api_origin, S::unsettled}, {ending_origin, S::settled}},
         S::unsettled,
         {api_origin},
         {api_origin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stored s = with_lists();
        s.agent_tools_kept = c.kept;
        put_stored(path, s);
        const SettleHook settle = [&](std::string_view origin, std::uint64_t) {
            // at() throws for an origin missing from the row, so a call for one that was not
            // expected fails the test instead of getting a default answer.
            return c.answers.at(std::string(origin));
        };
        EXPECT_EQ(apply_agent_tools_change(path, settle, 30), c.answer);
        const Stored after = parsed(path);
        EXPECT_EQ(after.agent_tools_left, c.left);
        EXPECT_EQ(after.agent_tools_kept, c.kept_after);
    }
}

TEST(AgentToolsApply, NeverOverwritesASwitchMadeMeanwhile) {
    TempHome home;
    const fs::path path = home.state_file();
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        S answer;
    };
    // What the hook found may only be written over the record it was asked about. After a switch
    // made meanwhile its answer is still returned, but the lists of the new switch stand. A file
    // that has become unreadable or is gone gives unsettled, whatever the hook said.
    const Case cases[] = {
        {"switched off", [&] { ASSERT_TRUE(switch_agent_tools(path).has_value()); }, S::settled},
        {"damaged", [&] { write_text(path, "{"); }, S::unsettled},
        {"removed", [&] { test_support::remove_tree(path); }, S::unsettled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_stored(path, with_lists());
        RecordingHook hook{
            .answers = {{left_origin, S::settled}, {api_origin, S::settled}, {ending_origin, S::settled}},
            .during = c.meanwhile,
            .calls = {}};
        // The hook runs without the lock, so another writer may replace the file meanwhile.
        FileStamp after_meanwhile;
        // Replaces the plain action by one that also takes a stamp right after it, while settling
        // is still under way. Anything written later would make the two stamps differ.
        hook.during = [&] {
            c.meanwhile();
            after_meanwhile = stamp(path);
        };
        EXPECT_EQ(apply_agent_tools_change(path, hook.hook(), 30), c.answer);
        // In the removed row both stamps are those of a missing file, so settling must not create
        // it again either.
        EXPECT_EQ(stamp(path), after_meanwhile);
    }
}

TEST(AgentToolsApply, AnswersUnsettledWhenTheFileCannotBeRead) {
    TempHome home;
    const fs::path path = home.state_file();
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    // Unlike the switch-off, settling does not salvage. The damaged row is a full record without
    // its opening brace, so the origins are still there as text, and even so none of them may be
    // asked about.
    const Case cases[] = {
        {"missing", [] {}},
        {"damaged", [&] { write_text(path, write_stored_json(with_lists())->substr(1)); }},
        {"a folder", [&] { fs::create_directory(path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test_support::remove_tree(path));
        c.arrange();
        const FileStamp before = stamp(path);
        RecordingHook hook;
        EXPECT_EQ(apply_agent_tools_change(path, hook.hook(), 30), S::unsettled);
        EXPECT_TRUE(hook.calls.empty()) << "no sign-in is ended on a guess";
        EXPECT_EQ(stamp(path), before);
    }
}

TEST(AgentToolsApply, UsesTheFileUnderHome) {
    TempHome home;
    put_stored(home.state_file(), with_lists());
    RecordingHook hook{
        .answers = {{left_origin, S::settled}, {api_origin, S::settled}, {ending_origin, S::settled}},
        .during = {},
        .calls = {}};
    // The form without a path finds the file from HOME. A HOME that is not absolute gives it no
    // file to use, so it must answer unsettled and leave the hook alone.
    EXPECT_EQ(apply_agent_tools_change(hook.hook(), 30), S::settled);
    EXPECT_TRUE(parsed(home.state_file()).agent_tools_left.empty());

    TempHome::set_home("not/absolute");
    RecordingHook unused;
    EXPECT_EQ(apply_agent_tools_change(unused.hook(), 30), S::unsettled);
    EXPECT_TRUE(unused.calls.empty());
}

// ---- the command modes' view of the mark ----------------------------------------------------

TEST(AgentToolsMark, CommandModesReadTheMarkWithoutSalvage) {
    TempHome home;
    const fs::path path = home.state_file();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Kind kind;
    };
    // A file that cannot be read or parsed counts as invalid, not as absent. An absent mark does
    // not stop tools that are switched on, so taking damage for absence would leave them live.
    const Case cases[] = {
        {"no file", [] {}, Kind::absent},
        {"no mark", [&] { put_stored(path, paired_stored()); }, Kind::absent},
        {"valid", [&] { put_stored(path, with_mark(mark_json(true, valid_id))); }, Kind::valid},
        {"malformed mark", [&] { put_stored(path, with_mark(Json("x"))); }, Kind::invalid},
        {"damaged", [&] { write_text(path, "{\"agent_tools_mark\": "); }, Kind::invalid},
        {"a folder", [&] { fs::create_directory(path); }, Kind::invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test_support::remove_tree(path));
        c.arrange();
        EXPECT_EQ(read_agent_tools_mark().kind, c.kind);
    }
    // A good file is put in place first, so that the invalid answer can only come from the
    // relative HOME.
    put_stored(path, with_mark(mark_json(true, valid_id)));
    TempHome::set_home("relative");
    EXPECT_EQ(read_agent_tools_mark().kind, Kind::invalid);
}

// ---- the upgrade at start-up ----------------------------------------------------------------

TEST(AgentToolsUpgrade, BringsARecordUpToDateWithTheMark) {
    // Taken from the code under test, so the expected lists follow the allow list when it changes.
    const std::vector<std::string> allowed = api_origin_allow_list();
    struct Case {
        const char* name;
        Stored before;
        bool changed;
        bool on;
        Kind kind;
        bool first;
        std::vector<std::string> left, ending;
    };
    auto no_device = [](std::optional<Json> mark, bool on) {
        Stored s;
        s.agent_tools = on;
        s.agent_tools_mark = std::move(mark);
        return s;
    };
    // Switching off records the device's origin, so a paired record gets it in both lists.
    Stored listed = with_mark(std::nullopt);
    // The origins are already listed as ending before the upgrade, so the row shows that neither
    // the switch-off nor the upgrade adds them a second time.
    listed.agent_tools_ending = allowed;
    // Tools that are on without a device are switched off, even with a valid mark. A record
    // without a mark gets one, and the allowed origins join its ending list; with a device and
    // tools on it stays on and gets first = true. A malformed mark beside a device is left as it
    // is, which keeps the tools from being live.
    const Case cases[] = {
        {"on without a device, no mark", no_device(std::nullopt, true), true, false, Kind::valid, false,
         allowed, allowed},
        {"on without a device, valid mark", no_device(mark_json(true, valid_id), true), true, false,
         Kind::valid, false, allowed, allowed},
        {"on without a device, malformed mark", no_device(Json(1), true), true, false, Kind::valid, false,
         allowed, allowed},
        {"off, no mark", no_device(std::nullopt, false), true, false, Kind::valid, false, {}, allowed},
        {"on with a device, no mark",
         with_mark(std::nullopt, true),
         true,
         true,
         Kind::valid,
         true,
         {},
         allowed},
        {"off with a device, no mark, origin listed", listed, true, false, Kind::valid, false, allowed,
         allowed},
        {"valid mark", with_mark(mark_json(false, valid_id), true), false, true, Kind::valid, false, {}, {}},
        {"malformed mark", with_mark(Json("x"), true), false, true, Kind::invalid, false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Stored s = c.before;
        EXPECT_EQ(upgrade_stored(s), c.changed);
        if (!c.changed) {
            // An answer of false is a promise that the record is unchanged, since the caller may
            // then leave the file unwritten.
            EXPECT_EQ(s, c.before);
            continue;
        }
        EXPECT_EQ(s.agent_tools, c.on);
        const AgentToolsMark mark = agent_tools_mark(s);
        EXPECT_EQ(mark.kind, c.kind);
        EXPECT_EQ(mark.first, c.first);
        EXPECT_TRUE(is_fresh_id(mark.id));
        EXPECT_EQ(s.agent_tools_left, c.left);
        EXPECT_EQ(s.agent_tools_ending, c.ending);
        // The upgrade may change the switch, the mark and the lists, but never who the device is.
        EXPECT_EQ(s.device, c.before.device);
    }
}

TEST(AgentToolsUpgrade, RewritesTheFileAtStartOnlyWhenItNeedsIt) {
    TempHome home;
    const fs::path path = home.state_file();
    const std::vector<std::string> allowed = api_origin_allow_list();
    Stored on_without_device;
    on_without_device.agent_tools = true;
    on_without_device.agent_tools_mark = mark_json(false, valid_id);
    // Bound to a person, so the check at the end can show that an upgrade which leaves the tools
    // on keeps that binding.
    Stored bound = with_mark(std::nullopt, true);
    bound.device_person = "digest";

    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool rewritten;
    };
    // The row without a device has to stay last, because the checks after the loop read the file
    // it leaves behind. The damaged row repeats a member name and must not be rewritten at start,
    // although a switch-off would replace such a file.
    const Case cases[] = {
        {"valid mark", [&] { put_stored(path, with_mark(mark_json(false, valid_id), true)); }, false},
        {"malformed mark", [&] { put_stored(path, with_mark(Json::array())); }, false},
        {"damaged", [&] { write_text(path, "{\"agent_tools\": true, \"agent_tools\": true}"); }, false},
        {"a folder", [&] { fs::create_directory(path); }, false},
        {"no mark", [&] { put_stored(path, bound); }, true},
        {"on without a device", [&] { put_stored(path, on_without_device); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test_support::remove_tree(path));
        c.arrange();
        const FileStamp before = stamp(path);
        upgrade_settings_at_start(path);
        EXPECT_EQ(stamp(path) != before, c.rewritten);
    }

    // The two rewritten files, as the last two cases left them.
    const Stored off = parsed(path);
    EXPECT_FALSE(off.agent_tools);
    EXPECT_TRUE(is_fresh_id(agent_tools_mark(off).id));
    EXPECT_EQ(off.agent_tools_left, allowed);
    EXPECT_EQ(off.agent_tools_ending, allowed);
    // The last row replaced this file, so it is arranged and upgraded once more to look at its
    // contents.
    put_stored(path, bound);
    upgrade_settings_at_start(path);
    const Stored kept_on = parsed(path);
    EXPECT_TRUE(kept_on.agent_tools);
    EXPECT_TRUE(agent_tools_mark(kept_on).first);
    EXPECT_EQ(kept_on.device_person, "digest");
    EXPECT_TRUE(kept_on.agent_tools_left.empty());
    EXPECT_EQ(kept_on.agent_tools_ending, allowed);
}

TEST(AgentToolsUpgrade, FirstStartCreatesTheFileAndItsFolder) {
    TempHome home;
    // Makes sure that the folder found afterwards was made by the upgrade and not by the fixture.
    ASSERT_FALSE(fs::exists(home.data_dir()));
    upgrade_settings_at_start();
    const Stored s = parsed(home.data_dir() / "state.json");
    EXPECT_EQ(s.device, std::nullopt);
    EXPECT_FALSE(s.agent_tools);
    EXPECT_EQ(agent_tools_mark(s).kind, Kind::valid);
    EXPECT_FALSE(agent_tools_mark(s).first);
    // With no file there is no record of where tools were used, so each allowed origin counts as
    // left. That differs from a readable record that is off and has no mark, whose left list stays
    // empty.
    EXPECT_EQ(s.agent_tools_left, api_origin_allow_list());
    EXPECT_EQ(s.agent_tools_ending, api_origin_allow_list());

    // The next start finds a valid mark and leaves the file alone.
    const FileStamp before = stamp(home.data_dir() / "state.json");
    upgrade_settings_at_start();
    EXPECT_EQ(stamp(home.data_dir() / "state.json"), before);
}

}  // namespace
}  // namespace tavlin::app_base
