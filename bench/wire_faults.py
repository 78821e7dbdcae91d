#!/usr/bin/env python3
"""Driver of bench/wire_faults.sh: runs the wire fault checks against a quillgate-proxy binary.

Run through the script, which owns the temporary directory and cleans up after a crash. Every
check gets a fresh proxy (so one that a previous check left spinning or full cannot spoil the
next figures) and prints one line: name, PASS or FAIL, the measured figures. The proxies and
the origin are sampled from /proc/PID: descriptors from fd/, resident memory from VmRSS, CPU
from utime + stime in stat.

    wire_faults.py --bin BIN --work DIR [--checks a,b]
    wire_faults.py --origin            (the loopback origin the checks use, run as a child)

Standard library only. Every socket is on 127.0.0.1 and every wait has a deadline.
"""
import argparse
import asyncio
import json
import os
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time
from urllib.parse import urlsplit

KIB = 1024
MIB = 1024 * KIB
GIB = 1024 * MIB
CLK_TCK = os.sysconf("SC_CLK_TCK")

# One MiB of a fixed pattern: the origin's response bodies and the uploaded request bodies are
# slices of it, so neither side ever holds a whole large body.
PATTERN = (b"0123456789abcdef" * (MIB // 16))

# ---------------------------------------------------------------------------------------------
# The loopback origin (a child process of its own, so its work never delays the clients' timing)
#   GET  /small      "fine"
#   GET  /bytes/N    N bytes of the pattern
#   POST /slow       reads the body at 640 KiB/s, answers 200 once it has all of it
#   POST /sink       reads and drops everything until the peer closes; never answers
# Anything else is 404. Connections are kept alive.


async def origin_main():
    async def respond(writer, status, body, reason="OK"):
        writer.write(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\nContent-Type: text/plain\r\n\r\n"
                     % (status, reason.encode(), len(body)) + body)
        await writer.drain()

    async def handle(reader, writer):
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, target = lines[0].split(" ")[:2]
                headers = {}
                for line in lines[1:]:
                    if ":" in line:
                        name, value = line.split(":", 1)
                        headers[name.strip().lower()] = value.strip()
                path = target if target.startswith("/") else urlsplit(target).path
                length = int(headers.get("content-length", "0") or 0)
                if path == "/sink":
                    while await reader.read(MIB):
                        pass
                    return
                if path == "/slow":
                    left = length
                    while left > 0:
                        data = await reader.read(min(left, 64 * KIB))
                        if not data:
                            return
                        left -= len(data)
                        await asyncio.sleep(0.1)
                    await respond(writer, 200, b"received")
                    continue
                if length:
                    await reader.readexactly(length)
                if path == "/small":
                    await respond(writer, 200, b"fine")
                elif path.startswith("/bytes/"):
                    n = int(path[len("/bytes/"):])
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n"
                                 b"Content-Type: application/octet-stream\r\n\r\n" % n)
                    while n > 0:
                        writer.write(PATTERN[:min(n, MIB)])
                        n -= min(n, MIB)
                        await writer.drain()
                else:
                    await respond(writer, 404, b"not here", "Not Found")
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError,
                ValueError, IndexError):
            pass
        finally:
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0, backlog=4096)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


# ---------------------------------------------------------------------------------------------
# Children: every process this driver starts is listed in WORK/pids while it lives, so the shell
# script can stop what a killed driver left behind, and nothing else.


class Children:
    def __init__(self, work):
        self.work = work
        self.procs = []

    def _write(self):
        tmp = os.path.join(self.work, "pids.tmp")
        with open(tmp, "w") as out:
            out.write("".join("%d\n" % p.pid for p in self.procs if p.poll() is None))
        os.replace(tmp, os.path.join(self.work, "pids"))

    def start(self, argv, **kwargs):
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, **kwargs)
        self.procs.append(proc)
        self._write()
        return proc

    def stop(self, proc, grace=5.0):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(5)
        if proc in self.procs:
            self.procs.remove(proc)
        self._write()

    def stop_all(self):
        for proc in list(self.procs):
            self.stop(proc)


