#include "event_queue.h"

#include "close_fd.h"

#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// What an epoll registration carries: the filter the descriptor is
// watched for, and the descriptor.
uint64_t registration(enum queue_filter filter, int fd)
{
    return (static_cast<uint64_t>(filter) << 32) | static_cast<uint32_t>(fd);
}

int watch(struct event_queue *queue, enum queue_filter filter, int fd,
          uint32_t events)
{
    struct epoll_event change = {};
    change.events = events;
    change.data.u64 = registration(filter, fd);
    return epoll_ctl(queue->epoll_fd, EPOLL_CTL_ADD, fd, &change);
}

void set_error(struct queue_event *event, int error)
{
    event->flags |= QUEUE_ERROR;
    event->data = error;
}

// One signalfd_siginfo per event. Non-blocking: a signal taken elsewhere
// in the meantime leaves nothing to report.
int take_signal(struct event_queue *queue, struct queue_event *event)
{
    struct signalfd_siginfo info;
    ssize_t n = read(queue->signal_fd, &info, sizeof info);
    if (n < 0 && errno == EAGAIN)
        return 0;
    event->filter = QUEUE_SIGNAL;
    if (n != static_cast<ssize_t>(sizeof info)) {
        set_error(event, n < 0 ? errno : EIO);
        return 1;
    }
    event->ident = static_cast<int>(info.ssi_signo);
    return 1;
}

// The expiration count; nothing to report when the timer was disarmed or
// re-armed since it became readable.
int take_timer(struct event_queue *queue, struct queue_event *event)
{
    uint64_t expirations = 0;
    ssize_t n = read(queue->timer_fd, &expirations, sizeof expirations);
    if (n < 0 && errno == EAGAIN)
        return 0;
    event->filter = QUEUE_TIMER;
    if (n != static_cast<ssize_t>(sizeof expirations)) {
        set_error(event, n < 0 ? errno : EIO);
        return 1;
    }
    event->data = static_cast<int64_t>(expirations);
    return 1;
}

// A registration on a queue that could not be created fails with the
// reason of that failure, not with EBADF.
bool queue_failed(const struct event_queue *queue)
{
    if (queue->epoll_fd >= 0)
        return false;
    errno = queue->open_error != 0 ? queue->open_error : EBADF;
    return true;
}

} // namespace

int queue_open(struct event_queue *queue)
{
    queue->signal_fd = -1;
    queue->timer_fd = -1;
    sigemptyset(&queue->signals);
    queue->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    queue->open_error = queue->epoll_fd < 0 ? errno : 0;
    return queue->epoll_fd;
}

// Level-triggered (no EPOLLET): the supervisor reads one buffer per event
// and goes back to the wait, so that a signal gets its turn between two
// reads; what it left in the pipe must then be reported again on the next
// wait, not only when more arrives.
int queue_watch_read(struct event_queue *queue, int fd)
{
    if (queue_failed(queue))
        return -1;
    return watch(queue, QUEUE_READ, fd, EPOLLIN);
}

int queue_unwatch_read(struct event_queue *queue, int fd)
{
    return epoll_ctl(queue->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
}

int queue_watch_signal(struct event_queue *queue, int signo)
{
    if (queue_failed(queue))
        return -1;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    if (sigprocmask(SIG_BLOCK, &one, nullptr) < 0)
        return -1;
    sigaddset(&queue->signals, signo);
    bool first = queue->signal_fd < 0;
    int fd =
        signalfd(queue->signal_fd, &queue->signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        return -1;
    queue->signal_fd = fd;
    if (!first)
        return 0;
    return watch(queue, QUEUE_SIGNAL, fd, EPOLLIN);
}

int queue_watch_write(struct event_queue *queue, int fd)
{
    if (queue_failed(queue))
        return -1;
    return watch(queue, QUEUE_WRITE, fd, EPOLLOUT);
}

// Only EPOLLPRI: such a file is always readable and writable, so EPOLLIN
// would report it on every wait. EPOLLERR comes with each change too.
int queue_watch_change(struct event_queue *queue, int fd)
{
    if (queue_failed(queue))
        return -1;
    return watch(queue, QUEUE_CHANGE, fd, EPOLLPRI);
}

int queue_unwatch_write(struct event_queue *queue, int fd)
{
    // A closed descriptor has left the epoll set by itself.
    if (epoll_ctl(queue->epoll_fd, EPOLL_CTL_DEL, fd, nullptr) < 0 &&
        errno != EBADF && errno != ENOENT)
        return -1;
    return 0;
}

int queue_arm_timer(struct event_queue *queue, const struct timespec *deadline)
{
    if (queue_failed(queue))
        return -1;
    if (deadline == nullptr && queue->timer_fd < 0)
        return 0;
    if (queue->timer_fd < 0) {
        int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (fd < 0)
            return -1;
        if (watch(queue, QUEUE_TIMER, fd, EPOLLIN) < 0) {
            close_fd(&fd);
            return -1;
        }
        queue->timer_fd = fd;
    }
    // An all-zero value disarms; a deadline of exactly zero (never a real
    // monotonic time past boot) is moved to 1 ns so that it still fires.
    struct itimerspec value = {};
    if (deadline != nullptr) {
        value.it_value = *deadline;
        if (value.it_value.tv_sec == 0 && value.it_value.tv_nsec == 0)
            value.it_value.tv_nsec = 1;
    }
    return timerfd_settime(queue->timer_fd, TFD_TIMER_ABSTIME, &value, nullptr);
}

int queue_wait(struct event_queue *queue, struct queue_event *event)
{
    struct epoll_event ready;
    int n = epoll_wait(queue->epoll_fd, &ready, 1, -1);
    if (n <= 0)
        return n;
    *event = {};
    auto filter = static_cast<enum queue_filter>(ready.data.u64 >> 32);
    int fd = static_cast<int>(ready.data.u64 & 0xffffffffU);
    switch (filter) {
    case QUEUE_SIGNAL: return take_signal(queue, event);
    case QUEUE_TIMER: return take_timer(queue, event);
    case QUEUE_WRITE:
    case QUEUE_CHANGE:
    case QUEUE_READ: break;
    }
    event->filter = filter;
    event->ident = fd;
    if (filter != QUEUE_READ)
        return 1;
    // A pipe's read end reports EPOLLIN while bytes remain, whatever its
    // writers do, and EPOLLHUP alone once they are gone and it is empty.
    // EPOLLERR does not happen on a read end; it is kept as a failure.
    if (ready.events & EPOLLIN)
        event->data = 1;
    else if (ready.events & EPOLLERR)
        set_error(event, EIO);
    return 1;
}

void queue_close(struct event_queue *queue)
{
    close_fd(&queue->timer_fd);
    close_fd(&queue->signal_fd);
    close_fd(&queue->epoll_fd);
}

int pipe_pending(int fd)
{
    struct pollfd probe = {fd, POLLIN, 0};
    int n;
    do
        n = poll(&probe, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    if (probe.revents & POLLIN)
        return 1;
    if (probe.revents & (POLLHUP | POLLERR | POLLNVAL))
        return 0;
    errno = EAGAIN;
    return -1;
}

int pipe_bytes(int fd)
{
    int bytes = 0;
    if (ioctl(fd, FIONREAD, &bytes) < 0)
        return -1;
    return bytes;
}
