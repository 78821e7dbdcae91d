#!/usr/bin/env bash
# Installs what is missing, builds, and runs every suite: the whole tree, then the core suites
# under AddressSanitizer+UndefinedBehaviorSanitizer and the threaded engine suites under
# ThreadSanitizer. QG_SANITIZERS=0 skips the sanitizer passes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QG_JOBS:-$(nproc)}

"$root/scripts/setup.sh"

"$root/scripts/build.sh" default
(cd "$root/build/default" && ctest --output-on-failure -j "$jobs")

if [[ ${QG_SANITIZERS:-1} != 0 ]]; then
    "$root/scripts/build.sh" asan
    (cd "$root/build/asan" && ctest --output-on-failure -j "$jobs" -L 'core|support')
    "$root/scripts/build.sh" tsan
    (cd "$root/build/tsan" && ctest --output-on-failure -j "$jobs" -L threads)
fi
