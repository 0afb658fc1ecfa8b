/*
 * Finds, fetches, verifies and installs a release, and opens package downloads for the page.
 * update_check reads the feed's manifest and remembers a newer release in pending.slot;
 * update_download adds the verified archive; update_install takes the slot, fetches the archive if
 * it is still absent, drains session work, installs and relaunches. A check must therefore come
 * first. slot_mutex guards the slot, and the installing flag lets one install run at a time.
 * update_open_download and open_download use neither: they check the page's address against the
 * download host and give the opener a file or the address.
 */
#include "app/update.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/files.hpp"
#include "core/sys.hpp"
#include "core/words.hpp"
#include "credentials/session.hpp"
#include "tavlin_config.hpp"

namespace tavlin::app {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view update_failed_code = "update_failed";

// The manifest is a few hundred bytes; the update and the package are programs.
const HttpGetOptions feed_options{
    .max_body_bytes = 1024 * 1024,
    .stall_timeout = std::chrono::seconds(30),
    .total_timeout = std::chrono::seconds(60),
};
// Just the body limit, 536870912 bytes, is set here; the feed's 60-second total does not apply to
// these far larger transfers.
const HttpGetOptions download_options{.max_body_bytes = std::size_t{512} * 1024 * 1024};

// A file on the feed host: "/" and one name, a letter or digit first, at most 128 characters.
constexpr std::size_t max_feed_file_name = 128;

Failure update_failure(std::string message) {
    return failure_with_message(update_failed_code, std::move(message));
}

// The updater's failures reach the page as their sentence alone.
CommandError page_error(const Failure& f) {
    return text_error(f.message);
}

bool is_success(const HttpResponse& response) {
    return response.status >= 200 && response.status < 300;
}

bool is_feed_file_name(std::string_view name) {
    // A result from check_plain_name means the name was refused. The empty test must come before
    // front() below, which is undefined on an empty view. The length limit is inclusive: 128
    // characters pass, 129 do not.
    if (name.empty() || name.size() > max_feed_file_name || check_plain_name(name)) return false;
    // Plain, and a letter or digit first: no "..", no hidden file, nothing read as an option.
    const char first = name.front();
    return first != '.' && first != '_' && first != '-';
}

// Only a plain file of the download host itself may be fetched as an update: an address the
// manifest points elsewhere (another host or port, a query, credentials, a deeper path) is refused.
bool is_feed_file_url(std::string_view text, std::string_view download_host) {
    // The length is tested first, so an overlong address is never parsed.
    if (text.size() > kMaxUrlBytes) return false;
    auto url = parse_url(text);
    if (!url || url->scheme != "https" || url->host != download_host || url->port || !url->username.empty() ||
        !url->password.empty() || url->query || url->fragment)
        return false;
    // starts_with also guards substr(1), which would throw on an empty path.
    return url->path.starts_with('/') && is_feed_file_name(std::string_view(url->path).substr(1));
}

// Gives "b.deb" for "/a/b.deb", the whole text when there is no slash, and an empty view when the
// path ends in one. The result points into `path`, so a caller that outlives the path must copy
// it.
std::string_view last_path_segment(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A new directory of our own (0700) under the system's temporary directory, so the downloaded
// package can neither be swapped by another user nor land on a file somebody placed there.
sys::IoResult<fs::path> make_private_download_dir() {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    // mkdtemp writes the chosen name over the six X's in place, so it needs this mutable string
    // and the X's must stay last.
    std::string name = (base / "tavlin-download-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return sys::last_error();
    return fs::path(name);
}

sys::IoResult<void> write_new_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL makes the open fail when the name already exists, a symbolic link included, so
    // nothing is ever overwritten or followed.
    auto fd = TRY(sys::open(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
    TRY(sys::write_all(fd.get(), bytes));
    // The result of close is passed on because some file systems report a failed write only there.
    return fd.close();
}

// Clears `installing` however update_install ends, the dropping of its task included.
class InstallingFlag {
public:
    // Construct it only after winning the exchange on the flag: the destructor clears the flag
    // unconditionally, so a refused caller holding one would unlock the install still running.
    // Copying is deleted for the same reason, as a copy's end would clear it early.
    explicit InstallingFlag(std::atomic<bool>& flag) : flag_(flag) {}
    InstallingFlag(const InstallingFlag&) = delete;
    InstallingFlag& operator=(const InstallingFlag&) = delete;
    ~InstallingFlag() { flag_.store(false); }

private:
    std::atomic<bool>& flag_;
};

}  // namespace

// For target "x" the file is "tavlin-vault-x-latest.json". Host and target are inserted without
// escaping, so both must already be fit for an address.
std::string update_feed_url(std::string_view download_host, std::string_view target) {
    return "https://" + std::string(download_host) + "/tavlin-vault-" + std::string(target) + "-latest.json";
}

bool self_updates(std::string_view target) {
    return target != update_target;
}

// Reads three groups of one or two digits with a dot between them, and nothing before or after:
// "1.10.3" gives {1, 10, 3}, while "1.2", "1.2.3-rc" and " 1.2.3" are refused. A leading zero is
// accepted, so "01.2.3" reads as {1, 2, 3}.
Result<ReleaseVersion> parse_release_version(std::string_view text) {
    // Dumping the text as JSON quotes and escapes it for the message. The replace handler matters
    // because the text comes from the feed: with the default one, invalid UTF-8 would throw.
    auto refuse = [&] {
        return std::unexpected(update_failure(
            "version " + Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace) +
            " is not MAJOR.MINOR.PATCH (each 0–99)"));
    };
    unsigned parts[3] = {};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != '.') return refuse();
            ++at;
        }
        std::size_t digits = 0;
        // Takes up to three digits so that a third one is noticed: "100" leaves digits at 3 and is
        // refused below. The cap also keeps the sum at 999 or less, so a long run of digits cannot
        // overflow.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 3) {
            parts[i] = parts[i] * 10 + static_cast<unsigned>(text[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > 2) return refuse();
    }
    // Catches whatever follows the third number, such as a fourth ".4".
    if (at != text.size()) return refuse();
    return ReleaseVersion{parts[0], parts[1], parts[2]};
}

