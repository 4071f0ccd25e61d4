// Output relay: the destinations of the child's output, and the line
// assembler that cuts it into lines.
#include <cassert>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "host/close_fd.h"
#include "host/safe_open.h"
#include "orvand.h"

namespace {

constexpr int OUTPUT_FILE_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t OUTPUT_FILE_MODE = 0600;

// The line buffer outlives cycles: bytes held when one cycle ends are the
// start of what the next one relays.
char line_buffer[LBUF_SIZE];
size_t bytes_read;

// Whether the last piece the file and the echo got ended without a
// newline, so that a restart can end that line before the next run's
// first one.
bool file_line_open;
bool echo_line_open;

// The one rule for the output file, with or without creating it.
int open_output_path(const struct run_state *state, int flags, const char **why)
{
    return safe_openat(state->output_dir_fd, state->output_name, flags,
                       OUTPUT_FILE_MODE, why);
}

// What the output path names now, by the same directory the file is
// opened in; -1 with errno (ENOENT) when it names nothing.
int stat_output_path(const struct run_state *state, struct stat *named)
{
    // By the opener's rule: a link planted where others can write is not
    // looked through (it could lead the lookup to a mount that hangs).
    return safe_statat(state->output_dir_fd, state->output_name, named,
                       nullptr);
}

constexpr long NS_PER_SEC = 1000000000L;

// Whether at least a second has passed from since to now.
bool second_passed(const struct timespec &since, const struct timespec &now)
{
    long long ns = (now.tv_sec - since.tv_sec) * NS_PER_SEC +
                   (now.tv_nsec - since.tv_nsec);
    return ns >= NS_PER_SEC;
}

// Moves the file destination to what the path names now, creating it when
// asked. A failure keeps the old file; only the first of a run of them is
// reported, and the next check tries again.
void switch_output_file(struct run_state *state, bool create)
{
    const char *why = nullptr;
    int fd = open_output_path(
        state, create ? OUTPUT_FILE_FLAGS : OUTPUT_FILE_FLAGS & ~O_CREAT, &why);
    if (fd < 0) {
        if (!state->output_reopen_failing && why != nullptr)
            warnx("open: %s: %s", state->output_file, why);
        else if (!state->output_reopen_failing)
            warn("open: %s", state->output_file);
        state->output_reopen_failing = true;
        return;
    }
    state->output_reopen_failing = false;
    state->output_path_missing = false;
    close_fd(&state->output_file_fd);
    state->output_file_fd = fd;
    file_line_open = false;
}

// Notices a rotation: at most once a second, and only when lines arrive,
// so a silent child costs nothing. The path naming another file means a
// new one is in place; a missing path is given a second before we create
// it, since a rotation that renames and then creates the file exclusively
// would move a file of ours aside.
void follow_moved_output(struct run_state *state)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!second_passed(state->output_checked_at, now))
        return;
    state->output_checked_at = now;
    struct stat held, named;
    if (fstat(state->output_file_fd, &held) < 0) {
        warn("fstat");
        return;
    }
    if (stat_output_path(state, &named) == 0) {
        if (named.st_dev != held.st_dev || named.st_ino != held.st_ino)
            switch_output_file(state, false);
        else
            state->output_path_missing = false;
        return;
    }
    if (errno != ENOENT) {
        if (!state->output_reopen_failing)
            warn("stat %s", state->output_file);
        state->output_reopen_failing = true;
        return;
    }
    if (!state->output_path_missing) {
        state->output_path_missing = true;
        state->output_missing_since = now;
    } else if (second_passed(state->output_missing_since, now)) {
        switch_output_file(state, true);
    }
}

// A priority with bits above the severity ("none") would be read by
// syslog(3) as another facility: such lines are not sent.
bool syslog_wanted(const struct run_state *state)
{
    return state->syslog_on && (state->syslog_priority & ~LOG_PRIMASK) == 0;
}

// The stdout echo stands in for the other destinations only.
bool echo_wanted(const struct run_state *state)
{
    return state->no_close != 0 && !state->syslog_on &&
           state->output_file_fd == -1;
}

// The one place that writes to the output file. The newline that ends an
// unfinished line on its own gets no stamp: its line had one.
void write_file(const char *buf, size_t len, bool stamped,
                struct run_state *state)
{
    int fd = state->output_file_fd;
    ssize_t n =
        stamped ? write_stamped(fd, buf, len, state) : write(fd, buf, len);
    if (n < 0)
        warn("write");
    file_line_open = buf[len - 1] != '\n';
}

// The one place that writes the stdout echo. It shows the text up to a
// NUL byte, as "%.*s" would, and has nobody to report an error to.
void write_echo(const char *buf, size_t len, bool stamped,
                struct run_state *state)
{
    size_t shown = strnlen(buf, len);
    if (stamped)
        (void)write_stamped(STDOUT_FILENO, buf, shown, state);
    else if (shown > 0)
        (void)write(STDOUT_FILENO, buf, shown);
    echo_line_open = buf[len - 1] != '\n';
}

