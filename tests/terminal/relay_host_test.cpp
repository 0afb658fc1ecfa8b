// The relay host thread end to end with a viewer made of the same primitives a browser uses: the
// key exchange bound to the ticket, the signed hello, sealed frames both ways with their counters,
// and what viewer messages do to the terminal sessions behind the relay.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "terminal/terminal_relay.hpp"

namespace tavlin::terminal {
namespace {

// The terminal host as the relay sees it, recording each call.
class FakeRelayHost final : public RelayHost {
public:
    // The id comes from a counter shared with open_local, so ids follow the order of opening: an
    // ssh session and then a local shell are "s1" and "tl_2". Keeping the sink under that id lets
    // a test play the terminal's output.
    Result<std::string> open_ssh(const std::string& item_id, const std::string& login, std::uint16_t cols,
                                 std::uint16_t rows, const std::string&,
                                 std::shared_ptr<OutputSink> sink) override {
        calls.push_back("open_ssh " + item_id + " " + login + " " + std::to_string(cols) + "x" +
                        std::to_string(rows));
        sinks["s" + std::to_string(++opened)] = sink;
        return "s" + std::to_string(opened);
    }
    // Records the ticket but not the size, so a test can check which ticket text reached the host.
    Result<std::string> open_local(std::uint16_t, std::uint16_t, const std::string& ticket,
                                   std::shared_ptr<OutputSink> sink) override {
        calls.push_back("open_local " + ticket);
        const std::string id = "tl_" + std::to_string(++opened);
        sinks[id] = sink;
        return id;
    }
    Result<void> write(const std::string& id, std::string_view bytes) override {
        calls.push_back("write " + id + " " + std::string(bytes));
        return {};
    }
    Result<void> resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) override {
        calls.push_back("resize " + id + " " + std::to_string(cols) + "x" + std::to_string(rows));
        return {};
    }
    void end(const std::string& id, EndCause cause) override {
        calls.push_back("end " + id + " " + std::string(end_cause_word(cause)));
    }
    void detach(const std::string& id) override { calls.push_back("detach " + id); }
    // Replaces the sink kept for this id, so output a test sends afterwards goes to the viewer
    // that attached last.
    Result<void> attach(const std::string& id, std::shared_ptr<OutputSink> sink) override {
        calls.push_back("attach " + id);
        sinks[id] = sink;
        return {};
    }
    Result<AssistWindow> assist_window(const std::string&) override {
        return std::unexpected(failure("not_available", "no"));
    }
    Result<void> suggestion(const std::string&, const std::string&) override { return {}; }
    // Returns the command as stdout and passes the confirmed flag back, which shows in the
    // viewer's answer that both arguments arrived. It adds nothing to calls, a plain vector
    // without a lock, since the run may answer from another thread.
    Result<Json> ai_run(const std::string&, const std::string& command, const std::optional<std::string>&,
                        bool confirmed) override {
        return Json{{"state", "ran"}, {"stdout", command}, {"confirmed", confirmed}};
    }

    std::vector<std::string> calls;
    std::map<std::string, std::shared_ptr<OutputSink>> sinks;
    int opened = 0;
};

// 64 hex digits for 32 bytes, upper case in the first half and lower case in the second. The mixed
// case shows where the text is used as spelled (the signature, the local shell's ticket) and where
// only its bytes count (the key salt).
constexpr std::string_view ticket_hash = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";

// The browser's end of one connection. The key pair is made once per object and survives a second
// join; the two sealing keys stay empty until RelayHostTest::join derives them, so that has to run
// before send or opened.
struct TestViewer {
    TestViewer(std::string id, std::string attachment)
        : id(std::move(id)), attachment(std::move(attachment)) {}
    std::string id;
    std::string attachment;
    X25519KeyPair keys = *x25519_generate();
    // 32 bytes take 43 base64url characters, and the "=" makes 44. The signed text must carry this
    // exact spelling, padding included.
    std::string key_text = base64url_encode(keys.public_key) + "=";  // padded, as some viewers send it
    SecretBytes to_host;
    SecretBytes to_viewer;
    // The number of the next frame in each direction, used as its nonce. Both can start at 0
    // without repeating a nonce under one key because each direction has its own key.
    std::uint64_t sent = 0;
    std::uint64_t received = 0;

