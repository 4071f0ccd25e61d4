#!/usr/bin/env bats
# orvand with the programs it is made to work with, using the files of
# examples/: logrotate rotating a live output file, rsyslogd filing relayed
# lines, start-stop-daemon through the example init script, and the
# systemd unit.

load common
load syslog

EXAMPLES=$ORVAND_SOURCE_DIR/examples

# reopened PID OLD NEW: PID has NEW open and no longer OLD.
reopened() {
    local paths
    paths=$(open_paths "$1")
    grep -qxF -- "$2" <<< "$paths" && return 1
    grep -qxF -- "$3" <<< "$paths"
}

# numbered_through_rotations LOG PIDFILE CONF OPTION: a supervisor (in SUP)
# relays numbered lines, as fast as the shell writes them, to LOG with
# OPTION, the way it follows a rotation; logrotate -f CONF rotates LOG three
# times, and after each round the supervisor writes to the new LOG and no
# longer to LOG.1 (until then its lines went on into the renamed one).
numbered_through_rotations() {
    local log=$1 pidfile=$2 conf=$3 option=$4 round
    start_supervisor "$pidfile" "$option" -o "$log" sh -c 'i=0; while :; do i=$((i + 1)); echo "$i"; done'
    wait_until 20 count_at_least "$log" 2000
    for round in 1 2 3; do
        run logrotate -f -s "$TEST_DIR/logrotate.state" "$conf"
        [ "$status" -eq 0 ] || { echo "round $round: $output"; return 1; }
        [ -e "$log.1" ]
        wait_until 20 reopened "$SUP" "$log.1" "$log" || {
            echo "round $round: not reopened:"; open_paths "$SUP"; return 1; }
        wait_until 20 count_at_least "$log" 2000
    done
}

# every_line_once_in_order LOG: LOG.3.gz, LOG.2.gz, LOG.1 and LOG together
# hold 1, 2, 3, ..., one a line, 8000 lines at least.
every_line_once_in_order() {
    local log=$1
    { zcat "$log.3.gz" "$log.2.gz"; cat "$log.1" "$log"; } > "$TEST_DIR/all"
    run awk 'NR != $0 { printf "line %d holds \"%s\"\n", NR, $0; bad = 1; exit }
             END { if (!bad) print NR }' "$TEST_DIR/all"
    [ "$status" -eq 0 ]
    [[ $output =~ ^[0-9]+$ ]] || { echo "$output"; return 1; }
    [ "$output" -ge 8000 ]
}

@test "logrotate with the example configuration: no line lost or duplicated across the rotated files" {
    command -v logrotate >/dev/null || skip "logrotate is not installed"
    local log=$TEST_DIR/app.log pidfile=$TEST_DIR/app.pid conf=$TEST_DIR/logrotate.conf
    sed -e "s|/var/log/example-daemon.log|$log|g" \
        -e "s|/run/example-daemon.pid|$pidfile|g" \
        -e "s|create 0600 root root|create 0600 $(id -un) $(id -gn)|" \
        "$EXAMPLES/logrotate.conf" > "$conf"
    grep -qF "$log {" "$conf"
    grep -qF "kill -HUP \"\$(cat $pidfile)\"" "$conf"

    numbered_through_rotations "$log" "$pidfile" "$conf" -H
    process_alive "$SUP"
    stop_supervisor 30
    [ ! -e "$pidfile" ]

    # rotate 4, compress, delaycompress: the oldest are compressed.
    [ -e "$log.3.gz" ] && [ -e "$log.2.gz" ] && [ -e "$log.1" ] && [ -e "$log" ]
    [ ! -e "$log.4.gz" ]
    local part
    for part in "$log.3.gz" "$log.2.gz"; do
        [ "$(zcat "$part" | wc -l)" -gt 0 ] || { echo "$part is empty"; return 1; }
    done
    [ -s "$log.1" ] && [ -s "$log" ]
    every_line_once_in_order "$log"
}

