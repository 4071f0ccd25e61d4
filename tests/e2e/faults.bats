#!/usr/bin/env bats
# Faults from outside: a full disk, a missing or restarted syslog daemon,
# fork and descriptor limits, signal storms, floods, killed and stopped
# children, and arguments nobody should give. Each must end in a clear
# message and lose nothing that could be kept.

load common
load syslog

MOUNTS=()

setup() {
    common_setup
    cd "$TEST_DIR" || return 1
}

teardown() {
    local mount
    # The processes first: one of them may keep a mount busy.
    kill_tracked
    for mount in "${MOUNTS[@]}"; do
        umount -l "$mount" 2>/dev/null || true
    done
    cd / && common_teardown
}

need_root() {
    [ "$(id -u)" -eq 0 ] || skip "needs root: $1"
}

# start OPTIONS... COMMAND...: a supervisor with pid file sup.pid and its
# stderr in err. Sets SUP.
start() {
    start_supervisor "$TEST_DIR/sup.pid" "$@" 2>"$TEST_DIR/err" </dev/null
}

# has_count FILE N TEXT: TEXT is on N lines or more.
has_count() {
    [ "$(grep -cF -- "$3" "$1" 2>/dev/null)" -ge "$2" ]
}

@test "a full filesystem: a write warning per lost line, relaying goes on, later lines arrive" {
    need_root "mounts a tmpfs"
    mkdir fs
    mount -t tmpfs -o size=64k orvand-test-full "$TEST_DIR/fs"
    MOUNTS+=("$TEST_DIR/fs")
    # Fill it; the output file exists but has no room.
    : > fs/out
    dd if=/dev/zero of=fs/filler bs=4k 2>/dev/null || true
    run sh -c 'echo x >> fs/out'
    [ "$status" -ne 0 ]

    start -o fs/out sh -c "echo lost 1; echo lost 2; echo lost 3; $(wait_for_file freed); echo kept 1; echo kept 2"
    wait_until 20 has_count err 3 "orvand: write: No space left on device"
    process_alive "$SUP"
    rm fs/filler
    : > freed
    wait_until 20 process_gone "$SUP"
    [ "$(cat fs/out)" = "$(printf 'kept 1\nkept 2')" ]
    [ "$(grep -c . err)" -eq 3 ]
    [ "$(grep -cxF "orvand: write: No space left on device" err)" -eq 3 ]
}

@test "a full filesystem that takes a line in part: the cut is reported, the next line starts on a line of its own" {
    need_root "mounts a tmpfs"
    mkdir fs
    mount -t tmpfs -o size=64k orvand-test-cut "$TEST_DIR/fs"
    MOUNTS+=("$TEST_DIR/fs")
    chmod 755 "$TEST_DIR"
    chown nobody: fs
    # nobody's command fills its own log directory, then writes a line
    # longer than the room left in the file's last page.
    start -u nobody -o fs/out sh -c "cd $TEST_DIR; echo first;
        i=0; while [ ! -s fs/out ] && [ \$i -lt 500 ]; do sleep 0.02; i=\$((i+1)); done;
        dd if=/dev/zero of=fs/filler bs=1k 2>/dev/null;
        head -c 5000 /dev/zero | tr '\\0' A; echo; echo second;
        $(wait_for_file freed); echo kept"
    wait_until 20 has_count err 3 "orvand: write: No space left on device"
    rm fs/filler
    : > freed
    wait_until 20 process_gone "$SUP"
    # The part of the long line that went stays; nothing is glued to it.
    [ "$(sed -n 1p fs/out)" = first ]
    [[ "$(sed -n 2p fs/out)" =~ ^A+$ ]]
    [ "$(sed -n 3p fs/out)" = kept ]
    [ "$(wc -l < fs/out)" -eq 3 ]
    [ "$(grep -cxF "orvand: write: No space left on device" err)" -eq 3 ]
}

