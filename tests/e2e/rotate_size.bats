#!/usr/bin/env bats
# --rotate-size and --rotate-keep: the output file rotated by the
# supervisor itself before a line would take it past the size, between
# lines only, with logrotate's names; exact contents for known lines, a
# flood counted line by line, failures that recover, planted names, and
# restarts, new starts and SIGHUP beside it.

load common

setup() {
    common_setup
    LOG=$TEST_DIR/f
    # Line k of a plan "COUNTxLENGTH ...": k in five digits, dots up to
    # LENGTH bytes with its newline; only those from "from" to "to".
    cat >"$TEST_DIR/lines.awk" <<'EOF'
BEGIN {
    n = split(plan, items, " ")
    k = 0
    for (i = 1; i <= n; i++) {
        split(items[i], a, "x")
        pad = "."
        while (length(pad) < a[2] - 6)
            pad = pad pad
        pad = substr(pad, 1, a[2] - 6)
        for (j = 0; j < a[1]; j++) {
            k++
            if (k >= from + 0 && k <= to + 0)
                printf "%05d%s\n", k, pad
        }
    }
}
EOF
}

# The tmpfs of the test of a full file system, if it was left mounted;
# lazily, as a supervisor killed just now may still hold it.
teardown() {
    umount -l "$TEST_DIR/logs" 2>/dev/null || true
    teardown_trees
}

# lines PLAN FROM TO: lines FROM to TO of PLAN on stdout.
lines() {
    awk -v plan="$1" -v from="$2" -v to="$3" -f "$TEST_DIR/lines.awk"
}

# child PLAN [FROM TO]: a shell command line that writes lines FROM to TO
# of PLAN (all of them by default).
child() {
    printf 'awk -v %q -v from=%d -v to=%d -f %q' "plan=$1" "${2:-1}" "${3:-999999}" \
        "$TEST_DIR/lines.awk"
}

# run_child ARGS... SCRIPT: orvand -P SUP_PID_FILE ARGS... sh -c SCRIPT, the
# script held until the supervisor is tracked; returns once the supervisor
# has ended.
run_child() {
    gated_run orv "$SUP_PID_FILE" "$@"
}

# The run has ended: the child wrote its last line and the supervisor,
# which does not restart it, is gone.
run_ended() {
    wait_until "$1" process_gone "$SUP"
}

