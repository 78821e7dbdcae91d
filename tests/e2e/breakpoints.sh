#!/usr/bin/env bash
# Breakpoints with curl through the real proxy engine to a logging origin: a paused request
# edited reaches the origin edited while 50 other clients are served; a paused response edited
# reaches its client edited; abort gives the 502; a pause nobody answers goes on unchanged
# after its timeout; stopping the proxy sends every paused exchange on first. The answers come
# from qg-breakpoint-driver, which makes the engine call the window's controller makes; the
# headless command itself ignores breakpoints, and says so.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
: "${QG_BINARY_DIR:?QG_BINARY_DIR must name the build folder}"
DRIVER=$QG_BINARY_DIR/tests/qg-breakpoint-driver
CLIENTS=50
REQUESTS_EACH=20

python3 "$E2E_LIB/logging_origin.py" --logdir "$WORK/origin.log" --label origin \
    >"$WORK/origin.out" 2>"$WORK/origin.err" </dev/null &
PIDS+=($!)
wait_for_line "$WORK/origin.out" '^PORT [0-9]+' 15 $! || { fail "origin"; finish; exit; }
OP=$(awk '/^PORT/ {print $2; exit}' "$WORK/origin.out")
ORIGIN=http://127.0.0.1:$OP

# configuration TIMEOUT: the state file's configuration object with the two rules.
configuration() {
    cat <<JSON
{
  "port": 0, "focusHosts": [], "interceptScope": "focusedHosts",
  "verifyUpstreamCertificates": true, "maxCapturedBodyBytes": 10485760,
  "breakpointTimeoutSeconds": $1,
  "breakpoints": [
    {"id": "6B1C3C0E-5A47-4F4B-9B0E-0D3F2A6B7C01", "name": "Hold requests", "isEnabled": true,
     "method": "ANY", "urlPattern": "*/held/*", "pauseRequests": true, "pauseResponses": false},
    {"id": "6B1C3C0E-5A47-4F4B-9B0E-0D3F2A6B7C02", "name": "Hold responses", "isEnabled": true,
     "method": "GET", "urlPattern": "*/reply/*", "pauseRequests": false, "pauseResponses": true}
  ]
}
JSON
}

# start_driver NAME TIMEOUT: the driver reading commands from a FIFO on descriptor 3; sets DP.
start_driver() {
    configuration "$2" >"$WORK/$1.json"
    mkfifo "$WORK/$1.in"
    "$DRIVER" "$WORK/data" "$WORK/$1.json" <"$WORK/$1.in" >"$WORK/$1.out" 2>"$WORK/$1.err" &
    DRIVER_PID=$!
    PIDS+=($DRIVER_PID)
    exec 3>"$WORK/$1.in"
    wait_for_line "$WORK/$1.out" '^Listening on :[0-9]+$' 20 $DRIVER_PID || { cat "$WORK/$1.err"; return 1; }
    DP=$(sed -n 's/^Listening on :\([0-9]*\)$/\1/p' "$WORK/$1.out")
    OUT=$WORK/$1.out
}
# paused_id STAGE PATH: waits for the pause of the request to PATH; prints its id.
paused_id() {
    wait_for_line "$OUT" "^PAUSED $1 [0-9A-F-]+ [A-Z]+ $ORIGIN$2\$" 15 || return 1
    grep -E "^PAUSED $1 [0-9A-F-]+ [A-Z]+ $ORIGIN$2\$" "$OUT" | awk '{print $3}' | head -1
}
# fetch NAME PATH: curl through the driver's proxy in the background; status in NAME.code,
# body in NAME.body.
fetch() {
    curl -s --max-time 30 --noproxy '' -x "http://127.0.0.1:$DP" -o "$WORK/$1.body" \
        -w '%{http_code}' "$ORIGIN$2" >"$WORK/$1.code" 2>/dev/null &
    FETCH_PID=$!
}
origin_saw() { grep -l -- "$1" "$WORK/origin.log/"*.req 2>/dev/null | head -1; }

start_driver run 300 || { fail "driver start"; finish; exit; }

# load NAME WHEN: $CLIENTS clients at once, $REQUESTS_EACH requests each on one connection,
# to a URL no breakpoint matches; checks every one is answered and prints the slowest and the
# median, beside the load average (the machine is shared: compare only within one run).
load() {
    local urls=() pids=() c i served slowest median
    for i in $(seq $REQUESTS_EACH); do urls+=(-o /dev/null "$ORIGIN/plain?n=$i"); done
    for c in $(seq $CLIENTS); do
        curl -s --max-time 20 --noproxy '' -x "http://127.0.0.1:$DP" \
            -w '%{http_code} %{time_total}\n' "${urls[@]}" >"$WORK/$1.$c" 2>/dev/null &
        pids+=($!)
    done
    for c in "${pids[@]}"; do wait "$c"; done
    served=$(cat "$WORK/$1".* | awk '$1 == 200' | wc -l)
    expect_eq "every request of the $CLIENTS clients is answered $2" \
        $((CLIENTS * REQUESTS_EACH)) "$served"
    slowest=$(cat "$WORK/$1".* | awk '{ if ($2 > max) max = $2 } END { printf "%.1f", max * 1000 }')
    median=$(cat "$WORK/$1".* | awk '{print $2 * 1000}' | sort -n |
        awk '{a[NR]=$1} END {printf "%.1f", a[int((NR+1)/2)]}')
    echo "FIGURE $((CLIENTS * REQUESTS_EACH)) requests by $CLIENTS clients $2: slowest ${slowest} ms, median ${median} ms (target: none over 100 ms; load average $(cut -d' ' -f1 /proc/loadavg))"
}

