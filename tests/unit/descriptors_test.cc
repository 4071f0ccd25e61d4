// Marking descriptors close-on-exec in bulk: all from the lowest up, except
// the one kept, and none closed before the exec.
#include <fcntl.h>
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

} // namespace
