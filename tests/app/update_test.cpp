#include "app/update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/minisign_fixtures.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "credentials/session.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_home.hpp"
#include "tavlin_config.hpp"

namespace tavlin::app {
namespace {

namespace fs = std::filesystem;
using namespace minisign_fixtures;
using platform::headless::HeadlessShell;
using platform::headless::Op;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

const std::string download_host = config::download_host;
const std::string feed_url = "https://" + download_host + "/tavlin-vault-linux-x86_64-deb-latest.json";
const std::string archive_url = "https://" + download_host + "/tavlin-vault-0.2.0";

std::string signature_field(std::string_view file = update_signature) {
    return base64_encode(byte_view(file));
}

// A release manifest as the feed serves it, members in the order the release tooling writes them.
OrderedJson manifest(std::string version, std::string url = archive_url,
                     std::string signature = signature_field()) {
    OrderedJson m = OrderedJson::object();
    m["version"] = version;
    m["version_code"] = 200;
    m["target"] = "linux-x86_64-deb";
    m["min_supported_version_code"] = 0;
    m["notes"] = "Faster unlock.";
    m["channel"] = "direct";
    m["url"] = std::move(url);
    m["download_url"] = "https://" + download_host + "/tavlin-vault_" + version + "_amd64.deb";
    m["signature"] = std::move(signature);
    m["sha256"] = std::string(64, 'a');
    m["size"] = 1234;
    return m;
}

std::string text_of(const CommandError& e) {
    return e.text();
}

template <class T>
std::string error_text(const CommandResult<T>& result) {
    return result ? std::string("<succeeded>") : text_of(result.error());
}

// The feed and archive host, in memory: answers by exact address, counts what was asked.
class FakeHost {
public:
    void serve(const std::string& url, long status, std::string body, std::string reason = "") {
        std::lock_guard lock(mutex_);
        answers_[url] = HttpResponse{status, std::move(reason), std::move(body)};
    }
    void serve_manifest(const OrderedJson& m) { serve(feed_url, 200, m.dump()); }
    void unreachable(const std::string& url, std::string why) {
        std::lock_guard lock(mutex_);
        answers_[url] = std::unexpected(failure_with_message(kHttpFailed, std::move(why)));
    }
    int hits(const std::string& url) const {
        std::lock_guard lock(mutex_);
        auto it = hits_.find(url);
        return it == hits_.end() ? 0 : it->second;
    }
    HttpFetch fetch() {
        return [this](const std::string& url, const HttpGetOptions&) -> Result<HttpResponse> {
            std::lock_guard lock(mutex_);
            ++hits_[url];
            auto it = answers_.find(url);
            if (it == answers_.end()) return HttpResponse{404, "Not Found", ""};
            return it->second;
        };
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Result<HttpResponse>> answers_;
    std::map<std::string, int> hits_;
};

// The order in which the install's steps and the shell's effects happened.
class Journal {
public:
    void add(std::string step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
    }
    std::vector<std::string> steps() const {
        std::lock_guard lock(mutex_);
        return steps_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> steps_;
};

class RecordingInstaller final : public platform::Installer {
public:
    explicit RecordingInstaller(Journal& journal) : journal_(journal) {}
    Result<void> install(ByteView executable) override {
        journal_.add("install");
        std::lock_guard lock(mutex_);
        if (failure_) return std::unexpected(failure(platform::kInstallFailed, *failure_));
        installed_ = to_string(executable);
        return {};
    }
    void fail_with(std::optional<std::string> text) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }
    std::string installed() const {
        std::lock_guard lock(mutex_);
        return installed_;
    }

private:
    Journal& journal_;
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
    std::string installed_;
};

class UpdateCommands : public ::testing::Test {
protected:
    UpdateCommands() {
        shell->set_observer([this](const platform::headless::Record& r) {
            if (r.op == Op::emit) journal.add("event " + r.target + " " + r.detail.dump());
            if (r.op == Op::relaunch) journal.add("relaunch");
        });
        host.serve(archive_url, 200, std::string(update_archive));
        host.serve_manifest(manifest("0.2.0"));
    }

    UpdaterSetup setup() {
        return UpdaterSetup{
            .download_host = download_host,
            .target = "linux-x86_64-deb",
            .current_version = "0.1.0",
            .public_key = base64_encode(byte_view(public_key_file)),
            .fetch = host.fetch(),
            .installer = installer,
            .drain_session_work =
                [this] {
                    journal.add("drain");
                    if (on_drain) on_drain();
                },
            .reopen_session_work = [this] { journal.add("reopen"); },
            // As a build that installs in place; the package build's refusal has tests of its own.
            .self_update = true,
        };
    }

    std::optional<PendingUpdate> slot() {
        std::lock_guard lock(pending.slot_mutex);
        return pending.slot;
    }

