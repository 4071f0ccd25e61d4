// Output relay: the destinations of the child's output, and the line
// assembler that cuts it into lines.
#include <cassert>
#include <algorithm>
#include <iterator>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "host/close_fd.h"
#include "host/descriptors.h"
#include "host/monotonic.h"
#include "host/progname.h"
#include "host/safe_open.h"
#include "host/syslog_socket.h"
#include "orvand.h"

namespace {

// Opened without waiting: a FIFO without a reader fails (ENXIO) instead of
// holding the supervisor, which could then answer no signal. The
// supervisor leads a session without a terminal, so a terminal named as
// the output file must not become its controlling one (O_NOCTTY).
constexpr int OUTPUT_FILE_FLAGS =
    O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr mode_t OUTPUT_FILE_MODE = 0600;

// The line buffer outlives cycles: bytes held when one cycle ends are the
// start of what the next one relays. While the relay waits for a
// destination, the lines from bytes_done on wait in place.
char line_buffer[LBUF_SIZE];
size_t bytes_read;
size_t bytes_done;

// A destination that may be unable to take a line now (a syslog daemon
// that does not read, a stdout pipe nobody reads). It holds at most the
// one line it could not take, and counts the lines it lost after the
// bound.
struct stallable {
    const char *name; // in the line that reports the loss
    bool waiting;     // holds a line; the relay reads nothing meanwhile
    size_t waiting_len;
    unsigned long dropped;
};

struct stallable syslog_destination = {"syslog", false, 0, 0};

// Whether waiting is allowed at all (not at the end of a run).
bool never_wait;
// Counts the syslog connections made and the output files opened, so that
// a watch on an old one is not taken for a watch on the new one with the
// same number.
unsigned destination_generation;

// The datagram being sent, and the one that waits. Sized at start-up for
// the tag, with room for the NUL byte behind it.
char *syslog_message;
size_t syslog_message_size;
size_t syslog_message_len;
// A daemon that listens on a stream gets each message with its NUL byte,
// as glibc sends it there. A message the stream took only in part must be
// ended before another goes: syslog_sent counts what went of it.
bool syslog_stream;
size_t syslog_sent;

// How an outlet is kept from waiting. stdout is shared with others, so its
// own flags are left alone; a pipe or a terminal is written through a
// non-blocking description of our own on it instead. The output file is
// our own description: one that is not a regular file (a FIFO, a
// terminal) is opened and kept non-blocking. Each but a file is first
// asked with poll whether it takes a write now: a pipe reports room only
// for a whole page, so a short line does not slip into the pipe's last
// page ahead of the count of the lines lost. A device that is no terminal
// (/dev/null, /dev/full) is not asked: its write says at once whether it
// took the line, and asking first would double the calls per line.
enum outlet_kind {
    OUTLET_POLLED,      // stdout itself: a write of PIPE_BUF bytes may wait
    OUTLET_NEVER_WAITS, // a regular file or a block device
    OUTLET_NONBLOCKING, // our own non-blocking descriptor
    OUTLET_UNASKED,     // the same on a device that is no terminal
    OUTLET_SOCKET,      // sent with MSG_DONTWAIT
};

// A destination written as a byte stream: the stdout echo and the output
// file.
struct outlet {
    struct stallable destination;
    int fd;
    enum outlet_kind kind;
    // A reader that has gone: the echo loses its lines without a word, the
    // file warns as for any failed write.
    bool warns_on_epipe;
    // Whether the last piece it got ended without a newline, so that a
    // restart can end that line before the next run's first one.
    bool line_open;
    // What it has still to take of the line that waits, its stamp
    // included (it keeps the time it was read at); the line buffer moves
    // on without it. And whether that line leaves its line open.
    char *waiting_line;
    bool waiting_open;
};

// Room for the longest line an outlet can be left holding. The buffers
// stand apart from the outlets: inside their initialised records they
// would sit in the data pages, and each outlet's first write would make
// a page of them private to the process; apart, a page is touched only
// when a line waits.
constexpr size_t WAITING_LINE_SIZE = STAMP_MAX + LBUF_SIZE;
char echo_waiting_line[WAITING_LINE_SIZE];
char file_waiting_line[WAITING_LINE_SIZE];

struct outlet echo_outlet = {
    {"stdout", false, 0, 0}, STDOUT_FILENO, OUTLET_POLLED, false, false,
    echo_waiting_line,       false};
// Named by the output file's path once it is known.
struct outlet file_outlet = {
    {"", false, 0, 0}, -1,   OUTLET_NEVER_WAITS, true, false,
    file_waiting_line, false};

enum send_result {
    SENT,    // the destination took it
    NOT_NOW, // it cannot take it now
    LOST,    // it never will (daemon gone, reader gone)
    REFUSED, // a stream daemon whose queue of connections is full: it is
             // there but stalled, and nothing tells when it accepts again,
             // so the line cannot wait for it: it is lost, and counted
};

int clear_nonblocking(int fd)
{
    int status_flags = fcntl(fd, F_GETFL);
    if (status_flags < 0)
        return -1;
    return fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK);
}

