#include "manager_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

int manager_socket_open(struct manager_socket *socket, const char *name)
{
    socket->fd = -1;
    socket->address = {};
    socket->address.sun_family = AF_UNIX;
    if (name[0] != '/' && name[0] != '@') {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // A path has its NUL in the address; an abstract name is the bytes
    // after a leading NUL, which takes the place of the '@'.
    size_t len = strlen(name) + (name[0] == '/' ? 1 : 0);
    if (len > sizeof socket->address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(socket->address.sun_path, name, len);
    if (name[0] == '@')
        socket->address.sun_path[0] = '\0';
    socket->address_size =
        static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len);
    // Unbound, and without SO_PASSCRED (which would bind it to a name of
    // the kernel's at the first send): no peer can reach it.
    socket->fd =
        ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return socket->fd < 0 ? -1 : 0;
}

int manager_socket_send(const struct manager_socket *socket, const char *text)
{
    ssize_t n =
        sendto(socket->fd, text, strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const struct sockaddr *>(&socket->address),
               socket->address_size);
    return n < 0 ? -1 : 0;
}
