#include "readiness.h"

#include "close_fd.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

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

// The sender's uid from the control messages, or -1 when none came;
// descriptors the sender passed are closed, so none stays with us.
uid_t sender_uid(struct msghdr *message)
{
    uid_t uid = static_cast<uid_t>(-1);
    for (struct cmsghdr *c = CMSG_FIRSTHDR(message); c != nullptr;
         c = CMSG_NXTHDR(message, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cred;
            memcpy(&cred, CMSG_DATA(c), sizeof cred);
            uid = cred.uid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; i++) {
                int fd;
                memcpy(&fd, CMSG_DATA(c) + i * sizeof fd, sizeof fd);
                (void)close(fd); // not ours to keep; nothing to report
            }
        }
    }
    return uid;
}

// Binds fd to an abstract name of the kernel's choosing: an address of the
// family alone asks for one (autobind, unix(7)). Stores it as "@name".
int bind_fresh_name(int fd, char *name, size_t size)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof address.sun_family;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), length) < 0)
        return -1;
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&address),
                    &length) < 0)
        return -1;
    // The name follows a leading NUL and is not terminated.
    size_t name_length = length - offsetof(struct sockaddr_un, sun_path);
    if (name_length < 2 || name_length + 1 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    name[0] = '@';
    memcpy(name + 1, address.sun_path + 1, name_length - 1);
    name[name_length] = '\0';
    return 0;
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

int notify_socket_open(char *name, size_t size)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0 ||
        bind_fresh_name(fd, name, size) < 0) {
        close_fd(&fd);
        return -1;
    }
    return fd;
}

int notify_socket_read(int fd, uid_t uid)
{
    char text[4096];
    struct iovec piece = {text, sizeof text};
    // Room for the credentials and a few descriptors; any that do not fit
    // are discarded by the kernel (MSG_CTRUNC), the rest closed below.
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
    uid_t sender = sender_uid(&message);
    if (sender != 0 && (sender != uid || uid == static_cast<uid_t>(-1)))
        return 0;
    return holds_ready_line(text, static_cast<size_t>(n)) ? 1 : 0;
}

// glibc 2.36 declares pidfd_open without C linkage for C++; the system
// call itself is the same. Its descriptor is always close-on-exec.
int process_watch_open(pid_t pid)
{
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}
