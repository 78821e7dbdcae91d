#!/usr/bin/env bash
# WebSocket through quillgate-proxy with real peers from python3-websockets: an echo over ws://
# and over wss:// on a focused host (decrypted), with permessage-deflate on and off, text and
# binary; a server that vanishes in the middle of a frame; a flood of 10,000 small messages;
# headless Chromium opening a WebSocket from a focused page. The --jsonl stream is checked
# message by message, and the --har file's _webSocketMessages.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

PY=/usr/bin/python3 # Debian's, which python3-websockets installs into
if ! "$PY" -c 'import websockets' 2>/dev/null; then
    skip "websocket end-to-end" "python3-websockets is not installed (scripts/setup.sh installs it)"
    finish; exit
fi
PEERS=$E2E_LIB/wspeers.py

# start_ws NAME ARGS...: a wspeers.py server; sets WS_PORT.
start_ws() {
    local name=$1; shift
    "$PY" "$PEERS" server "$@" >"$WORK/$name.out" 2>"$WORK/$name.err" </dev/null &
    PIDS+=($!)
    if ! wait_for_line "$WORK/$name.out" '^PORT [0-9]+' 15 $!; then
        echo "server $name did not start:"; cat "$WORK/$name.err"; return 1
    fi
    WS_PORT=$(awk '/^PORT/ {print $2; exit}' "$WORK/$name.out")
}
# client NAME ARGS...: a wspeers.py client; its JSON line in $WORK/NAME.json.
client() {
    local name=$1; shift
    timeout 150 "$PY" "$PEERS" client "$@" >"$WORK/$name.json" 2>"$WORK/$name.err" </dev/null
}
field() { # NAME EXPRESSION over the client's JSON as `r`
    "$PY" -c 'import json, sys; r = json.load(open(sys.argv[1])); print(eval(sys.argv[2]))' \
        "$WORK/$1.json" "$2" 2>/dev/null
}
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

make_origin_certificates || { fail "origin certificates"; finish; exit; }
start_ws plain --host 127.0.0.1 --deflate on || { fail "plain server"; finish; exit; }
WP=$WS_PORT
start_ws focused --host 127.0.0.2 --deflate on --cert "$WORK/origin.pem" --key "$WORK/origin.key" ||
    { fail "focused server"; finish; exit; }
SP=$WS_PORT

DATA=$WORK/data
write_state "$DATA/settings.json" 9 '["127.0.0.2"]' false '[]'
start_proxy proxy --jsonl --har "$WORK/run.har" --data-dir "$DATA" --port 0 \
    --allow 127.0.0.1 --allow 127.0.0.2 || { fail "proxy start"; finish; exit; }
ROOT=$DATA/root-ca.cert.pem

# --- echoes: ws:// and wss://, permessage-deflate off and on
for deflate in off on; do
    client "ws-$deflate" --proxy "$PROXY_PORT" --url "ws://127.0.0.1:$WP/echo" --deflate "$deflate"
    expect_eq "ws:// through the proxy echoes text, binary, JSON and empty (deflate $deflate)" \
        "[True, True, True, True]" "$(field "ws-$deflate" 'r["echoed"]')"
    client "wss-$deflate" --proxy "$PROXY_PORT" --url "wss://127.0.0.2:$SP/echo" --ca "$ROOT" \
        --deflate "$deflate"
    expect_eq "wss:// on a focused host, trusting only the Quillgate root, echoes (deflate $deflate)" \
        "[True, True, True, True]" "$(field "wss-$deflate" 'r["echoed"]')"
done
expect_contains "the client sees permessage-deflate agreed through the proxy" "permessage-deflate" \
    "$(field wss-on 'r["extensions"]')"
expect_eq "without the client's offer nothing is agreed" "" "$(field wss-off 'r["extensions"]')"

