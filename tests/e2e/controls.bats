#!/usr/bin/env bats
# Controls of a misbehaving command: its own process group, a stop with a
# time limit, group stops, another stop signal, forwarded signals, the
# restart policy, exit lines and the child's status as the supervisor's.

load common
load syslog

setup() {
    common_setup
    OUT=$TEST_DIR/out
}

teardown() {
    teardown_trees
}

# start ARGS...: orvand -P SUP_PID_FILE -p CHILD_PID_FILE -o OUT ARGS...;
# the supervisor in SUP.
start() {
    start_supervisor "$SUP_PID_FILE" -p "$CHILD_PID_FILE" -o "$OUT" "$@"
}

# start_reaped ARGS...: the same under the subreaper of orv_reaped, so the
# supervisor's own exit status can be read; the supervisor in SUP.
start_reaped() {
    start_reaped_supervisor "$SUP_PID_FILE" -p "$CHILD_PID_FILE" -o "$OUT" "$@"
}

now_ms() {
    date +%s%3N
}

# A sh loop that keeps the child alive, in small sleeps, so that its traps
# run soon after a signal.
idle_loop() {
    echo 'i=0; while [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done'
}

@test "own group: kill 0 from the command reaches neither the supervisor nor ends the service" {
    local cases=(
        'kill -INT 0'
        'kill -USR1 0'
        "trap 'kill 0' EXIT; exit 0"
    )
    local script
    for script in "${cases[@]}"; do
        rm -f "$TEST_DIR/starts"
        start -r sh -c "echo \$\$ >> '$TEST_DIR/starts'; $script"
        wait_until 10 count_at_least "$TEST_DIR/starts" 3 || { echo "case $script: $(line_count "$TEST_DIR/starts") starts"; return 1; }
        process_alive "$SUP" || { echo "case $script: supervisor gone"; return 1; }
        [ -e "$SUP_PID_FILE" ]
        stop_supervisor 5
        wait_until 5 pid_files_gone
    done
    # The child leads its group; the supervisor is in none of the child's.
    start sh -c "$(idle_loop)"
    pid_written "$CHILD_PID_FILE"
    [ "$(stat_field "$WRITTEN" 3)" = "$WRITTEN" ]
    [ "$(stat_field "$SUP" 3)" != "$WRITTEN" ]
    [ "$(stat_field "$SUP" 4)" = "$(stat_field "$WRITTEN" 4)" ]
}

@test "--kill-after: a TERM-ignoring command is killed SECS s after the stop; a second SIGTERM does not hurry it" {
    # -m 0: the lines of the supervisor's own go out whatever the mask.
    start --kill-after=2 --log-exits -m 0 \
        sh -c "trap '' TERM; echo \$\$ > '$TEST_DIR/holder'; exec sleep $(unique_duration)"
    pid_written "$TEST_DIR/holder"
    local child=$WRITTEN stopped
    stopped=$(now_ms)
    kill -TERM "$SUP"
    sleep 1
    kill -TERM "$SUP"
    process_alive "$child"
    wait_until 4 process_gone "$child"
    local took=$(( $(now_ms) - stopped ))
    echo "killed after $took ms"
    [ "$took" -ge 2000 ] && [ "$took" -lt 4000 ]
    wait_until 2 process_gone "$SUP"
    wait_until 2 pid_files_gone
    grep -qxF "orvand: child $child still running 2 s after SIGTERM: sent SIGKILL" "$OUT"
    grep -qE "^orvand: child $child killed by signal 9 \(SIGKILL\) after [0-9]+\.[0-9] s; no restart$" "$OUT"
}

@test "--kill-group: a stop ends the whole group; what a child leaves in it is stopped before the next run" {
    local one two
    one=$(unique_duration)
    two=$(unique_duration)1
    start --kill-group sh -c "sleep $one & sleep $two & wait"
    local first second
    first=$(the_process_running "sleep $one")
    second=$(the_process_running "sleep $two")
    kill -TERM "$SUP"
    wait_until 2 process_gone "$first"
    wait_until 2 process_gone "$second"
    wait_until 2 process_gone "$SUP"

    # The leftover ignores SIGTERM and holds none of the output: only the
    # group's SIGKILL after --kill-after ends it, before the next start.
    local left=$TEST_DIR/leftovers
    # Each run waits until its leftover has set its trap, then ends.
    cat > "$TEST_DIR/leave.sh" <<SCRIPT
echo x >> '$TEST_DIR/starts'
n=\$(wc -l < '$TEST_DIR/starts')
sh -c "trap '' TERM; echo \\\$\\\$ >> '$left'; exec sleep $(unique_duration)" >/dev/null 2>&1 </dev/null &
i=0
while [ "\$(cat '$left' 2>/dev/null | wc -l)" -lt \$n ] && [ \$i -lt 500 ]; do sleep 0.02; i=\$((i+1)); done
exit 0
SCRIPT
    start -r --kill-group --kill-after=1 --log-exits sh "$TEST_DIR/leave.sh"
    wait_until 10 count_at_least "$TEST_DIR/starts" 2
    local leftover
    leftover=$(head -n 1 "$left")
    track_pid "$leftover" "$(tail -n 1 "$left")"
    process_gone "$leftover"
    grep -qE "^orvand: process group [0-9]+ still running 1 s after SIGTERM: sent SIGKILL$" "$OUT"
}

