#!/usr/bin/env bats
# One SIGTERM ends the run whatever the command, its descendants or a
# destination do: a wrapper whose background program holds the output, a
# child stopped by SIGSTOP, a descendant that writes faster than the relay,
# a syslog daemon that stops reading, a stdout pipe nobody reads; lines
# lost to a stalled destination are counted to it; and what a restart
# leaves between two runs: no glued line, no stale child pid.

load common
load syslog

setup() {
    common_setup
    errors=""
}

teardown() {
    teardown_trees
}

# stop_within SECONDS: one SIGTERM to the supervisor ends it within
# SECONDS, with both pid files removed.
stop_within() {
    stop_supervisor "$1" || { echo "supervisor still running after $1 s"; return 1; }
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
    # The second run stays until the test has read its pid file.
    start -R 2 -o "$TEST_DIR/out" sh -c 'echo "run $$"; if [ -e "$0" ]; then exec sleep 30; fi; : > "$0"; sleep 1' \
        "$TEST_DIR/ran"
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

# The child is blocked writing to its pipe: the supervisor reads no more.
blocked_writing() {
    [[ $(cat "/proc/$1/wchan" 2>/dev/null) == *pipe_write ]]
}

# The listener reads a connection it has accepted.
reading_stream() {
    [[ $(cat "/proc/$1/wchan" 2>/dev/null) == unix_stream_read* ]]
}

# numbered_lines COUNT [LENGTH]: a child writing COUNT numbered lines of
# LENGTH bytes (100), then sleeping: more than a pipe and a syslog queue
# hold.
numbered_lines() {
    printf 'i=0; while [ $i -lt %d ]; do i=$((i+1)); printf "line %%0%dd\\n" $i; done; exec sleep 30' \
        "$1" $((${2:-100} - 6))
}

# A stdout pipe (the FIFO TEST_DIR/fifo) whose reader reads nothing until
# TEST_DIR/go exists, then copies everything into TEST_DIR/echo; its pid
# in READER.
slow_reader() {
    mkfifo "$TEST_DIR/fifo"
    # shellcheck disable=SC2016 # expanded by the reader's shell
    exec_without_runner_fds sh -c "$(wait_for_file "$TEST_DIR/go"); exec cat > '$TEST_DIR/echo'" \
        < "$TEST_DIR/fifo" &
    READER=$!
    track_pid "$READER"
}

# Opens a write end of the slow reader's FIFO in the test, in held: the
# open returns once the reader has the FIFO open, so that orvand, which
# does not wait for a reader, finds one. The caller closes it once orvand
# has opened its own.
open_fifo_held() {
    exec {held}> "$TEST_DIR/fifo"
}

# echo_stalled ARGS...: start ARGS... with the supervisor's stdout the
# slow reader's FIFO; once the child has written all and sleeps, the
# reader reads, and the count of the lines lost to stdout reaches
# TEST_DIR/echo.
echo_stalled() {
    slow_reader
    start "$@" > "$TEST_DIR/fifo"
    pid_written "$CHILD_PID_FILE"
    # All written: the relay has gone on without the echo.
    wait_until 20 eval '[ "$(status_field "$WRITTEN" Name)" = sleep ]' || {
        echo "the child is still writing"; return 1; }
    open_gate
    wait_until 10 file_contains "$TEST_DIR/echo" "not delivered to stdout" || {
        echo "no count of lost lines"; tail -n 3 "$TEST_DIR/echo" | cut -c 1-200; return 1; }
}

@test "while a line waits for a destination that cannot take it, SIGHUP is acted on and one SIGTERM ends the supervisor within 1 s" {
    # where | lines | width | options: a syslog daemon that stops reading
    # (SIGHUP is acted on meanwhile too: the file is reopened);
    # a stdout pipe nobody reads, also with stamped lines longer than the
    # pipe takes in one write; an output file that is a FIFO nobody reads;
    # a terminal whose reader stops reading (its room can be less than a
    # line).
    local cases=(
        "syslog|2000|100|-S -H -o $TEST_DIR/out"
        "pipe|2000|100|"
        "pipe|400|4094|--stamp=unix"
        "file|2000|100|-o FIFO"
        "file|400|4094|-o FIFO --stamp=unix"
    )
    command -v script >/dev/null && cases+=("terminal|400|4094|")
    local case where lines width opts held
    for case in "${cases[@]}"; do
        IFS='|' read -r where lines width opts <<< "$case"
        rm -f "$TEST_DIR/fifo" "$CHILD_PID_FILE" "$TEST_DIR/go" "$TEST_DIR/write"
        local command=("$ORVAND" -P "$SUP_PID_FILE" -p "$CHILD_PID_FILE")
        # The child writes once the test watches: a line waits for the
        # bound only, and a loaded machine may take that long to start.
        # shellcheck disable=SC2206 # the options are words
        command+=(${opts//FIFO/$TEST_DIR/fifo} sh -c "$(gated "$(numbered_lines "$lines" "$width")" write)")
        case $where in
        syslog)
            syslog_setup
            syslog_pause
            with_syslog "${command[@]}" ;;
        pipe)
            slow_reader
            without_runner_fds "${command[@]}" > "$TEST_DIR/fifo" ;;
        file)
            slow_reader
            open_fifo_held
            without_runner_fds "${command[@]}"
            exec {held}>&- ;;
        terminal)
            # script copies the terminal to the pipe nobody reads, and
            # keeps it open after orvand has returned.
            slow_reader
            exec_without_runner_fds script -qfc "$(printf '%q ' "${command[@]}"); exec sleep 60" /dev/null \
                < /dev/null > "$TEST_DIR/fifo" &
            track_pid $!
            wait_until 10 file_has_content "$SUP_PID_FILE" ;;
        esac
        track_supervisor "$SUP_PID_FILE"
        pid_written "$CHILD_PID_FILE"
        open_gate write
        wait_until 10 blocked_writing "$WRITTEN" || { echo "$where: the child is not held"; return 1; }
        if [ "$where" = syslog ]; then
            mv "$TEST_DIR/out" "$TEST_DIR/out.1"
            kill -HUP "$SUP"
            wait_until 1 test -e "$TEST_DIR/out" || { echo "$where: no reopen within 1 s"; return 1; }
        fi
        stop_within 1 || { echo "case $case"; return 1; }
        open_gate
    done
}

