// The page driver against a real headless Chromium, the sign-in site and the logging proxy that
// tests/e2e/browser/driver_suite.py starts; without them every test here skips.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/cdp.hpp"
#include "browser/page_driver.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/json.hpp"
#include "support/temp_home.hpp"

namespace tavlin::browser {
namespace {

using namespace std::chrono_literals;

// An unset variable and an empty one both read as "", so callers need one check, empty(). Building
// the string straight from a null pointer would be undefined.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// A file that cannot be opened gives "" and no error, so a log that does not exist yet counts as
// having no lines.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole lines of a log another process is writing: a last line without its line end is still
// being written and is left for the next read.
std::vector<Json> json_lines(const std::string& path) {
    std::vector<Json> lines;
    const std::string text = read_file(path);
    // Cuts after the last line end: for {"a":1} and its line end followed by {"b", rfind gives 7
    // and the first 8 characters stay. With no line end at all the length is 0 and nothing is
    // parsed.
    std::istringstream in(text.substr(0, text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(Json::parse(line));
    return lines;
}

// A member of an answer, null when it is absent.
OrderedJson member(const OrderedJson& answer, const std::string& key) {
    // Null equals neither true nor false, so a test that expects false also fails when the key is
    // missing.
    const auto it = answer.find(key);
    return it == answer.end() ? OrderedJson(nullptr) : *it;
}

// Each test opens its own driver with open(), then calls load() for the PageAt that names the
// page. The later steps take that PageAt, so it has to be fetched again after every load.
class PageDriverChromium : public ::testing::Test {
protected:
    void SetUp() override {
        devtools = env("TAVLIN_TEST_DEVTOOLS");
        site = env("TAVLIN_TEST_SITE");
        // The skip returns from SetUp, leaves the remaining fields empty and keeps the test body
        // from running. A missing proxy address does not skip, so the tests that need the proxy
        // assert it themselves.
        if (devtools.empty() || site.empty()) GTEST_SKIP() << "run through tests/e2e/browser/driver_suite.py";
        proxy = env("TAVLIN_TEST_DEVTOOLS_PROXY");
        proxy_log = env("TAVLIN_TEST_PROXY_LOG");
        site_log = env("TAVLIN_TEST_SITE_LOG");
        other = env("TAVLIN_TEST_SITE_OTHER");
    }

    // Returns null after recording the failure, because gtest's ASSERT macros only work in
    // functions that return void. Callers therefore have to assert the driver before using it.
    std::unique_ptr<PageDriver> open(const std::string& address, const std::string& url) {
        auto driver = open_devtools_session(address, url, std::nullopt, credentials::ClientHooks{});
        EXPECT_TRUE(driver) << (driver ? "" : failure_text(driver.error()));
        return driver ? std::move(*driver) : nullptr;
    }

    // Navigates and waits until the page at `url` has loaded; its identity.
    PageAt load(PageDriver& driver, const std::string& url) {
        EXPECT_TRUE(driver.navigate(url));
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            const auto where = driver.location();
            // The address is compared as well as the ready state, since the page being left may be
            // complete too. A failed location() counts as not ready yet and is asked again until
            // the 10 seconds are over.
            if (where && member(*where, "url") == url && member(*where, "ready") == "complete")
                return driver.frame_tree().value();
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << url << " did not load";
        // ADD_FAILURE does not stop the test, so the caller goes on with an empty identity.
        return {};
    }

    // The site's notes of clicked buttons since `from` lines, after a moment for them to arrive.
    std::vector<std::string> notes(std::size_t from = 0) {
        // A fixed wait and not a poll, because some tests expect no note at all: reading too early
        // would let a late click pass as none.
        std::this_thread::sleep_for(400ms);
        std::vector<std::string> out;
        const auto lines = json_lines(site_log);
        for (std::size_t i = from; i < lines.size(); ++i)
            if (lines[i]["path"] == "/note") out.push_back(lines[i]["body"]);
        return out;
    }
    // Counts lines of every path, to match the index that notes() starts from. Take it right
    // before the action under test, so that earlier clicks stay out.
    std::size_t site_log_lines() { return json_lines(site_log).size(); }

    std::string devtools, proxy, proxy_log, site, other, site_log;
};

TEST_F(PageDriverChromium, DetectTagsTheLoginFields) {
    auto driver = open(devtools, site + "/login");
    ASSERT_TRUE(driver);
    const PageAt page = load(*driver, site + "/login");
    EXPECT_EQ(page.origin, site);
    const auto found = driver->detect(true);
    ASSERT_TRUE(found) << failure_text(found.error());
    EXPECT_EQ(member(*found, "username"), true);
    EXPECT_EQ(member(*found, "password"), true);
    EXPECT_EQ(member(*found, "username_strong"), false);
    EXPECT_EQ(member(*found, "otp"), false);
    EXPECT_EQ(member(*found, "own"), true);
    EXPECT_EQ(member(*found, "at")["origin"], site);
    EXPECT_EQ(member(*found, "url"), site + "/login");

    load(*driver, site + "/login-strong");
    EXPECT_EQ(member(driver->detect(true).value(), "username_strong"), true);
    // Answers only what a step answer may carry: never a value, never the page's own url key.
    const OrderedJson probed = driver->probe().value();
    // Null, numbers and arrays fail here, and the message names the key. The answer is held in a
    // variable because items() only refers to it and would outlive a temporary.
    for (const auto& [key, value] : probed.items())
        EXPECT_TRUE(value.is_boolean() || value.is_string() || value.is_object()) << key;
}

TEST_F(PageDriverChromium, CodeFieldsAndHiddenPasswords) {
    auto driver = open(devtools, site + "/numeric6");
    ASSERT_TRUE(driver);
    // One expectation: whether detect() reports the field `role` on the page at `path`.
    struct Case {
        std::string path, role;
        bool found;
    };
    // The false rows matter as much as the true ones: a four-digit field must not pass for a code
    // field, and a hidden password must not be reported though the username beside it is. A path
    // listed twice is loaded afresh for each row.
    const Case cases[] = {
        {"/numeric6", "otp", true},       {"/numeric4", "otp", false},      {"/hidden-pw", "password", false},
        {"/hidden-pw", "username", true}, {"/shadowing", "username", true}, {"/shadowing", "password", true},
    };
    for (const auto& c : cases) {
        load(*driver, site + c.path);
        const auto found = driver->detect(true);
        ASSERT_TRUE(found) << c.path << ": " << failure_text(found.error());
        EXPECT_EQ(member(*found, c.role), c.found) << c.path << " " << c.role;
    }
}

TEST_F(PageDriverChromium, ShadowingAnswersLikeLogin) {
    auto driver = open(devtools, site + "/login");
    ASSERT_TRUE(driver);
    load(*driver, site + "/login");
    OrderedJson plain = driver->detect(true).value();
    const PageAt shadowed = load(*driver, site + "/shadowing");
    OrderedJson named = driver->detect(true).value();
    // These two members depend on the address and differ between the pages by nature. Everything
    // else must be equal.
    for (auto* answer : {&plain, &named}) {
        answer->erase("url");
        answer->erase("at");
    }
    EXPECT_EQ(named, plain);
    // The identity is that of the second load, the page now in the tab. The false asks to leave
    // the field's contents alone; true would empty it first.
    const auto focused = driver->focus("password", false, shadowed);
    ASSERT_TRUE(focused);
    EXPECT_EQ(member(*focused, "focused"), true);
}

TEST_F(PageDriverChromium, SubmitClicksTheFormsOwnUsableButton) {
    auto driver = open(devtools, site + "/form-and-outside");
    ASSERT_TRUE(driver);
    const PageAt page = load(*driver, site + "/form-and-outside");
    ASSERT_TRUE(driver->detect(true));
    std::size_t from = site_log_lines();
    const auto clicked = driver->submit("password", page);
    ASSERT_TRUE(clicked) << failure_text(clicked.error());
    EXPECT_EQ(member(*clicked, "clicked"), true);
    // Compares the whole list, so a click on the outside button or a second click fails as well.
    EXPECT_EQ(notes(from), std::vector<std::string>{"clicked inside"});

    const PageAt off = load(*driver, site + "/aria-disabled");
    ASSERT_TRUE(driver->detect(true));
    from = site_log_lines();
    // Having no usable button is a successful answer with clicked false, not an error: value()
    // requires the success. The site's log then confirms that no click arrived.
    EXPECT_EQ(member(driver->submit("password", off).value(), "clicked"), false);
    EXPECT_TRUE(notes(from).empty());
}

TEST_F(PageDriverChromium, ACopiedMarkerIsAMoveAndNothingIsClicked) {
    auto driver = open(devtools, site + "/copy-marker");
    ASSERT_TRUE(driver);
    const PageAt page = load(*driver, site + "/copy-marker");
    ASSERT_TRUE(driver->detect(true));
    std::this_thread::sleep_for(100ms);  // the page's observer copies the marker
    const std::size_t from = site_log_lines();
    const auto submitted = driver->submit("password", page);
    ASSERT_TRUE(submitted);
    EXPECT_EQ(member(*submitted, "moved"), true);
    // The key must be absent, not false: false is the answer when no usable button was found,
    // while here the step stopped before it came to a click.
    EXPECT_FALSE(submitted->contains("clicked"));
    EXPECT_EQ(member(driver->focus("password", false, page).value(), "moved"), true);
    EXPECT_TRUE(notes(from).empty());
}

// A page cannot reach the prototypes of the isolated world: breaking its own changes nothing.
TEST_F(PageDriverChromium, APageBreakingItsOwnPrototypesDoesNotReachTheWorld) {
    auto driver = open(devtools, site + "/broken-proto");
    ASSERT_TRUE(driver);
    const PageAt page = load(*driver, site + "/broken-proto");
    const auto found = driver->detect(true);
    ASSERT_TRUE(found) << failure_text(found.error());
    EXPECT_EQ(member(*found, "username"), true);
    EXPECT_EQ(member(*found, "password"), true);
    // Asks a second kind of step too, so that more than detect() is shown to work on this page.
    EXPECT_EQ(member(driver->look("password", page).value(), "type"), "password");
}

TEST_F(PageDriverChromium, PushStateKeepsTheWorldAndAnswersMoved) {
    auto driver = open(devtools, site + "/pushstate");
    ASSERT_TRUE(driver);
    const PageAt page = load(*driver, site + "/pushstate");
    ASSERT_TRUE(driver->detect(true));
    // world() is reached through CdpPage, not the PageDriver interface. The cast gives null if
    // open() ever returns another kind of driver.
    auto* cdp = dynamic_cast<CdpPage*>(driver.get());
    ASSERT_NE(cdp, nullptr);
    // Copied before the push and compared at the end, to show that the world is still the one of
    // the same document and was not rebuilt.
    const std::string document = cdp->world()->document;
    // Emptying the field is input, on which the page pushes a history entry.
    const auto focused = driver->focus("password", true, page);
    ASSERT_TRUE(focused);
    EXPECT_EQ(member(*focused, "focused"), true);
    // The browser learns of the new address a moment after the page pushed it.
    const auto end = std::chrono::steady_clock::now() + 5s;
    // Running out of time is not reported here: the checks on the moved address below fail
    // instead.
    while (std::chrono::steady_clock::now() < end && driver->frame_tree().value().url == page.url)
        std::this_thread::sleep_for(20ms);
    const auto looked = driver->look("password", page);
    ASSERT_TRUE(looked);
    EXPECT_EQ(member(*looked, "moved"), true);
    EXPECT_EQ(member(*looked, "url"), site + "/pushstate/next");
    // The same loader with a new address is what sets a history push apart from a real load. The
    // step still answers moved, so the address alone is enough to count as another page.
    EXPECT_EQ(member(*looked, "at")["loader"], page.loader);
    ASSERT_TRUE(driver->location());
    ASSERT_TRUE(cdp->world());
    EXPECT_EQ(cdp->world()->document, document);
}

TEST_F(PageDriverChromium, AClosedPortFailsTheNavigation) {
    // Finds a port nobody listens on: binding with port 0 lets the system pick a free one,
    // getsockname reads which, and closing the socket leaves it without a listener, so connecting
    // is refused.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t size = sizeof at;
    ASSERT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&at), &size), 0);
    ::close(s);
    // The port is stored in network byte order. Port 8080 is 0x1F90; without ntohs a little-endian
    // machine would read 0x901F, which is 36895.
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port)) + "/";

    auto driver = open(devtools, site + "/login");
    ASSERT_TRUE(driver);
    const PageAt before = load(*driver, site + "/login");
    const auto gone = driver->navigate(url);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), failure("navigation_failed",
                                    "the browser could not open the page (net::ERR_CONNECTION_REFUSED)"));
    // The browser's error page carries no origin.
    const auto end = std::chrono::steady_clock::now() + 5s;
    PageAt error_page;
    // The error page may take the tab's place only after navigate() has answered. A loader other
    // than the login page's shows that it has.
    while (std::chrono::steady_clock::now() < end) {
        error_page = driver->frame_tree().value();
        if (error_page.loader != before.loader) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(error_page.origin, std::nullopt);
    // value() requires the call itself to succeed; the expectation is about what it holds, which
    // must be nothing.
    EXPECT_FALSE(driver->origin(error_page).value());
}

