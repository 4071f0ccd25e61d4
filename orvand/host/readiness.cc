#include "readiness.h"

#include "close_fd.h"
#include "monotonic.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

// Linux 6.16 and later: whether the socket takes descriptors passed with
// SCM_RIGHTS. glibc 2.36's headers do not have it yet.
#ifndef SO_PASSRIGHTS
#define SO_PASSRIGHTS 83
#endif

static_assert(NOTIFY_PATH_SIZE == sizeof(sockaddr_un::sun_path));
static_assert(NOTIFY_PATH_TAIL == sizeof "/orvand.XXXXXX/notify" - 1);

namespace {

constexpr char READY_LINE[] = "READY=1";

// Whether the datagram text holds READY=1 as one of its lines.
bool holds_ready_line(const char *text, size_t len)
{
    const size_t want = sizeof READY_LINE - 1;
    size_t start = 0;
    while (start < len) {
        const void *found = memchr(text + start, '\n', len - start);
        size_t end =
            found != nullptr
                ? static_cast<size_t>(static_cast<const char *>(found) - text)
                : len;
        if (end - start == want && memcmp(text + start, READY_LINE, want) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The sender's uid from the control messages, or -1 when none came.
// Descriptors passed along are left alone: closing one may sleep (a TCP
// socket set to linger waits for its peer), and only a reader process that
// is ended with SIGKILL ever gets any.
uid_t sender_uid(struct msghdr *message)
{
    uid_t uid = static_cast<uid_t>(-1);
    for (struct cmsghdr *c = CMSG_FIRSTHDR(message); c != nullptr;
         c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof cred);
            uid = cred.uid;
        }
    }
    return uid;
}

// Takes one datagram from the socket itself: as notify_take().
int read_datagram(int fd, uid_t sender)
{
    char text[4096];
    struct iovec piece = {text, sizeof text};
    // Room for the credentials and a few descriptors (only a reader can
    // get any); the kernel drops those that do not fit (MSG_CTRUNC).
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(struct ucred)) +
                                         CMSG_SPACE(16 * sizeof(int))];
    struct msghdr message = {};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do
        n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    uid_t from = sender_uid(&message);
    if (from != 0 && (from != sender || sender == static_cast<uid_t>(-1)))
        return 0;
    return holds_ready_line(text, static_cast<size_t>(n)) ? 1 : 0;
}

// Binds fd to path and, for another user, gives that user the socket.
// The directory is ours alone to write, so the path cannot be swapped.
int bind_path(int fd, const char *path, uid_t uid, gid_t gid)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path, length + 1);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address),
             sizeof address) < 0)
        return -1;
    if (uid == static_cast<uid_t>(-1) || uid == geteuid())
        return 0;
    if (chown(path, uid, gid) < 0 || chmod(path, 0600) < 0) {
        int saved = errno;
        (void)unlink(path); // undone as far as it goes; the cause is reported
        errno = saved;
        return -1;
    }
    return 0;
}

int credentials_on(int fd)
{
    int on = 1;
    return setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

// One byte to the reader's parent; nothing to do if it is gone.
void report_to_parent(int fd, unsigned char byte)
{
    while (write(fd, &byte, 1) < 0 && errno == EINTR)
        ;
}

// The reader process: the report pipe and, once made, the socket are all
// it holds. After its word it waits for its SIGKILL rather than exit: the
// socket is never closed but by a death that nothing can hold up.
[[noreturn]] void run_reader(int report, pid_t parent, const char *path,
                             uid_t uid, gid_t gid, uid_t sender)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) < 0 || getppid() != parent)
        _exit(1);
    if ((report > 0 &&
         close_range(0, static_cast<unsigned>(report) - 1, 0) < 0) ||
        close_range(static_cast<unsigned>(report) + 1, ~0U, 0) < 0)
        _exit(1);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || credentials_on(fd) < 0 || bind_path(fd, path, uid, gid) < 0) {
        report_to_parent(report, static_cast<unsigned char>(errno));
        _exit(1);
    }
    report_to_parent(report, 0);
    int result;
    do
        result = read_datagram(fd, sender);
    while (result == 0 || (result < 0 && errno == EAGAIN));
    report_to_parent(report,
                     result > 0 ? 0 : static_cast<unsigned char>(errno));
    for (;;)
        pause();
}

// Waits for the reader's first byte: 0 once it has bound the socket.
int await_reader_bound(int fd)
{
    unsigned char byte = 0;
    ssize_t n;
    do
        n = read(fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1 && byte == 0)
        return 0;
    if (n >= 0)
        errno = n == 0 ? ECHILD : byte;
    return -1;
}

} // namespace

int ready_pipe_open(int ends[2])
{
    if (pipe2(ends, O_CLOEXEC) < 0)
        return -1;
    int flags = fcntl(ends[0], F_GETFL);
    if (flags < 0 || fcntl(ends[0], F_SETFL, flags | O_NONBLOCK) < 0) {
        close_fd(&ends[0]);
        close_fd(&ends[1]);
        return -1;
    }
    return 0;
}

