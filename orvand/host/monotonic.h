// The monotonic clock: deadlines and lengths of time that a change of the
// wall clock does not move. Every reckoning with its readings is here. A
// deadline of zero is none.
#ifndef ORVAND_HOST_MONOTONIC_H
#define ORVAND_HOST_MONOTONIC_H

#include <algorithm>
#include <climits>
#include <ctime>

constexpr long NS_PER_SEC = 1000000000L;

// CLOCK_MONOTONIC cannot fail with a valid clock and a valid pointer.
inline struct timespec monotonic_now(void)
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// The moment secs seconds after t.
inline struct timespec time_plus(struct timespec t, int secs)
{
    t.tv_sec += secs;
    return t;
}

// The deadline secs seconds from now.
inline struct timespec deadline_in(int secs)
{
    return time_plus(monotonic_now(), secs);
}

// Whether a deadline is set.
inline bool time_is_set(const struct timespec &t)
{
    return t.tv_sec != 0 || t.tv_nsec != 0;
}

// Whether a comes before b.
inline bool time_earlier(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec ||
           (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// The earlier of two deadlines; one that is not set sorts after every set
// one, so the result is unset only when both are.
inline struct timespec earlier_deadline(const struct timespec &a,
                                        const struct timespec &b)
{
    return time_is_set(a) && (!time_is_set(b) || time_earlier(a, b)) ? a : b;
}

// Seconds from one reading to a later one.
inline double seconds_between(const struct timespec &from,
                              const struct timespec &to)
{
    return static_cast<double>(to.tv_sec - from.tv_sec) +
           static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

// Time left until deadline, into *left; false when it has passed.
inline bool time_left(const struct timespec &deadline, struct timespec *left)
{
    struct timespec now = monotonic_now();
    left->tv_sec = deadline.tv_sec - now.tv_sec;
    left->tv_nsec = deadline.tv_nsec - now.tv_nsec;
    if (left->tv_nsec < 0) {
        left->tv_nsec += NS_PER_SEC;
        left->tv_sec--;
    }
    return left->tv_sec > 0 || (left->tv_sec == 0 && left->tv_nsec > 0);
}

// The milliseconds until deadline, for poll: 0 once it has passed, and at
// most INT_MAX, so that a wait longer than that (some 24 days) is waited
// in several polls, not cut to its low bits.
inline int ms_until(const struct timespec &deadline)
{
    struct timespec now = monotonic_now();
    long long ms = (deadline.tv_sec - now.tv_sec) * 1000LL +
                   (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return static_cast<int>(
        std::clamp(ms, 0LL, static_cast<long long>(INT_MAX)));
}

// The monotonic time usec microseconds from now.
inline struct timespec monotonic_after_usec(long long usec)
{
    struct timespec when = monotonic_now();
    when.tv_sec += static_cast<time_t>(usec / 1000000);
    when.tv_nsec += static_cast<long>(usec % 1000000) * 1000;
    if (when.tv_nsec >= NS_PER_SEC) {
        when.tv_nsec -= NS_PER_SEC;
        when.tv_sec++;
    }
    return when;
}

#endif
