// Paths are walked with O_PATH descriptors and openat, so that each
// component is judged in the directory that holds it and nothing is looked
// up by name twice.
#include "safe_open.h"

#include "close_fd.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As the kernel's own limit on links in one lookup.
constexpr int MAX_LINKS = 40;

constexpr const char *LINK_REFUSED =
    "a symbolic link in a directory others can write";
constexpr const char *FILE_REFUSED =
    "not a regular file in a directory others can write";
constexpr const char *SPECIAL_REFUSED = "not a regular file";
constexpr const char *HARD_LINK_REFUSED =
    "a file with other names in a directory others can write";

struct walk {
    int links_left;
    const char **why;
};

// A walk with its whole budget of links, and no reason given yet.
struct walk start_walk(const char **why)
{
    if (why != nullptr)
        *why = nullptr;
    return {MAX_LINKS, why};
}

// Sets the rule's reason and errno; returns -1 for the caller to return.
int refuse(const struct walk *w, const char *reason, int errnum)
{
    if (w->why != nullptr)
        *w->why = reason;
    errno = errnum;
    return -1;
}

bool directory_trusted(int dir_fd)
{
    struct stat st;
    if (fstat(dir_fd, &st) < 0)
        return false;
    bool owner_ours = st.st_uid == geteuid() || st.st_uid == 0;
    return owner_ours && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The directory a link's target starts from: / for an absolute target,
// else the directory that holds the link.
int target_start(const char *target, int dir_fd)
{
    if (target[0] == '/')
        return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    return fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
}

// The target of the link name in dir_fd, into buf (PATH_MAX bytes).
bool read_link(int dir_fd, const char *name, char *buf)
{
    ssize_t n = readlinkat(dir_fd, name, buf, PATH_MAX - 1);
    if (n < 0)
        return false;
    buf[n] = '\0';
    return true;
}

int walk_directories(int dir_fd, const char *text, size_t len, struct walk *w);

// Follows the link name, found in the trusted directory dir_fd, to the
// directory it names. Closes dir_fd.
int follow_directory_link(int dir_fd, const char *name, struct walk *w)
{
    char target[PATH_MAX];
    int start = -1;
    if (--w->links_left < 0)
        errno = ELOOP;
    else if (read_link(dir_fd, name, target))
        start = target_start(target, dir_fd);
    close_fd(&dir_fd);
    if (start < 0)
        return -1;
    return walk_directories(start, target, strlen(target), w);
}

// Takes one step from the directory dir_fd to its entry name, which must be
// a directory or a link the rule lets us follow. Closes dir_fd.
int step_into(int dir_fd, const char *name, struct walk *w)
{
    int fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) {
        close_fd(&fd);
        close_fd(&dir_fd);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        close_fd(&dir_fd);
        return fd;
    }
    close_fd(&fd);
    if (S_ISLNK(st.st_mode)) {
        if (directory_trusted(dir_fd))
            return follow_directory_link(dir_fd, name, w);
        close_fd(&dir_fd);
        return refuse(w, LINK_REFUSED, ELOOP);
    }
    close_fd(&dir_fd);
    errno = ENOTDIR;
    return -1;
}

// Walks the len bytes of text, every component a directory, from dir_fd
// (taken over). Returns the directory reached.
int walk_directories(int dir_fd, const char *text, size_t len, struct walk *w)
{
    size_t at = 0;
    while (at < len && dir_fd >= 0) {
        const char *start = text + at;
        const void *slash = memchr(start, '/', len - at);
        size_t n =
            slash != nullptr
                ? static_cast<size_t>(static_cast<const char *>(slash) - start)
                : len - at;
        at += n + 1;
        if (n == 0 || (n == 1 && start[0] == '.'))
            continue;
        if (n > NAME_MAX) {
            close_fd(&dir_fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        char name[NAME_MAX + 1];
        memcpy(name, start, n);
        name[n] = '\0';
        dir_fd = step_into(dir_fd, name, w);
    }
    return dir_fd;
}

// Splits path at its last slash: what comes before is walked from start
// (taken over) and the directory reached is returned; *name is what
// follows the slash.
int open_parent(int start, const char *path, const char **name, struct walk *w)
{
    const char *slash = strrchr(path, '/');
    *name = slash != nullptr ? slash + 1 : path;
    size_t dir_len = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
    if (**name == '\0') {
        close_fd(&start);
        errno = path[0] == '\0' ? ENOENT : EISDIR;
        return -1;
    }
    return walk_directories(start, path, dir_len, w);
}

int open_leaf(int dir_fd, const char *name, int flags, mode_t mode,
              struct walk *w);

// The strict open: no link, no waiting on a FIFO, a regular file only.
int open_strictly(int dir_fd, const char *name, int flags, mode_t mode,
                  bool trusted, struct walk *w)
{
    int fd =
        openat(dir_fd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // ENXIO: a FIFO without a reader, or a device without a driver.
        if (errno == ELOOP)
            return refuse(w, trusted ? "a symbolic link" : LINK_REFUSED, ELOOP);
        if (errno == ENXIO)
            return refuse(w, trusted ? SPECIAL_REFUSED : FILE_REFUSED, EPERM);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) < 0) {
        close_fd(&fd);
        return -1;
    }
    const char *reason = nullptr;
    if (!S_ISREG(st.st_mode))
        reason = trusted ? SPECIAL_REFUSED : FILE_REFUSED;
    else if (!trusted && st.st_nlink > 1)
        reason = HARD_LINK_REFUSED;
    if (reason != nullptr) {
        close_fd(&fd);
        return refuse(w, reason, EPERM);
    }
    int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0 ||
        fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) < 0) {
        close_fd(&fd);
        return -1;
    }
    return fd;
}

