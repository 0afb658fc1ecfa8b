#include "core/process_memory.hpp"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "core/sys.hpp"

namespace tavlin {
namespace {

using namespace std::chrono_literals;

// Each case runs in a child of its own (a death test's fork): the test process keeps its memory
// as it was.
void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "failed: %s\n", what);
    std::_Exit(1);
}

bool dumpable() {
    return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1;
}

struct Pair {
    sys::Fd ours, peer;
};

Pair connected_pair() {
    int fds[2] = {-1, -1};
    require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
    return {sys::Fd(fds[0]), sys::Fd(fds[1])};
}

void send_text(int fd, std::string_view text) {
    require(sys::write_all(fd, text).has_value(), "write");
}

// The opening ends when the peer has read or answered, long before its limit.
template <class Peer>
void opening_ends_when(Peer peer) {
    Pair pair = connected_pair();
    PeerCheckOpening opening;
    require(dumpable(), "open while the peer may check");
    send_text(pair.ours.get(), "token\nprompt\n");
    peer(pair.peer.get());
    const auto started = std::chrono::steady_clock::now();
    opening.close_once_checked(pair.ours.get(), 60s);
    require(std::chrono::steady_clock::now() - started < 30s, "ended by the peer, not by the limit");
    require(!dumpable(), "closed again");
}

TEST(ProcessMemory, ClosingMakesTheProcessNotDumpableWithoutCoreDumps) {
    EXPECT_EXIT(
        {
            require(dumpable() && !process_memory_closed(), "a process starts open");
            require(close_process_memory().has_value(), "closed");
            require(!dumpable() && process_memory_closed(), "not dumpable");
            rlimit core{};
            require(::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0,
                    "no core");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ProcessMemory, OpeningsNestAndTheLastOneClosesAgain) {
    EXPECT_EXIT(
        {
            require(close_process_memory().has_value(), "closed");
            {
                PeerCheckOpening outer;
                require(dumpable(), "open");
                {
                    PeerCheckOpening inner;
                    inner.close();
                    require(dumpable(), "still open while the outer one lasts");
                }
                require(dumpable(), "still open");
            }
            require(!dumpable(), "closed with the last one");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ProcessMemory, AnOpeningEndsOnceThePeerReadOrAnsweredOrAtItsLimit) {
    EXPECT_EXIT(
        {
            require(close_process_memory().has_value(), "closed");
            opening_ends_when([](int peer) {
                char got[64];
                require(::read(peer, got, sizeof got) > 0, "the peer reads");
            });
            opening_ends_when([](int peer) { send_text(peer, "not_this_app\n"); });
            opening_ends_when([](int peer) { ::shutdown(peer, SHUT_RDWR); });

            // A peer that neither reads nor answers: the opening lasts no longer than its limit.
            Pair pair = connected_pair();
            PeerCheckOpening opening;
            send_text(pair.ours.get(), "ask\n");
            opening.close_once_checked(pair.ours.get(), 0ms);
            require(!dumpable(), "closed at the limit");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ProcessMemory, InAProcessThatNeverClosedAnOpeningChangesNothing) {
    EXPECT_EXIT(
        {
            Pair pair = connected_pair();
            PeerCheckOpening opening;
            send_text(pair.ours.get(), "ask\n");
            const auto started = std::chrono::steady_clock::now();
            opening.close_once_checked(pair.ours.get(), 60s);
            require(std::chrono::steady_clock::now() - started < 30s, "no wait for a check");
            require(dumpable(), "still dumpable");
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavlin
