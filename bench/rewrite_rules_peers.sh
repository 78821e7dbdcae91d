#!/usr/bin/env bash
# What rewrite rules that match nothing cost a forwarded request: peers_ours.sh with PEERS=none,
# run alternately with no rules and with COUNT rules whose URL globs match no request of the
# bench (each with a header set and a regular-expression body replace, so a match would cost
# more), ROUNDS times each, and the medians of the small-response row (req/s, p50, us/req).
#
#   bench/rewrite_rules_peers.sh [path/to/peers.sh]   # ROUNDS=3 COUNT=20 DURATION=10
#
# Every run prints the load average before it starts: the figures are times, and mean little
# while the machine is busy with other work.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
rounds=${ROUNDS:-3}
count=${COUNT:-20}
work=$(mktemp -d /tmp/qg-rewrite-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

{
    echo "["
    for i in $(seq "$count"); do
        ((i > 1)) && echo ","
        printf '{"id": "%08X-0000-4000-8000-000000000000", "name": "never %d", "isEnabled": true,' "$i" "$i"
        printf ' "method": "ANY", "urlPattern": "*://nomatch-%d.invalid/*", "actions": [' "$i"
        printf '{"kind": "setRequestHeader", "name": "X-Rule", "value": "%d"},' "$i"
        printf ' {"kind": "replaceResponseBody", "find": "x+(y)", "replacement": "\\\\1", "isRegex": true}]}'
    done
    echo "]"
} >"$work/rules.json"

declare -A values=()
for round in $(seq "$rounds"); do
    for mode in none rules; do
        echo "round $round, $mode: load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
        extra=()
        [[ $mode == rules ]] && extra=(QG_REWRITE_RULES="$work/rules.json")
        env PEERS=none REPEAT=1 PIN=${PIN:-0} OUT="$work/$mode-$round.txt" "${extra[@]}" \
            bash "$root/bench/peers_ours.sh" "$@" >/dev/null
        for metric in s_rps s_p50 s_cpu; do
            v=$(awk -F'\t' -v m="$metric" '$1 == "ours" && $2 == m {print $3}' "$work/$mode-$round.txt")
            values["$mode|$metric"]+="$v "
        done
        echo "  req/s ${values["$mode|s_rps"]}" >&2
    done
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
echo "small response through quillgate-proxy, medians of $rounds (alternating); load average now $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-10s %10s %8s %6s %8s   %s\n' rules req/s p50_ms cpu% us/req "req/s per run"
for mode in none rules; do
    rps=$(median <<<"${values["$mode|s_rps"]}")
    p50=$(median <<<"${values["$mode|s_p50"]}")
    cpu=$(median <<<"${values["$mode|s_cpu"]}")
    label=$([[ $mode == none ]] && echo none || echo "$count")
    printf '%-10s %10.0f %8.2f %6.0f %8.1f   %s\n' "$label" "$rps" "$p50" "$cpu" \
        "$(awk -v c="$cpu" -v r="$rps" 'BEGIN {print (r > 0 ? c * 1e4 / r : 0)}')" "${values["$mode|s_rps"]}"
done
none=$(median <<<"${values["none|s_rps"]}")
with=$(median <<<"${values["rules|s_rps"]}")
awk -v a="$with" -v b="$none" 'BEGIN {printf "%d rules / none: %.3f\n", '"$count"', a / b}'