// The one rule for the output file, with or without creating it. It is
// opened without waiting; a regular file or a block device is then set
// back to plain blocking writes, anything else (a FIFO, a terminal) stays
// non-blocking, so that a reader who does not read cannot hold us. *kind
// says which.
int open_output_path(const struct run_state *state, int flags, const char **why,
                     enum outlet_kind *kind)
{
    int fd = safe_openat(state->output_dir_fd, state->output_name, flags,
                         OUTPUT_FILE_MODE, why);
    if (fd < 0)
        return -1;
    struct stat st;
    bool failed = fstat(fd, &st) < 0;
    bool blocking = !failed && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    if (blocking)
        failed = clear_nonblocking(fd) < 0;
    if (failed) {
        int saved = errno;
        close_fd(&fd);
        errno = saved;
        return -1;
    }
    *kind = blocking                             ? OUTLET_NEVER_WAITS
            : S_ISCHR(st.st_mode) && !isatty(fd) ? OUTLET_UNASKED
                                                 : OUTLET_NONBLOCKING;
    return fd;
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

void use_output_file(struct run_state *state, int fd, enum outlet_kind kind);

// Moves the file destination to what the path names now, creating it when
// asked. A failure keeps the old file; only the first of a run of them is
// reported, and the next check tries again.
void switch_output_file(struct run_state *state, bool create)
{
    const char *why = nullptr;
    enum outlet_kind kind = OUTLET_NEVER_WAITS;
    int fd = open_output_path(
        state, create ? OUTPUT_FILE_FLAGS : OUTPUT_FILE_FLAGS & ~O_CREAT, &why,
        &kind);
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
    use_output_file(state, fd, kind);
}

// Notices a rotation: at most once a second, and only when lines arrive,
// so a silent child costs nothing. The path naming another file means a
// new one is in place; a missing path is given a second before we create
// it, since a rotation that renames and then creates the file exclusively
// would move a file of ours aside. A file that was removed, not renamed,
// is made again at once: lines written to it now reach no one, and no
// rotation creates a file after removing the old one.
void follow_moved_output(struct run_state *state)
{
    struct timespec now = monotonic_now();
    if (!second_passed(state->output_checked_at, now))
        return;
    state->output_checked_at = now;
    struct stat held;
    struct stat named;
    if (fstat(state->output_file_fd, &held) < 0) {
        warn("fstat");
        return;
    }
    if (stat_output_path(state, &named) == 0) {
        if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            switch_output_file(state, false);
        } else {
            // Back to the file held: a run of failures has ended.
            state->output_path_missing = false;
            state->output_reopen_failing = false;
        }
        return;
    }
    if (errno != ENOENT) {
        if (!state->output_reopen_failing)
            warn("stat %s", state->output_file);
        state->output_reopen_failing = true;
        return;
    }
    bool removed = held.st_nlink == 0;
    if (!removed && !state->output_path_missing) {
        state->output_path_missing = true;
        state->output_missing_since = now;
    } else if (removed || second_passed(state->output_missing_since, now)) {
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

// Set when a disk that filled took only a part of a line: the file holds
// that part without its end, and the next write begins with a newline, so
// that no later line is glued to it.
bool file_line_cut;

// Writes what a short write left of text (a filling disk takes a part and
// refuses the rest on the next write); false, with errno, when a write
// fails.
bool write_rest(int fd, const char *text, size_t len, size_t written)
{
    while (written < len) {
        ssize_t n = write(fd, text + written, len - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        written += static_cast<size_t>(n);
    }
    return true;
}

// The line a full disk cut is ended before anything else goes; false when
// even that newline finds no room.
bool end_cut_line(int fd)
{
    if (!file_line_cut)
        return true;
    if (!write_rest(fd, "\n", 1, 0))
        return false;
    file_line_cut = false;
    file_outlet.line_open = false;
    return true;
}

// The plain write of a regular output file. The newline that ends an
// unfinished line on its own gets no stamp: its line had one. A line that
// cannot be written whole is warned about once.
void write_file(const char *buf, size_t len, bool stamped,
                struct run_state *state)
{
    int fd = state->output_file_fd;
    bool was_cut = file_line_cut;
    if (!end_cut_line(fd)) {
        warn("write");
        return;
    }
    // The newline that ends the line has just gone.
    if (was_cut && !stamped)
        return;
    size_t text_len = len;
    const char *text = stamped ? stamp_join(buf, len, state, &text_len) : buf;
    ssize_t n = write(fd, text, text_len);
    if (n < 0) {
        warn("write");
        return;
    }
    if (static_cast<size_t>(n) < text_len &&
        !write_rest(fd, text, text_len, static_cast<size_t>(n))) {
        warn("write");
        // Nothing of it went: the file's line is as it was.
        if (n == 0)
            return;
        file_line_cut = true;
        file_outlet.line_open = true;
        return;
    }
    file_outlet.line_open = buf[len - 1] != '\n';
}

// The echo's descriptor, by what stdout is. A terminal that reports room
// may have less than a write's worth, which a blocking write would wait
// for. Where no description of our own can be had, stdout is written as
// it is, in parts of PIPE_BUF bytes, which a pipe that reports room takes
// at once.
void prepare_echo(void)
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) < 0)
        return;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        echo_outlet.kind = OUTLET_NEVER_WAITS;
        return;
    }
    if (S_ISSOCK(st.st_mode)) {
        echo_outlet.kind = OUTLET_SOCKET;
        return;
    }
    if (!S_ISFIFO(st.st_mode) && !isatty(STDOUT_FILENO))
        return;
    int fd = reopen_nonblocking(STDOUT_FILENO);
    if (fd < 0)
        return;
    echo_outlet.fd = fd;
    echo_outlet.kind = OUTLET_NONBLOCKING;
}

