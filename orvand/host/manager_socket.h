// The notification socket of the service manager that started us, named
// by NOTIFY_SOCKET: datagrams sent to it without ever waiting, and nothing
// ever received from it.
#ifndef ORVAND_HOST_MANAGER_SOCKET_H
#define ORVAND_HOST_MANAGER_SOCKET_H

#include <sys/socket.h>
#include <sys/un.h>

struct manager_socket {
    int fd; // -1 when closed
    socklen_t address_size;
    struct sockaddr_un address;
};

// Opens a close-on-exec, non-blocking datagram socket for the manager's
// socket name: a path ("/run/systemd/notify") or an abstract name ("@"
// then the name). The socket has no name of its own, so that nothing can
// be sent to it. Returns 0, or -1 with errno: EAFNOSUPPORT for a name of
// another kind, ENAMETOOLONG for one longer than an AF_UNIX address holds.
[[nodiscard]] int manager_socket_open(struct manager_socket *socket,
                                      const char *name);

// Sends text as one datagram, without waiting and without SIGPIPE.
// Returns 0, or -1 with errno: EAGAIN while the manager's queue is full,
// ECONNREFUSED or ENOENT when nothing listens there any more.
[[nodiscard]] int manager_socket_send(const struct manager_socket *socket,
                                      const char *text);

#endif
