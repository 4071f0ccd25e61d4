// Orphans of the command's tree reparented to the supervisor, and any
// child of it that made itself its tracee.
#ifndef ORVAND_HOST_SUBREAPER_H
#define ORVAND_HOST_SUBREAPER_H

#include <sys/types.h>

// Makes the calling process a child subreaper (prctl): a descendant whose
// parent ends becomes its child, so that its end is seen as SIGCHLD and it
// must be reaped here. Inherited by no child. Returns 0, or -1 with errno.
[[nodiscard]] int become_subreaper(void);

// Ends the trace of a child that asked for one (PTRACE_TRACEME) and lets
// it go on from its stop with signo (0 for none): PTRACE_DETACH. Returns
// 0, or -1 with errno (ESRCH: it is not in a trace stop, or gone).
[[nodiscard]] int release_tracee(pid_t pid, int signo);

#endif
