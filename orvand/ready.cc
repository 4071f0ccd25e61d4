// Readiness: the notification pipe and socket the command is given, the
// invoker's wait for them in a direct run, and the words for a command
// that ended or took too long.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/close_fd.h"
#include "host/detach.h"
#include "host/event_queue.h"
#include "host/monotonic.h"
#include "host/progname.h"
#include "host/readiness.h"
#include "host/user.h"
#include "orvand.h"

namespace {

// The uid and group the command runs as: the -u user's, else ours. An
// unknown user ends the command before it could send anything, so root
// alone counts.
void find_command_user(struct run_state *state)
{
    state->command_uid = geteuid();
    state->command_gid = getegid();
    if (state->user == nullptr)
        return;
    const struct passwd *pw = find_user(state->user);
    state->command_uid = pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
    state->command_gid = pw != nullptr ? pw->pw_gid : static_cast<gid_t>(-1);
}

// Where the notify socket's directory is preferably made. Root's goes in
// /run, where nobody else can create a name; anyone else's in TMPDIR when
// that is an absolute path short enough for the socket's. Root takes no
// TMPDIR: the directory must not be where another user could move it.
// /tmp is the fallback of each.
const char *notify_base(void)
{
    if (geteuid() == 0)
        return "/run";
    const char *tmpdir = getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] == '/' &&
        strlen(tmpdir) + NOTIFY_PATH_TAIL < NOTIFY_PATH_SIZE)
        return tmpdir;
    return "/tmp";
}