# ---------------------------------------------------------------------------------------------
# /proc sampling


class Proc:
    def __init__(self, pid):
        self.pid = pid

    def fds(self):
        try:
            return len(os.listdir("/proc/%d/fd" % self.pid))
        except OSError:
            return -1

    def rss(self):
        try:
            with open("/proc/%d/status" % self.pid) as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1]) * KIB
        except OSError:
            pass
        return -1

    def cpu_ms(self):
        try:
            with open("/proc/%d/stat" % self.pid) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            # Fields 14 and 15 of stat; the split starts at field 3.
            return (int(fields[11]) + int(fields[12])) * 1000 // CLK_TCK
        except (OSError, IndexError, ValueError):
            return -1


class Sampler(threading.Thread):
    """Samples one process on its own thread, so a busy event loop does not thin the samples."""

    def __init__(self, proc, interval, fds=False):
        super().__init__(daemon=True)
        self.proc, self.interval, self.with_fds = proc, interval, fds
        self.peak_rss = self.proc.rss()
        self.peak_fds = self.proc.fds() if fds else -1
        self.last_rss = self.peak_rss
        self.halt = threading.Event()

    def run(self):
        while not self.halt.is_set():
            rss = self.proc.rss()
            if rss < 0:
                return
            self.last_rss = rss
            self.peak_rss = max(self.peak_rss, rss)
            if self.with_fds:
                self.peak_fds = max(self.peak_fds, self.proc.fds())
            self.halt.wait(self.interval)

    def stop(self):
        self.halt.set()
        self.join(2)


def mib(n):
    return "%.0f MiB" % (n / MIB) if n >= 0 else "-"


# ---------------------------------------------------------------------------------------------
# HTTP client helpers (the proxy's answers; no chunked bodies come back from this origin)


def parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    status = int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0
    headers = {}
    for line in lines[1:]:
        if ":" in line:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
    return status, headers


async def read_response(reader):
    """One response: (status, body length). The body is read and dropped."""
    head = await reader.readuntil(b"\r\n\r\n")
    status, headers = parse_head(head)
    left = int(headers.get("content-length", "0") or 0)
    got = 0
    while left > 0:
        data = await reader.read(min(left, MIB))
        if not data:
            raise asyncio.IncompleteReadError(b"", left)
        left -= len(data)
        got += len(data)
    return status, got


async def read_until_quiet(reader, quiet, limit, cap=MIB):
    """Whatever the peer sends until it closes, goes quiet for `quiet` s or `limit` s pass."""
    data = b""
    closed = False
    deadline = time.monotonic() + limit
    while len(data) < cap:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        try:
            chunk = await asyncio.wait_for(reader.read(64 * KIB), min(quiet, left))
        except asyncio.TimeoutError:
            break
        except ConnectionError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        data += chunk
    return data, closed


def first_line(data):
    return data.split(b"\r\n", 1)[0].decode("latin-1") if data else "(nothing)"


def close_writer(writer):
    try:
        writer.transport.abort()
    except Exception:
        pass


