/* Child for the restart latency: appends "S <ns>" at its start and
 * "E <ns>" just before it exits, CLOCK_MONOTONIC, to FILE. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void stamp(int fd, char tag)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    char buf[64];
    int n = snprintf(buf, sizeof buf, "%c %lld\n", tag,
                     (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
    if (write(fd, buf, (size_t)n) != n)
        _exit(1);
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    int fd = open(argv[1], O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd < 0)
        return 2;
    stamp(fd, 'S');
    stamp(fd, 'E');
    _exit(0);
}
