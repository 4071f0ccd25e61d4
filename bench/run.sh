#!/bin/bash
# Benchmarks of orvand against the limit and the peers that are installed.
#   bash bench/run.sh build/orvand        (make bench)
#   BENCH_QUICK=1 bash bench/run.sh ...   smaller N, fewer runs, 2 s idle window
# Prints one markdown table; a full run also writes it into bench/README.md.
set -u
export LC_ALL=C
# A fixed search path: every failed execve of a long PATH would count in
# the start latency.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

ORVAND=$(realpath "${1:-build/orvand}")
HERE=$(cd "$(dirname "$0")" && pwd)
[ -x "$ORVAND" ] || { echo "bench: no orvand at $ORVAND" >&2; exit 1; }

if [ "${BENCH_QUICK:-0}" = 1 ]; then
    N80=200000 NMIX=100000 REPS=3 IDLE_SECS=2 STOP_REPS=3 START_REPS=5 RESTARTS=2
else
    N80=2000000 NMIX=1000000 REPS=5 IDLE_SECS=10 STOP_REPS=7 START_REPS=21 RESTARTS=5
fi
DELAY=1

BIN=$(dirname "$ORVAND")/bench
mkdir -p "$BIN"
for p in writer stamper harness; do
    cc -O2 -Wall -o "$BIN/$p" "$HERE/$p.c" || { echo "bench: cannot build $p" >&2; exit 1; }
done
H=$BIN/harness W=$BIN/writer

T=$(mktemp -d /tmp/orvand-bench.XXXXXX)
trap 'rm -rf "$T"' EXIT
RES=$T/results
: >"$RES"
NOTES=()

have() { command -v "$1" >/dev/null 2>&1; }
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

# ---------------------------------------------------------------- relay
RELAY_ROWS="limit orvand"
have s6-log && RELAY_ROWS+=" s6-log" || note "s6-log not installed: row skipped (apt-get install s6)"
have svlogd && RELAY_ROWS+=" svlogd" || note "svlogd not installed: row skipped (apt-get install runit)"
have multilog && RELAY_ROWS+=" multilog" || note "multilog not installed: row skipped (apt-get install daemontools)"

lines_of() { [ "$1" = 80 ] && echo $N80 || echo $NMIX; }

# Output of a row, as one stream on stdout.
row_output() {
    local row=$1 d=$T/out.$1
    case $row in
        limit|orvand) cat "$d" ;;
        *)
            local rotated=()
            mapfile -t rotated < <(find "$d" -maxdepth 1 -name '@*' | sort)
            cat "${rotated[@]}" "$d/current"
            ;;
    esac
}

# run_relay ROW WORKLOAD [count]: one run; with "count", system calls of
# the relaying process are counted instead of timed.
run_relay() {
    local row=$1 wl=$2 mode=${3:-time} n d=$T/out.$1 gate=- hopt=()
    n=$(lines_of "$wl")
    rm -rf "$d" "$T/sup.pid" "$T/gate" "$T/count"
    if [ "$mode" = count ]; then
        mkfifo "$T/gate"
        gate=$T/gate
        hopt=(-g "$T/gate" -c "$T/count")
    fi
    local w=("$W" "$n" "$wl" "$gate")
    case $row in
        limit) out=$(timeout 200 "$H" run -t 180 "${hopt[@]}" -o "$d" -- "${w[@]}") ;;
        orvand) out=$(timeout 200 "$H" run -t 180 "${hopt[@]}" -P "$T/sup.pid" -- \
                      "$ORVAND" -o "$d" -P "$T/sup.pid" "${w[@]}") ;;
        s6-log) mkdir "$d"; out=$(timeout 200 "$H" run -t 180 "${hopt[@]}" -- "${w[@]}" '|' \
                      s6-log s268435455 n1000 "$d") ;;
        svlogd) mkdir "$d"; printf 's0\nn0\n' >"$d/config"
                out=$(timeout 200 "$H" run -t 180 "${hopt[@]}" -- "${w[@]}" '|' svlogd "$d") ;;
        multilog) mkdir "$d"; out=$(timeout 200 "$H" run -t 180 "${hopt[@]}" -- "${w[@]}" '|' \
                      multilog s16777215 n1000 "$d") ;;
    esac
    if [ "$(kv timeout "$out")" != 0 ] || [ "$(kv status "$out")" != 0 ]; then
        progress "  $row/$wl: failed ($out)"
        rec "$row" "$wl" fail 1
    fi
    if [ "$mode" = count ]; then
        if [ -s "$T/count" ]; then
            rec "$row" "$wl" calls "$(calls_total "$T/count")"
            for c in read write epoll_wait ioctl poll; do
                rec "$row" "$wl" "c_$c" "$(calls_of "$T/count" $c)"
            done
        fi
    else
        rec "$row" "$wl" wall "$(kv wall_ns "$out")"
        rec "$row" "$wl" cpu "$(kv cpu_ns "$out")"
        rec "$row" "$wl" hwm "$(kv hwm_kb "$out")"
        rec "$row" "$wl" syscr "$(kv syscr "$out")"
        local ref=$T/ref.$wl
        if [ "$row" = limit ] && [ ! -e "$ref" ]; then
            cp "$d" "$ref"
        fi
        if row_output "$row" 2>/dev/null | cmp -s - "$ref"; then
            rec "$row" "$wl" same 1
        else
            rec "$row" "$wl" same 0
        fi
    fi
    rm -rf "$d"
}

