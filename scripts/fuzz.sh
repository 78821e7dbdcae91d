#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan+UBSan) and runs each for a while:
# scripts/fuzz.sh [seconds per target, default 60] [name filter]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
filter=${2:-}
build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DQG_FUZZ=ON -DQG_SANITIZE=address \
    -DQG_BUILD_APP=OFF -DQG_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=$(cd "$root/tests/fuzz" && ls *Fuzz.cpp 2>/dev/null | sed 's/\.cpp$//' | grep -e "$filter" || true)
[[ -n $targets ]] || { echo "no fuzz targets"; exit 0; }
cmake --build "$build" -j "${QG_JOBS:-$(nproc)}" --target $(printf 'fuzz_%s ' $targets)
for t in $targets; do
    corpus="$build/corpus/$t"
    mkdir -p "$corpus"
    seeds=()
    [[ -d $root/tests/data/fuzz/$t ]] && seeds=("$root/tests/data/fuzz/$t")
    echo "== $t: ${seconds}s"
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 "$corpus" "${seeds[@]}" 2>&1 | tail -n 12
done
