#!/usr/bin/env bats
# --reopen-moved: the output file renamed or removed under a running
# supervisor is followed without a signal, and no line is lost or written
# twice: a plain mv, real logrotate with create and no postrotate, a
# removed file, a directory where nothing can be created, and a flood.

load common

setup() {
    common_setup
    LOG=$TEST_DIR/f
}

teardown() {
    teardown_trees
}

# numbered COUNT PAUSE: a shell command line that writes the numbers 1 to
# COUNT, one a line, PAUSE seconds apart; it stops early once the file
# TEST_DIR/stop exists.
numbered() {
    printf 'i=0; while [ $i -lt %d ] && [ ! -e %q/stop ]; do i=$((i+1)); echo $i; sleep %s; done' \
        "$1" "$TEST_DIR" "$2"
}

# The run has ended: the child wrote its last number and the supervisor,
# which does not restart it, is gone.
run_ended() {
    wait_until "$1" process_gone "$SUP"
}

@test "mv while numbered lines flow: every number once, the later ones in the new file" {
    start_supervisor "$SUP_PID_FILE" --reopen-moved -o "$LOG" sh -c "$(numbered 50 0.1)" \
        2>"$TEST_DIR/stderr"
    wait_until 5 count_at_least "$LOG" 10
    mv "$LOG" "$LOG.1"
    # Missing for a second, then created while lines flow.
    wait_until 5 file_has_content "$LOG"
    run_ended 10
    every_number_once 50 "$LOG.1" "$LOG"
    [ "$(tail -n 1 "$LOG.1")" -lt "$(head -n 1 "$LOG")" ]
    [ "$(stat -c %a "$LOG")" = 600 ]
    [ ! -s "$TEST_DIR/stderr" ]
}

@test "while lines flow the path is looked at at most once a second" {
    command -v strace >/dev/null || skip "strace is not installed"
    start_supervisor "$SUP_PID_FILE" --reopen-moved -o "$LOG" \
        sh -c 'while :; do seq 1000; sleep 0.01; done'
    wait_until 5 file_has_content "$LOG"
    # Two seconds of the flood hold at most three looks, each a walk of
    # the path from /.
    local before looks
    before=$(wc -l <"$LOG")
    timeout 2 strace -f -p "$SUP" -e trace=openat -o "$TEST_DIR/calls" || true
    looks=$(grep -c 'openat(AT_FDCWD, "/",' "$TEST_DIR/calls")
    echo "looks: $looks, lines: $before, then $(wc -l <"$LOG")"
    [ "$(wc -l <"$LOG")" -gt $((before + 100)) ]
    [ "$looks" -ge 1 ] && [ "$looks" -le 3 ]
}

@test "logrotate with create or nocreate and no postrotate: status 0, no .backup, every line once" {
    command -v logrotate >/dev/null || skip "logrotate is not installed"
    # directive|mode of the file that takes the later lines
    local directive mode
    while IFS='|' read -r directive mode; do
        rm -f "$LOG" "$LOG".* "$TEST_DIR/stop"
        printf '%s {\n    %s\n    rotate 5\n    missingok\n}\n' "$LOG" "$directive" \
            >"$TEST_DIR/rotate.conf"
        # Lines flow until the test has seen both rotations through.
        start_supervisor "$SUP_PID_FILE" --reopen-moved -o "$LOG" sh -c "$(numbered 600 0.05)"
        for _ in 1 2; do
            wait_until 5 file_has_content "$LOG"
            logrotate -f -s "$TEST_DIR/rotate.state" "$TEST_DIR/rotate.conf"
            # The new file gets lines once the rotation is seen.
            wait_until 5 file_has_content "$LOG"
        done
        : >"$TEST_DIR/stop"
        run_ended 15
        echo "$directive: $(ls "$TEST_DIR")"
        [ -z "$(find "$TEST_DIR" -name '*backup*')" ]
        every_number_once "$(tail -n 1 "$LOG")" "$LOG.2" "$LOG.1" "$LOG"
        # In order across the files, oldest first.
        cat "$LOG.2" "$LOG.1" "$LOG" | sort -n -c
        [ "$(stat -c %a "$LOG")" = "$mode" ]
    done <<'EOF'
create 0640 root root|640
nocreate|600
EOF
}

