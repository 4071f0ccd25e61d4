// The notification protocol towards the service manager that started us
// (systemd's Type=notify): the start, with the main pid, a stop, restarts
// and the watchdog, as datagrams on the socket that NOTIFY_SOCKET names.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <unistd.h>

#include "host/close_fd.h"
#include "host/detach.h"
#include "host/manager_socket.h"
#include "host/monotonic.h"
#include "host/readiness.h"
#include "orvand.h"

namespace {

// What this file alone keeps: the socket, the watchdog's interval and
// what has been said.
struct manager_link {
    struct manager_socket socket = {-1, 0, {}};
    // Half the watchdog interval the manager asked of our pid, or 0.
    long long ping_usec = 0;
    // The supervisor speaks for the service: the run has started, and the
    // manager has been told (by the invoker, in a detached run).
    bool started = false;
    bool stopping_told = false;
    // A manager that has gone away costs one warning, not one per ping.
    bool send_failed = false;
};

manager_link manager;

void send_to_manager(const char *text)
{
    if (manager_socket_send(&manager.socket, text) == 0 || manager.send_failed)
        return;
    manager.send_failed = true;
    warn("sendto");
}

// The watchdog interval in microseconds that WATCHDOG_USEC gives, when
// WATCHDOG_PID, if set, names us; 0 for none. A value that is not a
// number is warned about and ignored.
long long watchdog_usec(const char *usec, const char *pid)
{
    if (usec == nullptr ||
        (pid != nullptr && strtol(pid, nullptr, 10) != getpid()))
        return 0;
    char *end = nullptr;
    errno = 0;
    long long value = strtoll(usec, &end, 10);
    if (errno != 0 || end == usec || *end != '\0' || value < 0) {
        warnx("WATCHDOG_USEC=%s: not a number of microseconds", usec);
        return 0;
    }
    return value;
}

// In the invoker, the manager's main process, just before it exits with
// 0: the process that now stands for the service, and its readiness, in
// one datagram, so that the manager never sees the invoker end unready.
void announce_start(pid_t pid, void * /*unused*/)
{
    char text[48];
    snprintf(text, sizeof text, "MAINPID=%d\nREADY=1", static_cast<int>(pid));
    send_to_manager(text);
}

// How long the supervisor waits for the invoker to have told the manager.
constexpr int INVOKER_EXIT_MS = 1000;

// Waits until the process that watch follows has ended, at most ms.
void await_end(int watch, int ms)
{
    if (process_watch_wait(watch, ms) < 0)
        warn("poll");
}

void arm_next_ping(struct run_state *state)
{
    state->deadlines[DEADLINE_WATCHDOG] =
        monotonic_after_usec(manager.ping_usec);
}

} // namespace

void take_manager_environment(void)
{
    const char *name = getenv("NOTIFY_SOCKET");
    close_fd(&manager.socket.fd);
    manager = {};
    if (name != nullptr && name[0] != '\0' &&
        manager_socket_open(&manager.socket, name) < 0)
        warn("NOTIFY_SOCKET=%s", name);
    if (manager.socket.fd >= 0) {
        long long usec =
            watchdog_usec(getenv("WATCHDOG_USEC"), getenv("WATCHDOG_PID"));
        // A ping every half interval, as the manager expects.
        if (usec > 0)
            manager.ping_usec = usec > 1 ? usec / 2 : 1;
    }
    detach_on_success(manager.socket.fd >= 0 ? announce_start : nullptr,
                      nullptr);
    // They are the manager's words to us, not to the command. unsetenv
    // fails only for a name that is empty or holds '='.
    (void)unsetenv("NOTIFY_SOCKET");
    (void)unsetenv("WATCHDOG_USEC");
    (void)unsetenv("WATCHDOG_PID");
}

void run_started(struct run_state *state)
{
    // Until the invoker has sent MAINPID, the manager takes the supervisor
    // for a stranger and drops what it sends, logging each. The invoker
    // sends it as it exits, at once: a watch on it bounds the wait.
    bool invoker_waits = detach_invoker_waits();
    int invoker = -1;
    if (manager.socket.fd >= 0 && invoker_waits &&
        (invoker = process_watch_open(getppid())) < 0)
        warn("pidfd_open");
    detach_release();
    if (invoker >= 0) {
        await_end(invoker, INVOKER_EXIT_MS);
        close_fd(&invoker);
    }
    if (manager.socket.fd < 0)
        return;
    manager.started = true;
    // A run that stays in the process the manager started has no invoker
    // to speak for it: that process is the main one already.
    if (!invoker_waits)
        send_to_manager("READY=1");
    if (manager.ping_usec > 0)
        arm_next_ping(state);
}

void send_watchdog_ping(struct run_state *state)
{
    send_to_manager("WATCHDOG=1");
    arm_next_ping(state);
}

void tell_manager_stopping(void)
{
    if (!manager.started || manager.stopping_told)
        return;
    manager.stopping_told = true;
    send_to_manager("STOPPING=1");
}

void tell_manager_status(const char *text)
{
    if (!manager.started)
        return;
    char line[300];
    snprintf(line, sizeof line, "STATUS=%s", text);
    send_to_manager(line);
}