// The one place that writes an outlet that may wait: len bytes of text,
// its stamp included; *written counts those that went. Each part is asked
// for first; a non-blocking one may take less than it is given.
enum send_result write_outlet(const struct outlet *o, const char *text,
                              size_t len, size_t *written)
{
    *written = 0;
    while (*written < len) {
        size_t part = len - *written;
        if (o->kind != OUTLET_NEVER_WAITS && o->kind != OUTLET_UNASKED) {
            struct pollfd probe = {o->fd, POLLOUT, 0};
            int ready = poll(&probe, 1, 0);
            if (ready < 0 && errno != EINTR) {
                warn("poll");
                return LOST;
            }
            if (ready <= 0)
                return NOT_NOW;
            part = std::min(part, static_cast<size_t>(PIPE_BUF));
        }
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

// One message to the syslog daemon. A daemon that has gone or restarted
// is connected to again and the message sent once more, whole, as glibc
// does; when that fails too the message is lost.
enum send_result send_syslog(const char *msg, size_t len,
                             struct run_state *state)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (state->syslog_fd < 0) {
            state->syslog_fd = syslog_socket_open(&syslog_stream);
            destination_generation++;
            syslog_sent = 0;
            if (state->syslog_fd < 0)
                return errno == EAGAIN ? REFUSED : LOST;
        }
        size_t total = syslog_stream ? len + 1 : len;
        ssize_t n = syslog_socket_send(state->syslog_fd, msg + syslog_sent,
                                       total - syslog_sent);
        if (n >= 0) {
            syslog_sent += static_cast<size_t>(n);
            if (syslog_sent < total)
                return NOT_NOW;
            syslog_sent = 0;
            return SENT;
        }
        if (errno == EAGAIN)
            return NOT_NOW;
        close_fd(&state->syslog_fd);
    }
    return LOST;
}

