// The old names of a rotated output file: FILE becomes FILE.1, FILE.1
// becomes FILE.2, and so on, by name within the file's directory.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "orvand.h"
#include "host/rarely_touched.h"

namespace {

// The names one rename takes, built in place: each fits a component of
// NAME_MAX bytes, as rotation_names_fit made sure at start-up.
RARELY_TOUCHED char from_name[NAME_MAX + 1];
RARELY_TOUCHED char to_name[NAME_MAX + 1];

// FILE for number 0, FILE.number otherwise.
void old_name(char (&buf)[NAME_MAX + 1], const char *name, int number)
{
    if (number == 0)
        (void)snprintf(buf, sizeof buf, "%s", name); // fits, as checked
    else
        (void)snprintf(buf, sizeof buf, "%s.%d", name, number);
}

// The first failure of a run of them is reported, with the path as given
// and the number of the old name it concerns.
void warn_name(const char *call, const char *shown, int number, bool quiet)
{
    if (quiet)
        return;
    if (number == 0)
        warn("%s: %s", call, shown);
    else
        warn("%s: %s.%d", call, shown, number);
}

// Whether the name is taken by anything at all, itself and not what a link
// would lead to; -1 with errno when that cannot be told.
int name_taken(int dir_fd, const char *name)
{
    struct stat st;
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0)
        return 1;
    return errno == ENOENT ? 0 : -1;
}

} // namespace

bool rotation_names_fit(const char *name, int keep)
{
    char digits[16];
    int len = snprintf(digits, sizeof digits, ".%d", keep);
    return len > 0 && strlen(name) + static_cast<size_t>(len) <= NAME_MAX;
}

// The renames go from the top down, each into a name that is free or the
// oldest, so a failure halfway loses no file: what moved stays moved, and
// the next try finds the gap it left and starts there, below it. Only the
// names below the first free one move; those above it stay as they are.
bool shift_old_names(int dir_fd, const char *name, const char *shown, int keep,
                     bool quiet)
{
    // A file already gone from its name leaves the old ones where they are.
    int top = 0;
    for (; top < keep; top++) {
        old_name(to_name, name, top);
        int taken = name_taken(dir_fd, to_name);
        if (taken < 0) {
            warn_name("stat", shown, top, quiet);
            return false;
        }
        if (taken == 0)
            break;
    }
    for (int number = top - 1; number >= 0; number--) {
        old_name(from_name, name, number);
        old_name(to_name, name, number + 1);
        // renameat moves a link or a FIFO as itself, never what it names,
        // and replaces the oldest name as a whole.
        if (renameat(dir_fd, from_name, dir_fd, to_name) < 0) {
            warn_name("rename", shown, number, quiet);
            return false;
        }
    }
    return true;
}
