// The relay connection over a socket pair whose other end plays the relay: the upgrade and its
// checks, the frames in both directions, every way a connection ends, and the socket task's pauses.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/sys.hpp"
#include "terminal/terminal_relay.hpp"

namespace tavlin::terminal {
namespace {

using namespace std::chrono_literals;

// The client's end of the pair.
class PlainStream final : public RelayStream {
public:
    // Non-blocking, so that a read with nothing to take or a write into a full socket returns at
    // once and the caller can go on to its other checks.
    explicit PlainStream(sys::Fd fd) : fd_(std::move(fd)) { (void)sys::set_nonblocking(fd_.get(), true); }
    int fd() const override { return fd_.get(); }
    // Three outcomes are kept apart: nullopt means nothing has come yet, 0 means the other end has
    // closed, and an error means the socket failed.
    std::expected<std::optional<std::size_t>, std::string> read(std::span<char> buffer) override {
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        if (n < 0) return std::unexpected(std::string("read failed"));
        return static_cast<std::size_t>(n);
    }
    std::expected<std::size_t, std::string> write(std::string_view bytes) override {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the whole test process.
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // write() runs on the connection's thread while await_full() waits on the test's, so
            // the flag between them needs the lock.
            std::lock_guard lock(mutex_);
            full_ = true;
            refused_.notify_all();
            return 0;
        }
        if (n < 0) return std::unexpected(std::string("write failed"));
        return static_cast<std::size_t>(n);
    }
    // Until a write found the socket full.
    void await_full() {
        std::unique_lock lock(mutex_);
        // full_ is never cleared, so a refusal that came before this wait began still lets it
        // return at once.
        refused_.wait(lock, [&] { return full_; });
    }

private:
    sys::Fd fd_;
    std::mutex mutex_;
    std::condition_variable refused_;
    bool full_ = false;
};

// The relay's end: reads the client's frames (masked) and writes server frames.
struct FakeRelay {
    sys::Fd fd;
    // Bytes read but not yet used. One read may bring the end of a head together with the first
    // frames, or several frames; what is left over waits here for the next call.
    std::string pending;

