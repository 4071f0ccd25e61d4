// Running as another user: groups, gid and uid all switched, and no way
// back to root.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "host/user.h"
#include "support.h"

namespace {

int failures = 0;

void check(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "failed: %s (errno %d)\n", what, errno);
        failures++;
    }
}

std::set<gid_t> current_groups()
{
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)) + 1);
    int n = getgroups(static_cast<int>(groups.size()), groups.data());
    return std::set<gid_t>(groups.begin(), groups.begin() + (n > 0 ? n : 0));
}

std::set<gid_t> groups_of(const struct passwd *pw)
{
    int n = 64;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n);
    groups.resize(static_cast<size_t>(n));
    getgrouplist(pw->pw_name, pw->pw_gid, groups.data(), &n);
    return std::set<gid_t>(groups.begin(), groups.end());
}

// Runs in a child of its own: the switch changes the whole process.
[[noreturn]] void switch_to_nobody_and_check()
{
    const struct passwd *found = getpwnam("nobody");
    if (found == nullptr) {
        fprintf(stderr, "failed: no user nobody\n");
        exit(1);
    }
    struct passwd pw = *found;
    std::set<gid_t> want_groups = groups_of(&pw);
    // Extra groups of root's that must not survive the switch.
    gid_t extra[] = {0, 4242};
    setgroups(2, extra);
    check(switch_user(&pw) == 0, "switch_user");
    check(getuid() == pw.pw_uid && geteuid() == pw.pw_uid, "uid");
    check(getgid() == pw.pw_gid && getegid() == pw.pw_gid, "gid");
    uid_t ruid, euid, suid;
    getresuid(&ruid, &euid, &suid);
    check(suid == pw.pw_uid, "saved uid");
    check(current_groups() == want_groups, "supplementary groups");
    errno = 0;
    check(setuid(0) == -1 && errno == EPERM, "setuid(0) refused");
    check(seteuid(0) == -1, "seteuid(0) refused");
    // Already that user and not root: nothing to do, and no failure.
    check(switch_user(&pw) == 0, "second switch_user as the user");
    // No way back.
    struct passwd root = pw;
    root.pw_name = const_cast<char *>("root");
    root.pw_uid = 0;
    root.pw_gid = 0;
    check(switch_user(&root) == -1, "switch back to root refused");
    exit(failures == 0 ? 0 : 1);
}

TEST(SwitchUser, BecomesNobodyForGood)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "switching to another user needs root";
    if (getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "no user nobody on this machine";
    child_outcome got =
        run_in_child([]() -> int { switch_to_nobody_and_check(); });
    EXPECT_EQ(0, got.status);
    EXPECT_EQ("", got.err);
}

// The same user as now, not root, asking for group asked_gid, as nobody
// whose saved gid is saved_gid: exits 0 when switch_user's result and
// the gid after it are those expected.
[[noreturn]] void switch_to_self_as_nobody(gid_t asked_gid, gid_t saved_gid,
                                           int want_result, gid_t want_gid)
{
    const struct passwd *found = getpwnam("nobody");
    gid_t own = found != nullptr ? found->pw_gid : 0;
    if (found == nullptr || setgroups(0, nullptr) < 0 ||
        setresgid(own, own, saved_gid) < 0 || setuid(found->pw_uid) < 0)
        exit(2);
    struct passwd pw = *found;
    pw.pw_gid = asked_gid;
    int result = switch_user(&pw);
    exit(result == want_result && getuid() == pw.pw_uid &&
                 getgid() == want_gid && getegid() == want_gid
             ? 0
             : 1);
}

TEST(SwitchUser, SameUserTakesOnlyAPermittedGroup)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "becoming nobody first needs root";
    const struct passwd *nobody = getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody on this machine";
    const gid_t own = nobody->pw_gid;
    const gid_t other = own == 4242 ? 4243 : 4242;
    struct {
        const char *name;
        gid_t asked, saved;
        int result;
        gid_t after;
    } const cases[] = {
        {"own group: nothing to do", own, own, 0, own},
        {"another group: refused", other, own, -1, own},
        {"root's group: refused", 0, own, -1, own},
        {"the saved group: taken", other, other, 0, other},
    };
    for (const auto &c : cases)
        EXPECT_EQ(0, run_in_child([&c]() -> int {
                         switch_to_self_as_nobody(c.asked, c.saved, c.result,
                                                  c.after);
                     }).status)
            << c.name;
}

// -u takes a name first, then a number; a number that names no account
// stands for itself, with / as its home.
TEST(FindUser, NameFirstThenUidOrUidAndGid)
{
    const uid_t unused = 3999999;
    if (getpwuid(unused) != nullptr || getpwnam("root") == nullptr)
        GTEST_SKIP() << "uid 3999999 is taken, or no root entry";
    struct row {
        const char *form;
        const char *name;
        uid_t uid;
        gid_t gid;
        const char *home;
    };
    const row rows[] = {
        {"root", "root", 0, 0, nullptr},
        {"0", "root", 0, 0, nullptr},
        {"0:4242", "root", 0, 4242, nullptr},
        {"3999999", "3999999", unused, unused, "/"},
        {"3999999:17", "3999999", unused, 17, "/"},
        {"4294967294", "4294967294", 4294967294U, 4294967294U, "/"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.form);
        const struct passwd *pw = find_user(r.form);
        ASSERT_NE(nullptr, pw);
        EXPECT_STREQ(r.name, pw->pw_name);
        EXPECT_EQ(r.uid, pw->pw_uid);
        EXPECT_EQ(r.gid, pw->pw_gid);
        if (r.home != nullptr) {
            EXPECT_STREQ(r.home, pw->pw_dir);
            EXPECT_STREQ("", pw->pw_shell);
        }
    }
    // Neither a name nor a number: -1 would mean "unchanged" to setuid.
    const char *refused[] = {"",      "12x",        "-1", "+5",    " 5",
                             "5:",    ":5",         "5:6:7", "5:-1",
                             "4294967295", "99999999999", "5:4294967295"};
    for (const char *form : refused)
        EXPECT_EQ(nullptr, find_user(form)) << form;
}

} // namespace