@test "syslog: no listener leaves the file relay alone; a restarted listener gets the later lines" {
    syslog_prepare
    # No listener at all.
    with_syslog "$ORVAND" -P "$TEST_DIR/sup.pid" -S -o out \
        sh -c "echo one; echo two; $(wait_for_file go); echo three" 2>err </dev/null
    track_supervisor sup.pid
    wait_until 20 count_at_least out 2
    process_alive "$SUP"
    : > go
    wait_until 20 process_gone "$SUP"
    [ "$(cat out)" = "$(printf 'one\ntwo\nthree')" ]
    [ ! -s err ]

    # A listener that goes away and comes back.
    rm -f go sup.pid out
    syslog_listen
    with_syslog "$ORVAND" -P "$TEST_DIR/sup.pid" -S -o out \
        sh -c "echo before; $(wait_for_file down); echo while-down; $(wait_for_file up); echo after-1; echo after-2" \
        2>err </dev/null
    track_supervisor sup.pid
    wait_until 20 file_contains "$SYSLOG_CAPTURE" "before"
    kill -TERM "$SYSLOG_LISTENER"
    wait_until 10 process_gone "$SYSLOG_LISTENER"
    : > down
    wait_until 20 file_contains out "while-down"
    process_alive "$SUP"
    syslog_listen
    : > up
    wait_until 20 process_gone "$SUP"
    wait_until 10 file_contains "$SYSLOG_CAPTURE" "after-2"
    file_contains "$SYSLOG_CAPTURE" "after-1"
    [ "$(cat out)" = "$(printf 'before\nwhile-down\nafter-1\nafter-2')" ]
}

# as_limited_user UID NPROC COMMAND...: COMMAND as UID, a uid no other
# process uses (zombies of an earlier run would count), with at most NPROC
# processes, started from a parent that never reaps it: the ended
# invoker stays a zombie, which still counts, so the supervisor's fork is
# the one over the limit. Sets HOLDER, the parent.
as_limited_user() {
    local uid=$1 nproc=$2
    shift 2
    chmod 0777 "$TEST_DIR"
    # shellcheck disable=SC2016
    # LeakSanitizer (on a sanitizer build) cannot run under the limit.
    ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 sh -c '"$@" & exec sleep 60' sh \
        prlimit --nproc="$nproc" setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@" \
        >/dev/null 2>&1 3>&- </dev/null &
    HOLDER=$!
    track_pid "$HOLDER"
}

fork_warning=$'orvand: fork: Resource temporarily unavailable'

@test "fork failing: a warning, another try after the delay with -r, the end without it" {
    need_root "switches to a user with a process limit"
    local uid=$((40000 + ($$ % 10000) * 2))
    # Without -r: the supervisor ends after the failed fork.
    as_limited_user "$uid" 2 sh -c "exec \"\$0\" -P $TEST_DIR/sup.pid -o $TEST_DIR/out echo started 2>$TEST_DIR/err" "$ORVAND"
    wait_until 20 file_contains err "$fork_warning"
    wait_until 20 test ! -e sup.pid
    [ "$(cat err)" = "$fork_warning" ]
    [ ! -s out ]
    kill -KILL "$HOLDER"

    # With -r: a warning per try, then a start once the limit allows it.
    rm -f err out
    as_limited_user $((uid + 1)) 2 sh -c "exec \"\$0\" -P $TEST_DIR/sup.pid -r -o $TEST_DIR/out echo started 2>$TEST_DIR/err" "$ORVAND"
    wait_until 20 test -s sup.pid
    track_supervisor sup.pid
    wait_until 20 has_count err 2 "$fork_warning"
    [ ! -s out ]
    # The zombie goes with its parent; the next try gets its child.
    kill -KILL "$HOLDER"
    wait_until 30 count_at_least out 1
    process_alive "$SUP"
    [ "$(grep -cvxF "$fork_warning" err)" -eq 0 ]
    stop_supervisor 20
}

@test "descriptor exhaustion: a clear error at every limit, never a crash" {
    local limit status started=0 known
    known="(open|orvand|pipe|failed to register kevent|dup2|sh|pidfile \`\`child.pid''|ppidfile \`\`$TEST_DIR/sup.pid''): Too many open files"
    # Below 4 the dynamic loader cannot open libc.
    for limit in 4 5 6 7 8 9 10 11 12 13 16; do
        rm -f sup.pid child.pid out err
        status=0
        # LeakSanitizer (on a sanitizer build) cannot run under the limit.
        ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 prlimit --nofile="$limit" "$ORVAND" -P "$TEST_DIR/sup.pid" -p child.pid -o out \
            sh -c 'echo done' >err 2>&1 3>&- </dev/null || status=$?
        [ "$status" -lt 128 ] || { echo "limit $limit: status $status"; cat err; return 1; }
        if [ "$status" -eq 0 ]; then
            # Released: the supervisor ends on its own, relaying or reporting
            # (it may be gone already, its pid file with it).
            SUP=$(cat sup.pid 2>/dev/null || true)
            if [ -n "$SUP" ]; then
                track_pid "$SUP"
                wait_until 20 process_gone "$SUP"
            fi
            if [ "$(cat out)" = "done" ]; then
                started=$((started + 1))
                [ ! -s err ] || { echo "limit $limit: started, but:"; cat err; return 1; }
                continue
            fi
        else
            [ "$status" -eq 1 ] || [ "$status" -eq 2 ] || [ "$status" -eq 7 ] || {
                echo "limit $limit: status $status"; cat err; return 1; }
        fi
        [ -s err ] && ! grep -Evq "^orvand: $known\$" err || {
            echo "limit $limit: status $status, unclear or no message:"; cat err; return 1; }
    done
    [ "$started" -ge 1 ]
}

