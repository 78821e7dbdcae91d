#!/usr/bin/env bash
# Fault run for quillgate-proxy, on loopback: FAULTY clients (200) each pipeline REQUESTS (50,
# past the proxy's queue bound of 32) to an origin that never answers and then reset their
# connection, while STEADY clients (50) keep fetching from a normal origin through the same
# proxy. Prints how many hanging origin connections the proxy closed and how soon after the
# resets, the proxy's open descriptors and resident memory before and after, and the steady
# clients' requests and failures. Exits non-zero when a hanging connection stays open, the
# descriptors do not come back or a steady request fails.
#
#   bench/vanished_clients.sh                 # about 10 s
#   FAULTY=500 REQUESTS=100 bench/vanished_clients.sh
#
# QG_PROXY_BIN names the binary (default: build/default/bin). Nothing leaves loopback;
# everything started here is stopped on exit.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${QG_PROXY_BIN:-$root/build/default/bin/quillgate-proxy}
[[ -x $BIN ]] || { echo "quillgate-proxy not found: build it or set QG_PROXY_BIN" >&2; exit 1; }

work=$(mktemp -d)
proxy_pid=
cleanup() {
    [[ -n $proxy_pid ]] && kill "$proxy_pid" 2>/dev/null && wait "$proxy_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

"$BIN" --port 0 --data-dir "$work" >"$work/out" 2>"$work/err" &
proxy_pid=$!
for _ in $(seq 100); do
    port=$(sed -n 's/^Listening on :\([0-9]*\)$/\1/p' "$work/out")
    [[ -n $port ]] && break
    sleep 0.1
done
[[ -n ${port:-} ]] || { echo "the proxy did not start:" >&2; cat "$work/err" >&2; exit 1; }

FAULTY=${FAULTY:-200} REQUESTS=${REQUESTS:-50} STEADY=${STEADY:-50} \
    timeout 120 python3 - "$proxy_pid" "$port" <<'PY'
import asyncio, os, socket, struct, sys, time

pid, proxy_port = int(sys.argv[1]), int(sys.argv[2])
FAULTY, REQUESTS, STEADY = (int(os.environ[k]) for k in ("FAULTY", "REQUESTS", "STEADY"))

def descriptors():
    return len(os.listdir(f"/proc/{pid}/fd"))

def rss_mib():
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0

async def main():
    hanging = {"requests": 0, "closed": 0, "closed_at": [], "peak_fds": 0}
    arrived = asyncio.Event()

    async def hang(reader, writer):
        # Reads the one request, answers nothing, and notes when the proxy gives up.
        try:
            await reader.readuntil(b"\r\n\r\n")
            hanging["requests"] += 1
            if hanging["requests"] == FAULTY:
                hanging["peak_fds"] = descriptors()  # before any faulty client resets
                arrived.set()
            while await reader.read(65536):
                pass
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        except asyncio.CancelledError:  # still open when the run ends
            writer.close()
            return
        hanging["closed"] += 1
        hanging["closed_at"].append(time.monotonic())
        writer.close()

    async def answer(reader, writer):
        try:
            await reader.readuntil(b"\r\n\r\n")
            writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine")
            await writer.drain()
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        writer.close()

    hang_server = await asyncio.start_server(hang, "127.0.0.1", 0, backlog=1024)
    normal_server = await asyncio.start_server(answer, "127.0.0.1", 0, backlog=1024)
    hang_port = hang_server.sockets[0].getsockname()[1]
    normal_port = normal_server.sockets[0].getsockname()[1]

    before_fds, before_rss = descriptors(), rss_mib()
    steady = {"ok": 0, "failed": 0}
    stop = asyncio.Event()

    async def fetch_forever(i):
        # One keep-alive connection per steady client, reopened after a failure.
        request = (f"GET http://127.0.0.1:{normal_port}/{i} HTTP/1.1\r\nHost: x\r\n\r\n").encode()
        while not stop.is_set():
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
                while not stop.is_set():
                    writer.write(request)
                    head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), 10)
                    length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
                    body = await asyncio.wait_for(reader.readexactly(length), 10)
                    if head.startswith(b"HTTP/1.1 200") and body == b"fine":
                        steady["ok"] += 1
                    else:
                        steady["failed"] += 1
                writer.close()
            except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, IndexError, ValueError):
                steady["failed"] += 1

    resets = []

    async def vanish(i):
        reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
        writer.write(b"".join(
            f"GET http://127.0.0.1:{hang_port}/{i}/{r} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
            for r in range(REQUESTS)))
        await writer.drain()
        await arrived.wait()  # every faulty client has a request in flight
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        resets.append(time.monotonic())
        writer.transport.abort()

    steady_tasks = [asyncio.create_task(fetch_forever(i)) for i in range(STEADY)]
    await asyncio.sleep(0.5)
    faulty = [asyncio.create_task(vanish(i)) for i in range(FAULTY)]
    try:
        await asyncio.wait_for(arrived.wait(), 30)
    except asyncio.TimeoutError:
        pass
    await asyncio.gather(*faulty, return_exceptions=True)
    deadline = time.monotonic() + 10
    while hanging["closed"] < hanging["requests"] and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    await asyncio.sleep(1)  # the steady clients go on meanwhile
    stop.set()
    await asyncio.gather(*steady_tasks, return_exceptions=True)
    deadline = time.monotonic() + 5
    while descriptors() > before_fds and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    after_fds, after_rss = descriptors(), rss_mib()

    latest = max(hanging["closed_at"]) - max(resets) if hanging["closed_at"] and resets else float("nan")
    print(f"faulty clients          {FAULTY}, {REQUESTS} pipelined requests each, then a reset")
    print(f"hanging origin          {hanging['requests']} requests reached it, {hanging['closed']} connections closed by the proxy")
    print(f"last close after resets {latest * 1000:.0f} ms")
    print(f"proxy descriptors       {before_fds} before, {hanging['peak_fds']} with the faulty clients connected, {after_fds} after")
    print(f"proxy resident memory   {before_rss:.1f} MiB before, {after_rss:.1f} MiB after")
    print(f"steady clients          {STEADY}: {steady['ok']} requests answered, {steady['failed']} failed")
    good = (hanging["requests"] == FAULTY and hanging["closed"] == FAULTY and
            after_fds == before_fds and steady["failed"] == 0 and steady["ok"] > 0)
    hang_server.close()
    normal_server.close()
    return 0 if good else 1

sys.exit(asyncio.run(main()))
PY
