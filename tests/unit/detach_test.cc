// Detaching: the invoker waits for the outcome and exits with it; the
// background process leads its own session, in / and on /dev/null if asked.
// The same for detach_exec, whose background process only executes a
// program.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/detach.h"
#include "support.h"

namespace {

enum background_action {
    EXIT_7,
    EXEC_TRUE,
    RELEASE_THEN_WAIT,
    RELEASE_THEN_EXIT_5,
    FAILURE_8_THEN_EXIT_1,
    KILLED,
};

// The invoker's wait after an exec, in the cases that ask for one: the
// status tells that it ran and got a pid.
void exit_41_after_exec(pid_t pid, void * /*unused*/)
{
    _exit(pid > 0 ? 41 : 40);
}

// The same wait, returning: the program counts as started.
void return_after_exec(pid_t /*unused*/, void * /*unused*/)
{
}

// What the invoker announces before its exit with 0: the background
// process's pid, on the descriptor *arg.
void write_announced_pid(pid_t pid, void *arg)
{
    (void)!write(*static_cast<int *>(arg), &pid, sizeof pid);
}

// What the background process saw of itself, sent before its action.
struct background_report {
    pid_t pid;
    pid_t sid;
    pid_t parent;
    char cwd[256];
    char stdin_target[64];
    char stdout_target[64];
    char stderr_target[64];
};

void link_of(int fd, char *out, size_t size)
{
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), out, size - 1);
    // readlink adds no terminator, so one byte was held back for it; a failed call gives an empty
    // string.
    out[n > 0 ? n : 0] = '\0';
}

struct detach_case {
    const char *name;
    int nochdir;
    int noclose;
    background_action action;
    int invoker_status;
    bool wait_after_exec;
    bool release_expected = false;
    bool wait_returns = false; // the wait after the exec returns
};

const detach_case detach_cases[] = {
    {"ExitStatusPassedOn", 1, 1, EXIT_7, 7, false},
    {"ExecutedProgramIsSuccess", 0, 0, EXEC_TRUE, 0, false},
    {"ReleaseIsSuccess", 1, 0, RELEASE_THEN_WAIT, 0, false},
    {"ExitAfterReleaseNotSeen", 0, 1, RELEASE_THEN_EXIT_5, 0, false},
    {"FailureStatusReplacesExitStatus", 1, 1, FAILURE_8_THEN_EXIT_1, 8, false},
    {"WaitAfterExecDecides", 1, 1, EXEC_TRUE, 41, true},
    {"WaitAfterExecNotForExit", 1, 1, EXIT_7, 7, true},
    {"WaitAfterExecNotForRelease", 1, 0, RELEASE_THEN_WAIT, 0, true},
    // A death without a word where no exec was to come is no success.
    {"DeathBeforeExpectedReleaseIsFailure", 1, 1, KILLED, 1, false, true},
    {"ExpectedReleaseIsSuccess", 1, 0, RELEASE_THEN_WAIT, 0, false, true},
    {"ExitStatusPassedOnWhenReleaseExpected", 1, 1, EXIT_7, 7, false, true},
    {"WaitAfterExecThatReturnsIsSuccess", 1, 1, EXEC_TRUE, 0, true, false,
     true},
};

class Detach : public testing::TestWithParam<detach_case> {
protected:
    void TearDown() override
    {
        // The guard matters: kill with -1 would signal every process the caller may reach.
        if (background_ > 0)
            kill(background_, SIGKILL); // not our child: reparented on exit
        if (invoker_ > 0) {
            kill(invoker_, SIGKILL);
            waitpid(invoker_, nullptr, 0);
        }
    }
    pid_t invoker_ = -1;
    pid_t background_ = -1;
};

// Waits for a child to end, at most timeout; its wait status, or -1.
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout)
{
    int wstatus = -1;
    bool over = eventually(
        [&] {
            int status = 0;
            pid_t got = waitpid(pid, &status, WNOHANG);
            if (got == pid)
                wstatus = status;
            return got != 0; // ended, or not ours to wait for
        },
        static_cast<int>(timeout.count()));
    return over ? wstatus : -1;
}

