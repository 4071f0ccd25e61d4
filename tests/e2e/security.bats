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
    [ -z "${RUN_DIR:-}" ] || rm -rf "$RUN_DIR"
}

# closing STREAMS COMMAND...: COMMAND with the standard streams STREAMS
# (numbers) closed and without the runner's descriptors, in place of the
# calling shell.
closing() {
    local stream
    for stream in $1; do eval "exec $stream>&-"; done
    shift
    exec_without_runner_fds "$@"
}

@test "closed standard streams at start: no file of ours takes their numbers" {
    cd "$TEST_DIR"
    # Each case: streams closed | options | what the command prints | the
    # check. With stderr closed the pid file's held directory would be put
    # on /dev/null by -f, and the file left behind at the stop.
    local -a cases=(
        "0 1|-f -o out -P sup.pid|one two three|every line is in the file"
        "0 1|-f -P sup.pid|one|a second start is refused"
        "0 1|-p child.pid -P sup.pid|1|the pid files hold only their pids"
        "2|-f -P sup.pid|one|the pid file is removed at the stop"
    )
    local case closed opts words check
    for case in "${cases[@]}"; do
        IFS='|' read -r closed opts words check <<< "$case"
        rm -f out sup.pid child.pid "$TEST_DIR/err"
        echo "case: $closed closed, $opts ($check)"
        # shellcheck disable=SC2086 # the options are words
        (closing "$closed" "$ORVAND" $opts sh -c \
            "for w in $words; do echo \$w; done; exec sleep $MARK") \
            </dev/null >/dev/null 2>"$TEST_DIR/err"
        track_supervisor sup.pid 2>/dev/null || true
        [ ! -s "$TEST_DIR/err" ] || { cat "$TEST_DIR/err"; return 1; }
        case $opts in
        *-o*)
            wait_until 5 count_at_least out 3
            [ "$(cat out)" = "$(printf 'one\ntwo\nthree')" ] ;;
        -f\ -P*)
            run closing "$closed" "$ORVAND" -f -P sup.pid sleep "$MARK"
            [ "$status" -eq 3 ]
            [ "$closed" = 2 ] || [[ "$output" == *"process already running, pid: $SUP"* ]] ;;
        *)
            local child
            child=$(the_marked_sleep)
            [ "$(cat child.pid)" = "$child" ]
            [ "$(cat sup.pid)" = "$SUP" ] ;;
        esac
        stop_supervisor 10
        file_absent sup.pid
        file_absent child.pid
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
        "directory swapped for a link|cd .. && mv logs logs.old && ln -s $ROOT_ONLY logs|stdout"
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
        stop_supervisor 5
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

# Says the next line to the talker; true once the refusal of the planted
# link has been reported.
say_next_until_warned() {
    SAID=$((SAID + 1))
    say "$SAID"
    file_contains "$TEST_DIR/stderr" \
        "orvand: open: $APP/logs/app.log: a symbolic link in a directory others can write"
}

@test "--reopen-moved: a link planted in place of the output file or of its directory is never followed" {
    # Each case: what nobody's command puts in place of app.log, or of
    # the directory that holds it (the path is walked anew at each look).
    local -a cases=(
        "ln -s $ROOT_ONLY/secret new && mv -f new app.log"
        "ln -s $ROOT_ONLY/cron new && mv -f new app.log"
        "cd .. && mv logs logs.old && ln -s $ROOT_ONLY logs"
    )
    local attack
    for attack in "${cases[@]}"; do
        echo "case: $attack"
        rm -rf "$APP/logs" "$APP/attacked" "$TEST_DIR"/go.* "$TEST_DIR/stop"
        mkdir "$APP/logs" && chown nobody: "$APP/logs"
        orvand_start -u nobody --reopen-moved -P "$TEST_DIR/sup.pid" \
            -o "$APP/logs/app.log" sh -c "$(attacking "$attack")"
        [ "$status" -eq 0 ] || { echo "$errors"; return 1; }
        track_supervisor "$TEST_DIR/sup.pid"
        wait_until 5 test -e "$APP/attacked"
        # Lines keep coming until the once-a-second check for a new file
        # has met the link.
        SAID=0
        wait_until 10 say_next_until_warned
        root_only_untouched
        : > "$TEST_DIR/stop"
        wait_until 10 process_gone "$SUP"
    done
}