async def timed_get(proxy_port, url, timeout, fresh=True, conn=None):
    """A GET through the proxy: (status, body length, seconds) or (0, 0, seconds) on failure."""
    start = time.monotonic()
    reader = writer = None
    try:
        if conn:
            reader, writer = conn
        else:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", proxy_port), timeout)
        host = urlsplit(url).netloc
        writer.write(("GET %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (url, host)).encode())
        status, got = await asyncio.wait_for(read_response(reader),
                                             max(0.01, timeout - (time.monotonic() - start)))
        return status, got, time.monotonic() - start
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError,
            asyncio.LimitOverrunError, ValueError):
        return 0, 0, time.monotonic() - start
    finally:
        if fresh and writer is not None:
            close_writer(writer)


# ---------------------------------------------------------------------------------------------
# The run


class Run:
    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.children = Children(work)
        self.data = os.path.join(work, "data")
        os.makedirs(self.data, exist_ok=True)
        # Captured bodies up to 10 MiB, so the --jsonl events carry the bodies of the big GETs.
        with open(os.path.join(self.data, "settings.json"), "w") as out:
            json.dump({"configuration": {"focusHosts": [], "interceptScope": "focusedHosts",
                                         "maxCapturedBodyBytes": 10 * MIB, "port": 9090,
                                         "verifyUpstreamCertificates": True},
                       "mockRules": []}, out, indent=2)
        self.origin = self.children.start(
            [sys.executable, os.path.abspath(__file__), "--origin"],
            stdout=subprocess.PIPE, stderr=open(os.path.join(work, "origin.err"), "w"))
        line = self.origin.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise SystemExit("the origin did not start")
        self.origin_port = int(line.split()[1])
        self.serial = 0

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.origin_port, path)

    def start_proxy(self, extra=(), wrap=(), jsonl=False):
        """A proxy with its own output files; returns (Popen, port, stderr path)."""
        self.serial += 1
        name = os.path.join(self.work, "proxy%d" % self.serial)
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(self.work, "xdg"))
        err_path = name + ".err"
        out = subprocess.PIPE if jsonl else open(name + ".out", "w")
        argv = list(wrap) + [self.binary, "--port", "0", "--data-dir", self.data,
                             "--allow", "127.0.0.1"] + list(extra)
        proc = self.children.start(argv, stdout=out, stderr=open(err_path, "w"), env=env)
        listen = err_path if jsonl else name + ".out"
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                with open(listen) as f:
                    m = re.search(r"^Listening on :(\d+)$", f.read(), re.M)
            except OSError:
                m = None
            if m:
                return proc, int(m.group(1)), err_path
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        self.children.stop(proc)
        with open(err_path) as f:
            raise RuntimeError("the proxy did not start: " + f.read()[-500:])


# --- 1. self_connect -------------------------------------------------------------------------


async def check_self_connect(run, proxy, port):
    p = Proc(proxy.pid)
    await asyncio.sleep(0.3)
    fds_before = p.fds()
    c0 = p.cpu_ms()
    await asyncio.sleep(1)
    idle_ms = p.cpu_ms() - c0
    sampler = Sampler(p, 0.01, fds=True)
    sampler.start()
    payload = ("CONNECT 127.0.0.1:%d HTTP/1.1\r\n\r\n" % port).encode() * 10500
    data, sent = b"", False
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(payload)
        try:
            await asyncio.wait_for(writer.drain(), 5)
            sent = True
        except (OSError, asyncio.TimeoutError):
            pass
        data, _ = await read_until_quiet(reader, 1.0, 5.0)
        close_writer(writer)
    except OSError:
        pass
    left_at = p.cpu_ms()
    await asyncio.sleep(1)
    cpu_after = p.cpu_ms() - left_at
    fds_after = p.fds()
    sampler.stop()
    text = "Quillgate does not connect to itself (127.0.0.1:%d)" % port
    answers = data.count(b"HTTP/1.1 ")
    ok = (data.startswith(b"HTTP/1.1 508") and text.encode() in data
          and 0 <= fds_after <= fds_before and cpu_after <= idle_ms + 20)
    return ok, ("sent %s; first answer '%s', %d answers, text %s; fds %d before, %d peak, "
                "%d 1 s after leaving; CPU %d ms idle second, %d ms in the second after leaving"
                % ("all" if sent else "not all", first_line(data), answers,
                   "present" if text.encode() in data else "absent", fds_before,
                   sampler.peak_fds, fds_after, idle_ms, cpu_after))


# --- 2. trailers -----------------------------------------------------------------------------


