#!/bin/bash
# Benchmarks of orvand against the limit and the peers that are installed.
#   bash bench/run.sh build/orvand        (make bench)
#   BENCH_QUICK=1 bash bench/run.sh ...   smaller N, fewer rounds, 2 s idle window
#   BENCH_SKIP="s6-log runsv ..."         treat these peers as not installed
#   BENCH_CPU=N                           the CPU of the pinned runs (default: the
#                                         one of ours that was idlest over the
#                                         half second before each round)
# Prints markdown tables and the goals met or missed; a full run also writes
# them into bench/README.md.
# The whole script is one block, read before any of it runs: a run goes
# on as it began even when the file is edited meanwhile.
{
set -u
export LC_ALL=C
# A fixed search path: every failed execve of a long PATH would count in
# the start latency.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

ORVAND=$(realpath "${1:-build/orvand}")
HERE=$(cd "$(dirname "$0")" && pwd)
[ -x "$ORVAND" ] || { echo "bench: no orvand at $ORVAND" >&2; exit 1; }
BUILD=$(dirname "$ORVAND")

if [ "${BENCH_QUICK:-0}" = 1 ]; then
    N80=200000 NMIX=100000 PIN80=100000 PINMIX=50000 ROUNDS=5 WALL_ROUNDS=1
    IDLE_SECS=2 STOP_REPS=3 START_REPS=9 RESTARTS=2
else
    # The pinned runs are short and many: the load of others changes
    # within seconds, and a ratio is taken between runs close in time.
    N80=1000000 NMIX=500000 PIN80=200000 PINMIX=100000 ROUNDS=25 WALL_ROUNDS=3
    IDLE_SECS=10 STOP_REPS=5 START_REPS=101 RESTARTS=5
fi
DELAY=1
# The idle time of each CPU this process may use, from /proc/stat.
cpu_idle() { awk '$1 ~ /^cpu[0-9]/ {print substr($1, 4), $5 + $6}' /proc/stat; }
# idlest_cpu SECS
idlest_cpu() {
    local before allowed
    allowed=$(taskset -pc $$ | sed 's/.*: //')
    before=$(cpu_idle)
    sleep "$1"
    cpu_idle | awk -v b="$before" -v allowed="$allowed" '
        BEGIN {
            n = split(b, l, "\n"); for (i = 1; i <= n; i++) { split(l[i], f, " "); idle[f[1]] = f[2] }
            m = split(allowed, r, ","); for (i = 1; i <= m; i++) {
                k = split(r[i], ab, "-"); hi = k > 1 ? ab[2] : ab[1]
                for (c = ab[1]; c <= hi; c++) ok[c] = 1 }
        }
        ok[$1] && $2 - idle[$1] >= best { best = $2 - idle[$1]; cpu = $1 }
        END { print cpu }'
}
CPU=${BENCH_CPU:-$(idlest_cpu 0.5)}
CPUS_USED=""

# The helpers and the static build are CMake targets outside "all".
cmake --build "$BUILD" --target bench_helpers >&2 || { echo "bench: cannot build the helpers" >&2; exit 1; }
H=$BUILD/bench/harness W=$BUILD/bench/writer STATIC=$BUILD/orvand_static

T=$(mktemp -d /tmp/orvand-bench.XXXXXX)
trap 'rm -rf "$T"' EXIT
RES=$T/results
: >"$RES"
NOTES=()

have() {
    case " ${BENCH_SKIP:-} " in *" $1 "*) return 1 ;; esac
    command -v "$1" >/dev/null 2>&1
}
note() { NOTES+=("$*"); }
kv() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
rec() { echo "$1 $2 $3 $4" >>"$RES"; }
progress() { printf '%s\n' "$*" >&2; }

# System call counter: perf stat on tracepoints when it works (the process
# runs undisturbed), else strace -c, else none.
if have perf && timeout 10 perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
    export BENCH_COUNTER=perf
elif have strace; then
    export BENCH_COUNTER=strace
    note "perf tracepoints unavailable: system calls counted with strace -c (slows the traced process)"
else
    BENCH_COUNTER=none
    note "neither perf nor strace: no system call counts (apt-get install linux-perf strace)"
fi

# Sum of the calls counted, and the count of one call by name.
calls_total() {
    if [ "$BENCH_COUNTER" = perf ]; then
        awk -F, '$3=="raw_syscalls:sys_enter"{print ($1 ~ /^[0-9]+$/) ? $1 : 0}' "$1"
    else
        awk '$NF=="total"{print $4; f=1} END{if(!f) print 0}' "$1"
    fi
}
calls_of() {
    if [ "$BENCH_COUNTER" = perf ]; then
        awk -F, -v n="syscalls:sys_enter_$2" '$3==n{print ($1 ~ /^[0-9]+$/) ? $1 : 0; f=1} END{if(!f) print 0}' "$1"
    else
        awk -v n="$2" '$NF==n{print $4; f=1} END{if(!f) print 0}' "$1"
    fi
}

