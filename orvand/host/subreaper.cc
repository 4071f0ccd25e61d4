#include "subreaper.h"

#include <sys/prctl.h>

int become_subreaper(void)
{
    return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}
