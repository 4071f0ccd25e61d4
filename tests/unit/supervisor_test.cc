// The supervisor in-process: SIGTERM in each mode, reaping, the restart
// pause, the child's streams. Signal state is per process, so every case
// runs in a forked child and reports through its exit status and stderr.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "orvand.h"
#include "support.h"

namespace {

// A line of /proc/PID/status, without its name; "" when there is none.
std::string status_line(pid_t pid, const char *name)
{
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    std::string key = std::string("\n") + name + ":";
    size_t at = status.find(key);
    if (at == std::string::npos)
        return "";
    size_t start = status.find_first_not_of(" \t", at + key.size());
    size_t end = status.find('\n', start);
    return status.substr(start, end - start);
}

// Ended (a zombie, or reaped already).
bool has_ended(pid_t pid)
{
    std::string state = status_line(pid, "State");
    return state.empty() || state[0] == 'Z' || state[0] == 'X';
}

// SIGNO is pending for PID, to its thread or to the process.
bool signal_pending(pid_t pid, int signo)
{
    unsigned long long bit = 1ULL << (signo - 1);
    unsigned long long thread = strtoull(status_line(pid, "SigPnd").c_str(), nullptr, 16);
    unsigned long long process = strtoull(status_line(pid, "ShdPnd").c_str(), nullptr, 16);
    return ((thread | process) & bit) != 0;
}

// The children of PID, as the kernel lists them.
std::string children_of(pid_t pid)
{
    std::string task = std::to_string(pid);
    return read_file("/proc/" + task + "/task/" + task + "/children");
}

// PID is inside the system call NR.
bool in_system_call(pid_t pid, long nr)
{
    std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind(std::to_string(nr) + " ", 0) == 0;
}

// PID waits in the event queue.
bool waiting_for_events(pid_t pid)
{
    return in_system_call(pid, SYS_epoll_wait) || in_system_call(pid, SYS_epoll_pwait);
}

bool file_has(const std::string &path, const std::string &text)
{
    return read_file(path).find(text) != std::string::npos;
}

size_t count_of(const std::string &text, const std::string &word)
{
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1))
        n++;
    return n;
}

// A shell command line that waits (20 s at most) for the file PATH.
std::string wait_for_file(const std::string &path)
{
    return "i=0; while [ ! -e '" + path + "' ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done";
}

// Where a command must be before the SIGTERMs come.
enum stop_point {
    CHILD_RUNNING,    // the child runs and traps SIGTERM
    CHILD_GONE,       // the child has ended; a descendant holds the pipe
    IN_RESTART_PAUSE, // the child has ended; the supervisor waits to restart
};

struct sigterm_case {
    const char *name;
    stop_point point;
    bool restart;
    int sigterms;
};

void PrintTo(const sigterm_case &c, std::ostream *os) { *os << c.name; }

const sigterm_case sigterm_cases[] = {
    {"RunningOnce", CHILD_RUNNING, false, 1},
    {"RunningThrice", CHILD_RUNNING, false, 3},
    {"RestartingOnce", CHILD_RUNNING, true, 1},
    {"RestartingThrice", CHILD_RUNNING, true, 3},
    {"ChildGoneOnce", CHILD_GONE, false, 1},
    {"ChildGoneThrice", CHILD_GONE, false, 3},
    {"PauseOnce", IN_RESTART_PAUSE, true, 1},
    {"PauseThrice", IN_RESTART_PAUSE, true, 3},
};

class SupervisorSigterm : public testing::TestWithParam<sigterm_case> {
protected:
    void TearDown() override
    {
        // The descendant of the CHILD_GONE case is nobody's child here.
        std::string pid = read_file(dir_ / "descendant.pid");
        if (pid != "(missing)" && atoi(pid.c_str()) > 0)
            kill(atoi(pid.c_str()), SIGKILL);
    }

    // The command for the case: it notes each start ("ready") in the
    // output and each SIGTERM that reaches it ("TERM").
    std::string script() const
    {
        std::string go = wait_for_file(dir_ / "go");
        switch (GetParam().point) {
        case CHILD_RUNNING:
            // A trap runs between two commands: a tick after a SIGTERM
            // shows that any trap it caused has run.
            return "trap 'echo TERM' TERM; echo ready; i=0; while [ ! -e '" + dir_ / "go" +
                   "' ] && [ $i -lt 1000 ]; do sleep 0.02; echo tick; i=$((i+1)); done";
        case CHILD_GONE:
            return "(trap 'echo TERM >> " + dir_ / "descendant" + "' TERM; " + go + ") & echo $! > " +
                   dir_ / "descendant.pid" + "; echo ready";
        case IN_RESTART_PAUSE:
            return "echo ready";
        }
        return "";
    }

