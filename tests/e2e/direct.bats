#!/usr/bin/env bats
# Direct launch: orvand detaches and becomes the command. The caller's exit
# status says whether the command was started.

load common

setup() {
    common_setup
    errors=""
    MARK=$(unique_duration)
    MARK2=$(unique_duration)
    EXTRA_USER=""
}

teardown() {
    track_running "sleep $MARK"
    track_running "sleep $MARK2"
    common_teardown
    if [ -n "$EXTRA_USER" ]; then
        userdel "$EXTRA_USER" 2>/dev/null || true
    fi
}

@test "orvand sleep: returns 0 while sleep runs detached as the process itself" {
    orvand_start sleep "$MARK"
    [ "$status" -eq 0 ]
    [ ! -s "$TEST_DIR/stderr" ]
    # The command has been executed by the time the caller returns.
    local pid
    pid=$(pids_running "sleep $MARK")
    [ -n "$pid" ]
    track_pid $pid
    [ "$(cat "/proc/$pid/comm")" = sleep ]
    process_alive "$pid"
    # Not a child of this shell, and nothing of orvand stays around it.
    [ "$(status_field "$pid" PPid)" != "$BASHPID" ]
    [ "$(status_field "$pid" PPid)" != "$$" ]
    [ -z "$(child_of "$pid")" ]
    # Session leader (and process group leader) without a terminal.
    [ "$(stat_field "$pid" 4)" = "$pid" ]
    [ "$(stat_field "$pid" 3)" = "$pid" ]
    [ "$(stat_field "$pid" 5)" = 0 ]
}

@test "the command leaves the caller's controlling terminal behind" {
    command -v script >/dev/null || skip "script(1) is not installed"
    # script gives orvand a terminal of its own as controlling terminal.
    without_runner_fds timeout 20 script -qec "$ORVAND -f sleep $MARK; echo rc=\$?" /dev/null \
        </dev/null >"$TEST_DIR/script.out" 2>&1 || true
    cat "$TEST_DIR/script.out"
    grep -q 'rc=' "$TEST_DIR/script.out" || skip "script(1) cannot get a terminal here"
    grep -q 'rc=0' "$TEST_DIR/script.out"
    local pid
    pid=$(the_marked_sleep)
    [ "$(stat_field "$pid" 5)" = 0 ]
    [ "$(stat_field "$pid" 4)" = "$pid" ]
}

# Each case: options | expected cwd (CALLER = the caller's) | streams
# (CALLER = the caller's files, NULL = /dev/null). SELF is the caller's
# user name: -u takes the way through a copy of orvand, which puts the
# streams of -f in place only just before the exec.
placement_cases() {
    cat <<'EOF'
|CALLER|CALLER
-c|/|CALLER
-f|CALLER|NULL
-c -f|/|NULL
--change-dir --close-fds|/|NULL
-u SELF|CALLER|CALLER
-f -u SELF|CALLER|NULL
-c -f -u SELF|/|NULL
EOF
}

@test "working directory and streams as -c and -f say" {
    local opts cwd streams pid status fd expected
    mkdir "$TEST_DIR/work"
    : >"$TEST_DIR/in"
    while IFS='|' read -r opts cwd streams; do
        MARK=$(unique_duration)
        opts=${opts//SELF/$(id -un)}
        status=0
        (cd "$TEST_DIR/work" && without_runner_fds "$ORVAND" $opts sleep "$MARK") \
            <"$TEST_DIR/in" >"$TEST_DIR/out" 2>"$TEST_DIR/err" || status=$?
        echo "options: '$opts'"
        [ "$status" -eq 0 ]
        pid=$(the_marked_sleep)
        [ "$cwd" = CALLER ] && cwd=$TEST_DIR/work
        [ "$(readlink "/proc/$pid/cwd")" = "$cwd" ]
        for fd in 0 1 2; do
            expected=/dev/null
            if [ "$streams" = CALLER ]; then
                case $fd in 0) expected=$TEST_DIR/in ;; 1) expected=$TEST_DIR/out ;; 2) expected=$TEST_DIR/err ;; esac
            fi
            [ "$(readlink "/proc/$pid/fd/$fd")" = "$expected" ]
        done
        # Nothing else open: no report pipe, no /dev/null left over.
        [ "$(fds_of "$pid")" = "0 1 2 " ]
        kill -KILL "$pid"
    done < <(placement_cases)
}

