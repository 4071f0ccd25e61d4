#!/usr/bin/env bats
# The supervisor: its title, the end of a run, restarts and their spacing,
# stopping by SIGTERM, idling without CPU, a drain held open by a
# descendant, signals during the restart pause, a stdout nobody reads, an
# invoker that ignores SIGCHLD, and what the command inherits.

load common
load syslog

# The child's pid once it has written it and is not PREVIOUS; in CHILD.
next_child() {
    pid_written "$CHILD_PID_FILE" 10 "${1:-}" || return 1
    CHILD=$WRITTEN
}

title_is() {
    [ "$(cmdline_of "$1")" = "$2" ]
}

# Millisecond timestamps as a child writes them.
STAMP='$(date +%s%3N)'

@test "the title names the command or -t and each new child's pid; comm stays orvand" {
    # options and command | title
    local cases=(
        "-t my-service sleep 30|my-service"
        "sleep 30|sleep"
        "/bin/sleep 30|/bin/sleep"
    )
    local case cmd title
    for case in "${cases[@]}"; do
        IFS='|' read -r cmd title <<< "$case"
        rm -f "$CHILD_PID_FILE"
        # shellcheck disable=SC2086
        start -r $cmd
        next_child
        local first=$CHILD
        wait_until 10 title_is "$SUP" "orvand: ${title}[$first]" || {
            echo "case '$cmd': title '$(cmdline_of "$SUP")'"; return 1; }
        [ "$(cat "/proc/$SUP/comm")" = orvand ]
        kill -KILL "$first"
        next_child "$first"
        wait_until 10 title_is "$SUP" "orvand: ${title}[$CHILD]" || {
            echo "case '$cmd': after restart '$(cmdline_of "$SUP")'"; return 1; }
        [ "$(cat "/proc/$SUP/comm")" = orvand ]
        # The raw cmdline is the title and its NUL, no padding: what ps
        # and readers of /proc see, byte for byte.
        [ "$(od -An -c "/proc/$SUP/cmdline" | tr -d ' \n')" = \
          "$(printf 'orvand: %s[%s]' "$title" "$CHILD" | od -An -c | tr -d ' \n')\\0" ]
        stop_supervisor 10
    done
}

@test "without restarts the supervisor ends with its child and removes its pid files" {
    local cases=("-S" "-o $TEST_DIR/out" "-T tag" "-s info" "-m 0")
    local opts
    for opts in "${cases[@]}"; do
        rm -f "$TEST_DIR/go"
        # shellcheck disable=SC2086
        start $opts sh -c "$(gated 'exit 3')"
        next_child
        [ -s "$SUP_PID_FILE" ]
        open_gate
        wait_until 10 process_gone "$SUP" || { echo "case '$opts': supervisor stayed"; return 1; }
        pid_files_gone || { echo "case '$opts': pid files left"; return 1; }
    done
}

@test "-r starts a new child about every second, each writing its pid file" {
    start -r sh -c "echo $STAMP \$\$ >> '$TEST_DIR/starts'"
    wait_until 15 count_at_least "$TEST_DIR/starts" 4
    local previous="" stamp
    while read -r stamp _; do
        if [ -n "$previous" ]; then
            local gap=$((stamp - previous))
            [ "$gap" -ge 990 ] && [ "$gap" -le 3000 ] || { echo "gap $gap ms"; cat "$TEST_DIR/starts"; return 1; }
        fi
        previous=$stamp
    done < <(head -n 4 "$TEST_DIR/starts")
    # four different children
    [ "$(head -n 4 "$TEST_DIR/starts" | awk '{print $2}' | sort -u | wc -l)" -eq 4 ]
}

@test "-R 2 waits two seconds from the end of one child to the start of the next" {
    start -R 2 sh -c "echo start $STAMP >> '$TEST_DIR/times'; sleep 0.2; echo end $STAMP >> '$TEST_DIR/times'"
    wait_until 20 count_at_least "$TEST_DIR/times" 5
    local ended="" word stamp
    while read -r word stamp; do
        if [ "$word" = start ] && [ -n "$ended" ]; then
            local gap=$((stamp - ended))
            [ "$gap" -ge 1990 ] && [ "$gap" -le 4500 ] || { echo "gap $gap ms"; cat "$TEST_DIR/times"; return 1; }
        fi
        if [ "$word" = end ]; then ended=$stamp; fi
    done < <(head -n 5 "$TEST_DIR/times")
}

