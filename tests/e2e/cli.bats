#!/usr/bin/env bats
# The command line as the caller sees it: the usage text, getopt's
# complaints, configuration errors with their messages and statuses, and
# that none of these starts anything.

load common

setup() {
    common_setup
    errors=""
    USAGE="$BATS_TEST_DIRNAME/fixtures/usage.txt"
    MARK=$(unique_duration)
}

teardown() {
    track_running "sleep $MARK"
    common_teardown
}

# expect_stderr FIRST_LINE: stderr is FIRST_LINE (if not empty) followed by
# the usage text, byte for byte.
expect_stderr_then_usage() {
    {
        [ -z "$1" ] || printf '%s\n' "$1"
        cat "$USAGE"
    } >"$TEST_DIR/expected"
    cmp "$TEST_DIR/expected" "$TEST_DIR/stderr" ||
        diff "$TEST_DIR/expected" "$TEST_DIR/stderr"
}

nothing_started() {
    [ -z "$(pids_running "sleep $MARK")" ]
}

@test "help prints the usage text on stderr, exit 0, stdout empty" {
    local args
    for args in "-h" "--help" "--he" "-c -h" "-h sleep $MARK" "-S --help sleep $MARK"; do
        orvand_start $args
        echo "args: $args"
        [ "$status" -eq 0 ]
        [ ! -s "$TEST_DIR/stdout" ]
        expect_stderr_then_usage ""
    done
    nothing_started
}

@test "no command prints the usage text, exit 1" {
    local args
    for args in "" "-c" "-S --" "-r -m 1" "-P $TEST_DIR/sup.pid -p $TEST_DIR/child.pid"; do
        orvand_start $args
        echo "args: '$args'"
        [ "$status" -eq 1 ]
        [ ! -s "$TEST_DIR/stdout" ]
        expect_stderr_then_usage ""
    done
    # Nothing was opened for the last case either.
    [ ! -e "$TEST_DIR/sup.pid" ]
    [ ! -e "$TEST_DIR/child.pid" ]
}

# Each case: arguments | the complaint that precedes the usage text.
getopt_cases() {
    cat <<'EOF'
-x sleep MARK|invalid option -- 'x'
-cx sleep MARK|invalid option -- 'x'
--bogus sleep MARK|unrecognized option '--bogus'
--help=yes sleep MARK|option '--help' doesn't allow an argument
-p|option requires an argument -- 'p'
-S -u|option requires an argument -- 'u'
--user|option '--user' requires an argument
--output-file|option '--output-file' requires an argument
EOF
}

