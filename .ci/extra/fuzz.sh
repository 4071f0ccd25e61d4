#!/usr/bin/env bash
# A bounded fuzzing run of every libFuzzer target (about a minute in all).
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout --kill-after=10 300 tests/fuzz/run.sh "${FUZZ_SECONDS:-25}"