    std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>();
    platform::App app{shell};
    FakeHost host;
    Journal journal;
    std::shared_ptr<RecordingInstaller> installer = std::make_shared<RecordingInstaller>(journal);
    std::function<void()> on_drain;
    Pending pending{setup()};
};

// An address on `host` of `bytes` bytes, ending in ".deb".
std::string longest_url(const std::string& host, std::size_t bytes) {
    const std::string base = "https://" + host + "/";
    return base + std::string(bytes - base.size() - 4, 'p') + ".deb";
}

// A host name whose decoding would cost time in proportion to the square of its length.
std::string hostile_url(std::size_t n) {
    return "https://xn--" + std::string(n, 'b') + "-" + std::string(n, 'a') + "/x.deb";
}

TEST(UpdateManifest, FeedAddressAndVersions) {
    EXPECT_EQ(update_feed_url("download.tavlin.ai", update_target),
              "https://download.tavlin.ai/tavlin-vault-linux-x86_64-deb-latest.json");
    EXPECT_EQ(UpdaterSetup::built_in().target, "linux-x86_64-deb");
    // The .deb is the package manager's to update.
    EXPECT_FALSE(self_updates("linux-x86_64-deb"));
    EXPECT_FALSE(UpdaterSetup::built_in().self_update);

    EXPECT_EQ(parse_release_version("0.9.22").value(), (ReleaseVersion{0, 9, 22}));
    EXPECT_EQ(parse_release_version("99.99.99").value(), (ReleaseVersion{99, 99, 99}));
    // Compared as numbers, not as text.
    EXPECT_GT(parse_release_version("0.10.0").value(), parse_release_version("0.9.22").value());
    for (std::string_view bad :
         {"1.2.3.4", "1.2", "100.0.0", "1.2.x", "", "1..2", " 1.2.3", "1.2.3 ", "v1.2.3", "1.2.-3"})
        EXPECT_FALSE(parse_release_version(bad)) << bad;
    EXPECT_EQ(parse_release_version("1.2").error().message,
              "version \"1.2\" is not MAJOR.MINOR.PATCH (each 0–99)");
}

TEST_F(UpdateCommands, CheckPassesANewerManifestThroughAndRemembersIt) {
    OrderedJson served = manifest("0.2.0");
    served["extra"] = {{"z", 1}, {"a", 2}};  // members the core does not know stay as served
    host.serve_manifest(served);

    auto answer = update_check(app, pending);
    ASSERT_TRUE(answer) << error_text(answer);
    OrderedJson expected = OrderedJson::object();
    expected["raw"] = served;
    expected["current_version"] = "0.1.0";
    expected["target"] = "linux-x86_64-deb";
    EXPECT_EQ(answer->dump(), expected.dump());

    auto held = slot();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->update.version, "0.2.0");
    EXPECT_EQ(held->update.archive_url, archive_url);
    EXPECT_FALSE(held->archive);
}

TEST_F(UpdateCommands, CheckAcceptsAnyPlainFileNameOnTheDownloadHost) {
    const std::vector<std::string> names = {"b",   "7",    "Tavlin-Vault_0.2.0.bin",
                                            "b..", "b-_.", std::string(128, 'b')};
    for (const std::string& name : names) {
        const std::string url = "https://" + download_host + "/" + name;
        host.serve_manifest(manifest("0.2.0", url));
        auto answer = update_check(app, pending);
        ASSERT_TRUE(answer) << name << ": " << error_text(answer);
        ASSERT_TRUE(slot()) << name;
        EXPECT_EQ(slot()->update.archive_url, url);
    }
}

TEST_F(UpdateCommands, CheckThatFindsNothingNewerForgetsTheRememberedUpdate) {
    ASSERT_TRUE(update_check(app, pending));
    ASSERT_TRUE(update_download(app, pending));
    for (std::string_view version : {"0.1.0", "0.0.9"}) {
        host.serve_manifest(manifest(std::string(version)));
        auto answer = update_check(app, pending);
        ASSERT_TRUE(answer) << error_text(answer);
        EXPECT_EQ(answer->dump(), R"({"raw":null,"current_version":"0.1.0","target":"linux-x86_64-deb"})");
        EXPECT_FALSE(slot());
    }
    EXPECT_EQ(error_text(update_download(app, pending)), "check for updates first");
    EXPECT_EQ(error_text(update_install(app, pending)), "check for updates first");
}

TEST_F(UpdateCommands, BrokenFeedFailsTheCheckAndKeepsTheRememberedUpdate) {
    ASSERT_TRUE(update_check(app, pending));
    ASSERT_TRUE(update_download(app, pending));

    auto with = [](std::string key, OrderedJson value) {
        OrderedJson m = manifest("0.3.0");
        if (value.is_discarded())
            m.erase(key);
        else
            m[key] = std::move(value);
        return m.dump();
    };
    const OrderedJson removed = OrderedJson(OrderedJson::value_t::discarded);
    const std::string not_a_file = "the release manifest's url is not a file on the download host";
    const auto serve_url_path = [&](std::string path) {
        return [&, path] { host.serve(feed_url, 200, with("url", "https://" + download_host + path)); };
    };
    struct Case {
        std::string name;
        std::function<void()> serve;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"status", [&] { host.serve(feed_url, 503, "", "Service Unavailable"); },
         "the update feed answered 503 Service Unavailable"},
        {"status without reason", [&] { host.serve(feed_url, 404, ""); },
         "the update feed answered 404 Not Found"},
        {"unreachable", [&] { host.unreachable(feed_url, "Could not resolve host"); },
         "the update feed could not be read: Could not resolve host"},
        {"not JSON", [&] { host.serve(feed_url, 200, "<html>"); }, "the release manifest is not valid JSON"},
        {"not a version", [&] { host.serve(feed_url, 200, with("version", "0.3")); },
         "version \"0.3\" is not MAJOR.MINOR.PATCH (each 0–99)"},
        {"version missing", [&] { host.serve(feed_url, 200, with("version", removed)); },
         "the release manifest is not valid: missing field `version`"},
        {"other target", [&] { host.serve(feed_url, 200, with("target", "darwin-x86_64")); },
         "the release manifest is for darwin-x86_64, not linux-x86_64-deb"},
        {"url on another host",
         [&] { host.serve(feed_url, 200, with("url", "https://example.com/tavlin-vault")); },
         "the release manifest's url is not a file on the download host"},
        {"url over http",
         [&] { host.serve(feed_url, 200, with("url", "http://" + download_host + "/tavlin-vault")); },
         "the release manifest's url is not a file on the download host"},
        {"url on another port",
         [&] { host.serve(feed_url, 200, with("url", "https://" + download_host + ":8443/tavlin-vault")); },
         "the release manifest's url is not a file on the download host"},
        {"url with a query", [&] { host.serve(feed_url, 200, with("url", archive_url + "?v=3")); },
         "the release manifest's url is not a file on the download host"},
        {"url in a folder",
         [&] { host.serve(feed_url, 200, with("url", "https://" + download_host + "/a/b")); },
         "the release manifest's url is not a file on the download host"},
        {"url with a user",
         [&] { host.serve(feed_url, 200, with("url", "https://u@" + download_host + "/b")); },
         "the release manifest's url is not a file on the download host"},
        // The file's name: letters, digits, '.', '_' and '-', at most 128 of them, a letter or digit first.
        {"url naming a hidden file", serve_url_path("/.b"), not_a_file},
        {"url naming an option", serve_url_path("/-b"), not_a_file},
        {"url naming an underscore first", serve_url_path("/_b"), not_a_file},
        {"url naming the folder", serve_url_path("/"), not_a_file},
        {"url with a space", serve_url_path("/a%20b"), not_a_file},
        {"url with a non-ASCII letter", serve_url_path("/caf\u00e9"), not_a_file},
        {"url naming 129 characters", serve_url_path("/" + std::string(129, 'b')), not_a_file},
        // Refused unread, as the feed's body may be a megabyte.
        {"url with a hostile host of half a megabyte",
         [&] { host.serve(feed_url, 200, with("url", hostile_url(1 << 18))); }, not_a_file},
        {"url with a hostile host of a megabyte",
         [&] { host.serve(feed_url, 200, with("url", hostile_url((1 << 19) - 1024))); }, not_a_file},
        {"signature empty", [&] { host.serve(feed_url, 200, with("signature", "")); },
         "the release manifest carries no signature"},
        {"signature missing", [&] { host.serve(feed_url, 200, with("signature", removed)); },
         "the release manifest is not valid: missing field `signature`"},
    };
    for (const auto& c : cases) {
        c.serve();
        auto answer = update_check(app, pending);
        EXPECT_TRUE(error_text(answer).starts_with(c.error)) << c.name << ": " << error_text(answer);
        auto held = slot();
        ASSERT_TRUE(held) << c.name;
        EXPECT_EQ(held->update.version, "0.2.0") << c.name;
        EXPECT_TRUE(held->archive) << c.name;
    }
}

TEST_F(UpdateCommands, AKeyThatDoesNotReadFailsEveryCommandThatNeedsIt) {
    UpdaterSetup broken = setup();
    broken.public_key = "bm90IGEga2V5";  // "not a key"
    Pending with_broken_key(std::move(broken));
    EXPECT_TRUE(error_text(update_check(app, with_broken_key))
                    .starts_with("the update verification key is not valid"));
    EXPECT_FALSE(with_broken_key.slot);
}

TEST_F(UpdateCommands, DownloadFetchesOnceAndASecondCheckOfTheSameReleaseKeepsTheArchive) {
    EXPECT_EQ(error_text(update_download(app, pending)), "check for updates first");
    EXPECT_EQ(host.hits(archive_url), 0);

    ASSERT_TRUE(update_check(app, pending));
    ASSERT_TRUE(update_download(app, pending)) << error_text(update_download(app, pending));
    ASSERT_TRUE(update_download(app, pending));
    ASSERT_TRUE(update_check(app, pending));
    ASSERT_TRUE(update_download(app, pending));
    EXPECT_EQ(host.hits(archive_url), 1);
    EXPECT_EQ(slot()->archive, to_bytes(update_archive));

    // Another release replaces it, archive and all.
    host.serve_manifest(manifest("0.3.0"));
    ASSERT_TRUE(update_check(app, pending));
    EXPECT_EQ(slot()->update.version, "0.3.0");
    EXPECT_FALSE(slot()->archive);
}

TEST_F(UpdateCommands, DownloadThatFailsKeepsTheUpdateWithoutArchive) {
    std::string tampered(update_archive);
    tampered.back() = '!';
    struct Case {
        std::string name;
        std::function<void()> serve;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"status", [&] { host.serve(archive_url, 404, "", "Not Found"); },
         "Download request failed with status: 404 Not Found"},
        {"status without reason", [&] { host.serve(archive_url, 503, ""); },
         "Download request failed with status: 503 Service Unavailable"},
        {"tampered archive", [&] { host.serve(archive_url, 200, tampered); },
         "the update's signature did not verify: the signature does not match the signed file"},
        {"signed by another key",
         [&] {
             host.serve(archive_url, 200, std::string(message));
             host.serve_manifest(manifest("0.2.0", archive_url, signature_field(other_key_signature)));
         },
         "the update's signature did not verify: the signature was made by key CB5AC1BDF7D72616"},
        {"signature of another file",
         [&] { host.serve_manifest(manifest("0.2.0", archive_url, signature_field(prehashed_signature))); },
         "the update's signature did not verify: the signature does not match the signed file"},
        {"signature not base64", [&] { host.serve_manifest(manifest("0.2.0", archive_url, "%%%")); },
         "the update's signature is not base64"},
        {"signature not minisign",
         [&] { host.serve_manifest(manifest("0.2.0", archive_url, signature_field("x"))); },
         "the update's signature is not valid: a minisign signature is four lines"},
    };
    for (const auto& c : cases) {
        host.serve(archive_url, 200, std::string(update_archive));
        host.serve_manifest(manifest("0.2.0"));
        c.serve();
        ASSERT_TRUE(update_check(app, pending)) << c.name;
        auto answer = update_download(app, pending);
        EXPECT_TRUE(error_text(answer).starts_with(c.error)) << c.name << ": " << error_text(answer);
        auto held = slot();
        ASSERT_TRUE(held) << c.name;
        EXPECT_FALSE(held->archive) << c.name;
    }
}

