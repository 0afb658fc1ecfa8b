// Host-key refusals in the person's words. A vault ssh run never lets anyone accept a host key: it
// must be the one the vault pins for the server or one the person's known_hosts already holds.
// When ssh refuses a key, what it left behind (its exit code and standard error, and the
// fingerprints each hop's KnownHostsCommand recorded in the run's "seen-<hop>" files) is turned
// into one of "host_key_unknown", "host_key_mismatch" or "host_key_revoked" with a sentence that
// names the hop, the key it presented and what to do next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/failure.hpp"
#include "ssh/run_config.hpp"

namespace tavlin::ssh {

namespace texts::host_keys {
inline constexpr std::string_view host_key_unknown = "host_key_unknown";
inline constexpr std::string_view host_key_mismatch = "host_key_mismatch";
inline constexpr std::string_view host_key_revoked = "host_key_revoked";

inline constexpr std::string_view seen_prefix = "seen-";
inline constexpr std::string_view fingerprint_prefix = "SHA256:";
inline constexpr std::string_view verification_failed = "Host key verification failed";
inline constexpr std::string_view identification_changed = "REMOTE HOST IDENTIFICATION HAS CHANGED";

inline constexpr std::string_view person_only =
    "Only the person can trust a host key: ask them to check it on the server itself and save it as the "
    "server's "
    "Host fingerprint on its page in Tavlin Zuzid. You cannot accept a host key.";
inline constexpr std::string_view who = "\"{}\" ({}";
inline constexpr std::string_view who_alias = ", known to ssh as {}";

inline constexpr std::string_view mismatch_pinned =
    "{} presented the SSH host key {}, which is not the one your vault pins for it ({}), so nothing was "
    "sent. If "
    "the server's key really changed: {}";
inline constexpr std::string_view mismatch_known_hosts =
    "{} presented the SSH host key {}, which is not the one this computer's known_hosts holds for it, so "
    "nothing "
    "was sent. If the server's key really changed: {}";
inline constexpr std::string_view unknown =
    "{} presented the SSH host key {}, which neither your vault nor this computer knows yet, so nothing was "
    "sent. {}";
inline constexpr std::string_view revoked =
    "Your known_hosts marks the host key your vault pins for {} ({}) as revoked, so nothing was sent. Check "
    "on the "
    "server itself whether its key was replaced; if it was, save the new one as the server's Host "
    "fingerprint on "
    "its page in Zuzid.";

// The texts of a host-trust run.
inline constexpr std::string_view trust_mismatch_both =
    "{} presented the SSH host key {}, which is not the one your vault pins for it ({}), so nothing was "
    "sent. If "
    "the server's key really changed, check the new one on the server itself and save it as the server's "
    "Host "
    "fingerprint on its page in Zuzid, then press again.";
inline constexpr std::string_view trust_mismatch_pin =
    "Your known_hosts holds another host key for {} than the one your vault pins ({}), so nothing was sent. "
    "Check "
    "on the server itself which is its key: fix its Host fingerprint on its page in Zuzid, or remove the old "
    "line{}, then press again.";
inline constexpr std::string_view trust_mismatch_presented =
    "{} presented the SSH host key {}, which is not the one your known_hosts holds for it, so nothing was "
    "sent. If "
    "the server's key really changed, check it on the server itself, remove the old line{}, then press "
    "again.";
inline constexpr std::string_view trust_no_record =
    "This computer has no record of the server's host key for {} port {}, so nothing was sent. Check the key "
    "on "
    "the server itself and save it as the server's Host fingerprint on its page in Zuzid, or connect to it "
    "once "
    "from your own terminal with exactly ssh -p {1} {0}, and answer yes only if the key it shows is the one "
    "on the "
    "server itself, then press again.";
inline constexpr std::string_view trust_presented = "The key it presented is {}.";
inline constexpr std::string_view trust_old_ssh =
    "This computer's ssh is older than OpenSSH 8.5, so it can check the key your vault pins for {} ({}) only "
    "against your known_hosts, which has no line for it; nothing was sent. Update OpenSSH on this computer, "
    "or "
    "connect to it once with ssh from your own terminal and check the key it shows is {1}, then press again.";
inline constexpr std::string_view keygen_hint = " (ssh-keygen -R {})";
}  // namespace texts::host_keys

// One hop of a run's route as the host-key checks see it: the direct server, or the jump host
// and then the server.
struct PinnedHop {
    std::string label;                           // the server item's name for the person
    std::string host;                            // the hop's address (host, optionally with port)
    std::vector<std::string> destination_words;  // what the settings reader resolves for the hop
    std::optional<std::string> pin;              // the fingerprint the vault pins, if any
};

// The record file of hop `hop` (counting from 0) in the run's private directory: "seen-<hop>".
std::filesystem::path seen_record_path(const std::filesystem::path& private_dir, unsigned hop);

// The first line that begins with "SHA256:", trimmed; lines end at "\n" and a "\r" before it is
// dropped.
std::optional<std::string> first_fingerprint_line(const std::optional<std::string>& text);

// Explains a host-key refusal of a finished ssh run (its exit code, none when a signal ended it,
// and standard error) from the hops' record files in the run's private directory; none when the
// failure is not a host-key refusal, and the caller reports it in its own words.
std::optional<Failure> explain_ssh_failure(std::optional<int> exit_code, std::string_view err,
                                           const std::vector<PinnedHop>& hops,
                                           const std::filesystem::path& private_dir,
                                           const SshSettingsReader& reader);

// True only when the person's known_hosts marks the pinned key "@revoked" for the address; every
// error answers false.
bool pin_is_revoked(const std::optional<std::string>& pin, std::string_view address,
                    const std::vector<std::string>& destination_words, const SshSettingsReader& reader);

// "host_key_revoked" for the hop's label and pin.
Failure revoked_pin_failure(std::string_view label, std::string_view pin);

// Host and port of an address written exactly as host, host:port or [host]:port, with a valid
// host (an IPv6 text, or a DNS name of at most 253 characters in labels of 1 to 63); else none.
// What it gives is safe to print in a command the person types.
std::optional<std::pair<std::string, std::uint16_t>> strict_host_port(std::string_view address);

// The no-host-record sentence of a host-trust run for the address.
std::string no_host_record_text(std::string_view address);

// The sentence of a host-trust run that a host key stopped: the code, the server's title, its
// address, the fingerprint the server presented and the vault's pin (either may be unknown).
std::string host_trust_key_text(std::string_view code, std::string_view label, std::string_view address,
                                const std::optional<std::string>& presented,
                                const std::optional<std::string>& pin);
// The same, with the OpenSSH version given rather than probed.
std::string host_trust_key_text(std::string_view code, std::string_view label, std::string_view address,
                                const std::optional<std::string>& presented,
                                const std::optional<std::string>& pin, bool openssh_8_5);

}  // namespace tavlin::ssh