@test "a destination that stops taking lines holds the others back for the bound only; it gets the count of lost lines when it takes lines again" {
    local where name held total=2000
    for where in syslog stdout file; do
        rm -f "$TEST_DIR/out" "$TEST_DIR/go" "$TEST_DIR/fifo" "$TEST_DIR/echo" "$CHILD_PID_FILE"
        # The destination as the count names it.
        name=$where
        if [ "$where" = syslog ]; then
            syslog_setup
            syslog_pause
            with_syslog "$ORVAND" -P "$SUP_PID_FILE" -p "$CHILD_PID_FILE" -S -o "$TEST_DIR/out" \
                sh -c "$(numbered_lines $total)"
            track_supervisor "$SUP_PID_FILE"
            # The file has every line, a bound's wait after the stall.
            wait_until 20 count_at_least "$TEST_DIR/out" $total || {
                echo "file: $(line_count "$TEST_DIR/out") lines"; return 1; }
            syslog_resume
            wait_until 10 file_contains "$SYSLOG_CAPTURE" "not delivered to syslog" || {
                echo "no count of lost lines"; tail -n 3 "$SYSLOG_CAPTURE"; return 1; }
            syslog_settle
            syslog_settled | sed -E 's/^<29>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} orvand\[[0-9]+\]: //' > "$TEST_DIR/got"
        elif [ "$where" = stdout ]; then
            echo_stalled sh -c "$(numbered_lines $total)"
            cp "$TEST_DIR/echo" "$TEST_DIR/got"
        else
            # The output file is a FIFO whose reader stops reading; syslog
            # goes on.
            name=$TEST_DIR/fifo
            [ -n "$SYSLOG_SOCKET" ] || syslog_setup
            : > "$SYSLOG_CAPTURE"
            slow_reader
            open_fifo_held
            with_syslog "$ORVAND" -P "$SUP_PID_FILE" -p "$CHILD_PID_FILE" -S -o "$name" \
                sh -c "$(numbered_lines $total)"
            exec {held}>&-
            track_supervisor "$SUP_PID_FILE"
            wait_until 20 count_at_least "$SYSLOG_CAPTURE" $total || {
                echo "syslog: $(syslog_count) lines"; return 1; }
            open_gate
            wait_until 10 file_contains "$TEST_DIR/echo" "not delivered to $name" || {
                echo "no count of lost lines"; tail -n 3 "$TEST_DIR/echo"; return 1; }
            cp "$TEST_DIR/echo" "$TEST_DIR/got"
        fi
        # Delivered lines in order, then the count of the others, last.
        local count delivered
        count=$(sed -n 's/^orvand: \([0-9]*\) lines not delivered to .*/\1/p' "$TEST_DIR/got")
        delivered=$(grep -c '^line ' "$TEST_DIR/got")
        [ -n "$count" ] && [ $((count + delivered)) -eq $total ] || {
            echo "$where: $delivered delivered, '$count' counted"; return 1; }
        tail -n 1 "$TEST_DIR/got" | grep -qF "orvand: $count lines not delivered to $name" || {
            echo "$where: count not last"; tail -n 2 "$TEST_DIR/got"; return 1; }
        grep '^line ' "$TEST_DIR/got" | sort -c
        stop_within 10
    done
}