@test "a command that cannot be started is retried after every delay, with its message each time" {
    # options and command | where the child's message lands | the message
    local cases=(
        "-o $TEST_DIR/out /nonexistent|$TEST_DIR/out|/nonexistent: No such file or directory"
        "-m 1 -o $TEST_DIR/out /nonexistent|$TEST_DIR/stderr|/nonexistent: No such file or directory"
        "-o $TEST_DIR/out -u no-such-user-orvand true|$TEST_DIR/out|unknown user: no-such-user-orvand"
    )
    local case opts where message
    for case in "${cases[@]}"; do
        IFS='|' read -r opts where message <<< "$case"
        rm -f "$TEST_DIR/out" "$TEST_DIR/stderr"
        local began
        began=$(now_ms)
        # shellcheck disable=SC2086
        start -r $opts 2> "$TEST_DIR/stderr"
        wait_until 15 count_at_least "$where" 3 || { echo "case '$opts':"; cat "$where"; return 1; }
        # three attempts take two pauses
        [ $(( $(now_ms) - began )) -ge 1900 ]
        [ "$(head -n 3 "$where" | sort -u)" = "orvand: $message" ] || {
            echo "case '$opts':"; cat "$where"; return 1; }
        process_alive "$SUP"
        stop_supervisor 10
    done
}

@test "SIGTERM reaches the child once, its last words are relayed, the supervisor ends" {
    # The child notes each SIGTERM and lives on until TEST_DIR/go exists,
    # then a little longer, so a second SIGTERM would still find it.
    local child='trap "echo got TERM; t=1" TERM; i=0; j=0
        while [ $i -lt 1500 ]; do
            sleep 0.02; i=$((i+1))
            if [ -n "$t" ] && [ -e "$0/go" ]; then j=$((j+1)); [ $j -ge 15 ] && exit 0; fi
        done'
    start -o "$TEST_DIR/out" sh -c "$child" "$TEST_DIR"
    next_child
    kill -TERM "$SUP"
    wait_until 10 file_contains "$TEST_DIR/out" "got TERM"
    kill -TERM "$SUP"
    # The second one has been taken by the supervisor.
    wait_until 10 eval '! signal_pending "$SUP" 15'
    open_gate
    wait_until 10 process_gone "$SUP"
    [ "$(grep -c 'got TERM' "$TEST_DIR/out")" -eq 1 ]
    pid_files_gone
    process_gone "$CHILD"
}

@test "SIGTERM to a restarting supervisor stops a child at its default and ends everything" {
    start -r -o "$TEST_DIR/out" sleep 30
    next_child
    kill -TERM "$SUP"
    wait_until 10 process_gone "$CHILD"
    wait_until 10 process_gone "$SUP"
    pid_files_gone
}

@test "an idle supervisor uses no CPU: child quiet, child with its streams closed, child stopped, output file moved" {
    # name|options|script
    local cases=(
        "quiet||exec sleep 30"
        "closed||exec >&- 2>&-; exec sleep 30"
        "stopped||exec sleep 30"
        "moved|--reopen-moved|echo up; exec sleep 30"
    )
    local case name options script
    for case in "${cases[@]}"; do
        IFS='|' read -r name options script <<< "$case"
        rm -f "$CHILD_PID_FILE" "$TEST_DIR/out"
        # shellcheck disable=SC2086 # the options are words
        start $options -o "$TEST_DIR/out" sh -c "$script"
        next_child
        wait_until 10 title_is "$CHILD" "sleep 30"
        case $name in
        closed) [ ! -e "/proc/$CHILD/fd/1" ] && [ ! -e "/proc/$CHILD/fd/2" ] ;;
        stopped)
            kill -STOP "$CHILD"
            wait_until 10 process_state_is "$CHILD" T ;;
        moved)
            # A rotation is looked for only when lines come: none come.
            wait_until 10 file_has_content "$TEST_DIR/out"
            mv "$TEST_DIR/out" "$TEST_DIR/out.1" ;;
        esac
        # Let the supervisor take what these changes report.
        wait_until 10 eval '! signal_pending "$SUP" 17'
        local ticks0 switches0 ticks1 switches1
        ticks0=$(cpu_ticks "$SUP")
        switches0=$(status_field "$SUP" voluntary_ctxt_switches)
        sleep 1   # the interval measured, not a wait for anything
        ticks1=$(cpu_ticks "$SUP")
        switches1=$(status_field "$SUP" voluntary_ctxt_switches)
        [ $((ticks1 - ticks0)) -le 2 ] && [ $((switches1 - switches0)) -le 2 ] || {
            echo "$name: $((ticks1 - ticks0)) ticks, $((switches1 - switches0)) wakeups in 1 s"; return 1; }
        process_alive "$SUP"
        [ "$name" = stopped ] && kill -CONT "$CHILD"
        [ "$name" != moved ] || [ ! -e "$TEST_DIR/out" ]
        stop_supervisor 10 || { echo "$name: supervisor did not stop"; return 1; }
    done
}

