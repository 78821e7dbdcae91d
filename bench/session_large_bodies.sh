#!/usr/bin/env bash
# The headless proxy's memory while it writes a session of very large responses: a loopback
# origin sends COUNT bodies of SIZE_MIB MiB each (Content-Length), one at a time, through
# quillgate-proxy --session with maxCapturedBodyBytes raised to 1 GiB, and the proxy's resident
# size is sampled meanwhile. Prints the peak (VmHWM) and the session's size on disk. A body that
# streams to the session leaves the peak near the writer's hand-off bound, whatever its size;
# one gathered whole in memory first takes the peak past the body.
#
#   bench/session_large_bodies.sh [path/to/quillgate-proxy]     # default build/release, then default
#   COUNT=3 SIZE_MIB=500 bench/session_large_bodies.sh
#
# Everything it writes lives in a folder of its own under /tmp, removed at the end.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${1:-}
if [[ -z $bin ]]; then
    for b in "$root/build/release/bin/quillgate-proxy" "$root/build/default/bin/quillgate-proxy"; do
        [[ -x $b ]] && { bin=$b; break; }
    done
fi
[[ -x $bin ]] || { echo "quillgate-proxy not found: build it or pass its path" >&2; exit 1; }
count=${COUNT:-3}
size_mib=${SIZE_MIB:-500}

work=$(mktemp -d /tmp/qg-large-bodies-XXXXXX)
origin_pid= proxy_pid=
cleanup() {
    [[ -n $proxy_pid ]] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null || true
    [[ -n $origin_pid ]] && kill "$origin_pid" 2>/dev/null && wait "$origin_pid" 2>/dev/null || true
    [[ -n ${KEEP:-} ]] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# The origin: SIZE_MIB MiB per response in 1 MiB writes of a pattern that differs per request,
# so the session cannot deduplicate one body against another.
origin_port=$(free_port)
python3 - "$origin_port" "$size_mib" >"$work/origin.log" 2>&1 <<'PY' &
import http.server, sys
port, size_mib = int(sys.argv[1]), int(sys.argv[2])
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        seed = self.path.encode()
        block = (seed * (1 << 20))[: 1 << 20]
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size_mib << 20))
        self.end_headers()
        for i in range(size_mib):
            self.wfile.write(block[i % 251:] + block[: i % 251])
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
PY
origin_pid=$!

proxy_port=$(free_port)
mkdir -p "$work/data" "$work/sessions"
cat >"$work/data/settings.json" <<JSON
{
  "configuration": {
    "focusHosts": [],
    "interceptScope": "focusedHosts",
    "maxCapturedBodyBytes": 1073741824,
    "port": $proxy_port,
    "verifyUpstreamCertificates": true
  },
  "mockRules": []
}
JSON
"$bin" --data-dir "$work/data" --port "$proxy_port" --session "$work/sessions" \
    >"$work/proxy.out" 2>"$work/proxy.err" &
proxy_pid=$!
for _ in $(seq 100); do
    grep -q Listening "$work/proxy.out" "$work/proxy.err" 2>/dev/null && break
    sleep 0.1
done
for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$origin_port/ready" --max-time 1 && break
    sleep 0.1
done

kib() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$proxy_pid/status"; }
echo "quillgate-proxy: $bin"
echo "bodies: $count x $size_mib MiB, maxCapturedBodyBytes 1 GiB, --session"
echo "resident at start: $(( $(kib VmRSS) / 1024 )) MiB"
peak_sampled=0
for i in $(seq "$count"); do
    curl -s -o /dev/null -x "http://127.0.0.1:$proxy_port" "http://127.0.0.1:$origin_port/body-$i" \
        --max-time 600 -w "body $i: %{size_download} bytes in %{time_total} s\n" &
    curl_pid=$!
    while kill -0 "$curl_pid" 2>/dev/null; do
        rss=$(kib VmRSS)
        (( rss > peak_sampled )) && peak_sampled=$rss
        sleep 0.05
    done
    wait "$curl_pid"
done
sleep 0.5
echo "resident after: $(( $(kib VmRSS) / 1024 )) MiB"
echo "peak resident (VmHWM): $(( $(kib VmHWM) / 1024 )) MiB (largest sample $(( peak_sampled / 1024 )) MiB)"
kill -INT "$proxy_pid"
wait "$proxy_pid" || true
proxy_pid=
echo "session on disk: $(du -sm "$work/sessions" | cut -f1) MiB"
grep -v '^$' "$work/proxy.err" | grep -v Listening || true
