/* Process control and measurement for bench/run.sh.
 *
 * The harness makes itself a child subreaper, so that a supervisor that
 * detaches from its invoker becomes its child: it can then be waited for,
 * its CPU time read from /proc while it is a zombie (before reaping, its
 * own utime/stime and run time are still there, apart from its children's),
 * and every process left behind ended by pid. Every wait has a deadline.
 *
 *   harness run [-t SECS] [-o FILE] [-P PIDFILE] [-g FIFO -c PERFOUT]
 *               -- A ARGS... [ '|' B ARGS... ]
 *       Runs A (stdout appended to FILE with -o), or A | B. The relaying
 *       process is B, else the process named by PIDFILE once A returned,
 *       else A. With -g/-c, perf stat counts the relaying process's system
 *       calls; the writer waits on FIFO until the counters are attached.
 *       Prints wall_ns cpu_ns hwm_kb maxrss_kb syscr syscw status.
 *   harness idle -w SECS [-n] [-P PIDFILE] [-x CONTROL] [-c PERFOUT] -- CMD...
 *       CPU ticks, context switches (and system calls with -c) of the
 *       supervisor over SECS seconds, and its memory at the end of them
 *       from /proc/PID/smaps_rollup, then ends it with SIGTERM (or "dx"
 *       written to CONTROL, as for stop). With -n the process has no
 *       child to wait for.
 *   harness stop [-P PIDFILE] [-x CONTROL] -- CMD...
 *       Time from SIGTERM to the supervisor (or from "dx" written to the
 *       control FIFO CONTROL) until it and its child are gone.
 *   harness start -- CMD...
 *       Time until CMD returns.
 *   harness restart -n N -P PIDFILE -f STAMPS -- CMD...
 *       Waits for N+1 starts stamped in STAMPS, then prints the gaps between
 *       the end of one child and the start of the next.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Runs a command, or two joined by a pipe, and measures it from outside through /proc, wait calls
   and pidfds. main sets up the signal and subreaper state the rest relies on, then hands over to
   one cmd_ function, which spawns, samples, calls cleanup and prints a result line. The polling
   loops share deadline_ns, an absolute CLOCK_MONOTONIC time that a mode sets before it spawns;
   zero means no deadline. Figures of a finished process vanish once it is reaped, so they are read
   while it is still a zombie. */
static long long deadline_ns;

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void sleep_ns(long long ns)
{
    struct timespec t = {ns / 1000000000LL, ns % 1000000000LL};
    /* nanosleep stores the unslept remainder back in t, so a sleep cut short by a signal resumes
       instead of starting over. */
    while (nanosleep(&t, &t) < 0 && errno == EINTR)
        ;
}

/* Makes one read and cuts the text at size - 1 bytes, leaving room for the terminator. Returns the
   length, 0 for an empty file and -1 on failure, so callers can tell empty from unreadable. */
static int read_text(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        return -1;
    buf[n] = '\0';
    return (int)n;
}

/* A "Name: value" field of /proc/PID/status or /proc/PID/io; -1 if absent. */
static long long proc_field(pid_t pid, const char *file, const char *name)
{
    char path[64], buf[4096];
    snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
    if (read_text(path, buf, sizeof buf) < 0)
        return -1;
    size_t len = strlen(name);
    /* p steps from line start to line start, and the name must be followed by a colon. That is why
       "voluntary_ctxt_switches" does not match inside the "nonvoluntary_ctxt_switches" line. */
    for (char *p = buf; p && *p; p = strchr(p, '\n'), p = p ? p + 1 : NULL)
        if (strncmp(p, name, len) == 0 && p[len] == ':')
            return atoll(p + len + 1);
    return -1;
}

