#!/usr/bin/env bash
# Headless Chromium through the real proxy to loopback origins that log every request's bytes,
# with the proxy acting on the traffic: rewrite rules from the state file (a focused https
# page's body replaced, a plain page mapped to another origin), breakpoints answered by
# qg-breakpoint-driver (a paused request sent on with another path and a header, a paused
# response replaced), and --replay of the HAR that --har wrote of a Chromium session.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
: "${QG_BINARY_DIR:?QG_BINARY_DIR must name the build folder}"
DRIVER=$QG_BINARY_DIR/tests/qg-breakpoint-driver

for tool in chromium certutil; do
    if ! command -v "$tool" >/dev/null; then
        skip "chromium acting on traffic" "$tool is not installed (scripts/setup.sh installs it)"
        finish; exit
    fi
done

# start_logging_origin NAME HOST [CERT KEY]: requests in $WORK/NAME.log/; sets ORIGIN_PORT.
start_logging_origin() {
    local tls=()
    [[ -n ${3:-} ]] && tls=(--cert "$3" --key "$4")
    python3 "$E2E_LIB/logging_origin.py" --logdir "$WORK/$1.log" --label "$1" --host "$2" "${tls[@]}" \
        >"$WORK/$1.out" 2>"$WORK/$1.err" </dev/null &
    PIDS+=($!)
    wait_for_line "$WORK/$1.out" '^PORT [0-9]+' 15 $! || { cat "$WORK/$1.err"; return 1; }
    ORIGIN_PORT=$(awk '/^PORT/ {print $2; exit}' "$WORK/$1.out")
}
# logged NAME REQUEST-LINE-START: the files of origin NAME whose request line starts so.
logged() {
    local f
    for f in $(ls "$WORK/$1.log" 2>/dev/null | sort -n); do
        [[ $(head -1 "$WORK/$1.log/$f") == "$2"* ]] && echo "$WORK/$1.log/$f"
    done
}

make_origin_certificates || { fail "origin certificates"; finish; exit; }
start_logging_origin secure 127.0.0.2 "$WORK/origin.pem" "$WORK/origin.key" || { fail "https origin"; finish; exit; }
SP=$ORIGIN_PORT
start_logging_origin plain 127.0.0.1 || { fail "plain origin"; finish; exit; }
PP=$ORIGIN_PORT
start_logging_origin mapped 127.0.0.1 || { fail "mapped origin"; finish; exit; }
MP=$ORIGIN_PORT

# One data folder for every run (each writes its own settings.json there), so every proxy and
# the driver sign with the root Chromium trusts.
DATA=$WORK/data
write_state "$DATA/settings.json" 9 '[]' false '[]'
start_proxy root --data-dir "$DATA" --port 0 --allow 127.0.0.1 || { fail "proxy start"; finish; exit; }
curl -s --max-time 10 --noproxy '' -x "http://127.0.0.1:$PROXY_PORT" -o "$WORK/root.pem" \
    http://quillgate.local/quillgate-root-ca.pem
stop_proxy "$PROXY_PID"
export HOME=$WORK/home
mkdir -p "$HOME/.pki/nssdb"
NSS=sql:$HOME/.pki/nssdb
if certutil -d "$NSS" -N --empty-password &&
   certutil -d "$NSS" -A -t "C,," -n "Quillgate Root CA" -i "$WORK/root.pem" &&
   certutil -d "$NSS" -A -t "C,," -n "e2e origin CA" -i "$WORK/origin-ca.pem"; then
    pass "NSS database trusts the proxy's root and the origins' CA"
else
    fail "NSS database trusts the proxy's root and the origins' CA"; finish; exit
fi

# browse PROXY-PORT PROFILE URL: the DOM Chromium renders, on standard output.
browse() {
    local flags=(--headless --disable-gpu --no-first-run --disable-background-networking
                 --disable-component-update --disable-sync --disable-extensions
                 --user-data-dir="$WORK/profile-$2" --proxy-server="http://127.0.0.1:$1"
                 --proxy-bypass-list="<-loopback>" --dump-dom)
    [[ $(id -u) == 0 ]] && flags+=(--no-sandbox)
    timeout 90 chromium "${flags[@]}" "$3" 2>>"$WORK/chromium.err" </dev/null
}

