#!/usr/bin/env bats
# Pid files: locked before detaching so a second start is refused in the
# caller's terminal, written by the processes they name, removed when the
# supervisor ends.

load common

setup() {
    common_setup
    errors=""
    MARK=$(unique_duration)
    SECOND=$(unique_duration)
}

teardown() {
    track_running "sleep $MARK"
    track_running "sleep $SECOND"
    common_teardown
}

# holds_pid FILE PID: FILE is exactly PID in decimal and a newline.
holds_pid() {
    printf '%s\n' "$2" | cmp -s - "$1"
}

# Starts a supervised sleep with the given pid-file options; sets SUP and
# CHILD to the pids of the supervisor and the child.
start_supervised() {
    orvand_start "$@" sleep "$MARK"
    [ "$status" -eq 0 ] || { cat "$TEST_DIR/stderr"; return 1; }
    CHILD=$(the_marked_sleep)
    SUP=$(status_field "$CHILD" PPid)
    track_pid "$SUP"
    [[ "$(cmdline_of "$SUP")" == "orvand: "* ]]
}

@test "-P holds the supervisor's pid as soon as the caller has returned" {
    local _
    for _ in 1 2 3; do
        MARK=$(unique_duration)
        orvand_start -P "$TEST_DIR/sup.pid" sleep "$MARK"
        [ "$status" -eq 0 ]
        # Read before looking for anything else: it must already be there.
        cp "$TEST_DIR/sup.pid" "$TEST_DIR/read-at-once"
        CHILD=$(the_marked_sleep)
        SUP=$(status_field "$CHILD" PPid)
        track_pid "$SUP"
        [[ "$(cmdline_of "$SUP")" == "orvand: "* ]]
        holds_pid "$TEST_DIR/read-at-once" "$SUP"
        [ "$(stat -c %a "$TEST_DIR/sup.pid")" = 600 ]
        stop_supervisor 10
        wait_until 5 file_absent "$TEST_DIR/sup.pid"
    done
}