@test "a SIGHUP storm during a fast writer: every line exactly once across the files" {
    # The writer numbers lines as fast as it can until the storm is over,
    # so the storm always meets a writer however loaded the machine is.
    start -H -o out awk 'BEGIN {
        while ((getline l < "storm-over") <= 0) {
            for (k = 0; k < 1000; k++) print ++i
            fflush(); close("storm-over")
        } }'
    wait_until 20 test -s out
    local i
    for i in $(seq 1 50); do
        mv out "out.$i" 2>/dev/null || true
        kill -HUP "$SUP"
        sleep 0.01
    done
    echo over > storm-over
    wait_until 60 process_gone "$SUP"
    local n
    n=$(cat out.* out 2>/dev/null | sort -n | tail -n 1)
    [ "$n" -gt 0 ]
    [ "$(cat out.* out 2>/dev/null | wc -l)" -eq "$n" ]
    [ "$(cat out.* out 2>/dev/null | sort -n | cksum)" = "$(seq 1 "$n" | cksum)" ]
    # Each file holds a run of consecutive lines.
    local f
    for f in out.* out; do
        [ -e "$f" ] || continue
        awk 'NR > 1 && $1 != prev + 1 { exit 1 } { prev = $1 }' "$f" || {
            echo "$f is not a run of lines"; return 1; }
    done
    [ ! -s err ]
}

@test "a flood of 1,000,000 lines arrives whole and in order" {
    start -o out sh -c "$(gated 'exec seq 1 1000000')"
    open_gate
    wait_until 300 process_gone "$SUP"
    [ "$(wc -l < out)" -eq 1000000 ]
    [ "$(cksum < out)" = "$(seq 1 1000000 | cksum)" ]
    [ ! -s err ]
}

@test "a child killed by SIGKILL is restarted with -r" {
    start -r -p child.pid sleep 600
    pid_written child.pid 20
    local first=$WRITTEN
    kill -KILL "$first"
    pid_written child.pid 20 "$first"
    local second=$WRITTEN
    wait_until 10 process_alive "$second"
    [ "$(child_of "$SUP")" = "$second" ]
    stop_supervisor 20
    process_gone "$second"
    [ ! -s err ]
}

@test "a stopped child: no spin while stopped, relaying resumes after SIGCONT" {
    start -o out -p child.pid sh -c 'i=0; while [ $i -lt 6000 ]; do i=$((i+1)); echo $i; sleep 0.01; done'
    pid_written child.pid 20
    local child=$WRITTEN
    wait_until 20 count_at_least out 5
    kill -STOP "$child"
    wait_until 10 process_state_is "$child" T
    local before after lines
    before=$(cpu_ticks "$SUP")
    lines=$(line_count out)
    sleep 2
    after=$(cpu_ticks "$SUP")
    process_alive "$SUP"
    echo "supervisor ticks while stopped: $((after - before))" >&3
    [ $((after - before)) -le 20 ]
    [ "$(line_count out)" -le $((lines + 1)) ]
    kill -CONT "$child"
    wait_until 20 count_at_least out $((lines + 20))
    [ "$(cat child.pid)" = "$child" ]
    stop_supervisor 20
    [ ! -s err ]
}

