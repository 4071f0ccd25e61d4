// Containment: the cgroup that holds everything a supervised run starts,
// made before the invoker is released, entered by each child before the
// command, cleared at each stop and removed at the end.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <err.h>

#include "host/cgroup.h"
#include "host/event_queue.h"
#include "orvand.h"

namespace {

// The run's cgroup, its descriptors -1 until it is made and after it is
// removed; and its CPU time when the current run began (-1: not known).
struct run_cgroup run_cgroup_record = {-1, -1, -1, {}};
int64_t cpu_at_start = -1;

bool cgroup_made(void)
{
    return run_cgroup_record.dir_fd >= 0;
}

// A start refused here leaves no pid file and no notify socket directory
// behind; errno is kept for the report.
void release_refused_start(struct run_state *state)
{
    int saved = errno;
    close_readiness(state);
    remove_pid_files(state);
    errno = saved;
}

// The supervisor's own cgroup, where the run's is made by default; in
// memory of malloc's, not in a buffer on the stack the supervisor keeps.
char *find_own_cgroup(struct run_state *state)
{
    char *path = cgroup_own_path();
    if (path != nullptr)
        return path;
    release_refused_start(state);
    if (errno == ENODEV)
        errx(7, "cgroup: no cgroup2 file system is mounted");
    if (errno == ENOENT)
        errx(7, "cgroup: this process's cgroup is under no cgroup2 mount");
    err(7, "cgroup: /proc/self/cgroup");
}

// The messages name the cgroup as "WHERE/NAME", formatted where they are
// written: a path buffer of the full size would stay in the stack the
// supervisor keeps.
[[noreturn]] void refuse_cgroup(const char *where, const char *name,
                                struct run_state *state)
{
    release_refused_start(state);
    switch (errno) {
    case EMEDIUMTYPE: errx(7, "cgroup: %s is not a cgroup2 directory", where);
    case EBUSY:
        errx(3, "cgroup %s/%s is in use by another supervisor", where, name);
    // Not ours to enter, nor to remove at the end.
    case EEXIST:
        errx(7,
             "cgroup %s/%s was not made by a supervisor: give -P or -t "
             "another name",
             where, name);
    case EACCES:
    case EPERM:
        errx(7,
             "cgroup %s/%s: %s: root, or a cgroup delegated to this user, "
             "is needed",
             where, name, strerror(errno));
    default: err(7, "cgroup %s/%s", where, name);
    }
}

// A cgroup a killed supervisor left with processes in it is not taken
// over, so that two copies of the command never run: the start ends,
// naming some of them.
void refuse_if_populated(const char *where, const char *name,
                         struct run_state *state)
{
    int populated = cgroup_populated(&run_cgroup_record);
    if (populated == 0)
        return;
    release_refused_start(state);
    if (populated < 0)
        err(7, "cgroup %s/%s: cgroup.events", where, name);
    pid_t pids[8];
    int count = cgroup_members(&run_cgroup_record, pids, 8);
    char list[8 * 12 + 8] = "";
    size_t used = 0;
    for (int i = 0; i < count && i < 8; i++)
        used += static_cast<size_t>(snprintf(list + used, sizeof list - used,
                                             "%s%d", i ? " " : "",
                                             static_cast<int>(pids[i])));
    if (count > 8)
        snprintf(list + used, sizeof list - used, " ...");
    // Not ours to remove, nor what is below it.
    cgroup_close(&run_cgroup_record);
    errx(3, "processes still running in cgroup %s/%s, pid: %s", where, name,
         count > 0 ? list : "(in cgroups below it)");
}

} // namespace

