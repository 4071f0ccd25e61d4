// Command line: options, their validation, the syslog and signal name
// tables and the usage text.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <err.h>
#include <getopt.h>
#include <iterator>
#include <unistd.h>

#include "host/descriptors.h"
#include "host/progname.h"
#include "orvand.h"

namespace {

// Turns the command line into the fields of a run_state. parse_options walks the arguments with
// getopt_long and gives each option to take_option, which stores plain values itself and passes
// those that need checking to the take_ helpers. These look names up in the two tables or parse
// numbers, and end the process on bad input, so a return from parse_options means that the options
// were accepted and a command is present. The option letters tie together the help texts,
// short_options, long_options and take_option, and a change to one has to be carried through the
// others.
struct syslog_name {
    const char *name;
    int value;
};

// Each value is the syslog facility number times 8, which leaves the low three bits free for a
// priority: daemon is 3, hence 24. kern is 0, so zero is a valid result of a lookup.
const syslog_name facility_names[] = {
    {"auth", 32},      {"authpriv", 80}, {"console", 112}, {"cron", 72},
    {"daemon", 24},    {"ftp", 88},      {"kern", 0},      {"lpr", 48},
    {"mail", 16},      {"mark", 192},    {"news", 56},     {"ntp", 96},
    {"security", 104}, {"syslog", 40},   {"user", 8},      {"uucp", 64},
    {"local0", 128},   {"local1", 136},  {"local2", 144},  {"local3", 152},
    {"local4", 160},   {"local5", 168},  {"local6", 176},  {"local7", 184},
};

// Some names are synonyms with equal values, such as err and error or emerg and panic. none is 16,
// outside the range 0 to 7 of real priorities.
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
    OPTION_KILL_AFTER,
    OPTION_KILL_GROUP,
    OPTION_STOP_SIGNAL,
    OPTION_FORWARD_SIGNALS,
    OPTION_BACKOFF_MAX,
    OPTION_MIN_UPTIME,
    OPTION_GIVE_UP,
    OPTION_NO_RESTART_ON,
    OPTION_LOG_EXITS,
    OPTION_EXIT_WITH_CHILD,
    OPTION_READY_FD,
    OPTION_READY_NOTIFY,
    OPTION_READY_TIMEOUT,
    OPTION_REOPEN_MOVED,
    OPTION_IN_FOREGROUND,
    OPTION_VERSION,
    OPTION_ROTATE_SIZE,
    OPTION_ROTATE_KEEP,
    OPTION_CGROUP,
    OPTION_JOIN_WRITES,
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

struct signal_entry {
    const char *name; // without "SIG"
    int signo;
};

const signal_entry signal_names[] = {
    {"HUP", SIGHUP},       {"INT", SIGINT},       {"QUIT", SIGQUIT},
    {"ILL", SIGILL},       {"TRAP", SIGTRAP},     {"ABRT", SIGABRT},
    {"BUS", SIGBUS},       {"FPE", SIGFPE},       {"KILL", SIGKILL},
    {"USR1", SIGUSR1},     {"SEGV", SIGSEGV},     {"USR2", SIGUSR2},
    {"PIPE", SIGPIPE},     {"ALRM", SIGALRM},     {"TERM", SIGTERM},
    {"STKFLT", SIGSTKFLT}, {"CHLD", SIGCHLD},     {"CONT", SIGCONT},
    {"STOP", SIGSTOP},     {"TSTP", SIGTSTP},     {"TTIN", SIGTTIN},
    {"TTOU", SIGTTOU},     {"URG", SIGURG},       {"XCPU", SIGXCPU},
    {"XFSZ", SIGXFSZ},     {"VTALRM", SIGVTALRM}, {"PROF", SIGPROF},
    {"WINCH", SIGWINCH},   {"IO", SIGIO},         {"PWR", SIGPWR},
    {"SYS", SIGSYS},
};

// What the supervisor may pass on to the child: signals that mean
// something to a service and nothing to the supervisor's own life.
constexpr uint32_t forwardable_signals =
    1U << SIGHUP | 1U << SIGINT | 1U << SIGQUIT | 1U << SIGUSR1 |
    1U << SIGUSR2 | 1U << SIGWINCH | 1U << SIGALRM;

} // namespace