    // The moment the case is about: the first SIGTERM goes after it.
    void wait_for_stop_point(pid_t supervisor) const
    {
        ASSERT_TRUE(eventually([&] { return file_has(dir_ / "out", "ready"); }));
        if (GetParam().point != CHILD_RUNNING) {
            ASSERT_TRUE(eventually([&] { return children_of(supervisor).empty(); }));
        }
        if (GetParam().point == IN_RESTART_PAUSE) {
            ASSERT_TRUE(eventually([&] { return in_system_call(supervisor, SYS_rt_sigtimedwait); }));
        }
    }

    // Each SIGTERM is sent once the one before has been taken and acted
    // on, and whatever it made reach the child has been seen by the child.
    void send_sigterms(pid_t supervisor) const
    {
        std::string out = dir_ / "out";
        for (int i = 0; i < GetParam().sigterms; i++) {
            if (kill(supervisor, SIGTERM) < 0)
                break;
            ASSERT_TRUE(eventually([&] {
                return has_ended(supervisor) ||
                       (!signal_pending(supervisor, SIGTERM) && waiting_for_events(supervisor));
            }));
            if (GetParam().point != CHILD_RUNNING)
                continue;
            if (i == 0) {
                ASSERT_TRUE(eventually([&] { return file_has(out, "TERM"); }));
            }
            size_t ticks = count_of(read_file(out), "tick");
            ASSERT_TRUE(eventually([&] { return count_of(read_file(out), "tick") >= ticks + 2; }));
        }
    }

    scoped_temp_dir dir_;
};

TEST_P(SupervisorSigterm, OneReachesTheChildAndTheRunEnds)
{
    const sigterm_case &c = GetParam();
    std::string out = dir_ / "out";
    std::string command = script();
    child_outcome got = run_in_child(
        [&] {
            run_state state;
            std::vector<char *> argv = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                                        command.data(), nullptr};
            state.command_argv = argv.data();
            state.title = "sh";
            state.no_close = 0;
            state.output_file = out.c_str();
            state.restart_wanted = c.restart;
            state.restart_delay_secs = 30;
            state.run_mode = RUN_SUPERVISE;
            open_output_destinations(&state);
            supervise(&state);
            return state.restart_wanted ? 3 : 0;
        },
        [&](pid_t supervisor) {
            wait_for_stop_point(supervisor);
            send_sigterms(supervisor);
            // Without a running child nothing is left to wait for.
            if (c.point != CHILD_RUNNING) {
                EXPECT_TRUE(eventually([&] { return has_ended(supervisor); }));
            }
            write_file(dir_ / "go", "");
        });
    EXPECT_EQ(0, got.status) << "signal " << got.signal;
    EXPECT_EQ("", got.err);
    std::string relayed = read_file(out);
    EXPECT_EQ(1u, count_of(relayed, "ready"));
    EXPECT_EQ(c.point == CHILD_RUNNING ? 1u : 0u, count_of(relayed, "TERM"));
    // Only the child is signalled, never a descendant.
    EXPECT_EQ("(missing)", read_file(dir_ / "descendant"));
}

INSTANTIATE_TEST_SUITE_P(Table, SupervisorSigterm, testing::ValuesIn(sigterm_cases),
                         [](const testing::TestParamInfo<sigterm_case> &info) {
                             return std::string(info.param.name);
                         });

// Waits, without reaping, until the child pid has ended.
bool ended_unreaped(pid_t pid)
{
    siginfo_t info = {};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0;
}

// The checks of the reap test, in the child that owns the pid ours.
int reap_ours_and_foreign(pid_t ours)
{
    pid_t foreign = fork();
    if (foreign < 0)
        return 10;
    if (foreign == 0)
        _exit(0);
    run_state state;
    state.run_mode = RUN_SUPERVISE;
    state.child_pid = ours;
    if (!ended_unreaped(foreign))
        return 11;
    reap_child(&state);
    if (state.child_pid != ours || state.run_mode != RUN_SUPERVISE)
        return 12;
    if (waitpid(foreign, nullptr, WNOHANG) != -1 || errno != ECHILD)
        return 13; // the foreign one has been reaped all the same
    // Nothing has ended: nothing changes.
    reap_child(&state);
    if (state.child_pid != ours || state.run_mode != RUN_SUPERVISE)
        return 14;
    kill(ours, SIGKILL);
    if (!ended_unreaped(ours))
        return 15;
    reap_child(&state);
    if (state.child_pid != -1 || state.run_mode != RUN_CHILD_GONE)
        return 16;
    return 0;
}

