// The SSH agent protocol's wire form, as OpenSSH speaks it: every message is a 32-bit big-endian
// length and that many payload bytes, the first of which is the message type; a "string" is a
// 32-bit big-endian length and the bytes. Shared by the run's vault agent, the key agent client
// and the terminal's certificate agent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/sys.hpp"

namespace tavlin::ssh {

inline constexpr std::uint8_t kAgentFailure = 5;
inline constexpr std::uint8_t kAgentRequestIdentities = 11;
inline constexpr std::uint8_t kAgentIdentitiesAnswer = 12;
inline constexpr std::uint8_t kAgentSignRequest = 13;
inline constexpr std::uint8_t kAgentSignResponse = 14;

// The largest payload either side reads; a length of 0 or above this ends the exchange.
inline constexpr std::uint32_t kMaxAgentFrame = 262'144;

// Signature flags of a sign request.
inline constexpr std::uint32_t kRsaSha256Flag = 2;
inline constexpr std::uint32_t kRsaSha512Flag = 4;

// Reads SSH wire fields front to back; every read checks that the field fits what is left.
class WireReader {
public:
    explicit WireReader(ByteView data) : data_(data) {}

    std::optional<std::uint8_t> byte();
    std::optional<std::uint32_t> u32();
    // A string's bytes, viewing into the reader's data.
    std::optional<ByteView> string();
    bool at_end() const { return pos_ == data_.size(); }
    std::size_t left() const { return data_.size() - pos_; }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

void put_u8(Bytes& out, std::uint8_t value);
void put_u32(Bytes& out, std::uint32_t value);
void put_string(Bytes& out, ByteView value);
inline void put_string(Bytes& out, std::string_view value) {
    put_string(out, byte_view(value));
}

// The bytes as one SSH string (length and bytes).
Bytes ssh_string(ByteView value);
inline Bytes ssh_string(std::string_view value) {
    return ssh_string(byte_view(value));
}

// True when the bytes begin with an SSH string equal to `text`.
bool begins_with_ssh_string(ByteView blob, std::string_view text);

// The single-byte failure answer.
Bytes agent_failure_payload();

// One framed message on a blocking descriptor. What a read can end with, besides a payload.
enum class FrameError : std::uint8_t {
    closed,      // the peer closed or the read failed (also by a read time-out)
    bad_length,  // a length of 0 or above kMaxAgentFrame
};
std::expected<Bytes, FrameError> read_frame(int fd);
sys::IoResult<void> write_frame(int fd, ByteView payload);

// The data ssh asks an agent to sign for a publickey login (RFC 4252 section 7, with OpenSSH's
// host-bound variant).
struct UserauthRequest {
    std::string user;
    std::string algorithm;
    Bytes key_blob;
    std::optional<Bytes> host_key;  // the server's host key, for the host-bound method
};

namespace texts {
inline constexpr std::string_view truncated_string = "a truncated string";
inline constexpr std::string_view not_userauth = "not an SSH userauth request";
inline constexpr std::string_view not_publickey = "not a publickey userauth request";
inline constexpr std::string_view without_signature = "a publickey userauth request without a signature";
inline constexpr std::string_view userauth_trailing = "trailing bytes after the userauth request";
}  // namespace texts

// The request, or the reason (one of the texts above) why the data is none.
std::expected<UserauthRequest, std::string> read_userauth_request(ByteView data);

}  // namespace tavlin::ssh
