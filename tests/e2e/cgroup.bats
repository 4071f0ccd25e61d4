#!/usr/bin/env bats
# --cgroup: a run's processes in a cgroup of its own, whatever sessions
# they make: a stop and a restart reach them all, the output ends with the
# cgroup, the exit line counts its CPU time, and a start the kernel or the
# system cannot contain is refused.

load common

setup() {
    common_setup
    [ "$(id -u)" -eq 0 ] || skip "needs root to make cgroups"
    # This shell's cgroup, from the kernel's own files: where orvand makes
    # the run's.
    local mount own
    own=$(sed -n 's/^0:://p' /proc/self/cgroup)
    mount=$(awk '/ - cgroup2 / { print $5; exit }' /proc/self/mountinfo)
    [ -n "$mount" ] && [ -n "$own" ] || skip "no cgroup2 mounted"
    CG_PARENT=$mount${own%/}
    # The cgroup is named after the supervisor pid file: unique per test.
    CG_NAME=orvand-e2e-$BASHPID-$BATS_TEST_NUMBER
    CG_DIR=$CG_PARENT/$CG_NAME
    # The run's cgroup as /proc/PID/cgroup names it.
    CG_PATH=${own%/}/$CG_NAME
    SUP_PID_FILE=$TEST_DIR/$CG_NAME.pid
    OUT=$TEST_DIR/out
    MARK=$(unique_duration)
    EXTRA_CGROUPS=()
    errors="" # orvand_start's
}

# Whatever a test left in its cgroups is killed, and they are removed.
teardown() {
    local dir
    for dir in "${EXTRA_CGROUPS[@]}" "$CG_DIR"; do
        [ -n "$dir" ] && [ -d "$dir" ] || continue
        echo 1 > "$dir/cgroup.kill" 2>/dev/null || true
        wait_until 5 cgroup_empty "$dir" || true
        rmdir "$dir" 2>/dev/null || true
    done
    teardown_trees
}

# Nothing runs in the cgroup DIR any more, or it is gone.
cgroup_empty() {
    [ ! -e "$1" ] || grep -qx 'populated 0' "$1/cgroup.events" 2>/dev/null
}

# The cgroup of PID as /proc/PID/cgroup shows it.
cgroup_of() {
    sed -n 's/^0:://p' "/proc/$1/cgroup"
}

# start ARGS...: orvand -P SUP_PID_FILE -p CHILD_PID_FILE -o OUT --cgroup
# ARGS...; the supervisor in SUP.
start() {
    start_supervisor "$SUP_PID_FILE" -p "$CHILD_PID_FILE" -o "$OUT" --cgroup "$@"
}

# A script that leaves a daemon behind: a child that starts a session of
# its own forks it and ends, so that the daemon is an orphan outside the
# command's process group. The daemon ignores SIGTERM, keeps the stdout it
# was given, writes its pid to $1 and sleeps $2.
write_daemonizer() {
    cat > "$TEST_DIR/daemonize.sh" <<'EOF'
( setsid sh -c 'trap "" TERM; echo $$ > "$1"; exec sleep "$2"' daemon "$1" "$2" & )
EOF
}

@test "--cgroup: one SIGTERM ends a setsid daemon that ignores it within the kill grace + 1 s; pid files and the cgroup go" {
    write_daemonizer
    start --kill-after=1 --log-exits sh -c "sh '$TEST_DIR/daemonize.sh' '$TEST_DIR/daemon' $MARK; echo ready; exec sleep $MARK"
    pid_written "$TEST_DIR/daemon"
    daemon=$WRITTEN
    pid_written "$CHILD_PID_FILE"
    child=$WRITTEN
    [ "$(cgroup_of "$child")" = "$CG_PATH" ]
    [ "$(cgroup_of "$daemon")" = "$CG_PATH" ]
    [ "$(cgroup_of "$SUP")" = "$(cgroup_of $$)" ]
    # The daemon is in a session, and so a group, of its own.
    [ "$(stat_field "$daemon" 4)" != "$(stat_field "$child" 4)" ]
    kill -TERM "$SUP"
    wait_until 2 all_gone "$daemon" "$child" "$SUP"
    pid_files_gone
    file_absent "$CG_DIR"
    file_contains "$OUT" "orvand: cgroup of child $child still running 1 s after SIGTERM: sent SIGKILL"
    file_contains "$OUT" "orvand: child $child killed by signal 15 (SIGTERM) after"
}

