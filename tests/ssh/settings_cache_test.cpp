/*
 * Drives two caches, SshSettingsCache for the settings ssh reads and FileAnswers for a program's
 * output, through keep and find. Most tests build a Machine of scratch files, keep an answer, then
 * change a file, the words or the environment and look again. The clock handed to the caches runs
 * an hour ahead, so files written a moment ago count as old; two checks put the real clock back to
 * show a just-changed file being refused. Two further tests go through
 * read_ssh_destination_config_later instead, where repeated readings must still answer for their
 * own text and paths.
 */
#include "ssh/settings_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/env_guard.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Creates the parent folders first, so a test may name a path in a folder that is not there yet.
// An existing file is truncated in place and stays the same file, unlike the remove and rename
// cases below, which put another file under the name.
void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::trunc) << text;
}

// A person's ~/.ssh, a system configuration with a folder of includes and an ssh program, all
// under a folder of the test's own, seen from a clock an hour on, so the files count as settled.
struct Machine {
    // Has to stay the first member: the paths below are initialised from root.path(), and members
    // are initialised in the order they are declared.
    test_support::TempDir root{"tavlin-settings-cache-"};
    fs::path program = root.path() / "bin" / "ssh";
    fs::path user_dir = root.path() / "home" / ".ssh";
    fs::path system_dir = root.path() / "etc";
    // One hour is 3600 * 1,000,000,000 = 3.6e12 ns, far past a 32-bit int, hence the std::int64_t
    // operand. It is read once, so the time given to keep and the time the cache's clock tells are
    // the same number.
    std::int64_t later_ns = SettingsCacheSetup{}.now_ns() + std::int64_t(3600) * 1'000'000'000;

    Machine() {
        write_file(program, "#!/bin/sh\n");
        fs::permissions(program, fs::perms::owner_all);
        // The Include stands above the Host line so that it belongs to no Host block, and it names
        // the folder in full because a relative include in a system configuration would be looked
        // up in ssh's own folder.
        write_file(system_dir / "ssh_config",
                   "Include " + (system_dir / "conf.d").string() + "/*.conf\nHost *\n  SendEnv LANG\n");
        write_file(system_dir / "conf.d" / "10-first.conf", "Host build\n  Port 2200\n");
        // A relative include in a person's file is looked up in their .ssh folder, so this one
        // names the file extra written next. An answer therefore rests on both files.
        write_file(user_dir / "config", "Host web\n  User deploy\n  Include extra\n");
        write_file(user_dir / "extra", "Compression yes\n");
    }
    // The clock is a lambda holding its own copy of later_ns, so time stands still for the cache
    // and does not depend on the Machine afterwards.
    SettingsCacheSetup setup() const {
        return {.program = program,
                .user_dir = user_dir,
                .system_config = system_dir / "ssh_config",
                .system_dir = system_dir,
                .now_ns = [at = later_ns] { return at; }};
    }
    // The program comes first and the remote command last; tests insert further options at begin()
    // + 1, where ssh reads them as its own and not as part of the remote command.
    Words words(std::string host = "web", std::string command = "true") const {
        return {program.string(), "-p", "22", "-l", "probe", host, command};
    }
};

// The false for canonicalizehostname matters: the same kind of answer with true is refused by
// keep, as a later row shows.
const SshDestination kSettings{{"user", "deploy"}, {"hostname", "web"}, {"canonicalizehostname", "false"}};

