// Opening a file named on the command line without following anything that
// someone else could have planted on the way.
#ifndef ORVAND_HOST_SAFE_OPEN_H
#define ORVAND_HOST_SAFE_OPEN_H

#include <sys/stat.h>
#include <sys/types.h>

// The rule: a directory is trusted when nobody but this process's user can
// write it, that is its owner is the effective uid (or root, who can write
// anything anyway) and it grants no write permission to its group or to
// others (a sticky directory such as /tmp is untrusted). A symbolic link is
// followed only when the directory holding it is trusted, and then its
// target is reached by the same rule, one component at a time; at most 40
// links are followed (ELOOP beyond).
//
// Every function below returns -1 with errno on failure. When the rule
// itself refused, *why (if why is not null) is set to a short text saying
// why and errno is ELOOP for a refused link, EPERM for a refused file;
// otherwise *why is null and errno is the system's.

// Reaches the directory that holds the last component of path, component
// by component from / for an absolute path or from the working directory
// for a relative one. Returns that directory as an O_PATH descriptor
// (close-on-exec) and points *name at the last component inside path. A
// path that ends in a slash names a directory (EISDIR); an empty one
// nothing (ENOENT).
[[nodiscard]] int safe_open_parent(const char *path, const char **name,
                                   const char **why);

// The same walk, a relative path walked from the directory start_fd (kept
// open by the caller) instead of the working directory; an absolute one
// from / as above.
[[nodiscard]] int safe_open_parent_at(int start_fd, const char *path,
                                      const char **name, const char **why);

// Opens name (one component, no slash) in the directory dir_fd with flags
// (O_CLOEXEC is added) and mode. In a trusted directory it is opened as
// open(2) would, except that a symbolic link there is resolved by the
// rule. In an untrusted one it must be a regular file: it is opened without
// following a link and without blocking (a FIFO or a device planted there
// cannot hang the open), checked with fstat and then set back to blocking,
// so nothing is ever created through a link; a file that has other names
// (a hard link to a file elsewhere) is refused as well.
[[nodiscard]] int safe_openat(int dir_fd, const char *name, int flags,
                              mode_t mode, const char **why);

// Stats name in dir_fd by the same rule: a symbolic link in a trusted
// directory is resolved by the rule, one in an untrusted one is not looked
// through (st then describes the link itself), so no lookup ever follows a
// path someone else chose.
[[nodiscard]] int safe_statat(int dir_fd, const char *name, struct stat *st,
                              const char **why);

// Opens name in dir_fd as safe_openat does in an untrusted directory, also
// when the directory is trusted (a file with several names is refused only
// in an untrusted one): for files that must be regular files, such as pid
// files, which are emptied as soon as they are locked.
[[nodiscard]] int open_regular_at(int dir_fd, const char *name, int flags,
                                  mode_t mode, const char **why);

#endif
