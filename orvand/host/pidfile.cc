#include "pidfile.h"

#include "close_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct pidfh {
    int fd;
    int dir_fd; // directory the path is relative to, or AT_FDCWD
    const char *path;
    dev_t dev;
    ino_t ino;
};

namespace {

constexpr int HOLDER_READ_TRIES = 20;
constexpr long HOLDER_READ_PAUSE_NS = 5L * 1000 * 1000;

// Whether path still names the file open on fd.
bool path_names_file(int dir_fd, const char *path, dev_t dev, ino_t ino)
{
    struct stat st;
    return fstatat(dir_fd, path, &st, 0) == 0 && st.st_dev == dev &&
           st.st_ino == ino;
}

// The pid a holder wrote, or 0 while the file has none yet.
pid_t read_holder(int fd)
{
    char text[32];
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    char *end = nullptr;
    long pid = strtol(text, &end, 10);
    if (end == text || (*end != '\n' && *end != '\0') || pid <= 0)
        return 0;
    return static_cast<pid_t>(pid);
}

// Waits a little for a holder that has locked but not yet written.
pid_t wait_for_holder(int fd)
{
    for (int i = 0; i < HOLDER_READ_TRIES; i++) {
        pid_t pid = read_holder(fd);
        if (pid > 0)
            return pid;
        struct timespec pause = {0, HOLDER_READ_PAUSE_NS};
        nanosleep(&pause, nullptr);
    }
    return 0;
}

// Opens and locks the file once. Returns its descriptor, -1 with errno on
// failure, or -2 when the path was removed or replaced before the lock
// was taken (try again).
int open_locked(int dir_fd, const char *path, mode_t mode, pid_t *holder,
                struct stat *st)
{
    int fd =
        openat(dir_fd, path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno != EWOULDBLOCK) {
            close_fd(&fd);
            return -1;
        }
        pid_t pid = wait_for_holder(fd);
        close(fd);
        if (holder != nullptr)
            *holder = pid > 0 ? pid : -1;
        errno = EEXIST;
        return -1;
    }
    if (fstat(fd, st) < 0) {
        close_fd(&fd);
        return -1;
    }
    if (!path_names_file(dir_fd, path, st->st_dev, st->st_ino)) {
        close(fd);
        return -2;
    }
    return fd;
}

} // namespace

struct pidfh *pidfile_open(const char *path, mode_t mode, pid_t *holder)
{
    int dir_fd = AT_FDCWD;
    if (path[0] != '/') {
        dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd < 0)
            return nullptr;
    }
    struct stat st;
    int fd;
    while ((fd = open_locked(dir_fd, path, mode, holder, &st)) == -2)
        ;
    if (fd >= 0 && ftruncate(fd, 0) < 0) {
        close_fd(&fd);
        fd = -1;
    }
    struct pidfh *handle = nullptr;
    if (fd >= 0) {
        handle = static_cast<struct pidfh *>(malloc(sizeof *handle));
        if (handle == nullptr)
            close_fd(&fd);
    }
    if (handle == nullptr) {
        if (dir_fd >= 0)
            close_fd(&dir_fd);
        return nullptr;
    }
    *handle = {fd, dir_fd, path, st.st_dev, st.st_ino};
    return handle;
}

int pidfile_write(struct pidfh *handle)
{
    if (handle == nullptr)
        return 0;
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", static_cast<int>(getpid()));
    // Written over the old content first and cut after, so that a reader
    // never finds the file empty once it has held a pid.
    ssize_t n = pwrite(handle->fd, text, static_cast<size_t>(len), 0);
    if (n != len) {
        if (n >= 0)
            errno = EIO;
        return -1;
    }
    return ftruncate(handle->fd, len);
}

int pidfile_clear(struct pidfh *handle)
{
    if (handle == nullptr)
        return 0;
    return ftruncate(handle->fd, 0);
}

int pidfile_remove(struct pidfh *handle)
{
    if (handle == nullptr)
        return 0;
    int result = 0;
    if (path_names_file(handle->dir_fd, handle->path, handle->dev,
                        handle->ino) &&
        unlinkat(handle->dir_fd, handle->path, 0) < 0)
        result = -1;
    int saved = errno;
    close(handle->fd);
    if (handle->dir_fd >= 0)
        close(handle->dir_fd);
    free(handle);
    errno = saved;
    return result;
}
