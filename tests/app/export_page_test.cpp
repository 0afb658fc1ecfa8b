/*
 * Checks which addresses the two opening commands pass to the system's opener, and in what form.
 * Tables of cases run through check() with a recording opener, which shows both the normalised
 * address handed on and that a refused one never gets that far. The sign-in command accepts a few
 * exact hosts, while the export command accepts public host names in general but is stricter about
 * user names and length. Later tests follow an opener's failure back to the caller, first with the
 * recorder, then with a real child process in place of xdg-open.
 */
#include "app/export_page.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/url.hpp"
#include "platform/headless/headless_shell.hpp"
#include "platform/xdg_opener.hpp"
#include "support/fake_xdg_open.hpp"

namespace tavlin::app {
namespace {

// Notes the target even when it is set to fail, so a test can tell a failed opening from an
// address that was refused beforehand.
class RecordingOpener final : public platform::Opener {
public:
    platform::ShellResult open(std::string_view target) override {
        opened.emplace_back(target);
        if (failure) return std::unexpected(ShellError{*failure});
        return {};
    }
    std::vector<std::string> opened;
    std::optional<std::string> failure;
};

struct Case {
    std::string url;
    std::optional<std::string> opened;  // none: refused with the command's text
};

using OpenCommand = CommandResult<void> (*)(platform::Opener&, std::string_view);

void check(const std::vector<Case>& cases, OpenCommand command, std::string_view refusal) {
    for (const Case& c : cases) {
        // A new opener for each case, so that its list holds this case's targets alone.
        RecordingOpener opener;
        auto result = command(opener, c.url);
        if (c.opened) {
            EXPECT_TRUE(result) << c.url << ": " << (result ? "" : result.error().text());
            EXPECT_EQ(opener.opened, std::vector<std::string>{*c.opened}) << c.url;
        } else {
            // A failed ASSERT leaves check() only: the remaining cases of this table are skipped,
            // but the calling test goes on to its next table.
            ASSERT_FALSE(result) << c.url;
            EXPECT_EQ(result.error(), text_error(refusal)) << c.url;
            EXPECT_TRUE(opener.opened.empty()) << c.url;
        }
    }
}

TEST(OpenAuthorize, OpensOnlyHttpsOnTheSignInHosts) {
    check(
        {
            {"https://tavlin.ai:8443/oauth/authorize?client_id=x&state=y",
             "https://tavlin.ai:8443/oauth/authorize?client_id=x&state=y"},
            {"HTTPS://TAVLIN.AI/oauth", "https://tavlin.ai/oauth"},
            {"https://api.tavlin.ai/approve/1", "https://api.tavlin.ai/approve/1"},
            {"https://vault.tavlin.ai/#/requests/9", "https://vault.tavlin.ai/#/requests/9"},
            // Full-width letters are the host's plain letters to a browser, so they are to the check.
            {"https://\uff54\uff41\uff56\uff4c\uff49\uff4e.ai/oauth", "https://tavlin.ai/oauth"},
            {"https://\uff54\uff41\uff56\uff4c\uff49\uff4e.\uff41\uff49\uff0e/oauth", std::nullopt},
            {"https://person:pw@tavlin.ai/a b", "https://person:pw@tavlin.ai/a%20b"},
            {"https://www.tavlin.ai/oauth", std::nullopt},
            {"https://tavlin.ai./oauth", std::nullopt},
            {"https://tavlin.ai.evil.example/", std::nullopt},
            {"https://tavlin.ai@evil.example/", std::nullopt},
            {"https://evil.example/?tavlin.ai", std::nullopt},
            {"http://tavlin.ai/oauth", std::nullopt},
            {"wss://tavlin.ai/", std::nullopt},
            {"https://localhost/", std::nullopt},
            {"https://127.0.0.1/", std::nullopt},
            {"https://[::1]/", std::nullopt},
            {"mailto:someone@tavlin.ai", std::nullopt},
            {"javascript:alert(1)", std::nullopt},
        },
        &open_authorize, kOnlySignInPageText);
    // Text that does not parse as an absolute address gets a different answer from one that parses
    // but names the wrong place: here the scheme is missing, the host is empty or the bracket is
    // never closed.
    check({{"tavlin.ai/oauth", std::nullopt},
           {"", std::nullopt},
           {"https://", std::nullopt},
           {"https://[::1/", std::nullopt}},
          &open_authorize, kNotAUrlText);
}

// A host name whose decoding would cost time in proportion to the square of its length.
std::string hostile_url(std::size_t n) {
    // In Punycode the letter a is the digit zero, so each one after the last hyphen inserts a
    // character in front of the run of b, which must then move. That is n insertions past n
    // letters: for n = 1 << 18 the address has 524302 bytes and decoding would take about 69
    // billion moves.
    return "https://xn--" + std::string(n, 'b') + "-" + std::string(n, 'a') + "/";
}

// An address longer than the command takes is refused unread, the export page's at 2048 bytes
// (below) and the sign-in page's at 8 KiB; so is a hostile host, at half a megabyte and at one.
TEST(OpenAuthorize, AddressesOver8KiBAreNotRead) {
    const std::string base = "https://tavlin.ai/oauth?state=";
    // Filled up to exactly kMaxUrlBytes, which is still accepted; the case with one more s is the
    // first length refused.
    const std::string longest = base + std::string(kMaxUrlBytes - base.size(), 's');
    check({{longest, longest}}, &open_authorize, kOnlySignInPageText);
    check({{longest + "s", std::nullopt},
           {hostile_url(1 << 18), std::nullopt},
           {hostile_url(1 << 19), std::nullopt}},
          &open_authorize, kNotAUrlText);
    // The export command has a single refusal text, so an overlong address gets the same answer
    // there as a forbidden host.
    check({{hostile_url(1 << 18), std::nullopt}, {hostile_url(1 << 19), std::nullopt}}, &open_export_page,
          kOnlyExportPageText);
}

TEST(OpenExportPage, OpensOnlyPublicHttpsPages) {
    const std::string base = "https://example.com/";
    const std::string longest = base + std::string(kExportPageMaxBytes - base.size(), 'a');
    // Unlike the sign-in command, this one accepts a final dot on a public name and refuses any
    // user name or password. The host is judged after normalising, so full-width localhost is
    // still localhost, and 127.1, 0x7f.0.0.1 and 2130706433 (127 * 2^24 + 1) are all 127.0.0.1.
    // Names with a single label are refused too. The literal with \xBC is split because the c
    // after it would otherwise be read as part of the hex escape.
    check(
        {
            {"https://example.com./export", "https://example.com./export"},
            {"https://Accounts.Example.COM/settings/export data",
             "https://accounts.example.com/settings/export%20data"},
            {"https://b\xC3\xBC"
             "cher.de/export",
             "https://xn--bcher-kva.de/export"},
            {"https://xn--hxargifdar.gr/", "https://xn--hxargifdar.gr/"},
            {"https://\u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.gr/", "https://xn--hxargifdar.gr/"},
            {"https://\u0395\u039b\u039b\u0397\u039d\u0399\u039a\u0386.GR/", "https://xn--hxargifdar.gr/"},
            {"https://\uff54\uff41\uff56\uff4c\uff49\uff4e.ai/", "https://tavlin.ai/"},
            {"https://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54/", std::nullopt},
            {"https://\uff11\uff12\uff17.0.0.1/", std::nullopt},
            {"https://xn--zca-.de/", std::nullopt},
            {"https://example.com:8443/x?y#z", "https://example.com:8443/x?y#z"},
            {longest, longest},
            {longest + "a", std::nullopt},
            {"https://localhost/", std::nullopt},
            {"https://LOCALHOST/", std::nullopt},
            {"https://localhost./", std::nullopt},
            {"https://app.localhost/", std::nullopt},
            {"https://printer.local/", std::nullopt},
            {"https://example.local../", std::nullopt},
            {"https://intranet/", std::nullopt},
            {"https://intranet./", std::nullopt},
            {"https://127.0.0.1/", std::nullopt},
            {"https://127.1/", std::nullopt},
            {"https://2130706433/", std::nullopt},
            {"https://0x7f.0.0.1/", std::nullopt},
            {"https://[::1]/", std::nullopt},
            {"https://[::ffff:10.0.0.1]/", std::nullopt},
            {"http://example.com/", std::nullopt},
            {"https://person@example.com/", std::nullopt},
            {"https://:secret@example.com/", std::nullopt},
            {"example.com/export", std::nullopt},
            {"file:///etc/passwd", std::nullopt},
            {"https://./", std::nullopt},
        },
        &open_export_page, kOnlyExportPageText);
}

TEST(OpenExportPage, OpenerFailureIsTheAnswer) {
    // The casts pick the overload that takes an Opener, since both names also have one that takes
    // an App. The address below is on a host both commands accept, so the opener is reached either
    // way.
    for (OpenCommand command :
         {static_cast<OpenCommand>(&open_authorize), static_cast<OpenCommand>(&open_export_page)}) {
        RecordingOpener opener;
        opener.failure = "Operation not supported";
        auto result = command(opener, "https://vault.tavlin.ai/export");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), "Operation not supported");
    }
}

