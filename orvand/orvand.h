// The run-state record, the run modes and the routines the program's
// modules share.
#ifndef ORVAND_ORVAND_H
#define ORVAND_ORVAND_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "host/readiness.h"

struct pidfh;
struct event_queue;
struct option;

// Size of the relay's line buffer; no piece handed to do_output is longer
// than LBUF_SIZE - 1 bytes.
constexpr size_t LBUF_SIZE = 4096;
// Room for the widest time stamp and its space: a 64-bit label or a
// five-digit year, with room to spare.
constexpr size_t STAMP_MAX = 64;
// With --join-writes, the lines of one read go out together: at most
// LBUF_SIZE - 1 of them (empty ones), each with its stamp, which is one
// buffer of this size. A buffer rather than writev: the stamp and the
// line would take two pieces each, and IOV_MAX (1024) would split a read
// of short lines into several calls. The offsets of the line ends fit
// 16 bits.
constexpr size_t JOIN_BUFFER_SIZE = LBUF_SIZE * (STAMP_MAX + 1);
static_assert(LBUF_SIZE <= 65536);

enum run_mode_value {
    RUN_DIRECT = 0, // no supervisor: the detached process becomes the command
    RUN_SUPERVISE = 1,  // a supervisor runs the command as its child
    RUN_STOPPING = 2,   // SIGTERM taken; waiting for the child to end
    RUN_CHILD_GONE = 3, // no child (reaped, or fork failed)
};

// How long the relay waits for a destination that cannot take a line (a
// syslog daemon that does not read, a stdout pipe nobody reads) before it
// drops that destination's lines, counted, so that the others go on.
constexpr int DESTINATION_BOUND_SECS = 2;
// Highest descriptor number --ready-fd accepts.
constexpr int MAX_READY_FD = 1023;
// How long a command may take to be ready when no timeout is given.
constexpr int DEFAULT_READY_TIMEOUT_SECS = 60;
// How long a command stopped for being late may take to end before it is
// killed, when --kill-after does not say.
constexpr int READY_KILL_GRACE_SECS = 5;

// The time stamp put in front of each line relayed to the output file and
// the stdout echo (--stamp).
enum stamp_format {
    STAMP_NONE = 0,
    STAMP_ISO,    // local time, microseconds, offset
    STAMP_UTC,    // the same in UTC, with Z
    STAMP_UNIX,   // seconds and microseconds since the epoch
    STAMP_TAI64N, // '@', a TAI64 label and nanoseconds, in 24 hex digits
};

// Rotation of the output file by size (--rotate-size, --rotate-keep).
// The smallest size leaves room in an empty file for the longest piece
// the relay hands on and its stamp, so that every line's first piece fits
// a new file; the old names go up to FILE.ROTATE_KEEP_MAX.
constexpr long long ROTATE_SIZE_MIN = 8LL * 1024;
constexpr int ROTATE_KEEP_DEFAULT = 5;
constexpr int ROTATE_KEEP_MAX = 1000;
static_assert(ROTATE_SIZE_MIN >= static_cast<long long>(LBUF_SIZE) +
                                     static_cast<long long>(STAMP_MAX));

// Default facility and priority of relayed lines: "daemon" and "notice".
constexpr int DEFAULT_SYSLOG_FACILITY = 24;
constexpr int DEFAULT_SYSLOG_PRIORITY = 5;

// Times at which the supervisor must act while a cycle runs. The event
// queue has one timer: it is armed for the earliest deadline set, and a
// deadline of zero is none.
enum deadline_kind {
    DEADLINE_KILL = 0,    // SIGKILL for a child that outlives its stop
    DEADLINE_READY,       // the child has not said it is ready
    DEADLINE_DESTINATION, // a line that waits for a destination is dropped
    DEADLINE_GROUP_CHECK, // a leftover group waited for is looked at again
    DEADLINE_WATCHDOG,    // the service manager's watchdog is due a ping
    DEADLINE_COUNT,
};

// Exit codes 0 to 255, one bit each.
constexpr int EXIT_CODE_COUNT = 256;

