/*
 * Feeds made-up statuses and JSON bodies to the functions that read the server's answers, and
 * compares the outcome: JSON for the tool, or an error with a code and a message.
 * read_agent_fill_answer serves all doors; it turns refused statuses into errors, and it
 * recognises approval answers before it applies a door's own rules. Its last argument tells a
 * repeated call from a first one. The approval and signature readers are also tested directly.
 * Optional members of the wrong form are mostly dropped, while a member the answer depends on
 * makes it refused.
 */
#include "credentials/answers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavlin::credentials {
namespace {

// One answer as it arrives at a door, and the exact error it must become. An empty body means that
// no JSON came with the status.
struct Refusal {
    Door door;
    std::uint16_t status;
    std::optional<Json> body;
    std::string code;
    std::string message;
};

TEST(DoorAnswers, RefusedStatusesName) {
    const std::string long_code(65, 'a');
    // The status decides whose words win. At 401 the body's vault_locked is ignored for a fixed
    // text, while at 503 a well-formed code and message are passed on, with control characters
    // taken out: "Locked\nnow\x7f" gives "Lockednow". A code that is too long or has a capital
    // letter falls back to cvn_error. A status without a name of its own becomes http_ and its
    // number, as in http_418. The 200 rows fail because their body is not an object.
    const std::vector<Refusal> cases = {
        {Door::release, 401, Json{{"detail", {{"code", "vault_locked"}, {"message", "x"}}}}, "unauthorized",
         "this computer's agent token is not valid for the credential resource; sign the agent tools in "
         "again"},
        {Door::execute, 404, std::nullopt, "not_enabled",
         "running SSH commands is not enabled on this Corvane"},
        {Door::issue, 404, Json::object(), "not_enabled",
         "the issue door is not enabled on this Corvane (its secrets engine is off)"},
        {Door::sign_in_refused, 404, Json::object(), "not_enabled",
         "reporting a refused sign-in is not served by this Corvane"},
        {Door::release, 418, std::nullopt, "http_418", "Corvane refused the release"},
        {Door::secret_to_server, 403, std::nullopt, "forbidden", "Corvane refused the secret-to-server"},
        {Door::extension_fill, 429, std::nullopt, "rate_limited",
         "Corvane is limiting extension-fills; try again shortly"},
        {Door::release, 503, Json{{"detail", {{"code", "vault_locked"}, {"message", "Locked\nnow\x7f"}}}},
         "vault_locked", "Lockednow"},
        {Door::release, 503, Json{{"detail", {{"code", "vault_locked"}}}}, "vault_locked", ""},
        {Door::release, 503, Json{{"detail", {{"code", long_code}, {"message", "x"}}}}, "cvn_error",
         "Corvane failed to answer (503)"},
        {Door::release, 503, Json{{"detail", {{"code", "Vault_locked"}, {"message", "x"}}}}, "cvn_error",
         "Corvane failed to answer (503)"},
        {Door::release, 400, Json{{"detail", "plain text"}}, "http_400", "Corvane refused the release"},
        {Door::execute, 200, Json::array(), "unexpected_answer",
         "Corvane's execute answer is not a JSON object"},
        {Door::issue, 200, std::nullopt, "unexpected_answer", "Corvane's issue answer is not a JSON object"},
    };
    for (const auto& c : cases) {
        auto got = read_agent_fill_answer(c.door, c.status, c.body, "op", false);
        ASSERT_FALSE(got.has_value()) << c.status;
        EXPECT_EQ(got.error().code, c.code) << c.status;
        EXPECT_EQ(got.error().message, c.message) << c.status;
    }
}

TEST(DoorAnswers, ServerMessageIsCleanedAndCutTo300Characters) {
    std::string message;
    for (int i = 0; i < 40; ++i) message += "ten chars\n";  // 400 characters with line breaks
    auto got = read_agent_fill_answer(
        Door::release, 409, Json{{"detail", {{"code", "busy"}, {"message", message}}}}, "op", false);
    ASSERT_FALSE(got.has_value());
    // Cleaning comes before cutting. The 40 pieces have nine printable characters each, so 360
    // remain and are cut to 300; cutting first would keep 30 line breaks and end at 270.
    EXPECT_EQ(got.error().message.size(), 300u);
    EXPECT_EQ(got.error().message.find('\n'), std::string::npos);
}

TEST(DoorAnswers, ExecuteNeedsAPortHostAndAdmission) {
    const Json good = {{"port", 22}, {"host", "h"}, {"admitted", true}, {"extra", 1}};
    auto ok = read_agent_fill_answer(Door::execute, 200, good, "ssh_command", false);
    ASSERT_TRUE(ok.has_value());
    // Members the reader does not know, such as extra, are handed on unchanged.
    EXPECT_EQ(*ok, good);

    // The ports lie just outside 1 to 65535 or have the wrong type: 22.0 is refused because it is
    // a floating-point value, although it is equal to 22.
    for (auto bad : {Json{{"port", 0}}, Json{{"port", 65536}}, Json{{"port", 22.0}}, Json{{"host", ""}},
                     Json{{"admitted", false}}, Json{{"port", "22"}}}) {
        Json answer = good;
        // update overwrites a single member of a good answer, so each round has exactly one reason
        // to fail.
        answer.update(bad);
        auto got = read_agent_fill_answer(Door::execute, 200, answer, "ssh_command", false);
        ASSERT_FALSE(got.has_value()) << answer;
        EXPECT_EQ(got.error().message, "Corvane's execute answer has no usable host");
    }
}

TEST(DoorAnswers, OtherDoorsMustAnswerForTheOperationSent) {
    const Json answer = {{"operation", "ssh_password"}, {"sealed", {{"v", 1}}}};
    EXPECT_EQ(read_agent_fill_answer(Door::release, 200, answer, "ssh_password", false), answer);
    // The same answer that passed for ssh_password is refused for ssh_totp, so a sealed value
    // cannot be used for an operation other than the one asked for.
    auto other = read_agent_fill_answer(Door::release, 200, answer, "ssh_totp", false);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().code, "unexpected_answer");
    EXPECT_EQ(other.error().message, "Corvane's release answer is for another operation");
    // A missing operation is treated like a different one.
    auto none =
        read_agent_fill_answer(Door::secret_to_server, 200, Json::object(), "secret_to_env_file", false);
    EXPECT_EQ(none.error().message, "Corvane's secret-to-server answer is for another operation");
}