UpdaterSetup UpdaterSetup::built_in() {
    UpdaterSetup setup{
        .download_host = config::download_host,
        .target = std::string(update_target),
        .current_version = TAVLIN_VERSION,
        .public_key = config::update_public_key,
        .fetch = [](const std::string& url, const HttpGetOptions& options) { return http_get(url, options); },
        .installer = platform::make_default_installer(),
        .drain_session_work = credentials::drain_session_work,
        .reopen_session_work = credentials::reopen_session_work,
        .self_update = self_updates(update_target),
    };
#ifdef TAVLIN_TEST_HOOKS
    // An unset or empty variable leaves the configured key in place.
    if (const char* key = std::getenv("TAVLIN_TEST_UPDATE_KEY"); key != nullptr && *key != '\0')
        setup.public_key = key;
#endif
    return setup;
}

// ---------------------------------------------------------------------------------------------
// The self-updater

Updater::Updater(const UpdaterSetup& setup, MinisignPublicKey key) : setup_(&setup), key_(std::move(key)) {}

// The Updater keeps a pointer to `setup`, not a copy, so the setup must outlive it and stay at the
// same address.
Result<Updater> Updater::build(const UpdaterSetup& setup) {
    auto key = decode_minisign_public_key(setup.public_key);
    if (!key)
        return std::unexpected(
            update_failure("the update verification key is not valid: " + key.error().message));
    return Updater(setup, std::move(*key));
}