@test "a stream daemon whose queue of connections is full: the line it could not connect for is counted, and the count comes once it accepts again" {
    syslog_prepare
    syslog_pause
    syslog_listen stream
    # Another client takes the one place in the queue of the daemon, which
    # accepts nothing.
    with_syslog "$ORVAND" -P "$TEST_DIR/other.pid" -S sleep 30
    track_supervisor "$TEST_DIR/other.pid"
    local other=$SUP
    with_syslog "$ORVAND" -P "$SUP_PID_FILE" -p "$CHILD_PID_FILE" -S -o "$TEST_DIR/out" \
        sh -c "echo one; $(wait_for_file "$TEST_DIR/go"); echo two; exec sleep 30"
    track_supervisor "$SUP_PID_FILE"
    # Syslog was offered the line before the file.
    wait_until 10 file_contains "$TEST_DIR/out" one
    # The daemon accepts again: it takes the other client's connection,
    # and the queue has room.
    syslog_resume
    wait_until 10 reading_stream "$SYSLOG_LISTENER"
    open_gate
    wait_until 10 file_contains "$TEST_DIR/out" two
    # The other client leaves; the daemon reads the next connection.
    kill -TERM "$other"
    wait_until 10 count_at_least "$SYSLOG_CAPTURE" 2 || { cat "$SYSLOG_CAPTURE"; return 1; }
    sed -E 's/^<29>[A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} orvand\[[0-9]+\]: //' "$SYSLOG_CAPTURE" > "$TEST_DIR/texts"
    printf '%s\n' 'orvand: 1 lines not delivered to syslog\n' 'two\n' | diff - "$TEST_DIR/texts"
    stop_within 1
}

@test "a stderr nobody reads does not hold the supervisor: warnings that find no room are dropped, SIGTERM is answered" {
    # Every line fails on /dev/full with a warning, more of them than the
    # supervisor's stderr pipe holds.
    slow_reader
    start -o /dev/full sh -c "$(numbered_lines 5000)" 2> "$TEST_DIR/fifo"
    pid_written "$CHILD_PID_FILE"
    # All relayed: the child has written every line and sleeps.
    wait_until 20 eval '[ "$(status_field "$WRITTEN" Name)" = sleep ]' || {
        echo "the supervisor is held"; cat "/proc/$SUP/wchan"; return 1; }
    stop_within 1
    open_gate
    wait_until 10 process_gone "$READER"
    # The warnings that found room came through whole.
    [ "$(grep -cx 'orvand: write: No space left on device' "$TEST_DIR/echo")" -ge 100 ]
}

