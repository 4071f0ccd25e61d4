#!/usr/bin/env bats
# Under a service manager: with NOTIFY_SOCKET set, a listener of the
# test's own (helpers/dgram_sink.cc, path and abstract names) gets
# MAINPID and READY=1 from the invoker once the run counts as started,
# STATUS at a restart or a give-up and STOPPING=1 at a stop from the
# supervisor, WATCHDOG=1 at half WATCHDOG_USEC only when asked of our pid;
# the command sees none of it, and a listener that does not read holds
# nothing.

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

# start_manager NAME [PAUSEFILE]: a notify listener on NAME (a path, or
# '@' and an abstract name), tracked, writing TEST_DIR/manager.NAME's
# last component: "PID MS DATAGRAM" a line. Returns once it is bound.
# The capture file's path in CAPTURE.
start_manager() {
    [ -x "$DGRAM_SINK" ] || skip "dgram_sink helper not built: $DGRAM_SINK"
    CAPTURE=$TEST_DIR/manager.${1##*[/@]}
    # Left by the last listener on it.
    rm -f "$CAPTURE"
    [[ $1 == @* ]] || rm -f "$1"
    in_background "$DGRAM_SINK" listen-notify "$1" "$CAPTURE" ${2:+"$2"}
    wait_until 5 socket_bound "$1"
}

# socket_bound NAME: some socket is bound to NAME (/proc/net/unix lists
# paths and abstract names alike, '@' for the NUL).
socket_bound() {
    awk -v name="$1" '$8 == name { found = 1 } END { exit !found }' /proc/net/unix
}

# A fresh abstract name, unique across parallel runs.
abstract_name() {
    echo "@orvand-test-$BASHPID-$RANDOM-$1"
}

# manager_lines CAPTURE TEXT: the lines of CAPTURE whose datagram is TEXT
# exactly, as "PID MS".
manager_lines() {
    # Through the environment: awk -v would take the \n of the capture's
    # escapes for a newline.
    TEXT=$2 awk '{ pid = $1; ms = $2; sub(/^[0-9]+ [0-9]+ /, "") }
        $0 == ENVIRON["TEXT"] { print pid, ms }' "$1" 2>/dev/null
}

# under_manager NAME ARGS...: orvand ARGS... with NOTIFY_SOCKET=NAME and
# the variables of MANAGER_VARS ("WATCHDOG_USEC=N WATCHDOG_PID=INVOKER",
# INVOKER standing for orvand's pid), in the background, as the service
# manager starts it: its pid, the invoker's, in INVOKER.
under_manager() {
    local name=$1
    shift
    # The shell's pid is orvand's: it execs env, which execs orvand.
    # shellcheck disable=SC2016 # expanded by that shell
    in_background sh -c 'v=$(echo "$1" | sed "s/INVOKER/$$/"); shift; exec env $v "$@"' \
        sh "${MANAGER_VARS:-}" NOTIFY_SOCKET="$name" "$ORVAND" "$@" \
        </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr"
    INVOKER=$BACKGROUND
}

# invoker_done SECONDS: the invoker has ended within SECONDS; its status
# in status, its stderr in errors.
invoker_done() {
    exit_within "$1" "$INVOKER" || { echo "the invoker still runs after $1 s"; return 1; }
    errors=$(cat "$TEST_DIR/stderr")
}

@test "READY=1 with MAINPID, from the invoker, once the run counts as started: path and abstract, supervised and direct" {
    command -v systemd-notify >/dev/null || skip "systemd-notify is not installed"
    # name | orvand options | the main pid: SUP the supervisor's, - the
    # command's
    local cases=(
        "supervised|-P SUP|SUP"
        "supervised --ready-fd|-P SUP -p CHILD --ready-fd=3|SUP"
        "supervised --ready-notify|-P SUP --ready-notify|SUP"
        "direct|-|-"
        "direct --ready-fd|--ready-fd=3|-"
    )
    local case name opts main kind socket say pid
    for kind in path abstract; do
        for case in "${cases[@]}"; do
            IFS='|' read -r name opts main <<< "$case"
            [ "$opts" = - ] && opts=
            opts=${opts//SUP/$SUP_PID_FILE}
            opts=${opts//CHILD/$CHILD_PID_FILE}
            echo "$kind, $name"
            rm -f "$SUP_PID_FILE" "$CHILD_PID_FILE" "$TEST_DIR/go" "$TEST_DIR/env"
            socket=$TEST_DIR/notify-$kind
            [ "$kind" = abstract ] && socket=$(abstract_name "$kind")
            start_manager "$socket"
            MARK=$(unique_duration)
            say=:
            case $opts in
            *--ready-fd*) say="echo ready >&3" ;;
            *--ready-notify*) say="systemd-notify --ready --no-block" ;;
            esac
            # shellcheck disable=SC2086 # the options are words
            under_manager "$socket" $opts sh -c \
                "env > '$TEST_DIR/env'; $(gated "$say"); exec sleep $MARK"
            if [ "$say" != : ]; then
                # Not before the command is ready: it runs, the invoker
                # waits, the manager has heard nothing.
                wait_until 10 file_has_content "$TEST_DIR/env"
                process_alive "$INVOKER"
                [ ! -s "$CAPTURE" ] || { cat "$CAPTURE"; return 1; }
            fi
            open_gate
            invoker_done 20
            [ "$status" -eq 0 ] || { echo "status $status: $errors"; return 1; }
            [ -z "$errors" ]
            if [ "$main" = SUP ]; then
                pid_written "$SUP_PID_FILE"
                pid=$WRITTEN
            else
                pid=$(the_process_running "sleep $MARK")
            fi
            # One datagram, the invoker's, naming the process that stays.
            wait_until 5 file_has_content "$CAPTURE"
            [ "$(manager_lines "$CAPTURE" "MAINPID=$pid\\nREADY=1" | cut -d' ' -f1)" = "$INVOKER" ] ||
                { echo "invoker $INVOKER, main $pid:"; cat "$CAPTURE"; return 1; }
            [ "$(line_count "$CAPTURE")" -eq 1 ]
            # The manager's variables are not the command's; its own
            # NOTIFY_SOCKET, with --ready-notify, is orvand's socket.
            ! grep -E '^(WATCHDOG_USEC|WATCHDOG_PID)=' "$TEST_DIR/env"
            if [[ $opts == *--ready-notify* ]]; then
                grep -q '^NOTIFY_SOCKET=.' "$TEST_DIR/env"
                ! grep -qxF "NOTIFY_SOCKET=$socket" "$TEST_DIR/env"
            else
                ! grep '^NOTIFY_SOCKET=' "$TEST_DIR/env"
            fi
            # A supervisor stops its child itself.
            kill -TERM "$pid"
            wait_until 10 process_gone "$pid"
            wait_until 10 nothing_left
            kill_tracked
        done
    done
}

# The command of the run has gone.
nothing_left() {
    ! pgrep -f -- "sleep $MARK" >/dev/null
}

@test "from the supervisor: STATUS at a restart and at a give-up, STOPPING=1 once at a stop, in a cycle or in the pause" {
    # name | orvand options | command | datagrams after READY, in order
    # and apart by ^,
    # once the supervisor has ended (a stop: the test sends SIGTERM when
    # the one before last has come); CHILD is the first child's pid
    local cases=(
        "restart, then a stop|-r -R 1|[ -e '$TEST_DIR/ran' ] && exec sleep \$MARK; : > '$TEST_DIR/ran'; exit 3|STATUS=child CHILD exited with status 3 after * s; restart in 1 s^STOPPING=1"
        "a stop in the pause|-r -R 30|exit 4|STATUS=child CHILD exited with status 4 after * s; restart in 30 s^STOPPING=1"
        "a give-up|-r -R 1 --give-up=2|exit 5|STATUS=child CHILD exited with status 5 after * s; restart in 1 s^STATUS=giving up after 2 quick runs"
    )
    local case name opts script want socket
    for case in "${cases[@]}"; do
        IFS='|' read -r name opts script want <<< "$case"
        echo "$name"
        rm -f "$TEST_DIR/ran"
        socket=$(abstract_name status)
        start_manager "$socket"
        MARK=$(unique_duration)
        # shellcheck disable=SC2086 # the options are words
        under_manager "$socket" -P "$SUP_PID_FILE" -p "$CHILD_PID_FILE" $opts \
            sh -c "MARK=$MARK; $script"
        invoker_done 10
        [ "$status" -eq 0 ] || { echo "status $status: $errors"; return 1; }
        track_supervisor "$SUP_PID_FILE"
        local first
        first=$(awk '$3 ~ /^MAINPID=/ { print; exit }' "$CAPTURE")
        [[ $first == "$INVOKER "*" MAINPID=$SUP\\nREADY=1" ]] || { cat "$CAPTURE"; return 1; }
        local -a wanted
        IFS='^' read -ra wanted <<< "$want"
        if [ "${wanted[-1]}" = STOPPING=1 ]; then
            wait_until 10 count_at_least "$CAPTURE" "${#wanted[@]}" || { cat "$CAPTURE"; return 1; }
            kill -TERM "$SUP"
            # A second request to stop is told of no more.
            kill -TERM "$SUP" 2>/dev/null || true
        fi
        wait_until 20 process_gone "$SUP" || { echo "the supervisor still runs"; cat "$CAPTURE"; return 1; }
        # Everything after READY came from the supervisor, in order.
        local got child
        child=$(awk '/exited with/ { for (i = 1; i <= NF; i++) if ($i == "STATUS=child") { print $(i + 1); exit } }' "$CAPTURE")
        got=$(awk -v sup="$SUP" 'NR > 1 { if ($1 != sup) print "from " $1 ":"; $1 = ""; $2 = ""; sub(/^  /, ""); print }' "$CAPTURE")
        local i=0 line
        while IFS= read -r line; do
            # shellcheck disable=SC2053 # the wanted text is a pattern
            [[ $line == ${wanted[i]//CHILD/$child} ]] || { echo "datagram $i: $line; wanted ${wanted[i]}"; echo "$got"; return 1; }
            i=$((i + 1))
        done <<< "$got"
        [ "$i" -eq "${#wanted[@]}" ] || { echo "$got"; return 1; }
        kill_tracked
    done
}

# ping_gaps CAPTURE PID: the milliseconds between PID's WATCHDOG=1 in a
# row, one a line.
ping_gaps() {
    awk -v pid="$2" '$1 == pid && $3 == "WATCHDOG=1" { if (last != "") print $2 - last; last = $2 }' "$1"
}

# gaps_at_least CAPTURE PID N: N gaps, N + 1 pings.
gaps_at_least() {
    [ "$(ping_gaps "$1" "$2" | wc -l)" -ge "$3" ]
}

@test "WATCHDOG=1 every half WATCHDOG_USEC, in a cycle and in the pause; never unless asked of orvand's pid, and then no wakeup" {
    # name | the manager's variables (INVOKER: orvand's pid) | command;
    # the first two ask for a watchdog
    local cases=(
        "asked, in a cycle|WATCHDOG_USEC=2000000 WATCHDOG_PID=INVOKER|exec sleep \$MARK"
        "asked, in the pause|WATCHDOG_USEC=2000000|exit 3"
        "asked of another pid|WATCHDOG_USEC=2000000 WATCHDOG_PID=1|exec sleep \$MARK"
        "not asked||exec sleep \$MARK"
    )
    local case name vars script i=0 socket
    local -a sups captures
    MARK=$(unique_duration)
    for case in "${cases[@]}"; do
        IFS='|' read -r name vars script <<< "$case"
        socket=$(abstract_name "watchdog$i")
        start_manager "$socket"
        captures[i]=$CAPTURE
        MANAGER_VARS=$vars under_manager "$socket" -P "$TEST_DIR/sup$i.pid" -r -R 4 \
            sh -c "MARK=$MARK; $script"
        invoker_done 10
        [ "$status" -eq 0 ] || { echo "$name: status $status: $errors"; return 1; }
        track_supervisor "$TEST_DIR/sup$i.pid"
        sups[i]=$SUP
        i=$((i + 1))
    done
    # The two not asked are idle from here on.
    wait_until 10 eval '[ "$(pids_running "sleep $MARK" | wc -l)" -eq 3 ]'
    local before2 before3
    before2=$(status_field "${sups[2]}" voluntary_ctxt_switches)
    before3=$(status_field "${sups[3]}" voluntary_ctxt_switches)
    # Three pings in a row from each supervisor asked, about a second
    # apart: not sooner (half the interval), and well before the
    # manager's deadline of two seconds. The times are the listener's
    # arrivals: on a loaded machine one ping taken late makes the gap
    # after it look shorter by as much, hence the 100 ms below.
    local gap
    for i in 0 1; do
        echo "${cases[i]%%|*}"
        wait_until 15 gaps_at_least "${captures[i]}" "${sups[i]}" 2 || { cat "${captures[i]}"; return 1; }
        for gap in $(ping_gaps "${captures[i]}" "${sups[i]}"); do
            [ "$gap" -ge 900 ] && [ "$gap" -lt 2000 ] || { cat "${captures[i]}"; return 1; }
        done
    done
    # The one in the pause was pinged across a restart.
    grep -q ' STATUS=child .* restart in 4 s$' "${captures[1]}"
    # Over those seconds, the others sent nothing and slept throughout.
    for i in 2 3; do
        echo "${cases[i]%%|*}"
        [ "$(line_count "${captures[i]}")" -eq 1 ] || { cat "${captures[i]}"; return 1; }
    done
    local after2 after3
    after2=$(status_field "${sups[2]}" voluntary_ctxt_switches)
    after3=$(status_field "${sups[3]}" voluntary_ctxt_switches)
    [ $((after2 - before2)) -le 2 ] && [ $((after3 - before3)) -le 2 ] ||
        { echo "wakeups: $((after2 - before2)), $((after3 - before3))"; return 1; }
}

@test "a manager that does not read, or is not there: the start, the pings and the stop go on, one warning each" {
    # name | NOTIFY_SOCKET | the warning
    local cases=(
        "a full queue|@FULL|orvand: sendto: Resource temporarily unavailable"
        "nobody at the path|$TEST_DIR/nobody|orvand: sendto: No such file or directory"
        "an unknown kind of address|vsock:2:999|orvand: NOTIFY_SOCKET=vsock:2:999: Address family not supported by protocol"
    )
    local case name socket warning
    for case in "${cases[@]}"; do
        IFS='|' read -r name socket warning <<< "$case"
        echo "$name"
        if [ "$socket" = @FULL ]; then
            socket=$(abstract_name full)
            : > "$TEST_DIR/pause"
            start_manager "$socket" "$TEST_DIR/pause"
            "$DGRAM_SINK" fill "$socket"
        fi
        rm -f "$SUP_PID_FILE"
        MARK=$(unique_duration)
        MANAGER_VARS=WATCHDOG_USEC=20000 under_manager "$socket" \
            -P "$SUP_PID_FILE" -r -R 1 sh -c "sleep 0.5; exit 3"
        invoker_done 10
        [ "$status" -eq 0 ] || { echo "status $status: $errors"; return 1; }
        track_supervisor "$SUP_PID_FILE"
        # Pings every 10 ms, each sent or given up at once.
        [[ $name == "an unknown"* ]] ||
            wait_until 10 eval '[ "$(status_field "$SUP" voluntary_ctxt_switches)" -gt 100 ]'
        stop_supervisor 5 || { echo "the supervisor still runs"; return 1; }
        # The invoker's warning and the supervisor's, not one per message.
        errors=$(cat "$TEST_DIR/stderr")
        case $name in
        "an unknown"*) [ "$errors" = "$warning" ] ;;
        *) [ "$errors" = "$warning"$'\n'"$warning" ] ;;
        esac || { echo "$errors"; return 1; }
        kill_tracked
    done
}

@test "a run that does not start tells the manager nothing: not ready in time, ended first, a held pid file" {
    # name | orvand options | command | the invoker's status
    local cases=(
        "not ready in time|-P SUP --ready-fd=3 --ready-timeout=1|exec sleep \$MARK|8"
        "ended before it was ready|-P SUP --ready-fd=3|exit 3|9"
        "direct, ended before it was ready|--ready-fd=3|exit 3|9"
        "a pid file held|-P HELD|exec sleep \$MARK|3"
    )
    local case name opts script want socket
    for case in "${cases[@]}"; do
        IFS='|' read -r name opts script want <<< "$case"
        echo "$name"
        opts=${opts//SUP/$SUP_PID_FILE}
        opts=${opts//HELD/$TEST_DIR/held.pid}
        if [[ $name == *held ]]; then
            start_supervisor "$TEST_DIR/held.pid" sleep 30
        fi
        socket=$(abstract_name failed)
        start_manager "$socket"
        MARK=$(unique_duration)
        # shellcheck disable=SC2086 # the options are words
        under_manager "$socket" $opts sh -c "MARK=$MARK; $script"
        invoker_done 20
        [ "$status" -eq "$want" ] || { echo "status $status: $errors"; return 1; }
        # Whatever it would have said was sent before its end.
        [ ! -s "$CAPTURE" ] || { cat "$CAPTURE"; return 1; }
        if [[ $name == *held ]]; then stop_supervisor 10; fi
        kill_tracked
    done
}

@test "--in-foreground: orvand is the main process throughout, READY=1 its own, without MAINPID: at the start, once ready, or just before the exec" {
    # name | orvand options | the command's word of readiness
    local cases=(
        "supervised|-P SUP|:"
        "supervised --ready-fd|-P SUP --ready-fd=3|echo ready >&3"
        "direct||:"
    )
    local case name opts say socket pid
    for case in "${cases[@]}"; do
        IFS='|' read -r name opts say <<< "$case"
        echo "$name"
        opts=${opts//SUP/$SUP_PID_FILE}
        rm -f "$TEST_DIR/go" "$TEST_DIR/env"
        socket=$(abstract_name foreground)
        start_manager "$socket"
        MARK=$(unique_duration)
        # shellcheck disable=SC2086 # the options are words
        MANAGER_VARS="WATCHDOG_USEC=400000 WATCHDOG_PID=INVOKER" under_manager "$socket" \
            --in-foreground $opts sh -c "env > '$TEST_DIR/env'; $(gated "$say"); exec sleep $MARK"
        wait_until 10 file_has_content "$TEST_DIR/env"
        if [ "$say" != : ]; then
            [ ! -s "$CAPTURE" ] || { cat "$CAPTURE"; return 1; }
        fi
        open_gate
        pid=$(the_process_running "sleep $MARK")
        wait_until 10 file_has_content "$CAPTURE"
        [ "$(head -n 1 "$CAPTURE" | cut -d' ' -f1,3-)" = "$INVOKER READY=1" ] || { cat "$CAPTURE"; return 1; }
        ! grep -E '^(NOTIFY_SOCKET|WATCHDOG_USEC|WATCHDOG_PID)=' "$TEST_DIR/env"
        if [ "$name" = direct ]; then
            # The command took orvand's place.
            [ "$pid" = "$INVOKER" ]
            kill -TERM "$pid"
            exit_within 10 "$INVOKER" || { echo "the command still runs"; return 1; }
        else
            # The pings come from the same process.
            wait_until 10 gaps_at_least "$CAPTURE" "$INVOKER" 1 || { cat "$CAPTURE"; return 1; }
            process_alive "$INVOKER"
            kill -TERM "$INVOKER"
            exit_within 10 "$INVOKER" || { echo "orvand still runs"; return 1; }
            [ "$status" -eq 0 ]
            manager_lines "$CAPTURE" STOPPING=1 | grep -q "^$INVOKER "
        fi
        ! grep -q MAINPID "$CAPTURE"
        wait_until 10 nothing_left
        kill_tracked
    done
}