@test "a second start with a held pid file is refused with the holder's pid, status 3" {
    start_supervised -p "$TEST_DIR/child.pid" -P "$TEST_DIR/sup.pid"
    wait_until 5 holds_pid "$TEST_DIR/child.pid" "$CHILD"
    holds_pid "$TEST_DIR/sup.pid" "$SUP"
    local args holder
    # Each case: pid-file options of the second start | the holder named.
    while IFS='|' read -r args holder; do
        orvand_start ${args//DIR/$TEST_DIR} sleep "$SECOND"
        echo "second start with $args: $status, $errors"
        [ "$status" -eq 3 ]
        [ "$errors" = "orvand: process already running, pid: ${!holder}" ]
        [ ! -s "$TEST_DIR/stdout" ]
        [ -z "$(pids_running "sleep $SECOND")" ]
        # The first run keeps its files and goes on.
        holds_pid "$TEST_DIR/sup.pid" "$SUP"
        holds_pid "$TEST_DIR/child.pid" "$CHILD"
        process_alive "$SUP"
        process_alive "$CHILD"
        # A child pid file opened for the refused start is not left behind.
        [ ! -e "$TEST_DIR/other-child.pid" ]
    done <<'EOF'
-P DIR/sup.pid|SUP
--supervisor-pidfile=DIR/sup.pid -r|SUP
-p DIR/child.pid|CHILD
-p DIR/child.pid -P DIR/other-sup.pid|CHILD
-p DIR/other-child.pid -P DIR/sup.pid|SUP
EOF
    # The refused start with its own -P did not keep that file either.
    [ ! -e "$TEST_DIR/other-sup.pid" ]
}

@test "pid files that cannot be opened: status 2 with the path and the error" {
    mkdir "$TEST_DIR/dir.pid"
    local args message
    # Each case: options | message after "orvand: ". The child pid file
    # of the cases with both is created first and must be removed again.
    while IFS='|' read -r args message; do
        rm -f "$TEST_DIR/child.pid"
        orvand_start ${args//DIR/$TEST_DIR} sleep "$MARK"
        echo "$args: $status, $errors"
        [ "$status" -eq 2 ]
        [ "$errors" = "orvand: ${message//DIR/$TEST_DIR}" ]
        [ ! -e "$TEST_DIR/child.pid" ]
        [ ! -e "$TEST_DIR/missing" ]
        [ -z "$(pids_running "sleep $MARK")" ]
    done <<'EOF'
-p DIR/missing/x.pid|pidfile ``DIR/missing/x.pid'': No such file or directory
-p DIR/missing/x.pid -P DIR/sup.pid|pidfile ``DIR/missing/x.pid'': No such file or directory
-p DIR/dir.pid|pidfile ``DIR/dir.pid'': Is a directory
-P DIR/missing/s.pid|ppidfile ``DIR/missing/s.pid'': No such file or directory
-p DIR/child.pid -P DIR/missing/s.pid|ppidfile ``DIR/missing/s.pid'': No such file or directory
-p DIR/child.pid -P DIR/dir.pid|ppidfile ``DIR/dir.pid'': Is a directory
EOF
    # The -P of the second case was never reached.
    [ ! -e "$TEST_DIR/sup.pid" ]
}

@test "-p names the latest child after restarts" {
    # Every child checks at its start that the pid file already names it.
    orvand_start -p "$TEST_DIR/child.pid" -P "$TEST_DIR/sup.pid" -r \
        sh -c 'read p < "$1"; if [ "$p" = $$ ]; then echo "ok $$"; else echo "bad $p $$"; fi >> "$2"; sleep 0.2' \
        check "$TEST_DIR/child.pid" "$TEST_DIR/log"
    [ "$status" -eq 0 ]
    SUP=$(cat "$TEST_DIR/sup.pid")
    track_pid "$SUP"
    wait_until 10 count_at_least "$TEST_DIR/log" 3
    cat "$TEST_DIR/log"
    [ "$(grep -c bad "$TEST_DIR/log")" -eq 0 ]
    # Three different children.
    [ "$(head -n 3 "$TEST_DIR/log" | sort -u | wc -l)" -eq 3 ]
    stop_supervisor 10
    wait_until 5 file_absent "$TEST_DIR/child.pid"
    wait_until 5 file_absent "$TEST_DIR/sup.pid"
}

@test "-p with -u nobody: written by root before the switch, naming the child" {
    [ "$(id -u)" -eq 0 ] || skip "needs root to switch users"
    getent passwd nobody >/dev/null || skip "no user nobody"
    start_supervised -u nobody -p "$TEST_DIR/child.pid" -P "$TEST_DIR/sup.pid"
    wait_until 5 holds_pid "$TEST_DIR/child.pid" "$CHILD"
    [ "$(stat -c '%u %a' "$TEST_DIR/child.pid")" = "0 600" ]
    [ "$(status_field "$CHILD" Uid)" = "$(id -u nobody)" ]
    # The supervisor keeps its identity.
    [ "$(status_field "$SUP" Uid)" = 0 ]
    stop_supervisor 10
    wait_until 5 file_absent "$TEST_DIR/child.pid"
    wait_until 5 file_absent "$TEST_DIR/sup.pid"
}

@test "both pid files are removed after SIGTERM, relative paths with -c too" {
    local opts where child_file sup_file
    mkdir "$TEST_DIR/run"
    # Each case: options | directory orvand starts in. Paths in the options
    # are relative to that directory unless they start with /.
    while IFS='|' read -r opts where; do
        MARK=$(unique_duration)
        opts=${opts//DIR/$TEST_DIR}
        child_file=$TEST_DIR/run/c.pid sup_file=$TEST_DIR/run/s.pid
        status=0
        (cd "$TEST_DIR/$where" && without_runner_fds "$ORVAND" $opts sleep "$MARK") \
            </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr" || status=$?
        echo "options: $opts in $where: $status"
        cat "$TEST_DIR/stderr"
        [ "$status" -eq 0 ]
        CHILD=$(the_marked_sleep)
        SUP=$(status_field "$CHILD" PPid)
        track_pid "$SUP"
        holds_pid "$sup_file" "$SUP"
        wait_until 5 holds_pid "$child_file" "$CHILD"
        stop_supervisor 10
        process_gone "$CHILD"
        wait_until 5 file_absent "$child_file"
        wait_until 5 file_absent "$sup_file"
        # Nothing was taken for a file of the same name in /.
        [ ! -e /c.pid ]
        [ ! -e /s.pid ]
    done <<'EOF'
-p DIR/run/c.pid -P DIR/run/s.pid|.
-c -f -p DIR/run/c.pid -P DIR/run/s.pid|.
-p c.pid -P s.pid|run
-c -p c.pid -P s.pid|run
-c -f -p ./c.pid -P ../run/s.pid|run
--change-dir --child-pidfile c.pid --supervisor-pidfile s.pid|run
EOF
}

# Each case: what a previous run left in the file (DEAD is the pid of a
# process that has ended).
stale_contents() {
    cat <<'EOF'
DEAD
DEAD-no-newline

garbage
EOF
}

@test "a pid file left behind by a process that is gone is taken over" {
    local dead content opt
    sh -c 'exit 0' &
    dead=$!
    wait "$dead" || true
    while read -r content; do
        for opt in -p -P; do
            MARK=$(unique_duration)
            case $content in
            DEAD) printf '%s\n' "$dead" >"$TEST_DIR/stale.pid" ;;
            DEAD-no-newline) printf '%s' "$dead" >"$TEST_DIR/stale.pid" ;;
            *) printf '%s' "$content" >"$TEST_DIR/stale.pid" ;;
            esac
            local other=-P
            [ "$opt" = -P ] && other=-p
            start_supervised "$opt" "$TEST_DIR/stale.pid" "$other" "$TEST_DIR/other.pid"
            echo "$opt over '$content'"
            if [ "$opt" = -P ]; then
                holds_pid "$TEST_DIR/stale.pid" "$SUP"
            else
                wait_until 5 holds_pid "$TEST_DIR/stale.pid" "$CHILD"
            fi
            stop_supervisor 10
            wait_until 5 file_absent "$TEST_DIR/stale.pid"
            wait_until 5 file_absent "$TEST_DIR/other.pid"
        done
    done < <(stale_contents)
}

