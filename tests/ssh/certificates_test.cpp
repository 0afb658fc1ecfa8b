/*
 * Tests how a short-lived certificate is obtained for a one-time Ed25519 key and how an SSH agent
 * then offers it. The issuing tests hand request_ssh_certificate a scripted tool call, which has
 * to build its certificate while answering, because the key is made by the code under test and
 * arrives only with the call. The agent tests give raw request bytes to certificate_agent_answer
 * and compare whole replies, so a changed length or field shows. The last test runs the serving
 * loop in a second thread on a real socket and ends it through a shared stop flag.
 */
#include "ssh/certificates.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/encoding.hpp"
#include "ssh/agent_test_support.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/local_socket.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

// A certificate blob as Corvane would send it: type, nonce, the certified key, then the rest.
Bytes certificate_blob(std::string_view type, ByteView key) {
    Bytes blob = ssh_string(type);
    put_string(blob, to_bytes("nonce-nonce"));
    put_string(blob, key);
    put_string(blob, to_bytes("rest of the certificate"));
    return blob;
}

// Answers are handed out by call number, so call n gets answers[n - 1], and a call beyond the
// script throws from at(). The callable from tool() keeps a pointer to this object, which must
// stay alive and in place while it is used.
struct ToolScript {
    std::vector<Json> answers;
    std::vector<Json> calls;
    // Certifies the key of the call it answers when an answer holds "certify".
    CertificateToolCall tool() {
        return [this](std::string_view name, const std::string& item_id, const std::string& line,
                      const std::optional<std::string>& approval_id) -> Result<Json> {
            Json call{{"tool", name}, {"item_id", item_id}, {"public_key", line}};
            if (approval_id) call["approval_id"] = *approval_id;
            calls.push_back(call);
            Json answer = answers.at(calls.size() - 1);
            if (answer.is_object() && answer.contains("certify")) {
                // Everything after the first space is taken as the base64 of the key blob. That
                // blob holds two strings, the type and the raw key, so the first is read only to
                // reach the second.
                const Bytes key_blob = *base64_decode(line.substr(line.find(' ') + 1));
                WireReader reader(key_blob);
                reader.string();
                auto key = reader.string();
                answer["certificate"] =
                    answer["certify"].get<std::string>() + " " +
                    base64_encode(certificate_blob(answer["certify"].get<std::string>(), *key));
                answer.erase("certify");
            }
            return answer;
        };
    }
};

TEST(Certificates, IssuedForTheOneTimeKeyAfterOneApproval) {
    ToolScript script;
    script.answers = {
        Json{{"approval_required", true}, {"approval_id", "ap-9"}, {"display_number", 42}},
        Json{{"certify", "ssh-ed25519-cert-v01@openssh.com"}, {"valid_before", "2030-01-01T00:00:00Z"}}};
    std::vector<std::string> shown;
    auto issued =
        request_ssh_certificate(script.tool(), "srv", [&](std::string_view s) { shown.emplace_back(s); });
    ASSERT_TRUE(issued) << failure_text(issued.error());
    EXPECT_EQ(
        shown,
        (std::vector<std::string>{"Tap 42 on your Tavlin Authenticator. (a short-lived SSH certificate)"}));
    ASSERT_EQ(script.calls.size(), 2u);
    EXPECT_EQ(script.calls[0]["tool"], "issue_ssh_certificate");
    EXPECT_FALSE(script.calls[0].contains("approval_id"));
    EXPECT_EQ(script.calls[1]["approval_id"], "ap-9");
    // The approval was asked for with the first call's key, so the repeated call must carry the
    // same line. A fresh key pair for each call would fail here.
    EXPECT_EQ(script.calls[0]["public_key"], script.calls[1]["public_key"]);
    const std::string line = script.calls[0]["public_key"];
    EXPECT_TRUE(line.starts_with("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI"));
    EXPECT_EQ((*issued)->item_id, "srv");
    EXPECT_EQ((*issued)->comment, "short-lived certificate");
    EXPECT_EQ((*issued)->key_type, "ssh-ed25519-cert-v01@openssh.com");
    EXPECT_EQ((*issued)->valid_before, "2030-01-01T00:00:00Z");
    // The returned key pair must be the one whose line was sent; otherwise the certificate could
    // not be used with it.
    EXPECT_EQ(ed25519_public_key_line((*issued)->key.public_key), line);

    auto signature = sign_with_one_time_key((*issued)->key, to_bytes("data"));
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 64u);
    EXPECT_TRUE(ed25519_verify((*issued)->key.public_key, to_bytes("data"), *signature));
}

