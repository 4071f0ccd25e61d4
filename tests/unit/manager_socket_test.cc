// The manager's notify socket: both kinds of name reach their listener,
// other names are refused, a full queue fails at once, and nothing can
// be sent back to the socket.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/manager_socket.h"
#include "support.h"

namespace {

TEST(ManagerSocket, PathAndAbstractNamesReachTheirListener)
{
    scoped_temp_dir dir;
    scoped_dgram_listener listeners[] = {scoped_dgram_listener(dir.path()),
                                         scoped_dgram_listener()};
    for (scoped_dgram_listener &listener : listeners) {
        ASSERT_TRUE(listener.ok()) << listener.name();
        struct manager_socket socket;
        ASSERT_EQ(0, manager_socket_open(&socket, listener.name().c_str()))
            << listener.name() << ": " << strerror(errno);
        EXPECT_EQ(FD_CLOEXEC, fcntl(socket.fd, F_GETFD));
        EXPECT_NE(0, fcntl(socket.fd, F_GETFL) & O_NONBLOCK);
        ASSERT_EQ(0, manager_socket_send(&socket, "READY=1"));
        EXPECT_EQ("READY=1", listener.next()) << listener.name();
        // Nameless, also after a send: nothing can reach it.
        struct sockaddr_un own = {};
        socklen_t len = sizeof own;
        ASSERT_EQ(0,
                  getsockname(socket.fd,
                              reinterpret_cast<struct sockaddr *>(&own), &len));
        EXPECT_EQ(sizeof(sa_family_t), len) << listener.name();
        close(socket.fd);
    }
}

struct bad_name_case {
    std::string name;
    int error;
};

TEST(ManagerSocket, OtherNamesAreRefused)
{
    const bad_name_case cases[] = {
        {"vsock:2:1234", EAFNOSUPPORT},
        {"run/systemd/notify", EAFNOSUPPORT},
        // sun_path holds 108 bytes: a path and its NUL, or an abstract
        // name after its NUL.
        {"/" + std::string(107, 'p'), ENAMETOOLONG},
        {"@" + std::string(108, 'a'), ENAMETOOLONG},
    };
    for (const bad_name_case &c : cases) {
        struct manager_socket socket;
        EXPECT_EQ(-1, manager_socket_open(&socket, c.name.c_str())) << c.name;
        EXPECT_EQ(c.error, errno) << c.name;
        EXPECT_EQ(-1, socket.fd) << c.name;
    }
    // The longest of each fits.
    const std::string longest[] = {"/" + std::string(106, 'p'),
                                   "@" + std::string(107, 'a')};
    for (const std::string &name : longest) {
        struct manager_socket socket;
        EXPECT_EQ(0, manager_socket_open(&socket, name.c_str())) << name;
        close(socket.fd);
    }
}

// A manager that does not read: once its queue is full the send fails at
// once with EAGAIN instead of waiting.
TEST(ManagerSocket, FullQueueFailsAtOnce)
{
    scoped_dgram_listener listener;
    ASSERT_TRUE(listener.ok());
    struct manager_socket socket;
    ASSERT_EQ(0, manager_socket_open(&socket, listener.name().c_str()));
    int result = 0;
    for (int i = 0; i < 100000 && result == 0; i++)
        result = manager_socket_send(&socket, "WATCHDOG=1");
    EXPECT_EQ(-1, result);
    EXPECT_EQ(EAGAIN, errno);
    close(socket.fd);
}

} // namespace