// Three outcomes: a failure, an empty optional when the feed offers nothing newer, or the update.
// Target, url and signature are examined only for a newer version, so a manifest for the running
// version passes without them.
Result<std::optional<FoundUpdate>> Updater::check() const {
    const std::string feed = update_feed_url(setup_->download_host, setup_->target);
    auto answer = setup_->fetch(feed, feed_options);
    if (!answer)
        return std::unexpected(
            update_failure("the update feed could not be read: " + answer.error().message));
    if (!is_success(*answer))
        return std::unexpected(update_failure("the update feed answered " + http_status_text(*answer)));
    auto manifest = parse_json<OrderedJson>(answer->body);
    if (!manifest)
        return std::unexpected(
            update_failure("the release manifest is not valid JSON: " + manifest.error().message));
    auto invalid = [](const Failure& f) {
        return std::unexpected(update_failure("the release manifest is not valid: " + f.message));
    };

    auto version_text = read_member<std::string>(*manifest, "version");
    if (!version_text) return invalid(version_text.error());
    // A version that cannot be read, on either side, fails the check instead of counting as "no
    // update".
    const ReleaseVersion offered = TRY(parse_release_version(*version_text));
    const ReleaseVersion running = TRY(parse_release_version(setup_->current_version));
    // Never a downgrade, and the running version is no update either.
    if (offered <= running) return std::nullopt;

    auto target = read_member<std::string>(*manifest, "target");
    if (!target) return invalid(target.error());
    if (*target != setup_->target)
        return std::unexpected(
            update_failure("the release manifest is for " + *target + ", not " + setup_->target));
    auto url = read_member<std::string>(*manifest, "url");
    if (!url) return invalid(url.error());
    if (!is_feed_file_url(*url, setup_->download_host))
        return std::unexpected(
            update_failure("the release manifest's url is not a file on the download host"));
    auto signature = read_member<std::string>(*manifest, "signature");
    if (!signature) return invalid(signature.error());
    if (signature->empty())
        return std::unexpected(update_failure("the release manifest carries no signature"));

    return FoundUpdate{std::move(*version_text), std::move(*url), std::move(*signature),
                       std::move(*manifest)};
}

// The archive is verified before it is returned, so an archive that reaches the slot has already
// matched its signature.
Result<Bytes> Updater::download(const FoundUpdate& update) const {
    auto answer = setup_->fetch(update.archive_url, download_options);
    if (!answer)
        return std::unexpected(
            update_failure("the update could not be downloaded: " + answer.error().message));
    if (!is_success(*answer))
        return std::unexpected(
            update_failure(std::string(update_texts::download_failed) + http_status_text(*answer)));
    Bytes archive = to_bytes(answer->body);
    TRY(verify(update, archive));
    return archive;
}

// Verifies again although download did so, which ties the check to the very bytes handed to the
// installer, wherever the caller kept them.
Result<void> Updater::install(const FoundUpdate& update, ByteView archive) const {
    TRY(verify(update, archive));
    auto installed = setup_->installer->install(archive);
    if (!installed) return std::unexpected(update_failure(installed.error().message));
    return {};
}

// The manifest's signature is a whole minisign signature in base64: it is decoded to text, parsed,
// then checked over the archive's bytes with the key from build. Each stage has its own message,
// so a damaged signature can be told from one that does not match.
Result<void> Updater::verify(const FoundUpdate& update, ByteView archive) const {
    auto file = base64_decode(update.signature);
    if (!file) return std::unexpected(update_failure("the update's signature is not base64"));
    auto signature = parse_minisign_signature(text_view(*file));
    if (!signature)
        return std::unexpected(
            update_failure("the update's signature is not valid: " + signature.error().message));
    if (auto verified = minisign_verify(key_, *signature, archive); !verified)
        return std::unexpected(
            update_failure("the update's signature did not verify: " + verified.error().message));
    return {};
}

Pending::Pending() : Pending(UpdaterSetup::built_in()) {}