@test "a FIFO, a device or a hard link for the output file at start: refused at once, not hung in open()" {
    # Each case: how the file was planted (root stands in for the hard
    # link, which protected_hardlinks keeps nobody from making) | reason.
    local -a cases=(
        "mkfifo app.log|not a regular file"
        "mknod app.log c 1 3|not a regular file"
        "ln $ROOT_ONLY/secret app.log|a file with other names"
    )
    local case plant reason
    for case in "${cases[@]}"; do
        IFS='|' read -r plant reason <<< "$case"
        echo "case: $plant"
        rm -f "$APP/logs/app.log" "$TEST_DIR/stderr"
        (cd "$APP/logs" && $plant)
        in_background "$ORVAND" -o "$APP/logs/app.log" -P "$TEST_DIR/sup.pid" sh -c 'echo pwned' \
            </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr"
        exit_within 3 "$BACKGROUND"
        grep -qx "orvand: open: $APP/logs/app.log: $reason in a directory others can write" "$TEST_DIR/stderr"
        file_absent "$TEST_DIR/sup.pid"
        root_only_untouched
    done
}

@test "pid files where nobody can write: a link, a FIFO, a device or a swapped directory is refused at once, nothing emptied" {
    # Each pid file is named secret, so that following anything planted
    # would empty or create a file in the root-only directory.
    # Each case: what was planted in nobody's $APP/run (root stands in for
    # the device) | the option.
    local -a cases=(
        "ln -s $ROOT_ONLY/secret secret|-P"
        "ln -s $ROOT_ONLY/cron secret|-p"
        "mkfifo secret|-P"
        "mknod secret c 1 3|-p"
        "cd .. && rmdir run && ln -s $ROOT_ONLY run|-P"
    )
    local case plant opt
    for case in "${cases[@]}"; do
        IFS='|' read -r plant opt <<< "$case"
        echo "case: $opt after $plant"
        rm -rf "$APP/run"
        mkdir "$APP/run"
        (cd "$APP/run" && eval "$plant")
        chown -h nobody: "$APP/run" "$APP/run/secret" 2>/dev/null || true
        in_background "$ORVAND" -u nobody "$opt" "$APP/run/secret" \
            sleep "$MARK" </dev/null >/dev/null 2>"$TEST_DIR/stderr"
        exit_within 3 "$BACKGROUND"
        cat "$TEST_DIR/stderr"
        [ "$status" -eq 2 ]
        grep -q "pidfile \`\`$APP/run/secret'': " "$TEST_DIR/stderr"
        [ -z "$(pids_running "sleep $MARK")" ]
        root_only_untouched
    done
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
        stop_supervisor 10
        : > "$TEST_DIR/stop"
        exit_within 10 "$flipper"
        [ "$(cat "$ROOT_ONLY/sup.pid")" = decoy ] || { echo "removed at stop $i"; return 1; }
        file_absent "$APP/run/sup.pid"
    done
}

