// Control groups: where the process's cgroup is found from the kernel's
// own files, and, on a live cgroup2 as root, the facts the supervisor
// relies on: a change of cgroup.events reported by the event queue, every
// member reached once whatever session it made, cgroup.kill, the CPU time
// and a removal that leaves nothing open.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/cgroup.h"
#include "host/event_queue.h"
#include "support.h"

namespace {

const char v1_and_unified[] =
    "25 1 0:23 / / rw - ext4 /dev/root rw\n"
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
const char unified_only[] = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 "
                            "- cgroup2 cgroup2 rw,nsdelegate\n";
// A container's view: the mount's root is a cgroup below the hierarchy's.
const char container[] =
    "700 600 0:26 /payload /sys/fs/cgroup ro master:4 - cgroup2 cgroup2 rw\n";
const char escaped[] = "46 36 0:42 / /mnt/my\\040cg rw - cgroup2 none rw\n";
const char v1_only[] =
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

TEST(CgroupPath, FromTheKernelsFiles)
{
    struct {
        const char *mountinfo;
        const char *cgroups;
        const char *path; // null: a failure with error
        int error;
    } cases[] = {
        {v1_and_unified, "2:cpu:/\n1:name=systemd:/x\n0::/\n",
         "/sys/fs/cgroup/unified", 0},
        {unified_only, "0::/system.slice/web.service\n",
         "/sys/fs/cgroup/system.slice/web.service", 0},
        {container, "0::/payload/job\n", "/sys/fs/cgroup/job", 0},
        {container, "0::/payload\n", "/sys/fs/cgroup", 0},
        // A sibling whose name begins like the root's is not beneath it.
        {container, "0::/payloads/job\n", nullptr, ENOENT},
        {escaped, "0::/a\n", "/mnt/my cg/a", 0},
        {v1_only, "0::/\n", nullptr, ENODEV},
        // A process under cgroup v1 alone has no "0::" line.
        {v1_and_unified, "2:cpu:/\n", nullptr, ENOENT},
    };
    for (auto &c : cases) {
        char path[256] = "";
        int result =
            cgroup_path_from(c.mountinfo, c.cgroups, path, sizeof path);
        SCOPED_TRACE(c.cgroups);
        if (c.path == nullptr) {
            EXPECT_EQ(-1, result);
            EXPECT_EQ(c.error, errno);
            continue;
        }
        EXPECT_EQ(0, result);
        EXPECT_STREQ(c.path, path);
    }
    char small[8];
    EXPECT_EQ(-1,
              cgroup_path_from(v1_and_unified, "0::/\n", small, sizeof small));
    EXPECT_EQ(ENAMETOOLONG, errno);
}

// A cgroup of its own per test, beneath this process's, removed at the
// end with whatever still runs in it killed.
class LiveCgroup : public testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make a cgroup";
        char *own = cgroup_own_path();
        if (own == nullptr)
            GTEST_SKIP() << "no cgroup2 here: " << strerror(errno);
        parent_ = own;
        free(own);
        name_ = "orvand-unit-" + std::to_string(getpid());
        fds_before_ = open_fds();
        bool created = false;
        ASSERT_EQ(
            0, cgroup_make(&cgroup_, parent_.c_str(), name_.c_str(), &created))
            << strerror(errno);
        made_ = true;
        EXPECT_TRUE(created);
    }
    void TearDown() override
    {
        if (!made_)
            return;
        (void)cgroup_kill(&cgroup_);
        for (pid_t pid : started_)
            waitpid(pid, nullptr, 0);
        EXPECT_TRUE(
            eventually([&] { return cgroup_populated(&cgroup_) == 0; }));
        EXPECT_EQ(0, cgroup_remove(&cgroup_)) << strerror(errno);
        EXPECT_EQ(fds_before_, open_fds());
    }

    std::string dir() const
    {
        return parent_ + "/" + name_;
    }

    // A child in the cgroup running fn, which does not return.
    template <typename Fn>
    pid_t start_inside(Fn fn)
    {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            if (cgroup_enter(&cgroup_, 0) < 0)
                _exit(99);
            fn();
            _exit(0);
        }
        if (pid > 0)
            started_.push_back(pid);
        return pid;
    }

    std::string parent_;
    std::string name_;
    struct run_cgroup cgroup_ = {-1, -1, -1, {}};
    bool made_ = false;
    std::set<int> fds_before_;
    std::vector<pid_t> started_;
};

