// The supervisor's reports on a stderr nobody reads: they never hold it.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/diagnostics.h"
#include "support.h"

namespace {

constexpr int REPORTS = 20000; // far more than a pipe or a socket holds

// Whether pid has ended (a zombie not yet reaped) within timeout_ms.
bool ends_unread(pid_t pid, int timeout_ms)
{
    return eventually(
        [pid] {
            std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), {});
            size_t paren = text.rfind(')');
            return paren != std::string::npos && paren + 2 < text.size() &&
                   text[paren + 2] == 'Z';
        },
        timeout_ms);
}

// Floods stderr with warnings, then checks errno was kept; 0 when it was.
int flood(void)
{
    signal(SIGPIPE, SIG_IGN);
    diagnostics_never_wait();
    for (int i = 0; i < REPORTS; i++) {
        errno = ENOSPC;
        warn("report %d", i);
        if (errno != ENOSPC)
            return 1;
    }
    return 0;
}

// The whole lines of the reports that came through, each as warn made it.
void expect_whole_reports(const std::string &err)
{
    ASSERT_FALSE(err.empty());
    size_t start = 0;
    int expected = 0;
    size_t end;
    while ((end = err.find('\n', start)) != std::string::npos) {
        std::string line = err.substr(start, end - start);
        std::string want = std::string(program_invocation_short_name) +
                           ": report " + std::to_string(expected) + ": " +
                           strerror(ENOSPC);
        ASSERT_EQ(want, line);
        expected++;
        start = end + 1;
    }
    EXPECT_LT(expected, REPORTS); // the rest was dropped, not waited for
}

} // namespace

// stderr a pipe or a socket whose reader reads only after the child ended.
TEST(Diagnostics, FloodOnUnreadStderrNeverWaits)
{
    bool ended = false;
    child_outcome outcome = run_in_child(
        flood, [&ended](pid_t pid) { ended = ends_unread(pid, 5000); });
    EXPECT_TRUE(ended) << "the reports waited for a reader";
    EXPECT_EQ(0, outcome.status) << "errno not kept";
    expect_whole_reports(outcome.err);
}

TEST(Diagnostics, SocketStderrNeverWaits)
{
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    child_outcome outcome = run_in_child(
        [&pair] {
            dup2(pair[1], STDERR_FILENO);
            close(pair[0]);
            close(pair[1]);
            return flood();
        },
        [](pid_t) {});
    close(pair[1]);
    EXPECT_EQ(0, outcome.status);
    std::string err = read_all(pair[0], 1000);
    close(pair[0]);
    expect_whole_reports(err);
}

// A child of the flooding process reports to its fd 2 as it is again: a
// file it put there gets its report whole.
TEST(Diagnostics, ChildReportsToItsOwnStderr)
{
    scoped_temp_dir dir;
    std::string path = dir / "child.err";
    child_outcome outcome = run_in_child([&path] {
        diagnostics_never_wait();
        pid_t pid = fork();
        if (pid == 0) {
            diagnostics_as_before();
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDERR_FILENO);
            warnx("from the child");
            _exit(0);
        }
        int status = 0;
        return waitpid(pid, &status, 0) == pid && status == 0 ? 0 : 1;
    });
    EXPECT_EQ(0, outcome.status);
    EXPECT_EQ(std::string(program_invocation_short_name) + ": from the child\n",
              read_file(path));
}