    Json join() const {
        return Json{{"t", "join"},
                    {"c", id},
                    {"viewer_key", key_text},
                    {"ticket_hash", ticket_hash},
                    {"attachment_id", attachment}};
    }
};

// Four zero bytes followed by the counter, highest byte first. For n = 258 (0x0102) bytes 10 and
// 11 are 1 and 2 and the rest are 0. A different byte order would first show at frame 1, since
// frame 0 is all zeros either way.
Bytes nonce(std::uint64_t n) {
    Bytes out(12, 0);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
    return out;
}

class RelayHostTest : public ::testing::Test {
protected:
    // The state gets the same host and outbox objects the fixture holds, so a test sees both the
    // calls made on the host and the messages queued for viewers. The signer keeps each text it is
    // given, and join compares the last one.
    void SetUp() override {
        host = std::make_shared<FakeRelayHost>();
        outbox = std::make_shared<RelayOutbox>();
        TerminalHelloSigner signer{[this](std::string_view text) -> std::optional<HelloSignature> {
            signed_texts.emplace_back(text);
            return HelloSignature{"dev-1", 1700000000, "sig"};
        }};
        state = std::make_shared<RelayState>(RelayContext{host, signer, outbox, {}});
    }

    // Empties the outbox: a message returned here will not be seen by a later drain or opened.
    std::vector<Json> drain() {
        std::vector<Json> out;
        while (auto text = outbox->take()) out.push_back(*parse_json(*text));
        return out;
    }
    // Runs the handler on the calling thread, so answers can be read as soon as this returns. The
    // exception is a started ai_run, which answers from its worker.
    void deliver(const Json& message) {
        handle_relay_event(state, RelayEvent{RelayEvent::Kind::message, message});
    }

    // Joins the viewer, checks the hello, and derives the viewer's keys.
    void join(TestViewer& viewer) {
        deliver(viewer.join());
        const auto sent = drain();
        // Exactly one message may be waiting, so a test has to read earlier answers before it
        // joins a viewer.
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0]["t"], "data");
        ASSERT_EQ(sent[0]["c"], viewer.id);
        // The hello is only base64, not sealed: the viewer needs the host key inside it before it
        // can derive any key.
        const Bytes hello_bytes = *base64_decode(sent[0]["d"].get<std::string>());
        const Json hello = *parse_json(std::string(hello_bytes.begin(), hello_bytes.end()));
        EXPECT_EQ(hello["t"], "hello");
        EXPECT_EQ(hello["v"], "tavlin-terminal/1");
        EXPECT_EQ(hello["device_id"], "dev-1");
        EXPECT_EQ(hello["time"], 1700000000);
        const std::string host_key = hello["host_key"];
        // 32 bytes in base64url without padding, unlike the viewer's 44-character key.
        ASSERT_EQ(host_key.size(), 43u);
        ASSERT_FALSE(signed_texts.empty());
        // Covers the protocol version, both public keys and the ticket hash, joined by newlines. A
        // swapped key or another ticket would change the text and so break the match. The viewer
        // key and the hash appear as they were sent, not normalized.
        EXPECT_EQ(signed_texts.back(), "tavlin-terminal/1\n" + host_key + "\n" + viewer.key_text + "\n" +
                                           std::string(ticket_hash));
        const Bytes host_public = *base64url_decode(host_key);
        const auto secret = *x25519_shared_secret(viewer.keys.private_key.view(), host_public);
        std::string lower(ticket_hash);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The salt is the 32 decoded bytes, so the lower-casing above does not change the key,
        // while in the signed text the letter case matters.
        const Bytes salt = *hex_decode(lower);
        // Both keys come from the same secret and salt, and only the label sets them apart.
        // Exchanging the labels would make each frame fail its tag check.
        viewer.to_host = *hkdf_sha256(salt, secret.view(), byte_view("tavlin-terminal/1 viewer->host"), 32);
        viewer.to_viewer = *hkdf_sha256(salt, secret.view(), byte_view("tavlin-terminal/1 host->viewer"), 32);
        // New keys restart the numbering; a counter carried over from an earlier join would no
        // longer match the host's.
        viewer.sent = viewer.received = 0;
    }

    void send(TestViewer& viewer, const Json& message) {
        const std::string text = message.dump();
        const Bytes sealed =
            *aes_256_gcm_seal(viewer.to_host.view(), nonce(viewer.sent++), byte_view(text), {});
        deliver(Json{{"t", "data"}, {"c", viewer.id}, {"d", base64_encode(sealed)}});
    }

    // Every sealed frame for `viewer` opened in order; frames for others are kept for them.
    std::vector<Json> opened(TestViewer& viewer) {
        std::vector<Json> out;
        for (const auto& frame : drain()) {
            // Read a viewer's answers before draining for another one: a frame moved to other is
            // not opened later, and its viewer's received count stays where it was.
            if (frame["c"] != viewer.id || frame["t"] != "data") {
                other.push_back(frame);
                continue;
            }
            const Bytes sealed = *base64_decode(frame["d"].get<std::string>());
            const auto plain = aes_256_gcm_open(viewer.to_viewer.view(), nonce(viewer.received), sealed, {});
            // The counter advances only when a frame opens, so a lost, repeated or reordered frame
            // fails here, and so do the ones after a gap. This is how the tests check order
            // without any number in the frame.
            EXPECT_TRUE(plain) << "frame " << viewer.received << " does not open with its counter";
            if (!plain) continue;
            ++viewer.received;
            out.push_back(*parse_json(std::string(plain->view().begin(), plain->view().end())));
        }
        return out;
    }

    std::shared_ptr<FakeRelayHost> host;
    std::shared_ptr<RelayOutbox> outbox;
    std::shared_ptr<RelayState> state;
    std::vector<std::string> signed_texts;
    std::vector<Json> other;
};

