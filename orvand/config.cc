// Command line: options, their validation, the syslog name tables and the
// usage text.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <getopt.h>
#include <iterator>
#include <unistd.h>

#include "host/progname.h"
#include "orvand.h"

namespace {

struct syslog_name {
    const char *name;
    int value;
};

const syslog_name facility_names[] = {
    {"auth", 32},      {"authpriv", 80}, {"console", 112}, {"cron", 72},
    {"daemon", 24},    {"ftp", 88},      {"kern", 0},      {"lpr", 48},
    {"mail", 16},      {"mark", 192},    {"news", 56},     {"ntp", 96},
    {"security", 104}, {"syslog", 40},   {"user", 8},      {"uucp", 64},
    {"local0", 128},   {"local1", 136},  {"local2", 144},  {"local3", 152},
    {"local4", 160},   {"local5", 168},  {"local6", 176},  {"local7", 184},
};

const syslog_name priority_names[] = {
    {"alert", 1},  {"crit", 2},  {"debug", 7}, {"emerg", 0},
    {"err", 3},    {"error", 3}, {"info", 6},  {"none", 16},
    {"notice", 5}, {"panic", 0}, {"warn", 4},  {"warning", 4},
};

// Every name syslog knows, no more: a line lost or added here would change
// which option values are accepted.
static_assert(std::size(facility_names) == 24);
static_assert(std::size(priority_names) == 12);

// Long-only options, which have no letter and are not listed by -h.
enum long_only_option {
    OPTION_STAMP = 256,
};

struct stamp_name {
    const char *name;
    enum stamp_format format;
};

const stamp_name stamp_names[] = {
    {"iso", STAMP_ISO},
    {"utc", STAMP_UTC},
    {"unix", STAMP_UNIX},
    {"tai64n", STAMP_TAI64N},
};

const char usage_text[] =
    "usage: orvand [-cfHrS] [-p child_pidfile] [-P supervisor_pidfile]\n"
    "              [-u user] [-o output_file] [-t title]\n"
    "              [-l syslog_facility] [-s syslog_priority]\n"
    "              [-T syslog_tag] [-m output_mask] [-R restart_delay_secs]\n"
    "command arguments ...\n";

const char option_help[] =
    "  --change-dir         -c         Change the current working directory to root\n"
    "  --close-fds          -f         Set stdin, stdout, stderr to /dev/null\n"
    "  --sighup             -H         Close and re-open output file on SIGHUP\n"
    "  --syslog             -S         Send output to syslog\n"
    "  --output-file        -o <file>  Append output of the child process to file\n"
    "  --output-mask        -m <mask>  What to send to syslog/file\n"
    "                                  1=stdout, 2=stderr, 3=both\n"
    "  --child-pidfile      -p <file>  Write PID of the child process to file\n"
    "  --supervisor-pidfile -P <file>  Write PID of the supervisor process to file\n"
    "  --restart            -r         Restart child if it terminates (1 sec delay)\n"
    "  --restart-delay      -R <N>     Restart child if it terminates after N sec\n"
    "  --title              -t <title> Set the title of the supervisor process\n"
    "  --user               -u <user>  Drop privileges, run as given user\n"
    "  --syslog-priority    -s <prio>  Set syslog priority\n"
    "  --syslog-facility    -l <flty>  Set syslog facility\n"
    "  --syslog-tag         -T <tag>   Set syslog tag\n"
    "  --help               -h         Show this help\n";

const char short_options[] = "+cfHSp:P:ru:o:s:l:t:m:R:T:h";

const struct option long_options[] = {
    {"change-dir", no_argument, nullptr, 'c'},
    {"close-fds", no_argument, nullptr, 'f'},
    {"sighup", no_argument, nullptr, 'H'},
    {"syslog", no_argument, nullptr, 'S'},
    {"output-file", required_argument, nullptr, 'o'},
    {"output-mask", required_argument, nullptr, 'm'},
    {"child-pidfile", required_argument, nullptr, 'p'},
    {"supervisor-pidfile", required_argument, nullptr, 'P'},
    {"restart", no_argument, nullptr, 'r'},
    {"restart-delay", required_argument, nullptr, 'R'},
    {"title", required_argument, nullptr, 't'},
    {"user", required_argument, nullptr, 'u'},
    {"syslog-priority", required_argument, nullptr, 's'},
    {"syslog-facility", required_argument, nullptr, 'l'},
    {"syslog-tag", required_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},
    {"stamp", required_argument, nullptr, OPTION_STAMP},
    {nullptr, 0, nullptr, 0},
};

// strtol into a 32-bit value, saturating at its limits. Returns false when
// no digit was taken.
bool parse_int32(const char *text, int base, int *value)
{
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, base);
    if (end == text)
        return false;
    if (number > INT_MAX)
        number = INT_MAX;
    if (number < INT_MIN)
        number = INT_MIN;
    *value = static_cast<int>(number);
    return true;
}