TEST_F(LiveCgroup, HeldOnceAndOnlyOnCgroup2)
{
    for (int fd : {cgroup_.parent_fd, cgroup_.dir_fd, cgroup_.events_fd})
        EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct run_cgroup second = {-1, -1, -1, {}};
    bool created = true;
    EXPECT_EQ(-1,
              cgroup_make(&second, parent_.c_str(), name_.c_str(), &created));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_FALSE(created);
    // A directory of that name that something else made is not taken.
    std::string foreign = name_ + "-foreign";
    ASSERT_EQ(0, mkdir((parent_ + "/" + foreign).c_str(), 0755));
    EXPECT_EQ(-1,
              cgroup_make(&second, parent_.c_str(), foreign.c_str(), &created));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(0, rmdir((parent_ + "/" + foreign).c_str()));
    scoped_temp_dir tmp;
    EXPECT_EQ(-1, cgroup_make(&second, tmp.path().c_str(), "x", &created));
    EXPECT_EQ(EMEDIUMTYPE, errno);
    EXPECT_EQ(-1, access((tmp / "x").c_str(), F_OK));
}

// The queue reports the change of cgroup.events when a process enters and
// when the last one leaves, once per change, and nothing at rest.
TEST_F(LiveCgroup, EventsReportEachChangeThroughTheQueue)
{
    struct event_queue queue;
    ASSERT_GE(queue_open(&queue), 0);
    ASSERT_EQ(0, queue_watch_change(&queue, cgroup_.events_fd));
    EXPECT_EQ(0, cgroup_populated(&cgroup_)); // takes any report so far
    struct pollfd p = {queue.epoll_fd, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 50));
    scoped_pipe gate;
    pid_t pid = start_inside([&] {
        char byte;
        gate.close_write();
        (void)read(gate.read_end(), &byte, 1);
    });
    ASSERT_GT(pid, 0);
    gate.close_read();
    for (int want : {1, 0}) {
        ASSERT_EQ(1, poll(&p, 1, 5000)) << want;
        struct queue_event event = {};
        ASSERT_EQ(1, queue_wait(&queue, &event));
        EXPECT_EQ(QUEUE_CHANGE, event.filter);
        EXPECT_EQ(cgroup_.events_fd, event.ident);
        if (cgroup_populated(&cgroup_) != want)
            continue; // the next change may already have come with it
        if (want == 1) {
            pid_t pids[4];
            EXPECT_EQ(1, cgroup_members(&cgroup_, pids, 4));
            EXPECT_EQ(pid, pids[0]);
            gate.close_write(); // lets it end
        }
    }
    EXPECT_EQ(0, cgroup_populated(&cgroup_));
    EXPECT_EQ(0, poll(&p, 1, 50));
    queue_close(&queue);
}

// A process that left its session is reached, and each member gets the
// signal once however many passes were needed, also in a cgroup of more
// members than the signaller can tell apart: a queued real-time signal
// counts its deliveries.
TEST_F(LiveCgroup, SignalReachesEveryMemberOnce)
{
    sigset_t rt;
    sigemptyset(&rt);
    sigaddset(&rt, SIGRTMIN);
    for (int members : {2, 300}) {
        SCOPED_TRACE(members);
        scoped_pipe counts;
        for (int i = 0; i < members; i++)
            ASSERT_GT(start_inside([&] {
                          sigprocmask(SIG_BLOCK, &rt, nullptr);
                          if (i == 1 && (setsid() < 0 || fork() != 0))
                              _exit(0); // the daemon is a grandchild
                          counts.close_read();
                          char ready = 'r';
                          (void)write(counts.write_end(), &ready, 1);
                          // Long enough for the last of 300 to start on
                          // a loaded machine.
                          struct timespec wait = {60, 0};
                          char got = 0;
                          while (sigtimedwait(&rt, nullptr, &wait) ==
                                 SIGRTMIN) {
                              got++;
                              wait = {0, 300000000};
                          }
                          (void)write(counts.write_end(), &got, 1);
                      }),
                      0);
        counts.close_write();
        for (int i = 0; i < members; i++)
            ASSERT_TRUE(wait_byte(counts.read_end(), 5000)) << i;
        EXPECT_EQ(0, cgroup_signal(&cgroup_, SIGRTMIN, false));
        EXPECT_EQ(std::string(static_cast<size_t>(members), '\1'),
                  read_all(counts.read_end(), 10000));
        for (pid_t pid : started_)
            waitpid(pid, nullptr, 0);
        started_.clear();
        EXPECT_TRUE(
            eventually([&] { return cgroup_populated(&cgroup_) == 0; }));
    }
}

