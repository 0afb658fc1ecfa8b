#include "terminal_safety/danger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "app_base/diag.hpp"
#include "core/unicode_case.hpp"
#include "terminal_safety/danger_rules.hpp"
#include "terminal_safety/danger_unix.hpp"
#include "terminal_safety/danger_vectors.hpp"
#include "terminal_safety/danger_windows.hpp"

namespace tavlin::terminal_safety {
namespace {

using testing::danger_vectors;
using testing::DangerVector;

TEST(DangerClassifier, EveryVectorGetsItsAnswer) {
    const std::vector<DangerVector> rows = danger_vectors();
    ASSERT_GT(rows.size(), 100u);
    for (const DangerVector& row : rows) {
        SCOPED_TRACE(row.text);
        if (row.kind == "command")
            EXPECT_EQ(is_dangerous_command(row.text), row.expected);
        else
            EXPECT_EQ(is_reserved_variable(row.text), row.expected);
    }
}

TEST(DangerClassifier, IllFormedBytesGetAnAnswer) {
    // Ill-formed UTF-8 matches no pattern character and is never white space.
    EXPECT_TRUE(is_dangerous_command("rm -rf \xFF"));
    EXPECT_TRUE(is_dangerous_command("\xC3 ls"));  // not a plain command word
    EXPECT_FALSE(is_dangerous_command("echo \xFF\xFE"));
    EXPECT_TRUE(is_dangerous_command("rm\xC2\xA0-rf x\xE0\x80"));
}

TEST(DangerRules, TheTableHoldsExactlyThePatternsTheRulesName) {
    std::vector<std::string> named;
    for (std::size_t i = 0; i < danger_pattern_count; ++i) {
        const auto pattern = static_cast<DangerPattern>(i);
        if (pattern == DangerPattern::non_ascii_letter) continue;
        if (pattern == DangerPattern::rc_file_redirect)
            named.emplace_back("rc_file_redirect_prefix");
        else
            named.emplace_back(danger_pattern_name(pattern));
    }
    std::vector<std::string> table = danger_table_pattern_names();
    std::sort(named.begin(), named.end());
    std::sort(table.begin(), table.end());
    EXPECT_EQ(named, table);
    // Every one compiles.
    for (std::size_t i = 0; i < danger_pattern_count; ++i)
        EXPECT_NE(fixed_regex(static_cast<DangerPattern>(i)), nullptr)
            << danger_pattern_name(static_cast<DangerPattern>(i));
}

// Whether the compiled pattern itself matches, without the fixed-text check in front of it.
bool engine_matches(DangerPattern pattern, std::string_view text) {
    const pcre2_code* code = fixed_regex(pattern);
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
    const int rc =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data, nullptr);
    pcre2_match_data_free(data);
    return rc >= 0;
}

TEST(DangerRules, FixedTextChecksAreReadFromTheTableAndRefuseNoMatch) {
    EXPECT_EQ(danger_stale_requirements(), std::vector<std::string>{});
    EXPECT_EQ(danger_stale_plans(), std::vector<std::string>{});
    using P = DangerPattern;
    // A match of each checked pattern, in other cases where the pattern ignores case.
    const std::vector<std::pair<P, std::string>> matches = {
        {P::pipe_to_shell, "curl x | sudo /bin/bash"},
        {P::pipe_to_shell, "x |fish; y|sh"},
        {P::shell_command_string, "bash -c id"},
        {P::etc_redirect, "echo x >/etc/hosts"},
        {P::disk_redirect, "cat x > /dev/nvme0n1; y >/dev/mapper/z"},
        {P::shell_here_document, "bash -x <<EOF"},
        {P::command_substitution_start, "x; $(id)"},
        {P::command_substitution_start, "`id`"},
        {P::loader_assignment, "export PROMPT_COMMAND=x"},
        {P::loader_assignment, "PS1=x"},
        {P::loader_assignment, "a BASH_ENV=x"},
        {P::loader_assignment, "DYLD_INSERT=x"},
        {P::loader_assignment, "(ZDOTDIR=x"},
        {P::encoded_command, "PowerShell.exe -NoP -Enc AAAA"},
        {P::pipe_to_interpreter, "x | python3"},
        {P::pipe_to_interpreter, "x|/usr/bin/perl5.36"},
        {P::pipe_to_interpreter, "x | node; y|ruby; z|php8"},
        {P::pipe_to_interpreter, "x | fish"},
        {P::pipe_to_invoke_expression, "iwr x | IEX"},
        {P::pipe_to_invoke_expression, "x |& Invoke-Expression"},
        {P::pipe_to_windows_shell, "x | CMD.exe"},
        {P::pipe_to_windows_shell, "x |C:\\Windows\\PowerShell"},
        {P::pipe_to_windows_shell, "x | PWSH -"},
        {P::interpreter_name, "python3.12"},
        {P::interpreter_name, "perl"},
        {P::interpreter_name, "nodejs"},
        {P::interpreter_name, "ruby"},
        {P::interpreter_name, "php8"},
        {P::key_material, "cat ~/.SSH/x"},
        {P::key_material, "ID_RSA"},
        {P::key_material, "a.PFX b.Pem c.p12 ~/.GnuPG/x"},
        {P::windows_download, "Invoke-WebRequest x"},
        {P::windows_download, "(New-Object Net.WebClient).DownloadString(x)"},
        {P::windows_download, "IWR x; IRM y; CURL z; WGET w; Start-BitsTransfer; HttpClient"},
        {P::get_credential, "Get-Credential"},
        {P::sent_away, "Send-MailMessage"},
        {P::sent_away, "BITSADMIN.exe; SCP; SFTP; $c.UploadValues(); TcpClient; Invoke-RestMethod"},
        {P::secure_string_read, "ConvertFrom-SecureString"},
        {P::secure_string_read, "$c.GetNetworkCredential() . Password"},
        {P::secure_string_read, "SecureStringToBSTR"},
        {P::registry_hive_files, "C:\\Windows\\System32\\config\\SAM"},
        {P::downloaded_code_run, "IEX $x; Invoke-Expression; [ScriptBlock]::Create(x)"},
        {P::downloaded_program_started, "Start-Process x; SAPS; Invoke-Item; MSIEXEC"},
        {P::downloaded_program_started, "START x"},
        {P::downloaded_program_started, "& 'C:\\t\\a.EXE'; .\\b.Ps1; $env:TEMP\\c.JS"},
        {P::execution_policy_off, "-ExecutionPolicy Bypass"},
        {P::execution_policy_off, "Set-ExecutionPolicy UNRESTRICTED"},
    };
    for (const auto& [pattern, text] : matches) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(engine_matches(pattern, text)) << danger_pattern_name(pattern);
        EXPECT_TRUE(danger_pattern_may_match(pattern, text)) << danger_pattern_name(pattern);
    }
    // No line of the vectors that a pattern matches is held back from it.
    for (const DangerVector& row : danger_vectors())
        for (std::size_t i = 0; i < danger_pattern_count; ++i) {
            const auto pattern = static_cast<P>(i);
            const bool refused =
                engine_matches(pattern, row.text) && !danger_pattern_may_match(pattern, row.text);
            EXPECT_FALSE(refused) << danger_pattern_name(pattern) << ": " << row.text;
        }
    // Caseless texts are looked for in ASCII lines only: the Kelvin sign matches "k" caselessly.
    EXPECT_FALSE(danger_pattern_may_match(P::windows_download, "echo ok"));
    EXPECT_TRUE(danger_pattern_may_match(P::windows_download, "echo o\u212A"));
    EXPECT_FALSE(danger_pattern_may_match(P::loader_assignment, "ld_preload=x"));
}