@test "a rotation while the command is silent: no wakeup, and the lines after it where they belong" {
    # Each case: what is done to f | the file that takes the next line |
    # the lines then in f.1 | those in f. A renamed file takes lines until
    # the path has been missing a second; a removed one, which nobody can
    # read, is made again at once.
    local how next old new before
    while IFS='|' read -r how next old new; do
        rm -f "$LOG" "$LOG".* "$TEST_DIR"/go.* "$TEST_DIR/stop"
        start_supervisor "$SUP_PID_FILE" --reopen-moved -o "$LOG" sh -c "$(talker)"
        say 1
        wait_until 5 file_contains "$LOG" "line 1"
        before=$(status_field "$SUP" voluntary_ctxt_switches)
        case $how in
        created) mv "$LOG" "$LOG.1" && : >"$LOG" ;;
        renamed) mv "$LOG" "$LOG.1" ;;
        removed) rm "$LOG" ;;
        esac
        # Over a second since the last look, so the next line looks again.
        sleep 1.2
        echo "$how: $before, then $(status_field "$SUP" voluntary_ctxt_switches) switches"
        [ "$(status_field "$SUP" voluntary_ctxt_switches)" = "$before" ]
        say 2
        wait_until 5 file_contains "$TEST_DIR/$next" "line 2"
        sleep 1.2
        say 3
        wait_until 5 file_contains "$LOG" "line 3"
        : >"$TEST_DIR/stop"
        run_ended 10
        [ "$(cat "$LOG.1" 2>/dev/null | tr '\n' ,)" = "$old" ]
        [ "$(tr '\n' , <"$LOG")" = "$new" ]
        [ "$(stat -c %a "$LOG")" = 600 ] || [ "$how" = created ]
    done <<'EOF'
created|f|line 1,|line 2,line 3,
renamed|f.1|line 1,line 2,|line 3,
removed|f||line 2,line 3,
EOF
}

@test "after a quiet rotation the exit line of --log-exits goes to the new file, as a line of the child would" {
    start_supervisor "$SUP_PID_FILE" --reopen-moved --log-exits -o "$LOG" \
        sh -c "echo before; $(gated 'exit 3')"
    wait_until 5 file_contains "$LOG" before
    # logrotate's create: renamed, and a new file in its place; then no
    # line of the child's before its end.
    mv "$LOG" "$LOG.1" && : >"$LOG"
    sleep 1.2
    open_gate
    run_ended 10
    [ "$(cat "$LOG.1")" = before ]
    grep -qE "^orvand: child [0-9]+ exited with status 3 after [0-9]+\.[0-9] s; no restart$" "$LOG"
}

@test "-H beside it: SIGHUP opens the path as ever, and a later rotation is still given its second" {
    start_supervisor "$SUP_PID_FILE" -H --reopen-moved -o "$LOG" sh -c "$(talker)"
    say 1
    wait_until 5 file_contains "$LOG" "line 1"
    # Seen missing at a look, then made by SIGHUP.
    mv "$LOG" "$LOG.1"
    sleep 1.2
    say 2
    wait_until 5 file_contains "$LOG.1" "line 2"
    kill -HUP "$SUP"
    wait_until 5 [ -e "$LOG" ]
    # Renamed again: the next look finds the path missing for the first
    # time, and the file of SIGHUP takes the line.
    mv "$LOG" "$LOG.2"
    sleep 1.2
    say 3
    wait_until 5 file_contains "$LOG.2" "line 3"
    [ ! -e "$LOG" ]
    sleep 1.2
    say 4
    wait_until 5 file_contains "$LOG" "line 4"
    : >"$TEST_DIR/stop"
    run_ended 10
    [ "$(tr '\n' , <"$LOG.1")" = "line 1,line 2," ]
    [ "$(tr '\n' , <"$LOG.2")" = "line 3," ]
    [ "$(tr '\n' , <"$LOG")" = "line 4," ]
}

