#include "subreaper.h"

#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <unistd.h>

int become_subreaper(void)
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

int release_tracee(pid_t pid, int signo)
{
    // The signal is the data argument, a number: the system call takes it
    // as one, where ptrace(3) would have it cast to a pointer.
    return static_cast<int>(
        syscall(SYS_ptrace, PTRACE_DETACH, pid, 0L, static_cast<long>(signo)));
}
