// The restart policy on its own: pauses with and without a backoff cap,
// the reset after a good run, giving up, the statuses that end the run, the
// exit status taken from the child and the text of the exit line.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <gtest/gtest.h>

#include "orvand.h"
#include "support.h"

namespace {

struct run {
    int ms;     // fork to reap
    int status; // wait status, as W_EXITCODE makes it
};

// The outcome end_of_run gave: the next pause, or -1 for no restart. The
// runs are a supervisor's first, in a child of their own, which starts
// with no history.
std::vector<int> pauses_for(run_state &state, const std::vector<run> &runs)
{
    child_outcome got = run_in_child([&] {
        for (const run &r : runs) {
            state.child_started = {100, 0};
            state.child_ended = {100 + r.ms / 1000, (r.ms % 1000) * 1000000L};
            state.child_wait_status = r.status;
            state.child_status_known = true;
            end_of_run(&state);
            printf("%d\n", state.restart_wanted ? restart_pause_secs(&state) : -1);
            if (!state.restart_wanted)
                break;
        }
        return 0;
    });
    std::vector<int> pauses;
    std::istringstream words(got.out);
    for (int pause; words >> pause;)
        pauses.push_back(pause);
    return pauses;
}

run_state restarting(int delay, int cap, int uptime, int give_up)
{
    run_state state;
    state.restart_wanted = true;
    state.restart_delay_secs = delay;
    state.backoff_max_secs = cap;
    state.min_uptime_secs = uptime;
    state.give_up_runs = give_up;
    return state;
}

constexpr int exited(int code)
{
    return W_EXITCODE(code, 0);
}
constexpr int killed(int signo)
{
    return W_EXITCODE(0, signo);
}

struct policy_case {
    const char *what;
    int delay, cap, uptime, give_up;
    std::vector<run> runs;
    std::vector<int> pauses;
};

const run quick = {100, exited(1)};
const run good = {20000, exited(1)};

// One case a line or two, as a table reads.
// clang-format off
const policy_case policy_cases[] = {
    {"no cap: the delay every time", 1, 0, 10, 0,
     {quick, quick, quick, good, quick}, {1, 1, 1, 1, 1}},
    {"doubling up to the cap", 1, 8, 8, 0,
     {quick, quick, quick, quick, quick, quick}, {1, 2, 4, 8, 8, 8}},
    {"the cap need not be a power of two", 3, 10, 10, 0,
     {quick, quick, quick, quick}, {3, 6, 10, 10}},
    {"a good run resets the pause", 1, 8, 8, 0,
     {quick, quick, quick, good, quick, quick}, {1, 2, 4, 1, 1, 2}},
    {"exactly the uptime is a good run", 1, 8, 5, 0,
     {quick, quick, {5000, exited(0)}, quick}, {1, 2, 1, 1}},
    {"giving up after N quick runs in a row", 1, 0, 10, 3,
     {quick, quick, quick, quick}, {1, 1, -1}},
    {"a good run starts the count again", 1, 0, 10, 2,
     {quick, good, quick, quick}, {1, 1, 1, -1}},
    {"a cap of hours is one pause", 3600, 36000, 1, 0,
     {quick, quick, quick, quick, quick}, {3600, 7200, 14400, 28800, 36000}},
    {"a huge delay saturates at the cap", 0x40000000, 0x7fffffff, 1, 0,
     {quick, quick, quick}, {0x40000000, 0x7fffffff, 0x7fffffff}},
};
// clang-format on

TEST(RestartPolicy, PausesAndGivingUp)
{
    for (const policy_case &c : policy_cases) {
        run_state state = restarting(c.delay, c.cap, c.uptime, c.give_up);
        EXPECT_EQ(c.pauses, pauses_for(state, c.runs)) << c.what;
    }
}

// A failed fork is a quick run, and with no child there is no status.
TEST(RestartPolicy, FailedForkIsQuick)
{
    child_outcome got = run_in_child([] {
        run_state state = restarting(1, 4, 10, 2);
        state.child_status_known = false;
        end_of_run(&state);
        if (!state.restart_wanted)
            return 2;
        end_of_run(&state);
        return state.restart_wanted ? 3 : 0;
    });
    EXPECT_EQ(0, got.status);
    EXPECT_EQ(std::string(program_invocation_short_name) + ": giving up after 2 quick runs\n",
              got.err);
}

TEST(RestartPolicy, ListedEndsAreNotRestarted)
{
    struct {
        const char *list_what;
        void (*list)(run_state *);
        run end;
        bool restarted;
    } cases[] = {
        // clang-format off
        {"0", [](run_state *s) { s->no_restart_exit_codes[0] = 1; }, {good.ms, exited(0)}, false},
        {"0", [](run_state *s) { s->no_restart_exit_codes[0] = 1; }, {good.ms, exited(1)}, true},
        {"0", [](run_state *s) { s->no_restart_exit_codes[0] = 1; }, {good.ms, killed(SIGKILL)}, true},
        {"255", [](run_state *s) { s->no_restart_exit_codes[3] = uint64_t{1} << 63; },
         {good.ms, exited(255)}, false},
        {"TERM", [](run_state *s) { s->no_restart_signals = uint64_t{1} << SIGTERM; },
         {good.ms, killed(SIGTERM)}, false},
        {"TERM", [](run_state *s) { s->no_restart_signals = uint64_t{1} << SIGTERM; },
         {good.ms, exited(SIGTERM)}, true},
        // clang-format on
    };
    for (auto &c : cases) {
        run_state state = restarting(1, 0, 10, 0);
        c.list(&state);
        std::vector<int> pauses = pauses_for(state, {c.end});
        EXPECT_EQ(c.restarted, pauses[0] > 0)
            << c.list_what << " " << c.end.status;
    }
}

TEST(RestartPolicy, ExitStatusFromTheChild)
{
    struct {
        bool with_child;
        int status;
        bool stopped;
        int expected;
    } cases[] = {
        // clang-format off
        {false, exited(3), false, 1},       // the supervisor's own 1
        {true, exited(3), false, 3},
        {true, exited(0), false, 0},
        {true, killed(SIGKILL), false, 137},
        {true, killed(SIGSEGV), false, 139},
        {true, killed(SIGTERM), true, 0},   // the stop asked for
        {true, exited(143), true, 0},
        {true, exited(2), true, 0},
        // clang-format on
    };
    for (auto &c : cases) {
        run_state state;
        state.exit_with_child = c.with_child;
        state.child_wait_status = c.status;
        state.child_status_known = true;
        state.child_stopped = c.stopped;
        end_of_run(&state);
        EXPECT_EQ(c.expected, state.exit_status)
            << c.status << " " << c.stopped;
    }
    // No child (a failed fork) leaves the last status as it was.
    run_state state;
    state.exit_with_child = true;
    end_of_run(&state);
    EXPECT_EQ(1, state.exit_status);
}

TEST(RestartPolicy, ExitLineText)
{
    struct {
        int status;
        int ms;
        bool restart;
        int pause;
        int64_t cpu_usec;
        const char *line;
    } cases[] = {
        // clang-format off
        {exited(3), 12345, true, 4, -1, "child 4322 exited with status 3 after 12.3 s; restart in 4 s"},
        {killed(SIGKILL), 100, false, 0, -1, "child 4322 killed by signal 9 (SIGKILL) after 0.1 s; no restart"},
        {exited(0), 0, false, 0, -1, "child 4322 exited with status 0 after 0.0 s; no restart"},
        {killed(40), 1999, true, 1, -1, "child 4322 killed by signal 40 after 2.0 s; restart in 1 s"},
        // With --cgroup: the run's CPU time after today's text.
        {exited(0), 2000, false, 0, 1234567, "child 4322 exited with status 0 after 2.0 s; no restart; cgroup CPU 1.235 s"},
        {exited(1), 50, true, 1, 0, "child 4322 exited with status 1 after 0.1 s; restart in 1 s; cgroup CPU 0.000 s"},
        // clang-format on
    };
    for (auto &c : cases) {
        run_state state;
        state.last_child_pid = 4322;
        state.child_started = {7, 900000000};
        long end_ns = 900000000L + c.ms % 1000 * 1000000L;
        state.child_ended = {7 + c.ms / 1000 + end_ns / 1000000000L,
                             end_ns % 1000000000L};
        state.child_wait_status = c.status;
        state.restart_wanted = c.restart;
        state.cgroup_cpu_usec = c.cpu_usec;
        char line[256];
        exit_line(&state, c.pause, line, sizeof line);
        EXPECT_EQ(std::string(c.line), line);
    }
}

} // namespace
