// The readiness channels: what the notification pipe and the notify socket
// count as ready, whose datagram counts, and the end-of-process watch.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/readiness.h"
#include "support.h"

namespace {

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;
constexpr uid_t NO_UID = static_cast<uid_t>(-1);

// Sends text to the socket at path as uid (forking to switch when uid is
// not ours), optionally passing one descriptor along. Returns 0, or the
// errno of the failed send.
int send_datagram(const std::string &path, const std::string &text, uid_t uid,
                  int passed_fd = -1)
{
    child_outcome sent = run_in_child([&] {
        if (uid != geteuid() && setresuid(uid, uid, uid) < 0)
            return 255;
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un to = {};
        to.sun_family = AF_UNIX;
        memcpy(to.sun_path, path.c_str(), path.size() + 1);
        struct iovec piece = {const_cast<char *>(text.data()), text.size()};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        struct msghdr message = {};
        message.msg_name = &to;
        message.msg_namelen = sizeof to;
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
        return sendmsg(fd, &message, 0) < 0 ? errno : 0;
    });
    return sent.status;
}

// A TCP connection on loopback whose peer never reads, with unsent data
// and SO_LINGER {1, 60}: its last close sleeps up to a minute. Returns
// its descriptor; the peer's ends are in *held and stay open.
int lingering_socket(std::vector<int> *held)
{
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (server < 0 ||
        bind(server, reinterpret_cast<struct sockaddr *>(&address), length) <
            0 ||
        listen(server, 1) < 0 ||
        getsockname(server, reinterpret_cast<struct sockaddr *>(&address),
                    &length) < 0)
        return -1;
    held->push_back(server);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 ||
        connect(fd, reinterpret_cast<struct sockaddr *>(&address), length) < 0)
        return -1;
    int peer = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0)
        return -1;
    held->push_back(peer);
    int small = 4096;
    (void)setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0)
        ;
    struct linger linger = {1, 60};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof linger) < 0)
        return -1;
    return fd;
}

// Whether a READY=1 came through the listener within timeout_ms.
bool ready_within(const notify_listener &listener, uid_t sender,
                  int timeout_ms)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int left = timeout_ms - static_cast<int>(ms_since(start));
        struct pollfd p = {listener.fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        int result;
        while ((result = notify_take(&listener, sender)) == 0)
            ;
        if (result > 0)
            return true;
        if (errno != EAGAIN)
            return false;
    }
}

// The pid behind a process watch, from its fdinfo.
pid_t watched_pid(int watch)
{
    std::string info =
        read_file("/proc/self/fdinfo/" + std::to_string(watch));
    size_t at = info.find("Pid:");
    return at == std::string::npos ? -1 : atoi(info.c_str() + at + 4);
}

// The two ways of listening: the socket itself, with the kernel refusing
// descriptors, and the reader process that stands in where it cannot.
using listen_fn = int (*)(notify_listener *, const char *, uid_t, gid_t,
                          uid_t);

struct listen_way {
    const char *name;
    listen_fn listen;
    bool reader;
};

const listen_way listen_ways[] = {
    {"kernel", notify_listen, false},
    {"reader", notify_listen_reader, true},
};

// A socket path in a fresh directory of its own, listened on one way.
class listened_socket {
public:
    listened_socket(const listen_way &way, uid_t sender)
    {
        if (notify_dir_make("/tmp", geteuid(), getegid(), dir_, path_) == 0 &&
            way.listen(&listener_, path_, geteuid(), getegid(), sender) == 0)
            ok_ = true;
    }
    ~listened_socket()
    {
        notify_unlisten(&listener_);
        unlink(path_);
        rmdir(dir_);
    }
    listened_socket(const listened_socket &) = delete;
    listened_socket &operator=(const listened_socket &) = delete;

