#!/usr/bin/env bats
# Time stamps in front of relayed lines (--stamp): the text of each
# format, its order and its distance from the wall clock, the pieces of
# long lines, the destinations that get stamps and those that do not, and
# a change of the local time zone while the supervisor runs.

load common
load syslog

# run_gated ARGS... SCRIPT: orvand -P TEST_DIR/sup.pid ARGS... sh -c SCRIPT,
# the script held until the supervisor is tracked (in SUP); returns when
# the supervisor has ended.
run_gated() {
    gated_run orv "$TEST_DIR/sup.pid" "$@"
}

# The moment a stamp of FORMAT stands for, in seconds since the epoch.
stamp_seconds() {
    case $1 in
    iso | utc) date -d "$2" +%s.%N ;;
    unix) echo "$2" ;;
    tai64n)
        # The label is 2^62 + 10 + the Unix second; then the nanoseconds.
        printf '%d.%09d\n' $((16#${2:1:16} - (1 << 62) - 10)) $((16#${2:17:8})) ;;
    esac
}

# within LOW X HIGH: LOW <= X < HIGH, as decimal numbers.
within() {
    awk -v l="$1" -v x="$2" -v h="$3" 'BEGIN { exit !(l <= x && x < h) }'
}

@test "each format: every line stamped in its shape, in order over a burst, within 1 s after its write" {
    # The first and last lines carry the time the child wrote them; a
    # burst larger than a pipe in between.
    local child='date +%s.%N; seq 1 5000; date +%s.%N'
    local format n=0
    for format in iso utc unix tai64n; do
        n=$((n + 1))
        local out=$TEST_DIR/out.$n
        # A zone of its own, so that iso shows an offset that is not UTC's.
        TZ=IST-5:30 run_gated --stamp="$format" -o "$out" "$child"
        [ "$(line_count "$out")" -eq 5002 ] || { echo "$format: $(line_count "$out") lines"; return 1; }
        local re
        re="^$(stamp_re "$format") "
        if grep -Evq "$re" "$out"; then
            echo "$format: not stamped as /$re/:"; grep -Ev "$re" "$out" | head -3; return 1
        fi
        if [ "$format" = iso ] && grep -vq '^[^ ]*+05:30 ' "$out"; then
            echo "iso: not in the zone of TZ:"; grep -v '^[^ ]*+05:30 ' "$out" | head -3; return 1
        fi
        # Fixed-width stamps of one zone sort as their moments do.
        cut -d' ' -f1 "$out" | LC_ALL=C sort -c || { echo "$format: out of order"; return 1; }
        cut -d' ' -f2- "$out" | sed -n '2,5001p' | cmp - <(seq 1 5000)
        local line stamp written
        for line in 1 5002; do
            read -r stamp written < <(sed -n "${line}p" "$out")
            # The stamp is cut to whole microseconds.
            within "$(awk -v w="$written" 'BEGIN { printf "%.6f", w - 0.000001 }')" \
                "$(stamp_seconds "$format" "$stamp")" \
                "$(awk -v w="$written" 'BEGIN { printf "%.6f", w + 1 }')" || {
                echo "$format: line $line written at $written, stamped $stamp"; return 1; }
        done
    done
}

@test "a tai64n stamp decoded by tai64nlocal gives the second the line was written" {
    command -v tai64nlocal >/dev/null || skip "tai64nlocal (package daemontools) is not installed"
    run_gated --stamp=tai64n -o "$TEST_DIR/out" 'date +%s; sleep 0.3; date +%s'
    [ "$(line_count "$TEST_DIR/out")" -eq 2 ]
    local decoded_date decoded_time written
    while read -r decoded_date decoded_time written; do
        local second
        second=$(date -u -d "$decoded_date ${decoded_time%.*}" +%s)
        # Read at most a moment after the write: the same second or the next.
        [ "$second" -eq "$written" ] || [ "$second" -eq $((written + 1)) ] || {
            echo "written at $written, decoded as $decoded_date $decoded_time ($second)"; return 1; }
    done < <(TZ=UTC0 tai64nlocal < "$TEST_DIR/out")
}

@test "each 4095-byte piece of a long line is stamped, and a last line without newline once, in the file and the echo through a pipe" {
    local child='head -c 10000 /dev/zero | tr "\0" y; echo; printf "no newline"'
    local stamp='[0-9]{10}\.[0-9]{6} '
    local y4095 y1810
    y4095=$(head -c 4095 /dev/zero | tr '\0' y)
    y1810=$(head -c 1810 /dev/zero | tr '\0' y)
    local where out
    for where in file echo; do
        out=$TEST_DIR/out.$where
        if [ "$where" = file ]; then
            run_gated --stamp=unix -o "$out" "$child"
        else
            # A stamped piece is longer than a pipe takes in one write.
            mkfifo "$TEST_DIR/fifo"
            exec_without_runner_fds cat < "$TEST_DIR/fifo" > "$out" &
            local reader=$!
            track_pid "$reader"
            run_gated --stamp=unix "$child" > "$TEST_DIR/fifo"
            wait_until 10 process_gone "$reader"
        fi
        # Pieces of 4095, 4095 and 1811 bytes (the newline in the last), then
        # the tail: four stamps in all, each in front of its piece.
        grep -Eo "$stamp" "$out" | wc -l | grep -qx 4 || { echo "$where: $(grep -Eo "$stamp" "$out")"; return 1; }
        grep -Eqx "$stamp$y4095$stamp$y4095$stamp$y1810" "$out"
        grep -Eqx "${stamp}no newline" "$out"
        [ "$(tail -c 10 "$out")" = "no newline" ]
        sed -E "s/$stamp//g" "$out" | cmp - <(sh -c "$child")
    done
}

@test "the stdout echo is stamped; with -f nothing is written; in direct mode the output is the command's own" {
    run_gated --stamp=utc 'echo echoed line' > "$TEST_DIR/stdout" 2> "$TEST_DIR/stderr"
    grep -Eqx "$(stamp_re utc) echoed line" "$TEST_DIR/stdout"
    [ "$(line_count "$TEST_DIR/stdout")" -eq 1 ]
    [ ! -s "$TEST_DIR/stderr" ]

    run_gated --stamp=utc -f 'echo echoed line' > "$TEST_DIR/stdout.f"
    [ ! -s "$TEST_DIR/stdout.f" ]

    # In direct mode nothing stands between the command and its stdout.
    orvand_start --stamp=utc sh -c 'echo direct line'
    [ "$status" -eq 0 ]
    wait_until 10 file_contains "$TEST_DIR/stdout" "direct line"
    [ "$(cat "$TEST_DIR/stdout")" = "direct line" ]
}

@test "--log-exits lines are stamped at their own time, after the child's unfinished last line, in the file and the echo" {
    local re
    re=$(stamp_re unix)
    local exited="orvand: child [0-9]+ exited with status 3 after [0-9.]+ s; no restart"
    local child
    child="echo first; printf partial; $(wait_for_file "$TEST_DIR/go.2"); exit 3"
    # destination | options
    local cases=("file|-o $TEST_DIR/out" "echo|")
    local case where opts out
    for case in "${cases[@]}"; do
        IFS='|' read -r where opts <<< "$case"
        out=$TEST_DIR/out
        [ "$where" = echo ] && out=$TEST_DIR/echoed
        rm -f "$TEST_DIR/go" "$TEST_DIR/go.2" "$out"
        # shellcheck disable=SC2086
        start_supervisor "$TEST_DIR/sup.pid" --stamp=unix --log-exits $opts \
            sh -c "$(gated "$child")" > "$TEST_DIR/echoed"
        open_gate
        wait_until 10 file_contains "$out" first
        # The child ends after this moment: its exit line is stamped later,
        # not with the time of the last line read.
        local seen
        seen=$(date +%s.%N)
        seen=${seen%???}
        : > "$TEST_DIR/go.2"
        wait_until 20 process_gone "$SUP"
        [ "$(line_count "$out")" -eq 3 ] || { echo "$where: $(cat "$out")"; return 1; }
        grep -Eqx "$re first" <(sed -n 1p "$out") &&
            grep -Eqx "$re partial" <(sed -n 2p "$out") &&
            grep -Eqx "$re $exited" <(sed -n 3p "$out") || { echo "$where: $(cat "$out")"; return 1; }
        local stamps
        mapfile -t stamps < <(cut -d' ' -f1 "$out")
        # Fixed-width Unix stamps compare as text.
        [[ ${stamps[0]} < $seen && ! ${stamps[2]} < $seen ]] || {
            echo "$where: stamps ${stamps[*]}, the child let go at $seen"; return 1; }
        cut -d' ' -f1 "$out" | LC_ALL=C sort -c
    done
}

@test "syslog messages carry no stamp, the file beside them does; -s none sends nothing" {
    syslog_setup
    # options | messages sent to syslog
    local cases=("-S|1" "-s none|0")
    local case opts sent n=0
    for case in "${cases[@]}"; do
        IFS='|' read -r opts sent <<< "$case"
        n=$((n + 1))
        : > "$SYSLOG_CAPTURE"
        rm -f "$TEST_DIR/go"
        # shellcheck disable=SC2086
        orv_syslog -P "$TEST_DIR/sup.pid" --stamp=unix $opts -o "$TEST_DIR/out.$n" \
            sh -c "$(gated "echo logged $n")"
        track_supervisor "$TEST_DIR/sup.pid"
        open_gate
        wait_until 10 process_gone "$SUP"
        syslog_settle
        grep -Eqx "$(stamp_re unix) logged $n" "$TEST_DIR/out.$n" || {
            echo "$opts: file has: $(cat "$TEST_DIR/out.$n")"; return 1; }
        [ "$(syslog_settled | wc -l)" -eq "$sent" ] || { echo "$opts: sent:"; syslog_settled; return 1; }
        if [ "$sent" -eq 1 ]; then
            syslog_settled | grep -Eq "\\[$SUP\\]: logged $n\\\\n\$" || {
                echo "$opts: message: $(syslog_settled)"; return 1; }
        fi
    done
}

# zoned_start ZONEFILE ARGS...: starts orvand ARGS... where /etc/localtime
# is ZONEFILE and TZ is unset, so the supervisor follows the file.
zoned_start() {
    local zone=$1
    shift
    local ns=(unshare -m)
    [ "$(id -u)" -eq 0 ] || ns=(unshare -r -m)
    # shellcheck disable=SC2016 # expanded by the inner shell
    without_runner_fds env -u TZ "${ns[@]}" sh -c 'mount --bind "$1" /etc/localtime && shift && exec "$@"' \
        sh "$zone" "$ORVAND" -P "$TEST_DIR/sup.pid" "$@"
    track_supervisor "$TEST_DIR/sup.pid"
}

@test "iso follows a new local zone file from the next second on" {
    namespaces_usable || skip "mount namespaces are not available to this user"
    local zones=/usr/share/zoneinfo/Etc
    [ -e "$zones/GMT-3" ] && [ -e "$zones/GMT+5" ] || skip "zone files not installed (tzdata)"
    local zone=$TEST_DIR/zone out=$TEST_DIR/out
    cat "$zones/GMT-3" > "$zone"
    touch -d @1000000000 "$zone"
    # A line every 0.1 s, for at most 30 s.
    zoned_start "$zone" --stamp=iso -o "$out" sh -c \
        "i=0; while [ ! -e $TEST_DIR/stop ] && [ \$i -lt 300 ]; do echo tick; sleep 0.1; i=\$((i+1)); done"
    wait_until 10 file_contains "$out" "+03:00 tick"
    # Written in place, as cp over a file does; glibc tells files apart by
    # their modification second, so it is set apart too.
    cat "$zones/GMT+5" > "$zone"
    touch -d @1000000100 "$zone"
    local changed
    changed=$(date +%s.%N)
    wait_until 5 file_contains "$out" "-05:00 tick"
    : > "$TEST_DIR/stop"
    wait_until 10 process_gone "$SUP"
    # Lines of the old zone were read before the end of the second of the
    # change; none after a -05:00 line.
    local stamp
    while read -r stamp _; do
        case $stamp in
        *+03:00) within 0 "$(stamp_seconds iso "$stamp")" "$(awk -v c="$changed" 'BEGIN { printf "%.6f", c + 1 }')" || {
            echo "$stamp read after $changed + 1 s"; return 1; } ;;
        esac
    done < "$out"
    sed -n '/-05:00 tick/,$p' "$out" | grep -q '+03:00' && { echo "old zone after the new"; return 1; }
    true
}
