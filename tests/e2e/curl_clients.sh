#!/usr/bin/env bash
# curl through quillgate-proxy: plain HTTP, an upload that asks for 100 Continue, HTTP/1.0
# answers without a length, the certificate page and its two downloads,
# decrypted HTTPS trusted with the root downloaded through the proxy itself, a blind tunnel, a
# mock rule from the state file, hosts outside --allow, and the --jsonl stream they leave.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

make_origin_certificates || { fail "origin certificates"; finish; exit; }
start_origin plain 127.0.0.1 plain || { fail "plain origin"; finish; exit; }
HP=$ORIGIN_PORT
start_origin focused 127.0.0.2 focused "$WORK/origin.pem" "$WORK/origin.key" || { fail "focused origin"; finish; exit; }
FP=$ORIGIN_PORT
start_origin tunnelled 127.0.0.3 tunnelled "$WORK/origin.pem" "$WORK/origin.key" || { fail "tunnelled origin"; finish; exit; }
TP=$ORIGIN_PORT
# Listening, but outside --allow: nothing may ever connect to it.
start_origin outside 127.0.0.4 outside || { fail "origin outside --allow"; finish; exit; }
OP=$ORIGIN_PORT

DATA=$WORK/data
write_state "$DATA/settings.json" 9 '["127.0.0.2"]' false '[
    {"id": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "name": "Canned hello", "isEnabled": true,
     "method": "GET", "urlPattern": "http://mock.invalid/hello*", "statusCode": 201,
     "headers": [{"name": "Content-Type", "value": "application/json"}],
     "body": "{\"mocked\":true}", "delayMilliseconds": 0},
    {"id": "6F9619FF-8B86-D011-B42D-00C04FC96500", "name": "Inside the tunnel", "isEnabled": true,
     "method": "ANY", "urlPattern": "https://127.0.0.2:*/mocked", "statusCode": 200,
     "headers": [], "body": "mocked behind TLS", "delayMilliseconds": 50}
]'
ALLOW=(--allow 127.0.0.1 --allow 127.0.0.2 --allow 127.0.0.3)
start_proxy proxy --jsonl --data-dir "$DATA" --port 0 "${ALLOW[@]}" || { fail "proxy start"; finish; exit; }
pass "proxy listening on :$PROXY_PORT (--jsonl: the line goes to standard error)"
PROXY=http://127.0.0.1:$PROXY_PORT
C=(curl -s --max-time 15 --noproxy '')
NO_FWD=$(engine_gap_forward "$PROXY_PORT" "http://127.0.0.1:$HP/probe")
NO_CONNECT=$(engine_gap_connect "$PROXY_PORT" 127.0.0.2 "$FP")
NO_DECRYPTED=${NO_CONNECT:-$NO_FWD}

# --- plain HTTP
gate "$NO_FWD" expect_eq "plain HTTP GET through the proxy" "hello from plain" "$("${C[@]}" -x "$PROXY" "http://127.0.0.1:$HP/text")"
gate "$NO_FWD" expect_eq "plain HTTP POST body reaches the origin and comes back" "ping pong" \
    "$("${C[@]}" -x "$PROXY" -H 'Content-Type: text/plain' --data-binary 'ping pong' "http://127.0.0.1:$HP/echo")"
sha_direct=$("${C[@]}" "http://127.0.0.1:$HP/bytes/3000000" | sha256sum)
gate "$NO_FWD" expect_eq "a 3 MB body comes through byte for byte" "$sha_direct" \
    "$("${C[@]}" -x "$PROXY" "http://127.0.0.1:$HP/bytes/3000000" | sha256sum)"

# --- an upload over 1 MiB: curl asks for "100 Continue" and gets it from the proxy, which has
# read the whole body before the origin (which gets no Expect) sees the request
head -c 2097152 /dev/zero >"$WORK/upload.bin"
upload=$("${C[@]}" -v -x "$PROXY" --data-binary @"$WORK/upload.bin" "http://127.0.0.1:$HP/upload" 2>"$WORK/upload.err")
upload_log=$(tr -d '\r' <"$WORK/upload.err")
gate "$NO_FWD" expect_contains "curl sends Expect: 100-continue with a 2 MiB upload" "> Expect: 100-continue" "$upload_log"
gate "$NO_FWD" expect_contains "the proxy answers the upload with 100 Continue" "< HTTP/1.1 100 Continue" "$upload_log"
gate "$NO_FWD" expect_contains "then with the origin's answer" "< HTTP/1.1 200 OK" "$upload_log"
gate "$NO_FWD" expect_eq "the origin got the whole upload and no Expect" "2097152 bytes, Expect: none" "$upload"