// Hands on the lines among the bytes held and keeps the unfinished tail;
// a full buffer without a newline is handed on as one piece.
void relay_held_lines(struct run_state *state)
{
    size_t line_start = 0;
    const char *newline;
    while ((newline = static_cast<const char *>(memchr(
                line_buffer + line_start, '\n', bytes_read - line_start))) !=
           nullptr) {
        size_t bytes_line =
            static_cast<size_t>(newline - (line_buffer + line_start)) + 1;
        assert(line_start + bytes_line <= bytes_read);
        do_output(line_buffer + line_start, bytes_line, state);
        line_start += bytes_line;
    }
    // Lines are handed on in place; only the unfinished tail is moved
    // down, once per read.
    bytes_read -= line_start;
    if (line_start > 0 && bytes_read > 0)
        memmove(line_buffer, line_buffer + line_start, bytes_read);
    if (bytes_read == LBUF_SIZE - 1)
        flush_held_line(state);
}

} // namespace

int open_output_file(struct run_state *state, const char **why)
{
    return open_output_path(state, OUTPUT_FILE_FLAGS, why);
}

void open_output_destinations(struct run_state *state)
{
    if (state->output_file != nullptr) {
        const char *why = nullptr;
        state->output_dir_fd =
            safe_open_parent(state->output_file, &state->output_name, &why);
        if (state->output_dir_fd >= 0)
            state->output_file_fd = open_output_file(state, &why);
        if (state->output_file_fd < 0 && why != nullptr)
            errx(7, "open: %s: %s", state->output_file, why);
        if (state->output_file_fd < 0)
            err(7, "open");
    }
    if (state->syslog_on)
        openlog(state->syslog_tag, LOG_PID | LOG_NDELAY,
                state->syslog_facility);
}

void reopen_output_file(struct run_state *state)
{
    const char *why = nullptr;
    int fd = open_output_file(state, &why);
    if (fd < 0 && why != nullptr)
        warnx("open: %s: %s", state->output_file, why);
    close_fd(&state->output_file_fd);
    state->output_file_fd = fd;
    file_line_open = false;
}

void close_output_destinations(struct run_state *state)
{
    close_fd(&state->output_file_fd);
    close_fd(&state->output_dir_fd);
}

void do_output(const char *buf, size_t len, struct run_state *state)
{
    assert(len <= LBUF_SIZE);
    if (len == 0)
        return;
    if (syslog_wanted(state))
        syslog(state->syslog_priority, "%.*s", static_cast<int>(len), buf);
    if (state->output_file_fd != -1)
        write_file(buf, len, true, state);
    if (echo_wanted(state))
        write_echo(buf, len, true, state);
}

void end_unfinished_line(struct run_state *state)
{
    if (file_line_open && state->output_file_fd != -1)
        write_file("\n", 1, false, state);
    if (echo_line_open && echo_wanted(state))
        write_echo("\n", 1, false, state);
    file_line_open = false;
    echo_line_open = false;
}

void relay_own_line(const char *text, struct run_state *state)
{
    char line[LBUF_SIZE];
    int len = snprintf(line, sizeof line, "%s: %s\n",
                       program_invocation_short_name, text);
    if (len < 0)
        return;
    end_unfinished_line(state);
    stamp_now(state);
    do_output(line, std::min(static_cast<size_t>(len), sizeof line - 1), state);
}

void flush_held_line(struct run_state *state)
{
    if (bytes_read > 0) {
        do_output(line_buffer, bytes_read, state);
        bytes_read = 0;
    }
}

ssize_t relay_read(int fd, size_t limit, struct run_state *state)
{
    assert(state != nullptr);
    assert(bytes_read < LBUF_SIZE - 1);
    size_t room = LBUF_SIZE - 1 - bytes_read;
    ssize_t n = read(fd, line_buffer + bytes_read, limit < room ? limit : room);
    if (n > 0) {
        stamp_now(state);
        if (state->reopen_moved && state->output_file_fd >= 0)
            follow_moved_output(state);
        bytes_read += static_cast<size_t>(n);
        assert(bytes_read <= LBUF_SIZE - 1);
        line_buffer[LBUF_SIZE - 1] = '\0';
        relay_held_lines(state);
    } else if (n == 0)
        flush_held_line(state);
    else if (errno != EINTR)
        warn("read");
    return n;
}

bool listen_child(int fd, struct run_state *state)
{
    ssize_t n = relay_read(fd, LBUF_SIZE, state);
    return n > 0 || (n < 0 && errno == EINTR);
}
