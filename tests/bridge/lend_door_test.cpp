// The door's listener and the exchange on one connection, with this test binary at both ends
// (so the peer check passes) and the read limit on a fake clock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/door_listener.hpp"
#include "bridge/lend.hpp"
#include "platform/headless/headless_shell.hpp"
#include "support/temp_home.hpp"

namespace tavlin::bridge {
namespace {

using namespace std::chrono_literals;

// The door's answers are compared byte for byte, so the alphabetical order of the members and the
// closing line feed are part of what is expected.
const std::string not_in_time =
    R"({"code":"bad_request","message":"The ask did not arrive in time.","ok":false})"
    "\n";
const std::string one_json_line = R"({"code":"bad_request","message":"One JSON line, please.","ok":false})"
                                  "\n";
const std::string unavailable =
    R"({"code":"unavailable","message":"Tavlin Zuzid could not answer.","ok":false})"
    "\n";
const std::string not_this_app =
    R"({"code":"not_this_app","message":"This door answers Tavlin Zuzid's own bridge only.","ok":false})"
    "\n";

// A bridge's end of the socket, written out here rather than taken from any client of ours.
class Client {
public:
    // With connect_now false only the descriptor is made, for a test that must own its socket
    // before descriptors run short and connect afterwards.
    explicit Client(const std::filesystem::path& path, bool connect_now = true)
        : path_(path), fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        // A test that goes wrong fails instead of hanging.
        timeval limit{30, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (connect_now) connect();
    }
    void connect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts zeroed and the copy stops one byte before the end, so the path stays
        // terminated whatever its length.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
    }
    ~Client() { ::close(fd_); }

