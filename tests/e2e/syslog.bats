#!/usr/bin/env bats
# Relayed lines as they reach a syslog daemon: one datagram per line, with
# the priority value, the tag, the supervisor's pid and the line's bytes.

load common
load syslog

setup() {
    common_setup
    syslog_setup
}

# The header glibc puts in front of the text: <PRI>Mmm dd hh:mm:ss TAG[PID]: 
header_re() {
    printf '^<%s>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} %s\\[%s\\]: ' "$1" "$2" "$3"
}

# run_to_end SCRIPT OPTIONS...: orvand OPTIONS... sh -c SCRIPT; waits for
# the end of the supervisor and for every message to be captured. Sets SUP.
run_to_end() {
    local script=$1
    shift
    gated_run orv_syslog "$TEST_DIR/sup.pid" "$@" "$script"
    syslog_settle
}

@test "each message carries facility + priority, the tag and the supervisor's pid" {
    # options | PRI | tag
    local cases=(
        "-S|29|orvand"
        "-s info|30|orvand"
        "-l local0 -s err|131|orvand"
        "-l user -s debug|15|orvand"
        "-l local7 -s warning|188|orvand"
        "-l kern -s emerg|0|orvand"
        "-T my-daemon|29|my-daemon"
        "-l mail -s alert -T x.y|17|x.y"
    )
    local case opts pri tag n=0
    for case in "${cases[@]}"; do
        IFS='|' read -r opts pri tag <<< "$case"
        n=$((n + 1))
        : > "$SYSLOG_CAPTURE"
        # shellcheck disable=SC2086
        run_to_end "echo hello $n" $opts
        syslog_settled > "$TEST_DIR/got"
        [ "$(wc -l < "$TEST_DIR/got")" -eq 1 ] || {
            echo "case '$opts': expected one message, got:"; cat "$TEST_DIR/got"; return 1; }
        grep -Eq "$(header_re "$pri" "$tag" "$SUP")hello $n\\\\n\$" "$TEST_DIR/got" || {
            echo "case '$opts': want <$pri> ${tag}[$SUP], got:"; cat "$TEST_DIR/got"; return 1; }
    done
}

@test "one message per line: newline kept, NUL ends the text, long lines in 4095-byte pieces, last line without newline; also with the file's writes joined" {
    local child='printf "one\ntwo\n"; printf "\n"; printf "ab\0cd\n"
                 head -c 5000 /dev/zero | tr "\0" x; echo; printf last'
    local x4095 x905 join
    x4095=$(head -c 4095 /dev/zero | tr '\0' x)
    x905=$(head -c 905 /dev/zero | tr '\0' x)
    printf '%s\n' 'one\n' 'two\n' '\n' 'ab' "$x4095" "$x905"'\n' 'last' > "$TEST_DIR/want"
    sh -c "$child" > "$TEST_DIR/want.file"
    # --join-writes joins the file's writes, never syslog's messages.
    for join in "" --join-writes; do
        : > "$SYSLOG_CAPTURE"
        rm -f "$TEST_DIR/out"
        # shellcheck disable=SC2086 # no word for none
        run_to_end "$child" -S -o "$TEST_DIR/out" $join

        # The text after "orvand[SUP]: " of each message, in order.
        syslog_settled | sed -E "s/$(header_re 29 orvand "$SUP")//" > "$TEST_DIR/texts"
        diff "$TEST_DIR/want" "$TEST_DIR/texts" || { echo "with '$join'"; return 1; }
        # Every message had the full header.
        [ "$(syslog_settled | grep -Ec "$(header_re 29 orvand "$SUP")")" -eq 7 ]

        # The file got every line once, with all of its bytes.
        cmp "$TEST_DIR/want.file" "$TEST_DIR/out"
    done
}

# as_sent_by PID: the settled messages with their time as TIME and the
# sender's pid as PID, so that two senders' messages can be compared byte
# for byte. A time of another shape is left as it is, and so differs.
as_sent_by() {
    local line
    syslog_settled | sed -E 's/^(<[0-9]+>)[A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] /\1TIME /' |
        while IFS= read -r line; do
            printf '%s\n' "${line/"[$1]: "/"[PID]: "}"
        done
}

