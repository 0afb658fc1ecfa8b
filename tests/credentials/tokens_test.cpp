/*
 * Covers how a kept refresh token becomes an access token: the token endpoint's answer is
 * classified, the refresh is guarded by a file lock for each origin, the kept record is rewritten,
 * and tokens that could not be saved wait in a pending queue. The first tests call the classifier
 * and the lock directly. Those built on SessionFixture keep a record, script the HTTP answers, ask
 * for a token, and then compare the requests sent and the record left behind. Where a FakeClock is
 * advanced, the test first waits for the other thread to sleep on it, so that no step of time is
 * lost.
 */
#include "credentials/tokens.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "credentials/session_fixture.hpp"
#include "support/guarded_remove.hpp"

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// ---- the token endpoint's answers ---------------------------------------------------------------

TEST(TokenAnswer, EveryRowOfTheTable) {
    // One answer and what classify_token_answer must make of it. Code and message are empty in the
    // granted row because the loop compares the refusal only for the other kinds.
    struct Row {
        std::string name;
        HttpResult answer;
        TokenAnswerClass kind;
        std::string code;
        std::string message;
    };
    const auto with = [](std::uint16_t status, Json body) {
        return HttpResult(FakeHttp::json(status, std::move(body)));
    };
    // An OAuth error body. The description is left out altogether when none is given, and that
    // matters: invalid_grant with a known description such as "refresh token revoked" stays
    // invalid_grant, while an unknown or missing one becomes grant_refused_now.
    const auto error = [&](std::uint16_t status, std::string e, std::optional<std::string> d = std::nullopt) {
        Json body = {{"error", std::move(e)}};
        if (d) body["error_description"] = *d;
        return with(status, body);
    };
    // Wording shared by the refresh_unavailable rows. fmt::runtime is needed because the format
    // string is a variable, which fmt cannot check at compile time.
    const std::string outer = "the token endpoint {}; the sign-in is kept";
    const auto kept = [&](std::string inner) { return fmt::format(fmt::runtime(outer), inner); };
    // The status alone does not decide the kind. 499 with invalid_client is refused but 499 with a
    // null body is unknown, and 401 with a null body is refused while 408 is unknown.
    // invalid_client and invalid_grant count as such only with 400 or 401; with 499 or 403 they
    // become grant_refused. Among the server errors 503 is retry_later, whereas 500, 502 and 504
    // are unknown, as is a timeout: the endpoint may already have acted on the token.
    const std::vector<Row> rows = {
        {"connect", std::unexpected(Transport::connect), TokenAnswerClass::retry_later, "refresh_unavailable",
         kept("was not reached (connect)")},
        {"builder", std::unexpected(Transport::builder), TokenAnswerClass::retry_later, "refresh_unavailable",
         kept("was not reached (builder)")},
        {"runtime", std::unexpected(Transport::runtime), TokenAnswerClass::retry_later, "refresh_unavailable",
         kept("was not reached (runtime)")},
        {"timeout", std::unexpected(Transport::timeout), TokenAnswerClass::unknown, "refresh_unavailable",
         kept("did not answer (timeout)")},
        {"decode", std::unexpected(Transport::decode), TokenAnswerClass::unknown, "refresh_unavailable",
         kept("did not answer (decode)")},
        {"too_large", std::unexpected(Transport::too_large), TokenAnswerClass::unknown, "refresh_unavailable",
         kept("did not answer (too_large)")},
        {"transport", std::unexpected(Transport::transport), TokenAnswerClass::unknown, "refresh_unavailable",
         kept("did not answer (transport)")},
        {"granted", with(200, {{"access_token", "a"}}), TokenAnswerClass::granted, "", ""},
        {"200 array", with(200, Json::array()), TokenAnswerClass::unknown, "refresh_unavailable",
         kept("answered no JSON")},
        {"200 nothing", HttpResult(HttpAnswer{200, std::nullopt, std::nullopt, std::nullopt}),
         TokenAnswerClass::unknown, "refresh_unavailable", kept("answered no JSON")},
        {"400 invalid_client", error(400, "invalid_client"), TokenAnswerClass::refused, "invalid_client",
         "Corvane no longer knows this computer's agent client"},
        {"401 invalid_client", error(401, "invalid_client"), TokenAnswerClass::refused, "invalid_client",
         "Corvane no longer knows this computer's agent client"},
        {"400 revoked", error(400, "invalid_grant", "refresh token revoked"), TokenAnswerClass::refused,
         "invalid_grant", "the token endpoint refused the grant (400)"},
        {"400 reuse", error(400, "invalid_grant", "refresh token reuse detected; chain revoked"),
         TokenAnswerClass::refused, "invalid_grant", "the token endpoint refused the grant (400)"},
        {"401 consent", error(401, "invalid_grant", "consent for this client was withdrawn"),
         TokenAnswerClass::refused, "invalid_grant", "the token endpoint refused the grant (401)"},
        {"400 other description", error(400, "invalid_grant", "something else"), TokenAnswerClass::refused,
         "grant_refused_now", "the token endpoint refused the grant (400)"},
        {"400 no description", error(400, "invalid_grant"), TokenAnswerClass::refused, "grant_refused_now",
         "the token endpoint refused the grant (400)"},
        {"400 other error", error(400, "invalid_request"), TokenAnswerClass::refused, "grant_refused",
         "the token endpoint refused the grant (400)"},
        {"401 not JSON", with(401, nullptr), TokenAnswerClass::refused, "grant_refused",
         "the token endpoint refused the grant (401)"},
        {"403 invalid_grant", error(403, "invalid_grant"), TokenAnswerClass::refused, "grant_refused",
         "the token endpoint refused the grant (403)"},
        {"499 invalid_client", error(499, "invalid_client"), TokenAnswerClass::refused, "grant_refused",
         "the token endpoint refused the grant (499)"},
        {"408", with(408, nullptr), TokenAnswerClass::unknown, "refresh_unavailable", kept("answered 408")},
        {"499", with(499, nullptr), TokenAnswerClass::unknown, "refresh_unavailable", kept("answered 499")},
        {"302", with(302, nullptr), TokenAnswerClass::retry_later, "refresh_unavailable",
         kept("answered 302")},
        {"429", with(429, {{"error", "slow_down"}}), TokenAnswerClass::retry_later, "refresh_unavailable",
         kept("answered 429")},
        {"498", with(498, nullptr), TokenAnswerClass::retry_later, "refresh_unavailable",
         kept("answered 498")},
        {"503", with(503, nullptr), TokenAnswerClass::retry_later, "refresh_unavailable",
         kept("answered 503")},
        {"100", with(100, nullptr), TokenAnswerClass::unknown, "refresh_unavailable", kept("answered 100")},
        {"204", with(204, nullptr), TokenAnswerClass::unknown, "refresh_unavailable", kept("answered 204")},
        {"500", with(500, nullptr), TokenAnswerClass::unknown, "refresh_unavailable", kept("answered 500")},
        {"502", with(502, nullptr), TokenAnswerClass::unknown, "refresh_unavailable", kept("answered 502")},
        {"504", with(504, nullptr), TokenAnswerClass::unknown, "refresh_unavailable", kept("answered 504")},
    };
    for (const Row& row : rows) {
        const TokenAnswer answer = classify_token_answer(row.answer);
        EXPECT_EQ(answer.kind, row.kind) << row.name;
        if (row.kind != TokenAnswerClass::granted) {
            EXPECT_EQ(answer.refusal, failure(row.code, row.message)) << row.name;
        }
    }
}