/* Field k (1-based, as in proc(5)) of /proc/PID/stat, k >= 3. */
static long long stat_field(pid_t pid, int k)
{
    char path[64], buf[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    if (read_text(path, buf, sizeof buf) < 0)
        return -1;
    /* The command name in field 2 may itself contain spaces and parentheses, so counting starts
       after the last ')'. In "12 (a b) S 7 ...", k = 4 takes one step from the S and yields 7, the
       parent pid. */
    char *p = strrchr(buf, ')');
    if (!p)
        return -1;
    p += 2; /* field 3 */
    for (int i = 3; i < k; i++) {
        p = strchr(p, ' ');
        if (!p)
            return -1;
        p++;
    }
    return atoll(p);
}

/* Adds utime (field 14) and stime (field 15), in clock ticks. Either one missing makes the whole
   result -1, not a partial sum. */
static long long proc_ticks(pid_t pid)
{
    long long u = stat_field(pid, 14), s = stat_field(pid, 15);
    return u < 0 || s < 0 ? -1 : u + s;
}

/* Run time in ns of the process itself (not its children). */
static long long proc_cpu_ns(pid_t pid)
{
    char path[64], buf[256];
    snprintf(path, sizeof path, "/proc/%d/schedstat", (int)pid);
    /* The first number in schedstat is the time spent on the CPU in nanoseconds. Where the file is
       absent or empty, the coarser tick count stands in: at 100 ticks per second one tick becomes
       10000000 ns. */
    if (read_text(path, buf, sizeof buf) > 0)
        return atoll(buf);
    long long t = proc_ticks(pid);
    return t < 0 ? -1 : t * (1000000000LL / sysconf(_SC_CLK_TCK));
}

/* Returns 0 for a file that is missing, empty or does not start with a number, so callers can poll
   until the result is positive. */
static pid_t read_pidfile(const char *path)
{
    char buf[64];
    if (read_text(path, buf, sizeof buf) <= 0)
        return 0;
    return (pid_t)atoi(buf);
}

/* Children of the harness, including orphans it inherited. */
static int my_children(pid_t *out, int max)
{
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    int n = 0;
    pid_t self = getpid();
    struct dirent *e;
    while ((e = readdir(d)) != NULL && n < max) {
        /* Names in /proc that are not numbers give 0 and are skipped. A process that disappears
           during the scan makes stat_field return -1, which matches no parent. Zombies still have
           a stat file and are therefore listed. */
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid > 0 && stat_field(pid, 4) == self)
            out[n++] = pid;
    }
    closedir(d);
    return n;
}

/* Returns the first process found whose parent is the given pid, in /proc order, or 0 if there is
   none. It works for processes that are not children of the harness, which the wait calls cannot
   see. */
static pid_t child_of(pid_t parent)
{
    DIR *d = opendir("/proc");
    if (!d)
        return 0;
    pid_t found = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        pid_t pid = (pid_t)atoi(e->d_name);
        if (pid > 0 && stat_field(pid, 4) == parent) {
            found = pid;
            break;
        }
    }
    closedir(d);
    return found;
}

static void reap_all_nohang(void)
{
    while (waitpid(-1, NULL, WNOHANG) > 0)
        ;
}

/* Ends every process left: SIGTERM, then SIGKILL, each by pid. */
static void cleanup(void)
{
    pid_t kids[256];
    /* The scan is repeated because ending a supervisor hands its children to the harness, where
       they show up in a later round. Rounds 0 to 19 send SIGTERM, about half a second at 25 ms
       each, and rounds 20 to 39 send SIGKILL, so the whole effort stays near one second. */
    for (int round = 0; round < 40; round++) {
        reap_all_nohang();
        int n = my_children(kids, 256);
        if (n == 0) {
            /* An empty scan is not enough to stop, since opendir may have failed or a child may
               have just been inherited. ECHILD from the kernel is what confirms that nothing is
               left to reap. */
            if (waitpid(-1, NULL, WNOHANG) < 0 && errno == ECHILD)
                return;
            sleep_ns(5000000);
            continue;
        }
        for (int i = 0; i < n; i++)
            kill(kids[i], round < 20 ? SIGTERM : SIGKILL);
        sleep_ns(25000000);
    }
    reap_all_nohang();
}

static int expired(void)
{
    return deadline_ns > 0 && now_ns() > deadline_ns;
}

/* Sleeps for up to ns, or less if a child changes state. SIGCHLD has to be blocked, as main does:
   one that arrived before this call then stays pending and ends the wait at once. Several exits
   can merge into one signal, so callers check all children after waking. */
static void wait_chld(long long ns)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    struct timespec t = {ns / 1000000000LL, ns % 1000000000LL};
    sigtimedwait(&set, NULL, &t);
}

/* Runs in the forked child, hence _exit: exit would flush stdio buffers copied from the harness a
   second time. If fd was closed, open may return that very number, and then closing f would undo
   the redirection. */
static void redirect(int fd, const char *path, int flags)
{
    int f = open(path, flags, 0644);
    if (f < 0) {
        perror(path);
        _exit(126);
    }
    if (f != fd) {
        dup2(f, fd);
        close(f);
    }
}

/* Starts argv with in and out as its stdin and stdout. A negative in means /dev/null; a negative
   out means appending to out_path, or /dev/null without one. Stderr is inherited. The child exits
   with 126 if a redirection fails and 127 if the program cannot be executed. */
