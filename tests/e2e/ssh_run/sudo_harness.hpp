// What the whole-program checks of runs as root and background runs share: the desktop tool
// dispatcher with the real credential client over the SSH fixture's stand-in, a server item per
// scenario pointing at the fixture's sshd, and what the stand-in saw.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../ssh/stand_in_client.hpp"
#include "core/later_cleanup.hpp"
#include "credentials/corvane_control.hpp"
#include "ssh/child_process.hpp"
#include "ssh/marker_run.hpp"
#include "ssh_run/desktop_tools.hpp"

namespace tavlin::ssh_run::testing_runs {

using credentials::testing::CorvaneControl;
using testing_ssh::env_or_empty;
using testing_ssh::read_file;

using testing_ssh::StderrCatch;

class ToolRunE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (env_or_empty("TAVLIN_SSH_PORT").empty()) GTEST_SKIP() << "runs inside tests/e2e/ssh/fixture";
        TAVLIN_NEEDS_CORVANE(control);
        ::setenv("TAVLIN_NOTIFY", "0", 1);
        port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVLIN_SSH_PORT")));
        target = "127.0.0.1:" + std::to_string(port);
        tmp = env_or_empty("TMPDIR");
        client = testing_ssh::stand_in_credential_client(*control);
        call.client = [this] { return client; };
        call.tell_app = [](const std::optional<std::string>&) {};
        call.notice = std::make_shared<NoticeSlot>();
        call.own_path = [] {
            return std::optional<std::filesystem::path>(testing_ssh::fixture_vault_program());
        };
    }

    void TearDown() override {
        if (tmp.empty()) return;
        wait_for_later_cleanup();
        for (const auto& entry : std::filesystem::directory_iterator(tmp))
            EXPECT_FALSE(entry.path().filename().string().starts_with("tavlin-"))
                << "left behind: " << entry.path();
    }

    // A server item `item_id` (its title too) signing in as `user` at the fixture's sshd;
    // Corvane's execute answer names that sshd and user; with a password, the release door gives it.
    void add_server(const std::string& item_id, const std::string& user,
                    const std::optional<std::string>& password, Json execute_extra = Json::object()) {
        const Json item{{"type", "server"},
                        {"title", item_id},
                        {"operations_granted", {"ssh_login"}},
                        {"ssh_host", target},
                        {"ssh_user", user}};
        control->post("/items",
                      Json{{"item_id", item_id}, {"title", item_id}, {"kind", "server"}, {"describe", item}});
        Json answer{{"host", "127.0.0.1"}, {"port", port}, {"ssh_user", user}};
        answer.update(execute_extra);
        control->post("/doors/answer", Json{{"door", "execute"}, {"item_id", item_id}, {"answer", answer}});
        if (password)
            control->post(
                "/doors/answer",
                Json{{"door", "release"}, {"item_id", item_id}, {"answer", {{"value", *password}}}});
    }

    // Logins that accept the vault signing key sign in with it: no password is released for ssh.
    void grant_vault_key() { testing_ssh::grant_vault_signing_key(*control, target); }

    std::pair<Result<Json>, std::string> tool(std::string_view name, const Json& arguments) {
        StderrCatch caught;
        auto answer = call_desktop_tool(call, name, arguments);
        std::string err = caught.end();
        if (!answer) return {std::unexpected(failure("not_handled", "")), err};
        return {std::move(*answer), err};
    }
    std::pair<Result<Json>, std::string> run(const Json& arguments) { return tool("ssh_run", arguments); }

    std::vector<Json> effects(std::string_view route) {
        return testing_ssh::stand_in_effects(*control, route);
    }

    std::optional<CorvaneControl> control;
    std::shared_ptr<credentials::CredentialClient> client;
    DesktopCall call;
    std::uint16_t port = 0;
    std::string target;
    std::filesystem::path tmp;
};

// A person's own ssh: `command` as `login` on the fixture's sshd, signed in with `password`
// through a one-line askpass. `run_ms` times one run.
class PlainSsh {
public:
    PlainSsh(const std::filesystem::path& tmp, std::uint16_t port, std::string login,
             const std::string& password, std::string command)
        : askpass_(tmp / "bench-askpass"),
          port_(port),
          login_(std::move(login)),
          command_(std::move(command)) {
        std::ofstream(askpass_) << "#!/bin/sh\necho '" << password << "'\n";
        std::filesystem::permissions(askpass_, std::filesystem::perms::owner_all);
    }
    PlainSsh(const PlainSsh&) = delete;
    PlainSsh& operator=(const PlainSsh&) = delete;
    ~PlainSsh() { std::filesystem::remove(askpass_); }

    double run_ms() const {
        const auto started = std::chrono::steady_clock::now();
        auto done = ssh::run_captured(argv(command_), environment());
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(done && ssh::exit_code_of(done->status) == 0) << (done ? done->err : "");
        return std::chrono::duration<double, std::milli>(took).count();
    }

    // The same ssh running a run's own remote script instead of the command, its standard input
    // given `input` at the script's marker line: what the script alone adds to the plain command,
    // with nothing else of the tool's (no Corvane call, no askpass program, no host-key command).
    double run_script_ms(const std::string& script, std::string_view marker, const std::string& input,
                         std::string_view expected_out) const {
        const auto started = std::chrono::steady_clock::now();
        const ssh::ProcessRun run = ssh::run_with_marker_input(
            marker, argv(script), environment(), std::chrono::seconds(30),
            [&input](std::string_view) { return std::optional<SecretText>(SecretText(input)); });
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_NE(run.out.find(expected_out), std::string::npos) << run.out;
        return std::chrono::duration<double, std::milli>(took).count();
    }

private:
    std::vector<std::string> argv(const std::string& remote) const {
        return {"ssh",
                "-o",
                "PreferredAuthentications=password",
                "-o",
                "NumberOfPasswordPrompts=1",
                "-p",
                std::to_string(port_),
                login_ + "@127.0.0.1",
                remote};
    }
    std::vector<ssh::EnvChange> environment() const {
        return {{"SSH_ASKPASS", askpass_.string()}, {"SSH_ASKPASS_REQUIRE", "force"}};
    }

    std::filesystem::path askpass_;
    std::uint16_t port_;
    std::string login_;
    std::string command_;
};

}  // namespace tavlin::ssh_run::testing_runs
