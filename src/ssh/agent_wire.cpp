/*
 * Packs SSH agent messages and their fields into bytes and takes them apart again. WireReader
 * walks data it does not own, so a string it returns is valid only as long as the caller's bytes,
 * while the put functions append to a buffer the caller holds. read_frame and write_frame carry
 * one length-prefixed payload over a descriptor. read_userauth_request uses the reader to check
 * the data behind a login signature, field by field in wire order.
 */
#include "ssh/agent_wire.hpp"

#include <cstring>

namespace tavlin::ssh {

std::optional<std::uint8_t> WireReader::byte() {
    if (left() < 1) return std::nullopt;
    return data_[pos_++];
}

std::optional<std::uint32_t> WireReader::u32() {
    // All four bytes are checked before the position moves, so a short field consumes nothing. The
    // bytes 00 00 01 02 give 258.
    if (left() < 4) return std::nullopt;
    std::uint32_t value = (std::uint32_t{data_[pos_]} << 24) | (std::uint32_t{data_[pos_ + 1]} << 16) |
                          (std::uint32_t{data_[pos_ + 2]} << 8) | std::uint32_t{data_[pos_ + 3]};
    pos_ += 4;
    return value;
}

std::optional<ByteView> WireReader::string() {
    // u32() has already stepped over the length when the body turns out too long, so the start is
    // kept and restored: a failed read leaves the reader where it was. With length 5 and three
    // bytes left, 5 > 3 and the position goes back to the length field.
    const std::size_t start = pos_;
    auto length = u32();
    if (!length) return std::nullopt;
    if (*length > left()) {
        pos_ = start;
        return std::nullopt;
    }
    ByteView value = data_.subspan(pos_, *length);
    pos_ += *length;
    return value;
}

void put_u8(Bytes& out, std::uint8_t value) {
    out.push_back(value);
}

void put_u32(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 24));
    out.push_back(static_cast<std::uint8_t>(value >> 16));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put_string(Bytes& out, ByteView value) {
    // The length field holds 32 bits, so the value must be smaller than 4 GiB.
    put_u32(out, static_cast<std::uint32_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

Bytes ssh_string(ByteView value) {
    Bytes out;
    out.reserve(value.size() + 4);
    put_string(out, value);
    return out;
}

bool begins_with_ssh_string(ByteView blob, std::string_view text) {
    WireReader reader(blob);
    auto first = reader.string();
    // The whole first string must match, and bytes after it are ignored: a blob starting with the
    // string "ssh-ed25519" does not match "ssh-ed".
    return first && text_view(*first) == text;
}

Bytes agent_failure_payload() {
    return Bytes{kAgentFailure};
}

namespace {

// Reads exactly `out.size()` bytes; false on an error or an early end.
bool read_exact(int fd, std::span<std::uint8_t> out) {
    const auto got = sys::read_full(fd, {reinterpret_cast<char*>(out.data()), out.size()});
    return got && *got == out.size();
}

}  // namespace

std::expected<Bytes, FrameError> read_frame(int fd) {
    std::uint8_t head[4];
    if (!read_exact(fd, head)) return std::unexpected(FrameError::closed);
    const std::uint32_t length = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                                 (std::uint32_t{head[2]} << 8) | std::uint32_t{head[3]};
    // Checked before the buffer is allocated, so a peer's length cannot make it larger than
    // kMaxAgentFrame. The payload stays unread on this path, so the descriptor no longer stands at
    // a message boundary.
    if (length == 0 || length > kMaxAgentFrame) return std::unexpected(FrameError::bad_length);
    Bytes payload(length);
    if (!read_exact(fd, payload)) return std::unexpected(FrameError::closed);
    return payload;
}

sys::IoResult<void> write_frame(int fd, ByteView payload) {
    // No limit is checked here: an empty payload, or one above kMaxAgentFrame, would be refused by
    // read_frame on the other side.
    Bytes framed;
    framed.reserve(payload.size() + 4);
    put_u32(framed, static_cast<std::uint32_t>(payload.size()));
    framed.insert(framed.end(), payload.begin(), payload.end());
    return sys::send_all(fd, text_view(framed));
}

std::expected<UserauthRequest, std::string> read_userauth_request(ByteView data) {
    auto fail = [](std::string_view reason) { return std::unexpected(std::string(reason)); };
    WireReader reader(data);
    if (!reader.string()) return fail(texts::truncated_string);  // the session identifier
    auto type = reader.byte();
    if (!type) return fail(texts::truncated_string);
    if (*type != 50) return fail(texts::not_userauth);
    auto user = reader.string();
    if (!user) return fail(texts::truncated_string);
    auto service = reader.string();
    if (!service) return fail(texts::truncated_string);
    if (text_view(*service) != "ssh-connection") return fail(texts::not_publickey);
    auto method = reader.string();
    if (!method) return fail(texts::truncated_string);
    const bool hostbound = text_view(*method) == "publickey-hostbound-v00@openssh.com";
    if (!hostbound && text_view(*method) != "publickey") return fail(texts::not_publickey);
    auto has_signature = reader.byte();
    if (!has_signature) return fail(texts::truncated_string);
    if (*has_signature != 1) return fail(texts::without_signature);
    auto algorithm = reader.string();
    if (!algorithm) return fail(texts::truncated_string);
    auto key_blob = reader.string();
    if (!key_blob) return fail(texts::truncated_string);
    // The fields so far are views into data; they are copied here so that the request can outlive
    // it.
    UserauthRequest request;
    request.user = to_string(*user);
    request.algorithm = to_string(*algorithm);
    request.key_blob.assign(key_blob->begin(), key_blob->end());
    // With plain publickey, host_key stays unset, which a caller can tell apart from an empty key.
    if (hostbound) {
        auto host_key = reader.string();
        if (!host_key) return fail(texts::truncated_string);
        request.host_key = Bytes(host_key->begin(), host_key->end());
    }
    // Leftover bytes would be signed without having been understood. A plain publickey request
    // that carries a host key also ends here.
    if (!reader.at_end()) return fail(texts::userauth_trailing);
    return request;
}

}  // namespace tavlin::ssh
