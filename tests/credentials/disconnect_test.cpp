/*
 * Follows the ending of a saved agent sign-in through its stages: revocation at the server,
 * removal from the store and the marker file left on disk. FakeHttp supplies the server's answer
 * and the store can be told to refuse, so each stage can fail by itself. Tests then compare the
 * result code, the number of revocation requests, the stored record and the marker.
 * find_apart_sign_in yields a fingerprint that, handed to disconnect_agents, limits the ending to
 * the sign-in that was shown. The removal step and the failure texts are also tested directly.
 */
#include "credentials/disconnect.hpp"

#include <gtest/gtest.h>

#include "credentials/refusing_store.hpp"
#include "credentials/session_fixture.hpp"
#include "support/file_bytes.hpp"

namespace tavlin::credentials {
namespace {

using testing::FakeHttp;
using testing::id_1;
using testing::id_2;
using testing::mark_a;
using testing::RefusingStore;
using testing::SeenRequest;
using testing::SessionFixture;
using testing::sign_in_base;
using testing::test_origin;
using testing::valid_mark;

class Disconnect : public ::testing::Test {
protected:
    SessionFixture f;
    std::shared_ptr<RefusingStore> refusing = std::make_shared<RefusingStore>();
    // The store is swapped before the session is built, so that the session and the fixture work
    // on the same refusing store. It also needs f and refusing to be initialised first, which
    // their place above ensures.
    std::shared_ptr<AgentSession> session = [&] {
        f.store = refusing;
        return f.session();
    }();
    std::string revoke_url = sign_in_base + "/oauth/revoke";