const char orvand_short_options[] = "+cfHSp:P:ru:o:s:l:t:m:R:T:h";

const struct option orvand_long_options[] = {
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
    {"kill-after", required_argument, nullptr, OPTION_KILL_AFTER},
    {"kill-group", no_argument, nullptr, OPTION_KILL_GROUP},
    {"stop-signal", required_argument, nullptr, OPTION_STOP_SIGNAL},
    {"forward-signals", required_argument, nullptr, OPTION_FORWARD_SIGNALS},
    {"backoff-max", required_argument, nullptr, OPTION_BACKOFF_MAX},
    {"min-uptime", required_argument, nullptr, OPTION_MIN_UPTIME},
    {"give-up", required_argument, nullptr, OPTION_GIVE_UP},
    {"no-restart-on", required_argument, nullptr, OPTION_NO_RESTART_ON},
    {"log-exits", no_argument, nullptr, OPTION_LOG_EXITS},
    {"exit-with-child", no_argument, nullptr, OPTION_EXIT_WITH_CHILD},
    {"ready-fd", required_argument, nullptr, OPTION_READY_FD},
    {"ready-notify", no_argument, nullptr, OPTION_READY_NOTIFY},
    {"ready-timeout", required_argument, nullptr, OPTION_READY_TIMEOUT},
    {"reopen-moved", no_argument, nullptr, OPTION_REOPEN_MOVED},
    {"stamp", required_argument, nullptr, OPTION_STAMP},
    {"in-foreground", no_argument, nullptr, OPTION_IN_FOREGROUND},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {"rotate-size", required_argument, nullptr, OPTION_ROTATE_SIZE},
    {"rotate-keep", required_argument, nullptr, OPTION_ROTATE_KEEP},
    {"cgroup", optional_argument, nullptr, OPTION_CGROUP},
    {"join-writes", no_argument, nullptr, OPTION_JOIN_WRITES},
    {nullptr, 0, nullptr, 0},
};

namespace {

bool write_all(int fd, const char *text, size_t len);

// strtol into a 32-bit value, saturating at its limits. Returns false when
// no digit was taken.
bool parse_int32(const char *text, int base, int *value)
{
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, base);
    if (end == text)
        return false;
    // strtol stops at the limits of long, which may be wider than int, so the result is narrowed
    // here: with a 64-bit long, 3000000000 becomes 2147483647 instead of wrapping to a negative
    // number.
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
    // Zero is accepted and selects neither stream. Saturated values fall outside 0 to 3 and are
    // refused like other numbers out of range.
    if (!parse_int32(text, 10, &mask) || mask < 0 || mask > 3)
        errx(6, "unrecognized listening mask");
    state->output_mask = mask;
}

void take_restart_delay(const char *text, struct run_state *state)
{
    int delay = 0;
    // Base 0 lets the prefix choose the base: "0x10" is 16 seconds and "010" is 8. Zero and
    // negative delays are refused, and a valid delay turns restarting on without -r.
    if (!parse_int32(text, 0, &delay) || delay < 1)
        errx(6, "invalid restart delay");
    state->restart_delay_secs = delay;
    state->restart_wanted = true;
}

void take_syslog_priority(const char *text, struct run_state *state)
{
    // Naming a priority is enough to switch syslog on. An unknown name ends the process with
    // status 4; the facility lookup uses 5 and the numeric options 6, so a caller can tell them
    // apart.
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

// A count of seconds or runs, read as -R reads its delay.
int take_positive(const char *text, const char *what)
{
    int value = 0;
    if (!parse_int32(text, 0, &value) || value < 1)
        errx(6, "invalid %s: %s", what, text);
    return value;
}

// A signal by name, with or without "SIG" in any case, or by number; 0
// when it is neither. A number's base is told by its prefix, as for -R,
// but it must be whole: "9x" names nothing.
int parse_signal(const char *text)
{
    const char *name = strncasecmp(text, "SIG", 3) == 0 ? text + 3 : text;
    for (const signal_entry &entry : signal_names)
        if (strcasecmp(entry.name, name) == 0)
            return entry.signo;
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 0);
    if (end == text || *end != '\0' || errno != 0 || number < 1 ||
        number > SIGRTMAX)
        return 0;
    return static_cast<int>(number);
}

