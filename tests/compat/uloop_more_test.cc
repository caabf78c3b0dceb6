// uloop's intervals, child processes and signals, and the loop queries
// (uloop_cancelling, uloop_get_next_timeout, uloop_fd_set_cb).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern "C" {
#include <libubox/uloop.h>
}

namespace {

// Ends the loop after ms, so that a broken callback cannot hang the test.
struct Guard {
    uloop_timeout t{};
    explicit Guard(int ms) {
        t.cb = [](uloop_timeout *) { uloop_end(); };
        uloop_timeout_set(&t, ms);
    }
    // The loop keeps a pointer to t while the timer is set, so it must be cancelled before the
    // guard's storage goes away.
    ~Guard() { uloop_timeout_cancel(&t); }
};

class UloopMore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(uloop_init(), 0); }
    void TearDown() override { uloop_done(); }
};

// iv has to stay the first member, as the callback receives only the interval and casts its
// address back to Counted.
struct Counted {
    uloop_interval iv{};
    int calls = 0;
    int stopAt = 0;
};

TEST_F(UloopMore, IntervalRunsRepeatedlyUntilCancelled) {
    Counted c;
    c.stopAt = 3;
    c.iv.cb = [](uloop_interval *iv) {
        Counted *self = reinterpret_cast<Counted *>(iv);
        if (++self->calls == self->stopAt) {
            uloop_interval_cancel(iv);
            uloop_end();
        }
    };
    EXPECT_EQ(uloop_interval_remaining(&c.iv), -1) << "not running yet";
    ASSERT_EQ(uloop_interval_set(&c.iv, 20), 0);
    int64_t left = uloop_interval_remaining(&c.iv);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 20);
    Guard guard(5000);
    uloop_run();
    EXPECT_EQ(c.calls, 3);
    // One callback can stand for several expirations when the loop runs late, so this count may
    // exceed the number of calls.
    EXPECT_GE(c.iv.expirations, 3u);
    EXPECT_EQ(uloop_interval_remaining(&c.iv), -1);
    EXPECT_EQ(uloop_interval_cancel(&c.iv), -1) << "already cancelled";
    EXPECT_EQ(uloop_interval_set(&c.iv, 0), -1) << "a zero period is refused";
}

struct Child {
    uloop_process p{};
    int status = -1;
};

TEST_F(UloopMore, ProcessCallbackGetsTheExitStatus) {
    Child c;
    c.p.cb = [](uloop_process *p, int ret) {
        reinterpret_cast<Child *>(p)->status = ret;
        uloop_end();
    };
    c.p.pid = fork();
    ASSERT_GE(c.p.pid, 0);
    if (c.p.pid == 0)
        _exit(7);
    ASSERT_EQ(uloop_process_add(&c.p), 0);
    EXPECT_EQ(uloop_process_add(&c.p), -1) << "already watched";
    Guard guard(5000);
    uloop_run();
    // The callback gets the raw wait status, not the exit code. The initial -1 does not count as a
    // normal exit, so this also fails if the callback did not run.
    ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
    EXPECT_EQ(WEXITSTATUS(c.status), 7);
    EXPECT_FALSE(c.p.pending);
    EXPECT_EQ(uloop_process_delete(&c.p), -1);
}

// Bundled only: upstream's uloop reaps every child (waitpid(-1)), so there the
// parent's own waitpid can find its child gone.
TEST_F(UloopMore, AnUnwatchedChildIsLeftToItsParent) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(3);
    uloop_timeout t{};
    t.cb = [](uloop_timeout *) { uloop_end(); };
    // The 100 ms give the loop time to notice the child's exit; afterwards waitpid can return pid
    // only if the status has not been collected.
    uloop_timeout_set(&t, 100);
    uloop_run();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid) << "uloop reaped a child it does not watch";
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

struct Caught {
    uloop_signal s{};
    int calls = 0;
};