    std::string read_head() {
        while (pending.find("\r\n\r\n") == std::string::npos) fill();
        // The 4 is the length of the blank-line mark, which belongs to the head and is removed
        // with it.
        const auto end = pending.find("\r\n\r\n") + 4;
        std::string head = pending.substr(0, end);
        pending.erase(0, end);
        return head;
    }
    void fill() {
        char buf[65536];
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        ASSERT_GT(n, 0) << "the client closed";
        pending.append(buf, static_cast<std::size_t>(n));
    }
    struct ClientFrame {
        std::uint8_t opcode;
        bool masked;
        std::string payload;
    };
    // Parses from the start of pending on each turn; continue runs fill(), so whenever a part of
    // the frame is missing, more is read and the parse begins again. Nothing is erased until the
    // frame is whole.
    ClientFrame frame() {
        for (;; fill()) {
            if (pending.size() < 2) continue;
            const auto b1 = static_cast<std::uint8_t>(pending[1]);
            std::size_t head = 2;
            // The top bit of the second byte is the mask flag and the low seven are the length.
            // 126 and 127 are not lengths but say that 2 or 8 length bytes follow, highest byte
            // first.
            std::uint64_t size = b1 & 0x7F;
            if (size == 126) {
                if (pending.size() < 4) continue;
                // For a payload of 1200 bytes the two bytes are 0x04 and 0xB0: 4 * 256 + 176. The
                // casts stop a char above 0x7F from being sign-extended.
                size = (std::uint64_t{static_cast<std::uint8_t>(pending[2])} << 8) |
                       static_cast<std::uint8_t>(pending[3]);
                head = 4;
            } else if (size == 127) {
                if (pending.size() < 10) continue;
                size = 0;
                for (int i = 2; i < 10; ++i) size = (size << 8) | static_cast<std::uint8_t>(pending[i]);
                head = 10;
            }
            const bool masked = (b1 & 0x80) != 0;
            // The four mask bytes sit between the length and the payload, so their place is kept
            // before head moves past them.
            const std::size_t mask_at = head;
            if (masked) head += 4;
            if (pending.size() < head + size) continue;
            std::string payload = pending.substr(head, size);
            // Payload byte i was XORed with mask byte i % 4, and the same XOR restores it. An
            // unmasked frame skips the loop.
            for (std::size_t i = 0; masked && i < payload.size(); ++i) payload[i] ^= pending[mask_at + i % 4];
            EXPECT_EQ(static_cast<std::uint8_t>(pending[0]) & 0x80, 0x80) << "every frame is final";
            ClientFrame f{static_cast<std::uint8_t>(pending[0] & 0x0F), masked, std::move(payload)};
            pending.erase(0, head + size);
            return f;
        }
    }
    void send_raw(std::string_view bytes) { ASSERT_TRUE(sys::write_all(fd.get(), bytes)); }
    // Takes the whole first byte, so a test picks the final bit and the opcode together: 0x81 is a
    // final text, 0x88 a close, 0x89 a ping and 0x8A a pong. The frame goes out unmasked, as a
    // server's must.
    void send_frame(std::uint8_t b0, std::string_view payload) {
        std::string out(1, static_cast<char>(b0));
        // The shortest length form that fits is used: 125 bytes take one length byte, 126 to
        // 65,535 take the marker 126 and two bytes, and 100,000 takes the marker 127 and eight.
        if (payload.size() < 126) {
            out += static_cast<char>(payload.size());
        } else if (payload.size() <= 0xFFFF) {
            out += static_cast<char>(126);
            out += static_cast<char>(payload.size() >> 8);
            out += static_cast<char>(payload.size() & 0xFF);
        } else {
            out += static_cast<char>(127);
            for (int shift = 56; shift >= 0; shift -= 8)
                out += static_cast<char>((payload.size() >> shift) & 0xFF);
        }
        out += payload;
        send_raw(out);
    }
    // Answers the upgrade of `head` with status 101 and its accept value (or `accept`).
    void accept(const std::string& head, std::optional<std::string> accept_value = std::nullopt) {
        // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from there to the end of its
        // line. The accept value has to be worked out from this very key, or the client refuses
        // the answer.
        const auto at = head.find("Sec-WebSocket-Key: ") + 19;
        const std::string key = head.substr(at, head.find("\r\n", at) - at);
        send_raw(
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
            accept_value.value_or(*websocket::accept_value(key)) + "\r\n\r\n");
    }
};

struct Pair {
    std::unique_ptr<PlainStream> client;
    FakeRelay relay;
};

// Each descriptor goes straight into an Fd that owns it: the first becomes the client's stream,
// the second the relay's end.
Pair socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {std::make_unique<PlainStream>(sys::Fd(fds[0])), FakeRelay{sys::Fd(fds[1]), {}}};
}

// The order counts: the upgrade test compares the whole request head as text, with these three in
// this order after the session header.
const credentials::Pairs signed_headers = {
    {"X-Tavlin-Device", "dev"}, {"X-Tavlin-Time", "17"}, {"X-Tavlin-Signature", "sig"}};

TEST(RelayUpgrade, SendsTheHeadersInOrderAndChecksTheAnswer) {
    struct Case {
        const char* name;
        std::string answer;  // "" = the right 101
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"the right answer", "", std::nullopt},
        {"forbidden", "HTTP/1.1 403 Forbidden\r\n\r\n", "the relay answered 403 Forbidden"},
        {"no standard phrase", "HTTP/1.1 499 Whatever\r\n\r\n",
         "the relay answered 499 <unknown status code>"},
        {"no accept", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "the relay's handshake did not match"},
        {"wrong accept", "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: AAAA\r\n\r\n",
         "the relay's handshake did not match"},
    };
    for (const auto& c : cases) {
        auto [client, relay] = socket_pair();
        std::string head;
        // The relay's side needs a thread of its own, since relay_upgrade does not return until
        // the head has been sent and answered.
        std::thread server([&, &relay = relay] {
            head = relay.read_head();
            if (c.answer.empty())
                relay.accept(head);
            else
                relay.send_raw(c.answer);
            relay.send_raw("\x81\x02{}");  // a first frame in the same read as the head
        });
        std::string rest;
        const auto got = relay_upgrade(*client, "https://relay.example.test:8443/terminal/v1/relay/host",
                                       "sess-1", signed_headers, "dGhlIHNhbXBsZSBub25jZQ==", rest);
        // The server thread writes head, so it may be compared only after this join.
        server.join();
        // A success becomes nullopt and a failure its reason, so both kinds of case are checked by
        // one comparison.
        EXPECT_EQ(got ? std::nullopt : std::optional(got.error()), c.reason) << c.name;
        EXPECT_EQ(
            head,
            "GET /terminal/v1/relay/host HTTP/1.1\r\nHost: relay.example.test:8443\r\nConnection: Upgrade\r\n"
            "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: "
            "dGhlIHNhbXBsZSBub25jZQ==\r\n"
            "X-Tavlin-Session: sess-1\r\nX-Tavlin-Device: dev\r\nX-Tavlin-Time: 17\r\n"
            "X-Tavlin-Signature: sig\r\n\r\n")
            << c.name;
    }
}

