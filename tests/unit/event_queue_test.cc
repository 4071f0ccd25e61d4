// The event queue: pipe readiness and end of file, level-triggered
// reports, signals seen while ignored, close-on-exec descriptors.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/event_queue.h"
#include "support.h"

namespace {

const int watched_signals[] = {SIGHUP, SIGTERM, SIGCHLD};

// The queue under test, with the process's signal state put back after
// each test: the test binary is shared by every suite.
class EventQueue : public testing::Test {
protected:
    void SetUp() override
    {
        sigprocmask(SIG_SETMASK, nullptr, &saved_mask_);
        for (size_t i = 0; i < std::size(watched_signals); i++)
            sigaction(watched_signals[i], nullptr, &saved_actions_[i]);
        ASSERT_GE(queue_open(&queue_), 0) << strerror(errno);
        ASSERT_TRUE(pipe_.ok()) << strerror(errno);
    }
    void TearDown() override
    {
        queue_close(&queue_);
        // Ignoring a signal discards it while pending: nothing left blocked
        // can arrive with its default action once the mask is restored.
        for (int signo : watched_signals)
            signal(signo, SIG_IGN);
        sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
        for (size_t i = 0; i < std::size(watched_signals); i++)
            sigaction(watched_signals[i], &saved_actions_[i], nullptr);
    }

    // queue_wait, but only once the queue has something ready within the
    // time given; false (and no wait) otherwise, so no test can hang.
    bool wait_event(struct queue_event *event, int timeout_ms = 5000)
    {
        struct pollfd p = {queue_.epoll_fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1)
            return false;
        int n;
        do
            n = queue_wait(&queue_, event);
        while (n < 0 && errno == EINTR);
        return n == 1;
    }

    // Nothing reported within a short while.
    bool quiet(int timeout_ms = 100)
    {
        struct pollfd p = {queue_.epoll_fd, POLLIN, 0};
        return poll(&p, 1, timeout_ms) == 0;
    }

    void put(const char *bytes)
    {
        ssize_t len = static_cast<ssize_t>(strlen(bytes));
        ASSERT_EQ(len,
                  write(pipe_.write_end(), bytes, static_cast<size_t>(len)));
    }
    void close_writer()
    {
        pipe_.close_write();
    }
    // data: 1 readable, 0 end of file.
    void expect_read_event(int64_t readable)
    {
        struct queue_event event = {};
        ASSERT_TRUE(wait_event(&event)) << "no report for the pipe";
        EXPECT_EQ(QUEUE_READ, event.filter);
        EXPECT_EQ(pipe_.read_end(), event.ident);
        EXPECT_EQ(0, event.flags);
        EXPECT_EQ(readable, event.data);
    }
    void expect_signal_event(int signo)
    {
        struct queue_event event = {};
        ASSERT_TRUE(wait_event(&event)) << "no report for signal " << signo;
        EXPECT_EQ(QUEUE_SIGNAL, event.filter);
        EXPECT_EQ(signo, event.ident);
        EXPECT_EQ(0, event.flags);
    }

    struct event_queue queue_;
    scoped_pipe pipe_{O_CLOEXEC};
    sigset_t saved_mask_;
    struct sigaction saved_actions_[std::size(watched_signals)];
};

struct timespec monotonic_after_ms(long ms)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_nsec -= 1000000000L;
        t.tv_sec++;
    }
    return t;
}

bool is_blocked(int signo)
{
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signo) == 1;
}

// The report says the pipe is readable, and comes again on every wait
// while data remains, without new data.
TEST_F(EventQueue, PipeReportedReadableWhileDataRemains)
{
    ASSERT_EQ(0, queue_watch_read(&queue_, pipe_.read_end()));
    EXPECT_TRUE(quiet());
    put("hello world");
    expect_read_event(1);
    expect_read_event(1);
    char buf[5];
    ASSERT_EQ(5, read(pipe_.read_end(), buf, sizeof buf));
    expect_read_event(1);
    put("!\n");
    expect_read_event(1);
    char rest[8];
    ASSERT_EQ(8, read(pipe_.read_end(), rest, sizeof rest));
    EXPECT_TRUE(quiet());
}