// One record for the whole run: what the options set (parse_options
// alone writes those, apart from run_mode and restart_wanted, which the
// run then moves on), and the facts that several parts of the run share.
// State that one file alone keeps lives in that file (each destination's
// in its own record). Strings are borrowed from the argument vector or
// point to constant text. Descriptors are -1 when closed.
struct run_state {
    // Set by the options.
    char **command_argv = nullptr;
    const char *child_pidfile = nullptr;
    const char *supervisor_pidfile = nullptr;
    const char *output_file = nullptr;
    const char *syslog_tag = "orvand";
    const char *title = nullptr;
    const char *user = nullptr;
    enum run_mode_value run_mode = RUN_DIRECT;
    enum stamp_format stamp_format = STAMP_NONE;
    int no_chdir = 1;
    int restart_delay_secs = 1;
    int output_mask = 3;
    int syslog_priority = DEFAULT_SYSLOG_PRIORITY;
    int syslog_facility = DEFAULT_SYSLOG_FACILITY;
    int no_close = 1;
    bool restart_wanted = false;
    // The run stays in the process that was started: no fork away, no new
    // session, no caller to release (--in-foreground, or the first process
    // of a pid namespace). The one place that decides it is the parsing.
    bool in_foreground = false;
    bool syslog_on = false;
    bool reopen_on_sighup = false;

    // The run's, from here on, but for the blocks marked as the options'.
    int pipe_read_fd = -1;
    int pipe_write_fd = -1;
    struct pidfh *supervisor_pid_handle = nullptr;
    struct pidfh *child_pid_handle = nullptr;
    pid_t child_pid = 0;
    // Counts the syslog connections made and the output files opened, so
    // that a watch on an old one is not taken for a watch on the new one
    // with the same number.
    unsigned destination_generation = 0;
    // A descriptor above 2 that an option hands to the command on purpose
    // (-1 for none): under -u, the one the command inherits besides the
    // standard streams.
    int command_keep_fd = -1;
    // A close-on-exec copy of the invoker's stderr where the command gets
    // /dev/null instead (a terminal under -u, any stderr under -f in direct
    // mode): our own failures before the exec still reach the invoker
    // through it.
    int invoker_stderr_fd = -1;
    // What the invoker gave us and the command must get back: the blocked
    // mask and the dispositions the supervisor changes for itself.
    sigset_t invoker_sigmask;
    struct sigaction invoker_sigpipe;
    struct sigaction invoker_sigchld;

    // Set by the options: controls of the stop, the signals and the
    // restarts; each is off at its default. Times are in seconds, 0
    // meaning "not given".
    int kill_after_secs = 0;
    bool kill_group = false;
    int stop_signal = SIGTERM;
    uint32_t forward_signal_mask = 0; // bit 1 << signo
    int backoff_max_secs = 0;
    int min_uptime_secs = 0; // set at the end of parsing: 10 or the cap
    int give_up_runs = 0;
    uint64_t no_restart_exit_codes[EXIT_CODE_COUNT / 64] = {};
    uint64_t no_restart_signals = 0; // bit 1 << signo
    bool log_exits = false;
    bool exit_with_child = false;

    struct timespec deadlines[DEADLINE_COUNT] = {};

    // The last child's life, for the restart policy, the exit line and the
    // exit status: monotonic times of its fork and its reaping, and its
    // wait status when one was taken (not after a failed fork).
    struct timespec child_started = {};
    struct timespec child_ended = {};
    pid_t last_child_pid = 0;
    int child_wait_status = 0;
    bool child_status_known = false;
    bool child_stopped = false; // reaped while a stop was under way
    int exit_status = 1; // what the supervisor ends with
    // In the foreground, where no invoker takes it: the status of a first
    // child that was not ready in time (8) or ended before it was (9).
    int unready_status = 0;

