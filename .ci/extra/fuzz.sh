#!/usr/bin/env bash
# A bounded fuzzing run of every libFuzzer target (about a minute in all).
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-25}
if timeout --kill-after=10 300 tests/fuzz/run.sh "$seconds"; then
    echo "fuzz: the relay, the options and the cgroup lookup, ${seconds}s each, no fault"
else
    echo "fuzz: a target did not build or found a fault (reproducer in ${FUZZ_BUILD:-build-fuzz}/)"
    exit 1
fi