# Options that other parts of the program may not have yet: a row that
# needs one runs only when this build accepts it (an unknown long option
# ends the invoker with its usage and status 1).
accepts() {
    local out
    rm -f "$T/probe.pid" "$T/probe.out"
    out=$(timeout 20 "$H" start -- "$ORVAND" "$@" -o "$T/probe.out" -P "$T/probe.pid" /bin/true 2>/dev/null)
    [ "$(kv status "$out")" = 0 ]
}
declare -A OPTS=(
    [stamp]="--stamp=iso"
    [reopen]="--reopen-moved"
    [killafter]="--kill-after=5"
    [backoff]="-R 1 --backoff-max=60"
    [join]="--join-writes"
    [joinstamp]="--join-writes --stamp=iso"
    # Files of 1 MB, all of them kept, so the output can be compared.
    [rotate]="--rotate-size=1M --rotate-keep=1000"
    [cgroup]="--cgroup"
)
declare -A AVAILABLE=()
# --cgroup also needs root and cgroup2: without them its row is not
# available either.
for o in stamp reopen killafter backoff join joinstamp rotate cgroup; do
    # shellcheck disable=SC2086 # the options are split on purpose
    if accepts ${OPTS[$o]}; then
        AVAILABLE[$o]=1
    else
        note "\`${OPTS[$o]}\` not available in this build: its rows are marked not available"
    fi
done
available() { [ -n "${AVAILABLE[$1]:-}" ]; }

# ---------------------------------------------------------------- relay
RELAY_ROWS="limit orvand"
available stamp && RELAY_ROWS+=" orvand-stamp"
available reopen && RELAY_ROWS+=" orvand-reopen"
available join && RELAY_ROWS+=" orvand-join"
available joinstamp && RELAY_ROWS+=" orvand-joinstamp"
available rotate && RELAY_ROWS+=" orvand-rotate"
have s6-log && RELAY_ROWS+=" s6-log s6-log-rotate" || note "s6-log not installed: rows skipped (apt-get install s6)"
have svlogd && RELAY_ROWS+=" svlogd" || note "svlogd not installed: row skipped (apt-get install runit)"
have multilog && RELAY_ROWS+=" multilog" || note "multilog not installed: row skipped (apt-get install daemontools)"
ALL_RELAY_ROWS="limit orvand orvand-stamp orvand-reopen orvand-join orvand-joinstamp orvand-rotate s6-log s6-log-rotate svlogd multilog"

# lines_of WORKLOAD [MODE]: the pinned runs are shorter than the others.
lines_of() {
    case ${2:-wall}/$1 in
        pinned/80|warmup/80) echo $PIN80 ;;
        pinned/*|warmup/*) echo $PINMIX ;;
        */80) echo $N80 ;;
        *) echo $NMIX ;;
    esac
}
# The limit's output, written once for each length: the reference that
# every run's output must equal.
reference() {
    local ref=$T/ref.$1.$2
    [ -e "$ref" ] || "$W" "$2" "$1" - >"$ref"
    echo "$ref"
}

relay_label() {
    case $1 in
        limit) echo "limit (writer > file)" ;;
        orvand) echo "orvand -o" ;;
        orvand-stamp) echo "orvand -o ${OPTS[stamp]}" ;;
        orvand-reopen) echo "orvand -o ${OPTS[reopen]}" ;;
        orvand-join) echo "orvand -o ${OPTS[join]}" ;;
        orvand-joinstamp) echo "orvand -o ${OPTS[joinstamp]}" ;;
        orvand-rotate) echo "orvand -o ${OPTS[rotate]}" ;;
        s6-log-rotate) echo "writer \\| s6-log s1048576 (files of 1 MB)" ;;
        *) echo "writer \\| $1" ;;
    esac
}

# Output of a row, as one stream on stdout.
row_output() {
    local row=$1 d=$T/out.$1
    case $row in
        # The old files, oldest first, then the current one.
        orvand-rotate)
            local old=()
            mapfile -t old < <(find "$T" -maxdepth 1 -name "${d##*/}.*" -printf '%f\n' |
                sort -t. -k3,3nr | sed "s|^|$T/|")
            cat "${old[@]}" "$d"
            ;;
        limit|orvand*) cat "$d" ;;
        *)
            local rotated=()
            mapfile -t rotated < <(find "$d" -maxdepth 1 -name '@*' | sort)
            cat "${rotated[@]}" "$d/current"
            ;;
    esac
}

# The stamped row's output, without its stamps, for the comparison.
unstamped() { sed 's/^[^ ]* //'; }

