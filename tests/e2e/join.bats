#!/usr/bin/env bats
# --join-writes: the lines one read brings go out in one write, the same
# bytes as one write per line, whole lines after every write, nothing
# lost uncounted on a pipe that takes a part, and whole lines across a
# reopen and a restart.

load common

teardown() {
    teardown_trees
}

# relay_to DEST OUT ARGS... SCRIPT: orvand ARGS... sh -c SCRIPT with its
# lines going to OUT, through the output file (DEST file) or the stdout
# echo into a pipe that a reader empties into OUT (DEST echo); returns
# once all of it is in OUT.
relay_to() {
    local dest=$1 out=$2
    shift 2
    rm -f "$out" "$TEST_DIR/sup.pid"
    case $dest in
    file) gated_run orv "$TEST_DIR/sup.pid" -o "$out" "$@" ;;
    echo)
        rm -f "$TEST_DIR/pipe"
        mkfifo "$TEST_DIR/pipe"
        in_background cat "$TEST_DIR/pipe" > "$out"
        local reader=$BACKGROUND
        gated_run orv "$TEST_DIR/sup.pid" "$@" > "$TEST_DIR/pipe"
        wait_until 10 process_gone "$reader"
        ;;
    esac
}

# Lines of every length up to longer than the relay's buffer, empty ones,
# a NUL byte and a last line without a newline.
write_sample() {
    awk 'BEGIN {
        for (i = 0; i < 3000; i++) { s = i ":"; while (length(s) < i % 97) s = s "z"; print s }
        for (i = 0; i < 50; i++) print ""
        s = ""; while (length(s) < 9000) s = s "long"; print s
    }' > "$1"
    printf 'a\0b\nno newline' >> "$1"
}

@test "the same bytes with and without --join-writes: each stamp format, a writer of many lines per write and one of a byte per write, to the file and the echo" {
    write_sample "$TEST_DIR/sample"
    head -c 12000 "$TEST_DIR/sample" > "$TEST_DIR/short"
    # writer | what it writes
    local writers=(
        "cat $TEST_DIR/sample"
        "dd if=$TEST_DIR/short bs=1 status=none"
    )
    local writer dest format
    for writer in "${writers[@]}"; do
        for dest in file echo; do
            for format in none iso utc unix tai64n; do
                local stamp=() case="$writer / $dest / $format"
                [ "$format" = none ] || stamp=(--stamp="$format")
                relay_to "$dest" "$TEST_DIR/plain" "${stamp[@]}" "$writer"
                relay_to "$dest" "$TEST_DIR/joined" --join-writes "${stamp[@]}" "$writer"
                if [ "$format" = none ]; then
                    cmp "$TEST_DIR/plain" "$TEST_DIR/joined" || { echo "$case"; return 1; }
                    continue
                fi
                local re
                re=$(stamp_re "$format")
                if grep -aEvq "^$re " "$TEST_DIR/joined"; then
                    echo "$case: a line without its stamp:"; grep -aEv "^$re " "$TEST_DIR/joined" | head -3
                    return 1
                fi
                # The stamps differ between runs; where they stand does not.
                cmp <(sed -E "s/$re /S /g" "$TEST_DIR/plain") \
                    <(sed -E "s/$re /S /g" "$TEST_DIR/joined") || { echo "$case"; return 1; }
            done
        done
    done
    # And the file holds what was written.
    relay_to file "$TEST_DIR/joined" --join-writes "cat $TEST_DIR/sample"
    cmp "$TEST_DIR/sample" "$TEST_DIR/joined"
}

# The child in STATE and the file's size the same at two looks apart:
# what the supervisor had to write is written.
settled() {
    local pid=$1 file=$2 before
    process_state_is "$pid" T || return 1
    before=$(stat -c %s "$file")
    sleep 0.1
    [ "$(stat -c %s "$file")" = "$before" ]
}

@test "under a flood, the file ends on a newline whenever the writer stops" {
    # Lines of 1 to 200 bytes in writes of 4096 bytes that cut them, for
    # ever; stopped at random points, the file must end on a newline: the
    # unfinished line is held, never written in part.
    start -o "$TEST_DIR/out" --join-writes --stamp=unix sh -c \
        'exec awk "BEGIN { srand(7); for (i = 0; ; i++) { s = i; n = int(rand() * 200); while (length(s) < n) s = s \"y\"; print s } }"'
    pid_written "$CHILD_PID_FILE"
    local child=$WRITTEN round
    for round in 1 2 3 4 5 6 7 8; do
        kill -CONT "$child"
        sleep "0.0$((RANDOM % 10))"
        kill -STOP "$child"
        wait_until 10 settled "$child" "$TEST_DIR/out" || { echo "round $round: the file still grows"; return 1; }
        [ "$(tail -c 1 "$TEST_DIR/out" | od -An -c | tr -d ' ')" = '\n' ] || {
            echo "round $round: the file ends in the middle of a line:"; tail -c 80 "$TEST_DIR/out"; return 1; }
    done
    kill -CONT "$child"
    stop_supervisor 10
    # Every line whole: a stamp, a number, its padding.
    if grep -aEvq '^[0-9]{10}\.[0-9]{6} [0-9]+y*$' "$TEST_DIR/out"; then
        grep -aEv '^[0-9]{10}\.[0-9]{6} [0-9]+y*$' "$TEST_DIR/out" | head -3; return 1
    fi
}

