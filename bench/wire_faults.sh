#!/usr/bin/env bash
# Wire fault run for quillgate-proxy, on loopback, by hand (it moves GiBs and takes minutes; it
# is not part of CTest). Each check starts its own proxy (temporary data directory, a port the
# system picks, --allow 127.0.0.1), runs bounded in time and prints one line: name, PASS or
# FAIL, the figures it measured from /proc/PID (descriptors, VmRSS, utime + stime).
#
#   self_connect          one write of 10,500 "CONNECT 127.0.0.1:{proxy port}": the first answer
#                         is 508 "Quillgate does not connect to itself (127.0.0.1:{port})", and
#                         1 s after the client leaves the descriptors are back where they were
#                         and the proxy uses no more CPU than when idle (fds before/peak/after,
#                         CPU ms in that second)
#   trailers              a chunked POST whose trailer section never ends (1 KiB lines, up to
#                         2 GiB): answered 431 and closed, RSS under baseline + 50 MiB all along
#                         (sampled every 50 ms; the feed stops at baseline + 512 MiB)
#   slowloris             1,000 connections sending a request head one byte per 10 s: each is
#                         answered 408 and closed 60 s after its first byte, while a GET every
#                         second through the proxy is served in under 10 ms (p50/max); ~75 s
#   fd_limit              a proxy limited to 1,024 descriptors: idle keep-alive connections are
#                         held until the proxy closes some (or 1,100), then a new client's GET is
#                         still served (held, closed, the new client's status and time)
#   bodies                four 1 GiB - 1 uploads at once to an origin that reads slowly: two are
#                         taken, the other two get 503 "Quillgate is holding too many request
#                         bodies right now; try again", RSS under 2.3 GiB (the feed stops at
#                         2.5 GiB)
#   jsonl_stopped_reader  a --jsonl proxy whose standard output nobody reads: 50 clients x 2
#                         GETs of 10 MiB are all served, and standard error says "Dropped {n}
#                         events: standard output is not being read"
#
#   bench/wire_faults.sh                         # every check, about 5 minutes
#   CHECKS=trailers,bodies bench/wire_faults.sh  # a subset
#   bench/wire_faults.sh path/to/quillgate-proxy # or QG_PROXY_BIN=...
#
# The binary defaults to build/release/bin, then build/default/bin. Needs python3 (standard
# library) and prlimit (util-linux; without it `ulimit -n` in a subshell). Exits non-zero when a
# check fails; every process started here and the temporary directory go on exit.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BIN=${1:-${QG_PROXY_BIN:-}}
if [[ -z $BIN ]]; then
    for b in "$root/build/release/bin/quillgate-proxy" "$root/build/default/bin/quillgate-proxy"; do
        [[ -x $b ]] && { BIN=$b; break; }
    done
fi
if [[ -z $BIN || ! -x $BIN ]]; then
    echo "quillgate-proxy not found: build it, pass it or set QG_PROXY_BIN" >&2
    exit 1
fi
BIN=$(cd "$(dirname "$BIN")" && pwd)/$(basename "$BIN")
command -v python3 >/dev/null || { echo "python3 is required" >&2; exit 1; }

work=$(mktemp -d -t qg-faults.XXXXXX)
driver=
cleanup() {
    local pid
    if [[ -n $driver ]] && kill -0 "$driver" 2>/dev/null; then
        kill -TERM "$driver" 2>/dev/null
        for _ in $(seq 100); do kill -0 "$driver" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$driver" 2>/dev/null
        wait "$driver" 2>/dev/null
    fi
    # What the driver started and did not stop itself (it lists the living ones in pids).
    if [[ -f $work/pids ]]; then
        while read -r pid; do
            [[ -n $pid ]] && kill -KILL "$pid" 2>/dev/null
        done <"$work/pids"
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The checks' own bounds add up to about 6 minutes; this one holds if the driver hangs.
timeout -k 10 450 python3 "$root/bench/wire_faults.py" --bin "$BIN" --work "$work" \
    --checks "${CHECKS:-}" &
driver=$!
wait "$driver"
status=$?
driver=
exit "$status"
