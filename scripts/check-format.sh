#!/usr/bin/env bash
# Fails when a tracked C or C++ file of the project differs from what clang-format makes of it
# with the repository's .clang-format, and names each such file.
#   scripts/check-format.sh [REPO_ROOT]         check
#   scripts/check-format.sh --fix [REPO_ROOT]   rewrite the differing files in place
# Third-party code keeps its own layout. CLANG_FORMAT picks another binary.
set -euo pipefail
fix=0
if [[ ${1:-} == --fix ]]; then
    fix=1
    shift
fi
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
clang_format=${CLANG_FORMAT:-clang-format}

if ! command -v "$clang_format" >/dev/null 2>&1; then
    echo "check-format: $clang_format not found (scripts/setup.sh installs the clang-format package)" >&2
    exit 1
fi

cd "$root"
# Files only (-z keeps odd names whole); a file deleted in the working tree is not checked.
mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h' '*.c' ':!:third_party/**')
if ((${#files[@]} == 0)); then
    echo "check-format: no C or C++ files tracked under $root" >&2
    exit 1
fi

differing=()
for file in "${files[@]}"; do
    [[ -f $file ]] || continue
    if output=$("$clang_format" --style=file --dry-run -Werror "$file" 2>&1); then
        continue
    fi
    if [[ $output == *"[-Wclang-format-violations]"* ]]; then
        differing+=("$file")
    else
        # Not a layout difference: clang-format itself failed (bad style file, unreadable input),
        # which would most likely repeat for every file.
        echo "$file: clang-format failed:" >&2
        echo "$output" >&2
        exit 1
    fi
done

if ((${#differing[@]} == 0)); then
    echo "format ok: ${#files[@]} files checked with $("$clang_format" --version)"
    exit 0
fi
if ((fix)); then
    "$clang_format" --style=file -i "${differing[@]}"
    printf 'reformatted: %s\n' "${differing[@]}"
    exit 0
fi
printf '%s\n' "${differing[@]}"
echo "${#differing[@]} of ${#files[@]} files differ from .clang-format;" \
    "scripts/check-format.sh --fix rewrites them" >&2
exit 1
