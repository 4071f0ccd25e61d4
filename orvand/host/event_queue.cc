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

// Adds fd to the epoll set; its reports carry the filter and the ident
// (the descriptor, or the timer's number).
int watch(struct event_queue *queue, enum queue_filter filter, int fd,
          int ident, uint32_t events)
{
    struct epoll_event change = {};
    change.events = events;
    change.data.u64 =
        (static_cast<uint64_t>(filter) << 32) | static_cast<uint32_t>(ident);
    return epoll_ctl(queue->epoll_fd, EPOLL_CTL_ADD, fd, &change);
}

int bytes_readable(int fd, int64_t *count)
{
    int bytes = 0;
    if (ioctl(fd, FIONREAD, &bytes) < 0)
        return -1;
    *count = bytes;
    return 0;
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

// One expiry of a timer. Non-blocking: a timer armed again since it
// expired has nothing to report.
int take_timer(struct event_queue *queue, int ident, struct queue_event *event)
{
    uint64_t expiries;
    ssize_t n = read(queue->timer_fds[ident], &expiries, sizeof expiries);
    if (n < 0 && errno == EAGAIN)
        return 0;
    event->filter = QUEUE_TIMER;
    event->ident = ident;
    if (n != static_cast<ssize_t>(sizeof expiries))
        set_error(event, n < 0 ? errno : EIO);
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
    for (int &fd : queue->timer_fds)
        fd = -1;
    sigemptyset(&queue->signals);
    queue->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    queue->open_error = queue->epoll_fd < 0 ? errno : 0;
    return queue->epoll_fd;
}

int queue_watch_read(struct event_queue *queue, int fd)
{
    if (queue_failed(queue))
        return -1;
    return watch(queue, QUEUE_READ, fd, fd, EPOLLIN);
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
    return watch(queue, QUEUE_SIGNAL, fd, 0, EPOLLIN);
}

int queue_watch_write(struct event_queue *queue, int fd)
{
    if (queue_failed(queue))
        return -1;
    return watch(queue, QUEUE_WRITE, fd, fd, EPOLLOUT);
}

int queue_unwatch_write(struct event_queue *queue, int fd)
{
    // A closed descriptor has left the epoll set by itself.
    if (epoll_ctl(queue->epoll_fd, EPOLL_CTL_DEL, fd, nullptr) < 0 &&
        errno != EBADF && errno != ENOENT)
        return -1;
    return 0;
}

int queue_arm_timer(struct event_queue *queue, int ident,
                    const struct timespec *after)
{
    if (queue_failed(queue))
        return -1;
    if (ident < 0 || ident >= QUEUE_TIMERS) {
        errno = EINVAL;
        return -1;
    }
    int &fd = queue->timer_fds[ident];
    if (fd < 0) {
        fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (fd < 0)
            return -1;
        if (watch(queue, QUEUE_TIMER, fd, ident, EPOLLIN) < 0) {
            int saved = errno;
            close(fd);
            fd = -1;
            errno = saved;
            return -1;
        }
    }
    // A time of zero would disarm the timer: one that has passed already
    // is due at once.
    struct itimerspec when = {};
    when.it_value = *after;
    if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0)
        when.it_value = {0, 1};
    return timerfd_settime(fd, 0, &when, nullptr);
}

int queue_disarm_timer(struct event_queue *queue, int ident)
{
    if (ident < 0 || ident >= QUEUE_TIMERS) {
        errno = EINVAL;
        return -1;
    }
    if (queue->timer_fds[ident] < 0)
        return 0;
    struct itimerspec off = {};
    return timerfd_settime(queue->timer_fds[ident], 0, &off, nullptr);
}

int queue_wait(struct event_queue *queue, struct queue_event *event)
{
    struct epoll_event ready;
    int n = epoll_wait(queue->epoll_fd, &ready, 1, -1);
    if (n <= 0)
        return n;
    *event = {};
    auto filter = static_cast<enum queue_filter>(ready.data.u64 >> 32);
    int ident = static_cast<int>(ready.data.u64 & 0xffffffffU);
    switch (filter) {
    case QUEUE_SIGNAL: return take_signal(queue, event);
    case QUEUE_TIMER: return take_timer(queue, ident, event);
    case QUEUE_WRITE: break;
    case QUEUE_READ:
        if (bytes_readable(ident, &event->data) < 0)
            set_error(event, errno);
        break;
    }
    event->filter = filter;
    event->ident = ident;
    return 1;
}

void queue_close(struct event_queue *queue)
{
    for (int &fd : queue->timer_fds)
        if (fd >= 0)
            close_fd(&fd);
    if (queue->signal_fd >= 0)
        close(queue->signal_fd);
    if (queue->epoll_fd >= 0)
        close(queue->epoll_fd);
    queue->signal_fd = -1;
    queue->epoll_fd = -1;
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
    if (probe.revents & POLLIN) {
        int64_t count = 0;
        if (bytes_readable(fd, &count) < 0)
            return -1;
        return static_cast<int>(count);
    }
    if (probe.revents & (POLLHUP | POLLERR | POLLNVAL))
        return 0;
    errno = EAGAIN;
    return -1;
}
