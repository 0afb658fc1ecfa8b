// The `vault` mode's command line, credentials file, file checks, messages and exit codes, on a
// scripted wire and a clock whose sleeps pass at once.
#include "tavlin-vault-cli/src/files/vault_cli.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "packages/tavlin-vault-cli/fakes.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"

namespace tavlin::vault_cli {
namespace {

namespace fs = std::filesystem;
using test_support::FakeWire;
using test_support::InstantClock;
using test_support::SentRequest;
using test_support::TempDir;
using test_support::write_bytes;

const std::string usage = usage_text() + "\n";

// A folder with a credentials file and a file to push, and the mode run over a scripted wire.
class VaultCli : public ::testing::Test {
protected:
    // GoogleTest calls this before each test, and the tests that loop over cases call it again to
    // put both files back. The api_origin ends in two slashes, which the request addresses must
    // not repeat, and the member `other` is one the reader has to pass over. Both addresses are
    // loopback ones, so plain http is admitted for them.
    void SetUp() override {
        write_config(
            R"({"api_origin":"http://127.0.0.1:9/base//","token_url":"http://localhost:9/oauth/token",)"
            R"("client_id":"machine-7","client_secret":"s3cret!","resource":"res","other":1})");
        write_bytes(file(), "machine bytes\n");
    }

    fs::path config() const { return dir_.path() / "machine-client.json"; }
    fs::path file() const { return dir_.path() / "f.bin"; }
    const fs::path& dir() const { return dir_.path(); }

    // The old entry goes first because a case may have left a link there, which writing would
    // follow, or a folder, or a file its owner may not write to. The mode is set by chmod after
    // the writing, so the umask has no part in it. A failed ASSERT_EQ leaves this helper, not the
    // test that called it.
    void write_config(const std::string& text, mode_t mode = 0600) {
        fs::remove(config());
        write_bytes(config(), text);
        ASSERT_EQ(::chmod(config().c_str(), mode), 0);
    }

    struct Run {
        int code;
        std::string out;
        std::string err;
    };
    // The two sinks refer to the local `result`, so they are good only until this call returns.
    // Output and errors are gathered apart, so a test can tell on which stream a line came.
    Run run(std::vector<std::string> args) {
        Run result{};
        const VaultCliParts parts{
            .wire = wire,
            .clock = clock,
            .env = [this](std::string_view name) -> std::optional<std::string> {
                // Variables come from the fixture's map, not from the process, so the outcome does
                // not depend on who runs the test. One that is set to nothing is given back as an
                // empty string, which is not the same as one that is not set. The name is copied
                // into a std::string because this map cannot be searched by a string_view.
                const auto found = env.find(std::string(name));
                return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
            },
            .out = [&result](std::string_view text) { result.out.append(text); },
            .err = [&result](std::string_view text) { result.err.append(text); },
        };
        result.code = run_vault_cli(args, parts);
        return result;
    }
    // A push of f.bin with the credentials file, and `more` options after the usual ones.
    Run push(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"push",   "--item",        "ITEM",     "--edge",         "edge-1",
                                         "--file", file().string(), "--config", config().string()};
        // Options are read from left to right, so those in `more` are seen after the usual ones,
        // and a second --item among them would replace the first.
        args.insert(args.end(), more.begin(), more.end());
        return run(args);
    }
    // Scripts a whole successful exchange.
    void script_success() {
        // The answers stand in the order in which a push asks for them: the token, the upload
        // request, the state of the approval, the content. The 201 at the end matters, since a 200
        // to the content is taken as a refusal.
        wire.then(200, R"({"access_token":"tok-1"})")
            .then(202, R"({"upload_id":"upl-1","number":417})")
            .then(200, R"({"status":"approved"})")
            .then(201, "{}");
    }