// Whether only we can create names in base: then a name we remove there
// cannot be taken by anyone else.
bool base_is_private(const char *base)
{
    struct stat st;
    return stat(base, &st) == 0 && st.st_uid == geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The notify socket's directory, for the whole run: in the preferred base,
// else in /tmp (a base that is missing, read-only or not ours to write).
// Either way mkdtemp makes it afresh. A direct run's invoker leaves the
// directory, empty, where others can create names: a later send of the
// command's, or of a process it left (an ended command's too), then finds
// nothing instead of someone else's socket.
void make_notify_dir(struct run_state *state)
{
    const char *base = notify_base();
    int made = notify_dir_make(base, state->command_uid, state->command_gid,
                               state->notify_dir, state->notify_socket_path);
    if (made < 0 && strcmp(base, "/tmp") != 0) {
        base = "/tmp";
        made = notify_dir_make(base, state->command_uid, state->command_gid,
                               state->notify_dir, state->notify_socket_path);
    }
    if (made < 0)
        err(1, "notify socket");
    state->notify_dir_kept =
        state->run_mode == RUN_DIRECT && !base_is_private(base);
}

// A fresh notify socket at the run's path, for the command about to start.
// Returns 0, or -1 with errno.
int open_notify_socket(struct run_state *state)
{
    return notify_listen(&state->notify_listener, state->notify_socket_path,
                         state->command_uid, state->command_gid,
                         state->command_uid);
}

// Nothing reads the notify socket any more: it is closed (its reader
// killed) and its path removed, so that a later send of the command's
// fails at once.
void end_notify_socket(struct run_state *state)
{
    if (state->notify_listener.fd < 0)
        return;
    notify_unlisten(&state->notify_listener);
    if (unlink(state->notify_socket_path) < 0 && errno != ENOENT)
        warn("unlink");
}

// The directory goes once the run is over, unless it is to be kept.
void remove_notify_dir(struct run_state *state)
{
    if (state->notify_dir[0] == '\0' || state->notify_dir_kept)
        return;
    if (rmdir(state->notify_dir) < 0 && errno != ENOENT)
        warn("rmdir");
    state->notify_dir[0] = '\0';
}

// A direct run's background process that ends before its exec takes the
// socket's path and directory with it, and so does a direct invoker's
// end: neither ends through the program's own last steps.
void remove_notify_place(int /*status*/, void *arg)
{
    auto *state = static_cast<struct run_state *>(arg);
    end_notify_socket(state);
    remove_notify_dir(state);
}

// The notification pipe of --ready-fd, for the command about to start.
void open_ready_pipe(struct run_state *state)
{
    if (state->ready_fd < 0)
        return;
    int ends[2];
    if (ready_pipe_open(ends) < 0)
        err(1, "pipe");
    state->ready_pipe_read_fd = ends[0];
    state->ready_pipe_write_fd = ends[1];
}

// A word on the pipe (true), or nothing yet; a pipe that failed or was
// closed is closed here too.
bool take_ready_pipe(struct run_state *state)
{
    int result = ready_pipe_read(state->ready_pipe_read_fd);
    if (result < 0) {
        if (errno != 0)
            warn("read");
        close_fd(&state->ready_pipe_read_fd);
    }
    return result > 0;
}

// READY=1 from the command's user or root (true), or nothing yet; a
// socket that failed is ended.
bool take_notify_datagram(struct run_state *state)
{
    int result = notify_take(&state->notify_listener, state->command_uid);
    if (result < 0 && errno != EAGAIN) {
        if (errno != 0)
            warn("recvmsg");
        end_notify_socket(state);
    }
    return result > 0;
}

// Whether the watched process ends within secs seconds.
bool ends_within(int watch, int secs)
{
    int ended = process_watch_wait(watch, secs * 1000);
    if (ended < 0)
        err(1, "poll");
    return ended > 0;
}

// The last channel closed, or the command ended. A command's exit closes
// its descriptors a moment before it can be waited for: the watch is given
// a short while to tell the two apart. A command that has ended leaves its
// pid file to us.
[[noreturn]] void command_unready(pid_t pid, int watch, struct run_state *state)
{
    constexpr int EXIT_SETTLE_MS = 200;
    int status = 0;
    end_notify_socket(state);
    if (process_watch_wait(watch, EXIT_SETTLE_MS) > 0 &&
        waitpid(pid, &status, WNOHANG) == pid) {
        char text[UNREADY_TEXT_SIZE];
        ended_unready_text(status, text, sizeof text);
        warnx("%s", text);
        remove_pid_files(state);
    } else {
        warnx("command closed its readiness channel before it was ready");
    }
    exit(9);
}

// Not ready in time: the command is stopped, as a supervisor stops its
// child. SIGCONT follows SIGTERM, so that a command that has stopped itself
// acts on it instead of keeping it pending; SIGKILL follows after
// --kill-after, or after the readiness grace, so that the caller is
// never held for longer. Then its pid file goes, as at its end.
[[noreturn]] void command_late(pid_t pid, int watch, struct run_state *state)
{
    constexpr int KILL_SETTLE_SECS = 1;
    char text[UNREADY_TEXT_SIZE];
    late_text(state, text, sizeof text);
    warnx("%s", text);
    end_notify_socket(state);
    if (kill(pid, SIGTERM) < 0 || kill(pid, SIGCONT) < 0)
        warn("kill");
    int grace = ready_kill_secs(state);
    bool ended = ends_within(watch, grace);
    if (!ended) {
        warnx("child %d still running %d s after SIGTERM: sent SIGKILL",
              static_cast<int>(pid), grace);
        if (kill(pid, SIGKILL) < 0)
            warn("kill");
        // One in an uninterruptible sleep dies only when it wakes, and
        // keeps its pid file until then.
        ended = ends_within(watch, KILL_SETTLE_SECS);
    }
    if (ended)
        remove_pid_files(state);
    exit(8);
}

// The invoker of a direct run, after the command was executed: waits for
// its word, its end or the deadline; returns once it is ready (the invoker
// then exits with 0), or exits with 9 or 8.
void await_command_ready(pid_t pid, void *arg)
{
    auto *state = static_cast<struct run_state *>(arg);
    close_fd(&state->ready_pipe_write_fd);
    int watch = process_watch_open(pid);
    if (watch < 0)
        err(1, "pidfd_open");
    struct timespec deadline = deadline_in(state->ready_timeout_secs);
    for (;;) {
        // poll skips the negative descriptors of channels not in use.
        struct pollfd watched[3] = {{state->ready_pipe_read_fd, POLLIN, 0},
                                    {state->notify_listener.fd, POLLIN, 0},
                                    {watch, POLLIN, 0}};
        int n = poll(watched, 3, ms_until(deadline));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err(1, "poll");
        if (n == 0 && ms_until(deadline) > 0)
            continue;
        if (n == 0)
            command_late(pid, watch, state);
        // Our end takes the socket's path and directory with it.
        if (watched[0].revents != 0 && take_ready_pipe(state))
            return;
        if (watched[1].revents != 0 && take_notify_datagram(state))
            return;
        if ((state->ready_pipe_read_fd < 0 && state->notify_listener.fd < 0) ||
            watched[2].revents != 0)
            command_unready(pid, watch, state);
    }
}

// The pipe's end takes its number last, over whatever held it: what we
// still need there (the report to the invoker, the copy of a terminal
// stderr that -u keeps for our own last words) is moved off it first.
void hand_over_ready_pipe(struct run_state *state)
{
    if (state->invoker_stderr_fd == state->ready_fd &&
        (state->invoker_stderr_fd =
             fcntl(state->ready_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1)) < 0)
        err(1, "dup");
    if (detach_vacate(state->ready_fd) < 0)
        err(1, "dup");
    if (ready_pipe_hand_over(&state->ready_pipe_write_fd, state->ready_fd) < 0)
        err(1, "dup2");
}

// The current child has said it is ready: the exit line, when asked for,
// and the invoker's release the first time.
void child_is_ready(struct run_state *state)
{
    if (state->child_ready)
        return;
    state->child_ready = true;
    if (state->log_exits) {
        double secs = seconds_between(state->child_started, monotonic_now());
        char line[64];
        snprintf(line, sizeof line, "child %d ready after %.1f s",
                 static_cast<int>(state->child_pid), secs);
        relay_own_line(line, state);
    }
    if (!state->awaiting_ready)
        return;
    stop_awaiting_ready(state);
    // Kept for a failure only: the caller's stream is not held past it.
    close_fd(&state->caller_stderr_fd);
    run_started(state);
}

// The invoker of a supervised run exits with what the supervisor reports;
// its own stderr says nothing. Under -f the supervisor's is /dev/null, so
// it keeps the caller's until the release.
void keep_caller_stderr(struct run_state *state)
{
    if (state->no_close != 0)
        return;
    state->caller_stderr_fd =
        fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (state->caller_stderr_fd < 0)
        err(1, "dup");
}

} // namespace

