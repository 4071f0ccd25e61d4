// Where the supervisor's own reports (warn, err) go: its stderr, which the
// invoker chose, and which nobody may be reading.
#ifndef ORVAND_HOST_DIAGNOSTICS_H
#define ORVAND_HOST_DIAGNOSTICS_H

// From now on in this process, reports to stderr never wait: when fd 2 is a
// pipe, a terminal or a socket, they go through a description of its own
// that does not block (a socket: sends that do not wait), and what finds no
// room is dropped. fd 2 itself and its flags, which others share, are left
// alone; so is a regular file or /dev/null, which never holds a writer.
void diagnostics_never_wait(void);

// In a child of such a process: reports go to fd 2 as it is again, so that
// a child that has put its stderr on another file reports there.
void diagnostics_as_before(void);

#endif
