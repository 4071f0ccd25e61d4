#include "user.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <grp.h>
#include <unistd.h>

namespace {

// The entry of a number that names no account, and the strings it holds:
// its password, comment and shell are empty.
struct passwd numeric_entry;
char numeric_name[16];
char numeric_home[] = "/";
char numeric_empty[] = "";

// len decimal digits of text as an id, at most 2^32 - 2: the set*id calls
// take -1 as "leave unchanged".
bool parse_id(const char *text, size_t len, uint32_t *id)
{
    if (len == 0 || len > 10)
        return false;
    uint64_t value = 0;
    for (size_t i = 0; i < len; i++) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (value >= UINT32_MAX)
        return false;
    *id = static_cast<uint32_t>(value);
    return true;
}

} // namespace

struct passwd *find_user(const char *given)
{
    struct passwd *pw = getpwnam(given);
    if (pw != nullptr)
        return pw;
    int saved = errno;
    const char *colon = strchr(given, ':');
    size_t uid_len =
        colon != nullptr ? static_cast<size_t>(colon - given) : strlen(given);
    uint32_t uid = 0;
    uint32_t gid = 0;
    if (!parse_id(given, uid_len, &uid) ||
        (colon != nullptr && !parse_id(colon + 1, strlen(colon + 1), &gid))) {
        errno = saved;
        return nullptr;
    }
    pw = getpwuid(uid);
    if (pw != nullptr) {
        numeric_entry = *pw;
    } else {
        snprintf(numeric_name, sizeof numeric_name, "%u", uid);
        numeric_entry = {};
        numeric_entry.pw_name = numeric_name;
        numeric_entry.pw_passwd = numeric_empty;
        numeric_entry.pw_uid = uid;
        numeric_entry.pw_gid = uid;
        numeric_entry.pw_gecos = numeric_empty;
        numeric_entry.pw_dir = numeric_home;
        numeric_entry.pw_shell = numeric_empty;
    }
    if (colon != nullptr)
        numeric_entry.pw_gid = gid;
    errno = saved;
    return &numeric_entry;
}

int switch_user(const struct passwd *pw)
{
    // Our own uid, not root: the supplementary groups are ours to keep
    // (setting them needs privilege); real, effective and saved gid all
    // become pw's when the kernel lets us (it is one of the three), and
    // the switch is refused otherwise.
    if (pw->pw_uid != 0 && getuid() == pw->pw_uid && geteuid() == pw->pw_uid)
        return setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid);
    if (initgroups(pw->pw_name, pw->pw_gid) < 0)
        return -1;
    if (setgid(pw->pw_gid) < 0)
        return -1;
    if (setuid(pw->pw_uid) < 0)
        return -1;
    // setuid() leaves a saved set-user-id of 0 behind when it only changed
    // the effective uid; a process that can still become root has not
    // dropped anything.
    if (pw->pw_uid != 0 && setuid(0) == 0) {
        errno = EPERM;
        return -1;
    }
    return 0;
}
