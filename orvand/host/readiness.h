// The two ways a command says it is ready to serve: a newline on a
// notification pipe whose write end it inherits as a chosen descriptor, or
// a datagram "READY=1" on an AF_UNIX socket whose path NOTIFY_SOCKET names.
// Plus a descriptor that becomes readable when a process ends, for a
// waiter that is not its reaper.
#ifndef ORVAND_HOST_READINESS_H
#define ORVAND_HOST_READINESS_H

#include <cstddef>
#include <sys/types.h>

// Room for a socket path with its NUL: the size of sun_path.
constexpr size_t NOTIFY_PATH_SIZE = 108;
// What a directory made by notify_dir_make() adds to its base, with the
// socket's name in it: "/orvand.XXXXXX/notify".
constexpr size_t NOTIFY_PATH_TAIL = 21;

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

// Makes a fresh directory base/orvand.XXXXXX for the notify socket, with
// mkdtemp, so that no other process holds its name and nobody else can
// have put anything in it. When uid is ours (or -1, unknown), it is ours
// with mode 0700; for another uid, ours with gid as its group and mode
// 0750: that user can reach a socket in it, and nobody but us can add,
// remove or rename anything there. Stores its path in dir and the socket's
// ("dir/notify") in path, both NOTIFY_PATH_SIZE bytes. Returns 0, or -1
// with errno (ENAMETOOLONG when the socket's path would not fit).
[[nodiscard]] int notify_dir_make(const char *base, uid_t uid, gid_t gid,
                                  char *dir, char *path);

// A notify socket being listened on. fd is what becomes readable when a
// datagram may be taken: the socket itself, or the pipe from the reader
// process that holds it; reader_fd is a process watch on that reader, -1
// without one. Both close-on-exec, fd non-blocking.
struct notify_listener {
    int fd = -1;
    int reader_fd = -1;
};

// Binds a datagram socket to path, in a directory of notify_dir_make(),
// with SO_PASSCRED, so that every datagram carries its sender's
// credentials; for a uid other than ours (and not -1) the socket is that
// user's, mode 0600. No descriptor a sender passes can ever reach us:
// where the kernel can refuse them (SO_PASSRIGHTS off: a send with
// descriptors then fails with EPERM), the socket is ours; where it cannot,
// it goes to notify_listen_reader(). Returns 0, or -1 with errno.
[[nodiscard]] int notify_listen(struct notify_listener *listener,
                                const char *path, uid_t uid, gid_t gid,
                                uid_t sender);

// The same socket bound and read by a reader process forked for it, which
// holds its only descriptor from the bind to its death: a queue holding a
// descriptor that sleeps when closed (a TCP socket set to linger) then
// sleeps in nobody but the reader, which is ended with SIGKILL. The
// reader passes back one byte: 0 for a READY=1 from uid 0 or sender, or
// the errno of a failed read. It also dies with its parent.
[[nodiscard]] int notify_listen_reader(struct notify_listener *listener,
                                       const char *path, uid_t uid, gid_t gid,
                                       uid_t sender);

// Takes what is waiting. Returns 1 for a line "READY=1" sent by uid 0 or
// by sender; 0 for any other datagram; -1 with errno EAGAIN when nothing
// is waiting, 0 when a reader ended without a word, or another errno on
// failure. Descriptors a datagram carries are never closed here.
[[nodiscard]] int notify_take(const struct notify_listener *listener,
                              uid_t sender);

// Ends the listening: the reader, if any, gets SIGKILL (its parent reaps
// it), and both descriptors are closed. The path is left to the caller.
void notify_unlisten(struct notify_listener *listener);

// In a forked process that is not the listener's: closes its copies of the
// descriptors and leaves the reader alone.
void notify_listener_forget(struct notify_listener *listener);

// A close-on-exec descriptor that becomes readable once process pid has
// ended (reaped or not). Returns it, or -1 with errno.
[[nodiscard]] int process_watch_open(pid_t pid);
// Waits at most ms for the process that watch follows to end: 1 when it
// has, 0 when the time ran out, -1 with errno. A signal does not make the
// wait any longer or shorter.
[[nodiscard]] int process_watch_wait(int watch, int ms);

#endif
