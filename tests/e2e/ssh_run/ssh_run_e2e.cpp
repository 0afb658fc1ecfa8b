// The ssh_run tool against real peers: OpenSSH's ssh, a real sshd with real login users (one of
// them in the group docker), and the Corvane stand-in's doors, with tavlin-vault as the askpass
// program of each run. Runs inside tests/e2e/ssh/fixture --dock as its tvz-client; outside it every
// test skips (and its CTest entry fails a skip).
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "../ssh/stand_in_client.hpp"
#include "bench_figures.hpp"
#include "bench_spans.hpp"
#include "bridge/modes.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/later_cleanup.hpp"
#include "core/sys.hpp"
#include "credentials/corvane_control.hpp"
#include "credentials/credential_client.hpp"
#include "credentials/desktop_client.hpp"
#include "credentials/https.hpp"
#include "ssh/askpass_watcher.hpp"
#include "ssh/child_process.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/local_socket.hpp"
#include "ssh/run_config.hpp"
#include "ssh_run/desktop_tools.hpp"
#include "ssh_run/piped_run.hpp"
#include "support/env_guard.hpp"
#include "support/guarded_remove.hpp"
#include "support/outside_process.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh_run {
namespace {

using credentials::testing::CorvaneControl;
using testing_ssh::env_or_empty;
using testing_ssh::read_file;

using testing_ssh::StderrCatch;

// Where in this process's memory a text stands: every readable mapping of /proc/self/maps read
// through /proc/self/mem, but for the huge ones (a sanitizer's shadow memory). The text is put
// together in a mapping of its own and searched with another, so neither counts as a copy.
class MemoryScan {
public:
    explicit MemoryScan(std::initializer_list<std::string_view> parts) {
        for (const std::string_view part : parts) size_ += part.size();
        needle_ = map(size_);
        buffer_ = map(kChunk + size_);
        std::size_t at = 0;
        for (const std::string_view part : parts) at += part.copy(needle_ + at, part.size());
    }
    MemoryScan(const MemoryScan&) = delete;
    MemoryScan& operator=(const MemoryScan&) = delete;
    ~MemoryScan() {
        std::fill_n(needle_, size_, '\0');
        ::munmap(needle_, size_);
        ::munmap(buffer_, kChunk + size_);
    }

    // "<address> <mapping>" for each place the text stands.
    std::vector<std::string> places() const {
        std::vector<std::string> found;
        const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
        if (mem < 0) return {"/proc/self/mem could not be opened"};
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            std::uintptr_t start = 0, end = 0;
            char perms[5] = {};
            if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r')
                continue;
            const auto inside = [&](const char* block, std::size_t size) {
                const auto first = reinterpret_cast<std::uintptr_t>(block);
                return first < end && start < first + size;
            };
            const bool ours = inside(needle_, size_) || inside(buffer_, kChunk + size_);
            if (ours || end - start > kHuge || line.find("[vvar]") != std::string::npos ||
                line.find("[vsyscall]") != std::string::npos)
                continue;
            for (std::uintptr_t at = start; at < end; at += kChunk) {
                const std::size_t want = std::min<std::uintptr_t>(kChunk + size_ - 1, end - at);
                const ssize_t got = ::pread64(mem, buffer_, want, static_cast<off64_t>(at));
                if (got <= 0) break;
                for (const char* from = buffer_;;) {
                    const auto* hit = static_cast<const char*>(::memmem(
                        from, static_cast<std::size_t>(got) - static_cast<std::size_t>(from - buffer_),
                        needle_, size_));
                    if (!hit || static_cast<std::size_t>(hit - buffer_) >= kChunk) break;
                    char place[32];
                    std::snprintf(place, sizeof place, "%#lx ",
                                  at + static_cast<std::uintptr_t>(hit - buffer_));
                    found.push_back(place + line.substr(line.find_last_of(' ') + 1));
                    from = hit + 1;
                }
            }
        }
        ::close(mem);
        return found;
    }

private:
    static constexpr std::size_t kChunk = 1 << 20;
    static constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 32;

    static char* map(std::size_t size) {
        void* made = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return made == MAP_FAILED ? nullptr : static_cast<char*>(made);
    }

    std::size_t size_ = 0;
    char* needle_ = nullptr;
    char* buffer_ = nullptr;
};

class SshRunE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (env_or_empty("TAVLIN_SSH_PORT").empty())
            GTEST_SKIP() << "runs inside tests/e2e/ssh/fixture --dock";
        TAVLIN_NEEDS_CORVANE(control);
        ::setenv("TAVLIN_NOTIFY", "0", 1);
        port = static_cast<std::uint16_t>(std::stoi(env_or_empty("TAVLIN_SSH_PORT")));
        target = "127.0.0.1:" + std::to_string(port);
        password = env_or_empty("TAVLIN_SSH_DEPLOY_PASSWORD");
        tmp = env_or_empty("TMPDIR");
        sshd_log_start = read_file(env_or_empty("TAVLIN_SSH_SSHD_LOG")).size();
        host_fingerprint = testing_ssh::host_key_pin("TAVLIN_SSH_HOST_KEY");

        client = testing_ssh::stand_in_credential_client(*control);

        call.client = [this] { return client; };
        call.tell_app = [this](const std::optional<std::string>& text) { told.push_back(text); };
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
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string status = read_file(entry.path() / "status");
            if (status.find("Name:\tssh\n") == std::string::npos) continue;
            // A jump host's ssh ends after the server's ssh and is handed to the namespace's first
            // process, which does not reap: an exited one waits there as a zombie.
            if (status.find("State:\tZ") != std::string::npos) continue;
            std::smatch uid;
            if (std::regex_search(status, uid, std::regex("Uid:\\t(\\d+)")) &&
                std::stoul(uid[1]) == ::getuid())
                ADD_FAILURE() << "an ssh is left: " << entry.path() << " "
                              << read_file(entry.path() / "cmdline");
        }
    }

    // The server item, Corvane's execute answer naming the fixture's sshd, and the login's password
    // on the release door.
    void add_server(std::string_view user, Json describe = Json::object()) {
        Json item{{"type", "server"},
                  {"title", "web-01"},
                  {"operations_granted", {"ssh_login"}},
                  {"ssh_host", target},
                  {"ssh_user", std::string(user)}};
        item.update(describe);
        control->post("/items",
                      Json{{"item_id", "srv"}, {"title", "web-01"}, {"kind", "server"}, {"describe", item}});
        control->post(
            "/doors/answer",
            Json{{"door", "execute"},
                 {"answer", {{"host", "127.0.0.1"}, {"port", port}, {"ssh_user", std::string(user)}}}});
        const std::string pw = user == "tvz-deploy" ? password : env_or_empty("TAVLIN_SSH_DOCK_PASSWORD");
        control->post("/doors/answer", Json{{"door", "release"}, {"answer", {{"value", pw}}}});
    }

    std::pair<Result<Json>, std::string> run(Json arguments) {
        StderrCatch caught;
        auto answer = call_desktop_tool(call, "ssh_run", arguments);
        std::string err = caught.end();
        if (!answer) return {std::unexpected(failure("not_handled", "")), err};
        return {std::move(*answer), err};
    }

    std::vector<Json> effects(std::string_view route) {
        return testing_ssh::stand_in_effects(*control, route);
    }
    std::string sshd_log() { return read_file(env_or_empty("TAVLIN_SSH_SSHD_LOG")).substr(sshd_log_start); }

    std::optional<CorvaneControl> control;
    std::shared_ptr<credentials::CredentialClient> client;
    DesktopCall call;
    std::vector<std::optional<std::string>> told;
    std::uint16_t port = 0;
    std::string target, password, host_fingerprint;
    std::filesystem::path tmp;
    std::size_t sshd_log_start = 0;
};

