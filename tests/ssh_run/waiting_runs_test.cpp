/*
 * Tests how an approved SSH run is kept, found again by a repeat call, and dropped.
 * keep_waiting_run stores a request under a call key, bound to the client's sign-in;
 * ssh_run_approval keeps it too when the run meets a further approval part way.
 * find_resumable_call then gives back either the kept request or an optional approval id. Each
 * test builds its tables on one fake clock and moves ages with advance(), while the fake client's
 * sign_in and still_same play a missing, unclear or changed sign-in.
 */
#include "ssh_run/waiting_runs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "ssh/private_dir.hpp"
#include "ssh_run/fake_client.hpp"

namespace tavlin::ssh_run {
namespace {

using namespace std::chrono_literals;
using test::FakeSignInUse;

// The approval's age counts from the fake clock's time at this call, so a test that advances the
// clock afterwards ages the request.
SshRunRequest approved(FakeClock& clock, std::string approval = "ap-1") {
    SshRunRequest r;
    r.item_id = "srv";
    r.approval_id = approval;
    r.approved_at = clock.now();
    r.approval_state = ApprovalState{.call_key = "key"};
    return r;
}

// The clock stays the first member: members are built in declaration order, and the three tables
// are built from it. all() hands out pointers into this object, which must outlive their use.
struct Tables {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    KeptApprovals runs{clock};
    KeptApprovals releases{clock};
    WaitingSshRuns waiting{*clock};
    ApprovalTables all() { return {&runs, &releases, &waiting}; }
};

// A run kept for minutes holds no reading made for its first attempt, nor the private directory
// that reading's words name.
TEST(WaitingSshRuns, KeptWithoutTheFinalWordsReadAhead) {
    Tables t;
    FakeSignInUse client;
    SshRunRequest r = approved(*t.clock);
    auto ahead = std::make_shared<FinalWordsAhead>();
    auto dir = ssh::make_private_dir();
    ASSERT_TRUE(dir);
    const std::filesystem::path path = dir->path();
    ahead->dir = std::make_shared<const ssh::PrivateDir>(std::move(*dir));
    r.final_words_ahead = std::move(ahead);
    keep_waiting_run(client, "key", r, t.waiting);
    // Drops the test's own last hold on the directory; if the kept copy still held one, the path
    // would still exist below.
    r.final_words_ahead.reset();
    EXPECT_FALSE(t.waiting.find("key")->request.final_words_ahead);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(WaitingSshRuns, KeptForTenMinutesAtMostThirtyTwo) {
    Tables t;
    FakeSignInUse client;
    keep_waiting_run(client, "key", approved(*t.clock), t.waiting);
    EXPECT_FALSE(t.waiting.find("key")->request.approval_state) << "kept without the run's own ask";
    // The limit is exclusive: at 599 s the run is still found, at 600 s it is gone.
    t.clock->advance(599s);
    EXPECT_TRUE(t.waiting.find("key"));
    t.clock->advance(1s);
    EXPECT_FALSE(t.waiting.find("key"));

    // An approval already 600 seconds old is not kept at all.
    SshRunRequest old = approved(*t.clock);
    t.clock->advance(600s);
    keep_waiting_run(client, "old", old, t.waiting);
    EXPECT_EQ(t.waiting.size(), 0u);

    for (int i = 0; i < 32; ++i) {
        keep_waiting_run(client, fmt::format("k{}", i), approved(*t.clock), t.waiting);
        // Spaces the approvals 1 ms apart, so k0 is strictly the oldest and the eviction below has
        // one right answer.
        t.clock->advance(1ms);
    }
    keep_waiting_run(client, "k5", approved(*t.clock), t.waiting);  // a repeat replaces, evicts nothing
    EXPECT_EQ(t.waiting.size(), 32u);
    EXPECT_TRUE(t.waiting.find("k0"));
    keep_waiting_run(client, "k32", approved(*t.clock), t.waiting);
    EXPECT_EQ(t.waiting.size(), 32u);
    EXPECT_FALSE(t.waiting.find("k0")) << "the 33rd pushes the oldest out";

    // k1 is still in the table here: of the 33 keys k0 to k32 only k0 was pushed out. Keeping it
    // again without a sign-in must therefore remove the earlier entry as well.
    client.sign_in.reset();
    keep_waiting_run(client, "k1", approved(*t.clock), t.waiting);
    EXPECT_FALSE(t.waiting.find("k1")) << "never kept unbound";
}

TEST(WaitingSshRuns, AnApprovalMetDuringTheRun) {
    Tables t;
    FakeSignInUse client;
    SshRunRequest request = approved(*t.clock);
    EXPECT_FALSE(ssh_run_approval(client, request, t.waiting));
    {
        // The block ends the lock before ssh_run_approval is called on the same ask.
        std::lock_guard lock(request.approval_state->ask->mutex);
        request.approval_state->ask->answer =
            Json{{"approval_required", true}, {"approval_id", "rel-1"}, {"show", "Tap 42."}};
        request.approval_state->ask->words = "the password for Web";
    }
    auto answer = ssh_run_approval(client, request, t.waiting);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["approval_id"], "rel-1");
    EXPECT_EQ((*answer)["approval_required"], true);
    EXPECT_TRUE(t.waiting.find("key")) << "the approved run waits for its repeat";
    EXPECT_FALSE(ssh_run_approval(client, request, t.waiting)) << "the ask was taken out";

    SshRunRequest unapproved = approved(*t.clock);
    unapproved.approval_id.reset();
    // A key of its own, since the run kept above under "key" would otherwise be what find() meets.
    unapproved.approval_state->call_key = "other";
    unapproved.approval_state->ask->answer = Json{{"approval_required", true}, {"approval_id", "rel-2"}};
    EXPECT_TRUE(ssh_run_approval(client, unapproved, t.waiting));
    EXPECT_FALSE(t.waiting.find("other")) << "a run without its own approval keeps nothing";
}

TEST(WaitingSshRuns, TheRepeatCallResumesOnlyItsOwnRun) {
    Tables t;
    FakeSignInUse client;
    keep_waiting_run(client, "key", approved(*t.clock, "ap-1"), t.waiting);
    // An id that matches nothing comes back as it was given, and the waiting run stays for the
    // ap-1 call below.
    auto other = find_resumable_call(client, "key", "ap-2", t.all());
    ASSERT_TRUE(other);
    EXPECT_EQ(std::get<std::optional<std::string>>(*other), "ap-2")
        << "another approval id does not resume it";

    auto resumed = find_resumable_call(client, "key", "ap-1", t.all());
    ASSERT_TRUE(resumed);
    EXPECT_EQ(std::get<SshRunRequest>(*resumed).item_id, "srv");
    EXPECT_FALSE(t.waiting.find("key"));

    // Kept anew because resuming took the entry out. An unclear sign-in refuses the call but
    // leaves the run for a later try; a changed one drops it.
    keep_waiting_run(client, "key", approved(*t.clock, "ap-1"), t.waiting);
    client.still_same = credentials::SameSignIn::cannot_tell;
    auto unsure = find_resumable_call(client, "key", "ap-1", t.all());
    EXPECT_EQ(unsure.error().code, "use_not_asked");
    EXPECT_TRUE(t.waiting.find("key"));
    client.still_same = credentials::SameSignIn::changed;
    auto changed = find_resumable_call(client, "key", "ap-1", t.all());
    EXPECT_EQ(changed.error().code, "sign_in_changed");
    EXPECT_FALSE(t.waiting.find("key"));
}

TEST(WaitingSshRuns, KeptApprovalsOfTheCall) {
    Tables t;
    FakeSignInUse client;
    // The approval kept for the call wins over the one the agent names: ap-agent goes in, ap-kept
    // comes out.
    t.runs.keep_approval("key", "ap-kept", client.sign_in);
    auto reused = find_resumable_call(client, "key", "ap-agent", t.all());
    ASSERT_TRUE(reused);
    EXPECT_EQ(std::get<std::optional<std::string>>(*reused), "ap-kept");

    // The agent names the release's approval: the run that waited for it resumes.
    keep_waiting_run(client, "key", approved(*t.clock, "ap-run"), t.waiting);
    // The release's key starts with the call key, which is how rel-1 can be tied to the run
    // waiting under "key". The run resumes with its own approval, ap-run, not with rel-1.
    t.releases.keep_approval("key\x1fsrv\x1fpassword", "rel-1", client.sign_in);
    auto resumed = find_resumable_call(client, "key", "rel-1", t.all());
    ASSERT_TRUE(resumed);
    EXPECT_EQ(std::get<SshRunRequest>(*resumed).approval_id, "ap-run");
    // With no run waiting, a release's approval is not sent to the execute door.
    auto fresh = find_resumable_call(client, "key", "rel-1", t.all());
    ASSERT_TRUE(fresh);
    EXPECT_EQ(std::get<std::optional<std::string>>(*fresh), std::nullopt);

    t.runs.keep_approval("key", "ap-kept", client.sign_in);
    // The call key alone clears both tables, though the release was kept under a longer key.
    forget_call_approvals("key", t.all());
    EXPECT_EQ(t.runs.size(), 0u);
    EXPECT_EQ(t.releases.size(), 0u);
}

}  // namespace
}  // namespace tavlin::ssh_run