int ready_pipe_hand_over(int *fd, int target)
{
    // dup2 onto the same number would keep the close-on-exec flag.
    if (*fd == target)
        return fcntl(target, F_SETFD, 0);
    if (dup2(*fd, target) < 0)
        return -1;
    close_fd(fd);
    *fd = target;
    return 0;
}

int ready_pipe_read(int fd)
{
    char buf[512];
    ssize_t n;
    do
        n = read(fd, buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno == EAGAIN ? 0 : -1;
    if (n == 0) {
        errno = 0;
        return -1;
    }
    return memchr(buf, '\n', static_cast<size_t>(n)) != nullptr ? 1 : 0;
}

int notify_dir_make(const char *base, uid_t uid, gid_t gid, char *dir,
                    char *path)
{
    int n = snprintf(dir, NOTIFY_PATH_SIZE, "%s/orvand.XXXXXX", base);
    if (n < 0 || static_cast<size_t>(n) + sizeof "/notify" > NOTIFY_PATH_SIZE) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (mkdtemp(dir) == nullptr)
        return -1;
    snprintf(path, NOTIFY_PATH_SIZE, "%s/notify", dir);
    if (uid == static_cast<uid_t>(-1) || uid == geteuid())
        return 0;
    // By its descriptor: a name in a shared base is only a name.
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || fchown(fd, static_cast<uid_t>(-1), gid) < 0 ||
        fchmod(fd, 0750) < 0) {
        int saved = errno;
        close_fd(&fd);
        (void)rmdir(dir); // undone as far as it goes; the cause is reported
        errno = saved;
        return -1;
    }
    close_fd(&fd);
    return 0;
}

int notify_listen(struct notify_listener *listener, const char *path, uid_t uid,
                  gid_t gid, uid_t sender)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int off = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSRIGHTS, &off, sizeof off) < 0) {
        int saved = errno;
        close_fd(&fd);
        // A kernel without the option says so in one of these two ways.
        if (saved == ENOPROTOOPT || saved == EINVAL)
            return notify_listen_reader(listener, path, uid, gid, sender);
        errno = saved;
        return -1;
    }
    if (credentials_on(fd) < 0 || bind_path(fd, path, uid, gid) < 0) {
        close_fd(&fd);
        return -1;
    }
    listener->fd = fd;
    listener->reader_fd = -1;
    return 0;
}

int notify_listen_reader(struct notify_listener *listener, const char *path,
                         uid_t uid, gid_t gid, uid_t sender)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0)
        return -1;
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        run_reader(ends[1], parent, path, uid, gid, sender);
    close_fd(&ends[1]);
    if (pid < 0) {
        close_fd(&ends[0]);
        return -1;
    }
    listener->fd = ends[0];
    // Not reaped before this: the pid is still the reader's.
    listener->reader_fd = process_watch_open(pid);
    int flags = 0;
    if (listener->reader_fd < 0 || await_reader_bound(listener->fd) < 0 ||
        (flags = fcntl(listener->fd, F_GETFL)) < 0 ||
        fcntl(listener->fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        int saved = errno;
        if (listener->reader_fd < 0)
            (void)kill(pid, SIGKILL); // the reader is ours and not reaped
        notify_unlisten(listener);
        errno = saved;
        return -1;
    }
    return 0;
}

int notify_take(const struct notify_listener *listener, uid_t sender)
{
    if (listener->reader_fd < 0)
        return read_datagram(listener->fd, sender);
    unsigned char byte = 0;
    ssize_t n;
    do
        n = read(listener->fd, &byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1 && byte == 0)
        return 1;
    if (n >= 0)
        errno = byte;
    return -1;
}

void notify_unlisten(struct notify_listener *listener)
{
    // By its process watch, so that no other process that took its pid
    // can get the signal. It cannot fail for a child but by being gone.
    if (listener->reader_fd >= 0)
        (void)syscall(SYS_pidfd_send_signal, listener->reader_fd, SIGKILL,
                      nullptr, 0);
    notify_listener_forget(listener);
}

void notify_listener_forget(struct notify_listener *listener)
{
    close_fd(&listener->reader_fd);
    close_fd(&listener->fd);
}
// glibc 2.36 declares pidfd_open without C linkage for C++; the system
// call itself is the same. Its descriptor is always close-on-exec.
int process_watch_open(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int process_watch_wait(int watch, int ms)
{
    struct timespec deadline = monotonic_after_usec(ms * 1000LL);
    struct pollfd ended = {watch, POLLIN, 0};
    for (;;) {
        int n = poll(&ended, 1, ms_until(deadline));
        if (n > 0)
            return 1;
        if (n < 0 && errno != EINTR)
            return -1;
        if (n == 0 && ms_until(deadline) == 0)
            return 0;
    }
}