    // One send may take only part of the bytes, so the rest is offered again until none is left.
    // MSG_NOSIGNAL turns a closed peer into an error here; a SIGPIPE would end the whole test
    // binary.
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << std::strerror(errno);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // For a peer the door may answer and leave before it sends: the send's fate is not looked at.
    void send_unread(std::string_view bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Closes only the sending half: the door sees the end of the stream while its answer can still
    // be read.
    void end_sending() { ::shutdown(fd_, SHUT_WR); }
    // Everything up to the end of the stream (a reset after the answer ends it too).
    std::string read_all() {
        std::string out;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            // Zero is the door closing the connection. A negative value is a reset or the
            // 30-second receive limit, and then what came so far is returned and the caller's
            // comparison decides.
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Peeks, so the byte stays in the socket for a later read_all. The end of the stream gives 0
    // and counts as not readable.
    bool readable_now() {
        char byte;
        return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

private:
    std::filesystem::path path_;
    int fd_;
};

// What the handler saw, shared with the connection threads.
struct Seen {
    // Guards asks alone. The hold pointer is set before the server thread starts and is read
    // without the lock.
    std::mutex mutex;
    std::vector<Json> asks;
    std::latch* hold = nullptr;  // "slow" asks wait for it
    // A latch that must outlive the test's frame: an ask nobody waits for may still be leaving it.
    std::shared_ptr<std::latch> own_hold;

    // Returns a copy, so a test can look through it while connection threads go on adding asks.
    std::vector<Json> all() {
        std::lock_guard lock(mutex);
        return asks;
    }
};

// Runs a real listener on a thread of its own. Opening and serving are separate steps because one
// test has to change the process between them; the others call start, which does both.
class DoorExchange : public ::testing::Test {
protected:
    void start(DoorSettings settings) {
        open();
        serve(std::move(settings));
    }
    void open() {
        path_ = dir_.path() / "data" / "agent-bridge.sock";
        auto listener = open_door(path_);
        ASSERT_TRUE(listener) << io_error_text(listener.error());
        listener_ = std::move(*listener);
    }
    void serve(DoorSettings settings) {
        // The handler owns a share of Seen, not a pointer to the fixture, because a connection
        // thread may still be in it after the test's frame is gone.
        DoorHandler handler = [seen = seen_](Json ask) {
            {
                // The lock ends with this block, before a slow ask starts to wait. Held any
                // longer, it would stop every other ask and all().
                std::lock_guard lock(seen->mutex);
                seen->asks.push_back(ask);
            }
            // The object check comes first because arrays and plain texts reach the handler too,
            // and looking up a member by name in those throws.
            if (ask.is_object() && ask.value("op", "") == "slow") seen->hold->wait();
            return answer_ok({{"asked", ask}});
        };
        server_ = std::thread([this, handler, settings] {
            // Tells the signal test which entry in /proc is the accepting thread; 0 means that the
            // thread has not come this far.
            server_tid_ = ::gettid();
            (void)serve_door_on(listener_.get(), handler, settings);
        });
    }
    // The read limit then passes only when a test advances clock_, however slow the machine is.
    DoorSettings fake_clock_settings() {
        DoorSettings settings;
        settings.clock = clock_;
        return settings;
    }
    void start() { start(fake_clock_settings()); }
    void TearDown() override {
        // Shutting the listening socket down wakes the accept, so that serve_door_on returns and
        // the join can end. After the join the thread is not joinable, and a second call does
        // nothing; one test calls this by hand and the framework calls it again.
        if (server_.joinable()) {
            ::shutdown(listener_.get(), SHUT_RDWR);
            server_.join();
        }
    }

    test_support::TempDir dir_{"tavlin-door-"};
    std::filesystem::path path_;
    sys::Fd listener_;
    std::thread server_;
    std::atomic<pid_t> server_tid_{0};
    std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

TEST_F(DoorExchange, APeerThatSendsNothingIsAnsweredAfterTenSeconds) {
    start();
    Client client(path_);
    // The clock is moved only once the door waits on it. Moved earlier, the limit could be counted
    // from the later time and would not be reached.
    clock_->await_waiters(1);
    // At 9.999 seconds the door must still be waiting and silent; the one millisecond that follows
    // brings the answer.
    clock_->advance(10s - 1ms);
    clock_->await_waiters(1);
    EXPECT_FALSE(client.readable_now());
    clock_->advance(1ms);
    EXPECT_EQ(client.read_all(), not_in_time);
    EXPECT_TRUE(seen_->all().empty());
}

TEST_F(DoorExchange, APartLineStillComingAtTenSecondsIsNotRead) {
    start();
    Client client(path_);
    // The ten seconds are for the whole line. Bytes that came in time but without their line feed
    // neither reach the handler nor change the answer.
    client.send(R"({"op":"hel)");
    clock_->await_waiters(1);
    clock_->advance(10s);
    EXPECT_EQ(client.read_all(), not_in_time);
    EXPECT_TRUE(seen_->all().empty());
}

TEST_F(DoorExchange, WhatIsNotOneJsonLineIsRefused) {
    start();
    struct Case {
        std::string what;
        std::string sent;
        std::string answer;
    };
    // The second case is door_ask_limit + 5 bytes long (two before the filling, two after it and
    // the line feed), so the limit falls inside the JSON text and what was read of it does not
    // parse.
    const Case cases[] = {
        {"the limit without a line feed", std::string(door_ask_limit, 'x'), one_json_line},
        {"JSON cut at the limit", "[\"" + std::string(door_ask_limit, 'x') + "\"]\n", one_json_line},
        {"nothing before the end of the stream", "", one_json_line},
        {"an empty line", "\n", one_json_line},
        {"blanks", "  \t \n", one_json_line},
        {"not JSON", "hello\n", one_json_line},
        {"bytes that are not UTF-8", "\"\xff\"\n", not_in_time},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(path_);
        // A peer can still be sending when the answer comes: the door reads no further.
        std::thread sender([&] {
            client.send(c.sent);
            // Without the end of the stream the case that sends nothing would wait for a clock
            // that this test never moves.
            client.end_sending();
        });
        EXPECT_EQ(client.read_all(), c.answer);
        sender.join();
    }
    EXPECT_TRUE(seen_->all().empty());
}

TEST_F(DoorExchange, JsonWithoutALineFeedBeforeTheEndIsAnswered) {
    start();
    Client client(path_);
    // Blanks around the value are allowed, and the end of the stream does the work of the line
    // feed.
    client.send(R"(  {"op":"hello"} )");
    client.end_sending();
    // The door adds peer_pid to the ask before the handler sees it. Both ends are this process, so
    // it is our own pid.
    EXPECT_EQ(client.read_all(), R"({"asked":{"op":"hello","peer_pid":)" + std::to_string(::getpid()) +
                                     R"(},"ok":true})"
                                     "\n");
}

TEST_F(DoorExchange, OnlyTheFirstOfTwoLinesIsAnswered) {
    start();
    Client client(path_);
    client.send("{\"op\":\"first\"}\n{\"op\":\"second\"}\n");
    const std::string answer = client.read_all();
    // read_all runs to the end of the stream, so one line feed shows that the door closed after
    // its first answer and did not go on to the second line.
    EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), 1) << answer;
    const auto asks = seen_->all();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0]["op"], "first");
}

TEST_F(DoorExchange, ThePeerPidIsTheSocketsNeverThePeers) {
    start();
    const std::string pid = std::to_string(::getpid());
    struct Case {
        std::string sent;
        Json handed;
    };
    // In an object the peer's own peer_pid is replaced, whether it is a number (1) or a text
    // ("me"). The array and the plain text have no members to set and come back unchanged.
    const Case cases[] = {
        {R"({"op":"bridge","peer_pid":1})", Json{{"op", "bridge"}, {"peer_pid", ::getpid()}}},
        {R"({"op":"bridge","peer_pid":"me"})", Json{{"op", "bridge"}, {"peer_pid", ::getpid()}}},
        // A value that is not an object reaches the handler as it is.
        {R"([1,2])", Json::array({1, 2})},
        {R"("peer_pid")", Json("peer_pid")},
    };
    for (const Case& c : cases) {
        Client client(path_);
        client.send(c.sent + "\n");
        EXPECT_EQ(parse_json<Json>(client.read_all()).value(), (Json{{"asked", c.handed}, {"ok", true}}))
            << c.sent;
    }
}

TEST_F(DoorExchange, AStrangerIsRefusedAndNothingOfItIsRead) {
    DoorSettings settings;
    settings.clock = clock_;
    // A peer check made from no value matches nobody, so even this binary is a stranger to the
    // door.
    settings.peers = std::make_shared<const platform::PeerCheck>(std::nullopt);
    start(std::move(settings));
    Client silent(path_);
    // This client sends no byte and the clock stands still, so the refusal must come before any
    // reading.
    EXPECT_EQ(silent.read_all(), not_this_app);
    Client asking(path_);
    asking.send_unread("{\"op\":\"hello\"}\n");
    EXPECT_EQ(asking.read_all(), not_this_app);
    EXPECT_TRUE(seen_->all().empty());
}

TEST_F(DoorExchange, AHandlerThatCannotRunIsAnsweredUnavailable) {
    for (const bool starts : {false, true}) {
        SCOPED_TRACE(starts ? "the work dropped unrun" : "no thread");
        DoorSettings settings;
        settings.clock = clock_;
        // The work is taken by value and destroyed unrun when this returns. False reports that no
        // thread could be started; true claims a start that never runs the work. The client must
        // be answered in both cases.
        settings.start_handler = [starts](std::move_only_function<void()>) { return starts; };
        start(std::move(settings));
        Client client(path_);
        client.send("{\"op\":\"hello\"}\n");
        EXPECT_EQ(client.read_all(), unavailable);
        // The next pass assigns a new thread to server_, and assigning over one that is still
        // joinable ends the process.
        TearDown();
    }
    EXPECT_TRUE(seen_->all().empty());
}

TEST_F(DoorExchange, ASlowAskDoesNotHoldUpAnother) {
    std::latch hold(1);
    // Set before start, so the server's threads find it without a lock.
    seen_->hold = &hold;
    start();
    Client slow(path_);
    slow.send("{\"op\":\"slow\"}\n");
    Client quick(path_);
    quick.send("{\"op\":\"hello\"}\n");
    // The whole answer arrives while the slow ask is held, so one ask waiting in the handler does
    // not keep the accepting thread or another ask.
    EXPECT_NE(quick.read_all().find(R"("ok":true)"), std::string::npos);
    EXPECT_FALSE(slow.readable_now());
    hold.count_down();
    EXPECT_NE(slow.read_all().find(R"("op":"slow")"), std::string::npos);
}

// The state letter of the accepting thread in /proc ('S' while it waits in accept).
char thread_state(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in brackets may hold blanks and brackets itself, so the last ")" is
    // searched for. In "12 (a b) S 1" it is followed by a blank and then the state, two places on.
    const auto close = line.rfind(')');
    // A thread that is gone or a line too short gives '?', which is never 'S', so the caller keeps
    // waiting.
    return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

// Does nothing, but has to be a real handler: a signal set to SIG_IGN would not interrupt accept
// at all.
void ignore_signal(int) {}

TEST_F(DoorExchange, ASignalInAcceptDoesNotEndTheDoor) {
    struct sigaction interrupting {
    }, before{};
    interrupting.sa_handler = ignore_signal;  // no SA_RESTART: accept gives EINTR
    sigemptyset(&interrupting.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &interrupting, &before), 0);
    start();
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // Waits until the accepting thread sleeps; a signal sent before that would interrupt no accept
    // and the test would prove nothing.
    while ((server_tid_ == 0 || thread_state(server_tid_) != 'S') &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::yield();
    // Aimed at the one thread. A signal to the process could be delivered to any other thread and
    // leave accept alone.
    ASSERT_EQ(::pthread_kill(server_.native_handle(), SIGUSR2), 0);
    Client client(path_);
    client.send("{\"op\":\"hello\"}\n");
    EXPECT_NE(client.read_all().find(R"("ok":true)"), std::string::npos);
    ::sigaction(SIGUSR2, &before, nullptr);
}

TEST_F(DoorExchange, AShortageOfDescriptorsPausesTheDoorAndDoesNotEndIt) {
    // The door starts accepting only once descriptors are short: an accept already waiting holds
    // the descriptor it will give, taken before the limit came down.
    open();
    // Its descriptor is taken now, while there are some; connecting later needs no further one on
    // this side.
    Client client(path_, false);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // open gives the lowest free number. If that is 9, then 0 to 8 are in use, and a limit of 9
    // allows no number above 8, so the next descriptor asked for fails with EMFILE.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none_left = before;
    none_left.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none_left), 0);
    serve(fake_clock_settings());
    // Succeeds although the door cannot accept yet: the kernel keeps the connection in the
    // listener's queue.
    client.connect();
    // accept fails with EMFILE for as long as the limit stays; the door waits and tries again.
    std::this_thread::sleep_for(100ms);
    // Only noted here and checked after the limit is back, so a failure does not leave the process
    // short of descriptors. Nothing moves the fake clock, so the test relies on the door's pause
    // not needing it.
    const bool answered_meanwhile = client.readable_now();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_FALSE(answered_meanwhile);
    client.send("{\"op\":\"hello\"}\n");
    EXPECT_NE(client.read_all().find(R"("ok":true)"), std::string::npos);
}