@test "logrotate with the example for --reopen-moved: no postrotate, no .backup, every line once" {
    command -v logrotate >/dev/null || skip "logrotate is not installed"
    local log=$TEST_DIR/app.log pidfile=$TEST_DIR/app.pid conf=$TEST_DIR/logrotate.conf
    sed -e "s|/var/log/example-daemon.log|$log|g" \
        -e "s|create 0600 root root|create 0600 $(id -un) $(id -gn)|" \
        "$EXAMPLES/logrotate-moved.conf" > "$conf"
    grep -qF "$log {" "$conf"
    [ "$(grep -v "^\s*#" "$conf" | grep -c -e postrotate -e copytruncate)" = 0 ]

    # No -H, no signal.
    numbered_through_rotations "$log" "$pidfile" "$conf" --reopen-moved
    stop_supervisor 30
    [ -z "$(find "$TEST_DIR" -name '*backup*')" ]
    [ -e "$log.3.gz" ] && [ -e "$log.2.gz" ] && [ -s "$log.1" ] && [ -s "$log" ]
    every_line_once_in_order "$log"
}

# A private rsyslogd: its own configuration, its own socket, its files.
start_rsyslogd() {
    command -v rsyslogd >/dev/null || skip "rsyslog is not installed"
    namespaces_usable || skip "mount namespaces are not available to this user"
    local dir=$TEST_DIR/rsyslog
    mkdir -p "$dir"
    SYSLOG_SOCKET=$TEST_DIR/rsyslog.sock
    cat > "$dir/rsyslog.conf" <<CONF
global(workDirectory="$dir")
module(load="imuxsock" SysSock.Use="off")
input(type="imuxsock" Socket="$SYSLOG_SOCKET" RateLimit.Interval="0")
template(name="tagged" type="string"
         string="%syslogfacility-text%.%syslogseverity-text% %syslogtag%%msg%\n")
local3.=info    action(type="omfile" file="$dir/local3-info.log" template="tagged")
local5.=err     action(type="omfile" file="$dir/local5-err.log" template="tagged")
daemon.=notice  action(type="omfile" file="$dir/daemon-notice.log" template="tagged")
*.*             action(type="omfile" file="$dir/all.log" template="tagged")
CONF
    rsyslogd -N1 -f "$dir/rsyslog.conf" > "$dir/check.out" 2>&1 || {
        cat "$dir/check.out"; return 1; }
    in_background rsyslogd -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" \
        < /dev/null > "$dir/rsyslogd.out" 2>&1
    wait_until 10 test -S "$SYSLOG_SOCKET" || { cat "$dir/rsyslogd.out"; return 1; }
}

# supervised_to_end NAME OPTIONS SCRIPT: orvand OPTIONS sh -c SCRIPT with
# /dev/log on rsyslogd's socket, to the end of the supervisor. Its pid in
# the variable NAME.
supervised_to_end() {
    # shellcheck disable=SC2086 # the options are words
    gated_run orv_syslog "$TEST_DIR/$1.pid" $2 "$3"
    printf -v "$1" %s "$SUP"
}

@test "rsyslogd files the relayed lines under the configured facility, priority and tag" {
    start_rsyslogd
    local a b c d
    supervised_to_end a "-l local3 -s info -T app-a" 'echo a1; echo a2 >&2; echo "a3 x"'
    supervised_to_end b "-l local5 -s err -T app-b -o $TEST_DIR/b.out" 'echo b1; echo b2'
    supervised_to_end c "-S" 'echo c1'
    supervised_to_end d "-l local3 -s debug -T app-d" 'echo d1'
    local dir=$TEST_DIR/rsyslog
    wait_until 20 count_at_least "$dir/all.log" 7 || { cat "$dir/all.log" "$dir/rsyslogd.out"; return 1; }

    diff - "$dir/local3-info.log" <<WANT
local3.info app-a[$a]: a1
local3.info app-a[$a]: a2
local3.info app-a[$a]: a3 x
WANT
    diff - "$dir/local5-err.log" <<WANT
local5.err app-b[$b]: b1
local5.err app-b[$b]: b2
WANT
    diff - "$dir/daemon-notice.log" <<WANT
daemon.notice orvand[$c]: c1
WANT
    diff - "$dir/all.log" <<WANT
local3.info app-a[$a]: a1
local3.info app-a[$a]: a2
local3.info app-a[$a]: a3 x
local5.err app-b[$b]: b1
local5.err app-b[$b]: b2
daemon.notice orvand[$c]: c1
local3.debug app-d[$d]: d1
WANT
    # syslog, then the file
    [ "$(cat "$TEST_DIR/b.out")" = "$(printf 'b1\nb2')" ]
}

# The example init script, with its settings given in the environment.
init_script() {
    without_runner_fds env ORVAND="$ORVAND" DAEMON="$TEST_DIR/daemon" DAEMON_ARGS="--foreground" \
        PIDFILE="$TEST_DIR/daemon.pid" CHILD_PIDFILE="$TEST_DIR/daemon-child.pid" \
        LOGFILE="$TEST_DIR/daemon.log" RESTART_DELAY=1 STOP_TIMEOUT=20 \
        sh "$EXAMPLES/orvand-init" "$@"
}

@test "the init script: start with orvand; status, reload and stop with start-stop-daemon through the pid file" {
    command -v start-stop-daemon >/dev/null || skip "start-stop-daemon is not installed"
    sh -n "$EXAMPLES/orvand-init"
    grep -q '^### BEGIN INIT INFO' "$EXAMPLES/orvand-init"
    cat > "$TEST_DIR/daemon" <<'DAEMON'
#!/bin/sh
echo "started $* as $$"
while :; do echo tick; sleep 0.1; done
DAEMON
    chmod +x "$TEST_DIR/daemon"
    local pidfile=$TEST_DIR/daemon.pid childfile=$TEST_DIR/daemon-child.pid log=$TEST_DIR/daemon.log

    run init_script status
    [ "$status" -eq 3 ] || { echo "$output"; return 1; }

    run init_script start
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
    track_supervisor "$pidfile"
    pid_written "$childfile" 20
    local child=$WRITTEN
    [ "$(child_of "$SUP")" = "$child" ]
    [ "$(cat "/proc/$SUP/comm")" = orvand ]
    wait_until 20 file_contains "$log" "started --foreground as $child"

    run init_script status
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
    [[ $output == *"running, supervisor pid $SUP"* ]]

    # A second start finds it running and starts nothing.
    run init_script start
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
    [[ $output == *"already running"* ]]
    [ "$(cat "$pidfile")" = "$SUP" ]
    [ "$(child_of "$SUP")" = "$child" ]

    # reload: the log file is reopened by its path.
    mv "$log" "$log.old"
    run init_script reload
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
    wait_until 20 file_contains "$log" tick
    process_alive "$child"

    run init_script stop
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
    # start-stop-daemon waited for the end of the supervisor, which ended
    # the daemon first and removed both pid files.
    process_gone "$SUP"
    wait_until 20 process_gone "$child"
    [ ! -e "$pidfile" ]
    [ ! -e "$childfile" ]
    [ -z "$(pgrep -f "$TEST_DIR/daemon")" ] || { pgrep -af "$TEST_DIR/daemon"; return 1; }

    run init_script status
    [ "$status" -eq 3 ] || { echo "$output"; return 1; }
    run init_script stop
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
}

@test "the init script stops a daemon that ignores SIGTERM: SIGKILL after KILL_AFTER, before start-stop-daemon's own" {
    command -v start-stop-daemon >/dev/null || skip "start-stop-daemon is not installed"
    cat > "$TEST_DIR/daemon" <<'DAEMON'
#!/bin/sh
trap '' TERM
echo "started as $$"
while :; do echo tick; sleep 0.1; done
DAEMON
    chmod +x "$TEST_DIR/daemon"
    local pidfile=$TEST_DIR/daemon.pid childfile=$TEST_DIR/daemon-child.pid
    export KILL_AFTER=1
    run init_script start
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
    track_supervisor "$pidfile"
    pid_written "$childfile" 20
    local child=$WRITTEN
    wait_until 20 file_contains "$TEST_DIR/daemon.log" "started as $child"
    local began
    began=$(date +%s%3N)
    run init_script stop
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
    # The supervisor's SIGKILL after 1 s ended it, not start-stop-daemon's
    # after its 20 s of TERM; it removed both pid files itself.
    local took=$(( $(date +%s%3N) - began ))
    [ "$took" -ge 1000 ] && [ "$took" -lt 5000 ] || { echo "stop took $took ms"; return 1; }
    process_gone "$SUP"
    wait_until 5 process_gone "$child"
    [ ! -e "$pidfile" ] && [ ! -e "$childfile" ]
}

@test "the systemd units: verified by systemd-analyze in a tree of their own, PIDFile= or Type=notify, KillMode=mixed, a stop timeout above --kill-after" {
    local units=("$EXAMPLES/orvand.service" "$EXAMPLES/orvand-notify.service")
    local unit
    for unit in "${units[@]}"; do
        echo "unit: $unit"
        check_unit "$unit"
    done
    grep -qx 'Type=notify' "$EXAMPLES/orvand-notify.service"
    grep -q -- ' --ready-notify ' "$EXAMPLES/orvand-notify.service"
    command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
    for unit in "${units[@]}"; do
        echo "unit: $unit"
        verify_unit "$unit"
    done
}

# check_unit FILE: a unit whose ExecStart= orvand takes: of Type=forking
# with the PIDFile= that orvand keeps, or of Type=notify without one; the
# stop signal for the supervisor alone, and time for --kill-after.
check_unit() {
    local unit=$1
    local type pidfile exec
    type=$(sed -n 's/^Type=//p' "$unit")
    pidfile=$(sed -n 's/^PIDFile=//p' "$unit")
    exec=$(sed -n 's/^ExecStart=//p' "$unit")
    case $type in
    forking)
        [ -n "$pidfile" ]
        [[ " $exec " == *" -P $pidfile "* ]] || { echo "ExecStart does not keep $pidfile: $exec"; return 1; } ;;
    notify) [ -z "$pidfile" ] ;;
    *) echo "Type=$type"; return 1 ;;
    esac
    grep -qx 'KillMode=mixed' "$unit"
    local kill_after stop_timeout
    kill_after=$(sed -n 's/.* --kill-after=\([0-9]*\) .*/\1/p' <<< "$exec")
    stop_timeout=$(sed -n 's/^TimeoutStopSec=//p' "$unit")
    [ -n "$kill_after" ] && [ "$stop_timeout" -gt "$kill_after" ] ||
        { echo "TimeoutStopSec=$stop_timeout, --kill-after=$kill_after"; return 1; }
    # The command line is one orvand takes: -h after the options exits 0
    # once every option has been read.
    local words
    read -ra words <<< "$exec"
    local options=("${words[@]:1}")
    local i
    for i in "${!options[@]}"; do
        [ "${options[i]}" = /usr/bin/example-daemon ] && break
    done
    run "$ORVAND" "${options[@]:0:i}" -h
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
}