    // Must stay above `wire`, which is built from it: members are initialised in the order of
    // their declaration.
    InstantClock clock;
    FakeWire wire{clock};
    // What run() shows the mode as its environment; it is empty unless a test fills it.
    std::map<std::string, std::string> env;

private:
    // The folder exists before SetUp writes into it, because the fixture is constructed first.
    TempDir dir_{"tavlin-vault-cli-"};
};

// ---- the command line -----------------------------------------------------------------------

TEST_F(VaultCli, RefusesABadCommandLineWithExitCodeTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string message;  // empty: the usage alone
    };
    const Case cases[] = {
        {{}, ""},
        {{"PUSH"}, ""},
        {{"fetch", "--item", "x"}, ""},
        {{"push"}, "--item and --edge are required"},
        {{"pull"}, "--item and --edge are required"},
        {{"push", "--item", "I", "--edge"}, "--edge needs a value"},
        {{"push", "--item", "--edge"}, "--item and --edge are required"},
        {{"push", "--item", "", "--edge", "E"}, "--item and --edge are required"},
        {{"push", "--item=I", "--edge", "E"}, "unknown option --item=I"},
        {{"push", "-item", "I"}, "unknown option -item"},
        {{"push", "ITEM"}, "unknown option ITEM"},
        {{"push", "--login-secret", "--Item", "I"}, "unknown option --Item"},
        {{"push", "--item", "I", "--edge", "E", "--wait", "-1"}, "--wait takes seconds"},
        {{"push", "--item", "I", "--edge", "E", "--wait", "1.5"}, "--wait takes seconds"},
        {{"push", "--item", "I", "--edge", "E", "--wait", ""}, "--wait takes seconds"},
        {{"push", "--item", "I", "--edge", "E", "--wait", "+"}, "--wait takes seconds"},
        {{"push", "--item", "I", "--edge", "E", "--wait", " 5"}, "--wait takes seconds"},
        {{"push", "--item", "I", "--edge", "E", "--wait", "18446744073709551616"}, "--wait takes seconds"},
    };
    for (const Case& c : cases) {
        const Run r = run(c.args);
        // A line without a known subcommand gets the usage with no "tavlin:" line before it; the
        // others get their message first.
        const std::string expected = c.message.empty() ? usage : "tavlin: " + c.message + "\n" + usage;
        EXPECT_EQ(r.code, 2) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, expected) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(wire.sent.empty());
}

