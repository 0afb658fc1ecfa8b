// Signatures of the agent channel: the texts a paired bridge signs for its requests and this
// computer signs for its answers, the check of a signed request against the pairings, and the
// replay cache that keeps a captured request from being answered twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent_channel/store.hpp"
#include "core/bytes.hpp"
#include "core/failure.hpp"

namespace tavlin::agent_channel {

// One request as the connection read it: method and path as sent, header names trimmed and
// lowered (each once), values trimmed, and exactly Content-Length body bytes.
struct ChannelRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;

    // The header's value, or none.
    const std::string* header(std::string_view name) const;
};

// Nonces seen in the last minute, oldest first. Its owner locks it for a whole check.
struct ReplayCache {
    static constexpr std::uint64_t lifetime_seconds = 60;
    static constexpr std::size_t max_keys = 20000;

    std::deque<std::pair<std::uint64_t, std::string>> order;
    std::unordered_set<std::string> keys;
};

// The largest distance between a request's time and this computer's that is still accepted.
inline constexpr std::uint64_t kMaxClockSkewSeconds = 30;

namespace auth_texts {
inline constexpr std::string_view request_prefix = "tavlin-agent-channel/v1";
inline constexpr std::string_view answer_prefix = "tavlin-agent-channel/v1/answer";
inline constexpr std::string_view answer_header = "X-Tavlin-Signature";

inline constexpr std::string_view code_not_paired = "not_paired";
inline constexpr std::string_view code_stale_request = "stale_request";
inline constexpr std::string_view code_bad_signature = "bad_signature";
inline constexpr std::string_view code_replayed = "replayed";
inline constexpr std::string_view not_paired =
    "This bridge is not paired with Tavlin Zuzid on this computer.";
inline constexpr std::string_view stale_request =
    "The request's time is not this computer's; check the clock.";
inline constexpr std::string_view bad_signature = "The request is not signed by this bridge's pairing.";
inline constexpr std::string_view replayed = "This request was already answered.";
}  // namespace auth_texts

// Hexadecimal in either letter case, two digits a byte; none for an odd length or another
// character.
std::optional<Bytes> decode_hex_any_case(std::string_view text);

std::string request_signature_text(std::string_view method, std::string_view path, std::string_view timestamp,
                                   std::string_view nonce, std::string_view body);
std::string answer_signature_text(std::uint16_t status, std::string_view nonce, std::string_view body);

// True only when `signature` is the hexadecimal (either case) of exactly 32 bytes equal to
// HMAC-SHA256(key, text); the tags are compared in constant time.
bool verify_channel_signature(ByteView key, std::string_view text, std::string_view signature);

// HMAC-SHA256(key, text) as 64 lowercase hexadecimal digits.
std::string sign_channel_text(ByteView key, std::string_view text);

// The pairing that signed `request`, or the failure (code and message above). The caller holds
// the cache's lock for the whole call and reads `now` once. A failure leaves the cache as it was.
Result<Pairing> check_signed_request(const ChannelRequest& request, const std::vector<Pairing>& pairings,
                                     ReplayCache& cache, std::uint64_t now);

}  // namespace tavlin::agent_channel
