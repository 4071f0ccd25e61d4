// Orphans of the command's tree reparented to the supervisor.
#ifndef ORVAND_HOST_SUBREAPER_H
#define ORVAND_HOST_SUBREAPER_H

// Makes the calling process a child subreaper (prctl): a descendant whose
// parent ends becomes its child, so that its end is seen as SIGCHLD and it
// must be reaped here. Inherited by no child. Returns 0, or -1 with errno.
[[nodiscard]] int become_subreaper(void);

#endif