// SIGSTOP can be neither caught nor ended by, and the SIGCONT that follows
// every stop signal undoes it: a stop by it would never happen.
void take_stop_signal(const char *text, struct run_state *state)
{
    int signo = parse_signal(text);
    if (signo == 0 || signo == SIGSTOP)
        errx(6, "invalid stop signal: %s", text);
    state->stop_signal = signo;
}

// Copies the next comma-separated item of *list into item and moves *list
// past it, to null after the last; false when the item is empty or too
// long for any valid one.
bool next_list_item(const char **list, char (&item)[32])
{
    const char *comma = strchr(*list, ',');
    size_t len =
        comma != nullptr ? static_cast<size_t>(comma - *list) : strlen(*list);
    if (len == 0 || len >= sizeof item)
        return false;
    memcpy(item, *list, len);
    item[len] = '\0';
    *list = comma != nullptr ? comma + 1 : nullptr;
    return true;
}

void take_forward_signals(const char *text, struct run_state *state)
{
    uint32_t mask = 0;
    const char *list = text;
    char item[32];
    do {
        int signo = next_list_item(&list, item) ? parse_signal(item) : 0;
        if (signo == 0 || signo >= 32 || !(forwardable_signals & 1U << signo))
            errx(6, "invalid signal to forward: %s", text);
        mask |= 1U << signo;
    } while (list != nullptr);
    state->forward_signal_mask = mask;
}

// One exit code, or a range a-b, marked in codes; false when it is not one.
bool mark_exit_codes(const char *item, uint64_t *codes)
{
    char *end = nullptr;
    errno = 0;
    long low = strtol(item, &end, 0);
    if (end == item)
        return false;
    long high = low;
    if (*end == '-') {
        const char *second = end + 1;
        high = strtol(second, &end, 0);
        if (end == second)
            return false;
    }
    if (*end != '\0' || errno != 0 || low < 0 || high > EXIT_CODE_COUNT - 1 ||
        low > high)
        return false;
    for (long code = low; code <= high; code++)
        codes[code / 64] |= uint64_t{1} << (code % 64);
    return true;
}

// Exit codes and ranges, and signal names: a child that ends so is not
// started again.
void take_no_restart_on(const char *text, struct run_state *state)
{
    uint64_t codes[EXIT_CODE_COUNT / 64] = {};
    uint64_t signals = 0;
    const char *list = text;
    char item[32];
    do {
        bool taken = next_list_item(&list, item);
        // Whatever strtol reads as a number is an exit code, also with a
        // sign or a leading space; a signal is named. parse_signal takes
        // no number that mark_exit_codes refused.
        if (taken && !mark_exit_codes(item, codes)) {
            int signo = parse_signal(item);
            taken = signo > 0 && signo < 64;
            if (taken)
                signals |= uint64_t{1} << signo;
        }
        if (!taken)
            errx(6, "invalid exit list: %s", text);
    } while (list != nullptr);
    memcpy(state->no_restart_exit_codes, codes, sizeof codes);
    state->no_restart_signals = signals;
}