TEST_F(RelayHostTest, JoinedViewerTalksSealedWithCountersFromZeroBothWays) {
    TestViewer viewer{"c1", "att-A"};
    join(viewer);
    send(viewer, {{"t", "open"},
                  {"tab", "T"},
                  {"item_id", "web-01"},
                  {"login", "deploy"},
                  {"cols", 5},
                  {"rows", 9999}});
    // Names s1 without first reading the "opened" answer. That works because deliver has finished
    // the open before it returns.
    send(viewer, {{"t", "in"}, {"s", "s1"}, {"d", base64_encode(byte_view("echo hi\n"))}});
    auto got = opened(viewer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Json{{"t", "opened"}, {"tab", "T"}, {"s", "s1"}}));
    // The size is brought into range before it reaches the host: 5 columns become 10 and 9999 rows
    // become 500.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"open_ssh web-01 deploy 10x500", "write s1 echo hi\n"}));

    // Output reaches the viewer sealed, with the session's sequence number.
    ASSERT_TRUE(host->sinks["s1"]->out(7, "hi\r\n"));
    got = opened(viewer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0],
              (Json{{"t", "out"}, {"s", "s1"}, {"seq", 7}, {"d", base64_encode(byte_view("hi\r\n"))}}));

    // A viewer's own end: the host ends it, and the sink's ended brings "ended".
    send(viewer, {{"t", "end"}, {"s", "s1"}});
    EXPECT_EQ(host->calls.back(), "end s1 closed");
    // The fake only records end, so the test plays the terminal and reports the end through the
    // sink. The viewer's "ended" comes from this call, not from its own request.
    host->sinks["s1"]->ended(EndCause::closed);
    got = opened(viewer);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Json{{"t", "ended"}, {"s", "s1"}, {"reason", "closed"}}));
}

