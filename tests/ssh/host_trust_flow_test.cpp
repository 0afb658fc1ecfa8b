/*
 * Drives run_host_trust from the claim to the final report, with callbacks in place of the
 * network, the approval wait and the server. The flow posts a claim, shows the tap notice, waits
 * for an approved plan, opens the login sealed to the claim's public key, runs the server step and
 * posts one result. Scene holds both the answers the callbacks give and the records of what they
 * received, so a test changes its fields first, calls run, and then looks at the records. The
 * later tests cover the diagnostic line and the checks on the CA key and principal.
 */
#include "ssh/host_trust_flow.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/private_dir.hpp"

namespace tavlin::ssh {
namespace {

// Three fields separated by single spaces: key type, base64 text and comment. The refused variants
// below break one of these at a time.
const std::string ca_line =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBKq1 tavlin-ca.example";
const std::string principal = "tavlin-web-01";
// 26 lower-case letters and 17 capitals make the 43 characters that follow "SHA256:" in a
// fingerprint.
const std::string pin = "SHA256:abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ";

// Seals as Corvane does, for the claim's public key.
Json seal_for(std::string_view recipient_text, std::string_view aad, std::string_view plaintext) {
    const Bytes recipient = *base64url_decode(recipient_text);
    // A fresh key pair for each seal: the recipient can derive the same shared secret from its own
    // private key and the "epk" member.
    auto eph = x25519_generate();
    auto shared = x25519_shared_secret(eph->private_key.view(), recipient);
    // The salt is the ephemeral public key followed by the recipient's, 64 bytes in this order.
    // The opening side has to join them the same way, or it derives another key and decryption
    // fails.
    Bytes salt = eph->public_key;
    salt.insert(salt.end(), recipient.begin(), recipient.end());
    auto key = hkdf_sha256(salt, shared->view(), byte_view("tavlin-rotation-seal/v1"), 32);
    const Bytes nonce = *random_bytes(12);
    // The aad is authenticated but not encrypted. It also travels in clear as a member, so the
    // flow can compare its fields with the request, and changing it after sealing would break the
    // tag.
    const Bytes ct = *aes_256_gcm_seal(key->view(), nonce, byte_view(plaintext), byte_view(aad));
    return {{"v", 1},
            {"alg", "X25519-HKDF-SHA256-A256GCM"},
            {"aad", std::string(aad)},
            {"epk", base64url_encode(eph->public_key)},
            {"nonce", base64url_encode(nonce)},
            {"ct", base64url_encode(ct)}};
}

Json default_login() {
    return {{"login", {{"username", "tvz-sudo"}, {"password", "pw"}, {"methods", {"password"}}}}};
}

// A stand-in for Corvane, the approval wait, the window and the server step.
struct Scene {
    // Item, action and mode; the last flag says that the person pasted the line themselves, which
    // goes with mode "user" and is refused with "sshd".
    HostTrustRequest request{"web-01", "install", "sshd", false};
    // The answer to the claim. The approval id and expiry must reach await_approval unchanged,
    // which checks them.
    Json first = {{"approval_required", true},
                  {"show", "Tap 42 on your Tavlin Authenticator."},
                  {"approval_id", "ap-1"},
                  {"expires_at", "2026-05-04T10:20:30Z"}};
    // Changes the approved plan before it is sealed for the claim's key.
    std::function<void(Json& plan)> shape = [](Json&) {};
    // Five fields: version, purpose, reference, item and action. This text does not follow the
    // request, so a scene with another item or action needs its own aad. The mode is not part of
    // it, so "user" scenes can keep this one.
    std::string aad = "v1|ssh_host_trust|ref-1|web-01|install";
    Json login = default_login();
    bool cancelled = false;
    bool result_post_fails = false;
    // Filled by position, so the order of the values matters: the second is the outcome, the third
    // its reason, the fifth the text the server step printed and the last a failure to pass on.
    TrustStepResult step{false, "installed", std::nullopt, std::nullopt, "TAVLIN-TRUST ok installed\n",
                         true,  std::nullopt};
    // When set, server_step returns this error instead of a TrustStepResult. That differs from a
    // step whose outcome is "failed", which can still become a normal answer.
    std::optional<Failure> step_failure;

