/*
 * Checks how pin_host_key turns a pinned fingerprint into ssh options or a refusal, and what the
 * KnownHostsCommand script does with an offered key. Scene owns a temporary directory and a
 * known_hosts file, and its reader reports that file as ssh's setting, so a test fills the file
 * first and then calls pin. The new_ssh flag chooses between an ssh that takes a KnownHostsCommand
 * and an older one that has just known_hosts to go by. The last test runs the script itself
 * through /bin/sh.
 */
#include "ssh/host_pin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/encoding.hpp"
#include "ssh/child_process.hpp"
#include "ssh/failure_printer.hpp"
#include "ssh/host_keys.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

using Words = std::vector<std::string>;

// Opening truncates the file, so a second call replaces the earlier text. The temporary stream
// closes at the end of the statement, before the file is read back.
void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path) << text;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An ed25519 public key blob of 32 chosen bytes: its "type base64" text and fingerprint.
struct Key {
    std::string line;
    std::string fingerprint;
};

Key key_of(std::uint8_t fill) {
    // SSH wire form: each part follows its length in four big-endian bytes. 11 counts the letters
    // of "ssh-ed25519" and 32 the key bytes, so the blob is 4 + 11 + 4 + 32 = 51 bytes.
    Bytes blob = {0, 0, 0, 11};
    for (char c : std::string_view("ssh-ed25519")) blob.push_back(static_cast<std::uint8_t>(c));
    blob.insert(blob.end(), {0, 0, 0, 32});
    blob.insert(blob.end(), 32, fill);
    return {"ssh-ed25519 " + base64_encode(blob), key_fingerprint(blob)};
}

// temp must stay the first member, because dir and known_hosts are initialised from its path.
struct Scene {
    test_support::TempDir temp{"tavlin-host-pin-"};
    PrivateDir dir{temp.path() / "run"};
    std::filesystem::path known_hosts = temp.path() / "known_hosts";
    Words read_words;
    Scene() {
        std::filesystem::create_directory(dir.path());
        write_file(known_hosts, "");
    }
    // The function keeps a pointer to this Scene, so it must not outlive it. read_words stays
    // empty until it is called, which shows whether pin_host_key asked for the settings at all.
    SshSettingsReader reader() {
        return [this](const Words& words) -> Result<SshDestination> {
            read_words = words;
            return SshDestination{{"userknownhostsfile", known_hosts.string()},
                                  {"globalknownhostsfile", "none"}};
        };
    }
    Result<Words> pin(const std::optional<std::string>& fingerprint, bool new_ssh) {
        return pin_host_key(0, {"-F", "/run/cfg"}, fingerprint, "127.0.0.1:2222",
                            {"ssh", "-p", "2222", "x@127.0.0.1"}, reader(), dir, new_ssh);
    }
    // With sh -c, the word after the script is $0, so the record path is $1, the pin (or "-" for
    // none) is $2, and ssh's %H %f %t %K become $3 to $6. The path stands unquoted, so a space in
    // it would shift the later words.
    std::string command_option(std::string_view word) const {
        return "KnownHostsCommand=/bin/sh -c '" + std::string(texts::host_pin::script) +
               "' tavlin-host-key " + (dir.path() / "seen-0").string() + " " + std::string(word) +
               " %H %f %t %K";
    }
};

TEST(HostPin, FingerprintTexts) {
    // A fingerprint is "SHA256:" and 43 base64 characters, 50 in all. The refused texts are one
    // character short, the right length but ending in "=", and the right length with a wrong
    // prefix.
    const std::string pin = key_of(1).fingerprint;
    EXPECT_TRUE(is_valid_pin(pin));
    EXPECT_FALSE(is_valid_pin(pin.substr(0, 49)));
    EXPECT_FALSE(is_valid_pin(pin.substr(0, 49) + "="));
    EXPECT_FALSE(is_valid_pin("MD5" + pin.substr(3)));
    EXPECT_TRUE(key_comment_is_plain("tavlin-trust_1.2"));
    EXPECT_FALSE(key_comment_is_plain("a b"));
    EXPECT_TRUE(is_plain_record_path("/tmp/tavlin-jump-1-ab/seen-0"));
    EXPECT_FALSE(is_plain_record_path("tmp/seen-0"));
    EXPECT_FALSE(is_plain_record_path("/tmp/my dir/seen-0"));
}

TEST(HostPin, WithoutAPinOnlyRecordsWhatWasOffered) {
    Scene s;
    EXPECT_EQ(*s.pin(std::nullopt, true), (Words{"-F", "/run/cfg", "-o", s.command_option("-")}));
    EXPECT_EQ(*s.pin(std::nullopt, false), (Words{"-F", "/run/cfg"}));
    EXPECT_TRUE(s.read_words.empty());  // nothing to read without a pin
}

TEST(HostPin, APinnedKeyInKnownHostsIsTheOnlyLineWritten) {
    Scene s;
    const Key pinned = key_of(1), other = key_of(2);
    // The other key comes first, so code that simply took the first line for this host would fail
    // here.
    write_file(s.known_hosts, "[127.0.0.1]:2222 " + other.line + "\n[127.0.0.1]:2222 " + pinned.line + "\n");
    for (bool new_ssh : {true, false}) {
        auto options = s.pin(pinned.fingerprint, new_ssh);
        ASSERT_TRUE(options) << failure_text(options.error());
        // Expected layout: 0-1 the given options, 2-3 UserKnownHostsFile, 4-5
        // GlobalKnownHostsFile, then the KnownHostsCommand pair for a new ssh alone. The size is
        // asserted before indexing.
        ASSERT_GE(options->size(), 6u);
        EXPECT_EQ((*options)[2], "-o");
        ASSERT_TRUE((*options)[3].starts_with("UserKnownHostsFile="));
        // 19 is the length of "UserKnownHostsFile=".
        const std::filesystem::path file = (*options)[3].substr(19);
        EXPECT_EQ(file.parent_path(), s.dir.path());
        EXPECT_TRUE(file.filename().string().starts_with("known_hosts-"));
        EXPECT_EQ(read_file(file), "[127.0.0.1]:2222 " + pinned.line + "\n");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ((*options)[5], "GlobalKnownHostsFile=none");
        if (new_ssh)
            EXPECT_EQ(options->back(), s.command_option(pinned.fingerprint));
        else
            EXPECT_EQ(options->size(), 6u);
    }
    EXPECT_EQ(s.read_words, (Words{"ssh", "-p", "2222", "x@127.0.0.1"}));
}

