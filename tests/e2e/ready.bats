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
    # A command deaf to SIGTERM is killed after --kill-after, or without
    # it after the readiness grace of 5 s, and only then is the caller
    # told; a direct run's pid file goes too.
    # Each case: mode | --kill-after | seconds to SIGKILL.
    local kill_after grace
    while IFS='|' read -r mode kill_after grace; do
        MARK=$(unique_duration)
        local pid_file=()
        [ "$mode" = supervised ] || pid_file=(-p "$CHILD_PID_FILE")
        local start
        start=$(date +%s%3N)
        # In the background: a caller that were held for ever must not
        # hold the test.
        # shellcheck disable=SC2046,SC2086
        in_background "$ORVAND" $(mode_options $mode) "${pid_file[@]}" --ready-timeout=1 $kill_after --ready-notify \
            sh -c "trap '' TERM; exec sleep $MARK" </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr"
        exit_within 20 "$BACKGROUND" || { track_running "sleep $MARK"; return 1; }
        ELAPSED=$(( $(date +%s%3N) - start ))
        errors=$(cat "$TEST_DIR/stderr")
        echo "deaf to SIGTERM, $mode $kill_after: status $status after $ELAPSED ms: $errors"
        [ "$status" -eq 8 ]
        [ "$ELAPSED" -ge $(( (1 + grace) * 1000 )) ]
        # Within the timeout, the grace and a second; more on a loaded machine.
        [ "$ELAPSED" -lt $(( (1 + grace + 3) * 1000 )) ]
        [[ "$errors" == "orvand: command not ready after 1 s"$'\n'"orvand: child "*" still running $grace s after SIGTERM: sent SIGKILL" ]]
        pid_files_gone
        [ -z "$(pids_running "sleep $MARK")" ]
        wait_until 2 nothing_left
    done <<'EOF'
supervised|--kill-after=1|1
supervised||5
direct||5
direct|--kill-after=2|2
EOF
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
# Only root and the command's user can reach the socket at all.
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