async def check_trailers(run, proxy, port):
    p = Proc(proxy.pid)
    await asyncio.sleep(0.5)
    baseline = p.rss()
    limit = baseline + 50 * MIB
    # Past this the check has long failed; stop feeding the proxy so the machine keeps its memory.
    safety = baseline + 512 * MIB
    sampler = Sampler(p, 0.05)
    sampler.start()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    host = "127.0.0.1:%d" % run.origin_port
    writer.write(("POST %s HTTP/1.1\r\nHost: %s\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\nhello\r\n0\r\n" % (run.url("/sink"), host)).encode())
    line = b"X-T: " + b"v" * (KIB - 7) + b"\r\n"
    block = line * KIB  # 1 MiB of trailer lines
    answer = bytearray()
    closed = asyncio.Event()
    reset = []

    async def read_answer():
        try:
            while True:
                chunk = await reader.read(64 * KIB)
                if not chunk:
                    break
                answer.extend(chunk)
        except ConnectionError:
            # A reset while bytes are still on their way may also drop an answer the proxy sent.
            reset.append(True)
        closed.set()

    reading = asyncio.create_task(read_answer())
    sent, why = 0, "2 GiB sent"
    deadline = time.monotonic() + 45
    try:
        while sent < 2 * GIB:
            if answer or closed.is_set():
                why = "the proxy answered or closed"
                break
            if sampler.last_rss > safety:
                why = "stopped at baseline + 512 MiB"
                break
            if time.monotonic() > deadline:
                why = "stopped at the 45 s bound"
                break
            writer.write(block)
            await asyncio.wait_for(writer.drain(), max(0.1, deadline - time.monotonic()))
            sent += len(block)
    except (OSError, asyncio.TimeoutError) as error:
        why = "writing ended: %s" % (type(error).__name__)
    try:
        await asyncio.wait_for(closed.wait(), 3)
    except asyncio.TimeoutError:
        pass
    was_closed = closed.is_set()
    reading.cancel()
    close_writer(writer)
    await asyncio.sleep(1)
    after = p.rss()
    sampler.stop()
    ok = (bytes(answer).startswith(b"HTTP/1.1 431") and was_closed and sampler.peak_rss < limit
          and after < limit)
    return ok, ("%d MiB of trailers sent (%s); answer '%s', %s; RSS %s baseline, %s peak, "
                "%s after (bound %s)" % (sent // MIB, why, first_line(bytes(answer)),
                                         ("reset" if reset else "closed") if was_closed
                                         else "left open",
                                         mib(baseline), mib(sampler.peak_rss), mib(after),
                                         mib(limit)))


# --- 3. slowloris ----------------------------------------------------------------------------

SLOW_CONNECTIONS = 1000


async def check_slowloris(run, proxy, port):
    head = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n"
            % (run.url("/small"), run.origin_port)).encode()
    slow = []  # per connection: first byte time, close time, answer
    stop = asyncio.Event()

    # One task per connection: a byte every 10 s, and between bytes half-second reads that
    # notice the proxy's answer and close.
    async def dribble_loop(entry):
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), 10)
        except (OSError, asyncio.TimeoutError):
            entry["failed"] = True
            return
        sent = 0
        try:
            while not stop.is_set():
                if sent < len(head) and ("first" not in entry or
                                         time.monotonic() >= entry["first"] + 10 * sent):
                    writer.write(head[sent:sent + 1])
                    if sent == 0:
                        entry["first"] = time.monotonic()
                    sent += 1
                try:
                    chunk = await asyncio.wait_for(reader.read(4096), 0.5)
                except asyncio.TimeoutError:
                    continue
                if not chunk:
                    entry["closed"] = time.monotonic()
                    return
                entry["answer"] += chunk
        except OSError:
            entry["closed"] = time.monotonic()
        finally:
            close_writer(writer)

    normal = []

    async def steady():
        while not stop.is_set():
            t = time.monotonic()
            status, got, took = await timed_get(port, run.url("/small"), 5)
            normal.append((status == 200 and got == 4, took))
            await asyncio.sleep(max(0, 1 - (time.monotonic() - t)))

    tasks = []
    for i in range(SLOW_CONNECTIONS):
        entry = {"answer": b""}
        slow.append(entry)
        tasks.append(asyncio.create_task(dribble_loop(entry)))
        if i % 100 == 99:
            await asyncio.sleep(0.05)
    steady_task = asyncio.create_task(steady())
    await asyncio.sleep(1)
    firsts = [e["first"] for e in slow if "first" in e]
    deadline = (max(firsts) if firsts else time.monotonic()) + 70
    while time.monotonic() < deadline:
        if all("closed" in e or e.get("failed") for e in slow):
            break
        await asyncio.sleep(0.2)
    stop.set()
    await asyncio.gather(*tasks, steady_task, return_exceptions=True)

    opened = sum(1 for e in slow if "first" in e)
    closes = sorted(e["closed"] - e["first"] for e in slow if "closed" in e and "first" in e)
    answered = sum(1 for e in slow if e["answer"].startswith(b"HTTP/1.1 408"))
    others = sorted({first_line(e["answer"]) for e in slow
                     if e["answer"] and not e["answer"].startswith(b"HTTP/1.1 408")})
    times = [t * 1000 for good, t in normal]
    bad = sum(1 for good, t in normal if not good)
    in_window = sum(1 for c in closes if 57 <= c <= 64)
    ok = (opened == SLOW_CONNECTIONS and in_window == SLOW_CONNECTIONS
          and answered == SLOW_CONNECTIONS and normal and bad == 0 and max(times) < 10)
    close_text = ("closed %.1f/%.1f/%.1f s (min/median/max) after their first byte"
                  % (closes[0], statistics.median(closes), closes[-1]) if closes else "none closed")
    return ok, ("%d/%d slow connections opened, %d closed by the proxy (%d within 57-64 s), %s; "
                "%d answered 408%s; normal GETs: %d, %d failed, p50 %.1f ms, max %.1f ms"
                % (opened, SLOW_CONNECTIONS, len(closes), in_window, close_text, answered,
                   (", other answers: " + "; ".join(others)[:120]) if others else "",
                   len(normal), bad, statistics.median(times) if times else -1,
                   max(times) if times else -1))