@test "the command does not inherit the pid files' descriptors" {
    local where
    for where in absolute relative; do
        MARK=$(unique_duration)
        status=0
        if [ "$where" = absolute ]; then
            orvand_start -p "$TEST_DIR/c.pid" -P "$TEST_DIR/s.pid" -r sleep "$MARK"
        else
            (cd "$TEST_DIR" && without_runner_fds "$ORVAND" -c -p c.pid -P s.pid -r sleep "$MARK") \
                </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr" || status=$?
        fi
        [ "$status" -eq 0 ]
        CHILD=$(the_marked_sleep)
        SUP=$(status_field "$CHILD" PPid)
        track_pid "$SUP"
        ls -l "/proc/$CHILD/fd/"
        # Nothing in the test directory, neither the files nor the
        # directory a relative path is taken from.
        local fd target
        for fd in "/proc/$CHILD/fd/"*; do
            target=$(readlink "$fd") || continue
            echo "${fd##*/} -> $target"
            [[ "$target" != "$TEST_DIR"* ]]
            [ "$target" != / ]
        done
        [ "$(fds_of "$CHILD")" = "0 1 2 " ]
        stop_supervisor 10
    done
}

@test "start-stop-daemon --stop --pidfile stops the supervisor and its child, no file left" {
    local ssd
    ssd=$(command -v start-stop-daemon || echo /usr/sbin/start-stop-daemon)
    [ -x "$ssd" ] || skip "start-stop-daemon is not installed"
    start_supervised -p "$TEST_DIR/child.pid" -P "$TEST_DIR/sup.pid" -r -o "$TEST_DIR/out.log"
    wait_until 5 holds_pid "$TEST_DIR/child.pid" "$CHILD"
    status=0
    without_runner_fds "$ssd" --stop --pidfile "$TEST_DIR/sup.pid" --retry 5 \
        </dev/null >"$TEST_DIR/ssd.out" 2>&1 || status=$?
    cat "$TEST_DIR/ssd.out"
    [ "$status" -eq 0 ]
    process_gone "$SUP"
    wait_until 5 process_gone "$CHILD"
    [ ! -e "$TEST_DIR/child.pid" ]
    [ ! -e "$TEST_DIR/sup.pid" ]
    # Not restarted either.
    [ -z "$(pids_running "sleep $MARK")" ] || process_gone "$(pids_running "sleep $MARK")"
}

@test "both pid files are removed when the command ends by itself" {
    local opts
    for opts in "-p DIR/c.pid -P DIR/s.pid" "-c -p c.pid -P s.pid"; do
        status=0
        rm -f "$TEST_DIR/go"
        # The command ends once the test has read the supervisor's pid.
        (cd "$TEST_DIR" && without_runner_fds "$ORVAND" ${opts//DIR/$TEST_DIR} \
            sh -c 'read p < "$0"; echo "$p $$" > "$1"; '"$(wait_for_file "$TEST_DIR/go")" \
            "$TEST_DIR/c.pid" "$TEST_DIR/seen") \
            </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr" || status=$?
        echo "options: $opts"
        [ "$status" -eq 0 ]
        SUP=$(cat "$TEST_DIR/s.pid")
        track_pid "$SUP"
        wait_until 5 file_has_content "$TEST_DIR/seen"
        # The child found its own pid in the file.
        read -r held own <"$TEST_DIR/seen"
        [ "$held" = "$own" ]
        open_gate
        wait_until 10 process_gone "$SUP"
        wait_until 5 file_absent "$TEST_DIR/c.pid"
        wait_until 5 file_absent "$TEST_DIR/s.pid"
        rm -f "$TEST_DIR/seen"
    done
}

@test "a pid file replaced by someone else is not removed by the supervisor" {
    start_supervised -p "$TEST_DIR/c.pid" -P "$TEST_DIR/s.pid"
    wait_until 5 holds_pid "$TEST_DIR/c.pid" "$CHILD"
    # Someone else's files now stand under the same names.
    rm "$TEST_DIR/c.pid" "$TEST_DIR/s.pid"
    echo theirs >"$TEST_DIR/c.pid"
    echo theirs >"$TEST_DIR/s.pid"
    stop_supervisor 10
    wait_until 5 process_gone "$CHILD"
    [ "$(cat "$TEST_DIR/c.pid")" = theirs ]
    [ "$(cat "$TEST_DIR/s.pid")" = theirs ]
}