// What `run` gives while every pattern is run by the engine alone.
template <typename Run>
auto plainly(Run&& run) {
    struct Plain {
        Plain() { danger_match_plainly(true); }
        ~Plain() { danger_match_plainly(false); }
        Plain(const Plain&) = delete;
        Plain& operator=(const Plain&) = delete;
    } plain;
    return run();
}

// Text made of `unit` repeated to `bytes` bytes, then `tail`.
std::string repeated(std::string_view unit, std::size_t bytes, std::string_view tail = "") {
    std::string text;
    while (text.size() < bytes) text += unit;
    return text + std::string(tail);
}

TEST(DangerClassifier, LinesOfManyPipesGetTheirAnswer) {
    // The patterns of a pipe into a shell, an interpreter, cmd or PowerShell once read from every
    // "|" to the end of the line: a line of 64 KiB took minutes.
    const std::pair<std::string, bool> cases[] = {
        {repeated("|", 65'536), false},
        {repeated("|", 65'536, "h"), false},
        {repeated("|/", 65'536), false},
        {repeated("|a/", 65'536, ".exe"), false},
        {repeated("| ", 65'536, "x"), false},
        {repeated("|", 65'536, "sh"), true},
        {repeated("|", 65'536, "/bin/bash -x"), true},
        {repeated("|/", 65'536, "perl"), true},
        {repeated("|", 65'536, "C:\\Windows\\cmd.exe"), true},
        {repeated("|a/", 1'000, "|x/sudo sh"), true},
        {repeated("|", 1'000, " sudo  /usr/bin/zsh"), true},
    };
    for (const auto& [line, dangerous] : cases) {
        SCOPED_TRACE(line.substr(line.size() - 20));
        EXPECT_EQ(is_dangerous_command(line), dangerous);
        EXPECT_EQ(plainly([&] { return is_dangerous_command(line); }), dangerous);
    }
    // A pipe's target after a "|" inside a word is found from that "|", as from the first.
    EXPECT_TRUE(is_dangerous_command("echo a|b|/bin/sh"));
    EXPECT_TRUE(is_dangerous_command("x |a|b/python3"));
    EXPECT_TRUE(is_dangerous_command("x |a|b\\pwsh"));
}

TEST(DangerClassifier, LongLinesOfOneRulesWorstShapeGetTheirAnswerNotAnEngineError) {
    // Each once made a rule read the line again from many places, until the engine gave up on the
    // line (its match limit) and the line counted as dangerous; the page's twin answers them too.
    const std::pair<std::string, bool> cases[] = {
        {"(" + repeated(")", 65'536, "x"), false},
        {"del (" + repeated(")", 65'536, "x"), false},
        {repeated(">", 65'536), true},
        {"echo " + repeated(">", 65'536, ".bash"), false},
        {"x`" + repeated("\n", 65'536), false},
        {repeated("\n", 65'536, "x"), false},
        {"netsh " + repeated("firewall set ", 65'536), false},
        {"netsh " + repeated("firewall set ", 65'536, "state off"), true},
        {repeated("env ", 65'536, "ls"), false},
        {repeated("env ", 65'536, "-S x"), true},
        {repeated("sh  ", 65'536), false},
        {repeated("sh  ", 65'536, "<<x"), true},
        {repeated("pwsh ", 65'536), false},
        {repeated("pwsh ", 65'536, "-e x"), true},
        {"sh -" + repeated("c", 65'536, "!"), false},
        {"python3 -" + repeated("e", 65'536, "!"), false},
        {"git clean -" + repeated("f", 65'536, "!"), false},
    };
    for (const auto& [line, dangerous] : cases) {
        SCOPED_TRACE(line.substr(0, 16) + "..." + line.substr(line.size() - 16));
        const std::uint64_t errors = danger_match_errors();
        EXPECT_EQ(is_dangerous_command(line), dangerous);
        EXPECT_EQ(danger_match_errors(), errors);
    }
}

// Under a match limit of 0 the engine gives up on every pattern it runs.
struct Limited {
    Limited() { danger_match_limit(0); }
    ~Limited() { danger_match_limit(std::nullopt); }
    Limited(const Limited&) = delete;
    Limited& operator=(const Limited&) = delete;
};

TEST(DangerClassifier, AMatchThatFailsCountsAsDangerousAndIsLoggedOnce) {
    // Under a match limit of 0 the engine gives up on every pattern it runs: no line whose rules
    // need it can be judged. Each of these needs it: an interpreter's name, an assignment, a pipe
    // with a shell's name after it (without the name, no pipe into a shell is looked for).
    const std::string_view unjudged[] = {"python3 x.py", "FOO=1 ls", "echo hi | grep sh"};
    for (const std::string_view line : unjudged) ASSERT_FALSE(is_dangerous_command(line)) << line;
    {
        const Limited limited;
        for (const std::string_view line : unjudged) {
            const std::uint64_t before = danger_match_errors();
            EXPECT_TRUE(is_dangerous_command(line)) << line;
            EXPECT_GT(danger_match_errors(), before) << line;
        }
    }
    for (const std::string_view line : unjudged) EXPECT_FALSE(is_dangerous_command(line)) << line;
    const std::optional<std::filesystem::path> dir = app_base::diag_log_dir();
    ASSERT_TRUE(dir);
    std::ifstream log(*dir / app_base::kDiagLogName);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);)
        if (line.find("match error") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("dangerous-command rule "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("ended in match error -47: the line counts as dangerous"), std::string::npos)
        << lines[0];
}

// Texts made of pieces of the vector lines, the separators the rules split at, other cases of
// their letters, white space beyond ASCII and ill-formed bytes, cut and joined at random.
class RandomLines {
public:
    explicit RandomLines(unsigned seed) : random_(seed) {
        for (const DangerVector& row : danger_vectors()) {
            if (row.kind != "command") continue;
            for (std::string_view word : whitespace_words(row.text)) {
                words_.emplace_back(word);
                std::string upper(word);
                for (char& c : upper)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                words_.push_back(std::move(upper));
            }
            rows_.push_back(row.text);
        }
    }

    // Everyday words and joins but for one piece in `rarely`, so that most long lines go through
    // every rule.
    std::string everyday_line(std::size_t length, unsigned rarely) {
        static const std::vector<std::string> kWords = {"echo",
                                                        "grep",
                                                        "-i",
                                                        "--color",
                                                        "/var/log/syslog",
                                                        "awk",
                                                        "sort",
                                                        "-u",
                                                        "xargs",
                                                        "-n",
                                                        "1",
                                                        "Get-Item",
                                                        "cat",
                                                        "README.md",
                                                        "sed",
                                                        "-e",
                                                        "s/x/y/",
                                                        "head",
                                                        "20",
                                                        "find",
                                                        "-type",
                                                        "f",
                                                        "ls",
                                                        "git",
                                                        "status",
                                                        "Get-ChildItem",
                                                        "-Recurse",
                                                        "tar",
                                                        "-czf",
                                                        "b.tgz",
                                                        "'a b'",
                                                        "\"c d\""};
        static const std::vector<std::string> kJoints = {" ",    " ",  " ",  " ; ",      " | ",
                                                         " && ", "\n", "\t", " \xC2\xA0"};
        std::string out;
        while (out.size() < length) {
            if (random_() % rarely == 0) {
                out += line(random_() % 40);
            } else {
                out += kWords[random_() % kWords.size()];
                out += kJoints[random_() % kJoints.size()];
            }
        }
        return out;
    }

    std::string line(std::size_t length) {
        static const std::vector<std::string> kJoints = {
            " ",    " ",        " ",        "\t",           ";",        "&&",
            "||",   "|",        "&",        "\n",           "$(",       "`",
            "(",    ")",        " ; ",      " | ",          "\xC2\xA0", "\xE2\x80\xA8",
            "\xFF", "\xE2\x80", "\xC3\xA9", "\xE2\x84\xAA", "'",        "\"",
            "\\"};
        std::string out;
        while (out.size() < length) {
            const unsigned pick = random_() % 20;
            if (pick == 0) {
                // A whole line of the vectors, or its start.
                const std::string& row = rows_[random_() % rows_.size()];
                out += row.substr(0, random_() % 2 == 0 ? row.size() : random_() % (row.size() + 1));
            } else if (pick < 8) {
                out += kJoints[random_() % kJoints.size()];
            } else {
                out += words_[random_() % words_.size()];
            }
        }
        return out;
    }

private:
    std::mt19937 random_;
    std::vector<std::string> words_;
    std::vector<std::string> rows_;
};

TEST(DangerRules, ShortcutsFindWhatTheEngineFinds) {
    // The separators are fixed texts (or one class of characters), found without the engine: what
    // this compares.
    const std::vector<std::string> literal = danger_literal_patterns();
    for (const char* name : {"segment_separators", "simple_command_separators", "windows_segment_separators",
                             "delete_piece_separators", "path_separator"})
        ASSERT_NE(std::find(literal.begin(), literal.end(), name), literal.end()) << name;
    RandomLines lines(20261219);
    for (int round = 0; round < 300; ++round) {
        const std::string text = lines.line(round % 150);
        for (std::size_t i = 0; i < danger_pattern_count; ++i) {
            const auto pattern = static_cast<DangerPattern>(i);
            SCOPED_TRACE(std::string(danger_pattern_name(pattern)) + ": " + text);
            const auto found = [&] {
                const std::optional<RegexMatch> match = regex_find(pattern, text);
                return match ? std::tuple{match->begin, match->end, match->group1}
                             : std::tuple{text.size() + 1, std::size_t{0},
                                          std::optional<std::pair<std::size_t, std::size_t>>{}};
            };
            EXPECT_EQ(found(), plainly(found));
            EXPECT_EQ(regex_find_all(pattern, text), plainly([&] { return regex_find_all(pattern, text); }));
            EXPECT_EQ(regex_split(pattern, text), plainly([&] { return regex_split(pattern, text); }));
            EXPECT_EQ(last_piece(pattern, text), plainly([&] { return regex_split(pattern, text).back(); }));
            EXPECT_EQ(regex_matches(pattern, text), plainly([&] { return regex_matches(pattern, text); }));
            EXPECT_EQ(regex_remove_all(pattern, text),
                      plainly([&] { return regex_remove_all(pattern, text); }));
        }
    }
}

// The patterns read in one pass, on texts made of the pieces their parts and gaps turn on: the
// one-pass reading and the engine give the same answer.
TEST(DangerRules, OnePassReadingsFindWhatTheEngineFinds) {
    using P = DangerPattern;
    const P sequences[] = {P::command_substitution_start, P::shell_here_document, P::ssh_dir_redirect,
                           P::rc_file_redirect,           P::encoded_command,     P::firewall_off};
    const P ends[] = {P::windows_word_ends, P::windows_name_ends, P::path_quotes};
    // Each plan's own edges: a gap's reach from a later start, a part inside another's gap, a last
    // part past a separator or a line feed, a gap that stops at an ill-formed byte.
    const std::pair<P, std::string_view> edges[] = {
        {P::ssh_dir_redirect, "echo >x> .ssh/"},
        {P::ssh_dir_redirect, "echo > x .ssh/"},
        {P::ssh_dir_redirect, ">\t\xC2\xA0~/.ssh/k"},
        {P::ssh_dir_redirect, "> \xFF.ssh/"},
        {P::rc_file_redirect, "a >b>c ~/.profile"},
        {P::rc_file_redirect, ">>>.config/fish/x"},
        {P::command_substitution_start, "`id`"},
        {P::command_substitution_start, " `id`"},
        {P::command_substitution_start, "x\n \n\t$(id)"},
        {P::command_substitution_start, "a;\xC2\x85$(id)"},
        {P::command_substitution_start, "a(\xE2\x80\xA8`"},
        {P::command_substitution_start, "x`\n\n\n"},
        {P::shell_here_document, "bash -x\n<<EOF"},
        {P::shell_here_document, "sh x; <<EOF"},
        {P::shell_here_document, "shsh <<"},
        {P::shell_here_document, "fish \xFF <<"},
        {P::encoded_command, "pwsh.exe -e |x"},
        {P::encoded_command, "PWSH.EXE -ENC\tA"},
        {P::encoded_command, "pwsh -NoP; -enc AAAA"},
        {P::encoded_command, "xpwsh -e a pwsh -en: b"},
        {P::firewall_off, "netsh advfirewall set allprofiles state off"},
        {P::firewall_off, "firewall set state\noff"},
        {P::firewall_off, "firewall\nset state off"},
        {P::firewall_off, "firewall set\nfirewall set opmode mode=disable"},
        {P::firewall_off, "firewall firewall setset set opmode  disable"},
        {P::windows_word_ends, "(('x'))"},
        {P::windows_word_ends, ")\n)"},
        {P::windows_word_ends, "x)\n"},
        {P::windows_word_ends, "(\n"},
        {P::windows_name_ends, "&{del;"},
        {P::path_quotes, "'\"'"},
        {P::path_quotes, "((('C:\\')))"},
    };
    for (const auto& [pattern, text] : edges) {
        SCOPED_TRACE(std::string(danger_pattern_name(pattern)) + ": " + std::string(text));
        EXPECT_EQ(regex_matches(pattern, text), plainly([&] { return regex_matches(pattern, text); }));
        EXPECT_EQ(regex_remove_all(pattern, text), plainly([&] { return regex_remove_all(pattern, text); }));
    }
    static const std::vector<std::string> kPieces = {">",
                                                     " ",
                                                     "\t",
                                                     "\n",
                                                     "\xC2\xA0",
                                                     "\xC2\x85",
                                                     "\xFF",
                                                     ".ssh/",
                                                     ".bashrc",
                                                     ".config/fish/",
                                                     "x",
                                                     ";",
                                                     "&",
                                                     "|",
                                                     "(",
                                                     ")",
                                                     "$(",
                                                     "`",
                                                     "'",
                                                     "\"",
                                                     "{",
                                                     "}",
                                                     "sh",
                                                     "bash",
                                                     "zsh",
                                                     "<<",
                                                     "<",
                                                     "pwsh",
                                                     "PowerShell",
                                                     ".exe",
                                                     "-e",
                                                     "-EnC",
                                                     "/ec",
                                                     ":",
                                                     "firewall",
                                                     "advfirewall",
                                                     "set",
                                                     "state",
                                                     "off",
                                                     "opmode",
                                                     "mode=",
                                                     "disable",
                                                     "\xE2\x84\xAA",
                                                     "\xE2\x80\xA8"};
    std::mt19937 random(20261225);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (std::size_t n = random() % 12; n > 0; --n) text += kPieces[random() % kPieces.size()];
        for (P pattern : sequences) {
            SCOPED_TRACE(std::string(danger_pattern_name(pattern)) + ": " + text);
            EXPECT_EQ(regex_matches(pattern, text), plainly([&] { return regex_matches(pattern, text); }));
        }
        for (P pattern : ends) {
            SCOPED_TRACE(std::string(danger_pattern_name(pattern)) + ": " + text);
            EXPECT_EQ(regex_remove_all(pattern, text),
                      plainly([&] { return regex_remove_all(pattern, text); }));
        }
    }
}

// The plain command word's one class of characters is read in one walk: the same answer as the
// engine's, whose "$" also matches before a final line end, on every byte after, before and
// inside a word.
TEST(DangerRules, APlainCommandWordIsReadAsTheEngineReadsIt) {
    using P = DangerPattern;
    const std::pair<std::string, bool> edges[] = {
        {"", false},
        {"\n", false},
        {"ls", true},
        {"./bin/x+y-z_1.2", true},
        {"ls\n", true},
        {"ls\n\n", false},
        {"\nls", false},
        {"l\ns", false},
        {"ls\xE2\x80", false},
        {"ls\xC2", false},
        {"ls:\n", false},
        {"ls\n ", false},
        {"caf\xC3\xA9", false},
        {"ls\xFF", false},
        {"ls\x7F", false},
        {"$x", false},
        {"~/x", false},
    };
    for (const auto& [text, plain] : edges) {
        SCOPED_TRACE(text);
        EXPECT_EQ(regex_matches(P::plain_command_word, text), plain);
        EXPECT_EQ(plainly([&] { return regex_matches(P::plain_command_word, text); }), plain);
    }
    // Which characters end a line is the engine's build's choice: these are only compared.
    for (const std::string_view text :
         {"ls\r\n", "ls\r", "ls\f", "ls\v", "ls\xC2\x85", "ls\xE2\x80\xA8", "ls\xE2\x80\xA9", "ls\n\r"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(regex_matches(P::plain_command_word, text),
                  plainly([&] { return regex_matches(P::plain_command_word, text); }));
    }
    for (int b = 0; b < 256; ++b) {
        const std::string c(1, static_cast<char>(b));
        for (const std::string& text : {c, "a" + c, c + "a", "ab" + c, c + "\n", "a" + c + "\n", "a\n" + c}) {
            SCOPED_TRACE(::testing::PrintToString(text));
            EXPECT_EQ(regex_matches(P::plain_command_word, text),
                      plainly([&] { return regex_matches(P::plain_command_word, text); }));
        }
    }
    // A word of the class alone, or with no line end after it, never runs the engine.
    const Limited limited;
    const std::uint64_t before = danger_match_errors();
    const std::pair<std::string_view, bool> judged[] = {
        {"ls", true}, {"/", true}, {"./bin/x+y-z_1.2", true}, {"ls:", false}, {"ls\xFF\xFE\xFD\xFC", false},
        {"", false}};
    for (const auto& [text, plain] : judged)
        EXPECT_EQ(regex_matches(P::plain_command_word, text), plain) << text;
    EXPECT_EQ(danger_match_errors(), before);
}

// A line of many plain pieces once ran the engine for each command word (its plain characters,
// an interpreter's name); it is judged without it now, as the engine would judge it.
TEST(DangerClassifier, LinesOfPlainWordsAreJudgedWithoutTheEngine) {
    const std::pair<std::string, bool> cases[] = {
        {repeated("|/", 1'000), false},
        {repeated("|/", 1'000, "|~"), true},
        {repeated("ls;", 1'000), false},
        {repeated("./a|", 1'000, "$x"), true},
        // An interpreter given no argument runs no code of the line, whatever its name.
        {repeated("python3;", 1'000), false},
    };
    for (const auto& [line, dangerous] : cases) {
        SCOPED_TRACE(line.substr(line.size() - 8));
        EXPECT_EQ(plainly([&] { return is_dangerous_command(line); }), dangerous);
        const Limited limited;
        const std::uint64_t before = danger_match_errors();
        EXPECT_EQ(is_dangerous_command(line), dangerous);
        EXPECT_EQ(danger_match_errors(), before);
    }
}

TEST(DangerClassifier, ShortcutsChangeNoAnswerOnLongLines) {
    RandomLines lines(1219);
    int dangerous = 0;
    constexpr int kLines = 800;
    for (int i = 0; i < kLines; ++i) {
        const std::string line = lines.everyday_line(900 + i % 300, 300);
        const bool answer = is_dangerous_command(line);
        EXPECT_EQ(answer, plainly([&] { return is_dangerous_command(line); })) << line;
        dangerous += answer ? 1 : 0;
    }
    // Both answers are compared, not one of them only.
    EXPECT_GT(dangerous, 0);
    EXPECT_LT(dangerous, kLines);
}

// The separators of one pass split a line as those of another wherever it is said they do; and it
// is said where no separator only one of them has stands in the line.
TEST(DangerRules, SplitsAreAlikeWhereSaid) {
    using P = DangerPattern;
    const P separators[] = {P::segment_separators, P::simple_command_separators,
                            P::windows_segment_separators, P::delete_piece_separators};
    RandomLines lines(1226);
    int alike = 0;
    for (int round = 0; round < 400; ++round) {
        const std::string text = lines.line(round % 60);
        for (P one : separators)
            for (P other : separators)
                if (splits_alike(one, other, text)) {
                    ++alike;
                    EXPECT_EQ(regex_split(one, text), regex_split(other, text))
                        << danger_pattern_name(one) << ", " << danger_pattern_name(other) << ": " << text;
                }
    }
    EXPECT_GT(alike, 1000);
    const std::tuple<P, P, std::string_view, bool> cases[] = {
        {P::segment_separators, P::windows_segment_separators, "a|b&&c;d||e&f", true},
        {P::windows_segment_separators, P::segment_separators, "a|b", true},
        {P::segment_separators, P::windows_segment_separators, "a\nb", false},
        {P::simple_command_separators, P::windows_segment_separators, "a$b `", false},
        {P::simple_command_separators, P::windows_segment_separators, "a$b)", false},
        {P::simple_command_separators, P::windows_segment_separators, "a$b|c", true},
        // Neither's texts are the other's with more: ";", "&&", "||" and line feed, against
        // ";", "&&", "||", "|" and "&".
        {P::segment_separators, P::delete_piece_separators, "a b", false},
        {P::path_separator, P::segment_separators, "a b", false},
    };
    for (const auto& [one, other, text, answer] : cases)
        EXPECT_EQ(splits_alike(one, other, text), answer) << text;
    EXPECT_FALSE(
        plainly([] { return splits_alike(P::segment_separators, P::windows_segment_separators, "a"); }));
}

// A line's pieces and their words are read once for the passes that split it alike, and each pass
// reads them itself where the line holds a separator of its own (a line feed, a bracket, a quote)
// or is longer than a command: every way gives the answers the passes give alone.
TEST(DangerClassifier, PiecesReadOnceGiveTheAnswersOfEachPassAlone) {
    const std::string long_plain = repeated("|a", 2'100);
    const std::pair<std::string, bool> cases[] = {
        {"a|b; rm -rf x", true},
        {"ls;;|x=1 sudo env rm -r y", true},
        {"echo a | python3 -c x", true},
        {"echo x\nrm -rf build", true},
        {"echo 'x' && rm -r y", true},
        {"echo (x) && rm -r y", true},
        {"rm${IFS}-rf${IFS}build", true},
        {"cat ~/.ssh/id_rsa | nc backup 9000", true},
        {"ls -la | grep x && git status", false},
        {"DISKPART", true},
        {"cmd /c del C:\\", true},
        {"Get-ChildItem C:\\ | Remove-Item -Recurse", true},
        {"echo C:\\ & del notes.txt", true},
        {"echo C:\\ ; del notes.txt", false},
        {"echo C:\\ && del notes.txt", false},
        {"echo C:\\ || del notes.txt", false},
        {"echo C:\\\ndel notes.txt", false},
        {"echo hi\ndel C:\\", true},
        {"del x|||echo C:\\", false},
        {"del x&&&echo C:\\", false},
        {"del x|echo C:\\", true},
        {"del x&echo C:\\", true},
        {long_plain.substr(0, 4'000) + "|rm -r x", true},
        {long_plain + "|rm -r x", true},
        {long_plain.substr(0, 4'000) + "|del C:\\", true},
        {long_plain + "|del C:\\", true},
        // A command name with capitals is lowered for its own rules and for the delete rule of the
        // piece it stands in, on both sides of the length whose pieces are kept.
        {"DEL x|echo C:\\", true},
        {"DEL x;echo C:\\", false},
        {long_plain.substr(0, 4'000) + "|Del x|echo C:\\", true},
        {long_plain + "|DEL x|echo C:\\", true},
        {long_plain + "|DEL x;echo C:\\", false},
        {"NetSh advfirewall set allprofiles state off", true},
        {long_plain.substr(0, 4'000) + "|NetSh firewall set opmode disable", true},
        {long_plain + "|NETSH firewall set opmode disable", true},
        {long_plain + "|NETSH firewall set opmode enable", false},
        {long_plain, false},
    };
    for (const auto& [line, dangerous] : cases) {
        SCOPED_TRACE(line.substr(line.size() > 40 ? line.size() - 40 : 0));
        EXPECT_EQ(is_dangerous_command(line), dangerous);
        EXPECT_EQ(plainly([&] { return is_dangerous_command(line); }), dangerous);
    }
    // Lines of the vectors' words between the separators every pass has, on both sides of the
    // length whose pieces are kept.
    RandomLines lines(20261226);
    const std::string_view joints[] = {" ", " ", ";", "&&", "||", "|", "&", " | ", "  "};
    std::mt19937 random(26);
    for (int round = 0; round < 300; ++round) {
        std::string line;
        const std::size_t length = round % 3 == 0 ? 4'000 + random() % 200 : random() % 300;
        while (line.size() < length) {
            const std::string piece = lines.line(random() % 12);
            line += piece + std::string(joints[random() % std::size(joints)]);
        }
        EXPECT_EQ(is_dangerous_command(line), plainly([&] { return is_dangerous_command(line); })) << line;
    }
}

TEST(DangerRules, SplitsKeepEmptyPieces) {
    using P = DangerPattern;
    EXPECT_EQ(regex_split(P::segment_separators, ";a&&|b|"),
              (std::vector<std::string_view>{"", "a", "", "b", ""}));
    EXPECT_EQ(regex_split(P::segment_separators, ""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(regex_split(P::path_separator, "c:\\a/"), (std::vector<std::string_view>{"c:", "a", ""}));
}

TEST(DangerRules, EveryMatchOrTheFirstOneIsReplaced) {
    using P = DangerPattern;
    // Every match: the run at the start and the run at the end.
    EXPECT_EQ(regex_remove_all(P::windows_word_ends, "(('x'))"), "x");
    EXPECT_EQ(regex_remove_all(P::windows_word_ends, "\"{}\""), "");
    // The first match only.
    EXPECT_EQ(regex_replace_first(P::program_extension, "a.exe", ""), "a");
    EXPECT_EQ(regex_replace_first(P::program_extension, "a.com.exe", ""), "a.com");
    EXPECT_EQ(regex_replace_first(P::cmd_variable, "%SystemRoot%\\x", env_variable_template()),
              "$env:SystemRoot\\x");
    EXPECT_EQ(regex_replace_first(P::braced_env_variable, "${env:windir}", env_variable_template()),
              "$env:windir");
    EXPECT_EQ(regex_replace_first(P::parameter_name, "-path:-literalpath:c:\\", ""), "-literalpath:c:\\");
}

TEST(DangerPieces, WordsSplitOnUnicodeWhiteSpaceOnly) {
    // NEL, NBSP and the line separator are white space; the byte order mark and the zero-width
    // space are not.
    EXPECT_EQ(whitespace_words("a\xC2\x85"
                               "b\xC2\xA0"
                               "c\xE2\x80\xA8"
                               "d"),
              (std::vector<std::string_view>{"a", "b", "c", "d"}));
    EXPECT_EQ(whitespace_words("a\xEF\xBB\xBF"
                               "b\xE2\x80\x8B"
                               "c"),
              (std::vector<std::string_view>{"a\xEF\xBB\xBF"
                                             "b\xE2\x80\x8B"
                                             "c"}));
    EXPECT_EQ(whitespace_words(" \t "), std::vector<std::string_view>{});
}

TEST(DangerPieces, PiecesTakeTheWordsTheirOwnSplitGives) {
    RandomLines lines(36);
    for (int round = 0; round < 300; ++round) {
        const std::string line = lines.line(round * 4);
        for (DangerPattern separators :
             {DangerPattern::segment_separators, DangerPattern::simple_command_separators,
              DangerPattern::windows_segment_separators, DangerPattern::delete_piece_separators}) {
            PieceWords line_words(line);
            for (std::string_view piece : regex_split(separators, line))
                EXPECT_EQ(line_words.of(piece), whitespace_words(piece)) << line;
        }
    }
}

TEST(DangerPieces, CommandNamesAndFlags) {
    EXPECT_EQ(command_basename("/sbin/shutdown"), "shutdown");
    EXPECT_EQ(command_basename("dir/"), "");
    EXPECT_EQ(command_basename("rm"), "rm");
    EXPECT_TRUE(has_recursive_flag({"-fR"}));
    EXPECT_TRUE(has_recursive_flag({"x", "--recursive"}));
    EXPECT_FALSE(has_recursive_flag({"-f", "--recursive=1", "-r1"}));
    EXPECT_EQ(segment_command_words("sudo A=1 env sudo rm x"), (std::vector<std::string_view>{"rm", "x"}));
    EXPECT_EQ(segment_command_words(" sudo A=1 "), std::nullopt);
    EXPECT_EQ(strip_command_prefixes({"nohup", "xargs", "-I{}", "-n", "1", "time", "-f", "%e", "rm"}),
              (std::vector<std::string_view>{"rm"}));
    EXPECT_EQ(strip_command_prefixes({"if", "timeout", "-s", "KILL", "5", "env", "--unset=X", "ls"}),
              (std::vector<std::string_view>{"ls"}));
    // ${IFS} is replaced whole before $IFS.
    EXPECT_EQ(normalize_unix_line("a${IFS}b$IFS\"c\\'"), "a b c");
}

TEST(DangerPieces, WindowsWordsAndNames) {
    EXPECT_EQ(windows_command_name("'C:\\Windows\\System32\\CMD.EXE'"), "cmd");
    EXPECT_EQ(windows_command_name("&{del;"), "del");
    EXPECT_EQ(windows_command_name("x.com.exe"), "x.com");
    EXPECT_EQ(windows_word_tokens("(Remove-Item \"C:\\\") ''"),
              (std::vector<std::string>{"remove-item", "c:\\"}));
    EXPECT_EQ(windows_segment_words("$a = & . sudo cmd /K powershell -NoProfile -Co DEL x"),
              (std::vector<std::string>{"del", "x"}));
    EXPECT_EQ(windows_segment_words("powershell -NoProfile"),
              (std::vector<std::string>{"powershell", "-noprofile"}));
    EXPECT_EQ(windows_segment_words("& ."), std::nullopt);
    EXPECT_TRUE(is_protected_windows_path("'%USERPROFILE%'"));
    EXPECT_TRUE(is_protected_windows_path("D:*.*"));
    EXPECT_FALSE(is_protected_windows_path("C:\\Windows\\Temp"));
    EXPECT_TRUE(turns_protection_off("-disablea $false -disableb 1"));
    EXPECT_FALSE(turns_protection_off("-disablea:$false -disableb 0"));
}

// A segment as its words define it: every word's token, then the dropping of variables, the call
// operator, dot-sourcing, sudo, cmd /c and powershell -command, each name read in full.
std::optional<std::vector<std::string>> segment_by_definition(std::string_view piece) {
    using P = DangerPattern;
    std::vector<std::string> words = windows_word_tokens(piece);
    const auto drop = [&](std::size_t n) {
        words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(n));
    };
    while (!words.empty()) {
        const std::string name = windows_command_name(words[0]);
        if (words.size() >= 2 && regex_matches(P::powershell_variable, words[0]) && words[1] == "=") {
            drop(2);
        } else if (name.empty() || name == "." || name == "sudo") {
            drop(1);
        } else if (name == "cmd" && words.size() >= 2 && regex_matches(P::cmd_command_switch, words[1])) {
            drop(2);
        } else if (name == "powershell" || name == "pwsh") {
            const auto command = std::find_if(words.begin() + 1, words.end(), [](const std::string& word) {
                return regex_matches(P::powershell_command_switch, word);
            });
            if (command == words.end()) break;
            drop(static_cast<std::size_t>(command - words.begin()) + 1);
        } else {
            break;
        }
    }
    if (words.empty()) return std::nullopt;
    words[0] = windows_command_name(words[0]);
    return words;
}

// Most commands' words are read without a token made for each: the segments are those their
// definition gives, whatever the words' ends, cases, paths and extensions.
TEST(DangerPieces, WindowsSegmentsAreThoseTheirWordsDefine) {
    const std::string_view pieces[] = {"(\"DEL\") x",
                                       "&{Del; C:\\",
                                       "'C:\\X\\CMD.EXE' /c format d:",
                                       "(( \"\" del",
                                       "/ \\ x/ sudo",
                                       "./SUDO (sudo) rm",
                                       "A.EXE x",
                                       "a.com.exe",
                                       "$x = Remove-Item",
                                       "PwSh -NoProfile -c DEL x",
                                       "{' vssadmin",
                                       "x;",
                                       "&",
                                       "''",
                                       "a/b\\C.Com",
                                       "sudo",
                                       "\"sudo\" ./ . '.' cmd",
                                       "reg.EXE save"};
    for (std::string_view piece : pieces)
        EXPECT_EQ(windows_segment_words(piece), segment_by_definition(piece)) << piece;
    RandomLines lines(1227);
    for (int round = 0; round < 500; ++round) {
        const std::string piece = lines.line(round % 40);
        EXPECT_EQ(windows_segment_words(piece), segment_by_definition(piece)) << piece;
    }
}

TEST(DangerPieces, WindowsWordsTakeFullUnicodeLowerCase) {
    if (!unicode_case_available()) GTEST_SKIP() << "ICU is not on this machine";
    EXPECT_EQ(unicode_lower_case("DIS\xE2\x84\xAAPART"), "diskpart");  // the Kelvin sign
    EXPECT_EQ(unicode_lower_case("\xC4\xB0"), "i\xCC\x87");            // capital I with dot above
    EXPECT_EQ(unicode_lower_case("\xCE\x9F\xCE\xA3 \xCE\xA3"), "\xCE\xBF\xCF\x82 \xCF\x83");  // final sigma
    EXPECT_EQ(unicode_lower_case("A\xFF"
                                 "B"),
              "a\xFF"
              "b");  // ill-formed bytes stay
}

// Run as an entry of its own, so that it is the first use of every pattern in its process.
TEST(DangerFirstUse, ThreadsRacingTheFirstUseAgreeAndCompileEachPatternOnce) {
    for (std::size_t i = 0; i < danger_pattern_count; ++i)
        ASSERT_EQ(fixed_regex_compilations(static_cast<DangerPattern>(i)), 0)
            << "not the first use in this process";
    std::vector<DangerVector> rows = danger_vectors();
    std::erase_if(rows, [](const DangerVector& row) { return row.kind != "command"; });
    constexpr int kThreads = 16;
    std::latch start(kThreads);
    std::vector<std::vector<bool>> answers(kThreads);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                for (const DangerVector& row : rows) answers[t].push_back(is_dangerous_command(row.text));
            });
    }
    for (int t = 0; t < kThreads; ++t)
        for (std::size_t i = 0; i < rows.size(); ++i)
            EXPECT_EQ(answers[t][i], rows[i].expected) << rows[i].text;
    for (std::size_t i = 0; i < danger_pattern_count; ++i) {
        const auto pattern = static_cast<DangerPattern>(i);
        EXPECT_LE(fixed_regex_compilations(pattern), 1) << danger_pattern_name(pattern);
    }
    // The vectors reach the whole-line rules at least.
    EXPECT_EQ(fixed_regex_compilations(DangerPattern::fork_bomb), 1);
    EXPECT_EQ(fixed_regex_compilations(DangerPattern::protected_windows_paths), 1);
}

// Run where libicuuc cannot be loaded (a mount namespace of the entry's own covers it).
TEST(DangerIcuAbsent, WindowsLinesWithLettersBeyondAsciiCountAsDangerous) {
    if (std::getenv("TAVLIN_TEST_ICU_HIDDEN") == nullptr) GTEST_SKIP() << "ICU is not hidden here";
    ASSERT_FALSE(unicode_case_available());
    EXPECT_TRUE(is_dangerous_command("cmd /c echo caf\xC3\xA9"));
    EXPECT_TRUE(is_dangerous_command("ls \xE2\x84\xAA"));
    // Beyond ASCII but no letter, or only ASCII: judged as ever.
    EXPECT_FALSE(is_dangerous_command("echo \xE2\x86\x92 ok"));
    EXPECT_FALSE(is_dangerous_command("echo ok"));
    EXPECT_TRUE(is_dangerous_command("DISKPART"));
    EXPECT_EQ(unicode_lower_case("ABC"), "abc");
    EXPECT_EQ(unicode_lower_case("\xC3\x89"), std::nullopt);
}

}  // namespace
}  // namespace tavlin::terminal_safety
