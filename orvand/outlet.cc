// Destinations that may be unable to take a line now: the wait, the loss
// and its report that every one of them shares, the byte-stream outlet (a
// descriptor written without waiting), and the stdout echo, which is one.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/close_fd.h"
#include "host/descriptors.h"
#include "host/monotonic.h"
#include "orvand.h"
#include "host/rarely_touched.h"

namespace {

// Whether waiting is allowed at all (not at the end of a run).
bool never_wait;
// With --join-writes, a non-blocking descriptor of our own (a pipe, a
// terminal) takes the lines joined in one write, as far as it has room.
// stdout itself, which may block, and a socket, whose datagrams have a
// size limit, are written in parts that one that reports room takes.
bool whole_writes;

// Room for the longest line the echo can be left holding. The buffer
// stands apart from the echo's record: inside an initialised record it
// would sit in the data pages, and the first write would make a page of
// it private to the process; apart, a page is touched only when a line
// waits.
RARELY_TOUCHED char echo_waiting_line[WAITING_LINE_SIZE];

struct outlet echo = {
    {"stdout", false, 0, 0}, STDOUT_FILENO, OUTLET_POLLED, false, false,
    echo_waiting_line,       false};

// The lines text holds a part of: its newlines, and the line it leaves
// open. One for what waits of a single line.
unsigned long lines_held(const char *text, size_t len)
{
    unsigned long lines = 0;
    const char *end = text + len;
    for (const char *at = text;
         (at = static_cast<const char *>(
              memchr(at, '\n', static_cast<size_t>(end - at)))) != nullptr;
         at++)
        lines++;
    return len > 0 && text[len - 1] != '\n' ? lines + 1 : lines;
}

// The count goes on a line of its own, also after a line the outlet took
// only in part; a count it takes only in part waits as a line would.
enum send_result report_outlet_loss(struct outlet *o, struct run_state *state)
{
    char text[96];
    size_t len = format_loss(text, sizeof text, &o->destination);
    size_t joined_len = 0;
    const char *joined = stamp_join(text, len, state, &joined_len);
    char line[1 + WAITING_LINE_SIZE] = "\n";
    size_t at = o->line_open ? 1 : 0;
    memcpy(line + at, joined, joined_len);
    size_t written = 0;
    enum send_result result = write_outlet(o, line, at + joined_len, &written);
    if (result == SENT)
        o->line_open = false;
    if (result == NOT_NOW && written > 0) {
        o->line_open = true;
        memcpy(o->waiting_line, line + written, at + joined_len - written);
        o->waiting_open = false;
        // Or lost at the end of a run, counted there.
        (void)hold_line(&o->destination, at + joined_len - written, state);
    }
    // A reader that has gone will not hear of it: the count is dropped
    // too, and the outlet is not watched for ever after.
    if (result != NOT_NOW || written > 0)
        o->destination.dropped = 0;
    return result;
}

// Writes what waits for o, as far as it takes it now.
void retry_outlet(struct outlet *o)
{
    size_t waiting_len = o->destination.waiting_len;
    size_t written = 0;
    enum send_result result =
        write_outlet(o, o->waiting_line, waiting_len, &written);
    if (result == NOT_NOW) {
        // What waits may be several lines joined: one that went whole
        // leaves no line open.
        if (written > 0)
            o->line_open = o->waiting_line[written - 1] != '\n';
        memmove(o->waiting_line, o->waiting_line + written,
                waiting_len - written);
        o->destination.waiting_len = waiting_len - written;
        return;
    }
    if (result == SENT)
        o->line_open = o->waiting_open;
    o->destination.waiting = false;
}

// The echo's descriptor, by what stdout is. A terminal that reports room
// may have less than a write's worth, which a blocking write would wait
// for. Where no description of our own can be had, stdout is written as
// it is, in parts of PIPE_BUF bytes, which a pipe that reports room takes
// at once. Only a supervisor echoes, and it stands in for the file after
// a failed reopen too.
void open_echo(struct run_state *state)
{
    // With --join-writes, the echo's lines of one read are put together in
    // place of its waiting line, and what it does not take waits there.
    // Set before anything is written, for the output file too; without
    // the option the page of the flag is left untouched.
    if (state->join_writes) {
        whole_writes = true;
        if (echo.waiting_line == echo_waiting_line)
            echo.waiting_line = new_join_buffer();
    }
    if (state->run_mode != RUN_SUPERVISE || state->no_close == 0 ||
        state->syslog_on)
        return;
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) < 0)
        return;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        echo.kind = OUTLET_NEVER_WAITS;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        echo.kind = OUTLET_SOCKET;
        return;
    }
    if (!S_ISFIFO(st.st_mode) && !isatty(STDOUT_FILENO))
        return;
    int fd = reopen_nonblocking(STDOUT_FILENO);
    if (fd < 0)
        return;
    echo.fd = fd;
    echo.kind = OUTLET_NONBLOCKING;
}

