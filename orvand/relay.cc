// Output relay: the line assembler that cuts the child's output into
// lines, and the fan-out that hands each line to every destination.
#include <cassert>
#include <iterator>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <unistd.h>

#include "host/progname.h"
#include "orvand.h"

namespace {

// The line buffer outlives cycles: bytes held when one cycle ends are the
// start of what the next one relays. While the relay waits for a
// destination, the lines from bytes_done on wait in place.
char line_buffer[LBUF_SIZE];
size_t bytes_read;
size_t bytes_done;
// With --join-writes: where each line found by one pass over the bytes
// held ends, from bytes_done on; allocated at set-up with the option.
uint16_t *line_ends;

// Every destination, in the order a line reaches them; a stand-in comes
// after those it stands in for. When several are to be watched, the first
// that holds a line goes before one that has only a count to give;
// relay_retry tries them all.
const struct destination *const destinations[] = {
    &syslog_destination,
    &output_file_destination,
    &echo_destination,
};

// Calls fn(d, takes) for each destination d, takes saying whether it gets
// the child's lines now: when in use, and a stand-in only while no other
// destination is.
template <typename Fn>
void each_destination(const struct run_state *state, Fn fn)
{
    bool others_take = false;
    for (const struct destination *d : destinations) {
        bool takes = d->in_use(state) && !(d->stands_in && others_take);
        others_take = others_take || (takes && !d->stands_in);
        fn(d, takes);
    }
}

// Whether d gets the child's lines now, as each_destination says.
bool takes_lines(const struct destination *d, const struct run_state *state)
{
    bool found = false;
    each_destination(state, [&](const struct destination *each, bool takes) {
        if (each == d)
            found = takes;
    });
    return found;
}

// Moves the unfinished tail down, once per read; a full buffer without a
// newline is handed on as one piece.
void keep_unfinished_tail(struct run_state *state)
{
    bytes_read -= bytes_done;
    if (bytes_done > 0 && bytes_read > 0)
        memmove(line_buffer, line_buffer + bytes_done, bytes_read);
    bytes_done = 0;
    if (bytes_read == LBUF_SIZE - 1)
        flush_held_line(state);
}

// Hands on the lines among the bytes held and keeps the unfinished tail.
// Stops at a line a destination could not take; relay_resume goes on from
// there.
void relay_each_line(struct run_state *state)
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
    // Lines are handed on in place; only the unfinished tail is moved.
    if (!relay_paused())
        keep_unfinished_tail(state);
}

// Where each whole line among the bytes held ends, in one pass; the count.
size_t cut_lines(void)
{
    const char *start = line_buffer + bytes_done;
    size_t held = bytes_read - bytes_done;
    size_t count = 0;
    size_t at = 0;
    const char *newline;
    while ((newline = static_cast<const char *>(
                memchr(start + at, '\n', held - at))) != nullptr) {
        at = static_cast<size_t>(newline - start) + 1;
        line_ends[count++] = static_cast<uint16_t>(at);
    }
    return count;
}

// The first count lines go to each destination that takes a line at a
// time, up to one that could not take it (which it holds); the count of
// those that went.
size_t offer_each_line(size_t count, struct run_state *state)
{
    if (std::none_of(std::begin(destinations), std::end(destinations),
                     [&](const struct destination *d) {
                         return d->offer_lines == nullptr &&
                                takes_lines(d, state);
                     }))
        return count;
    const char *start = line_buffer + bytes_done;
    size_t from = 0;
    for (size_t i = 0; i < count; i++) {
        // One pass over the list a line, as do_output makes.
        each_destination(state, [&](const struct destination *d, bool takes) {
            if (takes && d->offer_lines == nullptr)
                d->offer(start + from, line_ends[i] - from, state);
        });
        from = line_ends[i];
        if (relay_paused())
            return i + 1;
    }
    return count;
}

// With --join-writes: the lines held go to the others in one write each,
// as far as those that take a line at a time took them; only then is the
// relay paused by a line one could not take.
void relay_joined_lines(struct run_state *state)
{
    size_t count = cut_lines();
    if (count > 0) {
        count = offer_each_line(count, state);
        for (const struct destination *d : destinations)
            if (d->offer_lines != nullptr && takes_lines(d, state))
                d->offer_lines(line_buffer + bytes_done, line_ends, count,
                               state);
        bytes_done += line_ends[count - 1];
    }
    if (!relay_paused())
        keep_unfinished_tail(state);
}

// Hands on the lines held: a line at a time, or with --join-writes the
// lines of a read together.
void relay_held_lines(struct run_state *state)
{
    if (state->join_writes)
        relay_joined_lines(state);
    else
        relay_each_line(state);
}

// Relays the lines held in the buffer, unless the relay is paused.
void relay_resume(struct run_state *state)
{
    if (!relay_paused())
        relay_held_lines(state);
}

// A line that waits and the deadline of that wait are settled by a
// destination that took it or gave it up; the relay goes on.
void after_waiting(struct run_state *state)
{
    if (!relay_paused())
        state->deadlines[DEADLINE_DESTINATION] = {};
    relay_resume(state);
}

// Every destination drops the line it holds, counted.
void give_up_all(struct run_state *state)
{
    for (const struct destination *d : destinations)
        d->give_up(state);
}

} // namespace

void open_output_destinations(struct run_state *state)
{
    if (state->join_writes && line_ends == nullptr) {
        line_ends =
            static_cast<uint16_t *>(malloc(LBUF_SIZE * sizeof *line_ends));
        if (line_ends == nullptr)
            err(1, "malloc");
    }
    for (const struct destination *d : destinations)
        d->open(state);
}

void close_output_destinations(struct run_state *state)
{
    for (const struct destination *d : destinations)
        d->close(state);
}

void relay_reopen_output(struct run_state *state)
{
    reopen_output_file(state);
    after_waiting(state);
}

void do_output(const char *buf, size_t len, struct run_state *state)
{
    assert(len <= LBUF_SIZE);
    if (len == 0)
        return;
    each_destination(state, [&](const struct destination *d, bool takes) {
        if (takes)
            d->offer(buf, len, state);
    });
}

void end_unfinished_line(struct run_state *state)
{
    each_destination(state, [&](const struct destination *d, bool takes) {
        d->end_line(takes, state);
    });
}

bool relay_paused(void)
{
    return std::any_of(
        std::begin(destinations), std::end(destinations),
        [](const struct destination *d) { return d->holds_line(); });
}

void relay_wait_state(struct relay_wait *wait, const struct run_state *state)
{
    wait->paused = relay_paused();
    wait->fd = -1;
    wait->generation = state->destination_generation;
    int counting_fd = -1;
    bool counting = false;
    for (const struct destination *d : destinations) {
        int fd = -1;
        switch (d->watch(&fd)) {
        case WATCH_LINE: wait->fd = fd; return;
        case WATCH_COUNT:
            if (!counting)
                counting_fd = fd;
            counting = true;
            break;
        case WATCH_NONE: break;
        }
    }
    wait->fd = counting_fd;
}

void relay_retry(struct run_state *state)
{
    for (const struct destination *d : destinations)
        d->retry(state);
    after_waiting(state);
}

void relay_bound_passed(struct run_state *state)
{
    give_up_all(state);
    relay_resume(state);
}

void relay_stop_waiting(struct run_state *state)
{
    outlets_never_wait();
    state->deadlines[DEADLINE_DESTINATION] = {};
    give_up_all(state);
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
    // child's next line would; the lines held behind what waited for the
    // old file go before it.
    follow_moved_output(state);
    after_waiting(state);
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