    void revoke_with(std::uint16_t status) {
        f.http->on(revoke_url,
                   [status](const SeenRequest&) { return FakeHttp::json(status, Json::object()); });
    }
    std::size_t revocations() const { return f.http->seen(revoke_url).size(); }
    std::filesystem::path marker() { return *marker_path(f.markers(), "client-1"); }
    // Holds the session lock for the whole lookup, because the search works on the locked state,
    // and drops it on return.
    ApartResult apart() {
        auto locked = session->lock();
        return find_apart_sign_in(*session, locked.state());
    }
    // Folds a result into one word: an error gives its code, true gives "newer" and false gives
    // "done". False is therefore a success here, not a failure.
    static std::string code_of(const Result<bool>& r) { return r ? (*r ? "newer" : "done") : r.error().code; }
};

TEST_F(Disconnect, NothingKeptEndsNothing) {
    EXPECT_EQ(code_of(disconnect_agents(*session, std::nullopt)), "done");
    EXPECT_EQ(revocations(), 0u);
}

TEST_F(Disconnect, SignedInIsRevokedRemovedAndMarkedEnded) {
    f.keep(f.kept());
    revoke_with(200);
    EXPECT_EQ(code_of(disconnect_agents(*session, std::nullopt)), "done");
    EXPECT_EQ(revocations(), 1u);
    EXPECT_FALSE(f.store->read(test_origin)->has_sign_in());
    // The marker outlives the record: after a full success the sign-in is gone, but the file stays
    // and says "ended".
    EXPECT_EQ(test_support::read_bytes(marker()), "ended\n");
}

TEST_F(Disconnect, OutcomesOfTheRevocation) {
    struct Case {
        std::uint16_t status;
        std::string code;
        bool record_kept;
        bool marker_kept;
    };
    // A 503 counts as not ended, so the record stays and no marker is left. A 502 leaves open
    // whether the server acted, so both the record and the marker stay.
    for (const Case& c : {Case{503, "disconnect_unavailable", true, false},
                          Case{502, "disconnect_unconfirmed", true, true}}) {
        // Each case gets its own fixture, so a record or marker from one cannot colour the next.
        SessionFixture g;
        auto s = g.session();
        g.keep(g.kept());
        g.http->on(sign_in_base + "/oauth/revoke",
                   [&c](const SeenRequest&) { return FakeHttp::json(c.status, Json::object()); });
        const auto result = disconnect_agents(*s, std::nullopt);
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().message, disconnect_failure(c.code).message);
        EXPECT_EQ(g.store->read(test_origin)->has_sign_in(), c.record_kept) << c.status;
        EXPECT_EQ(std::filesystem::exists(*marker_path(g.markers(), "client-1")), c.marker_kept) << c.status;
    }
}

TEST_F(Disconnect, RefusedRemovalAfterTheEndIsUnfinished) {
    f.keep(f.kept());
    revoke_with(200);
    // Switched on only after the record is kept, so the refusal meets the removal, at a point
    // where the server has already answered 200.
    refusing->refuse = true;
    const auto result = disconnect_agents(*session, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "disconnect_unfinished");
    EXPECT_EQ(
        result.error().message,
        "Agents on this computer are disconnected, but this computer could not remove its saved sign-in. "
        "Tavlin Zuzid will try again each time it starts.");
    EXPECT_TRUE(std::filesystem::exists(marker()));
}

TEST_F(Disconnect, EndOnlyWhatWasShown) {
    // A sign-in kept without a mark while state.json's mark was made anew: it stands apart.
    KeptSignIn unpinned = f.kept();
    unpinned.agent_tools_mark.reset();
    f.keep(unpinned);
    const ApartResult shown = apart();
    ASSERT_EQ(shown.status, ApartResult::Status::unshown);
    ASSERT_TRUE(shown.fingerprint);
    EXPECT_EQ(shown.fingerprint->size(), 64u);
    // The fingerprint can be computed again from the record alone within one session, which is how
    // a later call can tell whether the shown sign-in is still the kept one.
    EXPECT_EQ(kept_fingerprint(*session, unpinned), shown.fingerprint);

    // A fingerprint from before a restart (another session, another key) never matches.
    const auto before_restart = sign_in_fingerprint(*f.session(), unpinned);
    EXPECT_NE(before_restart, *shown.fingerprint);
    // The mismatch is found before any request goes out: the count below stays 0, and the record
    // is still there for the matching call further down to end.
    const auto stale = disconnect_agents(*session, before_restart);
    ASSERT_FALSE(stale);
    EXPECT_EQ(
        stale.error().message,
        "This saved sign-in has changed since it was shown. Nothing was ended. Check what is saved now.");
    EXPECT_EQ(revocations(), 0u);

    revoke_with(200);
    EXPECT_EQ(code_of(disconnect_agents(*session, shown.fingerprint)), "done");
    EXPECT_EQ(revocations(), 1u);
    EXPECT_FALSE(f.store->read(test_origin)->has_sign_in());
}

TEST_F(Disconnect, AnotherPersonsSignInStandsApart) {
    f.keep(f.kept());
    EXPECT_EQ(apart().status, ApartResult::Status::none);
    {
        auto locked = session->lock();
        // The claim carries the sign-in id and the person digest it was judged against. The inner
        // scope gives the lock back before apart() asks for it.
        locked->email_claim = EmailClaimRecord{"someone@example.com", id_1, "digest"};
    }
    f.person = app_base::PersonMatch::differs;
    const ApartResult found = apart();
    EXPECT_EQ(found.status, ApartResult::Status::anothers);
    // The fingerprint is that of the record as kept, so it can be passed on to disconnect_agents
    // just like one from the unshown case.
    EXPECT_EQ(found.fingerprint, sign_in_fingerprint(*session, f.kept()));
    // Once state.json names another person, the claim is judged afresh.
    f.device_person = "another digest";
    EXPECT_EQ(apart().status, ApartResult::Status::none);
}

TEST_F(Disconnect, RemovalLeavesANewerSignInInPlace) {
    const KeptSignIn old = f.kept();
    KeptSignIn newer = f.kept("refresh-2");
    newer.sign_in = id_2;
    f.keep(newer);
    auto locked = session->lock();
    // The store now holds id_2, a different sign-in from the one being removed, so the call
    // succeeds with true and leaves it alone.
    EXPECT_EQ(code_of(remove_kept_sign_in(*session, old, std::nullopt)), "newer");
    // The same sign-in refreshed meanwhile is still there: not removed.
    KeptSignIn refreshed = f.kept("refresh-3");
    f.keep(refreshed);
    EXPECT_EQ(code_of(remove_kept_sign_in(*session, old, std::nullopt)), "disconnect_unfinished");
    // Same store and same old record as the line before; only the third argument differs, and it
    // changes the failure code from disconnect_unfinished to end_left.
    EXPECT_EQ(code_of(remove_kept_sign_in(*session, old, std::string("x"))), "end_left");
    // An empty record names nothing to remove, so this is a success even though the store still
    // holds refresh-3.
    EXPECT_EQ(code_of(remove_kept_sign_in(*session, KeptSignIn{}, std::nullopt)), "done");
}

TEST(EndFailure, TextsByCode) {
    struct Case {
        std::string_view code, want_code, message;
    };
    // A code without a text of its own, here "anything", comes back as end_unsaved, so the
    // failure's code can differ from the one passed in. All four texts say that nothing was ended
    // or changed, so they only fit a stop before the first lasting step.
    for (const Case& c : {
             Case{"end_busy", "end_busy",
                  "Tavlin Zuzid is busy with this computer's agent sign-ins. Nothing was ended or changed. "
                  "Wait a "
                  "moment, then press End it again."},
             Case{"end_unread", "end_unread",
                  "This computer couldn't read its saved agent sign-in. Nothing was ended or changed. If "
                  "your keyring "
                  "is locked, unlock it, then press End it again."},
             Case{"end_unreached", "end_unreached",
                  "Tavlin could not be reached. Nothing was ended or changed. Check your connection, then "
                  "press End "
                  "it again."},
             Case{"anything", "end_unsaved",
                  "This computer couldn't save that this sign-in is being ended. Nothing was ended or "
                  "changed. Check "
                  "that its disk isn't full, then press End it again."},
         }) {
        const Failure f = end_failure(c.code);
        EXPECT_EQ(f.code, c.want_code);
        EXPECT_EQ(f.message, c.message);
    }
}

}  // namespace
}  // namespace tavlin::credentials