TEST_P(Detach, InvokerExitsWithOutcome)
{
    const detach_case &c = GetParam();
    scoped_pipe info(O_CLOEXEC), hold(O_CLOEXEC), announced(O_CLOEXEC);
    ASSERT_TRUE(info.ok() && hold.ok() && announced.ok());
    char start_cwd[256];
    ASSERT_NE(nullptr, getcwd(start_cwd, sizeof start_cwd));
    fflush(nullptr);
    invoker_ = fork();
    ASSERT_GE(invoker_, 0);
    if (invoker_ == 0) {
        info.close_read();
        hold.close_write();
        pid_t invoker = getpid();
        if (c.wait_after_exec)
            detach_wait_after_exec(c.wait_returns ? return_after_exec
                                                  : exit_41_after_exec,
                                   nullptr);
        int announce_fd = announced.write_end();
        detach_on_success(write_announced_pid, &announce_fd);
        if (c.release_expected)
            detach_expect_release();
        if (detach(c.nochdir, c.noclose) < 0)
            _exit(99);
        background_report r = {};
        r.pid = getpid();
        r.sid = getsid(0);
        r.parent = invoker;
        if (getcwd(r.cwd, sizeof r.cwd) == nullptr)
            r.cwd[0] = '\0';
        link_of(0, r.stdin_target, sizeof r.stdin_target);
        link_of(1, r.stdout_target, sizeof r.stdout_target);
        link_of(2, r.stderr_target, sizeof r.stderr_target);
        (void)!write(info.write_end(), &r, sizeof r);
        switch (c.action) {
        case EXIT_7:
            exit(7);
        case EXEC_TRUE:
            execl("/bin/true", "true", static_cast<char *>(nullptr));
            _exit(98);
        case RELEASE_THEN_WAIT: {
            detach_release();
            detach_release(); // a second release does nothing
            wait_byte(hold.read_end(), 30000);
            _exit(0);
        }
        case RELEASE_THEN_EXIT_5:
            detach_release();
            exit(5);
        case FAILURE_8_THEN_EXIT_1:
            detach_set_failure_status(8);
            exit(1);
        case KILLED:
            raise(SIGKILL);
        }
        _exit(97);
    }
    info.close_write();
    hold.close_read();

    struct pollfd p = {info.read_end(), POLLIN, 0};
    background_report r = {};
    ASSERT_EQ(1, poll(&p, 1, 10000)) << "no word from the background process";
    ASSERT_EQ(static_cast<ssize_t>(sizeof r),
              read(info.read_end(), &r, sizeof r));
    info.close_read();
    background_ = r.pid;

    int wstatus = wait_for_exit(invoker_, std::chrono::seconds(10));
    ASSERT_NE(-1, wstatus) << "the invoker did not exit";
    invoker_ = -1;
    ASSERT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(c.invoker_status, WEXITSTATUS(wstatus));
    // The announce comes with every exit with 0 and no other, before it.
    announced.close_write();
    struct pollfd a = {announced.read_end(), POLLIN, 0};
    pid_t announced_pid = -1;
    if (poll(&a, 1, 0) == 1 &&
        read(announced.read_end(), &announced_pid, sizeof announced_pid) !=
            static_cast<ssize_t>(sizeof announced_pid))
        announced_pid = -1;
    EXPECT_EQ(c.invoker_status == 0 ? r.pid : -1, announced_pid);

    EXPECT_NE(r.parent, r.pid);
    EXPECT_EQ(r.pid, r.sid) << "not a session leader";
    EXPECT_EQ(c.nochdir != 0 ? std::string(start_cwd) : std::string("/"), r.cwd);
    if (c.noclose == 0) {
        EXPECT_STREQ("/dev/null", r.stdin_target);
        EXPECT_STREQ("/dev/null", r.stdout_target);
        EXPECT_STREQ("/dev/null", r.stderr_target);
    } else {
        char own_stderr[64];
        link_of(2, own_stderr, sizeof own_stderr);
        EXPECT_STREQ(own_stderr, r.stderr_target);
    }
    if (c.action == RELEASE_THEN_WAIT) {
        // Released while it runs on.
        EXPECT_EQ(0, kill(r.pid, 0));
    }
    hold.close_write();
}

