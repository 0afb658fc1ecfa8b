/*
 * Turns outgoing payloads into masked client frames and incoming bytes back into frames and whole
 * messages. On the way in, take_server_frame cuts one frame at a time from the caller's buffer,
 * and the caller passes the data frames on to MessageJoiner::add in the order they came. On the
 * way out, append_client_frame does the work for both encode_client_frame overloads. The framing
 * functions keep nothing between calls; only MaskSource (its pool) and MessageJoiner (the message
 * being gathered) hold state.
 */
#include "core/websocket.hpp"

#include <cstring>
#include <utility>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavlin::websocket {

// The key is hashed as the text it is, not Base64-decoded first; the 20-byte digest gives 28
// characters.
Result<std::string> accept_value(std::string_view key) {
    std::string text(key);
    text += kAcceptGuid;
    auto digest = TRY(sha1(byte_view(text)));
    return base64_encode(digest);
}

std::string encode_client_frame(std::uint8_t opcode, ByteView payload,
                                const std::array<std::uint8_t, 4>& mask) {
    std::string frame;
    append_client_frame(frame, opcode, payload, mask);
    return frame;
}

// The 14 spare bytes are the largest head: 2 fixed, 8 of length, 4 of mask. `payload` must not
// view `frame`'s own bytes, since growing `frame` can move them.
void append_client_frame(std::string& frame, std::uint8_t opcode, ByteView payload,
                         const std::array<std::uint8_t, 4>& mask) {
    // A batch grows as strings do; a single frame gets its size at once.
    if (frame.empty()) frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    const std::uint64_t size = payload.size();
    if (size <= 125) {
        frame.push_back(static_cast<char>(0x80 | size));
    } else if (size <= 0xFFFF) {
        // 0xFE is the mask bit plus the marker 126, with the length following high byte first: 300
        // goes out as FE 01 2C.
        frame.push_back(static_cast<char>(0xFE));
        frame.push_back(static_cast<char>(size >> 8));
        frame.push_back(static_cast<char>(size & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0xFF));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((size >> shift) & 0xFF));
    }
    for (std::uint8_t b : mask) frame.push_back(static_cast<char>(b));
    // The mask eight bytes at a time: a relayed shell's output passes through here at terminal
    // speed, and a byte loop is the slowest step on its way out.
    const std::size_t start = frame.size();
    frame.resize(start + payload.size());
    // Taken only after the resize, which may move the string's storage.
    char* out = frame.data() + start;
    std::array<std::uint8_t, 8> twice{};
    for (std::size_t i = 0; i < twice.size(); ++i) twice[i] = mask[i % 4];
    std::uint64_t wide = 0;
    // Loaded with memcpy just as each chunk is, so the XOR pairs the same bytes on either byte
    // order.
    std::memcpy(&wide, twice.data(), sizeof wide);
    std::size_t i = 0;
    for (; i + 8 <= payload.size(); i += 8) {
        std::uint64_t chunk = 0;
        std::memcpy(&chunk, payload.data() + i, sizeof chunk);
        chunk ^= wide;
        std::memcpy(out + i, &chunk, sizeof chunk);
    }
    // `i` is a multiple of 8 here, so the mask is still in step: of 13 bytes, the last five take
    // mask bytes 0, 1, 2, 3, 0.
    for (; i < payload.size(); ++i) out[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
}

Result<std::array<std::uint8_t, 4>> MaskSource::next() {
    // True on the first call too, as `used_` starts at the pool's end. One fill serves 256 masks,
    // and `used_` goes back to 0 only after the fill succeeds, so a failed one is tried again on
    // the next call.
    if (used_ == pool_.size()) {
        TRY(random_fill(pool_));
        used_ = 0;
    }
    std::array<std::uint8_t, 4> mask{};
    std::memcpy(mask.data(), pool_.data() + used_, mask.size());
    used_ += mask.size();
    return mask;
}

Result<std::string> encode_client_frame(std::uint8_t opcode, ByteView payload) {
    std::array<std::uint8_t, 4> mask{};
    TRY(random_fill(mask));
    return encode_client_frame(opcode, payload, mask);
}

std::expected<std::optional<Frame>, FrameFault> take_server_frame(std::string_view buffer, std::size_t& at,
                                                                  std::uint64_t max_data_payload) {
    if (at > buffer.size()) return std::nullopt;
    const std::string_view left = buffer.substr(at);
    if (left.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(left[0]);
    const auto b1 = static_cast<std::uint8_t>(left[1]);
    if (b0 & 0x70) return std::unexpected(FrameFault::reserved_bits);
    if (b1 & 0x80) return std::unexpected(FrameFault::masked);
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t code = b0 & 0x0F;
    std::size_t head = 2;
    std::uint64_t size = b1 & 0x7F;
    if (size == 126) {
        if (left.size() < 4) return std::nullopt;
        size = (std::uint64_t{static_cast<std::uint8_t>(left[2])} << 8) | static_cast<std::uint8_t>(left[3]);
        head = 4;
    } else if (size == 127) {
        if (left.size() < 10) return std::nullopt;
        size = 0;
        for (std::size_t i = 2; i < 10; ++i) size = (size << 8) | static_cast<std::uint8_t>(left[i]);
        head = 10;
    }
    // Checked before waiting for the payload, so an oversized frame is refused without being
    // buffered.
    if (code >= 8) {
        if (!fin || size > kMaxControlPayload) return std::unexpected(FrameFault::bad_control);
    } else if (size > max_data_payload) {
        return std::unexpected(FrameFault::too_large);
    }
    // Subtracting cannot wrap, as `left` holds at least `head` bytes by now; `head + size` could,
    // with a 64-bit length from the peer.
    if (left.size() - head < size) return std::nullopt;
    Frame frame{fin, code, std::string(left.substr(head, static_cast<std::size_t>(size)))};
    at += head + static_cast<std::size_t>(size);
    return frame;
}

std::expected<std::optional<Frame>, FrameFault> take_server_frame(std::string& buffer,
                                                                  std::uint64_t max_data_payload) {
    std::size_t at = 0;
    auto frame = take_server_frame(std::string_view(buffer), at, max_data_payload);
    // `at` is still 0 after a fault or an incomplete frame, so the buffer then stays whole.
    buffer.erase(0, at);
    return frame;
}

std::expected<std::optional<MessageJoiner::Message>, FrameFault> MessageJoiner::add(Frame&& frame) {
    if (frame.opcode == opcode::continuation) {
        // `opcode_` is set exactly while a message is open. This fault and the interleaved one
        // leave the state as it was.
        if (!opcode_) return std::unexpected(FrameFault::no_message);
    } else if (frame.opcode == opcode::text || frame.opcode == opcode::binary) {
        if (opcode_) return std::unexpected(FrameFault::interleaved);
        opcode_ = frame.opcode;
        gathered_.clear();
    } else {
        return std::unexpected(FrameFault::bad_opcode);
    }
    // `gathered_` never exceeds the limit, so the subtraction cannot wrap: with a limit of 10 and
    // 6 gathered, a payload of 5 is refused. The message is then dropped, and its later
    // continuations give no_message.
    if (frame.payload.size() > max_message_ - gathered_.size()) {
        opcode_.reset();
        gathered_.clear();
        return std::unexpected(FrameFault::too_large);
    }
    if (gathered_.empty())
        gathered_ = std::move(frame.payload);
    else
        gathered_ += frame.payload;
    if (!frame.fin) return std::nullopt;
    Message message{*opcode_, std::exchange(gathered_, {})};
    opcode_.reset();
    return message;
}

}  // namespace tavlin::websocket