# verify_unit FILE: systemd-analyze finds nothing to say about the unit,
# in a tree that holds the unit, orvand where the unit runs it, what
# ExecReload= runs and the standard targets and slices (systemd 252
# wants them: "Unit sysinit.target not found").
verify_unit() {
    local unit=$1 name root=$TEST_DIR/root
    name=$(basename "$unit")
    local unit_dir=$root/usr/lib/systemd/system
    mkdir -p "$unit_dir" "$root/etc/systemd/system" "$root/usr/sbin" "$root/bin"
    cp /usr/lib/systemd/system/*.target /usr/lib/systemd/system/*.slice "$unit_dir/"
    cp "$ORVAND" "$root/usr/sbin/orvand"
    cp /bin/kill "$root/bin/kill"
    cp "$unit" "$root/etc/systemd/system/$name"
    run systemd-analyze verify --root="$root" "$name"
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
    [[ $output != *"$name"* ]] || { echo "$output"; return 1; }
}

@test "start-stop-daemon --retry TERM/5/KILL/5 stops a shell wrapper whose program runs in the background" {
    command -v start-stop-daemon >/dev/null || skip "start-stop-daemon is not installed"
    local pidfile=$TEST_DIR/wrapper.pid childfile=$TEST_DIR/wrapper-child.pid
    # Reaped at once, so that start-stop-daemon sees the supervisor's end
    # when it comes.
    start_reaped_supervisor "$pidfile" -p "$childfile" -o "$TEST_DIR/out" \
        sh -c "(while echo tick; do sleep 0.1; done) & echo \$! > '$TEST_DIR/program'; wait"
    wait_until 10 file_has_content "$TEST_DIR/program"
    local program child
    program=$(cat "$TEST_DIR/program")
    child=$(cat "$childfile")
    track_pid "$program" "$child"
    wait_until 10 file_contains "$TEST_DIR/out" tick
    local began
    began=$(date +%s%3N)
    run start-stop-daemon --stop --retry TERM/5/KILL/5 --pidfile "$pidfile"
    [ "$status" -eq 0 ] || { echo "status $status: $output"; return 1; }
    # Well inside the first 5 s of the retry schedule: TERM alone did it.
    [ $(( $(date +%s%3N) - began )) -lt 4000 ] || { echo "took $(( $(date +%s%3N) - began )) ms"; return 1; }
    process_gone "$SUP" && process_gone "$child"
    wait_until 5 process_gone "$program"
    [ ! -e "$pidfile" ] && [ ! -e "$childfile" ]
}

# track_demo_processes: what the demo's output in $output names (the
# supervisor, its children) is ended by teardown, should the demo fail.
track_demo_processes() {
    local pid
    for pid in $(sed -n 's/.*supervisor pid \([0-9]*\):.*/\1/p; s/^child \([0-9]*\) .*/\1/p' <<< "$output"); do
        track_pid "$pid"
    done
}