TEST_F(DoorExchange, APeerThatLeavesDoesNotStopItsAsk) {
    seen_->own_hold = std::make_shared<std::latch>(1);
    std::latch& hold = *seen_->own_hold;
    seen_->hold = &hold;
    start();
    {
        Client leaving(path_);
        leaving.send("{\"op\":\"slow\"}\n");
        // Leaves only once the handler has the ask. Going earlier could lose the ask itself, and
        // the test is about losing the asker.
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (seen_->all().empty() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    }
    hold.count_down();
    // The door is not hurt by the answer it could not deliver.
    Client next(path_);
    next.send("{\"op\":\"hello\"}\n");
    EXPECT_NE(next.read_all().find(R"("ok":true)"), std::string::npos);
    // The slow ask of the peer that left and the hello: each was handed over once.
    EXPECT_EQ(seen_->all().size(), 2u);
}

TEST(DoorSocket, ALeftoverFileGivesWayAndTheSocketIsTheOwnersAlone) {
    test_support::TempDir dir("tavlin-door-");
    const auto path = dir.path() / "a" / "b" / "agent-bridge.sock";
    std::filesystem::create_directories(path.parent_path());
    // A plain file at the path, on which a bare bind would fail because the address is in use.
    std::ofstream(path) << "left over";
    auto listener = open_door(path);
    ASSERT_TRUE(listener) << io_error_text(listener.error());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // Read and write for the owner and nothing for group or others; on Linux, connecting to a
    // socket file needs write permission on it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DoorSocket, APathTooLongForASocketAddressFailsTheDoor) {
    test_support::TempHome home("tavlin-door-home-");
    // The folder's name alone is 120 bytes, more than the 107 that fit in sun_path beside the
    // terminator.
    const auto deep = home.path() / std::string(120, 'h');
    std::filesystem::create_directories(deep);
    home.set_env("HOME", deep.string());
    EXPECT_EQ(open_door(deep / "agent-bridge.sock").error(), io_error_from_errno(ENAMETOOLONG));

    // The door's own path would not fit, and the runtime folder, where it would go then, is open
    // to others: the application goes on without a door, and says why once.
    const test_support::TempDir shared("tavlin-door-rt-");
    // Group and others may enter a folder with mode 0755, which rules it out as the place for the
    // socket.
    ASSERT_EQ(::chmod(shared.path().c_str(), 0755), 0);
    home.set_env("XDG_RUNTIME_DIR", shared.path().string());
    auto shell = std::make_shared<platform::headless::HeadlessShell>();
    platform::App app(shell);
    app.manage(std::make_shared<Lent>());
    ::testing::internal::CaptureStderr();
    serve_door(app);
    const std::string data = (deep / ".local/share/ai.tavlin.vault/agent-bridge.sock").string();
    // The whole of stderr is compared, so a second copy of the message would fail the test as
    // well.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "tavlin: the agent bridge door did not start (the socket " + data +
                  " would be longer than a Unix socket allows (107 bytes), and " + shared.path().string() +
                  " is no runtime folder of this user's closed to others)\n");
}

}  // namespace
}  // namespace tavlin::bridge