// The frames the client sent through the proxy since `from` lines of its log.
std::vector<Json> client_frames(const std::string& log, std::size_t from) {
    std::vector<Json> out;
    const auto lines = json_lines(log);
    // The index counts the lines of both directions, so `from` must come from the size of the
    // whole log and not from an earlier result of this function.
    for (std::size_t i = from; i < lines.size(); ++i)
        if (lines[i]["from"] == "client") out.push_back(lines[i]);
    return out;
}

TEST_F(PageDriverChromium, PressEnterReleasesNoKeyOnAPageThatLeftOnThePress) {
    ASSERT_FALSE(proxy.empty());
    auto driver = open(proxy, site + "/keydown-nav");
    ASSERT_TRUE(driver);
    // /login stays in place on the press, so press and release are both expected. /keydown-nav
    // leaves on the press, and a release sent then would land on the next page.
    for (const auto& [path, released] : {std::pair{"/login", true}, std::pair{"/keydown-nav", false}}) {
        const PageAt page = load(*driver, site + path);
        ASSERT_TRUE(driver->detect(true));
        ASSERT_TRUE(driver->focus("password", false, page));
        // Counted after the focus and right before the press, so only frames of this press are
        // examined.
        const std::size_t from = json_lines(proxy_log).size();
        ASSERT_TRUE(driver->press_enter(page)) << path;
        // The proxy logs each frame after it passed it on: on a loaded machine the log can lag
        // behind the driver's answer. A key's release is sent right after its press, so the log
        // holds both once it holds the press and, where a release is expected, that too.
        int downs = 0, ups = 0;
        for (const auto deadline = std::chrono::steady_clock::now() + 30s;;) {
            // Every pass reads again from the same starting line, so the counts start over.
            // Otherwise one press seen in three passes would count as 3.
            downs = ups = 0;
            for (const auto& frame : client_frames(proxy_log, from)) {
                // Opcode 1 is a WebSocket text frame, the kind that carries the JSON commands.
                // Others, such as a close frame, hold no JSON to parse.
                if (frame["opcode"] != 1) continue;
                const Json message = Json::parse(frame["text"].get<std::string>());
                // Below, a key event of any type but keyDown counts as a release, so an unexpected
                // type makes the exact count fail.
                if (message["method"] != "Input.dispatchKeyEvent") continue;
                (message["params"]["type"] == "keyDown" ? downs : ups) += 1;
            }
            // The deadline only ends the waiting; the counts are then judged as they are.
            if ((downs > 0 && (!released || ups > 0)) || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_EQ(downs, 1) << path;
        EXPECT_EQ(ups, released ? 1 : 0) << path;
    }
}

// Tells the proxy to cut its connections, over a plain socket of its own. It returns void so that
// the ASSERT macros can be used; a failed one leaves this function but not the calling test.
void drop_proxied_connections(const std::string& proxy_address) {
    const auto port =
        static_cast<std::uint16_t>(std::stoi(proxy_address.substr(proxy_address.rfind(':') + 1)));
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::write(s, "DROP\r\n", 6), 6);
    char answer[2];
    // Blocks until the proxy answers, so the caller does not go on before the command has been
    // taken up.
    EXPECT_EQ(::read(s, answer, 2), 2);
    ::close(s);
}

TEST_F(PageDriverChromium, CloseSendsOneCloseFrameAndNoneOnABrokenSession) {
    ASSERT_FALSE(proxy.empty());
    std::size_t from = json_lines(proxy_log).size();
    {
        // The driver is destroyed at the end of this block, before the log is read, so a close
        // frame sent by its destructor would be counted too.
        auto driver = open(proxy, site + "/login");
        ASSERT_TRUE(driver);
        ASSERT_TRUE(driver->frame_tree());
        driver->close();
        // The second close must send nothing; the single entry expected in `closes` below proves
        // it.
        driver->close();
        const auto later = driver->frame_tree();
        ASSERT_FALSE(later);
        EXPECT_EQ(later.error().message, "the browser's DevTools socket closed during Page.getFrameTree");
    }
    // A surplus frame cannot be waited for, only given time to show up in the log.
    std::this_thread::sleep_for(200ms);
    std::vector<std::string> closes;
    for (const auto& frame : client_frames(proxy_log, from))
        if (frame["opcode"] == 8) closes.push_back(frame["hex"]);
    // Opcode 8 is a WebSocket close frame and its payload starts with the status: 0x03e8 is 3 *
    // 256 + 232 = 1000, a normal closure.
    EXPECT_EQ(closes, std::vector<std::string>{"03e8"});

    // Moves the start past the first session, whose close frame would otherwise fail the check
    // below.
    from = json_lines(proxy_log).size();
    {
        auto driver = open(proxy, site + "/login");
        ASSERT_TRUE(driver);
        ASSERT_TRUE(driver->frame_tree());
        drop_proxied_connections(proxy);
        // The first call after the cut is the one that meets the broken socket. The close() after
        // it must not try to send a close frame.
        const auto broken = driver->frame_tree();
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error().code, "cdp_unreachable");
        driver->close();
    }
    std::this_thread::sleep_for(200ms);
    for (const auto& frame : client_frames(proxy_log, from)) EXPECT_NE(frame["opcode"], 8) << frame.dump();
    // The lock went with the dropped driver: the tab opens again.
    EXPECT_TRUE(open(devtools, site + "/login"));
}