@test "a descendant holding the output open: its lines are relayed, SIGHUP reopens, SIGTERM or its end stops the supervisor" {
    # The child starts a talker in the background and ends once the test
    # has seen its pid file (emptied at its end); the talker writes "line N"
    # when TEST_DIR/go.N exists and ends when TEST_DIR/stop exists.
    local talker
    talker=$(talker)
    local ending
    for ending in sigterm end-of-output; do
        rm -f "$TEST_DIR"/go.* "$TEST_DIR/go" "$TEST_DIR/stop" "$TEST_DIR/out" "$TEST_DIR/out.1"
        start -H -o "$TEST_DIR/out" sh -c '(eval "$1") & echo $! > "$2"; echo started; eval "$3"' \
            sh "$talker" "$TEST_DIR/talker.pid" "$(gated 'exit 0')"
        next_child
        wait_until 10 file_has_content "$TEST_DIR/talker.pid"
        track_pid "$(cat "$TEST_DIR/talker.pid")"
        wait_until 10 file_contains "$TEST_DIR/out" started
        open_gate
        # the child has ended and been reaped
        wait_until 10 no_children "$SUP"
        : > "$TEST_DIR/go.1"
        wait_until 10 file_contains "$TEST_DIR/out" "line 1" || { echo "$ending: descendant not relayed"; return 1; }
        mv "$TEST_DIR/out" "$TEST_DIR/out.1"
        kill -HUP "$SUP"
        wait_until 10 test -e "$TEST_DIR/out" || { echo "$ending: no reopen"; return 1; }
        : > "$TEST_DIR/go.2"
        wait_until 10 file_contains "$TEST_DIR/out" "line 2"
        if [ "$ending" = sigterm ]; then
            kill -TERM "$SUP"
        else
            : > "$TEST_DIR/stop"
        fi
        wait_until 10 process_gone "$SUP" || { echo "$ending: supervisor stayed"; return 1; }
        pid_files_gone
        : > "$TEST_DIR/stop"
    done
}

@test "SIGTERM during the restart pause ends the supervisor without another child" {
    # A pause much longer than the wait below: a stop that waited for the
    # next cycle would come too late.
    start -R 10 -o "$TEST_DIR/out" sh -c 'echo "run $$"'
    wait_until 10 file_contains "$TEST_DIR/out" run
    wait_until 10 no_children "$SUP"
    stop_supervisor 5
    pid_files_gone
    [ "$(grep -c run "$TEST_DIR/out")" -eq 1 ]
}

@test "SIGHUP during the restart pause reopens the file at once" {
    start -R 3 -H -o "$TEST_DIR/out" sh -c 'echo "run $$"'
    wait_until 10 file_contains "$TEST_DIR/out" run
    wait_until 10 no_children "$SUP"
    mv "$TEST_DIR/out" "$TEST_DIR/out.1"
    kill -HUP "$SUP"
    wait_until 10 test -e "$TEST_DIR/out"
    # still in the pause: no new child yet, nothing new written
    no_children "$SUP"
    [ ! -s "$TEST_DIR/out" ]
    # the next child's line lands in the new file
    wait_until 10 file_contains "$TEST_DIR/out" run
    [ "$(grep -c run "$TEST_DIR/out.1")" -eq 1 ]
}

@test "a supervisor echoing to a pipe whose reader has gone lives on and restarts" {
    orv -P "$SUP_PID_FILE" -r sh -c "echo \"run \$\$\"; echo x >> '$TEST_DIR/runs'" |
        timeout 10 head -n 1 > "$TEST_DIR/first"
    track_supervisor "$SUP_PID_FILE"
    file_contains "$TEST_DIR/first" run
    # Later lines meet the closed pipe.
    wait_until 15 count_at_least "$TEST_DIR/runs" 3
    process_alive "$SUP"
    [ "$(status_field "$SUP" State)" != Z ]
}

@test "an invoker that ignores SIGCHLD: the supervisor still sees its children end" {
    # restarts happen
    without_runner_fds bash -c 'trap "" CHLD; exec "$@"' sh "$ORVAND" -P "$SUP_PID_FILE" -r \
        sh -c "echo x >> '$TEST_DIR/runs'"
    track_supervisor "$SUP_PID_FILE"
    wait_until 15 count_at_least "$TEST_DIR/runs" 2
    stop_supervisor 10
    # without -r the supervisor ends with its child
    without_runner_fds bash -c 'trap "" CHLD; exec "$@"' sh "$ORVAND" -P "$SUP_PID_FILE" -o "$TEST_DIR/out" \
        sh -c "$(gated "echo finished")"
    track_supervisor "$SUP_PID_FILE"
    open_gate
    wait_until 10 file_contains "$TEST_DIR/out" finished
    wait_until 10 process_gone "$SUP"
    [ ! -e "$SUP_PID_FILE" ]
}