for rep in $(seq 1 $REPS); do
    for wl in 80 mixed; do
        for row in $RELAY_ROWS; do
            progress "relay run $rep/$REPS: $row, $wl"
            run_relay "$row" "$wl"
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
have s6-supervise && SUPS+=" s6-supervise" || note "s6-supervise not installed: skipped (apt-get install s6)"
have runsv && SUPS+=" runsv" || note "runsv not installed: skipped (apt-get install runit)"
have supervise && SUPS+=" supervise" || note "supervise not installed: skipped (apt-get install daemontools)"
have supervisord && SUPS+=" supervisord" || note "supervisord not installed: skipped (apt-get install supervisor)"

# sup_cmd NAME TAG: harness options and command for a supervisor of sleep 60.
sup_cmd() {
    local d=$T/svc.$1.$2
    case $1 in
        orvand) echo "-P $d.pid -- $ORVAND -P $d.pid sleep 60" ;;
        s6-supervise|runsv) svc_dir "$d"; echo "-- $1 $d" ;;
        # supervise ignores SIGTERM: it is stopped through its control FIFO
        supervise) svc_dir "$d"; echo "-x $d/supervise/control -- $1 $d" ;;
        supervisord)
            mkdir -p "$d"
            printf '[supervisord]\nnodaemon=true\nlogfile=%s/sd.log\npidfile=%s/sd.pid\n[program:s]\ncommand=sleep 60\nstartsecs=0\n' \
                "$d" "$d" >"$d/sd.conf"
            echo "-- supervisord -c $d/sd.conf" ;;
    esac
}

progress "idle window: $IDLE_SECS s, all supervisors at once"
copt=()
for s in $SUPS; do
    [ "$BENCH_COUNTER" != none ] && copt=(-c "$T/idle.$s.count")
    # shellcheck disable=SC2046
    timeout $((IDLE_SECS + 40)) "$H" idle -w "$IDLE_SECS" "${copt[@]}" $(sup_cmd "$s" idle) \
        >"$T/idle.$s" 2>"$T/idle.$s.err" &
done
wait
for s in $SUPS; do
    out=$(cat "$T/idle.$s")
    rec "$s" idle ticks "$(kv ticks "$out")"
    rec "$s" idle ctxt "$(kv ctxt "$out")"
    [ -s "$T/idle.$s.count" ] && rec "$s" idle calls "$(calls_total "$T/idle.$s.count")"
done

# ---------------------------------------------------------------- latencies
for rep in $(seq 1 $START_REPS); do
    progress "start run $rep/$START_REPS"
    out=$(timeout 20 "$H" start -- /bin/true); rec true start ns "$(kv start_ns "$out")"
    out=$(timeout 20 "$H" start -- "$ORVAND" sleep 30); rec orvand start ns "$(kv start_ns "$out")"
    if have daemonize; then
        out=$(timeout 20 "$H" start -- daemonize /bin/sleep 30); rec daemonize start ns "$(kv start_ns "$out")"
    fi
done
have daemonize || note "daemonize not installed: start row skipped (apt-get install daemonize)"

for rep in $(seq 1 $STOP_REPS); do
    for s in $SUPS; do
        progress "stop run $rep/$STOP_REPS: $s"
        # shellcheck disable=SC2046
        out=$(timeout 30 "$H" stop $(sup_cmd "$s" stop))
        v=$(kv stop_ns "$out")
        [ -n "$v" ] && [ "$v" != -1 ] && rec "$s" stop ns "$v"
    done
done