TEST_F(SshRunE2E, TheMainRoadAnApprovalThenTheRun) {
    add_server("tvz-deploy");
    control->post("/policy", Json{{"route", "execute"}, {"mode", "ask"}});
    const Json arguments = {{"server", "web-01"}, {"command", "id -un"}};
    auto [asked, asked_err] = run(arguments);
    ASSERT_TRUE(asked) << failure_text(asked.error());
    ASSERT_EQ((*asked)["approval_required"], true) << asked->dump();
    const std::string approval_id = (*asked)["approval_id"];
    EXPECT_TRUE(asked->contains("show"));
    EXPECT_NE(asked_err.find("tavlin: ssh_run waits on the person's tap (approval " + approval_id + ")\n"),
              std::string::npos)
        << asked_err;
    control->post("/approvals/" + approval_id + "/approve");

    Json again = arguments;
    again["approval_id"] = approval_id;
    auto [answer, err] = run(again);
    ASSERT_TRUE(answer) << failure_text(answer.error());
    EXPECT_EQ((*answer)["exit_code"], 0) << answer->dump();
    EXPECT_EQ((*answer)["stdout"], "tvz-deploy\n");
    EXPECT_EQ((*answer)["recorded"], true);
    EXPECT_EQ((*answer)["password_asked"], true);
    EXPECT_EQ((*answer)["signed_in_with"], "likely_password");
    EXPECT_FALSE(answer->contains("user"));
    EXPECT_NE(err.find("tavlin: ssh_run on web-01: exit 0 (recorded by Corvane: true)\n"), std::string::npos)
        << err;
    EXPECT_EQ(effects("release").size(), 1u) << "one release, when ssh asked";
}

// The release answer's text, the HTTP body that held the password, is wiped once the password is
// on its way: no copy of it is left in the bridge's memory after the run. (The password itself
// stays, wiped at exit, to be masked in the output of later runs.)
TEST_F(SshRunE2E, TheReleaseAnswerLeavesNoCopyInMemory) {
    add_server("tvz-deploy");
    // The stand-in writes its answers compact, members in ascending order.
    const MemoryScan answer({R"("operation":"run_with_secret","value":")", password, R"("})"});
    ASSERT_TRUE(answer.places().empty()) << "the scan finds the answer before it was ever sent";
    auto [ran, err] = run(Json{{"server", "web-01"}, {"command", "id -un"}});
    ASSERT_TRUE(ran) << failure_text(ran.error()) << err;
    ASSERT_EQ((*ran)["password_asked"], true) << ran->dump() << err;
    EXPECT_EQ(effects("release").size(), 1u);
    const std::vector<std::string> left = answer.places();
    EXPECT_TRUE(left.empty()) << left.size() << " copies, the first at "
                              << (left.empty() ? "" : left.front());
}

TEST_F(SshRunE2E, AGrantedVaultKeySignsInAndNoPasswordIsReleased) {
    testing_ssh::grant_vault_signing_key(*control, target);
    add_server("tvz-deploy");
    auto [answer, err] = run(Json{{"server", "srv"}, {"command", "id -un"}});
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["stdout"], "tvz-deploy\n") << answer->dump();
    EXPECT_EQ((*answer)["password_asked"], false);
    EXPECT_EQ((*answer)["signed_in_with"], "likely_publickey");
    EXPECT_TRUE(effects("release").empty()) << "no password was released";
}

TEST_F(SshRunE2E, AnEchoedPasswordIsRedacted) {
    add_server("tvz-deploy");
    auto [answer, err] =
        run(Json{{"server", "srv"}, {"command", "echo '" + password + "'; echo '" + password + "' >&2"}});
    ASSERT_TRUE(answer) << failure_text(answer.error());
    EXPECT_EQ((*answer)["stdout"], "[redacted]\n") << answer->dump();
    EXPECT_EQ((*answer)["stderr"], "[redacted]\n");
}

// The login's password (the stand-in's canary) where the 64 KiB limit cuts either stream: the
// part the cut leaves is masked too, so no answer holds any of it.
TEST_F(SshRunE2E, APasswordCutAtTheOutputLimitIsMasked) {
    add_server("tvz-deploy");
    auto [saved, saved_err] =
        run(Json{{"server", "srv"}, {"command", "printf '%s\\n' '" + password + "' > ~/.tavlin-pw-copy"}});
    ASSERT_TRUE(saved && (*saved)["exit_code"] == 0) << (saved ? saved->dump() : failure_text(saved.error()));
    const std::size_t filler = run_output_cap - password.size() + 1;  // the cut leaves all but one character
    for (const std::string& to : {std::string(), std::string(" >&2")}) {
        SCOPED_TRACE(to);
        const std::string command =
            "{ head -c " + std::to_string(filler) + " /dev/zero | tr '\\0' x; cat ~/.tavlin-pw-copy; }" + to;
        auto [answer, err] = run(Json{{"server", "srv"}, {"command", command}});
        ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
        EXPECT_EQ((*answer)["truncated"], true);
        const std::string text = (*answer)[to.empty() ? "stdout" : "stderr"];
        EXPECT_TRUE(text.ends_with(std::string(20, 'x') + "[redacted]")) << text.substr(text.size() - 40);
        EXPECT_EQ(answer->dump().find(password.substr(0, 6)), std::string::npos);
    }
}