TEST(DoorAnswers, ApprovalAnswersOfAnyDoor) {
    // This has no port, host or admission, yet it passes at the execute door: an approval ask is
    // recognised before those are required.
    auto ask = read_agent_fill_answer(
        Door::execute, 200, Json{{"approval_required", true}, {"approval_id", "ap1"}, {"display_number", 42}},
        "ssh_command", false);
    ASSERT_TRUE(ask.has_value());
    EXPECT_EQ((*ask)["show"], "Tap 42 on your Tavlin Authenticator.");

    struct Pending {
        Json retry;
        double want;
    };
    // The wait is kept between 1 and 5 seconds: 0.2 rises to 1, 30 falls to 5 and 2.5 stays. Text
    // or no value at all gives 1.
    for (const auto& [retry, want] :
         std::vector<Pending>{{0.2, 1.0}, {30, 5.0}, {2.5, 2.5}, {"3", 1.0}, {nullptr, 1.0}}) {
        Json answer = {{"approval_pending", true}};
        // A null row leaves the member out, so it tests absence and not an explicit null.
        if (!retry.is_null()) answer["retry_after_seconds"] = retry;
        auto got = read_agent_fill_answer(Door::release, 200, answer, "x", true);
        ASSERT_TRUE(got.has_value()) << retry;
        EXPECT_EQ(*got, (Json{{"approval_pending", true}, {"retry_after_seconds", want}})) << retry;
        // Checked apart from the comparison above, which takes an integer 5 and 5.0 as equal.
        EXPECT_TRUE((*got)["retry_after_seconds"].is_number_float());
    }
    // Pending makes sense just for a call that already carries an approval, so the same body with
    // the flag false is refused.
    auto first = read_agent_fill_answer(Door::release, 200, Json{{"approval_pending", true}}, "x", false);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message, "Corvane answered pending to a first call");
}

