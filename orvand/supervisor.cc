// The supervisor: one life of the command around an event loop, and the
// loop of restarts around it.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/close_fd.h"
#include "host/detach.h"
#include "host/diagnostics.h"
#include "host/event_queue.h"
#include "host/memory_protect.h"
#include "host/monotonic.h"
#include "host/proctitle.h"
#include "host/subreaper.h"
#include "orvand.h"

namespace {

constexpr int OUTPUT_MASK_STDOUT = 1;
constexpr int OUTPUT_MASK_STDERR = 2;

// With --kill-group, the ended child's group while its leftovers are
// waited for; 0 for none.
pid_t leftover_group;

bool forwarded(int signo, const struct run_state *state)
{
    return signo < 32 && (state->forward_signal_mask >> signo & 1) != 0;
}

void add_forwarded_signals(sigset_t *set, const struct run_state *state)
{
    for (int signo = 1; signo < 32; signo++)
        if (forwarded(signo, state))
            sigaddset(set, signo);
}

// In the foreground SIGINT (a terminal's Ctrl-C) asks for the stop SIGTERM
// asks for, unless it is to be forwarded.
bool interrupt_stops(const struct run_state *state)
{
    return state->in_foreground && !forwarded(SIGINT, state);
}

// A signal that asks the supervisor to stop.
bool asks_stop(int signo, const struct run_state *state)
{
    return signo == SIGTERM || (signo == SIGINT && interrupt_stops(state));
}

// The signals taken by the restart pause and by every cycle: the stop
// requests, SIGHUP and the signals to forward.
void add_supervisor_signals(sigset_t *set, const struct run_state *state)
{
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGTERM);
    if (interrupt_stops(state))
        sigaddset(set, SIGINT);
    add_forwarded_signals(set, state);
}

// Signals reach the supervisor only as events: they are blocked for its
// whole life, from before its pid file names it, so none is lost between
// cycles. SIGPIPE is ignored so that an echo to a stdout nobody reads any
// more fails as a write instead of killing the supervisor; SIGCHLD is at
// its default so that an invoker's SIG_IGN does not make children vanish
// unreaped. The command gets the invoker's settings back. The signals to
// forward are events too, from the same moment.
void prepare_supervisor_signals(const struct run_state *state)
{
    sigset_t events;
    sigemptyset(&events);
    add_supervisor_signals(&events, state);
    sigaddset(&events, SIGCHLD);
    sigprocmask(SIG_BLOCK, &events, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
}

void close_pipe_read(struct run_state *state)
{
    close_fd(&state->pipe_read_fd);
}

void close_pipe_write(struct run_state *state)
{
    close_fd(&state->pipe_write_fd);
}

// Relays what the pipe holds now, at most the byte count it reports at the
// start: a descendant that writes faster than the relay cannot keep the
// supervisor here. Closes the pipe at its end of file; while a descendant
// still holds the write end, the event loop relays the rest as it comes.
void drain_pipe(struct run_state *state)
{
    if (state->pipe_read_fd < 0)
        return;
    int pending = pipe_bytes(state->pipe_read_fd);
    while (pending > 0 && !relay_paused()) {
        ssize_t n = relay_read(state->pipe_read_fd,
                               static_cast<size_t>(pending), state);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close_pipe_read(state);
            return;
        }
        pending -= static_cast<int>(n);
    }
    if (!relay_paused() && pipe_pending(state->pipe_read_fd) == 0) {
        flush_held_line(state);
        close_pipe_read(state);
    }
}

// The end of a stopped run: what the pipe holds now is relayed, and a
// descendant that keeps the write end gets EPIPE on its next write rather
// than a supervisor that waits for it. With --cgroup the supervisor waits
// for the cgroup's members anyway: what they write as they stop is
// relayed until the cgroup is empty (end_contained_output).
void finish_stopped_run(struct run_state *state)
{
    relay_stop_waiting(state);
    drain_pipe(state);
    if (state->cgroup_populated)
        return;
    if (state->pipe_read_fd >= 0) {
        flush_held_line(state);
        close_pipe_read(state);
    }
}

