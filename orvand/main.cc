// Entry point: the order of start-up, and the end of every supervised run.
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include "host/close_fd.h"
#include "host/detach.h"
#include "host/proctitle.h"
#include "orvand.h"

namespace {

// The one end of every run that got as far as its destinations: what was
// opened for the run is closed and the pid files are removed.
[[noreturn]] void orvand_terminate(struct run_state *state)
{
    assert(state != nullptr);
    close_output_destinations(state);
    close_fd(&state->pipe_read_fd);
    close_fd(&state->pipe_write_fd);
    close_readiness(state);
    remove_cgroup();
    remove_pid_files(state);
    exit(state->exit_status);
}

// A caller may start us with stdin, stdout or stderr closed (some init
// systems and cron-like tools do). Each closed one is put on /dev/null
// before anything else is opened, so that no file of ours takes a standard
// stream's number: an output file on fd 1 would be replaced by the
// /dev/null of -f, a pid file on fd 1 would receive the echoed lines.
void open_missing_streams(void)
{
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; stream++) {
        if (fcntl(stream, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // The lower streams are open, so this lands on the stream itself.
        int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            err(1, "/dev/null");
        if (fd != stream) {
            if (dup2(fd, stream) < 0)
                err(1, "dup2");
            close_fd(&fd);
        }
    }
}

// The -f of the process that goes on: a direct start keeps the caller's
// streams until its exec, which puts those of -f in place (exec_command).
int no_close_until_exec(const struct run_state *state)
{
    return state->run_mode == RUN_DIRECT ? 1 : state->no_close;
}

// A run that stays in the process that was started: the command takes its
// place, or the supervisor runs here. The supervisor's child reads nothing
// of a terminal: its stdin is /dev/null.
[[noreturn]] void run_in_foreground(struct run_state *state)
{
    if (stay_in_foreground(state->no_chdir, no_close_until_exec(state)) < 0 ||
        (state->run_mode != RUN_DIRECT && stdin_to_null() < 0)) {
        warn("orvand");
        orvand_terminate(state);
    }
    if (state->run_mode == RUN_DIRECT) {
        // The command takes this process's place: it counts as started.
        run_started(state);
        exec_command(state);
    }
    supervise(state);
    orvand_terminate(state);
}

// SIGTERM is also blocked from here on, so that a stop asked for while we
// start is kept for the supervisor's loop, which takes what is pending:
// ignored alone, it would be lost, and a service manager or a container
// engine knows the pid of a run in the foreground from its exec. The
// command gets the invoker's mask back, and a command executed in place
// then ends by the stop as it would a moment later; a forked supervisor
// starts with nothing pending, as a detached run always has. SIGHUP stays
// only ignored: a reopen of a file opened a moment ago loses nothing.
void hold_stop_requests(void)
{
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGTERM);
    sigprocmask(SIG_BLOCK, &held, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    // Ignored for the whole life of the invoker and the supervisor; only the
    // command gets them back at their defaults.
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);
    open_missing_streams();

    struct run_state state;
    save_invoker_signals(&state);
    hold_stop_requests();
    setproctitle_init(argc, argv);
    parse_options(argc, argv, &state);
    take_manager_environment();
    if (state.title == nullptr)
        state.title = state.command_argv[0];

    // Everything that can fail on the configuration happens before the
    // caller is released, so it sees the message and the exit status.
    open_output_destinations(&state);
    lock_pid_files(&state);
    prepare_readiness(&state);
    prepare_cgroup(&state);

    if (state.in_foreground)
        run_in_foreground(&state);
    // The common case takes the short way: no copy of this process for a
    // background process that only executes the command.
    if (can_exec_detached(&state)) {
        exec_command_detached(&state);
        warn("orvand");
        orvand_terminate(&state);
    }
    // A supervisor only ever releases the caller: if it dies before that,
    // the caller must not report a start.
    if (state.run_mode != RUN_DIRECT)
        detach_expect_release();
    if (detach(state.no_chdir, no_close_until_exec(&state)) < 0) {
        warn("orvand");
        orvand_terminate(&state);
    }
    if (state.run_mode == RUN_DIRECT)
        exec_command(&state);
    supervise(&state);
    orvand_terminate(&state);
}
