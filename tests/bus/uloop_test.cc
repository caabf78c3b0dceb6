// The event loop: timer order and cancellation, fd callbacks and flags,
// ending the loop from a callback, another thread or a signal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "layer.h"
#include "ubox.h"

namespace {

struct Tick {
    uloop_timeout t{};
    int id = 0;
    std::vector<int> *order = nullptr;
};

void onTick(uloop_timeout *t) {
    Tick *k = container_of(t, Tick, t);
    k->order->push_back(k->id);
    if (k->id == 99)
        uloop_end();
}

class UloopTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
    void TearDown() override { uloop_done(); }
};

TEST_F(UloopTest, TimersFireInExpiryOrderAndCancelledOnesDoNot) {
    std::vector<int> order;
    struct {
        int id, ms;
    } plan[] = {{3, 30}, {1, 10}, {2, 20}, {4, 20}, {5, 15}, {99, 60}};
    Tick ticks[6];
    for (int i = 0; i < 6; i++) {
        ticks[i].id = plan[i].id;
        ticks[i].order = &order;
        ticks[i].t.cb = onTick;
        ASSERT_EQ(uloop_timeout_set(&ticks[i].t, plan[i].ms), 0);
    }
    EXPECT_TRUE(ticks[0].t.pending);
    EXPECT_EQ(uloop_timeout_add(&ticks[0].t), -1);  // already pending
    EXPECT_EQ(uloop_timeout_cancel(&ticks[4].t), 0);
    EXPECT_EQ(uloop_timeout_cancel(&ticks[4].t), -1);
    EXPECT_EQ(uloop_timeout_remaining64(&ticks[4].t), -1);
    int64_t left = uloop_timeout_remaining64(&ticks[5].t);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 60);

    EXPECT_EQ(uloop_run(), 0);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3, 99}));
    EXPECT_TRUE(uloop_cancelled);
    for (Tick &k : ticks)
        EXPECT_FALSE(k.t.pending);
}

TEST_F(UloopTest, RunTimeoutReturnsWhenTimeIsUp) {
    EXPECT_EQ(uloop_run_timeout(20), 0);
    EXPECT_FALSE(uloop_cancelled);
}

struct Pipe {
    uloop_fd u{};
    int w = -1;
    int calls = 0;
    unsigned int events = 0;
};

void onReadable(uloop_fd *u, unsigned int events) {
    Pipe *p = container_of(u, Pipe, u);
    char buf[16];
    p->calls++;
    p->events = events;
    while (read(u->fd, buf, sizeof(buf)) > 0) {
    }
    uloop_end();
}

TEST_F(UloopTest, FdCallbackFlagsAndHangUp) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Pipe p;
    p.u.fd = fds[0];
    p.u.cb = onReadable;
    p.w = fds[1];

    ASSERT_EQ(uloop_fd_add(&p.u, ULOOP_READ), 0);
    EXPECT_TRUE(p.u.registered);
    EXPECT_EQ(p.u.flags, ULOOP_READ);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);  // not ULOOP_BLOCKING

    ASSERT_EQ(write(p.w, "x", 1), 1);
    uloopRunFor(2000);
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.events, (unsigned)ULOOP_READ);
    EXPECT_FALSE(p.u.eof);

    // writer gone: hang-up, the fd is dropped from the loop before the callback
    close(p.w);
    uloopRunFor(2000);
    EXPECT_EQ(p.calls, 2);
    EXPECT_TRUE(p.u.eof || p.u.error);
    EXPECT_FALSE(p.u.registered);

    EXPECT_EQ(uloop_fd_delete(&p.u), 0);  // harmless again
    close(fds[0]);
}

TEST_F(UloopTest, BlockingFlagLeavesFdBlockingAndDeleteClearsRegistered) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    uloop_fd u{};
    u.fd = fds[0];
    ASSERT_EQ(uloop_fd_add(&u, ULOOP_READ | ULOOP_BLOCKING), 0);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(u.registered);
    ASSERT_EQ(uloop_fd_add(&u, ULOOP_READ | ULOOP_WRITE | ULOOP_BLOCKING), 0);  // modify
    EXPECT_EQ(uloop_fd_delete(&u), 0);
    EXPECT_FALSE(u.registered);
    close(fds[0]);
    close(fds[1]);
}

class BundledUloop : public UloopTest {};

// Bundled only: upstream's uloop_end only sets uloop_cancelled, which its
// loop reads after the next event or time-out.
TEST_F(BundledUloop, EndFromAnotherThreadWakesTheLoop) {
    static bool guardFired;
    guardFired = false;
    uloop_timeout guard{};
    guard.cb = [](uloop_timeout *) {
        guardFired = true;
        uloop_end();
    };
    uloop_timeout_set(&guard, 10000);
    std::thread t([] {
        usleep(50 * 1000);
        uloop_end();
    });
    EXPECT_EQ(uloop_run(), 0);
    EXPECT_TRUE(uloop_cancelled);
    EXPECT_FALSE(guardFired);
    uloop_timeout_cancel(&guard);
    t.join();
    // uloop_done in TearDown walks every pending timeout, as upstream's does
    uloop_timeout_cancel(&guard);
}

// Bundled only: upstream's uloop_fd_delete returns the failed epoll_ctl's -1
// for a flag set without a registration (and clears it too).
TEST_F(BundledUloop, DeleteOfAnUnregisteredFdSucceeds) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    uloop_fd u{};
    u.fd = fds[0];
    u.registered = true;  // set by hand without a real registration
    EXPECT_EQ(uloop_fd_delete(&u), 0);
    EXPECT_FALSE(u.registered);
    close(fds[0]);
    close(fds[1]);
}


TEST_F(UloopTest, SigtermEndsTheLoopWithItsNumber) {
    uloop_timeout t{};
    t.cb = [](uloop_timeout *) { kill(getpid(), SIGTERM); };
    uloop_timeout_set(&t, 10);
    EXPECT_EQ(uloopRunFor(10000), SIGTERM);

    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    uloop_done();
    sigaction(SIGPIPE, nullptr, &sa);
    // Upstream's uloop_done means to restore SIG_DFL but skips it: the new
    // handler it picks, SIG_DFL, is a null pointer, which it reads as "none".
    EXPECT_EQ(sa.sa_handler, vyn::test::kUpstream ? SIG_IGN : SIG_DFL);
    sigaction(SIGTERM, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
    EXPECT_EQ(uloop_init(), 0);
    EXPECT_EQ(uloop_init(), 0);  // repeated: no effect
}

}  // namespace
