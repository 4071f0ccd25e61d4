// Time stamps: the text of each format at known moments, in zones with
// and without daylight saving time, and the write of stamp and line.
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "orvand.h"
#include "support.h"

namespace {

// Sets TZ for one test and puts the old value back; POSIX rule strings
// need no zone files.
class ZoneSetting {
public:
    explicit ZoneSetting(const char *zone)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneSetting()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// What write_stamped puts out for line, read back through a pipe.
std::string written(const std::string &line, const run_state &state)
{
    scoped_pipe p;
    if (!p.ok())
        return "(pipe failed)";
    ssize_t n = write_stamped(p.write_end(), line.data(), line.size(), &state);
    p.close_write();
    std::string text = read_all(p.read_end(), 1000);
    if (n != static_cast<ssize_t>(text.size()))
        return "(write_stamped returned " + std::to_string(n) + ")";
    return text;
}

std::string stamp_at(enum stamp_format format, time_t sec, long nsec)
{
    run_state state;
    state.stamp_format = format;
    struct timespec when = {sec, nsec};
    stamp_time(&when, &state);
    return written("line\n", state);
}

struct format_case {
    const char *name;
    enum stamp_format format;
    const char *zone;
    time_t sec;
    long nsec;
    const char *want; // in front of "line\n"
};

// 1798000801 is 2026-12-23 04:40:01 UTC. Central Europe leaves standard
// time at 2026-03-29 01:00 UTC (1774746000), the US east coast returns to
// it at 2026-11-01 06:00 UTC (1793512800).
const char CENTRAL_EUROPE[] = "CET-1CEST,M3.5.0,M10.5.0/3";
const char US_EAST[] = "EST5EDT,M3.2.0,M11.1.0";

const format_case format_cases[] = {
    {"IsoWinter", STAMP_ISO, CENTRAL_EUROPE, 1798000801, 123456789,
     "2026-12-23T05:40:01.123456+01:00 "},
    {"IsoLastStandardMicrosecond", STAMP_ISO, CENTRAL_EUROPE, 1774745999, 999999999,
     "2026-03-29T01:59:59.999999+01:00 "},
    {"IsoFirstSummerSecond", STAMP_ISO, CENTRAL_EUROPE, 1774746000, 0,
     "2026-03-29T03:00:00.000000+02:00 "},
    {"IsoLastSummerSecondWest", STAMP_ISO, US_EAST, 1793512799, 500000,
     "2026-11-01T01:59:59.000500-04:00 "},
    {"IsoBackToStandardWest", STAMP_ISO, US_EAST, 1793512800, 0,
     "2026-11-01T01:00:00.000000-05:00 "},
    {"IsoHalfHourOffset", STAMP_ISO, "IST-5:30", 1798000802, 1000,
     "2026-12-23T10:10:02.000001+05:30 "},
    {"IsoInUtcZone", STAMP_ISO, "UTC0", 1798000803, 0,
     "2026-12-23T04:40:03.000000+00:00 "},
    // UTC, Unix time and TAI64N do not depend on the zone.
    {"Utc", STAMP_UTC, CENTRAL_EUROPE, 1798000801, 123456789,
     "2026-12-23T04:40:01.123456Z "},
    {"UtcNewYear", STAMP_UTC, US_EAST, 1798761600, 999,
     "2027-01-01T00:00:00.000000Z "},
    // Microseconds are cut, never rounded up into the next second.
    {"Unix", STAMP_UNIX, CENTRAL_EUROPE, 1798000801, 999999999,
     "1798000801.999999 "},
    {"UnixSmallFraction", STAMP_UNIX, US_EAST, 1798000804, 42000,
     "1798000804.000042 "},
    // 2^62 + 10 + 1798000801 = 0x400000006b2b50ab; 123456789 = 0x075bcd15.
    {"Tai64n", STAMP_TAI64N, CENTRAL_EUROPE, 1798000801, 123456789,
     "@400000006b2b50ab075bcd15 "},
    {"Tai64nEpoch", STAMP_TAI64N, US_EAST, 0, 0, "@400000000000000a00000000 "},
};

class StampFormat : public testing::TestWithParam<format_case> {};

TEST_P(StampFormat, TextAtMoment)
{
    const format_case &c = GetParam();
    ZoneSetting zone(c.zone);
    EXPECT_EQ(std::string(c.want) + "line\n", stamp_at(c.format, c.sec, c.nsec));
}

INSTANTIATE_TEST_SUITE_P(Table, StampFormat, testing::ValuesIn(format_cases),
                         [](const testing::TestParamInfo<format_case> &info) {
                             return std::string(info.param.name);
                         });

// The text kept for a second changes only in its fraction within it, and
// in full at the next second or in another format.
TEST(StampCache, FractionWithinSecondThenNextSecond)
{
    ZoneSetting zone(CENTRAL_EUROPE);
    EXPECT_EQ("1798000901.000001 line\n", stamp_at(STAMP_UNIX, 1798000901, 1000));
    EXPECT_EQ("1798000901.999999 line\n", stamp_at(STAMP_UNIX, 1798000901, 999999000));
    EXPECT_EQ("1798000902.000000 line\n", stamp_at(STAMP_UNIX, 1798000902, 0));
    EXPECT_EQ("2026-12-23T04:41:42.000000Z line\n", stamp_at(STAMP_UTC, 1798000902, 0));
    EXPECT_EQ("2026-12-23T05:41:42.000000+01:00 line\n", stamp_at(STAMP_ISO, 1798000902, 0));
    // Back in a format seen before, at its old second: no stale text.
    EXPECT_EQ("1798000902.000007 line\n", stamp_at(STAMP_UNIX, 1798000902, 7000));
}

// A new zone shows from the next second on.
TEST(StampCache, ZoneChangeShowsAtNextSecond)
{
    ZoneSetting europe(CENTRAL_EUROPE);
    EXPECT_EQ("2026-12-23T05:41:50.000000+01:00 line\n", stamp_at(STAMP_ISO, 1798000910, 0));
    ZoneSetting west(US_EAST);
    EXPECT_EQ("2026-12-22T23:41:51.000000-05:00 line\n", stamp_at(STAMP_ISO, 1798000911, 0));
}

TEST(StampWrite, WithoutFormatOrBytes)
{
    run_state plain;
    EXPECT_EQ("line\n", written("line\n", plain));
    EXPECT_EQ("", written("", plain));
    run_state stamped;
    stamped.stamp_format = STAMP_UNIX;
    stamp_now(&stamped);
    // No lone stamp for an empty piece.
    EXPECT_EQ("", written("", stamped));
}

// A line written before the relay has taken a time in this format gets
// the time of its write, not a stamp left from another format.
TEST(StampWrite, FirstLineOfFormatTakesTimeOfWrite)
{
    stamp_at(STAMP_UTC, 1000000000, 0);
    run_state state;
    state.stamp_format = STAMP_UNIX;
    // The clock the stamp reads: time() may run on a coarser one that is
    // still in the last second when the stamp is already in the next.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    time_t before = now.tv_sec;
    std::string text = written("own line\n", state);
    clock_gettime(CLOCK_REALTIME, &now);
    time_t after = now.tv_sec;
    long long second = std::stoll(text);
    EXPECT_LE(before, second) << text;
    EXPECT_GE(after, second) << text;
    EXPECT_EQ(" own line\n", text.substr(text.find(' ')));
}

} // namespace
