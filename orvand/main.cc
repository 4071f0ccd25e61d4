// Entry point: the order of start-up, and the end of every supervised run.
#include <cassert>
#include <csignal>
#include <cstdlib>
#include <err.h>
#include <syslog.h>
#include <unistd.h>

#include "host/close_fd.h"
#include "host/detach.h"
#include "host/proctitle.h"
#include "orvand.h"

void orvand_terminate(struct run_state *state)
{
    assert(state != nullptr);
    close_output_destinations(state);
    close_fd(&state->pipe_read_fd);
    close_fd(&state->pipe_write_fd);
    close_readiness(state);
    if (state->syslog_on)
        closelog();
    remove_pid_files(state);
    exit(1);
}

int main(int argc, char **argv)
{
    // Ignored for the whole life of the invoker and the supervisor; only the
    // command gets them back at their defaults.
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_IGN);

    struct run_state state;
    save_invoker_signals(&state);
    setproctitle_init(argc, argv);
    parse_options(argc, argv, &state);
    if (state.title == nullptr)
        state.title = state.command_argv[0];

    // Everything that can fail on the configuration happens before the
    // caller is released, so it sees the message and the exit status.
    open_output_destinations(&state);
    lock_pid_files(&state);
    prepare_readiness(&state);

    if (detach(state.no_chdir, state.no_close) < 0) {
        warn("orvand");
        orvand_terminate(&state);
    }
    if (state.run_mode == RUN_DIRECT)
        exec_command(&state);
    supervise(&state);
    orvand_terminate(&state);
}
