// The monotonic clock: deadlines and lengths of time that a change of the
// wall clock does not move.
#ifndef ORVAND_HOST_MONOTONIC_H
#define ORVAND_HOST_MONOTONIC_H

#include <ctime>

// CLOCK_MONOTONIC cannot fail with a valid clock and a valid pointer.
inline struct timespec monotonic_now(void)
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// Seconds from one reading to a later one.
inline double seconds_between(const struct timespec &from,
                              const struct timespec &to)
{
    return static_cast<double>(to.tv_sec - from.tv_sec) +
           static_cast<double>(to.tv_nsec - from.tv_nsec) / 1e9;
}

// The monotonic time usec microseconds from now.
inline struct timespec monotonic_after_usec(long long usec)
{
    struct timespec when = monotonic_now();
    when.tv_sec += static_cast<time_t>(usec / 1000000);
    when.tv_nsec += static_cast<long>(usec % 1000000) * 1000;
    if (when.tv_nsec >= 1000000000L) {
        when.tv_nsec -= 1000000000L;
        when.tv_sec++;
    }
    return when;
}

#endif
