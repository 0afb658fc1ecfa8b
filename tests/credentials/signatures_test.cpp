/*
 * Exercises signing from the outside: the algorithm table, the reading of DER signatures into r
 * and s, and sign_with_vault_key over a fake HTTP client. A signing test that expects traffic
 * queues the server's answers in the order they will be used, makes the call, then checks the
 * result and what was sent. Approvals add state kept under the client's hooks: the run's asks, the
 * prompt text and a counter of waits. Each rig has its own hooks, so one test's approvals do not
 * show up in another's.
 */
#include "credentials/signatures.hpp"

#include <gtest/gtest.h>

#include "core/encoding.hpp"
#include "credentials/credential_client_fakes.hpp"
#include "credentials/run_budget.hpp"

namespace tavlin::credentials {
namespace {

using client_fakes::answer;
using client_fakes::ClientRig;

// Wraps a tool's structured result in a JSON-RPC reply. The content list stays empty, so whatever
// the signer learns has to come from structuredContent.
Json tool_answer(Json structured) {
    return Json{{"jsonrpc", "2.0"},
                {"id", 1},
                {"result", {{"content", Json::array()}, {"structuredContent", structured}}}};
}

// Each int is narrowed to one byte, so the values must stay within 0 to 255; 256 would silently
// become 0.
Bytes bytes_of(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(Signatures, DigestLengthsByName) {
    struct Case {
        std::string_view name;
        bool known;
        std::size_t length;
    };
    // A length is given even for a name that is refused: X_SHA_384 yields 48 with known false, and
    // ED25519, which names no SHA size, yields 64. A caller therefore has to look at known before
    // relying on length.
    for (const auto& c : std::vector<Case>{{"ECDSA_SHA_256", true, 32},
                                           {"ECDSA_SHA_384", true, 48},
                                           {"RSASSA_PSS_SHA_512", true, 64},
                                           {"RSASSA_PKCS1_V1_5_SHA_256", true, 32},
                                           {"ECDSA_SHA_512", false, 64},
                                           {"ED25519", false, 64},
                                           {"X_SHA_384", false, 48}}) {
        const DigestLen got = digest_len(c.name);
        EXPECT_EQ(got.known, c.known) << c.name;
        EXPECT_EQ(got.length, c.length) << c.name;
    }
    // Feeding "ab" and then "c" must give the same digest as hashing "abc" in one go. The hasher
    // is moved into digest_finish, so it is not used again after that.
    auto hasher = new_digest("ECDSA_SHA_384");
    ASSERT_TRUE(hasher.has_value());
    digest_update(*hasher, byte_view("ab"));
    digest_update(*hasher, byte_view("c"));
    EXPECT_EQ(*digest_finish(std::move(*hasher)), *sha384(byte_view("abc")));
    EXPECT_FALSE(new_digest("ECDSA_SHA_512").has_value());
}

// One row of the DER table: the input and the exact message it must fail with. The good rows all
// decode to the same pair, so they carry no expected values of their own.
struct Der {
    Bytes der;
    std::string error;  // empty: r = 01, s = 02
};

TEST(Signatures, DerEcdsaToSsh) {
    // A signature is 30, a length, then two INTEGERs, each 02, a length and a value. Row two pads
    // r to 00 01 and row three writes the length 6 as 81 06; both still give r = 01. In the row
    // with 02 05, five bytes are claimed where four are left. The value 81 has its top bit set,
    // which DER reads as negative, and 00 is zero, so neither can be r. The last two rows count
    // their extra bytes in the outer length, so they are not trailing bytes and fail with another
    // message.
    const std::vector<Der> cases = {
        {bytes_of({0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}), ""},
        {bytes_of({0x30, 0x07, 0x02, 0x02, 0x00, 0x01, 0x02, 0x01, 0x02}), ""},
        {bytes_of({0x30, 0x81, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}), ""},
        {bytes_of({0x30, 0x05, 0x02, 0x01, 0x01, 0x02, 0x01}), "not a DER ECDSA signature"},
        {bytes_of({0x31, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02}), "not a DER ECDSA signature"},
        {bytes_of({0x30, 0x83, 0x00, 0x00, 0x06, 0x02, 0x01, 0x01}),
         "a DER length this long is not an ECDSA signature"},
        {bytes_of({0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x00}),
         "a DER ECDSA signature with trailing bytes"},
        {bytes_of({0x30, 0x06, 0x04, 0x01, 0x01, 0x02, 0x01, 0x02}), "not a DER INTEGER"},
        {bytes_of({0x30, 0x06, 0x02, 0x83, 0x01, 0x02, 0x01, 0x02}),
         "a DER length this long is not an ECDSA signature"},
        {bytes_of({0x30, 0x06, 0x02, 0x00, 0x02, 0x01, 0x02, 0x00}), "a DER INTEGER out of bounds"},
        {bytes_of({0x30, 0x06, 0x02, 0x05, 0x01, 0x02, 0x01, 0x02}), "a DER INTEGER out of bounds"},
        {bytes_of({0x30, 0x06, 0x02, 0x01, 0x81, 0x02, 0x01, 0x02}), "not an ECDSA signature"},
        {bytes_of({0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x02}), "not an ECDSA signature"},
        {bytes_of({0x30, 0x07, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x05}), "not an ECDSA signature"},
        {bytes_of({0x30, 0x08, 0x02, 0x01, 0x01, 0x02, 0x01, 0x02, 0x02, 0x00}), "not an ECDSA signature"},
    };
    for (const auto& c : cases) {
        auto got = der_ecdsa_to_ssh(c.der);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << hex_encode(c.der) << " " << got.error();
            EXPECT_EQ(got->r, bytes_of({1}));
            EXPECT_EQ(got->s, bytes_of({2}));
        } else {
            ASSERT_FALSE(got.has_value()) << hex_encode(c.der);
            EXPECT_EQ(got.error(), c.error) << hex_encode(c.der);
        }
    }
    // A real signature of our own P-256 key.
    auto key = p256_generate();
    // The signing function takes a finished digest, not the message, so "x" is hashed first.
    auto sig = p256_sign_digest(*key, *sha256(byte_view("x")));
    auto pair = der_ecdsa_to_ssh(*sig);
    ASSERT_TRUE(pair.has_value());
    // r is below the 256-bit group order, so it fits in 32 bytes once the 00 that DER puts before
    // a set top bit is gone. The size is only an upper bound, since a small r is shorter; the
    // check of the front byte would catch a padding byte left in place.
    EXPECT_LE(pair->r.size(), 32u);
    EXPECT_NE(pair->r.front(), 0);
}

// Both refusals have to happen before anything is sent, which the request count of 0 at the end
// shows.
TEST(Signatures, AlgorithmAndDigestAreCheckedFirst) {
    ClientRig rig;
    // The 64 bytes match the length digest_len gives for ECDSA_SHA_512, so only the name can be
    // the reason for this refusal.
    auto unknown = sign_with_vault_key(*rig.client, "k", "ECDSA_SHA_512", Bytes(64), "l", nullptr, false);
    EXPECT_EQ(unknown.error(),
              failure("algorithm_not_allowed",
                      "the algorithm is one of ECDSA_SHA_256, ECDSA_SHA_384, RSASSA_PKCS1_V1_5_SHA_256, "
                      "RSASSA_PSS_SHA_256, RSASSA_PKCS1_V1_5_SHA_512, RSASSA_PSS_SHA_512"));
    auto wrong = sign_with_vault_key(*rig.client, "k", "ECDSA_SHA_256", Bytes(48), "l", nullptr, false);
    EXPECT_EQ(wrong.error(), failure("digest_invalid", "ECDSA_SHA_256 signs a 32-byte digest"));
    EXPECT_EQ(rig.http->count(), 0u);
}

TEST(Signatures, SignedDigestAndItsChecks) {
    const Bytes digest(32, 0xAB);
    const std::string hex = hex_encode(digest);
    struct Case {
        Json signatures;
        std::string error;
    };
    // The first row spells the digest in upper-case hex and is still accepted; AQI= is base64 for
    // the bytes 01 02. The second row answers twice where one digest was asked about, the third
    // names a digest that was not sent, and an empty signature is refused just like a missing one.
    const std::vector<Case> cases = {
        {{{{"digest", "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"},
           {"signature", "AQI="}}},
         ""},
        {{{{"digest", hex}, {"signature", "AQI="}}, {{"digest", hex}, {"signature", "AQI="}}},
         "Corvane's sign answer is for other digests"},
        {{{{"digest", "00"}, {"signature", "AQI="}}}, "Corvane's sign answer is for other digests"},
        {{{{"digest", hex}, {"signature", ""}}}, "Corvane's sign answer carries no signature"},
        {{{{"digest", hex}}}, "Corvane's sign answer carries no signature"},
    };
    for (const auto& c : cases) {
        ClientRig rig;
        // The client's reader checks digests against what it sent; the signer's own check is the
        // one tested here, so the answer goes past the reader only when the digest matches.
        rig.http->queue(answer(200, tool_answer({{"signatures", c.signatures}})));
        auto got = sign_with_vault_key(*rig.client, "k", "ECDSA_SHA_256", digest, "l", nullptr, false);
        if (c.error.empty()) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, bytes_of({1, 2}));
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().code, "unexpected_answer");
        }
    }
}

