// Asking the kernel not to choose the supervisor when memory runs short.
#ifndef ORVAND_HOST_MEMORY_PROTECT_H
#define ORVAND_HOST_MEMORY_PROTECT_H

// Sets the process's oom_score_adj to -1000, remembering the value it
// had. Needs CAP_SYS_RESOURCE; without it nothing changes. Failures are
// not reported: the protection is a wish. Only the first call does
// anything.
void memory_protect(void);

// Puts back the value memory_protect() found, so that children do not
// inherit the protection. Does nothing when nothing was changed.
void memory_unprotect(void);

#endif