# --- rewrite rules: the focused https page's body replaced, the plain page mapped elsewhere
cat >"$DATA/settings.json" <<JSON
{
  "configuration": {
    "focusHosts": ["127.0.0.2"], "interceptScope": "focusedHosts",
    "maxCapturedBodyBytes": 10485760, "port": 9, "verifyUpstreamCertificates": false,
    "rewriteRules": [
      {"id": "7A1C3C0E-5A47-4F4B-9B0E-0D3F2A6B7C01", "name": "Friendlier greeting", "isEnabled": true,
       "method": "GET", "urlPattern": "https://127.0.0.2:$SP/page*", "actions": [
         {"kind": "replaceResponseBody", "find": "Greetings from secure",
          "replacement": "Greetings rewritten in flight", "isRegex": false}]},
      {"id": "7A1C3C0E-5A47-4F4B-9B0E-0D3F2A6B7C02", "name": "Plain to mapped", "isEnabled": true,
       "method": "ANY", "urlPattern": "http://127.0.0.1:$PP/page*", "actions": [
         {"kind": "mapRemote", "scheme": "http", "host": "127.0.0.1", "port": $MP}]}
    ]
  },
  "mockRules": []
}
JSON
start_proxy rewrites --data-dir "$DATA" --port 0 --allow 127.0.0.1 --allow 127.0.0.2 ||
    { fail "proxy start with rewrite rules"; finish; exit; }
dom=$(browse "$PROXY_PORT" rewrites "https://127.0.0.2:$SP/page?v=1")
expect_contains "Chromium shows the focused page with its body replaced by the rule" \
    '<p id="greeting">Greetings rewritten in flight</p>' "$dom"
check "and not the origin's text" bash -c '! grep -q "Greetings from secure" <<<"$1"' _ "$dom"
at=$(logged secure "GET /page?v=1 HTTP/1.1")
expect_eq "the https origin got Chromium's request once" 1 "$(wc -w <<<"$at")"
expect_contains "as Chromium sent it" "user-agent: mozilla/5.0" "$(tr 'A-Z' 'a-z' <"${at:-/dev/null}")"
dom=$(browse "$PROXY_PORT" mapped "http://127.0.0.1:$PP/page?v=2")
expect_contains "Chromium shows the mapped origin's page for the plain URL" \
    '<p id="greeting">Greetings from mapped</p><p id="path">/page?v=2</p>' "$dom"
at=$(logged mapped "GET /page?v=2 HTTP/1.1")
expect_contains "the mapped origin got the request, with the Host of where it now goes" \
    "Host: 127.0.0.1:$MP" "$(tr -d '\r' <"${at:-/dev/null}")"
expect_eq "the plain origin never got it" "" "$(logged plain "GET /page?v=2")"
stop_proxy "$PROXY_PID"
expect_eq "the proxy with rewrite rules ends cleanly" 0 "$STOP_STATUS"

# --- breakpoints: the driver holds a request to */held/* and a response of */reply/*
cat >"$WORK/breakpoints.json" <<JSON
{
  "port": 0, "focusHosts": ["127.0.0.2"], "interceptScope": "focusedHosts",
  "verifyUpstreamCertificates": false, "maxCapturedBodyBytes": 10485760,
  "breakpointTimeoutSeconds": 120,
  "breakpoints": [
    {"id": "7B1C3C0E-5A47-4F4B-9B0E-0D3F2A6B7C01", "name": "Hold requests", "isEnabled": true,
     "method": "ANY", "urlPattern": "*/held/*", "pauseRequests": true, "pauseResponses": false},
    {"id": "7B1C3C0E-5A47-4F4B-9B0E-0D3F2A6B7C02", "name": "Hold responses", "isEnabled": true,
     "method": "GET", "urlPattern": "*/reply/*", "pauseRequests": false, "pauseResponses": true}
  ]
}
JSON
mkfifo "$WORK/driver.in"
"$DRIVER" "$DATA" "$WORK/breakpoints.json" <"$WORK/driver.in" >"$WORK/driver.out" 2>"$WORK/driver.err" &
DRIVER_PID=$!
PIDS+=($DRIVER_PID)
exec 3>"$WORK/driver.in"
wait_for_line "$WORK/driver.out" '^Listening on :[0-9]+$' 20 $DRIVER_PID ||
    { fail "driver start" "$(cat "$WORK/driver.err")"; finish; exit; }
