/*
 * Checks the ssh mode from its command line down to the child process, then two ways of handing on
 * a sign-in address: starting a program with it and posting it to a port on 127.0.0.1. The
 * subcommand tests swap sign-in and both kinds of run for the recording callbacks of Mode, while
 * the terminal and opener tests start real /bin/sh programs. For ask_connect, OneShotHttp takes a
 * free port, write_channel_file puts that port into the temporary home, and the received request
 * is read back afterwards. The server has to exist first, because its port goes into the file.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "bridge/modes.hpp"
#include "bridge/open_in_browser.hpp"
#include "core/sys.hpp"
#include "ssh_run/cli_run.hpp"
#include "support/env_guard.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

using Args = std::vector<std::string>;

// Follows the "unknown argument" line only; the other refusals in these tests come without it. An
// option that lacks its value, such as a lone --host, is reported as unknown too.
const std::string usage =
    "usage: tavlin-vault ssh [--host HOST | --item SERVER [--user U]] [--key ITEM] [--sshsig] -- COMMAND…\n";
const std::string name_the_host =
    "tavlin: ssh: invalid_arguments: name the host (--host), a granted server (--item) or --sshsig, and the "
    "command "
    "after --\n";
const std::string stored_server =
    "tavlin: ssh: invalid_arguments: --no-wait and --approval are for a stored server (--item)\n";

TEST(ParseSshOptions, RefusalsOfTheCommandLine) {
    struct Case {
        Args args;
        std::string refusal;
    };
    const Case cases[] = {
        {{"--host"}, "tavlin: ssh: unknown argument --host\n" + usage},
        {{"--bogus", "--", "ls"}, "tavlin: ssh: unknown argument --bogus\n" + usage},
        {{"--host", "h", "--"}, name_the_host},
        {{}, name_the_host},
        {{"--key", "k", "--", "ls"}, name_the_host},
        // Before the host is looked at.
        {{"--host", "not a host", "--no-wait", "--", "ls"}, stored_server},
        {{"--sshsig", "--approval", "a1", "--", "git", "push"}, stored_server},
        {{"--host", "bad host!", "--", "ls"}, "tavlin: ssh: invalid_host"},
    };
    // Only as much of the error as the expected text is long gets compared. The invalid_host row
    // gives just the code and so leaves the wording after it open.
    for (const auto& c : cases) {
        const auto parsed = parse_ssh_options(c.args);
        // Has to stop the test here: reading error() of a result that holds a value is undefined.
        // The argument count in the message helps to tell which row failed.
        ASSERT_FALSE(parsed) << c.args.size();
        EXPECT_EQ(parsed.error().substr(0, c.refusal.size()), c.refusal);
    }
}

TEST(ParseSshOptions, AcceptedCommandLines) {
    struct Case {
        Args args;
        SshOptions options;
    };
    // Members a row does not name keep their defaults, and the whole struct is compared, so an
    // option set by mistake fails as well. In the third row the later --host wins over "a", and
    // the --host after "--" is an ordinary command word.
    const Case cases[] = {
        // An item without command words: the run decides.
        {{"--item", "web-01"}, {.item = "web-01"}},
        {{"--sshsig", "--", "git", "push"}, {.words = {"git", "push"}, .sshsig = true}},
        {{"--host", "a", "--host", "127.0.0.1:2222", "--key", "k", "--", "uptime", "--host"},
         {.words = {"uptime", "--host"}, .host = "127.0.0.1:2222", .key = "k"}},
        {{"--item", "web-01", "--user", "deploy", "--no-wait", "--approval", "ap-1", "--", "id", "-un"},
         {.words = {"id", "-un"}, .item = "web-01", .user = "deploy", .approval = "ap-1", .no_wait = true}},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_ssh_options(c.args);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, c.options);
    }
}

// Stands in for the outside world of run_ssh_subcommand: a test sets the two results beforehand
// and reads the recorded calls and error text afterwards.
struct Mode {
    std::string err;
    int signed_in_calls = 0;
    // Left empty, sign-in succeeds; otherwise this failure is returned and no run should follow.
    std::optional<Failure> sign_in_failure;
    std::vector<SshOptions> wrapper_runs;
    std::vector<SshOptions> item_runs;
    // Shared by both kinds of run, so the recorded lists, not the return value, tell which one was
    // taken.
    Result<int> run_result = 0;

    // The callbacks hold a pointer to this Mode, so it must stay in place and outlive the returned
    // parts.
    SshModeParts parts() {
        return {
            .signed_in = [this](BridgeContext&) -> Result<void> {
                ++signed_in_calls;
                if (sign_in_failure) return std::unexpected(*sign_in_failure);
                return {};
            },
            .wrapper_run = [this](const std::shared_ptr<BridgeContext>&, const SshOptions& o) -> Result<int> {
                wrapper_runs.push_back(o);
                return run_result;
            },
            .item_run = [this](const std::shared_ptr<BridgeContext>&, const SshOptions& o) -> Result<int> {
                item_runs.push_back(o);
                return run_result;
            },
            .err = [this](std::string_view text) { err.append(text); },
        };
    }
};

// A command line that does not parse ends with 2, before sign-in is tried, so a typing error never
// bothers the person with a sign-in.
TEST(RunSshSubcommand, ARefusedCommandLineAsksNothing) {
    Mode m;
    const auto context = std::make_shared<BridgeContext>();
    EXPECT_EQ(run_ssh_subcommand(context, {"--host"}, m.parts()), 2);
    EXPECT_EQ(m.err, "tavlin: ssh: unknown argument --host\n" + usage);
    EXPECT_EQ(m.signed_in_calls, 0);
}

// A run's own exit code is passed through, as the 7 shows, while a failure of sign-in or of the
// run becomes 1 plus one line with its code and message.
TEST(RunSshSubcommand, SignsInThenRunsTheRightWay) {
    const auto context = std::make_shared<BridgeContext>();
    {
        Mode m;
        m.sign_in_failure = Failure{"access_denied", "The person declined."};
        EXPECT_EQ(run_ssh_subcommand(context, {"--host", "h", "--", "ls"}, m.parts()), 1);
        EXPECT_EQ(m.err, "tavlin: ssh: access_denied: The person declined.\n");
        EXPECT_TRUE(m.wrapper_runs.empty());
    }
    {
        Mode m;
        m.run_result = 7;
        EXPECT_EQ(run_ssh_subcommand(context, {"--host", "h", "--", "ls"}, m.parts()), 7);
        ASSERT_EQ(m.wrapper_runs.size(), 1u);
        EXPECT_EQ(m.wrapper_runs[0].host, "h");
    }
    {
        // The person's own ssh (any case) on a stored server goes through the wrapper.
        Mode m;
        EXPECT_EQ(run_ssh_subcommand(context, {"--item", "web-01", "--", "SSH", "-v", "web"}, m.parts()), 0);
        EXPECT_EQ(m.wrapper_runs.size(), 1u);
        EXPECT_TRUE(m.item_runs.empty());
    }
    {
        Mode m;
        m.run_result = std::unexpected(Failure{"item_not_found", "No such server."});
        // Same stored server as in the block before, but the first command word is not ssh, so the
        // item run is chosen.
        EXPECT_EQ(run_ssh_subcommand(context, {"--item", "web-01", "--", "uptime"}, m.parts()), 1);
        EXPECT_EQ(m.item_runs.size(), 1u);
        EXPECT_EQ(m.err, "tavlin: ssh: item_not_found: No such server.\n");
    }
}

TEST(RunInTerminal, ExitCodesAndEnvironment) {
    test_support::EnvGuard env("SSH_AGENT_PID", "4242");
    test_support::EnvGuard removed("TAVLIN_GONE", "here");
    EXPECT_EQ(ssh_run::run_in_terminal({"/bin/sh", "-c", "exit 7"}, {}).exit_code, 7);
    // Ended by a signal: no exit code.
    EXPECT_EQ(ssh_run::run_in_terminal({"/bin/sh", "-c", "kill -9 $$"}, {}).exit_code, std::nullopt);
    // 127 is also what a shell reports for a command it cannot find, so a program that fails to
    // start still gives an exit code, unlike one ended by a signal.
    EXPECT_EQ(ssh_run::run_in_terminal({"/nonexistent/program"}, {}).exit_code, 127);
    // ${NAME+x} expands to x even for a variable that is set but empty, so test -z passes only if
    // the name is really absent. SSH_AGENT_PID is not in the list of changes, so run_in_terminal
    // has to drop it by itself; TAVLIN_GONE is removed by its nullopt.
    const auto run = ssh_run::run_in_terminal(
        {"/bin/sh", "-c",
         "test -z \"${SSH_AGENT_PID+x}\" && test -z \"${TAVLIN_GONE+x}\" && test \"$TAVLIN_X\" = y && "
         "test \"$TAVLIN_E\" = ''"},
        {{"TAVLIN_X", "y"}, {"TAVLIN_E", ""}, {"TAVLIN_GONE", std::nullopt}});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.stdout_text.empty());
    EXPECT_FALSE(run.timed_out);
}

TEST(OpenInBrowser, StartsTheProgramWithTheAddressAndDoesNotWait) {
    test_support::TempDir dir("tavlin-open-");
    const auto script = dir.path() / "opener";
    const auto written = dir.path() / "argument";
    {
        // The block closes the stream before the script is started: its text must be on disk, and
        // Linux refuses to execute a file that is still open for writing.
        std::ofstream out(script);
        // The script writes to a .tmp name and then renames it, so the awaited file is complete as
        // soon as it exists. It records its first argument and the argument count.
        out << "#!/bin/sh\necho noise\necho noise >&2\nprintf '%s|%s' \"$1\" \"$#\" > " << written.string()
            << ".tmp\nmv " << written.string() << ".tmp " << written.string() << "\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    open_in_browser("https://tavlin.ai/a?b=c&d", script.c_str());
    // The child runs on its own; wait (in real time) for what it wrote down.
    for (int i = 0; i < 1000 && !std::filesystem::exists(written); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The "|1" shows that the address arrived as one argument, with ? and & untouched by any
    // shell. The loop above gives the child about ten seconds, 1000 rounds of 10 ms.
    EXPECT_EQ(test_support::read_bytes(written), "https://tavlin.ai/a?b=c&d|1");
    // A program that cannot start is ignored.
    open_in_browser("https://a", "/nonexistent/xdg-open");
}

// ---- ask_connect ------------------------------------------------------------------------------

// One HTTP exchange on 127.0.0.1: reads the request and answers `body` as JSON.
class OneShotHttp {
public:
    // The socket is listening before the thread starts, so a client may connect at once and waits
    // in the backlog until accept4 gets to it.
    explicit OneShotHttp(std::string body) {
        listener_ = sys::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // Zeroed, so the port asked for is 0 and the kernel picks a free one; getsockname then
        // tells which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listener_.get(), 4) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "no listener";
        port_ = ntohs(addr.sin_port);
        // The task uses this object's listener, so the object must not move while it runs. It
        // waits in accept4 until a client connects, so each server needs one request.
        served_ = std::async(std::launch::async, [this, body = std::move(body)] {
            sys::Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            std::string request;
            char buffer[4096];
            // The total size is unknown until the headers have ended, and npos keeps the loop
            // reading until then. With the blank line found at 120 and a Content-Length of 50, it
            // becomes 120 + 4 + 50 = 174.
            std::size_t want = std::string::npos;
            while (request.size() < want) {
                const ssize_t n = ::read(c.get(), buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
                const auto end = request.find("\r\n\r\n");
                if (end != std::string::npos && want == std::string::npos) {
                    // The name is matched in exactly this spelling and is 16 characters long with
                    // its colon and blank, hence the offset below. Without the header the body
                    // counts as empty.
                    const auto at = request.find("Content-Length: ");
                    want = end + 4 + (at == std::string::npos ? 0 : std::stoul(request.substr(at + 16)));
                }
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            (void)sys::write_all(c.get(), answer);
            return request;
        });
    }
    std::uint16_t port() const { return port_; }
    // Waits for the exchange to finish. A future gives up its value once, so call this a single
    // time per server.
    std::string request() { return served_.get(); }

private:
    sys::Fd listener_;
    std::uint16_t port_ = 0;
    // Declared last and so destroyed first: the future of std::async waits for its task, which
    // still needs listener_.
    std::future<std::string> served_;
};

// The unnamed stream is closed at the end of its statement, so the file is complete when this
// returns.
void write_channel_file(const test_support::TempHome& home, const std::string& text) {
    const auto dir = home.path() / ".local/share/ai.tavlin.vault";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "agent-channel.json") << text;
}

TEST(AskConnect, TheWindowTookItOnlyWhenHandedIsTrue) {
    struct Case {
        std::string answer;
        bool turn_on;
        bool handed;
    };
    // Only the JSON value true counts as handed over; the text "true" does not, and unknown
    // members do no harm.
    const Case cases[] = {
        {R"({"handed":true,"extra":1})", false, true},
        {R"({"handed":"true"})", true, false},
        {R"({"handed":false,"code":"busy"})", false, false},
    };
    for (const auto& c : cases) {
        test_support::TempHome home("tavlin-connect-");
        OneShotHttp server(c.answer);
        write_channel_file(home, R"({"pid":1,"port":)" + std::to_string(server.port()) + R"(,"v":1})");
        EXPECT_EQ(ask_connect("https://tavlin.ai/a", "Tavlin Zuzid on desk", c.turn_on), c.handed)
            << c.answer;
        const std::string request = server.request();
        // rfind with position 0 can match only at the very start, which makes this a test for a
        // prefix.
        EXPECT_EQ(request.rfind("POST /v1/connect HTTP/1.1\r\n", 0), 0u) << request;
        const auto body = parse_json<Json>(request.substr(request.find("\r\n\r\n") + 4));
        ASSERT_TRUE(body);
        // The whole body is compared, so turn_on_agent_tools must be missing, not false, when it
        // was not asked for.
        Json expected = {{"authorize_url", "https://tavlin.ai/a"}, {"client_name", "Tavlin Zuzid on desk"}};
        if (c.turn_on) expected["turn_on_agent_tools"] = true;
        EXPECT_EQ(*body, expected);
        EXPECT_EQ(request.find("Authorization"), std::string::npos);
    }
}

// Ports of the wrong sign or type, a document that is no object, and text that is no JSON all have
// to give a plain false instead of an exception.
TEST(AskConnect, NoUsablePortMeansNoRequest) {
    for (const std::string file :
         {R"({"port":-1})", R"({"port":"8080"})", R"({"port":1.5})", "[1]", "not json", ""}) {
        test_support::TempHome home("tavlin-connect-");
        // An empty text writes nothing, so that round meets a home where no channel file was put.
        if (!file.empty()) write_channel_file(home, file);
        EXPECT_FALSE(ask_connect("https://tavlin.ai/a", "n", false)) << file;
    }
    // Port 0 is tried, and the failed request means no.
    test_support::TempHome home("tavlin-connect-");
    write_channel_file(home, R"({"port":0})");
    EXPECT_FALSE(ask_connect("https://tavlin.ai/a", "n", false));
}

}  // namespace
}  // namespace tavlin::bridge