# --- a server that vanishes in the middle of a frame
sleep 0.5 # the echoes' connections have gone
FDS_BEFORE=$(fds "$PROXY_PID")
client vanish --proxy "$PROXY_PORT" --url "ws://127.0.0.1:$WP/vanish" --mode vanish
expect_eq "the client is closed when the server vanishes (1006: no close frame)" "1006" \
    "$(field vanish 'r.get("closedCode")')"
expect_eq "the client is closed within 1 s of the server vanishing" "True" \
    "$(field vanish 'r.get("closedAfter", 99) < 1.0')"
echo "     closed after $(field vanish 'round(r.get("closedAfter", 99), 3)') s"
for i in $(seq 40); do [[ $(fds "$PROXY_PID") -le $FDS_BEFORE ]] && break; sleep 0.05; done
expect_eq "the proxy's descriptors are back to their count before (${FDS_BEFORE})" "$FDS_BEFORE" \
    "$(fds "$PROXY_PID")"

# --- a flood of 10,000 small messages, all echoed and recorded within the budget
RSS_BEFORE=$(rss_kib "$PROXY_PID")
client flood --proxy "$PROXY_PORT" --url "ws://127.0.0.1:$WP/echo" --mode flood --count 10000
expect_eq "10,000 small messages are all echoed through the proxy" "10000" "$(field flood 'r["echoed"]')"
RSS_AFTER=$(rss_kib "$PROXY_PID")
echo "     proxy RSS ${RSS_BEFORE} KiB before the flood, ${RSS_AFTER} KiB after"
expect_eq "the flood leaves the proxy within 64 MiB more memory" "yes" \
    "$([[ $((RSS_AFTER - RSS_BEFORE)) -lt 65536 ]] && echo yes || echo "no: $((RSS_AFTER - RSS_BEFORE)) KiB")"

# --- Chromium opens a WebSocket from a page on the focused host
NO_CHROMIUM=""
for tool in chromium certutil; do
    command -v "$tool" >/dev/null || NO_CHROMIUM="$tool is not installed (scripts/setup.sh installs it)"
done
if [[ -z $NO_CHROMIUM ]]; then
    export HOME=$WORK/home
    mkdir -p "$HOME/.pki/nssdb"
    certutil -d "sql:$HOME/.pki/nssdb" -N --empty-password &&
        certutil -d "sql:$HOME/.pki/nssdb" -A -t "C,," -n "Quillgate Root CA" -i "$ROOT" ||
        NO_CHROMIUM="the NSS database could not be made"
fi
if [[ -z $NO_CHROMIUM ]]; then
    flags=(--headless --disable-gpu --no-first-run --disable-background-networking
           --disable-component-update --disable-sync --disable-extensions
           --user-data-dir="$WORK/profile" --proxy-server="http://127.0.0.1:$PROXY_PORT"
           --proxy-bypass-list="<-loopback>")
    [[ $(id -u) == 0 ]] && flags+=(--no-sandbox)
    # The browser stays open with the page until the page has closed its socket with 4001,
    # which it does once both echoes came back: its close frame is in the stream ("\x0f\xa1"
    # "chromium done" in base64).
    chromium "${flags[@]}" "https://127.0.0.2:$SP/page" 2>>"$WORK/chromium.err" </dev/null &
    CHROMIUM_PID=$!
    PIDS+=("$CHROMIUM_PID")
    wait_for_line "$WORK/proxy.out" 'D6FjaHJvbWl1bSBkb25l' 60 "$CHROMIUM_PID" ||
        echo "     Chromium's page did not close its socket within 60 s"
    sleep 1 # the close handshake's answer
    kill -TERM "$CHROMIUM_PID" 2>/dev/null
    for i in $(seq 50); do kill -0 "$CHROMIUM_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$CHROMIUM_PID" 2>/dev/null
    wait "$CHROMIUM_PID" 2>/dev/null
fi

stop_proxy "$PROXY_PID" TERM
expect_eq "the proxy exits 0 on SIGTERM" 0 "$STOP_STATUS"

