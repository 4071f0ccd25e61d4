#include "memory_protect.h"

#include "close_fd.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char score_path[] = "/proc/self/oom_score_adj";
constexpr char protected_score[] = "-1000";

char saved_score[16];
bool attempted;
bool changed;

bool write_score(const char *score)
{
    int fd = open(score_path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    size_t len = strlen(score);
    bool ok = write(fd, score, len) == static_cast<ssize_t>(len);
    close_fd(&fd);
    return ok;
}

bool read_score(char *score, size_t size)
{
    int fd = open(score_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, score, size - 1);
    close_fd(&fd);
    if (n <= 0)
        return false;
    score[n] = '\0';
    score[strcspn(score, "\n")] = '\0';
    return true;
}

} // namespace

void memory_protect(void)
{
    // One try: without the capability, every later one would fail too.
    if (attempted)
        return;
    attempted = true;
    if (!read_score(saved_score, sizeof saved_score))
        return;
    // A score already at -1000 leaves changed false, so memory_unprotect keeps it.
    if (strcmp(saved_score, protected_score) == 0)
        return;
    changed = write_score(protected_score);
}

void memory_unprotect(void)
{
    // A failed restore keeps changed set, so a later call tries again.
    if (changed && write_score(saved_score))
        changed = false;
}
