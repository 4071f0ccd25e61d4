// The invoker waits on a close-on-exec pipe, so that its exit status says
// whether the background process got going: glibc's daemon() lets the
// parent exit before anything is known about the outcome.
#include "detach.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Write end of the report pipe in the background process; -1 once released.
int report_fd = -1;

// What detach_exec() asks of its background process, and what that process
// leaves for the invoker in the memory they share: the errno of its
// failure, and whether it was the exec that failed.
struct spawn_request {
    int nochdir;
    int noclose;
    char *const *argv;
    void (*before_exec)(void *);
    void *arg;
    int error;
    bool exec_failed;
};

// Room for the exec's search of PATH (a buffer of PATH_MAX and the name on
// the stack) and for the argument vector of a script run through /bin/sh.
constexpr size_t SPAWN_STACK_SIZE = size_t{64} * 1024;

// Exits the invoker with the status the background process reported, 0 at
// end of file (it executed a program or was released), 1 if the report
// cannot be read.
[[noreturn]] void wait_for_report(int fd)
{
    unsigned char status = 0;
    ssize_t n;
    do
        n = read(fd, &status, 1);
    while (n < 0 && errno == EINTR);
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
    close(report_fd);
    report_fd = -1;
}

// Runs on every exit() of the background process before release: the
// invoker ends with the same status.
void report_exit(int status, void * /*unused*/)
{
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
            int saved = errno;
            if (fd > 2)
                close(fd);
            errno = saved;
            return -1;
        }
    if (fd > 2)
        close(fd);
    return 0;
}

// The background process of detach_exec(): system calls only, then the
// exec. It never returns: its end is the exec or _exit.
int run_background(void *data)
{
    auto *request = static_cast<struct spawn_request *>(data);
    if (setsid() < 0 || (request->nochdir == 0 && chdir("/") < 0) ||
        (request->noclose == 0 && set_streams_to_null() < 0)) {
        request->error = errno;
        _exit(1);
    }
    request->before_exec(request->arg);
    execvp(request->argv[0], request->argv);
    request->error = errno;
    request->exec_failed = true;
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
        int saved = errno;
        close(report[0]);
        close(report[1]);
        errno = saved;
        return -1;
    }
    if (pid > 0) {
        close(report[1]);
        wait_for_report(report[0]);
    }
    close(report[0]);
    report_fd = report[1];
    if (on_exit(report_exit, nullptr) != 0 || setsid() < 0)
        return -1;
    if (nochdir == 0 && chdir("/") < 0)
        return -1;
    if (noclose == 0 && set_streams_to_null() < 0)
        return -1;
    return 0;
}

int detach_exec(int nochdir, int noclose, char *const argv[],
                void (*before_exec)(void *), void *arg, bool *exec_failed)
{
    struct spawn_request request = {nochdir, noclose, argv, before_exec,
                                    arg,     0,       false};
    // The background process runs on a stack of its own, in this memory,
    // while the invoker is suspended until its exec or its exit; only the
    // pages it touches are ever mapped.
    alignas(16) static char stack[SPAWN_STACK_SIZE];
    pid_t pid = clone(run_background, stack + sizeof stack,
                      CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
    *exec_failed = false;
    if (pid < 0)
        return -1;
    if (request.error == 0)
        _exit(0);
    *exec_failed = request.exec_failed;
    // It has already exited: reap it rather than leave a zombie behind.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        ;
    errno = request.error;
    return -1;
}

void detach_release(void)
{
    send_report(0);
}