// A full pipe, read in pieces smaller than a page: every piece is reported
// until it is empty (a rule of "only on new data" would stop here).
TEST_F(EventQueue, FullPipeReportedUntilEmpty)
{
    ASSERT_EQ(0, fcntl(pipe_.write_end(), F_SETFL, O_NONBLOCK));
    char chunk[4096];
    memset(chunk, 'x', sizeof chunk);
    size_t total = 0;
    ssize_t n;
    while ((n = write(pipe_.write_end(), chunk, sizeof chunk)) > 0)
        total += static_cast<size_t>(n);
    ASSERT_GT(total, 0u);
    ASSERT_EQ(0, queue_watch_read(&queue_, pipe_.read_end()));
    size_t left = total;
    while (left > 0) {
        struct queue_event event = {};
        ASSERT_TRUE(wait_event(&event)) << left << " bytes left unreported";
        ASSERT_EQ(1, event.data) << left << " bytes left";
        n = read(pipe_.read_end(), chunk, 4095);
        ASSERT_GT(n, 0);
        left -= static_cast<size_t>(n);
    }
    EXPECT_TRUE(quiet());
}

// Writers gone: what is left is still reported readable; then the end of
// file, again on every wait, until the pipe is no longer watched.
TEST_F(EventQueue, ClosedPipeReportsEndOfFileUntilUnwatched)
{
    ASSERT_EQ(0, queue_watch_read(&queue_, pipe_.read_end()));
    put("ab");
    close_writer();
    expect_read_event(1);
    expect_read_event(1);
    char buf[2];
    ASSERT_EQ(2, read(pipe_.read_end(), buf, sizeof buf));
    expect_read_event(0);
    expect_read_event(0);
    ASSERT_EQ(0, queue_unwatch_read(&queue_, pipe_.read_end()));
    EXPECT_TRUE(quiet());
}

TEST_F(EventQueue, UnwatchStopsReports)
{
    ASSERT_EQ(0, queue_watch_read(&queue_, pipe_.read_end()));
    put("data");
    expect_read_event(1);
    ASSERT_EQ(0, queue_unwatch_read(&queue_, pipe_.read_end()));
    EXPECT_TRUE(quiet());
    put("more");
    EXPECT_TRUE(quiet());
    // Watched again: reported again.
    ASSERT_EQ(0, queue_watch_read(&queue_, pipe_.read_end()));
    expect_read_event(1);
}

// SIGHUP and SIGTERM stay ignored in the supervisor and must be seen all
// the same; SIGCHLD has its default.
TEST_F(EventQueue, SignalsReportedWhileIgnored)
{
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    for (int signo : watched_signals) {
        ASSERT_EQ(0, queue_watch_signal(&queue_, signo));
        EXPECT_TRUE(is_blocked(signo)) << signo;
    }
    EXPECT_TRUE(quiet());
    for (int signo : watched_signals) {
        ASSERT_EQ(0, kill(getpid(), signo));
        expect_signal_event(signo);
        EXPECT_TRUE(quiet());
    }
    // Two arrivals between waits make one event.
    raise(SIGHUP);
    raise(SIGHUP);
    expect_signal_event(SIGHUP);
    EXPECT_TRUE(quiet());
    // Still blocked after the queue is closed: arrivals wait for the next
    // queue.
    queue_close(&queue_);
    for (int signo : watched_signals)
        EXPECT_TRUE(is_blocked(signo)) << signo;
    raise(SIGTERM);
    ASSERT_GE(queue_open(&queue_), 0);
    ASSERT_EQ(0, queue_watch_signal(&queue_, SIGTERM));
    expect_signal_event(SIGTERM);
}

// Registered before the fork, the queue sees the SIGCHLD of a child that
// ends at once.
TEST_F(EventQueue, ChildThatExitsAtOnceIsNotMissed)
{
    signal(SIGCHLD, SIG_DFL);
    ASSERT_EQ(0, queue_watch_signal(&queue_, SIGCHLD));
    fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(0);
    expect_signal_event(SIGCHLD);
    int wstatus = 0;
    EXPECT_EQ(child, waitpid(child, &wstatus, 0));
}

