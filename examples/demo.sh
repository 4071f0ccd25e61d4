#!/bin/sh
# A short tour: a supervised command whose output lands in a file, one
# restart, and a clean stop through SIGTERM.
set -eu
orvand=${1:-build/orvand}
dir=$(mktemp -d "${TMPDIR:-/tmp}/orvand-demo.XXXXXX")
trap 'rm -rf "$dir"' EXIT

echo "== orvand -R 1 -t demo -o $dir/demo.log -P $dir/demo.pid -p $dir/child.pid sh -c '...'"
"$orvand" -R 1 -t demo -o "$dir/demo.log" -P "$dir/demo.pid" -p "$dir/child.pid" \
    sh -c 'echo "child $$ starting"; echo "to stderr" >&2; sleep 1; echo "child $$ done"'
supervisor=$(cat "$dir/demo.pid")
echo "the caller is back; supervisor pid $supervisor: $(tr '\0' ' ' < "/proc/$supervisor/cmdline" | sed 's/ *$//')"

# Let the first child end and the second one start.
i=0
while [ "$(grep -c starting "$dir/demo.log" 2>/dev/null || true)" -lt 2 ] && [ $i -lt 100 ]; do
    sleep 0.05; i=$((i + 1))
done
echo "title now: $(tr '\0' ' ' < "/proc/$supervisor/cmdline" | sed 's/ *$//')"

echo "== kill -TERM $supervisor"
kill -TERM "$supervisor"
i=0
while [ -e "$dir/demo.pid" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
[ -e "$dir/demo.pid" ] && echo "pid file still there" || echo "supervisor gone, pid files removed"

echo "== $dir/demo.log"
cat "$dir/demo.log"
