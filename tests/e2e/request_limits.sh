#!/usr/bin/env bash
# quillgate-proxy under large uploads: a 2 GiB body streamed by curl (chunked, from /dev/zero)
# and one announced with a 2 GiB Content-Length are refused with 413 while the proxy's peak
# resident size stays under 1.2 GiB and other clients keep being served; bodies within the
# limit reach the origin byte for byte; --max-request-body sets the limit.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

TWO_GIB=2147483648
RSS_CEILING_KIB=$((1288490189 / 1024)) # 1.2 GiB

start_origin origin 127.0.0.2 limits || { fail "origin starts"; finish; exit; }
ORIGIN=http://127.0.0.2:$ORIGIN_PORT
start_proxy proxy --port 0 --data-dir "$WORK/data" --allow 127.0.0.2 || { fail "proxy starts"; finish; exit; }
BIG_PROXY=$PROXY_PID
PROXY=http://127.0.0.1:$PROXY_PORT

via() { curl -s --noproxy '' -x "$PROXY" --max-time 60 "$@"; }
rss_kib() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }

# --- a body within the limit arrives unchanged
head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >"$WORK/upload.bin"
via --data-binary @"$WORK/upload.bin" -H 'Content-Type: application/octet-stream' "$ORIGIN/echo" -o "$WORK/echoed.bin"
if cmp -s "$WORK/upload.bin" "$WORK/echoed.bin"; then pass "a 3 MiB body is forwarded byte for byte"; else fail "a 3 MiB body is forwarded byte for byte" "$(stat -c %s "$WORK/echoed.bin" 2>&1)"; fi

rss_before=$(rss_kib "$BIG_PROXY" VmRSS)

# --- 2 GiB streamed in chunked coding (curl -T - reads it as it goes, no length known in
# advance), other clients meanwhile
start=$(date +%s.%N)
( head -c $TWO_GIB /dev/zero |
    curl -s --noproxy '' -x "$PROXY" --max-time 120 -X POST -T - \
        -H 'Content-Type: application/octet-stream' "$ORIGIN/echo" \
        -o "$WORK/big.body" -w '%{http_code}' >"$WORK/big.code" 2>"$WORK/big.err" ) &
upload=$!
others_ok=0 others=0
while kill -0 "$upload" 2>/dev/null && ((others < 400)); do
    others=$((others + 1))
    [[ $(via "$ORIGIN/text") == "hello from limits" ]] && others_ok=$((others_ok + 1))
done
wait "$upload"
elapsed=$(echo "$(date +%s.%N) - $start" | bc)
expect_eq "a 2 GiB chunked upload gets 413" 413 "$(cat "$WORK/big.code")"
expect_eq "its answer names the limit" "Quillgate holds request bodies up to 1 GiB in memory" "$(cat "$WORK/big.body")"
if ((others > 0 && others_ok == others)); then
    pass "other clients are served during the upload ($others_ok of $others)"
else
    fail "other clients are served during the upload" "$others_ok of $others answered"
fi
echo "     chunked upload refused after ${elapsed} s"

# --- 2 GiB announced by Content-Length: refused before its body is read
announced=$(timeout 60 python3 - "$PROXY_PORT" "$ORIGIN_PORT" "$TWO_GIB" <<'PY'
import select, socket, sys, time
proxy, origin, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", proxy))
s.sendall(("POST http://127.0.0.2:%d/echo HTTP/1.1\r\nHost: 127.0.0.2\r\n"
           "Content-Length: %d\r\n\r\n" % (origin, size)).encode())
zeros, sent, answer, start = bytes(1 << 20), 0, b"", time.monotonic()
s.setblocking(False)
while sent < size:
    readable, writable, _ = select.select([s], [s], [], 5)
    if readable:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk
        if b"\r\n\r\n" in answer and answer.endswith(b"memory"):
            break
    elif writable:
        try:
            sent += s.send(zeros[: min(len(zeros), size - sent)])
        except (BlockingIOError, ConnectionError):
            pass
    elif not readable:
        break
print("%s|%d|%.2f" % (answer.split(b"\r\n")[0].decode(), sent, time.monotonic() - start))
PY
)
IFS='|' read -r status_line sent_bytes seconds <<<"$announced"
expect_eq "a 2 GiB Content-Length gets 413 at once" "HTTP/1.1 413 Payload Too Large" "$status_line"
if [[ -n $sent_bytes ]] && ((sent_bytes < 1073741824)); then
    pass "the client was answered after sending $sent_bytes bytes in $seconds s"
else
    fail "the announced upload is answered before its body" "sent $sent_bytes bytes in $seconds s"
fi

# --- memory: the peak stays under 1.2 GiB; the process is still there and still serving
rss_peak=$(rss_kib "$BIG_PROXY" VmHWM)
rss_after=$(rss_kib "$BIG_PROXY" VmRSS)
echo "     proxy RSS: before ${rss_before} KiB, peak ${rss_peak} KiB, after ${rss_after} KiB"
if [[ -n $rss_peak ]] && ((rss_peak < RSS_CEILING_KIB)); then
    pass "peak resident size ${rss_peak} KiB stays under 1.2 GiB"
else
    fail "peak resident size stays under 1.2 GiB" "VmHWM ${rss_peak:-?} KiB"
fi
expect_eq "the proxy still serves afterwards" "hello from limits" "$(via "$ORIGIN/text")"
stop_proxy "$BIG_PROXY"
expect_eq "the proxy exits normally" 0 "$STOP_STATUS"
expect_contains "the refusal is recorded as failed" \
    "failed POST http://127.0.0.2:$ORIGIN_PORT/echo" "$(cat "$WORK/proxy.out")"
expect_contains "with the refusal's text" ": Quillgate holds request bodies up to 1 GiB in memory" \
    "$(grep 'failed POST' "$WORK/proxy.out" | head -1)"

# --- --max-request-body sets the limit: exactly 1 MiB passes, one byte more does not
start_proxy small --port 0 --data-dir "$WORK/data" --allow 127.0.0.2 --max-request-body 1M ||
    { fail "proxy starts with --max-request-body"; finish; exit; }
PROXY=http://127.0.0.1:$PROXY_PORT
head -c 1048576 /dev/urandom >"$WORK/exact.bin"
via --data-binary @"$WORK/exact.bin" "$ORIGIN/echo" -o "$WORK/exact.out"
cmp -s "$WORK/exact.bin" "$WORK/exact.out" && pass "--max-request-body 1M: 1 MiB passes unchanged" ||
    fail "--max-request-body 1M: 1 MiB passes unchanged"
head -c 1 /dev/zero >>"$WORK/exact.bin"
code=$(via --data-binary @"$WORK/exact.bin" "$ORIGIN/echo" -o "$WORK/over.out" -w '%{http_code}')
expect_eq "--max-request-body 1M: one byte more gets 413" 413 "$code"
expect_eq "naming 1 MiB" "Quillgate holds request bodies up to 1 MiB in memory" "$(cat "$WORK/over.out")"
stop_proxy "$PROXY_PID"

finish