// The child runs in a process group of its own, led by its pid: with
// --kill-group its signals go to the whole group. The child itself may
// have moved into another group of the session (setpgid needs no rights
// there, and a command of another user can do it): it is then signalled
// by its pid as well, so that no stop and no SIGKILL misses it.
void signal_child(struct run_state *state, int signo)
{
    pid_t pid = state->child_pid;
    if (state->kill_group) {
        bool group_sent = kill(-pid, signo) == 0;
        if (!group_sent && errno != ESRCH)
            warn("kill");
        if (group_sent && getpgid(pid) == pid)
            return;
    }
    if (kill(pid, signo) < 0)
        warn("kill");
}

// The messages of the event machinery ("failed to register kevent",
// "kevent wait", "Event error") are part of the interface: the manual lists
// them and scripts match them, whatever the queue is built on.
void register_events(struct event_queue *queue, struct run_state *state)
{
    if (queue_watch_read(queue, state->pipe_read_fd) < 0 ||
        queue_watch_signal(queue, SIGHUP) < 0 ||
        queue_watch_signal(queue, SIGTERM) < 0 ||
        queue_watch_signal(queue, SIGCHLD) < 0 ||
        (interrupt_stops(state) && queue_watch_signal(queue, SIGINT) < 0) ||
        watch_readiness(queue, state) < 0 || watch_cgroup(queue) < 0)
        err(1, "failed to register kevent");
    for (int signo = 1; signo < 32; signo++)
        if (forwarded(signo, state) && signo != SIGHUP &&
            queue_watch_signal(queue, signo) < 0)
            err(1, "failed to register kevent");
}

// A forwarded signal goes to the child while there is one; with no child
// alive it is dropped.
void forward_signal(int signo, struct run_state *state)
{
    if (forwarded(signo, state) && state->child_pid > 0)
        signal_child(state, signo);
}

// A group is gone once no process is left in it; one we may not signal
// is still there.
bool group_has_members(pid_t group)
{
    return kill(-group, 0) == 0 || errno == EPERM;
}

void signal_group(pid_t group, int signo)
{
    if (kill(-group, signo) < 0 && errno != ESRCH)
        warn("kill");
}

// The seconds a stop waits before SIGKILL, 0 for none: --kill-after's,
// and for a first child that was late, never none.
int stop_kill_secs(const struct run_state *state)
{
    return state->stopping_late ? ready_kill_secs(state)
                                : state->kill_after_secs;
}

// With --kill-after, the stop has a limit: counted from the stop signal,
// and not moved by a second request to stop.
void set_kill_deadline(struct run_state *state)
{
    if (stop_kill_secs(state) == 0)
        return;
    state->deadlines[DEADLINE_KILL] = deadline_in(stop_kill_secs(state));
}

// The warning that a stop ran out of time, also relayed with the child's
// lines when exits are logged.
void report_kill(const char *what, pid_t pid, struct run_state *state)
{
    const char *name = signal_name(state->stop_signal);
    char signal_text[16];
    if (name != nullptr)
        snprintf(signal_text, sizeof signal_text, "SIG%s", name);
    else
        snprintf(signal_text, sizeof signal_text, "signal %d",
                 state->stop_signal);
    char line[128];
    snprintf(line, sizeof line,
             "%s %d still running %d s after %s: sent SIGKILL", what,
             static_cast<int>(pid), stop_kill_secs(state), signal_text);
    warnx("%s", line);
    if (state->log_exits)
        relay_own_line(line, state);
}

// A member of a leftover group whose parent has left the group (with
// setsid or setpgid) is reaped by that parent, and no SIGCHLD tells of its
// end: while the group is waited for, it is looked at once a second too.
constexpr int GROUP_CHECK_SECS = 1;

void schedule_group_check(struct run_state *state)
{
    state->deadlines[DEADLINE_GROUP_CHECK] = deadline_in(GROUP_CHECK_SECS);
}

void forget_leftover_group(struct run_state *state)
{
    leftover_group = 0;
    state->deadlines[DEADLINE_GROUP_CHECK] = {};
}

