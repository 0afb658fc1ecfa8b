/*
 * Follows a vault secret on its way into one line of an env file on a server: arguments, lookup,
 * claim and approval, sealed release, remote write, outcome and report. The steps without a shell
 * are checked with tables and literal JSON, while the remote scripts really run under /bin/sh in a
 * scratch folder. Script and sender hold one conversation: the script prints a probe line, reads
 * GO, a password line and the value, then prints digests that prove what was written. Tests that
 * need a file of another owner run as root and are skipped otherwise.
 */
#include "ssh_run/env_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/encoding.hpp"
#include "script_harness.hpp"
#include "ssh/fake_calls.hpp"
#include "ssh/host_trust.hpp"

namespace tavlin::ssh_run {
namespace {

using namespace test_harness;
namespace fs = std::filesystem;

// Hashes on its own, apart from the scripts, so the digests they print are compared with a
// separately computed one. A failed hash ends the test through value().
std::string sha256_hex(std::string_view text) {
    return hex_encode(
        sha256(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())).value());
}

// ---- arguments -------------------------------------------------------------------------------

Json send_args() {
    // The smallest argument set the tests start from. It passes check_send_arguments as it stands,
    // so a case that changes one key is judged by that key alone.
    return Json{{"secret", "HF token"},
                {"server", "web-01"},
                {"path", "/home/deploy/app/production.env"},
                {"var", "HF_TOKEN"}};
}

// Runs the check on the baseline with one key changed and boils the result down to a code, "ok"
// when it passes. A discarded value means the key is taken out, which differs from setting it to
// null.
std::string code_with(const char* key, Json value) {
    Json args = send_args();
    if (value.is_discarded())
        args.erase(key);
    else
        args[key] = std::move(value);
    const auto r = check_send_arguments(args);
    return r ? std::string("ok") : r.error().code;
}

// Pins the limits at both sides of the edge: a var of 128 characters passes and 129 fails; a path
// of one slash plus 511 characters, 512 in all, passes and 513 fails; a login of 24 passes and 25
// fails. Null counts as not given for login and again_days.
TEST(SendArguments, Table) {
    // A discarded value cannot come out of ordinary JSON data, so it can mark "no such key"
    // without clashing with a real case such as nullptr.
    const Json gone(Json::value_t::discarded);
    const std::vector<std::tuple<const char*, Json, std::string>> cases = {
        {"var", std::string(128, 'A'), "ok"},
        {"var", std::string(129, 'A'), "var_invalid"},
        {"var", "1TOKEN", "var_invalid"},
        {"var", "_a", "ok"},
        {"var", gone, "var_invalid"},
        {"path", "/", "path_invalid"},
        {"path", "/home//x", "path_invalid"},
        {"path", "/home/./x", "path_invalid"},
        {"path", "/home/../x", "path_invalid"},
        {"path", "/home/a b", "path_invalid"},
        {"path", "/home/x/", "path_invalid"},
        {"path", "home/x", "path_invalid"},
        {"path", "/a@b+c-d_e.f", "ok"},
        {"path", "/" + std::string(511, 'p'), "ok"},
        {"path", "/" + std::string(512, 'p'), "path_invalid"},
        {"login", std::string(24, 'a'), "ok"},
        {"login", std::string(25, 'a'), "login_invalid"},
        {"login", "Ops", "login_invalid"},
        {"login", 5, "login_invalid"},
        {"login", nullptr, "ok"},
        {"again_days", 30, "ok"},
        {"again_days", 31, "invalid_arguments"},
        {"again_days", 0, "invalid_arguments"},
        {"again_days", 1.5, "invalid_arguments"},
        {"again_days", -1, "invalid_arguments"},
        {"again_days", "3", "invalid_arguments"},
        {"again_days", nullptr, "ok"},
        {"owner", "Deploy", "owner_invalid"},
        {"owner", "deploy", "ok"},
        {"secret", "  ", "invalid_arguments"},
        {"server", gone, "invalid_arguments"},
    };
    // The value is dumped with the key because many rows share a key and would be hard to tell
    // apart in a failure.
    for (const auto& [key, value, code] : cases)
        EXPECT_EQ(code_with(key, value), code) << key << " " << value.dump();

    // With two wrong arguments at once, the answer names again_days and not var, so this pins the
    // order in which the checks report.
    Json bad = send_args();
    bad["again_days"] = 0;
    bad["var"] = "1";
    EXPECT_EQ(check_send_arguments(bad).error(),
              failure("invalid_arguments", "again_days is a whole number of days from 1 to 30"));
    // Spaces around a field name are trimmed, and an empty approval_id counts as none. Without the
    // second rule a first call that passes "" would look like a call that already has an approval.
    Json args = send_args();
    args["field"] = " password ";
    args["approval_id"] = "";
    const auto ok = check_send_arguments(args);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->field, std::optional<std::string>("password"));
    EXPECT_EQ(ok->approval_id, std::nullopt);
    // Server, path and var are all absent here, and the message is about naming the secret and the
    // server, so that check answers ahead of the path and var ones.
    EXPECT_EQ(check_send_arguments(Json{{"secret", "s"}}).error().message,
              "name the secret and the server: their titles in your vault, or their ids");
}