// A message the stream took in part is given up: the connection is closed
// so that the daemon ends it there, and the next message connects again.
void abandon_syslog_message(struct run_state *state)
{
    if (syslog_sent == 0)
        return;
    close_fd(&state->syslog_fd);
    syslog_sent = 0;
}

// Formats a piece into the syslog message buffer.
void format_syslog(const char *buf, size_t len, const struct run_state *state)
{
    syslog_message_len =
        syslog_format(syslog_message, syslog_message_size - 1,
                      state->syslog_facility | state->syslog_priority,
                      state->syslog_tag, buf, len);
    syslog_message[syslog_message_len] = '\0';
}

// d cannot take the line that it was given: it holds it, and the relay
// waits for d until the bound; at the end of a run the line is lost at
// once.
void hold_line(struct stallable *d, size_t len, struct run_state *state)
{
    if (never_wait) {
        d->dropped++;
        if (d == &syslog_destination)
            abandon_syslog_message(state);
        return;
    }
    if (!relay_paused()) {
        struct timespec deadline = monotonic_now();
        deadline.tv_sec += DESTINATION_BOUND_SECS;
        state->deadlines[DEADLINE_DESTINATION] = deadline;
    }
    d->waiting = true;
    d->waiting_len = len;
}

// The line d holds is lost, and counted.
void give_up_line(struct stallable *d)
{
    if (d->waiting) {
        d->waiting = false;
        d->dropped++;
    }
}

// The line that reports the loss, with its newline, as a line of the
// child would have one.
size_t format_loss(char *buf, size_t size, const struct stallable *d)
{
    int n = snprintf(buf, size, "orvand: %lu lines not delivered to %s\n",
                     d->dropped, d->name);
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}

enum send_result report_syslog_loss(struct run_state *state)
{
    char text[96];
    size_t len = format_loss(text, sizeof text, &syslog_destination);
    format_syslog(text, len, state);
    enum send_result result =
        send_syslog(syslog_message, syslog_message_len, state);
    // A count a stream took in part waits as a line would.
    if (result == NOT_NOW && syslog_sent > 0) {
        hold_line(&syslog_destination, syslog_message_len, state);
        syslog_destination.dropped = 0;
    }
    if (result == SENT)
        syslog_destination.dropped = 0;
    return result;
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
        hold_line(&o->destination, at + joined_len - written, state);
    }
    // A reader that has gone will not hear of it: the count is dropped
    // too, and the outlet is not watched for ever after.
    if (result != NOT_NOW || written > 0)
        o->destination.dropped = 0;
    return result;
}

// Whether d may be offered a line now. Not while it holds one: a line of
// our own cannot go before it, and is lost, counted. Nor before the report
// of its earlier losses has gone: a report that must wait counts the line
// too. o is the outlet d belongs to, null for syslog.
bool may_offer(struct stallable *d, struct outlet *o, struct run_state *state)
{
    if (d->waiting) {
        d->dropped++;
        return false;
    }
    if (d->dropped == 0)
        return true;
    enum send_result reported =
        o != nullptr ? report_outlet_loss(o, state) : report_syslog_loss(state);
    if (reported == NOT_NOW || reported == REFUSED)
        d->dropped++;
    return reported == SENT;
}