DP=$(sed -n 's/^Listening on :\([0-9]*\)$/\1/p' "$WORK/driver.out")
# paused_id STAGE URL: waits for the pause of the exchange of URL; prints its id.
paused_id() {
    local line="^PAUSED $1 [0-9A-F-]+ GET $(sed 's/[.?]/\\&/g' <<<"$2")\$"
    wait_for_line "$WORK/driver.out" "$line" 60 || return 1
    grep -E "$line" "$WORK/driver.out" | awk '{print $3}' | head -1
}

URL=http://127.0.0.1:$PP/held/page
browse "$DP" held "$URL" >"$WORK/held.dom" &
BROWSER=$!
if ID=$(paused_id request "$URL"); then
    pass "Chromium's request to /held/page pauses"
    expect_eq "and has not reached the origin meanwhile" "" "$(logged plain "GET /held/page")"
    echo "request $ID /edited/page X-Edited yes" >&3
else
    fail "Chromium's request to /held/page pauses" "$(cat "$WORK/driver.out")"
fi
wait "$BROWSER"
expect_contains "Chromium shows the origin's answer to the edited path" \
    '<p id="path">/edited/page</p>' "$(cat "$WORK/held.dom")"
at=$(logged plain "GET /edited/page HTTP/1.1")
expect_contains "the origin got the edited request with the added header" \
    "X-Edited: yes" "$(tr -d '\r' <"${at:-/dev/null}")"
expect_contains "and Chromium's own headers" "User-Agent: Mozilla/5.0" "$(cat "${at:-/dev/null}")"

URL=https://127.0.0.2:$SP/reply/page
browse "$DP" reply "$URL" >"$WORK/reply.dom" &
BROWSER=$!
if ID=$(paused_id response "$URL"); then
    pass "the focused origin's response to Chromium pauses"
    expect_eq "after the origin answered" 1 "$(logged secure "GET /reply/page" | wc -w)"
    echo "response $ID 200 <p id=\"edited\">changed in the driver</p>" >&3
else
    fail "the focused origin's response to Chromium pauses" "$(cat "$WORK/driver.out")"
fi
wait "$BROWSER"
reply_dom=$(cat "$WORK/reply.dom")
expect_contains "Chromium's DOM shows the edited response" '<p id="edited">changed in the driver</p>' "$reply_dom"
check "and not the origin's page" bash -c '! grep -q "Greetings from secure" <<<"$1"' _ "$reply_dom"
echo "stop" >&3
exec 3>&-
wait "$DRIVER_PID"
expect_eq "the driver ends cleanly" 0 "$?"

# --- --replay of a HAR that --har wrote of a Chromium session
# The origins number the requests in arrival order; only those from this run are compared.
first_plain=$(ls "$WORK/plain.log" | wc -l)
first_secure=$(ls "$WORK/secure.log" | wc -l)
HAR=$WORK/chromium.har
write_state "$DATA/settings.json" 9 '["127.0.0.2"]' false '[]'
start_proxy recording --data-dir "$DATA" --port 0 --allow 127.0.0.1 --allow 127.0.0.2 --har "$HAR" ||
    { fail "proxy start with --har"; finish; exit; }
dom=$(browse "$PROXY_PORT" recorded "http://127.0.0.1:$PP/recorded/page?q=a%20b")
expect_contains "Chromium renders the plain page while --har records" '<p id="path">/recorded/page?q=a%20b</p>' "$dom"
dom=$(browse "$PROXY_PORT" recorded "https://127.0.0.2:$SP/recorded/page")
expect_contains "and the focused https page" '<p id="greeting">Greetings from secure</p>' "$dom"
stop_proxy "$PROXY_PID"
expect_eq "the recording proxy ends cleanly" 0 "$STOP_STATUS"