// Sets a file's modification and access times back to what they were: only its change time tells.
void rewrite_keeping_times(const fs::path& path, std::string_view text) {
    // The times must be taken before the write, which moves them. A failed ASSERT in this helper
    // leaves the helper alone; the calling test goes on.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    write_file(path, text);
    // utimensat expects the access time first and the modification time second. Setting them moves
    // the change time, which a program cannot set back this way.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Each row gets its own Machine and cache: an answer is kept, change runs, and asked builds the
// words for the lookup. Rows that alter words leave the disk alone and the other way round, so a
// miss has one cause.
TEST(SshSettingsCache, AnAnswerIsGivenAgainOnlyWhileWhatItCameFromIsUnchanged) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> change;
        std::function<Words(const Machine&)> asked;
        bool kept;
    };
    const auto same = [](const Machine& m) { return m.words(); };
    // The remote command has no part in the settings, so "ls -l" in place of "true" still finds
    // the answer, while another host or option does not. A README that fails the *.conf pattern
    // still costs the answer, since the include folder itself has changed.
    const Case cases[] = {
        {"nothing changed", [](Machine&) {}, same, true},
        {"another remote command", [](Machine&) {}, [](const Machine& m) { return m.words("web", "ls -l"); },
         true},
        {"another host", [](Machine&) {}, [](const Machine& m) { return m.words("db"); }, false},
        {"another option", [](Machine&) {},
         [](const Machine& m) {
             Words w = m.words();
             w.insert(w.begin() + 1, {"-o", "Port=2"});
             return w;
         },
         false},
        {"the person's file rewritten, same size and times",
         [](Machine& m) {
             // The new user name has six letters like "deploy", so the size is equal too, and
             // neither size nor modification time gives the rewrite away.
             rewrite_keeping_times(m.user_dir / "config", "Host web\n  User attack\n  Include extra\n");
         },
         same, false},
        {"a file the person's includes",
         [](Machine& m) { write_file(m.user_dir / "extra", "Compression no\n"); }, same, false},
        {"the system's file edited",
         [](Machine& m) { write_file(m.system_dir / "ssh_config", "Host *\n  Port 23\n"); }, same, false},
        {"a file that comes to match an include pattern",
         [](Machine& m) { write_file(m.system_dir / "conf.d" / "20-new.conf", "Host *\n  Port 24\n"); }, same,
         false},
        {"a file in the include folder that does not match",
         [](Machine& m) { write_file(m.system_dir / "conf.d" / "README", "notes\n"); }, same, false},
        {"the program replaced",
         [](Machine& m) {
             // Removing first makes the new program a separate file instead of new text in the old
             // one, and the execute bit has to be set again for it.
             fs::remove(m.program);
             write_file(m.program, "#!/bin/sh\n# new\n");
             fs::permissions(m.program, fs::perms::owner_all);
         },
         same, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        SshSettingsCache cache(machine.setup());
        // The arguments are the words, the configuration text from standard input (none here), the
        // time of the reading and the answer. With later_ns as the time, the files are an hour old
        // when read.
        cache.keep(machine.words(), std::nullopt, machine.later_ns, kSettings);
        c.change(machine);
        const auto found = cache.find(c.asked(machine), std::nullopt);
        EXPECT_EQ(found.has_value(), c.kept);
        if (found) {
            EXPECT_EQ(*found, kSettings);
        }
        // A changed file's answer is not found again, even when asked once more.
        if (!c.kept) {
            EXPECT_FALSE(cache.find(c.asked(machine), std::nullopt));
        }
    }
}

TEST(SshSettingsCache, APersonsFileMadeLaterOrAnotherEnvironmentIsNotTheKeptAnswer) {
    Machine machine;
    // Removed before keep, so the answer rests on the file being absent; creating it at the end of
    // the test must then count as a change.
    fs::remove(machine.user_dir / "config");
    SshSettingsCache cache(machine.setup());
    cache.keep(machine.words(), std::nullopt, machine.later_ns, kSettings);
    ASSERT_TRUE(cache.find(machine.words(), std::nullopt));
    {
        // No configuration file here mentions this variable, yet setting it is enough for a miss.
        // The guard puts the environment back at the closing brace, and the kept answer is found
        // again, so the miss did not discard it.
        test_support::EnvGuard env("TAVLIN_SETTINGS_CACHE_TEST", "1");
        EXPECT_FALSE(cache.find(machine.words(), std::nullopt));
    }
    EXPECT_TRUE(cache.find(machine.words(), std::nullopt));
    write_file(machine.user_dir / "config", "Host web\n  User attack\n");
    EXPECT_FALSE(cache.find(machine.words(), std::nullopt));
}

