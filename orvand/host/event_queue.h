// The supervisor's event queue: readiness of descriptors, signal arrivals
// and timers, one event per wait. Built on epoll, a signalfd and timerfds.
#ifndef ORVAND_HOST_EVENT_QUEUE_H
#define ORVAND_HOST_EVENT_QUEUE_H

#include <csignal>
#include <cstdint>
#include <ctime>

enum queue_filter {
    QUEUE_READ = 1,   // ident: a descriptor; data: bytes it holds to read
    QUEUE_SIGNAL = 2, // ident: a signal number
    QUEUE_WRITE = 3,  // ident: a descriptor that can be written now
    QUEUE_TIMER = 4,  // ident: the timer's number
};

// Timers a queue can hold, numbered 0 to QUEUE_TIMERS - 1.
constexpr int QUEUE_TIMERS = 4;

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
    int open_error; // errno of a failed creation, for the registrations
    sigset_t signals;
    // Created at a timer's first arming; -1 also in a queue that was
    // only zero-initialized.
    int timer_fds[QUEUE_TIMERS] = {-1, -1, -1, -1};
};
static_assert(QUEUE_TIMERS == 4, "one initializer per timer");

// Creates a close-on-exec queue. Returns its epoll descriptor or -1 with
// errno; after a failure every registration fails too, with the same
// errno.
int queue_open(struct event_queue *queue);

// Reports fd whenever it can be read, on every wait for as long as data
// remains (not only when new data arrives), with the byte count of
// FIONREAD. A pipe whose writers are all gone is reported with 0 bytes on
// every wait: stop watching it then. Returns 0, or -1 with errno.
int queue_watch_read(struct event_queue *queue, int fd);
int queue_unwatch_read(struct event_queue *queue, int fd);

// Reports each arrival of signo, also while its disposition is to ignore
// it: the signal is blocked from now on and stays blocked after the queue
// is closed, so arrivals between queues wait for the next one. Arrivals of
// one signal between two waits come as one event. Returns 0, or -1 with
// errno.
int queue_watch_signal(struct event_queue *queue, int signo);

// Reports fd on every wait for as long as it can be written to (a pipe or
// socket with room, a peer that takes datagrams again). A descriptor is
// watched for reading or for writing, not both. Returns 0, or -1 with
// errno.
int queue_watch_write(struct event_queue *queue, int fd);
// Stops the reports; a descriptor closed in the meantime is no error.
int queue_unwatch_write(struct event_queue *queue, int fd);

// Reports timer number ident once, after the time given has passed on the
// monotonic clock; arming it again replaces the earlier time. Costs
// nothing while disarmed. Returns 0, or -1 with errno.
int queue_arm_timer(struct event_queue *queue, int ident,
                    const struct timespec *after);
int queue_disarm_timer(struct event_queue *queue, int ident);

// Blocks until one event is available and stores it. Returns 1, 0 when
// there was nothing to report after all, or -1 with errno (EINTR included).
int queue_wait(struct event_queue *queue, struct queue_event *event);

// Closes its descriptors; safe on a queue whose creation failed.
void queue_close(struct event_queue *queue);

// What a pipe's read end holds right now, without waiting: the bytes to
// read, 0 at end of file, or -1 with errno EAGAIN while it is empty but
// still has writers.
int pipe_pending(int fd);

#endif