bool cgroup_name(const struct run_state *state, char *name, size_t size)
{
    bool from_pidfile = state->supervisor_pidfile != nullptr;
    const char *source =
        from_pidfile ? state->supervisor_pidfile : state->title;
    const char *slash = strrchr(source, '/');
    const char *base = slash != nullptr ? slash + 1 : source;
    size_t len = strlen(base);
    if (from_pidfile && len > 4 && strcmp(base + len - 4, ".pid") == 0)
        len -= 4;
    // One component, of a name that /proc/PID/cgroup can show on its line.
    if (len == 0 || len >= size || strchr(base, '\n') != nullptr ||
        (len == 1 && base[0] == '.') ||
        (len == 2 && memcmp(base, "..", 2) == 0))
        return false;
    memcpy(name, base, len);
    name[len] = '\0';
    return true;
}

void prepare_cgroup(struct run_state *state)
{
    if (!state->cgroup_wanted)
        return;
    char name[NAME_MAX + 1];
    if (!cgroup_name(state, name, sizeof name)) {
        release_refused_start(state);
        errx(7, "cgroup: no usable cgroup name in \"%s\": give -P or -t",
             state->supervisor_pidfile != nullptr ? state->supervisor_pidfile
                                                  : state->title);
    }
    char *own = nullptr;
    const char *where = state->cgroup_parent;
    if (where == nullptr)
        where = own = find_own_cgroup(state);
    bool created = false;
    if (cgroup_make(&run_cgroup_record, where, name, &created) < 0)
        refuse_cgroup(where, name, state);
    refuse_if_populated(where, name, state);
    // The one move the invoker can still be told about: a kernel that
    // refuses it refuses every child's.
    if (cgroup_try_enter(&run_cgroup_record) < 0) {
        int saved = errno;
        (void)cgroup_remove(&run_cgroup_record);
        errno = saved;
        release_refused_start(state);
        err(7, "cgroup %s/%s: the kernel refuses to move a process into it",
            where, name);
    }
    cgroup_free_path(own);
}

int watch_cgroup(struct event_queue *queue)
{
    if (!cgroup_made())
        return 0;
    return queue_watch_change(queue, run_cgroup_record.events_fd);
}

void enter_cgroup(void)
{
    if (cgroup_made() && cgroup_enter(&run_cgroup_record, 0) < 0)
        err(1, "cgroup.procs");
}

void begin_cgroup_run(struct run_state *state)
{
    state->cgroup_cpu_usec = -1;
    if (cgroup_made())
        cpu_at_start = cgroup_cpu_usec(&run_cgroup_record);
}

// ESRCH: the child has already ended.
void place_child_in_cgroup(struct run_state *state)
{
    if (!cgroup_made())
        return;
    if (cgroup_enter(&run_cgroup_record, state->child_pid) < 0 &&
        errno != ESRCH)
        warn("cgroup.procs");
    (void)refresh_cgroup(state);
}

void end_cgroup_run(struct run_state *state)
{
    if (!cgroup_made() || cpu_at_start < 0)
        return;
    int64_t now = cgroup_cpu_usec(&run_cgroup_record);
    if (now >= cpu_at_start)
        state->cgroup_cpu_usec = now - cpu_at_start;
}

// A cgroup.events that cannot be read counts as empty: a supervisor that
// waited on it would never end.
bool refresh_cgroup(struct run_state *state)
{
    if (!cgroup_made())
        return false;
    int populated = cgroup_populated(&run_cgroup_record);
    if (populated < 0)
        warn("cgroup.events");
    state->cgroup_populated = populated > 0;
    return state->cgroup_populated;
}

bool signal_cgroup(int signo)
{
    if (!cgroup_made())
        return false;
    if (cgroup_signal(&run_cgroup_record, signo, true) < 0)
        warn("kill");
    return true;
}

void kill_cgroup(void)
{
    if (cgroup_made() && cgroup_kill(&run_cgroup_record) < 0)
        warn("cgroup.kill");
}

void remove_cgroup(void)
{
    if (!cgroup_made())
        return;
    char name[NAME_MAX + 1];
    memcpy(name, run_cgroup_record.name, sizeof name);
    if (cgroup_remove(&run_cgroup_record) < 0)
        warn("cgroup %s", name);
}
