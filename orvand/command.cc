// Running the command in the current process, and the pid files.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <err.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "host/close_fd.h"
#include "host/descriptors.h"
#include "host/detach.h"
#include "host/memory_protect.h"
#include "host/pidfile.h"
#include "host/user.h"
#include "orvand.h"

namespace {

constexpr mode_t PIDFILE_MODE = 0600;

// Our own last words before the command runs (a refused switch, a command
// that cannot be executed) still belong to the invoker whose stderr the
// command does not get: they go to the close-on-exec copy of it.
void give_back_stderr(const struct run_state *state)
{
    // Nothing better to do when this fails: the report is all that is left.
    if (state->invoker_stderr_fd >= 0)
        (void)dup2(state->invoker_stderr_fd, STDERR_FILENO);
}

void set_user_environment(const struct passwd *pw,
                          const struct run_state *state)
{
    const char *shell = pw->pw_shell[0] != '\0' ? pw->pw_shell : "/bin/sh";
    // LOGNAME beside USER, as login and su set both: programs that read it
    // would otherwise name root for a process that runs as pw.
    if (setenv("USER", pw->pw_name, 1) < 0 ||
        setenv("LOGNAME", pw->pw_name, 1) < 0 ||
        setenv("HOME", pw->pw_dir, 1) < 0 || setenv("SHELL", shell, 1) < 0) {
        give_back_stderr(state);
        err(1, "setenv");
    }
}

// Puts the standard streams on /dev/null: all of them, or only those on a
// terminal. A stderr moved away is kept first, as a close-on-exec copy, for
// our own last words (give_back_stderr). Stderr goes last, so that a
// failure here still reaches it.
void streams_to_null(struct run_state *state, bool terminals_only)
{
    int null_fd = -1;
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; stream++) {
        if (terminals_only && !isatty(stream))
            continue;
        if (null_fd < 0 &&
            (null_fd = open("/dev/null", O_RDWR | O_CLOEXEC)) < 0)
            err(1, "/dev/null");
        if (stream == STDERR_FILENO && state->invoker_stderr_fd < 0 &&
            (state->invoker_stderr_fd =
                 fcntl(stream, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0)
            err(1, "dup");
        if (dup2(null_fd, stream) < 0)
            err(1, "dup2");
    }
    close_fd(&null_fd);
}

// Nothing of the invoker's may reach a command that runs as another user:
// only the standard streams and the descriptor an option hands over on
// purpose are left for it, and a stream on a terminal (the invoker's, when
// -f was not given) is put on /dev/null, so that the command can neither
// read what is typed there nor change the terminal's settings.
void keep_only_standard_streams(struct run_state *state)
{
    if (cloexec_from(STDERR_FILENO + 1, state->command_keep_fd) < 0)
        err(1, "close_range");
    streams_to_null(state, true);
}

void become_user(struct run_state *state)
{
    errno = 0;
    struct passwd *pw = find_user(state->user);
    if (pw == nullptr)
        errx(1, "unknown user: %s", state->user);
    keep_only_standard_streams(state);
    if (switch_user(pw) != 0) {
        give_back_stderr(state);
        errx(1, "failed to set user environment");
    }
    set_user_environment(pw, state);
}

// The command starts with the signal state the invoker gave us, except that
// SIGHUP and SIGTERM are at their defaults. Dispositions go first and the
// mask last, so a SIGTERM that arrived while blocked is delivered, not lost.
void restore_signals(const struct run_state *state)
{
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigaction(SIGPIPE, &state->invoker_sigpipe, nullptr);
    sigaction(SIGCHLD, &state->invoker_sigchld, nullptr);
    sigprocmask(SIG_SETMASK, &state->invoker_sigmask, nullptr);
}

// restore_signals() for detach_exec(): system calls only.
void restore_signals_before_exec(void *state)
{
    restore_signals(static_cast<const struct run_state *>(state));
}

// A pid file that could not be taken because a live process holds it ends
// the run here, naming the holder; any other reason is the caller's to
// report.
void refuse_if_held(pid_t holder)
{
    if (errno == EEXIST)
        errx(3, "process already running, pid: %d", static_cast<int>(holder));
}

} // namespace

void save_invoker_signals(struct run_state *state)
{
    sigprocmask(SIG_SETMASK, nullptr, &state->invoker_sigmask);
    sigaction(SIGPIPE, nullptr, &state->invoker_sigpipe);
    sigaction(SIGCHLD, nullptr, &state->invoker_sigchld);
}

void exec_command(struct run_state *state)
{
    // A pid file that cannot be written stays empty and locked; the command
    // runs all the same.
    (void)pidfile_write(state->child_pid_handle);
    memory_unprotect();
    if (state->user != nullptr)
        become_user(state);
    // Last, so that the number it takes cannot be one the steps above
    // still use (the child pid file's descriptor, for one).
    hand_over_readiness(state);
    // The streams of -f in direct mode, which detached without them: the
    // invoker waits for the outcome of this start, so every failure of ours
    // up to the exec is said on its stderr.
    if (state->run_mode == RUN_DIRECT && state->no_close == 0)
        streams_to_null(state, false);
    restore_signals(state);
    execvp(state->command_argv[0], state->command_argv);
    give_back_stderr(state);
    err(1, "%s", state->command_argv[0]);
}

bool can_exec_detached(const struct run_state *state)
{
    // The user switch looks up the user and its groups, and the hand-over
    // of readiness sets the environment: both allocate, which a process
    // that shares the invoker's memory must not.
    return state->run_mode == RUN_DIRECT && state->user == nullptr &&
           state->child_pid_handle == nullptr && !readiness_wanted(state);
}

void exec_command_detached(struct run_state *state)
{
    bool exec_failed = false;
    if (detach_exec(state->no_chdir, state->no_close, state->command_argv,
                    restore_signals_before_exec, state, &exec_failed) == 0 ||
        !exec_failed)
        return;
    // The invoker is still attached: its stderr says why, also under -f,
    // which put only the background process's streams on /dev/null.
    err(1, "%s", state->command_argv[0]);
}

void lock_pid_files(struct run_state *state)
{
    pid_t holder = -1;
    if (state->child_pidfile != nullptr) {
        state->child_pid_handle =
            pidfile_open(state->child_pidfile, PIDFILE_MODE, &holder);
        if (state->child_pid_handle == nullptr) {
            refuse_if_held(holder);
            err(2, "pidfile ``%s''", state->child_pidfile);
        }
    }
    if (state->supervisor_pidfile != nullptr) {
        state->supervisor_pid_handle =
            pidfile_open(state->supervisor_pidfile, PIDFILE_MODE, &holder);
        if (state->supervisor_pid_handle == nullptr) {
            int saved = errno;
            // The refusal below is what the caller must see.
            (void)pidfile_remove(state->child_pid_handle);
            state->child_pid_handle = nullptr;
            errno = saved;
            refuse_if_held(holder);
            err(2, "ppidfile ``%s''", state->supervisor_pidfile);
        }
    }
}

void write_supervisor_pid(struct run_state *state)
{
    // As for the child's: an unwritten file stays empty and locked.
    (void)pidfile_write(state->supervisor_pid_handle);
}

void clear_child_pid(struct run_state *state)
{
    if (pidfile_clear(state->child_pid_handle) < 0)
        warn("pidfile ``%s''", state->child_pidfile);
}

// The run is ending: a file that cannot be removed is released all the
// same, and nothing is left to do about it.
void remove_pid_files(struct run_state *state)
{
    (void)pidfile_remove(state->child_pid_handle);
    state->child_pid_handle = nullptr;
    (void)pidfile_remove(state->supervisor_pid_handle);
    state->supervisor_pid_handle = nullptr;
}
