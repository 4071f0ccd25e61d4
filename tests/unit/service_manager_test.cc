// What the service manager is told: the manager's variables leave the
// environment, nothing is said before the run has started, READY=1 then
// from a run that no invoker speaks for, STOPPING=1 once, and a watchdog
// only when asked of our pid, at half its interval.
// Each case runs in a child of its own: the environment and what the
// module keeps are the process's.
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/monotonic.h"
#include "support.h"

namespace {

// The microseconds until the watchdog's deadline, -1 when none is set.
long long usec_until_ping(const struct run_state &state)
{
    const struct timespec &ping = state.deadlines[DEADLINE_WATCHDOG];
    if (ping.tv_sec == 0 && ping.tv_nsec == 0)
        return -1;
    struct timespec now = monotonic_now();
    return (ping.tv_sec - now.tv_sec) * 1000000LL +
           (ping.tv_nsec - now.tv_nsec) / 1000;
}

TEST(ServiceManager, ItsVariablesLeaveTheEnvironment)
{
    scoped_dgram_listener listener;
    ASSERT_TRUE(listener.ok());
    // NOTIFY_SOCKET: a listener's, one of an unknown kind, none.
    const std::string names[] = {listener.name(), "vsock:2:1", ""};
    for (const std::string &name : names) {
        child_outcome outcome = run_in_child([&] {
            if (!name.empty())
                setenv("NOTIFY_SOCKET", name.c_str(), 1);
            setenv("WATCHDOG_USEC", "1000000", 1);
            setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
            take_manager_environment();
            return getenv("NOTIFY_SOCKET") == nullptr &&
                           getenv("WATCHDOG_USEC") == nullptr &&
                           getenv("WATCHDOG_PID") == nullptr
                       ? 0
                       : 1;
        });
        EXPECT_EQ(0, outcome.status) << name << ": " << outcome.err;
    }
}

TEST(ServiceManager, NothingBeforeTheStartThenStatusAndOneStopping)
{
    scoped_dgram_listener listener;
    ASSERT_TRUE(listener.ok());
    child_outcome outcome = run_in_child([&] {
        setenv("NOTIFY_SOCKET", listener.name().c_str(), 1);
        take_manager_environment();
        // The invoker is the main process until the start: the manager
        // would drop these, and log each.
        tell_manager_status("too early");
        tell_manager_stopping();
        struct run_state state;
        run_started(&state);
        tell_manager_status("child 7 exited with status 3; restart in 1 s");
        tell_manager_stopping();
        tell_manager_stopping();
        return usec_until_ping(state) == -1 ? 0 : 1;
    });
    ASSERT_EQ(0, outcome.status) << outcome.err;
    // No invoker waited to speak for this process: it says ready itself.
    EXPECT_EQ("READY=1", listener.next());
    EXPECT_EQ("STATUS=child 7 exited with status 3; restart in 1 s",
              listener.next());
    EXPECT_EQ("STOPPING=1", listener.next());
    EXPECT_EQ("(none)", listener.next(100));
}

struct watchdog_case {
    const char *name;
    const char *usec;    // WATCHDOG_USEC, null for none
    const char *pid;     // WATCHDOG_PID: "self", another, or null
    long long want_usec; // to the first ping; -1 for none
};

TEST(ServiceManager, WatchdogAtHalfItsIntervalOnlyWhenAskedOfOurPid)
{
    const watchdog_case cases[] = {
        {"asked of our pid", "2000000", "self", 1000000},
        {"asked of whoever", "600000", nullptr, 300000},
        {"asked of another pid", "2000000", "1", -1},
        {"not asked", nullptr, "self", -1},
        {"zero", "0", "self", -1},
        {"not a number", "2s", "self", -1},
    };
    for (const watchdog_case &c : cases) {
        scoped_dgram_listener listener;
        ASSERT_TRUE(listener.ok());
        child_outcome outcome = run_in_child([&] {
            setenv("NOTIFY_SOCKET", listener.name().c_str(), 1);
            if (c.usec != nullptr)
                setenv("WATCHDOG_USEC", c.usec, 1);
            if (c.pid != nullptr)
                setenv("WATCHDOG_PID",
                       std::string(c.pid) == "self"
                           ? std::to_string(getpid()).c_str()
                           : c.pid,
                       1);
            take_manager_environment();
            struct run_state state;
            run_started(&state);
            long long first = usec_until_ping(state);
            if (first >= 0)
                send_watchdog_ping(&state);
            printf("%lld %lld\n", first, usec_until_ping(state));
            return 0;
        });
        ASSERT_EQ(0, outcome.status) << c.name << ": " << outcome.err;
        long long first = -2, next = -2;
        ASSERT_EQ(2, sscanf(outcome.out.c_str(), "%lld %lld", &first, &next))
            << c.name;
        EXPECT_EQ("READY=1", listener.next()) << c.name;
        if (c.want_usec < 0) {
            EXPECT_EQ(-1, first) << c.name;
            EXPECT_EQ("(none)", listener.next(100)) << c.name;
        } else {
            // Armed a moment before it was read.
            EXPECT_LE(first, c.want_usec) << c.name;
            EXPECT_GT(first, c.want_usec - 100000) << c.name;
            EXPECT_EQ("WATCHDOG=1", listener.next()) << c.name;
            EXPECT_GT(next, c.want_usec - 100000) << c.name << ": re-armed";
        }
        if (std::string(c.name) == "not a number") {
            EXPECT_EQ("unit_tests: WATCHDOG_USEC=2s: not a number of "
                      "microseconds\n",
                      outcome.err);
        }
    }
}

} // namespace
