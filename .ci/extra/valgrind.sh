#!/usr/bin/env bash
# Supervised runs under valgrind memcheck: relay to a file, restarts, a stop
# by SIGTERM, a reopen on SIGHUP. orvand detaches by fork, so valgrind
# follows every process it forks (one log per pid); the commands it
# executes (under /bin and /usr/bin) run without valgrind. Fails on any
# error in any log, and on a run that does not do what it should.
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -x build/orvand ] || make >/dev/null
orvand=$PWD/build/orvand
work=$(mktemp -d "${TMPDIR:-/tmp}/orvand-valgrind.XXXXXX")
logs=$work/logs
mkdir "$logs"
sup=
cleanup() {
    [ -n "$sup" ] && kill -KILL "$sup" 2>/dev/null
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

# until SECONDS COMMAND...: polls COMMAND, fails after SECONDS.
until_true() {
    local tries=$(($1 * 10))
    shift
    until "$@"; do
        tries=$((tries - 1))
        [ "$tries" -gt 0 ] || { echo "timed out: $*"; return 1; }
        sleep 0.1
    done
}
gone() {
    [ -n "$sup" ] || return 0
    local state
    state=$(awk '/^State:/ {print $2}' "/proc/$sup/status" 2>/dev/null) || return 0
    [ -z "$state" ] || [ "$state" = Z ]
}
lines_at_least() {
    [ -e "$1" ] && [ "$(wc -l < "$1")" -ge "$2" ]
}

cd "$work"
echo "== relay to a file"
vg -o out seq 1 2000
until_true 120 gone
[ "$(cksum < out)" = "$(seq 1 2000 | cksum)" ]

echo "== restarts, then SIGTERM during the pause or a cycle"
rm -f out
vg -r -o out sh -c 'echo start'
until_true 120 lines_at_least out 3
kill -TERM "$sup"
until_true 60 gone

echo "== SIGTERM stops a running child"
vg -o out sleep 600
until_true 60 test -s sup.pid
sleep 2
kill -TERM "$sup"
until_true 60 gone
[ ! -e sup.pid ]

echo "== SIGHUP reopens the output file"
rm -f out out.1 go
vg -H -o out sh -c 'echo before; while [ ! -e go ]; do sleep 0.1; done; echo after'
until_true 60 lines_at_least out 1
mv out out.1
kill -HUP "$sup"
sleep 1
: > go
until_true 60 gone
[ "$(cat out.1)" = before ]
[ "$(cat out)" = after ]

status=0
if [ -s statuses ]; then
    cat statuses; status=1
fi
if [ -s err ]; then
    echo "orvand wrote to stderr:"; cat err; status=1
fi
summaries=0
for log in "$logs"/vg.*; do
    if grep -q "ERROR SUMMARY: [1-9]" "$log"; then
        echo "== errors in $log"; cat "$log"; status=1
    fi
    grep -q "ERROR SUMMARY: 0 errors" "$log" && summaries=$((summaries + 1))
done
echo "logs: $(find "$logs" -name 'vg.*' | wc -l), with a clean summary: $summaries"
[ "$summaries" -ge 4 ] || { echo "fewer clean summaries than runs"; status=1; }
exit "$status"