// The last argument, true, says the call may not wait for a person. An answer that asks for
// approval is then followed by a withdraw_approval request for the same id, and the caller gets
// sign_would_ask instead of a signature.
TEST(Signatures, NeverWaitWithdrawsTheAskWithCancelled) {
    ClientRig rig;
    std::vector<std::string> events;
    set_agent_event_sink([&](std::string_view e) { events.emplace_back(e); });
    rig.http->queue(answer(
        200, tool_answer({{"approval_required", true}, {"approval_id", "ap1"}, {"display_number", 4}})));
    rig.http->queue(answer(200, tool_answer({{"withdrawn", true}, {"approval_id", "ap1"}})));
    bool told = false;
    auto got = sign_with_vault_key(
        *rig.client, "k", "ECDSA_SHA_256", Bytes(32), "git", [&](std::string_view) { told = true; }, true);
    // The sink is not part of the rig and holds a reference to the local events. It is replaced
    // before the first ASSERT, which could leave the test early with the sink still pointing at a
    // dead vector.
    set_agent_event_sink([](std::string_view) {});
    EXPECT_EQ(got.error(),
              failure("sign_would_ask",
                      "this key asked the person to approve the signature, and an agent's run never waits "
                      "for them mid-run, so the ask was withdrawn"));
    // No prompt is shown for an ask that is taken back, and the run's count of asks stays at 0 for
    // the same reason.
    EXPECT_FALSE(told);
    ASSERT_EQ(rig.http->count(), 2u);
    EXPECT_EQ(rig.http->sent.at(1).body["params"],
              (Json{{"name", "withdraw_approval"},
                    {"arguments", {{"approval_id", "ap1"}, {"reason", "cancelled"}}}}));
    EXPECT_EQ(events, (std::vector<std::string>{"sign_would_ask"}));
    EXPECT_EQ(run_approval_state(rig.client->client_hooks).asks, 0u);
}