// A child that is not ours is reaped and changes nothing; ours then ends
// the cycle's child.
TEST(ReapChild, ForeignChildIgnoredOwnChildEndsTheCycle)
{
    child_outcome got = run_in_child([] {
        pid_t ours = fork();
        if (ours == 0) {
            pause();
            _exit(0);
        }
        if (ours < 0)
            return 10;
        int result = reap_ours_and_foreign(ours);
        kill(ours, SIGKILL);
        return result;
    });
    EXPECT_EQ(0, got.status);
    EXPECT_EQ("", got.err);
}

// A signal pending before the pause, or sent during it.
struct pause_case {
    const char *name;
    int signo;       // 0: none
    bool during;     // sent once the supervisor waits, else pending before
    int delay_secs;
    bool ends_early; // the pause ends at once, no restart wanted
};

void PrintTo(const pause_case &c, std::ostream *os) { *os << c.name; }

const pause_case pause_cases[] = {
    {"NothingWaitsTheDelay", 0, false, 1, false},
    {"PendingSigtermEndsIt", SIGTERM, false, 30, true},
    {"SigtermDuringEndsIt", SIGTERM, true, 30, true},
    {"PendingSighupReopensAndWaits", SIGHUP, false, 1, false},
    {"SighupDuringReopensAndWaits", SIGHUP, true, 1, false},
};

class RestartPause : public testing::TestWithParam<pause_case> {};