progress "restarts: $RESTARTS"
rm -f "$T/stamps"
out=$(timeout $((RESTARTS * 3 + 30)) "$H" restart -n "$RESTARTS" -P "$T/r.pid" -f "$T/stamps" -- \
      "$ORVAND" -R $DELAY -P "$T/r.pid" "$BIN/stamper" "$T/stamps")
for g in $(kv gaps_ns "$out" | tr , ' '); do
    rec orvand restart ns $((g - DELAY * 1000000000))
done

# ---------------------------------------------------------------- table
# stat ROW WL METRIC -> "median min max count" (empty when no values)
stat() {
    awk -v r="$1" -v w="$2" -v m="$3" '$1==r && $2==w && $3==m {print $4}' "$RES" | sort -g |
        awk '{v[NR]=$1} END{if(NR==0) exit; med=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; print med, v[1], v[NR], NR}'
}
med() { stat "$@" | awk '{print $1}'; }
sum() { awk -v r="$1" -v w="$2" -v m="$3" '$1==r && $2==w && $3==m {s+=$4; n++} END{if(n) print s}' "$RES"; }
# fmt SCALE DIGITS: "median [min-max]" of the stat on stdin
fmt() { awk -v s="$1" -v d="$2" '{printf "%.*f [%.*f-%.*f]", d, $1/s, d, $2/s, d, $3/s}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{if(a==""||b==""||b==0) print "-"; else printf "%.2fx", a/b}'; }
GOALS=()
goal() { # text measured ok
    GOALS+=("| $1 | $2 | $([ "$3" = 1 ] && echo met || echo '**missed**') |")
}
le() { awk -v a="$1" -v b="$2" 'BEGIN{print (a!="" && a<=b) ? 1 : 0}'; }

