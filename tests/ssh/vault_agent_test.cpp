/*
 * Exercises the ssh agent that offers and signs with keys held in Corvane, first by calling its
 * functions on an AgentState and later over its real socket. AgentTest supplies a state wired to a
 * fake client, a real P-256 key and a list of the notes the run would see; derived fixtures add a
 * host key, a socket folder or a listing made at the start. Tests change the state's mode, target,
 * items or grants, then compare the answer bytes, the notes and the calls the client received.
 * Reports leave on threads that are joined when the state is destroyed, so tests release the state
 * before reading them.
 */
#include "ssh/vault_agent.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/encoding.hpp"
#include "ssh/agent_plan.hpp"
#include "ssh/agent_test_support.hpp"
#include "ssh/child_process.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/fake_calls.hpp"
#include "ssh/local_socket.hpp"
#include "support/outside_process.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

using testing::FakeCalls;
using testing::FakeSshAgent;
using testing::make_p256_key;
using testing::sign_request;
using testing::userauth_data;

// The host and port a login is declared for. A grant that names the bare host build-01 covers it
// because 22 is the port such a name stands for.
constexpr std::string_view kTarget = "build-01:22";

// An item that meets the conditions for being offered: a signing key, enabled, with sign_digest
// granted. Tests then spoil one field at a time.
Json signing_item(std::string id, std::string openssh, std::string title = "Deploy key") {
    return Json{{"item_id", id},
                {"type", "signing_key"},
                {"title", title},
                {"operations_granted", Json::array({"sign_digest"})},
                {"public_key_openssh", openssh},
                {"key_state", "enabled"}};
}

// The answer to describing a key, with one granted sign_digest grant. Callers vary whether the key
// asks before each use and which hosts the grant names; an empty array means a grant that names no
// host.
Json described_key(bool approve_every_use, Json hosts = Json::array({"build-01"})) {
    return Json{
        {"approve_every_use", approve_every_use},
        {"grants",
         Json::array(
             {Json{{"operations", Json::array({"sign_digest"})}, {"status", "granted"}, {"hosts", hosts}}})}};
}

// Members are destroyed in reverse order, so state goes before notes, calls and the temporary
// home. Threads joined when the state ends may still use the client and the log under that home.
struct AgentTest : ::testing::Test {
    test_support::TempHome home{"tavlin-agent-home-"};
    std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>();
    std::vector<std::string> notes;
    std::shared_ptr<AgentState> state = std::make_shared<AgentState>();
    testing::P256Key p256 = make_p256_key();

    AgentTest() {
        state->client = calls;
        // The sink appends to notes through this, so the expected texts in the tests are whole
        // lines as the run would get them.
        state->note_sink = std::make_shared<const std::function<void(std::string_view)>>(
            [this](std::string_view line) { notes.emplace_back(line); });
        state->declared_target = std::string(kTarget);
        calls->tool_answers["list_credentials"] =
            Json{{"items", Json::array({signing_item("k1", p256.openssh)})}};
        // Answers in the fake are keyed by the tool's name, followed by the item id where one is
        // given. By default k1 signs without asking, so logins to build-01 go through in the modes
        // that need a grant.
        calls->tool_answers["describe_credential:k1"] = described_key(false);
        // Signs for real with the fixture's key and ignores label and may_ask; tests read those
        // from the recorded calls instead.
        calls->signer = [this](std::string_view, std::string_view, const std::vector<Bytes>& digests,
                               std::string_view, bool) -> Result<std::vector<Bytes>> {
            return std::vector<Bytes>{*p256_sign_digest(p256.key, digests.at(0))};
        };
    }

    // Identities answer as (blob, comment) pairs; none for a failure answer.
    std::optional<std::vector<std::pair<Bytes, std::string>>> identities() {
        const Bytes answer = identities_answer(*state);
        // A refused listing is a single FAILURE byte and becomes nullopt, which keeps it apart
        // from an agent that answers properly with zero keys.
        if (answer == Bytes{kAgentFailure}) return std::nullopt;
        EXPECT_EQ(answer.at(0), kAgentIdentitiesAnswer);
        // Skips the type byte. What follows is a 32-bit count and then a blob and a comment for
        // each key; at_end afterwards catches stray bytes behind the last pair.
        WireReader reader(ByteView(answer).subspan(1));
        const std::uint32_t count = *reader.u32();
        std::vector<std::pair<Bytes, std::string>> out;
        for (std::uint32_t i = 0; i < count; ++i) {
            auto blob = reader.string();
            auto comment = reader.string();
            out.emplace_back(Bytes(blob->begin(), blob->end()), to_string(*comment));
        }
        EXPECT_TRUE(reader.at_end());
        return out;
    }

    // Gives the bare answer with its type byte at index 0 and no length in front; the length is
    // added only when answers travel over the socket.
    Bytes sign(ByteView blob, ByteView data, std::uint32_t flags = 0) {
        return answer_sign_request(*state, sign_request(blob, data, flags));
    }
};

// ---- identities ----------------------------------------------------------------------------

TEST_F(AgentTest, CertificateIsTheOnlyIdentityWhateverTheMode) {
    // Just the item id and the blob are filled in. The blob is not a readable key, so the
    // algorithm name expected below cannot have been parsed from it.
    auto certificate = std::make_shared<IssuedCertificate>();
    certificate->item_id = "srv";
    certificate->certificate_blob = to_bytes("cert-blob");
    state->certificate = certificate;
    for (AgentMode mode : {AgentMode::offer_granted, AgentMode::require_granted, AgentMode::interactive,
                           AgentMode::login_only}) {
        state->mode = mode;
        auto listed = list_agent_identities(*state);
        ASSERT_TRUE(listed);
        ASSERT_EQ(listed->size(), 1u);
        EXPECT_EQ((*listed)[0].comment, "short-lived certificate");
        EXPECT_EQ((*listed)[0].algorithm, "ssh-ed25519-cert-v01@openssh.com");
        EXPECT_EQ((*listed)[0].key_blob, to_bytes("cert-blob"));
    }
    // With a certificate at hand none of the four modes asks the client for the vault's keys.
    EXPECT_TRUE(calls->calls.empty());
    // The item id in brackets is added when the identities answer is written;
    // list_agent_identities gives the bare comment.
    EXPECT_EQ(identities()->at(0).second, "short-lived certificate (tavlin srv)");
}

TEST_F(AgentTest, LoginOnlyWithoutKeyAgentOffersNothing) {
    state->mode = AgentMode::login_only;
    // An empty list, not a refusal: in this mode there is nothing to offer and nothing went wrong.
    EXPECT_EQ(identities(), (std::vector<std::pair<Bytes, std::string>>{}));
    EXPECT_TRUE(calls->calls.empty());
}

TEST_F(AgentTest, KeyWithoutSignGrantGivesOneNoteHoweverOftenAsked) {
    Json item = signing_item("k1", p256.openssh);
    item["operations_granted"] = Json::array({"describe"});
    calls->tool_answers["list_credentials"] = Json{{"items", Json::array({item})}};
    state->mode = AgentMode::interactive;
    // The key is listed but its grant lacks sign_digest, so it is left out. ssh may ask for
    // identities repeatedly, and the note is still given once per state.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(identities()->empty());
    EXPECT_EQ(notes, (std::vector<std::string>{std::string(texts::no_sign_grant_note)}));
    EXPECT_EQ(calls->calls_named("list_credentials").at(0).arguments, (Json{{"type", "signing_key"}}));
}