TEST(TokenAnswer, ExpiryAndRefreshTokenOfAGrant) {
    // The answer is read at time 1000. A positive number in expires_in is added to it, so 120
    // gives 1120 and 1.5 gives 1001.5. An absent, zero, negative or textual value falls back to
    // 300 seconds, hence 1300. An empty refresh_token reads as none, so it cannot replace the kept
    // one.
    struct Case {
        Json body;
        double expiry;
        std::optional<std::string> refresh;
    };
    const std::vector<Case> cases = {
        {{{"access_token", "a"}, {"expires_in", 120}, {"refresh_token", "r"}}, 1120, "r"},
        {{{"access_token", "a"}, {"expires_in", 1.5}}, 1001.5, std::nullopt},
        {{{"access_token", "a"}}, 1300, std::nullopt},
        {{{"access_token", "a"}, {"expires_in", 0}, {"refresh_token", ""}}, 1300, std::nullopt},
        {{{"access_token", "a"}, {"expires_in", -5}}, 1300, std::nullopt},
        {{{"access_token", "a"}, {"expires_in", "60"}}, 1300, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto grant = read_token_answer(c.body, 1000);
        ASSERT_TRUE(grant) << c.body;
        EXPECT_EQ(grant->expiry, c.expiry) << c.body;
        EXPECT_EQ(grant->refresh_token, c.refresh) << c.body;
    }
    // An empty access_token counts as no token at all, even though the member is present and of
    // the right type.
    EXPECT_EQ(read_token_answer({{"access_token", ""}}, 0).error(),
              failure("refresh_unavailable", "the token endpoint answered no access token"));
}

// ---- the refresh lock ---------------------------------------------------------------------------

TEST(RefreshLock, TwoDescriptorsOfOneProcessConflict) {
    test_support::TempDir dir("tavlin-lock-");
    FakeClock clock;
    // The lock has to belong to the opened file and not to the process, as POSIX record locks do;
    // otherwise two sessions in one process would not exclude each other. The wait of 0 s makes
    // each attempt here answer at once, without any advance of the fake clock.
    auto first = take_refresh_lock(dir.path(), test_origin, 0s, clock);
    ASSERT_TRUE(first);
    // A second open of the same file, in this very process, is refused.
    auto second = take_refresh_lock(dir.path(), test_origin, 0s, clock);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              failure("refresh_lock_timeout",
                      "another agent-tools process held the refresh lock too long; the sign-in is kept"));
    // Another origin has a lock of its own.
    EXPECT_TRUE(take_refresh_lock(dir.path(), "https://other.example", 0s, clock));

    // A wait takes the lock as soon as it is released.
    auto waited = std::async(std::launch::async,
                             [&] { return take_refresh_lock(dir.path(), test_origin, 30s, clock); });
    // The other thread must already be waiting when the lock is released. Without this it might
    // take the lock on its first try, and the waiting would go untested.
    clock.await_waiters(1);
    // Assigning a failure destroys the lock object that `first` held, and that releases the lock.
    first = std::unexpected(Failure{});
    // One polling step is enough for the waiter to wake and find the lock free; it does not sit
    // out its 30 s.
    clock.advance(20ms);
    EXPECT_TRUE(waited.get());
}

