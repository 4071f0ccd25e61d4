#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake target "fuzzers", with clang) and runs
# each for a bounded time on a copy of its checked-in corpus.
#   tests/fuzz/run.sh [SECONDS_PER_TARGET]   (default 25)
# Environment: FUZZ_BUILD (build directory, default build-fuzz), CXX
# (default clang++). Exits non-zero when a target fails to build or finds
# a fault; the reproducer is left in the build directory.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-25}
build=${FUZZ_BUILD:-build-fuzz}
cxx=${CXX:-clang++}

declare -A max_len=([relay]=20000 [options]=4096 [cgroup]=4096)

# The targets and their sources are defined in tests/fuzz/CMakeLists.txt.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER="$cxx" -DORVAND_TESTS=OFF >/dev/null
cmake --build "$build" --target fuzzers
status=0
for target in relay options cgroup; do
    corpus=$build/corpus-$target
    rm -rf "$corpus"
    mkdir -p "$corpus"
    cp tests/fuzz/corpus/"$target"/* "$corpus"/
    echo "== fuzzing $target for ${seconds}s"
    if ! (cd "$build" && timeout --kill-after=30 $((seconds + 60)) \
            "./fuzz/${target}_fuzz" -max_total_time="$seconds" \
            -max_len="${max_len[$target]}" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 "corpus-$target" 2>&1 | tail -n 40); then
        status=1
    fi
done
exit "$status"