// The updater points at this object's own `setup`, so that member must be declared before
// `updater`, and a Pending must not be moved or copied. A bad key does not stop construction: the
// failure is kept in `updater` and reported by the commands that use it.
Pending::Pending(UpdaterSetup s) : setup(std::move(s)), updater(Updater::build(setup)) {}

// ---------------------------------------------------------------------------------------------
// Page commands

Result<Url> check_download_url(std::string_view text, std::string_view download_host) {
    if (text.size() > kMaxUrlBytes)
        return std::unexpected(update_failure(std::string(update_texts::not_a_url)));
    auto url = parse_url(text);
    // An address of a scheme the reader does not take apart is still an address, only not ours.
    if (!url && url.error().code == kUrlSchemeNotRead)
        return std::unexpected(update_failure(std::string(update_texts::not_download_host)));
    if (!url) return std::unexpected(update_failure(std::string(update_texts::not_a_url)));
    // Scheme and host are compared as the parser gives them, not as the page typed them.
    if (url->scheme != "https" || url->host != download_host)
        return std::unexpected(update_failure(std::string(update_texts::not_download_host)));
    return std::move(*url);
}

CommandResult<OrderedJson> update_check(platform::App&, Pending& pending) {
    const auto& updater = pending.updater;
    if (!updater) return std::unexpected(page_error(updater.error()));
    // The fetch runs before the lock is taken, so a slow feed does not block the other commands.
    auto found = updater->check();
    if (!found) return std::unexpected(page_error(found.error()));

    // The manifest is copied here because the update itself may be moved into the slot below. With
    // no update the page gets null.
    OrderedJson raw = *found ? (*found)->manifest : OrderedJson(nullptr);
    {
        std::lock_guard lock(pending.slot_mutex);
        auto& slot = pending.slot;
        // The same release already fetched: keep its archive rather than fetch it again.
        const bool keep = slot && slot->archive && *found && (*found)->version == slot->update.version;
        // Keeping leaves the old entry whole, its url and signature with its archive. Otherwise
        // the new find replaces it without an archive, and finding nothing empties the slot,
        // dropping even a fetched archive.
        if (!keep) {
            if (*found)
                slot = PendingUpdate{std::move(**found), std::nullopt};
            else
                slot.reset();
        }
    }
    OrderedJson answer = OrderedJson::object();
    answer["raw"] = std::move(raw);
    answer["current_version"] = pending.setup.current_version;
    answer["target"] = pending.setup.target;
    return answer;
}

CommandResult<void> update_download(platform::App&, Pending& pending) {
    // The lock is held through the transfer, so a second download waits and then finds the archive
    // already there. A check storing its result, or an install taking the slot, waits as well.
    std::lock_guard lock(pending.slot_mutex);
    if (!pending.slot) return std::unexpected(text_error(update_texts::check_first));
    if (pending.slot->archive) return {};
    const auto& updater = pending.updater;
    if (!updater) return std::unexpected(page_error(updater.error()));
    auto archive = updater->download(pending.slot->update);
    // The slot keeps its update without an archive, so the page can try again without a new check.
    if (!archive) return std::unexpected(page_error(archive.error()));
    pending.slot->archive = std::move(*archive);
    return {};
}

