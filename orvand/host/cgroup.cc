#include "cgroup.h"

#include "close_fd.h"
#include "rarely_touched.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The processes cgroup_signal has signalled in its current call; the
// passes are bounded so that a cgroup that forks without end cannot hold
// the caller.
constexpr int SIGNALLED_MAX = 256;
constexpr int SIGNAL_PASSES_MAX = 16;
// How deep the cgroups below the run's are looked into, for their members
// and their removal; cgroup.kill reaches every depth.
constexpr int NESTING_MAX = 16;
RARELY_TOUCHED pid_t signalled[SIGNALLED_MAX];

// The whole of a small kernel file, read once at set-up into memory of
// malloc's, NUL-terminated: a buffer on the stack would stay in the
// supervisor's memory. Null with errno on failure.
char *read_file(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    char *text = nullptr;
    size_t used = 0;
    for (;;) {
        char *grown = static_cast<char *>(realloc(text, used + 1024 + 1));
        if (grown == nullptr)
            break;
        text = grown;
        ssize_t n = read(fd, text + used, 1024);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            text[used] = '\0';
            close_fd(&fd);
            return text;
        }
        if (n < 0)
            break;
        used += static_cast<size_t>(n);
    }
    int saved = errno;
    free(text);
    close_fd(&fd);
    errno = saved;
    return nullptr;
}

// A span of a kernel text: not NUL-terminated.
struct span {
    const char *at;
    size_t len;
};

bool span_is(struct span s, const char *text)
{
    return s.len == strlen(text) && memcmp(s.at, text, s.len) == 0;
}

// The character at s.at[*i] of a field of /proc/self/mountinfo, with its
// octal escape (\040 for a space) undone; *i moves past it.
char unescaped_char(struct span s, size_t *i)
{
    const char *f = s.at + *i;
    bool escape = f[0] == '\\' && *i + 3 < s.len && f[1] >= '0' &&
                  f[1] <= '3' && f[2] >= '0' && f[2] <= '7' && f[3] >= '0' &&
                  f[3] <= '7';
    if (!escape) {
        *i += 1;
        return f[0];
    }
    *i += 4;
    return static_cast<char>((f[1] - '0') * 64 + (f[2] - '0') * 8 +
                             (f[3] - '0'));
}

// Field n (from 0) of a line of fields parted by one space each, as the
// kernel writes them; empty past the last.
struct span field_of(struct span line, int n)
{
    for (; n > 0; n--) {
        const char *space =
            static_cast<const char *>(memchr(line.at, ' ', line.len));
        if (space == nullptr)
            return {line.at + line.len, 0};
        line.len -= static_cast<size_t>(space + 1 - line.at);
        line.at = space + 1;
    }
    const char *space =
        static_cast<const char *>(memchr(line.at, ' ', line.len));
    if (space != nullptr)
        line.len = static_cast<size_t>(space - line.at);
    return line;
}

// The line of text that starts at at, without its newline.
struct span line_at(const char *at)
{
    const char *end = strchrnul(at, '\n');
    return {at, static_cast<size_t>(end - at)};
}

// The path of the "0::" line: the process's cgroup in the unified
// hierarchy, relative to the root its cgroup namespace sees.
bool unified_path(const char *cgroups, struct span *path)
{
    for (const char *at = cgroups; *at != '\0';) {
        struct span line = line_at(at);
        if (line.len >= 3 && memcmp(at, "0::", 3) == 0) {
            *path = {at + 3, line.len - 3};
            return path->len > 0 && path->at[0] == '/';
        }
        at += line.len + (at[line.len] == '\n');
    }
    return false;
}

