#!/usr/bin/env bash
# Long bodies through quillgate-proxy, compared byte for byte (sha256) with the same download
# made straight from the origin: a plain forward and a blind CONNECT tunnel, past the captured
# part, with one slow reader that makes the proxy hold the origin back; the record keeps the
# captured part of each.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

make_origin_certificates || { fail "origin certificates"; finish; exit; }
start_origin plain 127.0.0.1 plain || { fail "plain origin"; finish; exit; }
HP=$ORIGIN_PORT
start_origin tunnelled 127.0.0.3 tunnelled "$WORK/origin.pem" "$WORK/origin.key" || { fail "tunnelled origin"; finish; exit; }
TP=$ORIGIN_PORT

DATA=$WORK/data
write_state "$DATA/settings.json" 9 '[]' false '[]'
start_proxy proxy --jsonl --data-dir "$DATA" --port 0 --allow 127.0.0.1 --allow 127.0.0.3 ||
    { fail "proxy start"; finish; exit; }
PROXY=http://127.0.0.1:$PROXY_PORT
C=(curl -s --max-time 60 --noproxy '')
SIZE=$((64 << 20)) # the origin's largest; past the 10 MiB the state file captures

direct=$("${C[@]}" "http://127.0.0.1:$HP/bytes/$SIZE" | sha256sum)
expect_eq "a 64 MiB plain body comes through byte for byte" "$direct" \
    "$("${C[@]}" -x "$PROXY" "http://127.0.0.1:$HP/bytes/$SIZE" | sha256sum)"
direct_tls=$("${C[@]}" --cacert "$WORK/origin-ca.pem" "https://127.0.0.3:$TP/bytes/$SIZE" | sha256sum)
expect_eq "a 64 MiB body comes through a tunnel byte for byte" "$direct_tls" \
    "$("${C[@]}" -x "$PROXY" --cacert "$WORK/origin-ca.pem" "https://127.0.0.3:$TP/bytes/$SIZE" | sha256sum)"
# A reader at 8 MiB/s: the tunnel must hold the origin back rather than end early or lose bytes.
expect_eq "a slow reader through a tunnel still gets every byte" "$direct_tls" \
    "$("${C[@]}" --limit-rate 8M -x "$PROXY" --cacert "$WORK/origin-ca.pem" \
        "https://127.0.0.3:$TP/bytes/$SIZE" | sha256sum)"
expect_eq "a slow reader of a plain forward still gets every byte" "$direct" \
    "$("${C[@]}" --limit-rate 8M -x "$PROXY" "http://127.0.0.1:$HP/bytes/$SIZE" | sha256sum)"

sleep 0.5 # the tunnels' records end with their clients
stop_proxy "$PROXY_PID" TERM
expect_eq "SIGTERM ends the proxy with status 0" 0 "$STOP_STATUS"

SIZE=$SIZE jsonl_checks "$WORK/proxy.out" <<'PY'
import os
size = int(os.environ["SIZE"])
captured = (b"0123456789abcdef" * (10485760 // 16))
t = find(method="GET", host="127.0.0.1", path="/bytes/%d" % size)
check("both long plain downloads completed, each with its first 10 MiB captured and marked cut",
      len(t) == 2 and all(flat(x)["state"] == "completed" and flat(x)["statusCode"] == 200
                          and rbody(x) == captured and x["response"]["bodyTruncated"] is True
                          for x in t), [flat(x) for x in t])
t = find(method="CONNECT", host="127.0.0.3")
check("both tunnels completed", len(t) == 2 and all(flat(x)["state"] == "completed" for x in t),
      [flat(x) for x in t])
PY
finish