TEST(HostPin, NoKnownHostsEntryLeavesTheCheckToTheCommandOrRefuses) {
    Scene s;
    const Key pinned = key_of(1);
    auto options = s.pin(pinned.fingerprint, true);
    ASSERT_TRUE(options) << failure_text(options.error());
    // An empty file offers ssh no key, so the decision falls to the command, which holds the pin.
    EXPECT_EQ(read_file((*options)[3].substr(19)), "");
    EXPECT_EQ(options->back(), s.command_option(pinned.fingerprint));

    auto old = s.pin(pinned.fingerprint, false);
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().code, "host_key_unknown");
    EXPECT_EQ(
        old.error().message,
        "this computer's ssh (older than OpenSSH 8.5) can check the key your vault pins for 127.0.0.1:2222 "
        "only "
        "against your known_hosts, which has no key for it, so nothing was sent. Update OpenSSH on this "
        "computer, then try again.");
}

TEST(HostPin, RefusalsOfThePinnedKey) {
    Scene s;
    const Key pinned = key_of(1), other = key_of(2);
    // Another key only.
    write_file(s.known_hosts, "[127.0.0.1]:2222 " + other.line + "\n");
    // A known_hosts that contradicts the pin is refused for both kinds of ssh; a KnownHostsCommand
    // does not override it.
    for (bool new_ssh : {true, false}) {
        auto refused = s.pin(pinned.fingerprint, new_ssh);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code, "host_key_mismatch");
        EXPECT_EQ(refused.error().message,
                  "127.0.0.1:2222's host key in your known_hosts is not the one the vault pins for it — "
                  "nothing was "
                  "sent.");
    }
    // The pinned key plainly and revoked: the plain line is not used.
    write_file(s.known_hosts,
               "[127.0.0.1]:2222 " + pinned.line + "\n@revoked [127.0.0.1]:2222 " + pinned.line + "\n");
    EXPECT_EQ(s.pin(pinned.fingerprint, true).error().code, "host_key_mismatch");
    // Revoked only: with the KnownHostsCommand at hand the revocation is named.
    write_file(s.known_hosts, "@revoked [127.0.0.1]:2222 " + pinned.line + "\n");
    auto revoked = s.pin(pinned.fingerprint, true);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().code, "host_key_revoked");
    EXPECT_EQ(revoked.error().message, "127.0.0.1:2222's pinned host key (" + pinned.fingerprint +
                                           ") is marked revoked in your known_hosts, so nothing was sent. "
                                           "Only the person can trust a host key: "
                                           "ask them to check it on the server itself and save it as the "
                                           "server's Host fingerprint on its page "
                                           "in Tavlin Zuzid. You cannot accept a host key.");
    // Without the command, a key that is there just as revoked counts as no usable key.
    EXPECT_EQ(s.pin(pinned.fingerprint, false).error().code, "host_key_unknown");
}

TEST(HostPin, APinThatIsNotAFingerprint) {
    Scene s;
    // 49 characters, one short of a fingerprint. Even a new ssh then gets the older ssh's answer
    // for an empty known_hosts.
    const std::string short_pin = key_of(1).fingerprint.substr(0, 49);
    // No KnownHostsCommand for it; the known_hosts path then decides.
    auto options = s.pin(short_pin, true);
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().code, "host_key_unknown");
    auto md5 = s.pin("MD5:00:11", false);
    ASSERT_FALSE(md5);
    EXPECT_EQ(md5.error().code, "host_fingerprint_unsupported");
    EXPECT_EQ(
        md5.error().message,
        "127.0.0.1:2222's pinned host key is not a SHA256 fingerprint; pin it as ssh-keygen -l prints it "
        "(SHA256:…)");
}

TEST(HostPin, TheCommandScriptRecordsEveryKeyAndAnswersOnlyThePinned) {
    Scene s;
    const std::filesystem::path record = s.dir.path() / "seen-0";
    auto run = [&](std::string_view offered) {
        auto out = run_captured({"/bin/sh", "-c", std::string(texts::host_pin::script), "tavlin-host-key",
                                 record.string(), "SHA256:pin", "[h]:22", std::string(offered), "ssh-ed25519",
                                 "AAAA"});
        // The script must exit with 0 even when it gives no key, because ssh ends the connection
        // when a KnownHostsCommand fails.
        EXPECT_TRUE(out && exit_code_of(out->status) == 0);
        return out ? out->out : std::string();
    };
    // ssh passes NONE when it calls the command before a key has been offered. That call must
    // print nothing and leave no line in the record, as the last check shows.
    EXPECT_EQ(run("NONE"), "");
    EXPECT_EQ(run("SHA256:other"), "");
    EXPECT_EQ(run("SHA256:pin"), "[h]:22 ssh-ed25519 AAAA\n");
    EXPECT_EQ(read_file(record), "SHA256:other\nSHA256:pin\n");
}

}  // namespace
}  // namespace tavlin::ssh
