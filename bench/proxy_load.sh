#!/usr/bin/env bash
# Load figures for quillgate-proxy alone, on loopback: wrk with keep-alive connections against
#   direct     nginx (4 workers, as many as the proxy has event loops) serving a 100-byte body,
#              keep-alive (the ceiling)
#   close      the same with "Connection: close" (the fair bound for forwarding, which opens one
#              upstream connection per request)
#   mock       a mock rule answering the same body through quillgate-proxy
#   forward    the same nginx body forwarded through quillgate-proxy
# then prints req/s, p50, p99, errors, the proxy's CPU and its peak RSS (VmHWM), and the ratios.
#
#   bench/proxy_load.sh                      # about 45 s
#   DURATION=5 CONNS=50 THREADS=4 bench/proxy_load.sh
#   PIN=1 bench/proxy_load.sh                # wrk on CPUs 0-3, nginx 4-7, the proxy 8-11
#   SESSION=1 bench/proxy_load.sh            # forward of the 100-byte and a 1 MiB body with
#                                            # --session on against off, ROUNDS (3) times each,
#                                            # alternating, then the median ratios
#
# SESSION_DIR is where the session proxy writes (default: in the work folder, so on the disk
# of the temporary folder; a repeated body is stored once, so the 1 MiB row writes little).
#
# QG_PROXY_BIN names the binary (default: build/default/bin, then build/dev/bin). Nothing
# leaves loopback; everything started here is stopped on exit.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DURATION=${DURATION:-10}
CONNS=${CONNS:-50}
THREADS=${THREADS:-4}
BIN=${QG_PROXY_BIN:-}
PIN=${PIN:-0}
SESSION=${SESSION:-0}
ROUNDS=${ROUNDS:-3}
if [[ -z $BIN ]]; then
    for b in "$root/build/default/bin/quillgate-proxy" "$root/build/dev/bin/quillgate-proxy"; do
        [[ -x $b ]] && { BIN=$b; break; }
    done
fi
[[ -x $BIN ]] || { echo "quillgate-proxy not found: build it or set QG_PROXY_BIN" >&2; exit 1; }
for c in nginx wrk curl python3; do
    command -v "$c" >/dev/null || { echo "$c is required (scripts/setup.sh installs it)" >&2; exit 1; }
done

WORK=$(mktemp -d -t qg-load.XXXXXX)
# nginx workers started by root run as an unprivileged user and must read the body.
chmod 755 "$WORK"
PIDS=()
cleanup() {
    local pid i
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do
        for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Pinned, the three parties stop competing for the same cores and the figures steady.
on_cpus() { # cpus command...
    local cpus=$1; shift
    # Always called in a subshell (a background job or a pipeline), so exec keeps the PID.
    if [[ $PIN == 1 ]]; then exec taskset -c "$cpus" "$@"; else exec "$@"; fi
}
if [[ $PIN == 1 ]] && (($(nproc) < 12)); then echo "PIN=1 needs 12 CPUs" >&2; exit 1; fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# --- origin: nginx on loopback with a 100-byte body
mkdir -p "$WORK/nginx/logs" "$WORK/www"
head -c 100 /dev/zero | tr '\0' 'q' >"$WORK/www/small"
head -c 1048576 /dev/zero | tr '\0' 'm' >"$WORK/www/large"
chmod 755 "$WORK/www"; chmod 644 "$WORK/www/small" "$WORK/www/large"
NGINX_PORT=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WORK/www;
    }
}
CONF
on_cpus 4-7 nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx.conf" >"$WORK/nginx.log" 2>&1 &
PIDS+=($!)
for i in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/small" && break; sleep 0.1; done
curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/small" || { echo "nginx did not start" >&2; cat "$WORK/nginx/error.log" >&2; exit 1; }

