#!/usr/bin/env bash
# quillgate-proxy --replay: the requests of a HAR written by --har reach a logging origin again
# with the bytes the proxy first forwarded; --to sends them elsewhere with the Host unchanged;
# HAR files of other recorders replay; a request nobody answers gives exit status 1.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"
ROOT=$(cd "$E2E_LIB/../../.." && pwd)

# start_logging_origin NAME: the logging origin, its requests in $WORK/NAME.log/; sets ORIGIN_PORT.
start_logging_origin() {
    python3 "$E2E_LIB/logging_origin.py" --logdir "$WORK/$1.log" --label "$1" \
        >"$WORK/$1.out" 2>"$WORK/$1.err" </dev/null &
    PIDS+=($!)
    ORIGIN_PID=$!
    wait_for_line "$WORK/$1.out" '^PORT [0-9]+' 15 $! || { cat "$WORK/$1.err"; return 1; }
    ORIGIN_PORT=$(awk '/^PORT/ {print $2; exit}' "$WORK/$1.out")
}
# same_bytes A B: whether two request files hold the same bytes (cmp prints where they differ).
same_bytes() { cmp "$1" "$2"; }

# --- the options' failures
timeout 20 "$QG_PROXY_BIN" --to 127.0.0.1:1 >"$WORK/u1.out" 2>"$WORK/u1.err" </dev/null
expect_eq "--to without --replay is a usage error" 2 "$?"
timeout 20 "$QG_PROXY_BIN" --replay x.har --to 'a b' >"$WORK/u2.out" 2>"$WORK/u2.err" </dev/null
expect_eq "a --to that is no host is a usage error" 2 "$?"
expect_contains "and names the value" "invalid --to 'a b'" "$(cat "$WORK/u2.err")"
timeout 20 "$QG_PROXY_BIN" --data-dir "$WORK/d0" --replay "$WORK/none.har" >"$WORK/u3.out" 2>"$WORK/u3.err" </dev/null
expect_eq "a HAR file that does not exist gives 1" 1 "$?"
expect_contains "and says which" "Could not read the HAR file $WORK/none.har" "$(cat "$WORK/u3.err")"

# --- a run recorded by --har
start_logging_origin first || { fail "origin"; finish; exit; }
P1=$ORIGIN_PORT
DATA=$WORK/data
write_state "$DATA/settings.json" 9 '[]' true '[]'
HAR=$WORK/run.har
start_proxy proxy --data-dir "$DATA" --port 0 --allow 127.0.0.1 --har "$HAR" || { fail "proxy start"; finish; exit; }
C=(curl -s --max-time 15 --noproxy '' -x "http://127.0.0.1:$PROXY_PORT" -o /dev/null)
# One at a time, so the origin numbers the requests in this order.
"${C[@]}" -H 'X-Trace: a;b' "http://127.0.0.1:$P1/text?q=a%20b"
"${C[@]}" "http://127.0.0.1:$P1/count"
"${C[@]}" --compressed "http://127.0.0.1:$P1/gzip"
"${C[@]}" -H 'Content-Type: application/json' --data-binary '{"n":1,"s":"é"}' "http://127.0.0.1:$P1/echo"
stop_proxy "$PROXY_PID"
expect_eq "the recording run ends cleanly" 0 "$STOP_STATUS"
expect_eq "the origin saw the four recorded requests" 4 "$(ls "$WORK/first.log" | wc -l)"

timeout 60 "$QG_PROXY_BIN" --data-dir "$DATA" --replay "$HAR" >"$WORK/r1.out" 2>"$WORK/r1.err" </dev/null
expect_eq "a replay where every request is answered exits 0" 0 "$?"
OUT=$(cat "$WORK/r1.out")
expect_eq "one line per request in file order, then the summary" \
"GET http://127.0.0.1:$P1/text?q=a%20b: 200 -> 200, body same
GET http://127.0.0.1:$P1/count: 200 -> 200, body changed
GET http://127.0.0.1:$P1/gzip: 200 -> 200, body same
POST http://127.0.0.1:$P1/echo: 200 -> 200, body same
Replayed 4 requests, every one answered" "$OUT"
expect_eq "the origin saw four more requests" 8 "$(ls "$WORK/first.log" | wc -l)"
# Four at a time: the replayed requests may arrive in any order, so each is matched by its line.
for i in 1 2 3 4; do
    line=$(head -1 "$WORK/first.log/$i.req")
    twin=""
    for j in 5 6 7 8; do
        [[ $(head -1 "$WORK/first.log/$j.req") == "$line" ]] && twin=$j
    done
    if [[ -n $twin ]] && same_bytes "$WORK/first.log/$i.req" "$WORK/first.log/$twin.req" >/dev/null; then
        pass "replayed '$line' reached the origin byte for byte as first forwarded"
    else
        fail "replayed '$line' reached the origin byte for byte as first forwarded" \
            "$(diff <(cat -A "$WORK/first.log/$i.req") <(cat -A "$WORK/first.log/${twin:-$i}.req") | head -20)"
    fi
