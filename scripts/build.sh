#!/usr/bin/env bash
# Configures and builds one flavour of the tree: scripts/build.sh [default|asan|tsan|release] [targets…]
# The flavours and their flags are the presets in CMakePresets.json; each builds in build/<flavour>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-default}
shift || true
jobs=${QG_JOBS:-$(nproc)}

cd "$root"
presets=$(cmake --list-presets=configure)
if [[ $presets != *$'\n'"  \"$flavour\""* ]]; then
    echo "unknown flavour: $flavour" >&2
    echo "$presets" >&2
    exit 2
fi
cmake --preset "$flavour" >/dev/null
if (($#)); then
    cmake --build --preset "$flavour" -j "$jobs" --target "$@"
else
    cmake --build --preset "$flavour" -j "$jobs"
fi
