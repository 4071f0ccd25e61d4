#include "diagnostics.h"

#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "close_fd.h"
#include "descriptors.h"

namespace {

struct report_sink {
    int fd;
    bool socket;
};

report_sink sink = {-1, false};
FILE *blocking_stderr;

// Writes what the sink takes now and drops the rest: the stream is told
// that all went, so that it neither reports an error nor tries again. The
// caller's errno is kept (err and warn have read theirs already, but their
// callers may go on with it).
ssize_t write_never_waiting(void *cookie, const char *buf, size_t size)
{
    const auto *s = static_cast<const report_sink *>(cookie);
    int saved = errno;
    size_t done = 0;
    while (done < size) {
        ssize_t n = s->socket ? send(s->fd, buf + done, size - done,
                                     MSG_DONTWAIT | MSG_NOSIGNAL)
                              : write(s->fd, buf + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    errno = saved;
    return static_cast<ssize_t>(size);
}

} // namespace

void diagnostics_never_wait(void)
{
    struct stat st;
    if (blocking_stderr != nullptr || fstat(STDERR_FILENO, &st) < 0)
        return;
    if (S_ISSOCK(st.st_mode)) {
        sink = {STDERR_FILENO, true};
    } else if (S_ISFIFO(st.st_mode) || isatty(STDERR_FILENO)) {
        int fd = reopen_nonblocking(STDERR_FILENO);
        if (fd < 0)
            return;
        sink = {fd, false};
    } else {
        return;
    }
    cookie_io_functions_t io = {nullptr, write_never_waiting, nullptr, nullptr};
    FILE *reports = fopencookie(&sink, "w", io);
    if (reports == nullptr) {
        if (!sink.socket)
            close_fd(&sink.fd);
        return;
    }
    // Each report goes as it is made, as on stderr.
    setvbuf(reports, nullptr, _IONBF, 0);
    blocking_stderr = stderr;
    stderr = reports;
}

void diagnostics_as_before(void)
{
    if (blocking_stderr != nullptr)
        stderr = blocking_stderr;
}
