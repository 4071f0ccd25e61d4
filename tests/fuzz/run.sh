#!/usr/bin/env bash
# Builds each libFuzzer target against the program's sources and runs it for
# a bounded time on a copy of its checked-in corpus.
#   tests/fuzz/run.sh [SECONDS_PER_TARGET]   (default 25)
# Environment: FUZZ_BUILD (build directory, default build-fuzz), CXX
# (default clang++). Exits non-zero when a target fails to build or finds
# a fault; the reproducer is left in the build directory.
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-25}
build=${FUZZ_BUILD:-build-fuzz}
cxx=${CXX:-clang++}
flags=(-std=c++20 -g -O1 -fno-omit-frame-pointer
       '-fsanitize=fuzzer,address,undefined' -fno-sanitize-recover=undefined
       -Iorvand -Wall -Wextra)

declare -A sources=(
    [relay]="tests/fuzz/relay_fuzz.cc orvand/relay.cc"
    [options]="tests/fuzz/options_fuzz.cc orvand/config.cc"
)
declare -A max_len=([relay]=20000 [options]=4096)

mkdir -p "$build"
status=0
for target in relay options; do
    binary=$build/${target}_fuzz
    # shellcheck disable=SC2086 # the source list is split on purpose
    "$cxx" "${flags[@]}" -o "$binary" ${sources[$target]}
    corpus=$build/corpus-$target
    rm -rf "$corpus"
    mkdir -p "$corpus"
    cp tests/fuzz/corpus/"$target"/* "$corpus"/
    echo "== fuzzing $target for ${seconds}s"
    if ! (cd "$build" && timeout --kill-after=30 $((seconds + 60)) \
            "./${target}_fuzz" -max_total_time="$seconds" \
            -max_len="${max_len[$target]}" -timeout=10 -rss_limit_mb=2048 \
            -print_final_stats=1 "corpus-$target" 2>&1 | tail -n 40); then
        status=1
    fi
done
exit "$status"