TEST_F(RelayHostTest, UnusableJoinsAreClosedAndLeaveNoViewer) {
    struct Case {
        const char* name;
        Json join;
    };
    TestViewer viewer{"c1", "att-A"};
    // One digit short leaves 63, which cannot pair up into bytes. The "zz" case below keeps all 64
    // characters, so there it is the alphabet that fails and not the length.
    std::string short_ticket(ticket_hash.substr(1));
    Json bad_key = viewer.join();
    // An X25519 public key has 32 bytes; this one decodes properly but is one byte short.
    bad_key["viewer_key"] = base64url_encode(Bytes(31, 7));
    Json odd = viewer.join();
    odd["ticket_hash"] = short_ticket;
    Json not_hex = viewer.join();
    not_hex["ticket_hash"] = "zz" + std::string(ticket_hash.substr(2));
    for (const auto& c :
         {Case{"31-byte key", bad_key}, Case{"63 hex digits", odd}, Case{"not hex", not_hex}}) {
        // The cases share the id c1, so each checks that the queue and the viewer table are empty
        // again before the next one runs.
        deliver(c.join);
        EXPECT_EQ(drain(), (std::vector<Json>{{{"t", "close"}, {"c", "c1"}}})) << c.name;
        EXPECT_TRUE(state->viewers.empty()) << c.name;
    }
    // A malformed join is ignored without a word.
    Json no_attachment = viewer.join();
    no_attachment.erase("attachment_id");
    deliver(no_attachment);
    EXPECT_TRUE(drain().empty());
}

TEST_F(RelayHostTest, HelloThatCannotBeSignedClosesTheViewer) {
    // Replaces the state from SetUp with one whose signer gives no signature. It keeps the same
    // outbox, so drain still reads the right queue.
    state = std::make_shared<RelayState>(
        RelayContext{host,
                     TerminalHelloSigner{[](std::string_view) { return std::optional<HelloSignature>(); }},
                     outbox,
                     {}});
    TestViewer viewer{"c1", "att-A"};
    deliver(viewer.join());
    EXPECT_EQ(drain(), (std::vector<Json>{{{"t", "close"}, {"c", "c1"}}}));
    EXPECT_TRUE(state->viewers.empty());
}

TEST_F(RelayHostTest, BadFramesDropTheViewerButTextThatIsNotJsonDoesNot) {
    TestViewer viewer{"c1", "att-A"};
    join(viewer);
    // Sealed text that is not JSON: dropped, the viewer stays and its counter moved on.
    const Bytes sealed =
        *aes_256_gcm_seal(viewer.to_host.view(), nonce(viewer.sent++), byte_view("not json"), {});
    deliver(Json{{"t", "data"}, {"c", "c1"}, {"d", base64_encode(sealed)}});
    EXPECT_TRUE(drain().empty());
    // This frame is sealed with counter 1. Had the host not counted the unreadable text, the tag
    // would fail and the answer would be a close instead of a list.
    send(viewer, {{"t", "list"}});
    EXPECT_EQ(opened(viewer), (std::vector<Json>{{{"t", "listed"}, {"sessions", Json::array()}}}));

    // Fifteen bytes cannot hold a tag.
    deliver(Json{{"t", "data"}, {"c", "c1"}, {"d", base64_encode(Bytes(15, 1))}});
    EXPECT_EQ(drain(), (std::vector<Json>{{{"t", "close"}, {"c", "c1"}}}));
    EXPECT_TRUE(state->viewers.empty());
}

// The viewer offers the same key pair and ticket both times, so new sealing keys can only come
// from a new host key.
TEST_F(RelayHostTest, ASecondJoinStartsAgainUnderNewKeys) {
    TestViewer viewer{"c1", "att-A"};
    join(viewer);
    send(viewer, {{"t", "list"}});
    ASSERT_EQ(opened(viewer).size(), 1u);
    join(viewer);  // fresh keys, both counters back at 0
    send(viewer, {{"t", "list"}});
    ASSERT_EQ(opened(viewer).size(), 1u);
    // One and not two: join set the count back to 0, and the second answer opened as frame 0 under
    // the keys of the second hello.
    EXPECT_EQ(viewer.received, 1u);
}

