#include "subreaper.h"

#include <cstdint>
#include <sys/prctl.h>
#include <sys/ptrace.h>

int become_subreaper(void)
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

int release_tracee(pid_t pid, int signo)
{
    // The signal goes in the data argument, as a number.
    return static_cast<int>(
        ptrace(PTRACE_DETACH, pid, nullptr,
               reinterpret_cast<void *>(static_cast<intptr_t>(signo))));
}