// Where cgroup lies under a cgroup2 mount of root (escaped as the mount
// table has it), as a path beneath it (empty for the root itself); false
// when the mount does not hold it.
bool beneath_root(struct span cgroup, struct span root, struct span *rest)
{
    size_t matched = 0;
    for (size_t i = 0; i < root.len;) {
        char c = unescaped_char(root, &i);
        if (i == root.len && matched == 0 && c == '/') {
            // The hierarchy's root holds every cgroup.
            *rest = span_is(cgroup, "/") ? span{cgroup.at, 0} : cgroup;
            return true;
        }
        if (matched >= cgroup.len || cgroup.at[matched] != c)
            return false;
        matched++;
    }
    if (cgroup.len > matched && cgroup.at[matched] != '/')
        return false;
    *rest = {cgroup.at + matched, cgroup.len - matched};
    return true;
}

// The mount point (escaped) followed by rest into path, or false with
// ENAMETOOLONG when it does not fit in size.
bool join_path(struct span mount_point, struct span rest, char *path,
               size_t size)
{
    size_t used = 0;
    for (size_t i = 0; i < mount_point.len; used++) {
        char c = unescaped_char(mount_point, &i);
        if (used + 1 >= size) {
            errno = ENAMETOOLONG;
            return false;
        }
        path[used] = c;
    }
    if (used + rest.len >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    memcpy(path + used, rest.at, rest.len);
    path[used + rest.len] = '\0';
    return true;
}

bool read_all(int fd, char *buf, size_t size, ssize_t *got)
{
    ssize_t n;
    do
        n = pread(fd, buf, size - 1, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return false;
    buf[n] = '\0';
    *got = n;
    return true;
}

// The number after "key " at the start of a line of text, or -1 with
// errno ENODATA when no line has it.
int64_t keyed_value(const char *text, const char *key)
{
    size_t len = strlen(key);
    for (const char *line = text; *line != '\0';) {
        if (strncmp(line, key, len) == 0 && line[len] == ' ') {
            int64_t value = 0;
            for (const char *p = line + len + 1; *p >= '0' && *p <= '9'; p++)
                value = value * 10 + (*p - '0');
            return value;
        }
        const char *next = strchr(line, '\n');
        if (next == nullptr)
            break;
        line = next + 1;
    }
    errno = ENODATA;
    return -1;
}

// Writes text into the control file name of the cgroup: one write, as
// the kernel takes a control value. System calls only (a vfork child
// uses it).
int write_control(int dir_fd, const char *name, const char *text, size_t len)
{
    int fd = openat(dir_fd, name, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n;
    do
        n = write(fd, text, len);
    while (n < 0 && errno == EINTR);
    close_fd(&fd);
    return n < 0 ? -1 : 0;
}

// The pid in decimal into buf (at least 12 bytes); its length. System
// calls only, no stdio.
size_t format_pid(pid_t pid, char *buf)
{
    char digits[12];
    size_t n = 0;
    unsigned long value = static_cast<unsigned long>(pid);
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < n; i++)
        buf[i] = digits[n - 1 - i];
    return n;
}

// One character of cgroup.procs into value, the digits of its line so far
// (-1 before the first); at the end of a line, take(pid). Returns the
// value for the next character.
template <typename Take>
long take_pid_char(long value, char c, Take take)
{
    if (c >= '0' && c <= '9')
        return (value < 0 ? 0 : value * 10) + (c - '0');
    if (value >= 0)
        take(static_cast<pid_t>(value));
    return -1;
}

// Whether cgroups have been made below the one at dir_fd (nr_descendants
// of cgroup.stat): only a command running as root can make them. True
// when that cannot be read, so that they are looked for.
bool has_descendants(int dir_fd)
{
    int fd = openat(dir_fd, "cgroup.stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char buf[256];
    ssize_t n = 0;
    bool read_ok = read_all(fd, buf, sizeof buf, &n);
    close_fd(&fd);
    return !read_ok || keyed_value(buf, "nr_descendants") != 0;
}

// Calls visit(fd, parent_fd, name) for each cgroup below the one at
// dir_fd, those below it first, down to NESTING_MAX levels. A cgroup
// that cannot be opened or read (removed meanwhile) is passed over.
template <typename Visit>
void walk_below(int dir_fd, Visit visit, int depth)
{
    if (depth >= NESTING_MAX)
        return;
    int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close_fd(&fd);
        return;
    }
    struct dirent *entry;
    while ((entry = readdir(dir)) != nullptr) {
        if (entry->d_type != DT_DIR || strcmp(entry->d_name, ".") == 0 ||
            strcmp(entry->d_name, "..") == 0)
            continue;
        int child = openat(dirfd(dir), entry->d_name,
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0)
            continue;
        walk_below(child, visit, depth + 1);
        visit(child, dirfd(dir), entry->d_name);
        close_fd(&child);
    }
    closedir(dir);
}

// walk_below for the run's cgroup, only where something was made below
// it; the directory streams' memory is given back at the end, so that an
// idle supervisor keeps none of it.
template <typename Visit>
void each_cgroup_below(const struct run_cgroup *cgroup, Visit visit)
{
    if (!has_descendants(cgroup->dir_fd))
        return;
    walk_below(cgroup->dir_fd, visit, 0);
    (void)malloc_trim(0); // 0 only says that nothing could be given back
}

// Calls take(pid) for each process the cgroup.procs of the cgroup at
// dir_fd lists, as it is read in pieces of any size, so that no number of
// members is too many. Returns 0, or -1 with errno.
template <typename Take>
int members_at(int dir_fd, Take take)
{
    int fd = openat(dir_fd, "cgroup.procs", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long value = -1;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close_fd(&fd);
            return -1;
        }
        for (ssize_t i = 0; i < n; i++)
            value = take_pid_char(value, buf[i], take);
    }
    close_fd(&fd);
    (void)take_pid_char(value, '\n', take); // a last line without its newline
    return 0;
}

// members_at for the run's cgroup and every cgroup below it: a process a
// command running as root moved into a cgroup of its own is a member too.
// Returns 0, or -1 with errno of the run's cgroup.procs.
template <typename Take>
int each_member(const struct run_cgroup *cgroup, Take take)
{
    if (members_at(cgroup->dir_fd, take) < 0)
        return -1;
    each_cgroup_below(cgroup, [&](int fd, int, const char *) {
        (void)members_at(fd, take); // one removed meanwhile has none
    });
    return 0;
}

bool already_signalled(pid_t pid, int count)
{
    for (int i = 0; i < count; i++)
        if (signalled[i] == pid)
            return true;
    return false;
}

} // namespace