// The child, or the group it left, outlived its stop by stop_kill_secs():
// it is killed. A group that has had SIGKILL is not waited for any more.
void kill_stopped_child(struct run_state *state)
{
    if (state->child_pid > 0) {
        report_kill("child", state->child_pid, state);
        kill_run(state);
    } else if (state->cgroup_populated) {
        report_kill("cgroup of child", state->last_child_pid, state);
        kill_run(state);
    } else if (leftover_group > 0) {
        report_kill("process group", leftover_group, state);
        signal_group(leftover_group, SIGKILL);
        forget_leftover_group(state);
    }
}

// With --kill-group, what the child leaves in its group when it ends is
// stopped too: at a stop the group had the stop signal already, else it
// gets it now. The cycle then waits for the group to empty (the supervisor
// is a subreaper, so the orphans' ends are seen, and it looks at the group
// once a second for the members that others reap), or for the SIGKILL of
// --kill-after. A run that ends here, by a stop or by a first child that
// ended before it was ready, waits for the group only with --kill-after,
// as it does not wait for the child's other descendants.
void stop_leftover_group(pid_t group, bool stopping, bool run_ends,
                         struct run_state *state)
{
    forget_leftover_group(state);
    // A cgroup holds the group too: its leftovers are stopped with the rest.
    if (!state->kill_group || state->cgroup_wanted || !group_has_members(group))
        return;
    if (!stopping) {
        signal_group(group, state->stop_signal);
        signal_group(group, SIGCONT);
    }
    if (run_ends && stop_kill_secs(state) == 0)
        return;
    leftover_group = group;
    schedule_group_check(state);
    if (!stopping)
        set_kill_deadline(state);
}

// With --cgroup, what the child leaves in its cgroup gets the stop signal
// at once, and SIGKILL after --kill-after, as a leftover group does; the
// cycle always waits for the cgroup to empty, so that no restart runs
// beside a leftover and the run ends with nothing of it left.
void stop_cgroup_leftovers(bool stopping, struct run_state *state)
{
    if (!refresh_cgroup(state) || stopping)
        return;
    (void)signal_cgroup(state->stop_signal);
    set_kill_deadline(state);
}

// A reaped orphan, or a member reaped elsewhere, may have been the last of
// the leftover group.
void check_leftover_group(struct run_state *state)
{
    if (leftover_group > 0 && !group_has_members(leftover_group))
        forget_leftover_group(state);
    if (leftover_group == 0 && state->child_pid <= 0 &&
        !state->cgroup_populated)
        state->deadlines[DEADLINE_KILL] = {};
}

// With --cgroup the output ends with the cgroup: once the child is gone
// and nothing is left in it, what the pipe holds is relayed and the pipe
// is closed, even while a process outside holds a copy of its write end.
void end_contained_output(struct run_state *state)
{
    if (!state->cgroup_wanted || state->cgroup_populated ||
        state->run_mode != RUN_CHILD_GONE || state->pipe_read_fd < 0 ||
        relay_paused())
        return;
    drain_pipe(state);
    if (state->pipe_read_fd >= 0 && !relay_paused()) {
        flush_held_line(state);
        close_pipe_read(state);
    }
}

void handle_sighup(struct run_state *state)
{
    // Also after a failed reopen: the cause may be gone by now.
    if (state->reopen_on_sighup && state->output_file != nullptr)
        relay_reopen_output(state);
}

void handle_sigterm(struct run_state *state)
{
    switch (state->run_mode) {
    case RUN_SUPERVISE:
        tell_manager_stopping();
        state->run_mode = RUN_STOPPING;
        state->restart_wanted = false;
        state->awaiting_ready = false;
        state->deadlines[DEADLINE_READY] = {};
        if (state->child_pid > 0) {
            if (!signal_cgroup(state->stop_signal)) {
                signal_child(state, state->stop_signal);
                signal_child(state, SIGCONT);
            }
            set_kill_deadline(state);
        }
        break;
    case RUN_CHILD_GONE:
        // The child has ended and everything it wrote has been relayed; a
        // descendant keeps the pipe open. Take what is there and stop. A
        // leftover group is waited for only while a kill is due.
        tell_manager_stopping();
        state->restart_wanted = false;
        finish_stopped_run(state);
        if (stop_kill_secs(state) == 0)
            forget_leftover_group(state);
        break;
    case RUN_DIRECT:
    case RUN_STOPPING: break;
    }
}

