// The self-updater: checking the feed, downloading and installing a verified update, the manual
// download of the .deb package, and the build's identity that the update check reports.
//
// The feed is one JSON release manifest per target on the maker's download host. Its `url` names
// the update itself (the new executable) and `signature` the standard base64 of that file's
// minisign signature file; both are checked here before anything is fetched or installed. Every
// other member is the page's to read.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/http_client.hpp"
#include "app/minisign.hpp"
#include "core/bytes.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "platform/installer.hpp"
#include "platform/shell.hpp"

namespace tavlin::app {

// The texts the page is answered with.
namespace update_texts {
inline constexpr std::string_view check_first = "check for updates first";
inline constexpr std::string_view already_installing =
    "This update is already being installed. Wait until it's done.";
inline constexpr std::string_view download_failed = "Download request failed with status: ";
inline constexpr std::string_view not_a_url = "not a URL";
inline constexpr std::string_view not_download_host = "not the download host";
inline constexpr std::string_view not_a_deb = "not a .deb";
inline constexpr std::string_view checksum_differs =
    "the download did not match its checksum; nothing was installed";
inline constexpr std::string_view package_build =
    "Tavlin Zuzid was installed from a .deb package, which is not updated in place, so nothing was changed. "
    "Download the new .deb package and open it to update.";
}  // namespace update_texts

// This build's target: a .deb package, which the page offers as a download rather than
// installing in place.
inline constexpr std::string_view update_target = "linux-x86_64-deb";

// Whether a build of `target` replaces its own program when it updates. A .deb package's files
// are the package manager's: that build is updated by installing the new package.
bool self_updates(std::string_view target);

// "https://<host>/tavlin-vault-<target>-latest.json".
std::string update_feed_url(std::string_view download_host, std::string_view target);

// A release version "MAJOR.MINOR.PATCH", each part one or two decimal digits.
struct ReleaseVersion {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    friend auto operator<=>(const ReleaseVersion&, const ReleaseVersion&) = default;
};
Result<ReleaseVersion> parse_release_version(std::string_view text);

// A newer release the feed offers.
struct FoundUpdate {
    std::string version;
    std::string archive_url;
    std::string signature;  // base64 of the minisign signature file
    OrderedJson manifest;   // as the feed served it
};

// The remembered update, with the verified archive once it has been fetched.
struct PendingUpdate {
    FoundUpdate update;
    std::optional<Bytes> archive;
};

using HttpFetch = std::function<Result<HttpResponse>(const std::string& url, const HttpGetOptions& options)>;

// What the updater works with. `built_in` is this build's: the configured download host and
// verification key, the running version, HTTPS through http_get, the running executable as the
// install place, and the process's session-work gate. Test-hook builds take the key from
// TAVLIN_TEST_UPDATE_KEY when it is set.
struct UpdaterSetup {
    std::string download_host;
    std::string target;
    std::string current_version;
    std::string public_key;  // standard base64 of a minisign public-key file
    HttpFetch fetch;
    std::shared_ptr<platform::Installer> installer;
    std::function<void()> drain_session_work;
    std::function<void()> reopen_session_work;
    // Installs in place; false for a package build, whose update_install changes nothing.
    bool self_update = false;

    static UpdaterSetup built_in();
};

// The updater, once its key has been read. Failures carry the text the page is answered with.
// It refers to its setup, which must outlive it (Pending keeps both side by side); a temporary
// setup is refused at compile time.
class Updater {
public:
    static Result<Updater> build(const UpdaterSetup& setup);
    static Result<Updater> build(const UpdaterSetup&& setup) = delete;

    // The release the feed offers when it is newer than the running version, else none.
    Result<std::optional<FoundUpdate>> check() const;
    // Fetches the archive and verifies its signature.
    Result<Bytes> download(const FoundUpdate& update) const;
    // Verifies the signature again and installs the archive.
    Result<void> install(const FoundUpdate& update, ByteView archive) const;

private:
    Updater(const UpdaterSetup& setup, MinisignPublicKey key);
    Result<void> verify(const FoundUpdate& update, ByteView archive) const;

    const UpdaterSetup* setup_;
    MinisignPublicKey key_;
};

// Managed state: the update the last check found, with its archive once fetched, and whether an
// install is under way. Starts with neither.
struct Pending {
    Pending();
    explicit Pending(UpdaterSetup setup);
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;

    const UpdaterSetup setup;
    // Built once from `setup`, which is declared first and so is made before it; a key that does
    // not read fails every command that needs the updater with the same text.
    const Result<Updater> updater;
    // Held by update_download for its whole download, so a check or install waits for it.
    std::mutex slot_mutex;
    std::optional<PendingUpdate> slot;
    std::atomic<bool> installing{false};
};

// Accepts only https on exactly the download host; fails with "not a URL" (also for a text over
// kMaxUrlBytes, which is not read) or "not the download host".
Result<Url> check_download_url(std::string_view text, std::string_view download_host);

// Page commands of the updater.
CommandResult<OrderedJson> update_check(platform::App& app, Pending& pending);
CommandResult<void> update_download(platform::App& app, Pending& pending);
// Restarts the application on success, so the page normally sees no answer. A build that does
// not update itself in place refuses at once and changes nothing.
CommandResult<void> update_install(platform::App& app, Pending& pending);
// Fetches a .deb from the download host, checks its SHA-256 and opens it with the system.
CommandResult<void> update_open_download(platform::App& app, std::string url, std::string sha256);
// Opens an address on the download host in the person's browser. A task of the worker pool, not
// of the event loop: it waits for the opener's answer.
CommandResult<void> open_download(platform::App& app, std::string url);

}  // namespace tavlin::app
