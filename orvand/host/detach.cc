// The invoker waits on a close-on-exec pipe, so that its exit status says
// whether the background process got going: glibc's daemon() lets the
// parent exit before anything is known about the outcome.
#include "detach.h"

#include "close_fd.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Write end of the report pipe in the background process; -1 once released.
int report_fd = -1;
// In the invoker: what to do once a program was executed (null: exit 0).
void (*after_exec_wait)(pid_t, void *) = nullptr;
void *after_exec_arg = nullptr;
// In the invoker: what to tell before it exits with 0 (null: nothing).
void (*success_announce)(pid_t, void *) = nullptr;
void *success_arg = nullptr;
// In the background process: the invoker's status if it ends unreleased.
int failure_status = 0;
// In the invoker: the background process releases it rather than
// executing a program, so a bare end of file is a death without a word.
bool release_expected = false;

// What the background process of detach_exec() leaves in the memory it
// shares with the invoker: the errno of its failure, and whether it was
// the exec that failed.
volatile int spawn_errno;
volatile bool spawn_exec_failed;

// The invoker's end once the background process has got going. After the
// wait of detach_wait_after_exec() it ends through exit(), as the wait
// would end itself: the handlers its caller registered run (they may take
// away what the wait used).
[[noreturn]] void invoker_succeeds(pid_t pid, bool waited)
{
    if (success_announce != nullptr)
        success_announce(pid, success_arg);
    if (waited)
        exit(0);
    _exit(0);
}

// Exits the invoker with the status the background process reported, 0 at
// end of file (it executed a program or was released), 1 if the report
// cannot be read. A release writes a 0 byte; only an executed program
// (or a process gone without a word) leaves the bare end of file, which
// is a failure where no program was to be executed.
[[noreturn]] void wait_for_report(int fd, pid_t pid)
{
    unsigned char status = 0;
    ssize_t n;
    do
        n = read(fd, &status, 1);
    while (n < 0 && errno == EINTR);
    if (n == 0 && release_expected)
        _exit(1);
    if (n == 0 && after_exec_wait != nullptr) {
        close_fd(&fd);
        after_exec_wait(pid, after_exec_arg);
        invoker_succeeds(pid, true);
    }
    if (n == 0 || (n > 0 && status == 0))
        invoker_succeeds(pid, false);
    _exit(n < 0 ? 1 : status);
}

void send_report(unsigned char status)
{
    if (report_fd < 0)
        return;
    ssize_t n;
    do
        n = write(report_fd, &status, 1);
    while (n < 0 && errno == EINTR);
    close_fd(&report_fd);
}

// Runs on every exit() of the background process before release: the
// invoker ends with the same status.
void report_exit(int status, void * /*unused*/)
{
    if (failure_status != 0)
        status = failure_status;
    send_report(static_cast<unsigned char>(status == 0 ? 1 : status));
}

// Not close-on-exec: when stdin, stdout or stderr was closed, /dev/null may
// come back as one of them and must stay open.
int set_streams_to_null(void)
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return -1;
    for (int stream = 0; stream <= 2; stream++)
        if (stream != fd && dup2(fd, stream) < 0) {
            if (fd > 2)
                close_fd(&fd);
            return -1;
        }
    if (fd > 2)
        close_fd(&fd);
    return 0;
}

// The background process of detach_exec(), in the invoker's memory:
// system calls only, then the exec; its end is the exec or _exit.
[[noreturn]] void run_background(int nochdir, int noclose, char *const argv[],
                                 void (*before_exec)(void *), void *arg)
{
    if (setsid() < 0 || (nochdir == 0 && chdir("/") < 0) ||
        (noclose == 0 && set_streams_to_null() < 0)) {
        spawn_errno = errno;
        _exit(1);
    }
    before_exec(arg);
    execvp(argv[0], argv);
    spawn_errno = errno;
    spawn_exec_failed = true;
    _exit(1);
}

} // namespace

int detach(int nochdir, int noclose)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) < 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close_fd(&report[0]);
        close_fd(&report[1]);
        return -1;
    }
    if (pid > 0) {
        close_fd(&report[1]);
        wait_for_report(report[0], pid);
    }
    close_fd(&report[0]);
    report_fd = report[1];
    if (on_exit(report_exit, nullptr) != 0 || setsid() < 0)
        return -1;
    return stay_in_foreground(nochdir, noclose);
}

int stay_in_foreground(int nochdir, int noclose)
{
    if (nochdir == 0 && chdir("/") < 0)
        return -1;
    if (noclose == 0 && set_streams_to_null() < 0)
        return -1;
    return 0;
}

// Not close-on-exec, as in set_streams_to_null: a closed stdin would get
// the descriptor itself.
int stdin_to_null(void)
{
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0)
        return -1;
    if (fd == STDIN_FILENO)
        return 0;
    int result = dup2(fd, STDIN_FILENO);
    int saved = errno;
    close_fd(&fd);
    errno = saved;
    return result < 0 ? -1 : 0;
}

int detach_exec(int nochdir, int noclose, char *const argv[],
                void (*before_exec)(void *), void *arg, bool *exec_failed)
{
    spawn_errno = 0;
    spawn_exec_failed = false;
    // The invoker has one thread and is suspended until the background
    // process has executed argv or exited; that process makes system calls
    // only, in frames below this one, and never returns from here.
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork)
    pid_t pid = vfork();
    if (pid == 0) // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): see above
        run_background(nochdir, noclose, argv, before_exec, arg);
    *exec_failed = false;
    if (pid < 0)
        return -1;
    if (spawn_errno == 0) {
        if (after_exec_wait != nullptr)
            after_exec_wait(pid, after_exec_arg);
        invoker_succeeds(pid, after_exec_wait != nullptr);
    }
    int saved = spawn_errno;
    *exec_failed = spawn_exec_failed;
    // It has already exited: reap it rather than leave a zombie behind.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        ;
    errno = saved;
    return -1;
}

void detach_release(void)
{
    send_report(0);
}

bool detach_invoker_waits(void)
{
    return report_fd >= 0;
}

void detach_wait_after_exec(void (*wait)(pid_t pid, void *arg), void *arg)
{
    after_exec_wait = wait;
    after_exec_arg = arg;
}

void detach_on_success(void (*announce)(pid_t pid, void *arg), void *arg)
{
    success_announce = announce;
    success_arg = arg;
}

void detach_set_failure_status(int status)
{
    failure_status = status;
}

void detach_expect_release(void)
{
    release_expected = true;
}

void detach_forget(void)
{
    close_fd(&report_fd);
}

int detach_vacate(int fd)
{
    if (report_fd < 0 || report_fd != fd)
        return 0;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (moved < 0)
        return -1;
    close_fd(&report_fd);
    report_fd = moved;
    return 0;
}
