// The process title shown by ps and /proc/PID/cmdline.
#ifndef ORVAND_HOST_PROCTITLE_H
#define ORVAND_HOST_PROCTITLE_H

// Takes over the memory of the argument vector and the environment for the
// title. Copies the environment, every argv string (argv[i] then point to
// the copies) and glibc's program_invocation_name and
// program_invocation_short_name first, so nothing reads overwritten
// memory. Call once, before options are parsed; on failure the title is
// simply never shown.
void setproctitle_init(int argc, char **argv);

// Sets the title to the program name, ": " and the formatted text, cut to
// the space of the original argument vector and environment.
void setproctitle(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

#endif
