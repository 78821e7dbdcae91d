#!/usr/bin/env bash
# Configures and builds one flavour of the tree: scripts/build.sh [default|asan|tsan] [targets…]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-default}
shift || true
jobs=${QG_JOBS:-$(nproc)}

case $flavour in
    default) args=(-DQG_WERROR=ON) ;;
    asan) args=(-DQG_SANITIZE=address -DQG_BUILD_APP=OFF -DQG_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug) ;;
    tsan) args=(-DQG_SANITIZE=thread -DQG_BUILD_APP=OFF -DQG_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    release) args=(-DCMAKE_BUILD_TYPE=Release -DQG_BUILD_TESTS=OFF -DQG_BUILD_BENCH=ON) ;;
    *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac

build="$root/build/$flavour"
cmake -S "$root" -B "$build" "${args[@]}" >/dev/null
if (($#)); then
    cmake --build "$build" -j "$jobs" --target "$@"
else
    cmake --build "$build" -j "$jobs"
fi