bool readiness_wanted(const struct run_state *state)
{
    return state->ready_fd >= 0 || state->ready_notify;
}

void prepare_readiness(struct run_state *state)
{
    if (!readiness_wanted(state))
        return;
    find_command_user(state);
    state->command_keep_fd = state->ready_fd;
    if (state->ready_notify)
        make_notify_dir(state);
    if (state->run_mode == RUN_DIRECT) {
        if (state->ready_notify) {
            if (open_notify_socket(state) < 0)
                err(1, "notify socket");
            if (on_exit(remove_notify_place, state) != 0)
                err(1, "on_exit");
        }
        open_ready_pipe(state);
        detach_wait_after_exec(await_command_ready, state);
    } else {
        state->awaiting_ready = true;
        keep_caller_stderr(state);
    }
}

void hand_over_readiness(struct run_state *state)
{
    if (state->ready_pipe_write_fd >= 0)
        hand_over_ready_pipe(state);
    if (state->ready_notify &&
        setenv("NOTIFY_SOCKET", state->notify_socket_path, 1) < 0)
        err(1, "setenv");
    // Whoever ends here instead of executing the command, ran none: the
    // directory has no later send to keep from others.
    state->notify_dir_kept = false;
}

void prepare_child_readiness(struct run_state *state)
{
    state->child_ready = false;
    open_ready_pipe(state);
    // A socket that cannot be had is no reason to end the run: this child
    // runs without it (its sends fail at once), and, if it is the first,
    // is late when its time is up.
    if (state->ready_notify && open_notify_socket(state) < 0)
        warn("notify socket");
    // The first child is stopped when late; a later one only loses its
    // notify socket.
    if (state->awaiting_ready || state->ready_notify)
        state->deadlines[DEADLINE_READY] =
            deadline_in(state->ready_timeout_secs);
}