TEST_F(UpdateCommands, InstallDrainsInstallsLocksAndRestartsInThatOrder) {
    ASSERT_TRUE(update_check(app, pending));
    auto answer = update_install(app, pending);  // fetches the archive itself
    ASSERT_TRUE(answer) << error_text(answer);
    EXPECT_EQ(installer->installed(), update_archive);
    EXPECT_EQ(journal.steps(),
              (std::vector<std::string>{"drain", "install", "event vault-lock \"quit\"", "relaunch"}));
    EXPECT_FALSE(slot());
    EXPECT_FALSE(pending.installing.load());
}

TEST_F(UpdateCommands, InstallBeforeACheckChangesNothing) {
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(error_text(update_install(app, pending)), "check for updates first");
    EXPECT_TRUE(journal.steps().empty());
    EXPECT_FALSE(pending.installing.load());
}

TEST_F(UpdateCommands, PackageBuildRefusesToInstallAndChangesNothing) {
    UpdaterSetup package = setup();
    package.self_update = false;
    Pending package_pending(std::move(package));
    const std::string refusal(update_texts::package_build);

    EXPECT_EQ(error_text(update_install(app, package_pending)), refusal);  // before a check too
    ASSERT_TRUE(update_check(app, package_pending));
    EXPECT_EQ(error_text(update_install(app, package_pending)), refusal);
    EXPECT_EQ(host.hits(archive_url), 0);  // nothing fetched for it
    ASSERT_TRUE(update_download(app, package_pending));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(error_text(update_install(app, package_pending)), refusal);

    EXPECT_TRUE(journal.steps().empty());  // no drain, no install, no lock, no restart
    EXPECT_EQ(installer->installed(), "");
    EXPECT_FALSE(package_pending.installing.load());
    std::lock_guard lock(package_pending.slot_mutex);
    ASSERT_TRUE(package_pending.slot && package_pending.slot->archive);
    EXPECT_EQ(package_pending.slot->update.version, "0.2.0");
}

