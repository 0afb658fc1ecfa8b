#include "app_base/diag.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin::app_base {
namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;

// A throw-away HOME for the duration of a test, with the log's places in it.
class TempHome : public test_support::TempHome {
public:
    TempHome() : test_support::TempHome("tavlin-diag-") {}
    fs::path log_dir() const { return path() / ".local/state/ai.tavlin.vault"; }
    fs::path log() const { return log_dir() / "tavlin-vault.log"; }
};

// The text of the log's only line, without its time and line feed.
std::string only_line_text(const fs::path& log) {
    const std::string content = read_bytes(log);
    EXPECT_TRUE(content.ends_with('\n')) << content;
    EXPECT_EQ(content.find('\n'), content.size() - 1) << "more than one line: " << content;
    const auto blank = content.find(' ');
    EXPECT_NE(blank, std::string::npos);
    const std::string time = content.substr(0, blank);
    EXPECT_FALSE(time.empty());
    EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << time;
    return content.substr(blank + 1, content.size() - blank - 2);
}

TEST(DiagText, KeepsOnlyNoteCharactersThenCutsThenTrims) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        // The dash and the parentheses go; both blanks that stood around the dash stay.
        {"agent ssh (start) \xE2\x80\x94 ok\n", "agent ssh start  ok"},
        {"pair: step_2 done-ok v1.2", "pair: step_2 done-ok v1.2"},
        {"tab\there", "tabhere"},
        {"caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D", "caf quoted"},
        {"()[]{}!?\xE2\x80\x94", ""},
        {"     ", ""},
        {"", ""},
        {std::string(200, 'a'), std::string(160, 'a')},
        // Cut at 160 kept characters first, trimmed afterwards: ten blanks use up ten of them.
        {std::string(10, ' ') + std::string(155, 'b'), std::string(150, 'b')},
        // Dropped characters do not count towards the 160.
        {std::string(50, '!') + std::string(160, 'c') + "tail", std::string(160, 'c')},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_diag_text(c.in), c.out) << c.in;
}

TEST(DiagLog, WriteDiagLineAppendsCleanedLinesWithTheTime) {
    TempHome home;
    const auto before = unix_now();
    write_diag_line("agent ssh: start (pid 7)\n");
    write_diag_line("second\tline");
    const std::string content = read_bytes(home.log());
    std::istringstream lines(content);
    std::string first, second, extra;
    ASSERT_TRUE(std::getline(lines, first));
    ASSERT_TRUE(std::getline(lines, second));
    EXPECT_FALSE(std::getline(lines, extra));
    const auto blank = first.find(' ');
    const auto time = std::stoull(first.substr(0, blank));
    EXPECT_GE(time, before);
    EXPECT_LE(time, before + 60);
    EXPECT_EQ(first.substr(blank + 1), "agent ssh: start pid 7");
    EXPECT_EQ(second.substr(second.find(' ') + 1), "secondline");
}

TEST(DiagLog, NothingIsWrittenForAnEmptyNoteOrWithoutHome) {
    {
        TempHome home;
        write_diag_line("\xE2\x80\x94 () \n");
        EXPECT_EQ(diag_log("   "), CommandResult<void>{});
        EXPECT_FALSE(fs::exists(home.log_dir()));
    }
    TempHome home;
    home.set_env("HOME", std::nullopt);
    EXPECT_EQ(diag_log_dir(), std::nullopt);
    write_diag_line("lost note");
    home.set_env("HOME", "");
    EXPECT_EQ(diag_log_dir(), std::nullopt);
    write_diag_line("lost note");
    EXPECT_FALSE(fs::exists(home.log_dir()));
}

TEST(DiagLog, PageLinesAreCleanedAndWritten) {
    TempHome home;
    ASSERT_TRUE(diag_log("pair confirm ok code=none status 200"));
    EXPECT_EQ(only_line_text(home.log()), "pair confirm ok codenone status 200");
}

