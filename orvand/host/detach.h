// Detaching from the invoking terminal.
#ifndef ORVAND_HOST_DETACH_H
#define ORVAND_HOST_DETACH_H

#include <sys/types.h>

// Forks a background process that leads a new session without a
// controlling terminal. nochdir == 0 moves it to /; noclose == 0 puts its
// stdin, stdout and stderr on /dev/null. Returns 0 in the background
// process, -1 with errno on failure (in the invoking process when the fork
// failed). The invoking process does not return: it waits until the
// background process has executed a program (its report descriptor is
// close-on-exec) or called detach_release(), and then exits with 0; or
// until it has called exit() before either, and then exits with that
// status (1 for a status of 0: ending before the work began is a
// failure). A background process killed by a signal or ended by _exit()
// before either cannot be told from one that executed a program.
int detach(int nochdir, int noclose);

// Makes the invoker, once the background process has executed a program,
// call wait(pid, arg) with that process's pid instead of exiting with 0.
// wait must end the invoker. Set before detach().
void detach_wait_after_exec(void (*wait)(pid_t pid, void *arg), void *arg);

// The status the invoker exits with if the background process ends before
// releasing it, in place of the process's own exit status.
void detach_set_failure_status(int status);

// Releases the waiting invoker with status 0. Does nothing when there is no
// invoker waiting (already released, or in a forked child of the
// background process).
void detach_release(void);

#endif
