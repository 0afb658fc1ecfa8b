/*
 * Tests how a failed ssh run is explained when a host key is the cause, and the related decisions
 * about revoked pins, addresses and texts. explain_ssh_failure takes ssh's exit code and error
 * output, the hops with their pins, a run directory and a reader of ssh settings. The tests write
 * the fingerprint a hop recorded into that directory and steer the settings to a known_hosts file
 * of their own, so no ssh connection is made. Real keys come from ssh-keygen where known_hosts
 * lines must match a fingerprint. Many messages are compared word for word, so a change of wording
 * has to be made here too.
 */
#include "ssh/host_keys.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/encoding.hpp"
#include "ssh/child_process.hpp"
#include "ssh/failure_printer.hpp"
#include "support/temp_home.hpp"

namespace tavlin::ssh {
namespace {

using Words = std::vector<std::string>;

const std::string person_only =
    "Only the person can trust a host key: ask them to check it on the server itself and save it as the "
    "server's "
    "Host fingerprint on its page in Tavlin Zuzid. You cannot accept a host key.";

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path) << text;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A host key made by ssh-keygen: its "type base64" text and its fingerprint.
struct HostKey {
    std::string type_and_key;
    std::string fingerprint;
};

HostKey make_host_key(const std::filesystem::path& dir, std::string_view name) {
    const std::filesystem::path key = dir / name;
    // The empty -N gives the key no passphrase, so ssh-keygen does not stop to ask for one.
    auto made = run_captured({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
    EXPECT_TRUE(made && exit_code_of(made->status) == 0);
    const std::string line = read_file(key.string() + ".pub");
    HostKey host_key;
    // A .pub line reads "type base64 comment". Cutting at the last space drops the comment, which
    // works only while the comment has no space in it, as in user@host.
    host_key.type_and_key = line.substr(0, line.rfind(' '));
    host_key.fingerprint =
        key_fingerprint(*base64_decode(host_key.type_and_key.substr(host_key.type_and_key.find(' ') + 1)));
    return host_key;
}

// A run's private directory with its record files, and a settings reader whose known_hosts is a
// file of the test's own.
struct RunFiles {
    test_support::TempDir dir{"tavlin-host-keys-"};
    std::filesystem::path known_hosts = dir.path() / "known_hosts";
    // Both files are set: "none" keeps the computer's global known_hosts out of the result.
    SshDestination settings = {{"userknownhostsfile", known_hosts.string()},
                               {"globalknownhostsfile", "none"}};
    // The words of the reader's latest call, so a test can check which destination was looked up.
    Words asked;

    void seen(unsigned hop, std::string_view text) { write_file(seen_record_path(dir.path(), hop), text); }
    // The reader looks at settings when it is called, so a test may change them after making it.
    // It holds a pointer to this object and must not outlive it.
    SshSettingsReader reader() {
        return [this](const Words& words) -> Result<SshDestination> {
            asked = words;
            return settings;
        };
    }
};

const std::string ssh_failed = "Host key verification failed.\r\n";
// The same last line as ssh_failed with ssh's warning banner before it; the banner alone turns
// "unknown" into "mismatch" for a hop without a pin.
const std::string changed =
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
    "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n"
    "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n" +
    ssh_failed;

PinnedHop hop(std::string label, std::string host, std::optional<std::string> pin) {
    return PinnedHop{
        .label = std::move(label), .host = host, .destination_words = {"ssh", host}, .pin = std::move(pin)};
}

TEST(HostKeys, RecordFilesAndTheirFirstFingerprint) {
    EXPECT_EQ(seen_record_path("/tmp/tavlin-jump-1-00", 0),
              std::filesystem::path("/tmp/tavlin-jump-1-00/seen-0"));
    EXPECT_EQ(seen_record_path("/tmp/d", 12), std::filesystem::path("/tmp/d/seen-12"));

    // Lines are tried in order until one starts with "SHA256:". Space and a carriage return at the
    // end are cut off, so the third case gives "SHA256:abc", but space in front is not, so an
    // indented line does not count. The prefix is matched with its case, and a missing and an
    // empty record both give nothing.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"\n\nnot a key\nSHA256:abc \r\nSHA256:def\n", "SHA256:abc"},
        {"SHA256:first\r\nSHA256:second", "SHA256:first"},
        {"SHA256:last-without-newline", "SHA256:last-without-newline"},
        {"  SHA256:indented\n", std::nullopt},
        {"sha256:lower\nMD5:aa\n", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(first_fingerprint_line(text), expected) << text.value_or("none");
}

TEST(HostKeys, OnlyAHostKeyRefusalIsExplained) {
    RunFiles run;
    run.seen(0, "SHA256:presented\n");
    // The pin differs from the recorded key, so each result without an explanation comes from the
    // exit code, the error text or the missing record, not from a match.
    const std::vector<PinnedHop> hops = {hop("web-01", "127.0.0.1:2222", "SHA256:pinned")};
    // Exit 255 for a refused login, another exit code, and a refusal with no record at all.
    EXPECT_EQ(explain_ssh_failure(255, "tvz@127.0.0.1: Permission denied (publickey,password).\r\n", hops,
                                  run.dir.path(), run.reader()),
              std::nullopt);
    EXPECT_EQ(explain_ssh_failure(1, ssh_failed, hops, run.dir.path(), run.reader()), std::nullopt);
    EXPECT_EQ(explain_ssh_failure(std::nullopt, ssh_failed, hops, run.dir.path(), run.reader()),
              std::nullopt);
    RunFiles empty;
    EXPECT_EQ(explain_ssh_failure(255, ssh_failed, hops, empty.dir.path(), empty.reader()), std::nullopt);
}

TEST(HostKeys, APinOfAnotherKeyNamesTheHopBothKeysAndThePerson) {
    RunFiles run;
    run.seen(0, "SHA256:real\n");
    const std::vector<PinnedHop> hops = {hop("web-01", "127.0.0.1:2222", "SHA256:pin")};
    const auto explained = explain_ssh_failure(255, ssh_failed, hops, run.dir.path(), run.reader());
    ASSERT_TRUE(explained);
    EXPECT_EQ(
        *explained,
        failure(
            "host_key_mismatch",
            "\"web-01\" (127.0.0.1:2222) presented the SSH host key SHA256:real, which is not the one your "
            "vault pins for it (SHA256:pin), so nothing was sent. If the server's key really changed: " +
                person_only));
    // The settings are looked up with the hop's own words, also for a pinned hop.
    EXPECT_EQ(run.asked, (Words{"ssh", "127.0.0.1:2222"}));

    // The same key as the pin: ssh refused for another reason.
    RunFiles equal;
    equal.seen(0, "SHA256:pin\n");
    EXPECT_EQ(explain_ssh_failure(255, ssh_failed, hops, equal.dir.path(), equal.reader()), std::nullopt);
}

TEST(HostKeys, TheLastHopThatRecordedAKeyIsTheOneNamed) {
    const std::vector<PinnedHop> hops = {hop("bastion", "127.0.0.1:2200", "SHA256:jump-pin"),
                                         hop("web-behind", "127.0.0.2:2222", "SHA256:web-pin")};
    // An absent text means that the hop left no record file, as when ssh did not get that far. In
    // the second case the jump host's key equals its pin and the later hop is named. In the third
    // the jump host has no record at all, which does not stop the search.
    struct Case {
        std::optional<std::string> jump_seen, server_seen;
        std::string named, presented;
    };
    const std::vector<Case> cases = {
        {"SHA256:jump-real\n", std::nullopt, "\"bastion\" (127.0.0.1:2200)", "SHA256:jump-real"},
        {"SHA256:jump-pin\n", "SHA256:web-real\n", "\"web-behind\" (127.0.0.2:2222)", "SHA256:web-real"},
        // A record whose third line holds the fingerprint.
        {std::nullopt, "\n# comment\nSHA256:third\n", "\"web-behind\" (127.0.0.2:2222)", "SHA256:third"},
    };
    for (const Case& c : cases) {
        RunFiles run;
        if (c.jump_seen) run.seen(0, *c.jump_seen);
        if (c.server_seen) run.seen(1, *c.server_seen);
        const auto explained = explain_ssh_failure(255, ssh_failed, hops, run.dir.path(), run.reader());
        ASSERT_TRUE(explained) << c.named;
        EXPECT_EQ(explained->code, "host_key_mismatch");
        // The comma closes the prefix, so a longer fingerprint that starts the same does not pass.
        EXPECT_TRUE(
            explained->message.starts_with(c.named + " presented the SSH host key " + c.presented + ","))
            << explained->message;
    }
}

TEST(HostKeys, WithoutAPinTheKnownHostsDecide) {
    RunFiles run;
    const HostKey key = make_host_key(run.dir.path(), "host");
    // A real fingerprint is needed here, because it is compared with keys found in known_hosts.
    run.seen(0, key.fingerprint + "\n");
    const std::vector<PinnedHop> hops = {hop("web-01", "127.0.0.1:2222", std::nullopt)};
    // known_hosts is rewritten in place between the calls below, and each call has to read it
    // anew.
    const auto explain = [&](std::string_view err) {
        return explain_ssh_failure(255, err, hops, run.dir.path(), run.reader());
    };

    // Nothing known: neither knows it.
    write_file(run.known_hosts, "");
    EXPECT_EQ(explain(ssh_failed),
              failure("host_key_unknown",
                      "\"web-01\" (127.0.0.1:2222) presented the SSH host key " + key.fingerprint +
                          ", which neither your vault nor this computer knows yet, so nothing was "
                          "sent. " +
                          person_only));

    // The presented key is in known_hosts without a marker: not a host-key refusal.
    write_file(run.known_hosts, "[127.0.0.1]:2222 " + key.type_and_key + "\n");
    EXPECT_EQ(explain(ssh_failed), std::nullopt);

    // Marked @revoked it does not count.
    write_file(run.known_hosts, "@revoked [127.0.0.1]:2222 " + key.type_and_key + "\n");
    EXPECT_EQ(explain(ssh_failed)->code, "host_key_unknown");
    EXPECT_EQ(explain(changed),
              failure("host_key_mismatch",
                      "\"web-01\" (127.0.0.1:2222) presented the SSH host key " + key.fingerprint +
                          ", which is not the one this computer's known_hosts holds for it, so "
                          "nothing was sent. If the server's key really changed: " +
                          person_only));

    // A reader that fails leaves no settings: the text is the plain one.
    const auto failing = [](const Words&) -> Result<SshDestination> {
        return std::unexpected(failure("x", "y"));
    };
    EXPECT_EQ(explain_ssh_failure(255, ssh_failed, hops, run.dir.path(), failing)->code, "host_key_unknown");
}

TEST(HostKeys, AHostKeyAliasIsNamedOnlyWhenItDiffers) {
    const std::vector<PinnedHop> hops = {hop("web-01", "web-01.example", "SHA256:pin")};
    // An alias equal to the address is left out of the text. A different one is added in the
    // parentheses, because ssh looks the server up in known_hosts under that name.
    for (const auto& [alias, named] : std::vector<std::pair<std::string, std::string>>{
             {"web-01.example", "\"web-01\" (web-01.example) presented"},
             {"web-prod", "\"web-01\" (web-01.example, known to ssh as web-prod) presented"}}) {
        RunFiles run;
        run.settings["hostkeyalias"] = alias;
        run.seen(0, "SHA256:real\n");
        const auto explained = explain_ssh_failure(255, ssh_failed, hops, run.dir.path(), run.reader());
        ASSERT_TRUE(explained);
        EXPECT_TRUE(explained->message.starts_with(named)) << explained->message;
    }
}

TEST(HostKeys, APinIsRevokedOnlyByARevokedLineOfThatKey) {
    RunFiles run;
    const HostKey key = make_host_key(run.dir.path(), "host");
    const HostKey other = make_host_key(run.dir.path(), "other");
    const Words words = {"ssh", "127.0.0.1:2222"};
    // Both keys stand under the same host and port, one marked @revoked and one plain, so a check
    // that looked at the host alone would get the second one wrong.
    write_file(run.known_hosts, "@revoked [127.0.0.1]:2222 " + key.type_and_key + "\n[127.0.0.1]:2222 " +
                                    other.type_and_key + "\n");
    EXPECT_TRUE(pin_is_revoked(key.fingerprint, "127.0.0.1:2222", words, run.reader()));
    EXPECT_FALSE(pin_is_revoked(other.fingerprint, "127.0.0.1:2222", words, run.reader()));
    EXPECT_FALSE(pin_is_revoked(std::nullopt, "127.0.0.1:2222", words, run.reader()));
    // Port 22 asks for the plain host name, which the bracketed line for port 2222 does not match.
    EXPECT_FALSE(pin_is_revoked(key.fingerprint, "127.0.0.1:22", words, run.reader()));
    const auto empty = [](const Words&) -> Result<SshDestination> { return SshDestination{}; };
    // With no settings there is no file to look in, and the pin counts as not revoked.
    EXPECT_FALSE(pin_is_revoked(key.fingerprint, "127.0.0.1:2222", words, empty));
    // The user's file cannot be opened now and only the global one holds the line, so a missing
    // first file must not end the search.
    run.settings["userknownhostsfile"] = (run.dir.path() / "no-such-dir" / "x").string();
    run.settings["globalknownhostsfile"] = run.known_hosts.string();
    EXPECT_TRUE(pin_is_revoked(key.fingerprint, "127.0.0.1:2222", words, run.reader()));

    EXPECT_EQ(
        revoked_pin_failure("web-01", "SHA256:pin"),
        failure(
            "host_key_revoked",
            "Your known_hosts marks the host key your vault pins for web-01 (SHA256:pin) as revoked, so "
            "nothing was sent. Check on the server itself whether its key was replaced; if it was, save the "
            "new one as the server's Host fingerprint on its page in Zuzid."));
}

TEST(HostKeys, StrictHostPortAcceptsOnlyWhatPrintsBackAsWritten) {
    // The limits are 63 characters for a label and 253 for a name: 3 x 63, three dots and 61 make
    // 253. One more letter gives a last label of 62, still allowed, so h254 is refused for its
    // whole length only.
    const std::string l63(63, 'a');
    const std::string l64(64, 'a');
    const std::string h253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'd');
    const std::string h254 = h253 + "d";
    ASSERT_EQ(h253.size(), 253u);
    using HostPort = std::optional<std::pair<std::string, std::uint16_t>>;
    // A name without a port gets 22, and letters keep their case. An IPv6 address needs both
    // brackets and a port. "022" and "+22" would be printed back as 22, and 70000 does not fit in
    // 16 bits, so they are refused. An underscore, an empty label, a hyphen at either end of a
    // label, a user name and extra text after the host are refused as well.
    const std::vector<std::pair<std::string, HostPort>> cases = {
        {"web-01", std::pair{"web-01", 22}},
        {"web-01.example.com:2222", std::pair{"web-01.example.com", 2222}},
        {"Web-01:22", std::pair{"Web-01", 22}},
        {"10.0.0.7:22", std::pair{"10.0.0.7", 22}},
        {"[2001:db8::1]:2200", std::pair{"2001:db8::1", 2200}},
        {"[web-01]:2222", std::pair{"web-01", 2222}},
        {h253, std::pair{h253, 22}},
        {h254, std::nullopt},
        {l63 + ".example:22", std::pair{l63 + ".example", 22}},
        {l64 + ".example:22", std::nullopt},
        {"", std::nullopt},
        {":22", std::nullopt},
        {"web-01:022", std::nullopt},
        {"web-01:+22", std::nullopt},
        {"web-01:port", std::nullopt},
        {"web-01:70000", std::nullopt},
        {"[2001:db8::1]", std::nullopt},
        {"[2001:db8::g]:22", std::nullopt},
        {"-web:22", std::nullopt},
        {"web-:22", std::nullopt},
        {"a..b", std::nullopt},
        {"web.example.", std::nullopt},
        {"web_01", std::nullopt},
        {"tvz@web-01", std::nullopt},
        {"web-01;rm -rf ~", std::nullopt},
        {"web-01 -oProxyCommand=x", std::nullopt},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(strict_host_port(address), expected) << address;
}

TEST(HostKeys, HostTrustTexts) {
    const std::string no_record_2222 =
        "This computer has no record of the server's host key for web-01 port 2222, so nothing was sent. "
        "Check the "
        "key on the server itself and save it as the server's Host fingerprint on its page in Zuzid, or "
        "connect to "
        "it once from your own terminal with exactly ssh -p 2222 web-01, and answer yes only if the key it "
        "shows is "
        "the one on the server itself, then press again.";
    const std::string server_unknown =
        "This computer has no record of the server's host key, so nothing was sent. Check the key on the "
        "server "
        "itself and save it as the server's Host fingerprint on its page in Zuzid, then press again.";
    EXPECT_EQ(no_host_record_text("web-01:2222"), no_record_2222);
    // The text above tells the person to run a command built from the address. This address is not
    // in the strict form, so the text without a command is used.
    EXPECT_EQ(no_host_record_text("web-01:2222; reboot"), server_unknown);

    const std::optional<std::string> none;
    const std::optional<std::string> real = "SHA256:real";
    const std::optional<std::string> pin = "SHA256:pin";
    // new_ssh is false for an ssh older than OpenSSH 8.5. In the table it decides the text where
    // the key is unknown, a pin exists and no key was presented: false gives the advice to update,
    // true the usual text about a missing record.
    struct Case {
        std::string code, address;
        std::optional<std::string> presented, pin;
        bool new_ssh;
        std::string text;
    };
    // A presented key together with a pin names both; with the pin alone the conflict lies in
    // known_hosts; with the key alone known_hosts holds the other one. The ssh-keygen -R argument
    // follows the known_hosts form: [web-01]:2222 for another port, plain web-01 for 22, and no
    // command at all for "web 01", which is no valid host. The last two codes get a fixed text in
    // which neither key appears.
    const std::vector<Case> cases = {
        {"host_key_mismatch", "web-01:2222", real, pin, true,
         "Web presented the SSH host key SHA256:real, which is not the one your vault pins for it "
         "(SHA256:pin), so "
         "nothing was sent. If the server's key really changed, check the new one on the server itself and "
         "save it "
         "as the server's Host fingerprint on its page in Zuzid, then press again."},
        {"host_key_mismatch", "web-01:2222", none, pin, true,
         "Your known_hosts holds another host key for Web than the one your vault pins (SHA256:pin), so "
         "nothing was "
         "sent. Check on the server itself which is its key: fix its Host fingerprint on its page in Zuzid, "
         "or "
         "remove the old line (ssh-keygen -R [web-01]:2222), then press again."},
        {"host_key_mismatch", "web-01:22", real, none, true,
         "Web presented the SSH host key SHA256:real, which is not the one your known_hosts holds for it, so "
         "nothing "
         "was sent. If the server's key really changed, check it on the server itself, remove the old line "
         "(ssh-keygen -R web-01), then press again."},
        {"host_key_mismatch", "web 01", real, none, true,
         "Web presented the SSH host key SHA256:real, which is not the one your known_hosts holds for it, so "
         "nothing "
         "was sent. If the server's key really changed, check it on the server itself, remove the old line, "
         "then "
         "press again."},
        {"host_key_mismatch", "web-01", none, none, true,
         "The server's host key is not the one your vault pins, so nothing was sent."},
        {"host_key_unknown", "web-01:2222", real, pin, false,
         no_record_2222 + " The key it presented is SHA256:real."},
        {"host_key_unknown", "web-01:2222", none, pin, false,
         "This computer's ssh is older than OpenSSH 8.5, so it can check the key your vault pins for Web "
         "(SHA256:pin) only against your known_hosts, which has no line for it; nothing was sent. Update "
         "OpenSSH on "
         "this computer, or connect to it once with ssh from your own terminal and check the key it shows is "
         "SHA256:pin, then press again."},
        {"host_key_unknown", "web-01:2222", none, pin, true, no_record_2222},
        {"host_key_unknown", "not a host", none, none, true, server_unknown},
        {"login_failed", "web-01", real, pin, true, "The server refused its login, so nothing changed."},
        {"host_key_revoked", "web-01", real, pin, true, "Nothing changed on the server."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host_trust_key_text(c.code, "Web", c.address, c.presented, c.pin, c.new_ssh), c.text)
            << c.code << " " << c.address;
}

}  // namespace
}  // namespace tavlin::ssh
