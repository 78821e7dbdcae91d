#!/usr/bin/env bash
# The proxy's CPU per MiB for one long download on loopback: user plus system time of
# quillgate-proxy (/proc/PID/stat, every thread) around one curl of SIZE_MIB through a blind
# CONNECT tunnel and one through a plain forward, each ROUNDS times. Several binaries (BINS,
# space-separated) are measured in turns, so that a before/after pair sees the same load.
#
#   bench/relay_cpu.sh                                      # the built proxy, 1024 MiB, 3 rounds
#   BINS="old/quillgate-proxy new/quillgate-proxy" SIZE_MIB=512 ROUNDS=2 bench/relay_cpu.sh
#
# The origin sends a sparse file with sendfile(2), so it costs little itself. Nothing leaves
# loopback; everything started here is stopped on exit and its files are removed.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SIZE_MIB=${SIZE_MIB:-1024}
ROUNDS=${ROUNDS:-3}
BINS=${BINS:-${QG_PROXY_BIN:-}}
if [[ -z $BINS ]]; then
    for b in "$root/build/release/bin/quillgate-proxy" "$root/build/default/bin/quillgate-proxy"; do
        [[ -x $b ]] && { BINS=$b; break; }
    done
fi
for c in curl python3; do
    command -v "$c" >/dev/null || { echo "$c is required" >&2; exit 1; }
done

WORK=$(mktemp -d -t qg-relay-cpu.XXXXXX)
PIDS=()
cleanup() {
    local pid
    for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

truncate -s "${SIZE_MIB}M" "$WORK/body"
python3 - "$WORK/body" >"$WORK/origin.out" 2>"$WORK/origin.err" <<'PY' &
import os, socket, sys, threading
path = sys.argv[1]
size = os.path.getsize(path)
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(16)
print("PORT", listener.getsockname()[1], flush=True)
def serve(conn):
    with conn, open(path, "rb") as f:
        head = b""
        while b"\r\n\r\n" not in head:
            piece = conn.recv(4096)
            if not piece:
                return
            head += piece
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size)
        sent = 0
        while sent < size:
            n = os.sendfile(conn.fileno(), f.fileno(), sent, size - sent)
            if n == 0:
                break
            sent += n
while True:
    conn, _ = listener.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
PY
PIDS+=($!)
for _ in $(seq 50); do grep -q '^PORT' "$WORK/origin.out" && break; sleep 0.1; done
OP=$(awk '/^PORT/ {print $2; exit}' "$WORK/origin.out")
[[ -n $OP ]] || { echo "the origin did not start" >&2; exit 1; }

HZ=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %-7s %5s %10s %12s %9s\n' binary path round "MiB/s" "CPU ms/MiB" "size ok"
for round in $(seq "$ROUNDS"); do
    n=0
    for bin in $BINS; do
        n=$((n + 1))
        mkdir -p "$WORK/data$n"
        printf '{"configuration": {"port": 9, "maxCapturedBodyBytes": 10485760}, "mockRules": []}\n' \
            >"$WORK/data$n/settings.json"
        "$bin" --data-dir "$WORK/data$n" --port 0 >"$WORK/proxy$n.out" 2>"$WORK/proxy$n.err" </dev/null &
        pid=$!
        PIDS+=("$pid")
        for _ in $(seq 100); do grep -q '^Listening on :' "$WORK/proxy$n.out" && break; sleep 0.1; done
        port=$(sed -n 's/^Listening on :\([0-9]*\)$/\1/p' "$WORK/proxy$n.out" | head -1)
        for path in tunnel forward; do
            tunnel=()
            [[ $path == tunnel ]] && tunnel=(-p)
            before=$(cpu_ticks "$pid")
            out=$(curl -s --noproxy '' --max-time 300 "${tunnel[@]}" -x "http://127.0.0.1:$port" \
                -o /dev/null -w '%{size_download} %{speed_download}' "http://127.0.0.1:$OP/body")
            after=$(cpu_ticks "$pid")
            read -r got speed <<<"$out"
            awk -v b="bin$n" -v p="$path" -v r="$round" -v s="$speed" -v t=$((after - before)) \
                -v hz="$HZ" -v m="$SIZE_MIB" -v ok=$([[ $got == $((SIZE_MIB << 20)) ]] && echo yes || echo NO) \
                'BEGIN { printf "%-8s %-7s %5d %10.0f %12.3f %9s\n", b, p, r, s / 1048576, t * 1000 / hz / m, ok }'
        done
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
done
n=0
for bin in $BINS; do n=$((n + 1)); echo "bin$n: $bin"; done
