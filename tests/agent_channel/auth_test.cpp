/*
 * Checks how the agent channel signs its texts and how check_signed_request admits or refuses a
 * request. signed_request builds a good request for the second of two pairings; a case then
 * changes one part and compares the code that code_of draws from the result. The replay cache and
 * the current second are passed in, so a fresh cache keeps cases apart, while a shared one shows
 * what a repeated nonce does.
 */
#include "agent_channel/auth.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavlin::agent_channel {
namespace {

constexpr std::string_view kSecret = "000819304d06603ce44daf5fc05ed62e689b1ee62bc7f7831c7e8cec6557a7c0";
constexpr std::string_view kPairingId = "pr-0123456789abcdef0123456789abcdef";
// Ten digits long, which matters below: three zeros in front make 13 characters, one zero makes
// 11.
constexpr std::uint64_t kNow = 1'800'000'000;

// A pairing stores its secret as hex text, while signing takes the bytes. The result is opened
// unchecked because the constant is 64 valid hex digits, which give 32 bytes.
Bytes key() {
    return *decode_hex_any_case(kSecret);
}

// The pairing that signs stands second, so a lookup that stopped at the first would fail. The name
// "Bridge" later proves which one was found.
std::vector<Pairing> pairings() {
    return {Pairing{.id = "pr-ffffffffffffffffffffffffffffffff",
                    .client_id = "other",
                    .name = "Other",
                    .secret = std::string(64, 'e')},
            Pairing{.id = std::string(kPairingId),
                    .client_id = "c",
                    .name = "Bridge",
                    .secret = std::string(kSecret)}};
}

// Signs the same values that it puts into the request, so an untouched result verifies. A part
// changed afterwards no longer matches the signature, which still covers the old text.
ChannelRequest signed_request(std::string timestamp, std::string nonce, std::string path = "/v1/hello",
                              std::string body = "{}") {
    ChannelRequest r{.method = "POST", .path = path, .headers = {}, .body = body};
    r.headers["x-tavlin-pairing"] = kPairingId;
    r.headers["x-tavlin-timestamp"] = timestamp;
    r.headers["x-tavlin-nonce"] = nonce;
    r.headers["x-tavlin-signature"] =
        sign_channel_text(key(), request_signature_text("POST", path, timestamp, nonce, body));
    return r;
}

std::string code_of(const Result<Pairing>& r) {
    return r ? std::string("ok") : r.error().code;
}

// A request's text is six lines without a final newline, the last being the SHA-256 of the body in
// lowercase hex. The query, the zeros in "0017" and the capitals of the nonce go in exactly as
// sent. An answer's text has its own first line, so a request's signature cannot pass for an
// answer's.
TEST(ChannelSignatures, TextsAreTheFixedLinesWithTheBodyDigest) {
    // The SHA-256 digest of zero bytes: a request without a body still has a digest line.
    const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    EXPECT_EQ(request_signature_text("POST", "/v1/hello?x=1", "0017", "AbCdEf0123456789", ""),
              "tavlin-agent-channel/v1\nPOST\n/v1/hello?x=1\n0017\nAbCdEf0123456789\n" + empty_digest);
    const std::string body = R"({"name":"x","paired":true})";
    EXPECT_EQ(answer_signature_text(200, "N0", body),
              "tavlin-agent-channel/v1/answer\n200\nN0\n" + hex_encode(*sha256(byte_view(body))));
    // The answer tag is plain HMAC-SHA256 over that text, in lowercase.
    const std::string tag = sign_channel_text(key(), answer_signature_text(200, "N0", body));
    EXPECT_EQ(tag, hex_encode(*hmac_sha256(key(), byte_view(answer_signature_text(200, "N0", body)))));
    EXPECT_EQ(tag.size(), 64u);
}

// The tag is compared as bytes after hex decoding, so capitals pass. It must give exactly 32
// bytes: 62 digits give 31 and 66 give 33, while 63 digits or a "g" do not decode.
TEST(ChannelSignatures, VerifyTakesEitherCaseAndExactlyThirtyTwoBytes) {
    const std::string tag = sign_channel_text(key(), "text");
    std::string upper = tag;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(verify_channel_signature(key(), "text", tag));
    EXPECT_TRUE(verify_channel_signature(key(), "text", upper));
    EXPECT_FALSE(verify_channel_signature(key(), "text2", tag));
    EXPECT_FALSE(verify_channel_signature(key(), "text", tag.substr(0, 62)));
    EXPECT_FALSE(verify_channel_signature(key(), "text", tag + "00"));
    EXPECT_FALSE(verify_channel_signature(key(), "text", tag.substr(0, 63)));
    EXPECT_FALSE(verify_channel_signature(key(), "text", tag.substr(0, 63) + "g"));
    EXPECT_FALSE(verify_channel_signature(key(), "text", ""));
}

// Each row changes a good request after it was signed and names the code expected back.
TEST(ChannelSignatures, CheckRefusesInItsOrder) {
    const std::string now = std::to_string(kNow);
    const std::string nonce = "0123456789abcdef";
    struct Case {
        const char* what;
        std::function<void(ChannelRequest&)> change;
        std::string code;
    };
    // The rows with 15 and 65 digits lie outside the accepted nonce lengths. The 13-character time
    // equals the current second as a number and is still refused for its form. A bare "?" at the
    // end of the path, or %68 for "h", breaks the signature, because the path is taken as sent and
    // not normalised.
    const std::vector<Case> cases = {
        {"good", [](ChannelRequest&) {}, "ok"},
        {"no pairing", [](ChannelRequest& r) { r.headers.erase("x-tavlin-pairing"); }, "not_paired"},
        {"empty pairing", [](ChannelRequest& r) { r.headers["x-tavlin-pairing"] = ""; }, "not_paired"},
        {"15-digit nonce", [](ChannelRequest& r) { r.headers["x-tavlin-nonce"] = "0123456789abcde"; },
         "not_paired"},
        {"nonce with g", [](ChannelRequest& r) { r.headers["x-tavlin-nonce"] = "0123456789abcdeg"; },
         "not_paired"},
        {"65-digit nonce", [](ChannelRequest& r) { r.headers["x-tavlin-nonce"] = std::string(65, 'a'); },
         "not_paired"},
        {"nonce bad and stale",
         [&](ChannelRequest& r) {
             // Both the nonce and the time are bad here, and the answer is the nonce's, so the
             // nonce is checked before the time.
             r.headers["x-tavlin-nonce"] = "x";
             r.headers["x-tavlin-timestamp"] = "1";
         },
         "not_paired"},
        {"13-char time", [&](ChannelRequest& r) { r.headers["x-tavlin-timestamp"] = "000" + now; },
         "stale_request"},
        {"plus sign", [&](ChannelRequest& r) { r.headers["x-tavlin-timestamp"] = "+" + now; },
         "stale_request"},
        {"no time", [](ChannelRequest& r) { r.headers.erase("x-tavlin-timestamp"); }, "stale_request"},
        {"31 s ahead", [](ChannelRequest& r) { r.headers["x-tavlin-timestamp"] = std::to_string(kNow + 31); },
         "stale_request"},
        {"31 s behind",
         [](ChannelRequest& r) { r.headers["x-tavlin-timestamp"] = std::to_string(kNow - 31); },
         "stale_request"},
        {"unknown pairing",
         [](ChannelRequest& r) { r.headers["x-tavlin-pairing"] = "pr-00000000000000000000000000000000"; },
         "not_paired"},
        {"pairing id in capitals",
         [](ChannelRequest& r) { r.headers["x-tavlin-pairing"] = "PR-0123456789ABCDEF0123456789ABCDEF"; },
         "not_paired"},
        {"no signature", [](ChannelRequest& r) { r.headers.erase("x-tavlin-signature"); }, "bad_signature"},
        {"other path", [](ChannelRequest& r) { r.path = "/v1/hello?"; }, "bad_signature"},
        {"encoded path", [](ChannelRequest& r) { r.path = "/v1/%68ello"; }, "bad_signature"},
        {"other body", [](ChannelRequest& r) { r.body = "{ }"; }, "bad_signature"},
        {"62 digits", [](ChannelRequest& r) { r.headers["x-tavlin-signature"].resize(62); }, "bad_signature"},
        {"66 digits", [](ChannelRequest& r) { r.headers["x-tavlin-signature"] += "00"; }, "bad_signature"},
        {"upper case",
         [](ChannelRequest& r) {
             for (char& c : r.headers["x-tavlin-signature"])
                 c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         },
         "ok"},
    };
    for (const Case& c : cases) {
        // Every row uses the same nonce, so a shared cache would answer "replayed" from the second
        // accepted row on.
        ReplayCache cache;
        ChannelRequest r = signed_request(now, nonce);
        c.change(r);
        const auto result = check_signed_request(r, pairings(), cache, kNow);
        EXPECT_EQ(code_of(result), c.code) << c.what;
        if (c.code != "ok")
            EXPECT_TRUE(cache.keys.empty()) << c.what << ": a refusal leaves the cache alone";
        else
            EXPECT_EQ(result->name, "Bridge");
    }
    // Exactly 30 seconds off either way still passes.
    for (std::uint64_t t : {kNow - 30, kNow + 30}) {
        // Both times use the same nonce too, so each needs a cache of its own.
        ReplayCache cache;
        EXPECT_EQ(
            code_of(check_signed_request(signed_request(std::to_string(t), nonce), pairings(), cache, kNow)),
            "ok");
    }
    // Leading zeros are kept in the signed text and the time still counts.
    ReplayCache cache;
    // The zero makes 11 characters, which is still accepted. The text is signed with the zero,
    // while the age is worked out from the number.
    EXPECT_EQ(code_of(check_signed_request(signed_request("0" + now, nonce), pairings(), cache, kNow)), "ok");
}

// The sentence is compared as well as the code, since other tests here look at the code alone.
TEST(ChannelSignatures, MessagesAreTheFixedSentences) {
    ReplayCache cache;
    auto r = signed_request(std::to_string(kNow), "0123456789abcdef");
    r.headers.erase("x-tavlin-pairing");
    const auto refused = check_signed_request(r, pairings(), cache, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "This bridge is not paired with Tavlin Zuzid on this computer.");
}

// All calls share one cache. The first puts the nonce in, and the later ones meet it there.
TEST(ChannelReplayCache, ANonceIsAnsweredOnceWhateverItsCase) {
    ReplayCache cache;
    const std::string now = std::to_string(kNow);
    EXPECT_EQ(code_of(check_signed_request(signed_request(now, "abcdef0123456789"), pairings(), cache, kNow)),
              "ok");
    EXPECT_EQ(code_of(check_signed_request(signed_request(now, "abcdef0123456789"), pairings(), cache, kNow)),
              "replayed");
    // The capitals are signed as sent, so the signature is good; the request is refused because
    // the cache keeps nonces in lowercase.
    EXPECT_EQ(
        code_of(check_signed_request(signed_request(now, "ABCDEF0123456789"), pairings(), cache, kNow + 1)),
        "replayed");
    // Sent again after more than a minute, the same request is too old instead.
    EXPECT_EQ(
        code_of(check_signed_request(signed_request(now, "abcdef0123456789"), pairings(), cache, kNow + 61)),
        "stale_request");
    // The same nonce with another pairing is another key.
    EXPECT_TRUE(cache.keys.contains(std::string(kPairingId) + ":abcdef0123456789"));
    // A key is the pairing's id, a colon and the lowercase nonce, so two pairings may use the same
    // nonce.
    EXPECT_FALSE(cache.keys.contains("pr-ffffffffffffffffffffffffffffffff:abcdef0123456789"));
}

// A full cache refuses even a nonce it has never seen, because accepting one it cannot remember
// would let it be repeated.
TEST(ChannelReplayCache, SweepsAfterAMinuteAndRefusesWhenFull) {
    ReplayCache cache;
    // The set answers whether a key is known, and the list holds the second each key came in,
    // which the sweep needs. Both must be filled together.
    for (std::size_t i = 0; i < ReplayCache::max_keys; ++i) {
        cache.keys.insert("k" + std::to_string(i));
        cache.order.emplace_back(kNow, "k" + std::to_string(i));
    }
    // The same nonce is tried three times. It can pass at the end only because a refusal by a full
    // cache does not store it.
    const std::string nonce = "00000000000000000000000000000001";
    EXPECT_EQ(
        code_of(check_signed_request(signed_request(std::to_string(kNow), nonce), pairings(), cache, kNow)),
        "replayed");
    // At 60 s the old keys are still live; past it they go, and the request passes.
    EXPECT_EQ(code_of(check_signed_request(signed_request(std::to_string(kNow + 60), nonce), pairings(),
                                           cache, kNow + 60)),
              "replayed");
    EXPECT_EQ(code_of(check_signed_request(signed_request(std::to_string(kNow + 61), nonce), pairings(),
                                           cache, kNow + 61)),
              "ok");
    // Only the new request's key is left, and both containers shrank together.
    EXPECT_EQ(cache.keys.size(), 1u);
    EXPECT_EQ(cache.order.size(), 1u);
}

// Three hex digits do not make whole bytes. The pairing's id does match, yet the answer is
// "not_paired" and not "bad_signature".
TEST(ChannelSignatures, APairingWhoseSecretDoesNotDecodeIsNotThere) {
    auto list = pairings();
    list[1].secret = "abc";
    ReplayCache cache;
    EXPECT_EQ(code_of(check_signed_request(signed_request(std::to_string(kNow), "0123456789abcdef"), list,
                                           cache, kNow)),
              "not_paired");
}

}  // namespace
}  // namespace tavlin::agent_channel