TEST(RelayFrames, ReaderTakesWhatTheRelayMaySendAndNamesWhatEndsTheConnection) {
    const std::string mib(relay_message_limit, 'a');
    // Uses the eight-byte length form for any size, which spares it the choice that send_frame
    // makes.
    const auto frame = [](std::uint8_t b0, std::string_view payload) {
        std::string out(1, static_cast<char>(b0));
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((payload.size() >> shift) & 0xFF);
        return out + std::string(payload);
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> reason;
        std::size_t messages;
    };
    // Two halves reach the limit exactly, and one byte more in the second fragment passes it. Each
    // fragment alone is well below the limit, so it is the sum over the fragments that has to be
    // checked.
    const std::string half(relay_message_limit / 2, 'a');
    // Byte strings that hold a zero are given an explicit length, because a std::string made from
    // a bare literal stops at the first zero. The 64-bit length case declares 0x100001 bytes, one
    // more than 1 MiB, and is refused with no payload behind it.
    const std::vector<Case> cases = {
        {"1 MiB in two fragments", frame(0x01, half) + frame(0x80, half), std::nullopt, 1},
        {"one byte more", frame(0x01, half) + frame(0x80, half + "b"), "a message larger than the limit", 0},
        {"a 64-bit length over the limit", std::string("\x81\x7f\x00\x00\x00\x00\x00\x10\x00\x01", 10),
         "a message larger than the limit", 0},
        {"reserved bits", std::string("\xc1\x00", 2), "a frame with reserved bits", 0},
        {"stray continuation", std::string("\x80\x00", 2), "a continuation with nothing to continue", 0},
        {"new message while fragmented", std::string("\x01\x01x\x81\x01y", 6),
         "a new message inside a fragmented one", 0},
        {"unknown opcode", std::string("\x83\x00", 2), "an unknown opcode 3", 0},
        // A server never masks; the DevTools reader refuses the same.
        {"masked text", std::string("\x81\x82\x01\x02\x03\x04", 6) + std::string{'h' ^ 1, 'i' ^ 2},
         "a masked frame from the relay", 0},
        // Known from the head: the 100,000 bytes are never waited for.
        {"a ping of 100,000 bytes", std::string("\x89\x7f\x00\x00\x00\x00\x00\x01\x86\xa0", 10),
         "a control frame that is fragmented or over 125 bytes", 0},
        {"a ping of 126 bytes", "\x89\x7e\x00\x7e" + std::string(126, 'p'),
         "a control frame that is fragmented or over 125 bytes", 0},
        {"a fragmented ping", std::string("\x09\x00", 2),
         "a control frame that is fragmented or over 125 bytes", 0},
        {"a ping of 125 bytes", "\x89\x7d" + std::string(125, 'p'), std::nullopt, 1},
        // What came before a faulty frame in the same read is delivered with the fault.
        {"good frames, then a faulty one",
         std::string("\x81\x01"
                     "a"
                     "\x89\x00\x81\x01"
                     "b"
                     "\xc1\x00\x81\x01"
                     "c",
                     13),
         "a frame with reserved bits", 3},
    };
    for (const auto& c : cases) {
        RelayFrameReader reader;
        std::string buffer = c.bytes;
        const auto got = reader.take(buffer);
        EXPECT_EQ(got.fault, c.reason) << c.name;
        EXPECT_EQ(got.items.size(), c.messages) << c.name;
    }
    RelayFrameReader reader;
    // Seven bytes of a whole text frame, then two of a frame with opcode 3: the first must come
    // out intact beside the fault.
    std::string mixed("\x81\x05leave\x83\x00", 9);
    const auto mixed_taken = reader.take(mixed);
    ASSERT_EQ(mixed_taken.items.size(), 1u);
    EXPECT_EQ(mixed_taken.items[0].payload, "leave");
    EXPECT_EQ(mixed_taken.fault, "an unknown opcode 3");
    // A frame whose payload has not all come stays in the buffer.
    std::string partial("\x81\x05hel", 5);
    const auto waiting = reader.take(partial);
    EXPECT_TRUE(waiting.items.empty());
    EXPECT_FALSE(waiting.fault);
    // Two head bytes and three of the five payload bytes: all must still be there, so that the
    // rest can be appended and the frame read from its start.
    EXPECT_EQ(partial.size(), 5u);
}

