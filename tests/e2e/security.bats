#!/usr/bin/env bats
# What the command's user can and cannot reach. orvand runs as root for a
# command that runs as nobody, with the output and pid files in a directory
# nobody owns; each attack below is one that user can make, and each test
# asserts that it leads nowhere.

load common

setup() {
    common_setup
    errors=""
    chmod 755 "$TEST_DIR"
    # nobody's directory, and one only root can write (a stand-in for
    # /etc or /etc/cron.d), with a root-only file in it.
    APP=$TEST_DIR/app
    ROOT_ONLY=$TEST_DIR/root-only
    mkdir -p "$APP/logs" "$ROOT_ONLY"
    chown -R nobody: "$APP"
    chmod 700 "$ROOT_ONLY"
    echo "root's own" > "$ROOT_ONLY/secret"
    MARK=$(unique_duration)
}

teardown() {
    track_running "sleep $MARK"
    teardown_trees
}

@test "closed stdin and stdout at start: no file of ours takes their numbers" {
    cd "$TEST_DIR"
    # Each case: options | what the command prints | the check.
    local -a cases=(
        "-f -o out -P sup.pid|one two three|every line is in the file"
        "-f -P sup.pid|one|a second start is refused"
        "-p child.pid -P sup.pid|1|the pid files hold only their pids"
    )
    local case opts words check
    for case in "${cases[@]}"; do
        IFS='|' read -r opts words check <<< "$case"
        rm -f out sup.pid child.pid
        echo "case: $opts ($check)"
        # shellcheck disable=SC2086 # the options are words
        without_runner_fds "$ORVAND" $opts sh -c \
            "for w in $words; do echo \$w; done; exec sleep $MARK" \
            <&- >&- 2>"$TEST_DIR/err"
        track_supervisor sup.pid 2>/dev/null || true
        [ ! -s "$TEST_DIR/err" ] || { cat "$TEST_DIR/err"; return 1; }
        case $opts in
        *-o*)
            wait_until 5 count_at_least out 3
            [ "$(cat out)" = "$(printf 'one\ntwo\nthree')" ] ;;
        -f\ -P*)
            run without_runner_fds "$ORVAND" -f -P sup.pid sleep "$MARK" <&- >&-
            [ "$status" -eq 3 ]
            [[ "$output" == *"process already running, pid: $SUP"* ]] ;;
        *)
            local child
            child=$(the_process_running "sleep $MARK")
            [ "$(cat child.pid)" = "$child" ]
            [ "$(cat sup.pid)" = "$SUP" ] ;;
        esac
        kill -TERM "$SUP"
        wait_until 10 process_gone "$SUP"
    done
}

# nobody's command: it makes its attack on the output file in $APP/logs,
# says so with the file $APP/attacked, then talks (see talker).
attacking() {
    printf 'cd %q && %s && : > %q/attacked; %s' "$APP/logs" "$1" "$APP" "$(talker)"
}

# The root-only directory holds its one file, unchanged.
root_only_untouched() {
    [ "$(ls -A "$ROOT_ONLY")" = secret ] || { ls -lA "$ROOT_ONLY"; return 1; }
    [ "$(cat "$ROOT_ONLY/secret")" = "root's own" ]
}

@test "links, FIFOs and swapped directories in nobody's log directory: refused at SIGHUP and at the next start" {
    # Each case: name | what nobody's command does to the path | where the
    # lines go after the SIGHUP (stdout: the refused file is dropped).
    local -a cases=(
        "link to a root-only file|ln -s $ROOT_ONLY/secret new && mv -f new app.log|stdout"
        "dangling link into a root-only directory|ln -s $ROOT_ONLY/cron new && mv -f new app.log|stdout"
        "FIFO|rm -f app.log && mkfifo app.log|stdout"
        "directory swapped for a link|cd .. && mv logs logs.old && ln -s $ROOT_ONLY logs|$APP/logs.old/app.log"
    )
    local case name attack dest
    for case in "${cases[@]}"; do
        IFS='|' read -r name attack dest <<< "$case"
        echo "case: $name"
        rm -rf "$APP"/logs* "$APP/attacked" "$TEST_DIR"/go.* "$TEST_DIR/stop"
        mkdir "$APP/logs" && chown nobody: "$APP/logs"
        [ "$dest" != stdout ] || dest=$TEST_DIR/stdout
        orvand_start -u nobody -H -P "$TEST_DIR/sup.pid" -o "$APP/logs/app.log" \
            sh -c "$(attacking "$attack")"
        [ "$status" -eq 0 ] || { echo "$errors"; return 1; }
        track_supervisor "$TEST_DIR/sup.pid"
        wait_until 5 test -e "$APP/attacked"
        kill -HUP "$SUP"
        if [ "$dest" = "$TEST_DIR/stdout" ]; then
            # At once, not after a hang in open().
            wait_until 3 file_contains "$TEST_DIR/stderr" \
                "orvand: open: $APP/logs/app.log: "
        fi
        # Relaying goes on, and SIGTERM is still acted on.
        say 1
        wait_until 5 file_contains "$dest" "line 1"
        kill -TERM "$SUP"
        wait_until 5 process_gone "$SUP"
        root_only_untouched
        # The next start (a reboot, an init script's restart) meets the
        # attacked path and refuses it before detaching.
        orvand_start -u nobody -o "$APP/logs/app.log" true
        echo "next start: $status $errors"
        [ "$status" -eq 7 ]
        [[ "$errors" == "orvand: open: $APP/logs/app.log: "* ]]
        [[ "$errors" == *"in a directory others can write" ]]
        root_only_untouched
    done
}

@test "a FIFO for the output file at start: refused at once, not hung in open()" {
    mkfifo "$APP/logs/app.log"
    chown nobody: "$APP/logs/app.log"
    orvand_start -o "$APP/logs/app.log" -P "$TEST_DIR/sup.pid" true &
    local pid=$!
    track_pid "$pid"
    wait_until 3 process_gone "$pid"
    wait "$pid" || true
    [ -e "$TEST_DIR/stderr" ]
    grep -qx "orvand: open: $APP/logs/app.log: not a regular file in a directory others can write" "$TEST_DIR/stderr"
    file_absent "$TEST_DIR/sup.pid"
}

# The pid-file removal races a command that flips a directory of the path
# between itself and a link to a root-only directory holding a file of the
# same name; that file must survive every stop.
@test "pid-file removal never follows a directory swapped after start-up (25 stops)" {
    mkdir "$APP/run" && chown nobody: "$APP/run"
    echo decoy > "$ROOT_ONLY/sup.pid"
    local i flipper
    for i in $(seq 25); do
        start_supervisor "$APP/run/sup.pid" -u nobody sleep "$MARK"
        rm -f "$TEST_DIR/stop"
        # Each round ends with run as it was, so the stop leaves it so.
        setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c \
            "cd $APP && while [ ! -e $TEST_DIR/stop ]; do mv run run.real && ln -s $ROOT_ONLY run && rm run && mv run.real run; done" \
            >/dev/null 2>&1 &
        flipper=$!
        track_pid "$flipper"
        kill -TERM "$SUP"
        wait_until 10 process_gone "$SUP"
        : > "$TEST_DIR/stop"
        wait_until 10 process_gone "$flipper"
        wait "$flipper" || true
        [ "$(cat "$ROOT_ONLY/sup.pid")" = decoy ] || { echo "removed at stop $i"; return 1; }
        file_absent "$APP/run/sup.pid"
    done
}