int cgroup_path_from(const char *mountinfo, const char *cgroups, char *path,
                     size_t size)
{
    struct span own;
    if (!unified_path(cgroups, &own)) {
        errno = ENOENT;
        return -1;
    }
    bool any_mount = false;
    for (const char *at = mountinfo; *at != '\0';) {
        struct span line = line_at(at);
        at += line.len + (at[line.len] == '\n');
        // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] -
        // TYPE SOURCE SUPER-OPTIONS. A space within a field is escaped, so
        // " - " is only ever the separator.
        const char *dash =
            static_cast<const char *>(memmem(line.at, line.len, " - ", 3));
        if (dash == nullptr)
            continue;
        size_t before = static_cast<size_t>(dash + 3 - line.at);
        if (!span_is(field_of({dash + 3, line.len - before}, 0), "cgroup2"))
            continue;
        any_mount = true;
        struct span rest;
        if (!beneath_root(own, field_of(line, 3), &rest))
            continue;
        return join_path(field_of(line, 4), rest, path, size) ? 0 : -1;
    }
    errno = any_mount ? ENOENT : ENODEV;
    return -1;
}

char *cgroup_own_path(void)
{
    char *mountinfo = read_file("/proc/self/mountinfo");
    char *cgroups =
        mountinfo == nullptr ? nullptr : read_file("/proc/self/cgroup");
    char *path = nullptr;
    if (cgroups != nullptr) {
        size_t size = strlen(mountinfo) + strlen(cgroups) + 1;
        path = static_cast<char *>(malloc(size));
        if (path != nullptr &&
            cgroup_path_from(mountinfo, cgroups, path, size) < 0) {
            int saved = errno;
            free(path);
            path = nullptr;
            errno = saved;
        }
    }
    int saved = errno;
    free(cgroups);
    free(mountinfo);
    errno = saved;
    return path;
}

