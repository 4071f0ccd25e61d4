// Preloaded (LD_PRELOAD) into orvand by the end-to-end tests, so that the
// host looks like a kernel before Linux 6.16, which has no SO_PASSRIGHTS:
// setting it fails with ENOPROTOOPT, as it does there, and orvand takes
// the notify socket's other way, the reader process. Every other option
// goes to the kernel untouched. Nothing in orvand itself can switch the
// way it takes.
#include <cerrno>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
constexpr int SO_PASSRIGHTS_OPTION = 83;
}

extern "C" int setsockopt(int fd, int level, int name, const void *value,
                          socklen_t length)
{
    if (level == SOL_SOCKET && name == SO_PASSRIGHTS_OPTION) {
        errno = ENOPROTOOPT;
        return -1;
    }
    return static_cast<int>(
        syscall(SYS_setsockopt, fd, level, name, value, length));
}
