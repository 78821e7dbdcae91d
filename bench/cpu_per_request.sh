#!/usr/bin/env bash
# The proxy's CPU per forwarded request: user plus system time of quillgate-proxy
# (/proc/PID/stat, every thread) around one wrk run of keep-alive clients sending small GETs
# through it to an nginx origin on loopback, divided by the requests wrk completed. Each request
# opens a new upstream connection, so the figure includes the kernel's connect/accept/close.
# Several binaries (BINS, space-separated) run in turns, round after round, so that a
# before/after pair sees the same load; CPU time is counted, not wall time, so a shared
# machine bends the figure less than it bends req/s. The minor page faults per request are
# printed beside it (a body buffer the allocator gave back and took again shows there), and
# the resident memory a second after the load.
#
#   bench/cpu_per_request.sh                          # the built proxy, 3 rounds of 6 s
#   BINS="old/quillgate-proxy new/quillgate-proxy" ROUNDS=4 bench/cpu_per_request.sh
#   BODY=large bench/cpu_per_request.sh               # a 1 MiB body instead of 100 B
#   PERF=out.data bench/cpu_per_request.sh            # also perf record -g the first binary's
#                                                     # first round into out.data
#
# Nothing leaves loopback; everything started here is stopped on exit and its files removed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ROUNDS=${ROUNDS:-3}
DURATION=${DURATION:-6}
THREADS=${THREADS:-4}
CONNS=${CONNS:-50}
BODY=${BODY:-small}
PERF=${PERF:-}
BINS=${BINS:-${QG_PROXY_BIN:-}}
if [[ -z $BINS ]]; then
    for b in "$root/build/release/bin/quillgate-proxy" "$root/build/default/bin/quillgate-proxy"; do
        [[ -x $b ]] && { BINS=$b; break; }
    done
fi
for c in nginx wrk curl python3; do
    command -v "$c" >/dev/null || { echo "$c is required (scripts/setup.sh installs it)" >&2; exit 1; }
done
[[ -n $PERF ]] && { command -v perf >/dev/null || { echo "PERF needs perf" >&2; exit 1; }; }

WORK=$(mktemp -d -t qg-cpu-req.XXXXXX)
# nginx workers started by root run as an unprivileged user and must read the body.
chmod 755 "$WORK"
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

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
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    default_type application/octet-stream;
    server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; }
}
CONF
nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx.conf" >"$WORK/nginx.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/small" && break; sleep 0.1; done
curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/small" || { echo "nginx did not start" >&2; exit 1; }
URL="http://127.0.0.1:$NGINX_PORT/$BODY"

HZ=$(getconf CLK_TCK)
# User plus system ticks, and minor page faults (fields 14, 15 and 10 of /proc/PID/stat).
cpu_ticks() { awk '{print $14 + $15, $10}' "/proc/$1/stat"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); wrk -t$THREADS -c$CONNS -d${DURATION}s, body $BODY"
printf '%-6s %5s %10s %10s %12s %12s %7s %8s\n' binary round requests req/s "CPU us/req" "faults/req" errors "RSS MiB"
for round in $(seq "$ROUNDS"); do
    n=0
    for bin in $BINS; do
        n=$((n + 1))
        mkdir -p "$WORK/data$n"
        printf '{"configuration": {"port": 9, "maxCapturedBodyBytes": 10485760}, "mockRules": []}\n' \
            >"$WORK/data$n/settings.json"
        "$bin" --data-dir "$WORK/data$n" --port 0 --allow 127.0.0.1 \
            >"$WORK/proxy$n.out" 2>"$WORK/proxy$n.err" </dev/null &
        pid=$!
        PIDS+=("$pid")
        for _ in $(seq 100); do grep -q '^Listening on :' "$WORK/proxy$n.out" && break; sleep 0.1; done
        port=$(sed -n 's/^Listening on :\([0-9]*\)$/\1/p' "$WORK/proxy$n.out" | head -1)
        [[ -n $port ]] || { echo "quillgate-proxy did not start:" >&2; cat "$WORK/proxy$n.err" >&2; exit 1; }
        # A short warm-up fills the allocator's caches and the loops' tables first.
        WRK_TARGET=$URL wrk -t"$THREADS" -c"$CONNS" -d1s -s "$root/bench/absolute_target.lua" \
            "http://127.0.0.1:$port/" >/dev/null 2>&1
        perf_pid=
        if [[ -n $PERF && $round == 1 && $n == 1 ]]; then
            perf record -g -o "$PERF" -p "$pid" >"$WORK/perf.log" 2>&1 &
            perf_pid=$!
            sleep 0.5
        fi
        read -r before faults_before < <(cpu_ticks "$pid")
        line=$(WRK_TARGET=$URL timeout $((DURATION + 30)) wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" \
            --timeout 10s -s "$root/bench/absolute_target.lua" "http://127.0.0.1:$port/" 2>&1 |
            grep '^RESULT')
        read -r after faults_after < <(cpu_ticks "$pid")
        if [[ -n $perf_pid ]]; then kill -INT "$perf_pid"; wait "$perf_pid" 2>/dev/null; fi
        # What the proxy still holds once the load has gone (freed memory kept for reuse shows).
        sleep 1
        rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
        awk -v b="bin$n" -v r="$round" -v t=$((after - before)) -v hz="$HZ" \
            -v pf=$((faults_after - faults_before)) -v rss="$rss" '{
            for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
            e = f["connect"] + f["read"] + f["write"] + f["status"] + f["timeout"]
            if (f["reqs"] == 0) { printf "%-6s %5d no requests\n", b, r; exit }
            printf "%-6s %5d %10d %10.0f %12.1f %12.2f %7d %8.1f\n", b, r, f["reqs"], f["reqs"] / (f["dur_us"] / 1e6),
                   t * 1e6 / hz / f["reqs"], pf / f["reqs"], e, rss / 1024 }' <<<"${line:-RESULT reqs=0}"
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
done
n=0
for bin in $BINS; do n=$((n + 1)); echo "bin$n: $bin"; done