TEST_F(RelayHostTest, ResetForgetsViewersAndDetachesWhileLeavesFollowSignOut) {
    TestViewer a1{"c1", "att-A"};
    TestViewer a2{"c2", "att-A"};
    TestViewer b{"c3", "att-B"};
    join(a1);
    join(a2);
    join(b);
    send(a1, {{"t", "open"}, {"item_id", "web-01"}, {"login", "x"}});  // s1
    send(a2, {{"t", "open"}, {"item_id", "web-02"}, {"login", "x"}});  // s2
    send(b, {{"t", "open"}, {"item_id", "web-03"}, {"login", "x"}});   // s3
    (void)opened(a1);
    // Drops the three opens, so the next check sees only what the reset causes.
    host->calls.clear();

    handle_relay_event(state, RelayEvent{RelayEvent::Kind::reset, {}});
    // A reset detaches the terminals and does not end them. The sessions stay on record for their
    // attachments, as the sign-out below still finds s1 and s2.
    EXPECT_EQ(host->calls, (std::vector<std::string>{"detach s1", "detach s2", "detach s3"}));
    EXPECT_TRUE(state->viewers.empty());
    send(a1, {{"t", "list"}});  // unknown viewer now: ignored
    EXPECT_TRUE(drain().empty());

    // A viewer of att-A attaches again to s2; a sign-out ends every session of att-A.
    join(a1);
    send(a1, {{"t", "attach"}, {"s", "s2"}});
    host->calls.clear();
    // The sign-out goes by attachment, not by connection: s1 was never attached again after the
    // reset, yet it ends along with s2. The session s3 belongs to att-B and stays.
    deliver(Json{{"t", "leave"}, {"c", "c1"}, {"reason", "sign_out"}});
    EXPECT_EQ(host->calls, (std::vector<std::string>{"end s1 sign_out", "end s2 sign_out"}));
    EXPECT_EQ(state->sessions.size(), 1u);
    EXPECT_TRUE(state->sessions.contains("s3"));
}

TEST_F(RelayHostTest, ViewerMessagesAnswerAsTheirKindAsks) {
    TestViewer viewer{"c1", "att-A"};
    join(viewer);
    send(viewer, {{"t", "open"}, {"item_id", "web-01"}, {"login", "x"}});  // s1
    ASSERT_EQ(opened(viewer).size(), 1u);
    host->calls.clear();

    const Json no_session{
        {"t", "error"}, {"code", "body_invalid"}, {"message", "That message names no session."}};
    const Json unknown{{"t", "error"}, {"code", "unknown"}, {"message", "That is not a terminal message."}};
    const Json not_found{
        {"t", "error"}, {"code", "not_found"}, {"message", "No such session for this browser."}};
    struct Case {
        Json message;
        std::vector<Json> answer;
        std::vector<std::string> calls;
    };
    // A missing session is reported before an unknown kind: "ping" without "s" gets body_invalid
    // and with "s" gets unknown. In a resize, a value that is no whole number or is negative falls
    // back to 80 columns or 24 rows, and one out of range is clamped, so -3 gives 80 but 5 gives
    // 10. The suggestion_run case expects no host call because the fake's suggestion records none.
    const std::vector<Case> cases = {
        {{{"t", "ping"}}, {no_session}, {}},
        {{{"t", "ping"}, {"s", "x"}}, {unknown}, {}},
        {{{"t", "resize"}}, {no_session}, {}},
        {{{"t", "in"}, {"s", "s9"}, {"d", "aGk="}}, {not_found}, {}},
        {{{"t", "in"}, {"s", "s1"}, {"d", "%%"}},
         {{{"t", "error"}, {"code", "body_invalid"}, {"message", "Input is base64."}}},
         {}},
        {{{"t", "resize"}, {"s", "s1"}, {"cols", 5}, {"rows", 9999}}, {}, {"resize s1 10x500"}},
        {{{"t", "resize"}, {"s", "s1"}, {"cols", -3}, {"rows", 70000}}, {}, {"resize s1 80x500"}},
        {{{"t", "resize"}, {"s", "s1"}, {"cols", "80"}, {"rows", 3.5}}, {}, {"resize s1 80x24"}},
        {{{"t", "open"}, {"target", "remote"}},
         {{{"t", "refused"},
           {"tab", ""},
           {"code", "body_invalid"},
           {"message", "A target is local, or none for a server."}}},
         {}},
        {{{"t", "open"}, {"tab", "x"}, {"item_id", "abc"}},
         {{{"t", "refused"},
           {"tab", "x"},
           {"code", "body_invalid"},
           {"message", "Name the server and its login."}}},
         {}},
        {{{"t", "ai_run"}, {"s", "s1"}},
         {{{"t", "refused"},
           {"s", "s1"},
           {"of", "ai_run"},
           {"code", "body_invalid"},
           {"message", "Name the command to run."}}},
         {}},
        {{{"t", "suggestion_run"}, {"s", "s1"}, {"command", "ls"}},
         {{{"t", "suggestion_ran"}, {"s", "s1"}}},
         {}},
        {{{"t", "assist_window"}, {"s", "s1"}},
         {{{"t", "refused"}, {"s", "s1"}, {"code", "not_available"}, {"message", "no"}}},
         {}},
    };
    for (const auto& c : cases) {
        send(viewer, c.message);
        EXPECT_EQ(opened(viewer), c.answer) << c.message.dump();
        EXPECT_EQ(host->calls, c.calls) << c.message.dump();
        // The cases share one viewer and one host, so each must start with an empty call list;
        // they also rely on s1 staying open throughout.
        host->calls.clear();
    }
}

