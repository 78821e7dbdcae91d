#!/usr/bin/env bash
# Installs what is missing, checks the layout of every C and C++ file, builds, and runs every
# suite: the whole tree, then the core suites under AddressSanitizer+UndefinedBehaviorSanitizer
# and the threaded engine suites under ThreadSanitizer. QG_SANITIZERS=0 skips the sanitizer
# passes. Which suites each pass runs is the test presets' choice (CMakePresets.json).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${QG_JOBS:-$(nproc)}

"$root/scripts/setup.sh"
"$root/scripts/check-format.sh" "$root"

"$root/scripts/build.sh" default
(cd "$root" && ctest --preset default -j "$jobs")

if [[ ${QG_SANITIZERS:-1} != 0 ]]; then
    "$root/scripts/build.sh" asan
    (cd "$root" && ctest --preset asan -j "$jobs")
    "$root/scripts/build.sh" tsan
    (cd "$root" && ctest --preset tsan -j "$jobs")
else
    echo "QG_SANITIZERS=0: the ASan+UBSan and TSan passes were skipped"
fi