@test "bad arguments: empty, huge and non-UTF-8 values end in the documented message or work" {
    # A single argument can hold at most 128 KiB (MAX_ARG_STRLEN) minus its
    # NUL: a 1 MiB argument cannot reach the program (execve says E2BIG).
    local huge
    huge=$(head -c 131071 /dev/zero | tr '\0' x)
    local values=("" "$huge" $'\xff\xfe\xc3\x28-\x80')
    local names=(empty huge non-utf-8)
    # option | status when rejected | message
    local cases=(
        "-p|2|orvand: pidfile \`\`"
        "-P|2|orvand: ppidfile \`\`"
        "-u|1|orvand: unknown user: "
        "-o|7|orvand: open: "
        "-s|4|orvand: unrecognized syslog priority"
        "-l|5|orvand: unrecognized syslog facility"
        "-m|6|orvand: unrecognized listening mask"
        "-R|6|orvand: invalid restart delay"
        "-t|0|"
        "-T|0|"
    )
    local case opt want message i value pidfile
    for case in "${cases[@]}"; do
        IFS='|' read -r opt want message <<< "$case"
        for i in 0 1 2; do
            value=${values[$i]}
            rm -rf "$TEST_DIR/run" && mkdir "$TEST_DIR/run" && cd "$TEST_DIR/run"
            local args=("$opt" "$value")
            pidfile=$TEST_DIR/run/sup.pid
            if [ "$opt" = -P ]; then pidfile=$TEST_DIR/run/$value; else args+=(-P "$pidfile"); fi
            run timeout 20 "$ORVAND" "${args[@]}" -f true 3>&- </dev/null
            local label="$opt ${names[$i]}"
            [ "$status" -lt 124 ] || { echo "$label: status $status"; return 1; }
            if [ "$status" -eq 0 ]; then
                # It worked: whatever runs ends on its own, and may have
                # removed its pid file already.
                local sup
                sup=$(cat "$pidfile" 2>/dev/null) || sup=
                if [ -n "$sup" ]; then
                    track_pid "$sup"
                    wait_until 20 process_gone "$sup" || { echo "$label: supervisor still running"; return 1; }
                fi
                continue
            fi
            [ "$status" -eq "$want" ] || { echo "$label: status $status, want $want: ${output:0:200}"; return 1; }
            [[ "${output:0:${#message}}" == "$message" ]] || {
                echo "$label: message ${output:0:200}"; return 1; }
        done
    done
    cd "$TEST_DIR"
}

@test "a full filesystem with --join-writes: a write that finds no room loses its lines with one warning, a line it cut is ended before the next" {
    need_root "mounts a tmpfs"
    mkdir fs
    mount -t tmpfs -o size=64k orvand-test-joined "$TEST_DIR/fs"
    MOUNTS+=("$TEST_DIR/fs")
    # The first line takes a page of the file; the filesystem is then
    # filled, and 2000 lines come, more than the rest of that page holds,
    # which ends inside a line.
    start --join-writes -o fs/out sh -c "cd $TEST_DIR; echo first line;
        i=0; while [ ! -s fs/out ] && [ \$i -lt 500 ]; do sleep 0.02; i=\$((i+1)); done;
        dd if=/dev/zero of=fs/filler bs=1k 2>/dev/null;
        awk 'BEGIN { for (i = 1000; i < 3000; i++) print \"line \" i }';
        $(wait_for_file freed); echo kept"
    wait_until 20 has_count err 1 "orvand: write: No space left on device"
    rm fs/filler
    : > freed
    wait_until 20 process_gone "$SUP"
    [ "$(sed -n 1p fs/out)" = "first line" ]
    [ "$(tail -n 1 fs/out)" = kept ]
    # Whole lines in order, and at most one cut line, ended: nothing glued.
    awk 'NR == 1 { next }
         /^line [0-9][0-9][0-9][0-9]$/ { if ($2 <= last) exit 1; last = $2; next }
         $0 == "kept" { exit 0 }
         index("line ", $0) == 1 || $0 ~ /^line [0-9]*$/ { if (cut++) exit 1; next }
         { exit 1 }' fs/out || { head -5 fs/out; tail -3 fs/out; return 1; }
    local whole warnings
    whole=$(grep -c '^line [0-9][0-9][0-9][0-9]$' fs/out)
    warnings=$(grep -cxF "orvand: write: No space left on device" err)
    # One warning per write, not per line lost.
    [ "$whole" -lt 2000 ] && [ "$warnings" -ge 1 ] && [ "$warnings" -lt $((2000 - whole)) ] || {
        echo "$whole whole lines, $warnings warnings"; return 1; }
}