TEST(DiagLog, PageLineReportsAnUnwritableFolder) {
    TempHome home;
    // A file where the folder should be.
    fs::create_directories(home.path() / ".local");
    std::ofstream(home.path() / ".local/state") << "x";
    auto written = diag_log("pair start");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "Not a directory");
}

TEST(DiagLog, RotatesOnlyPastTheLimit) {
    struct Case {
        std::size_t size;
        bool rotated;
    };
    for (const Case c : {Case{262144, false}, Case{262145, true}}) {
        TempHome home;
        fs::create_directories(home.log_dir());
        const std::string old(c.size, 'x');
        std::ofstream(home.log(), std::ios::binary) << old;
        std::ofstream(home.log_dir() / "tavlin-vault.log.1") << "older";
        write_diag_line("next");
        if (c.rotated) {
            EXPECT_EQ(read_bytes(home.log_dir() / "tavlin-vault.log.1"), old);
            EXPECT_EQ(only_line_text(home.log()), "next");
        } else {
            EXPECT_EQ(read_bytes(home.log_dir() / "tavlin-vault.log.1"), "older");
            const std::string content = read_bytes(home.log());
            EXPECT_EQ(content.substr(0, c.size), old);
            EXPECT_TRUE(content.ends_with(" next\n"));
        }
    }
}

TEST(DiagLog, AFailedRotationStillWritesTheLine) {
    TempHome home;
    fs::create_directories(home.log_dir());
    std::ofstream(home.log(), std::ios::binary) << std::string(262145, 'x');
    // A directory with something in it cannot be replaced by a rename.
    fs::create_directories(home.log_dir() / "tavlin-vault.log.1" / "in-the-way");
    ASSERT_TRUE(append_diag_line(home.log_dir(), "still here"));
    EXPECT_TRUE(read_bytes(home.log()).ends_with(" still here\n"));
}

// Only a regular file of the logs folder is appended to: a pipe in its place holds no writer up,
// and a link, even one to a log grown past the limit, is neither written through nor moved aside.
TEST(DiagLog, OnlyARegularFileIsAppendedTo) {
    TempHome home;
    fs::create_directories(home.log_dir());
    const std::string where = "tavlin-vault.log in " + home.log_dir().string() + " is ";

    ASSERT_EQ(mkfifo(home.log().c_str(), 0600), 0);
    write_diag_line("to a pipe");
    auto written = diag_log("to a pipe");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), where + "a named pipe, not a regular file, so it was not opened");
    EXPECT_FALSE(fs::exists(home.log_dir() / "tavlin-vault.log.1"));

    ASSERT_TRUE(test_support::remove_tree(home.log()));
    const fs::path elsewhere = home.path() / "elsewhere.log";
    const std::string big(262145, 'x');
    std::ofstream(elsewhere, std::ios::binary) << big;
    fs::create_symlink(elsewhere, home.log());
    written = diag_log("through a link");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), where + "a symbolic link, not a regular file, so it was not opened");
    EXPECT_EQ(read_bytes(elsewhere), big);
    EXPECT_TRUE(fs::is_symlink(home.log()));
    EXPECT_FALSE(fs::exists(home.log_dir() / "tavlin-vault.log.1"));
}