// Exact, case-sensitive lookup; -1 when the name is not in the table.
template <size_t N>
int lookup_name(const syslog_name (&table)[N], const char *name)
{
    for (const syslog_name &entry : table)
        if (strcmp(entry.name, name) == 0)
            return entry.value;
    return -1;
}

void take_output_mask(const char *text, struct run_state *state)
{
    int mask = 0;
    if (!parse_int32(text, 10, &mask) || mask < 0 || mask > 3)
        errx(6, "unrecognized listening mask");
    state->output_mask = mask;
}

void take_restart_delay(const char *text, struct run_state *state)
{
    int delay = 0;
    if (!parse_int32(text, 0, &delay) || delay < 1)
        errx(6, "invalid restart delay");
    state->restart_delay_secs = delay;
    state->restart_wanted = true;
}

void take_syslog_priority(const char *text, struct run_state *state)
{
    int priority = lookup_name(priority_names, text);
    if (priority < 0)
        errx(4, "unrecognized syslog priority");
    state->syslog_priority = priority;
    state->syslog_on = true;
}

void take_syslog_facility(const char *text, struct run_state *state)
{
    int facility = lookup_name(facility_names, text);
    if (facility < 0)
        errx(5, "unrecognized syslog facility");
    state->syslog_facility = facility;
    state->syslog_on = true;
}

void take_stamp_format(const char *text, struct run_state *state)
{
    for (const stamp_name &entry : stamp_names)
        if (strcmp(entry.name, text) == 0) {
            state->stamp_format = entry.format;
            return;
        }
    errx(6, "unrecognized stamp format \"%s\": use iso, utc, unix or tai64n",
         text);
}

// Applies one option; false for anything getopt_long rejected.
bool take_option(int option, const char *arg, struct run_state *state)
{
    switch (option) {
    case 'c': state->no_chdir = 0; return true;
    case 'f': state->no_close = 0; return true;
    case 'H': state->reopen_on_sighup = true; return true;
    case 'm': take_output_mask(arg, state); return true;
    case 't': state->title = arg; return true;
    case 'u': state->user = arg; return true;
    // Stamps change what the relay writes; they ask for no supervisor.
    case OPTION_STAMP: take_stamp_format(arg, state); return true;
    case 'h': usage(0);
    default: break;
    }
    switch (option) {
    case 'S': state->syslog_on = true; break;
    case 'o': state->output_file = arg; break;
    case 'p': state->child_pidfile = arg; break;
    case 'P': state->supervisor_pidfile = arg; break;
    case 'r': state->restart_wanted = true; break;
    // A user who asks for restarts gets a supervisor to restart the command.
    case 'R': take_restart_delay(arg, state); break;
    case 's': take_syslog_priority(arg, state); break;
    case 'l': take_syslog_facility(arg, state); break;
    case 'T':
        state->syslog_tag = arg;
        state->syslog_on = true;
        break;
    default: return false;
    }
    state->run_mode = RUN_SUPERVISE;
    return true;
}

void write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        len -= static_cast<size_t>(n);
    }
}

} // namespace

void usage(int status)
{
    write_all(STDERR_FILENO, usage_text, sizeof usage_text - 1);
    write_all(STDERR_FILENO, option_help, sizeof option_help - 1);
    exit(status);
}

void parse_options(int argc, char **argv, struct run_state *state)
{
    // getopt_long names the program by argv[0] as typed; the err family
    // uses the last component, and both must read the same.
    if (argc < 1)
        usage(1);
    char *invoked_as = argv[0];
    // getopt_long only reads argv[0].
    argv[0] = const_cast<char *>(getprogname());
    int option;
    while ((option = getopt_long(argc, argv, short_options, long_options,
                                 nullptr)) != -1)
        if (!take_option(option, optarg, state))
            usage(1);
    argv[0] = invoked_as;
    if (optind >= argc)
        usage(1);
    state->command_argv = argv + optind;
}