// One long line packs the rules together. The second --item replaces the first, while attachments
// add up: the list is split at its commas, the blanks around each name go, U+00A0 included, the
// empty piece is dropped, and --attachment then adds d, which gives a, b, c, d. --edge swallows
// the word --serial as its value, so the serial must end up unset.
TEST_F(VaultCli, ReadsOptionsLeftToRight) {
    const auto parsed = parse_vault_command(
        {"pull",   "--item", "a",        "--item", "I",  "--attachments",  "a, b,,\u00a0c ", "--attachment",
         "d",      "--edge", "--serial", "--wait", "+5", "--login-secret", "--to",           "/dev/shm/x",
         "--ecid", "E",      "--name",   "n"});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->subcommand, Subcommand::pull);
    const VaultArgs& a = parsed->args;
    EXPECT_EQ(a.item, "I");
    EXPECT_EQ(a.attachments, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(a.edge, "--serial");
    EXPECT_EQ(a.wait, 5u);
    EXPECT_TRUE(a.login_secret);
    EXPECT_EQ(a.to, "/dev/shm/x");
    EXPECT_EQ(a.ecid, "E");
    EXPECT_EQ(a.name, "n");
    EXPECT_FALSE(a.serial);
    // The largest 64-bit number still counts, while one more is refused among the bad command
    // lines. Zero is a valid wait, and a line without --wait gets 300 seconds.
    EXPECT_EQ(parse_wait_seconds("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(parse_wait_seconds("0"), 0u);
    EXPECT_EQ(parse_vault_command({"push", "--item", "I", "--edge", "E"})->args.wait, 300u);
}

// Spaces and letters outside ASCII are fine, and a name of 255 bytes still passes where 256 does
// not. Refused are the empty name, a leading dot, which takes in "." and "..", both kinds of
// slash, and control characters: tab, DEL and U+0085, which takes two bytes in UTF-8.
TEST(VaultPlainName, TakesOnlyAPlainName) {
    EXPECT_TRUE(is_plain_name("f.bin"));
    EXPECT_TRUE(is_plain_name("r\u00e9sum\u00e9 2024.pdf"));
    EXPECT_TRUE(is_plain_name(std::string(255, 'a')));
    for (const std::string& name : {std::string(), std::string(256, 'a'), std::string("."), std::string(".."),
                                    std::string(".hidden"), std::string("a/b"), std::string("a\\b"),
                                    std::string("a\tb"), std::string("a\x7f"), std::string("a\u0085b")})
        EXPECT_FALSE(is_plain_name(name)) << name;
}

TEST(VaultAddressRule, AdmitsHttpsAndThePlainLoopbackOnly) {
    for (const char* address : {"https://api.example", "https://", "http://127.0.0.1", "http://localhost",
                                "http://localhost:8080/oauth/token", "http://127.0.0.1/token"})
        EXPECT_TRUE(passes_address_rule(address)) << address;
    for (const char* address :
         {"http://localhost.evil", "http://127.0.0.10", "http://example.com", "ftp://x",
          "HTTPS://api.example", "http://localhost:1@evil.example/", "http://127.0.0.1:1:2", ""})
        EXPECT_FALSE(passes_address_rule(address)) << address;
}

// ---- the credentials file -------------------------------------------------------------------

TEST_F(VaultCli, RefusesACredentialsFileItCannotUse) {
    const std::string path = config().string();
    // `arrange` spoils the good file that SetUp wrote, and `message` is what has to follow
    // "tavlin: " on the error stream.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    };
    // The first two files hold {}, which would fail for its missing members, so their message
    // shows that the mode is judged before the content. A file with the byte FF in it counts as
    // unreadable, while cut-off JSON and a member named twice are both "not JSON". An array is
    // sound JSON but has no members, so it is told that api_origin is missing.
    const Case cases[] = {
        {"group may read", [&] { write_config("{}", 0640); },
         path + " must be readable by its owner only (chmod 600)"},
        {"others may write", [&] { write_config("{}", 0602); },
         path + " must be readable by its owner only (chmod 600)"},
        {"missing", [&] { fs::remove(config()); }, "no machine client file at " + path},
        {"a folder",
         [&] {
             fs::remove(config());
             fs::create_directory(config());
         },
         path + " is not a plain file"},
        {"a link to a good file",
         [&] {
             // The file keeps its mode and content when it moves, so the link in its place is the
             // one thing left to refuse. A link given as --file is followed instead.
             fs::rename(config(), dir() / "real.json");
             fs::create_symlink(dir() / "real.json", config());
         },
         path + " is not a plain file"},
        {"a named pipe",
         [&] {
             fs::remove(config());
             // The pipe has mode 0600, so it is its kind that must be noticed. It has no writer,
             // and a reader that opened it in blocking mode would never return.
             ASSERT_EQ(::mkfifo(config().c_str(), 0600), 0);
         },
         path + " is not a plain file"},
        {"not UTF-8", [&] { write_config("{\"api_origin\":\"\xff\"}"); }, "cannot read " + path},
        {"not JSON", [&] { write_config("{\"api_origin\":"); }, path + " is not JSON"},
        {"a member twice", [&] { write_config(R"({"a":1,"a":2})"); }, path + " is not JSON"},
        {"an array", [&] { write_config("[]"); }, path + " names no api_origin"},
        {"client_id a number",
         [&] {
             // A number is not turned into text: a member of the wrong type counts as not named,
             // just like the empty string in the next case.
             write_config(
                 R"({"api_origin":"https://a","token_url":"https://t","client_id":7,"client_secret":"s",)"
                 R"("resource":"r"})");
         },
         path + " names no client_id"},
        {"client_id empty",
         [&] {
             write_config(
                 R"({"api_origin":"https://a","token_url":"https://t","client_id":"","client_secret":"s",)"
                 R"("resource":"r"})");
         },
         path + " names no client_id"},
        {"no resource",
         [&] {
             write_config(
                 R"({"api_origin":"https://a","token_url":"https://t","client_id":"c","client_secret":"s"})");
         },
         path + " names no resource"},
        {"plain http elsewhere",
         [&] {
             // The message shows the address without the slash at its end, since the trailing
             // slashes of api_origin are cut off.
             write_config(R"({"api_origin":"http://localhost.evil/","token_url":"https://t","client_id":"c",)"
                          R"("client_secret":"s","resource":"r"})");
         },
         "http://localhost.evil is not an https address"},
        {"token over plain http elsewhere",
         [&] {
             write_config(R"({"api_origin":"https://a","token_url":"http://example.com/t","client_id":"c",)"
                          R"("client_secret":"s","resource":"r"})");
         },
         "http://example.com/t is not an https address"},
    };
    for (const Case& c : cases) {
        // Each case starts from good files again, whatever the one before it left at the path.
        SetUp();
        c.arrange();
        const auto started = std::chrono::steady_clock::now();
        const Run r = push();
        // Reading a small file takes far less than a second; what could use it up is waiting, as
        // on the pipe without a writer.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << c.name;
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_EQ(r.err, "tavlin: " + c.message + "\n") << c.name;
        if (fs::is_symlink(config()) || fs::is_fifo(config()) || fs::is_directory(config()))
            fs::remove(config());
    }
    EXPECT_TRUE(wire.sent.empty());
}

TEST_F(VaultCli, ChoosesTheCredentialsFileByOptionThenVariableThenDefault) {
    const std::vector<std::string> push_args = {"push", "--item", "I", "--edge", "E"};
    // A variable that is set but empty is still the choice made: the path is empty, the message
    // ends right after "at ", and the default is not tried.
    env["TAVLIN_MACHINE_CLIENT"] = "";
    EXPECT_EQ(run(push_args).err, "tavlin: no machine client file at \n");
    env["TAVLIN_MACHINE_CLIENT"] = (dir() / "elsewhere.json").string();
    EXPECT_EQ(run(push_args).err,
              "tavlin: no machine client file at " + (dir() / "elsewhere.json").string() + "\n");
    // The option wins over the variable.
    std::vector<std::string> with_option = push_args;
    with_option.insert(with_option.end(), {"--config", (dir() / "chosen.json").string()});
    EXPECT_EQ(run(with_option).err,
              "tavlin: no machine client file at " + (dir() / "chosen.json").string() + "\n");
    env.clear();
    const VaultArgs none;
    // Called directly, with no option and a lookup that finds nothing, so the default is the one
    // path left.
    const auto defaulted = read_machine_client(none, [](std::string_view) { return std::nullopt; });
    // The default lies outside the test's folder. A machine with a file of its own there would
    // give another answer, so the message is compared only where there is none.
    if (!fs::exists("/etc/tavlin/machine-client.json")) {
        EXPECT_EQ(defaulted,
                  std::unexpected(std::string("no machine client file at /etc/tavlin/machine-client.json")));
    }

    // 0400 is as good as 0600; the trailing slashes of api_origin go.
    write_config(R"({"api_origin":"https://api.example///","token_url":"https://t","client_id":"c",)"
                 R"("client_secret":"s","resource":"r"})",
                 0400);
    VaultArgs args;
    args.config = config().string();
    const auto read = read_machine_client(args, [](std::string_view) { return std::nullopt; });
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->api_origin, "https://api.example");
    EXPECT_EQ(read->client_secret.view(), "s");
}

// ---- pull -------------------------------------------------------------------------------------

TEST_F(VaultCli, ChecksAPullAndThenRefusesIt) {
    // The credentials file is good here, so the cases get past it to the pull's own checks.
    const std::vector<std::string> base = {"pull",     "--item",         "I", "--edge", "E",
                                           "--config", config().string()};
    struct Case {
        std::vector<std::string> more;
        std::string message;
    };
    // The cases show the order of the checks: --to has to be given, then something to fetch, then
    // the path is looked at. The list " , " holds no name once its blanks are gone, so it counts
    // as nothing to fetch. An empty --to counts as given and fails as a path. A ".." is refused as
    // a whole component only: /dev/shm/../x stops there, while /dev/shm/..x goes on to the tmpfs
    // check.
    const Case cases[] = {
        {{"--login-secret"}, "--to is required"},
        {{"--to", "/dev/shm/x"}, "name --attachments or --login-secret"},
        {{"--to", "/dev/shm/x", "--attachments", " , "}, "name --attachments or --login-secret"},
        {{"--login-secret", "--to", "rel/dir"}, "--to must be an absolute path with no '..' (got rel/dir)"},
        {{"--login-secret", "--to", ""}, "--to must be an absolute path with no '..' (got )"},
        {{"--login-secret", "--to", "/dev/shm/../x"},
         "--to must be an absolute path with no '..' (got /dev/shm/../x)"},
        {{"--login-secret", "--to", "/"}, "--to names no parent directory"},
        {{"--attachment", "a", "--to", "/dev/shm/x"},
         "/dev/shm/x is not on tmpfs (a memory disk such as /dev/shm): refused, nothing was asked"},
        {{"--login-secret", "--to", "/dev/shm/..x"},
         "/dev/shm/..x is not on tmpfs (a memory disk such as /dev/shm): refused, nothing was asked"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = base;
        args.insert(args.end(), c.more.begin(), c.more.end());
        const Run r = run(args);
        EXPECT_EQ(r.code, 1) << c.message;
        EXPECT_EQ(r.err, "tavlin: " + c.message + "\n");
    }
    // Without a credentials file the file is what fails, before the pull's own checks.
    fs::remove(config());
    EXPECT_EQ(run(base).err, "tavlin: no machine client file at " + config().string() + "\n");
    EXPECT_TRUE(wire.sent.empty());
}

// ---- push -----------------------------------------------------------------------------------

TEST_F(VaultCli, RefusesAFileItWillNotSend) {
    const std::string path = file().string();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::vector<std::string> more;
        std::string message;
    };
    // Size and kind share one message: an empty file, one a byte over max_push_bytes and a folder
    // all get it. "cannot read" is for a path with nothing behind it, and as links are followed, a
    // dangling one belongs there. --name replaces the file's own name, so the last three cases
    // fail on it although f.bin is good.
    const Case cases[] = {
        {"empty", [&] { write_bytes(file(), ""); }, {}, path + " must be a file of 1 byte to 10 MB"},
        {"too large",
         [&] { write_bytes(file(), std::string(max_push_bytes + 1, 'x')); },
         {},
         path + " must be a file of 1 byte to 10 MB"},
        {"a folder",
         [&] {
             fs::remove(file());
             fs::create_directory(file());
         },
         {},
         path + " must be a file of 1 byte to 10 MB"},
        {"missing", [&] { fs::remove(file()); }, {}, "cannot read " + path},
        {"a dangling link",
         [&] {
             fs::remove(file());
             fs::create_symlink(dir() / "gone", file());
         },
         {},
         "cannot read " + path},
        {"a dot name", [] {}, {"--name", ".f"}, "the file's name must be a plain name"},
        {"a name with a slash", [] {}, {"--name", "a/b"}, "the file's name must be a plain name"},
        {"a name of 256 bytes",
         [] {},
         {"--name", std::string(256, 'n')},
         "the file's name must be a plain name"},
    };
    for (const Case& c : cases) {
        SetUp();
        c.arrange();
        const Run r = push(c.more);
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_EQ(r.err, "tavlin: " + c.message + "\n") << c.name;
        // SetUp writes f.bin without first removing what is there, so a folder or a dangling link
        // left by one case would get in the way of the next. remove_all takes away the link
        // itself, not its target, and does nothing when the path is already gone.
        fs::remove_all(file());
    }
    // Both files are back, so the missing option is all that is wrong. Its message stands without
    // the usage, unlike the one for a missing --item or --edge.
    SetUp();
    std::vector<std::string> no_file = {"push", "--item", "I", "--edge", "E", "--config", config().string()};
    EXPECT_EQ(run(no_file).err, "tavlin: --file is required\n");
    // The file and its name are settled before the token is asked for, so a refusal here costs no
    // request.
    EXPECT_TRUE(wire.sent.empty());
}

TEST_F(VaultCli, PushesAFileOnceTheTokenTheRequestAndTheApprovalAreThere) {
    // A link to the file is followed; exactly 10 MiB is accepted.
    const std::string content(max_push_bytes, 'z');
    write_bytes(dir() / "real.bin", content);
    fs::remove(file());
    // The name sent and reported is that of the link, f.bin, not that of real.bin behind it.
    fs::create_symlink(dir() / "real.bin", file());
    script_success();
    const Run r = push({"--serial", "S1", "--wait", "+5"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "saved f.bin to ITEM\n");
    // 417 is the number from the answer to the upload request. The prompt goes to the error
    // stream, which leaves the standard output with just the line that tells the result.
    EXPECT_EQ(r.err, "tavlin: Tap 417 on your Tavlin Authenticator.\n");
    ASSERT_EQ(wire.sent.size(), 4u);
    EXPECT_EQ(wire.sent[0].url, "http://localhost:9/oauth/token");
    // The id and the secret are joined by a colon as they stand; the "!" is not percent-encoded.
    EXPECT_EQ(wire.sent[0].authorization, "Basic " + base64_encode(byte_view("machine-7:s3cret!")));
    EXPECT_EQ(wire.sent[1].url, "http://127.0.0.1:9/base/vault/machine/uploads");
    const std::string digest = hex_encode(*sha256(byte_view(content)));
    // The body is compared as text, so the order of its members, alphabetical here, and the
    // absence of blanks count as well. No --ecid was given, and it is sent as null rather than
    // left out. The size is 10 * 1024 * 1024 = 10485760.
    EXPECT_EQ(wire.sent[1].body,
              R"({"ecid":null,"edge_id":"edge-1","file_name":"f.bin","item":"ITEM","serial":"S1",)"
              R"("sha256":")" +
                  digest + R"(","size_bytes":10485760})");
    EXPECT_EQ(wire.sent[2].url, "http://127.0.0.1:9/base/vault/machine/uploads/upl-1");
    // The content goes to the address that was asked about the approval, with another method. Its
    // last part, upl-1, is the upload_id from the second answer.
    const SentRequest& put = wire.sent[3];
    EXPECT_EQ(put.method, Method::put);
    EXPECT_EQ(put.url, "http://127.0.0.1:9/base/vault/machine/uploads/upl-1");
    EXPECT_EQ(put.authorization, "Bearer tok-1");
    EXPECT_EQ(put.content_type, "application/octet-stream");
    // The limit is 120 seconds even though --wait was given as 5.
    EXPECT_EQ(put.limit_seconds, 120u);
    // On a mismatch EXPECT_EQ would print both strings, 10 MiB each.
    EXPECT_TRUE(put.body == content);
    // Neither the secret nor the token is in a line the mode wrote.
    for (const std::string& text : {r.out, r.err}) {
        EXPECT_EQ(text.find("s3cret"), std::string::npos);
        EXPECT_EQ(text.find("tok-1"), std::string::npos);
    }
}

TEST_F(VaultCli, EndsAPushWithTheExchangesMessage) {
    struct Case {
        const char* name;
        // Status and body of each answer in turn, up to the one that should end the push.
        std::vector<std::pair<std::uint16_t, const char*>> answers;
        std::string message;
    };
    const Case cases[] = {
        {"not signed in",
         {{400, R"({"error":"invalid_client"})"}},
         "the machine client was not signed in (token endpoint answered 400)"},
        {"request refused",
         {{200, R"({"access_token":"t"})"},
          {403, R"({"detail":{"code":"forbidden","message":"not allowed"}})"}},
         "refused: forbidden \u2014 not allowed"},
        {"denied",
         {{200, R"({"access_token":"t"})"}, {202, R"({"upload_id":"u"})"}, {200, R"({"status":"denied"})"}},
         "the phone refused it"},
        {"content answered 200",
         {{200, R"({"access_token":"t"})"},
          {202, R"({"upload_id":"u"})"},
          {200, R"({"status":"approved"})"},
          {200, "{}"}},
         "refused: http_200"},
        {"content refused",
         {{200, R"({"access_token":"t"})"},
          {202, R"({"upload_id":"u"})"},
          {200, R"({"status":"approved"})"},
          {409, R"({"detail":{"code":"not_approved","message":"not yet"}})"}},
         "refused: not_approved \u2014 not yet"},
        // The server's words reach the console with their control characters as visible escapes.
        {"a status word with escapes",
         {{200, R"({"access_token":"t"})"},
          {202, R"({"upload_id":"u","number":5})"},
          {200, R"({"status":"\u001b]0;owned\u0007\u001b[2J"})"}},
         "the approval ended (\\x1b]0;owned\\x07\\x1b[2J); ask again"},
        {"a refusal with escapes",
         {{200, R"({"access_token":"t"})"},
          {403, R"({"detail":{"code":"no\u001b[8m","message":"gone\r\n\u009b1A"}})"}},
         "refused: no\\x1b[8m \u2014 gone\\x0d\\x0a\\u009b1A"},
    };
    for (const Case& c : cases) {
        // An answer that the last push left unused would otherwise be served to the next one's
        // first request.
        wire.script.clear();
        for (const auto& [status, body] : c.answers) wire.then(status, body);
        const Run r = push();
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        // Only the end is compared, because a push that got as far as the approval may have
        // written its prompt first.
        EXPECT_TRUE(r.err.ends_with("tavlin: " + c.message + "\n")) << c.name << ": " << r.err;
        // ESC, and below it U+009B as its two UTF-8 bytes, can each start a control sequence in a
        // terminal.
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.name;
        EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos) << c.name;
    }
}

// ---- what reaches the console -----------------------------------------------------------------

TEST(VaultVisibleText, WritesEveryControlCharacterAsAVisibleEscape) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain words \u2014 kept", "plain words \u2014 kept"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"a\nb\rc\td\x7f", "a\\x0ab\\x0dc\\x09d\\x7f"},
        {"\xc2\x9b"
         "2J",
         "\\u009b2J"},
        {"\xc2\x85 next line, \xc2\xa0 kept", "\\u0085 next line, \xc2\xa0 kept"},
        {std::string("nul\0in", 6), "nul\\x00in"},
        {"bad \x9b"
         "2J \xe2\x82",
         "bad \\x9b2J \\xe2\\x82"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(visible_text(text), shown) << testing::PrintToString(text);
}

}  // namespace
}  // namespace tavlin::vault_cli