# run_relay ROW WORKLOAD MODE: one run. MODE pinned: everything on one CPU
# (warmup: the same, not recorded); wall: unpinned; count: system calls of
# the relaying process counted. $round numbers the pinned runs.
run_relay() {
    local row=$1 wl=$2 mode=$3 n d=$T/out.$1 gate=- hopt=() pin=() out
    n=$(lines_of "$wl" "$mode")
    rm -rf "$d" "$d".* "$T/sup.pid" "$T/gate" "$T/count"
    if [ "$mode" = count ]; then
        mkfifo "$T/gate"
        gate=$T/gate
        hopt=(-g "$T/gate" -c "$T/count")
    fi
    case $mode in pinned|warmup) pin=(taskset -c "$CPU") ;; esac
    local w=("$W" "$n" "$wl" "$gate") run=(timeout 200 "${pin[@]}" "$H" run -t 180 "${hopt[@]}")
    case $row in
        limit) out=$("${run[@]}" -o "$d" -- "${w[@]}") ;;
        orvand) out=$("${run[@]}" -P "$T/sup.pid" -- "$ORVAND" -o "$d" -P "$T/sup.pid" "${w[@]}") ;;
        orvand-stamp|orvand-reopen|orvand-join|orvand-joinstamp|orvand-rotate)
            local extra=${OPTS[${row#orvand-}]}
            # shellcheck disable=SC2086 # the options are split on purpose
            out=$("${run[@]}" -P "$T/sup.pid" -- "$ORVAND" $extra -o "$d" -P "$T/sup.pid" "${w[@]}") ;;
        s6-log) mkdir "$d"; out=$("${run[@]}" -- "${w[@]}" '|' s6-log s268435455 n1000 "$d") ;;
        s6-log-rotate) mkdir "$d"; out=$("${run[@]}" -- "${w[@]}" '|' s6-log s1048576 n1000 "$d") ;;
        svlogd) mkdir "$d"; printf 's0\nn0\n' >"$d/config"
                out=$("${run[@]}" -- "${w[@]}" '|' svlogd "$d") ;;
        multilog) mkdir "$d"; out=$("${run[@]}" -- "${w[@]}" '|' multilog s16777215 n1000 "$d") ;;
    esac
    if [ "$(kv timeout "$out")" != 0 ] || [ "$(kv status "$out")" != 0 ]; then
        progress "  $row/$wl: failed ($out)"
        rec "$row" "$wl" "fail_$mode" 1
    fi
    case $mode in
        count)
            if [ -s "$T/count" ]; then
                rec "$row" "$wl" calls "$(calls_total "$T/count")"
                for c in read write writev epoll_wait ioctl poll; do
                    rec "$row" "$wl" "c_$c" "$(calls_of "$T/count" $c)"
                done
            fi ;;
        pinned)
            rec "$row" "$wl" pcpu "$(kv cpu_ns "$out")"
            echo "$row $wl pround $(kv cpu_ns "$out") $round" >>"$RES" ;;
        wall)
            rec "$row" "$wl" wall "$(kv wall_ns "$out")"
            rec "$row" "$wl" cpu "$(kv cpu_ns "$out")"
            rec "$row" "$wl" hwm "$(kv hwm_kb "$out")"
            rec "$row" "$wl" syscr "$(kv syscr "$out")" ;;
    esac
    local ref filter=cat
    if [ "$mode" != count ] && [ "$mode" != warmup ]; then
        ref=$(reference "$wl" "$n")
        case $row in orvand-stamp|orvand-joinstamp) filter=unstamped ;; esac
        if row_output "$row" 2>/dev/null | $filter | cmp -s - "$ref"; then
            rec "$row" "$wl" "same_$mode" 1
        else
            rec "$row" "$wl" "same_$mode" 0
        fi
    fi
    rm -rf "$d" "$d".*
}

# The rows of round R, starting at the R-th: no row always runs just after
# the same other one (after the limit's large file, say).
rotated_rows() {
    local rows=() i
    read -r -a rows <<<"$RELAY_ROWS"
    for ((i = 0; i < ${#rows[@]}; i++)); do
        echo "${rows[(i + $1) % ${#rows[@]}]}"
    done
}
# One round that is not recorded first: the page cache, the file system's
# free space and the CPU's frequency settle before the rounds that count.
for wl in 80 mixed; do
    for row in $RELAY_ROWS; do
        progress "relay, warm-up: $row, $wl"
        run_relay "$row" "$wl" warmup
    done
done
for mode in pinned wall; do
    rounds=$ROUNDS
    [ $mode = wall ] && rounds=$WALL_ROUNDS
    for round in $(seq 1 "$rounds"); do
        # Others' load moves from CPU to CPU: each round takes the idlest.
        if [ $mode = pinned ]; then
            CPU=${BENCH_CPU:-$(idlest_cpu 0.5)}
            case " $CPUS_USED " in *" $CPU "*) ;; *) CPUS_USED+="${CPUS_USED:+ }$CPU" ;; esac
        fi
        for wl in 80 mixed; do
            for row in $(rotated_rows "$round"); do
                progress "relay, $mode round $round/$rounds: $row, $wl"
                run_relay "$row" "$wl" $mode
            done
        done
    done
done
if [ "$BENCH_COUNTER" != none ]; then
    for wl in 80 mixed; do
        for row in $RELAY_ROWS; do
            progress "system call count: $row, $wl"
            run_relay "$row" "$wl" count
        done
    done
fi

# ---------------------------------------------------------------- idle
svc_dir() {
    rm -rf "$1"; mkdir -p "$1"
    printf '#!/bin/sh\nexec sleep 60\n' >"$1/run"
    chmod +x "$1/run"
}
SUPS="orvand"
IDLE_ROWS="pauser orvand orvand-S orvand-static"
available killafter && IDLE_ROWS+=" orvand-killafter"
available backoff && IDLE_ROWS+=" orvand-backoff"
available cgroup && IDLE_ROWS+=" orvand-cgroup"
have s6-supervise && SUPS+=" s6-supervise" || note "s6-supervise not installed: skipped (apt-get install s6)"
have runsv && SUPS+=" runsv" || note "runsv not installed: skipped (apt-get install runit)"
have supervise && SUPS+=" supervise" || note "supervise not installed: skipped (apt-get install daemontools)"
IDLE_ROWS+=" ${SUPS#orvand}"
ALL_IDLE_ROWS="pauser orvand orvand-S orvand-static orvand-killafter orvand-backoff orvand-cgroup s6-supervise runsv supervise"

idle_label() {
    case $1 in
        pauser) echo "C program that only pauses (dynamic glibc)" ;;
        orvand) echo "orvand -o FILE" ;;
        orvand-S) echo "orvand -S" ;;
        orvand-static) echo "orvand -o FILE, static build" ;;
        orvand-killafter) echo "orvand -o FILE ${OPTS[killafter]}" ;;
        orvand-backoff) echo "orvand -o FILE ${OPTS[backoff]}" ;;
        orvand-cgroup) echo "orvand -o FILE ${OPTS[cgroup]}" ;;
        *) echo "$1" ;;
    esac
}

