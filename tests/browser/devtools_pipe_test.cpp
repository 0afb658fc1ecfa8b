// The own browser's relay over a scripted browser on the far side of its pipe.
#include "browser/devtools_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/ready_process.hpp"
#include "support/temp_home.hpp"

namespace tavlin::browser {
namespace {

using namespace std::chrono_literals;

// Reads the relay's commands off the pipe and answers them as a browser with one tab "T1" would;
// a command in a tab's session is answered with an event first, then the answer echoing it.
class ScriptedBrowser {
public:
    ScriptedBrowser() {
        auto commands = sys::pipe();
        auto answers = sys::pipe();
        EXPECT_TRUE(commands && answers);
        auto opened = DevToolsPipe::open(std::move(commands->write), std::move(answers->read));
        EXPECT_TRUE(opened);
        pipe = std::move(*opened);
        from_relay_ = std::move(commands->read);
        to_relay_ = std::move(answers->write);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedBrowser() {
        pipe.reset();
        thread_.join();
    }

    std::unique_ptr<DevToolsPipe> pipe;
    std::atomic<int> detached{0};

    // Every method the relay passed on, in order.
    std::vector<std::string> methods() {
        const std::lock_guard lock(mutex_);
        return methods_;
    }

private:
    void send(const Json& message) {
        std::string bytes = message.dump();
        bytes.push_back('\0');
        (void)sys::write_all_to_pipe(to_relay_.get(), bytes);
    }
    void run() {
        std::string buffer;
        char piece[4096];
        for (;;) {
            const auto got = sys::read(from_relay_.get(), piece);
            if (!got || *got == 0) return;
            buffer.append(piece, *got);
            for (auto end = buffer.find('\0'); end != std::string::npos; end = buffer.find('\0')) {
                const Json m = Json::parse(buffer.substr(0, end));
                buffer.erase(0, end + 1);
                const std::string method = m["method"];
                {
                    const std::lock_guard lock(mutex_);
                    methods_.push_back(method);
                }
                if (method == "Target.getTargets") {
                    send({{"id", m["id"]},
                          {"result",
                           {{"targetInfos",
                             {{{"targetId", "T1"}, {"type", "page"}, {"url", "https://a.test/"}}}}}}});
                } else if (method == "Target.attachToTarget") {
                    send({{"id", m["id"]},
                          {"result", {{"sessionId", "S-" + m["params"]["targetId"].get<std::string>()}}}});
                } else if (method == "Target.detachFromTarget") {
                    ++detached;
                } else if (m.contains("sessionId")) {
                    send({{"method", "Runtime.consoleAPICalled"},
                          {"sessionId", m["sessionId"]},
                          {"params", Json::object()}});
                    send({{"id", m["id"]},
                          {"sessionId", m["sessionId"]},
                          {"result", {{"echo", m["params"]}}}});
                } else {
                    send({{"id", m["id"]}, {"result", Json::object()}});
                }
            }
        }
    }

    sys::Fd from_relay_, to_relay_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> methods_;
};

// Sends one NUL-terminated message on a raw connection and reads what comes back within 1 s.
std::string exchange(const std::filesystem::path& socket_path, const Json& message) {
    auto fd = sys::socket(AF_UNIX, SOCK_STREAM);
    const auto address = sys::unix_address(socket_path);
    if (!fd || !address || !sys::connect(fd->get(), *address)) return "no connection";
    std::string bytes = message.dump();
    bytes.push_back('\0');
    (void)sys::send_all(fd->get(), bytes);
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end && got.find('\0') == std::string::npos)
        if (!read_piece_by(fd->get(), got, 4096, end).value_or(false)) break;
    return got;
}

TEST(DevToolsPipe, ABrowserThatAnswersHasComeUp) {
    ScriptedBrowser browser;
    EXPECT_TRUE(browser.pipe->answered(5000ms));
    EXPECT_TRUE(browser.pipe->answered(0ms)) << "asked once, remembered";
}

TEST(DevToolsPipe, EachConnectionDrivesOnlyTheTabItAttached) {
    test_support::TempDir dir("tavlin-relay-");
    const auto socket_path = dir.path() / own_devtools_socket_name;
    ScriptedBrowser browser;
    ASSERT_TRUE(browser.pipe->serve(socket_path, platform::PeerCheck::this_program()));

    const auto targets = list_own_targets(socket_path, 5000ms);
    ASSERT_TRUE(targets) << failure_text(targets.error());
    ASSERT_EQ(targets->size(), 1u);
    EXPECT_EQ((*targets)[0], (Json{{"id", "T1"}, {"type", "page"}, {"url", "https://a.test/"}}));

    auto tab = open_pipe_tab(socket_path, "https://a.test/", std::nullopt, {}, dir.path());
    ASSERT_TRUE(tab) << failure_text(tab.error());
    EXPECT_EQ(tab->session.session_id, "S-T1");
    // The tab's answers come back under the connection's own ids; its events are passed over.
    for (int i = 0; i < 3; ++i) {
        const auto answer =
            pipe_call(tab->session, "Runtime.evaluate", Json{{"expression", std::to_string(i)}});
        ASSERT_TRUE(answer) << failure_text(answer.error());
        EXPECT_EQ((*answer)["echo"]["expression"], std::to_string(i));
    }

    // Another connection may not drive that tab, nor ask the browser for more than it needs.
    const Json refused = {{"id", 7}, {"error", {{"code", -32601}, {"message", "not for this connection"}}}};
    for (const Json& asked : {Json{{"id", 7}, {"sessionId", "S-T1"}, {"method", "Runtime.evaluate"}},
                              Json{{"id", 7}, {"method", "Target.createBrowserContext"}}}) {
        std::string got = exchange(socket_path, asked);
        ASSERT_TRUE(got.ends_with('\0')) << got;
        got.pop_back();
        EXPECT_EQ(Json::parse(got), refused) << asked.dump();
    }

    // The tab is let go when its connection closes.
    close_pipe_session(tab->session);
    tab->session.socket = sys::Fd();
    for (int i = 0; i < 100 && browser.detached == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(browser.detached, 1);
}

TEST(DevToolsPipe, APeerThatIsNotOursIsHungUpOn) {
    test_support::TempDir dir("tavlin-relay-");
    const auto socket_path = dir.path() / own_devtools_socket_name;
    ScriptedBrowser browser;
    // A check that nothing passes stands for another program.
    const platform::PeerCheck nobody(std::nullopt);
    ASSERT_TRUE(browser.pipe->serve(socket_path, nobody));
    EXPECT_EQ(exchange(socket_path, {{"id", 1}, {"method", "Target.getTargets"}}), "");
    const auto targets = list_own_targets(socket_path, 2000ms);
    ASSERT_FALSE(targets);
    EXPECT_EQ(targets.error().code, "cdp_unreachable");
    // The socket is for its owner alone.
    struct stat st {};
    ASSERT_EQ(::lstat(socket_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    browser.pipe.reset();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_path)));
}

// In a tab's session a connection may send what the page driver sends and nothing else: the
// session speaks the browser's whole protocol, with which it could open tabs, read the cookie jar
// of the profile or attach to other pages. A refusal answers the command's own id; the browser
// never hears of it, and the connection goes on.
TEST(DevToolsPipe, ATabSessionCarriesOnlyThePageDriversCommands) {
    test_support::TempDir dir("tavlin-relay-");
    const auto socket_path = dir.path() / own_devtools_socket_name;
    ScriptedBrowser browser;
    ASSERT_TRUE(browser.pipe->serve(socket_path, platform::PeerCheck::this_program()));
    auto tab = open_pipe_tab(socket_path, "https://a.test/", std::nullopt, {}, dir.path());
    ASSERT_TRUE(tab) << failure_text(tab.error());

    const std::vector<std::pair<std::string, Json>> refused = {
        {"Target.createTarget", {{"url", "https://a.test/"}}},
        {"Target.attachToTarget", {{"targetId", "T2"}, {"flatten", true}}},
        {"Target.setAutoAttach",
         {{"autoAttach", true}, {"waitForDebuggerOnStart", false}, {"flatten", true}}},
        {"Target.getTargets", Json::object()},
        {"Target.sendMessageToTarget", {{"sessionId", "S-T2"}, {"message", "{}"}}},
        {"Target.closeTarget", {{"targetId", "T1"}}},
        {"Storage.getCookies", Json::object()},
        {"Network.getAllCookies", Json::object()},
        {"Network.getCookies", Json::object()},
        {"Network.enable", Json::object()},
        {"Fetch.enable", Json::object()},
        {"DOMStorage.getDOMStorageItems",
         {{"storageId", {{"securityOrigin", "https://a.test"}, {"isLocalStorage", true}}}}},
        {"DOM.setFileInputFiles", {{"files", {"/etc/passwd"}}, {"objectId", "o"}}},
        {"Page.captureScreenshot", Json::object()},
        {"Page.setDownloadBehavior", {{"behavior", "allow"}, {"downloadPath", "/tmp"}}},
        {"Input.insertText", {{"text", "x"}}},
        {"Runtime.enable", Json::object()},
        {"Browser.getVersion", Json::object()},
        {"Browser.close", Json::object()},
        {"Browser.grantPermissions", {{"permissions", {"clipboardReadWrite"}}}},
        {"Security.setIgnoreCertificateErrors", {{"ignore", true}}},
        {"Emulation.setUserAgentOverride", {{"userAgent", "x"}}},
        {"IO.read", {{"handle", "h"}}},
        {"runtime.evaluate", {{"expression", "1"}}},
        {"", Json::object()},
    };
    for (const auto& [method, params] : refused) {
        const auto answer = pipe_call(tab->session, method, params);
        ASSERT_FALSE(answer) << method;
        EXPECT_EQ(answer.error(),
                  failure_with_message("cdp_error", "the browser refused " + method + " (code -32601)"))
            << method;
    }
    // What the page driver sends goes on, also after the refusals.
    const std::vector<std::string> driver = {
        "Page.getFrameTree",      "Page.createIsolatedWorld", "Runtime.evaluate",
        "DOM.describeNode",       "Runtime.callFunctionOn",   "Page.navigate",
        "Input.dispatchKeyEvent", "DOM.getNodeForLocation",   "DOM.resolveNode"};
    for (const std::string& method : driver) {
        const auto answer = pipe_call(tab->session, method, Json{{"asked", method}});
        ASSERT_TRUE(answer) << method << ": " << failure_text(answer.error());
        EXPECT_EQ((*answer)["echo"]["asked"], method);
    }
    std::vector<std::string> expected = {"Target.getTargets", "Target.attachToTarget"};
    expected.insert(expected.end(), driver.begin(), driver.end());
    EXPECT_EQ(browser.methods(), expected);
}

// Another program of our user may have moved the relay's socket aside and put one of its own at
// its path, in front of a browser of its own: it must not learn what the bridge would ask or type.
TEST(DevToolsPipe, ASocketThatThisProgramDoesNotServeIsToldNothing) {
    test_support::TempDir dir("tavlin-relay-");
    const auto socket_path = dir.path() / own_devtools_socket_name;
    const auto log = dir.path() / "planted.log";
    test_support::ReadyProcess planted(
        {"/usr/bin/python3", std::string(TAVLIN_SOURCE_DIR) + "/tests/e2e/browser/planted_relay.py",
         "--socket", socket_path.string(), "--log", log.string()});
    ASSERT_TRUE(planted.ready());

    const std::string not_ours = failure_text(failure(pipe_texts::code_not_ours, pipe_texts::not_ours));
    ::testing::internal::CaptureStderr();
    const auto targets = list_own_targets(socket_path, 2000ms);
    const auto tab = open_pipe_tab(socket_path, "https://a.test/", std::nullopt, {}, dir.path());
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(targets ? "listed" : failure_text(targets.error()), not_ours);
    EXPECT_EQ(tab ? "opened" : failure_text(tab.error()), not_ours);
    // One line for each refused connection, naming the socket and who serves it.
    const std::string head = "tavlin: agent browser: " + socket_path.string() + " is served by process ";
    const std::string tail = ", not by Tavlin Zuzid; nothing was sent to it\n";
    EXPECT_TRUE(said.starts_with(head) && said.ends_with(tail)) << said;
    EXPECT_EQ(said.substr(0, said.size() / 2), said.substr(said.size() / 2)) << said;

    std::ifstream in(log, std::ios::binary);
    const std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(received, "");
}

}  // namespace
}  // namespace tavlin::browser
