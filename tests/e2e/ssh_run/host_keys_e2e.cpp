// Host keys of an ssh_run against the SSH fixture's sshd: what the vault pins for the server and
// what tvz-client's known_hosts holds decide whether ssh may talk to it, and every refusal reaches
// the agent as one sentence in the person's words, compared here byte for byte. Runs inside
// tests/e2e/ssh/fixture as its tvz-client; outside it the test skips (and its CTest entry fails a
// skip).
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "core/encoding.hpp"
#include "ssh/run_config.hpp"
#include "sudo_harness.hpp"

namespace tavlin::ssh_run {
namespace {

using testing_ssh::env_or_empty;
using testing_ssh::read_file;

constexpr std::string_view person_only =
    "Only the person can trust a host key: ask them to check it on the server itself and save it as the "
    "server's "
    "Host fingerprint on its page in Tavlin Zuzid. You cannot accept a host key.";

// "ssh-ed25519 AAAA... comment" -> its "SHA256:..." fingerprint.
std::string fingerprint_of(const std::string& key_line) {
    const std::size_t blob = key_line.find(' ') + 1;
    return ssh::key_fingerprint(*base64_decode(key_line.substr(blob, key_line.find(' ', blob) - blob)));
}

// One of tvz-client's ssh files (ssh reads them from the passwd entry's home, not HOME), put back
// as the fixture left it however the test ends.
class SshFile {
public:
    explicit SshFile(std::filesystem::path path)
        : path_(std::move(path)),
          saved_(std::filesystem::exists(path_) ? std::optional(read_file(path_)) : std::nullopt) {}
    ~SshFile() { write(saved_); }
    void write(const std::optional<std::string>& text) const {
        if (!text) {
            std::filesystem::remove(path_);
            return;
        }
        std::ofstream(path_, std::ios::trunc) << *text;
        std::filesystem::permissions(
            path_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

private:
    std::filesystem::path path_;
    std::optional<std::string> saved_;
};

class HostKeysE2E : public testing_runs::ToolRunE2E {
protected:
    void SetUp() override {
        ToolRunE2E::SetUp();
        if (IsSkipped()) return;
        host_key = env_or_empty("TAVLIN_SSH_HOST_KEY");
        // Another ed25519 key of the fixture stands for a key the server does not have.
        const std::string other_line =
            read_file(std::filesystem::path(env_or_empty("TAVLIN_SSH_KEYS")) / "login-ed25519.pub");
        other_key = other_line.substr(0, other_line.find(' ', other_line.find(' ') + 1));
        real = fingerprint_of(host_key);
        other = fingerprint_of(other_key);
        known_name = "[127.0.0.1]:" + std::to_string(port);
        known_line = known_name + " " + host_key + "\n";
        add_server("web-01", "tvz-deploy", env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD"));
    }

    // The server item again, with the given pin or none.
    void pin(const std::optional<std::string>& fingerprint) {
        Json item{{"type", "server"},
                  {"title", "web-01"},
                  {"operations_granted", {"ssh_login"}},
                  {"ssh_host", target},
                  {"ssh_user", "tvz-deploy"}};
        if (fingerprint) item["host_fingerprint"] = *fingerprint;
        control->post(
            "/items",
            Json{{"item_id", "web-01"}, {"title", "web-01"}, {"kind", "server"}, {"describe", item}});
    }

    std::string sshd_log() { return read_file(env_or_empty("TAVLIN_SSH_SSHD_LOG")); }

    std::string host_key, other_key, real, other, known_name, known_line;
};

TEST_F(HostKeysE2E, RefusedHostKeysAreSaidInThePersonsWords) {
    const std::string who = "\"web-01\" (" + target + ")";
    struct Case {
        std::string what;
        std::optional<std::string> pin;
        std::string known_hosts;
        // tvz-client's ~/.ssh/config, none when there is none.
        std::optional<std::string> ssh_config;
        // The refusal's code and whole message; an empty code: the run goes ahead.
        std::string code, message;
        // ssh was started (and met the server) before the refusal.
        bool ssh_started;
    };
    // ssh records the server under its HostKeyAlias, and so does the sentence.
    const std::string alias_config = "Host 127.0.0.1\n  HostKeyAlias web-01-key\n";
    const std::vector<Case> cases = {
        {"a pin of another key, known_hosts emptied", other, "", std::nullopt, "host_key_mismatch",
         who + " presented the SSH host key " + real + ", which is not the one your vault pins for it (" +
             other +
             "), so nothing was sent. If the server's key really changed: " + std::string(person_only),
         true},
        {"no pin, known_hosts emptied", std::nullopt, "", std::nullopt, "host_key_unknown",
         who + " presented the SSH host key " + real +
             ", which neither your vault nor this computer knows yet, so "
             "nothing was sent. " +
             std::string(person_only),
         true},
        {"no pin, a known_hosts line of another key", std::nullopt, known_name + " " + other_key + "\n",
         std::nullopt, "host_key_mismatch",
         who + " presented the SSH host key " + real +
             ", which is not the one this computer's known_hosts holds for "
             "it, so nothing was sent. If the server's key really changed: " +
             std::string(person_only),
         true},
        {"no pin, the server's own key marked revoked", std::nullopt, "@revoked " + known_line, std::nullopt,
         "host_key_unknown",
         who + " presented the SSH host key " + real +
             ", which neither your vault nor this computer knows yet, so "
             "nothing was sent. " +
             std::string(person_only),
         true},
        {"the right pin, a known_hosts line of another key", real, known_name + " " + other_key + "\n",
         std::nullopt, "host_key_mismatch",
         target + "'s host key in your known_hosts is not the one the vault pins for it — nothing was sent.",
         false},
        {"a pin of another key, known_hosts holding the server's key", other, known_line, std::nullopt,
         "host_key_mismatch",
         target + "'s host key in your known_hosts is not the one the vault pins for it — nothing was sent.",
         false},
        {"the pinned key marked revoked in known_hosts", other,
         "@revoked " + known_name + " " + other_key + "\n", std::nullopt, "host_key_revoked",
         target + "'s pinned host key (" + other +
             ") is marked revoked in your known_hosts, so nothing was sent. " + std::string(person_only),
         false},
        {"no pin, a host key alias that known_hosts does not hold", std::nullopt, known_line, alias_config,
         "host_key_unknown",
         "\"web-01\" (" + target + ", known to ssh as web-01-key) presented the SSH host key " + real +
             ", which neither your vault nor this computer knows yet, so nothing was sent. " +
             std::string(person_only),
         true},
        {"the right pin, known_hosts emptied: the pin alone lets it in", real, "", std::nullopt, "", "",
         true},
        {"no pin, the key known under the host key alias", std::nullopt, "web-01-key " + host_key + "\n",
         alias_config, "", "", true},
    };

    const SshFile known_hosts("/home/tvz-client/.ssh/known_hosts"),
        ssh_config("/home/tvz-client/.ssh/config");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pin(c.pin);
        known_hosts.write(c.known_hosts);
        ssh_config.write(c.ssh_config);
        const std::size_t releases = effects("release").size();
        const std::size_t log_start = sshd_log().size();

        auto [answer, err] = run(Json{{"server", "web-01"}, {"command", "id -un"}});
        const std::string log = sshd_log().substr(log_start);
        if (c.code.empty()) {
            ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
            EXPECT_EQ((*answer)["exit_code"], 0) << answer->dump();
            EXPECT_EQ((*answer)["stdout"], "tvz-deploy\n");
            EXPECT_EQ(effects("release").size(), releases + 1);
            continue;
        }
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(answer.error().code, c.code) << failure_text(answer.error());
        EXPECT_EQ(answer.error().message, c.message);
        EXPECT_EQ(effects("release").size(), releases) << "no password was released";
        EXPECT_EQ(log.find("Accepted "), std::string::npos) << log;
        EXPECT_EQ(log.find("Failed "), std::string::npos) << log;
        if (c.ssh_started)
            EXPECT_NE(log.find("Connection from 127.0.0.1"), std::string::npos) << "ssh met the server\n"
                                                                                << log;
        else
            EXPECT_EQ(log.find("Connection from"), std::string::npos) << "refused before ssh started\n"
                                                                      << log;
    }
}

}  // namespace
}  // namespace tavlin::ssh_run