// Both ways of the kill, cgroup.kill and the one for kernels without it,
// end a member that ignores the stop signal, and one that left its
// session; the second leaves the cgroup thawed.
TEST_F(LiveCgroup, KillEndsWhatIgnoresTheStopSignal)
{
    int (*const kills[])(const struct run_cgroup *) = {cgroup_kill,
                                                       cgroup_kill_frozen};
    for (auto kill_all : kills) {
        scoped_pipe ready;
        pid_t pid = start_inside([&] {
            signal(SIGTERM, SIG_IGN);
            if (setsid() < 0 || fork() < 0)
                _exit(1);
            ready.close_read();
            ready.close_write();
            for (;;)
                pause();
        });
        ASSERT_GT(pid, 0);
        ready.close_write();
        read_all(ready.read_end(), 5000); // both ignore SIGTERM now
        EXPECT_EQ(0, cgroup_signal(&cgroup_, SIGTERM, true));
        EXPECT_EQ(0, waitpid(pid, nullptr, WNOHANG));
        EXPECT_EQ(0, kill_all(&cgroup_)) << strerror(errno);
        int status = 0;
        EXPECT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        started_.clear();
        EXPECT_TRUE(
            eventually([&] { return cgroup_populated(&cgroup_) == 0; }));
        EXPECT_NE(std::string::npos,
                  read_file(dir() + "/cgroup.events").find("frozen 0"));
    }
}

// A process moved into a cgroup below the run's (as a command running as
// root may do) is a member, has the signal, and its cgroup goes with the
// run's (TearDown's removal fails while it is left).
TEST_F(LiveCgroup, CgroupsBelowAreReachedAndRemoved)
{
    struct run_cgroup below = {-1, -1, -1, {}};
    bool created = false;
    ASSERT_EQ(0, cgroup_make(&below, dir().c_str(), "below", &created));
    pid_t pid = start_inside([&] {
        if (cgroup_enter(&below, 0) < 0)
            _exit(98);
        for (;;)
            pause();
    });
    ASSERT_GT(pid, 0);
    cgroup_close(&below);
    std::string proc = "/proc/" + std::to_string(pid) + "/cgroup";
    ASSERT_TRUE(eventually([&] {
        return read_file(proc).find(name_ + "/below\n") != std::string::npos;
    }));
    pid_t members[2] = {};
    EXPECT_EQ(1, cgroup_members(&cgroup_, members, 2));
    EXPECT_EQ(pid, members[0]);
    EXPECT_EQ(0, cgroup_signal(&cgroup_, SIGTERM, false));
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    started_.clear();
    EXPECT_TRUE(eventually([&] { return cgroup_populated(&cgroup_) == 0; }));
}

TEST_F(LiveCgroup, CpuTimeOfWhatRanInIt)
{
    int64_t before = cgroup_cpu_usec(&cgroup_);
    ASSERT_GE(before, 0) << strerror(errno);
    pid_t pid = start_inside([] {
        struct timespec used = {0, 0};
        while (used.tv_sec == 0 && used.tv_nsec < 300000000)
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    });
    ASSERT_GT(pid, 0);
    waitpid(pid, nullptr, 0);
    started_.clear();
    int64_t used = cgroup_cpu_usec(&cgroup_) - before;
    EXPECT_GE(used, 250000);
    EXPECT_LT(used, 2000000);
}

TEST_F(LiveCgroup, TheKernelsRefusalOfAMoveIsSeen)
{
    EXPECT_EQ(0, cgroup_try_enter(&cgroup_)) << strerror(errno);
    // Beneath a threaded cgroup a new one is an invalid domain, which
    // takes no process.
    write_file(dir() + "/cgroup.type", "threaded");
    struct run_cgroup below = {-1, -1, -1, {}};
    bool created = false;
    ASSERT_EQ(0, cgroup_make(&below, dir().c_str(), "below", &created));
    EXPECT_EQ(-1, cgroup_try_enter(&below));
    EXPECT_EQ(EOPNOTSUPP, errno);
    EXPECT_EQ(0, cgroup_remove(&below)) << strerror(errno);
}

} // namespace
