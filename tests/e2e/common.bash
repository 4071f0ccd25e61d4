# Shared by the end-to-end tests: the binary under test, a private
# directory per test, waits with deadlines and cleanup by pid.
# shellcheck shell=bash

ORVAND=${ORVAND:-$BATS_TEST_DIRNAME/../../build/orvand}
ORVAND_SOURCE_DIR=${ORVAND_SOURCE_DIR:-$BATS_TEST_DIRNAME/../..}
# The datagram listener that stands in for a syslog daemon (dgram_sink.cc).
# shellcheck disable=SC2034 # used by the test files
DGRAM_SINK=${ORVAND_DGRAM_SINK:-$ORVAND_SOURCE_DIR/build/tests/dgram_sink}
SUBREAPER=${ORVAND_SUBREAPER:-$ORVAND_SOURCE_DIR/build/tests/subreaper}
# Preloaded to make the host look like a kernel without SO_PASSRIGHTS
# (no_passrights.cc).
NO_PASSRIGHTS=${ORVAND_NO_PASSRIGHTS:-$ORVAND_SOURCE_DIR/build/tests/no_passrights.so}

# Pids that teardown ends; add every process a test starts or finds. Each
# with its start time in STARTED_AT, so that teardown ends only the process
# that was tracked: the pid of one that has ended soon names another's
# process, also another test's (the pid space wraps within seconds under a
# parallel run).
STARTED_PIDS=()
declare -gA STARTED_AT=()

common_setup() {
    TEST_DIR=$(mktemp -d "${BATS_TMPDIR:-/tmp}/orvand-e2e.XXXXXX")
    STARTED_PIDS=()
    STARTED_AT=()
    # The pid files of start and pid_files_gone; nothing creates them here.
    SUP_PID_FILE=$TEST_DIR/sup.pid
    CHILD_PID_FILE=$TEST_DIR/child.pid
}

common_teardown() {
    kill_tracked
    rm -rf "$TEST_DIR"
}

# The setup and teardown of a test file that needs no other; a file with
# more to do defines its own on common_setup and common_teardown or
# teardown_trees.
setup() {
    common_setup
}

teardown() {
    teardown_trees
}

# Kills every tracked process that is still the one tracked, once, and
# forgets them all.
kill_tracked() {
    local pid
    for pid in "${STARTED_PIDS[@]}"; do
        if still_tracked "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    done
    STARTED_PIDS=()
    STARTED_AT=()
}

# The start time of process PID (clock ticks since boot), empty when there
# is none.
start_time_of() {
    local stat fields
    { read -r stat < "/proc/$1/stat"; } 2>/dev/null || return 0
    # The fields after the command name, which may hold spaces; the start
    # time is the 22nd field of the line.
    read -ra fields <<< "${stat##*) }"
    echo "${fields[19]}"
}

# Whether PID still names the process that track_pid was given.
still_tracked() {
    [ -n "${STARTED_AT[$1]:-}" ] && [ "$(start_time_of "$1")" = "${STARTED_AT[$1]}" ]
}

# track_pid PID...: each live one, with its start time; one already gone is
# not tracked (its pid may be another's by teardown).
track_pid() {
    local pid
    for pid in "$@"; do
        STARTED_PIDS+=("$pid")
        STARTED_AT[$pid]=$(start_time_of "$pid")
    done
}

# wait_until SECONDS COMMAND...: true as soon as COMMAND succeeds, false
# when it has not within SECONDS (fractions allowed).
wait_until() {
    local limit_ms
    limit_ms=$(awk -v s="$1" 'BEGIN { printf "%d", s * 1000 }')
    shift
    local deadline=$(( $(date +%s%3N) + limit_ms ))
    until "$@"; do
        [ "$(date +%s%3N)" -ge "$deadline" ] && return 1
        sleep 0.02
    done
}

# A process that has ended but is not reaped yet (pid 1 reaps late here)
# counts as gone.
process_gone() {
    local state
    state=$(awk '/^State:/ {print $2}' "/proc/$1/status" 2>/dev/null) || return 0
    [ -z "$state" ] || [ "$state" = Z ] || [ "$state" = X ]
}

