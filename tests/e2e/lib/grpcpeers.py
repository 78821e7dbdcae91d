#!/usr/bin/env python3
"""gRPC peers for tests/e2e/grpc.sh, from python3-grpcio with generic handlers (no generated
code): the messages are protocol buffers encoded here by hand.

  grpcpeers.py serve HOST CERT KEY
      answers /qg.test.Greeter/Greet (unary) and /qg.test.Greeter/Count (server streaming)
      over TLS on HOST, port chosen by the system; prints "PORT N" once listening and serves
      until it is stopped.
  grpcpeers.py call HOST PORT ROOT PROXY
      one Greet and one Count call to HOST:PORT through the HTTP proxy PROXY (host:port),
      trusting only ROOT; prints what came back, one line per message, then "done".

A request is {1: name (string), 2: count (varint)}; Greet answers {1: "hello, NAME", 2: the
name's length}; Count answers `count` messages {1: i, 2: "item i"} for i from 1.
"""
import concurrent.futures
import sys

import grpc


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def text_field(number, text):
    data = text.encode()
    return varint(number << 3 | 2) + varint(len(data)) + data


def number_field(number, value):
    return varint(number << 3) + varint(value)


def fields(data):
    """{number: value} of a flat message of varints and strings."""
    out, at = {}, 0

    def read_varint():
        nonlocal at
        n, shift = 0, 0
        while True:
            byte = data[at]
            at += 1
            n |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return n

    while at < len(data):
        tag = read_varint()
        if tag & 7 == 0:
            out[tag >> 3] = read_varint()
        elif tag & 7 == 2:
            length = read_varint()
            out[tag >> 3] = data[at:at + length].decode()
            at += length
        else:
            raise ValueError("wire type %d" % (tag & 7))
    return out


def greet(request, context):
    name = fields(request).get(1, "")
    return text_field(1, "hello, " + name) + number_field(2, len(name))


def count(request, context):
    for i in range(1, fields(request).get(2, 0) + 1):
        yield number_field(1, i) + text_field(2, "item %d" % i)


def serve(host, cert, key):
    handler = grpc.method_handlers_generic_handler("qg.test.Greeter", {
        "Greet": grpc.unary_unary_rpc_method_handler(greet),
        "Count": grpc.unary_stream_rpc_method_handler(count),
    })
    server = grpc.server(concurrent.futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((handler,))
    credentials = grpc.ssl_server_credentials([(open(key, "rb").read(), open(cert, "rb").read())])
    port = server.add_secure_port("%s:0" % host, credentials)
    server.start()
    print("PORT %d" % port, flush=True)
    server.wait_for_termination()


def call(host, port, root, proxy):
    credentials = grpc.ssl_channel_credentials(root_certificates=open(root, "rb").read())
    options = [("grpc.http_proxy", "http://" + proxy), ("grpc.enable_retries", 0)]
    with grpc.secure_channel("%s:%s" % (host, port), credentials, options) as channel:
        say = channel.unary_unary("/qg.test.Greeter/Greet")
        answer = fields(say(text_field(1, "Quillgate"), timeout=20))
        print("greet %s %d" % (answer[1], answer[2]), flush=True)
        stream = channel.unary_stream("/qg.test.Greeter/Count")
        for message in stream(text_field(1, "counter") + number_field(2, 3), timeout=20):
            m = fields(message)
            print("count %d %s" % (m[1], m[2]), flush=True)
    print("done", flush=True)


if __name__ == "__main__":
    if sys.argv[1:2] == ["serve"] and len(sys.argv) == 5:
        serve(*sys.argv[2:])
    elif sys.argv[1:2] == ["call"] and len(sys.argv) == 6:
        call(*sys.argv[2:])
    else:
        sys.exit(__doc__)
