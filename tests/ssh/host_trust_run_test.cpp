/*
 * Checks the step that changes a server over ssh without starting ssh. The feeder, which decides
 * whether the waiting remote command gets its input, is called directly on a flag, a session guard
 * and a lock. The whole step runs on a StepScene that answers for the settings reader, the
 * host-key pinning and the process runner. The scene's runner passes a probe line to the step's
 * own feeder, keeps what it was given, and returns a prepared ProcessRun. A test sets the scene up
 * first, runs it, and then looks at both the scene and the step's result.
 */
#include "ssh/host_trust_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace tavlin::ssh {
namespace {

TEST(TrustProbeFeeder, CommitsBeforeGo) {
    struct Case {
        TrustRunState flag;
        bool session_ok;
        bool fed;
        TrustRunState flag_after;
    };
    using enum TrustRunState;
    // The flag moves from running to committed only together with the input being handed out. A
    // cancelled flag or a refusing session guard gives no input and leaves the flag where it was,
    // while a flag already committed still feeds.
    const std::vector<Case> cases = {
        {running, true, true, committed},
        {committed, true, true, committed},
        {cancelled, true, false, cancelled},
        {running, false, false, running},
    };
    for (const Case& c : cases) {
        TrustRunGuard guard;
        guard.session_guard = [&]() -> Result<void> {
            if (c.session_ok) return {};
            return std::unexpected(failure("vault_locked", "locked"));
        };
        CancelFlag cancel(c.flag);
        TrustInputLock lock;
        const auto input = trust_probe_feeder("TAVLIN-PROBE ok me=tvz-sudo", guard, cancel, lock, "pw");
        EXPECT_EQ(input.has_value(), c.fed) << int(c.flag);
        if (input) {
            EXPECT_EQ(std::string(input->view()), "GO\npw\n");
        }
        EXPECT_EQ(lock.go_written, c.fed);
        EXPECT_EQ(cancel.load(), c.flag_after);
        EXPECT_FALSE(guard.recorded());
    }
}

TEST(TrustProbeFeeder, AKeyLoginSendsAnEmptyPasswordLine) {
    TrustRunGuard guard;
    CancelFlag cancel(TrustRunState::running);
    TrustInputLock lock;
    // No password still makes a second, empty line, because the server's first stage reads two
    // lines and stops when the second is missing. The guard has no session_guard set, which counts
    // as no objection.
    EXPECT_EQ(std::string(trust_probe_feeder("TAVLIN-PROBE ok", guard, cancel, lock, "")->view()), "GO\n\n");
}

using Words = std::vector<std::string>;

// The step with a settings reader, a pin and a runner of its own: what it would start, and how it
// reads what ssh answered.
struct StepScene {
    TrustRunContext context;
    Words argv;
    std::vector<EnvChange> env;
    std::optional<std::string> fed;
    std::optional<Failure> pin_failure;
    Words pin_options;
    ProcessRun answer{"TAVLIN-PROBE ok me=tvz-sudo\nTAVLIN-TRUST ok installed\n", "", 0, false};

    // The lambdas capture this, so a scene must stay where it was built: the context of a copy
    // would still read and fill the first scene.
    StepScene() {
        context.program = "/opt/tavlin/tavlin-vault";
        context.reader = [](const Words&) -> Result<SshDestination> {
            return SshDestination{{"hostname", "127.0.0.1"}, {"port", "2222"}, {"user", "probe"}};
        };
        context.pin_host_key = [this](unsigned, const Words& hop_options, const std::optional<std::string>&,
                                      const std::string&, const Words&, const SshSettingsReader&,
                                      const PrivateDir&) -> Result<Words> {
            if (pin_failure) return std::unexpected(*pin_failure);
            pin_options = hop_options;
            // The step has to use the list returned here and not its own: the extra option turns
            // up in argv only if it does.
            Words out = hop_options;
            out.insert(out.end(), {"-o", "UserKnownHostsFile=/pinned"});
            return out;
        };
        context.runner = [this](std::string_view, const Words& a, const std::vector<EnvChange>& e,
                                std::chrono::milliseconds, const MarkerFeeder& feeder) {
            argv = a;
            env = e;
            // The probe line is fixed and does not come from answer, so the feeder is asked even
            // in a scene whose answer holds no probe.
            if (auto input = feeder("TAVLIN-PROBE ok me=tvz-sudo")) fed = std::string(input->view());
            return answer;
        };
    }

    Result<TrustStepResult> run(std::string password) {
        TrustLogin login;
        login.username = "tvz-sudo";
        login.password = SecretText(std::move(password));
        const TrustPlan plan{
            "127.0.0.1:2222", std::nullopt, "web-01", "tavlin-web-01", "ecdsa-sha2-nistp256 AAAA c", "c1"};
        return run_trust_server_step(plan, login, TrustMode::sshd, "install", "the-command", context);
    }

