#!/usr/bin/env bash
# shellcheck disable=SC2016 # the single-quoted tests are eval'ed later
# Against a real systemd: a minimal Debian tree with systemd, made once
# with debootstrap and kept outside the repository (ORVAND_CI_CACHE,
# /var/cache/orvand-ci by default), boots under systemd-nspawn with a
# throw-away layer over it. The built orvand and the example Type=notify
# unit go in, and systemctl shows: start returns only once the command is
# ready, MainPID is the supervisor, a restart of the command shows in the
# status, a unit with WatchdogSec= stays up, and stop leaves the unit
# inactive. Where it cannot run it says what is missing and skips.
set -euo pipefail
cd "$(dirname "$0")/../.."

CACHE=${ORVAND_CI_CACHE:-/var/cache/orvand-ci}
ORVAND=${ORVAND:-build/orvand}
UNIT=orvand-notify.service
# Raw logs (debootstrap's, the container's console) go where CI keeps them.
LOGS=${CI_LOG_DIR:-$CACHE}

skip() {
    echo "systemd check skipped: $*"
    exit 0
}

[ "$(id -u)" -eq 0 ] || skip "it needs root (debootstrap, systemd-nspawn)"
for tool in debootstrap systemd-nspawn nsenter flock; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
# shellcheck disable=SC1091 # the host's
SUITE=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$SUITE" ] || skip "no VERSION_CODENAME in /etc/os-release"
# The built binary runs in the tree: it has the host's release.
[ -x "$ORVAND" ] || make all >/dev/null
TREE=$CACHE/debian-$SUITE-systemd

# The Debian mirror that apt is set up with for SUITE (deb822 sources or
# one-line lists), so that debootstrap reaches what apt reaches.
debian_mirror() {
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -e "$file" ] || continue
        awk -v suite="$SUITE" '
            /^$/ { uri = ""; ok = 0 }
            /^URIs:/ { uri = $2 }
            /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) ok = 1 }
            ok && uri != "" { print uri; exit }' "$file"
    done
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        sed -E 's/\[[^]]*\] *//' |
        awk -v suite="$SUITE" '$1 == "deb" && $3 == suite { print $2 }'
}

# The tree, made once: debootstrap into a scratch directory renamed when
# complete, so that a run cut short leaves no half tree behind.
make_tree() {
    [ -x "$TREE/usr/lib/systemd/systemd" ] && return 0
    local mirror
    mirror=$(debian_mirror | head -n 1)
    [ -n "$mirror" ] || skip "apt has no Debian mirror for $SUITE"
    echo "== debootstrap $SUITE from $mirror into $TREE (once)"
    rm -rf "$TREE.tmp"
    if ! timeout 1200 debootstrap --variant=minbase \
        --include=systemd,systemd-sysv,dbus "$SUITE" "$TREE.tmp" "$mirror" \
        </dev/null >"$LOGS/debootstrap.log" 2>&1; then
        tail -n 20 "$LOGS/debootstrap.log"
        rm -rf "$TREE.tmp"
        skip "debootstrap could not make the tree from $mirror (log: $LOGS/debootstrap.log)"
    fi
    mv "$TREE.tmp" "$TREE"
}

NSPAWN=
cleanup() {
    if [ -n "$NSPAWN" ] && kill -0 "$NSPAWN" 2>/dev/null; then
        # SIGTERM asks the container's systemd to power off.
        kill -TERM "$NSPAWN" 2>/dev/null || true
        wait_for 10 eval '! kill -0 "$NSPAWN" 2>/dev/null' ||
            kill -KILL "$NSPAWN" 2>/dev/null || true
    fi
}
trap cleanup EXIT

# in_tree COMMAND...: COMMAND in the booted container, at most 60 s.
in_tree() {
    timeout 60 nsenter -t "$LEADER" -a "$@"
}

# shellcheck source=.ci/wait_for.bash
. .ci/wait_for.bash