# --- 4. fd_limit -----------------------------------------------------------------------------


async def check_fd_limit(run, proxy, port):
    p = Proc(proxy.pid)
    held = []
    closed_by_proxy = []
    unserved = "every connection served"

    async def watch(reader, index):
        try:
            while await reader.read(4096):
                pass
        except OSError:
            pass
        closed_by_proxy.append(index)

    watchers = []
    deadline = time.monotonic() + 20
    while len(held) < 1100 and not closed_by_proxy and time.monotonic() < deadline:
        try:
            reader, writer = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port), 2)
        except (OSError, asyncio.TimeoutError):
            unserved = "connection %d not accepted" % (len(held) + 1)
            break
        status, got, took = await timed_get(port, run.url("/small"), 2, fresh=False,
                                            conn=(reader, writer))
        if status != 200:
            unserved = "connection %d answered %s" % (len(held) + 1, status or "nothing in 2 s")
            close_writer(writer)
            break
        held.append(writer)
        watchers.append(asyncio.create_task(watch(reader, len(held) - 1)))
    peak_fds = p.fds()
    # The proxy spares connections idle for less than a second (one just accepted may be about
    # to send): the held ones are let sit a moment, as connections that hold descriptors do.
    await asyncio.sleep(2)
    status, got, took = await timed_get(port, run.url("/small"), 5)
    closed = len(closed_by_proxy)
    for w in watchers:
        w.cancel()
    await asyncio.gather(*watchers, return_exceptions=True)
    for writer in held:
        close_writer(writer)
    limits = ""
    try:
        with open("/proc/%d/limits" % proxy.pid) as f:
            m = re.search(r"Max open files\s+(\d+)", f.read())
            limits = m.group(1) if m else "?"
    except OSError:
        limits = "?"
    ok = status == 200 and got == 4
    return ok, ("descriptor limit %s; %d keep-alive connections held, %d closed by the proxy, "
                "%s; proxy fds %d; new client: %s in %.0f ms"
                % (limits, len(held), closed, unserved, peak_fds,
                   status or "no answer", took * 1000))


# --- 5. bodies -------------------------------------------------------------------------------


