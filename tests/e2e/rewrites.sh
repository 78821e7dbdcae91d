#!/usr/bin/env bash
# Rewrite rules from the state file, applied by quillgate-proxy to curl's requests on their way
# to loopback origins: a decrypted https request mapped to a plain http origin (which logs the
# exact bytes it got), a gzip body replaced and sent readable, response headers and the status
# set, and a request that no rule matches left as it was.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

make_origin_certificates || { fail "origin certificates"; finish; exit; }
python3 "$E2E_LIB/logging_origin.py" --logdir "$WORK/plain.log" --label plain \
    >"$WORK/plain.out" 2>"$WORK/plain.err" </dev/null &
PIDS+=($!)
wait_for_line "$WORK/plain.out" '^PORT [0-9]+' 15 $! || { fail "logging origin"; finish; exit; }
HP=$(awk '/^PORT/ {print $2; exit}' "$WORK/plain.out")
start_origin secure 127.0.0.2 secure "$WORK/origin.pem" "$WORK/origin.key" || { fail "https origin"; finish; exit; }
SP=$ORIGIN_PORT

DATA=$WORK/data
mkdir -p "$DATA"
cat >"$DATA/settings.json" <<JSON
{
  "configuration": {
    "focusHosts": ["127.0.0.2"],
    "interceptScope": "focusedHosts",
    "maxCapturedBodyBytes": 10485760,
    "port": 9,
    "rewriteRules": [
      {"id": "6F9619FF-8B86-D011-B42D-00C04FC96501", "name": "Secure to plain", "isEnabled": true,
       "method": "ANY", "urlPattern": "https://127.0.0.2:$SP/api/*", "actions": [
         {"kind": "mapRemote", "scheme": "http", "host": "127.0.0.1", "port": $HP},
         {"kind": "setRequestHeader", "name": "X-Env", "value": "staging"}]},
      {"id": "6F9619FF-8B86-D011-B42D-00C04FC96502", "name": "Readable gzip", "isEnabled": true,
       "method": "GET", "urlPattern": "http://127.0.0.1:$HP/gzip", "actions": [
         {"kind": "replaceResponseBody", "find": "comp(ress)ed", "replacement": "rewritten (\\\\1)",
          "isRegex": true}]},
      {"id": "6F9619FF-8B86-D011-B42D-00C04FC96503", "name": "Teapot", "isEnabled": true,
       "method": "ANY", "urlPattern": "http://127.0.0.1:$HP/tea*", "actions": [
         {"kind": "setStatus", "status": 418},
         {"kind": "setResponseHeader", "name": "Cache-Control", "value": "no-store"},
         {"kind": "removeResponseHeader", "name": "Content-Type"}]}
    ],
    "verifyUpstreamCertificates": false
  },
  "mockRules": []
}
JSON
start_proxy proxy --data-dir "$DATA" --port 0 --allow 127.0.0.1 --allow 127.0.0.2 || { fail "proxy start"; finish; exit; }
pass "the proxy reads a state file with rewrite rules"
C=(curl -s --max-time 15 --noproxy '' -x "http://127.0.0.1:$PROXY_PORT")
requests() { ls "$WORK/plain.log" 2>/dev/null | wc -l; }

# --- https to http: curl trusts the proxy's root; the plain origin gets the request
mapped=$("${C[@]}" --cacert "$DATA/root-ca.cert.pem" -H 'X-Env: prod' "https://127.0.0.2:$SP/api/users?id=7")
expect_eq "a decrypted https request mapped to http is answered by the plain origin" "hello from plain" "$mapped"
got=$(tr -d '\r' <"$WORK/plain.log/1.req" 2>/dev/null)
expect_contains "the plain origin got the path and query" "GET /api/users?id=7 HTTP/1.1" "$got"
expect_contains "with the Host of where it now goes" "Host: 127.0.0.1:$HP" "$got"
expect_contains "and the header the rule sets" "X-Env: staging" "$got"
check "and not the client's value" bash -c '! grep -q "X-Env: prod" <<<"$1"' _ "$got"
unmapped=$("${C[@]}" --cacert "$DATA/root-ca.cert.pem" "https://127.0.0.2:$SP/text")
expect_eq "an https request outside the rule still reaches its own origin" "hello from secure" "$unmapped"

# --- a gzip body: inflated, replaced, sent identity with its length (curl without --compressed)
before=$(requests)
"${C[@]}" -D "$WORK/gzip.head" -o "$WORK/gzip.body" "http://127.0.0.1:$HP/gzip"
gzip_head=$(tr -d '\r' <"$WORK/gzip.head" | tr 'A-Z' 'a-z')
expect_eq "the gzip body arrives replaced and readable" "hello, rewritten (ress)" "$(cat "$WORK/gzip.body")"
expect_contains "with the new length" "content-length: 23" "$gzip_head"
check "and no content-encoding" bash -c '! grep -q "^content-encoding" <<<"$1"' _ "$gzip_head"
expect_eq "the origin was asked once" $((before + 1)) "$(requests)"

# --- status and response headers
"${C[@]}" -D "$WORK/tea.head" -o "$WORK/tea.body" "http://127.0.0.1:$HP/teapot"
tea_head=$(tr -d '\r' <"$WORK/tea.head")
expect_contains "the status is set, with its reason" "HTTP/1.1 418 I'm a teapot" "$tea_head"
expect_contains "a response header is set" "Cache-Control: no-store" "$tea_head"
check "a response header is removed" bash -c '! grep -qi "^content-type" <<<"$1"' _ "$tea_head"
expect_eq "the body is the origin's" "hello from plain" "$(cat "$WORK/tea.body")"

# --- no rule matches: the request goes as it came
"${C[@]}" -o /dev/null -H 'X-Env: prod' "http://127.0.0.1:$HP/count"
last=$(ls "$WORK/plain.log" | sort -n | tail -1)
expect_contains "a request no rule matches keeps its headers" "X-Env: prod" "$(tr -d '\r' <"$WORK/plain.log/$last")"

stop_proxy "$PROXY_PID" TERM
expect_eq "SIGTERM ends the proxy with status 0" 0 "$STOP_STATUS"
expect_contains "the proxy said how many rewrite rules it applies" "Rewrite rules: 3" "$(cat "$WORK/proxy.err")"

# --- a pattern that does not compile: the file is refused on load, and the proxy says why
BAD=$WORK/bad
mkdir -p "$BAD"
sed 's/comp(ress)ed/comp(ress/' "$DATA/settings.json" >"$BAD/settings.json"
start_proxy bad --data-dir "$BAD" --port 0 --allow 127.0.0.1 || { fail "proxy start with a bad pattern"; finish; exit; }
expect_contains "an invalid pattern is refused on load, naming it" \
    "was not used: configuration.rewriteRules[1].actions[0].find: missing ): comp(ress" "$(cat "$WORK/bad.err")"
stop_proxy "$PROXY_PID" TERM
finish
