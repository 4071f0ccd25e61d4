// What the command inherits: marking descriptors close-on-exec in bulk;
// and a non-blocking description of one's own on a shared pipe or terminal.
#ifndef ORVAND_HOST_DESCRIPTORS_H
#define ORVAND_HOST_DESCRIPTORS_H

// Marks every open descriptor from lowest up close-on-exec, except keep
// (-1 for none), so that a program executed next gets none of them. They
// stay open until then: a report pipe or a socket still in use keeps
// working, and a failed exec can still report. Returns 0, or -1 with
// errno.
[[nodiscard]] int cloexec_from(int lowest, int keep);

// Opens for writing, close-on-exec and non-blocking, the pipe or terminal
// that fd is open on, as a description of its own: O_NONBLOCK on it leaves
// fd's own flags, which others may share, alone. Never makes a terminal
// the caller's controlling one. Returns the descriptor, or -1 with errno.
[[nodiscard]] int reopen_nonblocking(int fd);

// The count of descriptors this process may have open: the soft limit
// RLIMIT_NOFILE, or INT_MAX when it is unlimited or cannot be read. A
// descriptor number must be below it.
int descriptor_limit(void);

#endif