static pid_t spawn(char **argv, int in, int out, const char *out_path)
{
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        exit(1);
    }
    if (pid == 0) {
        /* The signal mask survives exec, so the SIGCHLD block set in main is lifted here;
           otherwise the measured program would start with it blocked. */
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        if (in >= 0)
            dup2(in, 0);
        else
            redirect(0, "/dev/null", O_RDONLY);
        if (out >= 0)
            dup2(out, 1);
        else if (out_path)
            redirect(1, out_path, O_WRONLY | O_APPEND | O_CREAT);
        else
            redirect(1, "/dev/null", O_WRONLY);
        if (in > 2)
            close(in);
        if (out > 2)
            close(out);
        execvp(argv[0], argv);
        perror(argv[0]);
        _exit(127);
    }
    return pid;
}

/* Counts the system calls of target: perf stat (tracepoints, the target
 * runs undisturbed), or strace -c with BENCH_COUNTER=strace. */
static pid_t spawn_perf(pid_t target, const char *events, const char *out)
{
    char pidtext[32];
    snprintf(pidtext, sizeof pidtext, "%d", (int)target);
    const char *counter = getenv("BENCH_COUNTER");
    if (counter && strcmp(counter, "strace") == 0) {
        char *argv[] = {"strace", "-c", "-o", (char *)out, "-p", pidtext, NULL};
        return spawn(argv, -1, -1, NULL);
    }
    char *argv[] = {"perf", "stat", "-x", ",", "-e", (char *)events, "-p",
                    pidtext, "-o", (char *)out, NULL};
    return spawn(argv, -1, -1, NULL);
}

/* Waits (bounded) for the invoker to return and the pid file to name the
 * supervisor. */
