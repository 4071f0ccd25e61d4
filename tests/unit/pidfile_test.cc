// Locked pid files: the lock across fork and exit, the holder's pid, stale
// files, the content written, removal only of our own file.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <gtest/gtest.h>

#include "host/pidfile.h"
#include "support.h"

namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string pid_line(pid_t pid)
{
    return std::to_string(pid) + "\n";
}

// A helper process, ended by its pid when the test is over. It gets a
// pipe to report on ("ready") and one to be told on ("go", or end of file).
class Helper {
  public:
    template <typename Fn>
    explicit Helper(Fn body)
    {
        if (!up_.ok() || !down_.ok())
            return;
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            up_.close_read();
            down_.close_write();
            body(up_.write_end(), down_.read_end());
            _exit(0);
        }
        up_.close_write();
        down_.close_read();
    }
    ~Helper()
    {
        down_.close_write();
        up_.close_read();
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const
    {
        return pid_;
    }
    bool ready(int timeout_ms = 10000)
    {
        return wait_byte(up_.read_end(), timeout_ms);
    }
    void go()
    {
        (void)!write(down_.write_end(), "g", 1);
    }
    int from() const
    {
        return up_.read_end();
    }

  private:
    scoped_pipe up_, down_;
    pid_t pid_ = -1;
};

void say(int fd)
{
    (void)!write(fd, "r", 1);
}

class PidFile : public testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(temp_.path().empty());
        dir_ = temp_.path();
        path_ = dir_ + "/test.pid";
        start_dir_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    void TearDown() override
    {
        if (start_dir_ >= 0) {
            EXPECT_EQ(0, fchdir(start_dir_));
            close(start_dir_);
        }
    }
    scoped_temp_dir temp_;
    std::string dir_, path_;
    int start_dir_ = -1;
};

TEST_F(PidFile, WriteHoldsPidAndNewline)
{
    pid_t holder = 0;
    struct pidfh *h = pidfile_open(path_.c_str(), 0600, &holder);
    ASSERT_NE(nullptr, h) << strerror(errno);
    EXPECT_EQ("", read_file(path_));
    struct stat st;
    ASSERT_EQ(0, stat(path_.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, pidfile_write(h));
    EXPECT_EQ(pid_line(getpid()), read_file(path_));
    // A longer content put there by someone else is replaced entirely.
    write_file(path_, "12345678901234567890\nold junk\n");
    ASSERT_EQ(0, pidfile_write(h));
    EXPECT_EQ(pid_line(getpid()), read_file(path_));
    EXPECT_EQ(0, pidfile_remove(h));
    EXPECT_FALSE(exists(path_));
}

// A second open while the first handle stands is refused with the pid the
// file holds, also within the same process (the lock is the open file's).
TEST_F(PidFile, SecondOpenGetsHolderPid)
{
    struct pidfh *h = pidfile_open(path_.c_str(), 0600, nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, pidfile_write(h));
    pid_t holder = 0;
    errno = 0;
    EXPECT_EQ(nullptr, pidfile_open(path_.c_str(), 0600, &holder));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(getpid(), holder);
    // The refused open leaves the holder's file as it was.
    EXPECT_EQ(pid_line(getpid()), read_file(path_));
    EXPECT_EQ(0, pidfile_remove(h));
    // Removed and released: the next open takes it.
    h = pidfile_open(path_.c_str(), 0600, nullptr);
    EXPECT_NE(nullptr, h);
    EXPECT_EQ(0, pidfile_remove(h));
}

TEST_F(PidFile, HolderInAnotherProcess)
{
    std::string path = path_;
    Helper helper([&](int up, int down) {
        struct pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
        if (h == nullptr || pidfile_write(h) != 0)
            _exit(1);
        say(up);
        wait_byte(down, 30000);
        (void)pidfile_remove(h); // the helper ends either way
    });
    ASSERT_TRUE(helper.ready());
    pid_t holder = 0;
    errno = 0;
    EXPECT_EQ(nullptr, pidfile_open(path_.c_str(), 0600, &holder));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(helper.pid(), holder);
}

// The lock belongs to the open file: a process that forks and exits leaves
// it held by its child, as the detach step does.
TEST_F(PidFile, LockSurvivesForkAndParentExit)
{
    std::string path = path_;
    scoped_pipe report, release;
    ASSERT_TRUE(report.ok() && release.ok());
    fflush(nullptr);
    pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
        report.close_read();
        release.close_write();
        struct pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
        if (h == nullptr)
            _exit(1);
        pid_t second = fork();
        if (second == 0) {
            // The inheritor: writes its own pid, then holds the file until
            // told to go (or the test's end of the pipe closes).
            if (pidfile_write(h) != 0)
                _exit(1);
            pid_t self = getpid();
            (void)!write(report.write_end(), &self, sizeof self);
            wait_byte(release.read_end(), 30000);
            _exit(0);
        }
        _exit(second > 0 ? 0 : 1);
    }
    report.close_write();
    release.close_read();
    int wstatus = 0;
    ASSERT_EQ(first, waitpid(first, &wstatus, 0));
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
    pid_t second = 0;
    struct pollfd p = {report.read_end(), POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 10000));
    ASSERT_EQ(static_cast<ssize_t>(sizeof second),
              read(report.read_end(), &second, sizeof second));
    report.close_read();

    // The first process is gone; its child still holds the lock.
    pid_t holder = 0;
    errno = 0;
    EXPECT_EQ(nullptr, pidfile_open(path_.c_str(), 0600, &holder));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(second, holder);
    EXPECT_EQ(pid_line(second), read_file(path_));

    // Once the holder has gone, the file left behind is taken over.
    release.close_write();
    struct pidfh *h = nullptr;
    eventually([&] {
        h = pidfile_open(path_.c_str(), 0600, nullptr);
        return h != nullptr;
    });
    kill(second, SIGKILL); // in case it is still there (not our child)
    ASSERT_NE(nullptr, h);
    EXPECT_EQ("", read_file(path_));
    EXPECT_EQ(0, pidfile_remove(h));
}