# --- quillgate-proxy with one mock rule answering the same body
BODY=$(cat "$WORK/www/small")
mkdir -p "$WORK/qg"
cat >"$WORK/qg/settings.json" <<JSON
{
  "configuration": {"focusHosts": [], "interceptScope": "focusedHosts",
                    "maxCapturedBodyBytes": 10485760, "port": 9090,
                    "verifyUpstreamCertificates": true},
  "mockRules": [{"id": "0B5E1A2C-0000-4000-8000-000000000001", "name": "bench small",
                 "isEnabled": true, "method": "GET", "urlPattern": "http://mock.bench/small",
                 "statusCode": 200,
                 "headers": [{"name": "Content-Type", "value": "application/octet-stream"}],
                 "body": "$BODY", "delayMilliseconds": 0}]
}
JSON
start_qg() { # name args...: sets QG_PID and QG_PORT
    local name=$1 i; shift
    on_cpus 8-11 "$BIN" --data-dir "$WORK/qg" --port 0 --allow 127.0.0.1 "$@" \
        >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
    QG_PID=$!
    PIDS+=("$QG_PID")
    for i in $(seq 200); do grep -q '^Listening on :' "$WORK/$name.out" 2>/dev/null && break; sleep 0.05; done
    QG_PORT=$(sed -n 's/^Listening on :\([0-9]*\)$/\1/p' "$WORK/$name.out" | head -1)
    [[ -n $QG_PORT ]] || { echo "quillgate-proxy did not start:" >&2; cat "$WORK/$name.err" >&2; exit 1; }
}
start_qg proxy
PROXY_PID=$QG_PID PROXY_PORT=$QG_PORT
[[ $(curl -s --max-time 5 -x "http://127.0.0.1:$PROXY_PORT" http://mock.bench/small) == "$BODY" ]] ||
    { echo "the mock rule does not answer" >&2; exit 1; }
[[ $(curl -s --max-time 5 -x "http://127.0.0.1:$PROXY_PORT" "http://127.0.0.1:$NGINX_PORT/small") == "$BODY" ]] ||
    { echo "forwarding to nginx does not work" >&2; exit 1; }

HZ=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
declare -A RPS P50 P99 ERR CPU
run() { # name url via|"" [wrk args]
    local name=$1 url=$2 via=$3 line t0 c0 t1 c1; shift 3
    local connect=$url target=
    [[ -n $via ]] && { connect="http://$via/"; target=$url; }
    c0=$(cpu_ticks "$PROXY_PID"); t0=$(date +%s.%N)
    line=$(WRK_TARGET=$target on_cpus 0-3 timeout $((DURATION + 30)) wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" \
             --timeout 10s -s "$root/bench/absolute_target.lua" "$@" "$connect" 2>&1 | tee -a "$WORK/wrk.log" | grep '^RESULT')
    c1=$(cpu_ticks "$PROXY_PID"); t1=$(date +%s.%N)
    read -r RPS[$name] P50[$name] P99[$name] ERR[$name] < <(awk '{
        for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
        s = f["dur_us"] / 1e6
        if (s == 0) { print "NA NA NA NA"; exit }
        printf "%.0f %.3f %.3f %d\n", f["reqs"]/s, f["p50_us"]/1000, f["p99_us"]/1000,
               f["connect"]+f["read"]+f["write"]+f["status"]+f["timeout"] }' <<<"${line:-RESULT dur_us=0}")
    if [[ -n $via ]]; then
        CPU[$name]=$(awk -v a="$c0" -v b="$c1" -v t0="$t0" -v t1="$t1" -v hz="$HZ" 'BEGIN {printf "%.0f", (b-a)/hz/(t1-t0)*100}')
    else
        CPU[$name]=-
    fi
}

if [[ $SESSION == 1 ]]; then
    # Two proxies side by side, the same settings, one writing a session: each row runs on one
    # and then the other, round after round, so a drift of the machine hits both alike.
    SESSION_DIR=${SESSION_DIR:-$WORK/sessions}
    OFF_PID=$PROXY_PID OFF_PORT=$PROXY_PORT
    start_qg session --session "$SESSION_DIR"
    ON_PID=$QG_PID ON_PORT=$QG_PORT
    [[ $(curl -s --max-time 5 -x "http://127.0.0.1:$ON_PORT" "http://127.0.0.1:$NGINX_PORT/small") == "$BODY" ]] ||
        { echo "forwarding through the session proxy does not work" >&2; exit 1; }
    echo "quillgate-proxy --session on against off, loopback: wrk -t$THREADS -c$CONNS -d${DURATION}s, $ROUNDS rounds, $(nproc) CPUs$([[ $PIN == 1 ]] && echo ", pinned")"
    declare -A SERIES
    printf '%-6s %-6s %-4s %10s %9s %9s %8s %6s\n' round body on req/s p50_ms p99_ms errors cpu%
    for r in $(seq "$ROUNDS"); do
        for body in small large; do
            for side in off on; do
                if [[ $side == on ]]; then PROXY_PID=$ON_PID PROXY_PORT=$ON_PORT; else PROXY_PID=$OFF_PID PROXY_PORT=$OFF_PORT; fi
                key=$body-$side
                run "$key" "http://127.0.0.1:$NGINX_PORT/$body" "127.0.0.1:$PROXY_PORT"
                SERIES[$key]+="${RPS[$key]} "
                printf '%-6s %-6s %-4s %10s %9s %9s %8s %6s\n' "$r" "$body" "$side" "${RPS[$key]}" \
                    "${P50[$key]}" "${P99[$key]}" "${ERR[$key]}" "${CPU[$key]}"
            done
        done
    done
    median() { tr ' ' '\n' <<<"$1" | grep -v '^$' | sort -n | awk '{a[NR] = $1} END {
        if (NR == 0) print "NA"; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }
    for body in small large; do
        on=$(median "${SERIES[$body-on]}") off=$(median "${SERIES[$body-off]}")
        echo "$body ($([[ $body == small ]] && echo 100 B || echo 1 MiB)): median req/s on $on, off $off, ratio on/off $(awk -v a="$on" -v b="$off" 'BEGIN { if (b == 0 || a == "NA" || b == "NA") print "-"; else printf "%.3f", a/b }')"
    done
    echo "peak RSS (VmHWM): off $(awk '/^VmHWM:/ {printf "%.1f", $2/1024}' "/proc/$OFF_PID/status") MiB, on $(awk '/^VmHWM:/ {printf "%.1f", $2/1024}' "/proc/$ON_PID/status") MiB; session folder $(du -sh "$SESSION_DIR" | cut -f1)"
    grep -h 'Could not write the session' "$WORK/session.err" >&2 && exit 1
    exit 0
fi

echo "quillgate-proxy load on loopback: wrk -t$THREADS -c$CONNS -d${DURATION}s, 100-byte body, $(nproc) CPUs$([[ $PIN == 1 ]] && echo ", pinned")"
run direct "http://127.0.0.1:$NGINX_PORT/small" ""
run close "http://127.0.0.1:$NGINX_PORT/small" "" -H "Connection: close"
run mock "http://mock.bench/small" "127.0.0.1:$PROXY_PORT"
run forward "http://127.0.0.1:$NGINX_PORT/small" "127.0.0.1:$PROXY_PORT"
HWM=$(awk '/^VmHWM:/ {printf "%.1f", $2/1024}' "/proc/$PROXY_PID/status")

printf '%-9s %10s %9s %9s %8s %6s\n' target req/s p50_ms p99_ms errors cpu%
for n in direct close mock forward; do
    printf '%-9s %10s %9s %9s %8s %6s\n' "$n" "${RPS[$n]}" "${P50[$n]}" "${P99[$n]}" "${ERR[$n]}" "${CPU[$n]}"
done
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "NA" || b == "NA" || b == 0) print "-"; else printf "%.2f", a/b }'; }
echo "ratio mock/direct: $(ratio "${RPS[mock]}" "${RPS[direct]}")   forward/close: $(ratio "${RPS[forward]}" "${RPS[close]}")"
echo "p99 mock: ${P99[mock]} ms, forward: ${P99[forward]} ms; quillgate-proxy peak RSS (VmHWM): $HWM MiB"
echo "(errors: wrk connect/read/write/status/timeout errors; cpu%: the proxy, 100 = one core)"
if ! kill -0 "$PROXY_PID" 2>/dev/null; then echo "quillgate-proxy exited during the run" >&2; exit 1; fi
