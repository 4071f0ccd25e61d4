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
// before either cannot be told from one that executed a program, unless
// detach_expect_release() said that it would not execute one.
[[nodiscard]] int detach(int nochdir, int noclose);

// What detach() does to the calling process, without the fork and the new
// session, for a run that stays where it was started: nochdir == 0 moves
// it to /; noclose == 0 puts stdin, stdout and stderr on /dev/null.
// Returns 0, or -1 with errno.
[[nodiscard]] int stay_in_foreground(int nochdir, int noclose);

// Puts stdin alone on /dev/null. Returns 0, or -1 with errno.
[[nodiscard]] int stdin_to_null(void);

// The background process of the next detach() will release the invoker
// and never execute a program: its end without a word (killed by a
// signal, say) then gives the invoker status 1, not 0. Set before
// detach().
void detach_expect_release(void);

// In a process forked from the background process before the release:
// drops its copy of the report, so that its exit does not reach the
// invoker, which waits for the background process alone.
void detach_forget(void);

// Moves the report's descriptor off the number fd, when it is there, so
// that fd can be given to another file. Returns 0, or -1 with errno.
[[nodiscard]] int detach_vacate(int fd);

// Makes the invoker, once the background process has executed a program,
// call wait(pid, arg) with that process's pid before it exits with 0.
// wait returns when the program counts as started (the invoker then ends
// through exit(), so that the handlers registered with atexit or on_exit
// run), and otherwise ends the invoker itself. Set before detach().
void detach_wait_after_exec(void (*wait)(pid_t pid, void *arg), void *arg);

// Makes the invoker call announce(pid, arg) just before it exits with 0,
// with the pid of the background process: once that process has released
// it, or has executed a program (and the wait of detach_wait_after_exec()
// has returned). announce must return. Set before detach().
void detach_on_success(void (*announce)(pid_t pid, void *arg), void *arg);

// The status the invoker exits with if the background process ends before
// releasing it, in place of the process's own exit status.
void detach_set_failure_status(int status);

// detach() and execvp(argv) in one, for a background process that only
// executes a program: it shares the invoker's memory until its exec
// (vfork), so nothing is copied and the invoker returns as soon as the
// exec has taken place. before_exec(arg) runs in the background process
// just before the exec and may only make system calls: it must not
// allocate, take a lock or use stdio, since the memory it writes is the
// invoker's. On success the invoking process does not return: once argv
// has been executed it exits with 0, or calls the wait set by
// detach_wait_after_exec(). Otherwise it returns -1 with errno in
// the invoking process, with *exec_failed false when the background
// process could not be started or set up (as detach() fails), true when
// argv could not be executed. A background process killed by a signal
// before its exec cannot be told from one that executed argv.
[[nodiscard]] int detach_exec(int nochdir, int noclose, char *const argv[],
                              void (*before_exec)(void *), void *arg,
                              bool *exec_failed);

// Releases the waiting invoker with status 0. Does nothing when there is no
// invoker waiting (already released, or in a forked child of the
// background process).
void detach_release(void);

// True in the background process while its invoker waits for it: before
// detach_release() or its exit.
bool detach_invoker_waits(void);

#endif