TEST_F(UpdateCommands, FailedInstallPutsTheUpdateBackAndReopensSessionWork) {
    ASSERT_TRUE(update_check(app, pending));
    ASSERT_TRUE(update_download(app, pending));

    // The archive is verified again at install: bytes changed after the download are refused.
    {
        std::lock_guard lock(pending.slot_mutex);
        pending.slot->archive->back() ^= 1;
    }
    auto answer = update_install(app, pending);
    EXPECT_TRUE(error_text(answer).starts_with("the update's signature did not verify"))
        << error_text(answer);
    EXPECT_EQ(journal.steps(), (std::vector<std::string>{"drain", "reopen"}));
    ASSERT_TRUE(slot() && slot()->archive);
    EXPECT_EQ(installer->installed(), "");
    {
        std::lock_guard lock(pending.slot_mutex);
        pending.slot->archive->back() ^= 1;
    }

    // The installer refuses: same put-back, and a retry needs no second download.
    installer->fail_with("the disk is full");
    EXPECT_EQ(error_text(update_install(app, pending)), "the disk is full");
    EXPECT_EQ(journal.steps().back(), "reopen");
    ASSERT_TRUE(slot() && slot()->archive);
    EXPECT_FALSE(pending.installing.load());

    installer->fail_with(std::nullopt);
    ASSERT_TRUE(update_install(app, pending));
    EXPECT_EQ(installer->installed(), update_archive);
    EXPECT_EQ(host.hits(archive_url), 1);
}