// The descriptor the command's notification pipe becomes: above the
// standard streams, below the usual descriptor limit and this process's
// own (past it the command could not be given the pipe, and would end
// before it was ever run).
void take_ready_fd(const char *text, struct run_state *state)
{
    int fd = 0;
    if (!parse_int32(text, 0, &fd) || fd < 3 || fd > MAX_READY_FD ||
        fd >= descriptor_limit())
        errx(6, "invalid ready fd: %s", text);
    state->ready_fd = fd;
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

// The version is the build's (the project version CMake was given), so
// that the program, the package and the manual name one number.
[[noreturn]] void print_version(void)
{
    static const char text[] = "orvand " ORVAND_VERSION "\n";
    // A version that did not reach its reader (a full disk, a closed
    // pipe) is not a success.
    if (!write_all(STDOUT_FILENO, text, sizeof text - 1))
        err(1, "write");
    exit(0);
}

// The suffixes of a size, powers of 1024, in either case.
struct size_suffix {
    char letter;
    int shift;
};

const size_suffix size_suffixes[] = {{'k', 10}, {'K', 10}, {'m', 20},
                                     {'M', 20}, {'g', 30}, {'G', 30}};

// Decimal digits, whole, without sign or space; -1 when text is not one
// or is past limit.
long long parse_decimal(const char *text, const char **end,
                        unsigned long long limit)
{
    if (*text < '0' || *text > '9')
        return -1;
    char *stop = nullptr;
    errno = 0;
    unsigned long long number = strtoull(text, &stop, 10);
    *end = stop;
    return errno != 0 || number > limit ? -1 : static_cast<long long>(number);
}

// The power of 2 a size's suffix stands for, -1 for a letter that is none.
int suffix_shift(char letter)
{
    const size_suffix *entry = std::find_if(
        std::begin(size_suffixes), std::end(size_suffixes),
        [letter](const size_suffix &e) { return e.letter == letter; });
    return entry == std::end(size_suffixes) ? -1 : entry->shift;
}

// A size in bytes, with an optional suffix, from ROTATE_SIZE_MIN to what
// a file offset holds.
void take_rotate_size(const char *text, struct run_state *state)
{
    const char *end = text;
    long long number = parse_decimal(text, &end, LLONG_MAX);
    int shift = 0;
    if (number >= 0 && *end != '\0') {
        shift = suffix_shift(*end);
        end++;
    }
    if (number < 0 || shift < 0 || *end != '\0' ||
        number > LLONG_MAX >> shift || number << shift < ROTATE_SIZE_MIN)
        errx(6, "invalid rotation size: %s", text);
    state->rotate_size = number << shift;
    state->run_mode = RUN_SUPERVISE;
}

void take_rotate_keep(const char *text, struct run_state *state)
{
    const char *end = text;
    long long keep = parse_decimal(text, &end, ROTATE_KEEP_MAX);
    if (keep < 0 || *end != '\0')
        errx(6, "invalid rotation keep count: %s", text);
    state->rotate_keep = static_cast<int>(keep);
}

// The options without a short letter. None of them asks for a supervisor
// by itself but --rotate-size, which acts on the output file, and
// --cgroup: in direct mode the others have nothing to act on.
bool take_long_only_option(int option, const char *arg, struct run_state *state)
{
    switch (option) {
    case OPTION_KILL_AFTER:
        state->kill_after_secs = take_positive(arg, "kill delay");
        return true;
    case OPTION_KILL_GROUP: state->kill_group = true; return true;
    case OPTION_STOP_SIGNAL: take_stop_signal(arg, state); return true;
    case OPTION_FORWARD_SIGNALS: take_forward_signals(arg, state); return true;
    case OPTION_BACKOFF_MAX:
        state->backoff_max_secs = take_positive(arg, "backoff cap");
        return true;
    case OPTION_MIN_UPTIME:
        state->min_uptime_secs = take_positive(arg, "minimum uptime");
        return true;
    case OPTION_GIVE_UP:
        state->give_up_runs = take_positive(arg, "give-up count");
        return true;
    case OPTION_NO_RESTART_ON: take_no_restart_on(arg, state); return true;
    case OPTION_LOG_EXITS: state->log_exits = true; return true;
    case OPTION_EXIT_WITH_CHILD: state->exit_with_child = true; return true;
    // Readiness also works in direct mode: the invoker waits itself.
    case OPTION_READY_FD: take_ready_fd(arg, state); return true;
    case OPTION_READY_NOTIFY: state->ready_notify = true; return true;
    case OPTION_READY_TIMEOUT:
        state->ready_timeout_secs = take_positive(arg, "ready timeout");
        return true;
    case OPTION_REOPEN_MOVED: state->reopen_moved = true; return true;
    case OPTION_JOIN_WRITES: state->join_writes = true; return true;
    case OPTION_ROTATE_SIZE: take_rotate_size(arg, state); return true;
    case OPTION_ROTATE_KEEP: take_rotate_keep(arg, state); return true;
    // Stamps change what the relay writes.
    case OPTION_STAMP: take_stamp_format(arg, state); return true;
    // Only a supervisor can clear the cgroup, so this one asks for one.
    case OPTION_CGROUP:
        state->cgroup_wanted = true;
        state->cgroup_parent = arg;
        state->run_mode = RUN_SUPERVISE;
        return true;
    case OPTION_IN_FOREGROUND: state->in_foreground = true; return true;
    case OPTION_VERSION: print_version();
    default: return false;
    }
}

// The first process of a pid namespace (a container's) runs in the
// foreground, as a fork away would end the namespace with it, and always
// supervises: a command executed in place would become that process and
// reap nothing. In the foreground, no caller waits for a readiness word,
// and the status is the last child's.
void settle_foreground(struct run_state *state)
{
    if (getpid() == 1) {
        state->in_foreground = true;
        state->run_mode = RUN_SUPERVISE;
    }
    if (!state->in_foreground)
        return;
    if (state->run_mode == RUN_DIRECT && readiness_wanted(state))
        errx(6, "readiness needs a supervisor in the foreground");
    state->exit_with_child = true;
}

// Checks between options, once all are read: -R may come after the cap.
void settle_restart_policy(struct run_state *state)
{
    if (state->backoff_max_secs != 0 &&
        state->backoff_max_secs < state->restart_delay_secs)
        errx(6, "invalid backoff cap: %d is below the restart delay of %d",
             state->backoff_max_secs, state->restart_delay_secs);
    if (state->min_uptime_secs == 0)
        state->min_uptime_secs =
            state->backoff_max_secs != 0 ? state->backoff_max_secs : 10;
}

// Rotation acts on the output file, and only on a size given for it; a
// keep count without a size would be silently idle. Whether the file
// can be rotated at all is known once it is open.
void settle_rotation(const struct run_state *state, bool keep_given)
{
    if (state->rotate_size != 0 && state->output_file == nullptr)
        errx(6, "--rotate-size needs an output file (-o)");
    if (keep_given && state->rotate_size == 0)
        errx(6, "--rotate-keep needs --rotate-size");
}

// Applies one option; false for anything getopt_long rejected.
bool take_option(int option, const char *arg, struct run_state *state)
{
    // getopt_long returns a short option's letter, and a long-only
    // option's value, which is above every letter.
    if (option > UCHAR_MAX)
        return take_long_only_option(option, arg, state);
    switch (option) {
    case 'c': state->no_chdir = 0; return true;
    case 'f': state->no_close = 0; return true;
    case 'H': state->reopen_on_sighup = true; return true;
    case 'm': take_output_mask(arg, state); return true;
    case 't': state->title = arg; return true;
    case 'u': state->user = arg; return true;
    case 'h': usage(0);
    default: break;
    }
    // Every option of this switch asks for a supervisor.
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

// False, with errno, when not all of text could be written.
bool write_all(int fd, const char *text, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, text, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        text += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

const char *signal_name(int signo)
{
    const auto *entry = std::find_if(
        std::begin(signal_names), std::end(signal_names),
        [signo](const signal_entry &e) { return e.signo == signo; });
    return entry == std::end(signal_names) ? nullptr : entry->name;
}

void usage(int status)
{
    // Nothing is left to say a usage text that could not be written.
    (void)write_all(STDERR_FILENO, usage_text, sizeof usage_text - 1);
    (void)write_all(STDERR_FILENO, option_help, sizeof option_help - 1);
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
    bool keep_given = false;
    while ((option = getopt_long(argc, argv, orvand_short_options,
                                 orvand_long_options, nullptr)) != -1) {
        if (!take_option(option, optarg, state))
            usage(1);
        keep_given = keep_given || option == OPTION_ROTATE_KEEP;
    }
    settle_restart_policy(state);
    settle_foreground(state);
    settle_rotation(state, keep_given);
    argv[0] = invoked_as;
    if (optind >= argc)
        usage(1);
    state->command_argv = argv + optind;
}