TEST(Certificates, TheTapTextIsCorvanesOrTheNumbersSentence) {
    struct Case {
        Json ask;
        std::string shown;
    };
    // A "show" text wins over the number, so the first case shows 17 and not 42. With neither
    // field the sentence names no number, and the same suffix follows in each case.
    const Case cases[] = {
        {Json{{"show", "Tap 17 on your phone"}, {"display_number", 42}}, "Tap 17 on your phone"},
        {Json{{"display_number", 42}}, "Tap 42 on your Tavlin Authenticator."},
        {Json::object(), "Approve it on your Tavlin Authenticator."},
    };
    for (const Case& c : cases) {
        ToolScript script;
        Json ask = c.ask;
        ask["approval_required"] = true;
        ask["approval_id"] = "ap-1";
        script.answers = {ask, Json{{"certify", "ssh-ed25519-cert-v01@openssh.com"}}};
        std::vector<std::string> shown;
        ASSERT_TRUE(request_ssh_certificate(script.tool(), "srv",
                                            [&](std::string_view s) { shown.emplace_back(s); }));
        EXPECT_EQ(shown, std::vector<std::string>{c.shown + " (a short-lived SSH certificate)"})
            << c.ask.dump();
    }
}

TEST(Certificates, AnswersThatDoNotCertifyThisKey) {
    const Failure not_for_key = failure("unexpected_answer", texts::certificate_not_for_key);
    struct Case {
        std::vector<Json> answers;
        Failure refusal;
    };
    const Bytes other_key(32, 7);
    const std::string other_cert =
        "ssh-ed25519-cert-v01@openssh.com " +
        base64_encode(certificate_blob("ssh-ed25519-cert-v01@openssh.com", other_key));
    // In order: the right key under an RSA certificate type, the right type around another key,
    // base64 that does not decode, a certificate that is not a string, an answer that is not an
    // object, and a second request for approval after the first. That last one is a failure of its
    // own, not another wait.
    const Case cases[] = {
        {{Json{{"certify", "ssh-rsa-cert-v01@openssh.com"}}}, not_for_key},
        {{Json{{"certificate", other_cert}}}, not_for_key},
        {{Json{{"certificate", "ssh-ed25519-cert-v01@openssh.com ***"}}}, not_for_key},
        {{Json{{"certificate", 5}}}, not_for_key},
        {{Json::array()}, not_for_key},
        {{Json{{"approval_required", true}, {"approval_id", "a"}}, Json{{"approval_pending", true}}},
         failure("unexpected_answer", "Corvane asked for approval again")},
    };
    for (const Case& c : cases) {
        ToolScript script;
        script.answers = c.answers;
        int shown = 0;
        auto issued = request_ssh_certificate(script.tool(), "srv", [&](std::string_view) { ++shown; });
        EXPECT_EQ(issued.error(), c.refusal) << c.answers.back().dump();
        EXPECT_LE(shown, 1);
    }
    // A failure of the tool call itself comes back with its own code instead of becoming an
    // unexpected answer.
    const CertificateToolCall failing = [](std::string_view, const std::string&, const std::string&,
                                           const std::optional<std::string>&) -> Result<Json> {
        return std::unexpected(failure("approval_timed_out", "late"));
    };
    EXPECT_EQ(request_ssh_certificate(failing, "srv", {}).error().code, "approval_timed_out");
}