jsonl_checks "$WORK/proxy.out" <<PYCHECKS
import base64, json
TEXT = "hello from the client: \u00e9t\u00e9 \u2603"
BINARY = bytes(range(256)) * 4
JSON_TEXT = json.dumps({"kind": "json", "items": [1, 2, 3], "nested": {"ok": True}})

def data(m):
    return base64.b64decode(m["data"]) if m.get("encoding") == "base64" else m["data"]

def websockets(host, port, path):
    return [t for t in find(host=host, port=port, path=path) if t.get("webSocket")]

echoes = websockets("127.0.0.1", $WP, "/echo") + websockets("127.0.0.2", $SP, "/echo")
echo_runs = [t for t in echoes if "websockets/" in json.dumps(t["request"]["headers"])]
# The flood's 10,000 echoes are one of the plain ones: the four echo runs are the others.
runs = [t for t in echo_runs if len(t["webSocket"]["messages"]) == 10]
check("four echo runs recorded as WebSockets, each GET with status 101, completed",
      len(runs) == 4 and all(t["request"]["method"] == "GET" and t["response"]["statusCode"] == 101
                             and t["state"]["type"] == "completed" and t["kind"]["type"] == "live"
                             for t in runs), [flat(t) for t in echo_runs])
expected = [("sent", 1, TEXT.encode()), ("received", 1, TEXT.encode()),
            ("sent", 2, BINARY), ("received", 2, BINARY),
            ("sent", 1, JSON_TEXT.encode()), ("received", 1, JSON_TEXT.encode()),
            ("sent", 1, b""), ("received", 1, b""),
            ("sent", 8, b"\x0f\xa0bye from client"), ("received", 8, b"\x0f\xa0bye from client")]
for t in runs:
    url = "%s://%s:%d%s" % (t["request"]["scheme"], t["request"]["host"], t["request"]["port"],
                            t["request"]["path"])
    w = t["webSocket"]
    got = [(m["direction"], m["opcode"],
            data(m).encode() if isinstance(data(m), str) else data(m)) for m in w["messages"]]
    check("%s (deflate %s): every message in order, direction, opcode and payload" % (
              url, w["perMessageDeflate"]), got == expected, got[:4])
    check("%s: lengths and no truncation" % url,
          all(m["length"] == len(e[2]) and not m.get("truncated")
              for m, e in zip(w["messages"], expected)))
    check("%s: close code 4000 and reason recorded" % url,
          w.get("closeCode") == 4000 and w.get("closeReason") == "bye from client", w)
    data_compressed = [m.get("compressed", False) for m in w["messages"] if m["opcode"] in (1, 2)
                       and m["length"] > 0]
    check("%s: data messages marked compressed exactly when deflate was agreed" % url,
          all(c == w["perMessageDeflate"] for c in data_compressed), data_compressed)
    check("%s: the 101 keeps Upgrade and Connection in the record" % url,
          {h["name"].lower() for h in t["response"]["headers"]} >= {"upgrade", "connection",
                                                                     "sec-websocket-accept"})
check("deflate was agreed on two of the four runs",
      sorted(t["webSocket"]["perMessageDeflate"] for t in runs) == [False, False, True, True])
check("ws:// runs are plain and unfocused; wss:// runs decrypted and focused",
      all((t["request"]["scheme"] == "https") == t["isFocused"] == (t["request"]["host"] == "127.0.0.2")
          for t in runs))

batches = {}
for e in events:
    if e["event"] == "messages":
        t = e["transaction"]
        batches.setdefault(t["id"], []).extend(t["webSocket"]["messages"])
        if t["response"] is None or t["response"]["statusCode"] != 101:
            batches[t["id"]].append("no 101")
check("the message batches of each run add up to its final list, with status 101 while open",
      all(batches.get(t["id"]) == t["webSocket"]["messages"] for t in runs))

vanished = websockets("127.0.0.1", $WP, "/vanish")
check("the vanished server's transaction failed, in the middle of a frame",
      len(vanished) == 1 and vanished[0]["state"]["type"] == "failed" and
      "The server closed the WebSocket connection in the middle of a frame" ==
      vanished[0]["state"].get("message"), [flat(t) for t in vanished])