    std::vector<Json> posts;
    std::vector<std::string> notices;
    std::vector<std::string> commands;
    std::optional<TrustPlan> seen_plan;
    std::optional<std::string> seen_password;

    // The callbacks hold a pointer to this Scene and read its fields when called, so the Scene
    // must outlive the returned ops and stay in place.
    HostTrustOps ops() {
        HostTrustOps o;
        o.post = [this](const Json& body) -> Result<Json> {
            // Recorded before the answer is chosen, so a result post that fails still counts in
            // posts and result_posts.
            posts.push_back(body);
            if (body["step"] == "claim") return first;
            if (result_post_fails) return std::unexpected(failure("cvn_unreachable", "down"));
            return Json{{"ok", true}};
        };
        o.await_approval = [this](const Json& body,
                                  const std::optional<std::string>& expires) -> Result<Json> {
            EXPECT_EQ(body["approval_id"], "ap-1");
            EXPECT_EQ(expires, std::optional<std::string>("2026-05-04T10:20:30Z"));
            // The action is copied from the request, so an unchanged plan agrees with it; the
            // principal, CA line and pin are the constants above.
            Json plan = {{"action", request.action},     {"ca_public_key", ca_line}, {"principal", principal},
                         {"ssh_host", "127.0.0.1:2222"}, {"claim_id", "claim-7"},    {"server", "web-01"},
                         {"host_fingerprint", pin}};
            // A user-mode plan carries the whole line for the login's authorized keys. It has to
            // equal what trust_user_line builds from the same plan's principal and CA key.
            if (request.mode == "user") {
                plan["mode"] = "user";
                plan["user_line"] = trust_user_line(principal, ca_line);
            }
            // Sealed to the public key found in the body of the approval wait, so the flow must
            // send its claim key there too. A wrong key would make the login impossible to open.
            plan["sealed"] = seal_for(body["public_key"].get<std::string>(), aad, login.dump());
            // Runs last, with "sealed" already in the plan, which is why a case can erase that
            // member. What it changes does not alter the sealed login or its aad.
            shape(plan);
            return plan;
        };
        o.tap_notice = [this](std::string_view text) { notices.emplace_back(text); };
        o.cancelled = [this] { return cancelled; };
        o.server_step = [this](const TrustPlan& plan, TrustLogin& l, TrustMode, std::string_view,
                               const std::string& command) -> Result<TrustStepResult> {
            // The plan, password and command are stored before step_failure is looked at, so they
            // can be read after a failing step too. The password is copied because the login
            // belongs to the caller.
            seen_plan = plan;
            seen_password = std::string(l.password.view());
            commands.push_back(command);
            if (step_failure) return std::unexpected(*step_failure);
            return step;
        };
        return o;
    }

    Result<OrderedJson> run() { return run_host_trust(request, ops()); }