@test "an echo pipe that takes only part of the lines joined loses no line it does not count" {
    # The reader holds the pipe open and reads nothing for longer than the
    # bound, while the child writes more than the pipe holds; then it reads.
    mkfifo "$TEST_DIR/pipe"
    # Opened in the job: the FIFO would block the test until a writer came.
    exec_without_runner_fds sh -c "$(wait_for_file "$TEST_DIR/read"); exec cat" \
        < "$TEST_DIR/pipe" > "$TEST_DIR/seen" &
    local reader=$!
    track_pid "$reader"
    start --join-writes sh -c \
        'awk "BEGIN { for (i = 1; i <= 40000; i++) printf \"line %06d\\n\", i }"; exec sleep 60' \
        > "$TEST_DIR/pipe"
    pid_written "$CHILD_PID_FILE"
    # Past the bound, the lines that could not wait are counted.
    sleep 3
    : > "$TEST_DIR/read"
    wait_until 20 file_contains "$TEST_DIR/seen" "lines not delivered to stdout" || {
        echo "no count of the lines lost"; tail -c 300 "$TEST_DIR/seen"; return 1; }
    stop_supervisor 10
    wait_until 10 process_gone "$reader"
    # Whole lines in order, at most a part of the one the count follows,
    # and every line missing is counted.
    awk '
        /^line [0-9][0-9][0-9][0-9][0-9][0-9]$/ { n = substr($0, 6) + 0; if (n <= last) { print "out of order: " $0; bad = 1 } last = n; seen++; next }
        /^orvand: [0-9]+ lines not delivered to stdout$/ { lost += $2; next }
        { cut++ }
        END {
            if (cut > 1) { print cut " lines cut"; bad = 1 }
            if (seen + lost != 40000) { print seen " seen, " lost " counted lost"; bad = 1 }
            exit bad
        }' "$TEST_DIR/seen"
}

@test "a reopen and a restart in the middle of a flood keep every line whole" {
    # Floods of numbered lines of 8 digits, in writes of 4096 bytes that cut
    # them, each ended by the start of the next line: the relay holds it
    # while the file is moved and reopened (SIGHUP), and while the child is
    # killed, which a restart follows.
    local child
    child="awk 'BEGIN { for (i = 1; i <= 30000; i++) printf \"%08d\\n\", i; printf \"000\" }'
        $(wait_for_file "$TEST_DIR/go")
        awk 'BEGIN { printf \"30001\\n\"; for (i = 30002; i <= 60000; i++) printf \"%08d\\n\", i; printf \"0006\" }'
        exec sleep 60"
    start -o "$TEST_DIR/out" -H -r -R 1 --join-writes sh -c "$child"
    pid_written "$CHILD_PID_FILE"
    local first=$WRITTEN
    wait_until 20 count_at_least "$TEST_DIR/out" 30000
    mv "$TEST_DIR/out" "$TEST_DIR/out.1"
    kill -HUP "$SUP"
    wait_until 10 test -e "$TEST_DIR/out"
    open_gate
    wait_until 20 count_at_least "$TEST_DIR/out" 30000
    kill -KILL "$first"
    pid_written "$CHILD_PID_FILE" 20 "$first"
    # The new run finds the gate open and writes both floods.
    wait_until 20 count_at_least "$TEST_DIR/out" 90001
    stop_supervisor 10
    # The moved file got whole lines only; the held start went to the new.
    [ "$(tail -c 1 "$TEST_DIR/out.1" | od -An -c | tr -d ' ')" = '\n' ]
    [ "$(line_count "$TEST_DIR/out.1")" -eq 30000 ]
    # Each run counts up from 1; a run that ended held the start of its
    # next number, which the relay ended at the restart (and left as it
    # was at the stop); nothing else is out of place.
    cat "$TEST_DIR/out.1" "$TEST_DIR/out" | awk '
        cut && $0 != "00000001" { print "line " NR " after a cut line: " $0; exit 1 }
        $0 == sprintf("%08d", prev + 1) { prev++; next }
        $0 == "00000001" && cut { prev = 1; cut = 0; runs++; next }
        length($0) < 8 && index(sprintf("%08d", prev + 1), $0) == 1 { cut = 1; next }
        { print "line " NR " after " prev ": " $0; exit 1 }
        END { if (runs != 1 || prev != 60000) { print runs " restarts, up to " prev; exit 1 } }'
}
