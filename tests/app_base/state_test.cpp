/*
 * These tests pin down the settings record from its text up to its use: the exact JSON written,
 * what the strict reader takes, what salvage keeps of damaged text, and how a read reports its
 * status. They go on to writers working at the same time, the folder found through HOME, and the
 * answers built on the record. Tests that touch the disk hold a TempHome, so calls without a path
 * argument, such as state_get, look in the same private folder the test writes to. Tables of cases
 * check with EXPECT, so one failing case does not hide the next.
 */
#include "app_base/state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_base/agent_tools.hpp"
#include "app_base/state_files.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::app_base {
namespace {

using namespace testing_state;

// The device of paired_device() as JSON text. The two must stay equal, since salvage of this text
// is compared with that record. It stays a bare member without outer braces, so cases can repeat
// it, edit it or place it among others.
const std::string device_member =
    R"("device": {"tier": "personal", "api_origin": "https://api.tavlin.ai", "device_id": "dev-1", )"
    R"("name": "Ana's laptop", "key_storage": "secret_service"})";

// Pastes the value in raw and unchecked, which lets a case hold a wrong kind, a repeated member or
// broken JSON that a JSON library would not write.
std::string member(std::string_view name, std::string_view value_json) {
    return "\"" + std::string(name) + "\": " + std::string(value_json);
}

// Only adds the quotes and escapes nothing, so the text must hold no quote or backslash. The key
// labels used here have neither.
std::string json_text(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

// ---- the file format ----------------------------------------------------------------------------

TEST(StateFile, WritesEveryMemberInOrderAsPrettyJson) {
    Stored s = paired_stored();
    s.device_person = "d048b52188cde742cf30d60dcb20fc7595bded075adb571c842cffedf24e71e6";
    s.agent_tools = true;
    // The id is given before first, yet the expected text has first before id: the mark is written
    // with its members sorted, while the record's own members keep a fixed order that is not
    // alphabetical.
    s.agent_tools_mark = Json::parse(R"({"id": "00112233445566778899aabbccddeeff", "first": false})");
    s.agent_tools_left = {"https://a.example"};
    // The b origin before the a origin shows that the lists keep their order. A writer that sorted
    // them would fail the comparison below.
    s.agent_tools_ending = {"https://b.example", "https://a.example"};

    const std::string expected = R"({
  "device": {
    "tier": "personal",
    "api_origin": "https://api.tavlin.ai",
    "device_id": "dev-1",
    "name": "Ana's laptop",
    "key_storage": "secret_service"
  },
  "active_key": "ai.tavlin.vault.device.0123456789abcdef01234567",
  "device_person": "d048b52188cde742cf30d60dcb20fc7595bded075adb571c842cffedf24e71e6",
  "pending_key": null,
  "agent_tools": true,
  "agent_tools_mark": {
    "first": false,
    "id": "00112233445566778899aabbccddeeff"
  },
  "agent_tools_left": [
    "https://a.example"
  ],
  "agent_tools_ending": [
    "https://b.example",
    "https://a.example"
  ]
})";
    // The same text is checked in both directions, so a change made to the writer alone or to the
    // reader alone shows up here.
    EXPECT_EQ(write_stored_json(s), expected);
    EXPECT_EQ(parse_stored(expected), s);

    // Members with nothing to say are left out, except the three that are always written.
    EXPECT_EQ(write_stored_json(Stored{}),
              "{\n  \"device\": null,\n  \"active_key\": null,\n  \"pending_key\": null\n}");
}

TEST(StateFile, KeepsAnyMarkValueAndUnknownMembersGoAtTheNextWrite) {
    const std::string text =
        "{" + member("zzz_unknown", R"({"a": 1})") + ", " +
        member("agent_tools_mark", R"({"z": 1.0, "id": 7, "a": [true, {"k": 2, "b": null}]})") + "}";
    const auto s = parse_stored(text);
    ASSERT_TRUE(s.has_value()) << failure_text(s.error());
    const auto written = write_stored_json(*s);
    ASSERT_TRUE(written.has_value());
    const auto file = parse_json<OrderedJson>(*written);
    ASSERT_TRUE(file.has_value());
    // The reader accepts a member it does not know, but the record carries nothing of it, so
    // reading a file and saving it again drops that member.
    EXPECT_FALSE(file->contains("zzz_unknown"));
    // Same content, members sorted at every level, 1.0 still a floating-point number.
    EXPECT_EQ(write_json((*file)["agent_tools_mark"]), R"({"a":[true,{"b":null,"k":2}],"id":7,"z":1.0})");
}

