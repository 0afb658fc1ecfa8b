// The WebSocket wire format (RFC 6455) as a client speaks it: the handshake's accept value and
// the frames, with client masking on the way out and the server's frames read back. Sockets,
// buffers, limits and time stay with each caller, so a plain TCP socket and a TLS one frame
// with the same code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.hpp"
#include "core/failure.hpp"

namespace tavlin::websocket {

inline constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

namespace opcode {
inline constexpr std::uint8_t continuation = 0x0;
inline constexpr std::uint8_t text = 0x1;
inline constexpr std::uint8_t binary = 0x2;
inline constexpr std::uint8_t close = 0x8;
inline constexpr std::uint8_t ping = 0x9;
inline constexpr std::uint8_t pong = 0xA;
}  // namespace opcode

// A control frame carries at most this many payload bytes.
inline constexpr std::size_t kMaxControlPayload = 125;

// The Sec-WebSocket-Accept value the server must answer for `key`: Base64 of the SHA-1 of the
// key followed by the GUID.
Result<std::string> accept_value(std::string_view key);

// One frame with FIN set, its payload masked with `mask`.
std::string encode_client_frame(std::uint8_t opcode, ByteView payload,
                                const std::array<std::uint8_t, 4>& mask);
// The same frame appended to `out`: a writer with several frames to send builds them in one
// buffer and writes them at once.
void append_client_frame(std::string& out, std::uint8_t opcode, ByteView payload,
                         const std::array<std::uint8_t, 4>& mask);
// The same with four fresh random bytes as the mask.
Result<std::string> encode_client_frame(std::uint8_t opcode, ByteView payload);

// Fresh random masks for a writer that sends many frames: the system's randomness is read for
// a pool of masks at a time rather than once per frame.
class MaskSource {
public:
    Result<std::array<std::uint8_t, 4>> next();

private:
    std::array<std::uint8_t, 1024> pool_{};
    std::size_t used_ = pool_.size();
};

struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string payload;  // unmasked
};

// What makes a server's frame unacceptable.
enum class FrameFault : std::uint8_t {
    reserved_bits,  // RSV1..3 set
    masked,         // a server never masks
    too_large,      // a data frame over the caller's limit, or a length with its top bit set
    bad_control,    // a control frame fragmented or over 125 bytes
    bad_opcode,     // an opcode no frame has (3..7, 11..15)
    no_message,     // a continuation with no message started
    interleaved,    // a new text or binary frame while a message is being gathered
};

// Takes the frame that starts at byte `at` of `buffer` when it is there whole, and moves `at` past
// it; none (and `at` as it was) while more bytes are needed. A fault is known from the head alone,
// before the payload has come. A reader that takes many frames from one buffer walks it so and
// erases what it took once, not frame by frame (which costs the square of the buffer's length).
std::expected<std::optional<Frame>, FrameFault> take_server_frame(std::string_view buffer, std::size_t& at,
                                                                  std::uint64_t max_data_payload);
// The same for the frame at the front of `buffer`, erased from it once taken.
std::expected<std::optional<Frame>, FrameFault> take_server_frame(std::string& buffer,
                                                                  std::uint64_t max_data_payload);

// Joins a message's frames. Control frames do not pass through it.
class MessageJoiner {
public:
    explicit MessageJoiner(std::size_t max_message) : max_message_(max_message) {}
    struct Message {
        std::uint8_t opcode = 0;  // text or binary
        std::string payload;
    };
    // The whole message once its last frame came; none while it is being gathered. Whether its
    // bytes are valid text is the caller's to check.
    std::expected<std::optional<Message>, FrameFault> add(Frame&& frame);
    bool gathering() const { return opcode_.has_value(); }

private:
    std::size_t max_message_;
    std::optional<std::uint8_t> opcode_;
    std::string gathered_;
};

}  // namespace tavlin::websocket
