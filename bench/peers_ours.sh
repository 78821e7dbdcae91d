#!/usr/bin/env bash
# Runs the side-by-side proxy load matrix (the shared peers.sh) with quillgate-proxy as OURS.
#
#   bench/peers_ours.sh [path/to/peers.sh]      # default: PEERS_SH, then ../shared/bench/peers.sh
#   OUT=peers.txt bench/peers_ours.sh            # the whole matrix: 7 to 9 minutes on 15 CPUs
#   PEERS=none bench/peers_ours.sh               # nginx direct and quillgate only: about 3 minutes
#   QG_SESSION=1 bench/peers_ours.sh             # quillgate-proxy writing a session (--session)
#   QG_REWRITE_RULES=rules.json bench/peers_ours.sh  # with these rewrite rules (a JSON array, as
#                                                # the state file's configuration.rewriteRules)
#
# Our row runs last in each round, so a MAX_SECONDS below the peers' share (about 460 s here)
# skips it.
#
# Every other setting of peers.sh (DURATION, REPEAT, PEERS, ...) passes through the environment.
# peers.sh starts OURS itself, once per round, with this script in its "serve" form: that writes
# {WORK}/qg/settings.json focusing {FOCUS_HOST} with verifyUpstreamCertificates off (the origin's
# certificate is self-signed) and then becomes quillgate-proxy on {PORT}.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
self=$root/bench/peers_ours.sh

if [[ ${1:-} == --serve ]]; then
    # --serve BIN WORK PORT FOCUS_HOST [session]
    bin=$2 work=$3 port=$4 focus=$5 session=() rewrites=
    [[ ${6:-} == session ]] && session=(--session "$work/qg-sessions")
    [[ -n ${QG_REWRITE_RULES:-} ]] && rewrites="\"rewriteRules\": $(cat "$QG_REWRITE_RULES"),"
    mkdir -p "$work/qg"
    cat >"$work/qg/settings.json" <<JSON
{
  "configuration": {
    "focusHosts": ["$focus"],
    "interceptScope": "focusedHosts",
    "maxCapturedBodyBytes": 10485760,
    "port": $port,$rewrites
    "verifyUpstreamCertificates": false
  },
  "mockRules": []
}
JSON
    exec "$bin" --data-dir "$work/qg" --port "$port" "${session[@]}"
fi

peers=${1:-${PEERS_SH:-$root/../shared/bench/peers.sh}}
[[ -f $peers ]] || { echo "peers.sh not found at $peers: pass its path or set PEERS_SH" >&2; exit 1; }
bin=${QG_PROXY_BIN:-}
if [[ -z $bin ]]; then
    for b in "$root/build/release/bin/quillgate-proxy" "$root/build/default/bin/quillgate-proxy" \
             "$root/build/dev/bin/quillgate-proxy"; do
        [[ -x $b ]] && { bin=$b; break; }
    done
fi
[[ -x $bin ]] || { echo "quillgate-proxy not found: build it or set QG_PROXY_BIN" >&2; exit 1; }
echo "quillgate-proxy: $bin" >&2

session=
[[ ${QG_SESSION:-0} == 1 ]] && session=" session"
if [[ -n ${QG_REWRITE_RULES:-} ]]; then
    QG_REWRITE_RULES=$(cd "$(dirname "$QG_REWRITE_RULES")" && pwd)/$(basename "$QG_REWRITE_RULES")
    export QG_REWRITE_RULES
    echo "rewrite rules: $QG_REWRITE_RULES" >&2
fi
OURS="bash '$self' --serve '$bin' '{WORK}' '{PORT}' '{FOCUS_HOST}'$session" \
OURS_NAME=${OURS_NAME:-quillgate} OURS_CA='{WORK}/qg/root-ca.cert.pem' exec bash "$peers"
