#!/usr/bin/env bash
# h2load through quillgate-proxy (a focused host: the proxy decrypts, answers HTTP/2 and
# forwards each stream) against h2load straight to nginx, small (100-byte) responses, in one run:
#   direct     h2load to nginx (TLS, http2)
#   relayed    the same through a socat relay (UNIX socket to TCP), the hop the proxied run has too
#   proxied    h2load over socat, which sends each connection's CONNECT to the proxy
# Prints requests per second of each (best of ROUNDS), the ratios, and the TLS groups nginx
# negotiated (they differ from machine to machine: compare only within one run).
#   bench/http2_load.sh                  # 3 rounds of 100000 requests, 4 connections, 10 streams each
#   ROUNDS=1 REQUESTS=5000 bench/http2_load.sh
# Loopback only; everything it starts is stopped and its folder removed on exit.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${QG_PROXY_BIN:-}
ROUNDS=${ROUNDS:-3}
REQUESTS=${REQUESTS:-100000}
CLIENTS=${CLIENTS:-4}
STREAMS=${STREAMS:-10}
if [[ -z $BIN ]]; then
    for b in "$root/build/release/bin/quillgate-proxy" "$root/build/default/bin/quillgate-proxy"; do
        [[ -x $b ]] && { BIN=$b; break; }
    done
fi
[[ -x $BIN ]] || { echo "quillgate-proxy not found: build it or set QG_PROXY_BIN" >&2; exit 1; }
for c in nginx h2load socat curl openssl python3; do
    command -v "$c" >/dev/null || { echo "$c is required (scripts/setup.sh installs it)" >&2; exit 1; }
done

WORK=$(mktemp -d -t qg-h2load.XXXXXX)
chmod 755 "$WORK" # nginx workers started by root run as an unprivileged user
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
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])'; }

# --- nginx with TLS and http2 on 127.0.0.2, a 100-byte body
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=127.0.0.2" \
    -addext "subjectAltName=IP:127.0.0.2" -keyout "$WORK/origin.key" -out "$WORK/origin.pem" >/dev/null 2>&1
chmod 644 "$WORK/origin.key" "$WORK/origin.pem"
mkdir -p "$WORK/nginx/logs" "$WORK/www"
head -c 100 /dev/zero | tr '\0' 'q' >"$WORK/www/small"
chmod -R a+rX "$WORK/www"
NP=$(free_port)
cat >"$WORK/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 4096; }
http {
    log_format groups '\$ssl_protocol \$ssl_curve \$server_protocol';
    access_log $WORK/nginx/access.log groups buffer=256k;
    keepalive_requests 1000000;
    http2_max_requests 1000000;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    default_type application/octet-stream;
    server {
        listen 127.0.0.2:$NP ssl http2;
        ssl_certificate $WORK/origin.pem;
        ssl_certificate_key $WORK/origin.key;
        root $WORK/www;
    }
}
CONF
nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx.conf" >"$WORK/nginx.log" 2>&1 </dev/null &
PIDS+=($!)
for i in $(seq 100); do curl -skf -o /dev/null --noproxy '' "https://127.0.0.2:$NP/small" && break; sleep 0.1; done
curl -skf -o /dev/null --noproxy '' "https://127.0.0.2:$NP/small" || { echo "nginx did not start" >&2; cat "$WORK/nginx/error.log" >&2; exit 1; }

# --- quillgate-proxy focusing 127.0.0.2, not verifying the self-signed origin
mkdir -p "$WORK/qg"
cat >"$WORK/qg/settings.json" <<JSON
{
  "configuration": {"focusHosts": ["127.0.0.2"], "interceptScope": "focusedHosts",
                    "maxCapturedBodyBytes": 10485760, "port": 9090,
                    "verifyUpstreamCertificates": false},
  "mockRules": []
}
JSON
"$BIN" --data-dir "$WORK/qg" --port 0 --allow 127.0.0.2 >"$WORK/proxy.out" 2>"$WORK/proxy.err" </dev/null &
PROXY_PID=$!
PIDS+=("$PROXY_PID")
for i in $(seq 200); do grep -q '^Listening on :' "$WORK/proxy.out" 2>/dev/null && break; sleep 0.05; done
PROXY_PORT=$(sed -n 's/^Listening on :\([0-9]*\)$/\1/p' "$WORK/proxy.out" | head -1)
[[ -n $PROXY_PORT ]] || { echo "quillgate-proxy did not start:" >&2; cat "$WORK/proxy.err" >&2; exit 1; }

socat "UNIX-LISTEN:$WORK/direct.sock,fork" "TCP:127.0.0.2:$NP" 2>/dev/null </dev/null &
PIDS+=($!)
socat "UNIX-LISTEN:$WORK/proxied.sock,fork" "PROXY:127.0.0.1:127.0.0.2:$NP,proxyport=$PROXY_PORT" 2>/dev/null </dev/null &
PIDS+=($!)
for i in $(seq 50); do [[ -S $WORK/direct.sock && -S $WORK/proxied.sock ]] && break; sleep 0.1; done

URL="https://127.0.0.2:$NP/small"
declare -A BEST PROTO
run() { # name [h2load args]
    local name=$1 out rps round; shift
    for round in $(seq "$ROUNDS"); do
        out=$(timeout 300 h2load -n "$REQUESTS" -c "$CLIENTS" -m "$STREAMS" "$@" "$URL" 2>&1)
        if [[ $out != *"$REQUESTS succeeded"* ]]; then
            echo "h2load $name failed:" >&2; echo "$out" | tail -8 >&2; exit 1
        fi
        rps=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<<"$out")
        PROTO[$name]=$(sed -n 's/^Application protocol: //p' <<<"$out")
        if [[ -z ${BEST[$name]:-} ]] || awk -v a="$rps" -v b="${BEST[$name]}" 'BEGIN { exit !(a > b) }'; then
            BEST[$name]=$rps
        fi
    done
}
run direct
run relayed -B "unix:$WORK/direct.sock"
run proxied -B "unix:$WORK/proxied.sock"

kill -HUP "$(cat "$WORK/nginx/nginx.pid")" 2>/dev/null # flushes the buffered log
sleep 0.5
printf '%-9s %12s  %s\n' run "req/s" protocol
for name in direct relayed proxied; do printf '%-9s %12s  %s\n' "$name" "${BEST[$name]}" "${PROTO[$name]}"; done
awk -v p="${BEST[proxied]}" -v d="${BEST[direct]}" -v r="${BEST[relayed]}" \
    'BEGIN { printf "ratio proxied/direct  %.3f\nratio proxied/relayed %.3f\n", p / d, p / r }'
echo "requests $REQUESTS x $ROUNDS rounds, $CLIENTS connections, $STREAMS streams each, 100-byte body"
echo "TLS at nginx (protocol group version: requests):"
sort "$WORK/nginx/access.log" | uniq -c | sed 's/^ */  /'
