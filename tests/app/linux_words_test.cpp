// Texts a person reads speak of Linux: no string literal of the program's sources (C++ under
// src/, the page's TypeScript under web/src/) names a macOS thing. Codes stay as they are
// ("touch_id", "default_keychain"): a literal made only of lower-case letters, digits and
// punctuation without blanks is a code, not a sentence. Comments are not texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace tavlin {
namespace {

namespace fs = std::filesystem;

// One literal found by string_literals, with the place a failure message can point to.
struct Literal {
    std::string text;  // as written between the quotes, escapes untouched
    // Counted from 1, and it is the line on which the literal opens, also when its text runs over
    // several lines.
    int line = 0;
};

// The cast matters: std::isalnum is undefined for negative values, which a plain char holds for
// the bytes of non-ASCII text where char is signed.
bool identifier_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The string and character literals of C++ or TypeScript source, comments skipped. A template
// literal (`...`) is taken whole, with what its ${} parts hold.
std::vector<Literal> string_literals(std::string_view source) {
    std::vector<Literal> out;
    int line = 1;
    std::size_t i = 0;
    // Moves the scan forward and counts the line feeds it passes. Each move of i goes through
    // here; setting i directly would leave line behind for the literals that follow.
    auto advance_to = [&](std::size_t end) {
        line += static_cast<int>(std::count(source.begin() + static_cast<std::ptrdiff_t>(i),
                                            source.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
        i = end;
    };
    // The order of the branches carries the meaning. Comments come before quotes, so an apostrophe
    // in a comment opens nothing, and numbers come before identifiers, because identifier_char
    // accepts digits too. Each branch moves i forward by at least one character, so the loop ends.
    while (i < source.size()) {
        const char c = source[i];
        if (source.substr(i, 2) == "//") {
            // Stops on the line feed itself, which the next round passes and counts. On a last
            // line without one, find gives npos and min turns that into the end of the source.
            advance_to(std::min(source.find('\n', i), source.size()));
            continue;
        }
        if (source.substr(i, 2) == "/*") {
            const auto end = source.find("*/", i + 2);
            advance_to(end == std::string_view::npos ? source.size() : end + 2);
            continue;
        }
        // Without this branch the first ' of 10'485'760 would open a character literal, and the
        // quotes after it would pair up wrongly.
        if (std::isdigit(static_cast<unsigned char>(c))) {
            // A number, with its digit separators (10'485'760) and exponent signs.
            std::size_t end = i + 1;
            // A sign belongs to the number only right after an exponent letter: 1e-5 is taken
            // whole, while 1-5 stops at the minus. Reading source[end - 1] is in range because end
            // starts at i + 1.
            while (end < source.size() &&
                   (identifier_char(source[end]) || source[end] == '.' || source[end] == '\'' ||
                    ((source[end] == '+' || source[end] == '-') &&
                     (source[end - 1] == 'e' || source[end - 1] == 'E' || source[end - 1] == 'p' ||
                      source[end - 1] == 'P'))))
                ++end;
            advance_to(end);
            continue;
        }
        // A word is taken whole, so a digit inside a name does not start a number and the R of a
        // raw string is judged together with its full prefix.
        if (identifier_char(c)) {
            std::size_t end = i;
            while (end < source.size() && identifier_char(source[end])) ++end;
            const std::string_view word = source.substr(i, end - i);
            // A raw string: R"delimiter( ... )delimiter", with any encoding prefix.
            if (end < source.size() && source[end] == '"' && word.ends_with('R') &&
                (word == "R" || word == "u8R" || word == "uR" || word == "UR" || word == "LR")) {
                const auto open = source.find('(', end);
                // For R"json(...)json" this gives )json" as the closing mark, so quotes and
                // parentheses inside the text do not end it.
                const std::string close = ")" + std::string(source.substr(end + 1, open - end - 1)) + "\"";
                const auto stop = source.find(close, open);
                // Saved before advance_to, which moves line on to where the literal ends.
                const int at = line;
                // A raw string that is never closed runs to the end of the source; the min two
                // lines below keeps the position in range then.
                const std::size_t finish = stop == std::string_view::npos ? source.size() : stop;
                out.push_back({std::string(source.substr(open + 1, finish - open - 1)), at});
                advance_to(std::min(finish + close.size(), source.size()));
                continue;
            }
            advance_to(end);
            continue;
        }
        // The literal ends at the same character that opened it, so an apostrophe inside double
        // quotes is plain text.
        if (c == '"' || c == '\'' || c == '`') {
            std::size_t end = i + 1;
            while (end < source.size() && source[end] != c) {
                // A backslash takes the next character with it: \" does not close the text, while
                // in \\" the pair is skipped first and the quote does close it. If the source ends
                // on a backslash, end lands one past the size, hence the min in both uses below.
                if (source[end] == '\\') ++end;
                ++end;
            }
            const int at = line;
            out.push_back({std::string(source.substr(i + 1, std::min(end, source.size()) - i - 1)), at});
            advance_to(std::min(end + 1, source.size()));
            continue;
        }
        advance_to(i + 1);
    }
    return out;
}

// A code, a key or a name of the program's own: nothing a person reads as a sentence.
bool is_code(std::string_view text) {
    // One capital or one blank is enough to make a text a sentence: "keychain" is a code,
    // "Keychain" is not. An empty text counts as a code.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
               std::string_view("_-.:/").find(c) != std::string_view::npos;
    });
}

// Works byte by byte; the words it is compared with are ASCII.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The macOS words of a text a person reads ("this Mac" but not "this machine").
std::vector<std::string> mac_words(std::string_view text) {
    // Written in lower case because they are searched for in the lowered text; an entry with a
    // capital would never match.
    static constexpr std::string_view words[] = {"touch id", "this mac", "keychain", "finder", "menu bar"};
    std::vector<std::string> found;
    if (is_code(text)) return found;
    const std::string low = lower(text);
    for (std::string_view word : words) {
        // Goes on one character after a hit that fails the word check, so "pathfinder, Finder" is
        // still found by its second word.
        for (auto at = low.find(word); at != std::string::npos; at = low.find(word, at + 1)) {
            // Only letters join a word to its neighbours. In "pathfinder" the h before "finder"
            // rules the hit out, while a digit, a quote or a bracket would not.
            const bool starts = at == 0 || !std::isalpha(static_cast<unsigned char>(low[at - 1]));
            const std::size_t after = at + word.size();
            // "keychain" ends a word also before "s" ("keychains").
            const bool ends = after == low.size() || !std::isalpha(static_cast<unsigned char>(low[after])) ||
                              (word == "keychain" && low[after] == 's');
            if (starts && ends) {
                found.emplace_back(word);
                // A word is reported once per text, however often it occurs there.
                break;
            }
        }
    }
    return found;
}

// Gives each offending text once, in source order, without line or word. The scan of the real
// sources below calls the two steps itself because it reports both.
std::vector<std::string> flagged(std::string_view source) {
    std::vector<std::string> out;
    for (const auto& literal : string_literals(source))
        if (!mac_words(literal.text).empty()) out.push_back(literal.text);
    return out;
}

TEST(LinuxWords, TheScanFindsSentencesNotCommentsNorCodes) {
    // A piece of source and the literals in it that must be flagged, in order.
    struct Case {
        std::string_view source;
        std::vector<std::string> flagged;
    };
    const Case cases[] = {
        {R"(auto t = "Touch ID is not available on this Mac: ";)",
         {"Touch ID is not available on this Mac: "}},
        {R"(x = "the keychain's data key is not a key";)", {"the keychain's data key is not a key"}},
        {R"(x = "Reveal in Finder"; y = "Login keychain";)", {"Reveal in Finder", "Login keychain"}},
        {"x = R\"json({\"reason\": \"open it from the menu bar\"})json\";",
         {R"({"reason": "open it from the menu bar"})"}},
        {"const s = `the Keychain refused ${code}`;", {"the Keychain refused ${code}"}},
        {"const s = 'Keychain';", {"Keychain"}},
        // Comments, codes and words that merely begin alike are not flagged.
        {"// the keychain keeps it\n/* Touch ID */ x = \"keychain\";", {}},
        {R"(k = "default_keychain"; t = "touch_id"; m = "this machine"; p = "pathfinder")", {}},
        {R"(n = 10'485'760; c = 'a'; s = "this computer's keyring")", {}},
        {R"(s = "a \"quoted\" word and \\"; t = "Finder")", {"Finder"}},
    };
    for (const Case& c : cases) EXPECT_EQ(flagged(c.source), c.flagged) << c.source;

    const auto lines = string_literals("a\n\"one\"\n/*\n\n*/ R\"(x\ny)\" \"three\"");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].line, 2);
    EXPECT_EQ(lines[1].line, 5);
    EXPECT_EQ(lines[2].line, 6);
}

TEST(LinuxWords, NoTextOfTheProgramNamesAMacThing) {
    const fs::path root = TAVLIN_SOURCE_DIR;
    const std::pair<fs::path, std::vector<std::string_view>> trees[] = {
        {root / "src", {".cpp", ".hpp", ".h", ".in"}},
        {root / "web" / "src", {".ts", ".tsx", ".js"}},
    };
    std::size_t files = 0;
    std::vector<std::string> found;
    for (const auto& [tree, extensions] : trees) {
        // Stops with the path named; the directory iterator would otherwise throw on a folder that
        // does not exist.
        ASSERT_TRUE(fs::is_directory(tree)) << tree;
        for (const auto& entry : fs::recursive_directory_iterator(tree)) {
            if (!entry.is_regular_file()) continue;
            if (std::find(extensions.begin(), extensions.end(), entry.path().extension().string()) ==
                extensions.end())
                continue;
            ++files;
            std::ifstream in(entry.path(), std::ios::binary);
            const std::string source{std::istreambuf_iterator<char>(in), {}};
            for (const auto& literal : string_literals(source))
                for (const auto& word : mac_words(literal.text))
                    found.push_back(fs::relative(entry.path(), root).string() + ":" +
                                    std::to_string(literal.line) + ": \"" + word + "\" in \"" + literal.text +
                                    "\"");
        }
    }
    // Without a lower bound, a wrong root or extension list would scan next to nothing and pass.
    EXPECT_GT(files, 50u) << "the scan found the sources";
    // The lambda runs only when the check fails, and then lists all the findings at once, one per
    // line.
    EXPECT_TRUE(found.empty()) << [&] {
        std::string all;
        for (const auto& f : found) all += f + "\n";
        return all;
    }();
}

}  // namespace
}  // namespace tavlin
