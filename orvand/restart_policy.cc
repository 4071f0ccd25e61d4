// Restart policy: whether a run that ended is followed by another, after
// which pause, what line tells of its end and what status the supervisor
// ends with.
#include <cstdio>
#include <err.h>
#include <sys/wait.h>

#include "host/monotonic.h"
#include "orvand.h"

namespace {

// What this supervisor's runs so far make of the next one: how many in a
// row were shorter than the uptime, and the pause before the next.
struct restart_history {
    int quick_runs;
    int pause_secs;
};

struct restart_history history = {0, 0};

// Seconds from the child's fork to its reaping.
double run_seconds(const struct run_state *state)
{
    return seconds_between(state->child_started, state->child_ended);
}

bool has_bit(const uint64_t *bits, int n)
{
    return (bits[n / 64] >> (n % 64) & 1) != 0;
}

// The child ended in a way --no-restart-on lists.
bool end_listed(const struct run_state *state)
{
    int status = state->child_wait_status;
    if (WIFEXITED(status))
        return has_bit(state->no_restart_exit_codes, WEXITSTATUS(status));
    return WIFSIGNALED(status) && WTERMSIG(status) < 64 &&
           (state->no_restart_signals >> WTERMSIG(status) & 1) != 0;
}

// A failed fork, or a run shorter than the minimum uptime (a failed exec
// or an unknown user among them), is a quick run.
bool quick_run(const struct run_state *state)
{
    return !state->child_status_known ||
           run_seconds(state) < state->min_uptime_secs;
}

// R after a good run; with a cap, R, 2R, 4R ... up to it after quick runs.
int next_pause(const struct run_state *state)
{
    long pause = state->restart_delay_secs;
    if (state->backoff_max_secs == 0)
        return static_cast<int>(pause);
    for (int run = 1; run < history.quick_runs; run++) {
        pause *= 2;
        if (pause >= state->backoff_max_secs)
            return state->backoff_max_secs;
    }
    return static_cast<int>(pause);
}

// Decides on the next run and its pause; true when it gives up.
bool decide_restart(struct run_state *state)
{
    if (state->child_status_known && end_listed(state)) {
        state->restart_wanted = false;
        return false;
    }
    history.quick_runs = quick_run(state) ? history.quick_runs + 1 : 0;
    if (state->give_up_runs != 0 && history.quick_runs >= state->give_up_runs) {
        state->restart_wanted = false;
        return true;
    }
    history.pause_secs = next_pause(state);
    return false;
}

// The last child's status as the supervisor's own: its exit code, or 128
// and its signal; a run ended by a stop is a clean end. In the foreground,
// a first child that was not ready gives the status an invoker would have
// had.
void take_exit_status(struct run_state *state)
{
    if (state->in_foreground && state->unready_status != 0) {
        state->exit_status = state->unready_status;
        return;
    }
    if (!state->exit_with_child || !state->child_status_known)
        return;
    int status = state->child_wait_status;
    if (state->child_stopped)
        state->exit_status = 0;
    else if (WIFEXITED(status))
        state->exit_status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        state->exit_status = 128 + WTERMSIG(status);
}

} // namespace

void exit_line(const struct run_state *state, int pause_secs, char *line,
               size_t size)
{
    char how[64];
    describe_end(state->child_wait_status, how, sizeof how);
    char next[32] = "no restart";
    if (state->restart_wanted)
        snprintf(next, sizeof next, "restart in %d s", pause_secs);
    int used = snprintf(line, size, "child %d %s after %.1f s; %s",
                        static_cast<int>(state->last_child_pid), how,
                        run_seconds(state), next);
    // With --cgroup: the CPU time of everything the run started.
    if (state->cgroup_cpu_usec >= 0 && used >= 0 &&
        static_cast<size_t>(used) < size)
        snprintf(line + used, size - static_cast<size_t>(used),
                 "; cgroup CPU %.3f s",
                 static_cast<double>(state->cgroup_cpu_usec) / 1e6);
}

int restart_pause_secs(const struct run_state *state)
{
    return history.pause_secs > 0 ? history.pause_secs
                                  : state->restart_delay_secs;
}

void end_of_run(struct run_state *state)
{
    take_exit_status(state);
    bool gave_up = state->restart_wanted && decide_restart(state);
    char line[256];
    if (state->child_status_known)
        exit_line(state, history.pause_secs, line, sizeof line);
    else
        snprintf(line, sizeof line, "fork failed; restart in %d s",
                 history.pause_secs);
    if (state->log_exits && state->child_status_known)
        relay_own_line(line, state);
    if (state->restart_wanted)
        tell_manager_status(line);
    if (gave_up) {
        snprintf(line, sizeof line, "giving up after %d quick runs",
                 history.quick_runs);
        warnx("%s", line);
        if (state->log_exits)
            relay_own_line(line, state);
        tell_manager_status(line);
    }
}