@test "the output file's directory removed and made again, or renamed and replaced: followed by SIGHUP and by --reopen-moved" {
    # Each case: what is done to the directory | the option | the lines
    # then in the new directory's f | those in the renamed one's. A
    # renamed directory keeps its file, which takes lines until the path
    # has been missing a second; a removed one, whose file nobody can
    # read, is made again at once.
    local how option new old
    while IFS='|' read -r how option new old; do
        echo "case: $how, $option"
        rm -rf "$TEST_DIR"/logs* "$TEST_DIR"/go.* "$TEST_DIR/stop"
        mkdir "$TEST_DIR/logs"
        LOG=$TEST_DIR/logs/f
        start_supervisor "$SUP_PID_FILE" "$option" -o "$LOG" sh -c "$(talker)" \
            2>"$TEST_DIR/stderr"
        say 1
        wait_until 5 file_contains "$LOG" "line 1"
        case $how in
        removed) rm -rf "$TEST_DIR/logs" && mkdir "$TEST_DIR/logs" ;;
        renamed) mv "$TEST_DIR/logs" "$TEST_DIR/logs.old" && mkdir "$TEST_DIR/logs" ;;
        esac
        [ "$option" != -H ] || { kill -HUP "$SUP" && wait_until 5 [ -e "$LOG" ]; }
        # Over a second since the last look, so the next line looks again.
        sleep 1.2
        say 2
        wait_until 5 grep -qs "line 2" "$LOG" "$TEST_DIR/logs.old/f"
        sleep 1.2
        say 3
        wait_until 5 file_contains "$LOG" "line 3"
        : >"$TEST_DIR/stop"
        run_ended 10
        [ "$(tr '\n' , <"$LOG")" = "$new" ]
        [ "$(cat "$TEST_DIR/logs.old/f" 2>/dev/null | tr '\n' ,)" = "$old" ]
        [ ! -s "$TEST_DIR/stderr" ] || { cat "$TEST_DIR/stderr"; return 1; }
    done <<'EOF'
removed|-H|line 2,line 3,|
renamed|-H|line 2,line 3,|line 1,
removed|--reopen-moved|line 2,line 3,|
renamed|--reopen-moved|line 3,|line 1,line 2,
EOF
}

@test "a removed file comes back with mode 0600" {
    start_supervisor "$SUP_PID_FILE" --reopen-moved -o "$LOG" sh -c "$(numbered 40 0.1)"
    wait_until 5 file_has_content "$LOG"
    rm "$LOG"
    wait_until 5 file_has_content "$LOG"
    [ "$(stat -c %a "$LOG")" = 600 ]
    run_ended 10
    [ "$(tail -n 1 "$LOG")" = 40 ]
}

@test "a directory where nothing can be created: lines stay in the old file, one warning, until it is writable again" {
    [ "$(id -u)" -eq 0 ] || skip "needs root to run the supervisor as nobody"
    getent passwd nobody >/dev/null || skip "no user nobody"
    chmod 0711 "$TEST_DIR"
    mkdir "$TEST_DIR/logs"
    chown nobody "$TEST_DIR/logs"
    LOG=$TEST_DIR/logs/f
    # The supervisor runs as the directory's owner, whom its mode then stops.
    without_runner_fds setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups \
        "$ORVAND" -P "$TEST_DIR/logs/sup.pid" --reopen-moved -o "$LOG" \
        sh -c "$(numbered 100 0.1)" </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr"
    track_supervisor "$TEST_DIR/logs/sup.pid"
    wait_until 5 count_at_least "$LOG" 5
    mv "$LOG" "$LOG.1"
    chmod 0555 "$TEST_DIR/logs"
    wait_until 5 file_has_content "$TEST_DIR/stderr"
    # Two more looks fail while lines go on to the old file.
    wait_until 5 count_at_least "$LOG.1" $(( $(line_count "$LOG.1") + 25 ))
    [ ! -e "$LOG" ]
    # Writable again: the next look creates the file, without a word.
    chmod 0755 "$TEST_DIR/logs"
    wait_until 5 file_has_content "$LOG"
    run_ended 15
    cat "$TEST_DIR/stderr"
    every_number_once 100 "$LOG.1" "$LOG"
    [ "$(cat "$TEST_DIR/stderr")" = "orvand: open: $LOG: Permission denied" ]
}

@test "a flood of 1,000,000 lines with 20 rotations: none lost or repeated" {
    # Rotations by rename and create, faster than the once-a-second check
    # at times, so that a check finds anything from one to several.
    local script
    script=$(printf 'n=0; r=0; while [ $r -lt 20 ]; do
        seq $((n + 1)) $((n + 50000)); n=$((n + 50000)); r=$((r + 1))
        mv %q %q.$r && : > %q; sleep 0.3
    done' "$LOG" "$LOG" "$LOG")
    start_supervisor "$SUP_PID_FILE" --reopen-moved -o "$LOG" sh -c "$script" \
        2>"$TEST_DIR/stderr"
    run_ended 60
    every_number_once 1000000 "$LOG" "$LOG".*
    [ ! -s "$TEST_DIR/stderr" ]
}