@test "the demo script: output in a file, one restart, a stop by SIGTERM, nothing left" {
    run timeout 30 env TMPDIR="$TEST_DIR" sh "$EXAMPLES/demo.sh" "$ORVAND"
    track_demo_processes
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
    [[ $output == *"supervisor gone, pid files removed"* ]] || { echo "$output"; return 1; }
    [ "$(grep -c '^child [0-9]* starting$' <<< "$output")" -eq 2 ] || { echo "$output"; return 1; }
    grep -qx 'to stderr' <<< "$output"
    for pid in "${STARTED_PIDS[@]}"; do
        wait_until 5 process_gone "$pid"
    done
    # Its scratch directory is removed.
    run find "$TEST_DIR" -maxdepth 1 -name 'orvand-demo.*'
    [ -z "$output" ]
}

@test "make demo builds the program alone, says nothing of the build, and names the binary" {
    local tool
    for tool in make cmake ninja g++; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
    # A make of its own, not a job of the make that may run this suite.
    run timeout 300 env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL TMPDIR="$TEST_DIR" \
        make -C "$ORVAND_SOURCE_DIR" --no-print-directory demo BUILD="$TEST_DIR/build"
    track_demo_processes
    [ "$status" -eq 0 ] || { echo "$output"; return 1; }
    [ -x "$TEST_DIR/build/orvand" ]
    [ ! -e "$TEST_DIR/build/tests/unit_tests" ]
    [[ $output == *"supervisor gone, pid files removed"* ]] || { echo "$output"; return 1; }
    # Neither the configuration's checks nor the compiler's steps.
    if grep -E 'Performing Test|Failed|^-- |^\[[0-9]+/[0-9]+\]' <<< "$output"; then
        return 1
    fi
    [ "$(tail -n 1 <<< "$output")" = "== the program is $TEST_DIR/build/orvand; make install puts it in /usr/local/sbin" ]
}