TEST_P(RestartPause, EndsAsTheSignalSays)
{
    const pause_case &c = GetParam();
    scoped_temp_dir dir;
    std::string out = dir / "out";
    child_outcome got = run_in_child(
        [&] {
            sigset_t events;
            sigemptyset(&events);
            sigaddset(&events, SIGHUP);
            sigaddset(&events, SIGTERM);
            sigprocmask(SIG_BLOCK, &events, nullptr);
            run_state state;
            state.output_file = out.c_str();
            state.reopen_on_sighup = true;
            state.restart_wanted = true;
            state.restart_delay_secs = c.delay_secs;
            open_output_destinations(&state);
            // A reopen shows as a new file at the path.
            if (rename(out.c_str(), (out + ".1").c_str()) < 0)
                return 10;
            if (c.signo != 0 && !c.during)
                raise(c.signo);
            struct timespec start;
            clock_gettime(CLOCK_MONOTONIC, &start);
            restart_pause(&state);
            double waited = static_cast<double>(ms_since(start)) / 1000;
            bool reopened = access(out.c_str(), F_OK) == 0;
            fprintf(stdout, "waited %.3f restart %d reopened %d\n", waited,
                    state.restart_wanted ? 1 : 0, reopened ? 1 : 0);
            return 0;
        },
        [&](pid_t pausing) {
            if (!c.during)
                return;
            ASSERT_TRUE(eventually([&] { return in_system_call(pausing, SYS_rt_sigtimedwait); }));
            kill(pausing, c.signo);
        });
    ASSERT_EQ(0, got.status) << got.err;
    EXPECT_EQ("", got.err);
    double waited = -1;
    int restart = -1, reopened = -1;
    ASSERT_EQ(3, sscanf(got.out.c_str(), "waited %lf restart %d reopened %d", &waited,
                        &restart, &reopened))
        << got.out;
    EXPECT_EQ(c.ends_early ? 0 : 1, restart);
    EXPECT_EQ(c.signo == SIGHUP ? 1 : 0, reopened);
    if (c.ends_early) {
        EXPECT_LT(waited, 10.0);
    } else {
        // The whole delay, however a SIGHUP cut into it.
        EXPECT_GE(waited, c.delay_secs - 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RestartPause, testing::ValuesIn(pause_cases),
                         [](const testing::TestParamInfo<pause_case> &info) {
                             return std::string(info.param.name);
                         });

// A signal to forward that came while no child was alive is dropped, not
// passed to the child as it starts, where it would find no trap yet; one
// that comes once the child runs reaches it.
TEST(ForwardSignals, OneFromBeforeTheStartIsDroppedALaterOneGoesOn)
{
    scoped_temp_dir dir;
    std::string out = dir / "out";
    std::string command = "trap 'echo got USR1' USR1; echo ready; " +
                          wait_for_file(dir / "go") + "; echo done";
    child_outcome got = run_in_child(
        [&] {
            run_state state;
            save_invoker_signals(&state);
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            sigprocmask(SIG_BLOCK, &usr1, nullptr);
            raise(SIGUSR1);
            std::vector<char *> argv = {const_cast<char *>("sh"),
                                        const_cast<char *>("-c"),
                                        command.data(), nullptr};
            state.command_argv = argv.data();
            state.title = "sh";
            state.no_close = 0;
            state.output_file = out.c_str();
            state.forward_signal_mask = 1U << SIGUSR1;
            state.run_mode = RUN_SUPERVISE;
            open_output_destinations(&state);
            supervise(&state);
            return 0;
        },
        [&](pid_t supervisor) {
            ASSERT_TRUE(eventually([&] { return file_has(out, "ready"); }));
            kill(supervisor, SIGUSR1);
            EXPECT_TRUE(eventually([&] { return file_has(out, "got USR1"); }));
            write_file(dir / "go", "");
        });
    EXPECT_EQ(0, got.status) << "signal " << got.signal;
    EXPECT_EQ("", got.err);
    EXPECT_EQ("ready\ngot USR1\ndone\n", read_file(out));
}

// Where the invoker's closed streams put the pipe's ends.
struct attach_case {
    const char *name;
    int read_at;  // -1: wherever pipe2 puts it
    int write_at; // -1: wherever pipe2 puts it
};

void PrintTo(const attach_case &c, std::ostream *os) { *os << c.name; }

const attach_case attach_cases[] = {
    {"NeitherOnAStream", -1, -1},
    {"WriteEndIsStdout", -1, STDOUT_FILENO},
    {"WriteEndIsStderr", -1, STDERR_FILENO},
    // stdout and stderr both closed: pipe2 takes 1 and 2.
    {"ReadEndStdoutWriteEndStderr", STDOUT_FILENO, STDERR_FILENO},
};

// Moves fd to target (close-on-exec, as pipe2 made it) unless target is -1.
int move_fd(int fd, int target)
{
    if (target < 0 || fd == target)
        return fd;
    if (dup3(fd, target, O_CLOEXEC) < 0)
        return -1;
    close(fd);
    return target;
}

class AttachChildOutput : public testing::TestWithParam<attach_case> {};

// After the attachment stdout and stderr are the pipe and survive exec;
// nothing else of the pipe is left open.
TEST_P(AttachChildOutput, BothStreamsReachThePipe)
{
    const attach_case &c = GetParam();
    child_outcome got = run_in_child([&] {
        // Reports go to a copy of the captured stderr: 1 and 2 are the
        // case's to take.
        int report = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 10);
        if (report < 0)
            return 10;
        if (c.read_at >= 0) {
            close(STDOUT_FILENO);
            close(STDERR_FILENO);
        }
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) < 0)
            return 11;
        if (c.read_at >= 0 && (ends[0] != c.read_at || ends[1] != c.write_at))
            return 12;
        ends[1] = move_fd(ends[1], c.write_at);
        // The test's own view of the pipe, apart from the supervisor's.
        int reader = fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
        if (reader < 0 || ends[1] < 0)
            return 13;
        run_state state;
        state.pipe_read_fd = ends[0];
        state.pipe_write_fd = ends[1];
        attach_child_output(&state);
        struct stat pipe_st, st;
        fstat(reader, &pipe_st);
        for (int stream : {STDOUT_FILENO, STDERR_FILENO}) {
            if (fstat(stream, &st) < 0 || st.st_ino != pipe_st.st_ino) {
                dprintf(report, "fd %d is not the pipe\n", stream);
                return 14;
            }
            if (fcntl(stream, F_GETFD) != 0) {
                dprintf(report, "fd %d is close-on-exec\n", stream);
                return 14;
            }
        }
        // The read end is closed (its number may be a stream again).
        if (state.pipe_read_fd != -1 || (ends[0] > STDERR_FILENO && fcntl(ends[0], F_GETFD) >= 0))
            return 15;
        bool kept = state.pipe_write_fd == STDOUT_FILENO || state.pipe_write_fd == STDERR_FILENO;
        if (!kept && (state.pipe_write_fd != -1 || fcntl(ends[1], F_GETFD) >= 0))
            return 16;
        if (write(STDOUT_FILENO, "o", 1) != 1 || write(STDERR_FILENO, "e", 1) != 1)
            return 17;
        char got_bytes[2];
        if (read(reader, got_bytes, 2) != 2 || memcmp(got_bytes, "oe", 2) != 0)
            return 18;
        return 0;
    });
    EXPECT_EQ(0, got.status);
    EXPECT_EQ("", got.err);
}

INSTANTIATE_TEST_SUITE_P(Table, AttachChildOutput, testing::ValuesIn(attach_cases),
                         [](const testing::TestParamInfo<attach_case> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
