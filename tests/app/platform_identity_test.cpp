/*
 * Checks how the program names the computer and the desktop it runs on. clean_computer_name turns
 * raw text into one short line or nothing, and choose_computer_name takes the given name first,
 * then the host name, then a fixed text. desktop_names splits the session variable into names. The
 * last test sees these parts joined in the answer of platform_target.
 */
#include "app/platform_identity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/update.hpp"
#include "platform/computer_name.hpp"
#include "support/env_guard.hpp"

namespace tavlin::app {
namespace {

// Takes a piece rather than a char, so that a character of several bytes can be repeated.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(CleanComputerName, KeepsOneLineOfAtMost64Characters) {
    const std::string e_acute = "\xc3\xa9";         // é, two bytes
    const std::string laptop = "\xf0\x9f\x92\xbb";  // 💻, four bytes
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> cleaned;
    };
    // The limit is 64 characters, and the ellipsis counts as one: 65 x become 63 and the ellipsis.
    // In the case of x and y, five blanks shrink to one, and 32 + 1 + 31 is exactly 64, so nothing
    // is cut. The text with a zero byte needs its length given, or it would end at "Ada".
    const Case cases[] = {
        {"tab, two spaces, line feed", "Ada\tthe  laptop\n", "Ada the laptop"},
        {"blanks at both ends", "  Ada  ", "Ada"},
        {"controls are blanks", "Ada\x01Laptop\x7f", "Ada Laptop"},
        {"C1 controls are blanks", "Ada\xc2\x85Laptop\xc2\x9f", "Ada Laptop"},
        {"a zero byte is a blank", std::string("Ada\0Laptop", 10), "Ada Laptop"},
        {"Unicode white space", "\u00a0Ada\u2003Laptop\u3000", "Ada Laptop"},
        {"a zero-width space is no white space", "Ada\u200bLaptop", "Ada\u200bLaptop"},
        {"accents and emoji are kept", "Zo" + e_acute + "'s " + laptop, "Zo" + e_acute + "'s " + laptop},
        {"bytes that are not UTF-8", "Ada\xff", "Ada\xef\xbf\xbd"},
        {"64 characters whole", std::string(64, 'x'), std::string(64, 'x')},
        {"65 characters cut", std::string(65, 'x'), std::string(63, 'x') + "\xe2\x80\xa6"},
        {"characters, not bytes", repeat(e_acute, 64), repeat(e_acute, 64)},
        {"cut at a character", repeat(laptop, 65), repeat(laptop, 63) + "\xe2\x80\xa6"},
        {"counted after the blanks collapse", std::string(32, 'x') + "   \t  " + std::string(31, 'y'),
         std::string(32, 'x') + " " + std::string(31, 'y')},
        {"only blanks and controls", " \t\x01\n\xc2\xa0 ", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_computer_name(c.text), c.cleaned) << c.name;
}

TEST(ComputerName, FallsBackToTheHostNameThenToThisComputer) {
    struct Case {
        const char* name;
        std::optional<std::string> given;
        std::string host;
        std::string chosen;
    };
    // The host name counts only up to its first dot: "ada-pc.example.org" gives "ada-pc", and
    // ".example.org" gives nothing. A label of blanks cleans to nothing as well, which leads to
    // the fixed text.
    const Case cases[] = {
        {"the given name first", "Ada's laptop", "ada-pc.example.org", "Ada's laptop"},
        {"a given name that cleans to nothing", " \t\x01 ", "ada-pc.example.org", "ada-pc"},
        {"no given name: the host's label", std::nullopt, "ada-pc.example.org", "ada-pc"},
        {"a host name without a domain", "", "ada-pc", "ada-pc"},
        {"an empty host name", std::nullopt, "", "This computer"},
        {"a host name beginning with a dot", std::nullopt, ".example.org", "This computer"},
        {"a host name of blanks", std::nullopt, "  .x", "This computer"},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_computer_name(c.given, c.host), c.chosen) << c.name;
}

TEST(PlatformTarget, NamesTheDesktopsOfTheSession) {
    // The variable is split at colons and lowered, and empty parts are dropped. A part holding a
    // blank or a line feed is dropped whole, which leaves "xfce" alone, and of ten names the first
    // eight are kept.
    const struct {
        std::string_view given;
        std::vector<std::string> names;
    } cases[] = {
        {"", {}},
        {"KDE", {"kde"}},
        {"ubuntu:GNOME", {"ubuntu", "gnome"}},
        {"X-Cinnamon", {"x-cinnamon"}},
        {"::GNOME:", {"gnome"}},
        {"K D E:Gnome\n:xfce", {"xfce"}},
        {"a:b:c:d:e:f:g:h:i:j", {"a", "b", "c", "d", "e", "f", "g", "h"}},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_names(c.given), c.names) << c.given;
}

TEST(PlatformTarget, AnswersTargetNameVersionAndDesktopInThatOrder) {
    test_support::EnvGuard desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");
    auto answer = platform_target();
    ASSERT_TRUE(answer);
    std::vector<std::string> keys;
    // The answer is ordered JSON, so walking its items shows the order in which the members were
    // written.
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"target", "name", "version", "desktop"}));
    EXPECT_EQ((*answer)["desktop"], OrderedJson::array({"ubuntu", "gnome"}));
    // The page reads the operating system from the target's first word; the update check reports
    // the same target.
    EXPECT_EQ((*answer)["target"], "linux-x86_64-deb");
    EXPECT_EQ((*answer)["target"], update_target);
    EXPECT_EQ((*answer)["version"], TAVLIN_VERSION);
    // Built from the same two sources as the answer, so the check holds on a machine of any name.
    EXPECT_EQ((*answer)["name"], choose_computer_name(platform::pretty_hostname(), platform::host_name()));
}

}  // namespace
}  // namespace tavlin::app
