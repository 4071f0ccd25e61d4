// Containment: the name a run's cgroup takes, which the next start must
// find again, and which must be one component of a path.
#include <gtest/gtest.h>

#include "orvand.h"

namespace {

TEST(CgroupName, FromThePidFileElseTheTitle)
{
    struct {
        const char *pidfile;
        const char *title;
        const char *name; // null: refused
    } cases[] = {
        {"/run/web.pid", "ignored", "web"},
        {"web.pid", nullptr, "web"},
        {"/run/web.pidfile", nullptr, "web.pidfile"},
        {"/run/.pid", nullptr, ".pid"},
        {nullptr, "/usr/sbin/nginx", "nginx"},
        {nullptr, "my service", "my service"},
        {nullptr, "web.pid", "web.pid"}, // only a pid file loses ".pid"
        {nullptr, "/usr/sbin/", nullptr},
        {nullptr, "..", nullptr},
        {nullptr, "a/.", nullptr},
        {"/run/..pid", nullptr, nullptr}, // "." once ".pid" is cut
        {nullptr, "two\nlines", nullptr},
    };
    for (auto &c : cases) {
        run_state state;
        state.supervisor_pidfile = c.pidfile;
        state.title = c.title;
        char name[256] = "";
        bool named = cgroup_name(&state, name, sizeof name);
        SCOPED_TRACE(c.pidfile != nullptr ? c.pidfile : c.title);
        if (c.name == nullptr) {
            EXPECT_FALSE(named) << name;
            continue;
        }
        EXPECT_TRUE(named);
        EXPECT_STREQ(c.name, name);
    }
}

} // namespace