// Telling an id from a title goes by shape alone: 64 characters pass, 65 do not, and blanks, an
// empty text or the prefix of a local id rule it out.
TEST(SendSecret, ItemIdsAndLookup) {
    EXPECT_TRUE(is_item_id_like("itm_123"));
    EXPECT_TRUE(is_item_id_like(std::string(64, 'x')));
    EXPECT_FALSE(is_item_id_like(std::string(65, 'x')));
    EXPECT_FALSE(is_item_id_like("HF token"));
    // The bytes c2 a0 are a no-break space in UTF-8, which must count as a blank too. The literal
    // is split because a hex escape takes in all hex digits after it, so "\xa0b" would swallow the
    // b.
    EXPECT_FALSE(
        is_item_id_like("a\xc2\xa0"
                        "b"));
    EXPECT_FALSE(is_item_id_like("local-1"));
    EXPECT_FALSE(is_item_id_like(""));

    // Built so that the matching rules collide: i1 and i2 differ only in the case of their titles,
    // i3 and i4 share one title across two types, and i5 has a type that cannot be sent.
    const Json listing = {{"items",
                           {{{"item_id", "i1"}, {"title", "HF token"}, {"type", "api_secret"}},
                            {{"item_id", "i2"}, {"title", "hf token"}, {"type", "login"}},
                            {{"item_id", "i3"}, {"title", "Twice"}, {"type", "login"}},
                            {{"item_id", "i4"}, {"title", "Twice"}, {"type", "api_secret"}},
                            {{"item_id", "i5"}, {"title", "Server"}, {"type", "server"}}}}};
    // An exact title wins over one that differs in case, so this finds i1 although i2 would match
    // loosely. "HF TOKEN" matches neither exactly and both loosely, hence ambiguous_secret instead
    // of a pick by order.
    EXPECT_EQ(pick_secret_item(listing, "HF token").value().item_id, "i1");
    EXPECT_EQ(pick_secret_item(listing, "HF TOKEN").error().code, "ambiguous_secret");
    // An id is accepted in the place of a title and leads straight to its item, which is the way
    // out of an ambiguous title.
    EXPECT_EQ(pick_secret_item(listing, "i2").value().title, "hf token");
    EXPECT_EQ(pick_secret_item(listing, "Twice").error(),
              failure("ambiguous_secret", "2 secrets are called \"Twice\". Name one by its id."));
    // The listing does hold an item called Server, but of type server. Items that are neither an
    // API secret nor a login are treated as not there.
    EXPECT_EQ(pick_secret_item(listing, "Server").error(),
              failure("not_found", "No API secret or login called \"Server\" is in your vault."));
    // A local id gets its own refusal and not not_found, so the person learns why the secret
    // cannot be sent.
    EXPECT_EQ(
        pick_secret_item(listing, "local-9").error(),
        failure("not_on_this_computer",
                "That secret is kept only on this computer; a secret sent to a server is one stored in your "
                "vault."));
}

// Takes one set of arguments through key, wording, claim and the answers to the claim. The same
// args object is changed on the way, so later expectations depend on the earlier assignments.
TEST(SendRequest, KeyWordsClaimAndApproval) {
    SendArguments args = check_send_arguments(send_args()).value();
    args.field = "password";
    // The parts are joined by bars, and the last one is empty for these arguments, which is why
    // the key ends in a bar. Anything that changes a part gives another key.
    EXPECT_EQ(send_key(std::string("i1"), args, "srv"),
              "i1|password|srv|/home/deploy/app/production.env|HF_TOKEN|");
    // When the id is not known the title takes its place behind "title:", so a title spelled like
    // an id still gives a different key.
    EXPECT_EQ(send_key(std::nullopt, args, "srv"),
              "title:HF token|password|srv|/home/deploy/app/production.env|HF_TOKEN|");
    EXPECT_EQ(send_words("hf-1", args, "web-01"),
              "write hf-1 into HF_TOKEN in /home/deploy/app/production.env on web-01");

    // Set only now because the keys above were expected without them; the claim below must carry
    // both.
    args.again_days = 7;
    args.login = "ops";
    // A claim by title keeps secret_item_id as an explicit null and adds secret_title. The login
    // travels under the name login_id.
    EXPECT_EQ(env_file_claim(args, std::nullopt, "srv", "PUB", std::nullopt),
              (Json{{"step", "claim"},
                    {"secret_item_id", nullptr},
                    {"secret_title", "HF token"},
                    {"server_item_id", "srv"},
                    {"path", "/home/deploy/app/production.env"},
                    {"var", "HF_TOKEN"},
                    {"public_key", "PUB"},
                    {"field", "password"},
                    {"again_days", 7},
                    {"login_id", "ops"}}));
    // With a window record the days come from the record as allow_agent_days, and again_days is
    // left out although args still holds 7. With a known id the title is left out as well, so the
    // claim names the secret in one way.
    const Json window = env_file_claim(args, std::string("i1"), "srv", "PUB", SendWindowRecord{"sess-1", 7});
    EXPECT_EQ(window["secret_item_id"], "i1");
    EXPECT_EQ(window["session"], "sess-1");
    EXPECT_EQ(window["allow_agent_days"], 7);
    EXPECT_FALSE(window.contains("again_days"));
    EXPECT_FALSE(window.contains("secret_title"));

    // These words are passed in as they are and not built from args, so the path may differ from
    // the one above.
    const std::string words = "write hf-1 into HF_TOKEN in /home/deploy/app/.env on web-01";
    // The answer brings no words of its own, so the ones made here are used. They also go in
    // brackets after `show` in the notice, so the person sees the request next to the number.
    const auto own_words = send_approval_answer(
        Json{{"approval_required", true}, {"approval_id", "ap"}, {"show", "Tap 42"}}, std::nullopt, words);
    ASSERT_TRUE(own_words.has_value());
    EXPECT_EQ(own_words->notice, "Tap 42 (" + words + ")");
    EXPECT_EQ(own_words->answer["words"], words);
    EXPECT_EQ(own_words->answer["operation"], "secret_to_env_file");
    EXPECT_EQ(own_words->answer["instruction"],
              "Tell the person exactly what `show` says (the number to tap on their Tavlin Authenticator), "
              "then call "
              "put_secret_in_env_file again with the same arguments and this approval_id.");
    // Here the answer has its own words, and they win over the local ones. It has no approval_id,
    // so the one passed in, ap-0, is kept, and without `show` the notice falls back to a fixed
    // sentence.
    const auto corvane_words = send_approval_answer(
        Json{{"approval_pending", true}, {"words", "Corvane's words"}, {"expires_at", "soon"}},
        std::string("ap-0"), words);
    EXPECT_EQ(corvane_words->answer["words"], "Corvane's words");
    EXPECT_EQ(corvane_words->answer["approval_id"], "ap-0");
    EXPECT_EQ(corvane_words->answer["approval_pending"], true);
    EXPECT_EQ(corvane_words->answer["expires_at"], "soon");
    EXPECT_EQ(corvane_words->notice, "Approve it on your Tavlin Authenticator. (Corvane's words)");
    // With no approval_id in the answer and none passed in there is nothing to call again with, so
    // this is an error and not an approval to wait for.
    EXPECT_EQ(send_approval_answer(Json{{"approval_required", true}}, std::nullopt, words).error(),
              failure("unexpected_answer", "Corvane asked for the tap without naming it"));

    // The window needs just the notice text, and it is worded as in the approval answer above.
    EXPECT_EQ(window_send_notice(Json{{"approval_required", true}, {"show", "Tap 42"}}, words).value(),
              "Tap 42 (" + words + ")");
    // A sealed answer at this step would mean a release that nobody tapped for, so it is refused
    // even though it carries what was asked for.
    EXPECT_EQ(window_send_notice(Json{{"sealed", {}}}, words).error(),
              failure("unexpected_answer", "Corvane released without the person's tap"));
}