// A connection served on a thread of its own, with the relay's end in the test.
struct Served {
    RelayShared shared;
    RelayStop stop;
    FakeRelay relay;
    PlainStream* client = nullptr;  // the connection's, while it is served
    // The outer optional is empty until the thread has finished. The inner one is what the
    // connection returned: a reason, or nullopt when a stop ended it.
    std::optional<std::optional<std::string>> result;
    std::thread thread;

    // `queued` is in the outbox before the connection is served.
    explicit Served(const std::vector<std::string>& queued = {}, Clock& clock = SteadyClock::shared()) {
        for (const auto& text : queued) shared.outbox->send_text(text);
        auto [stream, relay_end] = socket_pair();
        relay = std::move(relay_end);
        // Taken before the unique_ptr moves into the thread. The move changes the owner and not
        // the object, so the pointer stays good while the thread holds the stream.
        client = stream.get();
        // Read before the thread starts: a bump made before the connection gets going then still
        // differs from this value and is seen as a stop.
        const std::uint64_t seen = stop.generation();
        thread = std::thread([this, seen, &clock, c = std::move(stream)]() mutable {
            result = serve_relay_connection(*c, {}, shared, stop, seen, {}, clock);
        });
    }
    // On a fake clock: the connection has taken its times once a ping of the relay is answered.
    void await_serving() {
        // Without this exchange a test could move the clock before the connection has noted its
        // starting times, and the interval under test would then be counted from the later time.
        relay.send_frame(0x89, "up");
        const auto pong = relay.frame();
        EXPECT_EQ(pong.opcode, 0x0A);
        EXPECT_EQ(pong.payload, "up");
    }
    // Moves the fake clock and wakes the connection to look at it.
    void advance(FakeClock& clock, Clock::duration by) {
        clock.advance(by);
        // Moving the fake clock makes no descriptor readable, so a connection that waits on its
        // descriptors must be rung to look at the time again.
        shared.outbox->ring();
    }
    // Every test that makes a Served must come through here once: the join makes result readable
    // without a lock, and destroying a thread that was not joined would end the program.
    std::optional<std::string> end() {
        thread.join();
        return *result;
    }
    RelayEvent event() {
        auto e = shared.events.next();
        EXPECT_TRUE(e);
        // With no event the test has already failed above; the default one spares the caller an
        // empty optional.
        return e ? *e : RelayEvent{};
    }
};

TEST(RelayOutbox, WakesTheSocketTaskOnlyWhenATextLandsInAnEmptyQueue) {
    RelayOutbox outbox;
    // Polls without waiting and then clears the wake, so each call tells only of rings since the
    // call before it.
    const auto rung = [&] {
        pollfd fd{outbox.wake_fd(), POLLIN, 0};
        const bool readable = ::poll(&fd, 1, 0) == 1;
        outbox.clear_wake();
        return readable;
    };
    EXPECT_FALSE(rung());
    outbox.send_text("a");
    EXPECT_TRUE(rung());
    outbox.send_text("b");  // "a" is not taken yet: the socket task is still draining
    EXPECT_FALSE(rung());
    EXPECT_EQ(outbox.take(), "a");
    // Taking "a" left "b" in the queue, so "c" does not land in an empty one and must not ring.
    outbox.send_text("c");
    EXPECT_FALSE(rung());
    EXPECT_EQ(outbox.take(), "b");
    EXPECT_EQ(outbox.take(), "c");
    EXPECT_FALSE(outbox.take());  // found empty: the next text must wake it again
    outbox.send_text("d");
    EXPECT_TRUE(rung());
    // Dropping the queue has to count as emptying it. Otherwise "e" would land without a ring and
    // could lie there unsent.
    outbox.drop_all();
    outbox.send_text("e");
    EXPECT_TRUE(rung());
    // The stop and the close ring whatever is queued.
    RelayStop stop;
    stop.bump(outbox);
    EXPECT_TRUE(rung());
    outbox.close();
    EXPECT_TRUE(rung());
}