void offer_syslog(const char *buf, size_t len, struct run_state *state)
{
    if (syslog_message == nullptr ||
        !may_offer(&syslog_destination, nullptr, state))
        return;
    format_syslog(buf, len, state);
    enum send_result result =
        send_syslog(syslog_message, syslog_message_len, state);
    if (result == NOT_NOW)
        hold_line(&syslog_destination, syslog_message_len, state);
    else if (result == REFUSED)
        syslog_destination.dropped++;
}

// Offers the piece of len bytes at buf to o, of which o shows the first
// shown bytes.
void offer_outlet(struct outlet *o, const char *buf, size_t len, size_t shown,
                  bool stamped, struct run_state *state)
{
    if (!may_offer(&o->destination, o, state))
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
    hold_line(&o->destination, text_len - written, state);
}

// The echo shows the text up to a NUL byte, as "%.*s" would.
void offer_echo(const char *buf, size_t len, bool stamped,
                struct run_state *state)
{
    offer_outlet(&echo_outlet, buf, len, strnlen(buf, len), stamped, state);
}

// The file gets every byte. A regular one is written plainly, unless the
// count of lines a FIFO before it lost is still to go.
void offer_file(const char *buf, size_t len, bool stamped,
                struct run_state *state)
{
    if (file_outlet.kind == OUTLET_NEVER_WAITS &&
        file_outlet.destination.dropped == 0 &&
        !file_outlet.destination.waiting)
        write_file(buf, len, stamped, state);
    else
        offer_outlet(&file_outlet, buf, len, len, stamped, state);
}

// Writes what waits for o, as far as it takes it now.
void retry_outlet(struct outlet *o)
{
    size_t waiting_len = o->destination.waiting_len;
    size_t written = 0;
    enum send_result result =
        write_outlet(o, o->waiting_line, waiting_len, &written);
    if (result == NOT_NOW) {
        memmove(o->waiting_line, o->waiting_line + written,
                waiting_len - written);
        o->destination.waiting_len = waiting_len - written;
        if (written > 0)
            o->line_open = true;
        return;
    }
    if (result == SENT)
        o->line_open = o->waiting_open;
    o->destination.waiting = false;
}

// What waits for o goes on, or the count of what it lost.
void retry_or_report(struct outlet *o, struct run_state *state)
{
    if (o->fd < 0)
        return;
    if (o->destination.waiting)
        retry_outlet(o);
    else if (o->destination.dropped > 0)
        (void)report_outlet_loss(o, state); // counted on if it cannot go yet
}

// Whether o is to be watched for room: a regular file always has it.
bool outlet_watched(const struct outlet *o)
{
    return o->fd >= 0 && o->kind != OUTLET_NEVER_WAITS &&
           (o->destination.waiting || o->destination.dropped > 0);
}

// Hands on the lines among the bytes held and keeps the unfinished tail;
// a full buffer without a newline is handed on as one piece. Stops at a
// line a destination could not take; relay_resume goes on from there.
void relay_held_lines(struct run_state *state)
{
    const char *newline;
    while (!relay_paused() && (newline = static_cast<const char *>(memchr(
                                   line_buffer + bytes_done, '\n',
                                   bytes_read - bytes_done))) != nullptr) {
        size_t bytes_line =
            static_cast<size_t>(newline - (line_buffer + bytes_done)) + 1;
        assert(bytes_done + bytes_line <= bytes_read);
        do_output(line_buffer + bytes_done, bytes_line, state);
        bytes_done += bytes_line;
    }
    if (relay_paused())
        return;
    // Lines are handed on in place; only the unfinished tail is moved
    // down, once per read.
    bytes_read -= bytes_done;
    if (bytes_done > 0 && bytes_read > 0)
        memmove(line_buffer, line_buffer + bytes_done, bytes_read);
    bytes_done = 0;
    if (bytes_read == LBUF_SIZE - 1)
        flush_held_line(state);
}

// Relays the lines held in the buffer, unless the relay is paused.
void relay_resume(struct run_state *state)
{
    if (!relay_paused())
        relay_held_lines(state);
}

