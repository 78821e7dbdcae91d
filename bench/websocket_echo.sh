#!/usr/bin/env bash
# WebSocket echo messages per second straight to a python3-websockets echo server and through
# quillgate-proxy (ws:// forwarded, and wss:// decrypted on a focused host), in one run, with the
# ratios. Two loads each: one message at a time (each waits for its echo: the added latency) and
# a pipelined flood (the relay's throughput). Also prints the proxy's resident memory after.
#
#   bench/websocket_echo.sh                     # about 20 s
#   COUNT=20000 FLOOD=100000 bench/websocket_echo.sh
#
# QG_PROXY_BIN names the binary (default: build/default/bin). Loopback only; the peers are
# tests/e2e/lib/wspeers.py; everything started here is stopped on exit. The client and server are
# single-threaded Python, so the direct figures are bounded by them: compare within one run.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${QG_PROXY_BIN:-$root/build/default/bin/quillgate-proxy}
PY=/usr/bin/python3
PEERS=$root/tests/e2e/lib/wspeers.py
COUNT=${COUNT:-5000}
FLOOD=${FLOOD:-20000}
[[ -x $BIN ]] || { echo "quillgate-proxy not found: build it or set QG_PROXY_BIN" >&2; exit 1; }
"$PY" -c 'import websockets' 2>/dev/null || { echo "python3-websockets is missing (scripts/setup.sh)" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

wait_port() { # FILE PATTERN -> the number after it
    local i
    for i in $(seq 100); do
        grep -qE "$2" "$1" 2>/dev/null && break
        sleep 0.05
    done
    sed -nE "s/.*$2.*/\1/p" "$1" | head -1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "/CN=127.0.0.2" \
    -addext "subjectAltName=IP:127.0.0.2" -keyout "$work/o.key" -out "$work/o.pem" >/dev/null 2>&1
"$PY" "$PEERS" server --host 127.0.0.1 >"$work/plain.out" 2>&1 &
pids+=($!)
"$PY" "$PEERS" server --host 127.0.0.2 --cert "$work/o.pem" --key "$work/o.key" >"$work/tls.out" 2>&1 &
pids+=($!)
mkdir -p "$work/data"
cat >"$work/data/settings.json" <<JSON
{"configuration": {"focusHosts": ["127.0.0.2"], "interceptScope": "focusedHosts",
 "maxCapturedBodyBytes": 10485760, "port": 9, "verifyUpstreamCertificates": false}, "mockRules": []}
JSON
"$BIN" --port 0 --data-dir "$work/data" >"$work/proxy.out" 2>&1 &
proxy_pid=$!
pids+=($proxy_pid)
WP=$(wait_port "$work/plain.out" '^PORT ([0-9]+)')
SP=$(wait_port "$work/tls.out" '^PORT ([0-9]+)')
PP=$(wait_port "$work/proxy.out" '^Listening on :([0-9]+)')
[[ -n $WP && -n $SP && -n $PP ]] || { echo "a peer or the proxy did not start" >&2; exit 1; }

rate() { # MODE N ARGS... -> messages per second
    "$PY" "$PEERS" client --mode "$1" --count "$2" "${@:3}" |
        "$PY" -c 'import json,sys; r=json.load(sys.stdin); print("%.0f" % r["perSecond"] if "perSecond" in r else "error: %s" % r)'
}
printf '%-40s %10s %10s %7s\n' "load (messages per second)" direct proxied ratio
for mode in bench flood; do
    n=$COUNT
    [[ $mode == flood ]] && n=$FLOOD
    label=$([[ $mode == bench ]] && echo "one at a time" || echo "pipelined")
    d=$(rate "$mode" "$n" --url "ws://127.0.0.1:$WP/echo")
    p=$(rate "$mode" "$n" --url "ws://127.0.0.1:$WP/echo" --proxy "$PP")
    printf '%-40s %10s %10s %7s\n' "ws:// $label ($n msgs)" "$d" "$p" \
        "$(awk -v a="$p" -v b="$d" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
    d=$(rate "$mode" "$n" --url "wss://127.0.0.2:$SP/echo" --ca "$work/o.pem")
    p=$(rate "$mode" "$n" --url "wss://127.0.0.2:$SP/echo" --proxy "$PP" --ca "$work/data/root-ca.cert.pem")
    printf '%-40s %10s %10s %7s\n' "wss:// focused $label ($n msgs)" "$d" "$p" \
        "$(awk -v a="$p" -v b="$d" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')"
done
echo "proxy RSS after: $(awk '/^VmRSS/ {print $2, $3}' "/proc/$proxy_pid/status")"