static pid_t wait_pidfile(pid_t invoker, const char *pidfile, int *status)
{
    int st = 0;
    /* The invoker is reaped first and its exit status kept, with death by signal n recorded as 128
       + n. Only then is the pid file polled, each millisecond, as the supervisor may write it
       after the invoker has gone. A return of 0 means the deadline passed. */
    while (!expired()) {
        pid_t r = waitpid(invoker, &st, WNOHANG);
        if (r == invoker) {
            *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        wait_chld(2000000);
    }
    while (!expired()) {
        pid_t pid = read_pidfile(pidfile);
        if (pid > 0)
            return pid;
        sleep_ns(1000000);
    }
    return 0;
}

static int cmd_run(int argc, char **argv)
{
    const char *out_path = NULL, *pidfile = NULL, *gate = NULL, *perfout = NULL;
    int opt;
    /* The leading '+' stops option parsing at the first plain argument, so the options of the
       measured command are left alone. */
    while ((opt = getopt(argc, argv, "+t:o:P:g:c:")) != -1) {
        switch (opt) {
        case 't': deadline_ns = now_ns() + atoll(optarg) * 1000000000LL; break;
        case 'o': out_path = optarg; break;
        case 'P': pidfile = optarg; break;
        case 'g': gate = optarg; break;
        case 'c': perfout = optarg; break;
        default: return 2;
        }
    }
    char **a = argv + optind, **b = NULL;
    /* The separator is overwritten with NULL, which splits one array into two argument vectors: "a
       x | b y" becomes {a, x, NULL} and {b, y, NULL}. */
    for (char **p = a; *p; p++)
        if (strcmp(*p, "|") == 0) {
            *p = NULL;
            b = p + 1;
            break;
        }
    if (!a[0])
        return 2;

    long long t0 = now_ns();
    pid_t pa, pb = 0, relay = 0, invoker = 0, perf = 0;
    int status = 0;
    if (b) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
            return 1;
        pa = spawn(a, -1, p[1], NULL);
        pb = spawn(b, p[0], -1, NULL);
        /* The harness must give up both pipe ends. If it kept the write end open, B would not see
           end of file when A exits. */
        close(p[0]);
        close(p[1]);
        relay = pb;
    } else {
        pa = spawn(a, -1, -1, out_path);
        if (pidfile) {
            invoker = pa;
            relay = wait_pidfile(invoker, pidfile, &status);
            if (relay <= 0) {
                fprintf(stderr, "harness: no supervisor pid in %s\n", pidfile);
                cleanup();
                return 1;
            }
        } else {
            relay = pa;
        }
    }
    if (perfout) {
        perf = spawn_perf(relay, "raw_syscalls:sys_enter,syscalls:sys_enter_read,"
                                 "syscalls:sys_enter_write,syscalls:sys_enter_epoll_wait,"
                                 "syscalls:sys_enter_ioctl,syscalls:sys_enter_poll",
                          perfout);
        /* Gives the counter half a second to attach before the gate lets the load start. */
        sleep_ns(500000000);
    }
    if (gate) {
        int g = -1;
        /* A non-blocking open for writing fails with ENXIO until some process has the FIFO open
           for reading, so this retries each millisecond. Any other error ends the attempts.
           Opening and closing again is the signal itself: the reader's read returns end of file
           and it goes on. */
        while (!expired()) {
            g = open(gate, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (g >= 0 || errno != ENXIO)
                break;
            sleep_ns(1000000);
        }
        if (g >= 0)
            close(g);
        /* The clock restarts here so that the time spent attaching the counter is not part of
           wall_ns. */
        if (perfout)
            t0 = now_ns();
    }

    long long hwm = 0, cpu = -1, ticks = -1, syscr = -1, syscw = -1, maxrss = -1;
    long long t_last = t0;
    int relay_done = 0, timed_out = 0;
    for (;;) {
        if (!relay_done) {
            /* VmHWM is gone once the process has exited, so it is sampled on each pass while the
               relay lives and the largest value kept. A missing field reads as -1 and cannot lower
               hwm. */
            long long h = proc_field(relay, "status", "VmHWM");
            if (h > hwm)
                hwm = h;
        }
        siginfo_t si;
        for (;;) {
            /* With WNOHANG and no exited child, waitid succeeds without naming one. Clearing si
               first makes a zero si_pid a dependable sign of that case. */
            memset(&si, 0, sizeof si);
            /* WNOWAIT leaves the child a zombie, so the /proc reads below still find it; the wait4
               further down is what reaps it. Reversing the two would turn these figures into -1. */
            if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) < 0 || si.si_pid == 0)
                break;
            pid_t pid = si.si_pid;
            long long t = now_ns();
            if (pid == relay) {
                cpu = proc_cpu_ns(pid);
                ticks = proc_ticks(pid);
                syscr = proc_field(pid, "io", "syscr");
                syscw = proc_field(pid, "io", "syscw");
                relay_done = 1;
                /* SIGINT makes the counter stop and write its results, where a harder signal could
                   lose them. */
                if (perf > 0)
                    kill(perf, SIGINT);
            }
            struct rusage ru;
            int st;
            wait4(pid, &st, 0, &ru);
            if (pid == relay)
                maxrss = ru.ru_maxrss;
            if (pid == invoker && status == 0)
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            /* The counter's own exit does not move t_last, so the wall time ends with the last
               process that belongs to the measured work. */
            if (pid == perf)
                perf = 0;
            else
                t_last = t;
            /* The first non-zero status is kept. If A exits 0 and B exits 3, the line reports 3; a
               later failure would not replace it. */
            if ((pid == pa || pid == pb) && pid != invoker && WIFEXITED(st) &&
                WEXITSTATUS(st) != 0 && status == 0)
                status = WEXITSTATUS(st);
        }
        /* The inner loop ends both when nobody has exited yet and when no child exists. This
           second call tells the two apart: ECHILD means that all are gone, inherited ones
           included. */
        if (waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD)
            break;
        if (expired()) {
            timed_out = 1;
            break;
        }
        wait_chld(10000000);
    }
    cleanup();
    printf("wall_ns=%lld cpu_ns=%lld ticks=%lld hwm_kb=%lld maxrss_kb=%lld "
           "syscr=%lld syscw=%lld status=%d timeout=%d\n",
           t_last - t0, cpu, ticks, hwm, maxrss, syscr, syscw, status, timed_out);
    return timed_out ? 1 : 0;
}

/* Returns the pid to observe: the spawned process itself, or with a pid file the process named
   there after the invoker returned. The result is 0 if the deadline passes first. */
static pid_t start_supervisor(char **cmd, const char *pidfile)
{
    pid_t pa = spawn(cmd, -1, -1, NULL);
    if (!pidfile)
        return pa;
    int status = 0;
    return wait_pidfile(pa, pidfile, &status);
}

static pid_t wait_child_of(pid_t sup)
{
    while (!expired()) {
        pid_t c = child_of(sup);
        if (c > 0)
            return c;
        sleep_ns(2000000);
    }
    return 0;
}