# --- a paused request edited, while 50 other clients are served (and the same load with no
# pause before and after it, for comparison)
load before "with nothing paused"
fetch edited /held/one
EDIT_PID=$FETCH_PID
ID=$(paused_id request /held/one) || { fail "the request to /held/one pauses"; finish; exit; }
pass "the request to /held/one pauses"
# Three rounds while the same pause is held: one round's figure on a shared machine says little.
for round in 1 2 3; do load "during$round" "while one request is paused (round $round of 3)"; done
expect_eq "the paused request has not reached the origin meanwhile" "" "$(origin_saw 'GET /held/one')"
echo "request $ID /edited X-Edited yes" >&3
wait "$EDIT_PID"
expect_eq "the edited request is answered" 200 "$(cat "$WORK/edited.code")"
at_origin=$(origin_saw 'GET /edited HTTP/1.1')
if [[ -n $at_origin ]]; then
    pass "the origin got the edited request line"
    expect_contains "with the added header" "X-Edited: yes" "$(cat "$at_origin")"
else
    fail "the origin got the edited request line" "$(head -1 -q "$WORK/origin.log/"*.req | sort | uniq -c | head)"
fi
wait_for_line "$OUT" "^ENDED $ID 200 completed" 10
expect_contains "its record completed" "ENDED $ID 200 completed" "$(cat "$OUT")"
load after "after the pause"

# --- a paused response edited
fetch reply /reply/one
REPLY_PID=$FETCH_PID
ID=$(paused_id response /reply/one) || { fail "the response to /reply/one pauses"; finish; exit; }
pass "the response to /reply/one pauses"
check "after the origin answered" test -n "$(origin_saw 'GET /reply/one')"
echo "response $ID 299 changed in the window" >&3
wait "$REPLY_PID"
expect_eq "the client gets the edited status" 299 "$(cat "$WORK/reply.code")"
expect_eq "and the edited body" "changed in the window" "$(cat "$WORK/reply.body")"

# --- abort
fetch aborted /held/two
ABORT_PID=$FETCH_PID
ID=$(paused_id request /held/two) || { fail "the request to /held/two pauses"; finish; exit; }
echo "abort $ID" >&3
wait "$ABORT_PID"
expect_eq "an aborted request gets a 502" 502 "$(cat "$WORK/aborted.code")"
expect_contains "saying it was aborted in Quillgate" "aborted in Quillgate" "$(cat "$WORK/aborted.body")"
expect_eq "and never reached the origin" "" "$(origin_saw 'GET /held/two')"
wait_for_line "$OUT" "^ENDED $ID - failed" 10
expect_contains "its record failed" "ENDED $ID - failed Aborted in Quillgate" "$(cat "$OUT")"

# --- stopping with two exchanges paused
fetch quit1 /held/three
Q1=$FETCH_PID
fetch quit2 /reply/two
Q2=$FETCH_PID
paused_id request /held/three >/dev/null && paused_id response /reply/two >/dev/null
check "a request and a response are paused" test $? -eq 0
echo "stop" >&3
wait_for_line "$OUT" '^STOPPED$' 20
wait "$Q1" "$Q2"
expect_eq "stopping sends the paused request on unchanged" 200 "$(cat "$WORK/quit1.code")"
expect_eq "to the origin" "GET /held/three HTTP/1.1" "$(head -1 "$(origin_saw 'GET /held/three')" 2>/dev/null | tr -d '\r')"
expect_eq "and the paused response reaches its client unchanged" "200 hello from origin" \
    "$(cat "$WORK/quit2.code") $(cat "$WORK/quit2.body")"
expect_eq "both records say why" 2 "$(grep -c '^ENDED .* 200 completed Continued unchanged: the proxy stopped$' "$OUT")"
exec 3>&-
wait "$DRIVER_PID"
expect_eq "the driver ends cleanly" 0 "$?"

# --- a pause nobody answers
start_driver late 1 || { fail "second driver start"; finish; exit; }
started=$(date +%s%N)
fetch late /held/four
wait "$FETCH_PID"
took=$(( ($(date +%s%N) - started) / 1000000 ))
expect_eq "a request nobody answers goes on unchanged" "200 hello from origin" \
    "$(cat "$WORK/late.code") $(cat "$WORK/late.body")"
check "after the timeout of 1 s (took $took ms)" test "$took" -ge 1000
wait_for_line "$OUT" "nobody answered within 1 s" 10
expect_contains "and its record says so" "Continued unchanged: nobody answered within 1 s" "$(cat "$OUT")"
exec 3>&-
wait "$DRIVER_PID"

# --- the headless command: no pause, one line saying why
mkdir -p "$WORK/headless"
printf '{"configuration": %s, "mockRules": []}\n' "$(configuration 300)" >"$WORK/headless/settings.json"
start_proxy headless --data-dir "$WORK/headless" --port 0 --allow 127.0.0.1 || { fail "proxy start"; finish; exit; }
code=$(curl -s --max-time 10 --noproxy '' -x "http://127.0.0.1:$PROXY_PORT" -o /dev/null -w '%{http_code}' "$ORIGIN/held/five")
expect_eq "the headless proxy forwards a request a breakpoint matches" 200 "$code"
expect_eq "and said once at start that breakpoints are ignored" \
    "Breakpoints in the state file are ignored: the headless proxy has nobody to answer a paused exchange" \
    "$(grep -i breakpoint "$WORK/headless.err")"
stop_proxy "$PROXY_PID"

finish