// Opens the output file, by the one rule for what it may follow, in the
// directory held since start-up. Returns the descriptor, or -1 with errno;
// *why is then the rule's reason when the rule refused, else null.
int open_output_file(struct run_state *state, const char **why,
                     enum outlet_kind *kind)
{
    return open_output_path(state, OUTPUT_FILE_FLAGS, why, kind);
}

// A line that waits and the deadline of that wait are settled by a
// destination that took it or gave it up; the relay goes on.
void after_waiting(struct run_state *state)
{
    if (!relay_paused())
        state->deadlines[DEADLINE_DESTINATION] = {};
    relay_resume(state);
}

// Makes fd, of the given kind, the output file in place of the one held,
// or, when fd is -1, leaves no output file. What waited for the old one
// goes to the new one; with none it is lost, counted for a later file.
void use_output_file(struct run_state *state, int fd, enum outlet_kind kind)
{
    close_fd(&state->output_file_fd);
    state->output_file_fd = fd;
    file_outlet.fd = fd;
    file_outlet.kind = kind;
    file_outlet.line_open = false;
    file_line_cut = false;
    // A watch on the old descriptor is not one on a new one of the number.
    destination_generation++;
    if (!file_outlet.destination.waiting)
        return;
    if (fd < 0)
        give_up_line(&file_outlet.destination);
    else
        retry_outlet(&file_outlet);
    after_waiting(state);
}

} // namespace

void open_output_destinations(struct run_state *state)
{
    if (state->output_file != nullptr) {
        const char *why = nullptr;
        state->output_dir_fd =
            safe_open_parent(state->output_file, &state->output_name, &why);
        enum outlet_kind kind = OUTLET_NEVER_WAITS;
        if (state->output_dir_fd >= 0)
            state->output_file_fd = open_output_file(state, &why, &kind);
        if (state->output_file_fd < 0 && why != nullptr)
            errx(7, "open: %s: %s", state->output_file, why);
        if (state->output_file_fd < 0)
            err(7, "open");
        file_outlet.destination.name = state->output_file;
        file_outlet.fd = state->output_file_fd;
        file_outlet.kind = kind;
    }
    // A supervisor's echo, also the one that stands in for the file after
    // a failed reopen.
    if (state->run_mode == RUN_SUPERVISE && state->no_close != 0 &&
        !state->syslog_on)
        prepare_echo();
    if (state->syslog_on) {
        syslog_message_size =
            strlen(state->syslog_tag) + LBUF_SIZE + SYSLOG_HEADER_ROOM + 1;
        syslog_message = static_cast<char *>(malloc(syslog_message_size));
        if (syslog_message == nullptr)
            err(1, "malloc");
        // Connected before detaching, as a daemon expects; one that is not
        // there yet is tried again at each line.
        state->syslog_fd = syslog_socket_open(&syslog_stream);
        destination_generation++;
    }
}

void reopen_output_file(struct run_state *state)
{
    const char *why = nullptr;
    enum outlet_kind kind = OUTLET_NEVER_WAITS;
    int fd = open_output_file(state, &why, &kind);
    if (fd < 0 && why != nullptr)
        warnx("open: %s: %s", state->output_file, why);
    else if (fd < 0)
        warn("open: %s", state->output_file);
    use_output_file(state, fd, kind);
    // The path named a file just now, or could not be created: a missing
    // path seen before is no reason to create the next one sooner.
    state->output_path_missing = false;
}

void close_output_destinations(struct run_state *state)
{
    close_fd(&state->output_file_fd);
    file_outlet.fd = -1;
    close_fd(&state->output_dir_fd);
    close_fd(&state->syslog_fd);
    if (echo_outlet.fd != STDOUT_FILENO)
        close_fd(&echo_outlet.fd);
    echo_outlet.fd = STDOUT_FILENO;
    echo_outlet.kind = OUTLET_POLLED;
}

void do_output(const char *buf, size_t len, struct run_state *state)
{
    assert(len <= LBUF_SIZE);
    if (len == 0)
        return;
    if (syslog_wanted(state))
        offer_syslog(buf, len, state);
    if (state->output_file_fd != -1)
        offer_file(buf, len, true, state);
    if (echo_wanted(state))
        offer_echo(buf, len, true, state);
}