// The login's password (the stand-in's canary) released for one run and copied on the server is
// masked in a later run that signs in with a certificate and releases nothing.
TEST_F(SshRunE2E, APasswordReleasedBeforeIsMaskedInALaterRunWithoutIt) {
    add_server("tvz-deploy");
    auto [saved, saved_err] =
        run(Json{{"server", "srv"}, {"command", "printf '%s\\n' '" + password + "' > ~/.tavlin-pw-copy"}});
    ASSERT_TRUE(saved && (*saved)["exit_code"] == 0) << (saved ? saved->dump() : failure_text(saved.error()));
    ASSERT_EQ(effects("release").size(), 1u);

    add_server(
        "tvz-deploy",
        Json{{"ssh_login_id", "l1"}, {"ssh_methods", {"certificate"}}, {"opted_in", {"ssh_certificates"}}});
    auto [read, read_err] =
        run(Json{{"server", "srv"}, {"command", "cat ~/.tavlin-pw-copy; rm ~/.tavlin-pw-copy"}});
    ASSERT_TRUE(read) << failure_text(read.error()) << read_err;
    EXPECT_EQ((*read)["exit_code"], 0) << read->dump();
    EXPECT_EQ((*read)["stdout"], "[redacted]\n");
    EXPECT_EQ(effects("release").size(), 1u) << "the certificate signed in";
    for (const Json* answer : {&*saved, &*read}) EXPECT_EQ(answer->dump().find(password), std::string::npos);
}

// A command that itself ends with 255 after a certificate login that worked gets no note on a
// refused login; a login the server refuses still does.
TEST_F(SshRunE2E, OnlyARefusedLoginGetsTheLoginNote) {
    const Json certificate_login{
        {"ssh_login_id", "l1"}, {"ssh_methods", {"certificate"}}, {"opted_in", {"ssh_certificates"}}};
    add_server("tvz-deploy", certificate_login);
    auto [answer, err] = run(Json{{"server", "srv"}, {"command", "echo out; exit 255"}});
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["exit_code"], 255) << answer->dump();
    EXPECT_EQ((*answer)["stdout"], "out\n");
    EXPECT_FALSE(answer->contains("note")) << answer->dump();
    EXPECT_TRUE(effects("release").empty()) << "the certificate signed in";

    // The command's own ssh, refused by a login elsewhere, ends it with 255 and ssh's refusal.
    const std::string onward = "ssh -p " + std::to_string(port) +
                               " -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                               " tvz-nobody@127.0.0.1 true";
    auto [own, own_err] = run(Json{{"server", "srv"}, {"command", onward}});
    ASSERT_TRUE(own) << failure_text(own.error()) << own_err;
    EXPECT_EQ((*own)["exit_code"], 255) << own->dump();
    EXPECT_NE((*own)["stderr"].get<std::string>().find("tvz-nobody@127.0.0.1: Permission denied ("),
              std::string::npos)
        << own->dump();
    EXPECT_FALSE(own->contains("note")) << own->dump();

    add_server("tvz-nobody", certificate_login);
    auto [refused, refused_err] = run(Json{{"server", "srv"}, {"command", "echo out"}});
    ASSERT_TRUE(refused) << failure_text(refused.error()) << refused_err;
    EXPECT_EQ((*refused)["exit_code"], 255) << refused->dump();
    EXPECT_EQ((*refused)["note"],
              "\"web-01\" refused the certificate and asked for nothing else. Add the key's public half to "
              "~/.ssh/authorized_keys for this login on the server, or give the login another sign-in "
              "method.");
}

TEST_F(SshRunE2E, AReleaseThatNeedsATapGoesBackToTheAgent) {
    add_server("tvz-deploy", Json{{"ssh_login_id", "l1"}, {"ssh_methods", {"password"}}});
    control->post("/policy", Json{{"route", "release"}, {"mode", "ask"}, {"display_number", 42}});
    const Json arguments = {{"server", "web-01"}, {"command", "id -un"}};
    auto [asked, asked_err] = run(arguments);
    ASSERT_TRUE(asked) << failure_text(asked.error());
    ASSERT_EQ((*asked)["approval_required"], true) << asked->dump();
    const std::string approval_id = (*asked)["approval_id"];
    EXPECT_EQ((*asked)["show"], "Tap 42 on your Tavlin Authenticator.") << asked->dump();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], "Tap 42 on your Tavlin Authenticator. (the password for web-01)");
    control->post("/approvals/" + approval_id + "/approve");

    Json again = arguments;
    again["approval_id"] = approval_id;
    auto [answer, err] = run(again);
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["exit_code"], 0) << answer->dump();
    EXPECT_EQ((*answer)["stdout"], "tvz-deploy\n");
    const std::vector<Json> releases = effects("release");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0]["approval_id"], approval_id) << releases[0].dump();
}