process_alive() {
    ! process_gone "$1"
}

# all_gone PID...: every one of them is gone, as process_gone says.
all_gone() {
    local pid
    for pid in "$@"; do process_gone "$pid" || return 1; done
}

# process_state_is PID LETTER: the State of /proc/PID/status (R, S, T, Z...).
process_state_is() {
    [ "$(status_field "$1" State)" = "$2" ]
}

file_has_content() {
    [ -s "$1" ]
}

# The pid of the first child of a process.
child_of() {
    local children
    children=$(cat "/proc/$1/task/$1/children" 2>/dev/null) || return 1
    set -- $children
    [ -n "${1:-}" ] && echo "$1"
}

# The children of PID, on one line.
children_of() {
    # shellcheck disable=SC2046 # the words, on one line
    echo $(cat /proc/"$1"/task/*/children 2>/dev/null)
}

# children_are PID TEXT: the children of PID are TEXT.
children_are() {
    [ "$(children_of "$1")" = "$2" ]
}

# as_uid USER COMMAND...: COMMAND as USER (a name or a uid, which needs no
# account), with USER's group, or the uid as a group, as its only one.
as_uid() {
    local user=$1
    shift
    setpriv --reuid="$user" --regid="$(id -g "$user" 2>/dev/null || echo "$user")" --clear-groups "$@"
}

# /proc/PID/cmdline with its NUL bytes as spaces, trailing ones dropped.
cmdline_of() {
    tr '\0' ' ' < "/proc/$1/cmdline" | sed 's/ *$//'
}

# The descriptors PID has open, in order, on one line ("0 1 2 ").
fds_of() {
    ls "/proc/$1/fd" | sort -n | tr '\n' ' '
}

# The paths PID's descriptors are open on, one a line, in the order of
# their numbers.
open_paths() {
    local fd
    for fd in /proc/"$1"/fd/*; do
        readlink "$fd" 2>/dev/null
    done
}

# holds_file PID PATH: PID has a descriptor open on PATH.
holds_file() {
    grep -qxF -- "$2" <<< "$(open_paths "$1")"
}

status_field() {
    awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}

# without_runner_fds COMMAND...: runs COMMAND with only the descriptors 0, 1
# and 2 of the caller. bats keeps pipes open above 2; a detached process
# that inherited one would keep bats waiting for it, and descriptor checks
# then see only what orvand opens.
without_runner_fds() {
    (exec_without_runner_fds "$@")
}

# exec_without_runner_fds COMMAND...: the same in place of the shell that
# calls it, which must be a shell of its own (a subshell, a background job:
# "exec_without_runner_fds COMMAND < FIFO &" opens the FIFO in the job, and
# $! is the command's pid).
exec_without_runner_fds() {
    local fd
    for fd in /proc/$BASHPID/fd/*; do
        fd=${fd##*/}
        if [ "$fd" -gt 2 ]; then exec {fd}>&-; fi
    done
    exec "$@"
}

# in_background COMMAND...: COMMAND in the background without the runner's
# descriptors; its pid, tracked, in BACKGROUND. That is the command's own
# pid, with no shell between, so that a signal to it or its end by pid
# reaches the command. Redirections of the call are made by the caller
# first (for a FIFO, which would block, see exec_without_runner_fds).
in_background() {
    exec_without_runner_fds "$@" &
    BACKGROUND=$!
    track_pid "$BACKGROUND"
}

# orv ARGS...: orvand ARGS... without the runner's descriptors.
orv() {
    without_runner_fds "$ORVAND" "$@"
}

# orv_reaped ARGS...: orvand ARGS... in the background under a child
# subreaper (helpers/subreaper.cc), which reaps the detached supervisor
# the moment it ends instead of pid 1, late, and notes how each process it
# reaped ended in TEST_DIR/reaped. Its pid, tracked, in REAPER.
orv_reaped() {
    [ -x "$SUBREAPER" ] || skip "subreaper helper not built: $SUBREAPER"
    in_background "$SUBREAPER" -s "$TEST_DIR/reaped" "$ORVAND" "$@"
    # shellcheck disable=SC2034 # for the caller
    REAPER=$BACKGROUND
}