table() {
    echo "Measured $(date -u +%Y-%m-%d) on $(nproc) cores, $(uname -r); medians of $REPS interleaved runs [min-max]."
    for wl in 80 mixed; do
        n=$(lines_of "$wl")
        echo
        if [ "$wl" = 80 ]; then echo "**Relay, $n lines of 80 bytes**"; else echo "**Relay, $n lines of 1 to 64 bytes**"; fi
        echo
        echo "| row | wall s | wall/limit | relay CPU s | CPU/limit | lines/s | syscalls/line | reads/line | peak RSS kB | output equal |"
        echo "|---|---|---|---|---|---|---|---|---|---|"
        lw=$(med limit $wl wall); lc=$(med limit $wl cpu)
        for row in $RELAY_ROWS; do
            mw=$(med $row $wl wall); mc=$(med $row $wl cpu)
            calls=$(med $row $wl calls); reads=$(med $row $wl syscr)
            same=$(sum $row $wl same); runs=$(stat $row $wl same | awk '{print $4}')
            fails=$(sum $row $wl fail)
            label=$row; [ $row = limit ] && label="limit (writer > file)"; [ $row = orvand ] && label="orvand -o"
            [ $row != limit ] && [ $row != orvand ] && label="writer \\| $row"
            printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$label" \
                "$(stat $row $wl wall | fmt 1e9 3)" "$(ratio "$mw" "$lw")" \
                "$(stat $row $wl cpu | fmt 1e9 3)" "$(ratio "$mc" "$lc")" \
                "$(awk -v n=$n -v w="$mw" 'BEGIN{if(w>0) printf "%.0f", n/(w/1e9); else print "-"}')" \
                "$(awk -v c="$calls" -v n=$n 'BEGIN{if(c=="") print "-"; else printf "%.4f", c/n}')" \
                "$(awk -v c="$reads" -v n=$n -v r=$row 'BEGIN{if(c==""||r=="limit") print "-"; else printf "%.4f", c/n}')" \
                "$(stat $row $wl hwm | fmt 1 0)" \
                "$([ "${same:-0}" = "${runs:-x}" ] && [ -z "$fails" ] && echo "yes ($runs/$runs)" || echo "**NO** (${same:-0}/${runs:-0})")"
        done
        if [ -n "$(med orvand $wl calls)" ]; then
            printf '\norvand system calls per line on this workload (one counted run): '
            for c in read write epoll_wait ioctl poll; do
                printf '%s %s, ' $c "$(awk -v c="$(med orvand $wl c_$c)" -v n=$n 'BEGIN{printf "%.4f", c/n}')"
            done
            echo "total $(awk -v c="$(med orvand $wl calls)" -v n=$n 'BEGIN{printf "%.4f", c/n}')."
        fi
        goal "wall time within 1.10x the limit ($wl)" "$(ratio "$(med orvand $wl wall)" "$lw")" \
            "$(le "$(awk -v a="$(med orvand $wl wall)" -v b="$lw" 'BEGIN{print a/b}')" 1.10)"
        goal "relay CPU within 1.10x the limit's CPU ($wl)" "$(ratio "$(med orvand $wl cpu)" "$lc")" \
            "$(le "$(awk -v a="$(med orvand $wl cpu)" -v b="$lc" 'BEGIN{print a/b}')" 1.10)"
        if [ "$wl" = 80 ]; then
            c=$(med orvand 80 calls)
            [ -n "$c" ] && goal "system calls per line at most 1.03 (80-byte lines)" \
                "$(awk -v c="$c" -v n=$n 'BEGIN{printf "%.4f", c/n}')" \
                "$(le "$(awk -v c="$c" -v n=$n 'BEGIN{print c/n}')" 1.03)"
        fi
    done
    h=$(stat orvand 80 hwm | awk '{print $3}'); h2=$(stat orvand mixed hwm | awk '{print $3}')
    [ "${h2:-0}" -gt "${h:-0}" ] && h=$h2
    goal "supervisor peak RSS at most 900 kB while relaying (largest run)" "$h kB" "$(le "$h" 900)"

    echo
    echo "**Idle, $IDLE_SECS s with a sleeping child (one window, all supervisors at once)**"
    echo
    echo "| supervisor | CPU ticks | context switches | system calls |"
    echo "|---|---|---|---|"
    for s in $SUPS; do
        printf '| %s | %s | %s | %s |\n' "$s" "$(med $s idle ticks)" "$(med $s idle ctxt)" "$(med $s idle calls)"
    done
    it=$(med orvand idle ticks); ic=$(med orvand idle ctxt); is=$(med orvand idle calls)
    goal "0 wakeups and 0 ticks over $IDLE_SECS idle seconds" "${it:-?} ticks, ${ic:-?} switches, ${is:-?} calls" \
        "$([ "$it" = 0 ] && [ "$ic" = 0 ] && [ "${is:-0}" = 0 ] && echo 1 || echo 0)"

    echo
    echo "**Latencies, ms: median [min-max]**"
    echo
    echo "| measure | row | ms | ratio |"
    echo "|---|---|---|---|"
    tt=$(med true start ns)
    for r in true orvand daemonize; do
        [ -n "$(med $r start ns)" ] || continue
        label=$r; [ $r = true ] && label="/bin/true"; [ $r = orvand ] && label="orvand sleep 30"
        [ $r = daemonize ] && label="daemonize /bin/sleep 30"
        printf '| start (%s runs) | %s | %s | %s |\n' "$START_REPS" "$label" "$(stat $r start ns | fmt 1e6 3)" \
            "$(ratio "$(med $r start ns)" "$tt")"
    done
    for s in $SUPS; do
        [ -n "$(med $s stop ns)" ] || continue
        how=SIGTERM; [ $s = supervise ] && how="svc -dx"
        printf '| stop: %s until supervisor and child are gone (%s runs) | %s | %s | |\n' "$how" "$STOP_REPS" "$s" \
            "$(stat $s stop ns | fmt 1e6 3)"
    done
    printf '| restart: end of a child to the next start, minus %s s (%s restarts) | orvand -R %s | %s | |\n' \
        "$DELAY" "$RESTARTS" "$DELAY" "$(stat orvand restart ns | fmt 1e6 3)"
    goal "start within 1.3x /bin/true" "$(ratio "$(med orvand start ns)" "$tt")" \
        "$(le "$(awk -v a="$(med orvand start ns)" -v b="$tt" 'BEGIN{print a/b}')" 1.3)"
    goal "stop within 3 ms median" "$(med orvand stop ns | awk '{printf "%.3f ms", $1/1e6}')" \
        "$(le "$(med orvand stop ns)" 3000000)"
    rmax=$(stat orvand restart ns | awk '{print $3}')
    goal "restart within 10 ms of the delay (slowest restart)" "$(awk -v a="$rmax" 'BEGIN{printf "%.3f ms", a/1e6}')" \
        "$(le "$rmax" 10000000)"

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

table >"$T/table.md"
cat "$T/table.md"
if [ "${BENCH_QUICK:-0}" != 1 ] && [ -w "$HERE/README.md" ]; then
    awk -v t="$T/table.md" '
        /^<!-- bench table -->$/ {print; while ((getline l < t) > 0) print l; skip=1; next}
        /^<!-- end of bench table -->$/ {skip=0}
        !skip {print}' "$HERE/README.md" >"$T/readme" && cat "$T/readme" >"$HERE/README.md"
fi