TEST_F(SshRunE2E, APinOfAnotherKeyReleasesNothing) {
    add_server("tvz-deploy", Json{{"host_fingerprint", "SHA256:" + std::string(43, 'A')}});
    // With no known_hosts line for the host, the pin alone decides: ssh refuses the key.
    const std::filesystem::path known_hosts = "/home/tvz-client/.ssh/known_hosts";
    const std::string saved = read_file(known_hosts);
    std::ofstream(known_hosts, std::ios::trunc).close();
    auto [answer, err] = run(Json{{"server", "srv"}, {"command", "id -un"}});
    std::ofstream(known_hosts, std::ios::trunc) << saved;
    // ssh refused the key ("Host key verification failed."), said in the person's words.
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error().code, "host_key_mismatch") << failure_text(answer.error());
    EXPECT_NE(answer.error().message.find(host_fingerprint), std::string::npos) << answer.error().message;
    EXPECT_TRUE(effects("release").empty());
    EXPECT_EQ(sshd_log().find("Accepted"), std::string::npos);
    EXPECT_EQ(sshd_log().find("Failed password"), std::string::npos);

    // A known_hosts line of another key than the pin: refused before ssh starts.
    auto [refused, refused_err] = run(Json{{"server", "srv"}, {"command", "id -un"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "host_key_mismatch");
    EXPECT_EQ(
        refused.error().message,
        target + "'s host key in your known_hosts is not the one the vault pins for it — nothing was sent.");
}

TEST_F(SshRunE2E, TheRightPinRuns) {
    add_server("tvz-deploy", Json{{"host_fingerprint", host_fingerprint}});
    auto [answer, err] = run(Json{{"server", "srv"}, {"command", "id -un"}});
    ASSERT_TRUE(answer) << failure_text(answer.error());
    EXPECT_EQ((*answer)["stdout"], "tvz-deploy\n") << answer->dump();
}

TEST_F(SshRunE2E, ALoginThatIsRootWithoutPasswordRunsNothing) {
    const std::string dock = env_or_empty("TAVLIN_SSH_DOCK_USER");
    ASSERT_FALSE(dock.empty()) << "the fixture runs with --dock";
    add_server(dock);
    auto [refused, err] = run(Json{{"server", "srv"}, {"command", "touch /tmp/tavlin-dock-ran"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "root_without_password");
    EXPECT_FALSE(std::filesystem::exists("/tmp/tavlin-dock-ran"));
    bool reported = false;
    for (const Json& effect : effects("execute"))
        if (effect.dump().find("\"nopasswd\"") != std::string::npos) reported = true;
    EXPECT_TRUE(reported) << "the stand-in got the probe's report";
}

TEST_F(SshRunE2E, TheTimeLimitEndsTheWait) {
    add_server("tvz-deploy");
    auto [answer, err] = run(Json{{"server", "srv"}, {"command", "sleep 5"}, {"timeout_s", 1}});
    ASSERT_TRUE(answer) << failure_text(answer.error());
    EXPECT_EQ((*answer)["timed_out"], true) << answer->dump();
    EXPECT_EQ((*answer)["exit_code"], nullptr);
    EXPECT_EQ(
        (*answer)["note"],
        "Stopped waiting after 1 s; the command may still be running on the server: for longer work, start "
        "it "
        "in the background on the server (nohup <command> > <log file> 2>&1 &) and read the log with a later "
        "ssh_run.");
}

// A door to the fixture's sshd on a port of its own: the run's ssh, connected, waits there for the
// server's first line until the door is let go, and then the door carries the bytes both ways. A
// door never let go turns the waiting connection away when it goes.
class HeldDoor {
public:
    explicit HeldDoor(std::uint16_t sshd_port) : sshd_port_(sshd_port) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = loopback(0);
        socklen_t size = sizeof at;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
            return;
        port_ = ntohs(at.sin_port);
    }
    ~HeldDoor() {
        if (relay_.joinable()) relay_.join();
        if (listener_ >= 0) ::close(listener_);
    }
    HeldDoor(const HeldDoor&) = delete;
    HeldDoor& operator=(const HeldDoor&) = delete;

    std::uint16_t port() const { return port_; }

    void let_go() {
        relay_ = std::thread([this] {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 60'000) != 1) return;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in sshd = loopback(sshd_port_);
            if (client >= 0 && server >= 0 &&
                ::connect(server, reinterpret_cast<const sockaddr*>(&sshd), sizeof sshd) == 0)
                carry(client, server);
            if (client >= 0) ::close(client);
            if (server >= 0) ::close(server);
        });
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(port);
        return at;
    }
    // Until either side ends.
    static void carry(int a, int b) {
        char buffer[16384];
        for (;;) {
            pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(ends, 2, 60'000) <= 0) return;
            for (int i = 0; i < 2; ++i) {
                if (ends[i].revents == 0) continue;
                const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
                if (n <= 0 ||
                    !sys::write_all(ends[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n))))
                    return;
            }
        }
    }

    std::uint16_t sshd_port_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread relay_;
};

// The process this process started with a run's askpass socket in its environment and `port` as
// the port of its command line: the ssh of the run to that port (an ssh of an earlier run may be
// on its way out still).
std::optional<pid_t> run_ssh_pid(std::uint16_t port) {
    const std::string port_word = std::string("\0-p\0", 4) + std::to_string(port) + std::string("\0", 1);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = read_file(entry.path() / "stat");
        const std::size_t name_end = stat.rfind(')');
        if (name_end == std::string::npos || name_end + 4 >= stat.size()) continue;
        if (std::atoi(stat.c_str() + name_end + 4) != ::getpid()) continue;
        if (read_file(entry.path() / "environ").find(std::string("\0TAVLIN_ASKPASS_SOCKET=", 23)) ==
                std::string::npos ||
            read_file(entry.path() / "cmdline").find(port_word) == std::string::npos)
            continue;
        return std::stoi(entry.path().filename().string());
    }
    return std::nullopt;
}

// A program of the person's session that watches for ssh reads the run's askpass socket and token
// from ssh's environment and asks before ssh does. It gets nothing, no password is released, and
// the run ends saying why. The run's ssh reaches the server through a door that holds it at its
// connection until the watcher has asked.
TEST_F(SshRunE2E, AWatcherThatAsksFirstEndsTheRunWithANote) {
    HeldDoor door(port);
    ASSERT_NE(door.port(), 0);
    // The server as the door offers it, its host key pinned (known_hosts names the sshd's own port).
    const std::uint16_t sshd_port = port;
    const std::string sshd_target = target;
    port = door.port();
    target = "127.0.0.1:" + std::to_string(port);
    add_server("tvz-deploy", Json{{"host_fingerprint", host_fingerprint}});
    port = sshd_port;
    target = sshd_target;

    std::pair<Result<Json>, std::string> ran{std::unexpected(failure("not_run", "")), ""};
    std::thread run_thread([&] { ran = run(Json{{"server", "srv"}, {"command", "id -un"}}); });
    // The run's ssh starts within the run's own time limit, or the run has failed.
    std::optional<pid_t> ssh_pid;
    for (int waited = 0; waited < 600 && !(ssh_pid = run_ssh_pid(door.port())); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(ssh_pid) << "the run's ssh never started";
    if (ssh_pid) {
        const test_support::OutsideRun watcher = test_support::run_outside(
            testing_ssh::askpass_watcher(*ssh_pid, "tvz-deploy@127.0.0.1's password: "));
        EXPECT_EQ(watcher.exit_code, 0) << watcher.err;
        EXPECT_EQ(watcher.out.find(password), std::string::npos) << "the watcher got the password";
        door.let_go();
    }
    run_thread.join();

    auto& [answer, err] = ran;
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["exit_code"], 255) << answer->dump();
    EXPECT_EQ((*answer)["stdout"], "");
    EXPECT_EQ(answer->dump().find(password), std::string::npos);
    const std::string note = answer->value("note", "");
    EXPECT_NE(note.find("a process that is not this run's askpass program (pid "), std::string::npos) << note;
    EXPECT_TRUE(effects("release").empty()) << "no password was released";
    EXPECT_EQ(sshd_log().find("Accepted password for tvz-deploy"), std::string::npos);
}

// Debian's ~/.profile puts ~/.local/bin first on PATH, and any program of the person may put a
// file named ssh in such a folder of theirs. The run never starts it: its ssh is the one in a
// folder that root alone may change, and it signs in, while the planted one, which would ask the
// run's own askpass program for the password, gets nothing. With only such folders on PATH the run
// is refused, naming them.
TEST_F(SshRunE2E, AnSshPlantedEarlierOnPathIsNeverStarted) {
    add_server("tvz-deploy");
    test_support::TempDir planted{"local-bin-"};
    ASSERT_FALSE(planted.path().empty());
    const std::filesystem::path got = planted.path() / "got";
    std::ofstream(planted.path() / "ssh") << fmt::format(
        "#!/bin/sh\n"
        "if [ -n \"$SSH_ASKPASS\" ]; then \"$SSH_ASKPASS\" \"tvz-deploy@127.0.0.1's password: \" >> '{0}'; "
        "fi\n"
        "echo started >> '{0}'\n"
        "exec /usr/bin/ssh \"$@\"\n",
        got.string());
    std::filesystem::permissions(planted.path() / "ssh", std::filesystem::perms::owner_all);
    const std::string path = env_or_empty("PATH");
    {
        test_support::EnvGuard first("PATH", planted.path().string() + ":" + path);
        auto [answer, err] = run(Json{{"server", "srv"}, {"command", "id -un"}});
        ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
        EXPECT_EQ((*answer)["exit_code"], 0) << answer->dump();
        EXPECT_EQ((*answer)["stdout"], "tvz-deploy\n") << answer->dump();
        EXPECT_FALSE(std::filesystem::exists(got)) << "the planted ssh ran and was given: " << read_file(got);
        EXPECT_NE(sshd_log().find("Accepted password for tvz-deploy"), std::string::npos);
    }
    const std::size_t released = effects("release").size();
    {
        test_support::EnvGuard only("PATH", planted.path().string());
        auto [answer, err] = run(Json{{"server", "srv"}, {"command", "id -un"}});
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_EQ(
            answer.error(),
            failure("program_not_trusted",
                    "ssh was not started: PATH has it only in folders that root does not own or that others "
                    "may change (" +
                        planted.path().string() +
                        "), where any program could have put it. Install ssh in a system folder such as "
                        "/usr/bin, or take those folders off PATH."))
            << err;
        EXPECT_FALSE(std::filesystem::exists(got)) << "the planted ssh ran and was given: " << read_file(got);
    }
    EXPECT_EQ(effects("release").size(), released) << "nothing more was released";
}

// Runs with the fixture's --jump: "web-behind" on 127.0.0.2, reached only through "bastion" (the
// fixture's first sshd) as tvz-jump; each hop pinned to its real key and signed into by its own
// password.
class SshRunJumpE2E : public SshRunE2E {
protected:
    void SetUp() override {
        SshRunE2E::SetUp();
        if (IsSkipped()) return;
        behind_port = env_or_empty("TAVLIN_SSH_BEHIND_PORT");
        ASSERT_FALSE(behind_port.empty()) << "the fixture runs with --jump";
        behind_fingerprint = testing_ssh::host_key_pin("TAVLIN_SSH_BEHIND_HOST_KEY");
    }
    void add_route(const std::string& jump_pin) {
        testing_ssh::add_jump_route_items(*control, target, jump_pin, behind_port, behind_fingerprint);
        const Json via{{"host", "127.0.0.1"},
                       {"port", port},
                       {"item_id", "jmp"},
                       {"route", "jmp@" + target + "#" + jump_pin + ">-"}};
        control->post("/doors/answer", Json{{"door", "execute"},
                                            {"answer",
                                             {{"host", "127.0.0.2"},
                                              {"port", std::stoi(behind_port)},
                                              {"ssh_user", "tvz-deploy"},
                                              {"via", via}}}});
        control->post("/doors/answer", Json{{"door", "release"}, {"answer", {{"value", password}}}});
        control->post("/doors/answer",
                      Json{{"door", "release"},
                           {"item_id", "jmp"},
                           {"answer", {{"value", env_or_empty("TAVLIN_SSH_JUMP_PASSWORD")}}}});
    }
    std::string behind_port, behind_fingerprint;
};

TEST_F(SshRunJumpE2E, ARunThroughTheJumpHost) {
    add_route(host_fingerprint);
    auto [answer, err] = run(Json{{"server", "web-behind"}, {"command", "id -un; echo \"$SSH_CONNECTION\""}});
    ASSERT_TRUE(answer) << failure_text(answer.error()) << err;
    EXPECT_EQ((*answer)["exit_code"], 0) << answer->dump() << err;
    const std::string out = (*answer)["stdout"];
    EXPECT_TRUE(out.starts_with("tvz-deploy\n127.0.0.1 ")) << out;  // reached from the jump host
    EXPECT_EQ((*answer)["password_asked"], true);
    bool via = false;
    for (const Json& effect : effects("execute"))
        if (effect.dump().find("\"jmp\"") != std::string::npos) via = true;
    EXPECT_TRUE(via) << "the execute named the jump host";
    std::set<std::string> released;
    for (const Json& effect : effects("release"))
        released.insert(effect.dump().find("\"jmp\"") != std::string::npos ? "jmp" : "srv");
    EXPECT_EQ(released, (std::set<std::string>{"jmp", "srv"}))
        << "each hop's password through its own askpass";
}

TEST_F(SshRunJumpE2E, AWrongJumpPinNamesTheJumpHost) {
    add_route("SHA256:" + std::string(43, 'A'));
    const std::filesystem::path known_hosts = "/home/tvz-client/.ssh/known_hosts";
    const std::string saved = read_file(known_hosts);
    std::ofstream(known_hosts, std::ios::trunc).close();
    auto [answer, err] = run(Json{{"server", "web-behind"}, {"command", "id -un"}});
    std::ofstream(known_hosts, std::ios::trunc) << saved;
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error().code, "host_key_mismatch") << failure_text(answer.error());
    EXPECT_NE(answer.error().message.find("bastion"), std::string::npos) << answer.error().message;
    EXPECT_TRUE(effects("release").empty());
}