@test "--cgroup: a restart waits for the daemon the last run left, killed after --kill-after: never two copies" {
    # Each run leaves a daemon that counts the copies of itself already
    # running as it starts; the run ends once that count is written. The
    # daemon's output is not the pipe: only the cgroup tells that it runs.
    cat > "$TEST_DIR/run.sh" <<EOF
before=\$(cat '$TEST_DIR/copies' 2>/dev/null | wc -l)
( setsid sh -c 'trap "" TERM; pgrep -c -x -f "sleep $MARK" >> "$TEST_DIR/copies"; exec sleep $MARK' >/dev/null 2>&1 & )
i=0; while [ "\$(cat '$TEST_DIR/copies' 2>/dev/null | wc -l)" -le \$before ] && [ \$i -lt 500 ]; do sleep 0.02; i=\$((i+1)); done
EOF
    # The kill comes after the restart delay of 1 s: a restart that did
    # not wait for it would find the daemon still there.
    start -r --kill-after=2 --log-exits sh "$TEST_DIR/run.sh"
    wait_until 20 count_at_least "$TEST_DIR/copies" 3
    kill -TERM "$SUP"
    wait_until 5 process_gone "$SUP"
    # pgrep counted none: the last run's daemon was gone before each start.
    [ "$(sort -u "$TEST_DIR/copies")" = 0 ]
    [ "$(grep -c 'cgroup of child .* still running 2 s after SIGTERM: sent SIGKILL' "$OUT")" -ge 2 ]
    [ -z "$(pids_running "sleep $MARK")" ]
    file_absent "$CG_DIR"
}

@test "--cgroup: what a daemon writes as it stops is relayed, though the command ended first" {
    start sh -c "( setsid sh -c 'trap \"sleep 0.5; echo daemon stopped; exit 0\" TERM; echo daemon ready; while :; do sleep 0.1; done' & ); exec sleep $MARK"
    wait_until 5 file_contains "$OUT" "daemon ready"
    kill -TERM "$SUP"
    wait_until 5 process_gone "$SUP"
    file_contains "$OUT" "daemon stopped"
    file_absent "$CG_DIR"
    pid_files_gone
}

@test "--cgroup: a process a root command moved into a cgroup below the run's gets the stop, and that cgroup goes with the run's" {
    EXTRA_CGROUPS=("$CG_DIR/inner")
    start sh -c "mkdir '$CG_DIR/inner' && sh -c 'echo \$\$ > \"$CG_DIR/inner/cgroup.procs\"; trap \"echo inner stopped; exit 0\" TERM; echo inner ready; while :; do sleep 0.1; done' & exec sleep $MARK"
    wait_until 5 file_contains "$OUT" "inner ready"
    kill -TERM "$SUP"
    wait_until 5 process_gone "$SUP"
    file_contains "$OUT" "inner stopped"
    file_absent "$CG_DIR"
    pid_files_gone
}

@test "--cgroup --ready-notify: a daemon that ignores SIGTERM, left by a first child that ended unready, is killed after the readiness grace" {
    write_daemonizer
    in_background "$ORVAND" -P "$SUP_PID_FILE" -o "$OUT" --cgroup --ready-notify --log-exits \
        sh -c "sh '$TEST_DIR/daemonize.sh' '$TEST_DIR/daemon' $MARK; $(wait_for_file "$TEST_DIR/daemon"); exit 1" \
        </dev/null >"$TEST_DIR/stdout" 2>"$TEST_DIR/stderr"
    # The grace is 5 s; the caller, who waits for the run's end, is held
    # no longer.
    exit_within 10 "$BACKGROUND"
    [ "$status" -eq 9 ]
    file_contains "$TEST_DIR/stderr" "orvand: command ended before it was ready: exited with status 1"
    grep -q "orvand: cgroup of child .* still running 5 s after SIGTERM: sent SIGKILL" "$OUT"
    [ -z "$(pids_running "sleep $MARK")" ]
    file_absent "$CG_DIR"
    pid_files_gone
}