struct Fill {
    Json answer;
    Json want;  // null: refused
};

TEST(DoorAnswers, ExtensionFillWords) {
    // The result word must be a known one, or the answer is refused. Around it, members of bad
    // form vanish without a refusal: the host "a b", the 65-character approval_id, and
    // "evil/example", whose message then speaks of another host. The method sms becomes code,
    // while push keeps its name and gains a message. A pending call without an approval_id is
    // refused, because the instruction tells the agent to call again with that id.
    const std::vector<Fill> cases = {
        {{{"result", "signed_in"}, {"host", "a.example:8443"}, {"approval_id", "ap"}},
         {{"result", "signed_in"}, {"host", "a.example:8443"}, {"approval_id", "ap"}}},
        {{{"result", "signed_in"}, {"host", "a b"}, {"approval_id", std::string(65, 'x')}},
         {{"result", "signed_in"}}},
        {{{"result", "mfa_required"}, {"method", "sms"}}, {{"result", "mfa_required"}, {"method", "code"}}},
        {{{"result", "mfa_required"}, {"method", "push"}},
         {{"result", "mfa_required"},
          {"method", "push"},
          {"message", "Ask the person to approve the sign-in on their phone, then check the page."}}},
        {{{"result", "needs_person"}, {"why", "captcha"}},
         {{"result", "needs_person"}, {"message", "This step needs the person themself in their Chrome."}}},
        {{{"result", "needs_person"}, {"why", "passkey"}},
         {{"result", "needs_person"},
          {"why", "passkey"},
          {"message", "This step needs the person themself in their Chrome."}}},
        {{{"result", "host_not_allowed"}, {"redirected_to", "evil.example"}},
         {{"result", "host_not_allowed"},
          {"redirected_to", "evil.example"},
          {"message",
           "The sign-in page went to evil.example, which is outside what the person approved, so nothing "
           "more was "
           "filled. Stop here."}}},
        {{{"result", "host_not_allowed"}, {"redirected_to", "evil/example"}},
         {{"result", "host_not_allowed"},
          {"message",
           "The sign-in page went to another host, which is outside what the person approved, so nothing "
           "more was "
           "filled. Stop here."}}},
        {{{"result", "filled_not_confirmed"}, {"timed_out", true}},
         {{"result", "filled_not_confirmed"},
          {"timed_out", true},
          {"message",
           "The person's Chrome took the sign-in but did not report how it ended in time: not confirmed."}}},
        {{{"result", "filled_not_confirmed"}},
         {{"result", "filled_not_confirmed"},
          {"message", "The sign-in was filled, but the page could not be read afterwards: not confirmed."}}},
        {{{"call_pending", true}, {"approval_id", "ap"}},
         {{"call_pending", true},
          {"completed", false},
          {"approval_id", "ap"},
          {"instruction",
           "The person approved; their Chrome has not reported the sign-in yet. Call fill_in_my_chrome again "
           "with "
           "the same arguments and this approval_id."}}},
        {{{"call_pending", true}}, nullptr},
        {{{"result", "done"}}, nullptr},
        {{{"result", 1}}, nullptr},
        {Json::object(), nullptr},
    };
    for (const auto& c : cases) {
        auto got = read_agent_fill_answer(Door::extension_fill, 200, c.answer, "browser_sign_in", true);
        if (c.want.is_null()) {
            ASSERT_FALSE(got.has_value()) << c.answer;
            EXPECT_EQ(got.error().code, "unexpected_answer");
        } else {
            ASSERT_TRUE(got.has_value()) << c.answer << " " << got.error().message;
            // Compares the whole object, so a member let through by mistake fails as surely as a
            // missing one.
            EXPECT_EQ(*got, c.want);
        }
    }
}

