#!/usr/bin/env bash
# Supervised runs under valgrind memcheck: relay to a file, restarts, a stop
# by SIGTERM, a reopen on SIGHUP, rotations by size, joined writes, and as
# root on cgroup2 a stop with --cgroup. orvand detaches by fork, so
# valgrind follows every process it forks (one log per pid); the commands
# it executes (under /bin and /usr/bin) run without valgrind. Fails on any
# error in any log, and on a run that does not do what it should. The
# logs are kept in CI_LOG_DIR/valgrind/ (build-ci/ by default).
set -euo pipefail
cd "$(dirname "$0")/../.."
# BUILD: the build directory to test (build by default).
build=${BUILD:-build}
[ -x "$build/orvand" ] || make BUILD="$build" >/dev/null
orvand=$PWD/$build/orvand
work=$(mktemp -d "${TMPDIR:-/tmp}/orvand-valgrind.XXXXXX")
logs=${CI_LOG_DIR:-$PWD/build-ci}/valgrind
rm -rf "$logs"
mkdir -p "$logs"
sup=
cgroups=
cleanup() {
    [ -n "$sup" ] && kill -KILL "$sup" 2>/dev/null
    if [ -n "$cgroups" ]; then
        echo 1 > "$cgroups/sup/cgroup.kill" 2>/dev/null
        rmdir "$cgroups/sup" "$cgroups" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

vg() {
    timeout --kill-after=10 120 valgrind --tool=memcheck --error-exitcode=99 \
        --trace-children=yes --child-silent-after-fork=no \
        --trace-children-skip='/bin/*,/usr/bin/*' \
        --leak-check=full --errors-for-leak-kinds=definite \
        --log-file="$logs/vg.%p" "$orvand" -P "$work/sup.pid" "$@" \
        2>"$work/err" 3>&- </dev/null ||
        echo "invoker of orvand $*: status $? (99: valgrind found errors)" >> "$work/statuses"
    # Held from before the release; gone again if the run has ended.
    sup=$(cat "$work/sup.pid" 2>/dev/null || true)
}

# The waits of the end-to-end tests (wait_until, process_gone, gated, ...),
# with the work directory as their TEST_DIR.
ORVAND=$orvand ORVAND_SOURCE_DIR=$PWD
# shellcheck source=tests/e2e/common.bash
. tests/e2e/common.bash
TEST_DIR=$work

# wait_for SECONDS COMMAND...: wait_until, saying what did not happen.
wait_for() {
    wait_until "$@" || { echo "timed out: ${*:2}"; return 1; }
}
gone() {
    [ -z "$sup" ] || process_gone "$sup"
}
# The child named in child.pid runs TEXT.
child_runs() {
    [ -s child.pid ] && [ "$(cmdline_of "$(cat child.pid)" 2>/dev/null)" = "$1" ]
}

cd "$work"
echo "== relay to a file"
vg -o out seq 1 2000
wait_for 120 gone
[ "$(cksum < out)" = "$(seq 1 2000 | cksum)" ]

echo "== restarts, then SIGTERM during the pause or a cycle"
rm -f out
vg -r -o out sh -c 'echo start'
wait_for 120 count_at_least out 3
kill -TERM "$sup"
wait_for 60 gone

echo "== SIGTERM stops a running child"
rm -f child.pid
vg -p "$work/child.pid" -o out sleep 600
wait_for 60 child_runs "sleep 600"
kill -TERM "$sup"
wait_for 60 gone
[ ! -e sup.pid ] && [ ! -e child.pid ]

echo "== SIGHUP reopens the output file"
rm -f out out.1 go
vg -H -o out sh -c "echo before; $(gated 'echo after')"
wait_for 60 count_at_least out 1
mv out out.1
kill -HUP "$sup"
# The reopen creates the file again at its path.
wait_for 60 test -e out
open_gate
wait_for 60 gone
[ "$(cat out.1)" = before ]
[ "$(cat out)" = after ]

echo "== rotation by size"
rm -f out out.*
vg --rotate-size=8k --rotate-keep=100 -o out seq 1 20000
wait_for 120 gone
# The old files, oldest first, then the current one: the lines in order.
mapfile -t old < <(ls out.* | sort -t. -k2,2nr)
[ "$(cat "${old[@]}" out | cksum)" = "$(seq 1 20000 | cksum)" ]

echo "== joined writes, stamped, split at rotations"
rm -f out out.*
vg --join-writes --stamp=unix --rotate-size=8k --rotate-keep=1000 -o out seq 1 20000
wait_for 120 gone
mapfile -t old < <(ls out.* | sort -t. -k2,2nr)
[ "$(cat "${old[@]}" out | sed 's/^[^ ]* //' | cksum)" = "$(seq 1 20000 | cksum)" ]

runs=6
# As root on cgroup2: the run's cgroup, beneath one of this script's own
# (the cgroup is named after sup.pid).
own=$(sed -n 's/^0:://p' /proc/self/cgroup)
mount=$(awk '/ - cgroup2 / { print $5; exit }' /proc/self/mountinfo)
if [ "$(id -u)" -eq 0 ] && [ -n "$own" ] && [ -n "$mount" ]; then
    echo "== --cgroup: a stop ends a daemon that left the process group"
    cgroups=$mount${own%/}/orvand-valgrind-$$
    mkdir "$cgroups"
    rm -f child.pid
    vg --cgroup="$cgroups" --log-exits -p "$work/child.pid" -o out \
        sh -c '( setsid sleep 600 & ); exec sleep 601'
    wait_for 60 child_runs "sleep 601"
    wait_for 60 grep -qx 'populated 1' "$cgroups/sup/cgroup.events"
    kill -TERM "$sup"
    wait_for 60 gone
    [ ! -e "$cgroups/sup" ] && [ ! -e sup.pid ] && [ ! -e child.pid ]
    grep -q 'cgroup CPU' out
    rmdir "$cgroups"
    cgroups=
    runs=7
fi

status=0
if [ -s statuses ]; then
    cat statuses; status=1
fi
if [ -s err ]; then
    echo "orvand wrote to stderr:"; cat err; status=1
fi
# A process that executed a command (the command itself, a child of the
# supervisor) leaves a log without a summary: valgrind does not follow it.
processes=0 summaries=0
for log in "$logs"/vg.*; do
    processes=$((processes + 1))
    if grep -q "ERROR SUMMARY: [1-9]" "$log"; then
        echo "== errors in $log"; cat "$log"; status=1
    fi
    grep -q "ERROR SUMMARY: 0 errors" "$log" && summaries=$((summaries + 1))
done
[ "$summaries" -ge "$runs" ] || {
    echo "valgrind: only $summaries of $processes processes ended under valgrind, fewer than the $runs runs"
    exit 1; }
[ "$status" -eq 0 ] || { echo "valgrind: errors (logs in $logs)"; exit 1; }
echo "valgrind: $runs supervised runs, $summaries processes of orvand ended with no error and no definite leak" \
    "($((processes - summaries)) more executed a command)"
