#!/usr/bin/env bats
# Readiness: the caller returns when the command says it is ready, by a
# newline on a descriptor or READY=1 on the notify socket, in a direct and
# a supervised run; 9 when it ends first, 8 when it takes too long, 1 when
# stopped while waiting; a word from another user does not count.

load common

setup() {
    common_setup
    MARK=$(unique_duration)
    errors=""
}

teardown() {
    track_running "sleep $MARK"
    teardown_trees
}

require_notify() {
    command -v systemd-notify >/dev/null || skip "systemd-notify is not installed"
}

# Each protocol: orvand option | shell command that says ready. The
# descriptor is 3, a number the supervisor itself has in use (its child
# pid file), which the command must get all the same.
protocols() {
    cat <<'EOF'
--ready-fd=3|echo ready >&3
--ready-notify|systemd-notify --ready --no-block
EOF
}

# The options of a mode. A supervised run is titled with MARK, so that
# nothing_left finds the supervisor too.
mode_options() {
    case $1 in
    direct) ;;
    supervised) echo "-t run-$MARK -P $SUP_PID_FILE -p $CHILD_PID_FILE" ;;
    esac
}

# timed_start ARGS...: orvand_start ARGS..., with the milliseconds it took
# in ELAPSED.
timed_start() {
    local start
    start=$(date +%s%3N)
    orvand_start "$@"
    ELAPSED=$(( $(date +%s%3N) - start ))
}

# No process of the run: its command lines all hold MARK.
nothing_left() {
    ! pgrep -f -- "$MARK" >/dev/null
}

# The environment variable NAME of PID.
environ_of() {
    tr '\0' '\n' <"/proc/$1/environ" | sed -n "s/^$2=//p"
}

@test "ready after 2 s: the caller returns after 2 s, long before the timeout, pid files written" {
    require_notify
    local opt say mode pid
    while IFS='|' read -r opt say; do
        for mode in direct supervised; do
            MARK=$(unique_duration)
            rm -f "$SUP_PID_FILE" "$CHILD_PID_FILE"
            # shellcheck disable=SC2046 # the options are words
            timed_start $(mode_options $mode) "$opt" sh -c "sleep 2; $say; exec sleep $MARK"
            echo "$opt $mode: status $status after $ELAPSED ms: $errors"
            [ "$status" -eq 0 ]
            [ "$ELAPSED" -ge 2000 ]
            # Well short of the 60 s default timeout; a loaded machine may
            # take a few seconds more to run the shell and the release.
            [ "$ELAPSED" -lt 10000 ]
            [ -z "$errors" ]
            running_exactly "sleep $MARK"
            pid=$(pids_running "sleep $MARK")
            if [ "$mode" = supervised ]; then
                track_supervisor "$SUP_PID_FILE"
                [ "$(cat "$CHILD_PID_FILE")" = "$pid" ]
                [ "$(child_of "$SUP")" = "$pid" ]
            fi
            # Nothing of ours beyond the streams and the asked-for number.
            case $opt in
            --ready-fd=3) [ "$(fds_of "$pid")" = "0 1 2 3 " ] ;;
            *) [ "$(fds_of "$pid")" = "0 1 2 " ] ;;
            esac
        done
    done < <(protocols)
}