@test "each message is byte for byte what glibc's syslog(3) sends for the same tag, facility, priority and piece" {
    # The pieces the relay cuts the child's output into, in order: NUL, CR
    # and bytes that are not UTF-8 inside lines, an empty line, format
    # directives, a line of 9000 bytes in pieces of 4095, 4095 and 810 with
    # its newline, and a last line without one.
    local pieces=() piece n=0
    for piece in 'hello\n' '\n' 'ab\0cd\n' 'cr\r\n' '\xff\xfe not utf-8\n' '100% %s %n\n' 4095 4095 810 last; do
        n=$((n + 1))
        case $piece in
        4095) head -c 4095 /dev/zero | tr '\0' x ;;
        810) head -c 810 /dev/zero | tr '\0' x; echo ;;
        *) printf '%b' "$piece" ;;
        esac > "$TEST_DIR/piece.$n"
        pieces+=("$TEST_DIR/piece.$n")
    done
    local long_tag
    long_tag=$(head -c 300 /dev/zero | tr '\0' T)
    # tag | facility name | value | priority name | value
    local cases=(
        "orvand|daemon|24|notice|5"
        "|kern|0|emerg|0"
        "a b[1]: %s %n|mark|192|err|3"
        "$(printf '\xfftag\r')|local7|184|debug|7"
        "$long_tag|auth|32|info|6"
    )
    local case tag facility fac_value priority pri_value reference
    for case in "${cases[@]}"; do
        IFS='|' read -r tag facility fac_value priority pri_value <<< "$case"
        : > "$SYSLOG_CAPTURE"
        reference=$(with_syslog "$DGRAM_SINK" syslog "$tag" "$fac_value" "$pri_value" "${pieces[@]}")
        syslog_settle
        as_sent_by "$reference" > "$TEST_DIR/want"
        : > "$SYSLOG_CAPTURE"
        run_to_end "cat $(printf '%q ' "${pieces[@]}")" -T "$tag" -l "$facility" -s "$priority"
        as_sent_by "$SUP" > "$TEST_DIR/got"
        [ "$(wc -l < "$TEST_DIR/want")" -eq "$n" ] || { cut -c 1-80 "$TEST_DIR/want"; return 1; }
        cmp "$TEST_DIR/want" "$TEST_DIR/got" || {
            echo "case $facility.$priority, tag '${tag:0:20}':"; diff "$TEST_DIR/want" "$TEST_DIR/got" | cut -c 1-120; return 1; }
    done
}

@test "connected to syslog, or echoing to a pipe, the supervisor hands the command only its standard streams, whatever the options" {
    mkfifo "$TEST_DIR/echo"
    without_runner_fds cat "$TEST_DIR/echo" > /dev/null &
    track_pid $!
    # what the supervisor holds that could leak | options
    local cases=(
        "connection|-S"
        "connection|-T tag -o $TEST_DIR/out -H --reopen-moved --stamp=iso --log-exits"
        "connection|-S -r --kill-group --kill-after=5 --forward-signals=HUP,USR1 -m 1"
        "echo|-r"
        "echo|-o $TEST_DIR/out -H --reopen-moved --stamp=utc --log-exits"
        "echo|--kill-group --forward-signals=USR1 -m 2"
    )
    [ "$(id -u)" -ne 0 ] || cases+=("connection|-S -u nobody -o $TEST_DIR/out" "echo|-u nobody")
    local case held opts child
    exec 4<> "$TEST_DIR/echo" # the reader sees no end between cases
    for case in "${cases[@]}"; do
        IFS='|' read -r held opts <<< "$case"
        rm -f "$TEST_DIR/child.pid"
        # shellcheck disable=SC2086
        orv_syslog -P "$TEST_DIR/sup.pid" -p "$TEST_DIR/child.pid" $opts sleep 30 > "$TEST_DIR/echo"
        track_supervisor "$TEST_DIR/sup.pid"
        pid_written "$TEST_DIR/child.pid"
        child=$WRITTEN
        wait_until 10 test "$(cat "/proc/$child/comm" 2>/dev/null)" = sleep
        # The fixture holds it: the syslog connection, or the supervisor's
        # own descriptor on the pipe of its stdout.
        ls -l "/proc/$SUP/fd" > "$TEST_DIR/sup.fds"
        case $held in
        connection) grep -q 'socket:' "$TEST_DIR/sup.fds" ;;
        echo) [ "$(grep -c " -> $TEST_DIR/echo\$" "$TEST_DIR/sup.fds")" -eq 2 ] ;;
        esac || { echo "case '$opts': no $held"; cat "$TEST_DIR/sup.fds"; return 1; }
        [ "$(fds_of "$child")" = "0 1 2 " ] || {
            echo "case '$opts':"; ls -l "/proc/$child/fd"; return 1; }
        stop_supervisor 10
    done
    exec 4>&-
}

