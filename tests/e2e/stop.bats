#!/usr/bin/env bats
# One SIGTERM ends the run whatever the command and its descendants do: a
# wrapper whose background program holds the output, a child stopped by
# SIGSTOP, a descendant that writes faster than the relay; and what a
# restart leaves between two runs: no glued line, no stale child pid.

load common

setup() {
    common_setup
    SUP_PID_FILE=$TEST_DIR/sup.pid
    CHILD_PID_FILE=$TEST_DIR/child.pid
    errors=""
}

teardown() {
    teardown_trees
}

# start ARGS...: orvand -P SUP_PID_FILE -p CHILD_PID_FILE ARGS...; the
# supervisor in SUP.
start() {
    start_supervisor "$SUP_PID_FILE" -p "$CHILD_PID_FILE" "$@"
}

# The pid a command wrote into FILE, once it has, tracked for teardown; in
# WRITTEN.
pid_written() {
    wait_until 10 file_has_content "$1" || return 1
    WRITTEN=$(cat "$1")
    track_pid "$WRITTEN"
}

# stop_within SECONDS: one SIGTERM to the supervisor ends it within
# SECONDS, with both pid files removed.
stop_within() {
    kill -TERM "$SUP"
    wait_until "$1" process_gone "$SUP" || { echo "supervisor still running after $1 s"; return 1; }
    pid_files_gone || { echo "pid files left:"; ls "$TEST_DIR"; return 1; }
}

@test "one SIGTERM ends the run: a wrapper's background program, a stopped child, a flooding descendant" {
    # name | options | command; each writes the pid of the process that
    # holds the output after the child into TEST_DIR/holder.
    local cases=(
        "wrapper||(while echo tick; do sleep 0.1; done) & echo \$! > '$TEST_DIR/holder'; wait"
        "stopped||echo \$\$ > '$TEST_DIR/holder'; exec sleep 30"
        "flood|-r|yes & echo \$! > '$TEST_DIR/holder'; exit 0"
    )
    local case name opts script
    for case in "${cases[@]}"; do
        IFS='|' read -r name opts script <<< "$case"
        rm -f "$TEST_DIR/holder" "$TEST_DIR/out"
        # shellcheck disable=SC2086
        start $opts -o "$TEST_DIR/out" sh -c "$script"
        pid_written "$TEST_DIR/holder"
        local holder=$WRITTEN
        case $name in
        wrapper) wait_until 10 file_has_content "$TEST_DIR/out" ;;
        stopped)
            kill -STOP "$holder"
            wait_until 10 process_state_is "$holder" T ;;
        flood)
            # The child has ended; its descendant goes on writing.
            wait_until 10 no_children "$SUP"
            wait_until 10 file_has_content "$TEST_DIR/out" ;;
        esac
        stop_within 1 || { echo "case $name"; return 1; }
        # The holder is gone too: stopped, or cut off from the relay.
        wait_until 5 process_gone "$holder" || { echo "case $name: $holder left"; return 1; }
    done
}

@test "the drain after a child's own end is bounded: a descendant that never stops writing does not hold SIGHUP or SIGTERM" {
    start -r -H -o "$TEST_DIR/out" sh -c "yes & echo \$! > '$TEST_DIR/holder'; exit 0"
    pid_written "$TEST_DIR/holder"
    wait_until 10 no_children "$SUP"
    wait_until 10 file_has_content "$TEST_DIR/out"
    mv "$TEST_DIR/out" "$TEST_DIR/out.1"
    kill -HUP "$SUP"
    wait_until 1 file_has_content "$TEST_DIR/out" || { echo "no reopen"; return 1; }
    # A restart waits for the end of the output: none while it flows.
    [ "$(cat "$CHILD_PID_FILE")" = "" ]
    stop_within 1
}

@test "a restart after output without a final newline: the next run starts on a line of its own" {
    # Every run writes "run PID" without a newline.
    local where
    for where in file echo; do
        rm -f "$TEST_DIR/out" "$CHILD_PID_FILE"
        if [ "$where" = file ]; then
            start -r -o "$TEST_DIR/out" sh -c 'printf "run %s" $$'
        else
            orvand_start -P "$SUP_PID_FILE" -r sh -c 'printf "run %s" $$'
            track_supervisor "$SUP_PID_FILE"
            ln -s "$TEST_DIR/stdout" "$TEST_DIR/out"
        fi
        wait_until 15 count_at_least "$TEST_DIR/out" 3 || { echo "$where:"; cat "$TEST_DIR/out"; return 1; }
        stop_within 10
        head -n 3 "$TEST_DIR/out" > "$TEST_DIR/lines"
        grep -Evqx 'run [0-9]+' "$TEST_DIR/lines" && { echo "$where: glued:"; cat "$TEST_DIR/lines"; return 1; }
        [ "$(sort -u "$TEST_DIR/lines" | wc -l)" -eq 3 ]
        rm -f "$TEST_DIR/out"
    done
}

@test "during the restart pause the child pid file is empty and still locked; the next child writes it" {
    start -R 2 -o "$TEST_DIR/out" sh -c 'echo "run $$"; sleep 1'
    wait_until 10 file_contains "$TEST_DIR/out" run
    wait_until 10 no_children "$SUP"
    local first
    first=$(awk '{print $2}' "$TEST_DIR/out")
    [ -e "$CHILD_PID_FILE" ] && [ ! -s "$CHILD_PID_FILE" ] || {
        echo "child pid file during the pause: '$(cat "$CHILD_PID_FILE")'"; return 1; }
    # A second start on the same file is still refused.
    local sleeper
    sleeper="sleep $(unique_duration)"
    # shellcheck disable=SC2086
    orvand_start -p "$CHILD_PID_FILE" $sleeper
    track_running "$sleeper"
    [ "$status" -eq 3 ] || { echo "status $status: $errors"; return 1; }
    # The next child's pid, written before its first line.
    wait_until 10 count_at_least "$TEST_DIR/out" 2
    local second
    second=$(awk 'NR == 2 {print $2}' "$TEST_DIR/out")
    [ "$second" != "$first" ]
    [ "$(cat "$CHILD_PID_FILE")" = "$second" ]
    stop_within 10
}