    // Gives one "outcome/reason" text for each result post, with "-" for a missing reason: a plain
    // success reads "installed/-" and a refused plan "failed/refused".
    std::vector<std::string> result_posts() const {
        std::vector<std::string> out;
        for (const Json& body : posts)
            if (body["step"] == "result")
                out.push_back(body["outcome"].get<std::string>() + "/" +
                              body.value("reason", std::string("-")));
        return out;
    }
};

TEST(HostTrustFlow, InstallRunsTheStepAndReportsItsOutcome) {
    Scene scene;
    auto answer = scene.run();
    ASSERT_TRUE(answer) << answer.error().message;
    // Comparing the dumped text also fixes the order of the members, which OrderedJson keeps as
    // inserted.
    EXPECT_EQ(answer->dump(),
              "{\"server\":\"web-01\",\"action\":\"install\",\"outcome\":\"installed\",\"note\":\"web-01 now "
              "trusts "
              "Zuzid SSH certificates. Everyone with access can ssh to it from their own terminal.\","
              "\"recorded\":true}");
    ASSERT_EQ(scene.notices.size(), 1u);
    // The text is the claim's "show" message followed by what the tap will allow.
    EXPECT_EQ(scene.notices[0], "Tap 42 on your Tavlin Authenticator. (change this server's SSH settings)");
    ASSERT_EQ(scene.posts.size(), 2u);
    EXPECT_EQ(scene.posts[0]["step"], "claim");
    // Mode "sshd" is left out of the claim and of the result below; "user" is sent.
    EXPECT_FALSE(scene.posts[0].contains("mode"));
    // 32 bytes of X25519 public key take 43 base64url characters without padding.
    EXPECT_EQ(scene.posts[0]["public_key"].get<std::string>().size(), 43u);
    EXPECT_EQ(scene.posts[1], (Json{{"step", "result"},
                                    {"action", "install"},
                                    {"item_id", "web-01"},
                                    {"claim_id", "claim-7"},
                                    {"outcome", "installed"}}));
    // The password was present just inside the sealed part, so seeing it here proves that the flow
    // opened the seal.
    EXPECT_EQ(scene.seen_password, std::optional<std::string>("pw"));
    EXPECT_EQ(scene.seen_plan->host_fingerprint, std::optional<std::string>(pin));
    EXPECT_EQ(scene.commands.at(0),
              trust_command_line(TrustMode::sshd, "install", ca_line, principal).value());
    EXPECT_EQ(host_trust_diag_line(scene.request, answer), "ssh trust install sshd item web-01 installed");
}

TEST(HostTrustFlow, ArgumentsAreCheckedBeforeAnyRequest) {
    // Each entry breaks one rule: the pasted flag with mode "sshd", an item of 65 characters, an
    // underscore, an empty item, an unknown action and an unknown mode.
    const std::vector<HostTrustRequest> bad = {
        {"web-01", "install", "sshd", true},    {std::string(65, 'a'), "install", "sshd", false},
        {"web_01", "install", "sshd", false},   {"", "install", "sshd", false},
        {"web-01", "reinstall", "sshd", false}, {"web-01", "install", "root", false},
    };
    for (const HostTrustRequest& request : bad) {
        Scene scene;
        scene.request = request;
        auto answer = scene.run();
        ASSERT_FALSE(answer) << request.item_id;
        EXPECT_EQ(answer.error().code, "invalid_arguments");
        EXPECT_EQ(answer.error().message, "name the server and install or remove");
        // Not even the claim was posted, so bad arguments cannot cause a tap request on the phone.
        EXPECT_TRUE(scene.posts.empty());
    }
}

TEST(HostTrustFlow, AnAnswerWithoutTapPostsNothingMore) {
    Scene scene;
    // A claim id alone is not enough: without approval_required the flow stops, shows no notice
    // and reports no result. The one post is the claim.
    scene.first = {{"approval_required", false}, {"claim_id", "claim-7"}};
    auto answer = scene.run();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "unexpected_answer");
    EXPECT_EQ(answer.error().message, "Corvane answered without your phone's tap");
    EXPECT_EQ(scene.posts.size(), 1u);
    EXPECT_TRUE(scene.notices.empty());
}

// Every plan that is refused after the claim is known reports "failed"/"refused" exactly once.
TEST(HostTrustFlow, RefusedPlansReportFailedOnce) {
    struct Case {
        const char* name;
        // Changes the Scene before the run. Where it sets shape, the inner function runs later,
        // once the plan has been built.
        std::function<void(Scene&)> set;
        std::string code;
        std::string message;
    };
    // The groups follow the order of the checks by kind: the plan's shape, the fields of the aad,
    // the opened login, a cancel at approval and an error from the step. In the aad cases the seal
    // itself is sound, since it is made with the changed text; it is refused for what the text
    // says. For example "v1|ssh_host_trust|r|web-02|install" names web-02 while the request names
    // web-01.
    const std::vector<Case> cases = {
        {"fourth ca field",
         [](Scene& s) { s.shape = [](Json& p) { p["ca_public_key"] = ca_line + " more"; }; },
         "unexpected_answer", "Corvane's plan is not the documented shape"},
        {"ed25519 ca",
         [](Scene& s) {
             s.shape = [](Json& p) {
                 // This has the right three fields, so what fails is the key type.
                 p["ca_public_key"] = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI tavlin-ca";
             };
         },
         "unexpected_answer", "Corvane's plan is not the documented shape"},
        {"principal prefix only", [](Scene& s) { s.shape = [](Json& p) { p["principal"] = "tavlin-"; }; },
         "unexpected_answer", "Corvane's plan is not the documented shape"},
        {"other action", [](Scene& s) { s.shape = [](Json& p) { p["action"] = "remove"; }; },
         "unexpected_answer", "Corvane's plan is not the documented shape"},
        {"no ssh host", [](Scene& s) { s.shape = [](Json& p) { p["ssh_host"] = 7; }; }, "unexpected_answer",
         "Corvane's plan is not the documented shape"},
        {"user line differs",
         [](Scene& s) {
             // The mode is set as well because user_line is added and compared for user-mode
             // plans.
             s.request.mode = "user";
             s.shape = [](Json& p) { p["user_line"] = "cert-authority " + ca_line; };
         },
         "unexpected_answer", "Corvane's plan is not the documented shape"},
        {"empty reference", [](Scene& s) { s.aad = "v1|ssh_host_trust||web-01|install"; }, "seal_invalid",
         "Corvane's sealed answer is for another server or action"},
        {"other item", [](Scene& s) { s.aad = "v1|ssh_host_trust|r|web-02|install"; }, "seal_invalid",
         "Corvane's sealed answer is for another server or action"},
        {"other action in aad", [](Scene& s) { s.aad = "v1|ssh_host_trust|r|web-01|remove"; }, "seal_invalid",
         "Corvane's sealed answer is for another server or action"},
        {"no sealed member", [](Scene& s) { s.shape = [](Json& p) { p.erase("sealed"); }; }, "seal_invalid",
         "Corvane's sealed answer is for another server or action"},
        {"password with line feed", [](Scene& s) { s.login["login"]["password"] = "a\nb"; }, "login_invalid",
         "This server's login in your vault has no usable user name."},
        {"bad user name", [](Scene& s) { s.login["login"]["username"] = "Root"; }, "login_invalid",
         "This server's login in your vault has no usable user name."},
        {"cancelled as approved", [](Scene& s) { s.cancelled = true; }, "cancelled",
         "You cancelled it as your phone approved it, so nothing was sent to the server."},
        {"step fails before the run", [](Scene& s) { s.step_failure = failure("socket_unavailable", "x"); },
         "socket_unavailable", "x"},
    };
    for (const Case& c : cases) {
        Scene scene;
        c.set(scene);
        auto answer = scene.run();
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error().code, c.code) << c.name;
        EXPECT_EQ(answer.error().message, c.message) << c.name;
        // Comparing the whole list proves that exactly one result was posted. Once a claim exists,
        // a refusal has to be reported to close it, and a second report would contradict the
        // first.
        EXPECT_EQ(scene.result_posts(), std::vector<std::string>{"failed/refused"}) << c.name;
    }
}

