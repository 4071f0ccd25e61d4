// The run-state record, the run modes and the routines the program's
// modules share.
#ifndef ORVAND_ORVAND_H
#define ORVAND_ORVAND_H

#include <csignal>
#include <cstddef>
#include <ctime>
#include <sys/types.h>

struct pidfh;

// Size of the relay's line buffer; no piece handed to do_output is longer
// than LBUF_SIZE - 1 bytes.
constexpr size_t LBUF_SIZE = 4096;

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

// Default facility and priority of relayed lines: "daemon" and "notice".
constexpr int DEFAULT_SYSLOG_FACILITY = 24;
constexpr int DEFAULT_SYSLOG_PRIORITY = 5;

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

    // Directory the output file was named relative to, so that a reopen
    // after -c changed the working directory opens the same path.
    int output_dir_fd = -1;
    // What the invoker gave us and the command must get back: the blocked
    // mask and the dispositions the supervisor changes for itself.
    sigset_t invoker_sigmask;
    struct sigaction invoker_sigpipe;
    struct sigaction invoker_sigchld;
};

// Configuration.
void parse_options(int argc, char **argv, struct run_state *state);
[[noreturn]] void usage(int status);

// Lifecycle.
[[noreturn]] void orvand_terminate(struct run_state *state);

// Command execution and pid files.
void save_invoker_signals(struct run_state *state);
[[noreturn]] void exec_command(struct run_state *state);
void lock_pid_files(struct run_state *state);
void write_supervisor_pid(struct run_state *state);
// Empties the child pid file, which stays locked, once its child is gone.
void clear_child_pid(struct run_state *state);
void remove_pid_files(struct run_state *state);

// Supervisor.
void supervise(struct run_state *state);
void supervise_cycle(struct run_state *state);
void attach_child_output(struct run_state *state);
void reap_child(struct run_state *state);
void restart_pause(struct run_state *state);

// Output relay.
void open_output_destinations(struct run_state *state);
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
// Relays the start of a line the assembler holds, as at end of file.
void flush_held_line(struct run_state *state);

// What the relay waits for. While paused, a line waits for a destination
// and the pipe is not read; the line is given up at the deadline. fd is a
// destination to watch for writability (a held line, or a loss still to
// report), or -1; generation changes when that descriptor is replaced.
struct relay_wait {
    bool paused;
    int fd;
    unsigned generation;
    struct timespec deadline;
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
// Relays the lines held in the buffer, unless the relay is paused.
void relay_resume(struct run_state *state);

#endif
