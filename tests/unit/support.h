// The helpers the unit tests share: an argument vector, files, open
// descriptors, a temporary directory, a pipe that closes itself, a
// datagram listener, a run in a forked child with its output captured,
// and the fields of a parsed command line.
#ifndef ORVAND_TESTS_UNIT_SUPPORT_H
#define ORVAND_TESTS_UNIT_SUPPORT_H

#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <ctime>
#include <ftw.h>
#include <poll.h>
#include <initializer_list>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "orvand.h"

// A writable argument vector, as main gets it.
class Args {
  public:
    Args(std::initializer_list<std::string> words) : strings_(words)
    {
        point();
    }
    explicit Args(const std::vector<std::string> &words) : strings_(words)
    {
        point();
    }
    int argc() const
    {
        return static_cast<int>(strings_.size());
    }
    char **argv()
    {
        return pointers_.data();
    }

  private:
    void point()
    {
        for (std::string &s : strings_)
            pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    std::vector<std::string> strings_;
    std::vector<char *> pointers_;
};

// The whole content of a file, or "(missing)".
inline std::string read_file(const std::string &path)
{
    std::string text;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "(missing)";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

inline void write_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, f) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

// Reads fd until end of file, or until nothing arrives for timeout_ms.
inline std::string read_all(int fd, int timeout_ms)
{
    std::string text;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// Waits for one byte on fd, at most timeout_ms; false on timeout or at end
// of file.
inline bool wait_byte(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    char c;
    return poll(&p, 1, timeout_ms) == 1 && read(fd, &c, 1) == 1;
}

// Milliseconds on CLOCK_MONOTONIC since start.
inline long ms_since(const struct timespec &start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 +
           (now.tv_nsec - start.tv_nsec) / 1000000L;
}

// Polls cond every 10 ms until it holds (true) or timeout_ms has passed
// (false).
template <typename Cond>
bool eventually(Cond cond, int timeout_ms = 10000)
{
    for (int waited = 0; !cond(); waited += 10) {
        if (waited >= timeout_ms)
            return false;
        usleep(10000);
    }
    return true;
}

// The descriptors this process has open, or process pid (0: this one).
inline std::set<int> open_fds(pid_t pid = 0)
{
    std::set<int> fds;
    std::string dir =
        pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return fds;
    // Our own listing is not among them.
    int self = pid == 0 ? dirfd(d) : -1;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.' && atoi(e->d_name) != self)
            fds.insert(atoi(e->d_name));
    closedir(d);
    return fds;
}

// A fresh directory under /tmp, removed with everything in it at the end.
class scoped_temp_dir {
public:
    scoped_temp_dir()
    {
        char pattern[] = "/tmp/orvand-unit-XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path_ = pattern;
    }
    ~scoped_temp_dir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    scoped_temp_dir(const scoped_temp_dir &) = delete;
    scoped_temp_dir &operator=(const scoped_temp_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    static int remove_entry(const char *path, const struct stat *, int, struct FTW *)
    {
        // Best effort: a leftover in /tmp must not fail the test.
        (void)remove(path);
        return 0;
    }
    std::string path_;
};

// A pipe whose ends close when it goes out of scope. An end closed early
// is -1.
class scoped_pipe {
public:
    explicit scoped_pipe(int flags = 0)
    {
        if (pipe2(fds_, flags) < 0)
            fds_[0] = fds_[1] = -1;
    }
    ~scoped_pipe()
    {
        close_read();
        close_write();
    }
    scoped_pipe(const scoped_pipe &) = delete;
    scoped_pipe &operator=(const scoped_pipe &) = delete;

    bool ok() const { return fds_[0] >= 0; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_end(0); }
    void close_write() { close_end(1); }

private:
    void close_end(int i)
    {
        if (fds_[i] >= 0)
            close(fds_[i]);
        fds_[i] = -1;
    }
    int fds_[2];
};

// A datagram socket bound to a fresh name, a path in dir or an abstract
// one, closed when it goes out of scope; name() spells it as
// NOTIFY_SOCKET does ("@" for the leading NUL of an abstract name).
class scoped_dgram_listener {
  public:
    explicit scoped_dgram_listener(const std::string &dir = "")
    {
        static int count;
        name_ = dir.empty() ? "@orvand-unit-" : dir + "/listener-";
        name_ += std::to_string(getpid()) + "-" + std::to_string(++count);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        name_.copy(addr.sun_path, sizeof addr.sun_path - 1);
        if (dir.empty())
            addr.sun_path[0] = '\0';
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // A path with its NUL, an abstract name without one.
        socklen_t len = static_cast<socklen_t>(
            offsetof(struct sockaddr_un, sun_path) + name_.size() +
            (dir.empty() ? 0 : 1));
        if (fd_ >= 0 &&
            bind(fd_, reinterpret_cast<struct sockaddr *>(&addr), len) < 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~scoped_dgram_listener()
    {
        if (fd_ >= 0)
            close(fd_);
        if (name_[0] == '/')
            unlink(name_.c_str());
    }
    scoped_dgram_listener(const scoped_dgram_listener &) = delete;
    scoped_dgram_listener &operator=(const scoped_dgram_listener &) = delete;
    bool ok() const
    {
        return fd_ >= 0;
    }
    int fd() const
    {
        return fd_;
    }
    const std::string &name() const
    {
        return name_;
    }
    // The next datagram, or "(none)" when none comes within timeout_ms.
    std::string next(int timeout_ms = 5000)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        char buf[4096];
        ssize_t n = poll(&p, 1, timeout_ms) == 1 ? recv(fd_, buf, sizeof buf, 0) : -1;
        return n < 0 ? "(none)" : std::string(buf, static_cast<size_t>(n));
    }

  private:
    std::string name_;
    int fd_ = -1;
};

// How a run in a child ended and what it wrote.
struct child_outcome {
    int status = -1; // exit status, or -1 when it did not exit normally
    int signal = 0;  // the signal that ended it, if one did
    std::string out;
    std::string err;
};

// Runs fn in a forked child whose stdout and stderr are pipes, then exits
// it with fn's result. The parent meanwhile calls during(pid), then reads
// until the child has closed both pipes or nothing came for timeout_ms;
// then it kills the child by its pid in any case and reaps it.
template <typename Fn, typename During>
child_outcome run_in_child(Fn fn, During during, int timeout_ms = 10000)
{
    child_outcome outcome;
    scoped_pipe out, err;
    if (!out.ok() || !err.ok())
        return outcome;
    // Nothing buffered may be written a second time by the child.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return outcome;
    if (pid == 0) {
        dup2(out.write_end(), STDOUT_FILENO);
        dup2(err.write_end(), STDERR_FILENO);
        out.close_read();
        err.close_read();
        out.close_write();
        err.close_write();
        int status = fn();
        fflush(nullptr);
        _exit(status);
    }
    out.close_write();
    err.close_write();
    during(pid);
    struct pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
    std::string *texts[2] = {&outcome.out, &outcome.err};
    int open_ends = 2;
    while (open_ends > 0 && poll(fds, 2, timeout_ms) > 0) {
        for (int i = 0; i < 2; i++) {
            if (fds[i].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                texts[i]->append(buf, static_cast<size_t>(n));
                continue;
            }
            fds[i].fd = -1;
            open_ends--;
        }
    }
    kill(pid, SIGKILL); // nothing once it has exited; ends a stuck one
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid) {
        if (WIFEXITED(wstatus))
            outcome.status = WEXITSTATUS(wstatus);
        if (WIFSIGNALED(wstatus))
            outcome.signal = WTERMSIG(wstatus);
    }
    return outcome;
}

template <typename Fn>
child_outcome run_in_child(Fn fn, int timeout_ms = 10000)
{
    return run_in_child(fn, [](pid_t) {}, timeout_ms);
}

// Parses a command line that is known to return, in this process; getopt's
// position is reset first, as it carries over between calls.
inline void parse_here(Args &args, run_state *state)
{
    optind = 0;
    parse_options(args.argc(), args.argv(), state);
}

// Parses in a forked child with stdout and stderr captured; a parse that
// returns ends the child with 99.
inline child_outcome parse_in_child(const std::vector<std::string> &words)
{
    return run_in_child([&] {
        Args args(words);
        run_state state;
        parse_here(args, &state);
        return 99;
    });
}

// What parsing made of a command line, field by field; a null string
// reads "(null)".
inline std::string str(const char *s)
{
    return s == nullptr ? "(null)" : s;
}

// Every field parsing may touch, compared one by one.
inline void expect_same_config(const run_state &want, const run_state &got)
{
    EXPECT_EQ(str(want.child_pidfile), str(got.child_pidfile));
    EXPECT_EQ(str(want.supervisor_pidfile), str(got.supervisor_pidfile));
    EXPECT_EQ(str(want.output_file), str(got.output_file));
    EXPECT_EQ(str(want.syslog_tag), str(got.syslog_tag));
    EXPECT_EQ(str(want.title), str(got.title));
    EXPECT_EQ(str(want.user), str(got.user));
    EXPECT_EQ(want.run_mode, got.run_mode);
    EXPECT_EQ(want.no_chdir, got.no_chdir);
    EXPECT_EQ(want.restart_delay_secs, got.restart_delay_secs);
    EXPECT_EQ(want.output_mask, got.output_mask);
    EXPECT_EQ(want.syslog_priority, got.syslog_priority);
    EXPECT_EQ(want.syslog_facility, got.syslog_facility);
    EXPECT_EQ(want.no_close, got.no_close);
    EXPECT_EQ(want.restart_wanted, got.restart_wanted);
    EXPECT_EQ(want.syslog_on, got.syslog_on);
    EXPECT_EQ(want.reopen_on_sighup, got.reopen_on_sighup);
    EXPECT_EQ(want.kill_after_secs, got.kill_after_secs);
    EXPECT_EQ(want.kill_group, got.kill_group);
    EXPECT_EQ(want.stop_signal, got.stop_signal);
    EXPECT_EQ(want.forward_signal_mask, got.forward_signal_mask);
    EXPECT_EQ(want.backoff_max_secs, got.backoff_max_secs);
    EXPECT_EQ(want.min_uptime_secs, got.min_uptime_secs);
    EXPECT_EQ(want.give_up_runs, got.give_up_runs);
    for (int i = 0; i < EXIT_CODE_COUNT / 64; i++)
        EXPECT_EQ(want.no_restart_exit_codes[i], got.no_restart_exit_codes[i])
            << i;
    EXPECT_EQ(want.no_restart_signals, got.no_restart_signals);
    EXPECT_EQ(want.log_exits, got.log_exits);
    EXPECT_EQ(want.exit_with_child, got.exit_with_child);
    EXPECT_EQ(want.in_foreground, got.in_foreground);
    EXPECT_EQ(want.stamp_format, got.stamp_format);
    EXPECT_EQ(want.reopen_moved, got.reopen_moved);
    EXPECT_EQ(want.join_writes, got.join_writes);
    EXPECT_EQ(want.rotate_size, got.rotate_size);
    EXPECT_EQ(want.rotate_keep, got.rotate_keep);
    EXPECT_EQ(want.cgroup_wanted, got.cgroup_wanted);
    EXPECT_EQ(str(want.cgroup_parent), str(got.cgroup_parent));
    EXPECT_EQ(-1, got.pipe_read_fd);
    EXPECT_EQ(-1, got.pipe_write_fd);
    EXPECT_EQ(nullptr, got.supervisor_pid_handle);
    EXPECT_EQ(nullptr, got.child_pid_handle);
    EXPECT_EQ(0, got.child_pid);
}

inline std::vector<std::string> command_of(const run_state &state)
{
    std::vector<std::string> words;
    for (char **p = state.command_argv; p != nullptr && *p != nullptr; p++)
        words.push_back(*p);
    return words;
}

#endif