// A holder that has locked but not written yet: the open waits a little
// for its pid, then refuses the file as held all the same, with no pid.
TEST_F(PidFile, HolderThatNeverWrites)
{
    std::string path = path_;
    Helper helper([&](int up, int down) {
        struct pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
        if (h == nullptr)
            _exit(1);
        say(up);
        wait_byte(down, 30000);
        (void)pidfile_remove(h); // the helper ends either way
    });
    ASSERT_TRUE(helper.ready());
    pid_t holder = 12345;
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(nullptr, pidfile_open(path_.c_str(), 0600, &holder));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(-1, holder);
    // It did wait for the pid rather than give up at once.
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    // The held file is left as it was: empty, and still there.
    EXPECT_EQ("", read_file(path_));
}

// A holder that writes shortly after the open began: EEXIST with its pid.
TEST_F(PidFile, HolderThatWritesLate)
{
    std::string path = path_;
    // A loaded machine may delay the helper past the wait; a few tries.
    pid_t holder = 0;
    int error = 0;
    pid_t helper_pid = -1;
    for (int attempt = 0;
         attempt < 5 && !(error == EEXIST && holder == helper_pid); attempt++) {
        unlink(path.c_str());
        Helper helper([&](int up, int down) {
            struct pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
            if (h == nullptr)
                _exit(1);
            say(up);
            if (!wait_byte(down, 30000))
                _exit(1);
            usleep(20000);
            if (pidfile_write(h) < 0)
                _exit(1);
            say(up);
            wait_byte(down, 30000);
            (void)pidfile_remove(h); // the helper ends either way
        });
        ASSERT_TRUE(helper.ready());
        helper_pid = helper.pid();
        helper.go();
        holder = 0;
        errno = 0;
        EXPECT_EQ(nullptr, pidfile_open(path_.c_str(), 0600, &holder));
        error = errno;
    }
    EXPECT_EQ(EEXIST, error);
    EXPECT_EQ(helper_pid, holder);
}

// A file left by a process that is gone (present, not locked) is taken
// over and emptied.
TEST_F(PidFile, StaleFileTakenOver)
{
    const char *contents[] = {"99999\n", "1\n", "garbage", "",
                              "123456789012345678901234567890\n"};
    for (const char *content : contents) {
        write_file(path_, content);
        struct pidfh *h = pidfile_open(path_.c_str(), 0600, nullptr);
        ASSERT_NE(nullptr, h) << content << ": " << strerror(errno);
        EXPECT_EQ("", read_file(path_)) << content;
        ASSERT_EQ(0, pidfile_write(h));
        EXPECT_EQ(pid_line(getpid()), read_file(path_)) << content;
        EXPECT_EQ(0, pidfile_remove(h));
    }
}

// The child of the detach step writes its own pid through the handle it
// inherited.
TEST_F(PidFile, WriteInForkedChild)
{
    struct pidfh *h = pidfile_open(path_.c_str(), 0600, nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, pidfile_write(h));
    pid_t child = -1;
    child_outcome written =
        run_in_child([&] { return pidfile_write(h) == 0 ? 0 : 1; },
                     [&](pid_t pid) { child = pid; });
    EXPECT_EQ(0, written.status);
    EXPECT_EQ(pid_line(child), read_file(path_));
    EXPECT_EQ(0, pidfile_remove(h));
    EXPECT_FALSE(exists(path_));
}