void cgroup_free_path(char *path)
{
    free(path);
    (void)malloc_trim(0); // 0 only says that nothing could be given back
}

namespace {

// The extended attribute that tells a cgroup made by cgroup_make from a
// directory of the same name that belongs to anything else.
constexpr const char *RUN_MARK = "user.orvand";

// The steps of cgroup_make after the parent is open; false with errno, and
// whatever they opened left for the caller to close.
bool make_and_lock(struct run_cgroup *cgroup, bool *created)
{
    struct statfs fs;
    if (fstatfs(cgroup->parent_fd, &fs) < 0)
        return false;
    if (fs.f_type != CGROUP2_SUPER_MAGIC) {
        errno = EMEDIUMTYPE;
        return false;
    }
    // Searchable by its owner alone: another local user who could open
    // it could hold its lock, and so refuse the next start.
    if (mkdirat(cgroup->parent_fd, cgroup->name, 0700) == 0)
        *created = true;
    else if (errno != EEXIST)
        return false;
    cgroup->dir_fd = openat(cgroup->parent_fd, cgroup->name,
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cgroup->dir_fd < 0)
        return false;
    // Marked before it is locked, so that whoever takes the lock first
    // finds the mark. A kernel without the attribute leaves it unmarked:
    // the run is contained all the same, and a leftover is not taken.
    if (*created)
        (void)fsetxattr(cgroup->dir_fd, RUN_MARK, "", 0, 0);
    // EWOULDBLOCK is EAGAIN, which mkdir gives past cgroup.max.descendants.
    if (flock(cgroup->dir_fd, LOCK_EX | LOCK_NB) < 0) {
        if (errno == EWOULDBLOCK)
            errno = EBUSY;
        // Another supervisor locked it first: the directory is its own.
        *created = false;
        return false;
    }
    if (!*created && fgetxattr(cgroup->dir_fd, RUN_MARK, nullptr, 0) < 0) {
        errno = EEXIST;
        return false;
    }
    cgroup->events_fd =
        openat(cgroup->dir_fd, "cgroup.events", O_RDONLY | O_CLOEXEC);
    return cgroup->events_fd >= 0;
}

} // namespace

int cgroup_make(struct run_cgroup *cgroup, const char *parent_path,
                const char *name, bool *created)
{
    cgroup->parent_fd = cgroup->dir_fd = cgroup->events_fd = -1;
    *created = false;
    size_t len = strlen(name);
    if (len >= sizeof cgroup->name) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(cgroup->name, name, len + 1);
    cgroup->parent_fd = open(parent_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroup->parent_fd < 0)
        return -1;
    if (make_and_lock(cgroup, created))
        return 0;
    int saved = errno;
    close_fd(&cgroup->events_fd);
    close_fd(&cgroup->dir_fd);
    // Nothing better to do when the removal of our own new, empty
    // directory fails: the failure that led here is what is reported.
    if (*created)
        (void)unlinkat(cgroup->parent_fd, name, AT_REMOVEDIR);
    close_fd(&cgroup->parent_fd);
    *created = false;
    errno = saved;
    return -1;
}

int cgroup_populated(const struct run_cgroup *cgroup)
{
    char buf[256];
    ssize_t n = 0;
    if (!read_all(cgroup->events_fd, buf, sizeof buf, &n))
        return -1;
    int64_t value = keyed_value(buf, "populated");
    return value < 0 ? -1 : value != 0;
}

int cgroup_members(const struct run_cgroup *cgroup, pid_t *pids, int max)
{
    int count = 0;
    if (each_member(cgroup, [&](pid_t pid) {
            if (count < max)
                pids[count] = pid;
            count++;
        }) < 0)
        return -1;
    return count;
}

