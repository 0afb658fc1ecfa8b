/*
 * Checks how password and code requests that come up during an SSH sign-in are answered, and which
 * words explain a sign-in that failed. askpass_answerers turns a client, a request and a notifier
 * into callables; calling one can ask the fake client, whose handlers here play the replies. When
 * a reply wants approval, the first run posts a notice, records the ask in the request's shared
 * state and fails, and a later run of the same request spends the approval kept in between. Kept
 * approvals outlive the scene, so the test that makes them also clears them.
 */
#include "ssh_run/askpass_release.hpp"

#include <gtest/gtest.h>

#include "ssh_run/fake_client.hpp"

namespace tavlin::ssh_run {
namespace {

using test::FakeLoginReleases;

// Folds a result into one string: a failure becomes an exclamation mark and its code, for example
// !tap_answered.
std::string text_of(Result<SecretBytes> value) {
    if (!value) return "!" + value.error().code;
    return std::string(value->view().begin(), value->view().end());
}

// The notifier's callback holds a pointer to this object and writes to its notices, so a Scene has
// to stay where it was built; a copy's notifier would still write to the first one.
struct Scene {
    std::shared_ptr<FakeLoginReleases> client = std::make_shared<FakeLoginReleases>();
    std::vector<std::string> notices;
    std::shared_ptr<const RunNotifier> notifier;
    SshRunRequest request;
    Scene() {
        ::setenv("TAVLIN_NOTIFY", "0", 1);
        notifier =
            std::make_shared<const RunNotifier>(nullptr,
                                                std::make_shared<const std::function<void(std::string_view)>>(
                                                    [this](std::string_view t) { notices.emplace_back(t); }),
                                                nullptr);
        request.item_id = "srv";
        request.title = "Web";
        request.granted_host = "127.0.0.1:22";
        request.login_plan = default_login_plan();
        request.approval_state = ApprovalState{.call_key = "key", .agent_approval_id = std::nullopt};
    }
};

TEST(AskpassRelease, APasswordRidesOnTheRunsApprovalWithoutLoginId) {
    Scene s;
    s.request.approval_id = "ap-run";
    // The checks inside the handler count only if it runs; the hunter2 answer below proves that it
    // did.
    s.client->on_release_covered = [](std::string_view field, std::string_view by) -> Result<Json> {
        EXPECT_EQ(field, "password");
        EXPECT_EQ(by, "ap-run");
        return Json{{"value", "hunter2"}};
    };
    RunAnswerers made = askpass_answerers(s.client, s.request, s.notifier);
    ASSERT_TRUE(made.answers.password);
    EXPECT_FALSE(made.answers.one_time_code);
    EXPECT_EQ(text_of(made.answers.password()), "hunter2");
    // The value becomes known when the answerer hands it out, so redact has to be asked after
    // password(). It masks both occurrences.
    EXPECT_EQ(made.released->redact("pw hunter2 and hunter2"), "pw [redacted] and [redacted]");
}

TEST(AskpassRelease, AKeyFileLoginAndAPlanWithoutPassword) {
    Scene s;
    s.request.login_key_file = true;
    RunAnswerers key_file = askpass_answerers(s.client, s.request, s.notifier);
    EXPECT_EQ(text_of(key_file.answers.password()), "!login_uses_key_file");
    s.request.login_key_file = false;
    s.request.login_plan =
        LoginPlan{.methods = {LoginMethod::certificate, LoginMethod::totp}, .login_id = "l1"};
    // The plan decides which answerers exist: certificate and totp leave password empty and set
    // one_time_code, so a caller has to test a callable before using it.
    RunAnswerers no_password = askpass_answerers(s.client, s.request, s.notifier);
    EXPECT_FALSE(no_password.answers.password);
    EXPECT_TRUE(no_password.answers.one_time_code);
}

TEST(AskpassRelease, AnApprovalGoesBackToTheAgentThenIsUsedOnce) {
    Scene s;
    s.request.login_plan = LoginPlan{.methods = {LoginMethod::password}, .login_id = "l1"};
    s.client->on_release = [](std::string_view, credentials::OptText, credentials::OptText approval,
                              bool once) -> Result<Json> {
        if (!approval) return Json{{"approval_required", true}, {"approval_id", "rel-1"}, {"show", "Tap 5."}};
        EXPECT_TRUE(once);
        EXPECT_EQ(*approval, "rel-1");
        return Json{{"value", "pw"}};
    };
    RunAnswerers first = askpass_answerers(s.client, s.request, s.notifier);
    EXPECT_EQ(text_of(first.answers.password()), "!tap_answered");
    EXPECT_EQ(s.notices, std::vector<std::string>{"Tap 5. (the password for Web)"});
    {
        // The ask is guarded by its own mutex. The block lets the lock go before the second run,
        // which gets to the same ask through the request.
        std::lock_guard lock(s.request.approval_state->ask->mutex);
        ASSERT_TRUE(s.request.approval_state->ask->answer);
        EXPECT_EQ((*s.request.approval_state->ask->answer)["approval_id"], "rel-1");
        EXPECT_EQ(s.request.approval_state->ask->words, "the password for Web");
    }
    // New answerers, same request: nothing in the test hands rel-1 over, so it has to come from
    // what the first run kept.
    RunAnswerers second = askpass_answerers(s.client, s.request, s.notifier);
    EXPECT_EQ(text_of(second.answers.password()), "pw");

    // Kept once: a third ask goes to Corvane again; its second approval ask is refused.
    s.client->on_release = [](std::string_view, credentials::OptText, credentials::OptText approval,
                              bool) -> Result<Json> {
        // The third run sends no approval, is answered rel-2 and ends as the first did. The fourth
        // sends rel-2 and is answered rel-3, and being asked again after sending an approval is an
        // error, so a login cannot go round in approvals without end.
        return Json{{"approval_required", true}, {"approval_id", approval ? "rel-3" : "rel-2"}};
    };
    RunAnswerers third = askpass_answerers(s.client, s.request, s.notifier);
    EXPECT_EQ(text_of(third.answers.password()), "!tap_answered");
    RunAnswerers fourth = askpass_answerers(s.client, s.request, s.notifier);
    auto again = fourth.answers.password();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Corvane asked for approval again");
    // Drops whatever the runs left in the shared store, so that no later test in this process
    // finds an approval under the same key.
    kept_release_approvals().forget_kept_approvals([](std::string_view) { return true; });
}

TEST(AskpassRelease, Notes) {
    SshRunRequest r;
    r.item_id = "srv";
    KeptApprovals kept;
    EXPECT_EQ(
        recorded_failure_text(r, failure("login_uses_key_file", "x"), "Web", kept),
        "\"Web\"'s login uses a key file from your vault, which agents can't sign in with, so give the "
        "server a "
        "vault signing key (its public key in ~/.ssh/authorized_keys) or let agents get short-lived SSH "
        "certificates for it.");
    EXPECT_EQ(
        recorded_failure_text(r, failure("not_enabled", "off"), "Web", kept),
        "\"Web\" signs in with a password, which your vault does not give to this computer yet (not_enabled: "
        "off), so add your vault key (tavlin-desktop sign --list prints it) to ~/.ssh/authorized_keys on the "
        "server once.");
    r.approval_state = ApprovalState{.call_key = "key", .agent_approval_id = "ap-1"};
    // The key joins call_key, item id and field with the 0x1f separator. The closing advice about
    // the unused approval rests on this entry holding the same id as agent_approval_id. The three
    // dots that end the failure's message shrink to one full stop in the text.
    kept.keep_approval("key\x1fsrv\x1fpassword", "ap-1", "s");
    EXPECT_EQ(
        recorded_failure_text(r, failure("cvn_error", "Corvane failed..."), "Web", kept),
        "\"Web\" asked for a password, and it was not given: cvn_error: Corvane failed. The SSH connection "
        "had "
        "started, so approvals for this run may have been used, and the server may have done something: "
        "check "
        "the server before you start this again. It may need a new approval. The approval that you named "
        "wasn't used, and this computer still keeps it for this login: once you have checked, call this "
        "again "
        "with exactly the same arguments and approval_id ap-1.");
    EXPECT_TRUE(
        recorded_failure_text(r, failure("sign_in_changed", "x"), "Web", kept)
            .starts_with("\"Web\" asked for a password, and it was not given: sign_in_changed: Tavlin could "
                         "not confirm that this computer's agent sign-in is the same one, and may be used."));

    const LoginPlan key_only{.methods = {LoginMethod::key}, .login_id = "l1", .other_logins = {"l2", "l3"}};
    EXPECT_EQ(
        login_failure_text("Web", key_only, true, false, false),
        "\"Web\" signs in with your key, which only you use — agents never do. For agents, give this login a "
        "password or let it use short-lived Zuzid SSH certificates (Edit → Logins → Sign-in methods). Or "
        "choose "
        "another of its logins (l2, l3).");
    // The last two flags tell whether the server asked for a password and for a code: with the
    // same certificate plan, true and false give the password text here, and false and false give
    // the refused certificate below.
    EXPECT_EQ(login_failure_text("Web", LoginPlan{.methods = {LoginMethod::certificate}, .login_id = "l1"},
                                 true, true, false),
              "\"Web\" refused the key and asked for a password, but this login stores none it signs in "
              "with. Add the "
              "password in Tavlin Zuzid (Edit → Logins → Sign-in methods: Password).");
    EXPECT_EQ(
        login_failure_text("Web", LoginPlan{.methods = {LoginMethod::certificate}, .login_id = "l1"}, true,
                           false, false),
        "\"Web\" refused the certificate and asked for nothing else. Add the key's public half to "
        "~/.ssh/authorized_keys for this login on the server, or give the login another sign-in method.");
    EXPECT_EQ(login_failure_text("Web", LoginPlan{.methods = {LoginMethod::password}, .login_id = "l1"}, true,
                                 false, true),
              "\"Web\" asked for a verification code, but this login stores no one-time code. Add its "
              "authenticator "
              "seed in Tavlin Zuzid (Edit → Logins → One-time code), or choose another login.");
    // The default plan gets no text even with the three flags set, so a caller has to cope with an
    // empty result.
    EXPECT_FALSE(login_failure_text("Web", default_login_plan(), true, true, true));
}

}  // namespace
}  // namespace tavlin::ssh_run
