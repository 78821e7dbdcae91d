#!/usr/bin/env python3
"""A small HTTP or HTTPS origin for the end-to-end scripts.

Binds the given loopback address on a port the system chooses, prints "PORT <n>" on its first
line of standard output, and serves until it is killed:
  GET /page      an HTML page whose text names this origin (--label)
  GET /text      "hello from <label>" as plain text
  GET /bytes/N   N bytes of a fixed pattern (N up to 64 MiB)
  GET /unframed  "hello from <label>, unframed" without a length, ended by the close
  GET /chunked   "hello from <label>, chunked" in chunked coding, in three chunks
  POST /echo     the request body back
  POST /upload   "<n> bytes, Expect: <the Expect header, or none>"
Anything else is 404.
"""
import argparse
import http.server
import socketserver
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    label = "origin"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.address_string(), fmt % args))

    def reply(self, status, body, content_type="text/plain; charset=utf-8"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Origin", self.label)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/page":
            body = ("<!doctype html><html><head><title>%s</title></head><body>"
                    "<p id=\"greeting\">Greetings from the %s origin</p></body></html>"
                    % (self.label, self.label)).encode()
            self.reply(200, body, "text/html; charset=utf-8")
        elif path == "/text":
            self.reply(200, ("hello from %s" % self.label).encode())
        elif path.startswith("/bytes/"):
            try:
                n = int(path[len("/bytes/"):])
            except ValueError:
                n = -1
            if n < 0 or n > 64 << 20:
                self.reply(400, b"bad size")
                return
            pattern = b"0123456789abcdef"
            self.reply(200, (pattern * (n // len(pattern) + 1))[:n], "application/octet-stream")
        elif path == "/unframed":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(("hello from %s, unframed" % self.label).encode())
            self.close_connection = True
        elif path == "/chunked":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            text = ("hello from %s, chunked" % self.label).encode() if self.command != "HEAD" else b""
            for piece in (text[:5], text[5:10], text[10:]):
                if piece:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            if self.command != "HEAD":
                self.wfile.write(b"0\r\n\r\n")
        else:
            self.reply(404, b"not here")

    do_HEAD = do_GET

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if self.path == "/echo":
            self.reply(200, body, self.headers.get("Content-Type") or "application/octet-stream")
        elif self.path == "/upload":
            expect = self.headers.get("Expect") or "none"
            self.reply(200, ("%d bytes, Expect: %s" % (len(body), expect)).encode())
        else:
            self.reply(404, b"not here")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    tls = None

    # Every accepted connection is logged, so a script can tell that nobody connected at all.
    def get_request(self):
        request, client_address = super().get_request()
        sys.stderr.write("accepted a connection from %s\n" % client_address[0])
        sys.stderr.flush()
        return request, client_address

    # The handshake runs on the connection's own thread, so one silent client cannot hold up
    # the accept loop.
    def finish_request(self, request, client_address):
        if self.tls is not None:
            request.settimeout(10)
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError) as error:
                sys.stderr.write("TLS handshake with %s failed: %s\n" % (client_address[0], error))
                return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--label", default="origin")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    Handler.label = args.label
    server = Server((args.host, 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.tls = context
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
