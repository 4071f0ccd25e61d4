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

// The time stamp put in front of each line relayed to the output file and
// the stdout echo (--stamp).
enum stamp_format {
    STAMP_NONE = 0,
    STAMP_ISO,    // local time, microseconds, offset
    STAMP_UTC,    // the same in UTC, with Z
    STAMP_UNIX,   // seconds and microseconds since the epoch
    STAMP_TAI64N, // '@', a TAI64 label and nanoseconds, in 24 hex digits
};

// Default facility and priority of relayed lines: "daemon" and "notice".
constexpr int DEFAULT_SYSLOG_FACILITY = 24;
constexpr int DEFAULT_SYSLOG_PRIORITY = 5;

// Times at which the supervisor must act while a cycle runs. The event
// queue has one timer: it is armed for the earliest deadline set, and a
// deadline of zero is none.
enum deadline_kind {
    DEADLINE_KILL = 0,    // SIGKILL for a child that outlives its stop
    DEADLINE_READY,       // the first child has not said it is ready
    DEADLINE_DESTINATION, // a line that waits for a destination is dropped
    DEADLINE_GROUP_CHECK, // a leftover group waited for is looked at again
    DEADLINE_WATCHDOG,    // the service manager's watchdog is due a ping
    DEADLINE_COUNT,
};

// Exit codes 0 to 255, one bit each.
constexpr int EXIT_CODE_COUNT = 256;

// One record for the whole run. Strings are borrowed from the argument
// vector or point to constant text. Descriptors are -1 when closed.
struct run_state {
    int pipe_read_fd = -1;
    int pipe_write_fd = -1;
    char **command_argv = nullptr;
    const char *child_pidfile = nullptr;
    const char *supervisor_pidfile = nullptr;
    const char *output_file = nullptr;
    const char *syslog_tag = "orvand";
    const char *title = nullptr;
    const char *user = nullptr;
    struct pidfh *supervisor_pid_handle = nullptr;
    struct pidfh *child_pid_handle = nullptr;
    enum run_mode_value run_mode = RUN_DIRECT;
    enum stamp_format stamp_format = STAMP_NONE;
    pid_t child_pid = 0;
    int no_chdir = 1;
    int restart_delay_secs = 1;
    int output_mask = 3;
    int syslog_priority = DEFAULT_SYSLOG_PRIORITY;
    int syslog_facility = DEFAULT_SYSLOG_FACILITY;
    int no_close = 1;
    int output_file_fd = -1;
    int syslog_fd = -1; // connection to the syslog daemon, when there is one
    bool restart_wanted = false;
    bool syslog_on = false;
    bool reopen_on_sighup = false;

    // The directory that holds the output file, reached once at start-up
    // by the rule of host/safe_open.h, and the file's name in it: every
    // open is relative to it, so neither -c nor anything swapped on the
    // path later changes which directory the file is opened in.
    int output_dir_fd = -1;
    const char *output_name = nullptr;
    // A descriptor above 2 that an option hands to the command on purpose
    // (-1 for none): under -u, the one the command inherits besides the
    // standard streams.
    int command_keep_fd = -1;
    // Under -u, a close-on-exec copy of a stderr on a terminal, which the
    // command gets as /dev/null: our own failures before the exec still
    // reach the invoker through it.
    int invoker_stderr_fd = -1;
    // What the invoker gave us and the command must get back: the blocked
    // mask and the dispositions the supervisor changes for itself.
    sigset_t invoker_sigmask;
    struct sigaction invoker_sigpipe;
    struct sigaction invoker_sigchld;

    // Controls of the stop, the signals and the restarts; each is off at
    // its default. Times are in seconds, 0 meaning "not given".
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
    pid_t leftover_group =
        0;               // --kill-group: the ended child's group, waited for
    int quick_runs = 0;  // runs in a row shorter than the uptime
    int pause_secs = 0;  // the next restart pause
    int exit_status = 1; // what the supervisor ends with

    // Readiness. ready_fd is the number the command's end of the
    // notification pipe gets (-1: no pipe); it must stay open across exec.
    int ready_fd = -1;
    bool ready_notify = false;
    int ready_timeout_secs = DEFAULT_READY_TIMEOUT_SECS;
    int ready_pipe_read_fd = -1;
    int ready_pipe_write_fd = -1;
    int notify_socket_fd = -1;
    char notify_socket_name[NOTIFY_NAME_SIZE] = {};
    // Whose READY=1 counts besides root's: the command's user.
    uid_t command_uid = static_cast<uid_t>(-1);
    // The first child has not said it is ready yet; the invoker waits.
    bool awaiting_ready = false;
    // With -f, where the supervisor's stderr is /dev/null: a close-on-exec
    // copy of the stderr the caller gave us, kept until the invoker is
    // released, so that why the first child was not ready reaches it.
    int caller_stderr_fd = -1;
    // The current child has said it is ready.
    bool child_ready = false;

    // Reopen the output file when its path no longer names it.
    bool reopen_moved = false;
    // When the output path was last looked at, since when it has been
    // missing, and whether the last attempt to follow it failed.
    struct timespec output_checked_at = {};
    struct timespec output_missing_since = {};
    bool output_path_missing = false;
    bool output_reopen_failing = false;
};

// Configuration.
void parse_options(int argc, char **argv, struct run_state *state);
[[noreturn]] void usage(int status);
// The option table, ended by an all-zero entry, and the short options.
extern const struct option orvand_long_options[];
extern const char orvand_short_options[];
// A signal's name without "SIG" ("TERM"), or null for one without a name.
const char *signal_name(int signo);

// Command execution and pid files.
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

// Supervisor.
void supervise(struct run_state *state);
void attach_child_output(struct run_state *state);
void reap_child(struct run_state *state);
void restart_pause(struct run_state *state);

// Restart policy: what the end of a run means. end_of_run decides on the
// restart and the next pause, writes the exit lines and sets the exit
// status; exit_line formats the line for one end into line.
void end_of_run(struct run_state *state);
void exit_line(const struct run_state *state, char *line, size_t size);

// Readiness.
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
void child_ended_unready(struct run_state *state, int status);
// Why the invoker is not released with 0: a warning, which also reaches
// the caller when -f has put our stderr on /dev/null.
void warn_unready(const char *text, struct run_state *state);
void close_readiness_pipe(struct run_state *state);

// Service manager: the notification protocol towards the manager that
// started us, when NOTIFY_SOCKET names its socket; without it these do
// nothing. Every message is one datagram sent without waiting, and nothing
// is ever read from the manager.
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

// Output relay.
void open_output_destinations(struct run_state *state);
// Opens the output file again and puts it in place of the old one: -1 (no
// file) when the open failed, with a warning when the rule refused it.
void reopen_output_file(struct run_state *state);
void close_output_destinations(struct run_state *state);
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

// Time stamps. The relay reads the clock once per read, with stamp_now; a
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
