// The syslog connection: the message format glibc writes and daemons
// parse, and a send that never waits for a daemon that does not read.
#include <cerrno>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/syslog_socket.h"

using namespace std::string_literals;

namespace {

struct format_case {
    const char *name;
    int priority;
    const char *tag;
    std::string text;
    std::string want_text; // after the header
};

class SyslogFormat : public testing::TestWithParam<format_case> {};

TEST_P(SyslogFormat, HeaderThenTextUpToNul)
{
    const format_case &c = GetParam();
    char buf[256 + 4096];
    size_t len = syslog_format(buf, sizeof buf, c.priority, c.tag, c.text.data(), c.text.size());
    std::string msg(buf, len);
    // <PRI>Mmm dd hh:mm:ss TAG[PID]: with the day padded by a space
    std::regex header("^<" + std::to_string(c.priority) +
                      ">[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] ");
    EXPECT_TRUE(std::regex_search(msg, header)) << msg;
    std::string rest = std::string(c.tag) + "[" + std::to_string(getpid()) + "]: " + c.want_text;
    ASSERT_GE(msg.size(), 16 + rest.size()) << msg;
    EXPECT_EQ(rest, msg.substr(msg.size() - rest.size())) << msg;
    EXPECT_EQ(msg.find('>') + 1 + 16 + rest.size(), msg.size()) << msg;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyslogFormat,
    testing::Values(format_case{"Line", 29, "orvand", "hello\n", "hello\n"},
                    format_case{"NoNewlineAdded", 131, "my-daemon", "last", "last"},
                    format_case{"KernEmerg", 0, "x.y", "t\n", "t\n"},
                    format_case{"NulEndsText", 15, "orvand", "ab\0cd\n"s, "ab"},
                    format_case{"EmptyText", 29, "orvand", "", ""}),
    [](const testing::TestParamInfo<format_case> &info) { return std::string(info.param.name); });

// A daemon that has stopped reading: the queue fills and the send says
// EAGAIN at once instead of blocking.
TEST(SyslogSocket, FullPeerGivesEagain)
{
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair));
    ssize_t n = 0;
    for (int i = 0; i < 100000 && n >= 0; i++)
        n = syslog_socket_send(pair[0], "message", 7);
    EXPECT_EQ(-1, n);
    EXPECT_EQ(EAGAIN, errno);
    char buf[16];
    ASSERT_EQ(7, recv(pair[1], buf, sizeof buf, 0));
    EXPECT_EQ(7, syslog_socket_send(pair[0], "message", 7));
    close(pair[0]);
    close(pair[1]);
}

} // namespace
