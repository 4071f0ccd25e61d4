#include "user.h"

#include <cerrno>
#include <grp.h>
#include <unistd.h>

int switch_user(const struct passwd *pw)
{
    if (pw->pw_uid != 0 && getuid() == pw->pw_uid && geteuid() == pw->pw_uid)
        return 0;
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