int cgroup_enter(const struct run_cgroup *cgroup, pid_t pid)
{
    char text[12];
    size_t len = format_pid(pid, text);
    return write_control(cgroup->dir_fd, "cgroup.procs", text, len);
}

int cgroup_try_enter(const struct run_cgroup *cgroup)
{
    // What the vfork child leaves in the frame it shares with its parent.
    volatile int probe_errno = 0;
    // The parent is suspended until the child has ended; the child makes
    // system calls only, in frames below this one, and never returns.
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork)
    pid_t pid = vfork();
    if (pid == 0) { // NOLINTNEXTLINE(clang-analyzer-unix.Vfork): see above
        if (cgroup_enter(cgroup, 0) < 0)
            probe_errno = errno;
        _exit(0);
    }
    if (pid < 0)
        return -1;
    int saved = probe_errno;
    // ECHILD: an invoker's SIG_IGN for SIGCHLD has reaped it already.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR)
        ;
    errno = saved;
    return saved == 0 ? 0 : -1;
}

int cgroup_signal(const struct run_cgroup *cgroup, int signo, bool cont)
{
    int count = 0;
    int failure = 0;
    for (int pass = 0; pass < SIGNAL_PASSES_MAX; pass++) {
        bool fresh = false;
        bool full = false;
        if (each_member(cgroup, [&](pid_t pid) {
                if (already_signalled(pid, count))
                    return;
                if ((kill(pid, signo) < 0 ||
                     (cont && kill(pid, SIGCONT) < 0)) &&
                    errno != ESRCH)
                    failure = errno;
                if (count < SIGNALLED_MAX)
                    signalled[count++] = pid;
                else
                    full = true;
                fresh = true;
            }) < 0)
            return -1;
        // Past the table's end a process signalled cannot be told from a
        // new one: no pass more, so that none gets the signal twice.
        if (!fresh || full)
            break;
    }
    errno = failure;
    return failure == 0 ? 0 : -1;
}

int cgroup_kill(const struct run_cgroup *cgroup)
{
    if (write_control(cgroup->dir_fd, "cgroup.kill", "1", 1) == 0)
        return 0;
    // Before cgroup.kill (Linux 5.14).
    return errno == ENOENT ? cgroup_kill_frozen(cgroup) : -1;
}

// Without cgroup.freeze too (before Linux 5.2) the passes of cgroup_signal
// alone must do.
int cgroup_kill_frozen(const struct run_cgroup *cgroup)
{
    bool frozen = write_control(cgroup->dir_fd, "cgroup.freeze", "1", 1) == 0;
    int result = cgroup_signal(cgroup, SIGKILL, false);
    int saved = errno;
    if (frozen && write_control(cgroup->dir_fd, "cgroup.freeze", "0", 1) < 0 &&
        result == 0)
        return -1;
    errno = saved;
    return result;
}

int64_t cgroup_cpu_usec(const struct run_cgroup *cgroup)
{
    int fd = openat(cgroup->dir_fd, "cpu.stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[1024];
    ssize_t n = 0;
    bool read_ok = read_all(fd, buf, sizeof buf, &n);
    close_fd(&fd);
    if (!read_ok)
        return -1;
    return keyed_value(buf, "usage_usec");
}

int cgroup_remove(struct run_cgroup *cgroup)
{
    // The cgroups a command made below it go first, the deepest first; one
    // that cannot go makes the run's own removal fail, which is reported.
    each_cgroup_below(cgroup, [](int, int parent_fd, const char *name) {
        (void)unlinkat(parent_fd, name, AT_REMOVEDIR);
    });
    int result = unlinkat(cgroup->parent_fd, cgroup->name, AT_REMOVEDIR);
    int saved = errno;
    cgroup_close(cgroup);
    errno = saved;
    return result;
}

void cgroup_close(struct run_cgroup *cgroup)
{
    close_fd(&cgroup->events_fd);
    close_fd(&cgroup->dir_fd);
    close_fd(&cgroup->parent_fd);
}