TEST(RefreshLock, GivesUpAfterItsLongestWait) {
    test_support::TempDir dir("tavlin-lock-");
    FakeClock clock;
    auto held = take_refresh_lock(dir.path(), test_origin, 0s, clock);
    ASSERT_TRUE(held);
    auto waited = std::async(std::launch::async,
                             [&] { return take_refresh_lock(dir.path(), test_origin, 30s, clock); });
    // 1500 steps of 20 ms make up the full 30 s. Each step first waits until the other thread
    // sleeps again, since time advanced between two of its sleeps would not wake it.
    for (int i = 0; i < 1500; ++i) {
        clock.await_waiters(1);
        clock.advance(20ms);
    }
    EXPECT_EQ(waited.get().error().code, "refresh_lock_timeout");
}

TEST(RefreshLock, IsNeverTakenThroughALink) {
    test_support::TempDir dir("tavlin-lock-");
    const auto target = dir.path() / "elsewhere";
    // The link stands where the lock file belongs and points to a file that does not exist. An
    // open that followed it and created what was missing would make `elsewhere`, so its absence
    // afterwards shows that the link was not followed.
    std::filesystem::create_symlink(target, refresh_lock_path(dir.path(), test_origin));
    EXPECT_EQ(take_refresh_lock(dir.path(), test_origin, 0s).error().code, "refresh_lock_unavailable");
    EXPECT_FALSE(std::filesystem::exists(target));
    // The file name: 16 hex digits of the origin's SHA-256.
    EXPECT_EQ(refresh_lock_path("/d", "https://api.tavlin.ai").filename().string().size(),
              std::string("agent-tools-refresh-0123456789abcdef.lock").size());
    // Without a data folder there is no place for the lock, and the call fails rather than letting
    // a refresh go on unlocked.
    EXPECT_FALSE(take_refresh_lock(std::nullopt, test_origin, 0s));
}

