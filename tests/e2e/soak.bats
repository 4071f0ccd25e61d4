#!/usr/bin/env bats
# A supervisor that restarts its command over and over keeps the same
# descriptors and does not grow. Each restart takes the 1 s minimum delay,
# so the ordinary suite checks SOAK_RESTARTS starts (default 30); the CI
# step .ci/extra/soak.sh runs it with 100.

load common

setup() {
    common_setup
    cd "$TEST_DIR" || return 1
}

teardown() {
    cd / && common_teardown
}

# The supervisor between two cycles: no child, no event queue.
between_cycles() {
    no_children "$SUP" && ! holds_file "$SUP" "anon_inode:[eventpoll]"
}

# Descriptor number and what it refers to, the inode numbers of pipes and
# sockets left out.
descriptors() {
    local fd
    for fd in /proc/"$SUP"/fd/*; do
        printf '%s %s\n' "${fd##*/}" "$(readlink "$fd" | sed 's/:\[[0-9]*\]$/:[]/')"
    done | sort -n
}

# The supervisor stopped (SIGSTOP) in the wait of its restart pause, so
# that nothing changes while it is looked at; one that the stop caught
# elsewhere (a loaded machine may hold it just before a cycle's queue, or
# just after it) goes on, and false. kill -CONT lets it go on.
stopped_in_pause() {
    [ "$(cat "/proc/$SUP/wchan" 2>/dev/null)" = do_sigtimedwait ] && between_cycles || return 1
    local call
    call=$(cut -d' ' -f1 "/proc/$SUP/syscall")
    kill -STOP "$SUP"
    wait_until 10 process_state_is "$SUP" T
    [ "$(cut -d' ' -f1 "/proc/$SUP/syscall")" = "$call" ] && between_cycles && return 0
    kill -CONT "$SUP"
    return 1
}

# snapshot N: waits for the Nth start and the pause after it, then records
# the descriptors and the memory figures in snap.N.
snapshot() {
    # One start a second, with room for a slow machine.
    wait_until $(( 2 * $1 + 10 )) count_at_least out "$1"
    wait_until 10 stopped_in_pause
    { descriptors; echo "VmRSS $(status_field "$SUP" VmRSS)"; echo "VmHWM $(status_field "$SUP" VmHWM)"; } > "snap.$1"
    kill -CONT "$SUP"
}

@test "restarts leave the descriptors as they were and the memory flat" {
    local restarts=${SOAK_RESTARTS:-30}
    start_supervisor "$TEST_DIR/sup.pid" -r -o out sh -c 'echo start' 2>err </dev/null
    # After the first start, and again after the second: the first cycle
    # may still set things up for the rest of the run.
    snapshot 2
    snapshot "$restarts"
    process_alive "$SUP"
    diff <(grep -v '^Vm' snap.2) <(grep -v "^Vm" "snap.$restarts")
    local rss_2 rss_n hwm_2 hwm_n
    rss_2=$(awk '$1 == "VmRSS" { print $2 }' snap.2)
    rss_n=$(awk '$1 == "VmRSS" { print $2 }' "snap.$restarts")
    hwm_2=$(awk '$1 == "VmHWM" { print $2 }' snap.2)
    hwm_n=$(awk '$1 == "VmHWM" { print $2 }' "snap.$restarts")
    echo "after 2 starts: VmRSS $rss_2 kB, VmHWM $hwm_2 kB; after $restarts: VmRSS $rss_n kB, VmHWM $hwm_n kB" >&3
    # Room for a page table or a stdio buffer, not for anything per cycle.
    [ "$rss_n" -le $((rss_2 + 256)) ]
    [ "$hwm_n" -le $((hwm_2 + 256)) ]
    stop_supervisor 20
    [ ! -e sup.pid ]
    [ ! -s err ]
}
