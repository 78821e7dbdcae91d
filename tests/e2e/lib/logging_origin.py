#!/usr/bin/env python3
"""An HTTP origin that writes down every request's exact bytes, for the replay scripts.

Binds --host (127.0.0.1 unless told) on a port the system chooses, prints "PORT <n>", and
serves one request per connection until killed; with --cert and --key it speaks TLS. Each request's bytes (head and Content-Length body, as read) go to
LOGDIR/<n>.req, numbered from 1 in arrival order. Answers:
  /count      "call <n>": a body that differs on every request
  /gzip       "hello, compressed" in gzip with Content-Encoding: gzip
  POST /echo  the request body back
  */page*     an HTML page naming the label and the path it was asked for, for browsers
  anything    "hello from <label>"
"""
import argparse
import gzip
import os
import socket
import ssl
import sys
import threading

lock = threading.Lock()
counter = [0]


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
        if len(data) > 1 << 20:
            return data
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def serve(conn, args, tls):
    if tls:
        try:
            conn.settimeout(10)
            conn = tls.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError):
            conn.close()
            return
    with conn:
        conn.settimeout(10)
        try:
            request = read_request(conn)
        except OSError:
            return
        with lock:
            counter[0] += 1
            n = counter[0]
        with open(os.path.join(args.logdir, "%d.req" % n), "wb") as f:
            f.write(request)
        line = request.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split(" ")
        path = parts[1] if len(parts) > 1 else "/"
        extra = ""
        content_type = "text/plain"
        if "page" in path.split("?")[0]:
            body = ("<!doctype html><title>%s</title><p id=\"greeting\">Greetings from %s</p>"
                    "<p id=\"path\">%s</p>" % (args.label, args.label, path)).encode()
            content_type = "text/html"
        elif path.startswith("/count"):
            body = ("call %d" % n).encode()
        elif path.startswith("/gzip"):
            body = gzip.compress(b"hello, compressed")
            extra = "Content-Encoding: gzip\r\n"
        elif path.startswith("/echo"):
            body = request.partition(b"\r\n\r\n")[2]
        else:
            body = ("hello from %s" % args.label).encode()
        head = ("HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n%s"
                "Connection: close\r\n\r\n" % (content_type, len(body), extra))
        try:
            conn.sendall(head.encode() + body)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--logdir", required=True)
    parser.add_argument("--label", default="origin")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    tls = None
    if args.cert:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(args.cert, args.key)
    os.makedirs(args.logdir, exist_ok=True)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.host, 0))
    listener.listen(64)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args, tls), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
