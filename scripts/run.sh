#!/usr/bin/env bash
# Installs what is missing, builds, and runs Quillgate: the window when there is a display and
# the application is built, the headless proxy otherwise. Extra arguments go to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" default
bin="$root/build/default/bin"
if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} && -x $bin/quillgate ]]; then
    exec "$bin/quillgate" "$@"
elif [[ -x $bin/quillgate-proxy ]]; then
    exec "$bin/quillgate-proxy" "$@"
else
    echo "Built: $(ls "$root/build/default" | tr '\n' ' ')"
    echo "Neither the application nor quillgate-proxy exists yet in this tree."
fi