    // Readiness. Set by the options: ready_fd is the number the command's
    // end of the notification pipe gets (-1: no pipe); it must stay open
    // across exec.
    int ready_fd = -1;
    bool ready_notify = false;
    int ready_timeout_secs = DEFAULT_READY_TIMEOUT_SECS;
    // The run's.
    int ready_pipe_read_fd = -1;
    int ready_pipe_write_fd = -1;
    // The current child's notify socket, while its word is awaited, at a
    // path in a directory of the run's own, which a direct run may have
    // to leave behind.
    struct notify_listener notify_listener;
    char notify_dir[NOTIFY_PATH_SIZE] = {};
    char notify_socket_path[NOTIFY_PATH_SIZE] = {};
    bool notify_dir_kept = false;
    // The command's user, whose READY=1 counts besides root's, and its
    // group, which the socket's directory is given so that it can reach
    // the socket.
    uid_t command_uid = static_cast<uid_t>(-1);
    gid_t command_gid = static_cast<gid_t>(-1);
    // The first child has not said it is ready yet; the invoker waits.
    bool awaiting_ready = false;
    // With -f, where the supervisor's stderr is /dev/null: a close-on-exec
    // copy of the stderr the caller gave us, kept until the invoker is
    // released, so that why the first child was not ready reaches it.
    int caller_stderr_fd = -1;
    // The current child has said it is ready.
    bool child_ready = false;
    // The stop under way is that of a first child that was late, or the
    // end of one that ended before it was ready: it kills after the
    // readiness grace, even without --kill-after.
    bool stopping_late = false;

    // Set by the options: reopen the output file when its path no longer
    // names it.
    bool reopen_moved = false;
    // Set by the options: the lines one read brings go to the output file
    // or the echo in one write.
    bool join_writes = false;
    // Set by the options: rotate the output file before a line would take
    // it past this many bytes (0: never), keeping this many old files.
    long long rotate_size = 0;
    int rotate_keep = ROTATE_KEEP_DEFAULT;

    // --cgroup: the command and everything it starts live in a cgroup of
    // the run's own, made beneath cgroup_parent (null: beneath the
    // supervisor's own cgroup); set by the options.
    bool cgroup_wanted = false;
    const char *cgroup_parent = nullptr;
    // The run's: whether a process lives in it, as last read, and the CPU
    // time the last run used in it (-1: not known).
    bool cgroup_populated = false;
    int64_t cgroup_cpu_usec = -1;
};

/* config.cc: the options, their checks and the usage text */
void parse_options(int argc, char **argv, struct run_state *state);
[[noreturn]] void usage(int status);
// The option table, ended by an all-zero entry, and the short options.
extern const struct option orvand_long_options[];
extern const char orvand_short_options[];
// A signal's name without "SIG" ("TERM"), or null for one without a name.
const char *signal_name(int signo);

/* command.cc: running the command, the pid files */
void save_invoker_signals(struct run_state *state);
[[noreturn]] void exec_command(struct run_state *state);
// True when the command can be executed by exec_command_detached().
bool can_exec_detached(const struct run_state *state);
// Detaches and executes the command in direct mode, the background process
// sharing our memory until its exec: the invoker exits with 0 once the
// command has been executed, or 1 when it could not be. Returns with errno
// when the background process could not be started or set up.
void exec_command_detached(struct run_state *state);
void lock_pid_files(struct run_state *state);
void write_supervisor_pid(struct run_state *state);
// Empties the child pid file, which stays locked, once its child is gone.
void clear_child_pid(struct run_state *state);
void remove_pid_files(struct run_state *state);

/* supervisor.cc: one life of the command around its event loop, and the
   restarts */
void supervise(struct run_state *state);
// SIGKILL for everything of the run: the child (its group with
// --kill-group) and whatever is in its cgroup (--cgroup).
void kill_run(struct run_state *state);
void attach_child_output(struct run_state *state);
void reap_child(struct run_state *state);
void restart_pause(struct run_state *state);

/* restart_policy.cc */
// What the end of a run means. end_of_run decides on the
// restart and the next pause, writes the exit lines and sets the exit
// status; exit_line formats the line for one end, followed by a restart
// after pause_secs when one is wanted, into line; restart_pause_secs is
// the pause chosen.
void end_of_run(struct run_state *state);
void exit_line(const struct run_state *state, int pause_secs, char *line,
               size_t size);
int restart_pause_secs(const struct run_state *state);