# Chromium's own attempts to reach other hosts are in the HAR too, as failed: --allow refuses
# them again before any connection, so the exit status is 1 and only the pages are checked.
timeout 60 "$QG_PROXY_BIN" --data-dir "$DATA" --replay "$HAR" --allow 127.0.0.1 --allow 127.0.0.2 \
    >"$WORK/replay.out" 2>"$WORK/replay.err" </dev/null
echo "(replay exit status $?: $(cat "$WORK/replay.err"))"
expect_contains "the replay answers the plain page" \
    "GET http://127.0.0.1:$PP/recorded/page?q=a%20b: 200 -> 200, body same" "$(cat "$WORK/replay.out")"
expect_contains "and the https page" "GET https://127.0.0.2:$SP/recorded/page: 200 -> 200, body same" \
    "$(cat "$WORK/replay.out")"
compared=""
for name in plain secure; do
    first=first_$name
    for f in $(ls "$WORK/$name.log" | sort -n | tail -n +$((${!first} + 1))); do
        line=$(head -1 "$WORK/$name.log/$f")
        [[ $line == *" /recorded/"* ]] || continue
        # The first of each request line is Chromium's, forwarded; the second is the replay's.
        copies=($(logged "$name" "$line"))
        [[ ${copies[0]} == "$WORK/$name.log/$f" ]] || continue
        compared+="$line;"
        if [[ ${#copies[@]} == 2 ]] && cmp -s "${copies[0]}" "${copies[1]}"; then
            pass "replayed '$line' reached the $name origin byte for byte as Chromium's was first forwarded"
        else
            fail "replayed '$line' reached the $name origin byte for byte as Chromium's was first forwarded" \
                "copies: ${#copies[@]}" \
                "$(diff <(cat -A "${copies[0]}") <(cat -A "${copies[1]:-/dev/null}") | head -20)"
        fi
    done
done
expect_eq "both recorded pages were compared" \
    "GET /recorded/page?q=a%20b HTTP/1.1;GET /recorded/page HTTP/1.1;" "$(tr -d '\r' <<<"$compared")"

# What the HAR holds of Chromium's requests against what the origins got, first and replayed:
# the same headers in the same order, names spelled as recorded (the https page came over
# HTTP/2, so in lower case, and leaves as HTTP/1.1), as the forwarding rules leave them both
# times: the HAR keeps what Chromium sent, the Proxy-Connection it sends a proxy and its
# Accept-Encoding, which are never forwarded as they are.
differences=$(python3 - "$HAR" "$WORK/plain.log" "$WORK/secure.log" 2>&1 <<'PY'
import json, os, sys
har = json.load(open(sys.argv[1]))
logs = {"http": sys.argv[2], "https": sys.argv[3]}
for entry in har["log"]["entries"]:
    request = entry["request"]
    if "/recorded/page" not in request["url"]:
        continue
    scheme, rest = request["url"].split("://", 1)
    target = "/" + rest.split("/", 1)[1]
    line = "%s %s HTTP/1.1" % (request["method"], target)
    # The forwarding rules: hop-by-hop headers out, Accept-Encoding narrowed to what the
    # recorder can decode, one connection per request.
    wanted = [(h["name"], "gzip, deflate" if h["name"].lower() == "accept-encoding" else h["value"])
              for h in request["headers"] if h["name"].lower() != "proxy-connection"]
    wanted.append(("Connection", "close"))
    seen = 0
    for name in sorted(os.listdir(logs[scheme]), key=lambda n: int(n.split(".")[0])):
        head = open(os.path.join(logs[scheme], name), "rb").read().split(b"\r\n\r\n")[0]
        lines = head.decode("latin-1").split("\r\n")
        if lines[0] != line:
            continue
        seen += 1
        got = [tuple(l.split(": ", 1)) for l in lines[1:]]
        if got != wanted:
            print("%s (copy %d): recorded %s, arrived %s" % (line, seen, wanted, got))
    if seen != 2:
        print("%s arrived %d times, not twice" % (line, seen))
PY
) || differences="the comparison itself failed: $differences"
expect_eq "both arrivals carry the headers the HAR recorded of Chromium's request" "" "$differences"

finish