bool echo_in_use(const struct run_state *state)
{
    return state->no_close != 0;
}

// The echo shows the text up to a NUL byte, as "%.*s" would.
void offer_echo(const char *buf, size_t len, struct run_state *state)
{
    offer_outlet(&echo, buf, len, strnlen(buf, len), true, state);
}

void offer_echo_lines(const char *buf, const uint16_t *ends, size_t count,
                      struct run_state *state)
{
    offer_outlet_lines(&echo, buf, ends, count, true, state);
}

void end_echo_line(bool takes, struct run_state *state)
{
    if (echo.line_open && takes)
        offer_outlet(&echo, "\n", 1, 1, false, state);
    echo.line_open = false;
}

void retry_echo(struct run_state *state)
{
    retry_or_report(&echo, state);
}

bool echo_holds_line(void)
{
    return echo.destination.waiting;
}

enum destination_watch watch_echo(int *fd)
{
    return watch_outlet(&echo, fd);
}

void give_up_echo(struct run_state * /*state*/)
{
    give_up_outlet(&echo);
}

void close_echo(struct run_state * /*state*/)
{
    if (echo.fd != STDOUT_FILENO)
        close_fd(&echo.fd);
    echo.fd = STDOUT_FILENO;
    echo.kind = OUTLET_POLLED;
}

} // namespace

const struct destination echo_destination = {
    "stdout",         true,          echo_in_use, open_echo,       offer_echo,
    offer_echo_lines, end_echo_line, retry_echo,  echo_holds_line, watch_echo,
    give_up_echo,     close_echo,
};

char *new_join_buffer(void)
{
    char *buffer = static_cast<char *>(malloc(JOIN_BUFFER_SIZE));
    if (buffer == nullptr)
        err(1, "malloc");
    return buffer;
}

void outlets_never_wait(void)
{
    never_wait = true;
}

bool hold_line(struct stallable *d, size_t len, struct run_state *state)
{
    if (never_wait) {
        d->dropped++;
        return false;
    }
    // The bound runs from the first line that waits: a deadline already
    // set is the one the relay waits under.
    struct timespec &bound = state->deadlines[DEADLINE_DESTINATION];
    if (!time_is_set(bound))
        bound = deadline_in(DESTINATION_BOUND_SECS);
    d->waiting = true;
    d->waiting_len = len;
    return true;
}

void give_up_line(struct stallable *d)
{
    if (d->waiting) {
        d->waiting = false;
        d->dropped++;
    }
}

void give_up_outlet(struct outlet *o)
{
    if (o->destination.waiting) {
        o->destination.waiting = false;
        o->destination.dropped +=
            lines_held(o->waiting_line, o->destination.waiting_len);
    }
}

bool line_refused(struct stallable *d)
{
    if (!d->waiting)
        return false;
    d->dropped++;
    return true;
}

bool loss_reported(struct stallable *d, enum send_result reported)
{
    if (reported == NOT_NOW || reported == REFUSED)
        d->dropped++;
    return reported == SENT;
}

size_t format_loss(char *buf, size_t size, const struct stallable *d)
{
    int n = snprintf(buf, size, "orvand: %lu lines not delivered to %s\n",
                     d->dropped, d->name);
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

namespace {

// Whether o takes a write now, asked first where it must be, and *part,
// at most what it may take of it in one write: SENT when it may be
// written, NOT_NOW, or LOST when even the asking failed.
enum send_result ask_outlet(const struct outlet *o, size_t *part)
{
    if (o->kind == OUTLET_NEVER_WAITS || o->kind == OUTLET_UNASKED)
        return SENT;
    struct pollfd probe = {o->fd, POLLOUT, 0};
    int ready = poll(&probe, 1, 0);
    if (ready < 0 && errno != EINTR) {
        warn("poll");
        return LOST;
    }
    if (ready <= 0)
        return NOT_NOW;
    if (!whole_writes || o->kind != OUTLET_NONBLOCKING)
        *part = std::min(*part, static_cast<size_t>(PIPE_BUF));
    return SENT;
}

} // namespace

enum send_result write_outlet(const struct outlet *o, const char *text,
                              size_t len, size_t *written)
{
    *written = 0;
    while (*written < len) {
        size_t part = len - *written;
        enum send_result asked = ask_outlet(o, &part);
        if (asked != SENT)
            return asked;
        ssize_t n = o->kind == OUTLET_SOCKET
                        ? send(o->fd, text + *written, part,
                               MSG_DONTWAIT | MSG_NOSIGNAL)
                        : write(o->fd, text + *written, part);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return NOT_NOW;
            // A reader of the echo that has gone is no fault of ours: the
            // line is lost, as every later one will be, without a warning
            // per line.
            if (errno != EPIPE || o->warns_on_epipe)
                warn("write");
            return LOST;
        }
        *written += static_cast<size_t>(n);
    }
    return SENT;
}