// Here prepare runs before the cache exists, so the files do not change between keep and find. A
// miss therefore means that keep declined the answer, and knows confirms that nothing was
// remembered for the words.
TEST(SshSettingsCache, WhatFilesCannotTellIsNeverKept) {
    struct Case {
        const char* name;
        std::function<void(Machine&)> prepare;
        std::function<Words(const Machine&)> words;
        // The default lets rows leave the settings out; the canonicalisation row is the one that
        // gives its own.
        SshDestination settings = kSettings;
    };
    const auto plain = [](const Machine& m) { return m.words(); };
    // Several rows are about includes whose files cannot be listed for later comparison. "Include
    // config" names the person's own file, so following includes has to end by refusing instead of
    // going round.
    const Case cases[] = {
        {"a Match block in the person's file",
         [](Machine& m) {
             // Written in lower case because ssh's keywords ignore case. What "match exec" selects
             // depends on a command's result, which no file's state can tell.
             write_file(m.user_dir / "config", "Host web\n  User deploy\n  match exec \"true\"\n");
         },
         plain},
        {"a Match block in an included file",
         [](Machine& m) {
             write_file(m.system_dir / "conf.d" / "30-x.conf", "Match localnetwork 10.0.0.0/8\n");
         },
         plain},
        {"host name canonicalisation", [](Machine&) {}, plain,
         SshDestination{{"user", "deploy"}, {"canonicalizehostname", "true"}}},
        {"an include pattern with a pattern in its folder",
         [](Machine& m) { write_file(m.user_dir / "config", "Include conf.*/x\n"); }, plain},
        {"an include naming a variable",
         [](Machine& m) { write_file(m.user_dir / "config", "Include ${HOME}/x\n"); }, plain},
        {"an include with an open quote",
         [](Machine& m) { write_file(m.user_dir / "config", "Include \"x\n"); }, plain},
        {"includes that never end", [](Machine& m) { write_file(m.user_dir / "config", "Include config\n"); },
         plain},
        {"a Match given as an option", [](Machine&) {},
         [](const Machine& m) {
             Words w = m.words();
             w.insert(w.begin() + 1, {"-o", "Match=all"});
             return w;
         }},
        {"an option ssh does not have", [](Machine&) {},
         [](const Machine& m) {
             Words w = m.words();
             // Whether the next word is a value of an unknown option cannot be told, and so
             // neither can which word is the host.
             w.insert(w.begin() + 1, "-Z");
             return w;
         }},
        {"another ssh", [](Machine&) {},
         [](const Machine& m) {
             Words w = m.words();
             w.front() = "/bin/sh";
             return w;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        c.prepare(machine);
        SshSettingsCache cache(machine.setup());
        const Words words = c.words(machine);
        cache.keep(words, std::nullopt, machine.later_ns, c.settings);
        EXPECT_FALSE(cache.find(words, std::nullopt));
        EXPECT_FALSE(cache.knows(words));
    }

    // A file changed just before the read may change again within the same clock tick unseen.
    Machine machine;
    SettingsCacheSetup fresh = machine.setup();
    // Puts the real clock back, so the files Machine has just written are moments old when keep
    // looks at them.
    fresh.now_ns = SettingsCacheSetup{}.now_ns;
    SshSettingsCache cache(fresh);
    cache.keep(machine.words(), std::nullopt, cache.now_ns(), kSettings);
    EXPECT_FALSE(cache.find(machine.words(), std::nullopt));
}

TEST(SshSettingsCache, AConfigurationReadFromStandardInputIsKeptForThatTextAlone) {
    Machine machine;
    fs::remove(machine.user_dir / "config");  // a -F file stands in for the person's
    SshSettingsCache cache(machine.setup());
    Words words = machine.words();
    words.insert(words.begin() + 1, {"-F", "/dev/stdin"});
    // knows takes the words without the text, so it can be asked before the text is read. It turns
    // true once an answer for some text is kept; find then still compares the text, and no text at
    // all is not a match.
    EXPECT_FALSE(cache.knows(words));
    cache.keep(words, std::string("user deploy\n"), machine.later_ns, kSettings);
    EXPECT_TRUE(cache.knows(words));
    EXPECT_TRUE(cache.find(words, std::string("user deploy\n")));
    EXPECT_FALSE(cache.find(words, std::string("user other\n")));
    EXPECT_FALSE(cache.find(words, std::nullopt));
    // A text that includes a file or holds a Match is never kept.
    cache.keep(words, std::string("match all\n"), machine.later_ns, kSettings);
    EXPECT_FALSE(cache.find(words, std::string("match all\n")));
}

// The process's own cache behind ssh's real reading: text read again after another text gets
// its own answer, never the one kept for the other.
TEST(SshSettingsCache, TheRealReadingAnswersForTheTextItIsGiven) {
    test_support::TempDir dir("tavlin-settings-real-");
    // The test does not create the -F file: the callback supplies its text. The port stands in the
    // words alone, so the answer has to join both sources.
    const Words words{"ssh", "-F", (dir.path() / "config").string(), "-p", "2222", "web.example", "true"};
    // The third and fourth rounds repeat texts already read, which is where an answer kept under
    // the words alone would name the wrong user.
    for (const char* user : {"first", "second", "first", "second"}) {
        SCOPED_TRACE(user);
        auto read = read_ssh_destination_config_later(
            words, dir.path() / "config",
            [&]() -> Result<std::string> { return std::string("user ") + user + "\n"; });
        ASSERT_TRUE(read);
        EXPECT_EQ(read->at("user"), user);
        EXPECT_EQ(read->at("port"), "2222");
    }
}

// Each run names its own folder and files in its words; an answer kept for one run names the
// next run's, never the folder of the run it was read for.
TEST(SshSettingsCache, AKeptAnswerNamesTheRunsOwnFolderAndFiles) {
    test_support::TempDir root("tavlin-settings-runs-");
    for (const char* run : {"0123456789abcdef", "fedcba9876543210", "00112233aabbccdd"}) {
        SCOPED_TRACE(run);
        const fs::path folder = root.path() / (std::string("run-") + run);
        fs::create_directories(folder);
        const fs::path config = folder / (std::string("ssh_config-") + run);
        const std::string known = (folder / (std::string("known_hosts-") + run)).string();
        // The run's folder appears as a whole option value and also in the middle of the
        // KnownHostsCommand value, so an answer reused for another run needs its paths changed
        // inside longer strings, with %H left as it is.
        const Words words{
            "ssh",
            "-F",
            config.string(),
            "-o",
            "UserKnownHostsFile=" + known,
            "-o",
            "KnownHostsCommand=/bin/sh -c 'exit 0' tavlin-host-key " + (folder / "seen-0").string() + " %H",
            "-p",
            "2222",
            "web.example",
            "true"};
        auto read = read_ssh_destination_config_later(
            words, config, []() -> Result<std::string> { return std::string("user deploy\n"); });
        ASSERT_TRUE(read);
        EXPECT_EQ(read->at("userknownhostsfile"), known);
        EXPECT_NE(read->at("knownhostscommand").find((folder / "seen-0").string() + " %H"), std::string::npos)
            << read->at("knownhostscommand");
        EXPECT_EQ(read->at("user"), "deploy");
    }
}

// Same scheme as the settings cache, for a program's status and output: the key is the argument
// list together with the files it read, and those files are handed over apart from the arguments.
TEST(FileAnswers, AnAnswerIsGivenAgainOnlyWhileTheProgramAndItsFilesAreUnchanged) {
    struct Case {
        const char* name;
        std::function<void(Machine&, const fs::path&)> change;
        bool kept;
    };
    const Case cases[] = {
        {"nothing changed", [](Machine&, const fs::path&) {}, true},
        {"the file rewritten, same size and times",
         [](Machine&, const fs::path& file) { rewrite_keeping_times(file, "host ssh-ed25519 BBBB\n"); },
         false},
        {"the file replaced by another",
         [](Machine&, const fs::path& file) {
             // The same text under the same name, but a different file after the rename, so equal
             // content is not enough to keep the answer.
             write_file(file.string() + ".new", "host ssh-ed25519 AAAA\n");
             fs::rename(file.string() + ".new", file);
         },
         false},
        {"the file removed", [](Machine&, const fs::path& file) { fs::remove(file); }, false},
        {"the program replaced",
         [](Machine& m, const fs::path&) {
             fs::remove(m.program);
             write_file(m.program, "#!/bin/sh\n# new\n");
             fs::permissions(m.program, fs::perms::owner_all);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Machine machine;
        const fs::path file = machine.user_dir / "known_hosts";
        write_file(file, "host ssh-ed25519 AAAA\n");
        const Words argv{machine.program.string(), "-F", "host", "-f", file.string()};
        FileAnswers answers(machine.setup());
        answers.keep(argv, {file}, machine.later_ns, {.status = 0, .out = "host ssh-ed25519 AAAA\n"});
        c.change(machine, file);
        const auto found = answers.find(argv, {file});
        // ASSERT here ends the test at the first wrong row, where the settings table goes on to
        // the next one.
        ASSERT_EQ(found.has_value(), c.kept);
        if (found) {
            EXPECT_EQ(found->out, "host ssh-ed25519 AAAA\n");
        }
    }

    // Another name asked, or another file named, is another answer; a file changed just before
    // the run is never kept.
    Machine machine;
    const fs::path file = machine.user_dir / "known_hosts";
    write_file(file, "host ssh-ed25519 AAAA\n");
    const Words argv{machine.program.string(), "-F", "host", "-f", file.string()};
    FileAnswers answers(machine.setup());
    answers.keep(argv, {file}, machine.later_ns, {.status = 0, .out = "x"});
    EXPECT_FALSE(answers.find({machine.program.string(), "-F", "other", "-f", file.string()}, {file}));
    // The arguments are unchanged; the list of files alone differs, and that is enough for a miss.
    EXPECT_FALSE(answers.find(argv, {machine.user_dir / "known_hosts2"}));
    SettingsCacheSetup fresh = machine.setup();
    fresh.now_ns = SettingsCacheSetup{}.now_ns;
    FileAnswers just_now(fresh);
    just_now.keep(argv, {file}, just_now.now_ns(), {.status = 0, .out = "x"});
    EXPECT_FALSE(just_now.find(argv, {file}));
}

}  // namespace
}  // namespace tavlin::ssh