TEST(RelayConnection, MovesMessagesBothWaysAnswersPingsAndDropsWhatIsNotJson) {
    Served served;
    served.relay.send_frame(0x81, "hello");  // not JSON: dropped
    served.relay.send_frame(0x81, R"({"t":"join","c":"1"})");
    served.relay.send_frame(0x89, "12345");
    // The first event is the join, which shows both that "hello" made no event and that it did not
    // end the connection.
    EXPECT_EQ(served.event().message, (Json{{"t", "join"}, {"c", "1"}}));
    auto pong = served.relay.frame();
    EXPECT_EQ(pong.opcode, 0x0A);
    EXPECT_TRUE(pong.masked);
    EXPECT_EQ(pong.payload, "12345");

    served.shared.outbox->send(Json{{"t", "close"}, {"c", "1"}});
    auto text = served.relay.frame();
    EXPECT_EQ(text.opcode, 0x01);
    EXPECT_EQ(text.payload, R"({"c":"1","t":"close"})");

    // The bytes 0x03 0xE9 are 3 * 256 + 233 = 1001, the close code that the reason must name.
    served.relay.send_frame(0x88, std::string("\x03\xe9", 2));
    EXPECT_EQ(served.end(), "the relay closed the socket (1001)");
}

// A viewer's last message and a faulty frame in one read: the message is acted on, then the
// connection ends, however the network cut the bytes.
TEST(RelayConnection, MessagesBeforeAFaultyFrameAreDeliveredThenItEnds) {
    Served served;
    const std::string leave = R"({"t":"leave","c":"7"})";
    // The message is 21 bytes long, so its length fits in one byte. The zero of the faulty frame
    // is added as a string of its own because a literal would end before it.
    served.relay.send_raw("\x81" + std::string(1, static_cast<char>(leave.size())) + leave + "\xc1" +
                          std::string(1, '\0'));
    EXPECT_EQ(served.event().message, (Json{{"t", "leave"}, {"c", "7"}}));
    EXPECT_EQ(served.end(), "a frame with reserved bits");
}

