// glibc keeps the name in program_invocation_short_name, which the err
// family prints.
#include "progname.h"

#include <cerrno>

const char *getprogname(void)
{
    return program_invocation_short_name;
}