# --- an HTTP/1.0 client (curl -0) knows no chunked coding: a body without a length comes
# unframed (--raw shows the bytes as sent) and ends with the connection
for route in unframed chunked; do
    raw=$("${C[@]}" -0 --raw -D "$WORK/$route.head" -x "$PROXY" "http://127.0.0.1:$HP/$route")
    gate "$NO_FWD" expect_eq "curl -0: a $route body arrives whole and without chunk framing" "hello from plain, $route" "$raw"
    lower_head=$(tr -d '\r' <"$WORK/$route.head" | tr 'A-Z' 'a-z')
    gate "$NO_FWD" check "curl -0: the $route answer has no transfer-encoding" bash -c '! grep -q "^transfer-encoding" <<<"$1"' _ "$lower_head"
    gate "$NO_FWD" expect_contains "curl -0: the $route answer says the connection closes" "connection: close" "$lower_head"
done

# --- the certificate page, straight to the proxy and through the proxy by name
page=$("${C[@]}" "$PROXY/")
expect_contains "the proxy's own address serves the certificate page" "<title>Quillgate certificate</title>" "$page"
expect_eq "quillgate.local through the proxy serves the same page" "$page" "$("${C[@]}" -x "$PROXY" http://quillgate.local/)"
"${C[@]}" -x "$PROXY" -D "$WORK/pem.head" -o "$WORK/root.pem" "http://quillgate.local/quillgate-root-ca.pem?x=1"
expect_eq "the PEM download is the root certificate file" "$(cat "$DATA/root-ca.cert.pem")" "$(cat "$WORK/root.pem")"
expect_contains "the PEM download is an attachment" 'Content-Disposition: attachment; filename="quillgate-root-ca.pem"' "$(tr -d '\r' <"$WORK/pem.head")"
"${C[@]}" -x "$PROXY" -D "$WORK/cer.head" -o "$WORK/root.cer" http://cert.local/quillgate-root-ca.cer
expect_contains "the DER download has its content type" "Content-Type: application/x-x509-ca-cert" "$(tr -d '\r' <"$WORK/cer.head")"
der_subject=$(openssl x509 -inform DER -in "$WORK/root.cer" -noout -subject 2>&1)
expect_contains "the DER download is the root certificate (openssl x509 -inform DER)" "Quillgate Root CA" "$der_subject"
der_fp=$(openssl x509 -inform DER -in "$WORK/root.cer" -noout -fingerprint -sha256 2>/dev/null | sed 's/.*=//')
pem_fp=$(openssl x509 -in "$DATA/root-ca.cert.pem" -noout -fingerprint -sha256 2>/dev/null | sed 's/.*=//')
expect_eq "DER and PEM downloads are the same certificate" "$pem_fp" "$der_fp"
expect_contains "the page shows the root's SHA-256 fingerprint" "<code>$der_fp</code>" "$page"

# --- decrypted HTTPS: trusted through the root downloaded above, not through the origin's CA
gate "$NO_DECRYPTED" expect_eq "focused HTTPS is decrypted and trusted with the downloaded root" "hello from focused" \
    "$("${C[@]}" -x "$PROXY" --cacert "$WORK/root.pem" "https://127.0.0.2:$FP/text")"
# The proxy's certificate is proven by the case above; this one shows it is not the origin's.
focused_issuer=$(timeout 15 openssl s_client -proxy "127.0.0.1:$PROXY_PORT" -connect "127.0.0.2:$FP" \
                   -servername 127.0.0.2 </dev/null 2>/dev/null | openssl x509 -noout -issuer 2>/dev/null)
gate "$NO_CONNECT" expect_contains "the focused host's certificate is issued by the Quillgate root" \
    "Quillgate Root CA" "$focused_issuer"
gate "$NO_CONNECT" expect_eq "a mock rule answers inside a decrypted tunnel" "mocked behind TLS" \
    "$("${C[@]}" -x "$PROXY" --cacert "$WORK/root.pem" "https://127.0.0.2:$FP/mocked")"