// A constantly readable pipe does not hide a signal: one event per wait,
// and the signal comes within a few.
TEST_F(EventQueue, SignalNotStarvedByBusyPipe)
{
    signal(SIGHUP, SIG_IGN);
    put("always readable");
    ASSERT_EQ(0, queue_watch_read(&queue_, pipe_.read_end()));
    ASSERT_EQ(0, queue_watch_signal(&queue_, SIGHUP));
    expect_read_event(1);
    raise(SIGHUP);
    bool seen = false;
    for (int i = 0; i < 3 && !seen; i++) {
        struct queue_event event = {};
        ASSERT_TRUE(wait_event(&event));
        seen = event.filter == QUEUE_SIGNAL && event.ident == SIGHUP;
    }
    EXPECT_TRUE(seen);
}

TEST_F(EventQueue, DescriptorsAreCloseOnExec)
{
    signal(SIGHUP, SIG_IGN);
    ASSERT_EQ(0, queue_watch_signal(&queue_, SIGHUP));
    ASSERT_GE(queue_.signal_fd, 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(queue_.epoll_fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(FD_CLOEXEC, fcntl(queue_.signal_fd, F_GETFD) & FD_CLOEXEC);
    // A second signal reuses the descriptor rather than opening another.
    int signal_fd = queue_.signal_fd;
    signal(SIGTERM, SIG_IGN);
    ASSERT_EQ(0, queue_watch_signal(&queue_, SIGTERM));
    EXPECT_EQ(signal_fd, queue_.signal_fd);
    queue_close(&queue_);
    EXPECT_EQ(-1, fcntl(signal_fd, F_GETFD));
    queue_close(&queue_); // twice is harmless
}

// A datagram sender whose peer's queue is full is not writable; it is
// reported as soon as the peer reads one: the fact the relay waits on.
TEST_F(EventQueue, FullDatagramPeerReportedWritableWhenItReads)
{
    int peer = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/orvand-queue-%d.sock",
             static_cast<int>(getpid()));
    unlink(addr.sun_path);
    ASSERT_EQ(0, bind(peer, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    int sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(sender, 0);
    ASSERT_EQ(0, connect(sender, reinterpret_cast<sockaddr *>(&addr), sizeof addr));
    unlink(addr.sun_path);
    int sent = 0;
    while (send(sender, "x", 1, 0) == 1 && sent < 100000)
        sent++;
    EXPECT_EQ(EAGAIN, errno);
    ASSERT_EQ(0, queue_watch_write(&queue_, sender));
    EXPECT_TRUE(quiet());
    char byte;
    ASSERT_EQ(1, recv(peer, &byte, 1, 0));
    struct queue_event event = {};
    ASSERT_TRUE(wait_event(&event, 2000));
    EXPECT_EQ(QUEUE_WRITE, event.filter);
    EXPECT_EQ(sender, event.ident);
    ASSERT_EQ(0, queue_unwatch_write(&queue_, sender));
    EXPECT_TRUE(quiet());
    // Unwatching a descriptor closed in the meantime is no error.
    ASSERT_EQ(0, queue_watch_write(&queue_, sender));
    close(sender);
    EXPECT_EQ(0, queue_unwatch_write(&queue_, sender));
    close(peer);
}

// The timer reports once at its deadline, not before, and is silent while
// disarmed: an idle queue with no deadline has nothing to wake it.
TEST_F(EventQueue, TimerReportsOnceAtItsDeadline)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    struct timespec deadline = monotonic_after_ms(200);
    ASSERT_EQ(0, queue_arm_timer(&queue_, &deadline)) << strerror(errno);
    // Quiet for a while, unless a loaded machine let the deadline pass
    // before the look.
    EXPECT_TRUE(quiet(100) || ms_since(start) >= 200);
    struct queue_event event = {};
    ASSERT_TRUE(wait_event(&event));
    EXPECT_GE(ms_since(start), 200);
    EXPECT_EQ(QUEUE_TIMER, event.filter);
    EXPECT_EQ(0, event.flags);
    EXPECT_EQ(1, event.data);
    EXPECT_TRUE(quiet(300)); // one shot: no period
}

// A later arming replaces the deadline, either way; disarming, also after
// the timer has become readable, leaves nothing to report.
TEST_F(EventQueue, TimerRearmedAndDisarmed)
{
    struct timespec far = monotonic_after_ms(60000);
    ASSERT_EQ(0, queue_arm_timer(&queue_, &far));
    struct timespec near = monotonic_after_ms(50);
    ASSERT_EQ(0, queue_arm_timer(&queue_, &near));
    struct queue_event event = {};
    ASSERT_TRUE(wait_event(&event, 2000));
    EXPECT_EQ(QUEUE_TIMER, event.filter);

    near = monotonic_after_ms(50);
    ASSERT_EQ(0, queue_arm_timer(&queue_, &near));
    far = monotonic_after_ms(60000);
    ASSERT_EQ(0, queue_arm_timer(&queue_, &far));
    EXPECT_TRUE(quiet(200));

    struct timespec past = monotonic_after_ms(0);
    ASSERT_EQ(0, queue_arm_timer(&queue_, &past));
    struct pollfd p = {queue_.epoll_fd, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000)); // a past deadline is due at once
    ASSERT_EQ(0, queue_arm_timer(&queue_, nullptr));
    EXPECT_TRUE(quiet(100));
}

// The timer beside a busy pipe: one event per wait, and the timer is not
// starved by data that is always there.
TEST_F(EventQueue, TimerNotStarvedByBusyPipe)
{
    put("always readable");
    ASSERT_EQ(0, queue_watch_read(&queue_, pipe_.read_end()));
    struct timespec past = monotonic_after_ms(0);
    ASSERT_EQ(0, queue_arm_timer(&queue_, &past));
    bool seen = false;
    for (int i = 0; i < 3 && !seen; i++) {
        struct queue_event event = {};
        ASSERT_TRUE(wait_event(&event));
        seen = event.filter == QUEUE_TIMER;
    }
    EXPECT_TRUE(seen);
}

TEST_F(EventQueue, TimerMadeAtFirstArmingCloseOnExec)
{
    EXPECT_EQ(0, queue_arm_timer(&queue_, nullptr));
    EXPECT_EQ(-1, queue_.timer_fd); // disarming an unmade timer makes none
    struct timespec deadline = monotonic_after_ms(60000);
    ASSERT_EQ(0, queue_arm_timer(&queue_, &deadline));
    int timer_fd = queue_.timer_fd;
    ASSERT_GE(timer_fd, 0);
    EXPECT_EQ(FD_CLOEXEC, fcntl(timer_fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(0, queue_arm_timer(&queue_, &deadline));
    EXPECT_EQ(timer_fd, queue_.timer_fd); // one timer, re-armed
    queue_close(&queue_);
    EXPECT_EQ(-1, fcntl(timer_fd, F_GETFD));
    EXPECT_EQ(-1, queue_.timer_fd);
}

TEST(EventQueueFailure, RegistrationFailsAfterFailedOpen)
{
    struct event_queue queue = {};
    queue.epoll_fd = -1;
    queue.signal_fd = -1;
    queue.timer_fd = -1;
    sigset_t before;
    sigprocmask(SIG_SETMASK, nullptr, &before);
    errno = 0;
    EXPECT_EQ(-1, queue_watch_signal(&queue, SIGUSR2));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, queue_watch_read(&queue, 0));
    struct timespec soon = monotonic_after_ms(10);
    EXPECT_EQ(-1, queue_arm_timer(&queue, &soon));
    EXPECT_EQ(-1, queue.timer_fd);
    queue_close(&queue);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// What a read end holds, without waiting.
TEST(PipePending, ReadableEmptyAndEndOfFile)
{
    scoped_pipe p;
    ASSERT_TRUE(p.ok());
    errno = 0;
    EXPECT_EQ(-1, pipe_pending(p.read_end()));
    EXPECT_EQ(EAGAIN, errno);
    ASSERT_EQ(7, write(p.write_end(), "1234567", 7));
    EXPECT_EQ(1, pipe_pending(p.read_end()));
    EXPECT_EQ(7, pipe_bytes(p.read_end()));
    p.close_write();
    // Data still there after the writers left: readable, not end of file.
    EXPECT_EQ(1, pipe_pending(p.read_end()));
    char buf[7];
    ASSERT_EQ(7, read(p.read_end(), buf, sizeof buf));
    EXPECT_EQ(0, pipe_pending(p.read_end()));
}

} // namespace