void handle_signal(int signo, struct run_state *state)
{
    switch (signo) {
    case SIGHUP:
        handle_sighup(state);
        forward_signal(signo, state);
        break;
    case SIGTERM: handle_sigterm(state); break;
    case SIGINT:
        if (interrupt_stops(state))
            handle_sigterm(state);
        else
            forward_signal(signo, state);
        break;
    case SIGCHLD: reap_child(state); break;
    default: forward_signal(signo, state); break;
    }
}

// What the event loop watches besides the signals, brought in step with
// the relay before every wait.
struct cycle_watches {
    bool pipe;       // the pipe is in the queue
    bool pipe_ended; // its end of file has been reported
    int destination_fd;
    unsigned generation;
};

void watch_pipe(struct event_queue *queue, struct cycle_watches *watches,
                const struct relay_wait *wait, const struct run_state *state)
{
    // A closed descriptor has left the queue by itself.
    if (state->pipe_read_fd < 0) {
        watches->pipe = false;
        return;
    }
    bool wanted = !watches->pipe_ended && !wait->paused;
    if (wanted == watches->pipe)
        return;
    int result = wanted ? queue_watch_read(queue, state->pipe_read_fd)
                        : queue_unwatch_read(queue, state->pipe_read_fd);
    if (result < 0)
        err(1, "failed to register kevent");
    watches->pipe = wanted;
}

void watch_destination(struct event_queue *queue, struct cycle_watches *watches,
                       const struct relay_wait *wait)
{
    if (wait->fd == watches->destination_fd &&
        wait->generation == watches->generation)
        return;
    if (watches->destination_fd >= 0 &&
        queue_unwatch_write(queue, watches->destination_fd) < 0)
        err(1, "failed to register kevent");
    if (wait->fd >= 0 && queue_watch_write(queue, wait->fd) < 0)
        err(1, "failed to register kevent");
    watches->destination_fd = wait->fd;
    watches->generation = wait->generation;
}

// While a destination cannot take a line, the pipe is left unread and the
// destination watched until it can, or until the bound's deadline.
void update_watches(struct event_queue *queue, struct cycle_watches *watches,
                    const struct run_state *state)
{
    struct relay_wait wait;
    relay_wait_state(&wait, state);
    watch_pipe(queue, watches, &wait, state);
    watch_destination(queue, watches, &wait);
}

// A report of end of file means every writer has closed and nothing is
// left: it is final, and watching it further would report it on every
// wait.
void handle_pipe(const struct queue_event *event, struct cycle_watches *watches,
                 struct run_state *state)
{
    if (event->data > 0) {
        listen_child(state->pipe_read_fd, state);
        return;
    }
    watches->pipe_ended = true;
    if (state->run_mode == RUN_CHILD_GONE)
        drain_pipe(state);
}

// The earliest deadline set, or zero for none.
struct timespec earliest_deadline(const struct run_state *state)
{
    struct timespec first = {};
    for (const struct timespec &deadline : state->deadlines)
        first = earlier_deadline(first, deadline);
    return first;
}

// Keeps the queue's one timer on the earliest deadline. The timer is set
// only when that deadline changes, so a busy relay makes no extra calls.
void arm_earliest_deadline(struct event_queue *queue, struct timespec *armed,
                           const struct run_state *state)
{
    struct timespec first = earliest_deadline(state);
    if (first.tv_sec == armed->tv_sec && first.tv_nsec == armed->tv_nsec)
        return;
    if (queue_arm_timer(queue, time_is_set(first) ? &first : nullptr) < 0)
        err(1, "timerfd_settime");
    *armed = first;
}