fail() {
    echo "systemd check FAILED: $*"
    in_tree systemctl status --no-pager "$UNIT" 2>&1 || true
    in_tree journalctl --no-pager -n 40 2>&1 || true
    exit 1
}

show() {
    in_tree systemctl show -p "$1" --value "$UNIT"
}

boot() {
    # The container's own systemd, the tree read-only below a layer that
    # goes with it, no network of its own.
    systemd-nspawn -q -D "$TREE" --volatile=overlay --boot --register=no \
        --keep-unit --private-network </dev/null >"$LOGS/systemd-console.log" 2>&1 &
    NSPAWN=$!
    # Its pid 1 is nspawn's child.
    wait_for 30 eval 'LEADER=$(pgrep -P "$NSPAWN" | head -n 1); [ -n "$LEADER" ]' ||
        { tail -n 20 "$LOGS/systemd-console.log"; skip "systemd-nspawn did not start the tree"; }
    wait_for 60 booted || {
        tail -n 20 "$LOGS/systemd-console.log"
        skip "the tree did not boot: $(in_tree systemctl is-system-running 2>&1)"
    }
}

# The container's systemd has finished its start-up (its bus is there
# only after a while).
booted() {
    case $(in_tree systemctl is-system-running 2>/dev/null) in
    running | degraded) return 0 ;;
    *) return 1 ;;
    esac
}

# The example daemon: ready two seconds after its start, as sd_notify(3)
# says it, with a file that tells when; it runs until killed, and stays
# itself so that its command line names it.
daemon_script() {
    cat <<'EOF'
#!/bin/sh
echo "started as $$"
sleep 2
: > /tmp/example-daemon.ready
systemd-notify --ready --no-block
sleep infinity &
wait
EOF
}

# install_unit NAME [LINES]: the example unit as NAME, its restart delay
# short, with LINES added to [Service].
install_unit() {
    sed -e 's| -R 5 | -R 1 |' \
        -e "s|^\[Service\]\$|[Service]\n${2:-}|" \
        examples/$UNIT | in_tree sh -c "cat > /etc/systemd/system/$1"
}

mkdir -p "$CACHE"
exec 9>"$CACHE/lock"
# One boot at a time: the tree is locked while a container runs on it.
flock -w 1200 9 || skip "$CACHE is held by another run"
make_tree
boot
echo "== booted $(in_tree systemctl --version | head -n 1)"
in_tree sh -c 'cat > /usr/sbin/orvand && chmod 755 /usr/sbin/orvand' <"$ORVAND"
daemon_script | in_tree sh -c 'cat > /usr/bin/example-daemon && chmod 755 /usr/bin/example-daemon'
install_unit "$UNIT"
in_tree systemctl daemon-reload

echo "== start returns once the command is ready"
began=$(date +%s%3N)
in_tree systemctl start "$UNIT" || fail "systemctl start failed"
took=$(( $(date +%s%3N) - began ))
in_tree test -e /tmp/example-daemon.ready || fail "start returned before the command was ready"
[ "$took" -ge 2000 ] || fail "start returned after $took ms, before the command's 2 s"
[ "$(show ActiveState)" = active ] || fail "not active after start"
echo "started in $took ms"

echo "== MainPID is the supervisor"
main=$(show MainPID)
child=$(in_tree cat "/proc/$main/task/$main/children" | awk '{ print $1 }')
[ "$(in_tree readlink "/proc/$main/exe")" = /usr/sbin/orvand ] || fail "MainPID $main is not orvand"
{ [ -n "$child" ] && in_tree grep -q example-daemon "/proc/$child/cmdline"; } ||
    fail "MainPID $main has not the daemon as its child"
echo "MainPID $main, its child $child"

echo "== a restart shows in the status"
in_tree sh -c "kill -TERM $child"
wait_for 20 eval '[[ "$(show StatusText)" == "child $child killed by signal 15 (SIGTERM) after "*"; restart in "*" s" ]]' ||
    fail "no restart in StatusText: $(show StatusText)"