TEST(OpenExportPage, CommandsUseTheApplicationsOpener) {
    auto shell = std::make_shared<platform::headless::HeadlessShell>();
    platform::App app(shell);
    ASSERT_TRUE(open_authorize(app, "https://TAVLIN.ai/oauth"));
    ASSERT_TRUE(open_export_page(app, "https://example.com/export"));
    // The refused address leaves no record in the shell, which is why the list below has two
    // entries for three calls.
    ASSERT_FALSE(open_export_page(app, "https://localhost/export"));
    std::vector<std::string> opened;
    for (const auto& record : shell->records_of(platform::headless::Op::open))
        opened.push_back(record.target);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://tavlin.ai/oauth", "https://example.com/export"}));
}

// With the system's opener: what xdg-open is handed, and how its end becomes the answer.
TEST(OpenExportPage, TheSystemOpenerIsHandedTheAsciiFormAndItsFailureIsTheAnswer) {
    using namespace std::chrono_literals;
    {
        test_support::FakeXdgOpen fake("exit 0");
        platform::XdgOpener opener;
        // The Punycode and the Greek spelling of one host must reach the program as the same ASCII
        // argument.
        for (std::string_view url :
             {"https://xn--hxargifdar.gr/", "https://\u03b5\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac.gr/"}) {
            ASSERT_TRUE(open_export_page(opener, url)) << url;
            EXPECT_EQ(fake.argument(), "https://xn--hxargifdar.gr/") << url;
        }
        ASSERT_TRUE(open_authorize(opener, "https://\uff54\uff41\uff56\uff4c\uff49\uff4e.ai/oauth"));
        EXPECT_EQ(fake.argument(), "https://tavlin.ai/oauth");
    }
    {
        test_support::FakeXdgOpen fake("exit 4");
        platform::XdgOpener opener;
        auto opened = open_export_page(opener, "https://example.com/export");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(), platform::opener_texts::link_not_opened);
        // An empty list shows that the failed child was also reaped and not left as a zombie.
        EXPECT_TRUE(test_support::children().empty());
    }
    {
        // exec replaces the shell with sleep, so there is one process, and the signal sent below
        // ends the sleeper itself.
        test_support::FakeXdgOpen fake("exec sleep 10");
        FakeClock clock;
        platform::XdgOpener opener(clock);
        // The call blocks until the child ends or the wait on the clock runs out, so it needs its
        // own thread while this one moves the clock.
        auto opened = std::async(std::launch::async,
                                 [&] { return open_export_page(opener, "https://example.com/export"); });
        clock.await_waiters(1);
        // A child still running after kOpenerWait counts as success, so the answer comes without
        // waiting for its end.
        clock.advance(platform::kOpenerWait);
        auto answer = opened.get();
        EXPECT_TRUE(answer) << answer.error().text();
        // Still running, not a zombie; once it ends it is reaped.
        auto running = test_support::children();
        // Stops the test unless there is exactly one child, as running[0] is read and its pid is
        // sent a signal next.
        ASSERT_EQ(running.size(), 1u);
        EXPECT_NE(running[0].state, 'Z');
        ASSERT_EQ(::kill(running[0].pid, SIGKILL), 0);
        // Reaping happens apart from this thread and in real time, so the test polls against the
        // steady clock, not the fake one, and gives up after ten seconds.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!test_support::children().empty() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(test_support::children().empty());
    }
}

}  // namespace
}  // namespace tavlin::app
