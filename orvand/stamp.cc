// Time stamps in front of relayed lines: the text of the current stamp,
// rebuilt in full once a second and only its sub-second digits per read,
// and the write that puts stamp and line out together.
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvand.h"
#include "host/rarely_touched.h"

namespace {

// The zone glibc uses when TZ is not set.
constexpr char LOCAL_ZONE_FILE[] = "/etc/localtime";

// The TAI64 label of a moment: 2^62 plus its TAI second. TAI is taken as
// the Unix time plus 10 s, leap seconds left out, which is what tai64n
// writes and tai64nlocal reads back.
constexpr unsigned long long TAI64_BASE = (1ULL << 62) + 10;

// The stamp of the lines being relayed. text holds the stamp for second
// (in format), with fraction_digits sub-second digits at fraction_at,
// followed by the space that separates it from the line; behind it, room
// for the longest piece. Stamp and piece are put together there and go
// out in one write: the kernel takes that for less than a writev of the
// two, whose vector it must copy in and walk.
struct line_stamp {
    char text[STAMP_MAX + LBUF_SIZE];
    size_t length;
    size_t fraction_at;
    size_t fraction_digits;
    time_t second;
    struct timespec when; // the moment it stands for
    enum stamp_format format;
};

RARELY_TOUCHED line_stamp current;

// localtime_r reads the zone once and never looks at it again; glibc
// notices a replaced /etc/localtime only in tzset, which allocates on
// each call. So tzset runs only when the file is not the one of the last
// look. A zone named by TZ stays what it was at the start.
void follow_zone_file(void)
{
    static struct stat last;
    if (getenv("TZ") != nullptr)
        return;
    struct stat now;
    if (stat(LOCAL_ZONE_FILE, &now) < 0)
        memset(&now, 0, sizeof now);
    if (now.st_dev == last.st_dev && now.st_ino == last.st_ino &&
        now.st_mtim.tv_sec == last.st_mtim.tv_sec &&
        now.st_mtim.tv_nsec == last.st_mtim.tv_nsec &&
        now.st_ctim.tv_sec == last.st_ctim.tv_sec &&
        now.st_ctim.tv_nsec == last.st_ctim.tv_nsec)
        return;
    last = now;
    tzset();
}

// "2026-12-22T05:40:01." then the hole for the microseconds, then the
// offset: "+01:00", or "Z" in UTC. An offset with seconds (old local mean
// times) is shown in whole minutes.
int format_calendar(time_t second, bool local, size_t *fraction_at)
{
    struct tm tm;
    if (local) {
        follow_zone_file();
        if (localtime_r(&second, &tm) == nullptr)
            return -1;
    } else if (gmtime_r(&second, &tm) == nullptr) {
        return -1;
    }
    int n = snprintf(current.text, STAMP_MAX, "%04d-%02d-%02dT%02d:%02d:%02d.",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
    if (n < 0 || static_cast<size_t>(n) + 16 > STAMP_MAX)
        return -1;
    *fraction_at = static_cast<size_t>(n);
    char *rest = current.text + n + 6;
    if (!local)
        return n + 6 + snprintf(rest, 8, "Z ");
    long offset = tm.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0)
        offset = -offset;
    return n + 6 +
           snprintf(rest, 8, "%c%02ld:%02ld ", sign, offset / 3600 % 100,
                    offset / 60 % 60);
}

// Everything of the stamp but its sub-second digits, for one second.
int format_second(time_t second, enum stamp_format format, size_t *fraction_at)
{
    int n = 0;
    switch (format) {
    case STAMP_NONE: return -1;
    case STAMP_ISO: return format_calendar(second, true, fraction_at);
    case STAMP_UTC: return format_calendar(second, false, fraction_at);
    case STAMP_UNIX:
        n = snprintf(current.text, STAMP_MAX, "%lld.",
                     static_cast<long long>(second));
        *fraction_at = static_cast<size_t>(n);
        current.text[n + 6] = ' ';
        return n + 7;
    case STAMP_TAI64N:
        n = snprintf(current.text, STAMP_MAX, "@%016llx",
                     TAI64_BASE + static_cast<unsigned long long>(second));
        *fraction_at = static_cast<size_t>(n);
        current.text[n + 8] = ' ';
        return n + 9;
    }
    return -1;
}

// Writes value into the hole of the stamp as digits of the given base,
// zero-padded to its width.
void put_fraction(unsigned long value, unsigned base)
{
    static const char digits[] = "0123456789abcdef";
    char *hole = current.text + current.fraction_at;
    for (size_t i = current.fraction_digits; i > 0; i--) {
        hole[i - 1] = digits[value % base];
        value /= base;
    }
}

} // namespace

void stamp_time(const struct timespec *when, const struct run_state *state)
{
    enum stamp_format format = state->stamp_format;
    if (format == STAMP_NONE)
        return;
    if (format != current.format || when->tv_sec != current.second ||
        current.length == 0) {
        size_t fraction_at = 0;
        int length = format_second(when->tv_sec, format, &fraction_at);
        // A time the calendar cannot show leaves the line unstamped
        // rather than stamped wrong.
        current.length = length > 0 ? static_cast<size_t>(length) : 0;
        current.fraction_at = fraction_at;
        current.fraction_digits = format == STAMP_TAI64N ? 8 : 6;
        current.second = when->tv_sec;
        current.format = format;
    }
    current.when = *when;
    if (current.length == 0)
        return;
    if (format == STAMP_TAI64N)
        put_fraction(static_cast<unsigned long>(when->tv_nsec), 16);
    else
        put_fraction(static_cast<unsigned long>(when->tv_nsec / 1000), 10);
}

void stamp_now(const struct run_state *state)
{
    if (state->stamp_format == STAMP_NONE)
        return;
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) < 0) {
        warn("clock_gettime");
        return;
    }
    stamp_time(&now, state);
}

bool stamp_moment(struct timespec *when, const struct run_state *state)
{
    if (state->stamp_format == STAMP_NONE ||
        current.format != state->stamp_format)
        return false;
    *when = current.when;
    return true;
}

const char *stamp_join(const char *buf, size_t len,
                       const struct run_state *state, size_t *joined_len)
{
    assert(len <= LBUF_SIZE);
    *joined_len = len;
    if (state->stamp_format == STAMP_NONE)
        return buf;
    if (current.format != state->stamp_format)
        stamp_now(state);
    if (current.length == 0)
        return buf;
    memcpy(current.text + current.length, buf, len);
    *joined_len = current.length + len;
    return current.text;
}

ssize_t write_stamped(int fd, const char *buf, size_t len,
                      const struct run_state *state)
{
    if (len == 0)
        return 0;
    // The plain relay's write, without a call more per line.
    if (state->stamp_format == STAMP_NONE)
        return write(fd, buf, len);
    size_t joined_len = 0;
    const char *joined = stamp_join(buf, len, state, &joined_len);
    return write(fd, joined, joined_len);
}