@test "READY=1 counts from root and the command's user only; nobody else can send it" {
    require_notify
    [ "$(id -u)" -eq 0 ] || skip "needs root to send as other users"
    getent passwd nobody >/dev/null && getent passwd daemon >/dev/null ||
        skip "no users nobody and daemon"
    local mode user sender expected invoker pid socket send sent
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
            send=(as_uid "$sender" "${send[@]}")
        sent=0
        NOTIFY_SOCKET=$socket "${send[@]}" || sent=$?
        exit_within $((timeout + 5)) "$invoker"
        echo "$mode, command as $user, READY=1 from $sender: send status $sent, status $status: $(cat "$TEST_DIR/stderr")"
        [ "$status" -eq "$expected" ]
        # Refused at the send, not merely ignored.
        if [ "$expected" -eq 0 ]; then [ "$sent" -eq 0 ]; else [ "$sent" -ne 0 ]; fi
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

@test "later children get a fresh pipe on the same descriptor and a fresh socket at the same path" {
    require_notify
    # shellcheck disable=SC2046
    orvand_start $(mode_options supervised) -r --ready-fd=5 --ready-notify \
        sh -c "systemd-notify --ready; exec sleep $MARK"
    [ "$status" -eq 0 ]
    track_supervisor "$SUP_PID_FILE"
    local first second first_pipe socket
    first=$(cat "$CHILD_PID_FILE")
    first_pipe=$(readlink "/proc/$first/fd/5")
    socket=$(environ_of "$first" NOTIFY_SOCKET)
    [[ "$first_pipe" == pipe:* ]]
    [[ "$socket" == /*/notify ]]
    # Ready: the socket is gone, its directory stays.
    file_absent "$socket"
    [ -d "${socket%/notify}" ]
    kill -KILL "$first"
    pid_written "$CHILD_PID_FILE" 5 "$first"
    second=$WRITTEN
    wait_until 5 running_exactly "sleep $MARK"
    [[ "$(readlink "/proc/$second/fd/5")" == pipe:* ]]
    [ "$(readlink "/proc/$second/fd/5")" != "$first_pipe" ]
    [ "$(environ_of "$second" NOTIFY_SOCKET)" = "$socket" ]
    [ "$(fds_of "$second")" = "0 1 2 5 " ]
    # Its own READY=1 reached a socket of its own, gone once ready.
    wait_until 5 file_absent "$socket"
    kill -TERM "$SUP"
    wait_until 5 pid_files_gone
    file_absent "${socket%/notify}"
}

@test "a later child that is late keeps running; only its socket is closed, at the timeout" {
    require_notify
    # The first child says it is ready, in time also on a loaded machine;
    # the next one never does.
    # shellcheck disable=SC2046
    orvand_start $(mode_options supervised) -r --ready-notify --ready-timeout=4 \
        sh -c "if [ ! -e '$TEST_DIR/first' ]; then : > '$TEST_DIR/first'; systemd-notify --ready; fi; exec sleep $MARK"
    [ "$status" -eq 0 ]
    track_supervisor "$SUP_PID_FILE"
    local first second socket
    first=$(cat "$CHILD_PID_FILE")
    socket=$(environ_of "$first" NOTIFY_SOCKET)
    kill -KILL "$first"
    pid_written "$CHILD_PID_FILE" 5 "$first"
    second=$WRITTEN
    wait_until 5 [ -S "$socket" ]
    # Gone once the timeout has passed, with the child left to run.
    wait_until 15 file_absent "$socket"
    # A stop would have come with it, and ended the child at once.
    if wait_until 1 process_gone "$second"; then echo "the late child was stopped"; return 1; fi
    [ "$(cat "$CHILD_PID_FILE")" = "$second" ]
    kill -TERM "$SUP"
    wait_until 5 pid_files_gone
}

@test "run by another user than root, the socket's directory is made in TMPDIR when it fits, else in /tmp" {
    require_notify
    [ "$(id -u)" -eq 0 ] || skip "needs root to run orvand as nobody"
    getent passwd nobody >/dev/null || skip "no user nobody"
    chmod 755 "$TEST_DIR"
    local own=$TEST_DIR/own long
    [ "${#own}" -le 86 ] || skip "the test directory's path leaves no room for a socket's"
    mkdir "$own"
    chown nobody: "$own"
    # Too long for the socket's path: /tmp/orvand-e2e.XXXXXX/own/ and 70.
    long=$own/$(printf 'x%.0s' {1..70})
    mkdir "$long"
    chown nobody: "$long"
    # Each case: mode | TMPDIR (- for none; MISSING does not exist, ROOTS
    # is root's, 0755) | the base expected.
    local mode tmpdir base socket dir
    while IFS='|' read -r mode tmpdir base; do
        MARK=$(unique_duration)
        rm -f "$own/socket" "$own/sup.pid"
        local env=(env -u TMPDIR)
        tmpdir=${tmpdir//LONG/$long}
        tmpdir=${tmpdir//MISSING/$own/missing}
        tmpdir=${tmpdir//ROOTS/$TEST_DIR}
        [ "$tmpdir" = - ] || env=(env TMPDIR="${tmpdir//OWN/$own}")
        local sup=()
        [ "$mode" = direct ] || sup=(-P "$own/sup.pid")
        as_uid nobody "${env[@]}" \
            "$ORVAND" "${sup[@]}" --ready-notify \
            sh -c "echo \"\$NOTIFY_SOCKET\" > '$own/socket'; systemd-notify --ready; exec sleep $MARK" \
            </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr" || { cat "$TEST_DIR/stderr"; return 1; }
        track_running "sleep $MARK"
        socket=$(cat "$own/socket")
        dir=${socket%/notify}
        echo "$mode, TMPDIR $tmpdir: $socket"
        [[ "$dir" == "${base//OWN/$own}"/orvand.?????? ]]
        if [ "$mode" = direct ] && [ "$base" = OWN ]; then
            # Where nobody else can create names, gone with the caller.
            file_absent "$dir"
            kill -TERM "$(pids_running "sleep $MARK")"
            continue
        fi
        [ "$(stat -c '%a %U' "$dir")" = "700 nobody" ]
        wait_until 5 file_absent "$socket"
        if [ "$mode" = direct ]; then
            kill -TERM "$(pids_running "sleep $MARK")"
            # Left, empty, for the command that outlives the caller.
            [ -d "$dir" ]
            rmdir "$dir"
        else
            track_supervisor "$own/sup.pid"
            stop_supervisor 5
            file_absent "$dir"
        fi
    done <<'EOF'
supervised|OWN|OWN
supervised|-|/tmp
supervised|relative|/tmp
direct|LONG|/tmp
direct|OWN|OWN
supervised|MISSING|/tmp
direct|ROOTS|/tmp
EOF
    # A command that cannot be executed has nothing to send: nothing of
    # the socket is left.
    run as_uid nobody env TMPDIR="$own" "$ORVAND" --ready-notify "/nonexistent-$MARK" </dev/null
    [ "$status" -eq 1 ]
    [ -z "$(find "$own" -name 'orvand.*')" ]
}

@test "as root with a read-only /run, the socket's directory is made in /tmp" {
    require_notify
    [ "$(id -u)" -eq 0 ] || skip "needs root to mount"
    command -v unshare >/dev/null || skip "unshare is not installed"
    local mode socket dir
    for mode in direct supervised; do
        MARK=$(unique_duration)
        rm -f "$TEST_DIR/socket"
        status=0
        # shellcheck disable=SC2046
        unshare --mount sh -c 'mount --bind /run /run && mount -o remount,bind,ro /run && exec "$@"' sh \
            "$ORVAND" $(mode_options "$mode") --ready-notify \
            sh -c "echo \"\$NOTIFY_SOCKET\" > '$TEST_DIR/socket'; systemd-notify --ready; exec sleep $MARK" \
            </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr" || status=$?
        track_running "sleep $MARK"
        echo "$mode: status $status, $(cat "$TEST_DIR/stderr")"
        [ "$status" -eq 0 ]
        socket=$(cat "$TEST_DIR/socket")
        dir=${socket%/notify}
        [[ "$dir" == /tmp/orvand.?????? ]]
        [ "$(stat -c '%a %U' "$dir")" = "700 root" ]
        if [ "$mode" = direct ]; then
            kill -TERM "$(pids_running "sleep $MARK")"
            rmdir "$dir"
        else
            track_supervisor "$SUP_PID_FILE"
            stop_supervisor 5
            file_absent "$dir"
        fi
    done
}

@test "a direct run's directory is removed where nobody else can create names, else left; a later send fails at once" {
    require_notify
    [ "$(id -u)" -eq 0 ] || skip "needs root to run orvand as nobody"
    getent passwd nobody >/dev/null || skip "no user nobody"
    chmod 755 "$TEST_DIR"
    local own=$TEST_DIR/own
    mkdir "$own"
    chown nobody: "$own"
    # Each case: TMPDIR (- for none) | options | what the command does
    # after it wrote its socket's path | status | whether the directory
    # is left.
    local tmpdir options action want left socket dir
    while IFS='|' read -r tmpdir options action want left; do
        rm -f "$own/socket"
        local env=(env -u TMPDIR)
        [ "$tmpdir" = - ] || env=(env TMPDIR="$own")
        status=0
        # shellcheck disable=SC2086
        as_uid nobody "${env[@]}" "$ORVAND" --ready-notify $options \
            sh -c "echo \"\$NOTIFY_SOCKET\" > '$own/socket'; $action" \
            </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr" || status=$?
        track_running "sleep $MARK"
        socket=$(cat "$own/socket")
        dir=${socket%/notify}
        echo "TMPDIR $tmpdir, $action: status $status, $dir"
        [ "$status" -eq "$want" ]
        if [ "$left" = left ]; then
            [ "$(stat -c '%a %U' "$dir")" = "700 nobody" ]
            [ -z "$(ls -A "$dir")" ]
        else
            file_absent "$dir"
        fi
        if [ "$want" -eq 0 ]; then
            # The command's later word reaches nothing, and says so at once.
            run as_uid nobody env NOTIFY_SOCKET="$socket" timeout 5 systemd-notify STATUS=later
            [ "$status" -eq 1 ]
            kill -TERM "$(pids_running "sleep $MARK")"
            wait_until 5 none_running "sleep $MARK"
        fi
        [ "$left" = gone ] || rmdir "$dir"
    done <<EOF
-||systemd-notify --ready; exec sleep $MARK|0|left
-||exit 3|9|left
OWN||systemd-notify --ready; exec sleep $MARK|0|gone
OWN||exit 3|9|gone
OWN|--ready-timeout=1|exec sleep $MARK|8|gone
EOF
}

@test "a later child whose socket cannot be made runs without one; the supervisor goes on and ends cleanly" {
    require_notify
    local way first second socket
    for way in kernel reader; do
        notify_way "$way"
        MARK=$(unique_duration)
        rm -f "$TEST_DIR/first"
        # The first child, once ready, takes the socket's path for itself
        # when the socket is gone: the next bind there fails.
        # shellcheck disable=SC2046
        orvand_start $(mode_options supervised) -r --ready-notify --ready-timeout=4 \
            sh -c "if [ -e '$TEST_DIR/first' ]; then exec sleep $MARK; fi
                   : > '$TEST_DIR/first'; systemd-notify --ready
                   for i in \$(seq 100); do [ -S \"\$NOTIFY_SOCKET\" ] || break; sleep 0.1; done
                   mkdir \"\$NOTIFY_SOCKET\""
        notify_way kernel
        echo "$way: status $status, $errors"
        [ "$status" -eq 0 ]
        track_supervisor "$SUP_PID_FILE"
        wait_until 15 running_exactly "sleep $MARK"
        second=$(pids_running "sleep $MARK")
        socket=$(environ_of "$second" NOTIFY_SOCKET)
        [ -d "$socket" ]
        process_alive "$SUP"
        [ "$(cat "$CHILD_PID_FILE")" = "$second" ]
        # Past its readiness time it is left to run, as any later child.
        if wait_until 6 process_gone "$second"; then echo "the child was stopped"; return 1; fi
        kill -TERM "$SUP"
        wait_until 5 pid_files_gone
        rm -r "${socket%/notify}"
    done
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