@test "unknown option or missing argument: getopt complains as orvand, then usage, exit 1" {
    local args complaint
    while IFS='|' read -r args complaint; do
        orvand_start ${args//MARK/$MARK}
        echo "args: $args"
        [ "$status" -eq 1 ]
        [ ! -s "$TEST_DIR/stdout" ]
        expect_stderr_then_usage "orvand: $complaint"
    done < <(getopt_cases)
    nothing_started
}

@test "an ambiguous long option is rejected with getopt's complaint" {
    orvand_start --s sleep "$MARK"
    [ "$status" -eq 1 ]
    head -n 1 "$TEST_DIR/stderr" | grep -q "^orvand: option '--s' is ambiguous; possibilities:"
    tail -n +2 "$TEST_DIR/stderr" | cmp - "$USAGE"
    nothing_started
}

@test "complaints name the program by the last component of the invoked name" {
    mkdir "$TEST_DIR/bin"
    ln -s "$ORVAND" "$TEST_DIR/bin/mydaemon"
    local status=0
    without_runner_fds "$TEST_DIR/bin/mydaemon" -x sleep "$MARK" \
        </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr" || status=$?
    [ "$status" -eq 1 ]
    expect_stderr_then_usage "mydaemon: invalid option -- 'x'"

    status=0
    without_runner_fds "$TEST_DIR/bin/mydaemon" -m 9 sleep "$MARK" \
        </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr" || status=$?
    [ "$status" -eq 6 ]
    [ "$(cat "$TEST_DIR/stderr")" = "mydaemon: unrecognized listening mask" ]

    # Run by a relative path with directories in it.
    status=0
    (cd "$TEST_DIR" && without_runner_fds ./bin/mydaemon --nope sleep "$MARK") \
        </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr" || status=$?
    [ "$status" -eq 1 ]
    expect_stderr_then_usage "mydaemon: unrecognized option '--nope'"
    nothing_started
}

# Each case: arguments | status | message. Every case also asks for a pid
# file, which must not appear: the error comes before anything is opened.
config_error_cases() {
    cat <<'EOF'
-m x|6|unrecognized listening mask
-m -1|6|unrecognized listening mask
-m 4|6|unrecognized listening mask
--output-mask=4|6|unrecognized listening mask
-m 1 -m 7|6|unrecognized listening mask
-R 0|6|invalid restart delay
-R abc|6|invalid restart delay
-R -3|6|invalid restart delay
--restart-delay 0|6|invalid restart delay
--ready-fd=2|6|invalid ready fd: 2
--ready-fd=1024|6|invalid ready fd: 1024
--ready-fd=x --ready-notify|6|invalid ready fd: x
--ready-timeout=0 --ready-fd=5|6|invalid ready timeout: 0
--ready-notify --ready-timeout -1|6|invalid ready timeout: -1
-l LOCAL0|5|unrecognized syslog facility
-l bogus|5|unrecognized syslog facility
--syslog-facility=|5|unrecognized syslog facility
-s bogus|4|unrecognized syslog priority
-s NOTICE|4|unrecognized syslog priority
-o DIR/missing/out.log|7|open: No such file or directory
-o DIR/missing/out.log -S|7|open: No such file or directory
--stamp=ISO|6|unrecognized stamp format "ISO": use iso, utc, unix or tai64n
--stamp=|6|unrecognized stamp format "": use iso, utc, unix or tai64n
--sta=iso8601 -S|6|unrecognized stamp format "iso8601": use iso, utc, unix or tai64n
--stamp tai64 -o DIR/missing/out.log|6|unrecognized stamp format "tai64": use iso, utc, unix or tai64n
--kill-after=0 -S|6|invalid kill delay: 0
--stop-signal=TERMS -S|6|invalid stop signal: TERMS
--forward-signals=HUP,TERM -S|6|invalid signal to forward: HUP,TERM
-R 3 --backoff-max=2 -S|6|invalid backoff cap: 2 is below the restart delay of 3
--no-restart-on=0,300 -r|6|invalid exit list: 0,300
--give-up=0 -r|6|invalid give-up count: 0
EOF
}

@test "configuration errors: message and status in the caller, nothing started" {
    local args code message
    while IFS='|' read -r args code message; do
        rm -f "$TEST_DIR/child.pid" "$TEST_DIR/sup.pid"
        orvand_start -p "$TEST_DIR/child.pid" -P "$TEST_DIR/sup.pid" \
            ${args//DIR/$TEST_DIR} sleep "$MARK"
        echo "args: $args -> status $status, stderr: $errors"
        [ "$status" -eq "$code" ]
        [ "$errors" = "orvand: $message" ]
        [ ! -s "$TEST_DIR/stdout" ]
        [ ! -e "$TEST_DIR/child.pid" ]
        [ ! -e "$TEST_DIR/sup.pid" ]
        [ ! -e "$TEST_DIR/missing" ]
    done < <(config_error_cases)
    nothing_started
}

@test "an option after the command belongs to the command" {
    # "-m 9" would be a configuration error for orvand; here it is the
    # command's, and the command (sh) runs and records its arguments.
    orvand_start sh -c 'echo "$@" > "$0"' "$TEST_DIR/args" -m 9 -h
    [ "$status" -eq 0 ]
    [ ! -s "$TEST_DIR/stderr" ]
    wait_until 5 file_has_content "$TEST_DIR/args"
    [ "$(cat "$TEST_DIR/args")" = "-m 9 -h" ]
}