TEST(RelayConnection, ALargePingIsNotEchoed) {
    Served served;
    served.relay.send_frame(0x89, std::string(100'000, 'p'));
    EXPECT_EQ(served.end(), "a control frame that is fragmented or over 125 bytes");
}

TEST(RelayConnection, TextsQueuedTogetherLeaveAsFramesOfTheirOwnInQueueOrder) {
    // Small texts written together in batches, one larger than a batch among them.
    std::vector<std::string> texts;
    for (int i = 0; i < 60; ++i) {
        // Sizes jump about below 5000: 0 for the first, 4985 for i = 5, 982 for i = 6. Text 30
        // alone is larger than a whole batch. The number n in each text makes a swap or a loss
        // show in the comparison.
        const std::size_t size =
            i == 30 ? relay_write_batch + 1000 : static_cast<std::size_t>(i) * 997 % 5000;
        texts.push_back(R"({"n":)" + std::to_string(i) + R"(,"d":")" + std::string(size, 'a') + "\"}");
    }
    // All the texts are queued before the thread starts, so the connection finds them together and
    // has something to batch.
    Served served(texts);
    for (const auto& text : texts) {
        const auto frame = served.relay.frame();
        EXPECT_EQ(frame.opcode, 0x01);
        EXPECT_TRUE(frame.masked);
        ASSERT_EQ(frame.payload, text);
    }
    served.stop.bump(*served.shared.outbox);
    EXPECT_EQ(served.end(), std::nullopt);
}

TEST(RelayConnection, EndsWithTheReasonOfWhatTheRelayDid) {
    struct Case {
        const char* name;
        std::string bytes;  // empty: the relay hangs up
        std::string reason;
    };
    // In the second case 0xC3 opens a two-byte UTF-8 character, but 0x28 cannot be its second
    // byte. In the third, 0x91 is the final bit, a reserved bit (0x10) and the text opcode.
    const std::vector<Case> cases = {
        {"close without a code", std::string("\x88\x00", 2), "the relay closed the socket ((no code))"},
        {"text that is not UTF-8", std::string("\x81\x02\xc3\x28", 4), "a text message that is not UTF-8"},
        {"reserved bits", std::string("\x91\x00", 2), "a frame with reserved bits"},
        {"end of stream", "", "the relay closed the connection"},
    };
    for (const auto& c : cases) {
        Served served;
        if (c.bytes.empty())
            (void)served.relay.fd.close();
        else
            served.relay.send_raw(c.bytes);
        EXPECT_EQ(served.end(), c.reason) << c.name;
    }
}

// One thread keeps the outbox filled and another keeps the socket drained, so the connection
// always has something to write; a message from the relay must get through all the same.
TEST(RelayConnection, AQueueThatNeverEmptiesStillLetsTheRelaysMessagesIn) {
    Served served;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        while (!done) served.shared.outbox->send(Json{{"t", "data"}, {"d", std::string(4096, 'a')}});
    });
    std::thread drain([&] {
        while (!done) (void)served.relay.frame();
    });
    std::this_thread::sleep_for(100ms);
    // send_frame uses only the descriptor and leaves pending alone, so it may run beside the drain
    // thread, which is the one that reads.
    served.relay.send_frame(0x81, R"({"t":"leave","c":"1"})");
    EXPECT_EQ(served.event().message, (Json{{"t", "leave"}, {"c", "1"}}));
    done = true;
    producer.join();
    // Must come before drain.join(): with the producer gone, the drain may be waiting for a frame
    // that no text will bring, and the close frame that the stop sends completes that wait.
    served.stop.bump(*served.shared.outbox);
    drain.join();
    EXPECT_EQ(served.end(), std::nullopt);
}

TEST(RelayConnection, ALockClosesWithCode1000AndNoReason) {
    Served served;
    served.stop.bump(*served.shared.outbox);
    auto close = served.relay.frame();
    EXPECT_EQ(close.opcode, 0x08);
    // 0x03 0xE8 is 1000. Nothing follows the two bytes, so no reason text is sent.
    EXPECT_EQ(close.payload, std::string("\x03\xe8", 2));
    EXPECT_EQ(served.end(), std::nullopt);
}

// A relay that stops reading would hold a write for ever, and with it every check of the
// connection: what ends it now is the write limit, or the stop at once.
TEST(RelayConnection, ARelayThatStopsReadingEndsTheConnectionAtTheWriteLimitOrTheStop) {
    struct Case {
        const char* name;
        bool lock;
        std::optional<std::string> reason;
    };
    for (const auto& c :
         {Case{"nothing taken for 25 s", false, "the relay took nothing that was written for 25 seconds"},
          Case{"a lock meanwhile", true, std::nullopt}}) {
        // The write limit passes by moving this clock, so the test never waits 25 real seconds.
        FakeClock clock;
        Served served({}, clock);
        served.await_serving();
        // A viewer's output that the relay does not read fills the socket.
        for (int i = 0; i < 64; ++i)
            served.shared.outbox->send(Json{{"t", "data"}, {"d", std::string(16384, 'a')}});
        // The socket must be full before anything else happens: both cases are about a write that
        // is already stuck, not about one that has yet to begin.
        served.client->await_full();
        if (c.lock)
            served.stop.bump(*served.shared.outbox);
        else
            served.advance(clock, relay_write_limit);
        EXPECT_EQ(served.end(), c.reason) << c.name;
    }
}