TEST_F(UpdateCommands, DownloadFailureDuringInstallDoesNotDrain) {
    ASSERT_TRUE(update_check(app, pending));
    host.serve(archive_url, 503, "", "Service Unavailable");
    EXPECT_EQ(error_text(update_install(app, pending)),
              "Download request failed with status: 503 Service Unavailable");
    EXPECT_TRUE(journal.steps().empty());
    ASSERT_TRUE(slot());
    EXPECT_FALSE(slot()->archive);
    EXPECT_FALSE(pending.installing.load());
}

TEST_F(UpdateCommands, OneInstallAtATimeAndAnUpdateCheckedMeanwhileWins) {
    ASSERT_TRUE(update_check(app, pending));
    std::promise<void> draining;
    std::promise<void> release;
    auto released = release.get_future().share();
    on_drain = [&] {
        draining.set_value();
        released.wait();
    };
    installer->fail_with("the disk is full");

    auto first = std::async(std::launch::async, [&] { return update_install(app, pending); });
    draining.get_future().wait();
    EXPECT_EQ(error_text(update_install(app, pending)),
              "This update is already being installed. Wait until it's done.");
    // While the install holds the update, the slot is empty and a check may fill it.
    host.serve_manifest(manifest("0.3.0"));
    ASSERT_TRUE(update_check(app, pending));
    release.set_value();

    EXPECT_EQ(error_text(first.get()), "the disk is full");
    EXPECT_FALSE(pending.installing.load());
    EXPECT_EQ(slot()->update.version, "0.3.0");  // the taken 0.2.0 was dropped

    on_drain = nullptr;
    installer->fail_with(std::nullopt);
    ASSERT_TRUE(update_install(app, pending));
    EXPECT_EQ(installer->installed(), update_archive);
}

TEST_F(UpdateCommands, RestartThatFailsLeavesTheInstalledUpdateAndSaysWhy) {
    ASSERT_TRUE(update_check(app, pending));
    shell->fail(Op::relaunch, "cannot start the program again");
    EXPECT_EQ(error_text(update_install(app, pending)), "cannot start the program again");
    EXPECT_EQ(installer->installed(), update_archive);
    EXPECT_EQ(journal.steps().back(), "reopen");
    EXPECT_FALSE(slot());
    EXPECT_FALSE(pending.installing.load());
}