// Resolves the link name in the trusted directory dir_fd by the rule: the
// directory that holds what it names, with *leaf, inside target (PATH_MAX
// bytes), the name there.
int resolve_link(int dir_fd, const char *name, char *target, const char **leaf,
                 struct walk *w)
{
    if (--w->links_left < 0) {
        errno = ELOOP;
        return -1;
    }
    if (!read_link(dir_fd, name, target))
        return -1;
    int start = target_start(target, dir_fd);
    if (start < 0)
        return -1;
    return open_parent(start, target, leaf, w);
}

// Opens what the link name in the trusted directory dir_fd names.
int open_through_link(int dir_fd, const char *name, int flags, mode_t mode,
                      struct walk *w)
{
    char target[PATH_MAX];
    const char *leaf = nullptr;
    int target_dir = resolve_link(dir_fd, name, target, &leaf, w);
    if (target_dir < 0)
        return -1;
    int fd = open_leaf(target_dir, leaf, flags, mode, w);
    close_fd(&target_dir);
    return fd;
}

// In a trusted directory, a FIFO or a device is opened as open(2) would:
// only root or we can have put it there.
int open_leaf(int dir_fd, const char *name, int flags, mode_t mode,
              struct walk *w)
{
    if (!directory_trusted(dir_fd))
        return open_strictly(dir_fd, name, flags, mode, false, w);
    int fd = openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    // With O_NOFOLLOW, ELOOP for a name without a slash means a link.
    if (fd >= 0 || errno != ELOOP)
        return fd;
    return open_through_link(dir_fd, name, flags, mode, w);
}

// A link where others can write is described, not looked through.
int stat_leaf(int dir_fd, const char *name, struct stat *st, struct walk *w)
{
    if (fstatat(dir_fd, name, st, AT_SYMLINK_NOFOLLOW) < 0)
        return -1;
    if (!S_ISLNK(st->st_mode) || !directory_trusted(dir_fd))
        return 0;
    char target[PATH_MAX];
    const char *leaf = nullptr;
    int target_dir = resolve_link(dir_fd, name, target, &leaf, w);
    if (target_dir < 0)
        return -1;
    int result = stat_leaf(target_dir, leaf, st, w);
    close_fd(&target_dir);
    return result;
}

} // namespace

int safe_open_parent(const char *path, const char **name, const char **why)
{
    return safe_open_parent_at(AT_FDCWD, path, name, why);
}

int safe_open_parent_at(int start_fd, const char *path, const char **name,
                        const char **why)
{
    struct walk w = start_walk(why);
    int start = path[0] == '/' || start_fd == AT_FDCWD
                    ? open(path[0] == '/' ? "/" : ".",
                           O_PATH | O_DIRECTORY | O_CLOEXEC)
                    : fcntl(start_fd, F_DUPFD_CLOEXEC, 0);
    if (start < 0)
        return -1;
    return open_parent(start, path, name, &w);
}

int safe_openat(int dir_fd, const char *name, int flags, mode_t mode,
                const char **why)
{
    struct walk w = start_walk(why);
    return open_leaf(dir_fd, name, flags, mode, &w);
}

int open_regular_at(int dir_fd, const char *name, int flags, mode_t mode,
                    const char **why)
{
    struct walk w = start_walk(why);
    return open_strictly(dir_fd, name, flags, mode, directory_trusted(dir_fd),
                         &w);
}

int safe_statat(int dir_fd, const char *name, struct stat *st, const char **why)
{
    struct walk w = start_walk(why);
    return stat_leaf(dir_fd, name, st, &w);
}
