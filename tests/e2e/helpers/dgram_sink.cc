// A stand-in syslog daemon for the end-to-end tests.
//
//   dgram_sink listen SOCKET OUTFILE [PAUSEFILE]
//                                      bind a datagram socket at SOCKET and
//                                      append one line per datagram to
//                                      OUTFILE until killed; while
//                                      PAUSEFILE exists, read nothing (a
//                                      daemon that has stopped reading)
//   dgram_sink listen-stream SOCKET OUTFILE [PAUSEFILE]
//                                      the same on a stream socket, one
//                                      connection after another: each
//                                      message ends at a NUL byte (or at
//                                      the end of its connection); while
//                                      PAUSEFILE exists, accept nothing.
//                                      The queue of connections not yet
//                                      accepted holds one: one client
//                                      fills it
//   dgram_sink listen-notify SOCKET OUTFILE [PAUSEFILE]
//                                      the same as listen, for a service
//                                      manager's notify socket: each line is
//                                      the sender's pid, the milliseconds of
//                                      CLOCK_MONOTONIC at its arrival and
//                                      the datagram, apart by spaces
//   dgram_sink fill SOCKET             send empty datagrams without waiting
//                                      until SOCKET's queue is full (a
//                                      listener that does not read)
//   dgram_sink send SOCKET TEXT        send TEXT as one datagram
//   dgram_sink syslog TAG FACILITY PRIORITY FILE...
//                                      print our pid, then send each FILE's
//                                      bytes as one message through glibc's
//                                      own syslog(3) (openlog with TAG,
//                                      LOG_PID and LOG_NDELAY, FACILITY;
//                                      syslog(PRIORITY, "%.*s", ...)): what
//                                      orvand's messages must equal
//
// Each datagram or message becomes one line with its bytes escaped, so that the
// tests can see exactly what was sent: backslash as \\, newline as \n, NUL as
// \0, other control bytes as \xHH. A SOCKET that begins with '@' is an
// abstract name, the '@' standing for its leading NUL.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <syslog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The address of path, and its length in *len.
bool socket_address(const char *path, sockaddr_un *addr, socklen_t *len)
{
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr->sun_path) {
        std::fprintf(stderr, "dgram_sink: socket path too long: %s\n", path);
        return false;
    }
    std::strcpy(addr->sun_path, path);
    *len = sizeof *addr;
    if (path[0] == '@') {
        addr->sun_path[0] = '\0';
        *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                      std::strlen(path));
    }
    return true;
}

std::string escape(const unsigned char *bytes, size_t len)
{
    std::string line;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = bytes[i];
        if (c == '\\')
            line += "\\\\";
        else if (c == '\n')
            line += "\\n";
        else if (c == '\0')
            line += "\\0";
        else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            line += hex;
        } else
            line += static_cast<char>(c);
    }
    line += '\n';
    return line;
}

// Waits while the pause file exists.
void wait_while_paused(const char *pause_path)
{
    struct timespec pause = {0, 20 * 1000 * 1000};
    while (pause_path != nullptr && access(pause_path, F_OK) == 0)
        nanosleep(&pause, nullptr);
}

// The capture file, appended to; -1 after a message.
int open_capture(const char *out_path)
{
    int out = open(out_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0)
        std::perror(out_path);
    return out;
}

// A socket of the type bound at path; -1 after a message.
int bound_socket(const char *path, int type)
{
    sockaddr_un addr;
    socklen_t len;
    if (!socket_address(path, &addr, &len))
        return -1;
    int sock = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (sock < 0 || bind(sock, reinterpret_cast<sockaddr *>(&addr), len) < 0) {
        std::perror(path);
        return -1;
    }
    // Every sender may write, whatever user it runs as.
    if (path[0] != '@')
        chmod(path, 0666);
    return sock;
}

// The escaped line of bytes, after prefix.
bool write_line(int out, const unsigned char *bytes, size_t len,
                const std::string &prefix = "")
{
    std::string line = prefix + escape(bytes, len);
    if (write(out, line.data(), line.size()) !=
        static_cast<ssize_t>(line.size())) {
        std::perror("write");
        return false;
    }
    return true;
}

// The sender's pid and the time of arrival, from a datagram's control
// data, in front of its line.
std::string sender_prefix(msghdr *msg)
{
    pid_t pid = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c != nullptr; c = CMSG_NXTHDR(msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            pid = cred.pid;
        }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::to_string(pid) + " " +
           std::to_string(now.tv_sec * 1000LL + now.tv_nsec / 1000000) + " ";
}

