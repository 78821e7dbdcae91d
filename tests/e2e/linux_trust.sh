#!/usr/bin/env bash
# "Install & Trust" on Linux, end to end: the routine behind the button (through qg-setup-run,
# without the administrator path) puts the root into the NSS database of a scratch HOME, and
# headless Chromium with that HOME then loads a page from a focused HTTPS origin through the
# decrypting proxy without a certificate error. No certutil call of the test's own sets trust;
# a browser with an empty HOME is refused the same page.
source "$(dirname "${BASH_SOURCE[0]}")/lib/e2e.bash"

for tool in chromium certutil; do
    if ! command -v "$tool" >/dev/null; then
        skip "trust on Linux end-to-end" "$tool is not installed (scripts/setup.sh installs it)"
        finish; exit
    fi
done
if [[ -z ${QG_SETUP_RUN:-} ]]; then
    skip "trust on Linux end-to-end" "QG_SETUP_RUN is not set (run through CTest)"; finish; exit
fi

make_origin_certificates || { fail "origin certificates"; finish; exit; }
start_origin focused 127.0.0.2 focused "$WORK/origin.pem" "$WORK/origin.key" || { fail "focused origin"; finish; exit; }
FP=$ORIGIN_PORT

DATA=$WORK/data
write_state "$DATA/settings.json" 9 '["127.0.0.2"]' false '[]'
start_proxy proxy --data-dir "$DATA" --port 0 --allow 127.0.0.2 || { fail "proxy start"; finish; exit; }
PROXY=127.0.0.1:$PROXY_PORT
NO_FWD=$(engine_gap_forward "$PROXY_PORT" "http://127.0.0.2:$FP/probe")
NO_CONNECT=$(engine_gap_connect "$PROXY_PORT" 127.0.0.2 "$FP")
NO_DECRYPTED=${NO_CONNECT:-$NO_FWD}

browse() { # home profile url -> the rendered DOM on standard output
    local flags=(--headless --disable-gpu --no-first-run --disable-background-networking
                 --disable-component-update --disable-sync --disable-extensions
                 --user-data-dir="$WORK/profile-$2" --proxy-server="http://$PROXY"
                 --proxy-bypass-list="<-loopback>" --dump-dom)
    [[ $(id -u) == 0 ]] && flags+=(--no-sandbox)
    HOME=$1 timeout 90 chromium "${flags[@]}" "$3" 2>>"$WORK/chromium.err" </dev/null
}

export HOME=$WORK/home
mkdir -p "$HOME"
expect_eq "a new HOME does not trust the root" "not trusted" "$("$QG_SETUP_RUN" is-trusted "$DATA" 2>&1)"
expect_eq "Install & Trust reports what now trusts the root" \
    "Certificate trusted for Chromium and Chrome for this user. Not trusted for system tools: pkexec was not found." \
    "$("$QG_SETUP_RUN" install-trust "$DATA" 2>&1)"
check "the routine made the user's NSS database" test -f "$HOME/.pki/nssdb/cert9.db"
expect_eq "the status check sees the trust" "trusted" "$("$QG_SETUP_RUN" is-trusted "$DATA" 2>&1)"

greeting='<p id="greeting">Greetings from the focused origin</p>'
dom=$(browse "$HOME" trusted "https://127.0.0.2:$FP/page")
gate "$NO_DECRYPTED" expect_contains "Chromium with that HOME renders the focused page through the decrypting proxy" \
    "$greeting" "$dom"
mkdir -p "$WORK/empty-home"
dom=$(browse "$WORK/empty-home" untrusted "https://127.0.0.2:$FP/page")
if [[ -n $NO_DECRYPTED ]]; then
    skip "Chromium with an empty HOME is refused the page" "$NO_DECRYPTED"
elif [[ $dom != *"$greeting"* ]]; then
    pass "Chromium with an empty HOME is refused the page"
else
    fail "Chromium with an empty HOME is refused the page" "it rendered the page"
fi

expect_eq "removing undoes the trust" "Certificate removed for Chromium and Chrome for this user." \
    "$("$QG_SETUP_RUN" remove-trust "$DATA" 2>&1)"
expect_eq "the status check sees it gone" "not trusted" "$("$QG_SETUP_RUN" is-trusted "$DATA" 2>&1)"

stop_proxy "$PROXY_PID" TERM
expect_eq "SIGTERM ends the proxy with status 0" 0 "$STOP_STATUS"
finish
