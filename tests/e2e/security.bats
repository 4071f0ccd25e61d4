#!/usr/bin/env bats
# What the command's user can and cannot reach. orvand runs as root for a
# command that runs as nobody, with the output and pid files in a directory
# nobody owns; each attack below is one that user can make, and each test
# asserts that it leads nowhere.

load common

setup() {
    common_setup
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