# sup_cmd NAME TAG: harness options and command for a supervisor of sleep 60.
# Every one starts with the same small environment (orvand keeps a copy of
# its environment for the process title: its size would count).
sup_cmd() {
    local d=$T/svc.$1.$2 env="env -i PATH=$PATH"
    case $1 in
        pauser) echo "-n -- $env $BUILD/bench/pauser" ;;
        orvand) echo "-P $d.pid -- $env $ORVAND -o $d.out -P $d.pid sleep 60" ;;
        orvand-S) echo "-P $d.pid -- $env $ORVAND -S -P $d.pid sleep 60" ;;
        orvand-static) echo "-P $d.pid -- $env $STATIC -o $d.out -P $d.pid sleep 60" ;;
        orvand-killafter|orvand-backoff|orvand-cgroup)
            echo "-P $d.pid -- $env $ORVAND ${OPTS[${1#orvand-}]} -o $d.out -P $d.pid sleep 60" ;;
        s6-supervise|runsv) svc_dir "$d"; echo "-- $env $1 $d" ;;
        # supervise ignores SIGTERM: it is stopped through its control FIFO
        supervise) svc_dir "$d"; echo "-x $d/supervise/control -- $env $1 $d" ;;
    esac
}

# Every row runs IDLE_INSTANCES measured instances at once, beside a
# companion that outlives them, so that pages of a binary that only this
# kind of process maps count as shared, as they are for every instance but
# the first. Where the stack starts within its page is random, so one
# instance's unique memory moves by a page: the table takes the median.
IDLE_INSTANCES=3
progress "idle window: $IDLE_SECS s, all supervisors at once"
for s in $IDLE_ROWS; do
    # shellcheck disable=SC2046
    timeout $((IDLE_SECS + 45)) "$H" idle -w $((IDLE_SECS + 3)) $(sup_cmd "$s" companion) \
        >/dev/null 2>&1 &
    for i in $(seq 1 $IDLE_INSTANCES); do
        copt=()
        [ "$BENCH_COUNTER" != none ] && copt=(-c "$T/idle.$s.$i.count")
        # shellcheck disable=SC2046
        timeout $((IDLE_SECS + 40)) "$H" idle -w "$IDLE_SECS" "${copt[@]}" $(sup_cmd "$s" "idle$i") \
            >"$T/idle.$s.$i" 2>"$T/idle.$s.$i.err" &
    done
done
wait
for s in $IDLE_ROWS; do
    for i in $(seq 1 $IDLE_INSTANCES); do
        out=$(cat "$T/idle.$s.$i")
        for k in ticks ctxt unique_kb pss_kb rss_kb; do
            rec "$s" idle "$k" "$(kv $k "$out")"
        done
        [ -s "$T/idle.$s.$i.count" ] && rec "$s" idle calls "$(calls_total "$T/idle.$s.$i.count")"
    done
done

