/*
 * Reads minisign public keys and signatures and checks a message against them with Ed25519. Both
 * parsers cut the text with split_lines, decode the base64 lines and slice them at fixed offsets:
 * two algorithm bytes, the key id, then the key or signature. Parsing proves only the form, so
 * nothing in a MinisignSignature, its trusted comment included, is vouched for until
 * minisign_verify has succeeded.
 */
#include "app/minisign.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavlin::app {

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";
// The two differ only in case: "Ed" signs the message itself, "ED" its BLAKE2b-512 digest. A key
// line must carry "Ed", whichever kind of signature it is used for.
constexpr std::string_view legacy_algorithm = "Ed";
constexpr std::string_view prehashed_algorithm = "ED";

// The minisign tool keeps comments under 1 KiB; these caps refuse anything far past that before
// it is split or decoded.
constexpr std::size_t max_file_bytes = 8192;
constexpr std::size_t max_line_bytes = 2048;

constexpr std::size_t key_id_size = 8;
constexpr std::size_t public_key_size = 32;
constexpr std::size_t signature_size = 64;
// Sizes after decoding: 2 + 8 + 32 = 42 bytes for a key line and 2 + 8 + 64 = 74 for a signature
// line.
constexpr std::size_t key_line_size = 2 + key_id_size + public_key_size;
constexpr std::size_t signature_line_size = 2 + key_id_size + signature_size;

Failure bad_key(std::string_view why) {
    return failure(kInvalidMinisignKey, why);
}
Failure bad_signature(std::string_view why) {
    return failure(kInvalidMinisignSignature, why);
}

// Exactly `count` lines, each without its "\n" or "\r\n"; one line end after the last is allowed.
std::optional<std::vector<std::string_view>> split_lines(std::string_view text, std::size_t count) {
    if (text.size() > max_file_bytes) return std::nullopt;
    std::vector<std::string_view> lines;
    // A final line end leaves the text empty, so "a\nb" and "a\nb\n" both give two lines, while
    // "a\nb\n\n" gives a third, empty one and fails a count of 2. The views point into the
    // caller's text and must not outlive it.
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > max_line_bytes) return std::nullopt;
        lines.push_back(line);
    }
    if (lines.size() != count) return std::nullopt;
    return lines;
}

// Copies eight bytes without checking the size; the parsers have matched the decoded length before
// they call it.
MinisignKeyId key_id_of(ByteView bytes) {
    MinisignKeyId id{};
    std::copy_n(bytes.begin(), key_id_size, id.begin());
    return id;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
    auto lines = split_lines(file_text, 2);
    if (!lines) return std::unexpected(bad_key("a minisign public key is a comment line and a key line"));
    if (!(*lines)[0].starts_with(untrusted_prefix))
        return std::unexpected(bad_key("the public key's first line is not an untrusted comment"));
    auto decoded = base64_decode((*lines)[1]);
    if (!decoded || decoded->size() != key_line_size)
        return std::unexpected(bad_key("the public key line is not a minisign key"));
    const ByteView bytes = *decoded;
    if (text_view(bytes.first(2)) != legacy_algorithm)
        return std::unexpected(bad_key("the public key is not an Ed25519 minisign key"));
    // Bytes 2 to 9 are the key id and 10 to 41 the key.
    return MinisignPublicKey{key_id_of(bytes.subspan(2)),
                             Bytes(bytes.begin() + 2 + key_id_size, bytes.end())};
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_of_file) {
    // The setting holds the whole key file in base64, comment line included, so the key line
    // inside it is encoded twice.
    auto file = base64_decode(base64_of_file);
    if (!file) return std::unexpected(bad_key("the public key setting is not base64"));
    return parse_minisign_public_key(text_view(*file));
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
    auto lines = split_lines(file_text, 4);
    if (!lines) return std::unexpected(bad_signature("a minisign signature is four lines"));
    const auto& l = *lines;
    if (!l[0].starts_with(untrusted_prefix))
        return std::unexpected(bad_signature("the signature's first line is not an untrusted comment"));
    if (!l[2].starts_with(trusted_prefix))
        return std::unexpected(bad_signature("the signature's third line is not a trusted comment"));

    auto line = base64_decode(l[1]);
    if (!line || line->size() != signature_line_size)
        return std::unexpected(bad_signature("the signature line is not a minisign signature"));
    const ByteView bytes = *line;
    // A view into the decoded line, which must therefore stay alive until the result is built.
    const std::string_view algorithm = text_view(bytes.first(2));
    if (algorithm != legacy_algorithm && algorithm != prehashed_algorithm)
        return std::unexpected(bad_signature("the signature is of an unknown kind"));

    auto global = base64_decode(l[3]);
    if (!global || global->size() != signature_size)
        return std::unexpected(bad_signature("the trusted comment's signature is not a signature"));

    // The trusted comment is stored without its prefix, because minisign_verify rebuilds the
    // signed bytes from the comment text alone.
    return MinisignSignature{
        .prehashed = algorithm == prehashed_algorithm,
        .key_id = key_id_of(bytes.subspan(2)),
        .signature = Bytes(bytes.begin() + 2 + key_id_size, bytes.end()),
        .trusted_comment = std::string(l[2].substr(trusted_prefix.size())),
        .global_signature = std::move(*global),
    };
}

Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             ByteView message) {
    // The id comes from the signature file and neither signature covers it, so a match proves
    // nothing. A mismatch gives a clearer failure than the check below could.
    if (key.key_id != signature.key_id)
        return std::unexpected(failure_with_message(
            kMinisignKeyMismatch, "the signature was made by key " + minisign_key_id_text(signature.key_id) +
                                      ", not by key " + minisign_key_id_text(key.key_id)));
    // Declared outside the branch because signed_bytes may be a view into it.
    Bytes digest;
    if (signature.prehashed) digest = TRY(blake2b512(message));
    const ByteView signed_bytes = signature.prehashed ? ByteView(digest) : message;
    if (!ed25519_verify(key.public_key, signed_bytes, signature.signature))
        return std::unexpected(failure(kMinisignNotVerified, "the signature does not match the signed file"));

    // The second signature covers the 64 signature bytes followed directly by the comment text.
    // That ties the comment to this one signature: a comment taken from another file fails here.
    Bytes global = signature.signature;
    const ByteView comment = byte_view(signature.trusted_comment);
    global.insert(global.end(), comment.begin(), comment.end());
    if (!ed25519_verify(key.public_key, global, signature.global_signature))
        return std::unexpected(failure(kMinisignNotVerified, "the signature's trusted comment was altered"));
    return {};
}

std::string minisign_key_id_text(const MinisignKeyId& id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Written from the last byte to the first, as a little-endian number reads: an id stored as 01
    // 02 03 04 05 06 07 08 gives "0807060504030201".
    for (auto it = id.rbegin(); it != id.rend(); ++it) {
        out += digits[*it >> 4];
        out += digits[*it & 0x0f];
    }
    return out;
}

}  // namespace tavlin::app