# exit_within SECONDS PID: waits at most SECONDS for PID, a background job
# of this shell, to end; its exit status in status. False, without
# waiting for it further, when it still runs by then.
# shellcheck disable=SC2034 # status is for the caller
exit_within() {
    wait_until "$1" process_gone "$2" || return 1
    status=0
    wait "$2" || status=$?
}

# reaped_status PID: the exit status of PID as a shell shows it (128 + the
# signal for a killed one), once the subreaper of orv_reaped has reaped it.
reaped_status() {
    awk -v pid="$1" '$1 == pid { print $2 == "exited" ? $3 : 128 + $3; found = 1 }
        END { exit !found }' "$TEST_DIR/reaped" 2>/dev/null
}

# orvand_start ARGS...: runs orvand as from a shell: stdin /dev/null,
# stdout into $TEST_DIR/stdout, stderr into $TEST_DIR/stderr (files, so
# that a detached process holding them cannot block the test). Sets
# $status, $output (stdout) and $errors (stderr).
# shellcheck disable=SC2034 # status, output and errors are for the caller
orvand_start() {
    status=0
    without_runner_fds "$ORVAND" "$@" </dev/null \
        >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr" || status=$?
    output=$(cat "$TEST_DIR/stdout")
    errors=$(cat "$TEST_DIR/stderr")
}

# The pids of the processes whose whole command line is exactly TEXT.
pids_running() {
    pgrep -x -f -- "$1" || true
}

# the_process_running TEXT: the pid of the one process whose whole command
# line is TEXT, once it exists (5 s at most), tracked for teardown. Called
# as $(the_process_running TEXT) the tracking stays in the subshell: the
# caller's teardown then finds the process another way (track_running
# TEXT, or teardown_trees below a tracked supervisor).
the_process_running() {
    wait_until 5 running_exactly "$1" || return 1
    local pids
    pids=$(pids_running "$1")
    [ "$(echo "$pids" | wc -l)" -eq 1 ] || { echo "several: $pids"; return 1; }
    track_pid $pids
    echo "$pids"
}

# the_marked_sleep: the_process_running "sleep $MARK", for the test files
# whose setup sets MARK to a unique_duration.
the_marked_sleep() {
    the_process_running "sleep $MARK"
}

# A sleep duration no other test uses, so that its command line finds the
# one process a test started: "sleep $(unique_duration)".
unique_duration() {
    echo "$((200 + ${BATS_TEST_NUMBER:-0})).$BASHPID$RANDOM"
}

