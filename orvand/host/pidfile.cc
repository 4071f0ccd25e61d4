#include "pidfile.h"

#include "close_fd.h"
#include "safe_open.h"

#include <cerrno>
#include <climits>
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
    int dir_fd; // the directory that holds the file, held from the open
    char name[NAME_MAX + 1]; // the file's name in it, copied: the caller's
                             // path need not outlive the handle
    dev_t dev;
    ino_t ino;
};

namespace {

constexpr int HOLDER_READ_TRIES = 20;
constexpr long HOLDER_READ_PAUSE_NS = 5L * 1000 * 1000;

// Whether name in dir_fd is still the file open on fd (not a link to it).
bool name_is_file(int dir_fd, const char *name, dev_t dev, ino_t ino)
{
    struct stat st;
    return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           st.st_dev == dev && st.st_ino == ino;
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
// failure, or -2 when the name was removed or replaced before the lock
// was taken (try again). A link, a FIFO or a device is refused: opening
// one could hang, and emptying it would empty something else.
int open_locked(int dir_fd, const char *name, mode_t mode, pid_t *holder,
                struct stat *st)
{
    int fd = open_regular_at(dir_fd, name, O_RDWR | O_CREAT, mode, nullptr);
    if (fd < 0)
        return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno != EWOULDBLOCK) {
            close_fd(&fd);
            return -1;
        }
        pid_t pid = wait_for_holder(fd);
        close_fd(&fd);
        if (holder != nullptr)
            *holder = pid > 0 ? pid : -1;
        errno = EEXIST;
        return -1;
    }
    if (fstat(fd, st) < 0) {
        close_fd(&fd);
        return -1;
    }
    if (!name_is_file(dir_fd, name, st->st_dev, st->st_ino)) {
        close_fd(&fd);
        return -2;
    }
    return fd;
}

} // namespace

struct pidfh *pidfile_open(const char *path, mode_t mode, pid_t *holder)
{
    const char *name = nullptr;
    int dir_fd = safe_open_parent(path, &name, nullptr);
    if (dir_fd < 0)
        return nullptr;
    struct stat st;
    int fd;
    while ((fd = open_locked(dir_fd, name, mode, holder, &st)) == -2)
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
        close_fd(&dir_fd);
        return nullptr;
    }
    // The open succeeded, so the name fits.
    *handle = {fd, dir_fd, {}, st.st_dev, st.st_ino};
    snprintf(handle->name, sizeof handle->name, "%s", name);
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
    // Through the held directory: a path component swapped since the open
    // cannot lead the removal to a file of the same name elsewhere.
    if (name_is_file(handle->dir_fd, handle->name, handle->dev, handle->ino) &&
        unlinkat(handle->dir_fd, handle->name, 0) < 0)
        result = -1;
    close_fd(&handle->fd);
    close_fd(&handle->dir_fd);
    free(handle);
    return result;
}
