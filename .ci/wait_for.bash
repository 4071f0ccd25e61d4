# Sourced by the checks of .ci/extra/ that wait on something they started.

# wait_for SECONDS COMMAND...: true once COMMAND succeeds, false after
# SECONDS.
wait_for() {
    local deadline=$(($(date +%s) + $1))
    shift
    until "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.1
    done
}