    bool ok() const { return ok_; }
    const char *dir() const { return dir_; }
    const char *path() const { return path_; }
    notify_listener &listener() { return listener_; }

private:
    char dir_[NOTIFY_PATH_SIZE] = {};
    char path_[NOTIFY_PATH_SIZE] = {};
    notify_listener listener_;
    bool ok_ = false;
};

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
    // A directory others can search, for the sender of another uid.
    listened_socket socket(listen_ways[0], NO_UID);
    ASSERT_TRUE(socket.ok()) << strerror(errno);
    ASSERT_EQ(0, chmod(socket.dir(), 0755));
    ASSERT_EQ(0, chmod(socket.path(), 0666));
    const notify_listener &listener = socket.listener();
    EXPECT_EQ(FD_CLOEXEC, fcntl(listener.fd, F_GETFD));
    EXPECT_EQ(-1, notify_take(&listener, 0)) << "nothing yet: no block";
    EXPECT_EQ(EAGAIN, errno);
    for (const datagram_case &c : datagram_cases) {
        ASSERT_EQ(0, send_datagram(socket.path(), c.text, c.sender));
        EXPECT_EQ(c.expected, notify_take(&listener, c.command_uid))
            << "'" << c.text << "' from " << c.sender << " for "
            << c.command_uid;
    }
}

TEST(NotifySocket, ReaderPassesOnlyAReadyFromTheCommandsUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to send as another user";
    listened_socket socket(listen_ways[1], NOBODY);
    ASSERT_TRUE(socket.ok()) << strerror(errno);
    ASSERT_EQ(0, chmod(socket.dir(), 0755));
    ASSERT_EQ(0, chmod(socket.path(), 0666));
    const notify_listener &listener = socket.listener();
    ASSERT_EQ(0, send_datagram(socket.path(), "READY=1", 1234));
    ASSERT_EQ(0, send_datagram(socket.path(), "STATUS=up", NOBODY));
    EXPECT_FALSE(ready_within(listener, NOBODY, 300));
    ASSERT_EQ(0, send_datagram(socket.path(), "READY=1", NOBODY));
    EXPECT_TRUE(ready_within(listener, NOBODY, 10000));
}

class NotifyListen : public testing::TestWithParam<listen_way> {};

