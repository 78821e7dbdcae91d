#!/usr/bin/env python3
"""WebSocket peers from python3-websockets for the end-to-end scripts, on loopback only.

  wspeers.py server --host H [--cert C --key K] [--deflate on|off]
      An echo server; prints "PORT n". Paths: /echo echoes every message; /vanish answers the
      first message with half a frame and drops its connection at once (no close frame); /page
      is an HTML page (plain HTTP) whose script opens a WebSocket to /echo.
  wspeers.py client --url URL [--proxy PORT] [--ca FILE] [--deflate on|off] [--mode M] [--count N]
      Through the proxy when --proxy is given (ws:// as an absolute-form request, wss:// through a
      CONNECT). Modes: echo (text and binary messages, then close 4000 "bye from client"),
      flood (N small messages, all echoed), vanish (waits until the server is gone), bench
      (N echoes one after another, timed). Prints one JSON object with what it saw.
Every wait is bounded; the process exits non-zero when the peer misbehaves.
"""
import argparse
import asyncio
import http
import json
import socket
import ssl
import sys
import time
import urllib.parse

import websockets
from websockets.datastructures import Headers
from websockets.legacy.client import WebSocketClientProtocol

TEXT = "hello from the client: \u00e9t\u00e9 \u2603"
BINARY = bytes(range(256)) * 4
JSON_TEXT = json.dumps({"kind": "json", "items": [1, 2, 3], "nested": {"ok": True}})


# A page that opens a WebSocket to its own origin, sends a text and a binary message, and shows
# the echoes once both came back.
PAGE = """<!doctype html><html><body><p id="out">waiting</p><script>
const ws = new WebSocket("wss://" + location.host + "/echo");
ws.binaryType = "arraybuffer";
const seen = [];
ws.onopen = () => { ws.send("hello from chromium"); ws.send(new Uint8Array([0, 1, 2, 255])); };
ws.onmessage = (e) => {
  seen.push(typeof e.data === "string" ? e.data : "bytes:" + new Uint8Array(e.data).join(","));
  if (seen.length === 2) {
    document.getElementById("out").textContent = "echoed " + seen.join(" | ");
    ws.close(4001, "chromium done");
  }
};
</script></body></html>"""


def compression(flag):
    return "deflate" if flag == "on" else None


async def serve(args):
    async def handler(ws, path):
        if path == "/vanish":
            await ws.recv()
            # A binary frame that announces 1000 bytes and brings 10, then the connection goes.
            ws.transport.write(b"\x82\x7e\x03\xe8" + b"x" * 10)
            ws.transport.abort()
            return
        async for message in ws:
            await ws.send(message)

    async def page(path, headers):
        if path != "/page":
            return None  # the WebSocket handshake goes on
        return (http.HTTPStatus.OK, Headers([("Content-Type", "text/html; charset=utf-8")]),
                PAGE.encode())

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    async with websockets.serve(handler, args.host, 0, ssl=context,
                                compression=compression(args.deflate), max_size=None,
                                process_request=page) as server:
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()


class AbsoluteForm(WebSocketClientProtocol):
    """A forward proxy wants the whole URL on the request line of a plain request."""
    authority = ""

    def write_http_request(self, path, headers):
        super().write_http_request("http://" + self.authority + path, headers)


def connect_through(proxy, host, port, timeout=10):
    sock = socket.create_connection(("127.0.0.1", proxy), timeout=timeout)
    sock.sendall(b"CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n\r\n" % (
        host.encode(), port, host.encode(), port))
    head = b""
    while b"\r\n\r\n" not in head:
        piece = sock.recv(4096)
        if not piece:
            raise RuntimeError("the proxy closed during CONNECT")
        head += piece
    if not head.startswith(b"HTTP/1.1 200"):
        raise RuntimeError("CONNECT refused: %r" % head[:200])
    sock.settimeout(None)
    return sock


def open_client(args):
    url = urllib.parse.urlsplit(args.url)
    host, port = url.hostname, url.port
    options = dict(compression=compression(args.deflate), max_size=None, open_timeout=10,
                   close_timeout=5, ping_interval=None)
    if url.scheme == "wss":
        context = ssl.create_default_context(cafile=args.ca)
        options["ssl"] = context
        options["server_hostname"] = host
        if args.proxy:
            options["sock"] = connect_through(args.proxy, host, port)
    elif args.proxy:
        AbsoluteForm.authority = "%s:%d" % (host, port)
        options["create_protocol"] = AbsoluteForm
        options["sock"] = socket.create_connection(("127.0.0.1", args.proxy), timeout=10)
    return websockets.connect(args.url, **options)


async def client(args):
    out = {"mode": args.mode}
    async with open_client(args) as ws:
        out["extensions"] = ws.response_headers.get("Sec-WebSocket-Extensions", "")
        if args.mode == "echo":
            echoed = []
            for message in (TEXT, BINARY, JSON_TEXT, ""):
                await ws.send(message)
                echoed.append(await asyncio.wait_for(ws.recv(), 10) == message)
            out["echoed"] = echoed
            await ws.close(code=4000, reason="bye from client")
        elif args.mode == "flood":
            start = time.perf_counter()

            async def send_all():
                for i in range(args.count):
                    await ws.send("m%d" % i)
            sender = asyncio.ensure_future(send_all())
            got = 0
            for i in range(args.count):
                if await asyncio.wait_for(ws.recv(), 30) == "m%d" % i:
                    got += 1
            await sender
            out["echoed"] = got
            out["seconds"] = time.perf_counter() - start
            out["perSecond"] = args.count / out["seconds"]
            await ws.close()
        elif args.mode == "bench":
            start = time.perf_counter()
            for i in range(args.count):
                await ws.send("b%d" % i)
                await asyncio.wait_for(ws.recv(), 10)
            out["seconds"] = time.perf_counter() - start
            out["perSecond"] = args.count / out["seconds"]
            await ws.close()
        elif args.mode == "vanish":
            await ws.send("are you there")
            start = time.perf_counter()
            try:
                await asyncio.wait_for(ws.recv(), 10)
                out["received"] = True
            except websockets.ConnectionClosed as closed:
                out["closedCode"] = closed.code
            out["closedAfter"] = time.perf_counter() - start
    print(json.dumps(out), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("role", choices=["server", "client"])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--deflate", default="off", choices=["on", "off"])
    parser.add_argument("--url")
    parser.add_argument("--proxy", type=int)
    parser.add_argument("--ca")
    parser.add_argument("--mode", default="echo")
    parser.add_argument("--count", type=int, default=1000)
    args = parser.parse_args()
    try:
        asyncio.run(serve(args) if args.role == "server" else
                    asyncio.wait_for(client(args), 120))
    except KeyboardInterrupt:
        pass
    except Exception as error:  # reported, not hidden: the script's checks read it
        print(json.dumps({"error": "%s: %s" % (type(error).__name__, error)}), flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