TEST(Signatures, WaitingForThePersonIsCountedAndShown) {
    ClientRig rig;
    const Bytes digest(32, 0x01);
    const std::string hex = hex_encode(digest);
    rig.http->queue(answer(
        200, tool_answer({{"approval_required", true}, {"approval_id", "ap1"}, {"display_number", 4}})));
    rig.http->queue(answer(200, tool_answer({{"approval_pending", true}})));
    rig.http->queue(answer(200, tool_answer({{"signatures", {{{"digest", hex}, {"signature", "AQ=="}}}}})));
    std::vector<std::string> told;
    std::size_t waits_seen = 0;
    // Replaces the real sleep of the wait. It reads the counter while the signing is in the middle
    // of waiting, then moves the fake clock on so that the wait can make progress. The counter has
    // to be 1 here and 0 again once the call has returned.
    rig.client->pause = [&](Clock::duration d) {
        waits_seen = approval_waits_of(rig.client->client_hooks)->load();
        rig.clock->advance(d);
    };
    auto got = sign_with_vault_key(
        *rig.client, "k", "ECDSA_SHA_256", digest, "git commit",
        [&](std::string_view t) { told.emplace_back(t); }, false);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The prompt is put together from display_number 4, the label "git commit" and eight hex
    // digits of the digest. It is shown once, although the approval was still pending when it was
    // looked at again.
    EXPECT_EQ(
        told,
        (std::vector<std::string>{"Tap 4 on your Tavlin Authenticator. (git commit · digest 01010101)"}));
    // The prompt text, the approval id and the count of asks outlast the signature; only the wait
    // counter goes back down.
    EXPECT_EQ(pending_approval_text(rig.client->client_hooks), told.front());
    const RunApprovals state = run_approval_state(rig.client->client_hooks);
    EXPECT_EQ(state.asks, 1u);
    EXPECT_EQ(state.approval_id, "ap1");
    EXPECT_EQ(waits_seen, 1u);
    EXPECT_EQ(approval_waits_of(rig.client->client_hooks)->load(), 0u);

    // Asked again after the approval.
    ClientRig again;
    // One call follows one approval. The second answer asks again under a new id, and that ends
    // the call with an error rather than a second wait.
    again.http->queue(answer(200, tool_answer({{"approval_required", true}, {"approval_id", "ap1"}})));
    again.http->queue(answer(200, tool_answer({{"approval_required", true}, {"approval_id", "ap2"}})));
    auto twice = sign_with_vault_key(*again.client, "k", "ECDSA_SHA_256", digest, "l", nullptr, false);
    EXPECT_EQ(twice.error(), failure("unexpected_answer", "Corvane asked for approval again"));
}

// As with a call that may not wait, the ask is withdrawn by a second request. The reason sent is
// agent_ended rather than cancelled, and the caller sees run_ended.
TEST(Signatures, AnEndedRunWithdrawsItsAsk) {
    ClientRig rig;
    rig.http->queue(answer(200, tool_answer({{"approval_required", true}, {"approval_id", "ap1"}})));
    rig.http->queue(answer(200, tool_answer({{"withdrawn", true}})));
    Result<Bytes> got = std::unexpected(failure("x", ""));
    // The run's scope has closed by the time the signing asks: its done flag is false.
    enter_run_scope(rig.client->client_hooks, [] {});
    got = sign_with_vault_key(*rig.client, "k", "ECDSA_SHA_256", Bytes(32), "l", nullptr, false);
    EXPECT_EQ(got.error().code, "run_ended");
    ASSERT_EQ(rig.http->count(), 2u);
    EXPECT_EQ(rig.http->sent.at(1).body["params"]["arguments"]["reason"], "agent_ended");
}

}  // namespace
}  // namespace tavlin::credentials