/* containment.cc: the run's cgroup (--cgroup); each does nothing without
   the option */
// prepare_cgroup makes or takes over the run's cgroup before the invoker
// is released, and ends the run with status 7 where there can be none, or
// 3 where processes still run in it; cgroup_name gives the name it takes
// after the run (false when that is no usable name).
bool cgroup_name(const struct run_state *state, char *name, size_t size);
void prepare_cgroup(struct run_state *state);
int watch_cgroup(struct event_queue *queue);
// In the child, before the command: moves it into the cgroup, or ends it.
void enter_cgroup(void);
// In the supervisor, after the fork: the child is moved too, so that it is
// in the cgroup whatever the child has done yet, and the start of its CPU
// time is noted (begin_cgroup_run, before the fork).
void begin_cgroup_run(struct run_state *state);
void place_child_in_cgroup(struct run_state *state);
void end_cgroup_run(struct run_state *state);
// Reads whether a process lives in the cgroup into cgroup_populated, and
// returns it.
bool refresh_cgroup(struct run_state *state);
// signo and SIGCONT to every process of the cgroup; false without one.
bool signal_cgroup(int signo);
void kill_cgroup(void);
void remove_cgroup(void);

/* ready.cc: readiness */
bool readiness_wanted(const struct run_state *state);
void prepare_readiness(struct run_state *state);
void hand_over_readiness(struct run_state *state);
// How a child ended, from its wait status, in the words of the exit lines
// and the readiness messages: "exited with status 3", "killed by signal 9
// (SIGKILL)".
void describe_end(int status, char *text, size_t size);
void close_readiness(struct run_state *state);
void prepare_child_readiness(struct run_state *state);
int watch_readiness(struct event_queue *queue, struct run_state *state);
void handle_readiness(struct event_queue *queue, int fd,
                      struct run_state *state);
// What became of the current child's readiness. Every way its wait ends
// goes through settle_readiness(): the notify socket is closed and its
// path removed, so that nothing more is read or woken for; READY releases
// the invoker the first time.
enum readiness_verdict {
    READINESS_READY, // it said so
    READINESS_LATE,  // --ready-timeout passed
    READINESS_ENDED, // it ended, or never started
};
void settle_readiness(enum readiness_verdict verdict, struct run_state *state);
// The seconds after its SIGTERM at which a command stopped for being late
// is killed: --kill-after's, else READY_KILL_GRACE_SECS.
int ready_kill_secs(const struct run_state *state);
void child_ended_unready(struct run_state *state, int status);
// Why the invoker is not released with 0: a warning, which also reaches
// the caller when -f has put our stderr on /dev/null.
void warn_unready(const char *text, struct run_state *state);
void close_readiness_pipe(struct run_state *state);

/* service_manager.cc: what the service manager that started us is told,
   when NOTIFY_SOCKET names its socket */
// Without it these do nothing. Every message is one datagram sent without
// waiting, and nothing is ever read from the manager.
//
// take_manager_environment, at start-up, takes NOTIFY_SOCKET,
// WATCHDOG_USEC and WATCHDOG_PID out of the environment, so that the
// command never sees them, and opens the socket; in a detached run the
// invoker, the manager's main process until it exits, then sends
// "MAINPID=pid" and "READY=1" in one datagram just before it exits with 0.
// run_started, in the supervisor, is the moment the run counts as started
// (its first child is ready, or has been started when no readiness option
// was given): it releases the invoker, and once the invoker has told the
// manager (or after a second at most) the supervisor is the sender, with
// the watchdog armed when the manager asked for one for our pid.
// send_watchdog_ping sends WATCHDOG=1 and arms the next ping, half the
// manager's interval later. tell_manager_stopping sends STOPPING=1, once;
// tell_manager_status a "STATUS=" line with text.
void take_manager_environment(void);
void run_started(struct run_state *state);
void send_watchdog_ping(struct run_state *state);
void tell_manager_stopping(void);
void tell_manager_status(const char *text);