TEST(SignAnswers, SignaturesMustFollowTheDigestsSent) {
    // The letter case differs from the answer's on purpose: digests are compared without regard to
    // case, and the result carries the spelling that was sent, so CD02 comes back as CD02 and not
    // cd02.
    const std::vector<std::string> digests = {"ab01", "CD02"};
    const Json answer = {
        {"algorithm", "ECDSA_SHA_256"},
        {"label", "git"},
        {"signatures",
         {{{"digest", "AB01"}, {"signature", "AQI="}}, {{"digest", "cd02"}, {"signature", "Aw=="}}}}};
    auto ok = read_sign_answer(answer, digests, false);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    // key_version and batch_id are not in the answer and come out as null instead of being left
    // out, so the result has the same members either way.
    EXPECT_EQ(
        *ok,
        (Json{{"algorithm", "ECDSA_SHA_256"},
              {"key_version", nullptr},
              {"batch_id", nullptr},
              {"label", "git"},
              {"signatures",
               {{{"digest", "ab01"}, {"signature", "AQI="}}, {{"digest", "CD02"}, {"signature", "Aw=="}}}}}));

    const auto refused = [&](Json a, std::string_view message) {
        auto got = read_sign_answer(a, digests, false);
        ASSERT_FALSE(got.has_value()) << a;
        EXPECT_EQ(got.error().message, message) << a;
    };
    Json swapped = answer;
    // Both digests are still present, just in the other order. Signatures are matched by position,
    // so this has to fail.
    std::swap(swapped["signatures"][0], swapped["signatures"][1]);
    refused(swapped, "Corvane's sign answer is for another digest");
    Json one = answer;
    one["signatures"].erase(1);
    refused(one, "Corvane's sign answer does not carry one signature per digest");
    refused(Json{{"signatures", "no"}}, "Corvane's sign answer does not carry one signature per digest");
    // Signatures must be strict base64. "AQI" lacks its padding, "AQ==x" goes on after it and "A
    // Q=" has a space. "AR==" would decode to the same byte as "AQ==" but has a leftover bit set,
    // so it is refused as a second spelling.
    for (const char* bad : {"", "AQI", "AQ==x", "AR==", "A Q="}) {
        Json b = answer;
        b["signatures"][0]["signature"] = bad;
        // The digest is right here; an unusable signature shares the message of a wrong digest.
        refused(b, "Corvane's sign answer is for another digest");
    }
}

