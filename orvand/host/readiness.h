// The two ways a command says it is ready to serve: a newline on a
// notification pipe whose write end it inherits as a chosen descriptor, or
// a datagram "READY=1" on an abstract AF_UNIX socket named by
// NOTIFY_SOCKET. Plus a descriptor that becomes readable when a process
// ends, for a waiter that is not its reaper.
#ifndef ORVAND_HOST_READINESS_H
#define ORVAND_HOST_READINESS_H

#include <cstddef>
#include <sys/types.h>

// Room for "@" and the longest abstract name, with its NUL.
constexpr size_t NOTIFY_NAME_SIZE = 112;

// Creates the notification pipe: both ends close-on-exec, the read end
// non-blocking. Returns 0, or -1 with errno.
[[nodiscard]] int ready_pipe_open(int ends[2]);

// In the process that is about to execute the command: makes the write end
// *fd the descriptor target and open across exec, closing the old number.
// Whatever target held is replaced. Returns 0, or -1 with errno.
[[nodiscard]] int ready_pipe_hand_over(int *fd, int target);

// Reads what the pipe holds. Returns 1 once a newline has arrived (bytes
// before it are the command's business and are dropped), 0 while none has
// (nothing to read included), -1 at end of file (errno 0) or on a read
// error (errno set).
[[nodiscard]] int ready_pipe_read(int fd);

// Creates a datagram socket bound to a fresh abstract name that the kernel
// chooses, so no other socket can hold it, with SO_PASSCRED so that every
// datagram carries its sender's credentials. Close-on-exec, non-blocking.
// Stores the name as NOTIFY_SOCKET spells it ("@" then the name) in name.
// Returns the descriptor, or -1 with errno.
[[nodiscard]] int notify_socket_open(char *name, size_t size);

// Takes one datagram. Returns 1 when it holds a line "READY=1" and was
// sent by uid 0 or by uid; 0 for any other datagram; -1 with errno EAGAIN
// when none is waiting, or with another errno on failure. Descriptors passed
// along with it are closed.
[[nodiscard]] int notify_socket_read(int fd, uid_t uid);

// A close-on-exec descriptor that becomes readable once process pid has
// ended (reaped or not). Returns it, or -1 with errno.
[[nodiscard]] int process_watch_open(pid_t pid);

#endif