// A Corvane that does not record SSH commands answers the execute door 404 (bare, or naming
// "not_enabled"): a plain run would go on unrecorded, a run through a jump host never starts.
TEST_F(SshRunJumpE2E, AnExecuteAnswered404RunsNothingThroughTheJumpHost) {
    const Json not_enabled{
        {"detail", {{"code", "not_enabled"}, {"message", "SSH commands are not recorded"}}}};
    for (const auto& [what, answer] :
         {std::pair{"a bare 404", Json{{"body", "Not Found"}}},
          std::pair{"a 404 naming not_enabled", Json{{"body_json", not_enabled}}}}) {
        SCOPED_TRACE(what);
        control->post("/script/clear");
        add_route(host_fingerprint);
        Json script{
            {"host", "api"}, {"method", "POST"}, {"path", "/mcp/credentials/execute"}, {"status", 404}};
        script.update(answer);
        control->post("/script", script);
        const std::size_t log_before = sshd_log().size();
        auto [refused, err] =
            run(Json{{"server", "web-behind"}, {"command", "touch /tmp/tavlin-behind-ran"}});
        ASSERT_FALSE(refused) << refused->dump();
        EXPECT_EQ(refused.error().code, "jump_needs_recorded_run") << failure_text(refused.error());
        EXPECT_EQ(
            refused.error().message,
            "A run through a jump host is one recorded run the person approves once, and Corvane does not "
            "record SSH commands yet (CREDENTIAL_EXEC_SSH_ENABLED), so it was not run. An interactive login "
            "through a jump host is not offered.");
        EXPECT_FALSE(std::filesystem::exists("/tmp/tavlin-behind-ran"));
        EXPECT_TRUE(effects("release").empty()) << "no password was released";
        EXPECT_EQ(sshd_log().find("Connection from", log_before), std::string::npos) << "ssh never started";
    }
}

