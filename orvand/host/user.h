// Running as another user: the Linux stand-in for a login-class user
// context.
#ifndef ORVAND_HOST_USER_H
#define ORVAND_HOST_USER_H

#include <pwd.h>

// Gives the process the identity of pw: its supplementary groups, then its
// gid, then its uid, each checked. After leaving root, regaining uid 0 must
// fail. Does nothing when the process already runs as that user and is not
// root. Returns 0, or -1 with errno.
[[nodiscard]] int switch_user(const struct passwd *pw);

#endif
