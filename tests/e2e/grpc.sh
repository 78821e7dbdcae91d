#!/usr/bin/env bash
# gRPC through quillgate-proxy with real peers from python3-grpcio (lib/grpcpeers.py): a server
# behind TLS on a focused host and a client that reaches it through the proxy (its HTTP proxy
# channel option, trusting only the Quillgate root), one unary call and one server-streaming
# call. The recorded transactions are checked: POST, the method's URL, 200, HTTP/2, grpc-status
# 0 in the trailers, and the messages as our decoder lays them out (qg-grpc-bodies).
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

PY=/usr/bin/python3 # Debian's, which python3-grpcio installs into
if ! "$PY" -c 'import grpc' 2>/dev/null; then
    skip "gRPC end-to-end" "python3-grpcio is not installed (scripts/setup.sh installs it)"
    finish; exit
fi
: "${QG_GRPC_BODIES:?QG_GRPC_BODIES must name the qg-grpc-bodies binary}"
# grpcio reads these; loopback must go through the proxy.
unset no_proxy NO_PROXY no_grpc_proxy grpc_proxy https_proxy http_proxy

make_origin_certificates || { fail "origin certificates"; finish; exit; }
"$PY" "$E2E_LIB/grpcpeers.py" serve 127.0.0.2 "$WORK/origin.pem" "$WORK/origin.key" \
    >"$WORK/server.out" 2>"$WORK/server.err" </dev/null &
PIDS+=($!)
if ! wait_for_line "$WORK/server.out" '^PORT [0-9]+' 20 $!; then
    fail "the gRPC server starts" "$(cat "$WORK/server.err")"; finish; exit
fi
GP=$(awk '/^PORT/ {print $2; exit}' "$WORK/server.out")

DATA=$WORK/data
write_state "$DATA/settings.json" 9 '["127.0.0.2"]' false '[]'
start_proxy proxy --jsonl --har "$WORK/run.har" --data-dir "$DATA" --port 0 --allow 127.0.0.2 \
    || { fail "proxy start"; finish; exit; }
ROOT=$DATA/root-ca.cert.pem

calls=$(timeout 60 "$PY" "$E2E_LIB/grpcpeers.py" call 127.0.0.2 "$GP" "$ROOT" "127.0.0.1:$PROXY_PORT" 2>"$WORK/client.err")
expect_eq "the gRPC client gets both answers through the proxy, trusting only its root" \
"greet hello, Quillgate 9
count 1 item 1
count 2 item 2
count 3 item 3
done" "$calls" || cat "$WORK/client.err"

sleep 0.5
stop_proxy "$PROXY_PID" TERM
expect_eq "the proxy exits 0 on SIGTERM" 0 "$STOP_STATUS"

jsonl_checks "$WORK/proxy.out" <<PY
import json
GP = $GP
for method in ("Greet", "Count"):
    t = find(host="127.0.0.2", port=GP, path="/qg.test.Greeter/" + method)
    f = flat(t[0]) if len(t) == 1 else {}
    check("the %s call is one completed POST to https://127.0.0.2:%d/qg.test.Greeter/%s, 200 over HTTP/2"
          % (method, GP, method),
          len(t) == 1 and t[0]["request"]["scheme"] == "https" and f["method"] == "POST"
          and f["statusCode"] == 200 and f["protocol"] == "HTTP/2" and f["state"] == "completed"
          and t[0]["isFocused"], t)
    trailers = t[0]["response"].get("trailers", []) if len(t) == 1 else []
    check("the %s call's trailers are recorded, grpc-status 0" % method,
          [h["value"] for h in trailers if h["name"] == "grpc-status"] == ["0"], trailers)
    if len(t) == 1:
        open("$WORK/%s.json" % method, "w").write(json.dumps(t[0]))
PY

# What our decoder makes of the recorded bodies, as the detail shows them.
for method in Greet Count; do
    if [[ ! -f $WORK/$method.json ]]; then fail "the $method call is laid out by the decoder" "no record"; continue; fi
    "$QG_GRPC_BODIES" <"$WORK/$method.json" >"$WORK/$method.txt" 2>&1
done
expect_eq "the unary call decoded: one message each way, grpc-status 0 (OK) in the summary" \
'== request
1 message
Message 1 · 11 bytes
1: "Quillgate"

== response
1 message · grpc-status 0 (OK)
grpc-status: 0 (OK)

Message 1 · 20 bytes
1: "hello, Quillgate"
2: 9' "$(cat "$WORK/Greet.txt" 2>/dev/null)"
expect_eq "the streaming call decoded: its request and the three messages it streamed" \
'== request
1 message
Message 1 · 11 bytes
1: "counter"
2: 3

== response
3 messages · grpc-status 0 (OK)
grpc-status: 0 (OK)

Message 1 · 10 bytes
1: 1
2: "item 1"

Message 2 · 10 bytes
1: 2
2: "item 2"

Message 3 · 10 bytes
1: 3
2: "item 3"' "$(cat "$WORK/Count.txt" 2>/dev/null)"

versions=$("$PY" - "$WORK/run.har" <<'PY'
import json, sys
for e in json.load(open(sys.argv[1]))["log"]["entries"]:
    if "/qg.test.Greeter/" in e["request"]["url"]:
        status = [h["value"] for h in e["response"].get("_trailers", []) if h["name"] == "grpc-status"]
        print(e["request"]["url"].rsplit("/", 1)[1], e["response"]["httpVersion"], status)
PY
)
expect_eq "--har has both calls as HTTP/2 with their trailers" \
"Greet HTTP/2 ['0']
Count HTTP/2 ['0']" "$versions"

finish