// The second argument decides whether the closing sentence is added: false appends it, true leaves
// the message alone. A message that already ends with it is not given it twice.
TEST(SendFailure, NothingWrittenOnce) {
    EXPECT_EQ(finish_send_failure(failure("x", "Bad."), false).message,
              "Bad. Nothing was written to the file.");
    EXPECT_EQ(finish_send_failure(failure("x", "Bad. Nothing was written to the file."), false).message,
              "Bad. Nothing was written to the file.");
    EXPECT_EQ(finish_send_failure(failure("x", "Bad."), true).message, "Bad.");
    // A repeatable failure is turned into claim_not_used, but stays marked as repeatable so the
    // caller can still act on that. The closing sentence comes after the new wording.
    Failure repeat = failure("cvn_unreachable", "gone");
    repeat.may_repeat = true;
    const Failure shaped = finish_send_failure(repeat, false);
    EXPECT_EQ(shaped.code, "claim_not_used");
    EXPECT_TRUE(shaped.may_repeat);
    EXPECT_TRUE(shaped.message.ends_with("the person approves it anew. Nothing was written to the file."));
}

// ---- the scripts under dash ------------------------------------------------------------------

class EnvFileScripts : public ::testing::Test {
protected:
    // Targets live in app, so counting its entries shows leftovers of a write. tmp becomes the
    // scripts' TMPDIR and can be checked for the same reason, and bin is where a sudo may be put
    // in front of the real one.
    void SetUp() override {
        fs::create_directory(scratch.path() / "app");
        fs::create_directory(scratch.path() / "tmp");
        fs::create_directory(scratch.path() / "bin");
    }
    // Runs the script locally with all its input ready at once. The input has three lines: GO, the
    // password (blank when no sudo is needed) and the value. TMPDIR is added here so that no test
    // writes to the computer's own temporary folder.
    ScriptRun send(const fs::path& path, const std::string& var, const std::string& input,
                   std::vector<ssh::EnvChange> env = {}) {
        env.push_back({"TMPDIR", (scratch.path() / "tmp").string()});
        return run_script(scratch, {"/bin/sh", "-c", env_file_scripts(path.string(), var).value()}, input,
                          env);
    }
    // Builds the expected last line from two digests: the first 12 hex digits over the whole file,
    // and expected_line_digest over the one line. Passing the full file text therefore checks its
    // other lines too.
    std::string done_line(std::string_view file, bool changed, std::string_view var, std::string_view value) {
        return "TAVLIN-DONE changed=" + std::string(changed ? "1" : "0") +
               " sha256=" + sha256_hex(file).substr(0, 12) + " line=" + expected_line_digest(var, value) +
               "\n";
    }
    // The login name as the shell sees it, since the probe prints names and not numbers. pop_back
    // drops the newline that id prints.
    std::string me() {
        std::string out = ssh::run_captured({"id", "-un"}).value().out;
        out.pop_back();
        return out;
    }

    // A fixture member, so each test gets its own tree and cannot see the files of another.
    test_support::TempDir scratch{"tavlin-test-scripts-"};
};

