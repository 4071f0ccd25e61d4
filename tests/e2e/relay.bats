#!/usr/bin/env bats
# The relay of the child's stdout and stderr: the output file, the echo on
# the supervisor's stdout, line assembly, the output mask and reopening the
# file on SIGHUP.

load common
load syslog

# start ARGS...: orvand -P TEST_DIR/sup.pid ARGS..., the supervisor in SUP.
start() {
    start_supervisor "$TEST_DIR/sup.pid" "$@"
}

# The supervisor holds no descriptor on a path under DIR any more.
holds_nothing_under() {
    local path
    while read -r path; do
        case $path in "$2"/*) return 1 ;; esac
    done <<< "$(open_paths "$1")"
}

@test "-o appends to the file: a new one is created with mode 0600, existing content is kept" {
    local out=$TEST_DIR/out
    # A permissive umask must not widen the mode.
    (umask 000; start -o "$out" sh -c "$(gated 'echo first')")
    track_supervisor "$TEST_DIR/sup.pid"
    open_gate
    wait_until 10 process_gone "$SUP"
    [ "$(stat -c %a "$out")" = 600 ]
    [ "$(cat "$out")" = first ]

    printf 'kept 1\nkept 2\n' > "$TEST_DIR/old"
    chmod 644 "$TEST_DIR/old"
    rm -f "$TEST_DIR/go"
    start -o "$TEST_DIR/old" sh -c "$(gated 'echo appended')"
    open_gate
    wait_until 10 process_gone "$SUP"
    [ "$(cat "$TEST_DIR/old")" = "$(printf 'kept 1\nkept 2\nappended')" ]
    [ "$(stat -c %a "$TEST_DIR/old")" = 644 ]
}

@test "without syslog a line goes to the file, else to the supervisor's stdout, with -f nowhere" {
    # options | where the line goes (file, stdout or none)
    local cases=(
        "|stdout"
        "-f|none"
        "-o OUT|file"
        "-o OUT -f|file"
        "-c -o OUT|file"
    )
    local case opts where n=0
    for case in "${cases[@]}"; do
        IFS='|' read -r opts where <<< "$case"
        n=$((n + 1))
        rm -f "$TEST_DIR/go" "$TEST_DIR/out" "$TEST_DIR/stdout" "$TEST_DIR/stderr"
        opts=${opts//OUT/$TEST_DIR/out}
        # shellcheck disable=SC2086
        start $opts sh -c "$(gated "echo case $n")" > "$TEST_DIR/stdout" 2> "$TEST_DIR/stderr"
        open_gate
        wait_until 10 process_gone "$SUP"
        local in_file="" in_stdout=""
        [ -e "$TEST_DIR/out" ] && in_file=$(cat "$TEST_DIR/out")
        in_stdout=$(cat "$TEST_DIR/stdout")
        case $where in
        file) [ "$in_file" = "case $n" ] && [ -z "$in_stdout" ] ;;
        stdout) [ "$in_stdout" = "case $n" ] && [ ! -e "$TEST_DIR/out" ] ;;
        none) [ -z "$in_stdout" ] && [ ! -e "$TEST_DIR/out" ] ;;
        esac || { echo "case '$opts': file='$in_file' stdout='$in_stdout'"; return 1; }
        [ ! -s "$TEST_DIR/stderr" ]
    done
}

@test "the file receives every byte: split lines, long lines, NUL bytes, a last line without newline" {
    # Lines written in pieces and in one write, a 10,000-byte line, an empty
    # line, a NUL, and a tail without a newline; all of it before the
    # supervisor ends with its child.
    local child='printf "two\nlines\n"; printf "in "; sleep 0.1; printf "pieces\n"; printf "\n"
                 head -c 10000 /dev/zero | tr "\0" y; echo; printf "a\0b\n"; printf "no newline"'
    start -o "$TEST_DIR/out" sh -c "$(gated "$child")"
    open_gate
    wait_until 10 process_gone "$SUP"
    sh -c "$child" > "$TEST_DIR/want"
    cmp "$TEST_DIR/want" "$TEST_DIR/out"
}

@test "the stdout echo shows each piece up to its first NUL, into a pipe as into a file" {
    # Pieces: "ab\0cd\n", "\0hidden\n", "\n", 4095 x, 905 x then "\0y\n",
    # and "last\0tail" at the end; each is shown up to its first NUL.
    local child='printf "ab\0cd\n"; printf "\0hidden\n"; printf "\n"
                 head -c 5000 /dev/zero | tr "\0" x; printf "\0y\n"; printf "last\0tail"'
    { printf 'ab\n'; head -c 5000 /dev/zero | tr '\0' x; printf last; } > "$TEST_DIR/want"

    mkfifo "$TEST_DIR/pipe"
    in_background cat "$TEST_DIR/pipe" > "$TEST_DIR/piped"
    local reader=$BACKGROUND
    start sh -c "$(gated "$child")" > "$TEST_DIR/pipe"
    open_gate
    wait_until 10 process_gone "$SUP"
    wait_until 10 process_gone "$reader"
    cmp "$TEST_DIR/want" "$TEST_DIR/piped"

    rm -f "$TEST_DIR/go"
    start sh -c "$(gated "$child")" > "$TEST_DIR/filed"
    open_gate
    wait_until 10 process_gone "$SUP"
    cmp "$TEST_DIR/want" "$TEST_DIR/filed"
}

@test "-m selects the streams relayed; the others stay the caller's" {
    # mask | relayed into the file | left on the caller's stdout | stderr
    local cases=(
        "0||out|err"
        "1|out||err"
        "2|err|out|"
        "3|out err||"
    )
    local case mask in_file on_stdout on_stderr
    for case in "${cases[@]}"; do
        IFS='|' read -r mask in_file on_stdout on_stderr <<< "$case"
        rm -f "$TEST_DIR/go" "$TEST_DIR/out"
        start -m "$mask" -o "$TEST_DIR/out" sh -c "$(gated 'echo out; echo err >&2')" \
            > "$TEST_DIR/stdout" 2> "$TEST_DIR/stderr"
        open_gate
        # The cycle ends with the child also when nothing is relayed.
        wait_until 10 process_gone "$SUP" || { echo "mask $mask: supervisor still there"; return 1; }
        [ "$(tr '\n' ' ' < "$TEST_DIR/out" | sed 's/ $//')" = "$in_file" ] &&
            [ "$(cat "$TEST_DIR/stdout")" = "$on_stdout" ] &&
            [ "$(cat "$TEST_DIR/stderr")" = "$on_stderr" ] || {
            echo "mask $mask: file='$(cat "$TEST_DIR/out")' stdout='$(cat "$TEST_DIR/stdout")' stderr='$(cat "$TEST_DIR/stderr")'"
            return 1; }
    done
}

@test "started with stdout and stderr closed: both streams of the command reach the file" {
    start -o "$TEST_DIR/out" sh -c "$(gated 'echo to-stdout; echo to-stderr >&2')" >&- 2>&-
    open_gate
    wait_until 10 process_gone "$SUP"
    [ "$(cat "$TEST_DIR/out")" = "$(printf 'to-stdout\nto-stderr')" ]
}

@test "SIGHUP with -H after a move: a new file takes the later lines, the moved one kept the earlier" {
    local out=$TEST_DIR/app.log
    start -H -o "$out" sh -c "$(talker)"
    say 1
    wait_until 10 file_contains "$out" "line 1"
    mv "$out" "$out.1"
    say 2
    wait_until 10 file_contains "$out.1" "line 2"
    kill -HUP "$SUP"
    wait_until 10 test -e "$out"
    say 3
    wait_until 10 file_contains "$out" "line 3"
    [ "$(cat "$out.1")" = "$(printf 'line 1\nline 2')" ]
    [ "$(cat "$out")" = "line 3" ]
    [ "$(stat -c %a "$out")" = 600 ]
    process_alive "$SUP"
}

@test "SIGHUP without -H changes nothing and the supervisor goes on" {
    local out=$TEST_DIR/app.log
    start -o "$out" sh -c "$(talker)"
    say 1
    wait_until 10 file_contains "$out" "line 1"
    mv "$out" "$out.1"
    kill -HUP "$SUP"
    say 2
    wait_until 10 file_contains "$out.1" "line 2"
    [ ! -e "$out" ]
    process_alive "$SUP"
    [ "$(cat "$out.1")" = "$(printf 'line 1\nline 2')" ]
}

@test "-c -H with a relative path reopens it in the directory orvand was started in" {
    mkdir "$TEST_DIR/logs"
    local name=orvand-e2e-$$-$RANDOM.log
    (cd "$TEST_DIR/logs" && start -c -H -o "$name" sh -c "$(talker)")
    track_supervisor "$TEST_DIR/sup.pid"
    [ "$(readlink "/proc/$SUP/cwd")" = / ]
    say 1
    wait_until 10 file_contains "$TEST_DIR/logs/$name" "line 1"
    mv "$TEST_DIR/logs/$name" "$TEST_DIR/logs/$name.1"
    kill -HUP "$SUP"
    wait_until 10 test -e "$TEST_DIR/logs/$name" || {
        ls -l "/$name" 2>/dev/null; rm -f "/$name"; return 1; }
    say 2
    wait_until 10 file_contains "$TEST_DIR/logs/$name" "line 2"
    [ ! -e "/$name" ]
}

@test "a reopen that fails warns once: later lines go to the supervisor's stdout" {
    mkdir "$TEST_DIR/logs"
    start -H -o "$TEST_DIR/logs/app.log" sh -c "$(talker)" > "$TEST_DIR/stdout" 2> "$TEST_DIR/stderr"
    say 1
    wait_until 10 file_contains "$TEST_DIR/logs/app.log" "line 1"
    rm -rf "$TEST_DIR/logs"
    kill -HUP "$SUP"
    wait_until 10 holds_nothing_under "$SUP" "$TEST_DIR/logs"
    say 2
    wait_until 10 file_contains "$TEST_DIR/stdout" "line 2"
    process_alive "$SUP"
    [ "$(cat "$TEST_DIR/stdout")" = "line 2" ]
    [ "$(cat "$TEST_DIR/stderr")" = "orvand: open: $TEST_DIR/logs/app.log: No such file or directory" ]
}

@test "after a failed reopen the next SIGHUP tries again: lines go to the new file" {
    start -H -o "$TEST_DIR/app.log" sh -c "$(talker)" > "$TEST_DIR/stdout" 2> "$TEST_DIR/stderr"
    say 1
    wait_until 10 file_contains "$TEST_DIR/app.log" "line 1"
    # A directory where the file was: the reopen fails, once.
    mv "$TEST_DIR/app.log" "$TEST_DIR/app.log.1"
    mkdir "$TEST_DIR/app.log"
    kill -HUP "$SUP"
    wait_until 10 file_has_content "$TEST_DIR/stderr"
    [ "$(cat "$TEST_DIR/stderr")" = "orvand: open: $TEST_DIR/app.log: Is a directory" ]
    say 2
    wait_until 10 file_contains "$TEST_DIR/stdout" "line 2"
    # The cause gone, the next SIGHUP opens the file again.
    rmdir "$TEST_DIR/app.log"
    kill -HUP "$SUP"
    wait_until 10 test -f "$TEST_DIR/app.log"
    say 3
    wait_until 10 file_contains "$TEST_DIR/app.log" "line 3"
    [ "$(cat "$TEST_DIR/app.log")" = "line 3" ]
    [ "$(cat "$TEST_DIR/app.log.1")" = "line 1" ]
    [ "$(cat "$TEST_DIR/stdout")" = "line 2" ]
    [ "$(wc -l < "$TEST_DIR/stderr")" -eq 1 ]
}

@test "an output FIFO without a reader is never waited for: refused at start with status 7, a warning at SIGHUP" {
    mkfifo "$TEST_DIR/fifo"
    # An open that waits is killed, and the test fails.
    local status=0
    without_runner_fds timeout -s KILL 5 "$ORVAND" -P "$SUP_PID_FILE" -o "$TEST_DIR/fifo" true 2> "$TEST_DIR/stderr" || status=$?
    [ "$status" -eq 7 ] && [ "$(cat "$TEST_DIR/stderr")" = "orvand: open: No such device or address" ] || {
        echo "status $status: $(cat "$TEST_DIR/stderr")"; return 1; }
    [ ! -e "$SUP_PID_FILE" ]

    # The reader goes after the first line; the reopen finds none. The
    # test's own write end, opened first, waits until the reader is there.
    exec_without_runner_fds sh -c "exec head -n 1 > '$TEST_DIR/read'" < "$TEST_DIR/fifo" &
    local reader=$! writer
    track_pid "$reader"
    exec {writer}> "$TEST_DIR/fifo"
    start -H -o "$TEST_DIR/fifo" sh -c "$(talker)" > "$TEST_DIR/stdout" 2> "$TEST_DIR/stderr"
    exec {writer}>&-
    say 1
    wait_until 10 process_gone "$reader"
    [ "$(cat "$TEST_DIR/read")" = "line 1" ]
    kill -HUP "$SUP"
    wait_until 10 file_has_content "$TEST_DIR/stderr"
    [ "$(cat "$TEST_DIR/stderr")" = "orvand: open: $TEST_DIR/fifo: No such device or address" ]
    say 2
    wait_until 10 file_contains "$TEST_DIR/stdout" "line 2"
    stop_supervisor 1
    pid_files_gone
}

@test "a burst larger than the pipe arrives complete while the child stays quiet" {
    # 3200 lines of 64 bytes, and 8000 lines of 1 to 64 bytes: both are more
    # than a pipe holds, and the child writes nothing after the burst.
    local bursts=(
        'BEGIN { for (i = 0; i < 3200; i++) printf "%063d\n", i }'
        'BEGIN { for (i = 0; i < 8000; i++) { s = i ":"; while (length(s) < i % 64) s = s "z"; print s } }'
    )
    local burst n=0
    for burst in "${bursts[@]}"; do
        n=$((n + 1))
        awk "$burst" > "$TEST_DIR/want.$n"
        local lines
        lines=$(wc -l < "$TEST_DIR/want.$n")
        start -o "$TEST_DIR/out.$n" -p "$TEST_DIR/child.pid" sh -c 'awk "$1"; exec sleep 30' sh "$burst"
        pid_written "$TEST_DIR/child.pid"
        local child=$WRITTEN
        wait_until 10 count_at_least "$TEST_DIR/out.$n" "$lines" || {
            echo "burst $n: $(line_count "$TEST_DIR/out.$n") of $lines lines relayed"; return 1; }
        process_alive "$child"
        cmp "$TEST_DIR/want.$n" "$TEST_DIR/out.$n"
        stop_supervisor 10
    done
}

@test "a flood of 100,000 lines arrives complete and in order" {
    start -o "$TEST_DIR/out" sh -c "$(gated 'exec seq 1 100000')"
    open_gate
    wait_until 60 process_gone "$SUP"
    [ "$(wc -l < "$TEST_DIR/out")" -eq 100000 ]
    [ "$(cksum < "$TEST_DIR/out")" = "$(seq 1 100000 | cksum)" ]
}