@test "--cgroup: once the cgroup is empty the output ends, though a process outside holds the pipe" {
    start sh -c "echo before; $(wait_for_file "$TEST_DIR/go"); echo after"
    pid_written "$CHILD_PID_FILE"
    # A copy of the child's stdout, the pipe, in this shell, outside the
    # cgroup.
    exec {copy}>"/proc/$WRITTEN/fd/1"
    : > "$TEST_DIR/go"
    wait_until 5 process_gone "$SUP" || { exec {copy}>&-; false; }
    exec {copy}>&-
    [ "$(cat "$OUT")" = "$(printf 'before\nafter')" ]
    file_absent "$CG_DIR"
    pid_files_gone
}

@test "--cgroup --log-exits: the exit line gives the CPU time of everything the run started" {
    # The command burns 0.3 s and a daemon it leaves burns 0.6 s more;
    # the run ends when the daemon does.
    start --log-exits sh -c "( setsid perl -e '1 while (times)[0] < 0.6' & ); perl -e '1 while (times)[0] < 0.3'"
    wait_until 20 process_gone "$SUP"
    line=$(grep 'orvand: child .* exited with status 0 after .*; no restart; cgroup CPU ' "$OUT")
    cpu=${line##*cgroup CPU }
    cpu=${cpu% s}
    awk -v c="$cpu" 'BEGIN { exit !(c >= 0.85 && c < 5) }'
}

@test "--cgroup: a start that cannot be contained is refused with its reason, and leaves nothing behind" {
    command -v setpriv >/dev/null || skip "setpriv not installed"
    # A uid no account has: neither root nor the owner of any cgroup.
    uid=61234
    while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
    # No cgroup may be made below full, and none below threaded can take
    # a process (a cgroup made there is an invalid domain).
    full=$CG_PARENT/$CG_NAME-full
    threaded=$CG_PARENT/$CG_NAME-domain/threaded
    mkdir "$full" "${threaded%/*}" "$threaded"
    EXTRA_CGROUPS=("$full" "$threaded" "${threaded%/*}")
    echo 0 > "$full/cgroup.max.descendants"
    echo threaded > "$threaded/cgroup.type"
    # A copy of the binary the other uid can run, wherever the tree is.
    cp "$ORVAND" "$TEST_DIR/orvand"
    chmod 711 "$TEST_DIR"
    while IFS='|' read -r runner option parent message; do
        status=0
        without_runner_fds $runner "$TEST_DIR/orvand" $option -t "$CG_NAME" sleep 1 \
            </dev/null >/dev/null 2>"$TEST_DIR/stderr" || status=$?
        [ "$status" -eq 7 ] || { echo "$option: $status"; false; }
        grep -qF -- "orvand: ${message//@/$parent/$CG_NAME}" "$TEST_DIR/stderr" ||
            { echo "$option:"; cat "$TEST_DIR/stderr"; false; }
        file_absent "$parent/$CG_NAME"
    done <<EOF
setpriv --reuid=$uid --regid=$uid --clear-groups|--cgroup|$CG_PARENT|cgroup @: Permission denied: root, or a cgroup delegated to this user, is needed
|--cgroup=$TEST_DIR|$TEST_DIR|cgroup: $TEST_DIR is not a cgroup2 directory
|--cgroup=$full|$full|cgroup @: Resource temporarily unavailable
|--cgroup=$threaded|$threaded|cgroup @: the kernel refuses to move a process into it: Operation not supported
EOF
}

@test "--cgroup --ready-notify: a refused start leaves no socket directory behind" {
    command -v unshare >/dev/null || skip "unshare not installed"
    # A /run of its own, where root's socket directory would be made.
    run unshare --mount sh -c "mount -t tmpfs none /run &&
        { '$ORVAND' -P '$SUP_PID_FILE' --cgroup='$TEST_DIR' --ready-notify sleep 1; echo \"status \$?\"; ls -A /run; }"
    [ "$output" = "orvand: cgroup: $TEST_DIR is not a cgroup2 directory
status 7" ]
    pid_files_gone
}

@test "--cgroup: a cgroup left with processes in it by a killed supervisor is refused, naming them; once empty it is taken again" {
    write_daemonizer
    start sh -c "sh '$TEST_DIR/daemonize.sh' '$TEST_DIR/daemon' $MARK; exec sleep $MARK"
    pid_written "$TEST_DIR/daemon"
    daemon=$WRITTEN
    pid_written "$CHILD_PID_FILE"
    child=$WRITTEN
    kill -KILL "$SUP"
    wait_until 5 process_gone "$SUP"
    orvand_start -P "$SUP_PID_FILE" -p "$CHILD_PID_FILE" --cgroup sleep "$MARK"
    [ "$status" -eq 3 ]
    [[ "$errors" == "orvand: processes still running in cgroup $CG_DIR, pid: "* ]]
    for pid in $child $daemon; do [[ " ${errors##*pid: } " == *" $pid "* ]]; done
    pid_files_gone
    process_alive "$daemon"
    echo 1 > "$CG_DIR/cgroup.kill"
    wait_until 5 cgroup_empty "$CG_DIR"
    # Another local user cannot open it, so cannot hold its lock against
    # the next start.
    run setpriv --reuid=54321 --regid=54321 --clear-groups flock -n "$CG_DIR" true
    [ "$status" -ne 0 ]
    [[ "$output" == *"Permission denied"* ]]
    start sleep "$MARK"
    pid_written "$CHILD_PID_FILE"
    [ "$(cgroup_of "$WRITTEN")" = "$CG_PATH" ]
    stop_supervisor 5
    file_absent "$CG_DIR"
}

@test "--cgroup: a cgroup of the run's name that another program made is neither entered nor removed" {
    # Empty, as a service manager's slice or another tool's cgroup may be.
    mkdir "$CG_DIR"
    orvand_start -P "$SUP_PID_FILE" -p "$CHILD_PID_FILE" --cgroup sleep "$MARK"
    [ "$status" -eq 7 ]
    [ "$errors" = "orvand: cgroup $CG_DIR was not made by a supervisor: give -P or -t another name" ]
    [ -d "$CG_DIR" ]
    [ -z "$(cat "$CG_DIR/cgroup.procs")" ]
    [ -z "$(pids_running "sleep $MARK")" ]
    pid_files_gone
}

@test "--cgroup -u: the command cannot write its cgroup's control files, nor move itself out" {
    getent passwd nobody >/dev/null || skip "no user nobody"
    start -u nobody sh -c "for f in '$CG_DIR/cgroup.procs' '$CG_DIR/cgroup.kill' '$CG_DIR/cgroup.freeze' '$CG_PARENT/cgroup.procs'; do
        if echo \$\$ 2>/dev/null > \"\$f\"; then echo \"wrote \$f\"; else echo \"refused \$f\"; fi; done; cat /proc/self/cgroup; exec sleep $MARK"
    pid_written "$CHILD_PID_FILE"
    wait_until 5 file_contains "$OUT" "0::"
    run grep -c '^refused ' "$OUT"
    [ "$output" -eq 4 ]
    [ "$(grep -c '^wrote ' "$OUT")" -eq 0 ]
    [ "$(status_field "$WRITTEN" Uid)" = "$(id -u nobody)" ]
    [ "$(cgroup_of "$WRITTEN")" = "$CG_PATH" ]
    # None of the supervisor's descriptors on the cgroup reached it.
    [ "$(fds_of "$WRITTEN")" = "0 1 2 " ]
    stop_supervisor 5
    file_absent "$CG_DIR"
}

@test "without --cgroup: the run stays in the invoker's cgroup and touches no cgroup file" {
    start_supervisor "$SUP_PID_FILE" -p "$CHILD_PID_FILE" sleep "$MARK"
    pid_written "$CHILD_PID_FILE"
    [ "$(cgroup_of "$WRITTEN")" = "$(cgroup_of $$)" ]
    [ "$(cgroup_of "$SUP")" = "$(cgroup_of $$)" ]
    file_absent "$CG_DIR"
    [ -z "$(open_paths "$SUP" | grep '^/sys/fs/cgroup')" ]
    stop_supervisor 5
}