TEST_F(AgentTest, CommentsFromTitles) {
    // The bytes C2 A0 are a no-break space in UTF-8.
    std::string no_break = "Deploy\xC2\xA0key";
    const std::string long_title(100, 'x');
    calls->tool_answers["list_credentials"] = Json{{"items", Json::array({
                                                                 signing_item("a", p256.openssh, long_title),
                                                                 signing_item("b", p256.openssh, "\t\n\t"),
                                                                 signing_item("c", p256.openssh, no_break),
                                                                 [&] {
                                                                     // A lambda called on the spot, so the item without a
                                                                     // title can be built inside the list.
                                                                     Json j = signing_item("d", p256.openssh);
                                                                     j.erase("title");
                                                                     return j;
                                                                 }(),
                                                             })}};
    state->mode = AgentMode::interactive;
    auto listed = list_agent_identities(*state);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 4u);
    // Titles are cut at 80 characters. One made of tabs and newlines has nothing left after
    // cleaning and falls back to "signing key", as an absent title does, and the no-break space is
    // dropped without putting a plain space in its place.
    EXPECT_EQ((*listed)[0].comment, std::string(80, 'x'));
    EXPECT_EQ((*listed)[1].comment, "signing key");
    EXPECT_EQ((*listed)[2].comment, "Deploykey");
    EXPECT_EQ((*listed)[3].comment, "signing key");
    // The item id is added after the cut, so the full comment here is 80 + 11 = 91 characters
    // long.
    EXPECT_EQ(identities()->at(0).second, std::string(80, 'x') + " (tavlin a)");
}

TEST_F(AgentTest, WhichListedKeysCount) {
    // A well-formed Ed25519 key, left out all the same: of these items only an ECDSA one is
    // offered.
    Json ed25519 = signing_item("ed", "ssh-ed25519 " + base64_encode(testing::ed25519_blob(1)));
    Json disabled = signing_item("off", p256.openssh);
    disabled["key_state"] = "disabled";
    // The text says ECDSA but the blob inside is of another type; such an item is skipped instead
    // of trusting the label.
    Json mislabeled = signing_item("bad", "ecdsa-sha2-nistp256 " + base64_encode(testing::rsa_like_blob()));
    Json not_base64 = signing_item("b64", "ecdsa-sha2-nistp256 ***");
    Json server = signing_item("srv", p256.openssh);
    server["type"] = "server";
    Json no_state = signing_item("ok", p256.openssh);
    // An absent key_state does not exclude a key; this is the one item expected to remain. The
    // string and the number at the end of the list are passed over without failing the whole
    // listing.
    no_state.erase("key_state");
    calls->tool_answers["list_credentials"] =
        Json{{"items", Json::array({ed25519, disabled, mislabeled, not_base64, server, no_state, "x", 1})}};
    state->mode = AgentMode::interactive;
    auto listed = list_agent_identities(*state);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].item_id, "ok");

    // With key_item set, the listing is narrowed to that id although k0 is just as usable.
    state->key_item = "k1";
    calls->tool_answers["list_credentials"] =
        Json{{"items", Json::array({signing_item("k0", p256.openssh), signing_item("k1", p256.openssh)})}};
    listed = list_agent_identities(*state);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].item_id, "k1");
}

TEST_F(AgentTest, OfferGrantedNeedsATargetTheGrantCoversWithoutAsking) {
    state->mode = AgentMode::offer_granted;
    EXPECT_EQ(identities()->size(), 1u);  // the grant names build-01, which is build-01:22

    state->declared_target.reset();
    // Without a declared host there is nothing to hold the grant against, so the mode offers no
    // key.
    EXPECT_TRUE(identities()->empty());

    for (AgentMode mode : {AgentMode::offer_granted, AgentMode::require_granted, AgentMode::interactive}) {
        // A new state each time, because a state remembers how a key was described and would
        // otherwise go on using the earlier answer that did not ask.
        auto fresh = std::make_shared<AgentState>();
        fresh->client = calls;
        fresh->declared_target = std::string(kTarget);
        fresh->mode = mode;
        calls->tool_answers["describe_credential:k1"] = described_key(true);
        auto listed = list_agent_identities(*fresh);
        // A key that asks before each use is offered only in interactive mode, where a person is
        // there to answer.
        EXPECT_EQ(listed->size(), mode == AgentMode::interactive ? 1u : 0u) << static_cast<int>(mode);
    }
}

TEST_F(AgentTest, GrantCoverageTable) {
    // granted_server is the host and port of a server already granted to the run, if there is one;
    // covers is the expected result.
    struct Case {
        Json answer;
        std::string target;
        std::optional<std::string> granted_server;
        bool covers;
    };
    // A star does not open every host by itself. It counts when the target equals granted_server:
    // web:22 with web:22 passes, while build-01:22 with web:22, or no granted server at all, does
    // not.
    const Json star = described_key(false, Json::array({"*"}));
    // A bare host stands for port 22, so build-01 does not cover build-01:2222. A grant without
    // hosts behaves like the star when the target is the granted server.
    const Case cases[] = {
        {described_key(false), "build-01:22", std::nullopt, true},
        {described_key(false), "build-01:2222", std::nullopt, false},
        {described_key(true), "build-01:22", std::nullopt, false},
        {[] {
             Json j = described_key(false);
             // An absent approve_every_use is read as a key that asks, so the grant does not cover
             // the host.
             j.erase("approve_every_use");
             return j;
         }(),
         "build-01:22", std::nullopt, false},
        {star, "web:22", "web:22", true},
        {star, "build-01:22", "web:22", false},
        {star, "web:22", std::nullopt, false},
        {described_key(false, Json::array()), "web:22", "web:22", true},
        {[] {
             Json j = described_key(false);
             j["grants"][0]["status"] = "revoked";
             return j;
         }(),
         "build-01:22", std::nullopt, false},
        {[] {
             Json j = described_key(false);
             // An absent status is read as granted, the opposite lean from approve_every_use; a
             // status of revoked is what excludes the grant.
             j["grants"][0].erase("status");
             return j;
         }(),
         "build-01:22", std::nullopt, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(grant_covers_host(c.answer, c.target, c.granted_server), c.covers)
            << c.answer.dump() << " " << c.target;
}

TEST_F(AgentTest, DescribesEachKeyOncePerRunEvenWhenItFails) {
    state->mode = AgentMode::offer_granted;
    // The description fails the first time and would succeed the second time. The list stays empty
    // because the failure is remembered for the run, and one recorded call shows that no retry was
    // made.
    calls->tool_answers["describe_credential:k1"] = std::unexpected(failure("cvn_unreachable", "down"));
    EXPECT_TRUE(identities()->empty());
    calls->tool_answers["describe_credential:k1"] = described_key(false);
    EXPECT_TRUE(identities()->empty());
    EXPECT_EQ(calls->calls_named("describe_credential").size(), 1u);
}

TEST_F(AgentTest, LoginKeysComeFirstUnlessTheRunSaysOtherwise) {
    // The comment given by the key agent is not passed on; the list shows a fixed one for login
    // keys. The signing callback returns nothing because this test does not sign.
    FakeSshAgent key_agent({{testing::ed25519_blob(7), "ignored"}}, [](const Bytes&) { return Bytes{}; });
    state->key_agent = key_agent.agent;
    state->mode = AgentMode::interactive;
    auto listed = identities();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].second, "Tavlin Zuzid login key");
    EXPECT_EQ((*listed)[1].second, "Deploy key (tavlin k1)");
    state->login_key_first = false;
    listed = identities();
    EXPECT_EQ((*listed)[0].second, "Deploy key (tavlin k1)");
    EXPECT_EQ((*listed)[1].second, "Tavlin Zuzid login key");

    // Login-key-only: Corvane is not asked.
    const std::size_t asked = calls->calls.size();
    // Marks the run as using the login's key alone. The vault's key drops out of the list, and the
    // number of calls shows that the client was not even asked.
    key_agent.agent->login_key_only = true;
    EXPECT_EQ(identities()->size(), 1u);
    EXPECT_EQ(calls->calls.size(), asked);

    // A failed listing leaves the login keys.
    key_agent.agent->login_key_only = false;
    calls->tool_answers["list_credentials"] =
        std::unexpected(failure("cvn_unreachable", "Corvane did not answer"));
    EXPECT_EQ(identities()->size(), 1u);
    // No note here, as the login keys still give ssh something to try. The next test has none, and
    // the same failure then becomes a refusal with a note.
    EXPECT_TRUE(notes.empty());
}