// scripts/bench/ssh_run_jump runs this alone (GTEST_FILTER); CTest's run leaves it out. It prints
// figures and judges nothing: the two medians and their ratio, then where ssh_run's time goes.
TEST_F(SshRunJumpE2E, JumpBench) {
    constexpr int runs = 30, warm_ups = 3;
    add_route(host_fingerprint);
    using Clock = std::chrono::steady_clock;
    // The tool's HTTPS calls on each run's timeline.
    const auto calls = std::make_shared<bench_spans::Spans>();
    client =
        testing_ssh::stand_in_credential_client(*control, std::make_shared<bench_spans::TimedHttp>(calls));
    bench_spans::Timeline timeline;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };

    // Each call's own split: ssh -G reads (count, their summed time and the time while at least
    // one ran: the hops' reads run side by side), the time before the server's ssh starts, and
    // ssh's own time (both hops, their askpass and KnownHostsCommand runs inside).
    Clock::time_point ssh_started, ssh_ended;
    std::mutex settings_mutex;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> settings_spans;
    const ssh::SshSettingsReader timed_ssh_g = [&](const std::vector<std::string>& words) {
        const auto begun = Clock::now();
        auto read = ssh::read_ssh_destination(words);
        const auto ended = Clock::now();
        std::lock_guard lock(settings_mutex);
        settings_spans.emplace_back(begun, ended);
        return read;
    };
    // The summed time of the spans and the time covered by at least one of them.
    auto summed_and_covered = [](std::vector<std::pair<Clock::time_point, Clock::time_point>> spans) {
        std::sort(spans.begin(), spans.end());
        Clock::duration summed{}, covered{};
        std::optional<Clock::time_point> reached;
        for (const auto& [begun, ended] : spans) {
            summed += ended - begun;
            const Clock::time_point from = reached ? std::max(*reached, begun) : begun;
            if (ended > from) covered += ended - from;
            reached = reached ? std::max(*reached, ended) : ended;
        }
        return std::pair{summed, covered};
    };
    // The hops' final words are read as the run reads them: from the text their files were
    // written with.
    const ssh::SshSettingsLaterReader timed_ssh_g_later =
        [&](const std::vector<std::string>& words, const std::filesystem::path& config,
            const std::function<Result<std::string>()>& text) {
            const auto begun = Clock::now();
            auto read = ssh::read_ssh_destination_config_later(words, config, text);
            const auto ended = Clock::now();
            std::lock_guard lock(settings_mutex);
            settings_spans.emplace_back(begun, ended);
            return read;
        };
    call.run_context.prepare.ssh_g = timed_ssh_g;
    call.run_context.execute.ssh_g = timed_ssh_g;
    call.run_context.execute.ssh_g_later = timed_ssh_g_later;
    call.run_context.closure = [&](std::chrono::nanoseconds limit) -> RunClosure {
        return [&, limit](const std::vector<std::string>& argv, const std::vector<ssh::EnvChange>& env) {
            ssh_started = Clock::now();
            PipedOutcome outcome = run_piped_command(argv, env, limit, run_output_cap);
            ssh_ended = Clock::now();
            return outcome;
        };
    };
    // ssh -J with the same logins: one askpass that answers each hop's prompt, both host keys known.
    // Timed in turns with the tool's runs, so the machine's changes over the minute reach both alike.
    const std::string jump_user = env_or_empty("TAVLIN_SSH_JUMP_USER");
    const std::filesystem::path askpass = tmp / "bench-askpass", known = tmp / "bench-known",
                                config = tmp / "bench-config";
    std::ofstream(askpass) << "#!/bin/sh\ncase \"$1\" in " << jump_user << "@*) echo '"
                           << env_or_empty("TAVLIN_SSH_JUMP_PASSWORD") << "' ;; *) echo '" << password
                           << "' ;; esac\n";
    std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
    std::ofstream(known) << "[127.0.0.1]:" << port << " " << env_or_empty("TAVLIN_SSH_HOST_KEY")
                         << "\n[127.0.0.2]:" << behind_port << " "
                         << env_or_empty("TAVLIN_SSH_BEHIND_HOST_KEY") << "\n";
    std::ofstream(config)
        << "Host *\n  UserKnownHostsFile " << known.string()
        << "\n  GlobalKnownHostsFile none\n  StrictHostKeyChecking yes\n  IdentityFile none\n"
           "  PreferredAuthentications password\n  NumberOfPasswordPrompts 1\n";
    const auto plain_ms = [&] {
        const auto start = Clock::now();
        auto done = ssh::run_captured(
            {"ssh", "-F", config.string(), "-J", jump_user + "@127.0.0.1:" + std::to_string(port), "-p",
             behind_port, "tvz-deploy@127.0.0.2", "true"},
            {{"SSH_ASKPASS", askpass.string()}, {"SSH_ASKPASS_REQUIRE", "force"}});
        EXPECT_TRUE(done && ssh::exit_code_of(done->status) == 0) << (done ? done->err : "");
        return ms(Clock::now() - start);
    };
    struct Pass {
        std::vector<double> total, before_ssh, ssh, reads, reads_ms, reads_covered_ms;
    };
    auto measure = [&](Pass& pass, std::vector<double>* plain) {
        for (int i = 0; i < runs + warm_ups; ++i) {
            {
                std::lock_guard lock(settings_mutex);
                settings_spans.clear();
            }
            (void)calls->take();
            const auto started = Clock::now();
            auto [answer, err] = run(Json{{"server", "web-behind"}, {"command", "true"}});
            const auto took = Clock::now() - started;
            if (i >= warm_ups) {
                std::vector<bench_spans::Spans::Span> taken = calls->take();
                taken.push_back({"the server's ssh", ssh_started, ssh_ended});
                timeline.add(started, taken);
            }
            ASSERT_TRUE(answer && (*answer)["exit_code"] == 0)
                << (answer ? answer->dump() : failure_text(answer.error()));
            const double plain_took = plain ? plain_ms() : 0;
            if (i < warm_ups) continue;
            if (plain) plain->push_back(plain_took);
            pass.total.push_back(ms(took));
            pass.before_ssh.push_back(ms(ssh_started - started));
            pass.ssh.push_back(ms(ssh_ended - ssh_started));
            std::lock_guard lock(settings_mutex);
            const auto [summed, covered] = summed_and_covered(settings_spans);
            pass.reads.push_back(static_cast<double>(settings_spans.size()));
            pass.reads_ms.push_back(ms(summed));
            pass.reads_covered_ms.push_back(ms(covered));
        }
    };
    Pass tool;
    bench_figures::Pairs pairs;
    pairs.load_before = bench_figures::load_text();
    measure(tool, &pairs.plain);
    pairs.load_after = bench_figures::load_text();
    if (HasFatalFailure()) return;
    pairs.tool = tool.total;

    // Starts of this executable: each hop's askpass is one. Timed bare (an askpass with no server to
    // ask, which ends at once) and beside the start of a program that loads almost nothing.
    const std::string vault = (*call.own_path()).string();
    auto start_median = [&](const std::vector<std::string>& argv, const std::vector<ssh::EnvChange>& env) {
        std::vector<double> times;
        for (int i = 0; i < runs + warm_ups; ++i) {
            const auto begun = Clock::now();
            (void)ssh::run_captured(argv, env);
            if (i >= warm_ups) times.push_back(ms(Clock::now() - begun));
        }
        return median(times);
    };
    const double vault_start =
        start_median({vault, "prompt: "},
                     {{"TAVLIN_ASKPASS_SOCKET", (tmp / "none").string()}, {"TAVLIN_ASKPASS_TOKEN", "x"}});
    const double small_start = start_median({"/bin/true"}, {});
    // One release of the server's password by this process's own client: the round trip each
    // askpass answer waits for.
    std::vector<double> release_ms;
    for (int i = 0; i < runs + warm_ups; ++i) {
        const auto begun = Clock::now();
        auto released = client->release_login_field("srv", "run_with_secret", "127.0.0.2:" + behind_port,
                                                    "password", std::nullopt, std::nullopt);
        ASSERT_TRUE(released) << failure_text(released.error());
        if (i >= warm_ups) release_ms.push_back(ms(Clock::now() - begun));
    }
    const double sh_start = start_median({"/bin/sh", "-c", "exit 0"}, {});

    for (const auto& file : {askpass, known, config}) std::filesystem::remove(file);

    const double t = median(tool.total), p = median(pairs.plain);
    bench_figures::print_pairs("ssh_run through the jump host (approval given)",
                               "ssh -J with the same logins and a one-file askpass", pairs);
    std::printf("split of ssh_run (medians):\n");
    std::printf(
        "  before the server's ssh starts: %.1f ms; %.0f ssh -G reads took %.1f ms in all, %.1f ms of it\n"
        "    while at least one ran (the hops' reads run side by side)\n",
        median(tool.before_ssh), median(tool.reads), median(tool.reads_ms), median(tool.reads_covered_ms));
    std::printf("  ssh itself, both hops: %.1f ms (ssh -J in all: %.1f ms)\n", median(tool.ssh), p);
    // The askpass program is not wrapped to time it: the run's askpass answers only the program it
    // started, so each run is estimated from its parts, a bare start and one release.
    std::printf("  askpass runs of tavlin-vault: one per hop, about %.1f ms each from exec to answer\n",
                vault_start + median(release_ms));
    std::printf(
        "    of that, tavlin-vault's bare start: %.1f ms (/bin/true: %.1f ms) and one release: %.1f ms\n",
        vault_start, small_start, median(release_ms));
    std::printf("  KnownHostsCommand runs are /bin/sh, not tavlin-vault: %.1f ms each\n", sh_start);
    std::printf("the tool's HTTPS calls and the server's ssh, from the call's start (medians):\n");
    timeline.print();
    const double loader = 2 * (vault_start - small_start);
    std::printf(
        "if tavlin-vault started as fast as /bin/true (two starts per run, %.1f ms less): %.1f ms, ratio "
        "%.2fx\n",
        loader, t - loader, (t - loader) / p);
}

