#!/usr/bin/env bash
# Headless Chromium through quillgate-proxy: a page from a focused HTTPS origin (decrypted; the
# root is trusted through an NSS database in a temporary HOME) and the same page from an
# unfocused origin (tunnelled). The browser talks to its own services too; --allow keeps every
# connection on this machine, and those CONNECTs are refused and recorded as failed.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

for tool in chromium certutil; do
    if ! command -v "$tool" >/dev/null; then
        skip "chromium end-to-end" "$tool is not installed (scripts/setup.sh installs it)"
        finish; exit
    fi
done

make_origin_certificates || { fail "origin certificates"; finish; exit; }
start_origin focused 127.0.0.2 focused "$WORK/origin.pem" "$WORK/origin.key" || { fail "focused origin"; finish; exit; }
FP=$ORIGIN_PORT
start_origin tunnelled 127.0.0.3 tunnelled "$WORK/origin.pem" "$WORK/origin.key" || { fail "tunnelled origin"; finish; exit; }
TP=$ORIGIN_PORT

DATA=$WORK/data
write_state "$DATA/settings.json" 9 '["127.0.0.2"]' false '[]'
start_proxy proxy --jsonl --data-dir "$DATA" --port 0 --allow 127.0.0.2 --allow 127.0.0.3 ||
    { fail "proxy start"; finish; exit; }
PROXY=127.0.0.1:$PROXY_PORT
NO_FWD=$(engine_gap_forward "$PROXY_PORT" "http://127.0.0.2:$FP/probe")
NO_CONNECT=$(engine_gap_connect "$PROXY_PORT" 127.0.0.2 "$FP")
NO_DECRYPTED=${NO_CONNECT:-$NO_FWD}

# The root comes from the certificate page through the proxy, as a device would get it.
curl -s --max-time 10 --noproxy '' -x "http://$PROXY" -o "$WORK/root.pem" http://quillgate.local/quillgate-root-ca.pem
export HOME=$WORK/home
mkdir -p "$HOME/.pki/nssdb"
NSS=sql:$HOME/.pki/nssdb
if certutil -d "$NSS" -N --empty-password &&
   certutil -d "$NSS" -A -t "C,," -n "Quillgate Root CA" -i "$WORK/root.pem" &&
   certutil -d "$NSS" -A -t "C,," -n "e2e origin CA" -i "$WORK/origin-ca.pem"; then
    pass "NSS database trusts the downloaded root and the origins' CA"
else
    fail "NSS database trusts the downloaded root and the origins' CA"; finish; exit
fi

browse() { # profile url -> the rendered DOM on standard output
    local flags=(--headless --disable-gpu --no-first-run --disable-background-networking
                 --disable-component-update --disable-sync --disable-extensions
                 --user-data-dir="$WORK/profile-$1" --proxy-server="http://$PROXY"
                 --proxy-bypass-list="<-loopback>" --dump-dom)
    [[ $(id -u) == 0 ]] && flags+=(--no-sandbox)
    timeout 90 chromium "${flags[@]}" "$2" 2>>"$WORK/chromium.err" </dev/null
}

dom=$(browse focused "https://127.0.0.2:$FP/page")
gate "$NO_DECRYPTED" expect_contains "Chromium renders the focused page through the decrypting proxy" \
    '<p id="greeting">Greetings from the focused origin</p>' "$dom"
dom=$(browse tunnelled "https://127.0.0.3:$TP/page")
gate "$NO_CONNECT" expect_contains "Chromium renders the unfocused page through a tunnel" \
    '<p id="greeting">Greetings from the tunnelled origin</p>' "$dom"

sleep 0.5
stop_proxy "$PROXY_PID" TERM
expect_eq "SIGTERM ends the proxy with status 0" 0 "$STOP_STATUS"

FP=$FP TP=$TP NO_CONNECT=$NO_CONNECT NO_DECRYPTED=$NO_DECRYPTED jsonl_checks "$WORK/proxy.out" <<'PY'
import os
FP, TP = int(os.environ["FP"]), int(os.environ["TP"])
NO_CONNECT, NO_DECRYPTED = os.environ["NO_CONNECT"], os.environ["NO_DECRYPTED"]
t = find(method="GET", scheme="https", host="127.0.0.2", port=FP, path="/page")
check("the focused page is recorded decrypted: live, completed, focused, with its body",
      len(t) == 1 and flat(t[0])["kind"] == "live" and flat(t[0])["state"] == "completed"
      and t[0]["isFocused"] and b"Greetings from the focused origin" in rbody(t[0])
      and any(h["name"].lower() == "user-agent" and "Chrome" in h["value"]
              for h in t[0]["request"]["headers"]), [flat(x) for x in t], needs=NO_DECRYPTED)
t = find(method="CONNECT", host="127.0.0.3", port=TP)
check("the unfocused page is recorded as a completed tunnel",
      len(t) >= 1 and all(flat(x)["kind"] == "tunnel" and flat(x)["state"] == "completed"
                          and not x["isFocused"] for x in t), [flat(x) for x in t], needs=NO_CONNECT)
check("no CONNECT to the focused host is recorded (it is decrypted, not tunnelled)",
      not find(method="CONNECT", host="127.0.0.2"), needs=NO_CONNECT)
others = [x for x in finals if x["request"]["host"] not in ("127.0.0.2", "127.0.0.3")]
check("everything else the browser tried was refused before any connection",
      all(flat(x)["state"] == "failed" and flat(x)["message"] ==
          "Quillgate is not allowed to reach " + x["request"]["host"] for x in others),
      [flat(x) for x in others if flat(x)["state"] != "failed"])
print("(the browser's own attempts refused: %d)" % len(others))
PY

finish