// The first child took too long: the run is stopped as SIGTERM stops it,
// with a kill at the end of the readiness grace, and the invoker learns
// why once the run has ended. A later child runs on without its socket.
void ready_deadline_passed(struct run_state *state)
{
    bool first = state->awaiting_ready;
    settle_readiness(READINESS_LATE, state);
    if (!first)
        return;
    char text[64];
    snprintf(text, sizeof text, "command not ready after %d s",
             state->ready_timeout_secs);
    warn_unready(text, state);
    detach_set_failure_status(8);
    state->unready_status = 8;
    state->stopping_late = true;
    handle_sigterm(state);
}

void handle_deadline(enum deadline_kind kind, struct run_state *state)
{
    switch (kind) {
    case DEADLINE_KILL: kill_stopped_child(state); break;
    case DEADLINE_READY: ready_deadline_passed(state); break;
    case DEADLINE_DESTINATION: relay_bound_passed(state); break;
    case DEADLINE_GROUP_CHECK:
        check_leftover_group(state);
        if (leftover_group > 0)
            schedule_group_check(state);
        break;
    case DEADLINE_WATCHDOG: send_watchdog_ping(state); break;
    case DEADLINE_COUNT: break;
    }
}

// Acts on every deadline that has come, each once.
void handle_timer(struct run_state *state)
{
    struct timespec now = monotonic_now();
    for (int kind = 0; kind < DEADLINE_COUNT; kind++) {
        struct timespec &deadline = state->deadlines[kind];
        if (!time_is_set(deadline) || time_earlier(now, deadline))
            continue;
        deadline = {};
        handle_deadline(static_cast<enum deadline_kind>(kind), state);
    }
}

// Runs until the child is gone, its pipe has reached its end, no line
// waits for a destination and no leftover of its group or its cgroup is
// waited for.
void run_event_loop(struct event_queue *queue, struct run_state *state)
{
    struct timespec armed = {};
    struct cycle_watches watches = {true, false, -1, 0};
    while (state->run_mode != RUN_CHILD_GONE || state->pipe_read_fd >= 0 ||
           relay_paused() || leftover_group > 0 || state->cgroup_populated) {
        update_watches(queue, &watches, state);
        arm_earliest_deadline(queue, &armed, state);
        struct queue_event event = {};
        int n = queue_wait(queue, &event);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err(1, "kevent wait");
        }
        if (n == 0)
            continue;
        if (event.flags & QUEUE_ERROR)
            errx(1, "Event error: %s", strerror(static_cast<int>(event.data)));
        switch (event.filter) {
        case QUEUE_READ:
            if (event.ident == state->pipe_read_fd)
                handle_pipe(&event, &watches, state);
            else
                handle_readiness(queue, event.ident, state);
            break;
        case QUEUE_SIGNAL: handle_signal(event.ident, state); break;
        case QUEUE_WRITE: relay_retry(state); break;
        case QUEUE_TIMER: handle_timer(state); break;
        case QUEUE_CHANGE:
            (void)refresh_cgroup(state);
            check_leftover_group(state);
            break;
        }
        end_contained_output(state);
    }
}

// Puts the pipe's write end on one of the child's streams. dup2 onto the
// same descriptor would leave it close-on-exec.
void attach_stream(int fd, int stream)
{
    int result = fd == stream ? fcntl(fd, F_SETFD, 0) : dup2(fd, stream);
    if (result < 0)
        err(1, "dup2");
}

// The child leads a process group of its own, so that a "kill 0" of the
// command's never reaches the supervisor. The child sets it first thing,
// and the supervisor sets it too, so that no signal to the group can come
// before it exists. The child's own call cannot fail but by a fault.
void enter_own_group(void)
{
    if (setpgid(0, 0) < 0)
        err(1, "setpgid");
}

// EACCES: the child has already run exec, after its own setpgid; ESRCH: it
// has ended. Both leave nothing to do.
void place_child_in_group(pid_t pid)
{
    if (setpgid(pid, pid) < 0 && errno != EACCES && errno != ESRCH)
        warn("setpgid");
}

