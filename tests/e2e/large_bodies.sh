#!/usr/bin/env bash
# Long bodies through quillgate-proxy, compared byte for byte (sha256) with the same download
# made straight from the origin: a plain forward and a blind CONNECT tunnel, past the captured
# part, with one slow reader that makes the proxy hold the origin back.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

make_origin_certificates || { fail "origin certificates"; finish; exit; }
start_origin plain 127.0.0.1 plain || { fail "plain origin"; finish; exit; }
HP=$ORIGIN_PORT
start_origin tunnelled 127.0.0.3 tunnelled "$WORK/origin.pem" "$WORK/origin.key" || { fail "tunnelled origin"; finish; exit; }
TP=$ORIGIN_PORT

DATA=$WORK/data
write_state "$DATA/settings.json" 9 '[]' false '[]'
start_proxy proxy --data-dir "$DATA" --port 0 --allow 127.0.0.1 --allow 127.0.0.3 ||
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

stop_proxy "$PROXY_PID" TERM
expect_eq "SIGTERM ends the proxy with status 0" 0 "$STOP_STATUS"
finish
