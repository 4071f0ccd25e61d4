/* Load generator for the relay benchmarks: prints N lines on stdout as
 * fast as it can, one write(2) per line.
 *
 *   writer N 80 [GATE]      N lines of 80 bytes (79 characters and '\n')
 *   writer N mixed [GATE]   N lines of 1 to 64 bytes, lengths from a fixed
 *                           pseudo-random sequence, so every run is equal
 *
 * With GATE (a FIFO path), the writer opens it and waits for its end of
 * file before the first line: the bench attaches its counters meanwhile.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char pattern[8192];

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: writer N 80|mixed [gate]\n");
        return 2;
    }
    long n = atol(argv[1]);
    int mixed = strcmp(argv[2], "mixed") == 0;
    int fixed_len = mixed ? 0 : atoi(argv[2]);
    if (n < 0 || (!mixed && (fixed_len < 1 || fixed_len > 4096)))
        return 2;
    if (argc > 3 && strcmp(argv[3], "-") != 0) {
        int g = open(argv[3], O_RDONLY);
        if (g < 0) {
            perror("gate");
            return 2;
        }
        char c;
        while (read(g, &c, 1) > 0)
            ;
        close(g);
    }
    for (size_t i = 0; i < sizeof pattern; i++)
        pattern[i] = (char)(' ' + 1 + (i * 31 + i / 95) % 94);
    unsigned long x = 88172645463325252UL; /* xorshift64 */
    for (long i = 0; i < n; i++) {
        size_t len;
        if (mixed) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            len = 1 + (size_t)(x % 64);
        } else {
            len = (size_t)fixed_len;
        }
        char *line = pattern + (size_t)(i * 37) % 4096;
        char saved = line[len - 1];
        line[len - 1] = '\n';
        ssize_t w;
        do
            w = write(1, line, len);
        while (w < 0 && errno == EINTR);
        line[len - 1] = saved;
        if (w != (ssize_t)len)
            return 1;
    }
    return 0;
}
