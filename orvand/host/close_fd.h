// Closing a descriptor held in a variable.
#ifndef ORVAND_HOST_CLOSE_FD_H
#define ORVAND_HOST_CLOSE_FD_H

#include <cerrno>
#include <unistd.h>

// Closes *fd when it is open and sets it to -1. errno is kept, so a
// cleanup path can report the failure that led to it. close() is not
// retried on EINTR: on Linux the descriptor is released either way.
inline void close_fd(int *fd)
{
    if (*fd < 0)
        return;
    int saved = errno;
    (void)close(*fd); // nothing to do about a failed close of a done fd
    *fd = -1;
    errno = saved;
}

#endif