@test "-u: no descriptor the root invoker left open reaches the command, whatever its number; without -u they do" {
    # A start-up script's "exec 3>>/root/fd3.log ..." before orvand: the
    # first numbers, one in the middle and the last the limit allows, each
    # on a root-only file. --ready-fd=6 sits between two of them.
    local limit=4096 left="3 4 7 4095" fd
    for fd in $left; do echo "root's log" > "$ROOT_ONLY/fd$fd.log"; done
    # Each case: options | the descriptors above 2 the command has.
    local -a cases=(
        "-u nobody|"
        "-u nobody -P $TEST_DIR/sup.pid|"
        "-u nobody --ready-fd=6|6"
        "-u nobody -P $TEST_DIR/sup.pid --ready-fd=6|6"
        "-P $TEST_DIR/sup.pid|$left"
    )
    local case opts kept pid
    for case in "${cases[@]}"; do
        IFS='|' read -r opts kept <<< "$case"
        echo "case: $opts"
        MARK=$(unique_duration)
        # shellcheck disable=SC2086,SC2016 # the options are words; $0 and
        # $@ are the inner shells'
        without_runner_fds bash -c 'ulimit -n "$1"; for fd in $2; do eval "exec $fd>>\"\$0/fd$fd.log\""; done
            shift 2; exec "$@"' "$ROOT_ONLY" "$limit" "$left" \
            "$ORVAND" $opts bash -c 'if [ "$(id -u)" != 0 ]; then for fd in $0; do
                    { echo nobody was here >&"$fd"; } 2>/dev/null; done; fi
                if [ -e /proc/self/fd/6 ]; then echo ready >&6; fi; exec sleep "$1"' "$left" "$MARK" \
            </dev/null >/dev/null 2>"$TEST_DIR/err"
        pid=$(the_marked_sleep)
        [ "$(fds_of "$pid")" = "$(echo 0 1 2 $kept) " ] || {
            echo "the command has $(fds_of "$pid")"; return 1; }
        for fd in $left; do
            [ "$(cat "$ROOT_ONLY/fd$fd.log")" = "root's log" ] || { echo "fd $fd was written"; return 1; }
        done
        # Read while the command runs: its supervisor ends with it.
        SUP=
        [ ! -e "$TEST_DIR/sup.pid" ] || track_supervisor "$TEST_DIR/sup.pid"
        kill -TERM "$pid"
        wait_until 5 process_gone "$pid"
        [ -z "$SUP" ] || wait_until 5 process_gone "$SUP"
    done
}

@test "-u without -f: the command can neither read the root invoker's terminal nor change its settings" {
    command -v script >/dev/null || skip "script(1) is not installed"
    mkfifo "$TEST_DIR/keyboard"
    # Each case: options (direct, then supervised).
    local opts pid
    for opts in "" "-P $TEST_DIR/sup.pid"; do
        echo "case: ${opts:-direct}"
        rm -f "$APP/read" "$APP/done" "$APP/cmd.pid" "$TEST_DIR/script.out"
        MARK=$(unique_duration)
        local command="sh -c 'echo \$\$ > $APP/cmd.pid; read -r line; echo \"got:\$line\" > $APP/read; stty -echo 2>/dev/null; : > $APP/done; exec sleep $MARK'"
        # The root shell: its terminal settings before and after, and the
        # line typed once the command has had its chance to read it.
        local shell="stty -g > $TEST_DIR/stty.before; $ORVAND -u nobody $opts $command; echo rc=\$?; read -r typed; echo typed=\$typed; stty -g > $TEST_DIR/stty.after"
        exec_without_runner_fds timeout 20 script -qec "$shell" /dev/null \
            <"$TEST_DIR/keyboard" >"$TEST_DIR/script.out" 2>&1 &
        track_pid $!
        exec 8>"$TEST_DIR/keyboard"
        if ! wait_until 10 file_contains "$TEST_DIR/script.out" "rc="; then
            exec 8>&-
            cat "$TEST_DIR/script.out"
            skip "script(1) cannot get a terminal here"
        fi
        wait_until 5 test -s "$APP/cmd.pid"
        pid=$(cat "$APP/cmd.pid")
        track_pid "$pid"
        wait_until 10 test -e "$APP/done"
        echo "typed line" >&8
        wait_until 10 file_contains "$TEST_DIR/script.out" "typed="
        exec 8>&-
        cat "$TEST_DIR/script.out"
        grep -q 'rc=0' "$TEST_DIR/script.out"
        grep -q 'typed=typed line' "$TEST_DIR/script.out"
        [ "$(cat "$APP/read")" = "got:" ]
        wait_until 5 test -s "$TEST_DIR/stty.after"
        cmp "$TEST_DIR/stty.before" "$TEST_DIR/stty.after"
        kill -TERM "$pid"
        wait_until 5 process_gone "$pid"
    done
    # orvand's own report of a command that cannot be executed still
    # reaches the terminal; the command would not have.
    without_runner_fds timeout 20 script -qec "$ORVAND -u nobody /nonexistent/cmd; echo rc=\$?" \
        /dev/null </dev/null >"$TEST_DIR/script.out" 2>&1
    cat "$TEST_DIR/script.out"
    grep -q "orvand: /nonexistent/cmd: No such file or directory" "$TEST_DIR/script.out"
    grep -q 'rc=1' "$TEST_DIR/script.out"
}

