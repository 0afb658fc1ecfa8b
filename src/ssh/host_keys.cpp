/*
 * Turns what a finished ssh run left behind into a failure the person can read, and builds the
 * sentences for a host-trust run that a key stopped. explain_ssh_failure finds the last hop with a
 * recorded key, compares that key with the pin or with known_hosts, and picks a code and a text.
 * The host-trust sentences take another path, where strict_host_port vets the address before it is
 * printed inside a command. Nothing is kept in memory between calls; the record files must be
 * written before explain_ssh_failure reads them.
 */
#include "ssh/host_keys.hpp"

#include <fmt/format.h>

#include "core/bytes.hpp"
#include "core/files.hpp"
#include "ssh/host_trust.hpp"
#include "ssh/private_dir.hpp"

namespace tavlin::ssh {

namespace k = texts::host_keys;

namespace {

// A record file holds one line per key ssh was shown; more than this is not ours.
constexpr std::uint64_t record_limit = 1 << 20;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// A failed read, for instance of a file that was never written, becomes none, so
// explain_ssh_failure treats the hop as one that was shown no key.
std::optional<std::string> read_record(const std::filesystem::path& path) {
    auto bytes = read_regular_file(path, record_limit);
    if (!bytes) return std::nullopt;
    return std::string(text_view(*bytes));
}

// Folds an unset reader, a hop without words, a failed read and an empty destination into none, so
// callers go on without known_hosts instead of failing.
std::optional<KnownHostsSettings> settings_of(const PinnedHop& hop, const SshSettingsReader& reader) {
    if (!reader || hop.destination_words.empty()) return std::nullopt;
    auto destination = reader(hop.destination_words);
    if (!destination || destination->empty()) return std::nullopt;
    return known_hosts_settings(*destination);
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_valid_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        const std::string_view label =
            host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        // The empty-label test catches a leading, doubled or trailing dot: "web." moves start to
        // 4, the end of the text, which leaves an empty last label. Refusing a leading '-' also
        // keeps a host from reading as an option in the ssh command that no_host_record_text
        // prints.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_alnum(c) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_valid_host(std::string_view host) {
    // A DNS name cannot hold a colon, so one selects the IPv6 rule; dots are admitted there for an
    // embedded IPv4 tail.
    if (host.find(':') != std::string_view::npos) {
        for (char c : host)
            if (!is_hex_digit(c) && c != '.' && c != ':') return false;
        return true;
    }
    return is_valid_dns_name(host);
}

}  // namespace

// known_hosts_command_option takes the record path from here too, so writer and reader agree as
// long as hop is the index in the list given to explain_ssh_failure.
std::filesystem::path seen_record_path(const std::filesystem::path& private_dir, unsigned hop) {
    return private_dir / fmt::format("{}{}", k::seen_prefix, hop);
}

std::optional<std::string> first_fingerprint_line(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The prefix is tested before trimming, so an indented line is passed over.
        if (line.starts_with(k::fingerprint_prefix)) return std::string(trim(line));
        // This was the last line; going on would add 1 to npos, wrap to 0 and loop without
        // advancing.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::optional<Failure> explain_ssh_failure(std::optional<int> exit_code, std::string_view err,
                                           const std::vector<PinnedHop>& hops,
                                           const std::filesystem::path& private_dir,
                                           const SshSettingsReader& reader) {
    // A remote command can also exit with 255, so ssh's own message is required as well. A run
    // ended by a signal has no exit code and leaves here too.
    if (exit_code != 255 || err.find(k::verification_failed) == std::string_view::npos) return std::nullopt;

    // The last hop that recorded a key is the one that failed: an earlier hop's key was accepted,
    // or ssh would not have gone on to the next.
    const PinnedHop* failing = nullptr;
    std::string presented;
    for (unsigned i = 0; i < hops.size(); ++i) {
        // Later hops overwrite earlier ones: with records for hops 0 and 1 the result is hops[1],
        // with a record for hop 0 alone it is hops[0].
        if (auto line = first_fingerprint_line(read_record(seen_record_path(private_dir, i)))) {
            failing = &hops[i];
            presented = std::move(*line);
        }
    }
    if (failing == nullptr) return std::nullopt;

    const std::optional<KnownHostsSettings> settings = settings_of(*failing, reader);
    // The presented key is the pinned one, so the refusal had another cause and a mismatch
    // sentence would be false.
    if (failing->pin && *failing->pin == presented) return std::nullopt;
    // Without a pin the same test runs against known_hosts. Entries with a marker are skipped,
    // because a @revoked line holding this key does not mean it is accepted. If settings or lookup
    // are unavailable the test is left out and the refusal is still explained.
    if (!failing->pin && settings) {
        if (auto entries = known_hosts_lookup(*settings, failing->host)) {
            for (const KnownHostEntry& entry : *entries)
                if (!entry.marker && key_fingerprint(entry.key_blob) == presented) return std::nullopt;
        }
    }

    std::string who = fill_text(k::who, {failing->label, failing->host});
    if (settings && settings->host_key_alias && *settings->host_key_alias != failing->host)
        who += fill_text(k::who_alias, {*settings->host_key_alias});
    who += ')';

    // The pin is tested before ssh's own wording, so a pinned hop gets the sentence about the
    // vault even when err says the identification changed.
    if (failing->pin)
        return failure_with_message(
            k::host_key_mismatch,
            fill_text(k::mismatch_pinned, {who, presented, *failing->pin, k::person_only}));
    if (err.find(k::identification_changed) != std::string_view::npos)
        return failure_with_message(k::host_key_mismatch,
                                    fill_text(k::mismatch_known_hosts, {who, presented, k::person_only}));
    return failure_with_message(k::host_key_unknown, fill_text(k::unknown, {who, presented, k::person_only}));
}

bool pin_is_revoked(const std::optional<std::string>& pin, std::string_view address,
                    const std::vector<std::string>& destination_words, const SshSettingsReader& reader) {
    if (!pin) return false;
    const PinnedHop hop{
        .label = {}, .host = std::string(address), .destination_words = destination_words, .pin = pin};
    const std::optional<KnownHostsSettings> settings = settings_of(hop, reader);
    if (!settings) return false;
    auto entries = known_hosts_lookup(*settings, address);
    if (!entries) return false;
    for (const KnownHostEntry& entry : *entries)
        if (entry.marker == "@revoked" && key_fingerprint(entry.key_blob) == *pin) return true;
    return false;
}

Failure revoked_pin_failure(std::string_view label, std::string_view pin) {
    return failure_with_message(k::host_key_revoked, fill_text(k::revoked, {label, pin}));
}

std::optional<std::pair<std::string, std::uint16_t>> strict_host_port(std::string_view address) {
    auto [host, port] = split_host_port(address);
    std::string printed;
    if (address.starts_with('['))
        printed = fmt::format("[{}]:{}", host, port);
    else if (address.find(':') != std::string_view::npos)
        printed = fmt::format("{}:{}", host, port);
    else
        printed = host;
    // Printing the parsed parts back and comparing them refuses other spellings: "web:022" cannot
    // match, because the port prints without its leading zero.
    if (printed != address || !is_valid_host(host)) return std::nullopt;
    return std::pair{std::move(host), port};
}

std::string no_host_record_text(std::string_view address) {
    const auto host_port = strict_host_port(address);
    // An address that fails the strict check must not appear in a command to type, so the general
    // note stands in.
    if (!host_port) return server_trust_note(texts::host_trust::failed, std::string(k::host_key_unknown), "");
    const std::string port = fmt::format("{}", host_port->second);
    return fill_text(k::trust_no_record, {host_port->first, port});
}

std::string host_trust_key_text(std::string_view code, std::string_view label, std::string_view address,
                                const std::optional<std::string>& presented,
                                const std::optional<std::string>& pin) {
    return host_trust_key_text(code, label, address, presented, pin, openssh_8_5_or_newer());
}

std::string host_trust_key_text(std::string_view code, std::string_view label, std::string_view address,
                                const std::optional<std::string>& presented,
                                const std::optional<std::string>& pin, bool openssh_8_5) {
    std::string hint;
    if (const auto host_port = strict_host_port(address)) {
        const auto& [host, port] = *host_port;
        // known_hosts holds a host on port 22 bare and others as [host]:port, and ssh-keygen -R
        // needs the same form: "web:2222" gives "[web]:2222". For an address that strict_host_port
        // refuses, the hint stays empty and the sentence reads on without it.
        const std::string name = port == 22 ? host : fmt::format("[{}]:{}", host, port);
        hint = fill_text(k::keygen_hint, {name});
    }
    // A mismatch with neither fingerprint known falls through to the general note at the end, as
    // do codes other than these two.
    if (code == k::host_key_mismatch) {
        if (presented && pin) return fill_text(k::trust_mismatch_both, {label, *presented, *pin});
        if (pin) return fill_text(k::trust_mismatch_pin, {label, *pin, hint});
        if (presented) return fill_text(k::trust_mismatch_presented, {label, *presented, hint});
    } else if (code == k::host_key_unknown) {
        if (presented)
            return no_host_record_text(address) + " " + fill_text(k::trust_presented, {*presented});
        // Reached only when no presented key is known; a newer ssh gets the plain no-record
        // sentence instead.
        if (pin && !openssh_8_5) return fill_text(k::trust_old_ssh, {label, *pin});
        return no_host_record_text(address);
    }
    return server_trust_note(texts::host_trust::failed, std::string(code), "");
}

}  // namespace tavlin::ssh