TEST(StateFile, StrictReaderAcceptsAndRefuses) {
    // The object around the member counts as a level too: 127 arrays within it make 128 levels and
    // pass, 128 arrays make 129 and are refused.
    const std::string deep_ok = member("x", std::string(127, '[') + std::string(127, ']'));
    const std::string deep_bad = member("x", std::string(128, '[') + std::string(128, ']'));
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // Null is not treated alike everywhere: it passes as a mark but is refused for the switch and
    // for an origin list. The key label ending in ABC passes as well, because this reader checks
    // that a label is text and not its shape; salvage is the one that drops such a label.
    const Case cases[] = {
        {"empty object", "{}", true},
        {"device as an array", "{" + member("device", R"(["t", "o", "i", "n", "k"])") + "}", true},
        {"unknown device member",
         "{" +
             member("device",
                    R"({"tier":"t","api_origin":"o","device_id":"i","name":"n","key_storage":"k","x":1})") +
             "}",
         true},
        {"null mark", "{" + member("agent_tools_mark", "null") + "}", true},
        {"malformed key label", "{" + member("active_key", R"("ai.tavlin.vault.device.ABC")") + "}", true},
        {"127 levels in an unknown member", "{" + deep_ok + "}", true},
        {"white space after", "{} \n\t", true},
        {"member given twice",
         "{" + member("agent_tools", "true") + ", " + member("agent_tools", "false") + "}", false},
        {"unknown member given twice", "{" + member("x", "1") + ", " + member("x", "2") + "}", false},
        {"switch as text", "{" + member("agent_tools", R"("yes")") + "}", false},
        {"switch null", "{" + member("agent_tools", "null") + "}", false},
        {"device lacking a text",
         "{" + member("device", R"({"tier":"t","api_origin":"o","device_id":"i","name":"n"})") + "}", false},
        {"device text of another kind",
         "{" +
             member("device", R"({"tier":"t","api_origin":"o","device_id":1,"name":"n","key_storage":"k"})") +
             "}",
         false},
        {"device array of four", "{" + member("device", R"(["t", "o", "i", "n"])") + "}", false},
        {"person as number", "{" + member("device_person", "5") + "}", false},
        {"origin list holding a number", "{" + member("agent_tools_left", "[1]") + "}", false},
        {"origin list null", "{" + member("agent_tools_ending", "null") + "}", false},
        {"128 levels in an unknown member", "{" + deep_bad + "}", false},
        {"text after the value", "{} x", false},
        {"two values", "{}{}", false},
        {"not an object", "[]", false},
        {"no bytes", "", false},
        {"cut short", R"({"device": null,)", false},
    };
    for (const auto& c : cases) {
        const auto s = parse_stored(c.text);
        EXPECT_EQ(s.has_value(), c.ok) << c.name;
    }
    // The array form has no names, so its five texts are taken by position: tier, api_origin,
    // device_id, name, key_storage. The table above shows only that it parses; this shows where
    // each text lands.
    const auto array_device = parse_stored("{" + member("device", R"(["t", "o", "i", "n", "k"])") + "}");
    ASSERT_TRUE(array_device.has_value());
    EXPECT_EQ(array_device->device, (DeviceState{"t", "o", "i", "n", "k"}));
}

// ---- salvage --------------------------------------------------------------------------------

