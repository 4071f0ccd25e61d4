# Shared by the end-to-end tests: the binary under test, a private
# directory per test, waits with deadlines and cleanup by pid.
# shellcheck shell=bash

ORVAND=${ORVAND:-$BATS_TEST_DIRNAME/../../build/orvand}
ORVAND_SOURCE_DIR=${ORVAND_SOURCE_DIR:-$BATS_TEST_DIRNAME/../..}

# Pids that teardown ends; add every process a test starts or finds.
STARTED_PIDS=()

common_setup() {
    TEST_DIR=$(mktemp -d "${BATS_TMPDIR:-/tmp}/orvand-e2e.XXXXXX")
    STARTED_PIDS=()
}

common_teardown() {
    local pid
    for pid in "${STARTED_PIDS[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$TEST_DIR"
}

track_pid() {
    STARTED_PIDS+=("$@")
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

# /proc/PID/cmdline with its NUL bytes as spaces, trailing ones dropped.
cmdline_of() {
    tr '\0' ' ' < "/proc/$1/cmdline" | sed 's/ *$//'
}

status_field() {
    awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}

# without_runner_fds COMMAND...: runs COMMAND with only the descriptors 0, 1
# and 2 of the caller. bats keeps pipes open above 2; a detached process
# that inherited one would keep bats waiting for it.
without_runner_fds() {
    (
        local fd
        for fd in /proc/$BASHPID/fd/*; do
            fd=${fd##*/}
            if [ "$fd" -gt 2 ]; then exec {fd}>&-; fi
        done
        exec "$@"
    )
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
    pgrep -x -f -- "$1" >/dev/null
}

# Tracks every process whose whole command line is exactly TEXT.
track_running() {
    local pid
    for pid in $(pgrep -x -f -- "$1"); do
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

# utime + stime of PID, in clock ticks.
cpu_ticks() {
    awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"
}