/* relay.cc: the line assembler and the fan-out to the destinations */
void open_output_destinations(struct run_state *state);
void close_output_destinations(struct run_state *state);
// The SIGHUP reopen: the output file is opened again in place of the old
// one (see reopen_output_file), and the lines held behind it go on.
void relay_reopen_output(struct run_state *state);
void do_output(const char *buf, size_t len, struct run_state *state);
// Ends with a newline a last line the file or the echo got without one.
void end_unfinished_line(struct run_state *state);
bool listen_child(int fd, struct run_state *state);
// One read of at most limit bytes from fd, relayed as listen_child does.
// Returns what read returned: the byte count, 0 at end of file (the held
// bytes are then relayed), or -1 with errno (warned unless EINTR; the held
// bytes are kept).
ssize_t relay_read(int fd, size_t limit, struct run_state *state);
// Relays a line of the supervisor's own (text without its newline) to the
// destinations of the child's lines, after ending any line left open.
void relay_own_line(const char *text, struct run_state *state);
// Relays the start of a line the assembler holds, as at end of file.
void flush_held_line(struct run_state *state);

// What the relay waits for. While paused, a line waits for a destination
// and the pipe is not read; the line is given up at the deadline
// DEADLINE_DESTINATION. fd is a destination to watch for writability (a
// held line, or a loss still to report), or -1; generation changes when
// that descriptor is replaced.
struct relay_wait {
    bool paused;
    int fd;
    unsigned generation;
};
void relay_wait_state(struct relay_wait *wait, const struct run_state *state);
bool relay_paused(void);
// A watched destination can be written to: sends what waits for it, then
// relays the lines held behind it.
void relay_retry(struct run_state *state);
// The deadline has passed: the lines that wait are dropped and counted,
// and the relay goes on.
void relay_bound_passed(struct run_state *state);
// At the end of a run: nothing waits any more; a destination that cannot
// take a line at once loses it.
void relay_stop_waiting(struct run_state *state);

/* The destinations: outlet.cc, output_file.cc, syslog_out.cc */

// Why a destination is to be watched for room: a line it holds (the relay
// waits for it) or only the count of lines it lost, still to report.
enum destination_watch {
    WATCH_NONE,
    WATCH_LINE,
    WATCH_COUNT,
};

// Each destination keeps its state in a record of its own, in its own
// file, and answers the same calls; the relay asks every one of them
// through its list.
struct destination {
    const char *name;
    // The stdout echo stands in for the others: the relay gives it lines
    // only while no other destination is in use.
    bool stands_in;
    // Configured and, for the output file, open now.
    bool (*in_use)(const struct run_state *state);
    // Opened at start-up as the options ask; a failure the run cannot go
    // on without ends it.
    void (*open)(struct run_state *state);
    // Lines, or the piece of a longer one, at most LBUF_SIZE bytes,
    // stamped as the format asks.
    void (*offer)(const char *buf, size_t len, struct run_state *state);
    // With --join-writes: count whole lines at buf, the i-th ending just
    // before buf + ends[i], all to go in one write, each stamped. Null for
    // a destination that takes a line at a time (syslog: one datagram per
    // line).
    void (*offer_lines)(const char *buf, const uint16_t *ends, size_t count,
                        struct run_state *state);
    // A line it has begun and not ended is ended with a newline when takes
    // is true, and forgotten either way.
    void (*end_line)(bool takes, struct run_state *state);
    // Its descriptor has room: what waits for it goes on, as far as it can.
    void (*retry)(struct run_state *state);
    // It holds a line it could not take; the relay reads nothing meanwhile.
    bool (*holds_line)(void);
    // Why it is to be watched, and *fd, the descriptor to watch.
    enum destination_watch (*watch)(int *fd);
    // The line it holds is dropped, counted.
    void (*give_up)(struct run_state *state);
    void (*close)(struct run_state *state);
};

/* outlet.cc: what every destination that may wait shares, the byte-stream
   outlet, and the stdout echo */

// A destination that may be unable to take a line now (a syslog daemon
// that does not read, a stdout pipe nobody reads). It holds at most the
// one line it could not take, and counts the lines it lost after the
// bound.
struct stallable {
    const char *name; // in the line that reports the loss
    bool waiting;     // holds a line; the relay reads nothing meanwhile
    size_t waiting_len;
    unsigned long dropped;
};