// Remove deletes only the file this handle locked: a file put in its place
// by someone else stays.
TEST_F(PidFile, RemoveLeavesReplacement)
{
    struct pidfh *h = pidfile_open(path_.c_str(), 0600, nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, pidfile_write(h));
    std::string other = dir_ + "/other";
    write_file(other, "someone else\n");
    ASSERT_EQ(0, rename(other.c_str(), path_.c_str()));
    EXPECT_EQ(0, pidfile_remove(h));
    EXPECT_EQ("someone else\n", read_file(path_));
}

TEST_F(PidFile, RemoveAfterFileAlreadyGone)
{
    struct pidfh *h = pidfile_open(path_.c_str(), 0600, nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, unlink(path_.c_str()));
    EXPECT_EQ(0, pidfile_remove(h));
    EXPECT_FALSE(exists(path_));
}

// A relative path names the same file after the working directory changed;
// a file of that name in the new directory is not touched.
TEST_F(PidFile, RelativePathAfterChdir)
{
    std::string elsewhere = dir_ + "/elsewhere";
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
    write_file(elsewhere + "/test.pid", "decoy\n");
    ASSERT_EQ(0, chdir(dir_.c_str()));
    struct pidfh *h = pidfile_open("test.pid", 0600, nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, chdir(elsewhere.c_str()));
    ASSERT_EQ(0, pidfile_write(h));
    EXPECT_EQ(pid_line(getpid()), read_file(path_));
    EXPECT_EQ(0, pidfile_remove(h));
    EXPECT_FALSE(exists(path_));
    EXPECT_EQ("decoy\n", read_file(elsewhere + "/test.pid"));
}

TEST_F(PidFile, NullHandleDoesNothing)
{
    EXPECT_EQ(0, pidfile_write(nullptr));
    EXPECT_EQ(0, pidfile_remove(nullptr));
}

TEST_F(PidFile, OpenFailureReportsErrno)
{
    errno = 0;
    EXPECT_EQ(nullptr, pidfile_open((dir_ + "/missing/test.pid").c_str(), 0600,
                                    nullptr));
    EXPECT_EQ(ENOENT, errno);
}

// Every descriptor the handle keeps is close-on-exec, and remove releases
// them all.
TEST_F(PidFile, DescriptorsCloseOnExecAndReleased)
{
    ASSERT_EQ(0, chdir(dir_.c_str()));
    for (const char *path : {path_.c_str(), "relative.pid"}) {
        std::set<int> before = open_fds();
        struct pidfh *h = pidfile_open(path, 0600, nullptr);
        ASSERT_NE(nullptr, h) << path;
        std::set<int> after = open_fds();
        int added = 0;
        for (int fd : after) {
            if (before.count(fd) != 0)
                continue;
            added++;
            EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD) & FD_CLOEXEC)
                << path << " fd " << fd;
        }
        EXPECT_GE(added, 1) << path;
        EXPECT_EQ(0, pidfile_remove(h));
        EXPECT_EQ(before, open_fds()) << path;
    }
}

// What cannot be a pid file is refused at once: a FIFO (whose open would
// wait for a writer), a device, a link.
TEST_F(PidFile, SpecialFilesRefused)
{
    ASSERT_EQ(0, mkfifo(path_.c_str(), 0600));
    std::string device = dir_ + "/device.pid";
    ASSERT_EQ(0, symlink("/dev/null", device.c_str()));
    for (const std::string &path : {path_, device, std::string("/dev/null")}) {
        errno = 0;
        EXPECT_EQ(nullptr, pidfile_open(path.c_str(), 0600, nullptr)) << path;
        EXPECT_TRUE(errno == EPERM || errno == ELOOP)
            << path << ": " << strerror(errno);
    }
}

// The directory is held from the open: once it has been moved away and a
// link to another directory put in its place, the removal still takes our
// file and leaves the other directory's file of the same name alone.
TEST_F(PidFile, RemoveThroughHeldDirectory)
{
    std::string run = dir_ + "/run", other = dir_ + "/other";
    ASSERT_EQ(0, mkdir(run.c_str(), 0700));
    ASSERT_EQ(0, mkdir(other.c_str(), 0700));
    write_file(other + "/test.pid", "decoy\n");
    std::string path = run + "/test.pid";
    struct pidfh *h = pidfile_open(path.c_str(), 0600, nullptr);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, rename(run.c_str(), (run + ".old").c_str()));
    ASSERT_EQ(0, symlink("other", run.c_str()));
    ASSERT_EQ(0, pidfile_write(h));
    EXPECT_EQ(pid_line(getpid()), read_file(run + ".old/test.pid"));
    EXPECT_EQ(0, pidfile_remove(h));
    EXPECT_FALSE(exists(run + ".old/test.pid"));
    EXPECT_EQ("decoy\n", read_file(other + "/test.pid"));
}

} // namespace
