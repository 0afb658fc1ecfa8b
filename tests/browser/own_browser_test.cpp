/*
 * Tests how a Chromium-family browser for agents is found, launched detached, started, recorded
 * and ended, with real child processes throughout. Most tests place shell scripts where a browser
 * would be under a temporary root, so launching and signalling are real while the script decides
 * how the browser behaves. The scripts leave their arguments and pid in files, which the tests
 * read back to check the command line and whether the process group has gone. Start and end work
 * through one App that manages an OwnBrowser and a Channel, and the channel must be unlocked
 * before a start can succeed. The last group drives an installed Chromium and is skipped unless an
 * environment variable is set.
 */
#include "browser/own_browser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "../app_base/state_files.hpp"
#include "agent_channel/channel.hpp"
#include "agent_channel/store.hpp"
#include "browser/cdp.hpp"
#include "core/clock.hpp"
#include "core/process_memory.hpp"
#include "local_vault/envelope.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin::browser {
namespace {

namespace fs = std::filesystem;
using platform::headless::HeadlessShell;
using platform::headless::Op;
using namespace std::chrono_literals;

// The shebang line is put in front of the body, so callers pass plain sh text. Parent folders are
// made first because the tests name paths such as usr/bin/chromium in a root that starts empty.
void write_program(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    test_support::write_bytes(path, "#!/bin/sh\n" + body);
    // This replaces the whole mode with 0744, whatever the umask gave the new file; without the
    // execute bit the script could not be launched.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Signal 0 delivers nothing and just asks whether the group exists; the minus sign addresses the
// group instead of one process. A killed process still counts until something has waited for it,
// so the answer can stay true for a moment after a kill.
bool group_alive(pid_t group) {
    return ::kill(-group, 0) == 0;
}

// Whether every process of the groups has ended, waiting for it with a ceiling a loaded machine
// does not reach (Chromium's processes take a while to go).
bool groups_end(const std::vector<pid_t>& groups) {
    // A steady clock keeps the ceiling true even if the wall clock is set while the test waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        // The groups are looked at before the deadline, so they are checked at least once, and an
        // empty list is true at once.
        if (std::ranges::none_of(groups, group_alive)) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// ---- find_chromium_browsers -------------------------------------------------------------------

TEST(FindChromiumBrowsers, KindsInOrderThenPathsInOrderFirstRegularFile) {
    // One layout of files under a root and the browser expected from it. With no kind, nothing
    // must be found and path is not looked at. A link's target is written as it stands, so a
    // relative one counts from the link's own folder: ../lib/chromium/chromium in usr/bin leads to
    // usr/lib/chromium/chromium.
    struct Case {
        std::vector<std::string> files;  // regular files made under the root
        std::vector<std::string> folders;
        std::vector<std::pair<std::string, std::string>> links;  // link, target (under the root)
        std::optional<BrowserKind> kind;
        std::string path;
    };
    // The rows fix the order of search: Edge wins over Chromium, and for Chrome usr/bin is
    // preferred to opt. A folder called chromium is passed over for chromium-browser, a link to a
    // regular file counts, and a dangling Chrome link lets the search go on to Chromium.
    const std::vector<Case> cases = {
        {{}, {}, {}, std::nullopt, ""},
        {{"usr/bin/chromium-browser"}, {}, {}, BrowserKind::chromium, "usr/bin/chromium-browser"},
        {{"usr/bin/chromium", "usr/bin/microsoft-edge"}, {}, {}, BrowserKind::edge, "usr/bin/microsoft-edge"},
        {{"opt/google/chrome/google-chrome", "usr/bin/google-chrome", "usr/bin/chromium"},
         {},
         {},
         BrowserKind::chrome,
         "usr/bin/google-chrome"},
        {{"usr/bin/chromium-browser"},
         {"usr/bin/chromium"},
         {},
         BrowserKind::chromium,
         "usr/bin/chromium-browser"},
        {{"usr/lib/chromium/chromium"},
         {},
         {{"usr/bin/chromium", "../lib/chromium/chromium"}},
         BrowserKind::chromium,
         "usr/bin/chromium"},
        {{"usr/bin/chromium"},
         {},
         {{"usr/bin/google-chrome-stable", "nowhere"}},
         BrowserKind::chromium,
         "usr/bin/chromium"},
        // The real system's own folders are never looked at: only the root's.
        {{"bin/chromium", "chromium"}, {}, {}, std::nullopt, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // Each case gets a new root, so files of one row cannot satisfy the next.
        test_support::TempDir root("tavlin-find-");
        for (const auto& f : c.files) write_program(root.path() / f, "exit 0\n");
        for (const auto& d : c.folders) fs::create_directories(root.path() / d);
        for (const auto& [link, target] : c.links) {
            // No file of the row need have made the link's folder: in the row whose program is in
            // usr/lib/chromium, usr/bin exists just for the link.
            fs::create_directories((root.path() / link).parent_path());
            fs::create_symlink(target, root.path() / link);
        }
        const auto found = SystemBrowserLauncher(root.path()).find_chromium_browsers();
        // This has to stop the test on a mismatch, since the lines below read both optionals. The
        // index names the failing row.
        ASSERT_EQ(found.has_value(), c.kind.has_value()) << i;
        if (!found) continue;
        EXPECT_EQ(found->kind, *c.kind) << i;
        // For a linked browser the expected program is the link itself, not the file it leads to.
        EXPECT_EQ(found->program, root.path() / c.path) << i;
    }
}

// ---- run_detached ---------------------------------------------------------------------------------

TEST(RunDetached, SixArgumentsNullStreamsNoOtherDescriptorAndAGroupOfItsOwn) {
    test_support::TempDir dir("tavlin-detached-");
    const fs::path out = dir.path() / "out";
    // A descriptor left without close-on-exec must still not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are the streams the child is expected to have on /dev/null, so the probe
    // must be a higher one; a failed open (-1) is caught here too.
    ASSERT_GE(leaked, 3);
    // The script reads where its stdout leads before the braces, because inside them stdout is the
    // report file. The report is written under another name and then moved, so the test never sees
    // half of it. The final exec keeps the pid, so the process that reported is the one that is
    // later stopped.
    write_program(dir.path() / "prog", "out=\"" + out.string() +
                                           "\"\n"
                                           "one=$(readlink /proc/$$/fd/1)\n"
                                           "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done\n"
                                           "  echo \"$$\"; cut -d' ' -f5 /proc/$$/stat\n"
                                           "  readlink /proc/$$/fd/0; echo \"$one\"; readlink /proc/$$/fd/2\n"
                                           "  test -e /proc/$$/fd/" +
                                           std::to_string(leaked) +
                                           " && echo leaked || echo closed; } > \"$out.tmp\"\n"
                                           "mv \"$out.tmp\" \"$out\"\n"
                                           "exec sleep 30\n");
    SystemBrowserLauncher launcher(dir.path());
    // A space, an empty argument, quotes and a dollar sign would all come out changed if the
    // arguments passed through a shell on the way.
    const std::vector<std::string> args = {"--user-data-dir=/a b/c", "x", "", "'q'", "$HOME", "about:blank"};
    auto child = launcher.run_detached(dir.path() / "prog", args, {});
    ::close(leaked);
    ASSERT_TRUE(child);
    // Waits at most 200 times 20 ms, 4 s, for the report to appear.
    for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(20ms);
    std::istringstream lines(test_support::read_bytes(out));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    // One count, six arguments, the pid, the process group, three streams and the leak check make
    // 13 lines. The indexes below rely on that, so the test stops here if the number differs.
    ASSERT_EQ(got.size(), 13u) << test_support::read_bytes(out);
    EXPECT_EQ(got[0], "6");
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(got[1 + i], "[" + args[i] + "]");
    const pid_t pid = std::stoi(got[7]);
    EXPECT_EQ(got[8], got[7]) << "the child leads its own process group";
    // The child must be outside the test's own group, or a signal to the child's group would hit
    // the test as well.
    EXPECT_NE(::getpgid(pid), ::getpgrp());
    for (int i = 9; i < 12; ++i) EXPECT_EQ(got[i], "/dev/null");
    EXPECT_EQ(got[12], "closed");

    EXPECT_TRUE((*child)->running());
    EXPECT_EQ((*child)->exit_text(), std::nullopt);
    (*child)->stop();
    (*child)->finish();
    EXPECT_FALSE((*child)->running());
    // Signal 15 is SIGTERM: sleep does not handle it, so the polite request is enough and no kill
    // is needed.
    EXPECT_EQ((*child)->exit_text(), "signal 15");
    EXPECT_FALSE(group_alive(pid));
}

TEST(RunDetached, ExitTextsAndAChildThatIgnoresTermIsKilled) {
    test_support::TempDir dir("tavlin-detached-");
    SystemBrowserLauncher launcher(dir.path());
    write_program(dir.path() / "seven", "exit 7\n");
    auto seven = launcher.run_detached(dir.path() / "seven", {}, {});
    ASSERT_TRUE(seven);
    (*seven)->finish();
    // No stop comes before finish here, so the text shows the script's own exit and not a signal.
    EXPECT_EQ((*seven)->exit_text(), "exit code 7");

    // An ignored signal stays ignored in programs the shell starts, so neither the script nor its
    // sleep goes on SIGTERM. The shell does not exec the sleep, which gives the group a second
    // process to be ended.
    write_program(dir.path() / "stubborn", "trap '' TERM\necho $$ > \"$0.pid\"\nsleep 30\n");
    auto stubborn = launcher.run_detached(dir.path() / "stubborn", {}, {});
    ASSERT_TRUE(stubborn);
    // The pid file is written after the trap is set, so once it exists a SIGTERM can no longer
    // arrive too early and end the script.
    for (int i = 0; i < 200 && !fs::exists(dir.path() / "stubborn.pid"); ++i)
        std::this_thread::sleep_for(20ms);
    const pid_t pid = std::stoi(test_support::read_bytes(dir.path() / "stubborn.pid"));
    const auto before = std::chrono::steady_clock::now();
    (*stubborn)->stop();
    (*stubborn)->finish();
    // The kill follows the ignored SIGTERM after about 3 s; the bound is 100 ms lower to leave
    // room for timing.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2900ms);
    EXPECT_EQ((*stubborn)->exit_text(), "signal 9");
    // The sleep it started is reaped by whoever adopted it.
    EXPECT_TRUE(groups_end({pid})) << "the sleep it started went with it";

    // A program that does not exist is an error of run_detached itself, not a child that starts
    // and then exits.
    EXPECT_FALSE(launcher.run_detached(dir.path() / "missing", {}, {}));
}

// ---- the own browser's address --------------------------------------------------------------

// The own browser's address names the application, not a port: only its own record and the
// addresses the tools receive may hold it; an address the person saves may not.
TEST(OwnBrowserAddress, OnlyTheOwnRecordNamesTheApplication) {
    const std::string own(own_devtools_address);
    EXPECT_FALSE(check_devtools_address(own));
    EXPECT_EQ(check_agent_browser_address(own), own);
    // An ordinary local address comes back in one form, without its trailing slash.
    EXPECT_EQ(check_agent_browser_address("http://localhost:9222/"), "http://localhost:9222");
    // The application's own kind of address gets no such tidying: with a slash at the end it is
    // refused.
    EXPECT_FALSE(check_agent_browser_address("tavlin-vault://agent-browser/"));

    test_support::TempDir dir("tavlin-own-record-");
    const SecretBytes key(
        ByteView(reinterpret_cast<const std::uint8_t*>("0123456789abcdef0123456789abcdef"), 32));
    // Each call builds its own SecretBytes from the key's bytes, so the source can be asked more
    // than once while the test still writes with the same key.
    const DataKeySource source = [&]() -> CommandResult<std::optional<SecretBytes>> {
        return std::optional<SecretBytes>(SecretBytes(key.view()));
    };
    const auto& own_file = local_vault::kAgentBrowserOwnVault;
    // The file name and the context belong together: the read below has to use the same context
    // and key as this write.
    ASSERT_TRUE(write_agent_browser_address(dir.path() / own_file.name, own_file.context, key.view(), own));
    const auto read = read_kept_address(dir.path() / own_file.name, own_file.context, source);
    ASSERT_TRUE(read) << failure_text(read.error());
    EXPECT_EQ(*read, std::optional<std::string>(own));
    const auto& saved_file = local_vault::kAgentBrowserVault;
    // The address and key are the ones that worked above and only the target file differs, so the
    // refusal comes from which file it is.
    EXPECT_FALSE(
        write_agent_browser_address(dir.path() / saved_file.name, saved_file.context, key.view(), own));
    // The refusal must come before anything reaches the disk.
    EXPECT_FALSE(fs::exists(dir.path() / saved_file.name));
}

// ---- start_own_browser and end_own_browser over fake browsers ----------------------------------

constexpr std::string_view fake_address = own_devtools_address;

// The system launcher over a fake root, whose DevTools probe answers nothing.
class FakeRootLauncher : public SystemBrowserLauncher {
public:
    using SystemBrowserLauncher::SystemBrowserLauncher;
    // Counts the launch, then leaves it to the real launcher, so the scripts are true child
    // processes. The count goes up first, so a launch that fails is counted too.
    sys::IoResult<std::unique_ptr<BrowserChild>> run_detached(
        const fs::path& program, const std::vector<std::string>& args,
        const std::vector<std::pair<int, int>>& descriptors) override {
        ++runs;
        return SystemBrowserLauncher::run_detached(program, args, descriptors);
    }
    // Saying no and counting lets a test show that a start did not depend on this probe.
    bool probe_devtools(std::string_view) override {
        ++probes;
        return false;
    }
    int runs = 0;
    int probes = 0;
};

// Stands in for the store that keeps the browser's address and notes each call in order. An
// address means keep it; nullopt means forget it, which is noted but leaves the file alone, so
// tests look at calls to see an address forgotten.
class RecordingStore : public OwnBrowserStore {
public:
    CommandResult<void> store(const fs::path& dir, const std::optional<std::string>& address) override {
        calls.push_back(address);
        // The failure applies to keeping an address, not to forgetting one, and the attempt has
        // already been noted in calls.
        if (address && fail) return std::unexpected(text_error("disk gone"));
        if (address) test_support::write_bytes(dir / own_browser_record_file, *address);
        return {};
    }
    std::vector<std::optional<std::string>> calls;
    bool fail = false;
};

// A fixture for starts over script browsers. Its launcher sees only the temporary root and its
// store is the recording one, so a test controls what is found, how it behaves and whether its
// address can be kept.
class OwnBrowserStart : public ::testing::Test {
protected:
    void SetUp() override {
        home_.set_env("TAVLIN_KEY_STORE", "memory");
        fs::create_directories(data());
        // The launcher and store are swapped before any test starts a browser, so no start reaches
        // the system's own browsers or the real store.
        own_->launcher = launcher_;
        own_->store = store_;
        app_.manage(own_);
        app_.manage(channel_);
        // The channel counts as unlocked until this Unix time; 600 s ahead outlasts a test, and
        // tests of the locked state send nullopt instead.
        channel_->unlocked_until.send(unix_now() + 600);
    }
    // Ends a browser that a failed test left behind, on this thread, while the temporary home is
    // still there.
    void TearDown() override { end_own_browser(app_, false); }

    fs::path data() const { return home_.data_dir(); }
    fs::path profile() const { return data() / "agent-browser" / "profile"; }
    fs::path chromium() const { return root_.path() / "usr/bin/chromium"; }
    // Writes its arguments beside the profile, then the given body.
    void fake_browser(const std::string& body) {
        // The script takes the profile folder from its first argument, so --user-data-dir must
        // stay first on the command line. It writes one argument per line to args and its pid to
        // pid, in the folder above the profile.
        write_program(chromium(),
                      "dir=\"${1#--user-data-dir=}\"\nprintf '%s\\n' \"$@\" > \"$dir/../args\"\necho $$ > "
                      "\"$dir/../pid\"\n" +
                          body);
    }
    // Success gives an empty text, so comparing with "" prints the reason when a start fails
    // unexpectedly.
    std::string text_of(const Result<std::string>& r) { return r ? "" : failure_text(r.error()); }
    std::size_t agent_tools_events() {
        std::size_t n = 0;
        // The comparison is done first and adds 1 or 0, so n counts the events sent to
        // agent-tools.
        for (const auto& r : shell_->records_of(Op::emit)) n += r.target == "agent-tools";
        return n;
    }

    // Members are destroyed in reverse order, so the home and root folders outlive the objects
    // that use paths in them. The shell must also be declared before app_, which is built from it.
    app_base::testing_state::TempHome home_;
    test_support::TempDir root_{"tavlin-root-"};
    std::shared_ptr<FakeRootLauncher> launcher_ = std::make_shared<FakeRootLauncher>(root_.path());
    std::shared_ptr<RecordingStore> store_ = std::make_shared<RecordingStore>();
    std::shared_ptr<OwnBrowser> own_ = std::make_shared<OwnBrowser>();
    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    platform::App app_{shell_};
    std::shared_ptr<agent_channel::Channel> channel_ = std::make_shared<agent_channel::Channel>();
};

// Answers the first command on its DevTools pipe (our first id is 1), then stays.
constexpr std::string_view answer_on_pipe =
    "head -c1 <&3 >/dev/null\nprintf '{\"id\":1,\"result\":{}}\\000' >&4\n";
// The script waits for the first byte on descriptor 3 and replies on 4 with a message ended by a
// zero byte. The exec puts sleep in the shell's place, so the recorded pid leads a group that a
// plain SIGTERM ends.
const std::string answering_browser = std::string(answer_on_pipe) + "exec sleep 30\n";

TEST_F(OwnBrowserStart, StartsOnceRecordsTheAddressAndEndsTheWholeGroup) {
    fake_browser(answering_browser);
    // A stale socket from an earlier run is replaced by the relay's own.
    fs::create_directories(profile());
    const fs::path relay = profile() / own_devtools_socket_name;
    test_support::write_bytes(relay, "stale");

    EXPECT_EQ(text_of(start_own_browser(app_, true)), "");
    // DevTools on the pipe, no port.
    EXPECT_EQ(test_support::read_bytes(data() / "agent-browser" / "args"),
              "--user-data-dir=" + profile().string() +
                  "\n--remote-debugging-pipe\n--no-first-run\n--no-default-browser-check\nabout:blank\n");
    struct stat relay_st {};
    // lstat looks at the path itself, so a link to a socket would not pass for the relay's own.
    ASSERT_EQ(::lstat(relay.c_str(), &relay_st), 0);
    EXPECT_TRUE(S_ISSOCK(relay_st.st_mode));
    // The mask drops the file type bits and leaves the permissions: the owner alone may connect to
    // the relay.
    EXPECT_EQ(relay_st.st_mode & 0777, 0600u);
    struct stat st {};
    ASSERT_EQ(::stat(profile().c_str(), &st), 0);
    // The profile was already made above with whatever mode the umask gave, so the start has to
    // set the mode on an existing folder too.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(store_->calls.size(), 1u);
    EXPECT_EQ(store_->calls[0], std::string(fake_address));
    const auto running = own_browser_address(*own_, data());
    ASSERT_TRUE(running);
    EXPECT_EQ(running->first, fake_address);
    EXPECT_EQ(running->second, BrowserKind::chromium);

    // A second start answers the running one and starts nothing.
    EXPECT_EQ(start_own_browser(app_, true), std::string(fake_address));
    // The launch count is the proof, since a second browser would have answered with the same
    // address.
    EXPECT_EQ(launcher_->runs, 1);

    const pid_t pid = std::stoi(test_support::read_bytes(data() / "agent-browser" / "pid"));
    // Seeing the group alive first gives the check after the end its meaning.
    EXPECT_TRUE(group_alive(pid));
    end_own_browser(app_, false);
    // With false the end runs on this thread and the group has gone when it returns, so no waiting
    // is needed.
    EXPECT_FALSE(group_alive(pid));
    EXPECT_EQ(store_->calls.back(), std::nullopt);
    EXPECT_EQ(agent_tools_events(), 1u);
    EXPECT_FALSE(own_browser_address(*own_, data()));
    // symlink_status does not follow links, so anything left at the relay's path would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(relay)));
    end_own_browser(app_, false);
    EXPECT_EQ(agent_tools_events(), 1u) << "nothing running, no event";
}

TEST_F(OwnBrowserStart, EndingOnAThreadReturnsAtOnceAndTheBrowserStillGoes) {
    // The script ignores SIGTERM, so ending it takes the full wait before the kill. That makes a
    // call that returns at once differ clearly from one that waits.
    fake_browser("trap '' TERM\n" + std::string(answer_on_pipe) + "sleep 30\n");
    ASSERT_EQ(start_own_browser(app_, true), std::string(fake_address));
    const pid_t pid = std::stoi(test_support::read_bytes(data() / "agent-browser" / "pid"));
    const auto before = std::chrono::steady_clock::now();
    end_own_browser(app_, true);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    // The event is sent before the call returns, although the browser may still be running.
    EXPECT_EQ(agent_tools_events(), 1u);
    EXPECT_TRUE(groups_end({pid})) << "killed after 3 s by the end thread";
}

TEST_F(OwnBrowserStart, ABrowserThatQuitsIsReapedAtTheNextLook) {
    fake_browser(std::string(answer_on_pipe) + "sleep 0.3\n");
    ASSERT_EQ(start_own_browser(app_, true), std::string(fake_address));
    ASSERT_TRUE(fs::exists(data() / own_browser_record_file));
    // The browser quits 0.3 s after its answer; twice that leaves time for it to be gone before
    // the next look.
    std::this_thread::sleep_for(600ms);
    // This look is what notices the exit and has the address forgotten, so it must come before the
    // check of the store's last call.
    EXPECT_FALSE(own_browser_address(*own_, data()));
    EXPECT_EQ(store_->calls.back(), std::nullopt);
}

TEST_F(OwnBrowserStart, ExitingTwiceNamesTheSecondExitAndTheNewCrashReport) {
    // A report older than the start does not count.
    fs::create_directories(profile() / "Crashpad/completed");
    test_support::write_bytes(profile() / "Crashpad/completed/old.dmp", "");
    const auto old = std::chrono::file_clock::now() - 1h;
    // Set an hour back, the old report clearly predates the start, so its name must not appear in
    // the message.
    fs::last_write_time(profile() / "Crashpad/completed/old.dmp", old);
    // The fake browser leaves one .dmp and one .txt and exits without answering on the pipe. Only
    // x.dmp may be named, which shows that the file's ending matters and that a folder with a
    // space in its name is searched.
    fake_browser(
        "mkdir -p \"$dir/Crash Reports/pending\"\n: > \"$dir/Crash Reports/pending/x.dmp\"\n"
        ": > \"$dir/Crash Reports/pending/y.txt\"\nexit 7\n");
    EXPECT_EQ(
        text_of(start_own_browser(app_, true)),
        "agent_browser_failed: Chromium started as Tavlin's agent browser but did not come up (exit code "
        "7, crash report x.dmp). Close any window of it that Tavlin Zuzid opened, then call again.");
    // The first exit is answered with one more launch; the failure is reported after the second.
    EXPECT_EQ(launcher_->runs, 2);
    // The address is kept only once a browser has come up, so here there is nothing to store or to
    // forget.
    EXPECT_TRUE(store_->calls.empty());
}

TEST_F(OwnBrowserStart, APipeThatGivesNoAnswerIsWaitedOnUntilTheBrowserEnds) {
    // Text that is no answer, and an answer to our id without a result.
    fake_browser("head -c1 <&3 >/dev/null\nprintf 'not json\\000{\"id\":1}\\000' >&4\nsleep 0.3\nexit 3\n");
    EXPECT_EQ(
        text_of(start_own_browser(app_, true)),
        "agent_browser_failed: Chromium started as Tavlin's agent browser but did not come up (exit code "
        "3). Close any window of it that Tavlin Zuzid opened, then call again.");
    // The start judges the browser by its pipe, so the launcher's DevTools probe is not asked even
    // while no valid answer comes.
    EXPECT_EQ(launcher_->probes, 0);
}

TEST_F(OwnBrowserStart, AnEndRequestDuringTheStartStopsItAndFindsNothingToEnd) {
    // This browser never answers, so the start is still waiting when the other thread asks for the
    // end 400 ms later.
    fake_browser("exec sleep 30\n");
    std::thread ender([this] {
        std::this_thread::sleep_for(400ms);
        end_own_browser(app_, true);
    });
    // The message names the interruption and not a browser that failed to come up, though the
    // browser ended in both cases.
    EXPECT_EQ(
        text_of(start_own_browser(app_, true)),
        "agent_browser_did_not_start: Tavlin Zuzid was locked, or Agent tools went off, while the agent "
        "browser started. Press Start again.");
    // The thread must be joined before it is destroyed, or the program terminates; it also uses
    // this fixture.
    ender.join();
    EXPECT_FALSE(group_alive(std::stoi(test_support::read_bytes(data() / "agent-browser" / "pid"))));
    // The browser had never counted as running, so its end is not announced.
    EXPECT_EQ(agent_tools_events(), 0u);
    EXPECT_FALSE(own_browser_address(*own_, data()));
}

TEST_F(OwnBrowserStart, AStoreThatFailsLeavesNoBrowser) {
    fake_browser(answering_browser);
    // The browser comes up properly and the store fails after that, so the start has to take down
    // a browser that works.
    store_->fail = true;
    EXPECT_EQ(
        text_of(start_own_browser(app_, true)),
        "agent_browser_did_not_start: Tavlin Zuzid couldn't keep the agent browser's address (disk gone).");
    // The group must already be gone when the start returns its error, so there is no waiting
    // here.
    EXPECT_FALSE(group_alive(std::stoi(test_support::read_bytes(data() / "agent-browser" / "pid"))));
    EXPECT_FALSE(own_browser_address(*own_, data()));
}

// All the obstacles are in place at first and are removed one at a time, so each message shows
// which check comes next: turned off, Agent tools off, locked, an address saved by hand, no
// browser found.
TEST_F(OwnBrowserStart, RefusalsComeInOrderAndStartNothing) {
    fake_browser(answering_browser);
    test_support::write_bytes(data() / "agent-browser-own.off", "");
    // The content is no valid vault, and the start is still refused as saved by hand: the file's
    // presence decides.
    test_support::write_bytes(data() / "agent-browser.vault", "not sealed");
    channel_->unlocked_until.send(std::nullopt);
    EXPECT_EQ(text_of(start_own_browser(app_, false)),
              "agent_browser_own_off: Tavlin's own agent browser is turned off on this computer.");
    fs::remove(data() / "agent-browser-own.off");
    EXPECT_EQ(text_of(start_own_browser(app_, false)),
              "agent_tools_off: Turn on Agent tools first, then start the agent browser.");
    // Passing true now clears the Agent tools check, so the lock is the next thing in the way.
    EXPECT_EQ(text_of(start_own_browser(app_, true)),
              "unlock_first: Unlock Tavlin Zuzid first, then start the agent browser.");
    channel_->unlocked_until.send(unix_now() + 600);
    EXPECT_EQ(
        text_of(start_own_browser(app_, true)),
        "agent_browser_saved_by_hand: An agent browser's address is saved under Advanced, and agents use "
        "that one. Clear it to use Tavlin's own.");
    fs::remove(data() / "agent-browser.vault");
    fs::remove(chromium());
    // rfind with position 0 gives 0 only when the text starts with this, so the rest of the
    // message is left open.
    EXPECT_EQ(text_of(start_own_browser(app_, true))
                  .rfind("agent_browser_not_found: Tavlin Zuzid couldn't find "
                         "Google Chrome, Microsoft Edge or Chromium on this "
                         "computer. Install Google Chrome (",
                         0),
              0u);
    EXPECT_EQ(launcher_->runs, 0);
    EXPECT_TRUE(store_->calls.empty());
}

TEST_F(OwnBrowserStart, AProgramThatCannotStartIsNamed) {
    write_program(chromium(), "exit 0\n");
    // Without an execute bit the file is still found as a regular file but cannot be run, which
    // separates a failed launch from a browser that is not found.
    fs::permissions(chromium(), fs::perms::owner_read);
    EXPECT_EQ(
        text_of(start_own_browser(app_, true)),
        "agent_browser_did_not_start: Chromium didn't start as Tavlin's agent browser. Close any window of "
        "it that Tavlin Zuzid opened, then press Start again.");
}

// ---- the real browser, as an unprivileged user on an X display (own_browser_user.py) ------------

// The process groups of the processes whose command line names `needle`, each with its count.
std::map<pid_t, int> groups_naming(const std::string& needle) {
    std::map<pid_t, int> groups;
    // With an error code, trouble while walking /proc ends the loop instead of throwing.
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Folders of processes are named by their pid, so other entries are skipped. The cast is
        // needed because isdigit is undefined for negative char values.
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        const std::string cmdline = test_support::read_bytes(it->path() / "cmdline");
        // The arguments in cmdline are separated by zero bytes, so a needle has to lie within one
        // argument, as --user-data-dir=... does.
        if (cmdline.find(needle) == std::string::npos) continue;
        const pid_t group = ::getpgid(std::stoi(name));
        // getpgid gives -1 when the process has ended since it was listed, and such a process is
        // not counted.
        if (group > 0) ++groups[group];
    }
    return groups;
}

// The relay serves only the worker of a split of this program, as every face of the program runs:
// the listing is asked from one, a child of this process that splits.
bool list_targets_from_a_worker(const std::string& address) {
    // The split happens in a forked child, so the test process itself is not split again.
    const pid_t child = ::fork();
    if (child == 0) {
        if (!split_into_keeper_and_worker()) std::_Exit(2);
        // _Exit leaves without running the destructors and exit handlers that the child copied
        // from the test program. Code 0 means the listing worked, 1 that it failed and 2 that the
        // split did.
        std::_Exit(list_devtools_targets(address, 3000ms) ? 0 : 1);
    }
    int status = 0;
    // The order matters: a failed fork (-1) is false before waitpid is reached, and status is read
    // only after a successful wait. A child ended by a signal counts as a failure.
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Unlike the fixture above, this one leaves OwnBrowser's own launcher and store in place, so it
// works on the system's Chromium and the real record file.
class OwnBrowserChromium : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TAVLIN_TEST_OWN_CHROMIUM")) GTEST_SKIP() << "run through own_browser_user.py";
        // The bridge takes only the worker of a split of this program for the relay's server, as
        // the application runs: this process splits once, and its tests go on in the worker.
        static const bool split = split_into_keeper_and_worker().has_value();
        ASSERT_TRUE(split);
        fs::create_directories(home_.data_dir());
        app_.manage(own_);
        app_.manage(channel_);
        channel_->unlocked_until.send(unix_now() + 600);
    }
    void TearDown() override { end_own_browser(app_, false); }
    fs::path profile() const { return home_.data_dir() / "agent-browser" / "profile"; }

    app_base::testing_state::TempHome home_;
    std::shared_ptr<OwnBrowser> own_ = std::make_shared<OwnBrowser>();
    std::shared_ptr<HeadlessShell> shell_ = std::make_shared<HeadlessShell>();
    platform::App app_{shell_};
    std::shared_ptr<agent_channel::Channel> channel_ = std::make_shared<agent_channel::Channel>();
};

TEST_F(OwnBrowserChromium, StartsChromiumKeepsItsAddressAndEndsItsGroup) {
    const auto found = own_->launcher->find_chromium_browsers();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->kind, BrowserKind::chromium);
    EXPECT_EQ(found->program, "/usr/bin/chromium");

    const auto address = start_own_browser(app_, true);
    ASSERT_TRUE(address) << failure_text(address.error());
    EXPECT_EQ(*address, own_devtools_address);
    // Chromium writes this file when it listens on a port, so its absence shows that DevTools is
    // on the pipe alone.
    EXPECT_FALSE(fs::exists(profile() / "DevToolsActivePort")) << "no port";
    EXPECT_TRUE(list_targets_from_a_worker(*address));
    EXPECT_TRUE(fs::exists(home_.data_dir() / own_browser_record_file));
    // The wrapper execs the browser: one group, led by the process started.
    const auto groups = groups_naming("--user-data-dir=" + profile().string());
    // The group with the most matching processes is taken as the browser's; a tie keeps the one
    // found first.
    pid_t leader = 0;
    for (const auto& [group, count] : groups)
        if (leader == 0 || count > groups.at(leader)) leader = group;
    ASSERT_NE(leader, 0);
    EXPECT_GE(groups.at(leader), 2) << "the browser and its zygotes";

    const auto before = std::chrono::steady_clock::now();
    end_own_browser(app_, false);
    // The end may take the 3 s allowed after SIGTERM, with half a second to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3500ms);
    // Gives the last processes up to 60 times 50 ms, 3 s, to be reaped after the end has returned.
    for (int i = 0; i < 60 && group_alive(leader); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(group_alive(leader));
    EXPECT_FALSE(fs::exists(home_.data_dir() / own_browser_record_file));
    EXPECT_FALSE(own_browser_address(*own_, home_.data_dir()));
}

// A browser left running on the profile (an application that crashed) hands the second start over
// to itself and exits 0 without a port file: Start fails until that browser is closed.
TEST_F(OwnBrowserChromium, ABrowserLeftOnTheProfileMakesTheStartFailWithExitCodeZero) {
    fs::create_directories(profile());
    // Port 0 lets Chromium choose a free port and write it to DevToolsActivePort, which the test
    // uses as the sign that this browser is up and holds the profile.
    const std::vector<std::string> args = {"--user-data-dir=" + profile().string(),
                                           "--remote-debugging-port=0",
                                           "--remote-debugging-address=127.0.0.1",
                                           "--no-first-run",
                                           "--no-default-browser-check",
                                           "about:blank"};
    auto left = own_->launcher->run_detached("/usr/bin/chromium", args, {});
    ASSERT_TRUE(left);
    // Waits at most 400 times 25 ms, 10 s; starting earlier could let the second browser take the
    // profile.
    for (int i = 0; i < 400 && !fs::exists(profile() / "DevToolsActivePort"); ++i)
        std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fs::exists(profile() / "DevToolsActivePort"));

    const auto started = start_own_browser(app_, true);
    ASSERT_FALSE(started);
    EXPECT_EQ(
        failure_text(started.error()),
        "agent_browser_failed: Chromium started as Tavlin's agent browser but did not come up (exit code "
        "0). Close any window of it that Tavlin Zuzid opened, then call again.");
    EXPECT_FALSE(fs::exists(home_.data_dir() / own_browser_record_file));
    (*left)->stop();
    (*left)->finish();
}

// An agent's start on the real browser: the evidence passes, the receipt is redeemed (here by a
// stand-in for Corvane), the browser starts and both entries are in the activity list; a lock
// ends its whole group and forgets its address.
TEST_F(OwnBrowserChromium, AnAgentsStartRecordsTheAskAndTheStartAndALockEndsIt) {
    // The real environment is kept apart from two parts: Agent tools are reported as on, and
    // receipts are collected in a list instead of being redeemed elsewhere.
    AgentStartEnv env = AgentStartEnv::real();
    env.agent_tools_live = [] { return true; };
    std::vector<std::string> redeemed;
    env.redeem = [&](const ssh_run::StartEvidence& r, std::string_view host) -> Result<void> {
        redeemed.push_back(r.receipt + "@" + std::string(host));
        return {};
    };
    // The evidence names the same host as the call and was released just now.
    const Json evidence = {
        {"operation", "browser_sign_in"}, {"item_id", "item-1"}, {"host", "127.0.0.1:8443"},
        {"approval_id", "ap-1"},          {"receipt", "rcpt-1"}, {"released_at", unix_now()}};
    const auto address = start_own_browser_for_agent(app_, "127.0.0.1:8443", evidence, env);
    ASSERT_TRUE(address) << failure_text(address.error());
    EXPECT_TRUE(list_targets_from_a_worker(*address));
    EXPECT_EQ(redeemed, std::vector<std::string>{"rcpt-1@127.0.0.1:8443"});

    auto keys = platform::make_default_key_store();
    {
        // The access lock is held while the store is read, and the block ends its life before the
        // next ask.
        const auto lock = agent_channel::lock_agent_access(home_.data_dir());
        ASSERT_TRUE(lock);
        const auto loaded = agent_channel::load_agent_store(*keys, home_.data_dir(), false);
        ASSERT_TRUE(loaded);
        const auto& activity = loaded->store.activity;
        ASSERT_EQ(activity.size(), 2u);
        // The newest entry comes first, so the start is at 0 and the ask that led to it at 1.
        EXPECT_EQ(activity[0].outcome, "agent_browser_started");
        EXPECT_EQ(activity[1].outcome, "agent_browser_start_asked");
        EXPECT_EQ(activity[0].host, "127.0.0.1:8443");
    }
    // A second ask finds it running: redeemed again, nothing started.
    EXPECT_EQ(start_own_browser_for_agent(app_, "127.0.0.1:8443", evidence, env), *address);
    // The second ask went through redeem as well, although the browser was already running.
    EXPECT_EQ(redeemed.size(), 2u);

    // The groups are noted while the browser runs, because once it has gone its processes can no
    // longer be found by command line.
    const auto groups = groups_naming("--user-data-dir=" + profile().string());
    ASSERT_FALSE(groups.empty());
    own_browser_on_lock(app_, "\"manual\"");
    std::vector<pid_t> started;
    for (const auto& [group, count] : groups) started.push_back(group);
    // The lock call need not have waited for the browser, so the test waits for every noted group
    // here.
    EXPECT_TRUE(groups_end(started));
    EXPECT_FALSE(fs::exists(home_.data_dir() / own_browser_record_file));
    EXPECT_FALSE(own_browser_address(*own_, home_.data_dir()));
}

}  // namespace
}  // namespace tavlin::browser