// Addresses refused before anything is fetched or opened. update_open_download's fetch and
// checksum run against a real HTTPS server (UpdateFeedServer below).
TEST_F(UpdateCommands, DownloadAddressesAreCheckedBeforeAnythingHappens) {
    const std::string h = download_host;
    struct Case {
        std::string url;
        std::string error;  // of both commands; "" where open_download accepts it
        std::string deb_error = "";
    };
    const std::vector<Case> cases = {
        {"", "not a URL"},
        {h + "/x.deb", "not a URL"},
        {"https://", "not a URL"},
        {"http://" + h + "/x.deb", "not the download host"},
        {"ftp://" + h + "/x.deb", "not the download host"},
        {"file:///tmp/x.deb", "not the download host"},
        {"https://example.com/x.deb", "not the download host"},
        {"https://" + h + ".example.com/x.deb", "not the download host"},
        {"https://" + h + "./x.deb", "not the download host"},
        {"https://" + h + "/x.rpm", "", "not a .deb"},
        {"https://" + h + "/x#x.deb", "", "not a .deb"},
        {"https://" + h + "/x?name=x.deb", "", "not a .deb"},
        {"https://" + h + "/x.DEB", "", "not a .deb"},
        {"https://" + h + "/x.deb/", "", "not a .deb"},
        // 8 KiB at most (the longest is opened below), and a host whose decoding costs the square
        // of its length is refused unread, at half a megabyte and at one.
        {longest_url(h, kMaxUrlBytes + 1), "not a URL"},
        {hostile_url(1 << 18), "not a URL"},
        {hostile_url(1 << 19), "not a URL"},
    };
    std::size_t accepted = 0;
    for (const auto& c : cases) {
        const std::string deb_error = c.error.empty() ? c.deb_error : c.error;
        EXPECT_EQ(error_text(update_open_download(app, c.url, std::string(64, '0'))), deb_error) << c.url;
        auto opened = open_download(app, c.url);
        if (c.error.empty()) {
            EXPECT_TRUE(opened) << c.url << ": " << error_text(opened);
            ++accepted;
        } else {
            EXPECT_EQ(error_text(opened), c.error) << c.url;
        }
    }
    // Only open_download's accepted addresses reached the opener.
    EXPECT_EQ(shell->records_of(Op::open).size(), accepted);

    const std::string longest = longest_url(h, kMaxUrlBytes);
    ASSERT_TRUE(open_download(app, longest));
    EXPECT_EQ(shell->records_of(Op::open).back().target, longest);
}

TEST_F(UpdateCommands, OpenDownloadOpensTheNormalisedAddress) {
    ASSERT_TRUE(open_download(app, "https://DOWNLOAD.tavlin.ai/releases/tavlin vault.deb"));
    auto opened = shell->records_of(Op::open);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].target, "https://download.tavlin.ai/releases/tavlin%20vault.deb");

    shell->fail(Op::open, "no browser");
    EXPECT_EQ(error_text(open_download(app, "https://download.tavlin.ai/")), "no browser");
}

// ---------------------------------------------------------------------------------------------
// Installing over an executable

constexpr std::string_view install_dir_prefix = "tavlin-update-test-";

TEST(Installer, ReplacesTheExecutableWhole) {
    const TempDir dir(install_dir_prefix);
    const fs::path target = dir.path() / "tavlin-vault";
    write_bytes(target,
                "\x7f"
                "ELF old");
    fs::permissions(target, fs::perms::owner_all);
    const mode_t old_umask = ::umask(077);

    platform::ExecutableInstaller installer(target);
    auto installed = installer.install(byte_view(update_archive));
    ::umask(old_umask);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(read_bytes(target), update_archive);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              1);  // no leftovers
}

TEST(Installer, RefusalsLeaveTheInstalledProgramAlone) {
    const TempDir dir(install_dir_prefix);
    const fs::path target = dir.path() / "tavlin-vault";
    write_bytes(target,
                "\x7f"
                "ELF old");

    auto not_a_program = platform::ExecutableInstaller(target).install(byte_view("!<arch>\ndebian-binary"));
    ASSERT_FALSE(not_a_program);
    EXPECT_EQ(not_a_program.error().message, "the update is not a Linux program, so nothing was installed");
    EXPECT_EQ(read_bytes(target),
              "\x7f"
              "ELF old");

    const fs::path nowhere = dir.path() / "missing" / "tavlin-vault";
    auto unwritable = platform::ExecutableInstaller(nowhere).install(byte_view(update_archive));
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().message,
              "the update could not be written to " + nowhere.string() + ": No such file or directory");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Installer, FindsTheRunningExecutable) {
    auto exe = platform::running_executable();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "tavlin_tests");
}

// ---------------------------------------------------------------------------------------------
// Against a real HTTPS feed: tests/e2e/update_feed.py makes a test CA, a release key and
// signatures with the minisign tool, serves them, points the download host at its server through
// the test hooks and runs this suite. Run any other way, it is skipped.

class UpdateFeedServer : public ::testing::Test {
protected:
    static constexpr std::string_view release = "9.0.0";
    static constexpr std::string_view before =
        "\x7f"
        "ELF installed before";

    void SetUp() override {
        const char* dir = std::getenv("TAVLIN_TEST_FEED_DIR");
        if (dir == nullptr) GTEST_SKIP() << "needs the feed that tests/e2e/update_feed.py serves";
        feed = dir;
        target = install_dir.path() / "tavlin-vault";
        renew();
    }
    void TearDown() override { credentials::reopen_session_work(); }