// All three viewers present the same ticket hash, so the ticket cannot be what separates them;
// they differ in connection id and key pair, and the stranger in attachment too.
TEST_F(RelayHostTest, SessionsBelongToTheirAttachmentAndLocalShellsToTheirKey) {
    TestViewer owner{"c1", "att-A"};
    TestViewer same_attachment{"c2", "att-A"};
    TestViewer stranger{"c3", "att-B"};
    join(owner);
    join(same_attachment);
    join(stranger);
    send(owner, {{"t", "open"}, {"item_id", "web-01"}, {"login", "x"}});  // s1
    send(owner, {{"t", "open"}, {"target", "local"}, {"tab", "L"}});      // tl_2
    auto got = opened(owner);
    ASSERT_EQ(got.size(), 2u);
    // The local shell is number 2 because the ssh session opened just before it took 1.
    EXPECT_EQ(got[1], (Json{{"t", "opened"}, {"tab", "L"}, {"s", "tl_2"}}));
    EXPECT_EQ(host->calls[1], "open_local " + std::string(ticket_hash));
    host->calls.clear();

    send(owner, {{"t", "list"}});
    EXPECT_EQ(opened(owner)[0]["sessions"], (Json{"s1", "tl_2"}));
    send(same_attachment, {{"t", "list"}});
    // The second viewer of att-A sees the ssh session but not the local shell, which stays with
    // the viewer that opened it.
    EXPECT_EQ(opened(same_attachment)[0]["sessions"], (Json{"s1"}));
    send(stranger, {{"t", "list"}});
    EXPECT_EQ(opened(stranger)[0]["sessions"], Json::array());

    const Json not_found{
        {"t", "error"}, {"code", "not_found"}, {"message", "No such session for this browser."}};
    send(stranger, {{"t", "end"}, {"s", "s1"}});
    send(stranger, {{"t", "resize"}, {"s", "s1"}});
    // The answer is the same as for an id that does not exist, so a viewer learns nothing about
    // sessions of other attachments.
    EXPECT_EQ(opened(stranger), (std::vector<Json>{not_found, not_found}));
    send(same_attachment, {{"t", "in"}, {"s", "tl_2"}, {"d", "aGk="}});
    EXPECT_EQ(opened(same_attachment), (std::vector<Json>{not_found}));
    // The ownership check comes before the host is reached: none of the three refused messages
    // left a call behind.
    EXPECT_TRUE(host->calls.empty());
}