enum send_result {
    SENT,    // the destination took it
    NOT_NOW, // it cannot take it now
    LOST,    // it never will (daemon gone, reader gone)
    REFUSED, // a stream daemon whose queue of connections is full: it is
             // there but stalled, and nothing tells when it accepts again,
             // so the line cannot wait for it: it is lost, and counted
};

// How an outlet is kept from waiting. stdout is shared with others, so its
// own flags are left alone; a pipe or a terminal is written through a
// non-blocking description of our own on it instead. The output file is
// our own description: one that is not a regular file (a FIFO, a
// terminal) is opened and kept non-blocking. Each but a file is first
// asked with poll whether it takes a write now: a pipe reports room only
// for a whole page, so a short line does not slip into the pipe's last
// page ahead of the count of the lines lost. A device that is no terminal
// (/dev/null, /dev/full) is not asked: its write says at once whether it
// took the line, and asking first would double the calls per line.
enum outlet_kind {
    OUTLET_POLLED,      // stdout itself: a write of PIPE_BUF bytes may wait
    OUTLET_NEVER_WAITS, // a regular file or a block device
    OUTLET_NONBLOCKING, // our own non-blocking descriptor
    OUTLET_UNASKED,     // the same on a device that is no terminal
    OUTLET_SOCKET,      // sent with MSG_DONTWAIT
};

// Room for the longest line an outlet can be left holding.
constexpr size_t WAITING_LINE_SIZE = STAMP_MAX + LBUF_SIZE;

// A destination written as a byte stream: the stdout echo and the output
// file.
struct outlet {
    struct stallable destination;
    int fd;
    enum outlet_kind kind;
    // A reader that has gone: the echo loses its lines without a word, the
    // file warns as for any failed write.
    bool warns_on_epipe;
    // Whether the last piece it got ended without a newline, so that a
    // restart can end that line before the next run's first one.
    bool line_open;
    // What it has still to take of the line that waits, its stamp
    // included (it keeps the time it was read at), WAITING_LINE_SIZE
    // bytes; the line buffer moves on without it. And whether that line
    // leaves its line open.
    char *waiting_line;
    bool waiting_open;
};

extern const struct destination echo_destination;
// From the end of a run on, no destination waits: a line it cannot take
// at once is lost, counted.
void outlets_never_wait(void);
// d cannot take the line it was given: it holds it, len bytes, and the
// relay waits for it until the bound (DEADLINE_DESTINATION, set from the
// first line that waits). False when nothing may wait any more: the line
// is then lost, counted.
bool hold_line(struct stallable *d, size_t len, struct run_state *state);
// The line d holds is lost, and counted.
void give_up_line(struct stallable *d);
// What o holds is lost, counted in the lines it holds a part of (one,
// unless lines joined in one write wait).
void give_up_outlet(struct outlet *o);
// d holds a line: a line of our own cannot go before it, and is lost,
// counted (true).
bool line_refused(struct stallable *d);
// The report of d's earlier losses, which must go before its next line,
// went (true); one that must wait, or was refused, counts that line too.
bool loss_reported(struct stallable *d, enum send_result reported);
// The line that reports d's loss, with its newline, into buf.
size_t format_loss(char *buf, size_t size, const struct stallable *d);
// The one place that writes an outlet that may wait: len bytes of text,
// its stamp included; *written counts those that went. Each part is asked
// for first; a non-blocking one may take less than it is given.
enum send_result write_outlet(const struct outlet *o, const char *text,
                              size_t len, size_t *written);
// Offers the piece of len bytes at buf to o, of which o shows the first
// shown bytes, stamped or not; what o cannot take now waits in o.
void offer_outlet(struct outlet *o, const char *buf, size_t len, size_t shown,
                  bool stamped, struct run_state *state);