    // A fresh application state and the program as installed before any update: by default as a
    // build that installs in place, else as this package build is.
    void renew(bool self_update = true) {
        write_bytes(target, std::string(before));
        UpdaterSetup setup = UpdaterSetup::built_in();  // the key comes from the test hook
        setup.installer = std::make_shared<platform::ExecutableInstaller>(target);
        setup.self_update = self_update;
        pending = std::make_unique<Pending>(std::move(setup));
        shell = std::make_shared<HeadlessShell>();
        app = std::make_unique<platform::App>(shell);
    }

    OrderedJson publish(std::string_view file, std::string_view signature_file) {
        OrderedJson m = manifest(std::string(release), "https://" + download_host + "/" + std::string(file),
                                 base64_encode(byte_view(read_bytes(feed / signature_file))));
        write_bytes(feed / "tavlin-vault-linux-x86_64-deb-latest.json", m.dump());
        return m;
    }

    std::optional<PendingUpdate> slot() {
        std::lock_guard lock(pending->slot_mutex);
        return pending->slot;
    }

    bool locked_for_quit() const {
        for (const auto& r : shell->records_of(Op::emit))
            if (r.target == "vault-lock" && r.detail == "quit") return true;
        return false;
    }

    fs::path feed;
    TempDir install_dir{install_dir_prefix};
    fs::path target;
    std::unique_ptr<Pending> pending;
    std::shared_ptr<HeadlessShell> shell;
    std::unique_ptr<platform::App> app;
};

TEST_F(UpdateFeedServer, CheckDownloadAndInstallIntoTheInstallPath) {
    for (std::string_view signature : {"update.bin.minisig", "update.bin.legacy.minisig"}) {
        SCOPED_TRACE(std::string(signature));
        renew();
        const OrderedJson served = publish("update.bin", signature);

        auto checked = update_check(*app, *pending);
        ASSERT_TRUE(checked) << error_text(checked);
        EXPECT_EQ((*checked)["raw"].dump(), served.dump());
        EXPECT_EQ((*checked)["current_version"], TAVLIN_VERSION);
        auto downloaded = update_download(*app, *pending);
        ASSERT_TRUE(downloaded) << error_text(downloaded);
        auto installed = update_install(*app, *pending);
        ASSERT_TRUE(installed) << error_text(installed);

        EXPECT_EQ(read_bytes(target), read_bytes(feed / "update.bin"));
        EXPECT_TRUE(locked_for_quit());
        EXPECT_EQ(shell->records_of(Op::relaunch).size(), 1u);
        EXPECT_TRUE(credentials::pending_work().draining());  // the restart is left to come
        credentials::reopen_session_work();
    }
}

TEST_F(UpdateFeedServer, BadArchiveOrSignatureFailsTheInstallAndKeepsTheUpdate) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"tampered.bin", "update.bin.minisig"},
        {"update.bin", "update.bin.other-key.minisig"},
        {"update.bin", "update.bin.edited.minisig"},
    };
    for (const auto& [file, signature] : cases) {
        SCOPED_TRACE(std::string(file) + " with " + std::string(signature));
        renew();
        publish(file, signature);
        ASSERT_TRUE(update_check(*app, *pending));
        auto installed = update_install(*app, *pending);
        EXPECT_TRUE(error_text(installed).starts_with("the update's signature did not verify"))
            << error_text(installed);
        EXPECT_TRUE(slot());
        EXPECT_EQ(read_bytes(target), before);
        EXPECT_FALSE(credentials::pending_work().draining());
        EXPECT_FALSE(locked_for_quit());
    }

    // Changed between download and install: refused by the install's own check, after the drain.
    renew();
    publish("update.bin", "update.bin.minisig");
    ASSERT_TRUE(update_check(*app, *pending));
    ASSERT_TRUE(update_download(*app, *pending));
    {
        std::lock_guard lock(pending->slot_mutex);
        pending->slot->archive->back() ^= 1;
    }
    EXPECT_TRUE(
        error_text(update_install(*app, *pending)).starts_with("the update's signature did not verify"));
    ASSERT_TRUE(slot());
    EXPECT_TRUE(slot()->archive);
    EXPECT_EQ(read_bytes(target), before);
    EXPECT_FALSE(credentials::pending_work().draining());  // session work was reopened
}