/* Memory of pid in kB: unique (Private_Clean + Private_Dirty), Pss, Rss. */
static void proc_footprint(pid_t pid, long long *unique, long long *pss, long long *rss)
{
    long long clean = proc_field(pid, "smaps_rollup", "Private_Clean");
    long long dirty = proc_field(pid, "smaps_rollup", "Private_Dirty");
    *unique = clean < 0 || dirty < 0 ? -1 : clean + dirty;
    *pss = proc_field(pid, "smaps_rollup", "Pss");
    *rss = proc_field(pid, "smaps_rollup", "Rss");
}

/* SIGTERM, or for daemontools and runit "down, then exit" on the control
 * FIFO when there is one. */
static void stop_through(pid_t sup, int control_fd)
{
    if (control_fd >= 0) {
        if (write(control_fd, "dx", 2) != 2)
            perror("control");
        close(control_fd);
    } else {
        kill(sup, SIGTERM);
    }
}

static void stop_supervisor(pid_t sup, const char *control)
{
    int fd = control ? open(control, O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (control && fd < 0)
        perror(control);
    stop_through(sup, fd);
}

static int cmd_idle(int argc, char **argv)
{
    const char *pidfile = NULL, *perfout = NULL, *control = NULL;
    double secs = 10;
    int opt, childless = 0;
    while ((opt = getopt(argc, argv, "+w:nP:x:c:")) != -1) {
        switch (opt) {
        case 'x': control = optarg; break;
        case 'w': secs = atof(optarg); break;
        case 'n': childless = 1; break;
        case 'P': pidfile = optarg; break;
        case 'c': perfout = optarg; break;
        default: return 2;
        }
    }
    deadline_ns = now_ns() + (long long)((secs + 20) * 1e9);
    pid_t sup = start_supervisor(argv + optind, pidfile);
    if (sup <= 0 || (!childless && wait_child_of(sup) <= 0)) {
        fprintf(stderr, "harness: supervisor or child did not start\n");
        cleanup();
        return 1;
    }
    sleep_ns(1000000000);
    pid_t perf = perfout ? spawn_perf(sup, "raw_syscalls:sys_enter", perfout) : 0;
    sleep_ns(500000000);
    long long t1 = proc_ticks(sup);
    long long c1 = proc_field(sup, "status", "voluntary_ctxt_switches") +
                   proc_field(sup, "status", "nonvoluntary_ctxt_switches");
    sleep_ns((long long)(secs * 1e9));
    long long t2 = proc_ticks(sup);
    long long c2 = proc_field(sup, "status", "voluntary_ctxt_switches") +
                   proc_field(sup, "status", "nonvoluntary_ctxt_switches");
    long long unique, pss, rss;
    proc_footprint(sup, &unique, &pss, &rss);
    if (perf > 0) {
        kill(perf, SIGINT);
        waitpid(perf, NULL, 0);
    }
    stop_supervisor(sup, control);
    cleanup();
    printf("ticks=%lld ctxt=%lld unique_kb=%lld pss_kb=%lld rss_kb=%lld\n", t2 - t1,
           c2 - c1, unique, pss, rss);
    return 0;
}

static int pidfd_open(pid_t pid)
{
    return (int)syscall(SYS_pidfd_open, pid, 0);
}

static int cmd_stop(int argc, char **argv)
{
    const char *pidfile = NULL, *control = NULL;
    int opt;
    while ((opt = getopt(argc, argv, "+P:x:")) != -1) {
        if (opt == 'P')
            pidfile = optarg;
        else if (opt == 'x')
            control = optarg;
        else
            return 2;
    }
    deadline_ns = now_ns() + 20 * 1000000000LL;
    pid_t sup = start_supervisor(argv + optind, pidfile);
    pid_t child = sup > 0 ? wait_child_of(sup) : 0;
    if (child <= 0) {
        fprintf(stderr, "harness: supervisor or child did not start\n");
        cleanup();
        return 1;
    }
    sleep_ns(200000000);
    struct pollfd fds[2] = {{pidfd_open(sup), POLLIN, 0}, {pidfd_open(child), POLLIN, 0}};
    if (fds[0].fd < 0 || fds[1].fd < 0) {
        perror("pidfd_open");
        cleanup();
        return 1;
    }
    int control_fd = -1;
    if (control && (control_fd = open(control, O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
        perror(control);
        cleanup();
        return 1;
    }
    long long t0 = now_ns();
    stop_through(sup, control_fd);
    int left = 2;
    long long t1 = t0;
    while (left > 0) {
        int n = poll(fds, 2, 5000);
        if (n <= 0)
            break;
        for (int i = 0; i < 2; i++)
            if (fds[i].fd >= 0 && fds[i].revents) {
                close(fds[i].fd);
                fds[i].fd = -1;
                left--;
            }
        t1 = now_ns();
    }
    cleanup();
    if (left > 0) {
        fprintf(stderr, "harness: not stopped within 5 s\n");
        printf("stop_ns=-1\n");
        return 1;
    }
    printf("stop_ns=%lld\n", t1 - t0);
    return 0;
}

static int cmd_start(int argc, char **argv)
{
    (void)argc;
    deadline_ns = now_ns() + 10 * 1000000000LL;
    /* Taken before the fork, so the result covers fork, exec and the whole run of the command. A
       command ended by a signal is reported with status -1. */
    long long t0 = now_ns();
    char **cmd = argv + 1;
    if (*cmd && strcmp(*cmd, "--") == 0)
        cmd++;
    pid_t pid = spawn(cmd, -1, -1, NULL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        ;
    long long t1 = now_ns();
    cleanup();
    printf("start_ns=%lld status=%d\n", t1 - t0, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    return 0;
}

static int cmd_restart(int argc, char **argv)
{
    const char *pidfile = NULL, *stamps = NULL;
    int n = 5, opt;
    while ((opt = getopt(argc, argv, "+n:P:f:")) != -1) {
        switch (opt) {
        case 'n': n = atoi(optarg); break;
        case 'P': pidfile = optarg; break;
        case 'f': stamps = optarg; break;
        default: return 2;
        }
    }
    if (!pidfile || !stamps)
        return 2;
    /* Allows 3 seconds for each of the n + 1 starts plus 5 spare: n = 5 gives 6 * 3 + 5 = 23
       seconds. */
    deadline_ns = now_ns() + (long long)(n + 1) * 3 * 1000000000LL + 5000000000LL;
    pid_t sup = start_supervisor(argv + optind, pidfile);
    if (sup <= 0) {
        cleanup();
        return 1;
    }
    static char buf[1 << 16];
    int starts = 0;
    /* n gaps need n + 1 starts, because the first start has no earlier end. The file is read
       afresh on each pass, so the count is reset and not accumulated. */
    while (!expired() && starts < n + 1) {
        starts = 0;
        if (read_text(stamps, buf, sizeof buf) > 0)
            for (char *p = buf; (p = strstr(p, "S ")) != NULL; p++)
                starts++;
        sleep_ns(5000000);
    }
    kill(sup, SIGTERM);
    cleanup();
    /* Read again once all processes are gone, so the stamps no longer change while strtok cuts up
       the buffer. Starts that came after the loop ended are included, so more than n gaps may be
       printed. */
    if (read_text(stamps, buf, sizeof buf) <= 0)
        return 1;
    long long end = -1;
    printf("gaps_ns=");
    int first = 1;
    /* Each S line is measured against the latest E line before it. "S 100", "E 150", "S 1150"
       prints one gap, 1000; the opening S is passed over because end is still -1. */
    for (char *line = strtok(buf, "\n"); line; line = strtok(NULL, "\n")) {
        long long t = atoll(line + 2);
        if (line[0] == 'E')
            end = t;
        else if (line[0] == 'S' && end >= 0) {
            printf("%s%lld", first ? "" : ",", t - end);
            first = 0;
        }
    }
    printf("\n");
    return starts < n + 1;
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: harness run|idle|stop|start|restart ...\n");
        return 2;
    }
    /* Must come before the first spawn, or a supervisor that detaches early would be handed to
       another process and could not be waited for. */
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &set, NULL);
    /* A write to a control FIFO whose reader has gone then fails with an error instead of ending
       the harness. */
    signal(SIGPIPE, SIG_IGN);
    const char *mode = argv[1];
    /* Drops the program name so that the mode word takes the place of argv[0], which getopt skips
       when it starts at index 1. */
    argv++;
    argc--;
    optind = 1;
    if (strcmp(mode, "run") == 0)
        return cmd_run(argc, argv);
    if (strcmp(mode, "idle") == 0)
        return cmd_idle(argc, argv);
    if (strcmp(mode, "stop") == 0)
        return cmd_stop(argc, argv);
    if (strcmp(mode, "start") == 0)
        return cmd_start(argc, argv);
    if (strcmp(mode, "restart") == 0)
        return cmd_restart(argc, argv);
    fprintf(stderr, "harness: unknown mode %s\n", mode);
    return 2;
}
