#!/usr/bin/env bash
# System calls the proxy makes per forwarded small request, counted with strace -c over every
# thread of quillgate-proxy while one client sends COUNT sequential keep-alive requests of a
# 100-byte body through it to an nginx origin on loopback (after WARM requests that are not
# counted). Prints the total and the futex, epoll_wait and epoll_ctl calls per request.
#
#   bench/syscalls_per_request.sh            # COUNT=2000 WARM=200
#   QG_PROXY_BIN=build/release/bin/quillgate-proxy COUNT=5000 bench/syscalls_per_request.sh
#
# strace slows every call, so this counts calls, it does not time them. Nothing leaves
# loopback; everything started here is stopped on exit.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
COUNT=${COUNT:-2000}
WARM=${WARM:-200}
BIN=${QG_PROXY_BIN:-}
if [[ -z $BIN ]]; then
    for b in "$root/build/release/bin/quillgate-proxy" "$root/build/default/bin/quillgate-proxy"; do
        [[ -x $b ]] && { BIN=$b; break; }
    done
fi
[[ -x $BIN ]] || { echo "quillgate-proxy not found: build it or set QG_PROXY_BIN" >&2; exit 1; }
for c in nginx curl strace python3; do
    command -v "$c" >/dev/null || { echo "$c is required (scripts/setup.sh installs it)" >&2; exit 1; }
done

WORK=$(mktemp -d -t qg-syscalls.XXXXXX)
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
chmod 755 "$WORK/www"; chmod 644 "$WORK/www/small"
NGINX_PORT=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    server { listen 127.0.0.1:$NGINX_PORT; root $WORK/www; }
}
CONF
nginx -p "$WORK/nginx" -c "$WORK/nginx.conf" 2>"$WORK/nginx.err" &
PIDS+=($!)

"$BIN" --data-dir "$WORK/qg" --port 0 --allow 127.0.0.1 >"$WORK/proxy.out" 2>"$WORK/proxy.err" &
PROXY_PID=$!
PIDS+=("$PROXY_PID")
PROXY_PORT=
for _ in $(seq 100); do
    PROXY_PORT=$(sed -n 's/^Listening on :\([0-9]*\)$/\1/p' "$WORK/proxy.out" | head -1)
    [[ -n $PROXY_PORT ]] && break
    sleep 0.05
done
[[ -n $PROXY_PORT ]] || { echo "quillgate-proxy did not start:" >&2; cat "$WORK/proxy.err" >&2; exit 1; }
for _ in $(seq 100); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$NGINX_PORT/small" && break
    sleep 0.05
done

URL="http://127.0.0.1:$NGINX_PORT/small"
# One curl with many URLs keeps one client connection alive across all of them.
requests() { # n
    local i cfg="$WORK/urls.$1"
    for ((i = 0; i < $1; i++)); do echo "url = \"$URL\""; echo "output = \"/dev/null\""; done >"$cfg"
    curl -s --fail -x "http://127.0.0.1:$PROXY_PORT" -K "$cfg" -w '%{http_code}\n' | grep -c '^200$'
}
warm=$(requests "$WARM")
[[ $warm == "$WARM" ]] || { echo "warm-up: $warm of $WARM requests answered 200" >&2; exit 1; }

tids=$(ls "/proc/$PROXY_PID/task" | paste -sd, -)
strace -c -q -p "$tids" -o "$WORK/strace.txt" &
STRACE_PID=$!
sleep 0.5 # strace attaches to every thread before the counted requests start
ok=$(requests "$COUNT")
sleep 0.3
kill -INT "$STRACE_PID"; wait "$STRACE_PID" 2>/dev/null
[[ $ok == "$COUNT" ]] || { echo "$ok of $COUNT requests answered 200" >&2; exit 1; }

awk -v n="$COUNT" '
    # Rows are "% time, seconds, usecs/call, calls, [errors,] syscall": calls is always the
    # fourth field.
    $NF == "total" { total = $4 }
    $NF == "futex" || $NF == "epoll_wait" || $NF == "epoll_ctl" || $NF == "epoll_pwait" { calls[$NF] = $4 }
    END {
        printf "forwarded small requests: %d sequential, keep-alive\n", n
        printf "system calls per request: %.2f\n", total / n
        for (c in calls) printf "  %-12s %.2f per request\n", c, calls[c] / n
    }' "$WORK/strace.txt"
echo "--- strace -c"
cat "$WORK/strace.txt"
