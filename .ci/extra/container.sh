#!/usr/bin/env bash
# A real container engine: podman runs the static orvand as the first
# process of an image imported from a tar that holds only it and a static
# busybox (no registry), over a command that leaves orphans and restarts.
# Checks the relayed lines in `podman logs`, that no orphan stays a zombie,
# that `podman stop` ends it in one round (well under its kill timeout) and
# the container's exit status; then builds examples/Containerfile as the
# manual says and runs it the same way. Skips, naming what is missing, where
# it cannot run. On this machine podman needs runc (crun refuses the mixed
# cgroup layout), no network, and limits at or below 4096.
set -euo pipefail
cd "$(dirname "$0")/../.."

skip() {
    echo "container: skipped: $*"
    exit 0
}

[ "$(id -u)" -eq 0 ] || skip "the container engine runs as root here; run as root"
bash .ci/install-deps container || true
missing=()
for tool in podman runc; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
[ -x /bin/busybox ] || missing+=("busybox-static (/bin/busybox)")
[ "${#missing[@]}" -eq 0 ] || skip "not installed: ${missing[*]}"
if ldd /bin/busybox >/dev/null 2>&1; then
    skip "/bin/busybox is not linked statically (busybox-static)"
fi

build=${BUILD:-build}
make BUILD="$build" static >/dev/null
static=$build/orvand_static

tag=$$-$RANDOM
work=$(mktemp -d /tmp/orvand-container.XXXXXX)
containers=()
images=()
cleanup() {
    local name
    for name in "${containers[@]}"; do
        timeout 60 podman rm -f -t 0 "$name" >/dev/null 2>&1 || true
    done
    for name in "${images[@]}"; do
        timeout 60 podman rmi -f "$name" >/dev/null 2>&1 || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

engine=(--runtime runc --network=none --ulimit nofile=4096:4096 --ulimit nproc=4096:4096)

fail() {
    echo "container: $*"
    exit 1
}

# shellcheck source=.ci/wait_for.bash
. .ci/wait_for.bash

logs_of() {
    timeout 60 podman logs "$1" 2>&1
}

runs_at_least() {
    [ "$(logs_of "$1" | grep -c ' run ')" -ge "$2" ]
}

# The zombies below the container's first process, one pid a line.
zombies_in() {
    local init child
    init=$(timeout 60 podman inspect -f '{{.State.Pid}}' "$1")
    for child in $(cat /proc/"$init"/task/*/children 2>/dev/null); do
        [ "$(awk '/^State:/ {print $2}' "/proc/$child/status" 2>/dev/null)" != Z ] || echo "$child"
    done
}

# No zombie is seen twice, 0.2 s apart, over 3 s of restarts: each is
# reaped as it ends.
check_no_lasting_zombie() {
    local before="" now pid _
    for _ in $(seq 15); do
        now=$(zombies_in "$1")
        for pid in $now; do
            grep -qx "$pid" <<< "$before" && fail "$1: pid $pid stays a zombie"
        done
        before=$now
        sleep 0.2
    done
}

# stop_in_one_round NAME: podman stop with a kill timeout of 10 s ends it
# within 5 s, with status 0 and no SIGKILL of its own.
stop_in_one_round() {
    local start ms code
    start=$(date +%s%N)
    timeout 60 podman stop -t 10 "$1" >/dev/null
    ms=$((($(date +%s%N) - start) / 1000000))
    [ "$ms" -lt 5000 ] || fail "$1: podman stop took $ms ms"
    code=$(timeout 60 podman inspect -f '{{.State.ExitCode}}' "$1")
    [ "$code" = 0 ] || fail "$1: exit status $code after podman stop"
    ! logs_of "$1" | grep -q SIGKILL || fail "$1: a SIGKILL was needed"
    echo "$1: stopped in $ms ms, status 0"
}

stamp='[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z'

echo "== an imported image: orvand as process 1, orphans and restarts"
root=$work/root
mkdir -p "$root/usr/sbin" "$root/bin" "$root/etc"
cp "$static" "$root/usr/sbin/orvand"
cp /bin/busybox "$root/bin/busybox"
for applet in sh sleep id cat; do
    ln -s busybox "$root/bin/$applet"
done
printf 'root:x:0:0:root:/root:/bin/sh\n' > "$root/etc/passwd"
printf 'root:x:0:\n' > "$root/etc/group"
tar -C "$root" -cf "$work/image.tar" .
image=localhost/orvand-ci:$tag
timeout 120 podman import -q "$work/image.tar" "$image" >/dev/null
images+=("$image")

# Each run leaves an orphan that ends in the pause after it and one that
# lives on, both through a double fork; the run itself ends at once.
script='(sleep 0.4 </dev/null >/dev/null 2>&1 &)
(sleep 1000 </dev/null >/dev/null 2>&1 &)
echo "run $$ as $(id -u):$(id -g)"; sleep 0.1; exit 0'
name=orvand-ci-$tag
timeout 120 podman run -d --name "$name" "${engine[@]}" "$image" \
    /usr/sbin/orvand -R 1 --stamp=utc --log-exits --kill-after=3 \
    -u 1000:1000 sh -c "$script" >/dev/null
containers+=("$name")
wait_for 30 runs_at_least "$name" 3 || { logs_of "$name"; fail "fewer than 3 runs"; }
check_no_lasting_zombie "$name"
stop_in_one_round "$name"
logs_of "$name" > "$work/logs"
# Every line stamped; each run's line followed by its own exit line, as
# the uid and gid given by number.
grep -Evq "^$stamp " "$work/logs" && { cat "$work/logs"; fail "a line without its stamp"; }
awk '/ run / { pid = $3; if ($5 != "1000:1000") bad = 1; next }
    / orvand: child [0-9]+ exited with status 0 / { if ($4 != pid) bad = 1; n++ }
    END { exit bad || n < 2 }' "$work/logs" || { cat "$work/logs"; fail "runs and exit lines do not match"; }
runs=$(grep -c ' run ' "$work/logs")
echo "$name: $runs runs relayed"

echo "== examples/Containerfile, built without a registry"
ctx=$work/ctx
mkdir "$ctx"
cp "$static" "$ctx/orvand"
cp /bin/busybox examples/Containerfile "$ctx/"
example=localhost/orvand-example:$tag
timeout 300 podman build "${engine[@]}" -q -t "$example" "$ctx" >/dev/null
images+=("$example")
name=orvand-example-$tag
timeout 120 podman run -d --name "$name" "${engine[@]}" "$example" >/dev/null
containers+=("$name")
hello() {
    logs_of "$name" | grep -Eq "^$stamp hello from .* as 1000:1000$"
}
wait_for 30 hello || { logs_of "$name"; fail "no hello line"; }
stop_in_one_round "$name"
echo "container: podman ran the static orvand as process 1 ($runs runs, stamped, no lasting zombie, stopped in one round with 0) and the image of examples/Containerfile"