TEST_F(RelayHostTest, AnAiRunAnswersLaterOnItsOwnThread) {
    TestViewer viewer{"c1", "att-A"};
    join(viewer);
    send(viewer, {{"t", "open"}, {"item_id", "web-01"}, {"login", "x"}});
    ASSERT_EQ(opened(viewer).size(), 1u);
    send(viewer, {{"t", "ai_run"}, {"s", "s1"}, {"command", "uptime"}, {"confirmed", true}});
    std::vector<Json> got;
    // Waits up to 500 times 10 ms, about five seconds, and stops at the first answer. The loop has
    // to poll because the result is queued by another thread.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = opened(viewer);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(
        got[0],
        (Json{{"t", "ai_ran"}, {"s", "s1"}, {"state", "ran"}, {"stdout", "uptime"}, {"confirmed", true}}));
}

// The viewer waits for an answer to its run: a worker that cannot start gives it a refusal.
TEST_F(RelayHostTest, AnAiRunWhoseWorkerCannotStartIsRefused) {
    TestViewer viewer{"c1", "att-A"};
    join(viewer);
    send(viewer, {{"t", "open"}, {"item_id", "web-01"}, {"login", "x"}});
    ASSERT_EQ(opened(viewer).size(), 1u);
    ::setenv("TAVLIN_TEST_REFUSE_THREAD", "tavlin-terminal-ai-run", 1);
    // The variable is set only around this one message, so later tests in the same process can
    // start their workers again.
    send(viewer, {{"t", "ai_run"}, {"s", "s1"}, {"command", "uptime"}});
    ::unsetenv("TAVLIN_TEST_REFUSE_THREAD");
    // Read at once, without the polling of the test above: with no worker running, the refusal is
    // queued before send returns.
    EXPECT_EQ(opened(viewer), (std::vector<Json>{{{"t", "refused"},
                                                  {"s", "s1"},
                                                  {"of", "ai_run"},
                                                  {"code", "run_failed"},
                                                  {"message", "The command could not be run. Try again."}}}));
}

TEST_F(RelayHostTest, OutputOverTheQueueLimitIsDroppedUnsealedWhileOtherMessagesQueue) {
    TestViewer viewer{"c1", "att-A"};
    join(viewer);
    send(viewer, {{"t", "open"}, {"item_id", "web-01"}, {"login", "x"}});
    ASSERT_EQ(opened(viewer).size(), 1u);
    const std::string chunk(64 * 1024, 'y');
    // Refers to the sink object that the host's map keeps alive; replacing the entry for s1 would
    // leave it dangling.
    auto& sink = *host->sinks["s1"];
    std::uint64_t seq = 0;
    while (!outbox->over_limit()) ASSERT_TRUE(sink.out(seq++, chunk));
    const std::size_t queued = outbox->queued_bytes();
    // The queue may pass the limit by the one frame that crossed it. A 65536-byte chunk is 87384
    // characters in base64, and after sealing and a second base64 it is about 116600, which is
    // under 128 KiB.
    EXPECT_LT(queued, relay_outbox_limit + 128 * 1024);
    // The sink still answers true, so the session is not told to stop; only the unchanged byte
    // count shows that the chunk was not queued.
    EXPECT_TRUE(sink.out(seq++, chunk));  // taken, and dropped
    EXPECT_EQ(outbox->queued_bytes(), queued);
    sink.ended(EndCause::exit);  // still queued
    const auto got = opened(viewer);
    // If 3 chunks were queued, seq is 4 after the dropped one, and the viewer gets 3 outputs and
    // the "ended", again 4; the last output then has seq 2. That "ended" opens at all shows the
    // dropped chunk used no frame counter, since a skipped one would break the next tag.
    ASSERT_EQ(got.size(), seq);
    EXPECT_EQ(got.back(), (Json{{"t", "ended"}, {"s", "s1"}, {"reason", "exit"}}));
    EXPECT_EQ(got[got.size() - 2]["seq"], seq - 2);  // the dropped chunk is the gap before ended
}