@test "SIGHUP while an output FIFO stalls: the line that waits and every later one go to the new file, each once" {
    local total=2000 held began
    slow_reader
    open_fifo_held
    # The child writes once the test watches, as above.
    start -H -o "$TEST_DIR/fifo" sh -c "$(gated "$(numbered_lines $total)" write)"
    exec {held}>&-
    pid_written "$CHILD_PID_FILE"
    began=$(date +%s%3N)
    open_gate write
    wait_until 10 blocked_writing "$WRITTEN" || { echo "the child is not held"; return 1; }
    # A regular file takes the FIFO's place.
    rm "$TEST_DIR/fifo"
    kill -HUP "$SUP"
    # Whether the stall, which began at the start, was within its bound.
    local in_bound=$(( $(date +%s%3N) - began < 1500 ))
    wait_until 10 file_contains "$TEST_DIR/fifo" "$(printf 'line %094d' $total)" || {
        echo "new file: $(line_count "$TEST_DIR/fifo") lines"; return 1; }
    # The old FIFO gives up what it holds once its reader reads.
    open_gate
    wait_until 10 process_gone "$READER"
    cat "$TEST_DIR/echo" "$TEST_DIR/fifo" > "$TEST_DIR/got"
    # Past the bound (a slow machine) the new file may start with the
    # count of the lines that were lost instead; within it none is lost.
    local count delivered counts
    count=$(sed -n 's/^orvand: \([0-9]*\) lines not delivered to .*/\1/p' "$TEST_DIR/got")
    counts=$(grep -c '^orvand: ' "$TEST_DIR/got" || true)
    delivered=$(grep -Ecx 'line [0-9]{94}' "$TEST_DIR/got")
    [ "$counts" -le $((1 - in_bound)) ] && [ $((${count:-0} + delivered)) -eq $total ] || {
        echo "$delivered delivered, '$count' counted of $total"; return 1; }
    [ "$(wc -l < "$TEST_DIR/got")" -eq $((delivered + counts)) ] || {
        echo "other lines:"; grep -Evx 'line [0-9]{94}' "$TEST_DIR/got" | cut -c 1-80; return 1; }
    grep '^line ' "$TEST_DIR/got" | sort -c
    stop_within 10
}

@test "a stop relays all that the child wrote before it ended, also what the pipe still holds when it is reaped" {
    # On SIGTERM the child writes 3000 last lines, more than the pipe
    # holds, and ends at once.
    start -o "$TEST_DIR/out" sh -c 'trap '\''i=0; while [ $i -lt 3000 ]; do i=$((i+1)); echo "last $i"; done; exit 0'\'' TERM
        echo started; while :; do sleep 0.05; done'
    wait_until 10 file_contains "$TEST_DIR/out" started
    stop_within 10
    [ "$(grep -c '^last ' "$TEST_DIR/out")" -eq 3000 ] || {
        echo "$(grep -c '^last ' "$TEST_DIR/out") of 3000 last lines"; tail -n 2 "$TEST_DIR/out"; return 1; }
    [ "$(tail -n 1 "$TEST_DIR/out")" = "last 3000" ]
}

@test "a stamped line longer than a stdout pipe takes at once: its rest waits; the count of lost lines comes on a line of its own" {
    local total=400
    echo_stalled --stamp=unix sh -c "$(numbered_lines $total 4094)"
    # Whole stamped lines; then, perhaps, the start of one the bound cut
    # short; then the count of the others, stamped, on a line of its own.
    local stamp='[0-9]+\.[0-9]{6} ' count whole
    count=$(sed -En "s/^${stamp}orvand: ([0-9]+) lines not delivered to stdout$/\1/p" "$TEST_DIR/echo")
    whole=$(grep -Ecx "${stamp}line [0-9]{4088}" "$TEST_DIR/echo")
    [ -n "$count" ] && [ $((count + whole)) -eq $total ] || {
        echo "$whole whole, '$count' counted"; return 1; }
    grep -Evx "${stamp}line [0-9]{4088}" "$TEST_DIR/echo" > "$TEST_DIR/other" || true
    [ "$(wc -l < "$TEST_DIR/other")" -le 2 ] && tail -n 1 "$TEST_DIR/echo" | grep -Eqx "${stamp}orvand: $count lines not delivered to stdout" || {
        echo "other lines:"; cut -c 1-80 "$TEST_DIR/other"; return 1; }
    if [ "$(wc -l < "$TEST_DIR/other")" -eq 2 ]; then
        # The start of a line: shorter than a whole one.
        [ "$(head -n 1 "$TEST_DIR/other" | wc -c)" -lt "$(head -n 1 "$TEST_DIR/echo" | wc -c)" ]
    fi
    stop_within 10
}