TEST(RelayConnection, ARelayThatStopsAnsweringPingsIsLeftWhenTheNextPingIsDue) {
    FakeClock clock;
    Served served({}, clock);
    served.await_serving();
    served.advance(clock, relay_ping_interval);
    // This ping shows that the connection has seen the new time. Moving the clock again before it
    // came would blur two intervals into one.
    EXPECT_EQ(served.relay.frame().opcode, 0x09);
    // Answered: the connection stays, and the next ping comes.
    served.relay.send_frame(0x8A, "");
    // Serves as a marker: frames are handled in order, so once its event is out, the pong before
    // it has been read. Without it the clock could move on first and the ping would count as
    // unanswered.
    served.relay.send_frame(0x81, R"({"t":"leave","c":"1"})");
    EXPECT_EQ(served.event().message, (Json{{"t", "leave"}, {"c", "1"}})) << "the pong was read";
    served.advance(clock, relay_ping_interval);
    EXPECT_EQ(served.relay.frame().opcode, 0x09);
    // Not answered.
    served.advance(clock, relay_ping_interval);
    EXPECT_EQ(served.end(), "the relay did not answer a ping within 25 seconds");
}

// A relay whose stream never runs dry: endless pings, then its end.
class FloodStream final : public RelayStream {
public:
    explicit FloodStream(std::size_t total) : total_(total) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        mine_ = sys::Fd(fds[0]);
        other_ = sys::Fd(fds[1]);
        EXPECT_TRUE(sys::write_all(other_.get(), "x"));  // readable for ever: nobody reads it
    }
    // A real descriptor that can always be read, thanks to the byte written above, so a poll on it
    // never waits. The bytes themselves come from read().
    int fd() const override { return mine_.get(); }
    std::expected<std::optional<std::size_t>, std::string> read(std::span<char> buffer) override {
        const std::string ping = "\x89\x7d" + std::string(125, 'p');
        std::size_t n = 0;
        // given_ carries on across calls, so the stream is one unbroken run of 127-byte pings (2
        // of head, 125 of payload) even where a buffer ends inside one. When total_ is used up, n
        // stays 0, which reads as the end of the stream.
        for (; n < buffer.size() && given_ < total_; ++n, ++given_) buffer[n] = ping[given_ % ping.size()];
        since_write_ += n;
        most_ahead = std::max(most_ahead, since_write_);
        return n;
    }
    std::expected<std::size_t, std::string> write(std::string_view bytes) override {
        // Takes everything at once and starts the count again, so since_write_ holds what was read
        // since the last write.
        since_write_ = 0;
        return bytes.size();
    }

    // The most bytes handed over between two writes (the pongs).
    std::size_t most_ahead = 0;

private:
    std::size_t total_;
    std::size_t given_ = 0;
    std::size_t since_write_ = 0;
    sys::Fd mine_;
    sys::Fd other_;
};

TEST(RelayConnection, WhatIsReadAheadOfARelayThatFloodsStaysBounded) {
    // The flood is 16 times the read-ahead, far above the bound checked below, so a connection
    // that read everything before it answered would fail the test.
    FloodStream flood(16 * relay_read_ahead);
    RelayShared shared;
    RelayStop stop;
    EXPECT_EQ(serve_relay_connection(flood, {}, shared, stop, stop.generation(), {}),
              "the relay closed the connection");
    // A turn reads at most one frame's worth ahead, and the pong is written in it or the next one.
    EXPECT_LE(flood.most_ahead, 2 * relay_read_ahead);
}

// One pass of the socket task against the fake relay on a fake clock.
struct Pass {
    FakeClock clock;
    RelayShared shared;
    RelayStop stop;
    std::vector<std::string> lines;
    int connects = 0;
    std::optional<FakeRelay> relay;
    // Guards relay, connects and lines, which the task's thread writes through the callbacks
    // below.
    std::mutex mutex;
    std::condition_variable connected;
    RelaySocketDeps deps;
    bool allowed = true;

