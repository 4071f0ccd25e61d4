// The readiness channels: what the notification pipe and the notify socket
// count as ready, whose datagram counts, and the end-of-process watch.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/readiness.h"
#include "support.h"

namespace {

constexpr uid_t NOBODY = 65534;
constexpr uid_t NO_UID = static_cast<uid_t>(-1);

// Sends text to the NOTIFY_SOCKET-style name as uid (forking to switch
// when uid is not ours), optionally passing one descriptor along.
void send_datagram(const char *name, const std::string &text, uid_t uid,
                   int passed_fd = -1)
{
    child_outcome sent = run_in_child([&] {
        if (uid != geteuid() && setresuid(uid, uid, uid) < 0)
            return 2;
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un to = {};
        to.sun_family = AF_UNIX;
        size_t len = strlen(name + 1);
        memcpy(to.sun_path + 1, name + 1, len);
        struct iovec piece = {const_cast<char *>(text.data()), text.size()};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        struct msghdr message = {};
        message.msg_name = &to;
        message.msg_namelen = static_cast<socklen_t>(
            offsetof(struct sockaddr_un, sun_path) + 1 + len);
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        if (passed_fd >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            struct cmsghdr *c = CMSG_FIRSTHDR(&message);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            memcpy(CMSG_DATA(c), &passed_fd, sizeof(int));
        }
        return sendmsg(fd, &message, 0) < 0 ? 3 : 0;
    });
    ASSERT_EQ(0, sent.status) << "sender failed";
}

TEST(ReadyPipe, NewlineMeansReadyBytesBeforeItDoNot)
{
    int ends[2];
    ASSERT_EQ(0, ready_pipe_open(ends));
    EXPECT_EQ(FD_CLOEXEC, fcntl(ends[0], F_GETFD));
    EXPECT_EQ(FD_CLOEXEC, fcntl(ends[1], F_GETFD));
    EXPECT_EQ(0, ready_pipe_read(ends[0])) << "empty: not yet, no block";
    ASSERT_EQ(5, write(ends[1], "start", 5));
    EXPECT_EQ(0, ready_pipe_read(ends[0]));
    ASSERT_EQ(4, write(ends[1], "ed\nx", 4));
    EXPECT_EQ(1, ready_pipe_read(ends[0]));
    close(ends[1]);
    EXPECT_EQ(-1, ready_pipe_read(ends[0]));
    EXPECT_EQ(0, errno) << "end of file, not an error";
    close(ends[0]);
}

TEST(ReadyPipe, HandOverMakesTheTargetInheritable)
{
    // Whether the write end already has the target's number or not.
    for (bool same : {false, true}) {
        int ends[2];
        ASSERT_EQ(0, ready_pipe_open(ends));
        int target = same ? ends[1] : 200;
        int fd = ends[1];
        ASSERT_EQ(0, ready_pipe_hand_over(&fd, target));
        EXPECT_EQ(target, fd);
        EXPECT_EQ(0, fcntl(target, F_GETFD)) << "close-on-exec left on";
        if (!same) {
            EXPECT_EQ(-1, fcntl(ends[1], F_GETFD)) << "old number left open";
        }
        ASSERT_EQ(1, write(target, "\n", 1));
        EXPECT_EQ(1, ready_pipe_read(ends[0]));
        close(target);
        close(ends[0]);
    }
}

struct datagram_case {
    const char *text;
    uid_t sender;
    uid_t command_uid;
    int expected;
};

const datagram_case datagram_cases[] = {
    {"READY=1", 0, NOBODY, 1},
    {"READY=1\n", 0, NO_UID, 1},
    {"STATUS=starting\nREADY=1\nMAINPID=7", 0, NOBODY, 1},
    {"READY=1", NOBODY, NOBODY, 1},
    {"READY=1", NOBODY, 1234, 0},
    {"READY=1", NOBODY, NO_UID, 0},
    {"READY=10", 0, NOBODY, 0},
    {"XREADY=1", 0, NOBODY, 0},
    {"STATUS=READY=1", 0, NOBODY, 0},
    {"", 0, NOBODY, 0},
};

TEST(NotifySocket, ReadyLineFromRootOrTheCommandsUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to send as another user";
    char name[NOTIFY_NAME_SIZE];
    int fd = notify_socket_open(name, sizeof name);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ('@', name[0]);
    EXPECT_GT(strlen(name), 1u);
    EXPECT_EQ(FD_CLOEXEC, fcntl(fd, F_GETFD));
    EXPECT_EQ(-1, notify_socket_read(fd, 0)) << "nothing yet: no block";
    EXPECT_EQ(EAGAIN, errno);
    for (const datagram_case &c : datagram_cases) {
        send_datagram(name, c.text, c.sender);
        EXPECT_EQ(c.expected, notify_socket_read(fd, c.command_uid))
            << "'" << c.text << "' from " << c.sender << " for "
            << c.command_uid;
    }
    close(fd);
}

TEST(NotifySocket, PassedDescriptorsAreNotKept)
{
    char name[NOTIFY_NAME_SIZE];
    int fd = notify_socket_open(name, sizeof name);
    ASSERT_GE(fd, 0);
    int passed = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(passed, 0);
    size_t before = open_fds().size();
    send_datagram(name, "READY=1", geteuid(), passed);
    EXPECT_EQ(1, notify_socket_read(fd, geteuid()));
    EXPECT_EQ(before, open_fds().size());
    close(passed);
    close(fd);
}

TEST(NotifySocket, EveryOpenHasItsOwnName)
{
    char first[NOTIFY_NAME_SIZE], second[NOTIFY_NAME_SIZE];
    int a = notify_socket_open(first, sizeof first);
    int b = notify_socket_open(second, sizeof second);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_STRNE(first, second);
    char tiny[3];
    EXPECT_EQ(-1, notify_socket_open(tiny, sizeof tiny));
    EXPECT_EQ(ENAMETOOLONG, errno);
    close(a);
    close(b);
}

TEST(ProcessWatch, ReadableOnceTheProcessHasEnded)
{
    // The child lives until the write end closes (at the latest when the
    // test leaves).
    scoped_pipe hold(O_CLOEXEC);
    ASSERT_TRUE(hold.ok());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        hold.close_write();
        wait_byte(hold.read_end(), 30000);
        _exit(0);
    }
    hold.close_read();
    int watch = process_watch_open(pid);
    ASSERT_GE(watch, 0) << strerror(errno);
    EXPECT_EQ(FD_CLOEXEC, fcntl(watch, F_GETFD));
    struct pollfd p = {watch, POLLIN, 0};
    EXPECT_EQ(0, poll(&p, 1, 50)) << "readable while it runs";
    hold.close_write();
    EXPECT_EQ(1, poll(&p, 1, 10000)) << "not readable after its end";
    // Still readable before and after it is reaped.
    EXPECT_EQ(pid, waitpid(pid, nullptr, 0));
    close(watch);
}

} // namespace
