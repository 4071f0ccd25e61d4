// The syslog destination: each line is one message to the daemon, sent
// without waiting; a message the daemon cannot take now waits, as a line
// does for an outlet.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <syslog.h>

#include "host/close_fd.h"
#include "host/syslog_socket.h"
#include "orvand.h"

namespace {

struct syslog_out {
    struct stallable destination;
    int fd; // connection to the daemon, when there is one
    // The datagram being sent, and the one that waits. Sized at start-up
    // for the tag, with room for the NUL byte behind it.
    char *message;
    size_t message_size;
    size_t message_len;
    // A daemon that listens on a stream gets each message with its NUL
    // byte, as glibc sends it there. A message the stream took only in
    // part must be ended before another goes: sent counts what went of it.
    bool stream;
    size_t sent;
};

struct syslog_out out = {{"syslog", false, 0, 0}, -1, nullptr, 0, 0, false, 0};

// One message to the syslog daemon. A daemon that has gone or restarted
// is connected to again and the message sent once more, whole, as glibc
// does; when that fails too the message is lost.
enum send_result send_syslog(const char *msg, size_t len,
                             struct run_state *state)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (out.fd < 0) {
            out.fd = syslog_socket_open(&out.stream);
            state->destination_generation++;
            out.sent = 0;
            if (out.fd < 0)
                return errno == EAGAIN ? REFUSED : LOST;
        }
        size_t total = out.stream ? len + 1 : len;
        ssize_t n = syslog_socket_send(out.fd, msg + out.sent,
                                       total - out.sent);
        if (n >= 0) {
            out.sent += static_cast<size_t>(n);
            if (out.sent < total)
                return NOT_NOW;
            out.sent = 0;
            return SENT;
        }
        if (errno == EAGAIN)
            return NOT_NOW;
        close_fd(&out.fd);
    }
    return LOST;
}

// A message the stream took in part is given up: the connection is closed
// so that the daemon ends it there, and the next message connects again.
void abandon_message(void)
{
    if (out.sent == 0)
        return;
    close_fd(&out.fd);
    out.sent = 0;
}

// The message cannot go now: it waits, or at the end of a run is lost.
void hold_message(size_t len, struct run_state *state)
{
    if (!hold_line(&out.destination, len, state))
        abandon_message();
}

// Formats a piece into the message buffer.
void format_message(const char *buf, size_t len, const struct run_state *state)
{
    out.message_len =
        syslog_format(out.message, out.message_size - 1,
                      state->syslog_facility | state->syslog_priority,
                      state->syslog_tag, buf, len);
    out.message[out.message_len] = '\0';
}

enum send_result report_loss(struct run_state *state)
{
    char text[96];
    size_t len = format_loss(text, sizeof text, &out.destination);
    format_message(text, len, state);
    enum send_result result = send_syslog(out.message, out.message_len, state);
    // A count a stream took in part waits as a line would.
    if (result == NOT_NOW && out.sent > 0) {
        hold_message(out.message_len, state);
        out.destination.dropped = 0;
    }
    if (result == SENT)
        out.destination.dropped = 0;
    return result;
}

bool syslog_in_use(const struct run_state *state)
{
    return state->syslog_on;
}

void open_syslog(struct run_state *state)
{
    if (!state->syslog_on)
        return;
    out.message_size =
        strlen(state->syslog_tag) + LBUF_SIZE + SYSLOG_HEADER_ROOM + 1;
    out.message = static_cast<char *>(malloc(out.message_size));
    if (out.message == nullptr)
        err(1, "malloc");
    // Connected before detaching, as a daemon expects; one that is not
    // there yet is tried again at each line.
    out.fd = syslog_socket_open(&out.stream);
    state->destination_generation++;
}

// A priority with bits above the severity ("none") would be read by
// syslog(3) as another facility: such lines are not sent.
void offer_syslog(const char *buf, size_t len, struct run_state *state)
{
    if ((state->syslog_priority & ~LOG_PRIMASK) != 0 || out.message == nullptr)
        return;
    if (line_refused(&out.destination))
        return;
    if (out.destination.dropped > 0 &&
        !loss_reported(&out.destination, report_loss(state)))
        return;
    format_message(buf, len, state);
    enum send_result result = send_syslog(out.message, out.message_len, state);
    if (result == NOT_NOW)
        hold_message(out.message_len, state);
    else if (result == REFUSED)
        out.destination.dropped++;
}

// A message is never left open: each is a whole line.
void end_syslog_line(bool, struct run_state *) {}

void retry_syslog(struct run_state *state)
{
    if (out.destination.waiting) {
        enum send_result sent =
            send_syslog(out.message, out.destination.waiting_len, state);
        if (sent == REFUSED)
            give_up_line(&out.destination);
        else if (sent != NOT_NOW)
            out.destination.waiting = false;
    } else if (out.destination.dropped > 0)
        (void)report_loss(state); // counted on if it cannot go yet
}

bool syslog_holds_line(void)
{
    return out.destination.waiting;
}

// Watched while a message or a count waits, on the connection there is.
enum destination_watch watch_syslog(int *fd)
{
    *fd = out.fd;
    if (out.destination.waiting)
        return WATCH_LINE;
    return out.destination.dropped > 0 ? WATCH_COUNT : WATCH_NONE;
}

void give_up_syslog(struct run_state *)
{
    abandon_message();
    give_up_line(&out.destination);
}

void close_syslog(struct run_state *)
{
    close_fd(&out.fd);
}

} // namespace

// One datagram per line: lines joined are no message of the protocol.
const struct destination syslog_destination = {
    "syslog",          false,          syslog_in_use,   open_syslog,
    offer_syslog,      nullptr,        end_syslog_line, retry_syslog,
    syslog_holds_line, watch_syslog,   give_up_syslog,  close_syslog,
};