INSTANTIATE_TEST_SUITE_P(Table, Detach, testing::ValuesIn(detach_cases),
                         [](const testing::TestParamInfo<detach_case> &info) {
                             // Becomes the test name's suffix, so each row needs a unique one.
                             return std::string(info.param.name);
                         });

// For detach_exec: a byte on the descriptor *arg says that it ran.
void mark_before_exec(void *arg)
{
    (void)!write(*static_cast<int *>(arg), "b", 1);
}

struct detach_exec_case {
    int nochdir;
    int noclose;
};

// The program sees itself as the background process of detach() would:
// session leader, in / or not, on /dev/null or not; before_exec ran first,
// and the invoker exited with 0 once the program was executed.
TEST(DetachExec, ExecutesInBackgroundProcess)
{
    const detach_exec_case cases[] = {{0, 0}, {1, 1}};
    for (const detach_exec_case &c : cases) {
        SCOPED_TRACE("nochdir " + std::to_string(c.nochdir) + ", noclose " +
                     std::to_string(c.noclose));
        scoped_temp_dir dir;
        scoped_pipe mark;
        ASSERT_TRUE(mark.ok());
        std::string seen = dir / "seen";
        std::string script =
            "set -- $(cat /proc/$$/stat); echo $$ $6 $(pwd -P) "
            "$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/2) > " +
            seen;
        child_outcome outcome = run_in_child([&] {
            char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                            script.data(), nullptr};
            int fd = mark.write_end();
            bool exec_failed = true;
            // Returns only when it failed; exec_failed says how.
            (void)detach_exec(c.nochdir, c.noclose, argv, mark_before_exec, &fd,
                              &exec_failed);
            return exec_failed ? 98 : 99;
        });
        EXPECT_EQ(0, outcome.status) << outcome.err;
        char byte = 0;
        mark.close_write();
        EXPECT_EQ(1, read(mark.read_end(), &byte, 1));
        eventually(
            [&] { return read_file(seen).find('\n') != std::string::npos; },
            5000);
        std::string text = read_file(seen);
        pid_t pid = 0, sid = -1;
        char cwd[256] = "", in[64] = "", err[64] = "";
        ASSERT_EQ(5, sscanf(text.c_str(), "%d %d %255s %63s %63s", &pid, &sid,
                            cwd, in, err))
            << text;
        EXPECT_EQ(pid, sid) << "not a session leader";
        char start_cwd[256];
        ASSERT_NE(nullptr, getcwd(start_cwd, sizeof start_cwd));
        EXPECT_STREQ(c.nochdir != 0 ? start_cwd : "/", cwd);
        if (c.noclose == 0) {
            EXPECT_STREQ("/dev/null", in);
            EXPECT_STREQ("/dev/null", err);
        } else {
            EXPECT_STRNE("/dev/null", err);
        }
    }
}

// A program that cannot be executed: the invoker returns with the exec's
// errno, told apart from a failed set-up, and with no child left behind.
TEST(DetachExec, FailedExecReturnsToInvoker)
{
    child_outcome outcome = run_in_child([] {
        char *argv[] = {const_cast<char *>("/nonexistent/orvand-test"),
                        nullptr};
        int fd = -1;
        bool exec_failed = false;
        int result = detach_exec(1, 1, argv,
                                 [](void *) {}, &fd, &exec_failed);
        int error = errno;
        bool reaped = waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        printf("%d %d %s %d", result, exec_failed ? 1 : 0, strerror(error),
               reaped ? 1 : 0);
        return 0;
    });
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ("-1 1 No such file or directory 1", outcome.out);
}

} // namespace
