/*
 * Drives agent-tools sign-in sessions against a fake HTTP side and a store, from building them in
 * a registry to ending them when agent tools change. An ended sign-in is followed through three
 * places: the store's list of endings, the client's marker file and the count of revoke requests.
 * A marker holds the origin while the revocation is still due and "ended" once it is confirmed.
 * Revocations run on worker threads, so tests wait for the set of running ones to empty before
 * they read results. The last test takes the same hooks through a state file and a registry.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "app_base/agent_tools.hpp"
#include "app_base/state_files.hpp"
#include "credentials/session.hpp"
#include "credentials/session_fixture.hpp"
#include "credentials/tokens.hpp"
#include "support/failing_file_ops.hpp"

namespace tavlin::credentials {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits under the mutex until no revocation is running; the 30 seconds turn a stuck worker into a
// failure instead of a hang. The ASSERT returns from this helper alone, so after a timeout the
// calling test still runs on.
void await_revocations(AgentSession& session) {
    const auto& revocations = session.revocations();
    std::unique_lock lock(revocations->mutex);
    ASSERT_TRUE(revocations->changed.wait_for(lock, 30s, [&] { return revocations->running.empty(); }));
}

// ---- the registry -----------------------------------------------------------------------------

TEST(SessionRegistry, BuildsOneSessionPerAllowedOrigin) {
    SessionFixture f;
    std::atomic<int> made{0};
    std::atomic<int> ran{0};
    // The registry takes the hook to run on a session, the factory that makes the session, and the
    // list of allowed origins.
    SessionRegistry registry(
        [&](AgentSession&, std::uint64_t seconds) {
            ++ran;
            // The pause keeps the first call inside the hook long enough for the second to arrive
            // meanwhile, which is when a second session could be built.
            std::this_thread::sleep_for(5ms);
            // Passing 2 is what yields endings_left, so that answer also shows that the seconds
            // given to the registry reach the hook.
            return seconds == 2 ? app_base::AgentToolsState::endings_left
                                : app_base::AgentToolsState::unsettled;
        },
        [&](const std::string&) {
            ++made;
            return make_agent_session(f.settings(), f.store);
        },
        {test_origin});
    // An origin off the list has nothing to clean up: the answer is settled, and the factory is
    // not called.
    EXPECT_EQ(registry("https://elsewhere.example", 2), app_base::AgentToolsState::settled);
    EXPECT_EQ(made.load(), 0);
    auto a = std::async(std::launch::async, [&] { return registry(test_origin, 2); });
    auto b = std::async(std::launch::async, [&] { return registry(test_origin, 2); });
    EXPECT_EQ(a.get(), app_base::AgentToolsState::endings_left);
    EXPECT_EQ(b.get(), app_base::AgentToolsState::endings_left);
    // Both calls share the one session, yet the hook runs for each of them.
    EXPECT_EQ(made.load(), 1);
    EXPECT_EQ(ran.load(), 2);
}

TEST(AgentSession, AdoptsTheKeptClient) {
    SessionFixture f;
    f.keep(f.kept());
    auto session = f.session();
    // The store keeps the client as text while the session holds it parsed, so the expected value
    // goes through read_client too.
    EXPECT_EQ(session->lock()->client, read_client(client_text_for()));
}

// ---- retired markers --------------------------------------------------------------------------

TEST(RetiredMarkers, RetiringTwiceWritesOnceAndUndoRemovesOnlyItsOwn) {
    SessionFixture f;
    const auto markers = f.markers();
    const auto path = *marker_path(markers, "client-1");
    // The file is not named by the client id itself: the eight characters of client-1 become a
    // name of 32.
    EXPECT_EQ(path.filename().string().size(), 32u);
    EXPECT_FALSE(client_retired(markers, "client-1").value());

    const auto first = retire_client(markers, "client-1");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created);
    EXPECT_EQ(read_text(path), test_origin + "\n");
    const auto second = retire_client(markers, "client-1");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->created);
    // The second guard created nothing, so undoing it must leave the marker alone; otherwise a
    // later attempt that backs out would cancel the retirement made by the first.
    EXPECT_EQ(undo_retire(*second), UndoneRetire::not_removed);
    EXPECT_TRUE(client_retired(markers, "client-1").value());
    EXPECT_EQ(undo_retire(*first), UndoneRetire::removed);
    EXPECT_FALSE(client_retired(markers, "client-1").value());
}

TEST(RetiredMarkers, AnEndedClientIsStillRetiredAndRetiringItMakesItDueAgain) {
    SessionFixture f;
    const auto markers = f.markers();
    const auto path = *marker_path(markers, "client-1");
    std::filesystem::create_directories(path.parent_path());
    // Written by hand just as a confirmed revocation leaves it.
    std::ofstream(path) << "ended\n";
    EXPECT_TRUE(client_retired(markers, "client-1").value());
    const auto guard = retire_client(markers, "client-1");
    ASSERT_TRUE(guard);
    // The content is rewritten from "ended" to the origin, but the file was there before, so
    // created stays false and undoing this guard would not remove the marker.
    EXPECT_FALSE(guard->created);
    EXPECT_EQ(read_text(path), test_origin + "\n");
}

TEST(RetiredMarkers, ALinkInAMarkersPlaceIsReplacedNotWrittenThrough) {
    SessionFixture f;
    const auto markers = f.markers();
    const auto path = *marker_path(markers, "client-1");
    std::filesystem::create_directories(path.parent_path());
    const auto target = f.dir.path() / "target";
    std::ofstream(target) << "kept";
    std::filesystem::create_symlink(target, path);
    EXPECT_TRUE(client_retired(markers, "client-1").value());  // the link itself is looked at
    ASSERT_TRUE(retire_client(markers, "client-1"));
    // Writing through the link would have put the origin into target. Its old text, and a plain
    // file where the link was, show that the marker itself was replaced.
    EXPECT_EQ(read_text(target), "kept");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(read_text(path), test_origin + "\n");
}

TEST(RetiredMarkers, AFailedWriteIsUndoneAndReported) {
    SessionFixture f;
    test_support::FailingFileOps ops("rename_file");
    RetiredMarkers markers = f.markers();
    // markers holds just a pointer, so ops is declared first and outlives it.
    markers.ops = &ops;
    const auto refused = retire_client(markers, "client-1");
    ASSERT_FALSE(refused);
    // The failed rename leaves no marker behind, and the error says so: the caller may go on
    // treating the client as not retired.
    EXPECT_FALSE(refused.error().counted_retired);
    EXPECT_FALSE(client_retired(markers, "client-1").value());

    // Without a data directory nothing can be told: counted as retired.
    markers.dir.reset();
    EXPECT_EQ(client_retired(markers, "client-1").error().code, "retire_unavailable");
    ASSERT_FALSE(retire_client(markers, "client-1"));
    // Unlike the failed rename, where the client is known to be unretired, here its state is
    // unknown, and the error tells the caller to take it as retired.
    EXPECT_TRUE(retire_client(markers, "client-1").error().counted_retired);
}

// ---- revocation -------------------------------------------------------------------------------

class Revocation : public ::testing::Test {
protected:
    SessionFixture f;
    // Atomic because the revoke handler counts on a worker's thread while the test reads the
    // value.
    std::atomic<int> revokes{0};
    // Gives the revoke endpoint one fixed answer and counts the requests. A later call replaces
    // the earlier answer, which lets a test go from 503 to 200 midway. The handler captures this,
    // so no worker may still be running when the fixture is destroyed.
    void revocation_answers(HttpResult answer) {
        f.http->on(sign_in_base + "/oauth/revoke", [this, answer](const SeenRequest&) {
            ++revokes;
            return answer;
        });
    }
};

TEST_F(Revocation, AConfirmedEndMarksTheClientAndForgetsTheEnding) {
    revocation_answers(FakeHttp::json(200, Json::object()));
    const Ending ending{client_text_for("old"), "old-refresh"};
    // Expected and new sign-in are both empty, so the kept sign-in does not change and the call
    // serves to record the ending.
    ASSERT_TRUE(f.store->replace_if_and_end(test_origin, KeptSignIn{}, KeptSignIn{}, ending).value());
    // The marker must exist before the worker runs, so that its change from the origin to "ended"
    // can be seen.
    ASSERT_TRUE(retire_client(f.markers(), "old"));
    auto session = f.session();
    spawn_revocation(*session, ending);
    await_revocations(*session);
    EXPECT_EQ(read_text(*marker_path(f.markers(), "old")), "ended\n");
    EXPECT_TRUE(f.store->endings(test_origin).value().empty());
    EXPECT_EQ(revokes.load(), 1);
}

TEST_F(Revocation, AnUnsureAnswerKeepsTheEndingAndTheMarker) {
    // After a timeout nobody knows whether the server revoked the token. Dropping the ending here
    // would lose the client and token needed to ask again, so both the ending and the marker's
    // origin have to stay.
    revocation_answers(std::unexpected(Transport::timeout));
    const Ending ending{client_text_for("old"), "old-refresh"};
    ASSERT_TRUE(f.store->replace_if_and_end(test_origin, KeptSignIn{}, KeptSignIn{}, ending).value());
    ASSERT_TRUE(retire_client(f.markers(), "old"));
    auto session = f.session();
    spawn_revocation(*session, ending);
    await_revocations(*session);
    EXPECT_EQ(read_text(*marker_path(f.markers(), "old")), test_origin + "\n");
    EXPECT_EQ(f.store->endings(test_origin).value(), std::vector<Ending>{ending});
}

TEST_F(Revocation, AnEndingInFlightGetsNoSecondWorker) {
    std::promise<void> release;
    // Shared, so that a second request, should one wrongly arrive, can wait on the same release.
    auto hold = release.get_future().share();
    f.http->on(sign_in_base + "/oauth/revoke", [&](const SeenRequest&) {
        ++revokes;
        hold.wait();
        return HttpResult(FakeHttp::json(200, Json::object()));
    });
    const Ending ending{client_text_for("old"), "old-refresh"};
    auto session = f.session();
    spawn_revocation(*session, ending);
    // The same ending again while the first worker has it: this call must not start another.
    spawn_revocation(*session, ending);
    while (revokes.load() == 0) std::this_thread::sleep_for(1ms);
    // The loop above ends once the first request is inside the handler, so the count is taken
    // while that worker is surely running.
    EXPECT_EQ(f.pending->in_flight(), 1u);
    // Has to come before the wait: the handler holds the worker until the promise is set, and
    // await_revocations would run into its 30 seconds.
    release.set_value();
    await_revocations(*session);
    EXPECT_EQ(revokes.load(), 1);
}

TEST_F(Revocation, AClientStillInUseIsNotMarkedEnded) {
    KeptSignIn current = f.kept("newer-refresh");
    f.keep(current);
    ASSERT_TRUE(retire_client(f.markers(), "client-1"));
    auto session = f.session();
    // An older token of a client that the kept sign-in still uses. Confirming the end of that
    // token says nothing about the newer one, so the client must not be marked ended.
    const Ending ending{*current.client, "older-refresh"};
    EXPECT_EQ(mark_client_ended(*session, *f.store, "client-1", ending), ClientEndMark::in_use);
    EXPECT_EQ(read_text(*marker_path(f.markers(), "client-1")), test_origin + "\n");
    // Another ending of the same client still open: not marked either.
    ASSERT_TRUE(f.store->replace_if_and_end(test_origin, current, KeptSignIn{}, Ending{*current.client, "x"})
                    .value());
    EXPECT_EQ(mark_client_ended(*session, *f.store, "client-1", ending), ClientEndMark::in_use);
    // With no sign-in kept and the other ending gone, nothing uses client-1 any more, and the same
    // call that answered in_use twice now marks it.
    ASSERT_TRUE(f.store->forget_ending(test_origin, Ending{*current.client, "x"}));
    EXPECT_EQ(mark_client_ended(*session, *f.store, "client-1", ending), ClientEndMark::marked);
    EXPECT_EQ(read_text(*marker_path(f.markers(), "client-1")), "ended\n");
}

// ---- agent-tools changes ----------------------------------------------------------------------

TEST_F(Revocation, TurningOffEndsAStaleSignInAndConfirmsIt) {
    revocation_answers(FakeHttp::json(200, Json::object()));
    f.keep(f.kept());
    auto session = f.session();
    // The kept sign-in was made under the earlier mark, so the new one makes it stale. That
    // difference is what the hook acts on.
    f.set_mark(valid_mark(mark_b));  // switched off: a new mark
    // Settled means the whole path was walked within the 2 seconds: sign-in removed, revocation
    // confirmed, ending forgotten, marker set to "ended".
    EXPECT_EQ(turn_off_hook(*session, 2), app_base::AgentToolsState::settled);
    EXPECT_EQ(f.store->read(test_origin).value(), KeptSignIn{});
    EXPECT_TRUE(f.store->endings(test_origin).value().empty());
    EXPECT_EQ(read_text(*marker_path(f.markers(), "client-1")), "ended\n");
    // at throws when no request was seen, so a missing revocation fails here instead of reading
    // past the end.
    const auto sent = f.http->seen(sign_in_base + "/oauth/revoke").at(0);
    EXPECT_EQ(form_value(sent, "token"), "refresh-1");
}

TEST_F(Revocation, AnUnconfirmedEndLeavesTheEndingForLater) {
    revocation_answers(FakeHttp::json(503, Json::object()));
    f.keep(f.kept());
    auto session = f.session();
    f.set_mark(valid_mark(mark_b));
    EXPECT_EQ(change_hook(*session, 2), app_base::AgentToolsState::endings_left);
    // The ending carries the client text along with the token, since the kept sign-in it came from
    // can no longer supply them at the next try.
    EXPECT_EQ(f.store->endings(test_origin).value(), (std::vector<Ending>{{client_text_for(), "refresh-1"}}));
    EXPECT_EQ(read_text(*marker_path(f.markers(), "client-1")), test_origin + "\n");
    // The worker the retirement started may end before the change looks at the open endings; the
    // change then starts one more try of its own.
    const int first_change = revokes.load();
    EXPECT_GE(first_change, 1);
    EXPECT_LE(first_change, 2);

    // The next change tries again, once; once confirmed nothing is left.
    revocation_answers(FakeHttp::json(200, Json::object()));
    EXPECT_EQ(change_hook(*session, 2), app_base::AgentToolsState::settled);
    EXPECT_TRUE(f.store->endings(test_origin).value().empty());
    // Counted from first_change because that may be 1 or 2: the total is then 2 or 3, one request
    // more either way.
    EXPECT_EQ(revokes.load(), first_change + 1);
}

TEST_F(Revocation, TurningOffRemovesAClientThatNeverSignedIn) {
    KeptSignIn client_only;
    // A client without a refresh token: there is nothing to revoke, so the hook can settle by
    // removing it from the store.
    client_only.client = client_text_for();
    f.keep(client_only);
    auto session = f.session();
    EXPECT_EQ(turn_off_hook(*session, 2), app_base::AgentToolsState::settled);
    // A client left by a sign-in that never finished, unchanged since the hook first read it.
    EXPECT_EQ(f.store->read(test_origin).value(), KeptSignIn{});
    EXPECT_EQ(revokes.load(), 0);
}

TEST_F(Revocation, AnUnreadableStoreIsNotSettled) {
    auto keys = std::make_shared<platform::MemoryKeyStore>();
    // Replaced before the session is made, because the session takes its store from the fixture at
    // that point.
    f.store = std::make_shared<WholeItemStore>(std::make_shared<KeychainStore>(keys));
    auto session = f.session();
    keys->fail_reads("locked");
    // An unreadable store gets an answer of its own, so the caller can tell "could not look" from
    // "looked and something is left".
    EXPECT_EQ(turn_off_hook(*session, 2), app_base::not_looked);
    EXPECT_EQ(change_hook(*session, 2), app_base::not_looked);
}

// The clean-up is unfinished only where a sign-in is there and stays: a keyring that cannot be
// read shows none, so a home that never had agent tools on is not told one is left, while one
// that had them on, or whose keyring holds a sign-in it will not delete, is.
TEST(AgentToolsCleanup, IsUnfinishedOnlyWhereASignInStays) {
    using S = app_base::AgentToolsState;
    // refuses_delete differs from the other two in holding a sign-in: it can be read, but writes
    // fail.
    enum class Keyring : std::uint8_t { unreadable, empty, refuses_delete };
    struct Case {
        const char* name;
        bool tools_were_on;
        Keyring keyring;
        S answer;
        bool still_listed;
    };
    // The answer and the listing are separate. In the first row the unreadable keyring is settled,
    // so the person is told of nothing left, yet the origin stays listed for another try; an empty
    // keyring that could be read takes it off the list.
    const Case cases[] = {
        {"a fresh home without a readable keyring", false, Keyring::unreadable, S::settled, true},
        {"a fresh home, nothing in the keyring", false, Keyring::empty, S::settled, false},
        {"agent tools were on, the keyring cannot be read", true, Keyring::unreadable, S::unsettled, true},
        {"a kept sign-in the keyring will not delete", false, Keyring::refuses_delete, S::unsettled, true},
    };
    for (const auto& c : cases) {
        // Both hooks must give the same result for a row, so each pair gets its own home, fixture
        // and keyring and nothing carries over from the round before.
        for (const auto& [hook_name, hook] :
             {std::pair{"change", &change_hook}, std::pair{"turn off", &turn_off_hook}}) {
            SCOPED_TRACE(std::string(c.name) + ", " + hook_name);
            app_base::testing_state::TempHome home;
            const auto path = home.state_file();
            if (c.tools_were_on) {
                app_base::Stored on;
                on.device = app_base::testing_state::paired_device();
                on.device->api_origin = test_origin;
                on.active_key = app_base::testing_state::key_a;
                on.agent_tools = true;
                app_base::set_agent_tools_mark(on, true);
                app_base::testing_state::put_stored(path, on);
                // The state is written with agent tools on and then switched through the real
                // call, so the file has the traces of a change that a fresh home lacks.
                ASSERT_TRUE(app_base::switch_agent_tools(path).has_value());
            } else {
                app_base::upgrade_settings_at_start(path);  // as the first start writes it
            }
            SessionFixture f;
            // With 503 no revocation can be confirmed, so a settled answer in this table never
            // rests on one.
            f.http->on(sign_in_base + "/oauth/revoke",
                       [](const SeenRequest&) { return FakeHttp::json(503, Json::object()); });
            auto keys = std::make_shared<platform::MemoryKeyStore>();
            f.store = std::make_shared<WholeItemStore>(std::make_shared<KeychainStore>(keys));
            if (c.keyring == Keyring::refuses_delete) {
                // The order matters: the sign-in has to be stored before writes start to fail, or
                // there would be nothing for the keyring to refuse to delete.
                ASSERT_TRUE(f.store->replace_if(test_origin, KeptSignIn{}, f.kept()).value());
                f.set_mark(valid_mark(mark_b));  // switched off since: the kept sign-in is stale
                keys->fail_writes("the collection is locked");
            }
            if (c.keyring == Keyring::unreadable) keys->fail_reads("no keyring on this computer");
            SessionRegistry registry(
                hook, [&](const std::string&) { return make_agent_session(f.settings(), f.store); },
                {test_origin});
            // Passes calls on to the one registry by reference, so its sessions live until the end
            // of the round.
            const auto settle = [&](std::string_view origin, std::uint64_t seconds) {
                return registry(origin, seconds);
            };
            EXPECT_EQ(app_base::apply_agent_tools_change(path, settle, 2), c.answer);
            // Read back from the file, since the next try starts from what was saved there.
            const auto left = app_base::testing_state::parsed(path).agent_tools_left;
            EXPECT_EQ(std::ranges::find(left, test_origin) != left.end(), c.still_listed)
                << "an origin not settled stays listed for the next try";
            // A worker may outlast the hook's 2 seconds. It has to finish before the fixture and
            // the home are destroyed at the end of this round.
            f.await_work();
        }
    }
}

}  // namespace
}  // namespace tavlin::credentials