    Pass() {
        deps.clock = &clock;
        deps.session = [] { return std::optional<std::string>("sess"); };
        // Looks at the field when it is called, so a test may set allowed after the construction
        // but before it starts the task.
        deps.allowed = [this](const std::string&) { return allowed; };
        deps.refresh_status = [](const std::string&) {};
        deps.endpoint =
            [](const std::string&) -> std::expected<std::pair<std::string, credentials::Pairs>, std::string> {
            return std::pair{std::string("https://relay.test/terminal/v1/relay/host"), signed_headers};
        };
        deps.connect =
            [this](const std::string&) -> std::expected<std::unique_ptr<RelayStream>, std::string> {
            auto [client, relay_end] = socket_pair();
            {
                std::lock_guard lock(mutex);
                ++connects;
                // The relay's end is handed over before the notice goes out, so whoever wakes in
                // await_relay() finds it there.
                relay = std::move(relay_end);
            }
            connected.notify_all();
            return std::unique_ptr<RelayStream>(std::move(client));
        };
        deps.log = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            lines.emplace_back(line);
        };
        deps.key_bytes = [] { return random_bytes(16); };
    }
    // The reference points into the optional and is used without the lock. That holds as long as
    // connect is not called again, since a second call would replace the relay under it.
    FakeRelay& await_relay() {
        std::unique_lock lock(mutex);
        connected.wait(lock, [this] { return relay.has_value(); });
        return *relay;
    }
};

TEST(RelaySocketPass, ALockClosesQuietlyResetsDropsTheQueueAndPausesFiveSeconds) {
    Pass pass;
    std::thread task([&] { relay_socket_pass(pass.deps, pass.shared, pass.stop); });
    FakeRelay& relay = pass.await_relay();
    relay.accept(relay.read_head());
    pass.stop.bump(*pass.shared.outbox);
    EXPECT_EQ(relay.frame().opcode, 0x08);
    EXPECT_EQ(pass.shared.events.next()->kind, RelayEvent::Kind::reset);
    // Waits until the task sleeps on the clock. An advance made earlier would be lost on a pause
    // that had not begun, and the join would hang.
    pass.clock.await_waiters(1);
    pass.shared.outbox->send(Json{{"later", true}});  // queued during the pause: kept for the next one
    pass.clock.advance(5s);
    task.join();
    // A stop is an ordinary end, so nothing is logged; the failed attempt in the next test does
    // leave a line.
    EXPECT_TRUE(pass.lines.empty());
    EXPECT_EQ(pass.shared.outbox->take(), R"({"later":true})");
}

TEST(RelaySocketPass, AFailedAttemptIsLoggedOnceAndResetFollows) {
    Pass pass;
    // Queued before the attempt. The last check finds the queue empty, so a text meant for a
    // connection that failed does not reach a later one.
    pass.shared.outbox->send(Json{{"stale", true}});
    std::thread task([&] { relay_socket_pass(pass.deps, pass.shared, pass.stop); });
    FakeRelay& relay = pass.await_relay();
    (void)relay.read_head();
    relay.send_raw("HTTP/1.1 403 Forbidden\r\n\r\n");
    // The reset arrives even though the upgrade never succeeded, so whoever reads the events need
    // not tell a failed attempt from a lost connection.
    EXPECT_EQ(pass.shared.events.next()->kind, RelayEvent::Kind::reset);
    pass.clock.await_waiters(1);
    pass.clock.advance(5s);
    task.join();
    EXPECT_EQ(pass.lines,
              (std::vector<std::string>{
                  "tavlin: the terminal relay socket ended (the relay answered 403 Forbidden)\n"}));
    EXPECT_FALSE(pass.shared.outbox->take());
}

TEST(RelaySocketPass, WithTheRelayOffOrNoSessionItWaitsAndNeverConnects) {
    struct Case {
        const char* name;
        bool session;
        std::chrono::seconds pause;
    };
    for (const auto& c : {Case{"relay off", true, 60s}, Case{"no session", false, 5s}}) {
        Pass pass;
        // Set in both cases, so the second has neither a session nor permission. Its pause is 5 s
        // and not 60 s, which shows that the missing session decides first.
        pass.allowed = false;
        if (!c.session) pass.deps.session = [] { return std::optional<std::string>(); };
        std::thread task([&] { relay_socket_pass(pass.deps, pass.shared, pass.stop); });
        pass.clock.await_waiters(1);
        // One second short of the pause, 59 s or 4 s, the task must still be asleep; the last
        // second lets it go. The two steps pin the length from both sides.
        pass.clock.advance(c.pause - 1s);
        EXPECT_EQ(pass.clock.waiters(), 1u) << c.name;
        pass.clock.advance(1s);
        task.join();
        // Read without the lock because the task has been joined.
        EXPECT_EQ(pass.connects, 0) << c.name;
    }
}

}  // namespace
}  // namespace tavlin::terminal