# holds FILE PLAN FROM-TO [FILTER]: FILE is exactly lines FROM to TO of
# PLAN, after FILTER (cat).
holds() {
    local from=${3%-*} to=${3#*-}
    if ! cmp <("${4:-cat}" <"$1") <(lines "$2" "$from" "$to"); then
        echo "$1: $(wc -c <"$1") bytes, first $(head -c 5 "$1"), last $(tail -n 1 "$1" | head -c 5)"
        return 1
    fi
}

# The names of the output file and its old ones that exist, in order.
names() {
    (cd "$TEST_DIR" && ls -d f f.* 2>/dev/null | sort -V | tr '\n' ' ')
}

unstamped() {
    sed 's/^[^ ]* //'
}

@test "sizes and keep counts: each file holds exactly the lines it should, the newest as f.1" {
    # Each case: options | the child's lines | each file and its lines.
    # 1000-byte lines: 8 fit in 8k. A line is measured by its first piece
    # of 4095 bytes: a longer line that starts in a file whose room is
    # less goes into a file of its own, one that starts where it fits
    # stays whole after the lines before it. Stamps count: 18 bytes of
    # unix time on each 1008-byte line leave room for 7, not 8. With
    # --join-writes the lines of a read that cross the size are split
    # between two lines: the files are the same.
    local opts plan files filter name range join
    for join in "" --join-writes; do
    while IFS='|' read -r opts plan files; do
        rm -f "$LOG" "$LOG".*
        echo "case: $join $opts | $plan | $files"
        # shellcheck disable=SC2086 # the options are words
        run_child $join $opts -o "$LOG" "$(child "$plan")" 2>"$TEST_DIR/stderr"
        filter="cat"
        [[ $opts != *--stamp* ]] || filter="unstamped"
        local want=""
        for file in $files; do
            name=${file%=*} range=${file#*=}
            want+="$name "
            holds "$TEST_DIR/$name" "$plan" "$range" $filter
        done
        [ "$(names)" = "$want" ]
        [ "$(stat -c %a "$LOG")" = 600 ]
        [ ! -s "$TEST_DIR/stderr" ]
    done <<'EOF'
--rotate-size=8k --rotate-keep=1|20x1000|f=17-20 f.1=9-16
--rotate-size=8k --rotate-keep=0|20x1000|f=17-20
--rotate-size=8k|50x1000|f=49-50 f.1=41-48 f.2=33-40 f.3=25-32 f.4=17-24 f.5=9-16
--rotate-size=8192 --rotate-keep=2|10x1024|f=9-10 f.1=1-8
--rotate-size=8k --rotate-keep=3|5x1000 1x10000 2x1000|f=7-8 f.1=6-6 f.2=1-5
--rotate-size=8k --rotate-keep=3|3x1000 1x10000 2x1000|f=5-6 f.1=1-4
--rotate-size=8k --rotate-keep=3|1x20000 1x20000 1x1000|f=3-3 f.1=2-2 f.2=1-1
--rotate-size=1M --rotate-keep=1|1100x1000|f=1049-1100 f.1=1-1048
--stamp=unix --rotate-size=8k --rotate-keep=1|20x1008|f=15-20 f.1=8-14
EOF
    done
}

@test "the supervisor's own lines count: an exit line that would cross the size starts the new file" {
    # 8 lines of 1020 bytes leave less room than the exit line takes.
    run_child --log-exits --rotate-size=8k -o "$LOG" "$(child 8x1020)"
    holds "$LOG.1" 8x1020 1-8
    [ "$(wc -l <"$LOG")" = 1 ]
    grep -qE '^orvand: child [0-9]+ exited with status 0 after [0-9.]+ s; no restart$' "$LOG"
}

@test "refused before detaching: no output file, or one that is not a regular file" {
    mkfifo "$TEST_DIR/fifo"
    # A reader, so that the FIFO opens at all.
    exec {reader}<>"$TEST_DIR/fifo"
    local opts message
    while IFS='|' read -r opts message; do
        rm -f "$SUP_PID_FILE"
        # shellcheck disable=SC2086 # the options are words
        orvand_start -P "$SUP_PID_FILE" $opts true
        # shellcheck disable=SC2154 # errors is set by orvand_start
        echo "$opts: $status $errors"
        [ "$status" = 6 ]
        [ "$errors" = "orvand: $message" ]
        [ ! -e "$SUP_PID_FILE" ]
    done <<EOF
--rotate-size=1M|--rotate-size needs an output file (-o)
-S --rotate-size=1M|--rotate-size needs an output file (-o)
-o /dev/null --rotate-size=1M|cannot rotate /dev/null: not a regular file
-o $TEST_DIR/fifo --rotate-size=1M|cannot rotate $TEST_DIR/fifo: not a regular file
-o $TEST_DIR/f --rotate-keep=3|--rotate-keep needs --rotate-size
EOF
    exec {reader}>&-
}

@test "a flood of 300,000 lines through 30 rotations, also beside --reopen-moved and SIGHUP reopens, and joined: every line once, in order" {
    local opts file
    for opts in "" --reopen-moved -H --join-writes "--join-writes -H"; do
        rm -f "$LOG" "$LOG".* "$TEST_DIR/go"
        # The flood waits for the test, which reads the pid file first.
        # shellcheck disable=SC2086 # the options are words
        start_supervisor "$SUP_PID_FILE" $opts --rotate-size=64k --rotate-keep=1000 \
            -o "$LOG" sh -c "$(gated 'exec seq 300000')" 2>"$TEST_DIR/stderr"
        if [[ $opts = *-H ]]; then
            # SIGHUP after SIGHUP while the flood runs; each reopens f.
            in_background sh -c "i=0; while [ \$i -lt 2000 ] && kill -HUP $SUP 2>/dev/null; do
                i=\$((i+1)); sleep 0.005; done"
        fi
        open_gate
        run_ended 60
        # The supervisor is a zombie until it is reaped: its pid is no
        # other process's yet when the signals stop.
        if [[ $opts = *-H ]]; then
            kill "$BACKGROUND" 2>/dev/null || true
            wait "$BACKGROUND" 2>/dev/null || true
        fi
        echo "$opts: $(names | wc -w) files"
        [ "$(names | wc -w)" -ge 30 ]
        # Oldest first, the files are the flood itself, byte for byte, and
        # none is past the size.
        # shellcheck disable=SC2046
        seq 300000 | cmp - <(cat $(names | tr ' ' '\n' | tac | sed "s|^|$TEST_DIR/|"))
        for file in $(names); do
            [ "$(stat -c %s "$TEST_DIR/$file")" -le 65536 ]
        done
        [ ! -s "$TEST_DIR/stderr" ]
    done
}

# A child that writes line N, of 1000 bytes, once TEST_DIR/go.N exists (say N).
padded_talker() {
    printf 'n=1; i=0; while [ $i -lt 1500 ] && [ ! -e %q/stop ]; do
        if [ -e %q/go.$n ]; then printf "%%05d%%0994d\\n" $n 0; n=$((n+1)); else sleep 0.02; i=$((i+1)); fi
    done' "$TEST_DIR" "$TEST_DIR"
}

# say_through FROM TO FILE...: lines FROM to TO, each once it is in one
# of the files.
say_through() {
    local n
    for ((n = $1; n <= $2; n++)); do
        say "$n"
        wait_until 5 grep -qs "^$(printf %05d "$n")" "${@:3}"
    done
}

# talked FILE FROM-TO: FILE holds exactly lines FROM to TO of padded_talker.
talked() {
    cmp "$1" <(for ((n = ${2%-*}; n <= ${2#*-}; n++)); do printf "%05d%0994d\n" $n 0; done)
}

@test "a failed rotation warns once, keeps every line in the current file, and the next line past the size rotates" {
    # Each case: how the rotation is made to fail | how it is let go | the
    # warning. The directory is the supervisor's own, so a mode stops it
    # only when it runs as another user than root.
    local how undo warning as=()
    if [ "$(id -u)" -eq 0 ]; then
        getent passwd nobody >/dev/null || skip "no user nobody"
        as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
    fi
    chmod 0711 "$TEST_DIR"
    # The pid file, where the supervisor's user can write it.
    local run=$TEST_DIR/run
    mkdir "$run"
    [ "${#as[@]}" -eq 0 ] || chown nobody "$run"
    while IFS='|' read -r how undo warning; do
        local dir=$TEST_DIR/logs
        rm -rf "$dir" "$TEST_DIR"/go.* "$TEST_DIR/stop"
        mkdir "$dir"
        if [ "$how" = "no free inode" ]; then
            [ "$(id -u)" -eq 0 ] || { echo "skipped: needs root to mount"; continue; }
            # The root, the file, the filler: no inode left for a new file.
            mount -t tmpfs -o size=1m,nr_inodes=3,mode=0777 tmpfs "$dir" || {
                echo "skipped: cannot mount a tmpfs"; continue; }
        fi
        [ "${#as[@]}" -eq 0 ] || chown nobody "$dir"
        LOG=$dir/f
        without_runner_fds "${as[@]}" "$ORVAND" -P "$run/sup.pid" \
            --rotate-size=8k --rotate-keep=1 -o "$LOG" sh -c "$(padded_talker)" \
            </dev/null >/dev/null 2>"$TEST_DIR/stderr"
        track_supervisor "$run/sup.pid"
        say_through 1 8 "$LOG"
        case $how in
        "an unwritable directory") chmod 0555 "$dir" ;;
        "no free inode") : >"$dir/filler" ;;
        "a directory in the way") mkdir "$LOG.1" && : >"$LOG.1/inside" ;;
        esac
        # Past the size twice: one warning, both lines kept.
        say_through 9 10 "$LOG" "$LOG.1"
        wait_until 5 file_has_content "$TEST_DIR/stderr"
        case $undo in
        chmod) chmod 0755 "$dir" ;;
        "rm filler") rm "$dir/filler" ;;
        "rm -r") rm -r "$LOG.1" ;;
        esac
        say_through 11 11 "$LOG"
        : >"$TEST_DIR/stop"
        run_ended 10
        echo "$how: $(cat "$TEST_DIR/stderr")"
        talked "$LOG.1" 1-10
        talked "$LOG" 11-11
        [ "$(cat "$TEST_DIR/stderr")" = "orvand: $warning" ]
        [ "$how" != "no free inode" ] || umount "$dir"
    done <<EOF
an unwritable directory|chmod|open: $TEST_DIR/logs/.f.rotate: Permission denied
no free inode|rm filler|open: $TEST_DIR/logs/.f.rotate: No space left on device
a directory in the way|rm -r|rename: $TEST_DIR/logs/f: Is a directory
EOF
}