// o has a new descriptor (-1 for none): what waited for the old one goes
// to it as far as it takes it now, or, with none, is lost, counted.
void hand_over_waiting_line(struct outlet *o);
// What waits for o goes on, or the count of what it lost.
void retry_or_report(struct outlet *o, struct run_state *state);
enum destination_watch watch_outlet(const struct outlet *o, int *fd);
// A buffer of JOIN_BUFFER_SIZE bytes, allocated at set-up with
// --join-writes: its pages are touched only as lines fill it, and a run
// without the option has none. Ends the run when there is no memory.
char *new_join_buffer(void);
// The count lines at buf (ends as for a destination's offer_lines), each
// after the current stamp, and with to_nul each shown up to a NUL byte,
// as the echo shows a line: buf itself when that changes nothing, else
// put together in room, of JOIN_BUFFER_SIZE bytes. *len is their length.
const char *join_lines(char *room, const char *buf, const uint16_t *ends,
                       size_t count, bool to_nul,
                       const struct run_state *state, size_t *len);
// The lines joined as join_lines does go to o in one write; what o cannot
// take now waits in o (its waiting_line, then of JOIN_BUFFER_SIZE bytes).
void offer_outlet_lines(struct outlet *o, const char *buf,
                        const uint16_t *ends, size_t count, bool to_nul,
                        struct run_state *state);

/* output_file.cc: the output file */
extern const struct destination output_file_destination;
// Opens the output file again and puts it in place of the old one: -1 (no
// file) when the open failed, with a warning when the rule refused it.
// What waited for the old file is handed to the new one; the lines held
// behind it are the relay's to send (relay_reopen_output).
void reopen_output_file(struct run_state *state);
// With --reopen-moved, notices a rotation: at most once a second, and
// only when lines arrive, so a silent child costs nothing. The path naming
// another file means a new one is in place; a missing path is given a
// second before we create it, since a rotation that renames and then
// creates the file exclusively would move a file of ours aside. A file
// that was removed, not renamed, is made again at once: lines written to
// it now reach no one, and no rotation creates a file after removing the
// old one. Hands over what waited, as reopen_output_file does.
void follow_moved_output(struct run_state *state);
// Makes fd, opened by the caller, the output file, written plainly with
// one write per piece as a regular file is.
void output_file_adopt(int fd, struct run_state *state);
// The output file's descriptor, -1 when there is none.
int output_file_fd(void);

/* rotation.cc: the old names of a rotated output file */
// Whether every old name of name, up to name.keep, is a component the
// system takes (NAME_MAX bytes at most).
bool rotation_names_fit(const char *name, int keep);
// Moves the names in dir_fd one up: name.keep-1 to name.keep (which it
// replaces), and so on down to name to name.1, leaving name free; with
// keep 0 nothing moves. Each name is moved as itself: a link or a FIFO is
// never followed or opened. Only the names below the lowest free one
// move, and nothing when name itself is free. False when a call failed,
// warned about with shown (the path as given) unless quiet; what moved
// before it stays moved.
bool shift_old_names(int dir_fd, const char *name, const char *shown, int keep,
                     bool quiet);

/* syslog_out.cc: the syslog destination */
extern const struct destination syslog_destination;

/* stamp.cc: time stamps */
// The relay reads the clock once per read, with stamp_now; a
// line, or a piece of one, carries the time of the read that brought its
// last byte. A line of the supervisor's own calls stamp_now before
// do_output, and puts the time it found back after it. stamp_time sets
// the stamp to a given moment; stamp_moment gives the one it stands for,
// false when there is none in this format. write_stamped
// is one write of the current stamp and the len bytes of buf, at most
// LBUF_SIZE (the bytes alone without --stamp, nothing for len 0), and
// returns what write returns; a line written before any stamp_now in its
// format takes the time of its write. stamp_join puts the current stamp
// and the same bytes together and returns them, *joined_len bytes (buf
// itself without a stamp); they stay valid until the next call of any of
// these four.
void stamp_now(const struct run_state *state);
void stamp_time(const struct timespec *when, const struct run_state *state);
bool stamp_moment(struct timespec *when, const struct run_state *state);
const char *stamp_join(const char *buf, size_t len,
                       const struct run_state *state, size_t *joined_len);
ssize_t write_stamped(int fd, const char *buf, size_t len,
                      const struct run_state *state);

#endif