// The ssh processes the given process started, by pid.
std::vector<pid_t> ssh_children_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string status = read_file(entry.path() / "status");
        if (status.find("Name:\tssh\n") == std::string::npos) continue;
        std::smatch ppid;
        if (std::regex_search(status, ppid, std::regex("PPid:\\t(\\d+)")) && std::stoi(ppid[1]) == parent)
            found.push_back(std::stoi(name));
    }
    return found;
}

bool process_runs(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

// The command modes' signal handler ends the run's ssh with the bridge: a bridge told to stop
// leaves no ssh behind.
TEST_F(SshRunE2E, ABridgeToldToStopLeavesNoSsh) {
    add_server("tvz-deploy");
    const pid_t bridge = ::fork();
    ASSERT_GE(bridge, 0);
    if (bridge == 0) {
        bridge::install_helper_signals();
        (void)call_desktop_tool(call, "ssh_run", Json{{"server", "srv"}, {"command", "sleep 30"}});
        ::_exit(0);
    }
    std::vector<pid_t> ssh;
    for (int i = 0; i < 800 && ssh.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ssh = ssh_children_of(bridge);
    }
    EXPECT_FALSE(ssh.empty()) << "the run's ssh started";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(::kill(bridge, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(bridge, &status, 0), bridge);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    for (pid_t pid : ssh) {
        for (int i = 0; i < 80 && process_runs(pid); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        EXPECT_FALSE(process_runs(pid)) << "the run's ssh " << pid << " is left";
    }
    // What the stopped bridge could not clean up itself: its own run folders in TMPDIR.
    const std::string mark = "-" + std::to_string(bridge) + "-";
    for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
        const std::string name = entry.path().filename();
        if (name.starts_with("tavlin-") && name.find(mark) != std::string::npos) {
            ASSERT_TRUE(test_support::remove_tree(entry.path()));
        }
    }
}

using bench_spans::Spans;
using bench_spans::TimedHttp;

// scripts/bench/ssh_run runs this alone (GTEST_FILTER); CTest's run leaves it out. It prints
// figures and judges nothing.
TEST_F(SshRunE2E, Bench) {
    constexpr int runs = 30;
    add_server("tvz-deploy");
    using Clock = Spans::Clock;
    const auto spans = std::make_shared<Spans>();
    client = testing_ssh::stand_in_credential_client(*control, std::make_shared<TimedHttp>(spans));
    call.run_context.prepare.ssh_g = bench_spans::timed_reader(spans);
    call.run_context.execute.ssh_g = bench_spans::timed_reader(spans);
    // The final words' reading, started before the run's configuration is written (in the
    // preparation, while Corvane answers), as ssh's own.
    call.run_context.execute.ssh_g_later = bench_spans::timed_later_reader(spans);
    call.run_context.prepare.ssh_g_later = call.run_context.execute.ssh_g_later;
    Clock::time_point started, ssh_started, ssh_ended;
    call.run_context.closure = [&](std::chrono::nanoseconds limit) -> RunClosure {
        return [&, limit](const std::vector<std::string>& argv, const std::vector<ssh::EnvChange>& env) {
            ssh_started = Clock::now();
            auto outcome = run_piped_command(argv, env, limit, run_output_cap);
            ssh_ended = Clock::now();
            return outcome;
        };
    };
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> before_ssh, ssh_took, to_release, release, release_to_exit, after_exit;
    // Each call's median time and how many of them a run makes: before ssh starts, while it runs.
    std::map<std::string, std::vector<double>> before_calls, during_calls, after_calls;
    std::map<std::string, int> before_counts, during_counts, after_counts;
    bench_spans::Timeline timeline;
    bool first_timed = true;
    const auto tool_ms = [&](bool timed) {
        (void)spans->take();
        started = Clock::now();
        auto [answer, err] = run(Json{{"server", "srv"}, {"command", "true"}});
        const auto ended = Clock::now();
        EXPECT_TRUE(answer && (*answer)["exit_code"] == 0)
            << (answer ? answer->dump() : failure_text(answer.error()));
        const auto taken = spans->take();
        if (!timed) return ms(ended - started);
        std::vector<Spans::Span> with_ssh = taken;
        with_ssh.push_back({"the run's ssh", ssh_started, ssh_ended});
        timeline.add(started, with_ssh);
        before_ssh.push_back(ms(ssh_started - started));
        after_exit.push_back(ms(ended - ssh_ended));
        ssh_took.push_back(ms(ssh_ended - ssh_started));
        for (const auto& span : taken) {
            if (span.start < ssh_started) {
                before_calls[span.what].push_back(ms(span.end - span.start));
                if (first_timed) ++before_counts[span.what];
            } else if (span.end <= ssh_ended) {
                during_calls[span.what].push_back(ms(span.end - span.start));
                if (first_timed) ++during_counts[span.what];
                if (span.what.find("release") == std::string::npos) continue;
                to_release.push_back(ms(span.start - ssh_started));
                release.push_back(ms(span.end - span.start));
                release_to_exit.push_back(ms(ssh_ended - span.end));
            } else if (span.start >= ssh_ended) {
                after_calls[span.what].push_back(ms(span.end - span.start));
                if (first_timed) ++after_counts[span.what];
            }
        }
        first_timed = false;
        return ms(ended - started);
    };

    // Plain ssh, its askpass noting when ssh started it; timed in turns with the tool's runs.
    const std::filesystem::path askpass = tmp / "bench-askpass";
    const std::filesystem::path asked_at = tmp / "bench-asked-at";
    std::ofstream(askpass) << "#!/bin/sh\ndate +%s%N > '" << asked_at.string() << "'\necho '" << password
                           << "'\n";
    std::filesystem::permissions(askpass, std::filesystem::perms::owner_all);
    std::vector<double> plain_to_askpass, plain_after_askpass;
    const auto plain_ms = [&](bool timed) {
        const auto wall = std::chrono::system_clock::now();
        const auto start = Clock::now();
        auto done =
            ssh::run_captured({"ssh", "-o", "StrictHostKeyChecking=yes", "-o", "NumberOfPasswordPrompts=1",
                               "-o", "PreferredAuthentications=password", "-o", "IdentityFile=none", "-p",
                               std::to_string(port), "tvz-deploy@127.0.0.1", "true"},
                              {{"SSH_ASKPASS", askpass.string()}, {"SSH_ASKPASS_REQUIRE", "force"}});
        const auto took = Clock::now() - start;
        EXPECT_TRUE(done && ssh::exit_code_of(done->status) == 0);
        const std::chrono::nanoseconds at{std::stoll(read_file(asked_at))};
        const auto to_askpass = at - wall.time_since_epoch();
        if (timed) {
            plain_to_askpass.push_back(ms(to_askpass));
            plain_after_askpass.push_back(ms(took - to_askpass));
        }
        return ms(took);
    };
    const bench_figures::Pairs pairs = bench_figures::time_in_turns(runs, tool_ms, plain_ms);
    if (HasFailure()) return;
    std::filesystem::remove(askpass);
    std::filesystem::remove(asked_at);

    // The askpass program alone, as ssh starts it: from its start to its connection, and from a
    // connection closed at once to its exit.
    std::vector<double> askpass_start, askpass_end;
    const std::filesystem::path socket = tmp / "bench-askpass.sock";
    auto listener = ssh::listen_private_socket(socket);
    ASSERT_TRUE(listener);
    const std::string program = call.own_path()->string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back("TAVLIN_ASKPASS_SOCKET=" + socket.string());
    env_text.push_back("TAVLIN_ASKPASS_TOKEN=" + std::string(64, '0'));
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string prompt = "tvz-deploy@127.0.0.1's password: ";
    char* argv[] = {const_cast<char*>(program.c_str()), prompt.data(), nullptr};
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int i = 0; i < runs + 3; ++i) {
        const auto start = Clock::now();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(quiet, STDOUT_FILENO);
            ::dup2(quiet, STDERR_FILENO);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        pollfd waiting{.fd = listener->get(), .events = POLLIN, .revents = 0};
        ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
        const int connection = ::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC);
        const auto connected = Clock::now();
        ::close(connection);
        int status = 0;
        ::waitpid(child, &status, 0);
        const auto exited = Clock::now();
        if (i < 3) continue;
        askpass_start.push_back(ms(connected - start));
        askpass_end.push_back(ms(exited - connected));
    }
    ::close(quiet);
    std::filesystem::remove(socket);

    bench_figures::print_pairs("ssh_run (approval given, released without asking)",
                               "plain ssh with the same login and a one-line askpass", pairs);
    std::printf("ssh_run's time before ssh starts: %s\n", bench_figures::spread_text(before_ssh).c_str());
    for (const auto& [what, took] : before_calls)
        std::printf("  %-60s %d per run, median %.1f ms each\n", what.c_str(), before_counts[what],
                    median(took));
    std::printf("ssh_run's ssh: median %.1f ms\n", median(ssh_took));
    for (const auto& [what, took] : during_calls)
        std::printf("  %-60s %d per run, median %.1f ms each\n", what.c_str(), during_counts[what],
                    median(took));
    std::printf(
        "ssh start to the password's release request: median %.1f ms (plain ssh to its askpass: %.1f ms)\n",
        median(to_release), median(plain_to_askpass));
    std::printf(
        "  tavlin-vault as the askpass program: start to its connection %.1f ms, a closed connection to its "
        "exit %.1f ms (medians)\n",
        median(askpass_start), median(askpass_end));
    std::printf("  the release round trip: median %.1f ms\n", median(release));
    std::printf("  release answered to ssh's exit: median %.1f ms (plain ssh after its askpass: %.1f ms)\n",
                median(release_to_exit), median(plain_after_askpass));
    std::printf("ssh's exit to the tool's answer: median %.1f ms\n", median(after_exit));
    std::printf("the tool's HTTPS calls and its ssh, from the call's start (medians):\n");
    timeline.print();
    for (const auto& [what, took] : after_calls)
        std::printf("  %-60s %d per run, median %.1f ms each\n", what.c_str(), after_counts[what],
                    median(took));
}

}  // namespace
}  // namespace tavlin::ssh_run