// Datagrams until killed; with_sender: each line begins with
// sender_prefix.
int listen_mode(const char *path, const char *out_path, const char *pause_path,
                bool with_sender)
{
    int out = open_capture(out_path);
    int sock = out < 0 ? -1 : bound_socket(path, SOCK_DGRAM);
    if (sock < 0)
        return 2;
    int on = 1;
    if (with_sender &&
        setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
        std::perror("setsockopt");
        return 2;
    }
    static unsigned char buf[65536];
    for (;;) {
        wait_while_paused(pause_path);
        iovec iov = {buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sock, &msg, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::perror("recv");
            return 2;
        }
        if (!write_line(out, buf, static_cast<size_t>(n),
                        with_sender ? sender_prefix(&msg) : ""))
            return 2;
    }
}

// The messages of one connection, until its end.
bool take_stream(int conn, int out)
{
    std::string message;
    unsigned char buf[4096];
    for (;;) {
        ssize_t n = read(conn, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] != '\0') {
                message += static_cast<char>(buf[i]);
                continue;
            }
            if (!write_line(
                    out,
                    reinterpret_cast<const unsigned char *>(message.data()),
                    message.size()))
                return false;
            message.clear();
        }
    }
    return message.empty() ||
           write_line(out,
                      reinterpret_cast<const unsigned char *>(message.data()),
                      message.size());
}

int listen_stream_mode(const char *path, const char *out_path,
                       const char *pause_path)
{
    int out = open_capture(out_path);
    int sock = out < 0 ? -1 : bound_socket(path, SOCK_STREAM);
    if (sock < 0)
        return 2;
    if (listen(sock, 0) < 0) {
        std::perror(path);
        return 2;
    }
    for (;;) {
        wait_while_paused(pause_path);
        int conn = accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR)
                continue;
            std::perror("accept");
            return 2;
        }
        bool ok = take_stream(conn, out);
        close(conn);
        if (!ok)
            return 2;
    }
}

int send_mode(const char *path, const char *text)
{
    sockaddr_un addr;
    socklen_t len;
    if (!socket_address(path, &addr, &len))
        return 2;
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0 || sendto(sock, text, std::strlen(text), 0,
                           reinterpret_cast<sockaddr *>(&addr), len) < 0) {
        std::perror(path);
        return 2;
    }
    return 0;
}

int fill_mode(const char *path)
{
    sockaddr_un addr;
    socklen_t len;
    if (!socket_address(path, &addr, &len))
        return 2;
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        std::perror("socket");
        return 2;
    }
    // Bounded: a queue that never fills is a failure, not a hang.
    for (int i = 0; i < 1000000; i++)
        if (sendto(sock, "", 0, MSG_DONTWAIT,
                   reinterpret_cast<sockaddr *>(&addr), len) < 0) {
            if (errno == EAGAIN)
                return 0;
            std::perror(path);
            return 2;
        }
    std::fprintf(stderr, "dgram_sink: %s never filled\n", path);
    return 2;
}

// The reference for the message format: the C library's client, given a
// piece of child output as orvand's relay hands it on.
int glibc_syslog_mode(int argc, char **argv)
{
    std::printf("%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    openlog(argv[2], LOG_PID | LOG_NDELAY, std::atoi(argv[3]));
    int priority = std::atoi(argv[4]);
    static char piece[8192];
    for (int i = 5; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
        ssize_t n = fd < 0 ? -1 : read(fd, piece, sizeof piece);
        if (n < 0) {
            std::perror(argv[i]);
            return 2;
        }
        close(fd);
        syslog(priority, "%.*s", static_cast<int>(n), piece);
    }
    closelog();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "listen") == 0)
        return listen_mode(argv[2], argv[3], argc == 5 ? argv[4] : nullptr,
                           false);
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "listen-notify") == 0)
        return listen_mode(argv[2], argv[3], argc == 5 ? argv[4] : nullptr,
                           true);
    if (argc == 3 && std::strcmp(argv[1], "fill") == 0)
        return fill_mode(argv[2]);
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "listen-stream") == 0)
        return listen_stream_mode(argv[2], argv[3],
                                  argc == 5 ? argv[4] : nullptr);
    if (argc == 4 && std::strcmp(argv[1], "send") == 0)
        return send_mode(argv[2], argv[3]);
    if (argc >= 5 && std::strcmp(argv[1], "syslog") == 0)
        return glibc_syslog_mode(argc, argv);
    std::fprintf(stderr,
                 "usage: dgram_sink listen SOCKET OUTFILE [PAUSEFILE] | "
                 "listen-stream SOCKET OUTFILE [PAUSEFILE] | "
                 "listen-notify SOCKET OUTFILE [PAUSEFILE] | fill SOCKET | "
                 "send SOCKET TEXT | syslog TAG FACILITY PRIORITY FILE...\n");
    return 2;
}
