// Marking descriptors close-on-exec in bulk: all from the lowest up, except
// the one kept, and none closed before the exec. A non-blocking description
// of one's own on a shared pipe.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/descriptors.h"
#include "support.h"

namespace {

// What run_in_child reports for each descriptor: c (close-on-exec), i
// (inherited), - (closed).
char mark_of(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags < 0 ? '-' : (flags & FD_CLOEXEC) ? 'c' : 'i';
}

TEST(Descriptors, CloexecFromAllButKept)
{
    // Each case: the descriptor kept (none, one below the range, the
    // lowest, one in the middle) | the marks of 0, 1, 2, 10 to 14 and 1000.
    const struct {
        int keep;
        const char *marks;
    } cases[] = {
        {-1, "iiicccccc"},
        {2, "iiicccccc"},
        {10, "iiiiccccc"},
        {12, "iiicciccc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keep);
        int keep = c.keep;
        child_outcome outcome = run_in_child([keep] {
            // 10 to 14, all open and inherited, and one far above.
            for (int fd : {10, 11, 12, 13, 14, 1000})
                if (dup2(STDIN_FILENO, fd) < 0)
                    return 2;
            if (cloexec_from(10, keep) < 0)
                return 3;
            std::string marks;
            for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, 10, 11,
                           12, 13, 14, 1000})
                marks += mark_of(fd);
            printf("%s", marks.c_str());
            return 0;
        });
        EXPECT_EQ(0, outcome.status) << outcome.err;
        EXPECT_EQ(c.marks, outcome.out);
    }
}

// The facts the echo relies on: the same pipe, non-blocking, while the
// shared descriptor stays blocking; close-on-exec.
TEST(Descriptors, ReopenNonblockingOwnDescription)
{
    scoped_pipe p;
    ASSERT_TRUE(p.ok());
    int fd = reopen_nonblocking(p.write_end());
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(0, fcntl(p.write_end(), F_GETFL) & O_NONBLOCK);
    ASSERT_EQ(3, write(fd, "one", 3));
    char got[4] = {};
    ASSERT_EQ(3, read(p.read_end(), got, sizeof got));
    EXPECT_EQ("one", std::string(got));
    // A full pipe: the write is refused at once instead of waiting.
    int pipe_size = fcntl(fd, F_GETPIPE_SZ);
    ASSERT_GT(pipe_size, 0);
    std::string fill(static_cast<size_t>(pipe_size), 'x');
    ASSERT_EQ(pipe_size, write(fd, fill.data(), fill.size()));
    EXPECT_EQ(-1, write(fd, "x", 1));
    EXPECT_EQ(EAGAIN, errno);
    close(fd);
}

} // namespace