@test "--kill-group: a leftover that a parent outside the group reaps is seen gone, and the next run does not wait for that parent" {
    local one two
    one=$(unique_duration)
    two=$(unique_duration)1
    # Each run leaves "sleep one" in its group as the child of a shell
    # that has left the group (setsid) and reaps it once the stop signal
    # has ended it: no SIGCHLD of it reaches the supervisor.
    start -r --kill-group sh -c "echo x >> '$TEST_DIR/starts'
        sh -c \"sleep $one & exec setsid sh -c 'sleep $two'\" >/dev/null 2>&1 </dev/null &
        sleep 0.5; exit 0"
    wait_until 10 count_at_least "$TEST_DIR/starts" 2 || {
        echo "no second run: $(line_count "$TEST_DIR/starts") starts"; return 1; }
    stop_supervisor 5
}

@test "--stop-signal: the stop sends the signal given, and SIGTERM to the supervisor still means stop" {
    start --stop-signal=quit sh -c "trap 'echo got QUIT; exit 0' QUIT; trap 'echo got TERM; exit 0' TERM; echo ready; $(idle_loop)"
    wait_until 10 file_contains "$OUT" ready
    stop_supervisor 5
    grep -qxF "got QUIT" "$OUT"
    if grep -qF "got TERM" "$OUT"; then echo "the child got SIGTERM"; return 1; fi
}

@test "--forward-signals: listed signals go to the child; HUP with -H reopens first, then goes on" {
    start -H --forward-signals=HUP,SIGUSR1 \
        sh -c "trap 'echo got USR1' USR1; trap 'echo got HUP' HUP; echo ready; $(idle_loop)"
    wait_until 10 file_contains "$OUT" ready
    kill -USR1 "$SUP"
    wait_until 5 file_contains "$OUT" "got USR1"
    mv "$OUT" "$OUT.1"
    kill -HUP "$SUP"
    wait_until 5 file_contains "$OUT" "got HUP"
    if grep -qF "got HUP" "$OUT.1"; then echo "forwarded before the reopen"; return 1; fi
    process_alive "$SUP"
}

@test "--forward-signals: to the whole group with --kill-group; dropped while no child runs" {
    cat > "$TEST_DIR/member.sh" <<SCRIPT
trap 'echo member got USR1' USR1
echo member ready
$(idle_loop)
SCRIPT
    cat > "$TEST_DIR/pair.sh" <<SCRIPT
sh '$TEST_DIR/member.sh' &
trap 'echo child got USR1' USR1
echo child ready
$(idle_loop)
SCRIPT
    start --kill-group --forward-signals=USR1 sh "$TEST_DIR/pair.sh"
    wait_until 10 file_contains "$OUT" "member ready"
    wait_until 10 file_contains "$OUT" "child ready"
    kill -USR1 "$SUP"
    wait_until 5 file_contains "$OUT" "member got USR1"
    wait_until 5 file_contains "$OUT" "child got USR1"
    stop_supervisor 5

    # In the pause there is no child: USR1 is taken and dropped, and the
    # SIGTERM after it ends the supervisor as usual (status 1, not 138).
    rm -f "$TEST_DIR/go" "$TEST_DIR/reaped"
    start_reaped -R 30 --forward-signals=USR1 sh -c "$(gated 'exit 2')"
    pid_written "$CHILD_PID_FILE"
    open_gate
    wait_until 10 no_children "$SUP"
    kill -USR1 "$SUP"
    kill -TERM "$SUP"
    wait_until 5 reaped_status "$SUP"
    [ "$(reaped_status "$SUP")" -eq 1 ]
}