# ---------------------------------------------------------------- latencies
# Besides the peers, two rows that show where orvand's own time goes:
# -h (the loader and the option parser, no start at all) and -p (the
# forked start that the pid file needs, against the shared-memory one).
START_ROWS="true orvand orvand-static orvand-h orvand-p setsid"
have daemonize && START_ROWS+=" daemonize" || note "daemonize not installed: start row skipped (apt-get install daemonize)"
have start-stop-daemon && START_ROWS+=" start-stop-daemon" || note "start-stop-daemon not installed: start row skipped (dpkg)"
# start_cmd ROW REP
start_cmd() {
    case $1 in
        true) echo /bin/true ;;
        orvand) echo "$ORVAND sleep 30" ;;
        orvand-static) echo "$STATIC sleep 30" ;;
        orvand-h) echo "$ORVAND -h" ;;
        orvand-p) echo "$ORVAND -p $T/start.$2.pid sleep 30" ;;
        setsid) echo "setsid -f /bin/sleep 30" ;;
        daemonize) echo "daemonize /bin/sleep 30" ;;
        start-stop-daemon) echo "start-stop-daemon --start --background --pidfile $T/ssd.pid --startas /bin/sleep -- 30" ;;
    esac
}
start_label() {
    case $1 in
        true) echo /bin/true ;;
        orvand-static) echo "orvand sleep 30, static build" ;;
        orvand-h) echo "orvand -h (loading and option parsing only, nothing started)" ;;
        orvand-p) echo "orvand -p PIDFILE sleep 30 (the forked start)" ;;
        start-stop-daemon) echo "start-stop-daemon --start --background ... sleep 30" ;;
        *) start_cmd "$1" | sed "s|$ORVAND|orvand|" ;;
    esac
}
declare -A START_FAILED=()
for rep in $(seq 1 $START_REPS); do
    [ $((rep % 10)) = 1 ] && progress "start run $rep/$START_REPS"
    for r in $START_ROWS; do
        # -h prints its usage on stderr, which the harness passes on.
        err=/dev/stderr
        [ "$r" = orvand-h ] && err=/dev/null
        # shellcheck disable=SC2046
        out=$(timeout 20 "$H" start -- $(start_cmd "$r" "$rep") 2>"$err")
        rec "$r" start ns "$(kv start_ns "$out")"
        echo "$r start sround $(kv start_ns "$out") $rep" >>"$RES"
        # A start that failed returns early: its time would flatter it.
        [ "$(kv status "$out")" = 0 ] || START_FAILED[$r]=1
    done
done

for r in "${!START_FAILED[@]}"; do
    note "start: \`$(start_label "$r")\` did not exit with status 0 in every run"
done

for rep in $(seq 1 $STOP_REPS); do
    for s in $SUPS; do
        progress "stop run $rep/$STOP_REPS: $s"
        # shellcheck disable=SC2046
        out=$(timeout 30 "$H" stop $(sup_cmd "$s" stop))
        v=$(kv stop_ns "$out")
        [ -n "$v" ] && [ "$v" != -1 ] && rec "$s" stop ns "$v"
    done
done

# A stop while the child floods the relay with lines of 1 byte, one write
# each: what the pipe holds (64 kB, as many lines) is relayed before the
# supervisor ends.
FLOOD_ROWS="orvand-flood"
available join && FLOOD_ROWS+=" orvand-flood-join"
flood_label() {
    case $1 in
        orvand-flood) echo "orvand -o FILE" ;;
        orvand-flood-join) echo "orvand -o FILE ${OPTS[join]}" ;;
    esac
}
for rep in $(seq 1 $STOP_REPS); do
    for s in $FLOOD_ROWS; do
        progress "stop under a flood, run $rep/$STOP_REPS: $s"
        extra=()
        [ $s = orvand-flood-join ] && extra=("${OPTS[join]}")
        out=$(timeout 30 "$H" stop -P "$T/flood.pid" -- \
              "$ORVAND" "${extra[@]}" -o "$T/flood.out" -P "$T/flood.pid" "$W" 1000000000 1)
        v=$(kv stop_ns "$out")
        [ -n "$v" ] && [ "$v" != -1 ] && rec "$s" stop ns "$v"
        rm -f "$T/flood.out"
    done
done

progress "restarts: $RESTARTS"
rm -f "$T/stamps"
out=$(timeout $((RESTARTS * 3 + 30)) "$H" restart -n "$RESTARTS" -P "$T/r.pid" -f "$T/stamps" -- \
      "$ORVAND" -R $DELAY -P "$T/r.pid" "$BUILD/bench/stamper" "$T/stamps")
for g in $(kv gaps_ns "$out" | tr , ' '); do
    rec orvand restart ns $((g - DELAY * 1000000000))
done

