// Output relay: the destinations of the child's output, and the line
// assembler that cuts it into lines.
#include <cassert>
#include <cerrno>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "host/close_fd.h"
#include "orvand.h"

namespace {

constexpr int OUTPUT_FILE_FLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t OUTPUT_FILE_MODE = 0600;

// The line buffer outlives cycles: bytes held when one cycle ends are the
// start of what the next one relays.
char line_buffer[LBUF_SIZE];
size_t bytes_read;

// A relative path is opened against the directory it was typed in, also
// after -c has moved the process to /.
int open_output_file(const struct run_state *state)
{
    int dir_fd = state->output_dir_fd >= 0 ? state->output_dir_fd : AT_FDCWD;
    return openat(dir_fd, state->output_file, OUTPUT_FILE_FLAGS,
                  OUTPUT_FILE_MODE);
}

// A priority with bits above the severity ("none") would be read by
// syslog(3) as another facility: such lines are not sent.
bool syslog_wanted(const struct run_state *state)
{
    return state->syslog_on && (state->syslog_priority & ~LOG_PRIMASK) == 0;
}

} // namespace

void open_output_destinations(struct run_state *state)
{
    if (state->output_file != nullptr) {
        if (state->output_file[0] != '/') {
            state->output_dir_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (state->output_dir_fd < 0)
                err(7, "open");
        }
        state->output_file_fd = open_output_file(state);
        if (state->output_file_fd < 0)
            err(7, "open");
    }
    if (state->syslog_on)
        openlog(state->syslog_tag, LOG_PID | LOG_NDELAY,
                state->syslog_facility);
}

void reopen_output_file(struct run_state *state)
{
    int fd = open_output_file(state);
    close_fd(&state->output_file_fd);
    state->output_file_fd = fd;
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
    int precision = static_cast<int>(len);
    if (syslog_wanted(state))
        syslog(state->syslog_priority, "%.*s", precision, buf);
    if (state->output_file_fd != -1 &&
        write_stamped(state->output_file_fd, buf, len, state) < 0)
        warn("write");
    // The echo shows the text up to a NUL byte, as "%.*s" would; it has
    // no error to report to anyone.
    if (state->no_close != 0 && !state->syslog_on &&
        state->output_file_fd == -1)
        (void)write_stamped(STDOUT_FILENO, buf, strnlen(buf, len), state);
}

bool listen_child(int fd, struct run_state *state)
{
    assert(state != nullptr);
    assert(bytes_read < LBUF_SIZE - 1);
    ssize_t n = read(fd, line_buffer + bytes_read, LBUF_SIZE - 1 - bytes_read);
    if (n > 0) {
        stamp_now(state);
        bytes_read += static_cast<size_t>(n);
        assert(bytes_read <= LBUF_SIZE - 1);
        line_buffer[LBUF_SIZE - 1] = '\0';
        // Lines are handed on in place; only the unfinished tail is moved
        // down, once per read.
        size_t line_start = 0;
        const char *newline;
        while ((newline = static_cast<const char *>(
                    memchr(line_buffer + line_start, '\n',
                           bytes_read - line_start))) != nullptr) {
            size_t bytes_line =
                static_cast<size_t>(newline - (line_buffer + line_start)) + 1;
            assert(line_start + bytes_line <= bytes_read);
            do_output(line_buffer + line_start, bytes_line, state);
            line_start += bytes_line;
        }
        bytes_read -= line_start;
        if (line_start > 0 && bytes_read > 0)
            memmove(line_buffer, line_buffer + line_start, bytes_read);
        if (bytes_read < LBUF_SIZE - 1)
            return true;
        do_output(line_buffer, bytes_read, state);
        bytes_read = 0;
        return true;
    }
    if (n < 0) {
        if (errno == EINTR)
            return true;
        warn("read");
        return false;
    }
    if (bytes_read > 0) {
        stamp_now(state);
        do_output(line_buffer, bytes_read, state);
        bytes_read = 0;
    }
    return false;
}
