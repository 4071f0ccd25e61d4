// What the command inherits: marking descriptors close-on-exec in bulk.
#ifndef ORVAND_HOST_DESCRIPTORS_H
#define ORVAND_HOST_DESCRIPTORS_H

// Marks every open descriptor from lowest up close-on-exec, except keep
// (-1 for none), so that a program executed next gets none of them. They
// stay open until then: a report pipe or a socket still in use keeps
// working, and a failed exec can still report. Returns 0, or -1 with
// errno.
[[nodiscard]] int cloexec_from(int lowest, int keep);

#endif
