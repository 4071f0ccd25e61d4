#!/usr/bin/env bash
# The long soak: 100 restarts of a supervised command (one a second, so
# about two minutes), checking descriptors and memory as tests/e2e/soak.bats
# does with fewer restarts in the ordinary suite.
set -euo pipefail
cd "$(dirname "$0")/../.."
export ORVAND=${ORVAND:-$PWD/build/orvand}
export ORVAND_SOURCE_DIR=$PWD
if SOAK_RESTARTS=100 timeout --kill-after=10 400 bats tests/e2e/soak.bats; then
    echo "soak: 100 restarts, the same descriptors and no growth"
else
    echo "soak: descriptors or memory changed over 100 restarts, or the run failed"
    exit 1
fi