@test "legitimate paths keep working: root's links in root's directories (/var/run), relative paths with -c, /dev/null, /dev/console, pid files for start-stop-daemon" {
    # A log path that is root's link, and a directory link as /var/run -> /run.
    ln -s "$APP/logs/app.log" "$ROOT_ONLY/app.log"
    ln -s "$APP" "$ROOT_ONLY/run"
    # Each case: where to start | extra option | pid file | output file |
    # where the lines land.
    local -a cases=(
        "$TEST_DIR||$TEST_DIR/sup.pid|$ROOT_ONLY/app.log|$APP/logs/app.log"
        "$TEST_DIR||$ROOT_ONLY/run/sup.pid|$ROOT_ONLY/run/logs/app.log|$APP/logs/app.log"
        "$APP/logs|-c|sup.pid|app.log|$APP/logs/app.log"
    )
    # The system's own /var/run -> /run, where it is one.
    if [ "$(readlink -f /var/run)" = /run ] && [ -L /var/run ]; then
        RUN_DIR=$(mktemp -d /run/orvand-e2e.XXXXXX)
        local run=/var/run/${RUN_DIR#/run/}
        cases+=("$TEST_DIR||$run/sup.pid|$run/app.log|$RUN_DIR/app.log")
    fi
    local case dir opt pidfile out dest
    for case in "${cases[@]}"; do
        IFS='|' read -r dir opt pidfile out dest <<< "$case"
        echo "case: $opt -o $out -P $pidfile"
        rm -f "$APP"/logs/* "$TEST_DIR"/go.* "$TEST_DIR/stop"
        cd "$dir"
        # shellcheck disable=SC2086 # an empty option is no word
        start_supervisor "$pidfile" $opt -u nobody -H -o "$out" sh -c "$(talker)"
        say 1
        wait_until 5 file_contains "$dest" "line 1"
        # Rotation: the file moved away, SIGHUP, a new file in its place.
        mv "$dest" "$dest.1"
        kill -HUP "$SUP"
        say 2
        wait_until 5 file_contains "$dest" "line 2"
        [ "$(cat "$dest.1")" = "line 1" ]
        # The pid file as an init script reads it, where there is one.
        if command -v start-stop-daemon >/dev/null; then
            timeout 20 start-stop-daemon --stop --retry TERM/10 --pidfile "$pidfile"
        else
            : > "$TEST_DIR/stop"
        fi
        wait_until 10 process_gone "$SUP"
        file_absent "$pidfile"
        cd "$TEST_DIR"
    done
    local device
    for device in /dev/null /dev/console; do
        if [ "$device" = /dev/console ] && ! { : >> /dev/console; } 2>/dev/null; then
            echo "no writable /dev/console here"
            continue
        fi
        orvand_start -o "$device" -P "$TEST_DIR/sup.pid" true
        [ "$status" -eq 0 ] || { echo "$device: $errors"; return 1; }
        wait_until 10 file_absent "$TEST_DIR/sup.pid"
    done
}

# PID leads a process group no longer.
left_its_group() {
    [ "$(ps -o pgid= -p "$1" | tr -d ' ')" != "$1" ]
}

@test "--kill-group: a command that leaves its own group still gets the stop, and SIGKILL after --kill-after" {
    # Each case: the group nobody's command moves itself into (setpgid needs
    # no rights within the session) | what it does with SIGTERM | options.
    local -a cases=(
        "supervisor|IGNORE|--kill-after=1"
        "descendant|DEFAULT|"
    )
    local case group term opts child
    for case in "${cases[@]}"; do
        IFS='|' read -r group term opts <<< "$case"
        echo "case: the group of the $group, SIGTERM $term"
        rm -f "$SUP_PID_FILE" "$CHILD_PID_FILE"
        # shellcheck disable=SC2086 # the options are words
        start -u nobody --kill-group $opts perl -e '
            my ($group, $term, $mark) = @ARGV;
            my $pg = getpgrp(getppid());
            if ($group eq "descendant") {
                $pg = fork() // die "fork: $!";
                if ($pg == 0) { setpgrp(0, 0); exec "sleep", $mark }
                select(undef, undef, undef, 0.2);
            }
            $SIG{TERM} = $term;
            setpgrp(0, $pg) or die "setpgid: $!";
            sleep 1000;
        ' "$group" "$term" "$MARK"
        pid_written "$CHILD_PID_FILE"
        child=$WRITTEN
        wait_until 5 left_its_group "$child"
        stop_supervisor 4
        process_gone "$child"
        pid_files_gone
    done
}

@test "--ready-notify: descriptors nobody's command passes with its datagrams are not kept, however many" {
    command -v python3 >/dev/null || skip "python3 is not installed"
    echo passed > "$APP/passed"
    # Each case: descriptors in the datagram (more than its control room
    # has space for: the kernel drops the rest) | its text.
    local -a cases=("1|STATUS=starting" "200|READY=1")
    local case count text
    for case in "${cases[@]}"; do
        IFS='|' read -r count text <<< "$case"
        echo "case: $count descriptors with $text"
        rm -f "$SUP_PID_FILE" "$CHILD_PID_FILE"
        start -u nobody --ready-notify --ready-timeout=5 python3 -c '
import array, os, socket, sys
path, count, text, mark = sys.argv[1:]
name = os.environ["NOTIFY_SOCKET"].replace("@", "\0", 1)
fds = array.array("i", [os.open(path, os.O_RDONLY) for _ in range(int(count))])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
try:
    s.sendmsg([text.encode()], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, fds)], 0, name)
except PermissionError:
    pass  # the socket refuses descriptors
s.sendto(b"READY=1", name)
os.execvp("sleep", ["sleep", mark])
' "$APP/passed" "$count" "$text" "$MARK"
        # The caller has been released: both datagrams have been read.
        if holds_file "$SUP" "$APP/passed"; then
            open_paths "$SUP"
            return 1
        fi
        stop_supervisor 5
    done
}

# The notify socket's tests: python3 as any user (a per-user shim earlier
# in PATH may be closed to others), the sender fixture where nobody can
# read it, and a uid no account has.
notify_setup() {
    PYTHON=$(PATH=/usr/local/bin:/usr/bin:/bin command -v python3) ||
        skip "python3 is not installed"
    command -v setpriv >/dev/null || skip "setpriv is not installed"
    SENDER=$TEST_DIR/notify_sender.py
    cp "$BATS_TEST_DIRNAME/fixtures/notify_sender.py" "$SENDER"
    chmod 644 "$SENDER"
    STRANGER=54321
    ! getent passwd "$STRANGER" >/dev/null || skip "uid $STRANGER has an account"
}

@test "--ready-notify: no other user can reach the socket, and a lingering socket the command sends holds nobody" {
    notify_setup
    local way out=$APP/logs/out child socket dir
    for way in kernel reader; do
        notify_way "$way"
        echo "way: $way, supervised"
        MARK=$(unique_duration)
        rm -f "$SUP_PID_FILE" "$CHILD_PID_FILE" "$out" "$APP/go"
        in_background "$ORVAND" -P "$SUP_PID_FILE" -p "$CHILD_PID_FILE" -u nobody -o "$out" \
            --ready-notify --ready-timeout=30 "$PYTHON" "$SENDER" linger "wait:$APP/go" ready "sleep:$MARK" \
            </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr"
        local invoker=$BACKGROUND
        # Relayed after the datagram was sent: nothing holds the supervisor.
        wait_until 10 file_contains "$out" "linger: " || { cat "$TEST_DIR/stderr"; return 1; }
        track_supervisor "$SUP_PID_FILE"
        cat "$out"
        case $way in
        kernel) file_contains "$out" "linger: EPERM" ;;
        # The reader took it, beside the child.
        reader) file_contains "$out" "linger: sent"
            [ "$(children_of "$SUP" | wc -w)" -eq 2 ] ;;
        esac
        pid_written "$CHILD_PID_FILE"
        child=$WRITTEN
        socket=$(environ_of "$child" NOTIFY_SOCKET)
        dir=${socket%/notify}
        [[ "$socket" == /run/orvand.??????/notify ]]
        [ "$(stat -c '%a %U %G' "$dir")" = "750 root nogroup" ]
        [ "$(stat -c '%a %U %F' "$socket")" = "600 nobody socket" ]
        # A uid without an account cannot even look, nor send.
        if as_uid "$STRANGER" test -e "$socket"; then echo "uid $STRANGER sees the socket"; return 1; fi
        [ "$(as_uid "$STRANGER" env NOTIFY_SOCKET="$socket" "$PYTHON" "$SENDER" ready)" = "ready: EACCES" ]
        # The command's READY=1 still counts, and a stop is answered.
        : > "$APP/go"
        exit_within 10 "$invoker"
        [ "$status" -eq 0 ]
        stop_supervisor 3
        [ ! -e "$dir" ]

        echo "way: $way, direct"
        MARK=$(unique_duration)
        rm -f "$CHILD_PID_FILE"
        local start=$SECONDS
        run without_runner_fds "$ORVAND" -p "$CHILD_PID_FILE" -u nobody --ready-notify --ready-timeout=2 \
            "$PYTHON" "$SENDER" linger "sleep:$MARK" </dev/null
        echo "status $status after $((SECONDS - start)) s: $output"
        [ "$status" -eq 8 ]
        # The timeout, and the grace it is not even given.
        [ $((SECONDS - start)) -lt 7 ]
        file_absent "$CHILD_PID_FILE"
    done
}

@test "--ready-notify: once the command is ready its socket is gone, a flood costs nothing and its own send does not block" {
    notify_setup
    local way out=$APP/logs/out child socket dir sender before after flood
    for way in kernel reader; do
        notify_way "$way"
        echo "way: $way"
        MARK=$(unique_duration)
        rm -f "$SUP_PID_FILE" "$CHILD_PID_FILE" "$out" "$APP/go"
        start -u nobody -o "$out" --ready-notify --ready-timeout=30 \
            "$PYTHON" "$SENDER" linger ready "wait:$APP/go" send "sleep:$MARK"
        pid_written "$CHILD_PID_FILE"
        child=$WRITTEN
        socket=$(environ_of "$child" NOTIFY_SOCKET)
        dir=${socket%/notify}
        # Closed and removed, and no reader left: the child alone.
        file_absent "$socket"
        wait_until 5 children_are "$SUP" "$child"
        # Nobody else can put a socket in its place until the run ends.
        [ "$(stat -c '%a %U %G' "$dir")" = "750 root nogroup" ]
        for sender in nobody "$STRANGER"; do
            before=$(cpu_ticks "$SUP")
            flood=$(as_uid "$sender" env NOTIFY_SOCKET="$socket" "$PYTHON" "$SENDER" flood:2)
            after=$(cpu_ticks "$SUP")
            echo "$sender: $flood; supervisor ticks $before, $after"
            [[ "$flood" == "flood: 0 sent, "*" failed "@(ENOENT|EACCES) ]]
            # Within noise of the idle supervisor's 0.
            [ $((after - before)) -le 1 ]
        done
        # The command's own send fails at once.
        : > "$APP/go"
        wait_until 5 file_contains "$out" "send: " || { cat "$out"; return 1; }
        file_contains "$out" "send: ENOENT"
        stop_supervisor 5
        [ ! -e "$dir" ]
    done
}

@test "a command that asks to be traced by the supervisor (PTRACE_TRACEME): its stops are not taken for its end" {
    command -v python3 >/dev/null || skip "python3 is not installed"
    # With -r, a child taken for ended would be restarted beside itself;
    # its exec stops it, under a trace nobody would ever continue.
    start -u nobody -r python3 -c '
import ctypes, os, sys
if ctypes.CDLL(None, use_errno=True).ptrace(0, 0, None, None) != 0:
    sys.exit("ptrace: " + os.strerror(ctypes.get_errno()))
os.execvp("sleep", ["sleep", sys.argv[1]])
' "$MARK"
    local child
    child=$(the_marked_sleep)
    # Not left in a trace stop (t).
    wait_until 5 process_state_is "$child" S || { status_field "$child" State; return 1; }
    [ "$(cat "$CHILD_PID_FILE")" = "$child" ]
    [ "$(status_field "$child" TracerPid)" = 0 ]
    stop_supervisor 5
    wait_until 3 process_gone "$child"
    pid_files_gone
}
