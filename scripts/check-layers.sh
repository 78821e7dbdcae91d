#!/usr/bin/env bash
# Fails when a QuillgateCore folder includes one above it. The layers, lowest first:
#   base <- net <- tls, base <- model <- tls, http <- proxy; inspect uses model and base only;
#   session (the session store on disk) uses base, model and inspect.
# Also fails on a core include that is not spelled QuillgateCore/<folder>/<File>.h, and on any
# core file that reaches into the Qt application.
# Usage: check-layers.sh [REPO_ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
core="$root/QuillgateCore"

declare -A allowed=(
    [base]="base"
    [net]="base net"
    [model]="base model"
    [tls]="base net model tls"
    [http]="base net model http"
    [inspect]="base model inspect"
    [session]="base model inspect session"
    [proxy]="base net model tls http inspect proxy"
)

failures=0
checked=0
while IFS= read -r -d '' file; do
    rel=${file#"$core"/}
    folder=${rel%%/*}
    if [[ $rel != */* || -z ${allowed[$folder]+x} ]]; then
        echo "$rel: not in a layer folder (${!allowed[*]})"
        failures=$((failures + 1))
        continue
    fi
    while IFS= read -r line; do
        number=${line%%:*}
        target=$(sed -E 's/^[^"]*"([^"]+)".*/\1/' <<<"${line#*:}")
        checked=$((checked + 1))
        case $target in
            QuillgateCore/*/*)
                to=${target#QuillgateCore/}
                to=${to%%/*}
                if [[ " ${allowed[$folder]} " != *" $to "* ]]; then
                    echo "$rel:$number: $folder/ may not include $target ($folder/ uses: ${allowed[$folder]})"
                    failures=$((failures + 1))
                fi
                ;;
            *)
                echo "$rel:$number: include \"$target\" is not spelled QuillgateCore/<folder>/<File>.h"
                failures=$((failures + 1))
                ;;
        esac
    done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" || true)
done < <(find "$core" -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' -o -name '*.mm' \) -print0)

if ((checked == 0)); then
    echo "no includes found under $core"
    exit 1
fi
if ((failures)); then
    echo "$failures layering problem(s)"
    exit 1
fi
echo "layers ok: $checked includes checked"
