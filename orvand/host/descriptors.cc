// close_range(2) with CLOSE_RANGE_CLOEXEC does it in one call from Linux
// 5.11; older kernels get the same from a walk over /proc/self/fd.
#include "descriptors.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

int mark_range(unsigned first, unsigned last)
{
    if (first > last)
        return 0;
    return close_range(first, last, CLOSE_RANGE_CLOEXEC);
}

int mark_each(int lowest, int keep)
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int listing = dirfd(dir);
    int result = 0;
    while (struct dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd < lowest || fd == keep ||
            fd == listing)
            continue;
        int flags = fcntl(static_cast<int>(fd), F_GETFD);
        if (flags < 0 ||
            fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC) < 0)
            result = -1;
    }
    int saved = errno;
    closedir(dir);
    errno = saved;
    return result;
}

} // namespace

int cloexec_from(int lowest, int keep)
{
    unsigned first = static_cast<unsigned>(lowest);
    int result;
    if (keep >= lowest)
        result =
            mark_range(first, static_cast<unsigned>(keep) - 1) < 0 ||
                    mark_range(static_cast<unsigned>(keep) + 1, UINT_MAX) < 0
                ? -1
                : 0;
    else
        result = mark_range(first, UINT_MAX);
    if (result < 0 && (errno == EINVAL || errno == ENOSYS))
        return mark_each(lowest, keep);
    return result;
}

// Linux opens the object itself through the /proc link, not a path that
// could have been replaced: the same pipe or terminal, in a new
// description.
int reopen_nonblocking(int fd)
{
    char path[32];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int descriptor_limit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0 ||
        limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > INT_MAX)
        return INT_MAX;
    return static_cast<int>(limit.rlim_cur);
}
