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
