// The supervisor's event queue: readiness of descriptors, signal arrivals
// and one timer, one event per wait. Built on epoll, a signalfd and a
// timerfd.
#ifndef ORVAND_HOST_EVENT_QUEUE_H
#define ORVAND_HOST_EVENT_QUEUE_H

#include <csignal>
#include <cstdint>
#include <ctime>

enum queue_filter {
    QUEUE_READ = 1,   // ident: a descriptor; data: 1 readable, 0 end of file
    QUEUE_SIGNAL = 2, // ident: a signal number
    QUEUE_TIMER = 3,  // the armed deadline has come; data: expirations
    QUEUE_WRITE = 4,  // ident: a descriptor that can be written to now
    QUEUE_CHANGE = 5, // ident: a kernel file whose content has changed
};

// In queue_event.flags: the event carries an errno value in data.
constexpr int QUEUE_ERROR = 1;

struct queue_event {
    enum queue_filter filter;
    int ident;
    int flags;
    int64_t data;
};

struct event_queue {
    int epoll_fd;
    int signal_fd;
    int timer_fd;   // -1 until the timer is first armed
    int open_error; // errno of a failed creation, for the registrations
    sigset_t signals;
};

// Creates a close-on-exec queue. Returns its epoll descriptor or -1 with
// errno; after a failure every registration fails too, with the same
// errno.
[[nodiscard]] int queue_open(struct event_queue *queue);

// Reports fd whenever it can be read, on every wait for as long as data
// remains (not only when new data arrives). The report says only what the
// readiness flags say, not how much there is: data is 1 while fd holds
// bytes to read (also after its writers have gone), 0 once a pipe whose
// writers are all gone is empty (its end of file), and a failure of fd
// comes as QUEUE_ERROR. The end of file is reported on every wait: stop
// watching it then. How much a read takes is known from the read itself.
// Returns 0, or -1 with errno.
[[nodiscard]] int queue_watch_read(struct event_queue *queue, int fd);
[[nodiscard]] int queue_unwatch_read(struct event_queue *queue, int fd);

// Reports each arrival of signo, also while its disposition is to ignore
// it: the signal is blocked from now on and stays blocked after the queue
// is closed, so arrivals between queues wait for the next one. Arrivals of
// one signal between two waits come as one event. Returns 0, or -1 with
// errno.
[[nodiscard]] int queue_watch_signal(struct event_queue *queue, int signo);

// Reports fd on every wait for as long as it can be written to (a pipe or
// socket with room, a datagram peer that takes messages again). A
// descriptor is watched for reading or for writing, not both. Returns 0,
// or -1 with errno.
[[nodiscard]] int queue_watch_write(struct event_queue *queue, int fd);
// Stops the reports; a descriptor closed in the meantime is no error.
[[nodiscard]] int queue_unwatch_write(struct event_queue *queue, int fd);

// Reports fd, a file of the kernel's that notifies its changes (cgroup.events
// of a cgroup: poll gives it POLLPRI), whenever its content has changed
// since it was last read through fd. Reading it takes the report: each
// event must be followed by a read, else it comes again on every wait.
// Returns 0, or -1 with errno.
[[nodiscard]] int queue_watch_change(struct event_queue *queue, int fd);

// One timer per queue, on CLOCK_MONOTONIC: arms it for the absolute time
// *deadline, or disarms it when deadline is null. A later call replaces
// the deadline, so a caller with several deadlines arms it for the
// earliest and, when that one has been handled, for the next. The timer
// reports once (QUEUE_TIMER) when its deadline comes; a deadline already
// past reports at the next wait. Disarmed, it costs no wakeup at all. The
// timerfd is made, close-on-exec, at the first arming. Returns 0, or -1
// with errno.
[[nodiscard]] int queue_arm_timer(struct event_queue *queue,
                                  const struct timespec *deadline);

// Blocks until one event is available and stores it. Returns 1, 0 when
// there was nothing to report after all, or -1 with errno (EINTR included).
[[nodiscard]] int queue_wait(struct event_queue *queue,
                             struct queue_event *event);

// Closes its descriptors; safe on a queue whose creation failed.
void queue_close(struct event_queue *queue);

// What a pipe's read end holds right now, without waiting: 1 when it has
// bytes to read, 0 at end of file, or -1 with errno EAGAIN while it is
// empty but still has writers.
[[nodiscard]] int pipe_pending(int fd);

// The bytes a pipe's read end holds right now (FIONREAD), or -1 with
// errno: the bound of a drain that must not wait for more.
[[nodiscard]] int pipe_bytes(int fd);

#endif
