// The connection to the local syslog daemon: datagrams on /dev/log in the
// format glibc's syslog(3) writes, sent without ever waiting.
#ifndef ORVAND_HOST_SYSLOG_SOCKET_H
#define ORVAND_HOST_SYSLOG_SOCKET_H

#include <cstddef>
#include <sys/types.h>

// Room a message needs beyond its tag and its text.
constexpr size_t SYSLOG_HEADER_ROOM = 64;

// Connects a close-on-exec, non-blocking socket to /dev/log: a datagram
// socket, or, as glibc does, a stream socket when the daemon listens on a
// stream there (*stream is then true: each message goes with a NUL byte
// after it). Returns its descriptor, or -1 with errno: EAGAIN when the
// daemon listens on a stream and its queue of connections is full.
[[nodiscard]] int syslog_socket_open(bool *stream);

// Formats "<PRI>Mmm dd hh:mm:ss TAG[PID]: TEXT" into buf as glibc does:
// the local time in the C locale with the day padded by a space, the
// calling process's pid, the text up to its first NUL byte (at most len
// bytes) and nothing added after it. size must be at least the tag's
// length + len + SYSLOG_HEADER_ROOM. Returns the message's length.
size_t syslog_format(char *buf, size_t size, int priority, const char *tag,
                     const char *text, size_t len);

// Sends one message without waiting: one datagram, or on a stream what it
// takes now. Returns the bytes sent, or -1 with errno: EAGAIN while the
// daemon's queue is full, other values when the daemon has gone (connect
// again then).
[[nodiscard]] ssize_t syslog_socket_send(int fd, const char *msg, size_t len);

#endif