@test "a link or a FIFO planted as an old name in a sticky directory: moved or replaced as itself, its target untouched" {
    # Each case: what is planted | as which name | keep | where it is after.
    # .f.rotate is the name the new file is made under.
    local what name keep after planter=()
    if [ "$(id -u)" -eq 0 ]; then
        getent passwd nobody >/dev/null || skip "no user nobody"
        planter=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
    fi
    chmod 0711 "$TEST_DIR"
    echo precious >"$TEST_DIR/victim"
    chmod 0644 "$TEST_DIR/victim"
    local victim_stat
    victim_stat=$(stat -c '%i %s %Y %h' "$TEST_DIR/victim")
    while IFS='|' read -r what name keep after; do
        local dir=$TEST_DIR/shared
        rm -rf "$dir" "$TEST_DIR"/go.* "$TEST_DIR/stop"
        mkdir -m 1777 "$dir"
        LOG=$dir/f
        case $what in
        link) "${planter[@]}" ln -s "$TEST_DIR/victim" "$dir/$name" ;;
        fifo) "${planter[@]}" mkfifo "$dir/$name" ;;
        esac
        start_supervisor "$SUP_PID_FILE" --rotate-size=8k --rotate-keep="$keep" -o "$LOG" \
            sh -c "$(padded_talker)" 2>"$TEST_DIR/stderr"
        say_through 1 9 "$LOG"
        : >"$TEST_DIR/stop"
        run_ended 10
        echo "$what as $name, keep $keep: $(ls -l "$dir")"
        talked "$LOG.1" 1-8
        talked "$LOG" 9-9
        case $after in
        gone) [ ! -L "$dir/$name" ] && [ ! -p "$dir/$name" ] ;;
        *) if [ "$what" = link ]; then
               [ "$(readlink "$dir/$after")" = "$TEST_DIR/victim" ]
           else
               [ -p "$dir/$after" ]
           fi ;;
        esac
        [ "$(cat "$TEST_DIR/victim")" = precious ]
        [ "$(stat -c '%i %s %Y %h' "$TEST_DIR/victim")" = "$victim_stat" ]
        [ ! -s "$TEST_DIR/stderr" ]
    done <<'EOF'