TEST(HostTrustFlow, AKeyLoginWithoutItsKeyIsRefused) {
    Scene scene;
    // The login names "key" as its one method but holds no key. The password beside it must not be
    // used instead, so no command reaches the server.
    scene.login = {{"login", {{"username", "tvz-sudo"}, {"password", "pw"}, {"methods", {"key"}}}}};
    auto answer = scene.run();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "login_key_missing");
    EXPECT_EQ(answer.error().message, missing_login_secret_text("web-01", true));
    EXPECT_TRUE(scene.commands.empty());
    EXPECT_EQ(scene.result_posts(), std::vector<std::string>{"failed/refused"});
}

TEST(HostTrustFlow, PastedLineIsReportedWithoutTouchingTheServer) {
    Scene scene;
    // The claim, tap and plan still take place, because the plan supplies the user_line in the
    // answer; just the server step is skipped.
    scene.request = {"web-01", "install", "user", true};
    scene.result_post_fails = true;
    auto answer = scene.run();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(scene.commands.empty());
    EXPECT_EQ((*answer)["recorded"], false);
    EXPECT_EQ((*answer)["mode"], "user");
    EXPECT_EQ((*answer)["user_line"], trust_user_line(principal, ca_line));
    EXPECT_EQ((*answer)["note"],
              "web-01's login now trusts Zuzid SSH certificates. Everyone with access can ssh to it as that "
              "login from "
              "their own terminal. Corvane did not record it, so its row still shows the old state: press "
              "the button "
              "again to finish (the same line is never added twice).");
    // The last post is the result, kept in the list although it failed.
    EXPECT_EQ(scene.posts.back()["mode"], "user");
}

