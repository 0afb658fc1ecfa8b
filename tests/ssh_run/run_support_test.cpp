/*
 * Checks the helpers for runs that use released secret values: the texts that name a target and
 * its variables, the match between a sealed answer and the run asked for, the opening of its
 * values, and a local shell that prints a ready line and then reads a value from its input. The
 * last two tests cover what is kept between calls: a cell that lets a release be asked once, and a
 * table whose entries expire by the clock.
 */
#include "ssh_run/run_support.hpp"

#include <gtest/gtest.h>

#include "ssh/child_process.hpp"

namespace tavlin::ssh_run {
namespace {

SecretBytes bytes_of(std::string_view text) {
    return SecretBytes(Bytes(text.begin(), text.end()));
}

TEST(RunSupport, TargetsAndVariables) {
    EXPECT_EQ(run_target_key(RunTarget{.local = true}, "x"), "local");
    // A missing fingerprint is written as "-", so the key keeps its shape and differs from one
    // with a fingerprint.
    EXPECT_EQ(run_target_key(RunTarget{.ssh_host = "10.0.0.1:22"}, "srv"), "server:srv@10.0.0.1:22#-");
    EXPECT_EQ(run_target_key(RunTarget{.ssh_host = "h", .fingerprint = "SHA256:x"}, "srv"),
              "server:srv@h#SHA256:x");
    EXPECT_EQ(env_spec_text({}), "");
    EXPECT_EQ(env_spec_text({{"A", "k1", "value"}}), "A=k1:value");
    EXPECT_EQ(env_spec_text({{"A", "k1", "value"}, {"B", "k2", "password"}}), "A=k1:value|B=k2:password");
}

TEST(RunSupport, TheAssociatedDataNamesThisRun) {
    const auto sealed = [](std::string aad) { return Json{{"aad", aad}}; };
    // With no release id expected, the third field, rel-1, is returned; the target, "abc" and the
    // variables text must equal the arguments.
    EXPECT_EQ(*check_release_aad(sealed("v1|terminal_ai_run|rel-1|local|abc|A=k:v"), std::nullopt, "local",
                                 "abc", "A=k:v"),
              "rel-1");
    // In turn: an empty release id, missing fields, another kind of run, and "abd" where "abc" was
    // asked. They share one failure.
    for (const std::string bad :
         {"v1|terminal_ai_run||local|abc|A=k:v", "v1|terminal_ai_run|rel-1", "v1|other|rel-1|local|abc|A=k:v",
          "v1|terminal_ai_run|rel-1|local|abd|A=k:v"}) {
        auto refused = check_release_aad(sealed(bad), std::nullopt, "local", "abc", "A=k:v");
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(),
                  failure("seal_invalid", "Corvane's sealed answer is for another run than the one asked"));
    }
    // Here the caller already expects rel-2, so a text that matches in every other field is still
    // refused.
    EXPECT_FALSE(check_release_aad(sealed("v1|terminal_ai_run|rel-1|local|abc|A=k:v"), "rel-2", "local",
                                   "abc", "A=k:v"));
    EXPECT_FALSE(check_release_aad(Json::object(), std::nullopt, "local", "abc", ""));
}

TEST(RunSupport, ReleasedValuesInTheAskedOrder) {
    // The result follows the asked names, not the JSON. X and N weren't asked for, so they are
    // left out, and N being a number does no harm.
    auto values =
        open_released_values(bytes_of(R"({"values":{"B":"two","A":"one","X":"extra","N":5}})"), {"A", "B"});
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), 2u);
    EXPECT_EQ((*values)[0].first, "A");
    EXPECT_EQ((*values)[0].second.view(), "one");
    EXPECT_EQ((*values)[1].second.view(), "two");
    // An asked value must be a non-empty string without a line break. The local run below gets its
    // value as a line ended by "\n", so a break inside would end it early.
    for (const char* bad : {R"({"values":{"A":"a\nb"}})", R"({"values":{"A":""}})", R"({"values":{}})",
                            "not json", R"({"values":{"A":5}})"}) {
        auto refused = open_released_values(bytes_of(bad), {"A"});
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error(),
                  failure("seal_invalid", "Corvane's sealed answer is not the run's values"));
    }
}

TEST(RunSupport, TheLocalReadyRun) {
    EXPECT_EQ(texts::support::local_ready_script.size(), 184u);
    // env -i starts from an empty environment. The names "A=B" and "" are dropped: env splits at
    // the first "=", so "A=B=x" would set A to "B=x".
    const auto argv =
        local_env_run_argv({{"HOME", "/tmp"}, {"A=B", "x"}, {"", "y"}, {"PATH", "/usr/bin:/bin"}}, "n1",
                           "echo \"$TOKEN\"", {"TOKEN"});
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 4),
              (std::vector<std::string>{"/usr/bin/env", "-i", "HOME=/tmp", "PATH=/usr/bin:/bin"}));
    auto child = ssh::spawn_child({.argv = argv, .in = ssh::Stdio::pipe, .out = ssh::Stdio::pipe});
    ASSERT_TRUE(child);
    ASSERT_TRUE(sys::write_all(child->in.get(), "s3cret\n"));
    // Closes the write end, so the child sees end of input after the one line.
    child->in = sys::Fd();
    std::string out;
    char buffer[256];
    // Reading up to end of file before waiting keeps the child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(child->out.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    EXPECT_EQ(ssh::exit_code_of(*process::wait(child->pid)), 0);
    EXPECT_EQ(out, "TAVLIN-RUN-READY-n1\ns3cret\n");
    EXPECT_EQ(pinned_ssh_options(),
              (std::vector<std::string>{"-F", "/dev/null", "-o", "StrictHostKeyChecking=yes", "-o",
                                        "UpdateHostKeys=no"}));
}

TEST(RunSupport, AReleaseIsAskedOnce) {
    ReleaseMemory cell;
    int calls = 0;
    const auto release = [&]() -> Result<SecretText> {
        ++calls;
        return SecretText("pw");
    };
    EXPECT_EQ(release_once(cell, release)->view(), "pw");
    EXPECT_EQ(release_once(cell, release)->view(), "pw");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(cell.asked, 1);
    ReleaseMemory failed;
    const auto refuse = [&]() -> Result<SecretText> {
        ++calls;
        return std::unexpected(Failure{"tap_answered", "x", true});
    };
    // A refusal is kept like a value: the second call returns it without running refuse again, so
    // calls ends at 2, one for each cell.
    EXPECT_EQ(release_once(failed, refuse).error(), (Failure{"tap_answered", "x", true}));
    EXPECT_EQ(release_once(failed, refuse).error().code, "tap_answered");
    EXPECT_EQ(calls, 2);
}

TEST(RunSupport, ApprovedRunsAgeOut) {
    FakeClock clock;
    ApprovedRuns<int> table(clock);
    keep_approved_ai_run(table, "a", 1, "ap-1");
    clock.advance(std::chrono::seconds(599));
    keep_approved_ai_run(table, "b", 2, "ap-2");
    EXPECT_TRUE(table.find("a"));
    // Now "a" is 600 seconds old and gone, while "b", kept at 599, is 1 second old and stays.
    clock.advance(std::chrono::seconds(1));
    keep_approved_ai_run(table, "c", 3, "ap-3");
    EXPECT_FALSE(table.find("a"));
    EXPECT_EQ(table.find("b")->approval_id, "ap-2");
}

}  // namespace
}  // namespace tavlin::ssh_run