TEST_F(UloopMore, SignalCallbackRunsFromTheLoopAndDeleteRestores) {
    // Taken before the first uloop_signal_add, so that it holds the handler that has to be back
    // once both watchers are deleted.
    struct sigaction before {};
    sigaction(SIGUSR1, nullptr, &before);
    Caught a, b;
    a.s.signo = b.s.signo = SIGUSR1;
    a.s.cb = b.s.cb = [](uloop_signal *s) {
        reinterpret_cast<Caught *>(s)->calls++;
        uloop_end();
    };
    ASSERT_EQ(uloop_signal_add(&a.s), 0);
    ASSERT_EQ(uloop_signal_add(&b.s), 0);
    EXPECT_EQ(uloop_signal_add(&a.s), -1) << "already added";
    uloop_timeout kick{};
    // The signal is raised from a timer so that it arrives while the loop is running.
    kick.cb = [](uloop_timeout *) { raise(SIGUSR1); };
    uloop_timeout_set(&kick, 10);
    Guard guard(5000);
    uloop_run();
    // One signal reaches both watchers, although the first callback already asks the loop to end.
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);

    EXPECT_EQ(uloop_signal_delete(&b.s), 0);
    EXPECT_EQ(uloop_signal_delete(&a.s), 0);
    EXPECT_EQ(uloop_signal_delete(&a.s), -1);
    struct sigaction after {};
    sigaction(SIGUSR1, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(UloopMore, DoneForgetsProcessesAndSignals) {
    struct sigaction before {};
    sigaction(SIGUSR2, nullptr, &before);
    uloop_process p{};
    p.pid = getpid();  // never reaped: watched until uloop_done
    uloop_signal s{};
    s.signo = SIGUSR2;
    ASSERT_EQ(uloop_process_add(&p), 0);
    ASSERT_EQ(uloop_signal_add(&s), 0);
    uloop_done();
    EXPECT_FALSE(p.pending);
    EXPECT_FALSE(s.pending);
    struct sigaction after {};
    sigaction(SIGUSR2, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // The loop was closed by hand above; opening it again gives TearDown's uloop_done a loop to
    // close.
    ASSERT_EQ(uloop_init(), 0);
}

TEST_F(UloopMore, CancellingOnlyInsideAnEndedRun) {
    // Static because the C callback pointer takes only a lambda without captures, which cannot
    // reach an automatic local variable.
    static bool inside;
    EXPECT_FALSE(uloop_cancelling());
    uloop_timeout t{};
    t.cb = [](uloop_timeout *) {
        uloop_end();
        inside = uloop_cancelling();
    };
    uloop_timeout_set(&t, 0);
    uloop_run();
    EXPECT_TRUE(inside);
    EXPECT_FALSE(uloop_cancelling()) << "no run active";
}

TEST_F(UloopMore, NextTimeoutIsThatOfTheFirstTimer) {
    EXPECT_EQ(uloop_get_next_timeout(), -1);
    uloop_timeout far{}, near{};
    uloop_timeout_set(&far, 60000);
    // The nearer timer is added second, so the result shows order by expiry, not by insertion. The
    // lower bound of 900 leaves 100 ms for slow execution.
    uloop_timeout_set(&near, 1000);
    int next = uloop_get_next_timeout();
    EXPECT_GT(next, 900);
    EXPECT_LE(next, 1000);
    uloop_timeout_cancel(&near);
    EXPECT_GT(uloop_get_next_timeout(), 59000);
    uloop_timeout_cancel(&far);
}

// Kept at namespace scope because uloop_fd_set_cb is a plain function pointer with no user
// argument to carry a vector.
std::vector<unsigned int> seenFlags;

TEST_F(UloopMore, FdSetCallbackSeesAddChangeAndRemove) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    uloop_fd u{};
    u.fd = fds[0];
    seenFlags.clear();
    uloop_fd_set_cb = [](uloop_fd *, unsigned int flags) { seenFlags.push_back(flags); };
    uloop_fd_add(&u, ULOOP_READ);
    uloop_fd_add(&u, ULOOP_READ | ULOOP_WRITE);
    uloop_fd_delete(&u);
    // The hook is global to the process, so it is reset here to keep later fd changes out of
    // seenFlags.
    uloop_fd_set_cb = nullptr;
    close(fds[0]);
    close(fds[1]);
    // The removal shows up as a call with flags 0, which makes three entries for the three
    // operations.
    EXPECT_EQ(seenFlags, (std::vector<unsigned int>{ULOOP_READ, ULOOP_READ | ULOOP_WRITE, 0}));
}

} // namespace
