/*
 * Builds and checks the HMAC signatures of the agent channel. A request passes
 * check_signed_request in a fixed order: header shape, clock distance, pairing lookup, signature
 * and last the replay cache, so a request is remembered only after its signature has proved good.
 * Requests and answers are signed over line-based texts that end in the SHA-256 of the body, and
 * each kind has its own prefix. The cache's queue and set hold the same keys and must change
 * together.
 */
#include "agent_channel/auth.hpp"

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavlin::agent_channel {

namespace {

// Gives 0 to 15, or -1 for any other character, so callers test the sign before using the value.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool all_hex(std::string_view text) {
    for (char c : text)
        if (hex_digit(c) < 0) return false;
    return true;
}

// Empty text passes, so the caller has to test for emptiness itself.
bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    const auto digest = sha256(byte_view(bytes));
    // SHA-256 of memory we hold does not fail; an empty digest would only fail the signature.
    return digest ? hex_encode(*digest) : std::string();
}

Failure refuse(std::string_view code, std::string_view message) {
    return failure(std::string(code), std::string(message));
}

}  // namespace

// The lookup is exact and the stored names are lowercase, so `name` must be given in lowercase.
const std::string* ChannelRequest::header(std::string_view name) const {
    const auto found = headers.find(std::string(name));
    return found == headers.end() ? nullptr : &found->second;
}

std::optional<Bytes> decode_hex_any_case(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]);
        const int lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // The first digit is the high half: "3F" gives 3 * 16 + 15 = 63.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

std::string request_signature_text(std::string_view method, std::string_view path, std::string_view timestamp,
                                   std::string_view nonce, std::string_view body) {
    std::string text(auth_texts::request_prefix);
    for (std::string_view line : {method, path, timestamp, nonce}) {
        text += '\n';
        text += line;
    }
    // The body enters as its digest, which keeps the signed text short whatever the body's size.
    text += '\n';
    text += sha256_hex(body);
    return text;
}

std::string answer_signature_text(std::uint16_t status, std::string_view nonce, std::string_view body) {
    std::string text(auth_texts::answer_prefix);
    text += '\n';
    // Status and nonce are both signed, so an answer cannot be passed off with another status or
    // as the answer to another request.
    text += std::to_string(status);
    text += '\n';
    text += nonce;
    text += '\n';
    text += sha256_hex(body);
    return text;
}

bool verify_channel_signature(ByteView key, std::string_view text, std::string_view signature) {
    const auto given = decode_hex_any_case(signature);
    // The length is settled here because the comparison below expects two tags of 32 bytes.
    if (!given || given->size() != 32) return false;
    const auto tag = hmac_sha256(key, byte_view(text));
    if (!tag || tag->size() != 32) return false;
    return constant_time_equal(*tag, *given);
}

std::string sign_channel_text(ByteView key, std::string_view text) {
    const auto tag = hmac_sha256(key, byte_view(text));
    return tag ? hex_encode(*tag) : std::string();
}

Result<Pairing> check_signed_request(const ChannelRequest& request, const std::vector<Pairing>& pairings,
                                     ReplayCache& cache, std::uint64_t now) {
    using namespace auth_texts;
    const std::string* pairing_id = request.header("x-tavlin-pairing");
    const std::string* nonce = request.header("x-tavlin-nonce");
    if (!pairing_id || pairing_id->empty() || !nonce || nonce->size() < 16 || nonce->size() > 64 ||
        !all_hex(*nonce))
        return std::unexpected(refuse(code_not_paired, not_paired));

    const std::string* timestamp = request.header("x-tavlin-timestamp");
    if (!timestamp || timestamp->empty() || timestamp->size() > 12 || !all_digits(*timestamp))
        return std::unexpected(refuse(code_stale_request, stale_request));
    std::uint64_t sent = 0;
    for (char c : *timestamp) sent = sent * 10 + static_cast<std::uint64_t>(c - '0');  // 12 digits fit
    // Subtracts the smaller from the larger, since unsigned subtraction would wrap. With now at
    // 1031, a request sent at 1000 is 31 seconds off and refused; one sent at 1001 is 30 off and
    // passes.
    const std::uint64_t distance = sent > now ? sent - now : now - sent;
    if (distance > kMaxClockSkewSeconds) return std::unexpected(refuse(code_stale_request, stale_request));

    const Pairing* pairing = nullptr;
    for (const Pairing& candidate : pairings)
        if (candidate.id == *pairing_id) {
            pairing = &candidate;
            break;
        }
    if (!pairing) return std::unexpected(refuse(code_not_paired, not_paired));
    auto key = decode_hex_any_case(pairing->secret);
    if (!key) return std::unexpected(refuse(code_not_paired, not_paired));

    const std::string text =
        request_signature_text(request.method, request.path, *timestamp, *nonce, request.body);
    const std::string* signature = request.header("x-tavlin-signature");
    const bool good = signature && verify_channel_signature(*key, text, *signature);
    // Wiped before the result is looked at, so that both outcomes leave no decoded key behind.
    wipe(*key);
    if (!good) return std::unexpected(refuse(code_bad_signature, bad_signature));

    // A request stamped 30 seconds ahead and accepted at 1000 stays within the clock limit until
    // 1060. Its entry is dropped only once now exceeds 1000 + 60, so it is remembered for as long
    // as it could be accepted again.
    while (!cache.order.empty() && cache.order.front().first + ReplayCache::lifetime_seconds < now) {
        cache.keys.erase(cache.order.front().second);
        cache.order.pop_front();
    }
    // The pairing id is part of the key, so two bridges may use the same nonce.
    std::string cache_key = *pairing_id + ":" + lowered(*nonce);
    if (cache.keys.contains(cache_key)) return std::unexpected(refuse(code_replayed, replayed));
    // A full cache refuses rather than let a request through unremembered.
    if (cache.keys.size() >= ReplayCache::max_keys) return std::unexpected(refuse(code_replayed, replayed));
    cache.keys.insert(cache_key);
    cache.order.emplace_back(now, std::move(cache_key));
    return *pairing;
}

}  // namespace tavlin::agent_channel