TEST(DiagField, AcceptsOnlyNonEmptyStringsOfTheSetWithinTheLimit) {
    struct Case {
        Json value;
        DiagChars chars;
        std::size_t max;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"vault_locked", DiagChars::word, 64, "vault_locked"},
        {"Vault_locked", DiagChars::word, 64, std::nullopt},
        {"", DiagChars::word, 64, std::nullopt},
        {std::string(64, 'a'), DiagChars::word, 64, std::string(64, 'a')},
        {std::string(65, 'a'), DiagChars::word, 64, std::nullopt},
        {"ab-C_9", DiagChars::id, 64, "ab-C_9"},
        {"ab c", DiagChars::id, 64, std::nullopt},
        {"MY_VAR1", DiagChars::variable, 128, "MY_VAR1"},
        {"MY-VAR", DiagChars::variable, 128, std::nullopt},
        {"/srv/app+1/.env@x_y", DiagChars::path, 512, "/srv/app+1/.env@x_y"},
        {"/srv/a b", DiagChars::path, 512, std::nullopt},
        {"09afAF", DiagChars::hex, 64, "09afAF"},
        {"09ag", DiagChars::hex, 64, std::nullopt},
        {7, DiagChars::word, 64, std::nullopt},
        {nullptr, DiagChars::word, 64, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(diag_field(&c.value, c.chars, c.max), c.out) << c.value.dump();
    EXPECT_EQ(diag_field(static_cast<const Json*>(nullptr), DiagChars::word, 64), std::nullopt);
}

TEST(DiagSecretSend, LinesNameOnlyCheckedIdentifiers) {
    struct Case {
        Result<Json> result;
        std::string line;
    };
    const Case cases[] = {
        {std::unexpected(failure("vault_locked", "The vault is locked.")), "send refused vault_locked"},
        {std::unexpected(failure("Vault_locked", "x")), "send refused"},
        {std::unexpected(failure("vault:locked", "x")), "send refused"},
        {Json{{"approval_required", true}, {"approval_id", "ap_123-x"}},
         "send waits on the tap approval ap_123-x"},
        {Json{{"approval_required", true}, {"approval_id", "ap 123"}}, "send waits on the tap"},
        {Json{{"approval_required", true}, {"outcome", "written"}}, "send waits on the tap"},
        {Json{{"outcome", "verified"}, {"var", "DB_PASSWORD"}, {"path", "/srv/app/.env"}, {"verified", true}},
         "send verified var DB_PASSWORD path /srv/app/.env verified"},
        {Json{{"outcome", "written"},
              {"secret_item_id", "it_1"},
              {"server_item_id", "it-2"},
              {"var", "TOKEN"},
              {"path", "/etc/app.env"},
              {"sha256_prefix", "a1B2"},
              {"reason", "changed"},
              {"verified", false}},
         "send written secret it_1 server it-2 var TOKEN path /etc/app.env sha a1B2 reason changed"},
        {Json{{"outcome", "written"}, {"path", "/srv/../etc/shadow"}}, "send written"},
        {Json{{"outcome", "written"}, {"path", "/srv/.."}}, "send written"},
        {Json{{"outcome", "written"}, {"path", "/srv/..x/a"}}, "send written path /srv/..x/a"},
        {Json{{"outcome", "written"}, {"path", "srv/app/.env"}}, "send written"},
        {Json{{"outcome", "written"}, {"sha256_prefix", "abcg"}}, "send written"},
        {Json{{"var", "TOKEN"}, {"verified", true}}, "send ended var TOKEN verified"},
        {Json{{"outcome", "Written"}}, "send ended"},
        {Json{{"outcome", "written"}, {"verified", "true"}}, "send written"},
        {Json::array({1, 2}), "send ended"},
        {Json("written"), "send ended"},
    };
    for (const Case& c : cases) EXPECT_EQ(secret_send_line(c.result), c.line) << c.line;
}

TEST(DiagSecretSend, AnswersTheSendUnchangedAndLogsIt) {
    TempHome home;
    const OrderedJson answer = {
        {"outcome", "unchanged"}, {"var", "API_KEY"}, {"value_never_logged", "s3cr3t"}};
    auto result = log_secret_send([&] { return Result<OrderedJson>(answer); });
    ASSERT_TRUE(result);
    EXPECT_EQ(write_json(*result), write_json(answer));
    EXPECT_EQ(only_line_text(home.log()), "send unchanged var API_KEY");

    home.set_env("HOME", std::nullopt);
    auto failed = log_secret_send(
        [] { return Result<Json>(std::unexpected(failure("vault_locked", "The vault is locked."))); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), failure("vault_locked", "The vault is locked."));
}

}  // namespace
}  // namespace tavlin::app_base