TEST(HostTrustFlow, OutcomesOfTheServerStep) {
    struct Case {
        const char* name;
        TrustStepResult step;
        bool post_fails;
        std::string outcome;
        std::optional<std::string> note_start;
        bool already;
    };
    // "already" comes from the last word of the step's text, so the second case, with empty text,
    // has no such member. A step that ends in "failed" still gives an answer and not an error, and
    // a lost result post changes "recorded" without changing the outcome.
    const std::vector<Case> cases = {
        {"already",
         {false, "installed", std::nullopt, std::nullopt, "TAVLIN-TRUST ok installed already\n", true, {}},
         false,
         "installed",
         "web-01 now trusts",
         true},
        {"not recorded",
         {false, "installed", std::nullopt, std::nullopt, "", true, {}},
         true,
         "installed",
         "web-01 now trusts",
         false},
        {"failed not recorded",
         {false, "failed", "no_include", std::nullopt, "", true, {}},
         true,
         "failed",
         "This server's sshd does not read /etc/ssh/sshd_config.d, so Zuzid changed nothing.",
         false},
        {"early mismatch",
         {true, "failed", "host_key_mismatch", std::nullopt, "", false, {}},
         false,
         "failed",
         std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        Scene scene;
        scene.step = c.step;
        scene.result_post_fails = c.post_fails;
        auto answer = scene.run();
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ((*answer)["outcome"], c.outcome) << c.name;
        EXPECT_EQ((*answer)["recorded"], !c.post_fails) << c.name;
        EXPECT_EQ(answer->contains("already"), c.already) << c.name;
        const std::string note = (*answer)["note"];
        if (c.note_start) {
            EXPECT_TRUE(note.starts_with(*c.note_start)) << note;
        }
        // The hint to press the button again belongs to a change that was made but not recorded.
        // With post_fails true, "installed" gives true && true and needs the hint; "failed" gives
        // true && false and must not have it.
        EXPECT_EQ(note.find("did not record") != std::string::npos, c.post_fails && c.outcome != "failed")
            << c.name;
        EXPECT_EQ(scene.result_posts().size(), 1u) << c.name;
    }
    // The loop skips this note because the case has no note_start; here the full text is compared,
    // including the address and pin taken from the plan.
    Scene mismatch;
    mismatch.step = {true, "failed", "host_key_mismatch", std::nullopt, "", false, {}};
    auto answer = mismatch.run();
    EXPECT_EQ((*answer)["note"],
              host_trust_key_text("host_key_mismatch", "web-01", "127.0.0.1:2222", std::nullopt, pin));
}

TEST(HostTrustFlow, AFailedRunGivesWayToTheRecordedRefusalAndTheCancel) {
    Scene recorded;
    // The failure in the last value wins over the outcome: the caller gets vault_locked as an
    // error, while the result post still says "failed/refused".
    recorded.step = {false, "failed", "refused", std::nullopt, "", false, failure("vault_locked", "locked")};
    auto answer = recorded.run();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "vault_locked");
    EXPECT_EQ(recorded.result_posts(), std::vector<std::string>{"failed/refused"});

    Scene cancelled;
    cancelled.step = {false, "failed", "refused", std::nullopt, "", false, std::nullopt};
    HostTrustOps ops = cancelled.ops();
    bool after_step = false;
    // Keeps the first callback before it is replaced; the wrapper below would otherwise call
    // itself without end.
    auto step = ops.server_step;
    ops.server_step = [&](const TrustPlan& p, TrustLogin& l, TrustMode m, std::string_view a,
                          const std::string& c) {
        after_step = true;
        return step(p, l, m, a, c);
    };
    // The cancel becomes true only once the step has returned. Set from the start, it would be
    // caught right after the approval, with the other message, and this later check would not be
    // reached.
    ops.cancelled = [&] { return after_step; };
    answer = run_host_trust(cancelled.request, ops);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "cancelled");
    EXPECT_EQ(answer.error().message,
              "You cancelled it before anything was sent to the server, so nothing changed there.");
    EXPECT_EQ(cancelled.result_posts(), std::vector<std::string>{"failed/refused"});
}