TEST_F(AgentTest, FailedListingWithoutLoginKeysIsASignatureRefusal) {
    calls->tool_answers["list_credentials"] =
        std::unexpected(failure("cvn_unreachable", "Corvane did not answer"));
    EXPECT_EQ(identities(), std::nullopt);
    EXPECT_EQ(notes,
              (std::vector<std::string>{"ssh signature refused — cvn_unreachable: Corvane did not answer"}));
}

// ---- sign requests -------------------------------------------------------------------------

TEST_F(AgentTest, MalformedRequestsAnswerFailureWithALineAndNoNote) {
    // A request that cannot be read, or that contradicts itself, gets FAILURE and a line on
    // standard error. Refusals of well-formed requests go to the notes instead, which is why notes
    // must stay empty.
    struct Case {
        Bytes request;
        std::string reason;
    };
    const Bytes data = userauth_data("deploy", "ecdsa-sha2-nistp256", p256.blob);
    Bytes trailing = sign_request(p256.blob, data, 0);
    trailing.push_back(0);
    // The first row announces a 9-byte string and holds one byte. The second stops before the
    // data, the third has two of the four flag bytes, and trailing has one byte more than a
    // complete request.
    const Case cases[] = {
        {Bytes{0, 0, 0, 9, 1}, "a truncated string"},
        {ssh_string(p256.blob), "a truncated string"},
        {testing::concat({ssh_string(p256.blob), ssh_string(data), Bytes{0, 0}}), "a truncated number"},
        {trailing, "a malformed sign request"},
        {sign_request(testing::ed25519_blob(3), data, 0), "a key this agent does not offer"},
        {sign_request(p256.blob, Bytes{1, 2, 3}, 0), "a truncated string"},
        {sign_request(p256.blob, userauth_data("deploy", "ecdsa-sha2-nistp256", testing::ed25519_blob(3)), 0),
         "the userauth request is for another key or algorithm"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        const Bytes answer = answer_sign_request(*state, c.request);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(answer, Bytes{kAgentFailure});
        EXPECT_EQ(err, "tavlin: ssh-agent: a request answered FAILURE (" + c.reason + ")\n");
    }
    EXPECT_TRUE(notes.empty());
}

TEST_F(AgentTest, UserauthReaderReasons) {
    const Bytes blob = p256.blob;
    Bytes wrong_type = userauth_data("u", "a", blob);
    // The session id takes 4 + 32 bytes, so index 36 is the message type. Turning it from 50 into
    // 51 makes it another kind of message.
    wrong_type[36] = 51;
    Bytes no_signature = userauth_data("u", "a", blob);
    // Adds up the fields in front of the flag: session id 36, type 1, user "u" 5, service
    // "ssh-connection" 18 and method "publickey" 13, so the flag that says a signature follows is
    // byte 73.
    const std::size_t flag_at = 4 + 32 + 1 + 4 + 1 + 4 + 14 + 4 + 9;
    no_signature[flag_at] = 0;
    Bytes trailing = userauth_data("u", "a", blob);
    trailing.push_back(1);
    const Bytes whole = userauth_data("u", "a", blob);
    // Dropping three bytes leaves the last string, the key blob, shorter than its length says.
    const Bytes cut(whole.begin(), whole.end() - 3);
    Bytes service = ssh_string(std::string(32, 's'));
    service.push_back(50);
    put_string(service, "u");
    // Names another service and ends there. The reason is about the kind of request and not a
    // truncated string, so the service is judged before the method is read.
    put_string(service, "ssh-userauth");
    struct Case {
        Bytes data;
        std::string reason;
    };
    const Case cases[] = {
        {wrong_type, "not an SSH userauth request"},
        {no_signature, "a publickey userauth request without a signature"},
        {trailing, "trailing bytes after the userauth request"},
        {service, "not a publickey userauth request"},
        {cut, "a truncated string"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_userauth_request(c.data).error(), c.reason);
    // With a fourth argument the request is the host-bound kind, which also carries the server's
    // host key. The known-hosts and pin checks further down rely on that field.
    auto hostbound = read_userauth_request(userauth_data("u", "alg", blob, to_bytes("hostkey")));
    ASSERT_TRUE(hostbound);
    EXPECT_EQ(hostbound->user, "u");
    EXPECT_EQ(hostbound->algorithm, "alg");
    EXPECT_EQ(hostbound->host_key, to_bytes("hostkey"));
}

TEST_F(AgentTest, SignsAnEcdsaLoginThroughCorvaneWithItsLabel) {
    state->mode = AgentMode::offer_granted;
    // Gives the run a server item that grants ssh_login on build-01, next to the key's own grant
    // for that host.
    state->server_item = "srv";
    calls->tool_answers["describe_credential:srv"] =
        Json{{"operations_granted", Json::array({"ssh_login"})}, {"ssh_host", "build-01"}};
    const Bytes data = userauth_data("deploy", "ecdsa-sha2-nistp256", p256.blob);
    const Bytes answer = sign(p256.blob, data);
    ASSERT_EQ(answer.at(0), kAgentSignResponse) << (notes.empty() ? "" : notes[0]);
    const auto signs = calls->calls_named("sign_with_vault_key");
    ASSERT_EQ(signs.size(), 1u);
    // The label is what a person would see of the signature: the user from the signed data and the
    // declared host with its port.
    EXPECT_EQ(signs[0].arguments["label"], "ssh: deploy@build-01:22");
    EXPECT_EQ(signs[0].arguments["algorithm"], "ECDSA_SHA_256");
    // In the offer_granted mode the signature must not wait for a person, so the client is told
    // not to ask.
    EXPECT_EQ(signs[0].arguments["may_ask"], false);
    EXPECT_EQ(calls->confirm_sign_in_calls, 1);

    // The blob is string name, string(mpint r, mpint s), and verifies against the key.
    WireReader reader(ByteView(answer).subspan(1));
    auto blob = reader.string();
    WireReader inner(*blob);
    EXPECT_EQ(text_view(*inner.string()), "ecdsa-sha2-nistp256");
    auto pair = inner.string();
    WireReader numbers(*pair);
    auto r = numbers.string();
    auto s = numbers.string();
    ASSERT_TRUE(r && s && numbers.at_end());
    // An SSH mpint has no needless zero in front: a leading zero is allowed only when the next
    // byte has its top bit set, where it keeps the number positive.
    EXPECT_TRUE(r->empty() || (*r)[0] != 0 || ((*r).size() > 1 && ((*r)[1] & 0x80)));
}

TEST_F(AgentTest, ConfirmSignInFailureWithholdsASignatureCorvaneMade) {
    state->mode = AgentMode::interactive;
    calls->confirm_sign_in_answer = std::unexpected(failure("sign_in_changed", "changed"));
    EXPECT_EQ(sign(p256.blob, userauth_data("deploy", "ecdsa-sha2-nistp256", p256.blob)),
              Bytes{kAgentFailure});
    // The client did sign once. The sign-in is confirmed after that, and its failure holds the
    // finished signature back, so ssh sees FAILURE.
    EXPECT_EQ(calls->calls_named("sign_with_vault_key").size(), 1u);
    EXPECT_EQ(notes, (std::vector<std::string>{"ssh signature refused — sign_in_changed: changed"}));
}

TEST_F(AgentTest, RsaAlgorithmsByFlags) {
    const Bytes rsa = testing::rsa_like_blob();
    calls->tool_answers["list_credentials"] =
        Json{{"items", Json::array({signing_item("rsa", "ssh-rsa " + base64_encode(rsa))})}};
    calls->tool_answers["describe_credential:rsa"] = described_key(false);
    // Returns 256 fixed bytes, the size of a 2048-bit RSA signature, since the test is about names
    // and flags and does not verify anything.
    calls->signer = [](std::string_view, std::string_view, const std::vector<Bytes>&, std::string_view,
                       bool) -> Result<std::vector<Bytes>> { return std::vector<Bytes>{Bytes(256, 0x42)}; };
    state->mode = AgentMode::interactive;

    // With no flag set, ssh asks for the old SHA-1 form. That is a refusal with a note and no
    // switch to a stronger hash.
    EXPECT_EQ(sign(rsa, userauth_data("deploy", "ssh-rsa", rsa), 0), Bytes{kAgentFailure});
    EXPECT_EQ(notes.back(),
              "ssh signature refused — algorithm_not_allowed: ssh asked for an ssh-rsa (SHA-1) signature; "
              "the agent signs rsa-sha2-256/512 only");

    // Both flags are set and SHA-512 is chosen; the request names rsa-sha2-512 to match.
    const Bytes answer =
        sign(rsa, userauth_data("deploy", "rsa-sha2-512", rsa), kRsaSha256Flag | kRsaSha512Flag);
    ASSERT_EQ(answer.at(0), kAgentSignResponse);
    EXPECT_EQ(calls->calls_named("sign_with_vault_key").back().arguments["algorithm"],
              "RSASSA_PKCS1_V1_5_SHA_512");
    // RSA signatures are carried byte for byte, without the change from DER to two mpints that
    // ECDSA ones go through.
    const Bytes expected = testing::concat({ssh_string("rsa-sha2-512"), ssh_string(Bytes(256, 0x42))});
    EXPECT_EQ(answer, testing::concat({Bytes{kAgentSignResponse}, ssh_string(expected)}));

    EXPECT_EQ(sign(rsa, userauth_data("deploy", "rsa-sha2-256", rsa), kRsaSha256Flag).at(0),
              kAgentSignResponse);
    EXPECT_EQ(calls->calls_named("sign_with_vault_key").back().arguments["algorithm"],
              "RSASSA_PKCS1_V1_5_SHA_256");

    ::testing::internal::CaptureStderr();
    // The signed data says rsa-sha2-256 while the flag asks for SHA-512. The algorithm follows
    // from the flags and must agree with the data, so this counts as a malformed request.
    EXPECT_EQ(sign(rsa, userauth_data("deploy", "rsa-sha2-256", rsa), kRsaSha512Flag), Bytes{kAgentFailure});
    EXPECT_NE(
        ::testing::internal::GetCapturedStderr().find("the userauth request is for another key or algorithm"),
        std::string::npos);
}

TEST_F(AgentTest, GitAndFileSignatures) {
    state->mode = AgentMode::interactive;
    // Git and file signatures need no host. The login at the end of the test shows what is refused
    // once the declared target is gone.
    state->declared_target.reset();
    const Bytes answer = sign(p256.blob, testing::sshsig_data("git", "sha512", 64));
    ASSERT_EQ(answer.at(0), kAgentSignResponse);
    // The label shows the first 8 bytes of the message hash as 16 hex digits, not the full 64
    // bytes.
    EXPECT_EQ(calls->calls_named("sign_with_vault_key").back().arguments["label"],
              "sshsig git: sha512 abababababababab");

    // A namespace other than git or file is a refusal with a note, whereas the hash the agent does
    // not take, further down, is treated as malformed and goes to standard error.
    EXPECT_EQ(sign(p256.blob, testing::sshsig_data("ssh", "sha512", 64)), Bytes{kAgentFailure});
    EXPECT_EQ(
        notes.back(),
        "ssh signature refused — sshsig_namespace_not_allowed: the agent signs git and file signatures only");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sign(p256.blob, testing::sshsig_data("git", "sha384", 48)), Bytes{kAgentFailure});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tavlin: ssh-agent: a request answered FAILURE (an SSHSIG hash the agent does not take)\n");

    // A login without a declared host.
    EXPECT_EQ(sign(p256.blob, userauth_data("deploy", "ecdsa-sha2-nistp256", p256.blob)),
              Bytes{kAgentFailure});
    EXPECT_EQ(notes.back(),
              "ssh login refused — login_not_declared: this agent signs git / file signatures only "
              "(--sshsig); name the host (--host) to sign a login");
}

TEST_F(AgentTest, SshsigReaderReasons) {
    struct Case {
        Bytes data;
        std::string reason;
    };
    // One byte behind an otherwise complete blob has to be noticed.
    Bytes trailing = testing::sshsig_data("git", "sha256", 32);
    trailing.push_back(0);
    // The explicit 13 keeps the zero bytes in the view, as a view made from the bare literal would
    // end at the first one. It leaves three bytes after a length that announces five. In the last
    // row the hash name is allowed, but sha256 goes with 32 bytes and not 64.
    const Case cases[] = {
        {to_bytes("SSHSIH"), "not an SSHSIG blob"},
        {to_bytes(std::string_view("SSHSIG\0\0\0\x05gi", 13)), "a truncated string"},
        {trailing, "trailing bytes after the SSHSIG blob"},
        {testing::sshsig_data("git", "sha256", 32, "r"), "an SSHSIG blob with a reserved field"},
        {testing::sshsig_data("\xff", "sha256", 32), "a namespace that is not text"},
        {testing::sshsig_data("ssh", "sha256", 32), "an SSHSIG namespace the agent does not sign for"},
        {testing::sshsig_data("file", "\xff", 32), "a hash that is not text"},
        {testing::sshsig_data("file", "sha384", 48), "an SSHSIG hash the agent does not take"},
        {testing::sshsig_data("file", "sha256", 64), "an SSHSIG message hash of the wrong length"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_sshsig_request(c.data).error(), c.reason);
    EXPECT_EQ(parse_sshsig_request(testing::sshsig_data("file", "sha256", 32))->name_space, "file");
}

TEST_F(AgentTest, SignWouldAskIsWithdrawnRefusedAndReportedOnce) {
    state->mode = AgentMode::offer_granted;
    state->server_item = "srv";
    calls->tool_answers["describe_credential:srv"] =
        Json{{"operations_granted", Json::array({"ssh_login"})}, {"ssh_host", "build-01"}};
    // The client itself declines because it would have to ask. The check on may_ask shows that the
    // agent did not permit asking in this mode.
    calls->signer = [](std::string_view, std::string_view, const std::vector<Bytes>&, std::string_view,
                       bool may_ask) -> Result<std::vector<Bytes>> {
        EXPECT_FALSE(may_ask);
        return std::unexpected(failure("sign_would_ask", texts::sign_would_ask_message));
    };
    const Bytes data = userauth_data("deploy", "ecdsa-sha2-nistp256", p256.blob);
    EXPECT_EQ(sign(p256.blob, data), Bytes{kAgentFailure});
    EXPECT_EQ(sign(p256.blob, data), Bytes{kAgentFailure});
    EXPECT_EQ(notes.back(),
              "ssh signature refused — sign_would_ask: " + std::string(texts::sign_would_ask_message));
    state.reset();  // joins the report threads
    // Two refusals of the same key lead to one report. It names the server item, the code and the
    // key, so the person can find the setting to change.
    ASSERT_EQ(calls->reports.size(), 1u);
    EXPECT_EQ(calls->reports[0],
              (Json{{"item_id", "srv"}, {"code", "sign_would_ask"}, {"key_item_id", "k1"}}));
}

TEST_F(AgentTest, KeyThatAsksEveryTimeIsRefusedBeforeCorvaneIsAskedInAgentRuns) {
    // Interactive: no refusal, no report; the signature may wait for the person.
    calls->tool_answers["describe_credential:k1"] = described_key(true);
    state->mode = AgentMode::interactive;
    state->server_item = "srv";
    calls->tool_answers["describe_credential:srv"] =
        Json{{"operations_granted", Json::array({"ssh_login"})}, {"ssh_host", "build-01"}};
    EXPECT_EQ(sign(p256.blob, userauth_data("deploy", "ecdsa-sha2-nistp256", p256.blob)).at(0),
              kAgentSignResponse);
    // In interactive mode the client may ask, so a key that wants approval each time can still
    // sign.
    EXPECT_EQ(calls->calls_named("sign_with_vault_key").back().arguments["may_ask"], true);

    // An agent's run: the policy refuses and reports (the key is not even offered, so it is
    // named by a state that offers every key).
    auto report_state = std::make_shared<AgentState>();
    report_state->client = calls;
    report_state->server_item = "srv";
    report_state->mode = AgentMode::require_granted;
    // Called directly, as a key like this would not be offered in this mode and a sign request
    // could not reach the check.
    auto refused = refuse_sign_would_ask(*report_state, Json{{"item_id", "k1"}, {"approve_every_use", true}},
                                         std::nullopt, std::nullopt);
    EXPECT_EQ(refused.error(), failure("sign_would_ask", texts::sign_would_ask_message));
    // Releasing the state joins its report threads, so the list can be read without a race. The
    // single entry also proves that the interactive signature above reported nothing.
    report_state.reset();
    ASSERT_EQ(calls->reports.size(), 1u);
    EXPECT_EQ(calls->reports[0]["code"], "sign_would_ask");
}

TEST_F(AgentTest, LoginHostGrantChecks) {
    // granted is the server the run is already allowed to log in to; an empty refusal means that
    // the login passes.
    struct Case {
        Json answer;
        std::optional<std::string> granted;
        std::optional<Failure> refusal;
    };
    const Json none = Json{{"approve_every_use", false}, {"grants", Json::array()}};
    // A key that does not ask needs a grant naming the host, or a granted server equal to the
    // target. A key that asks passes without a named host, as the person sees each login. The last
    // row matches "BUILD-01." with build-01, so letter case and a final dot are ignored.
    const Case cases[] = {
        {none, std::nullopt, failure("no_grant", texts::no_sign_grant_message)},
        {described_key(false, Json::array()), "build-01:22", std::nullopt},
        {described_key(false, Json::array({"*"})), std::nullopt,
         failure("host_not_granted",
                 "This key signs without asking and its grant names no SSH host, so nobody would "
                 "see that this login is for build-01:22. The person turns 'ask before every "
                 "signature' back on for the key in their console.")},
        {described_key(true, Json::array()), std::nullopt, std::nullopt},
        {described_key(false, Json::array({"web-01"})), std::nullopt,
         failure("host_not_granted", "The sign grant does not name build-01:22.")},
        {described_key(false, Json::array({"BUILD-01.", "web-01"})), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        auto checked = check_login_host_grant(c.answer, kTarget, c.granted);
        if (c.refusal)
            EXPECT_EQ(checked.error(), *c.refusal) << c.answer.dump();
        else
            EXPECT_TRUE(checked) << c.answer.dump() << " " << failure_text(checked.error());
    }
    // Git and file signatures have a check of their own, and it refuses a key without a grant
    // under the same code.
    EXPECT_EQ(check_sshsig_grant(none).error().code, "no_grant");
}

TEST_F(AgentTest, LoginOnlyRunRefusesVaultKeysAndReports) {
    state->mode = AgentMode::login_only;
    state->server_item = "srv";
    // Events are counted for the whole process and other tests may have added some, so the test
    // compares the difference.
    const std::uint64_t before = agent_event_count("vault_identity_not_offered");
    EXPECT_EQ(sign(p256.blob, userauth_data("deploy", "ecdsa-sha2-nistp256", p256.blob)),
              Bytes{kAgentFailure});
    EXPECT_EQ(notes.back(), "ssh signature refused — vault_identity_not_offered: " +
                                std::string(texts::vault_identity_not_offered_message));
    EXPECT_EQ(agent_event_count("vault_identity_not_offered"), before + 1);
    state.reset();
    ASSERT_EQ(calls->reports.size(), 1u);
    // Unlike the report for a key that would ask, this one names no key, only the server item and
    // the code.
    EXPECT_EQ(calls->reports[0], (Json{{"item_id", "srv"}, {"code", "vault_identity_not_offered"}}));
    // The event reached the diagnostic log.
    std::ifstream log(home.path() / ".local/state/ai.tavlin.vault/tavlin-vault.log");
    // The log lies under the temporary home. It is read after the state has been released.
    const std::string text((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(text.find("agent ssh: vault_identity_not_offered"), std::string::npos) << text;
}

TEST_F(AgentTest, LoginKeyPath) {
    const Bytes login = testing::ed25519_blob(9);
    // A complete answer as ssh-agent would give it. The test later expects the same bytes back, so
    // the agent must not repack the signature.
    Bytes reply_payload{kAgentSignResponse};
    put_string(reply_payload, to_bytes("from-ssh-agent"));
    // Signs when asked to and answers FAILURE to other requests. Each framed reply carries the
    // length in front that the agent protocol uses.
    FakeSshAgent key_agent({{login, "k"}}, [&](const Bytes& request) {
        return request.at(0) == kAgentSignRequest ? FakeSshAgent::framed(reply_payload)
                                                  : FakeSshAgent::framed(Bytes{kAgentFailure});
    });
    state->key_agent = key_agent.agent;
    state->mode = AgentMode::login_only;

    // Signed by the login's key, passed on unchanged.
    const Bytes data = userauth_data("deploy", "ssh-ed25519", login);
    EXPECT_EQ(sign(login, data, 0), reply_payload);
    EXPECT_EQ(key_agent.requests.size(), 1u);
    // The sign-in is confirmed for the login's own key too, not just for keys held in Corvane.
    EXPECT_EQ(calls->confirm_sign_in_calls, 1);

    // Never an SSHSIG, never for another key; neither reaches the key agent.
    EXPECT_EQ(sign(login, testing::sshsig_data("git", "sha256", 32)), Bytes{kAgentFailure});
    EXPECT_EQ(notes.back(),
              "ssh signature refused — key_login_only: the login's key signs a login to its server, "
              "never a git or file signature");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sign(login, userauth_data("deploy", "ssh-ed25519", testing::ed25519_blob(8))),
              Bytes{kAgentFailure});
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("(the userauth request is for another key)"),
              std::string::npos);
    // Still one request from the successful login: both refusals were decided before anything was
    // passed to the key agent.
    EXPECT_EQ(key_agent.requests.size(), 1u);

    // With the login-key-only mark, another key is "key_item_only"; without a host, no login.
    key_agent.agent->login_key_only = true;
    EXPECT_EQ(sign(p256.blob, userauth_data("deploy", "ecdsa-sha2-nistp256", p256.blob)),
              Bytes{kAgentFailure});
    // The same P-256 key that other tests sign with is refused here because of the mark on the key
    // agent, before its grants matter.
    EXPECT_EQ(notes.back(),
              "ssh signature refused — key_item_only: this run signs in with the login's own key only");
    // Even the login's own key needs a declared host, or there is no server the login could belong
    // to.
    state->declared_target.reset();
    EXPECT_EQ(sign(login, data), Bytes{kAgentFailure});
    EXPECT_EQ(notes.back(),
              "ssh login refused — login_not_declared: the login's key signs a login to its own server only");
}

TEST_F(AgentTest, LoginKeyRefusedByTheKeyAgent) {
    const Bytes login = testing::ed25519_blob(9);
    FakeSshAgent key_agent({{login, "k"}},
                           [](const Bytes&) { return FakeSshAgent::framed(Bytes{kAgentFailure}); });
    state->key_agent = key_agent.agent;
    // The key agent's own FAILURE is not just passed on: a note explains to the run why the login
    // did not go through.
    EXPECT_EQ(sign(login, userauth_data("deploy", "ssh-ed25519", login)), Bytes{kAgentFailure});
    EXPECT_EQ(notes.back(), "ssh login refused — key_refused: the login's key could not sign this login");
}

// ---- host keys -------------------------------------------------------------------------------

struct HostKeyTest : AgentTest {
    test_support::TempDir dir{"tavlin-agent-hosts-"};
    // The same host key in two forms: the wire bytes that a host-bound request carries, and the
    // "type base64" text that a known_hosts line holds.
    Bytes host_blob;
    std::string host_line;

    HostKeyTest() {
        const std::filesystem::path key = dir.path() / "host";
        // A real Ed25519 key without a passphrase, made by ssh-keygen.
        run_captured({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
        // The .pub line is type, base64 and a comment; reading two words leaves the comment out.
        std::ifstream in(key.string() + ".pub");
        std::string type, b64;
        in >> type >> b64;
        host_line = type + " " + b64;
        host_blob = *base64_decode(b64);
        // Points the check at the test's own file in place of the list of files that was there.
        state->known_hosts.files = {dir.path() / "known_hosts"};
    }
    // Replaces the whole file on each call, so a test sets the complete state each time; an empty
    // text leaves an empty file.
    void known(std::string_view text) { std::ofstream(dir.path() / "known_hosts") << text; }
    Bytes hostbound() { return userauth_data("deploy", "ecdsa-sha2-nistp256", p256.blob, host_blob); }
};

TEST_F(HostKeyTest, KnownHostsDecideWithoutAPin) {
    state->mode = AgentMode::interactive;
    known("build-01 " + host_line + "\n");
    EXPECT_EQ(sign(p256.blob, hostbound()).at(0), kAgentSignResponse);

    // The host's key is listed as good and as revoked at once. The revocation decides.
    known("build-01 " + host_line + "\n@revoked build-01 " + host_line + "\n");
    EXPECT_EQ(sign(p256.blob, hostbound()), Bytes{kAgentFailure});
    EXPECT_EQ(notes.back(),
              "ssh login refused — host_key_revoked: build-01:22's host key is marked revoked in your "
              "known_hosts — the login was not signed");

    // The host is known under another key, which is a mismatch. An empty file, tried last, is an
    // unknown host and has a different message that includes the key's fingerprint.
    known("build-01 " + std::string("ssh-ed25519 ") + base64_encode(testing::ed25519_blob(5)) + "\n");
    EXPECT_EQ(sign(p256.blob, hostbound()), Bytes{kAgentFailure});
    EXPECT_EQ(notes.back(),
              "ssh login refused — host_key_mismatch: build-01:22's host key is not the one in your "
              "known_hosts — the login was not signed");

    known("");
    EXPECT_EQ(sign(p256.blob, hostbound()), Bytes{kAgentFailure});
    EXPECT_EQ(notes.back(),
              "ssh login refused — host_key_unknown: your known_hosts has no host key for build-01:22 "
              "(it presented " +
                  key_fingerprint(host_blob) +
                  "), so nothing proves where this login "
                  "goes — it was not signed. " +
                  std::string(texts::only_person_trusts));
    // Four requests and one signature: the three refusals came before the client was asked to
    // sign.
    EXPECT_TRUE(calls->calls_named("sign_with_vault_key").size() == 1u);
}

TEST_F(HostKeyTest, APinDecidesAndOnlyARevocationStillCounts) {
    state->mode = AgentMode::interactive;
    known("");
    // The pin alone vouches for the host, as known_hosts is empty at this point.
    set_pinned_fingerprint(*state, key_fingerprint(host_blob));
    EXPECT_EQ(sign(p256.blob, hostbound()).at(0), kAgentSignResponse);

    // A pin does not outweigh a revocation: the pinned key is the right one and the login is still
    // refused.
    known("@revoked build-01 " + host_line + "\n");
    EXPECT_EQ(sign(p256.blob, hostbound()), Bytes{kAgentFailure});
    EXPECT_NE(notes.back().find("host_key_revoked"), std::string::npos);

    const std::string other = key_fingerprint(testing::ed25519_blob(1));
    set_pinned_fingerprint(*state, other);
    // The file would accept the host's key, but the pin names another, and with a pin set the
    // file's approval does not count.
    known("build-01 " + host_line + "\n");
    EXPECT_EQ(sign(p256.blob, hostbound()), Bytes{kAgentFailure});
    EXPECT_EQ(notes.back(), "ssh login refused — host_key_mismatch: build-01:22's host key (" +
                                key_fingerprint(host_blob) + ") is not the one your vault pins for it (" +
                                other + ") — the login was not signed. " +
                                std::string(texts::only_person_trusts));

    // A fingerprint in a form the agent does not take clears the pin instead of leaving the
    // previous one, so known_hosts decides again afterwards.
    set_pinned_fingerprint(*state, "MD5:aa");
    EXPECT_EQ(state->pinned_fingerprint, std::nullopt);
}

// ---- labels and encodings --------------------------------------------------------------------

TEST(AgentLabels, LoginAndSshsigLabels) {
    const std::string target(20, 't');
    const std::string label = login_sign_label(std::string(300, 'u'), target);
    // The limit is 128 characters. "ssh: " takes 5, "@" 1 and the target 20, so the user name is
    // cut from 300 to 102 while the target stays whole.
    EXPECT_EQ(label.size(), 128u);
    EXPECT_TRUE(label.ends_with("@" + target));
    EXPECT_TRUE(label.starts_with("ssh: uuu"));
    // "@" signs are removed from the user name, since one could pass for the start of the host
    // part. When nothing remains, "?" takes the name's place.
    EXPECT_EQ(login_sign_label("@@@", "build-01:22"), "ssh: ?@build-01:22");
    EXPECT_EQ(login_sign_label("de@ploy\t", "build-01:22"), "ssh: deploy@build-01:22");
    // A target too long for the limit is cut as well, but one letter of the user is kept: 5 + 1 +
    // 1 + 121 = 128.
    EXPECT_EQ(login_sign_label("deploy", std::string(140, 't')), "ssh: d@" + std::string(121, 't'));
    EXPECT_EQ(sshsig_sign_label({"file", "sha256", Bytes(32, 0x01)}), "sshsig file: sha256 0101010101010101");
    EXPECT_EQ(sshsig_sign_label({std::string(200, 'n'), "sha256", Bytes(32, 0)}).size(), 128u);
}

// The hash is chosen by the ending of the algorithm name; a name with no such ending gives no
// digest instead of a default one.
TEST(AgentLabels, DigestsBySuffix) {
    EXPECT_EQ(digest_of("ECDSA_SHA_256", to_bytes("x"))->size(), 32u);
    EXPECT_EQ(digest_of("ECDSA_SHA_384", to_bytes("x"))->size(), 48u);
    EXPECT_EQ(digest_of("RSASSA_PKCS1_V1_5_SHA_512", to_bytes("x"))->size(), 64u);
    EXPECT_EQ(digest_of("ED25519", to_bytes("x")), std::nullopt);
}

TEST(AgentLabels, DerToSshMpints) {
    // r with its top bit set keeps one zero byte in front as an mpint; leading zeros of s go.
    const Bytes der{0x30, 0x0A, 0x02, 0x03, 0x00, 0x80, 0x01, 0x02, 0x03, 0x00, 0x00, 0x05};
    auto blob = ssh_signature_blob("ecdsa-sha2-nistp256", der);
    ASSERT_TRUE(blob);
    // The expected pair: r stays 00 80 01, while 00 00 05 shrinks to 05, the shortest form of the
    // number.
    const Bytes inner = testing::concat({ssh_string(Bytes{0x00, 0x80, 0x01}), ssh_string(Bytes{0x05})});
    EXPECT_EQ(*blob, testing::concat({ssh_string("ecdsa-sha2-nistp256"), ssh_string(inner)}));
    // Other names carry Corvane's bytes as they are.
    EXPECT_EQ(*ssh_signature_blob("rsa-sha2-512", der),
              testing::concat({ssh_string("rsa-sha2-512"), ssh_string(der)}));

    // The DER reasons are the malformed reasons; a zero r is no ECDSA signature at all.
    struct Case {
        Bytes der;
        std::string reason;
    };
    // A single 0x80 has its sign bit set, so it is a negative number and as invalid as zero. The
    // fifth row announces 5 bytes for an INTEGER where 4 are left. The last one says 6 in its
    // header and has 7 bytes behind it.
    const Case cases[] = {
        {{0x31, 0x00}, "not a DER ECDSA signature"},
        {{0x30, 0x06, 0x02, 0x01, 0x00, 0x02, 0x01, 0x01}, "not an ECDSA signature"},
        {{0x30, 0x06, 0x02, 0x01, 0x80, 0x02, 0x01, 0x01}, "not an ECDSA signature"},
        {{0x30, 0x06, 0x04, 0x01, 0x01, 0x02, 0x01, 0x01}, "not a DER INTEGER"},
        {{0x30, 0x06, 0x02, 0x05, 0x01, 0x02, 0x01, 0x01}, "a DER INTEGER out of bounds"},
        {{0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, 0x01, 0x00}, "a DER ECDSA signature with trailing bytes"},
    };
    // Asked under the nistp384 name, so the DER reading is shown to serve more than the P-256 name
    // above.
    for (const Case& c : cases) EXPECT_EQ(ssh_signature_blob("ecdsa-sha2-nistp384", c.der).error(), c.reason);
}

// ---- the socket -----------------------------------------------------------------------------

// The frames are tested from this process, which the real check would refuse as no process of
// the run.
platform::RunPeerSeen admit_all(int) {
    // Does not look at the connection and reports this process as part of the run.
    return {platform::RunPeer::in_run, ::getpid()};
}

struct AgentSocketTest : AgentTest {
    test_support::TempDir root{"tavlin-agent-socket-"};
    // Makes the agent create its socket folder under root. It is declared after root because it
    // needs its path, and TMPDIR is therefore restored before root is removed.
    test_support::EnvGuard env{"TMPDIR", root.path().string()};

    // Tests of frames use admit_all; passing an empty check makes the agent apply its real one. A
    // failed start is recorded and gives null, so callers assert on the pointer before using it.
    std::unique_ptr<VaultAgent> start(platform::RunPeerCheck peers = admit_all) {
        auto agent = start_vault_agent(state, new_stop_flag(), std::move(peers));
        EXPECT_TRUE(agent);
        return agent ? std::move(*agent) : nullptr;
    }
};

std::optional<Bytes> exchange(int fd, const Bytes& raw) {
    (void)::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
    // The bytes are sent as they are, so a test can send broken frames. MSG_NOSIGNAL turns a write
    // to a closed connection into an error instead of a SIGPIPE that would end the test program;
    // the missing answer then becomes nullopt.
    auto answer = read_frame(fd);
    if (!answer) return std::nullopt;
    return *answer;
}

TEST_F(AgentSocketTest, FramesOutOfRangeCloseTheConnection) {
    state->mode = AgentMode::interactive;
    auto agent = start();
    ASSERT_TRUE(agent);
    const std::filesystem::path socket = agent->socket_path();
    EXPECT_EQ(socket.filename(), "agent.sock");
    EXPECT_TRUE(socket.parent_path().filename().string().starts_with("tavlin-ssh-"));
    struct stat info {};
    ASSERT_EQ(::stat(socket.c_str(), &info), 0);
    // The socket is open to its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    {
        auto fd = connect_socket(socket);
        ASSERT_TRUE(fd);
        // A list request with an extra byte is answered FAILURE and the connection stays open: the
        // next two exchanges use the same descriptor.
        EXPECT_EQ(exchange(fd->get(), FakeSshAgent::framed(Bytes{kAgentRequestIdentities, 0})),
                  Bytes{kAgentFailure});
        EXPECT_EQ(exchange(fd->get(), FakeSshAgent::framed(Bytes{99})), Bytes{kAgentFailure});
        auto identities = exchange(fd->get(), FakeSshAgent::framed(Bytes{kAgentRequestIdentities}));
        ASSERT_TRUE(identities);
        EXPECT_EQ(identities->at(0), kAgentIdentitiesAnswer);
        // A length of 0 closes without an answer.
        EXPECT_EQ(exchange(fd->get(), testing::u32_bytes(0)), std::nullopt);
    }
    {
        auto fd = connect_socket(socket);
        ASSERT_TRUE(fd);
        // Only the length is sent, one more than the limit of 262144, so the agent has to close on
        // the number itself without waiting for a body.
        EXPECT_EQ(exchange(fd->get(), testing::u32_bytes(262145)), std::nullopt);
    }
    {
        // 262144 is still read.
        auto fd = connect_socket(socket);
        Bytes big(262144, 0);
        // The type 99 is unknown, so FAILURE as the answer shows that the largest frame was read
        // in full and handled.
        big[0] = 99;
        EXPECT_EQ(exchange(fd->get(), FakeSshAgent::framed(big)), Bytes{kAgentFailure});
    }
    const std::filesystem::path dir = socket.parent_path();
    // Destroying the agent removes the folder along with the socket.
    agent.reset();
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// A connection the run opened is not served past the run: the agent's stop ends it, and nothing
// connects afterwards.
TEST_F(AgentSocketTest, StopClosesEveryLiveConnection) {
    state->mode = AgentMode::interactive;
    auto agent = start();
    ASSERT_TRUE(agent);
    const std::filesystem::path socket = agent->socket_path();
    auto first = connect_socket(socket);
    auto second = connect_socket(socket);
    ASSERT_TRUE(first && second);
    const Bytes request = FakeSshAgent::framed(Bytes{kAgentRequestIdentities});
    for (const sys::Fd* fd : {&*first, &*second}) {
        // An answer on both proves that the agent is serving them; a connect alone could succeed
        // while a connection is still waiting to be accepted.
        auto answer = exchange(fd->get(), request);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->at(0), kAgentIdentitiesAnswer);
    }
    agent->stop();
    for (const sys::Fd* fd : {&*first, &*second}) {
        // Ended from the agent's side: the next request gets no answer, at once.
        EXPECT_EQ(exchange(fd->get(), request), std::nullopt);
        char byte;
        // End of file or an error, but no data left over from the agent.
        EXPECT_LE(::read(fd->get(), &byte, 1), 0);
    }
    EXPECT_FALSE(connect_socket(socket));
}

// With the real check, only the processes started with the run's SSH_AUTH_SOCK (and what they
// start) are served. Another process of the user that found the socket's path is closed on
// unread, and the run hears of it once.
TEST_F(AgentSocketTest, ServesOnlyTheRunsOwnProcesses) {
    state->mode = AgentMode::interactive;
    // The empty check selects the agent's real one in place of admit_all.
    auto agent = start({});
    ASSERT_TRUE(agent);
    const std::string socket = agent->socket_path().string();
    const std::string listed_key = "Deploy key (tavlin k1)";

    // The run's process, and a process it starts.
    auto own = run_captured({"ssh-add", "-L"}, {{"SSH_AUTH_SOCK", socket}});
    ASSERT_TRUE(own);
    EXPECT_EQ(exit_code_of(own->status), 0) << own->err;
    EXPECT_NE(own->out.find(listed_key), std::string::npos) << own->out;
    // Here ssh-add is started by a shell, so it is one process further from the one that was given
    // the variable, and it is still served.
    auto below = run_captured({"sh", "-c", "ssh-add -L"}, {{"SSH_AUTH_SOCK", socket}});
    ASSERT_TRUE(below);
    EXPECT_NE(below->out.find(listed_key), std::string::npos) << below->out;
    EXPECT_TRUE(notes.empty());

    // A process of the user that the run did not start, and a child of this process that is not
    // the run's (the socket named only to its own child), are not.
    const std::string outside_command = "SSH_AUTH_SOCK='" + socket + "' ssh-add -L";
    // Started by a process outside the run and told the socket's path in its command text. Knowing
    // the path is not enough: ssh-add fails and the key's comment does not appear.
    const test_support::OutsideRun outside = test_support::run_outside({"sh", "-c", outside_command});
    EXPECT_NE(outside.exit_code, 0);
    EXPECT_EQ(outside.out.find(listed_key), std::string::npos) << outside.out;
    // A child of this very process, but the variable is set inside its shell line and not in the
    // environment it was started with, so being a child does not qualify it either.
    auto ours = run_captured({"sh", "-c", outside_command});
    ASSERT_TRUE(ours);
    EXPECT_NE(exit_code_of(ours->status), 0);
    EXPECT_EQ(ours->out.find(listed_key), std::string::npos) << ours->out;

    // Two different processes were turned away and the run got one note, so repeated attempts do
    // not flood it.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(notes[0].starts_with("ssh agent refused — a process that this run did not start (pid "))
        << notes[0];
    EXPECT_TRUE(notes[0].ends_with(") used the run's SSH_AUTH_SOCK")) << notes[0];
}

TEST_F(AgentTest, TakeStateNeedsTheOnlyHolder) {
    // A second owner of the state. Taking the state over changes its fields, so it is refused
    // while someone else could still be using them.
    auto held = state;
    EXPECT_EQ(take_agent_state(state, LoginKeyOrder::last, nullptr, AgentMode::offer_granted, true).error(),
              failure("socket_unavailable", "the agent could not be prepared"));
    held.reset();
    FakeSshAgent key_agent({}, [](const Bytes&) { return Bytes{}; });
    // Moved in, so the function holds the only reference now that held has been released.
    auto taken = take_agent_state(std::move(state), LoginKeyOrder::last, key_agent.agent,
                                  AgentMode::require_granted, true);
    ASSERT_TRUE(taken);
    EXPECT_FALSE((*taken)->login_key_first);
    EXPECT_EQ((*taken)->key_agent, key_agent.agent);
    EXPECT_EQ((*taken)->mode, AgentMode::require_granted);
    EXPECT_TRUE((*taken)->run_approved);
    // as_planned and a null key agent leave the earlier order and agent in place, whereas the mode
    // is overwritten in both calls.
    auto kept = take_agent_state(std::move(*taken), LoginKeyOrder::as_planned, nullptr,
                                 AgentMode::interactive, false);
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)->key_agent, key_agent.agent);
    EXPECT_FALSE((*kept)->login_key_first);
    EXPECT_EQ((*kept)->mode, AgentMode::interactive);
}

// ---- the first listing ------------------------------------------------------------------------

struct FirstListingTest : AgentSocketTest {
    FirstListingTest() { fresh_state(); }
    // A new state of the same run, whose agent lists when it starts.
    void fresh_state() {
        // Saved before the state is replaced, so notes from the new state reach the same list. The
        // client is shared too, so its recorded calls go on adding up.
        auto sink = state->note_sink;
        state = std::make_shared<AgentState>();
        state->client = calls;
        state->note_sink = sink;
        state->declared_target = std::string(kTarget);
        state->list_on_start = true;
        state->mode = AgentMode::interactive;
    }
    std::size_t listings() const { return calls->calls_named("list_credentials").size(); }
    // Starts the agent and stops it again: the stop waits for a listing made at the start.
    void start_and_stop() {
        // Nothing connects here, so the peer check is left at its default. Once this returns, the
        // listing is finished and its result waits in the state.
        auto agent = start_vault_agent(state, new_stop_flag());
        ASSERT_TRUE(agent);
        (*agent)->stop();
    }
};

// ssh asks for the identities as soon as it signs in: the listing made while it starts answers
// its first request, and a second request lists afresh.
TEST_F(FirstListingTest, MadeAtTheStartAndUsedOnce) {
    start_and_stop();
    EXPECT_EQ(listings(), 1u);
    const testing::P256Key other = make_p256_key();
    // The client's answer changes between the start and the first request. Which key comes back
    // then tells where a list came from: p256 from the start, other from a new call.
    calls->tool_answers["list_credentials"] =
        Json{{"items", Json::array({signing_item("k2", other.openssh)})}};
    auto first = identities();
    ASSERT_TRUE(first && first->size() == 1u);
    EXPECT_EQ(first->at(0).first, p256.blob) << "the listing made at the start";
    EXPECT_EQ(listings(), 1u);
    auto second = identities();
    ASSERT_TRUE(second && second->size() == 1u);
    EXPECT_EQ(second->at(0).first, other.blob) << "listed afresh";
    EXPECT_EQ(listings(), 2u);
}

TEST_F(FirstListingTest, AFailedOneIsRefusedLikeAFailedListingAtRequestTime) {
    calls->tool_answers["list_credentials"] =
        std::unexpected(failure("cvn_unreachable", "Corvane did not answer"));
    start_and_stop();
    // The client would answer properly by now, but the first request still gets the failure from
    // the start, with its note. The request after it lists anew and succeeds, which makes two
    // calls in all.
    calls->tool_answers["list_credentials"] =
        Json{{"items", Json::array({signing_item("k1", p256.openssh)})}};
    EXPECT_EQ(identities(), std::nullopt);
    EXPECT_EQ(notes,
              (std::vector<std::string>{"ssh signature refused — cvn_unreachable: Corvane did not answer"}));
    EXPECT_EQ(identities()->size(), 1u);
    EXPECT_EQ(listings(), 2u);

    // With login keys, only they are offered, as for a listing that fails at request time.
    fresh_state();
    FakeSshAgent key_agent({{testing::ed25519_blob(9), "k"}}, [](const Bytes&) { return Bytes{}; });
    state->key_agent = key_agent.agent;
    calls->tool_answers["list_credentials"] = std::unexpected(failure("cvn_unreachable", "x"));
    start_and_stop();
    auto offered = identities();
    ASSERT_TRUE(offered);
    ASSERT_EQ(offered->size(), 1u);
    // The kept failure costs just the vault's keys; the login key is offered all the same.
    EXPECT_EQ(offered->at(0).second, "Tavlin Zuzid login key");
}

// Only where the identities answer would ask Corvane for the vault's keys.
TEST_F(FirstListingTest, NotMadeWhereTheAnswerAsksNobody) {
    FakeSshAgent login_only_agent({{testing::ed25519_blob(9), "k"}}, [](const Bytes&) { return Bytes{}; });
    login_only_agent.agent->login_key_only = true;
    auto certificate = std::make_shared<IssuedCertificate>();
    // Each entry sets one condition under which the identities answer would not ask for the
    // vault's keys, or switches the early listing off, on an otherwise eligible state.
    const std::function<void(AgentState&)> cases[] = {
        [](AgentState& s) { s.list_on_start = false; },
        [&](AgentState& s) { s.certificate = certificate; },
        [](AgentState& s) { s.mode = AgentMode::login_only; },
        [&](AgentState& s) { s.key_agent = login_only_agent.agent; },
    };
    for (const auto& change : cases) {
        fresh_state();
        change(*state);
        start_and_stop();
        // The client is shared by the four rounds, so zero here means that none of them has listed
        // so far.
        EXPECT_EQ(listings(), 0u);
        EXPECT_FALSE(state->first_listing);
    }
}

// A listing under way when ssh asks is waited for, not repeated.
TEST_F(FirstListingTest, TheFirstRequestWaitsForAListingUnderWay) {
    {
        // Imitates a listing under way. The flag is set before the thread starts, so the request
        // below cannot see a state in which no listing is running.
        std::lock_guard lock(state->first_listing_mutex);
        state->first_listing_running = true;
    }
    std::thread lister([this] {
        // The pause gives the request time to reach its wait before the result arrives. The result
        // and the flag then change under the same lock, so the waiter cannot see one without the
        // other.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(state->first_listing_mutex);
        state->first_listing = std::vector<AgentIdentity>{};
        state->first_listing_running = false;
        state->first_listing_done.notify_all();
    });
    // The client would have named k1. An empty list shows that the answer is the one the thread
    // put there, and the count of zero that no call was made.
    EXPECT_EQ(identities(), (std::vector<std::pair<Bytes, std::string>>{}));
    lister.join();
    EXPECT_EQ(listings(), 0u);
}

// The untapped sign-in check lists just before ssh starts: that listing serves as the first.
TEST_F(FirstListingTest, TheUntappedSignInChecksListingServesAsTheFirst) {
    state->mode = AgentMode::require_granted;
    // This check lists the keys to see whether the sign-in can go through without a person, and
    // leaves its listing in the state for the agent.
    ASSERT_TRUE(check_untapped_sign_in(*state, "Build"));
    EXPECT_EQ(listings(), 1u);
    start_and_stop();
    // Starting the agent finds a listing already there and makes no other. The first request uses
    // it up at no further call, and the second one makes call number two.
    EXPECT_EQ(listings(), 1u);
    EXPECT_EQ(identities()->size(), 1u);
    EXPECT_EQ(listings(), 1u);
    EXPECT_EQ(identities()->size(), 1u);
    EXPECT_EQ(listings(), 2u);

    // Without the early listing, the check's listing is not kept.
    fresh_state();
    state->list_on_start = false;
    state->mode = AgentMode::require_granted;
    ASSERT_TRUE(check_untapped_sign_in(*state, "Build"));
    // With list_on_start off the first request is expected to ask for itself, so a kept listing
    // would be out of place.
    EXPECT_FALSE(state->first_listing);
}

}  // namespace
}  // namespace tavlin::ssh
