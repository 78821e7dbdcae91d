#!/usr/bin/env bash
# quillgate-proxy --har: curl's traffic of one run (forwarded, binary, mocked, refused, tunnelled)
# written when the command stops, checked against the HAR 1.2 JSON Schema; the 5000 limit; and
# the option's failures.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
ROOT=$(cd "$E2E_LIB/../../.." && pwd)
VALIDATE=(/usr/bin/python3 "$ROOT/tests/data/har/validate-har.py" "$ROOT/third_party/har-schema")

# --- the option's failures
timeout 20 "$QG_PROXY_BIN" --har >"$WORK/usage.out" 2>"$WORK/usage.err" </dev/null
expect_eq "--har without a file is a usage error" 2 "$?"
expect_contains "the usage error names the option" "option '--har' needs a value" "$(cat "$WORK/usage.err")"
timeout 20 "$QG_PROXY_BIN" --data-dir "$WORK/data0" --port 0 --har "$WORK/no/such/folder/out.har" \
    >"$WORK/nofolder.out" 2>"$WORK/nofolder.err" </dev/null
expect_eq "a HAR file in a folder that does not exist stops the start" 1 "$?"
expect_contains "and says so" "Could not write the HAR file" "$(cat "$WORK/nofolder.err")"

# --- one run with every kind of transaction
make_origin_certificates || { fail "origin certificates"; finish; exit; }
start_origin plain 127.0.0.1 plain || { fail "plain origin"; finish; exit; }
HP=$ORIGIN_PORT
start_origin tunnelled 127.0.0.3 tunnelled "$WORK/origin.pem" "$WORK/origin.key" || { fail "tunnelled origin"; finish; exit; }
TP=$ORIGIN_PORT

DATA=$WORK/data
write_state "$DATA/settings.json" 9 '[]' false '[
    {"id": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "name": "Canned hello", "isEnabled": true,
     "method": "GET", "urlPattern": "http://mock.invalid/hello*", "statusCode": 201,
     "headers": [{"name": "Content-Type", "value": "application/json"}],
     "body": "{\"mocked\":true}", "delayMilliseconds": 0}
]'
HAR=$WORK/run.har
start_proxy proxy --data-dir "$DATA" --port 0 --allow 127.0.0.1 --allow 127.0.0.3 --har "$HAR" ||
    { fail "proxy start"; finish; exit; }
PROXY=http://127.0.0.1:$PROXY_PORT
C=(curl -s --max-time 15 --noproxy '' -x "$PROXY" -o /dev/null)
NO_FWD=$(engine_gap_forward "$PROXY_PORT" "http://127.0.0.1:$HP/probe")
NO_CONNECT=$(engine_gap_connect "$PROXY_PORT" 127.0.0.3 "$TP")

"${C[@]}" "http://127.0.0.1:$HP/text?lang=en&q=a%20b"
"${C[@]}" -H 'Content-Type: text/plain' --data-binary 'ping pong' "http://127.0.0.1:$HP/echo"
printf '\x00\x01\x02\xff\xfe binary' >"$WORK/binary.bin"
"${C[@]}" -H 'Content-Type: application/octet-stream' --data-binary @"$WORK/binary.bin" "http://127.0.0.1:$HP/echo"
"${C[@]}" http://mock.invalid/hello
"${C[@]}" http://not-allowed.invalid/
"${C[@]}" -k "https://127.0.0.3:$TP/text"
# Every transaction above has finished once its line is printed.
wait_for_line "$WORK/proxy.out" 'CONNECT' 15 "$PROXY_PID" || sleep 1
stop_proxy "$PROXY_PID" INT
expect_eq "SIGINT stops the proxy with status 0" 0 "$STOP_STATUS"
expect_contains "the proxy says where the HAR went" "transactions to $HAR" "$(cat "$WORK/proxy.out")"
check "the HAR file validates against the HAR 1.2 JSON Schema" "${VALIDATE[@]}" "$HAR"

summary=$(/usr/bin/python3 - "$HAR" <<'PY'
import base64, json, sys
log = json.load(open(sys.argv[1]))["log"]
for e in log["entries"]:
    req, res = e["request"], e["response"]
    post = req.get("postData", {})
    content = res["content"]
    body = content.get("text", "")
    if content.get("encoding") == "base64":
        body = "b64:" + base64.b64decode(body).hex()
    print("|".join([e["_quillgateKind"], req["method"], req["url"].split("//", 1)[1].split("/", 1)[-1],
                    str(res["status"]), post.get("encoding", "-") + ":" + post.get("text", "-")[:12],
                    body[:40], e.get("_ruleName", "-"), e.get("_failure", "-")[:30]]))
print("creator", log["creator"]["name"])
PY
)
echo "$summary" | sed 's/^/     /'
gate "$NO_FWD" expect_contains "a forwarded GET with its query" "live|GET|text?lang=en&q=a%20b|200|-:-|hello from plain|-|-" "$summary"
gate "$NO_FWD" expect_contains "a text request body is postData text" "live|POST|echo|200|-:ping pong|ping pong|-|-" "$summary"
gate "$NO_FWD" expect_contains "a binary body is base64 both ways" \
    "live|POST|echo|200|base64:AAEC//4gYmlu|b64:000102fffe2062696e617279|-|-" "$summary"
expect_contains "a mock answer names its rule" 'mocked|GET|hello|201|-:-|{"mocked":true}|Canned hello|-' "$summary"
# The 403 goes to the client; the transaction records the failure, without a response.
expect_contains "a refused request is failed with the reason" \
    "live|GET||0|-:-||-|Quillgate is not allowed to re" "$summary"
gate "$NO_CONNECT" expect_contains "a tunnel is a CONNECT entry without a body" "tunnel|CONNECT|127.0.0.3:$TP|0|-:-||-|-" "$summary"
expect_contains "the creator is Quillgate" "creator Quillgate" "$summary"

# --- the limit: 5010 mock answers keep the newest 5000, oldest first
start_proxy limit --data-dir "$DATA" --port 0 --allow 127.0.0.1 --har "$WORK/limit.har" ||
    { fail "proxy start"; finish; exit; }
timeout 120 curl -s --max-time 110 --noproxy '' -x "http://127.0.0.1:$PROXY_PORT" \
    "http://mock.invalid/hello?n=[1-5010]" -o /dev/null
wait_for_line "$WORK/limit.out" 'hello\?n=5010 ' 20 "$PROXY_PID"
stop_proxy "$PROXY_PID" TERM
expect_eq "SIGTERM stops the proxy with status 0" 0 "$STOP_STATUS"
limits=$(/usr/bin/python3 -c '
import json, sys
e = json.load(open(sys.argv[1]))["log"]["entries"]
print(len(e), e[0]["request"]["url"].rsplit("=", 1)[1], e[-1]["request"]["url"].rsplit("=", 1)[1])
' "$WORK/limit.har")
expect_eq "at most 5000 entries, the oldest dropped first" "5000 11 5010" "$limits"
expect_contains "the proxy counts what it wrote" "Wrote 5000 transactions" "$(cat "$WORK/limit.out")"

finish