link|f.1|1|gone
link|f.1|2|f.2
fifo|f.1|2|f.2
fifo|f.1|1|gone
link|.f.rotate|1|gone
fifo|.f.rotate|2|gone
EOF
}

@test "across a restart and a new start on the same file, the count goes on from the file's size" {
    # Each case: how the second five lines come after the first five.
    local how
    for how in restart "new start"; do
        rm -f "$LOG" "$LOG".* "$TEST_DIR/runs"
        case $how in
        restart)
            # The second run ends with 3, which ends the restarts too.
            run_child -r --no-restart-on=3 --rotate-size=8k -o "$LOG" \
                "if [ -e $TEST_DIR/runs ]; then $(child 10x1000 6 10); exit 3; fi
                 : >$TEST_DIR/runs; $(child 10x1000 1 5)" ;;
        "new start")
            for from in 1 6; do
                run_child --rotate-size=8k -o "$LOG" "$(child 10x1000 "$from" $((from + 4)))"
            done ;;
        esac
        echo "$how: $(names)"
        holds "$LOG.1" "10x1000" 1-8
        holds "$LOG" "10x1000" 9-10
        [ "$(names)" = "f f.1 " ]
    done
}

@test "beside -H: a file reopened on SIGHUP is counted from its size then" {
    start_supervisor "$SUP_PID_FILE" -H --rotate-size=8k -o "$LOG" sh -c "$(padded_talker)"
    say_through 1 3 "$LOG"
    # Renamed, and another file of 7000 bytes in its place, then SIGHUP:
    # line 4 fits behind those bytes, line 5 does not.
    mv "$LOG" "$LOG.old"
    head -c 6999 /dev/zero | tr '\0' x >"$LOG"
    echo >>"$LOG"
    kill -HUP "$SUP"
    wait_until 5 holds_file "$SUP" "$LOG"
    say_through 4 5 "$LOG" "$LOG.1"
    : >"$TEST_DIR/stop"
    run_ended 10
    talked "$LOG.old" 1-3
    [ "$(head -c 7000 "$LOG.1" | tr -d 'x\n')" = "" ]
    cmp <(tail -c +7001 "$LOG.1") <(printf "%05d%0994d\n" 4 0)
    talked "$LOG" 5-5
}

# PID has a tracer attached.
traced() {
    [ "$(status_field "$1" TracerPid)" != 0 ]
}

# The output file and its old ones hold N lines in all.
relayed() {
    [ "$(cat "$LOG" "$LOG".* 2>/dev/null | wc -l)" -eq "$1" ]
}

@test "rotating costs no call per line: one write a line, and looks at the file only at rotations" {
    command -v strace >/dev/null || skip "strace is not installed"
    # The child stays until the trace has ended, so that nothing of the
    # supervisor's end (a sanitizer's report) counts.
    start_supervisor "$SUP_PID_FILE" --rotate-size=8k --rotate-keep=1000 -o "$LOG" \
        sh -c "$(gated "seq 20000; $(wait_for_file "$TEST_DIR/end")")"
    in_background strace -c -p "$SUP" -o "$TEST_DIR/calls"
    local tracer=$BACKGROUND
    wait_until 5 traced "$SUP"
    open_gate
    wait_until 30 relayed 20000
    kill -INT "$tracer"
    exit_within 10 "$tracer"
    : >"$TEST_DIR/end"
    run_ended 30
    cat "$TEST_DIR/calls"
    local writes looks
    writes=$(awk '$NF == "write" { print $4 }' "$TEST_DIR/calls")
    looks=$(awk '$NF ~ /^(newfstatat|fstat|stat|lstat|statx)$/ { n += $4 } END { print n + 0 }' \
        "$TEST_DIR/calls")
    echo "$(names | wc -w) files, $writes writes, $looks looks"
    [ "$(names | wc -w)" -ge 10 ]
    [ "$writes" = 20000 ]
    [ "$looks" -lt 1000 ]
}
