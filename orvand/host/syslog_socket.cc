/*
 * Connects to the local log socket, builds each message in the caller's buffer and sends it
 * without blocking. The caller owns the descriptor and passes it to every send; only the C
 * library's zone data outlives a call.
 */
#include "syslog_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "close_fd.h"

namespace {

constexpr char LOG_PATH[] = "/dev/log";

} // namespace

int syslog_socket_open(bool *stream)
{
    // Read once here: the first localtime_r would otherwise load the zone
    // in the relay path.
    tzset();
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    static_assert(sizeof LOG_PATH <= sizeof addr.sun_path);
    memcpy(addr.sun_path, LOG_PATH, sizeof LOG_PATH);
    // Datagram goes first; stream is tried only after EPROTOTYPE.
    const int types[] = {SOCK_DGRAM, SOCK_STREAM};
    for (int type : types) {
        int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr),
                    sizeof addr) == 0) {
            *stream = type == SOCK_STREAM;
            return fd;
        }
        close_fd(&fd);
        // EPROTOTYPE: the daemon's socket is of the other type.
        if (errno != EPROTOTYPE)
            return -1;
    }
    return -1;
}

size_t syslog_format(char *buf, size_t size, int priority, const char *tag,
                     const char *text, size_t len)
{
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    int n = snprintf(buf, size, "<%d>", priority);
    size_t used = static_cast<size_t>(n);
    used += strftime(buf + used, size - used, "%h %e %T ", &local);
    // With priority 29, tag "orvand" and pid 123, the header takes 4 + 16 + 13 bytes, so the text
    // starts at offset 33.
    n = snprintf(buf + used, size - used, "%s[%d]: ", tag,
                 static_cast<int>(getpid()));
    used += static_cast<size_t>(n);
    size_t text_len = strnlen(text, len);
    if (text_len > size - used)
        text_len = size - used;
    // No NUL follows the text: the returned length alone marks the end.
    memcpy(buf + used, text, text_len);
    return used + text_len;
}

ssize_t syslog_socket_send(int fd, const char *msg, size_t len)
{
    // MSG_NOSIGNAL makes a stream whose reader has gone fail with EPIPE instead of raising
    // SIGPIPE.
    return send(fd, msg, len, MSG_DONTWAIT | MSG_NOSIGNAL);
}