// The reader holds the socket and its report pipe, nothing of ours; the
// kernel way holds nothing but the socket.
TEST_P(NotifyListen, HoldsNothingElse)
{
    std::set<int> before = open_fds();
    listened_socket socket(GetParam(), geteuid());
    ASSERT_TRUE(socket.ok()) << strerror(errno);
    const notify_listener &listener = socket.listener();
    EXPECT_EQ(FD_CLOEXEC, fcntl(listener.fd, F_GETFD));
    EXPECT_NE(0, fcntl(listener.fd, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(before.size() + (GetParam().reader ? 2 : 1), open_fds().size());
    if (GetParam().reader) {
        pid_t reader = watched_pid(listener.reader_fd);
        ASSERT_GT(reader, 0);
        EXPECT_TRUE(eventually([&] { return open_fds(reader).size() == 2; }))
            << open_fds(reader).size() << " descriptors in the reader";
    }
}

// The attack: a descriptor whose last close sleeps, passed by a sender the
// socket takes datagrams from. It never reaches us, so ending the
// listening is immediate, and READY=1 still counts.
TEST_P(NotifyListen, ALingeringSocketSentCostsUsNothing)
{
    listened_socket socket(GetParam(), geteuid());
    ASSERT_TRUE(socket.ok()) << strerror(errno);
    std::vector<int> held;
    int lingering = lingering_socket(&held);
    ASSERT_GE(lingering, 0) << strerror(errno);
    int sent = send_datagram(socket.path(), "STATUS=x", geteuid(), lingering);
    // Our own copy would be the last where the send failed: it resets.
    struct linger at_once = {1, 0};
    if (sent != 0)
        setsockopt(lingering, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
    close(lingering);
    // The kernel refuses it; the reader takes it and keeps it.
    EXPECT_EQ(GetParam().reader ? 0 : EPERM, sent) << strerror(sent);
    size_t ours = open_fds().size();
    ASSERT_EQ(0, send_datagram(socket.path(), "READY=1", geteuid()));
    EXPECT_TRUE(ready_within(socket.listener(), geteuid(), 10000));
    EXPECT_EQ(ours, open_fds().size()) << "a descriptor reached us";
    int reader = socket.listener().reader_fd >= 0
                     ? dup(socket.listener().reader_fd)
                     : -1;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    notify_unlisten(&socket.listener());
    EXPECT_LT(ms_since(start), 1000);
    if (reader >= 0) {
        // Killed, it exits at once, lingering socket and all.
        struct pollfd p = {reader, POLLIN, 0};
        EXPECT_EQ(1, poll(&p, 1, 2000)) << "the reader is still alive";
        siginfo_t info = {};
        EXPECT_EQ(0, waitid(static_cast<idtype_t>(P_PIDFD), reader, &info,
                            WEXITED));
        EXPECT_EQ(SIGKILL, info.si_status);
        close(reader);
    }
    for (int fd : held)
        close(fd);
}

INSTANTIATE_TEST_SUITE_P(Ways, NotifyListen, testing::ValuesIn(listen_ways),
                         [](const testing::TestParamInfo<listen_way> &info) {
                             return std::string(info.param.name);
                         });

struct notify_dir_case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    gid_t group; // the directory's, -1 for ours
};

TEST(NotifyDir, PrivateToUsAndTheCommandsUser)
{
    const notify_dir_case cases[] = {
        {geteuid(), getegid(), 0700, static_cast<gid_t>(-1)},
        {NO_UID, static_cast<gid_t>(-1), 0700, static_cast<gid_t>(-1)},
        {NOBODY, NOGROUP, 0750, NOGROUP},
    };
    scoped_temp_dir base;
    for (const notify_dir_case &c : cases) {
        if (c.uid == NOBODY && geteuid() != 0)
            continue; // the group of another user needs root
        char dir[NOTIFY_PATH_SIZE], path[NOTIFY_PATH_SIZE];
        ASSERT_EQ(0, notify_dir_make(base.path().c_str(), c.uid, c.gid, dir,
                                     path))
            << strerror(errno);
        EXPECT_EQ(base.path() + "/orvand.", std::string(dir, 0, base.path().size() + 8));
        EXPECT_EQ(std::string(dir) + "/notify", path);
        struct stat st;
        ASSERT_EQ(0, lstat(dir, &st));
        EXPECT_EQ(c.mode, st.st_mode & 07777) << c.uid;
        EXPECT_EQ(geteuid(), st.st_uid);
        EXPECT_EQ(c.group == static_cast<gid_t>(-1) ? getegid() : c.group,
                  st.st_gid);
        // The socket in it is the command user's alone.
        notify_listener listener;
        ASSERT_EQ(0, notify_listen(&listener, path, c.uid, c.gid, c.uid));
        ASSERT_EQ(0, lstat(path, &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        if (c.uid == NOBODY) {
            EXPECT_EQ(NOBODY, st.st_uid);
            EXPECT_EQ(0600u, st.st_mode & 07777);
        }
        notify_unlisten(&listener);
    }
    // Two runs never share one; a base that leaves no room is refused.
    char first[NOTIFY_PATH_SIZE], second[NOTIFY_PATH_SIZE], path[NOTIFY_PATH_SIZE];
    ASSERT_EQ(0, notify_dir_make(base.path().c_str(), NO_UID, 0, first, path));
    ASSERT_EQ(0, notify_dir_make(base.path().c_str(), NO_UID, 0, second, path));
    EXPECT_STRNE(first, second);
    std::string long_base(NOTIFY_PATH_SIZE - NOTIFY_PATH_TAIL, 'x');
    long_base[0] = '/';
    EXPECT_EQ(-1, notify_dir_make(long_base.c_str(), NO_UID, 0, first, path));
    EXPECT_EQ(ENAMETOOLONG, errno);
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