void end_unfinished_line(struct run_state *state)
{
    if (file_outlet.line_open && state->output_file_fd != -1)
        offer_file("\n", 1, false, state);
    if (echo_outlet.line_open && echo_wanted(state))
        offer_echo("\n", 1, false, state);
    file_outlet.line_open = false;
    echo_outlet.line_open = false;
}

bool relay_paused(void)
{
    return syslog_destination.waiting || echo_outlet.destination.waiting ||
           file_outlet.destination.waiting;
}

void relay_wait_state(struct relay_wait *wait, const struct run_state *state)
{
    wait->paused = relay_paused();
    wait->fd = -1;
    wait->generation = destination_generation;
    // A destination that holds the relay goes before one that has only a
    // count to give; relay_retry tries them all.
    const struct outlet *const outlets[] = {&file_outlet, &echo_outlet};
    const struct outlet *const *end = std::end(outlets);
    const struct outlet *const *holding =
        std::find_if(std::begin(outlets), end, [](const struct outlet *o) {
            return o->destination.waiting && outlet_watched(o);
        });
    const struct outlet *const *counting =
        std::find_if(std::begin(outlets), end, outlet_watched);
    bool syslog_first = syslog_destination.waiting ||
                        (holding == end && syslog_destination.dropped > 0);
    if (syslog_first)
        wait->fd = state->syslog_fd;
    else if (holding != end)
        wait->fd = (*holding)->fd;
    else if (counting != end)
        wait->fd = (*counting)->fd;
}

void relay_retry(struct run_state *state)
{
    if (syslog_destination.waiting) {
        enum send_result sent =
            send_syslog(syslog_message, syslog_destination.waiting_len, state);
        if (sent == REFUSED)
            give_up_line(&syslog_destination);
        else if (sent != NOT_NOW)
            syslog_destination.waiting = false;
    } else if (syslog_destination.dropped > 0)
        (void)report_syslog_loss(state); // counted on if it cannot go yet
    retry_or_report(&file_outlet, state);
    retry_or_report(&echo_outlet, state);
    after_waiting(state);
}

void relay_bound_passed(struct run_state *state)
{
    abandon_syslog_message(state);
    give_up_line(&syslog_destination);
    give_up_line(&file_outlet.destination);
    give_up_line(&echo_outlet.destination);
    relay_resume(state);
}

void relay_stop_waiting(struct run_state *state)
{
    never_wait = true;
    state->deadlines[DEADLINE_DESTINATION] = {};
    abandon_syslog_message(state);
    give_up_line(&syslog_destination);
    give_up_line(&file_outlet.destination);
    give_up_line(&echo_outlet.destination);
    relay_resume(state);
}

void relay_own_line(const char *text, struct run_state *state)
{
    char line[LBUF_SIZE];
    int len = snprintf(line, sizeof line, "%s: %s\n", getprogname(), text);
    if (len < 0)
        return;
    end_unfinished_line(state);
    // The line takes the time it is made at; the lines still held (an
    // unfinished tail, those a destination keeps waiting) keep the time
    // of the read that brought them.
    struct timespec read_at = {};
    bool held_time = stamp_moment(&read_at, state);
    stamp_now(state);
    // After a quiet rotation the line belongs to the new file, as the
    // child's next line would.
    if (state->reopen_moved && state->output_file_fd >= 0)
        follow_moved_output(state);
    do_output(line, std::min(static_cast<size_t>(len), sizeof line - 1), state);
    if (held_time)
        stamp_time(&read_at, state);
}

void flush_held_line(struct run_state *state)
{
    assert(bytes_done == 0);
    if (bytes_read > 0) {
        do_output(line_buffer, bytes_read, state);
        bytes_read = 0;
    }
}

ssize_t relay_read(int fd, size_t limit, struct run_state *state)
{
    assert(state != nullptr);
    assert(!relay_paused());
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