done
expect_contains "the replayed POST carried its body" '{"n":1,"s":"é"}' "$(cat "$WORK/first.log/"{5,6,7,8}.req)"

# --- --to: another origin gets the same bytes, Host header and all
start_logging_origin second || { fail "second origin"; finish; exit; }
P2=$ORIGIN_PORT
timeout 60 "$QG_PROXY_BIN" --data-dir "$DATA" --replay "$HAR" --to "127.0.0.1:$P2" >"$WORK/r2.out" 2>"$WORK/r2.err" </dev/null
expect_eq "a replay --to another origin exits 0" 0 "$?"
expect_eq "the other origin got all four" 4 "$(ls "$WORK/second.log" | wc -l)"
expect_eq "the first origin got nothing more" 8 "$(ls "$WORK/first.log" | wc -l)"
text_request=$(grep -l "^GET /text" "$WORK/second.log/"*.req | head -1)
if [[ -n $text_request ]] && same_bytes "$WORK/first.log/1.req" "$text_request" >/dev/null; then
    pass "--to keeps the request's bytes, its Host header included"
else
    fail "--to keeps the request's bytes, its Host header included" "$(cat -A "${text_request:-/dev/null}" | head)"
fi
expect_contains "the lines still name the recorded URL" "GET http://127.0.0.1:$P1/text?q=a%20b: 200 -> 200" "$(cat "$WORK/r2.out")"

# --- --allow refuses a host before any connection
timeout 60 "$QG_PROXY_BIN" --data-dir "$DATA" --replay "$HAR" --allow other.test >"$WORK/r3.out" 2>"$WORK/r3.err" </dev/null
expect_eq "a replay whose hosts --allow refuses exits 1" 1 "$?"
expect_contains "each line says why" "GET http://127.0.0.1:$P1/count: 200 -> no answer (" "$(cat "$WORK/r3.out")"
expect_contains "and the count goes to standard error" "4 of 4 requests got no answer" "$(cat "$WORK/r3.err")"
expect_eq "the origin saw none of them" 8 "$(ls "$WORK/first.log" | wc -l)"

# --- nobody answers: the origin is gone
kill -TERM "$ORIGIN_PID"; wait "$ORIGIN_PID" 2>/dev/null
timeout 60 "$QG_PROXY_BIN" --data-dir "$DATA" --replay "$HAR" --to "127.0.0.1:$P2" >"$WORK/r4.out" 2>"$WORK/r4.err" </dev/null
expect_eq "a replay to an origin that is gone exits 1" 1 "$?"
expect_contains "the line gives the reason" "200 -> no answer (Could not reach server" "$(cat "$WORK/r4.out")"

# --- HAR files of other recorders, sent to a loopback origin instead of their recorded port
start_logging_origin foreign || { fail "foreign origin"; finish; exit; }
P3=$ORIGIN_PORT
before=0
for file in chrome-har-capturer chrome-har playwright; do
    timeout 60 "$QG_PROXY_BIN" --data-dir "$DATA" --replay "$ROOT/tests/data/har/$file.har" --to "127.0.0.1:$P3" \
        >"$WORK/$file.out" 2>"$WORK/$file.err" </dev/null
    status=$?
    expect_eq "$file.har replays with exit 0" 0 "$status"
    [[ $status == 0 ]] || cat "$WORK/$file.err"
    expect_eq "$file.har: a line per entry" 12 "$(grep -c ' -> ' "$WORK/$file.out")"
    now=$(ls "$WORK/foreign.log" | wc -l)
    expect_eq "$file.har: the origin got each of its 12 requests" 12 "$((now - before))"
    before=$now
    # chrome-har-capturer records no Host line: the recorded authority is sent, not --to's
    # (42739 is the port Playwright's failed request went to).
    expect_eq "$file.har: every request names the recorded host" "" \
        "$(grep -L -E $'^Host: 127.0.0.1:(42033|42739)\r$' "$WORK/foreign.log/"*.req)"
done
expect_contains "a recorded 404 answered now is told apart" "/missing: 404 -> 200, body changed" "$(cat "$WORK/chrome-har.out")"
expect_contains "a request that failed when recorded is replayed too" "no answer -> 200" "$(cat "$WORK/playwright.out")"
post=$(grep -l "^POST /api/orders" "$WORK/foreign.log/"*.req | head -1)
expect_contains "a foreign POST body is sent again" "Content-Length:" "$(cat "${post:-/dev/null}")"

finish