@test "the command gets the invoker's ignored signals and mask, SIGHUP and SIGTERM at default" {
    local hup=$((1 << 0)) term=$((1 << 14)) chld=$((1 << 16)) pipe=$((1 << 12))
    local traps
    for traps in "" "CHLD" "PIPE" "CHLD PIPE HUP TERM"; do
        # What a command started by this invoker gets without orvand.
        local want
        want=$(without_runner_fds bash -c "trap '' $traps; exec cat /proc/self/status")
        local want_ign want_blk
        want_ign=$(signal_bits - SigIgn <<< "$want")
        want_blk=$(signal_bits - SigBlk <<< "$want")
        rm -f "$CHILD_PID_FILE"
        without_runner_fds bash -c "trap '' $traps; exec \"\$@\"" sh "$ORVAND" \
            -P "$SUP_PID_FILE" -p "$CHILD_PID_FILE" -o "$TEST_DIR/out" sleep 30
        track_supervisor "$SUP_PID_FILE"
        next_child
        wait_until 10 title_is "$CHILD" "sleep 30"
        local ign blk
        ign=$(signal_bits "$CHILD" SigIgn)
        blk=$(signal_bits "$CHILD" SigBlk)
        [ "$ign" -eq $((want_ign & ~(hup | term))) ] && [ "$blk" -eq "$want_blk" ] || {
            printf 'traps "%s": SigIgn %x (want %x), SigBlk %x (want %x)\n' \
                "$traps" "$ign" $((want_ign & ~(hup | term))) "$blk" "$want_blk"
            return 1; }
        # The supervisor itself ignores SIGPIPE whatever the invoker did.
        (( $(signal_bits "$SUP" SigIgn) & pipe ))
        # chld only for the record: the supervisor's own is at its default
        (( ! ($(signal_bits "$SUP" SigIgn) & chld) ))
        stop_supervisor 10
    done
}

@test "the command holds only stdin, stdout and stderr; the supervisor's descriptors do not grow" {
    mkdir "$TEST_DIR/logs"
    # options that open descriptors in the supervisor
    local cases=(
        "-o $TEST_DIR/out"
        "-S -o $TEST_DIR/out"
        "-H -o logs/relative.log"
        "-f -m 0"
    )
    local opts
    for opts in "${cases[@]}"; do
        rm -f "$CHILD_PID_FILE"
        # shellcheck disable=SC2086
        (cd "$TEST_DIR" && start $opts sleep 30)
        track_supervisor "$SUP_PID_FILE"
        next_child
        wait_until 10 title_is "$CHILD" "sleep 30"
        [ "$(fds_of "$CHILD")" = "0 1 2 " ] || {
            echo "case '$opts':"; ls -l "/proc/$CHILD/fd"; return 1; }
        [ "$(cat "/proc/$CHILD/oom_score_adj")" = "$(cat /proc/self/oom_score_adj)" ]
        stop_supervisor 10
    done

    # Over several restarts, counted each time between two children.
    start -r -o "$TEST_DIR/out" sh -c 'echo run'
    wait_until 10 file_contains "$TEST_DIR/out" run
    wait_until 10 no_children "$SUP"
    local before
    before=$(ls "/proc/$SUP/fd" | wc -l)
    wait_until 15 count_at_least "$TEST_DIR/out" 4
    wait_until 10 no_children "$SUP"
    [ "$(ls "/proc/$SUP/fd" | wc -l)" -eq "$before" ] || { ls -l "/proc/$SUP/fd"; return 1; }
}

@test "a long title stays within the room it has, and every child still gets the environment intact" {
    local long
    long=$(head -c 6000 /dev/zero | tr '\0' T)
    ORVAND_E2E_VAR="intact value" start -r -t "$long" -o "$TEST_DIR/out" \
        sh -c 'echo "var=$ORVAND_E2E_VAR"'
    wait_until 15 count_at_least "$TEST_DIR/out" 3
    [ "$(sort -u "$TEST_DIR/out")" = "var=intact value" ]
    local title
    title=$(cmdline_of "$SUP")
    [[ $title == "orvand: TTTT"* ]]
    # whole or cut where the room ends, never anything else
    [[ $title =~ ^orvand:\ T+(\[[0-9]*\]?)?$ ]] || { echo "title: ${title:0:40}...${title: -40}"; return 1; }
    [ "${#title}" -lt $((${#long} + 20)) ]
    [ "$(cat "/proc/$SUP/comm")" = orvand ]
}