in_tree systemctl status --no-pager "$UNIT" | grep -F "Status: \"child $child killed by signal 15" ||
    fail "systemctl status shows no restart"
{ [ "$(show MainPID)" = "$main" ] && [ "$(show ActiveState)" = active ]; } ||
    fail "the unit changed at the restart: $(show ActiveState), MainPID $(show MainPID)"

# A stop in the pause would end with the killed run's status (the unit
# then fails, as documented): it comes once the next child runs.
wait_for 20 eval 'next=$(in_tree cat "/proc/$main/task/$main/children"); [ -n "$next" ] && [ "$next" != "$child " ]' ||
    fail "no child after the restart"

echo "== stop leaves the unit inactive"
in_tree systemctl stop "$UNIT" || fail "systemctl stop failed"
[ "$(show ActiveState)" = inactive ] || fail "after stop: $(show ActiveState), $(show Result)"
[ "$(show Result)" = success ] || fail "after stop: result $(show Result)"

echo "== a unit with WatchdogSec= stays up"
in_tree rm -f /tmp/example-daemon.ready
install_unit orvand-watchdog.service WatchdogSec=2
in_tree systemctl daemon-reload
in_tree systemctl start orvand-watchdog.service || fail "the watchdog unit did not start"
UNIT=orvand-watchdog.service
main=$(show MainPID)
# Three times the watchdog's interval: the measure, not a wait for anything.
sleep 6
{ [ "$(show ActiveState)" = active ] && [ "$(show MainPID)" = "$main" ] &&
    [ "$(show NRestarts)" = 0 ]; } || fail "the watchdog unit did not stay up"
in_tree journalctl --no-pager -u "$UNIT" | grep -qi 'watchdog timeout' && fail "a watchdog timeout"
in_tree systemctl stop "$UNIT" || fail "systemctl stop failed"
[ "$(show ActiveState)" = inactive ] || fail "after stop: $(show ActiveState), $(show Result)"
echo "== --in-foreground: orvand is the main process throughout"
in_tree rm -f /tmp/example-daemon.ready
UNIT=orvand-foreground.service
sed -e 's|^ExecStart=/usr/sbin/orvand |ExecStart=/usr/sbin/orvand --in-foreground |' \
    -e 's| -R 5 | -R 1 |' examples/orvand-notify.service |
    in_tree sh -c "cat > /etc/systemd/system/$UNIT"
in_tree systemctl daemon-reload
in_tree systemctl start "$UNIT" || fail "the foreground unit did not start"
in_tree test -e /tmp/example-daemon.ready || fail "start returned before the command was ready"
main=$(show MainPID)
[ "$(show ExecMainPID)" = "$main" ] || fail "MainPID $main is not the process started, $(show ExecMainPID)"
in_tree systemctl stop "$UNIT" || fail "systemctl stop failed"
[ "$(show ActiveState)" = inactive ] || fail "after stop: $(show ActiveState), $(show Result)"

# The same watchdog ends a unit that does not ping: the check above is
# one this systemd enforces.
UNIT=silent-watchdog.service
printf '%s\n' '[Service]' Type=notify NotifyAccess=all WatchdogSec=2 \
    'ExecStart=/bin/sh -c "systemd-notify --ready; exec sleep infinity"' |
    in_tree sh -c "cat > /etc/systemd/system/$UNIT"
in_tree systemctl daemon-reload
in_tree systemctl start "$UNIT" || fail "the silent unit did not start"
wait_for 20 eval '[ "$(show Result)" = watchdog ]' ||
    fail "the silent unit was not ended by its watchdog: $(show ActiveState), $(show Result)"
echo "systemd: $(in_tree systemctl --version | head -n 1 | cut -d' ' -f1-2) in a booted Debian tree:" \
    "start returned once the command was ready ($took ms), MainPID was the supervisor," \
    "a restart showed in the status, WatchdogSec=2 kept the unit up (a silent one was ended)," \
    "stop left it inactive; with --in-foreground the same process stayed the main one"