check("its client message was recorded",
      bool(vanished) and [m["data"] for m in vanished[0]["webSocket"]["messages"]] == ["are you there"])

flood = [t for t in echo_runs if len(t["webSocket"]["messages"]) > 10]
kept = flood[0]["webSocket"]["messages"] if flood else []
check("the flood's 20,000 messages and 2 close frames are all kept",
      len(kept) == 20002 and not flood[0]["webSocket"].get("messagesNotKept"), len(kept))
check("the flood's messages are in order in each direction",
      [m["data"] for m in kept if m["direction"] == "sent"][:10000] == ["m%d" % i for i in range(10000)]
      and [m["data"] for m in kept if m["direction"] == "received"][:10000] == ["m%d" % i for i in range(10000)])

chromium = [t for t in websockets("127.0.0.2", $SP, "/echo") if "Chrome" in json.dumps(t["request"]["headers"])]
def each_way(t, direction):  # the echo may come back before the page sends its second message
    return [(m["opcode"], m["data"]) for m in t["webSocket"]["messages"] if m["direction"] == direction]
page_messages = [(1, "hello from chromium"), (2, "AAEC/w=="), (8, "D6FjaHJvbWl1bSBkb25l")]
check("Chromium's WebSocket recorded: GET wss on the focused host, 101, its messages, and the "
      "close 4001 its page sends once both echoes arrived",
      len(chromium) == 1 and chromium[0]["response"]["statusCode"] == 101 and
      each_way(chromium[0], "sent") == page_messages and
      each_way(chromium[0], "received") == page_messages and
      chromium[0]["state"]["type"] == "completed" and
      chromium[0]["webSocket"].get("closeCode") == 4001 and
      chromium[0]["webSocket"].get("closeReason") == "chromium done",
      [(flat(t), t["webSocket"]) for t in chromium][:1], needs="$NO_CHROMIUM")
PYCHECKS

# --- HAR: the messages as a browser's export names them
har_checks() {
    "$PY" - "$WORK/run.har" "$WP" "$SP" <<'PY'
import json, sys
har = json.load(open(sys.argv[1]))
entries = [e for e in har["log"]["entries"] if "_webSocketMessages" in e]
def check(name, ok, detail=""):
    print(("PASS " if ok else "FAIL ") + name)
    if not ok:
        print("     " + str(detail)[:800])
urls = sorted(e["request"]["url"] for e in entries)
check("the HAR has an entry with _webSocketMessages for each WebSocket (4 echoes, the flood, "
      "the vanished server, Chromium's)", len(entries) == 7, urls)
check("every HAR message has type send/receive, a time in seconds, an opcode and data",
      all(m["type"] in ("send", "receive") and isinstance(m["time"], float) and
          m["opcode"] in (1, 2, 8, 9, 10) and isinstance(m["data"], str)
          for e in entries for m in e["_webSocketMessages"]))
plain = [e for e in entries if e["request"]["url"] == "http://127.0.0.1:%s/echo" % sys.argv[2]
         and len(e["_webSocketMessages"]) == 10]
first = plain[0]["_webSocketMessages"] if plain else []
check("a plain echo in HAR: status 101, send then receive of the same text, binary in base64",
      bool(plain) and plain[0]["response"]["status"] == 101 and
      [m["type"] for m in first[:2]] == ["send", "receive"] and
      first[0]["data"] == first[1]["data"] == "hello from the client: \u00e9t\u00e9 \u2603" and
      first[2]["opcode"] == 2 and first[2]["data"] == first[3]["data"], first[:3])
PY
}
while IFS= read -r line; do
    echo "$line"
    case $line in
        "PASS "*) PASSED=$((PASSED + 1)) ;;
        "FAIL "*) FAILED=$((FAILED + 1)) ;;
    esac
done < <(har_checks 2>&1 || echo "FAIL the HAR checker itself failed")

finish