TEST_F(PageDriverChromium, TheCanaryIsTypedButNeverAnswered) {
    // Random for each run, so a match can only come from what this test typed. Hex digits need no
    // escaping in JSON, so dump() would show the canary unchanged and find() would catch it.
    const std::string canary = "canary-" + hex_encode(random_bytes(8).value());
    auto driver = open(devtools, site + "/login");
    ASSERT_TRUE(driver);
    ::testing::internal::CaptureStderr();
    std::vector<std::string> said;
    // Collects the text of each answer or failure for the search below. A success that is not an
    // OrderedJson has no dump to store, and the constexpr test keeps that line from being compiled
    // for it.
    auto keep = [&](const auto& result) {
        if (result) {
            if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, OrderedJson>)
                said.push_back(result->dump());
        } else {
            said.push_back(failure_text(result.error()));
        }
    };
    const PageAt page = load(*driver, site + "/login");
    keep(driver->detect(true));
    keep(driver->focus("password", true, page));
    keep(driver->insert_text("password", canary, page));
    const auto held = driver->held("password", page);
    keep(held);
    ASSERT_TRUE(held);
    // Proves that the canary really reached the field. Without it the searches below could pass
    // simply because nothing was typed.
    EXPECT_EQ(member(*held, "held"), true);
    keep(driver->look("password", page));
    keep(driver->probe());
    keep(driver->factor());
    keep(driver->location());
    // An empty identity names no loaded page. Whether this is answered or refused, the text is
    // kept and searched.
    keep(driver->submit("username", PageAt{}));
    const auto cleared = driver->clear({"password"}, page);
    ASSERT_TRUE(cleared) << failure_text(cleared.error());
    EXPECT_EQ(*cleared, 1u);
    keep(driver->cleanup());
    // Ends the capture begun before the first step, so it covers what was written to stderr during
    // all of them.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    for (const auto& text : said) EXPECT_EQ(text.find(canary), std::string::npos) << text;
    EXPECT_EQ(logged.find(canary), std::string::npos);

    // The test's own connection to the tab (with a lock folder of its own) reads the field.
    test_support::TempDir own("tavlin-canary-");
    // A second session, so that the emptied field is seen directly and not taken from the driver's
    // own count of cleared fields.
    auto tab =
        open_tab_session(devtools, site + "/login", std::nullopt, credentials::ClientHooks{}, own.path());
    ASSERT_TRUE(tab) << failure_text(tab.error());
    const auto value = cdp_call(tab->session, "Runtime.evaluate",
                                Json{{"expression", "document.querySelector('input[type=password]').value"},
                                     {"returnByValue", true}});
    ASSERT_TRUE(value) << failure_text(value.error());
    EXPECT_EQ((*value)["result"]["value"], "");
    // This test opened the session and took the lock itself, so it gives both back; the session
    // goes first, while the tab is still locked.
    close_cdp_session(tab->session);
    unlock_tab(tab->lock);
}

}  // namespace
}  // namespace tavlin::browser
