# Gives a run of orvand its own syslog, for the end-to-end tests of the
# relay (the general helpers are in common.bash).
#
# glibc sends syslog messages as datagrams to /dev/log. A test listens on
# a socket of its own (dgram_sink, under TEST_DIR) and runs orvand in a
# private mount namespace whose /dev is a small tmpfs: the usual device
# nodes bound back from the real /dev, and /dev/log a symbolic link to the
# test's socket, so that a listener started again at the same path is found
# by the next connect. The listener stays outside the namespace; the
# namespace lives as long as the supervisor does.
# shellcheck shell=bash

SYSLOG_CAPTURE=
SYSLOG_SOCKET=
SYSLOG_PAUSE=

namespaces_usable() {
    if [ "$(id -u)" -eq 0 ]; then
        unshare -m true 2>/dev/null
    else
        unshare -r -m true 2>/dev/null
    fi
}

# The socket and capture paths, no listener yet. Skips the test when mount
# namespaces are not there.
syslog_prepare() {
    namespaces_usable || skip "mount namespaces are not available to this user"
    [ -x "$DGRAM_SINK" ] || skip "dgram_sink helper not built: $DGRAM_SINK"
    SYSLOG_SOCKET=$TEST_DIR/log.sock
    SYSLOG_CAPTURE=$TEST_DIR/syslog.capture
    SYSLOG_PAUSE=$TEST_DIR/syslog.pause
}

# syslog_listen [stream]: starts the listener (again, once an earlier one
# has ended), on a datagram socket or a stream one; the capture file gets
# one escaped line per message (see dgram_sink.cc). Paused (syslog_pause),
# the first reads nothing and the second accepts nothing, with room for
# one connection waiting. Its pid in SYSLOG_LISTENER.
# shellcheck disable=SC2120 # the tests ask for the stream listener
syslog_listen() {
    rm -f "$SYSLOG_SOCKET"
    local mode=(listen "$SYSLOG_SOCKET" "$SYSLOG_CAPTURE" "$SYSLOG_PAUSE")
    [ "${1:-}" != stream ] || mode=(listen-stream "$SYSLOG_SOCKET" "$SYSLOG_CAPTURE" "$SYSLOG_PAUSE")
    # The listener itself: a test that ends it must leave none running.
    in_background "$DGRAM_SINK" "${mode[@]}"
    # shellcheck disable=SC2034 # for the caller
    SYSLOG_LISTENER=$BACKGROUND
    wait_until 10 test -S "$SYSLOG_SOCKET"
}

syslog_setup() {
    syslog_prepare
    syslog_listen
}

# The listener stops reading, as a daemon that hangs: after the message it
# may be reading, the socket's queue fills up.
syslog_pause() {
    : > "$SYSLOG_PAUSE"
}

syslog_resume() {
    rm -f "$SYSLOG_PAUSE"
}

# The script that sets up /dev inside the namespace, then runs its arguments.
syslog_namespace_script() {
    cat <<'SCRIPT'
set -e
work=$1; socket=$2; shift 2
mkdir "$work/realdev"
mount --rbind /dev "$work/realdev"
mount -t tmpfs -o mode=755 orvand-test-dev /dev
for node in null zero full random urandom tty; do
    : > "/dev/$node"
    mount --bind "$work/realdev/$node" "/dev/$node"
done
for dir in pts shm; do
    mkdir "/dev/$dir"
    mount --rbind "$work/realdev/$dir" "/dev/$dir"
done
ln -s /proc/self/fd /dev/fd
ln -s fd/0 /dev/stdin
ln -s fd/1 /dev/stdout
ln -s fd/2 /dev/stderr
ln -s "$socket" /dev/log
umount -l "$work/realdev"
exec "$@"
SCRIPT
}

# with_syslog COMMAND...: runs COMMAND where /dev/log is the test's socket.
with_syslog() {
    local ns=(unshare -m)
    [ "$(id -u)" -eq 0 ] || ns=(unshare -r -m)
    local work
    work=$(mktemp -d "$TEST_DIR/ns.XXXXXX")
    without_runner_fds "${ns[@]}" sh -c "$(syslog_namespace_script)" sh "$work" "$SYSLOG_SOCKET" "$@"
}

# orv_syslog ARGS...: orvand ARGS... with the test's syslog.
orv_syslog() {
    with_syslog "$ORVAND" "$@"
}

syslog_count() {
    line_count "$SYSLOG_CAPTURE"
}

# Sends a marker of its own and waits for it: every message sent before
# has been captured by then (a datagram socket keeps them in order).
syslog_settle() {
    local mark="orvand-test-mark-$RANDOM$RANDOM"
    "$DGRAM_SINK" send "$SYSLOG_SOCKET" "$mark" || return 1
    wait_until 10 file_contains "$SYSLOG_CAPTURE" "$mark" || return 1
    grep -av "orvand-test-mark-" "$SYSLOG_CAPTURE" > "$TEST_DIR/syslog.settled" || true
}

# The messages captured before the last syslog_settle, marker left out.
syslog_settled() {
    cat "$TEST_DIR/syslog.settled"
}