@test "a burst the child writes in one go while it handles SIGTERM reaches the file whole at the stop" {
    # 600 lines of 100 bytes in one write as the child ends: most of it is
    # still in the pipe when the child is reaped.
    awk 'BEGIN { for (i = 1; i <= 600; i++) printf "last %094d\n", i }' > "$TEST_DIR/burst"
    start -o "$TEST_DIR/out" sh -c 'trap "exec cat \"\$0\"" TERM; echo started; while :; do sleep 0.05; done' \
        "$TEST_DIR/burst"
    wait_until 10 file_contains "$TEST_DIR/out" started
    stop_within 10
    grep '^last ' "$TEST_DIR/out" | cmp - "$TEST_DIR/burst"
}

@test "orvand's own lines while a destination stalls are delivered or counted, never lost unsaid" {
    # The first run writes more than the destination and the pipe behind
    # it take; once its writer is held (a line waits for the destination),
    # it says it is ready, and it ends with 3: its ready line comes while a
    # line waits, its exit line while lines are being lost. The second run
    # is quiet.
    local total=1500 where got=$TEST_DIR/got
    awk -v n=$total 'BEGIN { for (i = 1; i <= n; i++) printf "line %094d\n", i }' > "$TEST_DIR/burst"
    for where in stdout syslog; do
        rm -f "$TEST_DIR/ran" "$TEST_DIR/go" "$TEST_DIR/fifo" "$TEST_DIR/echo" "$CHILD_PID_FILE"
        MARK=$(unique_duration)
        local command=("$ORVAND" -P "$SUP_PID_FILE" -p "$CHILD_PID_FILE" -r --log-exits --ready-fd=3 sh -c
            "if [ -e '$TEST_DIR/ran' ]; then exec sleep $MARK; fi
             : > '$TEST_DIR/ran'; cat '$TEST_DIR/burst' & writer=\$!; i=0
             while [ \$i -lt 1000 ]; do
                 case \$(cat /proc/\$writer/wchan) in *pipe_write) break ;; esac; sleep 0.02; i=\$((i+1))
             done
             echo ready >&3; wait; exit 3")
        if [ "$where" = syslog ]; then
            syslog_setup
            syslog_pause
            with_syslog "${command[0]}" -S "${command[@]:1}"
        else
            slow_reader
            without_runner_fds "${command[@]}" > "$TEST_DIR/fifo"
        fi
        track_supervisor "$SUP_PID_FILE"
        # The second run: the first one's lines have all been offered.
        wait_until 30 running_exactly "sleep $MARK" || { echo "$where: no second run"; return 1; }
        track_running "sleep $MARK"
        if [ "$where" = syslog ]; then
            syslog_resume
            wait_until 10 file_contains "$SYSLOG_CAPTURE" "not delivered to syslog" || {
                echo "$where: no count of lost lines"; return 1; }
            syslog_settle
            syslog_settled > "$got"
        else
            open_gate
            wait_until 10 file_contains "$TEST_DIR/echo" "not delivered to stdout" || {
                echo "$where: no count of lost lines"; return 1; }
            cp "$TEST_DIR/echo" "$got"
        fi
        # A syslog capture line ends in an escaped newline.
        local lines own counted
        lines=$(grep -Ec 'line [0-9]{94}(\\n)?$' "$got" || true)
        own=$(grep -Ec 'orvand: child [0-9]+ (ready after|exited with status 3 after) ' "$got" || true)
        counted=$(sed -n 's/.*orvand: \([0-9]*\) lines not delivered to .*/\1/p' "$got" | awk '{ n += $1 } END { print n + 0 }')
        [ $((lines + own + counted)) -eq $((total + 2)) ] || {
            echo "$where: $lines lines and $own own delivered, $counted counted, of $total + 2"
            grep -v 'line [0-9]' "$got"; return 1; }
        stop_within 10
    done
}