// Without WUNTRACED, waitpid reports the stop only of a process we trace:
// the command, or an orphan of its tree, asked for that with
// PTRACE_TRACEME. The supervisor traces nothing: the process is let go at
// once with the signal it stopped for, so that the stop is neither taken
// for its end nor kept for ever. Not with the SIGTRAP a traced exec
// raises, which it would not have had untraced and which would kill it.
void let_tracee_go(pid_t pid, int status)
{
    int signo = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
    if (release_tracee(pid, signo) < 0 && errno != ESRCH)
        warn("ptrace");
}

// The cycle's child has been reaped: its end is noted for the restart
// policy, and what it wrote is relayed.
void take_child_end(pid_t pid, int status, struct run_state *state)
{
    bool stopped = state->run_mode == RUN_STOPPING;
    // A first child that ended before it was ready ends the run as a stop
    // does: the caller, still waiting, is not held by what it left behind.
    bool unready = state->awaiting_ready;
    if (unready) {
        child_ended_unready(state, status);
        // The caller waits for the end of the run, which with --cgroup
        // waits for what the child left there: that is killed after the
        // readiness grace, as a late child is.
        state->stopping_late = state->cgroup_wanted;
    }
    settle_readiness(READINESS_ENDED, state);
    state->child_ended = monotonic_now();
    state->child_wait_status = status;
    state->child_status_known = true;
    state->child_stopped = stopped;
    state->child_pid = -1;
    state->run_mode = RUN_CHILD_GONE;
    stop_leftover_group(pid, stopped, stopped || unready, state);
    stop_cgroup_leftovers(stopped, state);
    clear_child_pid(state);
    if (stopped || unready)
        finish_stopped_run(state);
    else
        drain_pipe(state);
}

// A signal to forward that came while no child was alive, before the
// first start or after a pause, has nobody to go to: it is dropped here,
// not passed to the next child as it starts. SIGHUP among them still
// reopens the output file.
void drop_unforwarded_signals(struct run_state *state)
{
    sigset_t pending;
    sigemptyset(&pending);
    add_forwarded_signals(&pending, state);
    if (sigisemptyset(&pending))
        return;
    const struct timespec none = {0, 0};
    for (;;) {
        int signo = sigtimedwait(&pending, nullptr, &none);
        if (signo == SIGHUP)
            handle_sighup(state);
        if (signo > 0 || errno == EINTR)
            continue;
        // EAGAIN: none is left.
        if (errno != EAGAIN)
            warn("sigtimedwait");
        return;
    }
}

// One life of the command: its pipe, its event queue, the fork and the
// event loop until it is gone and its output relayed.
void supervise_cycle(struct run_state *state)
{
    memory_protect();
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        err(1, "pipe");
    state->pipe_read_fd = ends[0];
    state->pipe_write_fd = ends[1];
    prepare_child_readiness(state);

    struct event_queue queue;
    // A queue that could not be created fails every registration with its
    // reason, and register_events reports that.
    (void)queue_open(&queue);
    register_events(&queue, state);

    state->child_status_known = false;
    state->child_stopped = false;
    drop_unforwarded_signals(state);
    begin_cgroup_run(state);
    state->child_pid = fork();
    if (state->child_pid < 0) {
        warn("fork");
        state->run_mode = RUN_CHILD_GONE;
        if (state->awaiting_ready)
            child_ended_unready(state, -1);
        settle_readiness(READINESS_ENDED, state);
        queue_close(&queue);
        close_readiness_pipe(state);
        close_pipe_read(state);
        close_pipe_write(state);
        return;
    }
    if (state->child_pid == 0) {
        diagnostics_as_before();
        detach_forget();
        notify_listener_forget(&state->notify_listener);
        enter_own_group();
        enter_cgroup();
        queue_close(&queue);
        attach_child_output(state);
        exec_command(state);
    }
    state->child_started = monotonic_now();
    state->last_child_pid = state->child_pid;
    place_child_in_group(state->child_pid);
    place_child_in_cgroup(state);
    close_pipe_write(state);
    close_fd(&state->ready_pipe_write_fd);
    setproctitle("%s[%d]", state->title, static_cast<int>(state->child_pid));
    setbuf(stdout, nullptr);
    run_event_loop(&queue, state);
    end_cgroup_run(state);
    queue_close(&queue);
    close_pipe_read(state);
    close_readiness_pipe(state);
}

} // namespace