# --- tunnelled HTTPS: byte for byte, so the origin's own certificate reaches the client
gate "$NO_CONNECT" expect_eq "unfocused HTTPS goes through a tunnel (-k)" "hello from tunnelled" \
    "$("${C[@]}" -k -x "$PROXY" "https://127.0.0.3:$TP/text")"
gate "$NO_CONNECT" expect_eq "the tunnel is blind: the origin's own certificate verifies" "hello from tunnelled" \
    "$("${C[@]}" -x "$PROXY" --cacert "$WORK/origin-ca.pem" "https://127.0.0.3:$TP/text")"

# --- a mock rule from the state file; mock answers need no connection, so --allow leaves them be
"${C[@]}" -x "$PROXY" -D "$WORK/mock.head" -o "$WORK/mock.body" http://mock.invalid/hello?lang=en
mock_head=$(tr -d '\r' <"$WORK/mock.head")
expect_contains "the mock rule answers with its status" "HTTP/1.1 201" "$mock_head"
expect_contains "the mock answer carries the marker header" "X-Quillgate-Mock: Canned hello" "$mock_head"
expect_eq "the mock answer has the rule's body" '{"mocked":true}' "$(cat "$WORK/mock.body")"

# --- hosts outside --allow: 403 with the text, no connection
refused=$("${C[@]}" -x "$PROXY" -w ' %{http_code}' http://example.invalid/page)
expect_eq "a request to a host outside --allow is refused" "Quillgate is not allowed to reach example.invalid 403" "$refused"
connect_code=$("${C[@]}" -o /dev/null -x "$PROXY" -w '%{http_connect}' https://blocked.invalid/)
expect_eq "a CONNECT to a host outside --allow gets 403" 403 "$connect_code"
expect_eq "a live origin outside --allow is refused too" "Quillgate is not allowed to reach 127.0.0.4 403" \
    "$("${C[@]}" -x "$PROXY" -w ' %{http_code}' "http://127.0.0.4:$OP/text")"
expect_eq "a CONNECT to a live origin outside --allow gets 403" 403 \
    "$("${C[@]}" -o /dev/null -k -x "$PROXY" -w '%{http_connect}' "https://127.0.0.4:$OP/text")"
expect_eq "the origin outside --allow never saw a connection" 0 "$(grep -c '^accepted' "$WORK/outside.err")"

# Tunnels end when their client closes; give the last updates a moment, then stop.
sleep 0.5
stop_proxy "$PROXY_PID" TERM
expect_eq "SIGTERM ends the proxy with status 0" 0 "$STOP_STATUS"
expect_contains "--jsonl: Listening goes to standard error" "Listening on :$PROXY_PORT" "$(cat "$WORK/proxy.err")"

HP=$HP FP=$FP TP=$TP NO_FWD=$NO_FWD NO_CONNECT=$NO_CONNECT NO_DECRYPTED=$NO_DECRYPTED jsonl_checks "$WORK/proxy.out" <<'PY'
import os
HP, FP, TP = int(os.environ["HP"]), int(os.environ["FP"]), int(os.environ["TP"])
NO_FWD, NO_CONNECT, NO_DECRYPTED = os.environ["NO_FWD"], os.environ["NO_CONNECT"], os.environ["NO_DECRYPTED"]

t = find(method="GET", host="127.0.0.1", port=HP, path="/text")
check("plain GET recorded: live, completed, http, captured body",
      len(t) == 1 and flat(t[0])["kind"] == "live" and flat(t[0])["state"] == "completed"
      and flat(t[0])["scheme"] == "http" and flat(t[0])["statusCode"] == 200
      and rbody(t[0]) == b"hello from plain" and t[0]["clientAddress"] == "127.0.0.1"
      and not t[0]["isFocused"], t, needs=NO_FWD)
t = find(method="POST", path="/echo")
check("POST recorded with its request body", len(t) == 1 and body(t[0]) == b"ping pong"
      and rbody(t[0]) == b"ping pong", t, needs=NO_FWD)
t = find(path="/bytes/3000000", state="completed")
check("3 MB body captured whole", len(t) == 1 and len(rbody(t[0])) == 3000000
      and t[0]["response"]["bodyTruncated"] is False, [flat(x) for x in t], needs=NO_FWD)
t = find(host="127.0.0.2", path="/text")
check("decrypted GET recorded: live, https, focused, captured body",
      len(t) == 1 and flat(t[0])["kind"] == "live" and flat(t[0])["state"] == "completed"
      and flat(t[0])["scheme"] == "https" and flat(t[0])["port"] == FP and t[0]["isFocused"]
      and rbody(t[0]) == b"hello from focused", t, needs=NO_DECRYPTED)
t = find(host="127.0.0.2", path="/mocked")
check("mock inside the tunnel recorded as mocked",
      len(t) == 1 and flat(t[0])["kind"] == "mocked" and flat(t[0])["ruleName"] == "Inside the tunnel"
      and flat(t[0])["scheme"] == "https" and rbody(t[0]) == b"mocked behind TLS", t, needs=NO_CONNECT)
t = find(method="CONNECT", host="127.0.0.3")
check("both tunnels recorded: tunnel, completed, empty path, not focused",
      len(t) == 2 and all(flat(x)["kind"] == "tunnel" and flat(x)["state"] == "completed"
                          and flat(x)["path"] == "" and flat(x)["port"] == TP and not x["isFocused"]
                          for x in t), [flat(x) for x in t], needs=NO_CONNECT)
t = find(host="mock.invalid")
check("mock rule recorded with its name, status and body",
      len(t) == 1 and flat(t[0])["kind"] == "mocked" and flat(t[0])["ruleName"] == "Canned hello"
      and flat(t[0])["statusCode"] == 201 and rbody(t[0]) == b'{"mocked":true}'
      and flat(t[0])["path"] == "/hello?lang=en", t)
t = find(host="example.invalid")
check("refused request recorded as failed with the text",
      len(t) == 1 and flat(t[0])["state"] == "failed"
      and flat(t[0])["message"] == "Quillgate is not allowed to reach example.invalid", t)
t = find(host="blocked.invalid")
check("refused CONNECT recorded as failed with the text",
      len(t) == 1 and flat(t[0])["method"] == "CONNECT" and flat(t[0])["state"] == "failed"
      and flat(t[0])["message"] == "Quillgate is not allowed to reach blocked.invalid", t)
check("the certificate page and downloads are not recorded",
      not [x for x in finals if x["request"]["host"] in ("quillgate.local", "cert.local")
           or x["request"]["path"].startswith("/quillgate-root-ca")], [flat(x) for x in finals])
check("nothing is left in flight", all(flat(x)["state"] != "inFlight" for x in finals),
      [flat(x) for x in finals if flat(x)["state"] == "inFlight"])
PY

# --- the plain-text output: one line per finished transaction
start_proxy text --data-dir "$DATA" --port 0 "${ALLOW[@]}" || { fail "proxy start (text)"; finish; exit; }
PROXY=http://127.0.0.1:$PROXY_PORT
"${C[@]}" -o /dev/null -x "$PROXY" "http://127.0.0.1:$HP/text"
"${C[@]}" -o /dev/null -x "$PROXY" http://mock.invalid/hello
"${C[@]}" -o /dev/null -x "$PROXY" http://example.invalid/
"${C[@]}" -o /dev/null -k -x "$PROXY" "https://127.0.0.3:$TP/text"
sleep 0.5
stop_proxy "$PROXY_PID" INT
expect_eq "SIGINT ends the proxy with status 0" 0 "$STOP_STATUS"
out=$(cat "$WORK/text.out")
sed 's/^/     | /' <<<"$out"
expect_eq "text output starts with the Listening line" "Listening on :$PROXY_PORT" "$(head -1 <<<"$out")"
gate "${NO_FWD:-$NO_CONNECT}" expect_eq "one line per finished transaction" 5 "$(wc -l <<<"$out")"
gate "$NO_FWD" check "forwarded request line" grep -Eq "^200 GET http://127\.0\.0\.1:$HP/text [0-9.]+ ms 16 B$" <<<"$out"
grep -Eq '^201 GET http://mock\.invalid/hello [0-9.]+ ms 15 B mock "Canned hello"$' <<<"$out" &&
    pass "mocked request line names the rule" || fail "mocked request line names the rule" "$out"
grep -Eq '^failed GET http://example\.invalid/ [0-9.]+ ms 0 B: Quillgate is not allowed to reach example\.invalid$' <<<"$out" &&
    pass "refused request line" || fail "refused request line" "$out"
gate "$NO_CONNECT" check "tunnel line when the tunnel ends" grep -Eq "^completed CONNECT https://127\.0\.0\.3:$TP [0-9.]+ ms 0 B$" <<<"$out"

finish
