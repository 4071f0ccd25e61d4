// Locked pid files.
#ifndef ORVAND_HOST_PIDFILE_H
#define ORVAND_HOST_PIDFILE_H

#include <sys/types.h>

struct pidfh;

// Creates or opens path (mode for a new file) and locks it. The lock
// belongs to the open file, so it survives fork and stays held for as long
// as any process keeps the handle; the descriptor is close-on-exec. A file
// left behind by a process that is gone is taken over and emptied. Returns
// the handle, or null with errno: EEXIST when a live process holds the file;
// its pid is then stored in *holder, or -1 when the holder has not written
// it within about 100 ms. The file's directory is reached by the rule of
// safe_open.h and held: a relative path keeps naming the same file after
// the working directory changes, and nothing swapped on the path later
// changes which directory the file is written or removed in. The file
// itself must be a regular file (no link, FIFO or device). The handle
// keeps its own copy of the file's name: path may end before it.
[[nodiscard]] struct pidfh *pidfile_open(const char *path, mode_t mode,
                                         pid_t *holder);

// Makes the file hold the calling process's pid in decimal and a newline,
// in one write. Works in a forked child that inherited the handle. A null
// handle does nothing. Returns 0, or -1 with errno.
[[nodiscard]] int pidfile_write(struct pidfh *handle);

// Empties the file and keeps it locked: it then names no process, and a
// second open is still refused. A null handle does nothing. Returns 0, or
// -1 with errno.
[[nodiscard]] int pidfile_clear(struct pidfh *handle);

// Deletes the file while its name still refers to the file this handle locked,
// then releases the lock and the handle. A null handle does nothing.
// Returns 0, or -1 with errno.
[[nodiscard]] int pidfile_remove(struct pidfh *handle);

#endif