// Whether a process of another user (nobody) can open the file at `path` and lock it; only a
// process of root can become another user, so it is asked only there.
bool another_user_can_lock(const std::filesystem::path& path) {
    // A child is needed because a process that gives up root for good cannot take it back. It
    // answers by its exit code: 0 when it got the lock, 1 when it could not open or lock the file,
    // 3 when it did not become nobody.
    const pid_t child = ::fork();
    if (child == 0) {
        // The user id goes last: once it is given up, the process may no longer change its groups.
        // The supplementary groups are emptied so that none of root's groups can open the file for
        // the child.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            ::_exit(3);
        // Reading is enough here, because flock asks for no write access; a lock file that others
        // can merely read could be held by them. LOCK_NB turns a lock held elsewhere into a
        // failure instead of a wait. Leaving by _exit keeps the child from running the exit
        // handlers and flushing the output buffers it copied from the test process.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    // Without this check a child that failed to change its user would look just like one that was
    // kept out of the file, and the callers that expect false would pass for the wrong reason.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 3) << "the child did not become nobody";
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The permission bits together with setuid, setgid and sticky, without the file type, so that the
// result compares directly with 0700 or 0600. When stat fails the test is marked as failed and the
// zeroed struct gives 0.
mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Two starting points are tried, a folder that does not exist yet and one that is open to
// everyone. Taking the lock must bring both to the same end: the folder at 0700 and the lock file
// at 0600.
TEST(RefreshLock, IsTheOwnersAloneInAFolderOfTheOwnersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can run a process of another user";
    test_support::TempDir home("tavlin-lock-home-");
    // A home others may pass through, as most are.
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    const auto fresh = home.path() / ".local/share/ai.tavlin.vault";
    const auto old = home.path() / "old";
    // What an older version left: a folder and a lock open to everyone.
    ASSERT_EQ(::mkdir(old.c_str(), 0755), 0);
    const auto old_lock = refresh_lock_path(old, test_origin);
    ASSERT_EQ(sys::Fd(::open(old_lock.c_str(), O_WRONLY | O_CREAT, 0644)).valid(), true);
    // The umask cuts the modes given to mkdir and open, so chmod sets them again exactly. Under a
    // umask of 077 the file would otherwise start at 0600 and there would be nothing to tighten.
    ASSERT_EQ(::chmod(old_lock.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(old.c_str(), 0755), 0);
    // Shows that the probe can succeed at all. If it could not, for instance because nobody cannot
    // pass through a parent folder, the checks below would prove nothing.
    ASSERT_TRUE(another_user_can_lock(old_lock)) << "the fixture shows no fault";

    FakeClock clock;
    for (const auto& dir : {fresh, old}) {
        {
            // The lock is let go at the end of this inner block, before the probe runs. When the
            // probe then fails, the cause is the permissions and not a lock still held here.
            auto held = take_refresh_lock(dir, test_origin, 0s, clock);
            ASSERT_TRUE(held) << dir;
        }
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
        EXPECT_EQ(mode_of(refresh_lock_path(dir, test_origin)), 0600u) << dir;
        EXPECT_FALSE(another_user_can_lock(refresh_lock_path(dir, test_origin))) << dir;
    }
    // The new folder's missing parents are made 0700 as well.
    EXPECT_EQ(mode_of(home.path() / ".local"), 0700u);
}

// ---- access tokens and refresh ------------------------------------------------------------------

class Refresh : public ::testing::Test {
protected:
    SessionFixture f;
    // Builds an access token with sub, sid and email claims; `sid` can be varied while the person
    // stays the same.
    std::string token(std::string sid = "sid-1") {
        return access_token_with(
            {{"sub", "person-1"}, {"sid", std::move(sid)}, {"email", "person@example.com"}});
    }
};

TEST_F(Refresh, ATokenIsRefreshedAMinuteBeforeItExpires) {
    f.keep(f.kept());
    // The lifetimes lie on either side of the 60 s margin. The first token has 61 s and is served
    // again from memory; two seconds later 59 s are left and the next call refreshes. The second
    // token starts with only 59 s and is still handed out by the call that fetched it.
    f.token_answers({SessionFixture::granted(token(), "refresh-2", 61),
                     SessionFixture::granted(token(), "refresh-3", 59)});
    auto session = f.session();
    ASSERT_TRUE(access_token(*session));
    EXPECT_EQ(f.token_requests().size(), 1u);
    ASSERT_TRUE(access_token(*session));  // 61 s left: handed out as it is
    EXPECT_EQ(f.token_requests().size(), 1u);
    f.unix_time = f.unix_time + 2;  // 59 s left: refreshed
    ASSERT_TRUE(access_token(*session));
    EXPECT_EQ(f.token_requests().size(), 2u);
    // refresh-1 was spent by the first request, so the second has to carry the token which that
    // answer brought.
    EXPECT_EQ(form_value(f.token_requests()[1], "refresh_token"), "refresh-2");
}

TEST_F(Refresh, TheRefreshSendsTheKeptTokenAndKeepsTheRotatedOne) {
    f.keep(f.kept());
    f.token_answers({SessionFixture::granted(token(), "refresh-2")});
    auto session = f.session();
    const auto signed_token = access_token(*session);
    ASSERT_TRUE(signed_token);
    // A sign-in that is already pinned to a mark keeps its id through a refresh; compare the
    // unpinned one further down, which gets a new id.
    EXPECT_EQ(signed_token->sign_in, id_1);
    const auto sent = f.token_requests().at(0);
    // The form is compared as a whole, so an additional field fails the test just as a missing one
    // does.
    EXPECT_EQ(sent.form, (Pairs{{"grant_type", "refresh_token"},
                                {"refresh_token", "refresh-1"},
                                {"client_id", "client-1"},
                                {"resource", test_origin + "/mcp/credentials"}}));
    EXPECT_EQ(f.store->read(test_origin).value(), f.kept("refresh-2"));  // no `sent` left

    // An answer without a refresh token keeps the one kept.
    f.token_answers({SessionFixture::granted(token(), std::nullopt)});
    f.unix_time = f.unix_time + 4000;
    ASSERT_TRUE(access_token(*session));
    EXPECT_EQ(f.store->read(test_origin).value(), f.kept("refresh-2"));
}

// The record is marked with `sent` before the request goes out. After a timeout nobody can tell
// whether the endpoint already used up the token, so the marker stays, and a marked token is not
// sent a second time.
TEST_F(Refresh, AnAnswerLostOnTheWayLeavesTheMarkerAndIsNeverSentAgain) {
    f.keep(f.kept());
    f.token_answers({SessionFixture::granted(token(), "refresh-2", 600)});
    auto session = f.session();
    ASSERT_TRUE(access_token(*session));

    f.token_answers({std::unexpected(Transport::timeout)});
    // 600 - 570 leaves 30 s. That is under the 60 s margin, so a refresh is tried, but the cached
    // token has not expired and can still be the answer when the refresh fails.
    f.unix_time = f.unix_time + 570;  // 30 s left
    const auto cached = access_token(*session);
    ASSERT_TRUE(cached) << "the cached token serves while it lasts";
    EXPECT_EQ(f.token_requests().size(), 2u);
    const KeptSignIn marked = f.store->read(test_origin).value();
    ASSERT_TRUE(marked.sent.has_value());
    EXPECT_TRUE(marked.sent->is_string() && marked.sent->get<std::string>().size() == 32);

    // 630 s have passed since a grant of 600 s. The cached token is gone and the marked refresh
    // token may not be used, so only a new sign-in helps.
    f.unix_time = f.unix_time + 60;  // expired
    EXPECT_EQ(access_token(*session).error().code, "sign_in_required");
    EXPECT_FALSE(is_signed_in(*session));
    EXPECT_EQ(f.token_requests().size(), 2u) << "a doubtful refresh token is not sent again";

    // Another process sees the same.
    auto other = f.session();
    // This session has no token in memory. It decides from the stored marker alone, sends nothing
    // and leaves the record as it found it.
    EXPECT_EQ(access_token(*other).error().code, "sign_in_required");
    EXPECT_FALSE(is_signed_in(*other));
    EXPECT_EQ(f.token_requests().size(), 2u);
    EXPECT_EQ(f.store->read(test_origin).value(), marked);
}

TEST_F(Refresh, ARefusedConnectionTakesTheMarkerBack) {
    f.keep(f.kept());
    f.token_answers({std::unexpected(Transport::connect)});
    auto session = f.session();
    EXPECT_EQ(
        access_token(*session).error(),
        failure("refresh_unavailable", "the token endpoint was not reached (connect); the sign-in is kept"));
    // A connection that was refused never carried the token to the endpoint, so the token is
    // unspent. The record must equal the original again, without `sent`, or the next call would
    // demand a new sign-in for nothing.
    EXPECT_EQ(f.store->read(test_origin).value(), f.kept());
}

TEST_F(Refresh, AnswersChangeTheKeptRecordAsTheTableSays) {
    // Three outcomes for the stored record: a revoked grant drops the refresh token and keeps the
    // client, an unknown client removes the record, and an unavailable endpoint changes nothing.
    struct Case {
        std::string name;
        HttpResult answer;
        std::optional<KeptSignIn> after;  // none: removed
        std::string failure_text;
    };
    KeptSignIn client_alone;
    client_alone.client = client_text_for();
    const auto with = [](std::uint16_t s, Json b) { return HttpResult(FakeHttp::json(s, std::move(b))); };
    const std::vector<Case> cases = {
        {"revoked", with(400, {{"error", "invalid_grant"}, {"error_description", "refresh token revoked"}}),
         client_alone,
         "sign_in_required: Sign this computer's agent tools in to Tavlin first, then try again."},
        {"unknown client", with(401, {{"error", "invalid_client"}}), std::nullopt,
         "sign_in_required: Sign this computer's agent tools in to Tavlin first, then try again."},
        {"unavailable", with(503, nullptr), f.kept(),
         "refresh_unavailable: the token endpoint answered 503; the sign-in is kept"},
    };
    for (const Case& c : cases) {
        // Each case has its own fixture, so neither the record nor a scripted answer passes from
        // one to the next. `f` only supplies an expected record here.
        SessionFixture g;
        g.keep(g.kept());
        g.token_answers({c.answer});
        auto session = g.session();
        const auto answer = access_token(*session);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(failure_text(answer.error()), c.failure_text) << c.name;
        // A removed record reads back as a default KeptSignIn, which is why an empty `after` is
        // compared with one.
        EXPECT_EQ(g.store->read(test_origin).value(), c.after.value_or(KeptSignIn{})) << c.name;
    }
}

TEST_F(Refresh, WithTheNowFlagAFinalRefusalIsNotAnAnswerToRetry) {
    f.keep(f.kept());
    f.token_answers({HttpResult(FakeHttp::json(400, {{"error", "invalid_request"}}))});
    auto session = f.session();
    auto locked = session->lock();
    // With the flag set, the codes differ from those of the plain path: invalid_request gives
    // refresh_unavailable, invalid_client gives grant_refused_now and 503 gives
    // refresh_unavailable_now. The record survives all three, even invalid_client, which removes
    // it when access_token does the refresh.
    EXPECT_EQ(refresh_access(*session, locked.state(), true).error().code, "refresh_unavailable");
    EXPECT_EQ(f.store->read(test_origin).value(), f.kept());
    f.token_answers({HttpResult(FakeHttp::json(400, {{"error", "invalid_client"}}))});
    EXPECT_EQ(refresh_access(*session, locked.state(), true).error().code, "grant_refused_now");
    f.token_answers({HttpResult(FakeHttp::json(503, nullptr))});
    EXPECT_EQ(refresh_access(*session, locked.state(), true).error().code, "refresh_unavailable_now");
    EXPECT_EQ(f.store->read(test_origin).value(), f.kept());
}

TEST_F(Refresh, ASecondProcessWaitsAndSendsTheRotatedToken) {
    f.keep(f.kept());
    std::promise<void> release;
    auto hold = release.get_future().share();
    std::atomic<int> count{0};
    f.http->on(sign_in_base + "/oauth/token", [&](const SeenRequest& r) {
        // Only the first request waits for `release`; a second one would pass straight through.
        // That keeps the first session in the middle of its refresh for as long as the test wants.
        if (count++ == 0) hold.wait();
        // The answer is the token received with a "+" added, so the chain shows who sent what:
        // refresh-1 gives refresh-1+, and that gives refresh-1++.
        return SessionFixture::granted(token(), form_value(r, "refresh_token") + "+");
    });
    auto first = f.session();
    auto second = f.session();
    auto a = std::async(std::launch::async, [&] { return access_token(*first); });
    while (count.load() == 0) std::this_thread::sleep_for(1ms);
    auto b = std::async(std::launch::async, [&] { return access_token(*second); });
    // Gives the second session time to reach the lock. Should it be slower, it simply starts after
    // the first is done and the expected requests are the same, so the sleep cannot make the test
    // fail.
    std::this_thread::sleep_for(50ms);
    release.set_value();
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    const auto sent = f.token_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(form_value(sent[0], "refresh_token"), "refresh-1");
    // The second session has to read the record again once it has the lock. With what it could
    // read before waiting it would send refresh-1, which is already spent.
    EXPECT_EQ(form_value(sent[1], "refresh_token"), "refresh-1+");
    EXPECT_EQ(f.store->read(test_origin).value(), f.kept("refresh-1++"));
}

TEST_F(Refresh, ASignInWithoutAPinnedMarkIsPinnedByItsFirstRefresh) {
    KeptSignIn older;
    older.client = client_text_for();
    older.refresh = "refresh-1";
    older.sign_in = id_2;
    f.keep(older);
    f.set_mark(valid_mark(mark_a, true));  // made while agent tools were on: acceptable
    f.token_answers({SessionFixture::granted(token(), "refresh-2")});
    auto session = f.session();
    const auto answer = access_token(*session);
    ASSERT_TRUE(answer);
    const KeptSignIn now = f.store->read(test_origin).value();
    // The first refresh writes the current mark into the record, and from then on a different mark
    // makes the sign-in stale. Pinning also gives it a new id: the former one, id_2, moves to
    // `was` in the record and to `detail` in the answer.
    EXPECT_EQ(now.agent_tools_mark, mark_a);
    EXPECT_EQ(now.was, id_2);
    ASSERT_TRUE(now.sign_in);
    EXPECT_NE(now.sign_in, id_2);
    EXPECT_EQ(answer->sign_in, now.sign_in);
    EXPECT_EQ(answer->detail, id_2);
}

TEST_F(Refresh, AChangedMarkMakesTheSignInStale) {
    f.keep(f.kept());
    // This is not the mark the kept record is pinned to. The comparison comes before any request,
    // so the refresh token of a stale sign-in is not sent for a new access token.
    f.set_mark(valid_mark(mark_b));
    auto session = f.session();
    EXPECT_EQ(access_token(*session).error().code, "sign_in_required");
    EXPECT_TRUE(f.token_requests().empty());
    // The stale sign-in was retired: the client marked, the token listed for revocation.
    const auto held = f.store->read(test_origin).value();
    EXPECT_EQ(held, KeptSignIn{});
    EXPECT_TRUE(client_retired(f.markers(), "client-1").value());
}

TEST_F(Refresh, WithoutAMarkAndWithoutAPersonTheAppMustOpenFirst) {
    KeptSignIn older;
    older.client = client_text_for();
    older.refresh = "refresh-1";
    f.keep(older);
    // The record has no pinned mark, there is no mark to read and no person is known for the
    // device. Nothing is left to judge the sign-in by, so the refresh token stays unsent and the
    // answer is open_vault.
    f.set_mark(MarkRead{});
    f.device_person.reset();
    auto session = f.session();
    EXPECT_EQ(access_token(*session).error().code, "open_vault");
    EXPECT_TRUE(f.token_requests().empty());
}

TEST_F(Refresh, TokensTheStoreRefusesAreUsedAndWrittenLater) {
    auto keys = std::make_shared<platform::MemoryKeyStore>();
    // The store is replaced before the record is kept and the session opened, so that both work on
    // the key store whose writes this test can make fail.
    f.store = std::make_shared<WholeItemStore>(std::make_shared<KeychainStore>(keys));
    f.keep(f.kept());
    f.token_answers({SessionFixture::granted(token(), "refresh-2")});
    auto session = f.session();
    // The marker is written, then the store refuses every write of the new tokens.
    f.http->on(sign_in_base + "/oauth/token", [&](const SeenRequest&) {
        // Failing from inside the handler hits the moment between two writes: the marker is
        // already stored, the new tokens are not. Had the failure been set before the call, the
        // marker could not have been written either.
        keys->fail_writes("the keyring is locked");
        return SessionFixture::granted(token(), "refresh-2");
    });
    const auto answer = access_token(*session);
    ASSERT_TRUE(answer) << failure_text(answer.error());
    // The queue now holds the new tokens, while the store still has the old record with its
    // marker. Dropping this entry would lose refresh-2 and force a new sign-in.
    ASSERT_EQ(f.pending->unsaved().size(), 1u);
    EXPECT_TRUE(f.store->read(test_origin).value().sent.has_value());
    // While it cannot be written, no second refresh is attempted with either token.
    {
        auto locked = session->lock();
        EXPECT_EQ(refresh_access(*session, locked.state(), false).error(),
                  failure("refresh_unavailable",
                          "this computer could not save its sign-in (is the keyring locked?); it is kept, "
                          "and saved when it can be"));
    }
    keys->fail_writes(std::nullopt);
    // With writes working again, a drain with no time to wait still makes one attempt, and true
    // means that nothing is left over.
    EXPECT_TRUE(f.pending->drain(0s));
    EXPECT_EQ(f.store->read(test_origin).value(), f.kept("refresh-2"));
    EXPECT_TRUE(f.pending->unsaved().empty());
}

TEST_F(Refresh, ARefreshAfterADrainBeginsIsRefused) {
    f.keep(f.kept());
    f.token_answers({SessionFixture::granted(token(), "refresh-2")});
    auto session = f.session();
    // Nothing is pending, so the drain succeeds at once. It nevertheless closes the queue to new
    // refreshes until reopen() is called.
    EXPECT_TRUE(f.pending->drain(0s));
    EXPECT_EQ(access_token(*session).error(),
              failure("refresh_unavailable", "this process is ending; the sign-in is kept"));
    // The refusal comes before the request, and no marker is left behind; otherwise the next
    // process would find a token in doubt that was never sent.
    EXPECT_EQ(f.store->read(test_origin).value(), f.kept());
    f.pending->reopen();
    // The answer scripted at the start is still unused, because the refused call sent nothing.
    EXPECT_TRUE(access_token(*session));
}

// ---- unsaved records and the drain ---------------------------------------------------------------

TEST(UnsavedSignIn, WrittenObsoleteOrNotNow) {
    SessionFixture f;
    auto session = f.session();
    const KeptSignIn before = f.kept();
    const KeptSignIn after = f.kept("refresh-2");
    // An unsaved record pairs what the store is expected to hold with what should replace it.
    // Saving is a compare and replace, so a late write cannot run over a newer sign-in.
    const auto record = [&](KeptSignIn expected, KeptSignIn next) {
        return UnsavedSignIn{test_origin, f.settings().data_dir, f.settings().mark_source, f.markers(),
                             f.store,     f.settings().clock,    std::move(expected),      std::move(next)};
    };
    f.keep(before);
    EXPECT_EQ(save_unsaved_locked(record(before, after)), UnsavedSave::saved);
    EXPECT_EQ(f.store->read(test_origin).value(), after);
    // Already written by somebody else: saved.
    EXPECT_EQ(save_unsaved_locked(record(before, after)), UnsavedSave::saved);
    // Something else is kept now: obsolete.
    EXPECT_EQ(save_unsaved_locked(record(before, f.kept("refresh-3"))), UnsavedSave::obsolete);
    // Made before the mark changed: obsolete, and nothing is written.
    f.set_mark(valid_mark(mark_b));
    // The store does hold the expected record this time, so the changed mark alone makes this one
    // obsolete.
    EXPECT_EQ(save_unsaved_locked(record(after, f.kept("refresh-4"))), UnsavedSave::obsolete);
    EXPECT_EQ(f.store->read(test_origin).value(), after);
    // The mark cannot be read: not now.
    f.set_mark(MarkRead{MarkRead::Kind::invalid, false, ""});
    // The same record as in the check for a changed mark. An unreadable mark says neither that the
    // sign-in is stale nor that it is good, so the record is not given up and can be tried later.
    EXPECT_EQ(save_unsaved_locked(record(after, f.kept("refresh-4"))), UnsavedSave::not_now);
}

TEST(PendingWork, AStoreThatRefusesEveryWriteIsTriedAboutOnceASecondForFifteenSeconds) {
    SessionFixture f;
    auto keys = std::make_shared<platform::MemoryKeyStore>();
    f.store = std::make_shared<WholeItemStore>(std::make_shared<KeychainStore>(keys));
    FakeClock clock;
    PendingWork work(clock);
    auto settings = f.settings();
    // The session's unsaved records go to this queue, which runs on the fake clock. It is passed
    // by pointer, so `work` has to outlive the session; being declared earlier, it does.
    settings.pending = &work;
    auto session = make_agent_session(settings, f.store).value();
    f.keep(f.kept());
    // Set only after the record is kept, since that write goes through the same key store.
    keys->fail_writes("locked");
    {
        auto locked = session->lock();
        // Queues the record directly, without a refresh: first what the store holds, then what
        // should have been written.
        keep_unsaved(*session, locked.state(), f.kept(), f.kept("refresh-2"));
    }
    auto drained = std::async(std::launch::async, [&] { return work.drain(session_drain_limit); });
    // At every whole second from 0 to 14 the drain must be asleep and unfinished; the fifteenth
    // advance brings it to its limit. A drain that retried without sleeping would leave nothing to
    // wait for here.
    for (int second = 0; second < 15; ++second) {
        clock.await_waiters(1);
        EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout) << second;
        clock.advance(1s);
    }
    // Giving up is reported as false and does not drop the record.
    EXPECT_FALSE(drained.get());
    EXPECT_EQ(work.unsaved().size(), 1u);

    // Once the store takes it, the next drain writes it and the session's slot lets go of it.
    keys->fail_writes(std::nullopt);
    EXPECT_TRUE(work.drain(0s));
    EXPECT_EQ(f.store->read(test_origin).value(), f.kept("refresh-2"));
    auto locked = session->lock();
    settle_unsaved(*session, locked.state(), false);
    EXPECT_EQ(locked->unsaved, nullptr);
}

TEST(PendingWork, SettlingNeverWaitsForWorkInFlight) {
    FakeClock clock;
    PendingWork work(clock);
    auto guard = work.enter();
    // The guard counts as one piece of work. With no time to wait the drain answers false at once,
    // and the queue stays in its draining state.
    EXPECT_FALSE(work.drain(0s));
    EXPECT_TRUE(work.draining());
    // A revocation is counted even while the process drains.
    {
        auto revocation = work.enter_always();
        EXPECT_EQ(work.in_flight(), 2u);
    }
    // The revocation ended with its block, so letting go of the guard brings the count to zero and
    // the next drain succeeds.
    guard.reset();
    EXPECT_TRUE(work.drain(0s));
}

// ---- ending stale sign-ins ----------------------------------------------------------------------

TEST(OriginMarkerOpen, ReadsTheMarkersOfThisOrigin) {
    SessionFixture f;
    const auto markers = f.markers();
    EXPECT_FALSE(origin_marker_open(markers));  // no directory yet
    std::filesystem::create_directories(*markers.dir);
    // The stream is a temporary and closes at the end of the statement, so the text is in the file
    // before the markers are read.
    const auto put = [&](std::string name, std::string text) { std::ofstream(*markers.dir / name) << text; };
    // Passed over because of its name. Text just as meaningless counts as open further down, when
    // it stands under a name of 32 characters.
    put("notamarker", "anything");
    put(std::string(32, 'c'), "ended\n");
    put(std::string(32, 'd'), "https://other.example\n");
    EXPECT_FALSE(origin_marker_open(markers));
    put(std::string(32, 'e'), test_origin + "\n");
    EXPECT_TRUE(origin_marker_open(markers));
    // The open marker has to go first, or it would answer for the one written next.
    ASSERT_TRUE(test_support::remove_tree(*markers.dir / std::string(32, 'e')));
    // Text that is neither "ended" nor an origin cannot be assigned to any origin, so it counts as
    // open for this one too.
    put(std::string(32, 'f'), "garbage");
    EXPECT_TRUE(origin_marker_open(markers));
}

}  // namespace
}  // namespace tavlin::credentials