async def check_bodies(run, proxy, port):
    p = Proc(proxy.pid)
    await asyncio.sleep(0.3)
    baseline = p.rss()
    bound = int(2.3 * GIB)
    safety = int(2.5 * GIB)  # past the bound: stop before the proxy takes the machine's memory
    sampler = Sampler(p, 0.05)
    sampler.start()
    length = GIB - 1
    text = b"Quillgate is holding too many request bodies right now; try again"
    host = "127.0.0.1:%d" % run.origin_port
    halt = asyncio.Event()
    why = []

    async def upload():
        result = {"sent": 0, "answer": bytearray(), "closed": False}
        try:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError as error:
            result["error"] = str(error)
            return result

        async def read_answer():
            try:
                while True:
                    chunk = await reader.read(64 * KIB)
                    if not chunk:
                        break
                    result["answer"].extend(chunk)
                result["closed"] = "closed"
            except ConnectionError:
                result["closed"] = "reset"

        reading = asyncio.create_task(read_answer())
        writer.write(("POST %s HTTP/1.1\r\nHost: %s\r\nContent-Length: %d\r\n"
                      "Content-Type: application/octet-stream\r\n\r\n"
                      % (run.url("/slow"), host, length)).encode())
        try:
            while result["sent"] < length and not halt.is_set():
                if result["answer"] or result["closed"]:
                    break
                n = min(MIB, length - result["sent"])
                writer.write(PATTERN[:n])
                await writer.drain()
                result["sent"] += n
            if result["sent"] == length:
                # Whole body written: a refusal could still be on its way.
                for _ in range(20):
                    if result["answer"] or halt.is_set():
                        break
                    await asyncio.sleep(0.1)
        except OSError:
            pass
        await asyncio.sleep(0.2)
        reading.cancel()
        close_writer(writer)
        return result

    async def guard():
        while not halt.is_set():
            if sampler.last_rss > safety:
                why.append("stopped at 2.5 GiB RSS")
                halt.set()
            await asyncio.sleep(0.05)

    guarding = asyncio.create_task(guard())
    uploads = [asyncio.create_task(upload()) for _ in range(4)]
    done, pending = await asyncio.wait(uploads, timeout=60)
    if pending:
        why.append("stopped at the 60 s bound")
        halt.set()
        await asyncio.wait(pending, timeout=10)
    halt.set()
    await guarding
    results = [u.result() if u.done() and not u.cancelled() else {"sent": 0, "answer": b"",
                                                                   "closed": False}
               for u in uploads]
    for u in uploads:
        u.cancel()
    sampler.stop()

    def sent(r):
        return "the whole body" if r["sent"] == length else "%d MiB" % (r["sent"] // MIB)

    def state(r):
        answer = bytes(r["answer"])
        if answer:
            return "%s after %s%s" % (first_line(answer).split(" ", 1)[-1], sent(r),
                                      " (with the text)" if text in answer else "")
        return "no answer after %s%s" % (sent(r), ", " + r["closed"] if r["closed"] else "")

    refused = [r for r in results if bytes(r["answer"]).startswith(b"HTTP/1.1 503")
               and text in bytes(r["answer"])]
    taken = [r for r in results if r["sent"] == length and not r["answer"]]
    ok = len(refused) == 2 and len(taken) == 2 and sampler.peak_rss < bound
    return ok, ("statuses: %s; RSS %s baseline, %s peak (bound 2.3 GiB)%s"
                % (" | ".join(state(r) for r in results), mib(baseline), mib(sampler.peak_rss),
                   "; " + ", ".join(why) if why else ""))


# --- 6. jsonl_stopped_reader -----------------------------------------------------------------


async def check_jsonl(run, proxy, port, err_path):
    p = Proc(proxy.pid)
    sampler = Sampler(p, 0.1)
    sampler.start()
    size = 10 * MIB
    rounds = 2
    served, latencies, failures = 0, [], []
    deadline = time.monotonic() + 60

    async def client():
        nonlocal served
        conn = None
        for _ in range(rounds):
            left = deadline - time.monotonic()
            if left <= 0:
                failures.append("bound")
                return
            try:
                if conn is None:
                    conn = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
            except (OSError, asyncio.TimeoutError):
                failures.append("connect")
                return
            status, got, took = await timed_get(port, run.url("/bytes/%d" % size),
                                                min(20, left), fresh=False, conn=conn)
            latencies.append(took)
            if status == 200 and got == size:
                served += 1
            else:
                failures.append(str(status or "no answer"))
                close_writer(conn[1])
                conn = None
        if conn:
            close_writer(conn[1])

    await asyncio.gather(*(client() for _ in range(50)))
    sampler.stop()
    with open(err_path, errors="replace") as f:
        err = f.read()
    m = re.search(r"Dropped (\d+) events: standard output is not being read", err)
    ok = served == 50 * rounds and m is not None
    return ok, ("%d/%d GETs of 10 MiB served%s; max latency %.1f s; proxy RSS peak %s; "
                "standard error: %s" % (served, 50 * rounds,
                                        (" (failed: %s)" % ", ".join(sorted(set(failures))))
                                        if failures else "",
                                        max(latencies) if latencies else -1,
                                        mib(sampler.peak_rss),
                                        ("'%s'" % m.group(0)) if m else "no Dropped line"))


# ---------------------------------------------------------------------------------------------

CHECKS = ["self_connect", "trailers", "slowloris", "fd_limit", "bodies", "jsonl_stopped_reader"]
# The outer bound of each check, past its own deadlines: a check still running then fails.
BOUNDS = {"self_connect": 20, "trailers": 60, "slowloris": 90, "fd_limit": 40, "bodies": 80,
          "jsonl_stopped_reader": 75}


def run_check(run, name):
    wrap, extra = (), []
    if name == "fd_limit":
        if shutil.which("prlimit"):
            wrap = ("prlimit", "--nofile=1024:1024", "--")
        else:
            wrap = ("bash", "-c", 'ulimit -n 1024 && exec "$0" "$@"')
    if name == "jsonl_stopped_reader":
        extra = ["--jsonl"]
    # The jsonl proxy's standard output is a pipe whose read end this driver holds and never
    # reads.
    try:
        proxy, port, err_path = run.start_proxy(extra, wrap,
                                                jsonl=(name == "jsonl_stopped_reader"))
    except RuntimeError as error:
        return False, str(error).replace("\n", " "), 0.0
    checks = {"self_connect": check_self_connect, "trailers": check_trailers,
              "slowloris": check_slowloris, "fd_limit": check_fd_limit, "bodies": check_bodies}
    start = time.monotonic()
    try:
        if name == "jsonl_stopped_reader":
            coro = check_jsonl(run, proxy, port, err_path)
        else:
            coro = checks[name](run, proxy, port)
        ok, figures = asyncio.run(asyncio.wait_for(coro, BOUNDS[name]))
    except asyncio.TimeoutError:
        ok, figures = False, "did not finish within %d s" % BOUNDS[name]
    except Exception as error:  # a broken check is a failed check, and the run goes on
        ok, figures = False, "the check broke: %s: %s" % (type(error).__name__, error)
    alive = proxy.poll() is None
    if not alive:
        ok = False
        figures += "; the proxy exited with status %s" % proxy.returncode
    run.children.stop(proxy)
    if proxy.stdout:
        proxy.stdout.close()
    return ok, figures, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--origin", action="store_true")
    parser.add_argument("--bin")
    parser.add_argument("--work")
    parser.add_argument("--checks", default="")
    args = parser.parse_args()
    if args.origin:
        asyncio.run(origin_main())
        return 0

    selected = [c.strip() for c in args.checks.split(",") if c.strip()] or CHECKS
    unknown = [c for c in selected if c not in CHECKS]
    if unknown:
        print("unknown check: %s (known: %s)" % (", ".join(unknown), ", ".join(CHECKS)),
              file=sys.stderr)
        return 2
    # The proxies and the origin inherit this: 1,000 slow connections and a chain of
    # self-connections need more than the usual 1,024.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    run = Run(args.bin, args.work)
    failed = 0
    try:
        print("quillgate-proxy %s; origin on 127.0.0.1:%d" % (args.bin, run.origin_port),
              flush=True)
        for name in selected:
            ok, figures, took = run_check(run, name)
            failed += not ok
            print("%-21s %s  (%.0f s) %s" % (name, "PASS" if ok else "FAIL", took, figures),
                  flush=True)
    finally:
        run.children.stop_all()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
