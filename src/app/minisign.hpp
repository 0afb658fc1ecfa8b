// Minisign public keys and detached signatures: reading their text files and verifying a
// signature over a message. Releases are signed with the minisign tool, so what it writes is
// what this reads: the Ed25519 signature over the message itself ("Ed") or over its BLAKE2b-512
// digest ("ED", the tool's default), and the global signature that binds the trusted comment to
// that signature. A signature verifies only when both hold.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/failure.hpp"

namespace tavlin::app {

// Failure codes.
inline constexpr std::string_view kInvalidMinisignKey = "invalid_minisign_key";
inline constexpr std::string_view kInvalidMinisignSignature = "invalid_minisign_signature";
inline constexpr std::string_view kMinisignKeyMismatch = "minisign_key_mismatch";
inline constexpr std::string_view kMinisignNotVerified = "minisign_not_verified";

using MinisignKeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
    MinisignKeyId key_id{};
    Bytes public_key;  // 32 bytes of Ed25519
};

struct MinisignSignature {
    // True for "ED": the signature covers the BLAKE2b-512 digest of the message.
    bool prehashed = false;
    MinisignKeyId key_id{};
    Bytes signature;  // 64 bytes
    std::string trusted_comment;
    Bytes global_signature;  // 64 bytes over signature ‖ trusted comment
};

// A public-key file: "untrusted comment: ..." and the base64 key line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The same file given as the standard base64 of its whole text, the form settings carry it in.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_of_file);

// A signature file: "untrusted comment: ...", the signature line, "trusted comment: ..." and the
// global signature line. Lines may end in "\r\n"; the last line end may be missing.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Succeeds only when the signature was made by this key over exactly `message` and its trusted
// comment is the one that was signed. Fails with kMinisignKeyMismatch when another key made it,
// kMinisignNotVerified otherwise.
Result<void> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                             ByteView message);

// The key id as the minisign tool prints it: 16 upper-case hex digits, last byte first.
std::string minisign_key_id_text(const MinisignKeyId& id);

}  // namespace tavlin::app