# ---------------------------------------------------------------- tables
# stat ROW WL METRIC -> "median min max count" (empty when no values)
stat() {
    awk -v r="$1" -v w="$2" -v m="$3" '$1==r && $2==w && $3==m && $4!="" {print $4}' "$RES" | sort -g |
        awk '{v[NR]=$1} END{if(NR==0) exit; med=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; print med, v[1], v[NR], NR}'
}
med() { stat "$@" | awk '{print $1}'; }
maxof() { stat "$@" | awk '{print $3}'; }
sum() { awk -v r="$1" -v w="$2" -v m="$3" '$1==r && $2==w && $3==m {s+=$4; n++} END{if(n) print s}' "$RES"; }
# fmt SCALE DIGITS: "median [min-max]" of the stat on stdin
fmt() { awk -v s="$1" -v d="$2" '{printf "%.*f [%.*f-%.*f]", d, $1/s, d, $2/s, d, $3/s}'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN{if(a==""||b==""||b==0) print ""; else print a/b}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{if(a==""||b==""||b==0) print "-"; else printf "%.2fx", a/b}'; }
per_line() { awk -v c="$1" -v n="$2" 'BEGIN{if(c=="") print "-"; else printf "%.4f", c/n}'; }
GOALS=()
# goal TEXT MEASURED OK: OK is 1 (met), 0 (missed) or na (not available)
goal() {
    local verdict='**missed**'
    [ "$3" = 1 ] && verdict=met
    [ "$3" = na ] && verdict="not available"
    GOALS+=("| $1 | $2 | $verdict |")
}
le() { awk -v a="$1" -v b="$2" 'BEGIN{print (a!="" && a<=b) ? 1 : 0}'; }
ge() { awk -v a="$1" -v b="$2" 'BEGIN{print (a!="" && a>=b) ? 1 : 0}'; }
# wl_label WORKLOAD [MODE]
wl_label() {
    if [ "$1" = 80 ]; then echo "$(lines_of 80 "${2:-wall}") lines of 80 bytes"
    else echo "$(lines_of mixed "${2:-wall}") lines of 1 to 64 bytes"; fi
}
equal_cell() { # ROW WL MODE
    local same runs fails
    same=$(sum "$1" "$2" "same_$3")
    runs=$(awk -v r="$1" -v w="$2" -v m="same_$3" '$1==r && $2==w && $3==m' "$RES" | wc -l)
    fails=$(sum "$1" "$2" "fail_$3")
    if [ "${same:-0}" = "$runs" ] && [ -z "$fails" ]; then echo "yes ($runs/$runs)"; else echo "**NO** (${same:-0}/$runs)"; fi
}

# round_ratios ROW REF WL [METRIC] -> "median min max count" of ROW's value
# over REF's in the same round (METRIC pround: pinned CPU, sround: start):
# runs close in time share the machine's state.
round_ratios() {
    awk -v r="$1" -v f="$2" -v w="$3" -v m="${4:-pround}" '
        $2 == w && $3 == m && ($1 == r || $1 == f) && $4 != "" { v[$1 " " $5] = $4; rounds[$5] = 1 }
        END { for (k in rounds) if ((r " " k) in v && (f " " k) in v && v[f " " k] > 0) print v[r " " k] / v[f " " k] }' "$RES" |
        sort -g | awk '{v[NR]=$1} END{if(NR==0) exit; med=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; print med, v[1], v[NR], NR}'
}
rmed() { round_ratios "$@" | awk '{print $1}'; }
# rratio ROW REF WL -> "1.02x [0.98-1.07]"
rratio() {
    local r
    r=$(round_ratios "$@")
    if [ -z "$r" ]; then echo "-"; else awk '{printf "%.2fx [%.2f-%.2f]", $1, $2, $3}' <<<"$r"; fi
}

pinned_table() {
    echo "**Relay CPU per line, writer and relay pinned to one CPU: median [min-max] of $ROUNDS interleaved rounds after one warm-up round; ratios are the median [min-max] of the ratios within each round**"
    echo
    echo "| row | workload | relay CPU ns/line | CPU/limit | CPU/orvand -o | output equal |"
    echo "|---|---|---|---|---|---|"
    for wl in 80 mixed; do
        n=$(lines_of "$wl" pinned)
        for row in $ALL_RELAY_ROWS; do
            case " $RELAY_ROWS " in
                *" $row "*) printf '| %s | %s | %s | %s | %s | %s |\n' "$(relay_label $row)" "$(wl_label $wl pinned)" \
                    "$(stat $row $wl pcpu | fmt "$n" 1)" "$(rratio $row limit $wl)" \
                    "$(rratio $row orvand $wl)" "$(equal_cell $row $wl pinned)" ;;
                *) case $row in orvand-*) printf '| %s | %s | not available | | | |\n' \
                    "$(relay_label $row)" "$(wl_label $wl pinned)" ;; esac ;;
            esac
        done
        goal "relay CPU within 1.20x the limit's, pinned ($wl)" "$(rratio orvand limit $wl)" \
            "$(le "$(rmed orvand limit $wl)" 1.20)"
        if have svlogd; then
            # No relay that writes each line to the file can take less CPU
            # than the limit, which makes the same writes: svlogd/limit
            # bounds what this ratio can reach.
            goal "ahead of svlogd by 1.5x or more in CPU, pinned ($wl)" \
                "svlogd/orvand $(rratio svlogd orvand $wl); svlogd/limit $(rratio svlogd limit $wl)" \
                "$(ge "$(rmed svlogd orvand $wl)" 1.5)"
        else
            goal "ahead of svlogd by 1.5x or more in CPU, pinned ($wl)" "-" na
        fi
        if available stamp; then
            goal "\`${OPTS[stamp]}\` within 1.15x of the plain relay's CPU ($wl)" \
                "$(rratio orvand-stamp orvand $wl)" "$(le "$(rmed orvand-stamp orvand $wl)" 1.15)"
        else
            goal "\`${OPTS[stamp]}\` within 1.15x of the plain relay's CPU ($wl)" "-" na
        fi
        if available reopen; then
            goal "\`${OPTS[reopen]}\` the same as without it within noise, 1.05x ($wl)" \
                "$(rratio orvand-reopen orvand $wl)" "$(le "$(rmed orvand-reopen orvand $wl)" 1.05)"
        else
            goal "\`${OPTS[reopen]}\` the same as without it within noise, 1.05x ($wl)" "-" na
        fi
        join_goals "$wl"
        if available rotate; then
            goal "\`${OPTS[rotate]}\` within 1.05x of the plain relay's CPU ($wl)" \
                "$(rratio orvand-rotate orvand $wl)" "$(le "$(rmed orvand-rotate orvand $wl)" 1.05)"
        else
            goal "\`${OPTS[rotate]}\` within 1.05x of the plain relay's CPU ($wl)" "-" na
        fi
    done
}