int watch_readiness(struct event_queue *queue, struct run_state *state)
{
    if (state->ready_pipe_read_fd >= 0 &&
        queue_watch_read(queue, state->ready_pipe_read_fd) < 0)
        return -1;
    if (state->notify_listener.fd >= 0 &&
        queue_watch_read(queue, state->notify_listener.fd) < 0)
        return -1;
    return 0;
}

void handle_readiness(struct event_queue *queue, int fd,
                      struct run_state *state)
{
    bool ready = false;
    if (fd == state->ready_pipe_read_fd) {
        // The pipe has done its work once it said ready or can say no more.
        int result = ready_pipe_read(fd);
        if (result < 0 && errno != 0)
            warn("read");
        if (result != 0) {
            (void)queue_unwatch_read(queue, fd); // closed right after
            close_fd(&state->ready_pipe_read_fd);
        }
        ready = result > 0;
    } else if (fd == state->notify_listener.fd) {
        int result = notify_take(&state->notify_listener, state->command_uid);
        bool failed = result < 0 && errno != EAGAIN;
        if (failed && errno != 0)
            warn("recvmsg");
        // Read no more, nor watched: a child between its fork and its
        // exec may still hold a copy that would keep it in the queue.
        if (failed || result > 0)
            (void)queue_unwatch_read(queue, fd); // closed right after
        if (failed)
            end_notify_socket(state);
        ready = result > 0;
    }
    if (ready)
        settle_readiness(READINESS_READY, state);
}

void settle_readiness(enum readiness_verdict verdict, struct run_state *state)
{
    state->deadlines[DEADLINE_READY] = {};
    end_notify_socket(state);
    switch (verdict) {
    case READINESS_READY: child_is_ready(state); break;
    case READINESS_LATE:
    case READINESS_ENDED: break;
    }
}

int ready_kill_secs(const struct run_state *state)
{
    return state->kill_after_secs != 0 ? state->kill_after_secs
                                       : READY_KILL_GRACE_SECS;
}

void late_text(const struct run_state *state, char *text, size_t size)
{
    snprintf(text, size, "command not ready after %d s",
             state->ready_timeout_secs);
}

void ended_unready_text(int status, char *text, size_t size)
{
    char how[64] = "not started";
    if (status >= 0)
        describe_end(status, how, sizeof how);
    snprintf(text, size, "command ended before it was ready: %s", how);
}

void stop_awaiting_ready(struct run_state *state)
{
    state->awaiting_ready = false;
    state->deadlines[DEADLINE_READY] = {};
}

void child_ended_unready(struct run_state *state, int status)
{
    char text[UNREADY_TEXT_SIZE];
    ended_unready_text(status, text, sizeof text);
    warn_unready(text, state);
    stop_awaiting_ready(state);
    end_without_restart(state);
    detach_set_failure_status(9);
    state->unready_status = 9;
}

void warn_unready(const char *text, struct run_state *state)
{
    warnx("%s", text);
    if (state->caller_stderr_fd < 0)
        return;
    char line[160];
    int len = snprintf(line, sizeof line, "%s: %s\n", getprogname(), text);
    size_t size =
        len > 0 ? std::min(static_cast<size_t>(len), sizeof line - 1) : 0;
    if (write(state->caller_stderr_fd, line, size) < 0)
        warn("write");
    // Said once: the caller's stream is not held for the rest of the run.
    close_fd(&state->caller_stderr_fd);
}

void close_readiness_pipe(struct run_state *state)
{
    close_fd(&state->ready_pipe_read_fd);
    close_fd(&state->ready_pipe_write_fd);
}

void describe_end(int status, char *text, size_t size)
{
    int signo = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    const char *name = signal_name(signo);
    if (WIFEXITED(status))
        snprintf(text, size, "exited with status %d", WEXITSTATUS(status));
    else if (name != nullptr)
        snprintf(text, size, "killed by signal %d (SIG%s)", signo, name);
    else
        snprintf(text, size, "killed by signal %d", signo);
}

void close_readiness(struct run_state *state)
{
    close_readiness_pipe(state);
    end_notify_socket(state);
    remove_notify_dir(state);
    close_fd(&state->caller_stderr_fd);
}