@test "a command that ends before it is ready: 9 without waiting for the timeout, no restart, nothing left" {
    local opt mode
    for opt in --ready-fd=5 --ready-notify; do
        for mode in direct supervised; do
            MARK=$(unique_duration)
            local restart=
            [ "$mode" = supervised ] && restart=-r
            # shellcheck disable=SC2046,SC2086
            timed_start $(mode_options $mode) $restart "$opt" sh -c 'sleep 0.3; exit 3' "$MARK"
            echo "$opt $mode: status $status after $ELAPSED ms: $errors"
            [ "$status" -eq 9 ]
            [ "$ELAPSED" -lt 5000 ]
            [ "$errors" = "orvand: command ended before it was ready: exited with status 3" ]
            pid_files_gone
            wait_until 1 nothing_left
        done
    done
    # Closing the descriptor says the same in a direct run, where nothing
    # else could tell the caller more.
    timed_start --ready-fd=5 sh -c "exec 5>&-; exec sleep $MARK"
    [ "$status" -eq 9 ]
    [ "$errors" = "orvand: command closed its readiness channel before it was ready" ]

    # What the command leaves behind holds the caller no longer than at a
    # stop: a descendant that keeps the output open, not at all; one deaf
    # to SIGTERM in the group of --kill-group, not at all without
    # --kill-after, SECS with it. It ends by itself after 10 s.
    cat > "$TEST_DIR/deaf.sh" <<'SCRIPT'
trap '' TERM
echo $$ > "$1"
i=0; while [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done
SCRIPT
    local opts leftover
    for opts in "-r" "--kill-group" "--kill-group --kill-after=1"; do
        rm -f "$TEST_DIR/leftover"
        # shellcheck disable=SC2046,SC2086
        timed_start $(mode_options supervised) $opts --ready-fd=5 \
            sh -c "sh '$TEST_DIR/deaf.sh' '$TEST_DIR/leftover' & $(wait_for_file "$TEST_DIR/leftover"); exit 3"
        wait_until 5 file_has_content "$TEST_DIR/leftover"
        leftover=$(cat "$TEST_DIR/leftover")
        track_pid "$leftover"
        echo "$opts: status $status after $ELAPSED ms: $errors"
        [ "$status" -eq 9 ]
        [ "$ELAPSED" -lt 3000 ]
        [[ "$errors" == "orvand: command ended before it was ready: exited with status 3"* ]]
        pid_files_gone
        if [ "$opts" = "--kill-group --kill-after=1" ]; then process_gone "$leftover"; fi
    done
}

@test "never ready: 8 after the timeout, and only once nothing of the run is left" {
    local opt mode
    for opt in --ready-fd=5 --ready-notify; do
        for mode in direct supervised; do
            MARK=$(unique_duration)
            # shellcheck disable=SC2046
            timed_start $(mode_options $mode) --ready-timeout=1 "$opt" sleep "$MARK"
            echo "$opt $mode: status $status after $ELAPSED ms: $errors"
            [ "$status" -eq 8 ]
            [ "$ELAPSED" -ge 1000 ]
            [ "$ELAPSED" -lt 5000 ]
            [ "$errors" = "orvand: command not ready after 1 s" ]
            if [ "$mode" = supervised ]; then
                # A retry at once must not meet the run's pid files.
                pid_files_gone
                [ -z "$(pids_running "sleep $MARK")" ]
            fi
            wait_until 2 nothing_left
        done
    done
    # A command deaf to SIGTERM is killed by --kill-after, and only then
    # is the caller told.
    MARK=$(unique_duration)
    # shellcheck disable=SC2046
    timed_start $(mode_options supervised) --ready-timeout=1 --kill-after=1 --ready-fd=5 \
        sh -c "trap '' TERM; exec sleep $MARK"
    echo "deaf to SIGTERM: status $status after $ELAPSED ms: $errors"
    [ "$status" -eq 8 ]
    [ "$ELAPSED" -ge 2000 ]
    [ "$ELAPSED" -lt 6000 ]
    [[ "$errors" == "orvand: command not ready after 1 s"$'\n'"orvand: child "*" still running 1 s after SIGTERM: sent SIGKILL" ]]
    pid_files_gone
    [ -z "$(pids_running "sleep $MARK")" ]
    wait_until 2 nothing_left
}

@test "a command that stops itself while the caller waits: 8 after the timeout, and the command still ends" {
    local mode
    for mode in direct supervised; do
        MARK=$(unique_duration)
        # shellcheck disable=SC2046
        timed_start $(mode_options $mode) --ready-timeout=1 --ready-fd=5 \
            sh -c "kill -STOP \$\$; exec sleep $MARK"
        echo "$mode: status $status after $ELAPSED ms: $errors"
        [ "$status" -eq 8 ]
        # Its SIGTERM is acted on, not left pending in a stopped process.
        if ! wait_until 2 nothing_left; then
            local left
            for left in $(pgrep -f -- "$MARK"); do track_pid "$left"; done
            return 1
        fi
    done
}

@test "with -f the caller still hears why it was not released, and a ready run keeps nothing of its stderr" {
    # Each case: status | message | command.
    local code message cmd
    while IFS='|' read -r code message cmd; do
        MARK=$(unique_duration)
        rm -f "$SUP_PID_FILE" "$CHILD_PID_FILE"
        # shellcheck disable=SC2046
        orvand_start -f $(mode_options supervised) --ready-timeout=1 --ready-fd=5 \
            sh -c "${cmd//MARK/$MARK}"
        echo "$cmd: status $status: $errors"
        [ "$status" -eq "$code" ]
        [ "$errors" = "$message" ]
        if [ "$code" -eq 0 ]; then
            track_supervisor "$SUP_PID_FILE"
            ! holds_file "$SUP" "$TEST_DIR/stderr"
        else
            pid_files_gone
        fi
    done <<'EOF'
9|orvand: command ended before it was ready: exited with status 3|exit 3
8|orvand: command not ready after 1 s|exec sleep MARK
0||echo >&5; exec sleep MARK
EOF
}

@test "a long timeout holds: seconds past 2^32 ms, or so many they saturate, do not end the wait early" {
    local limit mode
    for limit in 4294968 99999999999; do
        for mode in direct supervised; do
            MARK=$(unique_duration)
            # shellcheck disable=SC2046
            timed_start $(mode_options $mode) --ready-timeout="$limit" --ready-fd=5 \
                sh -c "sleep 1.5; echo >&5; exec sleep $MARK"
            echo "$limit $mode: status $status after $ELAPSED ms: $errors"
            track_running "sleep $MARK"
            [ "$mode" = direct ] || track_supervisor "$SUP_PID_FILE"
            [ "$status" -eq 0 ]
            [ "$ELAPSED" -ge 1500 ]
            [ -z "$errors" ]
            # The next supervised run takes the same pid files.
            [ "$mode" = direct ] || { kill "$SUP" && wait_until 5 pid_files_gone; }
        done
    done
}

# Each case: mode | -u user of the command (- for none) | sender | status.
sender_cases() {
    cat <<'EOF'
direct|-|nobody|8
direct|nobody|nobody|0
direct|nobody|root|0
supervised|-|nobody|8
supervised|nobody|nobody|0
supervised|nobody|daemon|8
EOF
}

@test "READY=1 counts from root and the command's user only" {
    require_notify
    [ "$(id -u)" -eq 0 ] || skip "needs root to send as other users"
    getent passwd nobody >/dev/null && getent passwd daemon >/dev/null ||
        skip "no users nobody and daemon"
    local mode user sender expected invoker pid socket send
    while IFS='|' read -r mode user sender expected; do
        MARK=$(unique_duration)
        rm -f "$SUP_PID_FILE" "$CHILD_PID_FILE"
        local as_user=()
        [ "$user" = - ] || as_user=(-u "$user")
        # Time for a loaded machine to send before the timeout: a word that
        # counts ends the wait at once, one that does not waits it out.
        local timeout=6
        [ "$expected" -ne 0 ] || timeout=30
        # shellcheck disable=SC2046
        in_background "$ORVAND" $(mode_options "$mode") "${as_user[@]}" --ready-notify --ready-timeout=$timeout \
            sleep "$MARK" </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr"
        invoker=$BACKGROUND
        wait_until 5 running_exactly "sleep $MARK"
        pid=$(pids_running "sleep $MARK")
        socket=$(environ_of "$pid" NOTIFY_SOCKET)
        [ -n "$socket" ]
        # --no-block: no barrier after READY=1, whose reply an invoker that
        # has already ended on READY=1 cannot give (the send then fails).
        send=(systemd-notify --ready --no-block)
        [ "$sender" = root ] ||
            send=(setpriv --reuid="$sender" --regid="$(id -g "$sender")" --clear-groups "${send[@]}")
        NOTIFY_SOCKET=$socket "${send[@]}"
        exit_within $((timeout + 5)) "$invoker"
        echo "$mode, command as $user, READY=1 from $sender: status $status: $(cat "$TEST_DIR/stderr")"
        [ "$status" -eq "$expected" ]
        if [ "$expected" -eq 0 ]; then
            if [ "$mode" = supervised ]; then
                track_supervisor "$SUP_PID_FILE"
                kill -TERM "$SUP"
            else
                kill -TERM "$pid"
            fi
        fi
        wait_until 5 nothing_left
    done < <(sender_cases)
}

@test "SIGTERM while the caller waits: an ordinary stop, status 1" {
    # shellcheck disable=SC2046 # the options are words
    in_background "$ORVAND" $(mode_options supervised) --ready-fd=5 sleep "$MARK" \
        </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr"
    local invoker=$BACKGROUND
    wait_until 5 running_exactly "sleep $MARK"
    wait_until 5 file_has_content "$SUP_PID_FILE"
    track_supervisor "$SUP_PID_FILE"
    kill -TERM "$SUP"
    exit_within 5 "$invoker"
    [ "$status" -eq 1 ]
    [ ! -s "$TEST_DIR/stderr" ]
    pid_files_gone
    wait_until 2 nothing_left
}

@test "a supervisor killed while the caller waits: status 1, never a success" {
    # shellcheck disable=SC2046 # the options are words
    in_background "$ORVAND" $(mode_options supervised) --ready-fd=5 sleep "$MARK" \
        </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr"
    local invoker=$BACKGROUND
    # The child, tracked for the teardown: nobody else stops it.
    the_process_running "sleep $MARK" >/dev/null
    wait_until 5 file_has_content "$SUP_PID_FILE"
    track_supervisor "$SUP_PID_FILE"
    # It ends without a word to the caller: nothing was released.
    kill -KILL "$SUP"
    exit_within 5 "$invoker"
    [ "$status" -eq 1 ]
}

@test "later children get a fresh pipe on the same descriptor and the same socket" {
    require_notify
    # shellcheck disable=SC2046
    orvand_start $(mode_options supervised) -r --ready-fd=5 --ready-notify \
        sh -c "systemd-notify --ready; exec sleep $MARK"
    [ "$status" -eq 0 ]
    track_supervisor "$SUP_PID_FILE"
    local first second first_pipe first_socket
    first=$(cat "$CHILD_PID_FILE")
    first_pipe=$(readlink "/proc/$first/fd/5")
    first_socket=$(environ_of "$first" NOTIFY_SOCKET)
    [[ "$first_pipe" == pipe:* ]]
    [[ "$first_socket" == @* ]]
    kill -KILL "$first"
    pid_written "$CHILD_PID_FILE" 5 "$first"
    second=$WRITTEN
    wait_until 5 running_exactly "sleep $MARK"
    [[ "$(readlink "/proc/$second/fd/5")" == pipe:* ]]
    [ "$(readlink "/proc/$second/fd/5")" != "$first_pipe" ]
    [ "$(environ_of "$second" NOTIFY_SOCKET)" = "$first_socket" ]
    [ "$(fds_of "$second")" = "0 1 2 5 " ]
    kill -TERM "$SUP"
    wait_until 5 pid_files_gone
}

@test "with --log-exits each child's readiness is a line among the child's" {
    local out=$TEST_DIR/out first second
    # shellcheck disable=SC2046
    orvand_start $(mode_options supervised) -r --log-exits -o "$out" --ready-fd=5 \
        sh -c "echo up; sleep 0.2; echo >&5; exec sleep $MARK"
    [ "$status" -eq 0 ]
    track_supervisor "$SUP_PID_FILE"
    first=$(cat "$CHILD_PID_FILE")
    kill -KILL "$first"
    pid_written "$CHILD_PID_FILE" 5 "$first"
    second=$WRITTEN
    wait_until 5 file_contains "$out" "child $second ready"
    cat "$out"
    [ "$(sed -n 1p "$out")" = up ]
    [[ "$(sed -n 2p "$out")" =~ ^"orvand: child $first ready after 0."[2-9]" s"$ ]]
    [[ "$(sed -n 3p "$out")" == "orvand: child $first killed by signal 9 (SIGKILL) after "* ]]
    [ "$(sed -n 4p "$out")" = up ]
    [[ "$(sed -n 5p "$out")" =~ ^"orvand: child $second ready after 0."[2-9]" s"$ ]]
    kill -TERM "$SUP"
    wait_until 5 pid_files_gone
}

@test "the command's descriptor takes no number orvand still needs: a failed start is reported as ever" {
    command -v script >/dev/null || skip "script(1) is not installed"
    [ "$(id -u)" -eq 0 ] || skip "needs root for -u"
    # On a terminal, -u keeps a copy of stderr for orvand's own last words;
    # the direct invoker waits on a report descriptor. Either may have the
    # number asked for.
    local fd mode expected
    for mode in direct supervised; do
        expected=1
        [ "$mode" = supervised ] && expected=9
        for fd in 3 4 5 6 7 8 9; do
            # shellcheck disable=SC2046
            without_runner_fds timeout 20 script -qec \
                "$ORVAND $(mode_options "$mode") -u nobody --ready-fd=$fd /nonexistent-$MARK; echo rc=\$?" \
                /dev/null </dev/null >"$TEST_DIR/script.out" 2>&1 || true
            grep -q 'rc=' "$TEST_DIR/script.out" || skip "script(1) cannot get a terminal here"
            echo "$mode, fd $fd: $(tr -d '\r' <"$TEST_DIR/script.out")"
            grep -q "orvand: /nonexistent-$MARK: No such file or directory" "$TEST_DIR/script.out"
            grep -q "rc=$expected" "$TEST_DIR/script.out"
        done
    done
}

@test "direct --ready-notify: messages before READY=1 do not count against the timeout, in several datagrams or several lines of one" {
    require_notify
    # Each case: what the command sends, READY=1 last, 2 s after the first.
    local cases=(
        "systemd-notify --no-block --status=starting; sleep 2; systemd-notify --no-block --ready"
        "systemd-notify --no-block --status=starting; sleep 1
         systemd-notify --no-block STATUS=loading X_STEP=2; systemd-notify --no-block STATUS=listening; sleep 1
         systemd-notify --no-block STATUS=serving READY=1 X_STEP=4"
    )
    local case
    for case in "${cases[@]}"; do
        MARK=$(unique_duration)
        timed_start --ready-notify --ready-timeout=10 sh -c "$case; exec sleep $MARK"
        echo "case '$case': status $status after $ELAPSED ms: $errors"
        [ "$status" -eq 0 ]
        [ "$ELAPSED" -ge 2000 ]
        [ -z "$errors" ]
        running_exactly "sleep $MARK"
        kill -TERM "$(pids_running "sleep $MARK")"
    done
}
