// Running as another user: the Linux stand-in for a login-class user
// context.
#ifndef ORVAND_HOST_USER_H
#define ORVAND_HOST_USER_H

#include <pwd.h>

// The account -u names: the user of that name; where there is none, a
// number UID or UID:GID (decimal, below 2^32 - 1). A number names the
// account with that uid when there is one, its gid replaced by GID when
// given; else an entry of its own: the number as its name, GID (or UID)
// as its group, / as its home and no shell. Null, errno kept, when the
// text is neither. The entry stays valid until the next lookup of an
// account.
struct passwd *find_user(const char *given);

// Gives the process the identity of pw: its supplementary groups, then its
// gid, then its uid, each checked. After leaving root, regaining uid 0 must
// fail. A process that already runs as that user and is not root keeps
// its supplementary groups and only takes pw's gid as its real, effective
// and saved one, which fails (EPERM) unless it already holds that gid. Returns
// 0, or -1 with errno.
[[nodiscard]] int switch_user(const struct passwd *pw);

#endif