# The goals of the joined rows for workload WL: the relay's CPU over the
# limit's at or below s6-log's, in the same rounds, and the stamps within
# 1.3x of the joined relay without them.
join_goals() {
    local wl=$1 text="\`${OPTS[join]}\`: CPU/limit at or below s6-log's, pinned ($1)"
    if available join && have s6-log; then
        goal "$text" "$(rratio orvand-join limit $wl); s6-log $(rratio s6-log limit $wl)" \
            "$(le "$(rmed orvand-join limit $wl)" "$(rmed s6-log limit $wl)")"
    else
        goal "$text" "-" na
    fi
    text="\`${OPTS[joinstamp]}\` within 1.3x of \`${OPTS[join]}\`'s CPU ($wl)"
    if available join && available joinstamp; then
        goal "$text" "$(rratio orvand-joinstamp orvand-join $wl)" \
            "$(le "$(rmed orvand-joinstamp orvand-join $wl)" 1.3)"
    else
        goal "$text" "-" na
    fi
}

wall_table() {
    echo "**Relay unpinned (for information; the scheduler's placement moves it by ±20%): median [min-max] of $WALL_ROUNDS rounds**"
    echo
    echo "| row | workload | wall s | wall/limit | relay CPU s | lines/s | reads/line | peak RSS kB | output equal |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for wl in 80 mixed; do
        n=$(lines_of "$wl"); lw=$(med limit $wl wall)
        for row in $RELAY_ROWS; do
            mw=$(med $row $wl wall)
            printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$(relay_label $row)" "$(wl_label $wl)" \
                "$(stat $row $wl wall | fmt 1e9 3)" "$(ratio "$mw" "$lw")" "$(stat $row $wl cpu | fmt 1e9 3)" \
                "$(awk -v n="$n" -v w="$mw" 'BEGIN{if(w>0) printf "%.0f", n/(w/1e9); else print "-"}')" \
                "$([ $row = limit ] && echo - || per_line "$(med $row $wl syscr)" "$n")" \
                "$(stat $row $wl hwm | fmt 1 0)" "$(equal_cell $row $wl wall)"
        done
    done
}

calls_table() {
    echo "**System calls per line (one counted run each, $BENCH_COUNTER)**"
    echo
    echo "| row | workload | total | read | write | writev | epoll_wait | ioctl | poll |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for wl in 80 mixed; do
        n=$(lines_of "$wl")
        for row in $RELAY_ROWS; do
            printf '| %s | %s | %s' "$(relay_label $row)" "$(wl_label $wl)" "$(per_line "$(med $row $wl calls)" "$n")"
            for c in read write writev epoll_wait ioctl poll; do
                printf ' | %s' "$(per_line "$(med $row $wl c_$c)" "$n")"
            done
            echo ' |'
        done
    done
    c=$(med orvand 80 calls)
    if [ -n "$c" ]; then
        goal "system calls per line at most 1.04 (80-byte lines)" "$(per_line "$c" "$N80")" \
            "$(le "$(div "$c" "$N80")" 1.04)"
    else
        goal "system calls per line at most 1.04 (80-byte lines)" "-" na
    fi
}

idle_table() {
    echo "**Footprint and wakeups per idle instance, $IDLE_SECS s with a sleeping child (all at once, $IDLE_INSTANCES instances of each kind beside a companion): memory the median [min-max] of the instances, wakeups the largest**"
    echo
    echo "| process | unique kB (Private_Clean + Private_Dirty) | Pss kB | VmRSS kB | CPU ticks | context switches | system calls |"
    echo "|---|---|---|---|---|---|---|"
    for s in $ALL_IDLE_ROWS; do
        case " $IDLE_ROWS " in
            *" $s "*) printf '| %s | %s | %s | %s | %s | %s | %s |\n' "$(idle_label $s)" \
                "$(stat $s idle unique_kb | fmt 1 0)" "$(med $s idle pss_kb)" "$(med $s idle rss_kb)" \
                "$(maxof $s idle ticks)" "$(maxof $s idle ctxt)" "$(maxof $s idle calls)" ;;
            *) case $s in orvand-*) printf '| %s | not available | | | | | |\n' "$(idle_label $s)" ;; esac ;;
        esac
    done
    u=$(med orvand idle unique_kb)
    goal "unique memory at most 100 kB, default build" "${u:-?} kB" "$(le "$u" 100)"
    u=$(med orvand-static idle unique_kb)
    goal "unique memory at most 60 kB, static build" "${u:-?} kB" "$(le "$u" 60)"
    u=$(med orvand idle unique_kb)
    local uc
    uc=$(med orvand-cgroup idle unique_kb)
    if [ -n "$uc" ] && [ -n "$u" ]; then
        goal "\`${OPTS[cgroup]}\`: unique memory within 8 kB of orvand -o FILE" "$uc kB" \
            "$(le "$uc" $((u + 8)))"
    else
        goal "\`${OPTS[cgroup]}\`: unique memory within 8 kB of orvand -o FILE" "-" na
    fi
    for s in orvand orvand-killafter orvand-backoff orvand-cgroup; do
        label="0 wakeups over $IDLE_SECS idle seconds ($(idle_label $s | sed 's/ FILE//'))"
        case " $IDLE_ROWS " in
            *" $s "*) ;;
            *) goal "$label" "-" na; continue ;;
        esac
        it=$(maxof $s idle ticks); ic=$(maxof $s idle ctxt); is=$(maxof $s idle calls)
        goal "$label" "${it:-?} ticks, ${ic:-?} switches, ${is:-?} calls" \
            "$([ "$it" = 0 ] && [ "$ic" = 0 ] && [ "${is:-0}" = 0 ] && echo 1 || echo 0)"
    done
}