    std::optional<std::string> env_value(std::string_view name) const {
        // No entry and an entry with an empty value compare differently, so a test for an empty
        // string proves that the run overrides the variable.
        for (const EnvChange& change : env)
            if (change.name == name) return change.value;
        return std::nullopt;
    }
    bool has_word(std::string_view word) const {
        return std::find(argv.begin(), argv.end(), word) != argv.end();
    }
};

TEST(TrustServerStep, APasswordLoginAsksThroughAskpassAndFeedsSudo) {
    StepScene scene;
    auto result = scene.run("pw");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->outcome, "installed");
    EXPECT_TRUE(result->go_written);
    EXPECT_EQ(scene.fed, std::optional<std::string>("GO\npw\n"));
    // The ssh started is the one in a folder only root may change, whatever PATH names first.
    EXPECT_EQ(scene.argv.front(), find_trusted_program("ssh").value().path);
    EXPECT_EQ(scene.argv.back(), "the-command");
    // The user is the login's, although the settings reader answered with user probe.
    EXPECT_EQ(scene.argv[scene.argv.size() - 2], "tvz-sudo@127.0.0.1");
    EXPECT_TRUE(scene.has_word("IdentityAgent=none"));
    EXPECT_TRUE(scene.has_word("IdentitiesOnly=yes"));
    EXPECT_FALSE(scene.has_word("PreferredAuthentications=publickey"));
    EXPECT_TRUE(scene.has_word("UserKnownHostsFile=/pinned"));
    EXPECT_TRUE(scene.has_word("ControlMaster=no"));
    // The run's own configuration goes with the host-key options, so ~/.ssh/config cannot steer it.
    ASSERT_EQ(scene.pin_options.size(), 2u);
    EXPECT_EQ(scene.pin_options[0], "-F");
    // The file named after -F for the pinning is also handed to ssh itself, so both read the same
    // settings.
    EXPECT_TRUE(scene.has_word(scene.pin_options[1]));
    EXPECT_EQ(scene.env_value("SSH_ASKPASS"), std::optional<std::string>("/opt/tavlin/tavlin-vault"));
    EXPECT_EQ(scene.env_value("SSH_ASKPASS_REQUIRE"), std::optional<std::string>("force"));
    EXPECT_EQ(scene.env_value("SSH_AUTH_SOCK"), std::optional<std::string>(""));
    // Everything of the run is gone once it ended.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(scene.pin_options[1]).parent_path()));
}

TEST(TrustServerStep, WithoutAPasswordNobodyIsAsked) {
    StepScene scene;
    // No key either: the flow refuses that before, but the step itself asks nobody.
    auto result = scene.run("");
    ASSERT_TRUE(result);
    EXPECT_EQ(scene.env_value("SSH_ASKPASS_REQUIRE"), std::optional<std::string>("never"));
    EXPECT_EQ(scene.env_value("SSH_ASKPASS"), std::optional<std::string>(""));
    EXPECT_EQ(scene.env_value("DISPLAY"), std::optional<std::string>(""));
    EXPECT_EQ(scene.fed, std::optional<std::string>("GO\n\n"));
}

TEST(TrustServerStep, PinRefusalsEndItBeforeSsh) {
    struct Case {
        std::string code;
        bool early;
    };
    // Only an unknown or a mismatching key becomes a normal result, failed and marked early; a
    // revoked key or an unreadable destination comes back as an error with its code.
    for (const Case& c : std::vector<Case>{{"host_key_unknown", true},
                                           {"host_key_mismatch", true},
                                           {"host_key_revoked", false},
                                           {"destination_unreadable", false}}) {
        StepScene scene;
        scene.pin_failure = failure(c.code, "x");
        auto result = scene.run("pw");
        EXPECT_TRUE(scene.argv.empty()) << c.code;
        if (c.early) {
            ASSERT_TRUE(result) << c.code;
            EXPECT_TRUE(result->early);
            EXPECT_EQ(result->outcome, "failed");
            EXPECT_EQ(result->reason, std::optional<std::string>(c.code));
        } else {
            ASSERT_FALSE(result) << c.code;
            EXPECT_EQ(result.error().code, c.code);
        }
    }
}

TEST(TrustServerStep, ATimedOutRunAndAHostKeyRefusal) {
    StepScene timed_out;
    // No exit code and the timeout flag set: the probe came but no change marker followed, so the
    // reason is the timeout.
    timed_out.answer = {"TAVLIN-PROBE ok me=tvz-sudo\n", "", std::nullopt, true};
    auto result = timed_out.run("pw");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, "failed");
    EXPECT_EQ(result->reason, std::optional<std::string>("timeout"));

    StepScene refused;
    // Here the pinning passes and ssh itself refuses, with 255, the status it keeps for its own
    // errors. The reason is read from stderr and has the same code as a refusal by the pinning.
    refused.answer = {
        "",
        "No ED25519 host key is known for [127.0.0.1]:2222 and you have requested strict checking.\n"
        "Host key verification failed.\n",
        255, false};
    result = refused.run("pw");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, "failed");
    EXPECT_EQ(result->reason, std::optional<std::string>("host_key_unknown"));
}

TEST(TrustServerStep, NoPinningMeansNoRun) {
    StepScene scene;
    // Assigning nullptr empties the std::function. The step must then refuse instead of running
    // with a host key nobody pinned.
    scene.context.pin_host_key = nullptr;
    auto result = scene.run("pw");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "not_available");
    EXPECT_TRUE(scene.argv.empty());
}

}  // namespace
}  // namespace tavlin::ssh