@test "with -u: the stop, its SIGKILL and forwarded signals reach the whole group of the user's command, and nothing of it is left" {
    [ "$(id -u)" -eq 0 ] || skip "-u needs root"
    getent passwd nobody >/dev/null || skip "no user nobody"
    local one two
    one=$(unique_duration)
    two=$(unique_duration)1
    # The two members ignore SIGTERM and USR1 (trap '' goes through exec);
    # the shell that leads the group ignores SIGTERM and answers USR1.
    start -u nobody --kill-group --kill-after=1 --forward-signals=USR1 --log-exits \
        sh -c "trap '' TERM USR1; sleep $one & sleep $two &
               trap 'echo got USR1' USR1; echo ready; $(idle_loop)"
    wait_until 10 file_contains "$OUT" ready
    local first second member
    first=$(the_process_running "sleep $one")
    second=$(the_process_running "sleep $two")
    track_pid "$first" "$second"
    for member in "$first" "$second"; do
        [ "$(stat -c %U "/proc/$member")" = nobody ]
    done
    kill -USR1 "$SUP"
    wait_until 5 file_contains "$OUT" "got USR1"
    process_alive "$first" && process_alive "$second"

    # The members outlive the SIGTERM: only the SIGKILL 1 s later ends them.
    local stopped
    stopped=$(now_ms)
    kill -TERM "$SUP"
    wait_until 10 process_gone "$first"
    wait_until 10 process_gone "$second"
    [ $(( $(now_ms) - stopped )) -ge 1000 ]
    wait_until 10 process_gone "$SUP"
    wait_until 2 pid_files_gone
    grep -qE "^orvand: child [0-9]+ still running 1 s after SIGTERM: sent SIGKILL$" "$OUT"
}

@test "--backoff-max: pauses of 1, 2, 4, 8, 8 s after quick runs, and 1 s again after a good one" {
    # Runs 1 to 5 end at once; run 6 lasts longer than the minimum uptime.
    start -R 1 --backoff-max=8 --min-uptime=2 sh -c "
        date +%s%3N >> '$TEST_DIR/starts'
        [ \$(wc -l < '$TEST_DIR/starts') -eq 6 ] && sleep 2.3
        date +%s%3N >> '$TEST_DIR/ends'; exit 1"
    wait_until 40 count_at_least "$TEST_DIR/starts" 7
    local gaps
    gaps=$(paste "$TEST_DIR/ends" <(tail -n +2 "$TEST_DIR/starts") | head -n 6 |
        awk '{ printf "%.1f ", ($2 - $1) / 1000 }')
    echo "gaps: $gaps"
    # Load only lengthens a gap (the next shell starts late); the bounds
    # still tell each pause from the next longer one.
    paste "$TEST_DIR/ends" <(tail -n +2 "$TEST_DIR/starts") | head -n 6 |
        awk 'BEGIN { split("1 2 4 8 8 1", want) }
             { gap = ($2 - $1) / 1000; if (gap < want[NR] - 0.3 || gap > want[NR] + 0.8) bad = 1 }
             END { exit bad || NR != 6 }'
}

@test "--give-up: no restart after N quick runs in a row; the end as without -r" {
    start_reaped -r --give-up=3 --log-exits --exit-with-child \
        sh -c "$(gated "echo x >> '$TEST_DIR/starts'; exit 4")"
    open_gate
    wait_until 10 process_gone "$SUP"
    wait_until 5 reaped_status "$SUP"
    [ "$(reaped_status "$SUP")" -eq 4 ]
    [ "$(line_count "$TEST_DIR/starts")" -eq 3 ]
    pid_files_gone
    [ "$(grep -c "exited with status 4" "$OUT")" -eq 3 ]
    grep -qE "; restart in 1 s$" "$OUT"
    [ "$(tail -n 1 "$OUT")" = "orvand: giving up after 3 quick runs" ]
    grep -qE "exited with status 4 after [0-9.]+ s; no restart$" "$OUT"
}

@test "--no-restart-on: a listed exit code or signal ends the run as without -r" {
    # list | the script of run N (N in $n) | starts
    local cases=(
        "3|exit 3|1"
        "0|[ \$n -lt 2 ] && exit 1; exit 0|2"
        "1-2,TERM|[ \$n -lt 2 ] && exit 7; kill -TERM \$\$|2"
        "4-9|[ \$n -lt 2 ] && exit 3; exit 9|2"
    )
    local case list script want
    for case in "${cases[@]}"; do
        IFS='|' read -r list script want <<< "$case"
        rm -f "$TEST_DIR/starts" "$TEST_DIR/go"
        start -r --no-restart-on="$list" sh -c "$(gated "
            echo x >> '$TEST_DIR/starts'; n=\$(wc -l < '$TEST_DIR/starts'); $script")"
        open_gate
        wait_until 10 process_gone "$SUP" || { echo "case $list: still running"; return 1; }
        [ "$(line_count "$TEST_DIR/starts")" -eq "$want" ] || { echo "case $list: $(line_count "$TEST_DIR/starts") starts"; return 1; }
        pid_files_gone
    done
}