# Field N (1 = state, 2 = ppid, 3 = pgrp, 4 = session, 5 = tty_nr, ...) of
# /proc/PID/stat after the command name, which may hold spaces.
stat_field() {
    local stat
    stat=$(cat "/proc/$1/stat") || return 1
    stat=${stat##*) }
    set -- $stat "$2"
    local n=${!#}
    echo "${!n}"
}

file_absent() {
    [ ! -e "$1" ]
}

# Whether some process's whole command line is exactly TEXT (for
# wait_until, which runs its command again on every try).
running_exactly() {
    [ -n "$(pids_running "$1")" ]
}

# No process's whole command line is exactly TEXT.
none_running() {
    [ -z "$(pids_running "$1")" ]
}

# Tracks every process whose whole command line is exactly TEXT.
track_running() {
    local pid
    for pid in $(pids_running "$1"); do
        track_pid "$pid"
    done
}

# Lines in a file, 0 while it does not exist.
line_count() {
    if [ -e "$1" ]; then wc -l < "$1"; else echo 0; fi
}

# count_at_least FILE N: FILE has at least N lines.
count_at_least() {
    [ "$(line_count "$1")" -ge "$2" ]
}

file_contains() {
    grep -qF -- "$2" "$1" 2>/dev/null
}

# every_number_once COUNT FILE...: the files together hold each of 1 to
# COUNT exactly once.
every_number_once() {
    local count=$1
    shift
    cat "$@" | sort -n >"$TEST_DIR/all"
    seq 1 "$count" | cmp - "$TEST_DIR/all" || {
        echo "lines: $(wc -l <"$TEST_DIR/all"), repeated: $(uniq -d "$TEST_DIR/all" | head -3 | tr '\n' ' ')"
        return 1
    }
}

# utime + stime of PID, in clock ticks.
cpu_ticks() {
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}

# signal_bits PID FIELD: the signal set FIELD (SigIgn, SigBlk, SigPnd,
# ShdPnd) of /proc/PID/status as a number; with PID "-", of the status
# text on stdin.
signal_bits() {
    local file=/proc/$1/status
    [ "$1" != - ] || file=/dev/stdin
    echo $((16#$(awk -v f="$2:" '$1 == f {print $2}' "$file")))
}

# SIGNO is pending for PID (to the thread or the process).
signal_pending() {
    local bit=$((1 << ($2 - 1)))
    (( ($(signal_bits "$1" SigPnd) | $(signal_bits "$1" ShdPnd)) & bit ))
}

# Every descendant of PID, children before grandchildren.
descendants_of() {
    local pid child
    for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
        echo "$child"
        descendants_of "$child"
    done
}

# No descendant of PID is a zombie.
no_zombie_below() {
    local pid
    for pid in $(descendants_of "$1"); do
        [ "$(status_field "$pid" State 2>/dev/null)" != Z ] || return 1
    done
}

# Ends every tracked process and everything below it.
teardown_trees() {
    local pid child roots=("${STARTED_PIDS[@]}")
    for pid in "${roots[@]}"; do
        still_tracked "$pid" || continue
        for child in $(descendants_of "$pid"); do
            track_pid "$child"
        done
    done
    common_teardown
}

# track_supervisor PIDFILE: the pid in PIDFILE (written before orvand
# returns), tracked for teardown, in SUP.
track_supervisor() {
    SUP=$(cat "$1")
    [ -n "$SUP" ] || return 1
    track_pid "$SUP"
}

# start_supervisor PIDFILE ARGS...: orvand -P PIDFILE ARGS... without the
# runner's descriptors; the supervisor, tracked, in SUP. A test file whose
# cases all share other options defines its own start on it.
start_supervisor() {
    local pidfile=$1
    shift
    orv -P "$pidfile" "$@"
    track_supervisor "$pidfile"
}

# stop_supervisor SECONDS: one SIGTERM to the supervisor in SUP; false
# unless it has ended within SECONDS.
stop_supervisor() {
    kill -TERM "$SUP"
    wait_until "$1" process_gone "$SUP"
}

# start ARGS...: orvand -P SUP_PID_FILE -p CHILD_PID_FILE ARGS...; the
# supervisor, tracked, in SUP.
start() {
    start_supervisor "$SUP_PID_FILE" -p "$CHILD_PID_FILE" "$@"
}

# start_reaped_supervisor PIDFILE ARGS...: start_supervisor under the
# subreaper of orv_reaped, so that the supervisor's own exit status can be
# read (reaped_status); the supervisor, tracked, in SUP.
start_reaped_supervisor() {
    local pidfile=$1
    shift
    orv_reaped -P "$pidfile" "$@"
    wait_until 10 file_has_content "$pidfile"
    track_supervisor "$pidfile"
}

# Both pid files, SUP_PID_FILE and CHILD_PID_FILE, are gone.
pid_files_gone() {
    file_absent "$SUP_PID_FILE" && file_absent "$CHILD_PID_FILE"
}

# pid_written FILE [SECONDS [OLD]]: the pid a command wrote into FILE (its
# first line), once it has and it is not OLD (the child before a restart),
# within SECONDS (10 by default); tracked for teardown, in WRITTEN.
pid_written() {
    wait_until "${2:-10}" first_line_other_than "$1" "${3:-}" || return 1
    WRITTEN=$(head -n 1 "$1")
    track_pid "$WRITTEN"
}

# first_line_other_than FILE OLD: FILE has content and its first line is
# not OLD.
first_line_other_than() {
    [ -s "$1" ] && [ "$(head -n 1 "$1")" != "$2" ]
}

# The supervisor has no child at the moment (between two cycles).
no_children() {
    [ -z "$(cat /proc/"$1"/task/*/children 2>/dev/null)" ]
}

# wait_for_file PATH: a shell command line that waits (at most 20 s) for
# PATH to exist.
wait_for_file() {
    printf 'i=0; while [ ! -e %q ] && [ $i -lt 1000 ]; do sleep 0.02; i=$((i+1)); done' "$1"
}

# gated SCRIPT [GATE]: a shell command line that waits for the file
# TEST_DIR/GATE (go by default) before it runs SCRIPT, so the test can look
# at a supervisor before its child ends it. open_gate [GATE] lets it go.
gated() {
    printf '%s; %s' "$(wait_for_file "$TEST_DIR/${2:-go}")" "$1"
}

# shellcheck disable=SC2120 # the tests name a gate of their own
open_gate() {
    : > "$TEST_DIR/${1:-go}"
}

# gated_run START PIDFILE ARGS... SCRIPT: START -P PIDFILE ARGS... sh -c
# SCRIPT, where START runs orvand (orv, or orv_syslog of syslog.bash); the
# script is held at the gate until the supervisor is tracked (in SUP).
# Returns when the supervisor has ended (20 s at most).
gated_run() {
    local start=$1 pidfile=$2 script=${*: -1}
    rm -f "$TEST_DIR/go"
    "$start" -P "$pidfile" "${@:3:$#-3}" sh -c "$(gated "$script")"
    track_supervisor "$pidfile"
    open_gate
    wait_until 20 process_gone "$SUP"
}

# A child that writes "line N" once TEST_DIR/go.N exists (say N), for
# N = 1, 2, ... in turn, and ends when TEST_DIR/stop exists (or after about
# 30 s).
talker() {
    printf 'n=1; i=0; while [ $i -lt 1500 ] && [ ! -e %q/stop ]; do
        if [ -e %q/go.$n ]; then echo "line $n"; n=$((n+1)); else sleep 0.02; i=$((i+1)); fi
    done' "$TEST_DIR" "$TEST_DIR"
}

say() {
    : > "$TEST_DIR/go.$1"
}

# notify_way WAY: the processes this test starts from now on take the
# notify socket's WAY: "kernel", the one this kernel offers (descriptors
# refused by the socket), or "reader", the reader process orvand falls
# back on where the kernel cannot refuse them (the host made to look so
# by preloading NO_PASSRIGHTS).
notify_way() {
    case $1 in
    kernel) unset LD_PRELOAD ;;
    reader)
        [ -r "$NO_PASSRIGHTS" ] || skip "helper not built: $NO_PASSRIGHTS"
        ldd "$ORVAND" >/dev/null 2>&1 || skip "a static orvand takes no preload"
        export LD_PRELOAD=$NO_PASSRIGHTS
        # A sanitized build's runtime would refuse to come second.
        case ${ASAN_OPTIONS:-} in
        *verify_asan_link_order=0*) ;;
        *) export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0 ;;
        esac ;;
    esac
}

# The environment variable NAME of PID.
environ_of() {
    tr '\0' '\n' <"/proc/$1/environ" | sed -n "s/^$2=//p"
}

# The extended regular expression of one stamp of FORMAT, without the
# space after it.
stamp_re() {
    local clock='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}'
    case $1 in
    iso) echo "${clock}[+-][0-9]{2}:[0-9]{2}" ;;
    utc) echo "${clock}Z" ;;
    unix) echo '[0-9]{10}\.[0-9]{6}' ;;
    tai64n) echo '@[0-9a-f]{24}' ;;
    esac
}