@test "-H, -t, -m and -u ask for no supervisor: the command is the detached process" {
    local opts pid
    # -u names the caller's own user, so that it switches to nobody else.
    for opts in "-H" "-t title" "-m 0" "-m 1" "-u $(id -un)" \
        "--sighup --title=x --output-mask=2 --user=$(id -un)"; do
        MARK=$(unique_duration)
        orvand_start $opts sleep "$MARK"
        echo "options: $opts -> $status, $errors"
        [ "$status" -eq 0 ]
        [ -z "$errors" ]
        pid=$(the_marked_sleep)
        # The session leader is the command itself, with nothing below it.
        [ "$(stat_field "$pid" 4)" = "$pid" ]
        [ "$(cat "/proc/$pid/comm")" = sleep ]
        [ -z "$(child_of "$pid")" ]
        kill -KILL "$pid"
    done
}

@test "-u nobody: identity and environment of the user" {
    [ "$(id -u)" -eq 0 ] || skip "needs root to switch users"
    getent passwd nobody >/dev/null || skip "no user nobody"
    local uid gid home shell groups pid
    IFS=: read -r _ _ uid gid _ home shell < <(getent passwd nobody)
    groups=$(id -G nobody | tr ' ' '\n' | sort -n | tr '\n' ' ')
    status=0
    USER=root LOGNAME=root HOME=/root SHELL=/bin/bash \
        without_runner_fds "$ORVAND" -u nobody sleep "$MARK" \
        </dev/null >"$TEST_DIR/out" 2>"$TEST_DIR/err" || status=$?
    [ "$status" -eq 0 ]
    [ ! -s "$TEST_DIR/err" ]
    pid=$(the_marked_sleep)
    # Real, effective, saved and file-system ids alike.
    [ "$(awk '$1 == "Uid:" {print $2, $3, $4, $5}' "/proc/$pid/status")" = "$uid $uid $uid $uid" ]
    [ "$(awk '$1 == "Gid:" {print $2, $3, $4, $5}' "/proc/$pid/status")" = "$gid $gid $gid $gid" ]
    [ "$(awk '$1 == "Groups:" {for (i = 2; i <= NF; i++) print $i}' "/proc/$pid/status" | sort -n | tr '\n' ' ')" = "$groups" ]
    tr '\0' '\n' <"/proc/$pid/environ" >"$TEST_DIR/environ"
    grep -qx "USER=nobody" "$TEST_DIR/environ"
    grep -qx "LOGNAME=nobody" "$TEST_DIR/environ"
    grep -qx "HOME=$home" "$TEST_DIR/environ"
    grep -qx "SHELL=$shell" "$TEST_DIR/environ"
    # Each set once, not appended beside the old values.
    [ "$(grep -c '^USER=' "$TEST_DIR/environ")" -eq 1 ]
    [ "$(grep -c '^HOME=' "$TEST_DIR/environ")" -eq 1 ]
}

@test "-u run by another user than root: its own uid with a group it does not hold is refused as another user is" {
    [ "$(id -u)" -eq 0 ] || skip "needs root to run orvand as nobody"
    getent passwd nobody >/dev/null || skip "no user nobody"
    getent passwd daemon >/dev/null || skip "no user daemon"
    local uid gid form want
    uid=$(id -u nobody)
    gid=$(id -g nobody)
    # Each case: -u's argument | the status expected.
    while read -r form want; do
        MARK=$(unique_duration)
        status=0
        as_uid nobody "$ORVAND" -u "$form" sleep "$MARK" \
            </dev/null >"$TEST_DIR/out" 2>"$TEST_DIR/err" || status=$?
        echo "-u $form: status $status, $(cat "$TEST_DIR/err")"
        [ "$status" -eq "$want" ]
        if [ "$want" -eq 0 ]; then
            [ ! -s "$TEST_DIR/err" ]
            [ "$(awk '$1 == "Gid:" {print $2, $3, $4, $5}' "/proc/$(the_marked_sleep)/status")" = "$gid $gid $gid $gid" ]
        else
            [ "$(cat "$TEST_DIR/err")" = "orvand: failed to set user environment" ]
        fi
    done <<EOF
daemon 1
$uid:0 1
$uid:$gid 0
EOF
}