// Covers the rewrite of an existing file and then a second, identical send, which must leave the
// file alone.
TEST_F(EnvFileScripts, ReplacesTheFirstLineDropsTheRestKeepsModeAndGroup) {
    const fs::path env = scratch.path() / "app" / ".env";
    // The text lacks a final newline and has A twice. Sending 9 puts A=9 in the place of A=1,
    // drops A=3 and ends the file with a newline. Mode 640 differs from the 600 of a new file, so
    // a mode that was not carried over would show.
    write_file(env, "A=1\nB=2\nA=3", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Changing the group to 1 needs root, so the group is checked only then. Without root the rest
    // of the test still counts.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(env.c_str(), 0, 1), 0);
    }
    const ScriptRun r = send(env, "A", "GO\n\n9\n");
    EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
    EXPECT_EQ(read_file(env), "A=9\nB=2\n");
    // The whole output is compared, so the probe line must come first, the done line second, and
    // nothing else may be printed, the value included.
    EXPECT_EQ(r.out, "TAVLIN-PROBE ok owner=" + me() + " mode=640 exists=1 me=" + me() + "\n" +
                         done_line("A=9\nB=2\n", true, "A", "9"));
    struct stat st {};
    ASSERT_EQ(::stat(env.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (::geteuid() == 0) {
        EXPECT_EQ(st.st_gid, 1u);
    }

    // The same value again: nothing is renamed, the file and its time stay.
    const auto before = fs::last_write_time(env);
    // A rename would put another inode under this name even when the clock is too coarse for the
    // time to differ, so both are compared.
    const ino_t inode = st.st_ino;
    const ScriptRun again = send(env, "A", "GO\n\n9\n");
    // The digests are the same as after the first run and only changed turns to 0, so a caller can
    // still verify the line when nothing was written.
    EXPECT_TRUE(again.out.ends_with(done_line("A=9\nB=2\n", false, "A", "9"))) << again.out;
    EXPECT_EQ(fs::last_write_time(env), before);
    ASSERT_EQ(::stat(env.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
    // One entry means that neither run left a temporary file beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path() / "app"), fs::directory_iterator()), 1);
}

// First a file that does not exist yet, then one whose other variable begins with the same
// letters.
TEST_F(EnvFileScripts, ANewFileIsMadeWithMode600AndOnlyTheVarItselfIsReplaced) {
    const fs::path env = scratch.path() / "app" / "new.env";
    // Blanks inside the value must arrive unchanged: "v a l" is written as TOKEN=v a l, without
    // quotes.
    const ScriptRun r = send(env, "TOKEN", "GO\n\nv a l\n");
    EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
    // For a file that is not there yet the probe still gives an owner and a mode, namely those the
    // new file will have, and exists=0 tells the two cases apart.
    EXPECT_TRUE(r.out.starts_with("TAVLIN-PROBE ok owner=" + me() + " mode=600 exists=0 me=" + me() + "\n"));
    EXPECT_EQ(read_file(env), "TOKEN=v a l\n");
    EXPECT_EQ(fs::status(env).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // TOKEN_2 begins with TOKEN, so a match by prefix would overwrite it. The name has to be
    // followed directly by the equals sign.
    write_file(env, "TOKEN_2=x\nTOKEN=old\n", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(send(env, "TOKEN", "GO\n\nnew\n").exit_code, std::optional<int>(0));
    EXPECT_EQ(read_file(env), "TOKEN_2=x\nTOKEN=new\n");
}

// GO and a value are offered, yet the output ends at the probe line with exit code 3, so the
// refusal comes before anything could be written.
TEST_F(EnvFileScripts, LinksFoldersAndMissingFoldersAreRefusedBeforeAnyInput) {
    write_file(scratch.path() / "app" / "real", "A=1\n", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(scratch.path() / "app" / "real", scratch.path() / "app" / "link");
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {scratch.path() / "app" / "link", "TAVLIN-PROBE not_a_file\n"},
        {scratch.path() / "app", "TAVLIN-PROBE not_a_file\n"},
        {scratch.path() / "missing" / ".env", "TAVLIN-PROBE no_directory\n"},
    };
    for (const auto& [path, out] : cases) {
        const ScriptRun r = send(path, "A", "GO\n\n9\n");
        EXPECT_EQ(r.exit_code, std::optional<int>(3)) << path;
        EXPECT_EQ(r.out, out) << path;
    }
    // The file behind the link must be as it was: a write that followed the link would show here.
    EXPECT_EQ(read_file(scratch.path() / "app" / "real"), "A=1\n");
}

// The exit code tells how far the input got. Code 4 means that GO or the password line was
// missing, code 5 that the value was; in both cases the file stays.
TEST_F(EnvFileScripts, MissingInputChangesNothing) {
    const fs::path env = scratch.path() / "app" / ".env";
    write_file(env, "A=1\n", fs::perms::owner_read | fs::perms::owner_write);
    // Three ways to stop early: no input at all, a first word other than GO even with a value
    // behind it, and GO with nothing after it.
    for (const std::string input : {"", "NO\n\n9\n", "GO\n"})
        EXPECT_EQ(send(env, "A", input).exit_code, std::optional<int>(4));
    EXPECT_EQ(send(env, "A", "GO\n\n").exit_code, std::optional<int>(5));
    EXPECT_EQ(read_file(env), "A=1\n");
    // An aborted run must not leave a temporary file next to the target either.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path() / "app"), fs::directory_iterator()), 1);
}

// Another owner: the writer runs through sudo with a one-time askpass; a fake sudo first on PATH
// records what it was given.
class EnvFileSudo : public EnvFileScripts {
protected:
    // The base SetUp runs first because the folders are needed below. Skipping here also skips the
    // test body, so the tests can rely on being root and on env_path and owner being set.
    void SetUp() override {
        EnvFileScripts::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another owner (root only)";
        // Notes its arguments and environment, then asks the program in SUDO_ASKPASS for the
        // password and exits with 1 if that fails or the password differs. After that it drops
        // everything up to "--" and runs the rest. It does not change the user, so the writer
        // still runs as root here.
        write_file(scratch.path() / "bin" / "sudo",
                   "#!/bin/sh\ns='" + scratch.path().string() +
                       "'\n"
                       "printf '%s\\n' \"$*\" > \"$s/sudo.argv\"\n"
                       "env > \"$s/sudo.env\"\n"
                       "got=$(\"$SUDO_ASKPASS\") || exit 1\n"
                       "[ \"$got\" = 'pw-owner 1' ] || exit 1\n"
                       "printf '%s\\n' \"$got\" > \"$s/askpass.out\"\n"
                       "while [ $# -gt 0 ]; do case $1 in --) shift; break;; esac; shift; done\n"
                       "exec \"$@\"\n",
                   fs::perms::owner_all);
        env_path = scratch.path() / "app" / ".env";
        write_file(env_path, "A=1\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        // The file must belong to somebody else than the caller, or the script would have no
        // reason to use sudo.
        ASSERT_EQ(::chown(env_path.c_str(), 65534, 65534), 0);
        // The name behind 65534 is not the same on all systems, so it is asked for and not written
        // down.
        owner = ssh::run_captured({"id", "-un", "65534"}).value().out;
        owner.pop_back();
    }
    // The usual case, with the prepared file as the target; the other form takes a path for tests
    // that make their own.
    ScriptRun send_as_other(const std::string& input) { return send_as_other_at(env_path, input); }
    ScriptRun send_as_other_at(const fs::path& path, const std::string& input) {
        // The scratch bin comes first on PATH so that the script finds the sudo above, with the
        // system folders behind it for the ordinary tools.
        return send(
            path, "A", input,
            {{"PATH", (scratch.path() / "bin").string() + ":/usr/bin:/bin"}, {"TAVLIN_CANARY", "unrelated"}});
    }
    fs::path env_path;
    std::string owner;
};

// The password and the value both pass through the script's standard input. The test then looks at
// the places where other processes could read them: the arguments and the environment of sudo.
TEST_F(EnvFileSudo, ThePasswordReachesSudoOnlyBehindItsAskpass) {
    const ScriptRun r = send_as_other("GO\npw-owner 1\nsecret-value\n");
    EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
    // owner and me differ, and this difference is what calls for sudo.
    EXPECT_TRUE(r.out.starts_with("TAVLIN-PROBE ok owner=" + owner + " mode=640 exists=1 me=root\n"))
        << r.out;
    EXPECT_NE(r.out.find("TAVLIN-DONE changed=1"), std::string::npos);
    EXPECT_EQ(read_file(env_path), "A=secret-value\n");
    // Shows that the password came from the askpass program, as the fake sudo does not read it in
    // any other way.
    EXPECT_EQ(read_file(scratch.path() / "askpass.out"), "pw-owner 1\n");
    // -A makes sudo use the askpass program instead of a terminal, and "--" ends its own options,
    // so the command behind it is not read as one.
    EXPECT_TRUE(read_file(scratch.path() / "sudo.argv").starts_with("-A -u " + owner + " -- sh -c "));
    EXPECT_EQ(read_file(scratch.path() / "sudo.env").find("pw-owner"), std::string::npos);
    EXPECT_EQ(read_file(scratch.path() / "sudo.argv").find("pw-owner"), std::string::npos);
    EXPECT_EQ(read_file(scratch.path() / "sudo.env").find("secret-value"), std::string::npos);
    // Whatever the scripts put under TMPDIR for the run is gone again when they end.
    EXPECT_TRUE(fs::is_empty(scratch.path() / "tmp"));
}

// A wrong password makes the fake sudo exit with 1. The script passes that number on in its
// TAVLIN-SUDO line and as its own exit code, and the classification turns it into sudo_refused.
// The temporary folder must be empty on this path too.
TEST_F(EnvFileSudo, ARefusingSudoIsReported) {
    const ScriptRun r = send_as_other("GO\nwrong\nsecret-value\n");
    EXPECT_EQ(r.exit_code, std::optional<int>(1));
    EXPECT_TRUE(r.out.ends_with("TAVLIN-SUDO 1\n")) << r.out;
    EXPECT_EQ(read_file(env_path), "A=1\n");
    EXPECT_TRUE(fs::is_empty(scratch.path() / "tmp"));
    EXPECT_EQ(classify_send_failure(r.out, r.err, false, std::nullopt), "sudo_refused");
}

// A folder reached through a link is the folder it is: its owner decides, and the writer works
// in it, as if it had been named itself.
TEST_F(EnvFileSudo, AFolderReachedThroughALinkIsJudgedAsTheFolderItIs) {
    fs::create_directory(scratch.path() / "owners");
    // Only the folder behind the link changes hands, while app, which holds the link, stays with
    // root. The owner in the probe line thus shows which of the two was judged.
    ASSERT_EQ(::chown((scratch.path() / "owners").c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(scratch.path() / "owners", scratch.path() / "app" / "via");
    const ScriptRun r =
        send_as_other_at(scratch.path() / "app" / "via" / "new.env", "GO\npw-owner 1\nsecret-value\n");
    EXPECT_EQ(r.exit_code, std::optional<int>(0)) << r.err;
    EXPECT_TRUE(r.out.starts_with("TAVLIN-PROBE ok owner=" + owner + " mode=600 exists=0 me=root\n"))
        << r.out;
    EXPECT_EQ(read_file(scratch.path() / "owners" / "new.env"), "A=secret-value\n");
    // The writer names the folder as the server resolved it.
    const fs::path resolved = fs::canonical(scratch.path() / "owners") / "new.env";
    EXPECT_TRUE(read_file(scratch.path() / "sudo.argv").find(resolved.string()) != std::string::npos)
        << read_file(scratch.path() / "sudo.argv");
}

// ---- the probe line and its answer -----------------------------------------------------------

TEST(ProbeLine, Parse) {
    // The parser gives either a ProbeAnswer or a refusal code as text; std::get throws if it is
    // the other one, which fails the test.
    EXPECT_EQ(
        std::get<ProbeAnswer>(parse_probe_line("TAVLIN-PROBE ok owner=deploy mode=640 exists=1 me=deploy")),
        (ProbeAnswer{"deploy", "640", "deploy", true}));
    // When a word is repeated the last one counts, so owner is c and not a, and the stray x is
    // passed over.
    EXPECT_EQ(
        std::get<ProbeAnswer>(parse_probe_line("TAVLIN-PROBE ok owner=a mode=600 exists=0 me=b x owner=c")),
        (ProbeAnswer{"c", "600", "b", false}));
    // A line that is not fully understood ends as "refused": a capital in the owner, a mode with a
    // letter, a missing me, or a wrong prefix. A refusal word is taken over as the code only when
    // it stands alone, though extra blanks and a carriage return around it do no harm.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"TAVLIN-PROBE ok owner=Deploy mode=640 exists=1 me=deploy", "refused"},
        {"TAVLIN-PROBE ok owner=deploy mode=64x exists=1 me=deploy", "refused"},
        {"TAVLIN-PROBE ok owner=deploy mode=640 exists=1", "refused"},
        {"TAVLIN-PROBE not_a_file", "not_a_file"},
        {"TAVLIN-PROBE  no_directory \r", "no_directory"},
        {"TAVLIN-PROBE no_directory x", "refused"},
        {"TAVLIN-PROB ok", "refused"},
    };
    for (const auto& [line, code] : refused)
        EXPECT_EQ(std::get<std::string>(parse_probe_line(line)), code) << line;
}

// One probe line with the owner the person named, and what must come of it: the text sent to the
// script, or nullopt when nothing may be sent.
struct ProbeCase {
    std::string line;
    std::optional<std::string> owner;
    bool confirm_ok = true;
    std::optional<std::string> input;
    std::string result;  // the refusal code, or "ok"
};

// The password line is filled only if owner and me differ: with both deploy the input is GO, a
// blank line and VAL, although the context holds PW. Root as owner is refused unless the person
// named root.
TEST(ProbeAnswerTest, OwnersAndConfirmation) {
    const std::vector<ProbeCase> cases = {
        {"TAVLIN-PROBE ok owner=deploy mode=600 exists=1 me=deploy", std::nullopt, true, "GO\n\nVAL\n", "ok"},
        {"TAVLIN-PROBE ok owner=app mode=600 exists=1 me=deploy", std::string("app"), true, "GO\nPW\nVAL\n",
         "ok"},
        {"TAVLIN-PROBE ok owner=app mode=600 exists=1 me=deploy", std::string("nobody"), true, std::nullopt,
         "owner_mismatch"},
        {"TAVLIN-PROBE ok owner=root mode=600 exists=1 me=deploy", std::nullopt, true, std::nullopt,
         "owner_is_root"},
        {"TAVLIN-PROBE ok owner=root mode=600 exists=1 me=deploy", std::string("root"), true, "GO\nPW\nVAL\n",
         "ok"},
        {"TAVLIN-PROBE not_a_file", std::nullopt, true, std::nullopt, "not_a_file"},
        {"TAVLIN-PROBE ok owner=deploy mode=600 exists=1 me=deploy", std::nullopt, false, std::nullopt,
         "refused"},
    };
    for (const ProbeCase& c : cases) {
        // Counts the confirmations, because one is expected in each case, also where the probe
        // line alone is reason enough to refuse.
        int confirms = 0;
        Json reports = Json::array();
        // Shared with the context, so the test can ask its own handle afterwards whether the
        // secret was marked as given.
        auto reporter = std::make_shared<SendOutcomeReporter>(
            [&](std::string_view outcome, const Json&) {
                reports.push_back(outcome);
                return true;
            },
            "refused");
        ProbeContext context{std::make_shared<ProbeSlots>(),
                             c.owner,
                             [&]() -> Result<void> {
                                 ++confirms;
                                 if (c.confirm_ok) return {};
                                 return std::unexpected(failure("use_not_confirmed", "no"));
                             },
                             SecretText("VAL"),
                             SecretText("PW"),
                             reporter};
        const std::optional<SecretText> input = answer_probe(c.line, context);
        EXPECT_EQ(input ? std::optional<std::string>(input->view()) : std::nullopt, c.input) << c.line;
        EXPECT_EQ(confirms, 1) << c.line;
        // The mark must go with the input: set when there is text to send, and not set on any
        // refusal. Later steps use it to tell "not sent" from "ended unknown".
        EXPECT_EQ(reporter->given(), c.input.has_value());
        const ProbeResult& result = *context.slots->probe_result;
        EXPECT_EQ(std::holds_alternative<ProbeAnswer>(result) ? "ok" : std::get<std::string>(result),
                  c.result)
            << c.line;
        // Filled only when the confirmation itself failed, so that a refusal for this reason can
        // be told from one caused by the probe line, which may have the same code.
        EXPECT_EQ(context.slots->confirm_failure.has_value(), !c.confirm_ok);
        // The owner is kept even when the send is refused, since the note about a wrong owner has
        // to name the real one.
        if (c.line.find(" ok ") != std::string::npos) {
            EXPECT_TRUE(context.slots->probed_owner.has_value());
        }
        reporter->mark_reported();
    }
}

// ---- the writer's lines and the outcome ------------------------------------------------------

TEST(EnvFileLines, ReadersAndClassification) {
    // Carries a carriage return, a double blank and a trailing blank on purpose: the text after
    // the marker must come out trimmed, whatever the remote side added.
    const std::string out =
        "TAVLIN-PROBE ok owner=a mode=600 exists=1 me=a\r\nTAVLIN-DONE  changed=1 sha256=abc line=def \n";
    EXPECT_EQ(done_line_rest(out), std::optional<std::string>("changed=1 sha256=abc line=def"));
    EXPECT_EQ(done_word_line("changed=1 sha256=abc line=def"), std::optional<std::string>("def"));
    EXPECT_EQ(done_word_sha256("changed=1 sha256=abc line=def"), std::optional<std::string>("abc"));
    EXPECT_TRUE(done_word_changed("changed=1 sha256=abc"));
    // changed=10 begins with changed=1, so the word has to match as a whole.
    EXPECT_FALSE(done_word_changed("changed=10"));
    EXPECT_EQ(done_line_rest("nothing\n"), std::nullopt);
    EXPECT_TRUE(has_probe_line(out));
    EXPECT_FALSE(has_sudo_or_fail_line(out));
    EXPECT_TRUE(has_sudo_or_fail_line("x\nTAVLIN-FAIL write_failed\n"));
    // A marker that was cut off does not count as a sudo or failure line.
    EXPECT_FALSE(has_sudo_or_fail_line("TAVLIN-SUD\n"));
    // The line digest covers name, equals sign and value without a newline, and keeps 16 hex
    // digits, while the file digest on the done line keeps 12.
    EXPECT_EQ(expected_line_digest("A", "9"), sha256_hex("A=9").substr(0, 16));

    // Set before the sudo and failure lines, because in a real run those come after a probe line
    // that went well.
    const std::string probe = "TAVLIN-PROBE ok owner=a mode=600 exists=1 me=a\n";
    // The rows pin which sign wins. A refusal made on this side comes first, a timeout beats the
    // error text of ssh, and a marker line is more exact than the probe alone. A probe line with
    // nothing after it means the script was reached but did not finish, hence write_failed and not
    // unreachable.
    const std::vector<std::tuple<std::string, std::string, bool, std::optional<std::string>, std::string>>
        cases = {
            {"", "", false, std::string("owner_mismatch"), "owner_mismatch"},
            {"", "", false, std::string("use_not_confirmed"), "refused"},
            {"", "Permission denied", true, std::nullopt, "timeout"},
            {probe + "TAVLIN-SUDO 1\n", "", false, std::nullopt, "sudo_refused"},
            {probe + "TAVLIN-FAIL write_failed\n", "", false, std::nullopt, "write_failed"},
            {"", "Host key verification failed.", false, std::nullopt, "host_key_mismatch"},
            {"", "u@h: Permission denied (password).", false, std::nullopt, "login_failed"},
            {probe, "", false, std::nullopt, "write_failed"},
            {"", "ssh: connect to host x port 22: Connection refused", false, std::nullopt, "unreachable"},
        };
    for (const auto& [o, e, timed_out, refusal, reason] : cases)
        EXPECT_EQ(classify_send_failure(o, e, timed_out, refusal), reason) << o << e;
    EXPECT_EQ(outcome_message("refused"), "The file could not be written; it is unchanged.");
    EXPECT_EQ(outcome_message("owner_is_root"),
              "The file belongs to root, so nothing was sent. Name owner: root to write a root-owned file.");
    EXPECT_EQ(owner_mismatch_note("web-01", "tvz-owner", "nobody"),
              "On web-01, that file belongs to the server login tvz-owner, not nobody, so nothing was sent. "
              "Leave Owner "
              "empty (the file is written as its owner), or enter tvz-owner.");
}

// One set of inputs is changed step by step, so the order of the blocks matters: first the secret
// counts as given, then as not given, then the reasons for a refusal are added and taken away.
TEST(EnvFileOutcomeTest, WrittenUnchangedUnknownOrFailed) {
    EnvFileOutcomeInputs in;
    in.server_name = "web-01";
    in.var = "A";
    // The proof of success: a done line is believed only if its line digest equals this one, which
    // is computed here from the name and value that were meant.
    in.value_digest = expected_line_digest("A", "9");
    in.length = 1;
    in.given = true;
    // Makes a finished run out of its output, with the flag for a run that was stopped and the
    // error text as options.
    const auto run = [](std::string out, bool stopped = false, std::string err = "") {
        return EnvFileRun{std::move(out), std::move(err), stopped, false};
    };

    // On success there are two products: details for the report and answer for the caller.
    // recorded is still false, since nothing has been reported at this point.
    const EnvFileOutcome written =
        env_file_outcome(run("TAVLIN-DONE changed=1 sha256=0123456789ab line=" + in.value_digest + "\n"), in);
    EXPECT_EQ(written.outcome, std::optional<std::string>("written"));
    EXPECT_EQ(written.details, (Json{{"length", 1}, {"sha256_prefix", "0123456789ab"}}));
    EXPECT_EQ(written.answer, (Json{{"outcome", "written"},
                                    {"changed", true},
                                    {"sha256_prefix", "0123456789ab"},
                                    {"verified", true},
                                    {"recorded", false}}));
    // The done line has no newline at its end here and must be read all the same.
    EXPECT_EQ(env_file_outcome(run("TAVLIN-DONE changed=0 sha256=x line=" + in.value_digest), in).outcome,
              std::optional<std::string>("unchanged"));

    // The script says changed=1, but the digest is of another line, so this is a failure with the
    // reason not_verified and not a success.
    const EnvFileOutcome other =
        env_file_outcome(run("TAVLIN-DONE changed=1 sha256=x line=0000000000000000\n"), in);
    EXPECT_EQ(other.details, (Json{{"reason", "not_verified"}}));
    EXPECT_EQ(other.answer["note"], outcome_message("not_verified"));

    // The secret was given and then the run was stopped, so neither success nor failure may be
    // claimed. outcome stays empty, which leaves nothing to report, and changed is null instead of
    // false.
    const EnvFileOutcome unknown =
        env_file_outcome(run("TAVLIN-PROBE ok owner=a mode=600 exists=1 me=a\n", true), in);
    EXPECT_EQ(unknown.outcome, std::nullopt);
    EXPECT_EQ(unknown.answer,
              (Json{{"outcome", "unknown"},
                    {"changed", nullptr},
                    {"reason", "timeout"},
                    {"note",
                     "The secret was given to the server, and nothing says how that ended. It may have "
                     "been written, or may still be: check the file before you send it again. Tavlin "
                     "records that it was released, with no result."},
                    {"recorded", false}}));

    // The same stop before the secret was given has a definite end: nothing was sent, so it is an
    // ordinary failure with the reason timeout.
    in.given = false;
    const EnvFileOutcome late = env_file_outcome(run("", true), in);
    EXPECT_EQ(late.details, (Json{{"reason", "timeout"}}));
    EXPECT_EQ(
        late.answer["note"],
        "The time was up before the secret was given, so it was not sent. Nothing was written to the file.");

    // For a wrong owner the note is built from the probed and the named owner together with the
    // server name, so all three must have been passed on.
    in.refusal = "owner_mismatch";
    in.probed_owner = "tvz-owner";
    in.named_owner = "nobody";
    EXPECT_EQ(env_file_outcome(run("TAVLIN-PROBE ok owner=tvz-owner mode=640 exists=1 me=tvz-deploy\n"), in)
                  .answer["note"],
              owner_mismatch_note("web-01", "tvz-owner", "nobody"));
    // The refusal has to be cleared first, because it would win over the login failure. A note
    // supplied for the login then replaces the general text.
    in.refusal = std::nullopt;
    in.login_failure_note = "The login's own note.";
    EXPECT_EQ(env_file_outcome(run("", false, "Permission denied"), in).answer["note"],
              "The login's own note.");
}

// ---- the release -----------------------------------------------------------------------------

TEST(EnvFileRelease, TargetFieldSecretAndAad) {
    // The field is left open here, as the person may not have named one; the item id is known. The
    // variants below change one of the two at a time.
    const EnvFileExpected expected{"web-01:22",       "/app/.env", "HF_TOKEN", std::nullopt,
                                   std::string("i1"), "hf-1",      "srv"};
    const auto release = [](Json target, std::string aad) {
        return Json{{"target", target}, {"sealed", {{"aad", aad}}}};
    };
    const Json target = {{"ssh_host", "web-01:22"},
                         {"path", "/app/.env"},
                         {"var", "HF_TOKEN"},
                         {"field", "value"},
                         {"secret", "HF token"}};
    // Eight parts joined by bars, binding the sealed value to the operation, the item, the field,
    // the server and the exact line. A value sealed for another target has another text here.
    const std::string aad = "v1|secret_to_env_file|c1|i1|value|srv|/app/.env|HF_TOKEN";
    const auto ok = check_env_file_release(release(target, aad), expected);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->secret_name, "HF token");
    EXPECT_EQ(ok->field, "value");
    EXPECT_EQ(ok->aad, aad);
    EXPECT_EQ(env_file_aad("c1", "i1", "value", "srv", "/app/.env", "HF_TOKEN"), aad);

    // Each part of the target is changed alone, so none of the three comparisons can hide behind
    // another.
    for (const char* key : {"ssh_host", "path", "var"}) {
        Json other = target;
        other[key] = "other";
        EXPECT_EQ(check_env_file_release(release(other, aad), expected).error(),
                  failure("unexpected_answer", "Corvane's answer names another target than the one asked"));
    }
    // The answer must name its field even if the request left it open; when the request did name
    // one, as in the next case, the two must be equal.
    Json no_field = target;
    no_field.erase("field");
    EXPECT_EQ(check_env_file_release(release(no_field, aad), expected).error().message,
              "Corvane's answer names another field than the one asked");
    EnvFileExpected with_field = expected;
    with_field.field = "password";
    EXPECT_EQ(check_env_file_release(release(target, aad), with_field).error().message,
              "Corvane's answer names another field than the one asked");

    // Without an id in the request there is nothing to hold the seal against, so the answer itself
    // has to say which item it is. Adding secret_item_id to the target is enough.
    EnvFileExpected by_title = expected;
    by_title.secret_item_id = std::nullopt;
    EXPECT_EQ(check_env_file_release(release(target, aad), by_title).error(),
              failure("unexpected_answer", "Corvane's answer names no secret"));
    Json titled = target;
    titled["secret_item_id"] = "i1";
    EXPECT_TRUE(check_env_file_release(release(titled, aad), by_title).has_value());

    const Failure seal =
        failure("seal_invalid", "Corvane's sealed answer is for another target than the one asked");
    // In turn: an empty third part, another variable, another operation, and too few parts. The
    // target is right each time, so it is the sealed text alone that leads to the refusal.
    for (const std::string& bad : {std::string("v1|secret_to_env_file||i1|value|srv|/app/.env|HF_TOKEN"),
                                   std::string("v1|secret_to_env_file|c1|i1|value|srv|/app/.env|OTHER"),
                                   std::string("v1|secret_to_server_run|c1|i1|value|srv|/app/.env|HF_TOKEN"),
                                   std::string("v1|secret_to_env_file|c1")})
        EXPECT_EQ(check_env_file_release(release(target, bad), expected).error(), seal) << bad;
}

// Puts a literal into the byte type that opened seals come in, so open_send_value can be tested
// without any decryption.
SecretBytes plain(const std::string& text) {
    SecretBytes b(text.size());
    std::copy(text.begin(), text.end(), b.span().begin());
    return b;
}

// Goes from the opened bytes to the value and the login, then to the rules for a value that can
// stand on one line.
TEST(EnvFileRelease, OpenedValue) {
    const auto opened = open_send_value(plain(R"({"value":"hf_x","login":{"user":"deploy"}})"));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->value.view(), "hf_x");
    EXPECT_EQ(plain_json(opened->login)["user"], "deploy");
    // An empty value, a missing login, a list and a text that is no JSON all end in the same
    // failure, which says nothing about the content.
    for (const std::string& text : {std::string(R"({"value":"","login":{}})"),
                                    std::string(R"({"value":"x"})"), std::string("[]"), std::string("nope")})
        EXPECT_EQ(open_send_value(plain(text)).error(),
                  failure("seal_invalid", "Corvane's sealed answer is not a value and a login"));
    // A line feed or carriage return would end the line in the file early, so either one rules the
    // value out, even at the very end. A tab does not.
    EXPECT_FALSE(value_is_single_line("a\nb"));
    EXPECT_FALSE(value_is_single_line("a\r"));
    EXPECT_TRUE(value_is_single_line("a\tb"));
    EXPECT_EQ(value_not_single_line_answer("web-01", "hf-1", "/app/.env", "A")["note"],
              "This secret is more than one line, so it cannot be one line of an env file.");
    // The empty argument leaves no key behind, not even a null, and the details are merged into
    // the top level beside the fixed keys.
    EXPECT_EQ(env_file_report_body("i1", "srv", "/p", "A", "rel", "written", std::nullopt, std::string("s"),
                                   Json{{"length", 3}}),
              (Json{{"step", "result"},
                    {"secret_item_id", "i1"},
                    {"server_item_id", "srv"},
                    {"path", "/p"},
                    {"var", "A"},
                    {"release_id", "rel"},
                    {"outcome", "written"},
                    {"session", "s"},
                    {"length", 3}}));
}

// settle_env_file joins the base answer with the outcome and reports if there is one to report.
// The list of sent outcomes lives outside both blocks, so it also shows anything reported when a
// reporter goes out of scope.
TEST(EnvFileDelivery, SettleReportsOnceOrNotAtAll) {
    std::vector<std::string> sent;
    const auto report = [&](std::string_view outcome, const Json&) {
        sent.emplace_back(outcome);
        return true;
    };
    EnvFileOutcomeInputs in;
    in.value_digest = expected_line_digest("A", "9");
    in.given = true;
    // The answer keeps what the base holds: via and length below come from here and not from the
    // outcome.
    const Json base =
        env_file_base_answer("web-01", "hf-1", "/app/.env", "A", 1, "i1", "srv", std::string("bastion"));
    {
        SendOutcomeReporter reporter(report, "refused");
        const Json answer = settle_env_file(
            env_file_outcome(
                EnvFileRun{"TAVLIN-DONE changed=1 sha256=abc line=" + in.value_digest, "", false, false}, in),
            base, reporter);
        // recorded turns from false to true because the report callback returned true.
        EXPECT_EQ(answer["outcome"], "written");
        EXPECT_EQ(answer["recorded"], true);
        EXPECT_EQ(answer["via"], "bastion");
        EXPECT_EQ(answer["length"], 1);
    }
    EXPECT_EQ(sent, std::vector<std::string>{"written"});
    {
        // Marked as given but with no done line, so the outcome is unknown.
        SendOutcomeReporter reporter(report, "refused");
        reporter.mark_given();
        const Json answer =
            settle_env_file(env_file_outcome(EnvFileRun{"", "", false, false}, in), base, reporter);
        EXPECT_EQ(answer["outcome"], "unknown");
        EXPECT_EQ(answer["recorded"], false);
    }
    // Still the one entry of the first block: an unknown end is not reported, and the "refused"
    // the reporter was made with is not sent in its place.
    EXPECT_EQ(sent, std::vector<std::string>{"written"});
}

// Covers the two modes of the lookup: with false a title or an id is accepted and the listing may
// be asked, with true the window has to name an id.
TEST(SendSecret, ModesOfTheLookup) {
    ssh::testing::FakeCalls client;
    client.tool_answers["list_credentials"] =
        Json{{"items",
              {{{"item_id", "i1"}, {"title", "HF token"}, {"type", "api_secret"}},
               {{"item_id", "i2"}, {"title", "Shared elsewhere"}, {"type", "login"}}}}};
    // Takes the place of the check that runs when a title was not found. It may swap the failure
    // for not_shared or hand it back, and it makes sure that both sendable types are asked about.
    const TitleNotShared not_shared = [](std::string_view title, const std::vector<std::string>& types,
                                         Failure f) {
        EXPECT_EQ(types, (std::vector<std::string>{"api_secret", "login"}));
        if (title == "Hidden") return failure("not_shared", "not shared");
        return f;
    };
    const auto found = resolve_send_secret(client, "HF token", false, not_shared).value();
    EXPECT_EQ(found.item_id, std::optional<std::string>("i1"));
    EXPECT_EQ(found.title, std::optional<std::string>("HF token"));
    EXPECT_FALSE(found.title_mode);
    // An id that the listing does not show is still passed on as an id, without a title, so the
    // decision about it is left to a later step.
    const auto by_id = resolve_send_secret(client, "itm_unknown", false, not_shared).value();
    EXPECT_EQ(by_id.item_id, std::optional<std::string>("itm_unknown"));
    EXPECT_EQ(by_id.title, std::nullopt);
    // For Hidden the callback answers not_shared, for "Two words" it hands the failure back. Both
    // end in title mode instead of an error, so the claim can go out by title.
    EXPECT_TRUE(resolve_send_secret(client, "Hidden", false, not_shared).value().title_mode);
    EXPECT_TRUE(resolve_send_secret(client, "Two words", false, not_shared).value().title_mode);
    EXPECT_EQ(resolve_send_secret(client, "local-1", false, not_shared).error().code, "not_on_this_computer");
    // Five lookups have run but the listing was asked for four times, so one of them was settled
    // without it.
    EXPECT_EQ(client.calls_named("list_credentials").size(), 4u);
    EXPECT_EQ(client.calls_named("list_credentials")[0].arguments, Json::object());

    // In window mode the id is taken as it is and a title is refused. The count below is still
    // four, so neither call asked for the listing.
    EXPECT_EQ(resolve_send_secret(client, "itm_1", true, not_shared).value().item_id,
              std::optional<std::string>("itm_1"));
    EXPECT_EQ(resolve_send_secret(client, "HF token", true, not_shared).error(),
              failure("invalid_arguments", "the window names the secret by its id"));
    EXPECT_EQ(client.calls_named("list_credentials").size(), 4u);

    // A listing that cannot be fetched is an error of its own and must not be mistaken for a title
    // that was not found, which would lead to title mode.
    client.tool_answers["list_credentials"] = std::unexpected(failure("cvn_unreachable", "down"));
    EXPECT_EQ(resolve_send_secret(client, "HF token", false, not_shared).error().code, "cvn_unreachable");
}

}  // namespace
}  // namespace tavlin::ssh_run