TEST_F(UpdateFeedServer, SecondInstallWhileOneRunsIsRefused) {
    publish("update.bin", "update.bin.minisig");
    ASSERT_TRUE(update_check(*app, *pending));

    // Session work in flight holds the first install in its drain.
    auto work = credentials::pending_work().enter();
    ASSERT_TRUE(work);
    auto first = std::async(std::launch::async, [&] { return update_install(*app, *pending); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!credentials::pending_work().draining() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    ASSERT_TRUE(credentials::pending_work().draining());

    EXPECT_EQ(error_text(update_install(*app, *pending)),
              "This update is already being installed. Wait until it's done.");
    work.reset();  // the work ends; the drain returns at once
    auto installed = first.get();
    ASSERT_TRUE(installed) << error_text(installed);
    EXPECT_EQ(read_bytes(target), read_bytes(feed / "update.bin"));
}

// The package build with a downloaded release and a read-only install path: the refusal, and the
// installed program and its folder exactly as they were.
TEST_F(UpdateFeedServer, PackageBuildLeavesTheInstallPathAlone) {
    renew(false);
    publish("update.bin", "update.bin.minisig");
    ASSERT_TRUE(update_check(*app, *pending));
    ASSERT_TRUE(update_download(*app, *pending));
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(install_dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    struct stat before_install {};
    ASSERT_EQ(::stat(target.c_str(), &before_install), 0);

    auto installed = update_install(*app, *pending);
    struct stat after_install {};
    ASSERT_EQ(::stat(target.c_str(), &after_install), 0);
    fs::permissions(install_dir.path(), fs::perms::owner_all);
    EXPECT_EQ(error_text(installed), update_texts::package_build);
    EXPECT_EQ(read_bytes(target), before);
    EXPECT_EQ(after_install.st_ino, before_install.st_ino);
    EXPECT_EQ(after_install.st_mode, before_install.st_mode);
    EXPECT_EQ(after_install.st_mtim.tv_sec, before_install.st_mtim.tv_sec);
    EXPECT_EQ(after_install.st_mtim.tv_nsec, before_install.st_mtim.tv_nsec);
    EXPECT_EQ(std::distance(fs::directory_iterator(install_dir.path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(locked_for_quit());
    EXPECT_TRUE(shell->records_of(Op::relaunch).empty());
    EXPECT_FALSE(credentials::pending_work().draining());
    EXPECT_TRUE(slot() && slot()->archive);
}

TEST_F(UpdateFeedServer, DownloadNeedsACheckAndAnArchiveThatIsThere) {
    EXPECT_EQ(error_text(update_download(*app, *pending)), "check for updates first");
    publish("missing.bin", "update.bin.minisig");
    ASSERT_TRUE(update_check(*app, *pending));
    auto downloaded = update_download(*app, *pending);
    EXPECT_TRUE(error_text(downloaded).starts_with("Download request failed with status: 404"))
        << error_text(downloaded);
}

TEST_F(UpdateFeedServer, PackageDownloadIsCheckedThenOpenedFromAPrivateDirectory) {
    const std::string deb = "tavlin-vault_" + std::string(release) + "_amd64.deb";
    const std::string url = "https://" + download_host + "/" + deb;
    const std::string body = read_bytes(feed / deb);
    const std::string digest = hex_encode(sha256(byte_view(body)).value());

    std::string wrong = digest;
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    EXPECT_EQ(error_text(update_open_download(*app, url, wrong)),
              "the download did not match its checksum; nothing was installed");
    EXPECT_EQ(error_text(update_open_download(*app, url, " " + digest)),
              "the download did not match its checksum; nothing was installed");
    auto missing = update_open_download(*app, "https://" + download_host + "/missing.deb", digest);
    EXPECT_TRUE(error_text(missing).starts_with("the download failed with status 404"))
        << error_text(missing);
    for (const std::string& refused : {"http://" + download_host + "/" + deb, "https://example.com/" + deb,
                                       "https://" + download_host + "/update.bin#x.deb"})
        EXPECT_FALSE(update_open_download(*app, refused, digest)) << refused;
    EXPECT_TRUE(shell->records_of(Op::open).empty());

    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto opened = update_open_download(*app, url, upper);
    ASSERT_TRUE(opened) << error_text(opened);
    auto records = shell->records_of(Op::open);
    ASSERT_EQ(records.size(), 1u);
    const fs::path file = records[0].target;
    EXPECT_EQ(file.filename(), deb);
    // The download's folder must be one the code made in the temporary folder before this test
    // deletes it.
    ASSERT_EQ(file.parent_path().parent_path(), fs::temp_directory_path());
    EXPECT_EQ(read_bytes(file), body);
    struct stat st {};
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second download of the same name gets a directory of its own.
    ASSERT_TRUE(update_open_download(*app, url, digest));
    records = shell->records_of(Op::open);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_NE(records[1].target, records[0].target);
    ASSERT_EQ(fs::path(records[1].target).parent_path().parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(test_support::remove_tree(file.parent_path()));
    EXPECT_TRUE(test_support::remove_tree(fs::path(records[1].target).parent_path()));
}

}  // namespace
}  // namespace tavlin::app