@test "-u with a user whose shell field is empty: SHELL=/bin/sh" {
    [ "$(id -u)" -eq 0 ] || skip "needs root to add a user"
    command -v useradd >/dev/null || skip "useradd is not installed"
    EXTRA_USER="orvt$RANDOM$RANDOM"
    EXTRA_USER=${EXTRA_USER:0:30}
    useradd -M -N -d /nonexistent-home -s '' "$EXTRA_USER" ||
        skip "cannot add a user here"
    [ "$(getent passwd "$EXTRA_USER" | cut -d: -f7)" = "" ] ||
        skip "useradd filled in a shell"
    local pid
    orvand_start -u "$EXTRA_USER" sleep "$MARK"
    [ "$status" -eq 0 ]
    pid=$(the_marked_sleep)
    [ "$(status_field "$pid" Uid)" = "$(id -u "$EXTRA_USER")" ]
    tr '\0' '\n' <"/proc/$pid/environ" >"$TEST_DIR/environ"
    grep -qx "SHELL=/bin/sh" "$TEST_DIR/environ"
    grep -qx "HOME=/nonexistent-home" "$TEST_DIR/environ"
    grep -qx "USER=$EXTRA_USER" "$TEST_DIR/environ"
    grep -qx "LOGNAME=$EXTRA_USER" "$TEST_DIR/environ"
}

# Each case: arguments | message after "orvand: " (PATH is $TEST_DIR/bin
# first, DIR stands for $TEST_DIR, SELF for the caller's user name). The
# cases with -u or a readiness option take the way through a copy of
# orvand; the others the short one, where the background process shares
# the invoker's memory until its exec.
start_failure_cases() {
    cat <<'EOF'
-u no-such-user-orvand sleep MARK|unknown user: no-such-user-orvand
-c -u no-such-user-orvand sleep MARK|unknown user: no-such-user-orvand
/nonexistent|/nonexistent: No such file or directory
/nonexistent arg -x|/nonexistent: No such file or directory
no-such-command-orvand|no-such-command-orvand: No such file or directory
DIR/bin/not-executable|DIR/bin/not-executable: Permission denied
not-executable|not-executable: Permission denied
-c DIR/bin|DIR/bin: Permission denied
-u SELF no-such-command-orvand|no-such-command-orvand: No such file or directory
-u SELF DIR/bin/not-executable|DIR/bin/not-executable: Permission denied
--ready-fd=5 no-such-command-orvand|no-such-command-orvand: No such file or directory
--ready-notify DIR/bin/not-executable|DIR/bin/not-executable: Permission denied
EOF
}

# The same as root, for a user who cannot reach the program: it lies in a
# directory only root may search.
start_failure_cases_as_root() {
    cat <<'EOF'
-u nobody DIR/private/sleep MARK|DIR/private/sleep: Permission denied
-u nobody --ready-fd=5 DIR/private/sleep MARK|DIR/private/sleep: Permission denied
EOF
}

