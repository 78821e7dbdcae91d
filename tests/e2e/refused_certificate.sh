#!/usr/bin/env bash
# Clients that refuse the certificate quillgate-proxy makes for a focused host (curl and openssl
# s_client without the root): one line on standard error per host, the first time only, and no
# transaction in the --jsonl stream.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

command -v openssl >/dev/null || { skip "refused certificates" "openssl is not installed"; finish; exit; }

DATA=$WORK/data
write_state "$DATA/settings.json" 9 '["*.test"]' false '[]'
start_proxy proxy --jsonl --data-dir "$DATA" --port 0 || { fail "proxy start"; finish; exit; }
VIA=127.0.0.1:$PROXY_PORT
C=(curl -s --max-time 15 --noproxy '' -x "http://$VIA")

line() { echo "A connection to $1 refused Quillgate's certificate: the app pins its certificate, or the device does not trust the root yet"; }

"${C[@]}" -o /dev/null https://pinned.test/ 2>/dev/null
expect_eq "curl without the root gives up on the certificate" 60 "$?"
if wait_for_line "$WORK/proxy.err" "^A connection to pinned\\.test refused" 10 "$PROXY_PID"; then
    pass "the first refusal of pinned.test is reported"
else
    fail "the first refusal of pinned.test is reported" "$(cat "$WORK/proxy.err")"
fi
# Twice more for the same host, and once from openssl for another.
"${C[@]}" -o /dev/null https://pinned.test/again 2>/dev/null
"${C[@]}" -o /dev/null https://pinned.test/and-again 2>/dev/null
echo | timeout 15 openssl s_client -proxy "$VIA" -connect untrusted.test:443 \
    -servername untrusted.test -verify_return_error >/dev/null 2>&1
expect_eq "openssl s_client without the root fails" 1 "$?"
if wait_for_line "$WORK/proxy.err" "^A connection to untrusted\\.test refused" 10 "$PROXY_PID"; then
    pass "openssl's refusal is reported for its own host"
else
    fail "openssl's refusal is reported for its own host" "$(cat "$WORK/proxy.err")"
fi
expect_eq "the line is exactly as written" "$(line untrusted.test)" \
    "$(grep '^A connection to untrusted.test' "$WORK/proxy.err")"
# Connections live on different loops, so the later pinned.test refusals may be counted after
# the openssl one: stopping the proxy joins its loops, and whatever it counted has been said.
stop_proxy "$PROXY_PID"
expect_eq "the proxy stops cleanly" 0 "$STOP_STATUS"
expect_eq "pinned.test is reported once, not per connection" 1 \
    "$(grep -c '^A connection to pinned.test refused' "$WORK/proxy.err")"
expect_eq "no transaction is recorded for a failed handshake" 0 "$(wc -l <"$WORK/proxy.out")"
finish