TEST(ApprovalAsks, ReadingTheAsk) {
    auto ask = read_approval_ask(Json{{"approval_required", true},
                                      {"approval_id", "ap1"},
                                      {"display_number", 42},
                                      {"expires_at", "2030-01-01T00:00:00Z"}});
    ASSERT_TRUE(ask.has_value());
    // show and instruction are not in the server's ask; both are built from display_number.
    EXPECT_EQ(
        *ask,
        (Json{{"approval_required", true},
              {"approval_id", "ap1"},
              {"display_number", 42},
              {"show", "Tap 42 on your Tavlin Authenticator."},
              {"instruction",
               "Tell the person: Tap 42 on your Tavlin Authenticator. Then call the same tool again with the "
               "same arguments plus approval_id."},
              {"expires_at", "2030-01-01T00:00:00Z"}}));

    // A missing number and a null one are equal: the ask is still good, and the person gets the
    // text without a number. An expires_at that is not text is dropped.
    for (const Json& none :
         {Json{{"approval_id", "a"}}, Json{{"approval_id", "a"}, {"display_number", nullptr}},
          Json{{"approval_id", "a"}, {"expires_at", 5}}}) {
        auto got = read_approval_ask(none);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE((*got)["display_number"].is_null());
        EXPECT_EQ((*got)["show"], "Approve it on your Tavlin Authenticator.");
        EXPECT_FALSE(got->contains("expires_at"));
    }
    // Corvane's own words for what is asked reach the tool's answer; other kinds are dropped.
    auto worded = read_approval_ask(Json{{"approval_id", "a"}, {"words", "write hf-1 into HF_TOKEN"}});
    EXPECT_EQ((*worded)["words"], "write hf-1 into HF_TOKEN");
    EXPECT_FALSE(read_approval_ask(Json{{"approval_id", "a"}, {"words", 5}})->contains("words"));
    auto negative = read_approval_ask(Json{{"approval_id", "a"}, {"display_number", -3}});
    // The sign is not checked; a signed integer goes into the text as it is.
    EXPECT_EQ((*negative)["show"], "Tap -3 on your Tavlin Authenticator.");

    // Apart from null, the number must be an integer that fits a signed 64-bit value.
    // 18446744073709551615 is the largest unsigned one and too big; 42.0 is refused for its type,
    // although it is whole.
    for (const Json& number :
         {Json(4.5), Json("42"), Json(true), Json(18446744073709551615ull), Json::array(), Json(42.0)}) {
        auto got = read_approval_ask(Json{{"approval_id", "a"}, {"display_number", number}});
        ASSERT_FALSE(got.has_value()) << number;
        EXPECT_EQ(got.error().message,
                  "Corvane asked for approval with a display_number that is not a number");
    }
    // Without a usable id the agent could not repeat the call, so unlike a missing number this
    // refuses the whole ask.
    for (const Json& id : {Json(""), Json(7), Json(nullptr)}) {
        auto got = read_approval_ask(Json{{"approval_id", id}});
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message, "Corvane asked for approval without an approval_id");
    }
}

TEST(ApprovalAsks, ShowAndTheAgentsAnswer) {
    // A ready-made show wins over the number next to it.
    EXPECT_EQ(approval_show(Json{{"show", "Tap it"}, {"display_number", 7}}), "Tap it");
    EXPECT_EQ(approval_show(Json{{"display_number", 7}}), "Tap 7 on your Tavlin Authenticator.");
    // More lenient than read_approval_ask, which refuses such a number: this function has no way
    // to fail, so it falls back to the general text, even for a value that is not an object.
    EXPECT_EQ(approval_show(Json{{"display_number", 7.5}}), "Approve it on your Tavlin Authenticator.");
    EXPECT_EQ(approval_show(Json("x")), "Approve it on your Tavlin Authenticator.");

    // The words, the approval id and the tool's name come from the arguments. The ask supplies
    // show and expires_at, and approval_required is set although the ask does not have it.
    const Json answer = approval_required_answer(
        Json{{"show", "Tap 5 on your Tavlin Authenticator."}, {"expires_at", "soon"}}, "run ls on web", "ap9",
        "ssh_run");
    EXPECT_EQ(answer,
              (Json{{"approval_required", true},
                    {"approval_id", "ap9"},
                    {"show", "Tap 5 on your Tavlin Authenticator."},
                    {"words", "run ls on web"},
                    {"instruction",
                     "Tell the person exactly what `show` says (the number to tap on their Tavlin "
                     "Authenticator), then call ssh_run again with the same arguments and this approval_id."},
                    {"expires_at", "soon"}}));
    const Json pending = approval_required_answer(Json{{"approval_pending", true}}, "w", "ap", "t");
    EXPECT_EQ(pending["approval_pending"], true);
    EXPECT_EQ(pending["show"], "Approve it on your Tavlin Authenticator.");
    // Just the boolean true counts as pending; the text "true" is ignored and the member left out.
    EXPECT_FALSE(approval_required_answer(Json{{"approval_pending", "true"}}, "w", "ap", "t")
                     .contains("approval_pending"));
}

}  // namespace
}  // namespace tavlin::credentials