CommandResult<void> update_install(platform::App& app, Pending& pending) {
    // Before anything else: no download, no drain, the remembered update left as it is.
    if (!pending.setup.self_update) return std::unexpected(text_error(update_texts::package_build));
    // exchange sets the flag and tells whether it was already set in one step, so of two
    // simultaneous calls only one gets past.
    if (pending.installing.exchange(true))
        return std::unexpected(text_error(update_texts::already_installing));
    const InstallingFlag installing(pending.installing);

    std::optional<PendingUpdate> taken;
    {
        std::lock_guard lock(pending.slot_mutex);
        // Taking the update out lets the lock go before the long work. Until it is put back, other
        // commands see an empty slot.
        taken = std::exchange(pending.slot, std::nullopt);
    }
    if (!taken) return std::unexpected(text_error(update_texts::check_first));

    // Puts the update back for a retry, with its archive when it was fetched, unless a check has
    // remembered another one meanwhile.
    auto put_back = [&](const Failure& f) -> CommandResult<void> {
        {
            std::lock_guard lock(pending.slot_mutex);
            // When a check has filled the slot meanwhile, the newer entry stays and the taken one
            // is dropped on return.
            if (!pending.slot) pending.slot = std::move(taken);
        }
        return std::unexpected(page_error(f));
    };

    const auto& updater = pending.updater;
    if (!updater) return put_back(updater.error());
    if (!taken->archive) {
        auto archive = updater->download(taken->update);
        if (!archive) return put_back(archive.error());
        taken->archive = std::move(*archive);
    }

    // Drained only now, so the failures above have nothing to reopen. From here on each failing
    // exit must call reopen_session_work, because this process keeps running.
    pending.setup.drain_session_work();
    if (auto installed = updater->install(taken->update, *taken->archive); !installed) {
        pending.setup.reopen_session_work();
        return put_back(installed.error());
    }

    (void)app_base::emit_vault_lock(app, "quit");
    // The new program is in place; should the shell fail to start it, this one keeps running
    // (the next start is the new version) and says why.
    if (auto restarted = app.relaunch(); !restarted) {
        // The update is not put back, since it is already installed. After a successful relaunch,
        // session work stays drained.
        pending.setup.reopen_session_work();
        return std::unexpected(CommandError::Shell{restarted.error()});
    }
    return {};
}

CommandResult<void> update_open_download(platform::App& app, std::string url, std::string expected_sha256) {
    auto parsed = check_download_url(url, config::download_host);
    if (!parsed) return std::unexpected(page_error(parsed.error()));
    // The name the file is saved under is the path's last segment, so that is what must name a
    // package; a query or fragment that merely ends in ".deb" does not.
    const std::string name(last_path_segment(parsed->path));
    if (!name.ends_with(".deb")) return std::unexpected(text_error(update_texts::not_a_deb));

    auto answer = http_get(parsed->href, download_options);
    if (!answer) return std::unexpected(page_error(answer.error()));
    if (answer->status >= 400)
        return std::unexpected(text_error("the download failed with status " + http_status_text(*answer)));

    auto digest = sha256(byte_view(answer->body));
    if (!digest) return std::unexpected(page_error(digest.error()));
    // Lowercasing lets the page give the digest in either case. The comparison comes before
    // anything is written, so a file that differs never reaches the disk.
    if (hex_encode(*digest) != ascii_lowercase(expected_sha256))
        return std::unexpected(text_error(update_texts::checksum_differs));

    auto dir = make_private_download_dir();
    if (!dir) return std::unexpected(CommandError(dir.error()));
    const fs::path file = *dir / name;
    // On failure the file goes first, since rmdir removes only an empty directory. Both removals
    // are best effort, and the page gets the write's own error.
    if (auto written = write_new_file(file, answer->body); !written) {
        (void)sys::unlink(file);
        (void)::rmdir(dir->c_str());
        return std::unexpected(CommandError(written.error()));
    }
    // The opener gets a path, not the bytes, so the file is left in place for the program that
    // reads it.
    if (auto opened = app.opener().open(file.string()); !opened)
        return std::unexpected(CommandError::Shell{opened.error()});
    return {};
}

CommandResult<void> open_download(platform::App& app, std::string url) {
    auto parsed = check_download_url(url, config::download_host);
    if (!parsed) return std::unexpected(page_error(parsed.error()));
    // Passes on the parsed address that was checked, not the page's raw text; nothing is
    // downloaded here.
    if (auto opened = app.opener().open(parsed->href); !opened)
        return std::unexpected(CommandError::Shell{opened.error()});
    return {};
}

}  // namespace tavlin::app
