/*
 * Builds the ssh options that hold one hop to the key the vault pins. pin_host_key combines two
 * means: a KnownHostsCommand where ssh is new enough, and a private known_hosts file made from the
 * person's own entries that match the pin. A pin is only a fingerprint while a known_hosts line
 * needs the whole key, so that file can be filled only with keys the person already has. The
 * options name the file by its path, so it must still exist when ssh runs.
 */
#include "ssh/host_pin.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include "core/encoding.hpp"
#include "core/sys.hpp"
#include "ssh/host_keys.hpp"

namespace tavlin::ssh {
namespace {

namespace k = texts::host_pin;

bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The single quotes keep the script one word of the option, so the script itself must not contain
// a single quote.
std::string quoted_script() {
    return "'" + std::string(k::script) + "'";
}

}  // namespace

bool is_fingerprint_text(std::string_view text) {
    // A SHA-256 digest has 32 bytes, or 256 bits; at 6 bits per base64 character that makes 43
    // characters without the '=' padding.
    if (text.size() != 43) return false;
    for (char c : text)
        if (!is_ascii_alnum(c) && c != '+' && c != '/') return false;
    return true;
}

bool is_valid_pin(std::string_view pin) {
    // 7 characters of prefix and 43 of digest make 50.
    return pin.size() == 50 && pin.starts_with("SHA256:") && is_fingerprint_text(pin.substr(7));
}

bool key_comment_is_plain(std::string_view comment) {
    for (char c : comment)
        if (!is_ascii_alnum(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

// The path goes unquoted into the KnownHostsCommand, where a space would split it and ssh would
// expand a '%', so "/tmp/my dir/seen-0" is refused.
bool is_plain_record_path(std::string_view path) {
    if (!path.starts_with('/')) return false;
    for (char c : path)
        if (!is_ascii_alnum(c) && c != '/' && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// Works on entries already looked up, so pin_host_key needs no second lookup.
bool pin_is_revoked(const std::vector<KnownHostEntry>& entries, std::string_view pin) {
    for (const KnownHostEntry& entry : entries)
        if (entry.marker == "@revoked" && key_fingerprint(entry.key_blob) == pin) return true;
    return false;
}

// A key that stands on both a plain and a @revoked line does not match; the whole key blobs are
// compared for that.
bool entry_matches_pin(const KnownHostEntry& entry, std::string_view pin,
                       const std::vector<KnownHostEntry>& revoked) {
    if (key_fingerprint(entry.key_blob) != pin) return false;
    for (const KnownHostEntry& r : revoked)
        if (r.key_blob == entry.key_blob) return false;
    return true;
}

Failure pinned_file_failure() {
    return failure(texts::socket_unavailable, k::pinned_not_written);
}

// None means the option cannot be written, because of the record path or a malformed pin.
// pin_host_key then goes on without a command, and so without its fallback for an unknown host.
std::optional<std::string> known_hosts_command_option(const std::filesystem::path& dir, unsigned hop,
                                                      const std::optional<std::string>& pin) {
    const std::string record = seen_record_path(dir, hop).string();
    if (!is_plain_record_path(record)) return std::nullopt;
    // "-" fills the pin's place when there is none, so the script still gets the same number of
    // arguments.
    std::string word = "-";
    if (pin) {
        if (!is_valid_pin(*pin)) return std::nullopt;
        word = *pin;
    }
    return fmt::format("KnownHostsCommand=/bin/sh -c {} {} {} {} %H %f %t %K", quoted_script(),
                       k::script_name, record, word);
}

namespace {

// A new, empty or filled, "known_hosts-<16 hex>" of mode 0600.
Result<std::filesystem::path> write_pinned_file(const PrivateDir& dir, std::string_view content) {
    const auto suffix = random_u64_hex();
    if (!suffix) return std::unexpected(pinned_file_failure());
    const std::filesystem::path file = dir.path() / (std::string(k::known_hosts_prefix) + *suffix);
    // O_EXCL makes the open fail if the name exists, even as a symbolic link, so no other file is
    // overwritten.
    auto fd = sys::open(file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (!fd) return std::unexpected(pinned_file_failure());
    // The close is checked too, since a write error may surface only there.
    if (!sys::write_all(fd->get(), content) || !fd->close()) return std::unexpected(pinned_file_failure());
    return file;
}

// Only the prefix is checked here, so "MD5:..." is refused as unsupported, while a malformed text
// after "SHA256:" passes and later matches no key.
Result<void> check_pin_text(std::string_view host, std::string_view pin) {
    if (pin.size() < 7 || !pin.starts_with("SHA256:"))
        return std::unexpected(failure_with_message(k::host_fingerprint_unsupported,
                                                    fmt::format(fmt::runtime(k::unsupported_message), host)));
    return {};
}

// The pinned file from the person's known_hosts entries for the host, already looked up.
Result<std::filesystem::path> pin_from_entries(const KnownHostsSettings& settings, std::string_view host,
                                               std::string_view pin,
                                               const std::vector<KnownHostEntry>& entries,
                                               const PrivateDir& dir) {
    // Entries with some other marker go into neither list, so a host that has only those counts as
    // unknown.
    std::vector<KnownHostEntry> revoked;
    std::vector<const KnownHostEntry*> plain;
    for (const KnownHostEntry& entry : entries) {
        if (entry.marker == "@revoked")
            revoked.push_back(entry);
        else if (!entry.marker)
            plain.push_back(&entry);
    }
    // pin_host_key looks for this code to decide on its fallback; returning another one here would
    // turn that off.
    if (plain.empty())
        return std::unexpected(failure_with_message(
            k::host_key_unknown, fmt::format(fmt::runtime(k::unknown_old_ssh_message), host)));
    std::string content;
    // The lines carry the name that the settings give for the host rather than the entry's own, so
    // that ssh finds them when it looks the host up.
    const std::string name = known_hosts_name(settings, host);
    for (const KnownHostEntry* entry : plain) {
        if (!entry_matches_pin(*entry, pin, revoked)) continue;
        content += name + " " + entry->key_type + " " + base64_encode(entry->key_blob) + "\n";
    }
    // Plain entries exist but none is usable: for example, two keys that both differ from the pin.
    // Unlike an unknown host, this stays an error even when a KnownHostsCommand is available.
    if (content.empty())
        return std::unexpected(
            failure_with_message(k::host_key_mismatch, fmt::format(fmt::runtime(k::mismatch_message), host)));
    return write_pinned_file(dir, content);
}

}  // namespace

Result<std::filesystem::path> pin_host_fingerprint(const KnownHostsSettings& settings, std::string_view host,
                                                   std::string_view pin, const PrivateDir& dir) {
    TRY(check_pin_text(host, pin));
    const std::vector<KnownHostEntry> entries = TRY(known_hosts_lines(settings, host));
    return pin_from_entries(settings, host, pin, entries, dir);
}

// Returns hop_options with the key checks appended. Without a pin the person's known_hosts files
// stay in force and at most the command is added.
Result<std::vector<std::string>> pin_host_key(unsigned hop, const std::vector<std::string>& hop_options,
                                              const std::optional<std::string>& pin, const std::string& host,
                                              const std::vector<std::string>& hop_words,
                                              const SshSettingsReader& reader, const PrivateDir& dir,
                                              bool openssh_8_5) {
    std::vector<std::string> options = hop_options;
    std::optional<std::string> command;
    // Built before the pinned file, because the fallback below depends on whether a command
    // exists.
    if (openssh_8_5) command = known_hosts_command_option(dir.path(), hop, pin);
    if (pin) {
        const SshDestination destination = TRY(reader(hop_words));
        const KnownHostsSettings settings = known_hosts_settings(destination);
        // One lookup of the person's entries serves the pinned file and the revocation check.
        std::optional<std::vector<KnownHostEntry>> entries;
        // The lambda catches the early returns of TRY, so a failure lands in file and can be
        // examined instead of leaving pin_host_key. It stores entries before using them, which
        // keeps them at hand for the revocation check.
        auto file = [&]() -> Result<std::filesystem::path> {
            TRY(check_pin_text(host, *pin));
            entries = TRY(known_hosts_lines(settings, host));
            return pin_from_entries(settings, host, *pin, *entries, dir);
        }();
        // Only an unknown host is rescued, and only with a command to do the checking; a mismatch,
        // a bad pin or a failed lookup is returned as it is.
        if (!file && file.error().code == k::host_key_unknown && command) {
            // The KnownHostsCommand is the check: the file only keeps ssh's own known_hosts out.
            if (entries && pin_is_revoked(*entries, *pin))
                return std::unexpected(failure_with_message(
                    k::host_key_revoked, fmt::format(fmt::runtime(k::revoked_message), host, *pin,
                                                     texts::host_keys::person_only)));
            file = write_pinned_file(dir, "");
        }
        if (!file) return std::unexpected(file.error());
        // Both files are replaced, or a key in the person's or the system's known_hosts could
        // satisfy ssh in place of the pin. ssh keeps the first value given for an option, so
        // hop_options must not set these two already.
        options.insert(options.end(),
                       {"-o", "UserKnownHostsFile=" + file->string(), "-o", "GlobalKnownHostsFile=none"});
    }
    if (command) options.insert(options.end(), {"-o", *command});
    return options;
}

Result<std::vector<std::string>> pin_host_key(unsigned hop, const std::vector<std::string>& hop_options,
                                              const std::optional<std::string>& pin, const std::string& host,
                                              const std::vector<std::string>& hop_words,
                                              const SshSettingsReader& reader, const PrivateDir& dir) {
    return pin_host_key(hop, hop_options, pin, host, hop_words, reader, dir, openssh_8_5_or_newer());
}

}  // namespace tavlin::ssh
