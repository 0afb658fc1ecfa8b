#include "core/websocket.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/encoding.hpp"

namespace tavlin::websocket {
namespace {

std::string bytes_of(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

TEST(WebSocket, AcceptValueOfTheRfcExample) {
    EXPECT_EQ(accept_value("dGhlIHNhbXBsZSBub25jZQ==").value(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, ClientFrames) {
    // RFC 6455 section 5.7: a masked text frame of "Hello".
    EXPECT_EQ(encode_client_frame(opcode::text, byte_view("Hello"), {0x37, 0xfa, 0x21, 0x3d}),
              bytes_of({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58}));
    const std::array<std::uint8_t, 4> zero{};
    struct Case {
        std::size_t size;
        std::string head;
    };
    const Case cases[] = {
        {0, bytes_of({0x82, 0x80})},
        {125, bytes_of({0x82, 0xFD})},
        {126, bytes_of({0x82, 0xFE, 0x00, 0x7E})},
        {65'535, bytes_of({0x82, 0xFE, 0xFF, 0xFF})},
        {65'536, bytes_of({0x82, 0xFF, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
    };
    for (const auto& c : cases) {
        const std::string payload(c.size, 'a');
        const auto frame = encode_client_frame(opcode::binary, byte_view(payload), zero);
        EXPECT_EQ(frame.substr(0, c.head.size()), c.head) << c.size;
        EXPECT_EQ(frame.size(), c.head.size() + 4 + c.size);
    }
    // Every payload byte is masked with the mask byte of its position, whatever the length and
    // wherever the payload starts in memory.
    const std::array<std::uint8_t, 4> mask{0x01, 0x80, 0x7f, 0xfe};
    std::string source;
    for (int i = 0; i < 300; ++i) source.push_back(static_cast<char>(i * 37 + 11));
    for (const std::size_t offset : {0u, 1u, 3u})
        for (const std::size_t size : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 130u, 257u}) {
            const auto payload = byte_view(std::string_view(source).substr(offset, size));
            const auto frame = encode_client_frame(opcode::binary, payload, mask);
            const std::size_t head = frame.size() - size;
            ASSERT_EQ(frame.substr(head - 4, 4), bytes_of({0x01, 0x80, 0x7f, 0xfe}));
            for (std::size_t i = 0; i < size; ++i)
                ASSERT_EQ(static_cast<std::uint8_t>(frame[head + i]), payload[i] ^ mask[i % 4])
                    << "size " << size << " offset " << offset << " byte " << i;
        }
    // A random mask each time.
    EXPECT_NE(encode_client_frame(opcode::text, byte_view("Hello")).value(),
              encode_client_frame(opcode::text, byte_view("Hello")).value());
}

TEST(WebSocket, FramesAppendedToOneBufferAreEachWholeAndMasksChangeFromFrameToFrame) {
    // A buffer holding frames already keeps them; each frame appended is the one encoded alone.
    const std::array<std::uint8_t, 4> mask{0x37, 0xfa, 0x21, 0x3d};
    std::string batch = "held";
    std::string expected = "held";
    for (const std::size_t size : {5u, 126u, 70'000u, 0u}) {
        const std::string payload(size, 'x');
        append_client_frame(batch, opcode::text, byte_view(payload), mask);
        expected += encode_client_frame(opcode::text, byte_view(payload), mask);
    }
    EXPECT_EQ(batch, expected);
    // Past the end of a pool of masks too, no mask repeats the one before it.
    MaskSource masks;
    std::array<std::uint8_t, 4> last = *masks.next();
    for (int i = 0; i < 600; ++i) {
        const auto next = masks.next();
        ASSERT_TRUE(next);
        ASSERT_NE(*next, last) << i;
        last = *next;
    }
}

TEST(WebSocket, ServerFrames) {
    // RFC 6455 section 5.7: an unmasked "Hello", then a ping, taken one after the other.
    std::string buffer = bytes_of({0x81, 0x05, 'H', 'e', 'l', 'l', 'o', 0x89, 0x05, 'H', 'e', 'l', 'l', 'o'});
    auto first = take_server_frame(buffer, 100);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE((*first)->fin);
    EXPECT_EQ((*first)->opcode, opcode::text);
    EXPECT_EQ((*first)->payload, "Hello");
    auto ping = take_server_frame(buffer, 100);
    ASSERT_TRUE(ping && *ping);
    EXPECT_EQ((*ping)->opcode, opcode::ping);
    EXPECT_TRUE(buffer.empty());

    // Walked with an offset instead: the buffer stays as it is, the offset moves past each frame
    // taken, and not past one that is not there whole.
    const std::string walked = bytes_of({0x81, 0x02, 'h', 'i', 0x8A, 0x00, 0x81, 0x03, 'a'});
    std::size_t at = 0;
    auto hi = take_server_frame(walked, at, 100);
    ASSERT_TRUE(hi && *hi);
    EXPECT_EQ((*hi)->payload, "hi");
    EXPECT_EQ(at, 4u);
    auto pong = take_server_frame(walked, at, 100);
    ASSERT_TRUE(pong && *pong);
    EXPECT_EQ((*pong)->opcode, opcode::pong);
    EXPECT_EQ(at, 6u);
    for (int twice = 0; twice < 2; ++twice) {
        auto cut = take_server_frame(walked, at, 100);
        ASSERT_TRUE(cut);
        EXPECT_FALSE(*cut);
        EXPECT_EQ(at, 6u);
    }

    // A 256-byte binary frame (16-bit length) and a 65536-byte one (64-bit length), given a byte
    // at a time until whole.
    for (std::size_t size : {256u, 65'536u}) {
        std::string whole = size == 256 ? bytes_of({0x82, 0x7E, 0x01, 0x00})
                                        : bytes_of({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00});
        whole += std::string(size, 'z');
        std::string part;
        for (std::size_t i = 0; i + 1 < whole.size(); i += (i < 12 ? 1 : 4096)) {
            part = whole.substr(0, i);
            auto none = take_server_frame(part, 1'000'000);
            ASSERT_TRUE(none);
            EXPECT_FALSE(*none);
        }
        auto frame = take_server_frame(whole, 1'000'000);
        ASSERT_TRUE(frame && *frame);
        EXPECT_EQ((*frame)->payload.size(), size);
    }
}

TEST(WebSocket, ServerFrameFaults) {
    struct Case {
        std::string bytes;
        FrameFault fault;
    };
    const Case cases[] = {
        {bytes_of({0xC1, 0x00}), FrameFault::reserved_bits},
        {bytes_of({0x81, 0x85, 1, 2, 3, 4}), FrameFault::masked},
        {bytes_of({0x89, 0x7E, 0x00, 0x7E}), FrameFault::bad_control},  // a 126-byte ping
        {bytes_of({0x09, 0x00}), FrameFault::bad_control},              // a fragmented ping
        {bytes_of({0x82, 0x7E, 0x00, 0x65}), FrameFault::too_large},    // 101 bytes over a limit of 100
        {bytes_of({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}), FrameFault::too_large},
    };
    for (const auto& c : cases) {
        std::string buffer = c.bytes;
        auto frame = take_server_frame(buffer, 100);
        ASSERT_FALSE(frame);
        EXPECT_EQ(frame.error(), c.fault);
    }
}

TEST(WebSocket, Fragments) {
    MessageJoiner joiner(10);
    // RFC 6455 section 5.7: "Hel" then "lo".
    auto start = joiner.add({false, opcode::text, "Hel"});
    ASSERT_TRUE(start);
    EXPECT_FALSE(*start);
    EXPECT_TRUE(joiner.gathering());
    auto end = joiner.add({true, opcode::continuation, "lo"});
    ASSERT_TRUE(end && *end);
    EXPECT_EQ((*end)->opcode, opcode::text);
    EXPECT_EQ((*end)->payload, "Hello");
    EXPECT_FALSE(joiner.gathering());

    EXPECT_EQ(joiner.add({true, opcode::continuation, "x"}).error(), FrameFault::no_message);
    ASSERT_TRUE(joiner.add({false, opcode::binary, "ab"}));
    EXPECT_EQ(joiner.add({true, opcode::text, "c"}).error(), FrameFault::interleaved);
    MessageJoiner small(4);
    ASSERT_TRUE(small.add({false, opcode::text, "abc"}));
    EXPECT_EQ(small.add({true, opcode::continuation, "de"}).error(), FrameFault::too_large);
    EXPECT_EQ(small.add({true, 3, "x"}).error(), FrameFault::bad_opcode);
}

TEST(WebSocket, Sha1) {
    EXPECT_EQ(hex_encode(sha1(byte_view("abc")).value()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace tavlin::websocket