@test "priority none sends nothing to syslog; the other destinations follow the table" {
    # with -o the file gets the line; without it nothing is echoed either,
    # because syslog counts as a destination
    local case
    for case in with-file without-file; do
        : > "$SYSLOG_CAPTURE"
        rm -f "$TEST_DIR/out" "$TEST_DIR/stdout"
        if [ "$case" = with-file ]; then
            run_to_end "echo quiet line" -s none -o "$TEST_DIR/out" > "$TEST_DIR/stdout"
            [ "$(cat "$TEST_DIR/out")" = "quiet line" ]
        else
            run_to_end "echo quiet line" -s none > "$TEST_DIR/stdout"
        fi
        [ ! -s "$TEST_DIR/stdout" ] || { echo "$case: echoed: $(cat "$TEST_DIR/stdout")"; return 1; }
        [ -z "$(syslog_settled)" ] || { echo "$case: sent:"; syslog_settled; return 1; }
    done
}

@test "every cycle's lines carry the supervisor's pid, not the child's" {
    local pidfile=$TEST_DIR/sup.pid
    orv_syslog -S -r -P "$pidfile" -p "$TEST_DIR/child.pid" sh -c 'echo "child $$"'
    track_supervisor "$pidfile"
    wait_until 10 count_at_least "$SYSLOG_CAPTURE" 2
    syslog_settle
    syslog_settled | head -n 2 > "$TEST_DIR/got"
    local line child
    while read -r line; do
        [[ $line =~ $(header_re 29 orvand "$SUP")child\ ([0-9]+)\\n$ ]] || {
            echo "unexpected: $line"; return 1; }
        child=${BASH_REMATCH[1]}
        [ "$child" != "$SUP" ]
    done < "$TEST_DIR/got"
    # two different children
    [ "$(grep -o 'child [0-9]*' "$TEST_DIR/got" | sort -u | wc -l)" -eq 2 ]
}

@test "a daemon that listens on a stream socket gets the same messages, each ended by a NUL byte, also after it restarts" {
    kill "$SYSLOG_LISTENER"
    wait_until 10 process_gone "$SYSLOG_LISTENER"
    syslog_listen stream
    orv_syslog -S -P "$TEST_DIR/sup.pid" \
        sh -c "echo one; printf 'two\n'; $(wait_for_file "$TEST_DIR/up"); printf three"
    track_supervisor "$TEST_DIR/sup.pid"
    wait_until 10 count_at_least "$SYSLOG_CAPTURE" 2 || { cat "$SYSLOG_CAPTURE"; return 1; }
    # The daemon restarts: the next message connects again.
    kill "$SYSLOG_LISTENER"
    wait_until 10 process_gone "$SYSLOG_LISTENER"
    syslog_listen stream
    : > "$TEST_DIR/up"
    wait_until 10 process_gone "$SUP"
    wait_until 10 count_at_least "$SYSLOG_CAPTURE" 3 || { cat "$SYSLOG_CAPTURE"; return 1; }
    sed -E "s/$(header_re 29 orvand "$SUP")//" "$SYSLOG_CAPTURE" > "$TEST_DIR/texts"
    printf '%s\n' 'one\n' 'two\n' 'three' | diff - "$TEST_DIR/texts"
    [ "$(grep -Ec "$(header_re 29 orvand "$SUP")" "$SYSLOG_CAPTURE")" -eq 3 ]
}