void offer_outlet(struct outlet *o, const char *buf, size_t len, size_t shown,
                  bool stamped, struct run_state *state)
{
    if (line_refused(&o->destination))
        return;
    if (o->destination.dropped > 0 &&
        !loss_reported(&o->destination, report_outlet_loss(o, state)))
        return;
    if (shown == 0)
        return;
    size_t text_len = shown;
    const char *text = stamped ? stamp_join(buf, shown, state, &text_len) : buf;
    bool leaves_open = buf[len - 1] != '\n';
    size_t written = 0;
    enum send_result result = write_outlet(o, text, text_len, &written);
    if (result == SENT)
        o->line_open = leaves_open;
    if (result != NOT_NOW)
        return;
    // A line begun on the outlet is open there until its rest has gone.
    if (written > 0)
        o->line_open = true;
    memcpy(o->waiting_line, text + written, text_len - written);
    o->waiting_open = leaves_open;
    // Or lost at the end of a run, counted there.
    (void)hold_line(&o->destination, text_len - written, state);
}

const char *join_lines(char *room, const char *buf, const uint16_t *ends,
                       size_t count, bool to_nul, const struct run_state *state,
                       size_t *len)
{
    size_t stamp_len = 0;
    const char *stamp = stamp_join(buf, 0, state, &stamp_len);
    size_t total = ends[count - 1];
    bool cut_at_nul = to_nul && memchr(buf, '\0', total) != nullptr;
    *len = total;
    if (stamp_len == 0 && !cut_at_nul)
        return buf;
    size_t at = 0;
    size_t start = 0;
    for (size_t i = 0; i < count; i++) {
        size_t line_len = ends[i] - start;
        size_t shown = cut_at_nul ? strnlen(buf + start, line_len) : line_len;
        // A line that shows nothing is left out whole, stamp and all.
        if (shown > 0) {
            memcpy(room + at, stamp, stamp_len);
            memcpy(room + at + stamp_len, buf + start, shown);
            at += stamp_len + shown;
        }
        start = ends[i];
    }
    *len = at;
    return room;
}

void offer_outlet_lines(struct outlet *o, const char *buf, const uint16_t *ends,
                        size_t count, bool to_nul, struct run_state *state)
{
    struct stallable *d = &o->destination;
    if (d->waiting) {
        d->dropped += count;
        return;
    }
    if (d->dropped > 0) {
        enum send_result reported = report_outlet_loss(o, state);
        if (!loss_reported(d, reported)) {
            // loss_reported counted the first of them.
            if (reported == NOT_NOW || reported == REFUSED)
                d->dropped += count - 1;
            return;
        }
    }
    size_t len = 0;
    const char *text =
        join_lines(o->waiting_line, buf, ends, count, to_nul, state, &len);
    if (len == 0)
        return;
    size_t written = 0;
    enum send_result result = write_outlet(o, text, len, &written);
    if (result == SENT)
        o->line_open = false;
    if (result != NOT_NOW)
        return;
    if (written > 0)
        o->line_open = text[written - 1] != '\n';
    // The rest waits where the lines were put together, or is copied
    // there from the line buffer.
    memmove(o->waiting_line, text + written, len - written);
    o->waiting_open = false;
    if (!hold_line(d, len - written, state))
        d->dropped += lines_held(o->waiting_line, len - written) - 1;
}

void hand_over_waiting_line(struct outlet *o)
{
    if (!o->destination.waiting)
        return;
    if (o->fd < 0)
        give_up_outlet(o);
    else
        retry_outlet(o);
}

void retry_or_report(struct outlet *o, struct run_state *state)
{
    if (o->fd < 0)
        return;
    if (o->destination.waiting)
        retry_outlet(o);
    else if (o->destination.dropped > 0)
        (void)report_outlet_loss(o, state); // counted on if it cannot go yet
}

enum destination_watch watch_outlet(const struct outlet *o, int *fd)
{
    // A regular file always has room.
    if (o->fd < 0 || o->kind == OUTLET_NEVER_WAITS)
        return WATCH_NONE;
    *fd = o->fd;
    if (o->destination.waiting)
        return WATCH_LINE;
    return o->destination.dropped > 0 ? WATCH_COUNT : WATCH_NONE;
}