// Whatever else a damaged file held, salvage keeps none of it: no person, agent tools off with a
// fresh mark, and the allowed origins (and the kept device's) in both lists.
void expect_salvaged_shape(const Stored& s, const char* name) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(s.device_person.has_value());
    EXPECT_FALSE(s.agent_tools);
    const AgentToolsMark mark = agent_tools_mark(s);
    EXPECT_EQ(mark.kind, AgentToolsMark::Kind::valid);
    EXPECT_FALSE(mark.first);
    // This is the id that the salvage cases plant in their damaged text. Finding it here would
    // mean the old mark was carried over instead of a new one being made.
    EXPECT_NE(mark.id, "00112233445566778899aabbccddeeff");
    EXPECT_EQ(s.agent_tools_left, api_origin_allow_list());
    EXPECT_EQ(s.agent_tools_ending, api_origin_allow_list());
}

// Calls salvage directly, so a text need not be broken for the strict reader to serve as a case;
// one with a capital hex label is well-formed JSON. The flags of a case say which of the three
// parts must survive.
TEST(StateSalvage, KeepsOnlyWhatCanBeTrusted) {
    // Members a damaged file may hold that salvage must never carry over.
    const std::string rest =
        member("device_person", R"("abc")") + ", " + member("agent_tools", "true") + ", " +
        member("agent_tools_mark", R"({"first": true, "id": "00112233445566778899aabbccddeeff"})") + ", " +
        member("agent_tools_left", R"(["https://other.example"])");
    const std::string active = member("active_key", json_text(key_a));
    const std::string pending = member("pending_key", json_text(key_b));
    // Puts a comma after each part and then the unwanted members, so the text is well formed as
    // long as its parts are. Since those members already hold agent_tools, a case that passes
    // agent_tools again gets a duplicate.
    auto file = [&](std::initializer_list<std::string> parts) {
        std::string text = "{";
        for (const auto& p : parts) text += p + ", ";
        return text + rest + "}";
    };
    // Swaps the quoted value after a field name, quotes included, so the new value must bring its
    // own. It may also bring more: giving tier the value "a", "tier": "b" yields a device with
    // tier twice. The field must occur in device_member, and its old value must hold no escaped
    // quote.
    auto device_with = [](std::string_view field, std::string_view value) {
        std::string d = device_member;
        const auto at = d.find(field);
        const auto start = d.find('"', d.find(':', at));
        const auto end = d.find('"', start + 1);
        return d.replace(start, end - start + 1, value);
    };
    const std::string upper = "ai.tavlin.vault.device.0123456789ABCDEF01234567";
    // A good label has 47 characters, a prefix of 23 and 24 lower-case hex digits. Cutting one off
    // and adding one test both sides of that length.
    const std::string short_label = std::string(key_a).substr(0, 46);
    const std::string long_label = std::string(key_a) + "0";

    struct Case {
        const char* name;
        std::string text;
        bool active, pending, device;
    };
    // A device survives only together with a good active key, so the cases that lose the key lose
    // the device too, while the pending key is judged by itself. A key given twice is dropped even
    // when both values are equal, as neither can be preferred. The white space case has a form
    // feed, which JSON does not allow between tokens but salvage skips. The case cut short is
    // built by hand, because file() would close the text properly.
    const Case cases[] = {
        {"switch given twice", file({device_member, active, pending, member("agent_tools", "false")}), true,
         true, true},
        {"active key given twice", file({device_member, active, pending, active}), false, true, false},
        {"active key with capital hex",
         file({device_member, member("active_key", json_text(upper)), pending}), false, true, false},
        {"active key of 46 characters",
         file({device_member, member("active_key", json_text(short_label)), pending}), false, true, false},
        {"active key of 48 characters",
         file({device_member, member("active_key", json_text(long_label)), pending}), false, true, false},
        {"pending key with capital hex",
         file({device_member, active, member("pending_key", json_text(upper))}), true, false, true},
        {"active key as a number", file({device_member, member("active_key", "12"), pending}), false, true,
         false},
        {"device without an active key", file({device_member, pending}), false, true, false},
        {"device at another origin",
         file({device_with("api_origin", R"("https://api.example.com")"), active}), true, false, false},
        {"device origin with a trailing slash",
         file({device_with("api_origin", R"("https://api.tavlin.ai/")"), active}), true, false, false},
        {"device origin in capitals", file({device_with("api_origin", R"("https://API.tavlin.ai")"), active}),
         true, false, false},
        {"device member given twice", file({device_with("tier", R"("a", "tier": "b")"), active}), true, false,
         false},
        {"device lacking a member",
         file({R"("device": {"tier": "t", "api_origin": "https://api.tavlin.ai"})", active}), true, false,
         false},
        {"device null", file({member("device", "null"), active}), true, false, false},
        {"device as an array",
         file({member("device", R"(["t", "https://api.tavlin.ai", "i", "n", "k"])"), active}), true, false,
         true},
        {"name as a value does not count", file({member("note", R"("active_key")"), device_member, active}),
         true, false, true},
        {"white space before the colon",
         file({device_member, "\"active_key\" \f\r\n: \t" + json_text(key_a)}), true, false, true},
        {"cut short in the pending key",
         "{" + device_member + ", " + active + ", " + R"("pending_key": "ai.tav)", true, false, true},
        {"not JSON at all", "\x01\x02garbage", false, false, false},
    };
    for (const auto& c : cases) {
        const Stored s = salvage_stored(c.text);
        EXPECT_EQ(s.active_key.has_value(), c.active) << c.name;
        // The second check keeps a failed case from reading an empty optional; the line above has
        // already reported the failure.
        if (c.active && s.active_key) {
            EXPECT_EQ(*s.active_key, key_a) << c.name;
        }
        EXPECT_EQ(s.pending_key.has_value(), c.pending) << c.name;
        EXPECT_EQ(s.device.has_value(), c.device) << c.name;
        expect_salvaged_shape(s, c.name);
    }
    // Empty text is not an error for salvage: it yields a usable record with a fresh mark and both
    // lists filled, though no device or keys.
    const Stored from_nothing = salvage_stored("");
    EXPECT_EQ(from_nothing.device, std::nullopt);
    EXPECT_EQ(from_nothing.active_key, std::nullopt);
    expect_salvaged_shape(from_nothing, "no bytes");
}

TEST(StateSalvage, KeptDeviceIsTheOneInTheFile) {
    // The switch given twice makes the strict reader refuse this text, so the record can come only
    // from salvage. The table above checks that a device is there; here its content is compared.
    const std::string text = "{" + device_member + ", " + member("active_key", json_text(key_a)) +
                             ", \"agent_tools\": true, \"agent_tools\": true}";
    const Stored s = salvage_stored(text);
    EXPECT_EQ(s.device, paired_device());
    EXPECT_EQ(s.active_key, key_a);
}

// ---- reading with status --------------------------------------------------------------------

// A clock whose sleeps pass at once, counting them; `on_sleep` may change the world in between.
class InstantClock final : public Clock {
public:
    time_point now() const override { return now_; }
    // Leaves the lock and the condition variable alone. The pause is noted and the time moved on
    // before on_sleep runs, so the hook sees a count that includes this pause, and the next pause
    // is measured from the new time. Ends with pred(), as a timed wait on a condition variable
    // does.
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, time_point deadline,
                    const std::function<bool()>& pred) override {
        pauses.push_back(deadline - now_);
        now_ = deadline;
        if (on_sleep) on_sleep(pauses.size());
        return pred();
    }
    std::vector<duration> pauses;
    // Gets the number of pauses so far, starting at 1. Left empty, it is skipped.
    std::function<void(std::size_t)> on_sleep;

private:
    time_point now_{};
};

TEST(StateRead, GivesEachStatus) {
    TempHome home;
    const fs::path path = home.state_file();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        StoredStatus status;
    };
    // The pipe and the device would hang a careless reader: opening a pipe to read waits for a
    // writer, and /dev/zero never ends.
    const Case cases[] = {
        {"missing", [] {}, StoredStatus::missing},
        {"loaded", [&] { put_stored(path, paired_stored()); }, StoredStatus::loaded},
        {"damaged", [&] { write_text(path, "{\"device\": "); }, StoredStatus::damaged},
        {"unreadable (a folder)", [&] { fs::create_directory(path); }, StoredStatus::unreadable},
        // Nothing but a file of ours is read, and nothing in its place holds the read up: what
        // stands there holds no settings, as a file of which nothing could be salvaged.
        {"damaged (a named pipe)", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, StoredStatus::damaged},
        {"damaged (a symbolic link)",
         [&] {
             // The target is a good record, so a reader that followed the link would report loaded
             // and fail the case.
             put_stored(home.state_file().parent_path() / "elsewhere.json", paired_stored());
             fs::create_symlink(home.state_file().parent_path() / "elsewhere.json", path);
         },
         StoredStatus::damaged},
        {"damaged (a device)", [&] { fs::create_symlink("/dev/zero", path); }, StoredStatus::damaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left at the path, which may be a file, a folder, a pipe or a
        // link, so that arrange starts from nothing.
        ASSERT_TRUE(test_support::remove_tree(path));
        c.arrange();
        InstantClock clock;
        const auto read = read_stored_with_status(path, clock);
        EXPECT_EQ(stored_status(path), c.status);
        // A folder at the path counts as a failed read that may pass, so it is tried again: five
        // reads with four pauses between them. After that there is an error and not a salvaged
        // record, and stored_or_default falls back to the empty one.
        if (c.status == StoredStatus::unreadable) {
            EXPECT_FALSE(read.has_value());
            EXPECT_EQ(clock.pauses.size(), 4u) << "five reads in all";
            EXPECT_EQ(stored_or_default(path), Stored{}) << "the empty record, without a mark";
            continue;
        }
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->status, c.status);
        if (c.status == StoredStatus::loaded) {
            EXPECT_EQ(read->stored, paired_stored());
            EXPECT_EQ(stored_or_default(path), paired_stored());
        } else {
            // A missing file gives the same shape as a damaged one: agent tools off, a fresh mark
            // and both origin lists filled. It is not the plain empty record.
            expect_salvaged_shape(read->stored, c.name);
            expect_salvaged_shape(stored_or_default(path), c.name);
        }
        // Holds for loaded and damaged as well: only an unreadable path is worth waiting for.
        EXPECT_TRUE(clock.pauses.empty()) << "a missing file is not read again";
    }
}

TEST(StateRead, RetriesAfterFiveMillisecondsAndTakesTheLaterRead) {
    TempHome home;
    const fs::path path = home.state_file();
    fs::create_directory(path);
    InstantClock clock;
    // The third read finds the file in place.
    clock.on_sleep = [&](std::size_t n) {
        // The second pause lies between the second and third reads, so two reads meet the folder
        // and the third meets the file.
        if (n == 2) {
            ASSERT_TRUE(test_support::remove_tree(path));
            put_stored(path, paired_stored());
        }
    };
    const auto read = read_stored_with_status(path, clock);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->status, StoredStatus::loaded);
    // Exactly two pauses of five milliseconds: the wait does not grow, and none follows the read
    // that succeeds.
    EXPECT_EQ(clock.pauses, (std::vector<Clock::duration>(2, std::chrono::milliseconds(5))));
}

TEST(StateRead, SeesOnlyWholeVersionsWhileAnotherWriterReplacesTheFile) {
    TempHome home;
    const fs::path path = home.state_file();
    Stored a = paired_stored();
    Stored b = a;
    // 200 origins of 61 characters make over 12,000 bytes, against a few hundred for the other
    // record. With sizes so far apart, a read that caught a half-written file would give neither
    // record.
    b.agent_tools_ending.assign(200, "https://api.tavlin.ai/long-enough-to-take-more-than-one-write");
    put_stored(path, a);
    std::atomic<bool> done{false};
    std::atomic<int> failed_saves{0};
    std::thread writer([&] {
        // Even rounds save b and odd ones a. The file starts as a, so each save changes its
        // content.
        for (int i = 0; i < 200; ++i) failed_saves += save_stored(path, i % 2 ? a : b).has_value() ? 0 : 1;
        done = true;
    });
    int reads = 0;
    int mixtures = 0;
    while (!done) {
        const auto read = read_stored_with_status(path);
        // Anything but one of the two whole records counts, so a moment in which the path is
        // missing or unreadable fails the test as well as a torn file does.
        if (!read || read->status != StoredStatus::loaded || !(read->stored == a || read->stored == b))
            ++mixtures;
        ++reads;
    }
    // The writer uses locals of this test by reference, so it must have ended before they are
    // judged or go out of scope.
    writer.join();
    EXPECT_EQ(failed_saves, 0);
    EXPECT_EQ(mixtures, 0) << "of " << reads << " reads";
}

// Two processes on one home each make many changes to state.json, every one under lock_settings
// as every change of the program is made: none may write back a file that misses what the other
// had already saved.
TEST(StateLock, TwoProcessesOnOneHomeLoseNoSavedChange) {
    TempHome home;
    const fs::path path = home.state_file();
    put_stored(path, paired_stored());
    constexpr int changes = 150;
    // Runs in a forked child and leaves through _exit, so the child neither goes on with the test
    // nor runs the exit handlers and buffered output copied from the parent. The codes 2, 3 and 4
    // tell whether the lock, the read or the save failed.
    const auto changer = [&](bool left) {
        for (int i = 0; i < changes; ++i) {
            // Must come before the read and last past the save. If both processes read ten origins
            // and then each saved its eleventh, the later save would erase the earlier one. Being
            // local to the loop body, the lock is let go after each change, which gives the other
            // process its turn.
            const auto lock = lock_settings(path);
            if (!lock) ::_exit(2);
            auto read = read_stored_with_status(path);
            if (!read || read->status != StoredStatus::loaded) ::_exit(3);
            // One child adds only to agent_tools_left and the other only to agent_tools_ending, so
            // a lost change leaves one of the lists short of 150.
            const std::string origin = fmt::format("https://{}{}.example", left ? "a" : "b", i);
            (left ? read->stored.agent_tools_left : read->stored.agent_tools_ending).push_back(origin);
            if (!save_stored(path, read->stored)) ::_exit(4);
        }
        ::_exit(0);
    };
    std::vector<pid_t> children;
    for (const bool left : {true, false}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // Does not return in the child, so only the parent records children and starts the second
        // one.
        if (child == 0) changer(left);
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The status printed is the raw wait value, with the exit code in its upper byte: on
        // Linux, code 3 shows as 768.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a change was refused: " << status;
    }
    const auto read = read_stored_with_status(path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->stored.agent_tools_left.size(), static_cast<std::size_t>(changes));
    EXPECT_EQ(read->stored.agent_tools_ending.size(), static_cast<std::size_t>(changes));
    // The lock file lies beside state.json and stays there after the lock is released.
    EXPECT_TRUE(fs::exists(path.parent_path() / "state.lock"));
}

TEST(StateLock, AMissingFolderNeedsNoLockFileAndAnUnusableOneIsNamed) {
    TempHome home;
    const fs::path missing = home.root() / "nowhere" / "state.json";
    // With no folder there is no file to guard, so locking succeeds, and it must not create the
    // folder as a side effect.
    EXPECT_TRUE(lock_settings(missing));
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    const fs::path path = home.state_file();
    // A folder under the lock file's name cannot be opened for writing, which gives the system
    // error quoted in the expected text.
    fs::create_directory(path.parent_path() / "state.lock");
    const auto lock = lock_settings(path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text(), "the lock file " + (path.parent_path() / "state.lock").string() +
                                       " could not be used: Is a directory");
}

// ---- where the file lies --------------------------------------------------------------------

TEST(StatePaths, AppAndCommandModesResolveTheSameFolder) {
    TempHome home;
    // Makes sure that the folder found further down was made by state_file_path. That is why this
    // test does not call state_file(), which would make it first.
    ASSERT_FALSE(fs::exists(home.data_dir()));
    const auto path = state_file_path();
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, home.data_dir() / "state.json");
    EXPECT_TRUE(fs::is_directory(home.data_dir())) << "the app makes its folder";
    EXPECT_EQ(app_dir(), home.data_dir());
    EXPECT_EQ(data_dir_from_home(), home.data_dir());
    EXPECT_EQ(state_file_from_home(), *path);

    // A relative HOME would make the folder depend on where a mode was started.
    TempHome::set_home("relative/home");
    EXPECT_EQ(data_dir_from_home(), std::nullopt);
    const auto refused = state_file_path();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::holds_alternative<CommandError::Text>(refused.error().variant()));
    // Without a usable HOME there is no file to judge, so the result is the plain empty record,
    // not the salvaged shape that a missing file gives.
    EXPECT_EQ(load_stored_or_default(), Stored{});
}

TEST(StatePaths, CreatingTheFolderFailsAsAnIoError) {
    TempHome home;
    // A plain file named .local blocks the folders below it. This failure comes from the system
    // and is reported as Io, while a relative HOME is refused as Text.
    write_text(home.root() / ".local", "a file where a folder should be");
    const auto path = state_file_path();
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(std::holds_alternative<CommandError::Io>(path.error().variant()));
}

// ---- origins and the person -----------------------------------------------------------------

TEST(StateOrigin, OnlyTheApiHostIsAllowedAndComparedExactly) {
    EXPECT_EQ(api_origin_allow_list(), std::vector<std::string>{"https://api.tavlin.ai"});
    struct Case {
        const char* origin;
        bool ok;
    };
    // The comparison is by characters, not by meaning: port 443 is the default for https and host
    // names ignore case, yet both spellings are refused.
    const Case cases[] = {
        {"https://api.tavlin.ai", true},       {"https://api.tavlin.ai/", false},
        {"https://API.tavlin.ai", false},      {"http://api.tavlin.ai", false},
        {"https://tavlin.ai", false},          {"https://api.tavlin.ai:443", false},
        {"https://api.tavlin.ai.evil", false}, {"", false},
    };
    for (const auto& c : cases) {
        DeviceState d = paired_device();
        d.api_origin = c.origin;
        const auto checked = check_api_origin(d);
        EXPECT_EQ(checked.has_value(), c.ok) << c.origin;
        if (checked) {
            EXPECT_EQ(*checked, d);
        } else {
            EXPECT_EQ(checked.error(), text_error("not a Tavlin API origin"));
        }
    }
}

TEST(StatePerson, DigestOfTheTrimmedLowerCasedPerson) {
    const DeviceState d = paired_device();
    // sha256("tavlin-device-person\nhttps://api.tavlin.ai\ndev-1\nana@example.com")
    const std::string ana = "d048b52188cde742cf30d60dcb20fc7595bded075adb571c842cffedf24e71e6";
    // A fixed value, because digests are kept in state.json: a change of prefix, separator or
    // order of parts would stop saved persons from matching.
    EXPECT_EQ(device_person_digest(d, "ana@example.com"), ana);

    struct Same {
        const char* a;
        const char* b;
    };
    const Same same[] = {
        {"  Ana@Example.COM \t\n", "ana@example.com"},
        {"\u00a0\u3000ana@example.com\u2029", "ana@example.com"},  // Unicode spaces trimmed
        {"ÉLODIE@EXAMPLE.COM", "élodie@example.com"},
        {"IVAN@EXAMPLE.COM", "ivan@example.com"},          // no Turkish dotless i
        {"\u0130@x", "i\u0307@x"},                         // capital I with dot above
        {"\u03a3\u0391\u03a3@x", "\u03c3\u03b1\u03c2@x"},  // a word-final sigma
    };
    for (const auto& s : same) EXPECT_EQ(device_person_digest(d, s.a), device_person_digest(d, s.b)) << s.a;
    // Spaces are trimmed at the ends only; one inside the text still counts. The next line shows
    // that the device id is part of the digest.
    EXPECT_NE(device_person_digest(d, "a na@example.com"), device_person_digest(d, "ana@example.com"));
    EXPECT_NE(device_person_digest(paired_device("dev-2"), "ana@example.com"), ana);

    for (const char* nothing : {"", "   ", "\t\n\u00a0"})
        EXPECT_EQ(device_person_digest(d, nothing), std::nullopt);
    // The byte 0xff never occurs in valid UTF-8, and such text gives no digest instead of one over
    // altered text.
    EXPECT_EQ(device_person_digest(d, "ana\xff@example.com"), std::nullopt);
}

TEST(StateHooks, CommandModesReadWithoutSalvage) {
    TempHome home;
    const fs::path path = home.state_file();
    const DeviceState d = paired_device();
    Stored bound = paired_stored();
    bound.device_person = device_person_digest(d, "ana@example.com");
    bound.agent_tools_left = {"https://left.example"};
    Stored unbound = paired_stored();
    unbound.agent_tools_left = {"https://left.example"};

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<std::string> person;
        PersonMatch ana, bob, blank;
        bool left_on;
    };
    // Without a device the stored digest is still returned, but no match can be decided, as the
    // digest also takes in the device's origin and id. The damaged case lacks just its opening
    // brace: salvage could still find the device and key in it, yet these calls report nothing
    // known.
    const Case cases[] = {
        {"bound to Ana", [&] { put_stored(path, bound); }, bound.device_person, PersonMatch::matches,
         PersonMatch::differs, PersonMatch::unknown, true},
        {"no person", [&] { put_stored(path, unbound); }, std::nullopt, PersonMatch::unknown,
         PersonMatch::unknown, PersonMatch::unknown, true},
        {"no device",
         [&] {
             Stored s = bound;
             s.device.reset();
             put_stored(path, s);
         },
         bound.device_person, PersonMatch::unknown, PersonMatch::unknown, PersonMatch::unknown, true},
        {"damaged", [&] { write_text(path, write_stored_json(bound)->substr(1)); }, std::nullopt,
         PersonMatch::unknown, PersonMatch::unknown, PersonMatch::unknown, false},
        {"missing", [] {}, std::nullopt, PersonMatch::unknown, PersonMatch::unknown, PersonMatch::unknown,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test_support::remove_tree(path));
        c.arrange();
        EXPECT_EQ(read_device_person(), c.person);
        EXPECT_EQ(device_person_matches(" ANA@example.com"), c.ana);
        EXPECT_EQ(device_person_matches("bob@example.com"), c.bob);
        EXPECT_EQ(device_person_matches("  "), c.blank);
        EXPECT_EQ(origin_left_on("https://left.example"), c.left_on);
        // Origins are compared exactly, so the trailing slash fails even in the cases where the
        // origin itself is listed.
        EXPECT_FALSE(origin_left_on("https://left.example/"));
    }
    TempHome::set_home("relative");
    EXPECT_EQ(device_person_matches("ana@example.com"), PersonMatch::unknown);
}

// ---- the page command -----------------------------------------------------------------------

TEST(StateGet, AnswersThePairedDeviceOrNull) {
    TempHome home;
    const fs::path path = home.state_file();
    auto answer = [] {
        const auto got = state_get();
        EXPECT_TRUE(got.has_value());
        // A failed call gives empty text, which equals neither null nor a device, so the
        // comparison fails as well without touching a missing value.
        return got ? write_json(*got).value_or("") : "";
    };
    EXPECT_EQ(answer(), "null");

    put_stored(path, paired_stored());
    const std::string device =
        R"({"tier":"personal","api_origin":"https://api.tavlin.ai","device_id":"dev-1","name":"Ana's laptop","key_storage":"secret_service"})";
    EXPECT_EQ(answer(), device);

    // Damaged, but the device and its key can be salvaged.
    write_text(path, "{" + device_member + ", " + member("active_key", json_text(key_a)) + ", \"x\": }");
    EXPECT_EQ(answer(), device);
    // Damaged beyond the device.
    write_text(path, "{" + device_member + "}}");
    // This text has no active key, and salvage keeps no device without one.
    EXPECT_EQ(answer(), "null");
    ASSERT_TRUE(test_support::remove_tree(path));
    fs::create_directory(path);
    // A path that cannot be read also answers null and not an error, so the caller sees the same
    // as with no paired device.
    EXPECT_EQ(answer(), "null");
}

}  // namespace
}  // namespace tavlin::app_base