TEST(CertificateAgent, IdentitiesAndSignatures) {
    const Bytes certificate = to_bytes("cert-blob");
    bool has_certificate = false;
    std::vector<std::string> signed_for;
    CertificateAgent agent{
        "tab-3",
        [&](const std::string&) -> std::optional<Bytes> {
            if (!has_certificate) return std::nullopt;
            return certificate;
        },
        [&](const std::string& name, ByteView key, ByteView) -> std::optional<Bytes> {
            signed_for.push_back(name);
            if (!std::equal(key.begin(), key.end(), certificate.begin(), certificate.end()))
                return std::nullopt;
            return Bytes(64, 0x55);
        }};
    const Bytes identities = certificate_agent_answer(agent, Bytes{kAgentRequestIdentities});
    // Having no certificate is still a proper identities answer with a count of 0, not a failure.
    EXPECT_EQ(identities, testing::concat({Bytes{kAgentIdentitiesAnswer}, testing::u32_bytes(0)}));
    has_certificate = true;
    EXPECT_EQ(certificate_agent_answer(agent, Bytes{kAgentRequestIdentities}),
              testing::concat({Bytes{kAgentIdentitiesAnswer}, testing::u32_bytes(1), ssh_string(certificate),
                               ssh_string("Tavlin Zuzid certificate (tab-3)")}));
    // One byte after the request type makes the message malformed, so the reply is a failure
    // although a certificate is there.
    EXPECT_EQ(certificate_agent_answer(agent, Bytes{kAgentRequestIdentities, 0}), Bytes{kAgentFailure});

    // The outer key is the certificate in each request; only the algorithm and the key named
    // inside the signed data change, which is what the refusals below depend on.
    auto request = [&](std::string_view algorithm, ByteView key_in_data) {
        return testing::concat(
            {Bytes{kAgentSignRequest},
             testing::sign_request(certificate, testing::userauth_data("u", algorithm, key_in_data), 0)});
    };
    const Bytes good =
        certificate_agent_answer(agent, request("ssh-ed25519-cert-v01@openssh.com", certificate));
    // The signature names the plain "ssh-ed25519" type, not the certificate type that was
    // requested, because the bare key makes the signature.
    EXPECT_EQ(good,
              testing::concat(
                  {Bytes{kAgentSignResponse},
                   ssh_string(testing::concat({ssh_string("ssh-ed25519"), ssh_string(Bytes(64, 0x55))}))}));
    EXPECT_EQ(signed_for, (std::vector<std::string>{"tab-3"}));
    EXPECT_EQ(certificate_agent_answer(agent, request("rsa-sha2-256", certificate)), Bytes{kAgentFailure});
    EXPECT_EQ(certificate_agent_answer(agent, request("ssh-ed25519", to_bytes("other"))),
              Bytes{kAgentFailure});
    // Still one entry: both refused requests were turned down before the signing callback ran,
    // since it records the name before it looks at the key.
    EXPECT_EQ(signed_for.size(), 1u);
}

TEST(CertificateAgent, ServesEachConnectionUntilStopped) {
    test_support::TempDir dir("tavlin-cert-agent-");
    auto listener = listen_private_socket(dir.path() / "agent.sock");
    ASSERT_TRUE(listener);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto agent = std::make_shared<const CertificateAgent>(CertificateAgent{
        "tab", [](const std::string&) -> std::optional<Bytes> { return to_bytes("cert"); }, {}});
    std::thread serving([&] { serve_certificate_agent(listener->get(), stop, agent); });
    // Two rounds, because the loop must go on accepting after it has closed a connection itself.
    for (int i = 0; i < 2; ++i) {
        auto fd = connect_socket(dir.path() / "agent.sock");
        ASSERT_TRUE(fd);
        ASSERT_TRUE(write_frame(fd->get(), Bytes{kAgentRequestIdentities}));
        auto answer = read_frame(fd->get());
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->at(0), kAgentIdentitiesAnswer);
        // A length above the limit ends the connection without an answer.
        const Bytes too_long = testing::u32_bytes(262145);
        ASSERT_EQ(::send(fd->get(), too_long.data(), too_long.size(), MSG_NOSIGNAL), 4);
        EXPECT_FALSE(read_frame(fd->get()));
    }
    // No further connection arrives, so join returns only if the loop notices the flag while it
    // waits.
    stop->store(true);
    serving.join();
}

}  // namespace
}  // namespace tavlin::ssh