TEST(RelaySinks, SinksOfAGoneStateOrUnknownSessionTakeOrRefuseAsTheirKindSays) {
    // An empty weak_ptr locks to null just like one whose state has been destroyed, so no state
    // needs to be built and torn down.
    std::weak_ptr<RelayState> gone;
    OpenedViewerSink opened("c1", gone);
    AttachedViewerSink attached("c1", "s1", gone);
    // The two kinds differ when the state is gone: a sink from an open takes the output, one from
    // an attach refuses it.
    EXPECT_TRUE(opened.out(0, "x"));
    EXPECT_FALSE(attached.out(0, "x"));
    // Nothing can be observed without a state; the point is that ended returns without touching
    // it.
    opened.ended(EndCause::closed);
    attached.ended(EndCause::closed);
}

// A device signer that answers the headers it was told to.
class FixedSigner final : public credentials::RequestSigner {
public:
    explicit FixedSigner(std::optional<credentials::Pairs> headers) : headers_(std::move(headers)) {}
    std::optional<credentials::Pairs> sign_device_request(std::string_view method, std::string_view url,
                                                          ByteView body) const override {
        seen = std::string(method) + " " + std::string(url) + " " + std::string(body.begin(), body.end());
        return headers_;
    }
    // Mutable because sign_device_request is const but has to note the request it was given.
    mutable std::string seen;

private:
    std::optional<credentials::Pairs> headers_;
};

TEST(RelayHello, SignedAsAHelloRequestToTheHelloPath) {
    struct Case {
        const char* name;
        std::optional<credentials::Pairs> headers;
        std::optional<std::uint64_t> time;
    };
    // Header names match in any letter case. The time must be a number to its last character, so
    // "1x" is rejected and not read as 1, while "+18" gives 18. A missing header or a signer
    // without an answer gives no signature.
    const std::vector<Case> cases = {
        {"as signed",
         credentials::Pairs{{"X-Tavlin-Device", "d"}, {"X-Tavlin-Time", "17"}, {"X-Tavlin-Signature", "s"}},
         17},
        {"names in any case, time with a plus",
         credentials::Pairs{{"x-tavlin-device", "d"}, {"X-TAVLIN-TIME", "+18"}, {"x-Tavlin-signature", "s"}},
         18},
        {"time not a number",
         credentials::Pairs{{"X-Tavlin-Device", "d"}, {"X-Tavlin-Time", "1x"}, {"X-Tavlin-Signature", "s"}},
         std::nullopt},
        {"no signature", credentials::Pairs{{"X-Tavlin-Device", "d"}, {"X-Tavlin-Time", "1"}}, std::nullopt},
        {"not signed", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto signer = std::make_shared<FixedSigner>(c.headers);
        credentials::DesktopClient client;
        // Both trailing slashes have to go: the expected address has a single slash before
        // "terminal".
        client.server_origin = "https://api.example.test//";
        client.signer = signer;
        const auto got = sign_relay_hello(client, "hello text");
        // Checked for the failing cases too, since the signer is asked before its headers can be
        // judged.
        EXPECT_EQ(signer->seen, "HELLO https://api.example.test/terminal/v1/hello hello text") << c.name;
        // Stops on a mismatch, so the block below never reads a time from a case that has none.
        ASSERT_EQ(got.has_value(), c.time.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->time, *c.time) << c.name;
            EXPECT_EQ(got->device_id, "d");
            EXPECT_EQ(got->signature, "s");
        }
    }
}

TEST(RelayIds, RelayLocalIdsAreTlAndFourToSixtyFourCharacters) {
    EXPECT_TRUE(is_relay_local_id("tl_a"));
    // The prefix has 3 characters, so 61 more make 64, the longest allowed, and 62 make 65. At the
    // short end "tl_a" passes with 4 and the bare prefix fails with 3.
    EXPECT_TRUE(is_relay_local_id("tl_" + std::string(61, 'Z')));
    EXPECT_FALSE(is_relay_local_id("tl_" + std::string(62, 'Z')));
    EXPECT_FALSE(is_relay_local_id("tl_"));
    EXPECT_FALSE(is_relay_local_id("tl_a.b"));
    EXPECT_FALSE(is_relay_local_id("local-ab"));
}

}  // namespace
}  // namespace tavlin::terminal