start_table() {
    echo "**Start latency, fork until the command returns to its caller: median [min-max] of $START_REPS interleaved rounds; the ratio is the median [min-max] of the ratios within each round**"
    echo
    echo "| command | ms | ratio to /bin/true | confirms the exec |"
    echo "|---|---|---|---|"
    for r in $START_ROWS; do
        case $r in orvand-h|true) c=- ;; orvand*) c=yes ;; *) c=no ;; esac
        printf '| %s | %s | %s | %s |\n' "$(start_label $r)" "$(stat $r start ns | fmt 1e6 3)" \
            "$(rratio $r true start sround)" "$c"
    done
    goal "start within 1.3x /bin/true, confirming the exec" "$(rratio orvand true start sround)" \
        "$(le "$(rmed orvand true start sround)" 1.3)"
    goal "start within 1.3x /bin/true, confirming the exec (static build)" \
        "$(rratio orvand-static true start sround)" "$(le "$(rmed orvand-static true start sround)" 1.3)"
}

stop_table() {
    echo "**Stop and restart, ms: median [min-max]**"
    echo
    echo "| measure | row | ms |"
    echo "|---|---|---|"
    for s in $SUPS; do
        [ -n "$(med $s stop ns)" ] || continue
        how=SIGTERM; [ $s = supervise ] && how="svc -dx"
        printf '| stop: %s until supervisor and child are gone (%s runs) | %s | %s |\n' "$how" "$STOP_REPS" "$s" \
            "$(stat $s stop ns | fmt 1e6 3)"
    done
    for s in $FLOOD_ROWS; do
        printf '| stop: SIGTERM while the child floods 1-byte lines, until supervisor and child are gone (%s runs) | %s | %s |\n' \
            "$STOP_REPS" "$(flood_label $s)" "$(stat $s stop ns | fmt 1e6 3)"
    done
    printf '| restart: end of a child to the next start, minus %s s (%s restarts) | orvand -R %s | %s |\n' \
        "$DELAY" "$RESTARTS" "$DELAY" "$(stat orvand restart ns | fmt 1e6 3)"
    goal "stop within 3 ms median" "$(med orvand stop ns | awk '{printf "%.3f ms", $1/1e6}')" \
        "$(le "$(med orvand stop ns)" 3000000)"
    if available join; then
        goal "stop under a flood of 1-byte lines with \`${OPTS[join]}\` within 5 ms median" \
            "$(med orvand-flood-join stop ns | awk '{printf "%.3f ms", $1/1e6}')" \
            "$(le "$(med orvand-flood-join stop ns)" 5000000)"
    else
        goal "stop under a flood of 1-byte lines with \`${OPTS[join]}\` within 5 ms median" "-" na
    fi
    rmax=$(maxof orvand restart ns)
    goal "restart within 10 ms of the delay (slowest restart)" "$(awk -v a="$rmax" 'BEGIN{printf "%.3f ms", a/1e6}')" \
        "$(le "$rmax" 10000000)"
}

tables() {
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores, $(uname -r); pinned runs on CPU ${CPUS_USED// /, }."
    for t in pinned_table calls_table idle_table start_table wall_table stop_table; do
        echo
        $t
    done
    echo
    echo "**Goals**"
    echo
    echo "| goal | orvand | |"
    echo "|---|---|---|"
    printf '%s\n' "${GOALS[@]}"
    if [ ${#NOTES[@]} -gt 0 ]; then
        echo
        printf -- '- %s\n' "${NOTES[@]}"
    fi
}

# Goals are gathered while the tables print, so they print in this shell.
tables >"$T/table.md"
cat "$T/table.md"
if [ "${BENCH_QUICK:-0}" != 1 ] && [ -w "$HERE/README.md" ]; then
    awk -v t="$T/table.md" '
        /^<!-- bench table -->$/ {print; while ((getline l < t) > 0) print l; skip=1; next}
        /^<!-- end of bench table -->$/ {skip=0}
        !skip {print}' "$HERE/README.md" >"$T/readme" && cat "$T/readme" >"$HERE/README.md"
fi
exit
}
