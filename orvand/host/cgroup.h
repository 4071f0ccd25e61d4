// Control groups (cgroup v2): a directory of the unified hierarchy that
// holds a run's processes, whatever sessions and groups they make, and
// tells when it is empty.
#ifndef ORVAND_HOST_CGROUP_H
#define ORVAND_HOST_CGROUP_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// One cgroup made, or taken over, beneath a parent directory. Descriptors
// are close-on-exec and -1 when closed.
struct run_cgroup {
    int parent_fd; // the directory it was made in
    int dir_fd;    // the cgroup itself, locked (flock) while it is ours
    int events_fd; // its cgroup.events, which reports each change
    char name[NAME_MAX + 1];
};

// The directory of the calling process's cgroup in the unified hierarchy:
// the path of the "0::" line of /proc/self/cgroup, under the cgroup2
// mount of /proc/self/mountinfo whose root holds it. Returns it in memory
// of malloc's that the caller frees, or null with errno: ENODEV when no
// cgroup2 is mounted, ENOENT when no mount holds the process's cgroup (or
// it has none).
[[nodiscard]] char *cgroup_own_path(void);

// Frees a path of cgroup_own_path (null is no path), and gives the memory
// that reading the kernel's files took back to the system (malloc_trim):
// an idle supervisor keeps no page of it.
void cgroup_free_path(char *path);

// cgroup_own_path on given texts (the two files' contents), into path:
// 0, or -1 with errno (ENAMETOOLONG beside the above).
[[nodiscard]] int cgroup_path_from(const char *mountinfo, const char *cgroups,
                                   char *path, size_t size);

// Makes the cgroup name beneath parent_path, or takes the one of that name
// already there when an earlier cgroup_make made it (its mark, the
// extended attribute user.orvand, says so), and locks it. parent_path must
// be a directory of a cgroup2 file system. *created says whether it
// was made here. Returns 0, or -1 with errno (EBUSY: another process holds
// its lock; EEXIST: a directory of that name was made by something else;
// EMEDIUMTYPE: parent_path is not on cgroup2); on failure nothing is left
// open and a directory made here is removed, unless another process has
// locked it meanwhile.
[[nodiscard]] int cgroup_make(struct run_cgroup *cgroup,
                              const char *parent_path, const char *name,
                              bool *created);

// 1 while a process lives in the cgroup (or below it), 0 when it is
// empty, from cgroup.events; reading it also takes its change report.
// -1 with errno on failure.
[[nodiscard]] int cgroup_populated(const struct run_cgroup *cgroup);

// The pids cgroup.procs lists, of the cgroup and of those below it, at
// most max of them, into pids. Returns
// how many there are in all (more than max when they did not fit), or -1
// with errno.
[[nodiscard]] int cgroup_members(const struct run_cgroup *cgroup, pid_t *pids,
                                 int max);

// Moves process pid (0: the caller) into the cgroup, by cgroup.procs.
// Returns 0, or -1 with errno (ESRCH: it has ended).
[[nodiscard]] int cgroup_enter(const struct run_cgroup *cgroup, pid_t pid);

// Whether the kernel takes a process into the cgroup: a short-lived
// process (vfork) tries it and ends. Returns 0, or -1 with the errno of
// its move.
[[nodiscard]] int cgroup_try_enter(const struct run_cgroup *cgroup);

// Sends signo, then SIGCONT when cont is true, to every process of the
// cgroup and of the cgroups below it, each once: cgroup.procs is read again
// until it names no process not signalled yet, so that a child forked while the
// list was read is not missed (in a cgroup of more than 256 processes, which
// cannot all be told apart from new ones, one pass reaches them all once).
// Returns 0, or -1 with errno (a failed read or kill; a process that ended
// meanwhile is no failure).
[[nodiscard]] int cgroup_signal(const struct run_cgroup *cgroup, int signo,
                                bool cont);

// SIGKILL for everything in the cgroup and below it: cgroup.kill, or where
// the kernel has none, cgroup_kill_frozen. Returns 0, or -1 with errno.
[[nodiscard]] int cgroup_kill(const struct run_cgroup *cgroup);

// SIGKILL for every member of the cgroup, with the cgroup frozen meanwhile
// (a frozen process cannot fork, and still dies of SIGKILL) and thawed
// after. Returns 0, or -1 with errno.
[[nodiscard]] int cgroup_kill_frozen(const struct run_cgroup *cgroup);

// The CPU time its processes have used, in microseconds (usage_usec of
// cpu.stat: user and system time of every process that has been in it,
// counted without any controller), or -1 with errno.
[[nodiscard]] int64_t cgroup_cpu_usec(const struct run_cgroup *cgroup);

// Removes the cgroup, which must be empty, with the cgroups made below it,
// and closes its descriptors, also when the removal fails. Returns 0, or
// -1 with errno.
[[nodiscard]] int cgroup_remove(struct run_cgroup *cgroup);

// Closes the cgroup's descriptors, and leaves the directory as it is.
void cgroup_close(struct run_cgroup *cgroup);

#endif