# expect_start_failures CASES: runs each case of the table that the
# function CASES prints as it is, with -f and with -c -f: status 1, and the
# message once on the caller's stderr (the caller is still there when the
# start fails; -f is only about the background process's streams).
expect_start_failures() {
    mkdir -p "$TEST_DIR/bin"
    printf '#!/bin/sh\nsleep %s\n' "$MARK" >"$TEST_DIR/bin/not-executable"
    chmod 0644 "$TEST_DIR/bin/not-executable"
    local args message detach
    while IFS='|' read -r args message; do
        args=${args//MARK/$MARK}
        args=${args//SELF/$(id -un)}
        for detach in "" "-f" "-c -f"; do
            PATH="$TEST_DIR/bin:$PATH" orvand_start $detach ${args//DIR/$TEST_DIR}
            echo "args: $detach $args -> $status, stderr: $errors"
            [ "$status" -eq 1 ]
            [ "$errors" = "orvand: ${message//DIR/$TEST_DIR}" ]
            [ ! -s "$TEST_DIR/stdout" ]
        done
    done < <("$1")
    [ -z "$(pids_running "sleep $MARK")" ]
}

@test "a command that cannot be started: status 1 and the message once in the caller, also with -f" {
    expect_start_failures start_failure_cases
}

@test "-u: a program the user cannot reach: status 1 and the message once in the caller, also with -f" {
    [ "$(id -u)" -eq 0 ] || skip "needs root to switch users"
    getent passwd nobody >/dev/null || skip "no user nobody"
    mkdir -m 0700 "$TEST_DIR/private"
    cp "$(command -v sleep)" "$TEST_DIR/private/sleep"
    expect_start_failures start_failure_cases_as_root
}

# The exec runs a file without "#!" through /bin/sh, with the arguments
# copied on the stack of the process that executes it: a long argument
# vector needs far more stack there than the exec itself.
@test "a script without #! and 100000 arguments runs, and the caller gets 0" {
    printf 'echo "$#" > "%s/ran"\nexec sleep %s\n' "$TEST_DIR" "$MARK" >"$TEST_DIR/script"
    chmod 0755 "$TEST_DIR/script"
    local args
    mapfile -t args < <(seq 1 100000)
    orvand_start "$TEST_DIR/script" "${args[@]}"
    [ "$status" -eq 0 ]
    [ -z "$errors" ]
    wait_until 5 file_has_content "$TEST_DIR/ran"
    [ "$(cat "$TEST_DIR/ran")" = 100000 ]
    the_marked_sleep >/dev/null
}

@test "a command name without a slash is searched in PATH" {
    mkdir "$TEST_DIR/bin" "$TEST_DIR/work"
    # The same name in the working directory must not be the one run.
    printf '#!/bin/sh\necho cwd > "%s/ran"\n' "$TEST_DIR" >"$TEST_DIR/work/orvand-probe"
    printf '#!/bin/sh\necho path "$@" > "%s/ran"\nexec sleep %s\n' "$TEST_DIR" "$MARK" \
        >"$TEST_DIR/bin/orvand-probe"
    chmod 0755 "$TEST_DIR/bin/orvand-probe" "$TEST_DIR/work/orvand-probe"
    status=0
    (cd "$TEST_DIR/work" && PATH="$TEST_DIR/bin:$PATH" without_runner_fds "$ORVAND" orvand-probe one two) \
        </dev/null >"$TEST_DIR/out" 2>"$TEST_DIR/err" || status=$?
    [ "$status" -eq 0 ]
    [ ! -s "$TEST_DIR/err" ]
    wait_until 5 file_has_content "$TEST_DIR/ran"
    [ "$(cat "$TEST_DIR/ran")" = "path one two" ]
    the_marked_sleep >/dev/null
}

# Each case: mode options | signals the invoker ignores.
signal_cases() {
    cat <<'EOF'
|
|INT
|HUP TERM
|INT QUIT PIPE USR1
-o OUT|
-o OUT|INT
-o OUT|HUP TERM PIPE
-o OUT -r|CHLD INT
EOF
}

@test "the command gets the invoker's signal state, with SIGHUP and SIGTERM at default" {
    # SIGHUP is bit 0 and SIGTERM bit 14 of the masks.
    local hup_term=$(( (1 << 0) | (1 << 14) ))
    local opts traps pid base_ign base_blk ign blk
    while IFS='|' read -r opts traps; do
        MARK=$(unique_duration)
        # What a program started by the same shell sees without orvand.
        without_runner_fds sh -c "trap '' $traps; exec cat /proc/self/status" \
            >"$TEST_DIR/base" </dev/null
        base_ign=$(signal_bits - SigIgn < "$TEST_DIR/base")
        base_blk=$(signal_bits - SigBlk < "$TEST_DIR/base")
        status=0
        without_runner_fds sh -c "trap '' $traps; exec \"\$0\" \"\$@\"" \
            "$ORVAND" ${opts//OUT/$TEST_DIR/out.log} sleep "$MARK" \
            </dev/null >"$TEST_DIR/out" 2>"$TEST_DIR/err" || status=$?
        echo "options: '$opts' ignored by the invoker: '$traps'"
        [ "$status" -eq 0 ]
        pid=$(the_marked_sleep)
        ign=$(signal_bits "$pid" SigIgn)
        blk=$(signal_bits "$pid" SigBlk)
        echo "SigIgn $ign (invoker $base_ign), SigBlk $blk (invoker $base_blk)"
        [ "$ign" -eq $(( base_ign & ~hup_term )) ]
        [ "$blk" -eq "$base_blk" ]
        # With supervision, the supervisor is the parent: stop it first so
        # that it does not start the command again.
        if [ -n "$opts" ]; then
            local supervisor
            supervisor=$(status_field "$pid" PPid)
            track_pid "$supervisor"
            kill -TERM "$supervisor"
            wait_until 10 process_gone "$supervisor"
        fi
        kill -KILL "$pid" 2>/dev/null || true
    done < <(signal_cases)
}

# Whether PID has set SIGHUP to be ignored (before that, SIGHUP would end
# it as any program), or has already ended.
ignores_hup_or_gone() {
    local ign
    ign=$(signal_bits "$1" SigIgn 2>/dev/null) || return 0
    process_gone "$1" || [ $(( ign & 1 )) -eq 1 ]
}

hup_then_gone() {
    kill -HUP "$1" 2>/dev/null || true
    process_gone "$1"
}

# hupped_start ARGS...: orvand ARGS... started as from a shell (stdout in
# TEST_DIR/out, stderr in TEST_DIR/err), sent SIGHUP from the moment it
# ignores it until it has ended; its exit status in status.
hupped_start() {
    in_background "$ORVAND" "$@" </dev/null >"$TEST_DIR/out" 2>"$TEST_DIR/err"
    local caller=$BACKGROUND
    wait_until 5 ignores_hup_or_gone "$caller"
    wait_until 10 hup_then_gone "$caller"
    exit_within 0 "$caller"
}

@test "SIGHUP while orvand starts does not end it" {
    # The caller waits ~100 ms for the holder of a locked, still empty pid
    # file; SIGHUP arrives in that time.
    command -v flock >/dev/null || skip "flock(1) is not installed"
    in_background flock "$TEST_DIR/held.pid" sleep "$MARK" </dev/null >/dev/null 2>&1
    wait_until 5 test -e "$TEST_DIR/held.pid"
    wait_until 5 running_exactly "sleep $MARK"
    track_running "sleep $MARK"

    hupped_start -p "$TEST_DIR/held.pid" sleep 1
    cat "$TEST_DIR/err"
    # Refused for the held file (status 3), not killed by SIGHUP (129).
    [ "$status" -eq 3 ]
    grep -q '^orvand: process already running' "$TEST_DIR/err"

    # And a start that goes through, with SIGHUP sent to the caller and
    # then to the detached supervisor.
    hupped_start -P "$TEST_DIR/sup.pid" sleep "$MARK2"
    [ "$status" -eq 0 ]
    local supervisor
    supervisor=$(cat "$TEST_DIR/sup.pid")
    track_pid "$supervisor"
    wait_until 5 running_exactly "sleep $MARK2"
    track_running "sleep $MARK2"
    kill -HUP "$supervisor"
    kill -HUP "$supervisor"
    # Still there to be stopped by SIGTERM, which removes its pid file.
    process_alive "$supervisor"
    kill -TERM "$supervisor"
    wait_until 10 file_absent "$TEST_DIR/sup.pid"
}

@test "-R alone selects supervision" {
    local opts pid supervisor
    for opts in "-R 5" "--restart-delay=0x10" "-c -f -R 7"; do
        MARK=$(unique_duration)
        orvand_start $opts sleep "$MARK"
        echo "options: $opts"
        [ "$status" -eq 0 ]
        pid=$(the_marked_sleep)
        supervisor=$(status_field "$pid" PPid)
        track_pid "$supervisor"
        [[ "$(cmdline_of "$supervisor")" == "orvand: "* ]]
        [ "$(cat "/proc/$supervisor/comm")" = orvand ]
        kill -TERM "$supervisor"
        wait_until 10 process_gone "$supervisor"
        wait_until 10 process_gone "$pid"
    done
}