@test "--exit-with-child: the supervisor ends with the last child's status" {
    # options | script | when SIGTERM comes (-: none; run: once the child
    # has set its traps; pause: in the pause after it) | the supervisor's
    # status. Without the option every end, a stop included, gives 1.
    local armed=": > '$TEST_DIR/armed'"
    local cases=(
        "|exit 3|-|1"
        "|$armed; exec sleep $(unique_duration)|run|1"
        "-R 30|exit 3|pause|1"
        "--exit-with-child|exit 3|-|3"
        "--exit-with-child|exit 0|-|0"
        "--exit-with-child|kill -KILL \$\$|-|137"
        "--exit-with-child -r --no-restart-on=0|exit 0|-|0"
        "--exit-with-child|$armed; exec sleep $(unique_duration)|run|0"
        "--exit-with-child --kill-after=1|trap '' TERM; $armed; exec sleep $(unique_duration)|run|0"
        "--exit-with-child|trap 'exit 5' TERM; $armed; $(idle_loop)|run|0"
        "--exit-with-child -R 30|exit 3|pause|3"
    )
    local case opts script when want
    for case in "${cases[@]}"; do
        IFS='|' read -r opts script when want <<< "$case"
        rm -f "$TEST_DIR/reaped" "$TEST_DIR/go" "$TEST_DIR/armed" "$CHILD_PID_FILE"
        # shellcheck disable=SC2086
        start_reaped $opts sh -c "$(gated "$script")"
        pid_written "$CHILD_PID_FILE"
        open_gate
        case $when in
            run)
                wait_until 10 test -e "$TEST_DIR/armed"
                kill -TERM "$SUP"
                ;;
            pause)
                wait_until 10 no_children "$SUP"
                kill -TERM "$SUP"
                ;;
        esac
        wait_until 10 reaped_status "$SUP" || { echo "case $opts $script: not ended"; return 1; }
        [ "$(reaped_status "$SUP")" -eq "$want" ] || { echo "case $opts $script: status $(reaped_status "$SUP")"; return 1; }
    done
}

@test "--log-exits: the exit line reaches the file, syslog and the echo alike" {
    syslog_setup
    orv_syslog -P "$SUP_PID_FILE" -S -o "$OUT" --log-exits sh -c "$(gated 'echo hello; exit 3')"
    track_supervisor "$SUP_PID_FILE"
    open_gate
    wait_until 10 process_gone "$SUP"
    syslog_settle
    local line
    line=$(grep -E "^orvand: child [0-9]+ exited with status 3 after [0-9]+\.[0-9] s; no restart$" "$OUT")
    [ -n "$line" ]
    [ "$(head -n 1 "$OUT")" = hello ]
    syslog_settled | grep -qF "orvand[$SUP]: $line\\n"

    # Neither file nor syslog: the supervisor's stdout gets it, also when -m
    # relays nothing of the child's.
    rm -f "$TEST_DIR/go"
    orvand_start -P "$SUP_PID_FILE" -m 0 --log-exits sh -c "$(gated 'exit 4')"
    track_supervisor "$SUP_PID_FILE"
    open_gate
    wait_until 10 process_gone "$SUP"
    grep -qE "^orvand: child [0-9]+ exited with status 4 after [0-9]+\.[0-9] s; no restart$" "$TEST_DIR/stdout"
}

@test "in direct mode the controls select no supervisor: the command is the detached process" {
    local mark
    mark=$(unique_duration)
    orvand_start --kill-after=1 --kill-group --stop-signal=QUIT --forward-signals=USR1 \
        --backoff-max=5 --min-uptime=1 --give-up=1 --no-restart-on=0 \
        --log-exits --exit-with-child sleep "$mark"
    [ "$status" -eq 0 ]
    local pid
    pid=$(the_process_running "sleep $mark")
    track_pid "$pid"
    # The session leader is the command itself, not a supervisor above it;
    # nothing is blocked for it.
    [ "$(stat_field "$pid" 4)" = "$pid" ]
    [ -z "$(child_of "$pid")" ]
    [ "$(status_field "$pid" SigBlk)" = 0000000000000000 ]
}