TEST(HostTrustFlow, DiagnosticLineWords) {
    // The space makes the item unfit for the line, so "unknown" is printed in its place and the
    // caller's text stays out of the log.
    const HostTrustRequest request{"web 01", "install", "sshd", false};
    Result<OrderedJson> refused = std::unexpected(failure("cancelled", "x"));
    EXPECT_EQ(host_trust_diag_line(request, refused),
              "ssh trust install sshd item unknown refused cancelled");
    // The reason "Bad Word" does not appear in the expected line, while the two flags become the
    // words "already" and "not recorded".
    OrderedJson answer = {
        {"outcome", "removed"}, {"recorded", false}, {"already", true}, {"reason", "Bad Word"}};
    EXPECT_EQ(host_trust_diag_line({"web-01", "remove", "user", false}, answer),
              "ssh trust remove user item web-01 removed already not recorded");
}

TEST(HostTrustFlow, PlanChecks) {
    EXPECT_TRUE(is_trust_ca_key(ca_line));
    // The base64 part has 16 characters and passes; the space in the comment makes a fourth field.
    EXPECT_FALSE(is_trust_ca_key("ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNo tavlin ca"));
    EXPECT_FALSE(is_trust_ca_key("ecdsa-sha2-nistp256 AAAAE2VjZHNhLXN tavlin"));  // 15 characters
    // The doubled space leaves an empty field between the type and the base64 text.
    EXPECT_FALSE(is_trust_ca_key("ecdsa-sha2-nistp256  AAAAE2VjZHNhLXNoYT tavlin"));
    EXPECT_TRUE(is_trust_principal("tavlin-a"));
    EXPECT_FALSE(is_trust_principal("tavlin-"));
    EXPECT_FALSE(is_trust_principal("tavlin-a_b"));
    // The prefix has 7 characters, so 58 more make 65 and are refused, while 57 make 64, the
    // longest principal accepted.
    EXPECT_FALSE(is_trust_principal("tavlin-" + std::string(58, 'a')));
    EXPECT_TRUE(is_trust_principal("tavlin-" + std::string(57, 'a')));
}

}  // namespace
}  // namespace tavlin::ssh