void kill_run(struct run_state *state)
{
    if (state->child_pid > 0)
        signal_child(state, SIGKILL);
    kill_cgroup();
}

void attach_child_output(struct run_state *state)
{
    // The read end goes first: when the invoker had closed stdout or stderr
    // it may sit on one of them, and closing it last would undo the
    // attachment.
    close_pipe_read(state);
    if (state->output_mask & OUTPUT_MASK_STDERR)
        attach_stream(state->pipe_write_fd, STDERR_FILENO);
    if (state->output_mask & OUTPUT_MASK_STDOUT)
        attach_stream(state->pipe_write_fd, STDOUT_FILENO);
    if (state->pipe_write_fd != STDOUT_FILENO &&
        state->pipe_write_fd != STDERR_FILENO)
        close_pipe_write(state);
}

void reap_child(struct run_state *state)
{
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0 && WIFSTOPPED(status)) {
            let_tracee_go(pid, status);
            continue;
        }
        if (pid > 0 && pid == state->child_pid)
            take_child_end(pid, status, state);
        if (pid > 0)
            continue;
        if (pid < 0 && errno == EINTR)
            continue;
        // ECHILD: nothing left to reap, orphans of the group included.
        if (pid < 0 && errno != ECHILD)
            warn("waitpid");
        break;
    }
    check_leftover_group(state);
}

// Waits the pause the restart policy chose, in one wait however long it
// is, unless the service manager's watchdog is due a ping before its end.
// SIGTERM (or SIGINT in the foreground) in the meantime ends the wish to
// restart; SIGHUP reopens the output file as it does during a cycle; a
// signal to forward has no child to go to and is dropped; an orphan that
// ends (a subreaper's, or the first process of a namespace's) is reaped at
// once, not left a zombie until the next cycle. The wait is a sigtimedwait
// rather than a sleep because these signals stay blocked for the
// supervisor's whole life and must be taken here too; a failure is still
// reported as "nanosleep", the documented message for a pause that could
// not be waited.
void restart_pause(struct run_state *state)
{
    sigset_t wanted;
    sigemptyset(&wanted);
    add_supervisor_signals(&wanted, state);
    sigaddset(&wanted, SIGCHLD);
    int pause = restart_pause_secs(state);
    struct timespec deadline = deadline_in(pause);
    const struct timespec &ping = state->deadlines[DEADLINE_WATCHDOG];
    struct timespec left;
    while (time_left(deadline, &left)) {
        struct timespec until_ping;
        if (time_is_set(ping) && !time_left(ping, &until_ping)) {
            send_watchdog_ping(state);
            continue;
        }
        if (time_is_set(ping) && time_earlier(ping, deadline))
            left = until_ping;
        int signo = sigtimedwait(&wanted, nullptr, &left);
        if (signo > 0 && asks_stop(signo, state)) {
            tell_manager_stopping();
            state->restart_wanted = false;
            return;
        }
        if (signo == SIGHUP)
            handle_sighup(state);
        else if (signo == SIGCHLD)
            reap_child(state);
        else if (signo < 0 && errno != EAGAIN && errno != EINTR)
            err(1, "nanosleep");
    }
}

// Returns when no restart is wanted any more; the caller ends the run.
void supervise(struct run_state *state)
{
    prepare_supervisor_signals(state);
    // A stderr nobody reads could otherwise hold the supervisor in a
    // warning, where it answers no signal.
    diagnostics_never_wait();
    // The leftovers of a group are waited for: their ends must be seen.
    if (state->kill_group && become_subreaper() < 0)
        warn("prctl");
    write_supervisor_pid(state);
    // With a readiness option the first child's word releases the invoker,
    // or its deadline ends the run.
    if (!state->awaiting_ready)
        run_started(state);
    for (;;) {
        state->run_mode = RUN_SUPERVISE;
        supervise_cycle(state);
        end_of_run(state);
        if (!state->restart_wanted)
            return;
        end_unfinished_line(state);
        restart_pause(state);
        if (!state->restart_wanted)
            return;
    }
}
