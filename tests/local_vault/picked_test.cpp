/*
 * Covers how files chosen by the person become short-lived tokens: cleaning the name, registering
 * a path under a random token, and taking the path back once within its time. The same
 * registration is reached from a file drop, from a direct call with a chooser function and from
 * the page command, and each route is checked for what it answers when a file does not qualify.
 * Times are passed in as numbers wherever expiry matters, so no test has to wait.
 */
#include "local_vault/picked.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app/registry.hpp"
#include "local_vault/device_vault_fixture.hpp"
#include "support/page_call.hpp"

namespace tavlin::local_vault {
namespace {

namespace fs = std::filesystem;
using platform::headless::Op;
using testing::DeviceVaultTest;
using testing::error_text;

TEST(CleanFileName, Rules) {
    const std::string no_name = "!That file has no name.";
    // Longer than the 255 characters a name may have. The accented one is cut at 255 characters,
    // which are 510 bytes, so the cut is counted in characters and does not split one.
    std::string long_name(300, 'n');
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "ü";
    std::string accents_255;
    for (int i = 0; i < 255; ++i) accents_255 += "ü";
    // A leading "!" marks an expected error. Both kinds of slash end a folder name, control
    // characters are dropped, and a stray byte becomes the replacement character. " .. " is
    // refused like "..", so the spaces are trimmed before the name is compared with the dots, and
    // "\a\b" is refused because nothing is left of it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"report.pdf", "report.pdf"},
        {"/home/me/report.pdf", "report.pdf"},
        {"C:\\Users\\me\\report.pdf", "report.pdf"},
        {"a/b\\c", "c"},
        {"re\apo\x7frt\u0085.pdf", "report.pdf"},
        {"  \t padded name \u00a0", "padded name"},
        {long_name, std::string(255, 'n')},
        {accents, accents_255},
        {"bad\xff.txt", "bad\uFFFD.txt"},
        {"dir/", no_name},
        {"/", no_name},
        {"/home/me/..", no_name},
        {"/home/me/.", no_name},
        {"   ", no_name},
        {".", no_name},
        {"..", no_name},
        {"../..", no_name},
        {" .. ", no_name},
        {"\a\b", no_name},
        {"", no_name},
    };
    for (const auto& [text, want] : cases) {
        auto name = clean_file_name(text);
        EXPECT_EQ(name ? *name : "!" + name.error().text(), want) << text;
    }
}

TEST(RandomHex, IsLowercaseHexOfTwiceTheCount) {
    EXPECT_TRUE(std::regex_match(random_hex(16).value(), std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(random_hex(0).value(), "");
    EXPECT_EQ(random_hex(300).value().size(), 600u);
    EXPECT_NE(random_hex(16).value(), random_hex(16).value());
}

class PickedFiles : public DeviceVaultTest {
protected:
    // Collects the detail of each drop event the headless shell recorded, one entry for each
    // event. Other events are passed over, so a count here speaks of drops alone.
    std::vector<nlohmann::json> dropped_events() const {
        std::vector<nlohmann::json> events;
        for (const auto& r : shell_->records_of(Op::emit))
            if (r.target == "local-files-dropped") events.push_back(r.detail);
        return events;
    }
};

TEST_F(PickedFiles, TokensExpireAfterSixHundredSeconds) {
    Picked picked;
    const std::string path = put_file("chosen.txt", "abc").string();
    const std::uint64_t t0 = 1'000'000;
    // The same path is registered twice on purpose: each registration has a token of its own, and
    // taking one leaves the other usable.
    const auto on_time = register_picked_file(picked, path, t0);
    const auto late = register_picked_file(picked, path, t0);
    ASSERT_TRUE(on_time && late);
    EXPECT_NE(on_time->token, late->token);
    EXPECT_TRUE(std::regex_match(on_time->token, std::regex("[0-9a-f]{32}")));

    EXPECT_EQ(take_picked(picked, on_time->token, t0 + 600), path) << "good to the second of expiry";
    EXPECT_EQ(take_picked(picked, late->token, t0 + 601), std::nullopt);
    EXPECT_TRUE(picked.files.empty()) << "an expired token is taken out too";

    // A registration at or after the expiry sweeps the old entry out.
    const auto old = register_picked_file(picked, path, t0);
    const auto younger = register_picked_file(picked, path, t0 + 1);
    ASSERT_TRUE(old && younger);
    ASSERT_TRUE(register_picked_file(picked, path, t0 + 600));
    EXPECT_FALSE(picked.files.contains(old->token));
    EXPECT_TRUE(picked.files.contains(younger->token));
}

TEST_F(PickedFiles, OnlyRegularFilesWithANameQualify) {
    // The file on disk really has a control character in its name. The name shown is cleaned, but
    // the path must stay as it is or the file could not be found again.
    const auto file = put_file("re\apo.pdf", "12345");
    const auto picked = register_picked_file(*picked_, file.string(), unix_now());
    ASSERT_TRUE(picked);
    EXPECT_EQ(picked->name, "repo.pdf");
    EXPECT_EQ(picked->size, 5u);
    EXPECT_EQ(picked_->files.at(picked->token).path, file.string())
        << "the path is kept as the system gave it";

    const auto link = home_ / "link.pdf";
    fs::create_symlink(file, link);
    // A link to a regular file qualifies, and takes its name from the link and not from the file
    // it leads to.
    EXPECT_EQ(register_picked_file(*picked_, link.string(), unix_now())->name, "link.pdf");

    const auto fifo = home_ / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A folder, a pipe, a missing file, a name made only of spaces and a device: each fails, and
    // none leaves an entry behind. The two entries counted below are the file and the link.
    for (const fs::path& p :
         std::vector<fs::path>{home_, fifo, home_ / "missing", put_file("   ", "x"), fs::path("/dev/null")})
        EXPECT_FALSE(register_picked_file(*picked_, p.string(), unix_now())) << p;
    EXPECT_EQ(picked_->files.size(), 2u);
}

TEST_F(PickedFiles, DropsEmitOneEventForTheFilesThatQualify) {
    const auto a = put_file("a.txt", "a");
    const auto b = put_file("b\a.txt", "bb");
    // The folder is left out without spoiling the drop, and the two files follow in the order they
    // were dropped, with their names cleaned.
    on_files_dropped(*app_, {home_.string(), a.string(), b.string()});
    auto events = dropped_events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].size(), 2u);
    EXPECT_EQ(events[0][0]["name"], "a.txt");
    EXPECT_EQ(events[0][0]["size"], 1);
    EXPECT_EQ(events[0][1]["name"], "b.txt");
    EXPECT_NE(events[0][0]["token"], events[0][1]["token"]);

    on_files_dropped(*app_, {home_.string()});
    on_files_dropped(*app_, {});
    EXPECT_EQ(dropped_events().size(), 1u) << "a drop with nothing usable sends nothing";
    EXPECT_TRUE(shell_->records_of(Op::show).empty()) << "a drop does not bring the window forward";
}

TEST_F(PickedFiles, PickAnswersTheChosenFileOrNull) {
    const auto file = put_file("chosen.txt", "abc");
    // Makes a chooser that answers at once with a fixed path. The path is captured by value
    // because the chooser is called after this function has returned.
    const auto chose = [](std::optional<std::string> path) {
        return FileChooser([path] { return platform::ShellValue<std::optional<std::string>>(path); });
    };
    auto picked = local_file_pick(*picked_, chose(file.string()), unix_now_callback);
    ASSERT_TRUE(picked) << error_text(picked);
    EXPECT_EQ((*picked)["name"], "chosen.txt");
    EXPECT_EQ((*picked)["size"], 3);
    // Position 1 is just after the opening brace, so the token is the first member of the answer.
    EXPECT_EQ(write_json(*picked).value().find("\"token\""), 1u);

    // A cancelled choice and a choice that does not qualify both answer null. Only a refusal by
    // the shell, below, is an error, and its text is passed on unchanged.
    EXPECT_TRUE(local_file_pick(*picked_, chose(std::nullopt), unix_now_callback).value().is_null());
    EXPECT_TRUE(local_file_pick(*picked_, chose(home_.string()), unix_now_callback).value().is_null());
    const FileChooser refused = [] {
        return platform::ShellValue<std::optional<std::string>>(std::unexpected(ShellError{"not now"}));
    };
    EXPECT_EQ(error_text(local_file_pick(*picked_, refused, unix_now_callback)), "not now");
}

TEST_F(PickedFiles, TheTokensTimeStartsAtTheChoice) {
    const auto file = put_file("slow.txt", "abc");
    std::uint64_t now = 1'000'000;
    // The person takes five minutes in the chooser.
    const FileChooser slow = [&] {
        // The clock moves while the chooser is open, from 1,000,000 to 1,000,300, so the token
        // must expire at 1,000,900. Reading the clock before the chooser would give 1,000,600 and
        // cost the person half the time.
        now += 300;
        return platform::ShellValue<std::optional<std::string>>(file.string());
    };
    auto picked = local_file_pick(*picked_, slow, [&] { return now; });
    ASSERT_TRUE(picked) << error_text(picked);
    const std::string token = (*picked)["token"];
    EXPECT_EQ(picked_->files.at(token).expires_at, 1'000'300u + 600);
    EXPECT_EQ(take_picked(*picked_, token, 1'000'300 + 600), file.string());
}

// local_file_pick as the page calls it: through the registry, on a worker, with the headless
// shell's chooser answering what the person chose.
TEST_F(PickedFiles, PageCommandAnswersWhatTheShellsChooserGives) {
    const auto file = put_file("from the chooser.txt", "12345678");
    struct Case {
        const char* what;
        std::optional<std::optional<std::string>> queued;  // none: nothing queued
        std::optional<std::string> failure;                // injected into the chooser
        std::string answer;                                // "file", "null" or "!<error text>"
    };
    // The order matters. Each earlier case uses up the answer it queued, so the queue is empty for
    // "no chooser answer". The last case leaves its answer in the queue for the check after the
    // loop. "Cancelled" queues an answer that holds no path, which is not the same as queuing
    // nothing.
    const std::vector<Case> cases = {
        {"a regular file", file.string(), std::nullopt, "file"},
        {"cancelled", std::optional<std::string>(), std::nullopt, "null"},
        {"a folder", home_.string(), std::nullopt, "null"},
        {"a file gone since", (home_ / "gone.txt").string(), std::nullopt, "null"},
        {"no chooser answer", std::nullopt, std::nullopt, "!no answer is queued for the file chooser"},
        {"the shell refuses", file.string(), "no display", "!no display"},
    };
    for (const auto& c : cases) {
        if (c.queued) shell_->queue_pick(*c.queued);
        if (c.failure) shell_->fail(Op::pick_file, *c.failure);
        // The box is shared with the call, since the answer arrives from a worker and wait() is
        // what brings the two together.
        auto box = std::make_shared<test_support::AnswerBox>();
        auto call = test_support::page_call("local_file_pick", nullptr, box);
        ASSERT_TRUE(app::handle_invoke(*app_, call)) << c.what;
        const auto answer = box->wait();
        ASSERT_TRUE(answer.has_value()) << c.what;
        // Cleared before the answer is judged, so an injected failure does not carry over to what
        // follows.
        shell_->clear_failure(Op::pick_file);
        if (c.answer.starts_with('!')) {
            EXPECT_FALSE(answer->ok) << c.what;
            EXPECT_EQ(answer->text, c.answer.substr(1)) << c.what;
            continue;
        }
        ASSERT_TRUE(answer->ok) << c.what << ": " << answer->text;
        if (c.answer == "null") {
            EXPECT_EQ(answer->text, "null") << c.what;
            continue;
        }
        const auto got = nlohmann::ordered_json::parse(answer->text);
        EXPECT_EQ(got["name"], "from the chooser.txt");
        EXPECT_EQ(got["size"], 8);
        // Taking the token from the fixture's own registry shows that the page command registered
        // the file there.
        EXPECT_EQ(take_picked(*picked_, got["token"].get<std::string>(), unix_now()), file.string());
    }
    // A refused chooser leaves its queued answer for the next one.
    EXPECT_EQ(app_->file_picker().pick_file().value(), file.string());
}

}  // namespace
}  // namespace tavlin::local_vault
