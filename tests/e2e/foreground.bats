#!/usr/bin/env bats
# In the foreground: no fork away, the run's end is the process's end; and
# as the first process of a pid namespace, where every orphan comes to it.

load common

# The static build, for a root that holds nothing but it (tests/CMakeLists.txt).
ORVAND_STATIC=${ORVAND_STATIC:-$ORVAND_SOURCE_DIR/build/orvand_static}

setup() {
    common_setup
    MARK=$(unique_duration)
}

teardown() {
    track_running "sleep $MARK"
    teardown_trees
}

# foreground ARGS...: orvand --in-foreground ARGS... in the background of
# this shell, stdin /dev/null, stdout into TEST_DIR/out and stderr into
# TEST_DIR/err; its pid, tracked, in FG.
foreground() {
    in_background "$ORVAND" --in-foreground "$@" </dev/null \
        >"$TEST_DIR/out" 2>"$TEST_DIR/err"
    FG=$BACKGROUND
}

# namespace_init UNSHARE: the pid, seen from outside, of the first process
# of the namespace of unshare --fork (pid UNSHARE), once it runs orvand.
namespace_init() {
    local pid
    pid=$(child_of "$1") || return 1
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = orvand ] && echo "$pid"
}

# Each case: options (OUT: the output file) | the command's script | a line
# of the output to wait for before the signal | the signal | the status.
@test "--in-foreground ends with the run's status: exit code, signal, give-up, stops, readiness, direct" {
    local cases=(
        "-o OUT|exit 3|||3"
        "-o OUT|kill -USR1 \$\$|||138"
        "-o OUT -R 1 --give-up=2|exit 5|||5"
        "-o OUT|echo up; exec sleep $MARK|up|TERM|0"
        "-o OUT|echo up; exec sleep $MARK|up|INT|0"
        "-o OUT --stop-signal=KILL|echo up; exec sleep $MARK|up|TERM|0"
        "-o OUT -R 30 --log-exits|exit 4|restart in 30 s|TERM|4"
        "-o OUT -R 30 --log-exits|exit 0|restart in 30 s|INT|0"
        "-o OUT --ready-fd=3 --ready-timeout=1|exec sleep $MARK|||8"
        "-o OUT --ready-fd=3|exit 0|||9"
        "|exit 7|||7"
        "|kill -USR1 \$\$|||138"
        "--ready-fd=3|exit 0|||6"
    )
    local case options script wait_for signal want opts
    for case in "${cases[@]}"; do
        IFS='|' read -r options script wait_for signal want <<< "$case"
        rm -f "$TEST_DIR/file"
        # shellcheck disable=SC2206 # the options are words
        opts=(${options//OUT/$TEST_DIR/file})
        foreground "${opts[@]}" sh -c "$script"
        if [ -n "$wait_for" ]; then
            wait_until 10 file_contains "$TEST_DIR/file" "$wait_for" || {
                echo "$case: no \"$wait_for\""; return 1; }
            kill -"$signal" "$FG"
        fi
        exit_within 20 "$FG" || { echo "$case: still running"; return 1; }
        [ "$status" -eq "$want" ] || {
            echo "$case: status $status"; cat "$TEST_DIR/err"; return 1; }
    done
}

# Each case: options | the signal sent | what the child must say | whether
# orvand is still running after it.
@test "SIGINT in the foreground stops as SIGTERM does, unless it is forwarded; the child's stdin is /dev/null" {
    local script
    script='for s in TERM INT USR1; do trap "echo got $s; [ $s = INT ] || exit 0" $s; done
        echo "stdin $(readlink /proc/$$/fd/0)"; while :; do sleep 0.05; done'
    local cases=(
        "|INT|got TERM|no"
        "--stop-signal=USR1|INT|got USR1|no"
        "--forward-signals=INT|INT|got INT|yes"
    )
    local case options signal says running
    for case in "${cases[@]}"; do
        IFS='|' read -r options signal says running <<< "$case"
        # A shell started in the background ignores SIGINT, and so would
        # the child; env gives it its default back.
        # shellcheck disable=SC2086 # the options are words
        in_background env --default-signal=INT "$ORVAND" --in-foreground \
            -o "$TEST_DIR/file" $options sh -c "$script" </dev/null \
            >"$TEST_DIR/out" 2>"$TEST_DIR/err"
        FG=$BACKGROUND
        wait_until 10 file_contains "$TEST_DIR/file" "stdin" || {
            echo "$case: the child did not start"; return 1; }
        grep -qx "stdin /dev/null" "$TEST_DIR/file"
        kill -"$signal" "$FG"
        wait_until 10 file_contains "$TEST_DIR/file" "$says" || {
            echo "$case: no \"$says\""; cat "$TEST_DIR/file"; return 1; }
        if [ "$running" = yes ]; then
            process_alive "$FG"
            kill -TERM "$FG"
        fi
        exit_within 10 "$FG" || { echo "$case: still running"; return 1; }
        [ "$status" -eq 0 ]
        rm -f "$TEST_DIR/file"
    done
}

@test "a SIGTERM that comes while it starts is kept: the run it asked to stop ends with 0" {
    command -v strace >/dev/null || skip "strace is not installed"
    # The lock of the pid file is held up for 3 s: the stop comes in that
    # time, before the supervisor has begun to read its signals, as one
    # from a service manager or a container engine can. A leak check
    # cannot run under a trace.
    in_background env ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        strace -f -o /dev/null -e trace=flock \
        -e inject=flock:delay_enter=3000000:when=1 \
        "$ORVAND" --in-foreground -P "$TEST_DIR/sup.pid" sleep "$MARK" \
        </dev/null >"$TEST_DIR/out" 2>"$TEST_DIR/err"
    local tracer=$BACKGROUND pid
    wait_until 10 test -e "$TEST_DIR/sup.pid"
    pid=$(child_of "$tracer")
    [ "$(cat "/proc/$pid/comm")" = orvand ]
    kill -TERM "$pid"
    exit_within 20 "$tracer" || { echo "the stop was lost"; return 1; }
    [ "$status" -eq 0 ] || { echo "status $status"; cat "$TEST_DIR/err"; return 1; }
    file_absent "$TEST_DIR/sup.pid"
}

@test "Ctrl-Z (SIGTSTP) stops orvand and not the child; once continued, every line the child wrote meanwhile is relayed" {
    local script='i=1; while [ $i -le 30 ]; do echo "line $i"; i=$((i + 1)); sleep 0.03; done
        : > "$0/written"; while [ ! -e "$0/go" ]; do sleep 0.02; done; echo end'
    foreground -o "$TEST_DIR/file" sh -c "$script" "$TEST_DIR"
    wait_until 10 file_contains "$TEST_DIR/file" "line 1"
    kill -TSTP "$FG"
    wait_until 5 process_state_is "$FG" T ||
        skip "SIGTSTP was discarded (the test runs in an orphaned process group)"
    local relayed
    relayed=$(line_count "$TEST_DIR/file")
    # The child goes on by itself while orvand is stopped, its lines in
    # the pipe.
    wait_until 10 test -e "$TEST_DIR/written"
    process_state_is "$FG" T
    [ "$(line_count "$TEST_DIR/file")" -eq "$relayed" ]
    open_gate
    kill -CONT "$FG"
    wait_until 10 file_contains "$TEST_DIR/file" end
    exit_within 10 "$FG"
    [ "$status" -eq 0 ]
    [ "$(seq 30 | sed 's/^/line /'; echo end)" = "$(cat "$TEST_DIR/file")" ]
}

@test "--in-foreground without a supervisor executes the command in its own process, after -c and -u" {
    [ "$(id -u)" -eq 0 ] || skip "-u needs root"
    getent passwd nobody >/dev/null || skip "no user nobody on this machine"
    foreground -c -u nobody sh -c 'echo "$$ $(pwd) $(id -un) $USER"; exit 0'
    exit_within 10 "$FG"
    [ "$status" -eq 0 ]
    [ "$(cat "$TEST_DIR/out")" = "$FG / nobody nobody" ]
}

@test "as process 1 of a pid namespace: orphans reaped at once, the child still recognised, SIGTERM from outside ends it all with 0" {
    [ "$(id -u)" -eq 0 ] || skip "a pid namespace needs root"
    command -v unshare >/dev/null || skip "unshare(1) is not installed"
    local early=0.1$RANDOM long=$MARK
    # Each run leaves three orphans: one of a double fork that ends while
    # the child runs; one that outlives the child and ends once the test
    # opens its gate (gate.PID, PID the run's), in the pause; one of a
    # double fork that lives on. (pgrep reads a command line as a regular
    # expression: the waiting one uses test, not [.) None holds the output, so each run ends
    # with its child.
    local script="(sleep $early </dev/null >/dev/null 2>&1 &)
        (exec sh -c \"while test ! -e $TEST_DIR/gate.\$\$; do sleep 0.05; done\") </dev/null >/dev/null 2>&1 &
        (sleep $long </dev/null >/dev/null 2>&1 &)
        sleep 0.3; echo \"run \$\$\"; exit 0"
    in_background unshare --pid --fork --mount-proc "$ORVAND" -R 5 --log-exits \
        -o "$TEST_DIR/file" sh -c "$script" </dev/null >"$TEST_DIR/out" 2>"$TEST_DIR/err"
    local ns=$BACKGROUND init
    wait_until 10 namespace_init "$ns" >/dev/null || skip "no pid namespace here: $(cat "$TEST_DIR/err")"
    init=$(namespace_init "$ns")
    track_pid "$init"
    local round run waiter
    for round in 1 2; do
        # Once its run has ended, the orphan that waits is let go: it is
        # gone, zombie included, well before the next start 5 s later.
        wait_until 10 count_at_least "$TEST_DIR/file" $((2 * round))
        run=$(awk '/^run / { pid = $2 } END { print pid }' "$TEST_DIR/file")
        waiter=$(the_process_running "sh -c while test ! -e $TEST_DIR/gate.$run; do sleep 0.05; done")
        : > "$TEST_DIR/gate.$run"
        wait_until 2.5 file_absent "/proc/$waiter" || {
            echo "round $round: orphan $waiter: $(status_field "$waiter" State)"; return 1; }
        no_zombie_below "$init"
    done
    # Each run's "run PID" is followed by its own exit line: no orphan was
    # taken for the child.
    awk '/^run / { pid = $2; next }
        /child [0-9]+ exited/ { if ($3 != pid) bad = 1; n++ }
        END { exit bad || n < 2 }' "$TEST_DIR/file" || { cat "$TEST_DIR/file"; return 1; }
    local lived
    lived=$(pids_running "sleep $long")
    [ "$(echo "$lived" | wc -w)" -ge 2 ]
    kill -TERM "$init"
    wait_until 1 process_gone "$init"
    exit_within 10 "$ns"
    [ "$status" -eq 0 ]
    wait_until 5 none_running "sleep $long"
}

# Each case: -u as given | what the command sees: uid gid USER HOME.
@test "the static build as process 1 of a root that holds only itself, a shell and the account files: -u by name and by number" {
    [ -x "$ORVAND_STATIC" ] || skip "no static build: ${ORVAND_STATIC:-not given}"
    [ "$(id -u)" -eq 0 ] || skip "a root of its own needs root"
    command -v unshare >/dev/null || skip "unshare(1) is not installed"
    [ -x /bin/busybox ] || skip "busybox-static is not installed"
    local root=$TEST_DIR/root
    mkdir -p "$root/bin" "$root/etc" "$root/dev"
    cp "$ORVAND_STATIC" "$root/orvand"
    cp /bin/busybox "$root/bin/busybox"
    ln -s busybox "$root/bin/sh"
    ln -s busybox "$root/bin/id"
    mknod -m 666 "$root/dev/null" c 1 3
    printf 'root:x:0:0:root:/root:/bin/sh\napp:x:4321:4321:app:/home/app:/bin/sh\n' > "$root/etc/passwd"
    printf 'root:x:0:\napp:x:4321:\nextra:x:4444:app\n' > "$root/etc/group"
    local cases=(
        "app|4321 4321 4321 4444 app /home/app"
        "4322:4323|4322 4323 4323 4322 /"
        "4321|4321 4321 4321 4444 app /home/app"
        "4325|4325 4325 4325 4325 /"
    )
    local case user want
    for case in "${cases[@]}"; do
        IFS='|' read -r user want <<< "$case"
        status=0
        timeout 20 unshare --pid --fork --root="$root" /orvand -u "$user" \
            sh -c 'echo "$(id -u) $(id -g) $(id -G) $USER $HOME"' \
            </dev/null >"$TEST_DIR/out" 2>"$TEST_DIR/err" || status=$?
        [ "$status" -eq 0 ] || { echo "$case: status $status"; cat "$TEST_DIR/err"; return 1; }
        [ "$(cat "$TEST_DIR/out")" = "$want" ] || {
            echo "$case: $(cat "$TEST_DIR/out")"; return 1; }
    done
}
